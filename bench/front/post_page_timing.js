// Time from navigation start to an interactive step 1 of the post page in headless Chromium:
// the moment the bundle has put its rebuilt wizard in place of the server's (the comment
// "zv-post" is then followed by the wizard's anchor), measured in the page, median of runs.
// Then the tag search of step 2 after picking "Chess" (whose tags must match "Ch"): from the
// keystroke that makes the text two letters long to the first suggestion row in the DOM, in
// total and beyond the search's pause.
// Usage: NODE_PATH=tests/node/node_modules node bench/front/post_page_timing.js http://127.0.0.1:3000 [runs]
'use strict';
const { chromium } = require('playwright-core');
const { median, summary } = require('./stats');
const SEARCH_PAUSE_MS = 200;  // the wizard's search pause (web/src/runtime/search.ts)
const tagInput = 'main .cursor-text > input';
// Suggestion rows; the create row is the one with a top border.
const suggestionRow = 'main .max-h-56 > button:not(.border-t)';

const [base, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 15);

function watch() {
  const done = () => {
    const main = document.querySelector('main');
    const marker = main && [...main.childNodes].find((n) => n.nodeType === Node.COMMENT_NODE && n.data === 'zv-post');
    return !!(marker && marker.nextSibling && marker.nextSibling.nodeType === Node.COMMENT_NODE);
  };
  new MutationObserver((_, observer) => {
    if (window.zvInteractive === undefined && done()) {
      window.zvInteractive = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

// Keystroke to rendered suggestions, once per run on one page of step 2.
async function tagSearchTimes(browser, runs) {
  const context = await browser.newContext();
  await context.route('**/*', (r) => (r.request().url().startsWith(base) ? r.continue() : r.abort()));
  const page = await context.newPage();
  await page.goto(base + '/en/post.html');
  await page.locator('main .space-y-3 input').fill('Chess');
  await page.locator('main .flex-wrap button', { hasText: 'Chess' }).first().click();
  await page.locator('main .pt-2 > button:last-child').click();
  await page.waitForFunction(() => location.search === '?step=2');
  const input = page.locator(tagInput);
  const times = [];
  for (let i = 0; i <= runs; i++) {
    await input.fill('');
    await page.waitForSelector(suggestionRow, { state: 'detached' });
    await input.pressSequentially('C');
    await page.waitForTimeout(SEARCH_PAUSE_MS + 100);  // one letter asks nothing
    await page.evaluate((row) => {
      window.zvKey = undefined;
      window.zvRows = undefined;
      document.addEventListener('keydown', (e) => { window.zvKey = e.timeStamp; }, { capture: true, once: true });
      new MutationObserver((_, observer) => {
        if (document.querySelector(row)) {
          window.zvRows = performance.now();
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    }, suggestionRow);
    await input.pressSequentially('h');
    await page.waitForFunction(() => window.zvRows !== undefined);
    const t = await page.evaluate(() => window.zvRows - window.zvKey);
    if (i > 0) times.push(t);  // the first run warms the server and the connection
  }
  await context.close();
  return times;
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.ZV_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
  const times = [];
  const parsed = [];  // DOMContentLoaded, for the bundle's own share
  for (let i = 0; i <= runs; i++) {
    const context = await browser.newContext();  // a cold cache each run
    await context.route('**/*', (r) => (r.request().url().startsWith(base) ? r.continue() : r.abort()));
    const page = await context.newPage();
    await page.addInitScript(watch);
    await page.goto(base + '/en/post.html');
    await page.waitForFunction(() => window.zvInteractive !== undefined);
    const [t, dcl] = await page.evaluate(() => [window.zvInteractive, performance.getEntriesByType('navigation')[0].domContentLoadedEventStart]);
    if (i > 0) {  // the first run warms the server
      times.push(t);
      parsed.push(dcl);
    }
    await context.close();
  }
  const tags = await tagSearchTimes(browser, runs);
  await browser.close();
  console.log(`${summary('post page interactive', times)}; DOMContentLoaded median ${median(parsed).toFixed(1)} ms`);
  console.log(`${summary('tag search keystroke to suggestions', tags)}, ` +
    `${(median(tags) - SEARCH_PAUSE_MS).toFixed(1)} ms beyond the ${SEARCH_PAUSE_MS} ms pause`);
})().catch((e) => { console.error(e); process.exit(1); });
