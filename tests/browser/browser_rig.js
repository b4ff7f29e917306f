// Headless Chromium from Debian, driven by playwright-core, for the browser tests. Every run
// gets a fresh profile; nothing is downloaded and no page may reach beyond the test's server.
//   const { withPage } = require('./browser_rig');
//   withPage(async (page, log) => { await page.goto(base + '/en/add-offer.html'); ... });
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const executablePath = process.env.ZV_CHROMIUM || '/usr/bin/chromium';
const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Runs `body(page, log)` on a new page whose requests may go to `allowedOrigin` only; console
// errors, page errors and refused requests are collected in `log.errors`. Exits the process
// with 0 when the body returns and 1 when it throws.
async function withPage(allowedOrigin, body) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-chromium-'));
  let context;
  const log = { errors: [], refused: [] };
  let status = 0;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath, headless: true, args: flags, viewport: { width: 1280, height: 900 },
    });
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(allowedOrigin) || url.startsWith('data:')) return route.continue();
      log.refused.push(url);
      return route.abort();
    });
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') log.errors.push('console: ' + m.text()); });
    page.on('pageerror', (e) => log.errors.push('page: ' + e.message));
    await body(page, log);
  } catch (e) {
    console.error(e && e.stack ? e.stack : e);
    status = 1;
  } finally {
    if (context) await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.exit(status);
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Whether `probe()` comes true within `ms`: for what must happen, where a fixed pause would
// be too short on a loaded machine. What must not happen still waits its fixed pause.
async function eventually(probe, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await probe()) return true;
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The page's server-function calls, in order: the function's name without its hash, the
// decoded body and its bytes.
function recorder(page) {
  const calls = [];
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (!path.startsWith('/api/')) return;
    const raw = r.postDataBuffer();
    // Decoded when read: a multipart body with a picture is no URI component.
    calls.push({ fn: path.slice(5).replace(/[0-9]+$/, ''), raw, get body() { return decodeURIComponent(raw ? raw.toString() : ''); } });
  });
  return calls;
}

// Passes a request on to the URL `to` as if it had been sent to the server's own address,
// which refuses what comes from another site; for the walks' loopback proxies.
function forwardAsSite(req, res, to) {
  const headers = { ...req.headers, host: to.host };
  if (headers.origin) headers.origin = to.origin;
  if (headers.referer) headers.referer = to.origin + new URL(headers.referer).pathname;
  const up = http.request(to, { method: req.method, headers }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  up.on('error', () => res.destroy());
  req.pipe(up);
}

module.exports = { withPage, check, eventually, recorder, forwardAsSite, executablePath, flags };
