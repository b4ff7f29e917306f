// The location step of the post page in headless Chromium, medians of runs: from entering
// step 3 (the browser's Forward after Previous went back to step 2, which the page handles
// without a reload; the one tile is in the browser's cache after the first run) to the first loaded
// map tile; from a map click to the marker standing at the click, for a new point (its address
// then comes from one reverse_geo through the server to the geocoder) and for a point asked
// before (the page's table); from
// the keystroke that makes the address two bytes long to the first dropdown row.
// Usage: NODE_PATH=tests/node/node_modules node bench/front/location_timing.js http://127.0.0.1:3000 [runs]
'use strict';
const { chromium } = require('playwright-core');
const { median, summary } = require('./stats');
const SEARCH_PAUSE_MS = 200;  // the wizard's search pause (web/src/runtime/search.ts)
const {
  previous,
  stepOneAndTwo,
  step3: { mapBox, container, address, rows: row, markers: marker },
} = require('../../tests/browser/post_road');
// Two-letter starts of the stand-in's cities, so each search is a new request.
const PREFIXES = ['Be', 'Ky', 'Li', 'Ma', 'Pa', 'Ro', 'Wa', 'Lo', 'Mo', 'Ha', 'Od', 'Po', 'Se', 'Ba', 'To', 'Ed'];

const [base, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 15);

// Resolves in the page with the time from `start` (an event's timeStamp) to `selector` matching.
function armObserver(page, selector) {
  return page.evaluate((sel) => {
    window.zvSeen = undefined;
    new MutationObserver((_, observer) => {
      if (document.querySelector(sel)) {
        window.zvSeen = performance.now();
        observer.disconnect();
      }
    }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });
  }, selector);
}

async function entering(page) {
  const times = [];
  // Reached by Next, so that Previous goes back through history and Forward returns.
  await stepOneAndTwo(page, base);
  await page.waitForSelector(mapBox + ' .leaflet-tile-loaded');
  for (let i = 0; i <= runs; i++) {
    await page.locator(previous).click();
    await page.waitForFunction(() => location.search === '?step=2');
    await page.evaluate(() => {
      window.zvStart = undefined;
      window.addEventListener('popstate', (e) => { window.zvStart = e.timeStamp; }, { capture: true, once: true });
    });
    await armObserver(page, mapBox + ' .leaflet-tile-loaded');
    await page.goForward();
    await page.waitForFunction(() => window.zvSeen !== undefined && window.zvStart !== undefined);
    const t = await page.evaluate(() => window.zvSeen - window.zvStart);
    if (i > 0) times.push(t);
  }
  return times;
}

async function clicks(page) {
  const fresh = [];
  const again = [];
  const box = await page.locator(container).boundingBox();
  const spots = [];
  for (let i = 0; i <= runs; i++) spots.push([box.x + 60 + ((i * 37) % (box.width - 120)), box.y + 60 + ((i * 53) % (box.height - 120))]);
  // The page keeps one marker and moves it to the latest click: the time runs until the
  // marker's tip (the default icon's anchor, the middle of its bottom edge) is at the click.
  const clickAt = async ([x, y]) => {
    await page.evaluate((sel) => {
      window.zvStart = undefined;
      document.querySelector(sel).addEventListener('click', (e) => { window.zvStart = e.timeStamp; }, { capture: true, once: true });
    }, container);
    await page.evaluate(([sel, at]) => {
      window.zvSeen = undefined;
      const there = () => {
        const icon = document.querySelector(sel);
        if (!icon) return false;
        const r = icon.getBoundingClientRect();
        return Math.abs(r.left + r.width / 2 - at[0]) <= 1.5 && Math.abs(r.bottom - at[1]) <= 1.5;
      };
      new MutationObserver((_, observer) => {
        if (there()) {
          window.zvSeen = performance.now();
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['style'] });
    }, [marker, [x, y]]);
    await page.mouse.click(x, y);
    await page.waitForFunction(() => window.zvSeen !== undefined && window.zvStart !== undefined);
    return page.evaluate(() => window.zvSeen - window.zvStart);
  };
  for (let i = 0; i <= runs; i++) {
    const t = await clickAt(spots[i]);
    if (i > 0) fresh.push(t);
  }
  for (let i = 1; i <= runs; i++) again.push(await clickAt(spots[i]));
  return [fresh, again];
}

async function typing(page) {
  const times = [];
  const input = page.locator(address);
  for (let i = 0; i <= runs; i++) {
    const [first, second] = PREFIXES[i % PREFIXES.length];
    await input.fill('');
    await page.waitForSelector(row, { state: 'detached' });
    await input.pressSequentially(first);
    await page.waitForTimeout(SEARCH_PAUSE_MS + 100);  // one byte asks nothing
    await page.evaluate(() => {
      window.zvStart = undefined;
      document.addEventListener('keydown', (e) => { window.zvStart = e.timeStamp; }, { capture: true, once: true });
    });
    await armObserver(page, row);
    await input.pressSequentially(second);
    await page.waitForFunction(() => window.zvSeen !== undefined && window.zvStart !== undefined);
    const t = await page.evaluate(() => window.zvSeen - window.zvStart);
    if (i > 0) times.push(t);
  }
  return times;
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.ZV_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.route('**/*', (r) => (r.request().url().startsWith(base) ? r.continue() : r.abort()));
  const page = await context.newPage();
  const enter = await entering(page);
  const [fresh, again] = await clicks(page);
  const keys = await typing(page);
  await browser.close();
  console.log(summary('entering step 3 to a loaded tile', enter));
  console.log(summary('map click to marker, new point (reverse_geo)', fresh));
  console.log(summary('map click to marker, point asked before (page table)', again));
  console.log(summary('address keystroke to dropdown', keys) +
    `, ${(median(keys) - SEARCH_PAUSE_MS).toFixed(1)} ms beyond the ${SEARCH_PAUSE_MS} ms pause`);
})().catch((e) => { console.error(e); process.exit(1); });
