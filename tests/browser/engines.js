// The three browser engines Debian packages, behind one small interface for the walks that run
// in each: Chromium through playwright-core, Firefox ESR over WebDriver BiDi through
// puppeteer-core, and WebKitGTK's MiniBrowser under Xvfb over W3C WebDriver (the client below).
// Nothing is downloaded; every run gets a fresh profile.
//   const { withEngine } = require('./engines');
//   withEngine('webkit', async (b) => { await b.goto(url); await b.click('main button', 'Next'); });
// The interface: goto(url), evaluate(fn, ...args) (fn runs in the page; it may return a promise),
// waitFor(fn, ...args) (until fn answers truthy), click(selector, text?) (the first match whose
// text includes `text`, by a real pointer click), type(selector, text), press(selector, 'Enter'),
// upload(selector, path), clickAt(x, y) and drag(points) in viewport pixels,
// cookie(origin, name, value).
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');

const WAIT_MS = 20000;
const VIEWPORT = { width: 1280, height: 900 };

// The first element matching `sel` whose text includes `text` (any when `text` is null).
function find(sel, text) {
  return [...document.querySelectorAll(sel)].find((e) => text == null || e.textContent.includes(text)) || null;
}

// Polls `probe()` until it answers truthy or `ms` pass.
async function poll(probe, what, ms = WAIT_MS) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > until) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Whether there is one: an answer every engine sends back as it is (an element is not).
function exists(sel, text) {
  return [...document.querySelectorAll(sel)].some((e) => text == null || e.textContent.includes(text));
}

// The page expression that finds it.
const finding = (sel, text) => `(${find})(${JSON.stringify(sel)}, ${JSON.stringify(text ?? null)})`;

function withWaits(driver) {
  driver.waitFor = (fn, ...args) => driver.waitLong(WAIT_MS, fn, ...args);
  // For what takes long where the machine is slow: a picture's encoding, say.
  driver.waitLong = (ms, fn, ...args) => poll(() => driver.evaluate(fn, ...args), String(fn).slice(0, 160), ms);
  driver.waitForSelector = (sel, text = null) => poll(() => driver.evaluate(exists, sel, text),
    sel + (text === null ? '' : ` "${text}"`)).then(() => undefined);
  return driver;
}

// What playwright's and puppeteer's pages share: evaluation, element handles and the mouse.
// `handle(h)` gives the element of a handle; `upload(e, file)` sets a file input.
function pageDriver(name, page, { handle, upload, cookie, close }) {
  const element = async (sel, text) => {
    await poll(() => page.evaluate(`!!${finding(sel, text)}`).catch(() => false), sel);
    return handle(await page.evaluateHandle(finding(sel, text)));
  };
  return withWaits({
    name,
    goto: (url) => page.goto(url).then(() => undefined),
    evaluate: (fn, ...args) => page.evaluate(`(${fn})(...${JSON.stringify(args)})`),
    click: async (sel, text) => (await element(sel, text)).click(),
    type: async (sel, text) => (await element(sel)).type(text),
    press: async (sel, key) => (await element(sel)).press(key),
    upload: async (sel, file) => upload(await element(sel), file),
    clickAt: (x, y) => page.mouse.click(x, y),
    drag: async (points) => {
      await page.mouse.move(...points[0]);
      await page.mouse.down();
      for (const p of points.slice(1)) await page.mouse.move(...p, { steps: 4 });
      await page.mouse.up();
    },
    cookie,
    close,
  });
}

async function chromium(profile) {
  const { chromium: engine } = require('playwright-core');
  const { executablePath, flags } = require('./browser_rig');
  const context = await engine.launchPersistentContext(profile, { executablePath, headless: true, args: flags, viewport: VIEWPORT });
  const page = context.pages()[0] || await context.newPage();
  return pageDriver('chromium', page, {
    handle: (h) => h.asElement(),
    upload: (e, file) => e.setInputFiles(file),
    cookie: (origin, name, value) => context.addCookies([{ name, value, url: origin }]),
    close: () => context.close(),
  });
}

async function firefox(profile) {
  const puppeteer = require('puppeteer-core');
  const browser = await puppeteer.launch({
    browser: 'firefox', protocol: 'webDriverBiDi', executablePath: process.env.ZV_FIREFOX || '/usr/bin/firefox-esr',
    headless: true, userDataDir: profile, defaultViewport: VIEWPORT,
  });
  const page = (await browser.pages())[0] || await browser.newPage();
  return pageDriver('firefox', page, {
    handle: (h) => h,
    upload: (e, file) => e.uploadFile(file),
    cookie: (origin, name, value) => browser.setCookie({ name, value, domain: new URL(origin).hostname, path: '/' }),
    close: () => browser.close(),
  });
}

// --- WebKitGTK over W3C WebDriver ---

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const KEYS = { Enter: '\uE007', PageDown: '\uE00F', ArrowDown: '\uE015' };
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    s.on('error', reject);
  });
}

function webdriverCall(port, method, route, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request({
      host: '127.0.0.1', port, method, path: route,
      headers: data ? { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) } : {},
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        let answer;
        try { answer = JSON.parse(text || '{}'); } catch { return reject(new Error(`${route}: ${text}`)); }
        if (res.statusCode >= 400) return reject(new Error(`${method} ${route}: ${JSON.stringify(answer.value)}`));
        resolve(answer.value);
      });
    });
    req.on('error', reject);
    if (data) req.write(data);
    req.end();
  });
}

function started(child, what) {
  return new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`${what} exited with ${code}`)));
    child.once('spawn', resolve);
  });
}

async function webkit(profile) {
  // Xvfb picks a free display and writes its number.
  const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1400x1000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const children = [xvfb];
  // The driver, then the display; each gone before the profile is removed.
  const stop = () => Promise.all(children.reverse().map((c) => (c.exitCode !== null || c.signalCode !== null ? null
    : new Promise((resolve) => { c.once('exit', resolve); c.kill(); }))));
  try {
    const display = await new Promise((resolve, reject) => {
      xvfb.once('error', reject);
      xvfb.once('exit', (code) => reject(new Error('Xvfb exited with ' + code)));
      let out = '';
      xvfb.stdout.on('data', (d) => { out += d; if (out.includes('\n')) resolve(out.trim()); });
    });
    const port = await freePort();
    const driver = spawn('WebKitWebDriver', ['--host=127.0.0.1', '--port=' + port], {
      stdio: 'ignore',
      // The web process writes no shader cache into the profile while it is being removed.
      env: { ...process.env, DISPLAY: ':' + display, HOME: profile, XDG_CACHE_HOME: profile, XDG_DATA_HOME: profile, MESA_SHADER_CACHE_DISABLE: 'true' },
    });
    children.push(driver);
    await started(driver, 'WebKitWebDriver');
    await poll(() => webdriverCall(port, 'GET', '/status').then((s) => s.ready, () => false), 'WebKitWebDriver');
    const session = await webdriverCall(port, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: process.env.ZV_MINIBROWSER || MINIBROWSER, args: ['--automation'] } } },
    });
    const call = (method, route, body) => webdriverCall(port, method, `/session/${session.sessionId}${route}`, body);
    await call('POST', '/window/rect', { x: 0, y: 0, width: VIEWPORT.width, height: VIEWPORT.height });
    // A function and its arguments in the page; the answer of a promise too.
    const run = (fn, args) => call('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1];
        Promise.resolve().then(() => (${fn})(...${JSON.stringify(args)}))
          .then((v) => done({ v: v === undefined ? null : v }), (e) => done({ e: String(e && e.stack || e) }));`,
      args: [],
    }).then((r) => { if (r && 'e' in r) throw new Error(r.e); return r.v; });
    const element = async (sel, text) => {
      const found = await poll(() => call('POST', '/execute/sync', { script: `return ${finding(sel, text)};`, args: [] })
        .catch(() => null), sel);
      return found[ELEMENT];
    };
    const pointer = (actions) => call('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }] });
    const at = ([x, y], duration = 0) => ({ type: 'pointerMove', origin: 'viewport', x: Math.round(x), y: Math.round(y), duration });
    return withWaits({
      name: 'webkit',
      goto: (url) => call('POST', '/url', { url }).then(() => undefined),
      evaluate: (fn, ...args) => run(fn, args),
      click: async (sel, text) => call('POST', `/element/${await element(sel, text)}/click`, {}).then(() => undefined),
      type: async (sel, text) => call('POST', `/element/${await element(sel)}/value`, { text }).then(() => undefined),
      press: async (sel, key) => call('POST', `/element/${await element(sel)}/value`, { text: KEYS[key] }).then(() => undefined),
      upload: async (sel, file) => call('POST', `/element/${await element(sel)}/value`, { text: file }).then(() => undefined),
      clickAt: (x, y) => pointer([at([x, y]), { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }]),
      drag: (points) => pointer([at(points[0]), { type: 'pointerDown', button: 0 },
        ...points.slice(1).map((p) => at(p, 150)), { type: 'pointerUp', button: 0 }]),
      cookie: (origin, name, value) => call('POST', '/cookie', { cookie: { name, value, path: '/', domain: new URL(origin).hostname } }),
      close: async () => {
        await call('DELETE', '').catch(() => {});
        await stop();
      },
    });
  } catch (e) {
    await stop();
    throw e;
  }
}

const ENGINES = { chromium, firefox, webkit };

// Runs `body(browser)` in a fresh profile of `engine`; exits the process with 0 when the body
// returns and 1 when it throws.
async function withEngine(engine, body) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), `zv-${engine}-`));
  let browser;
  let status = 0;
  try {
    if (!ENGINES[engine]) throw new Error('no engine ' + engine);
    browser = await ENGINES[engine](profile);
    await body(browser);
  } catch (e) {
    console.error(e && e.stack ? e.stack : e);
    // Where the page was, for the one who reads the failure.
    if (browser) {
      console.error(await browser.evaluate(() => location.href + '\n' + (document.querySelector('main') || document.body).outerHTML.slice(0, 4000))
        .catch((err) => 'no page: ' + err));
    }
    status = 1;
  } finally {
    if (browser) await browser.close().catch((e) => console.error('close: ' + e));
    // The browser's helper processes may still be writing there for a moment.
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 300 });
  }
  process.exit(status);
}

module.exports = { withEngine, ENGINES };
