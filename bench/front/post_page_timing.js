// Time from navigation start to an interactive step 1 of the post page in headless Chromium:
// the moment the bundle has put its rebuilt wizard in place of the server's (the comment
// "zv-post" is then followed by the wizard's anchor), measured in the page, median of runs.
// Usage: NODE_PATH=tests/node/node_modules node bench/front/post_page_timing.js http://127.0.0.1:3000 [runs]
'use strict';
const { chromium } = require('playwright-core');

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
  await browser.close();
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  times.sort((a, b) => a - b);
  console.log(`post page interactive: median ${median(times).toFixed(1)} ms over ${times.length} runs ` +
    `(min ${times[0].toFixed(1)}, max ${times[times.length - 1].toFixed(1)}); ` +
    `DOMContentLoaded median ${median(parsed).toFixed(1)} ms`);
})().catch((e) => { console.error(e); process.exit(1); });
