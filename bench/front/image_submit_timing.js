// Step 4 of the post page in headless Chromium against "App server": the median time from the
// click on "Submit" (a 1600×1200 picture, cropped to its fitted 16:9 box and applied) to the
// confirmation in the DOM, and the canvas encode alone (the 1600×900 crop drawn and turned into
// WebP) at the step's quality and at others, with the bytes each gives.
// Usage: NODE_PATH=tests/node/node_modules node bench/front/image_submit_timing.js BASE TOKEN [runs]
'use strict';
const { chromium } = require('playwright-core');
const { primary, toStepFour } = require('../../tests/browser/post_road');
const { median } = require('./stats');

const [base, token, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 9);
const QUALITIES = [0.85, 0.75, 0.92];  // the first is the step's (web/src/post/image/encode.ts)

// A photo-like 1600×1200 PNG: a gradient under many soft shapes, the same in every run.
function picture() {
  const c = document.createElement('canvas');
  c.width = 1600;
  c.height = 1200;
  const g = c.getContext('2d');
  const grad = g.createLinearGradient(0, 0, 1600, 1200);
  grad.addColorStop(0, '#0e7490');
  grad.addColorStop(1, '#f59e0b');
  g.fillStyle = grad;
  g.fillRect(0, 0, 1600, 1200);
  let seed = 7;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (let i = 0; i < 4000; i++) {
    g.fillStyle = `hsla(${Math.floor(rand() * 360)}, 60%, ${30 + Math.floor(rand() * 50)}%, 0.35)`;
    g.beginPath();
    g.arc(rand() * 1600, rand() * 1200, 2 + rand() * 40, 0, Math.PI * 2);
    g.fill();
  }
  return c.toDataURL('image/png').split(',')[1];
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.ZV_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
  try {
    const context = await browser.newContext();
    await context.route('**/*', (r) => (r.request().url().startsWith(base) || r.request().url().startsWith('blob:') ? r.continue() : r.abort()));
    const url = new URL(base);
    await context.addCookies([{ name: '__session', value: token, domain: url.hostname, path: '/' }]);
    const page = await context.newPage();
    await page.goto(base + '/en/post.html');
    const png = Buffer.from(await page.evaluate(picture), 'base64');
    console.log(`picture: 1600×1200 PNG, ${png.length} bytes`);

    // The encode alone, in the page, on the decoded picture.
    const encodes = await page.evaluate(async ({ data, qualities, runs }) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + data;
      await img.decode();
      const out = [];
      for (const quality of qualities) {
        const times = [];
        let bytes = 0;
        for (let i = 0; i <= runs; i++) {
          const t0 = performance.now();
          const canvas = document.createElement('canvas');
          canvas.width = 1600;
          canvas.height = 900;
          canvas.getContext('2d').drawImage(img, 0, 150, 1600, 900, 0, 0, 1600, 900);
          const blob = await new Promise((r) => canvas.toBlob(r, 'image/webp', quality));
          if (i > 0) times.push(performance.now() - t0);  // the first run warms up
          bytes = blob.size;
        }
        out.push({ quality, times, bytes });
      }
      return out;
    }, { data: png.toString('base64'), qualities: QUALITIES, runs });
    for (const e of encodes)
      console.log(`encode 1600×900 WebP q=${e.quality}: median ${median(e.times).toFixed(1)} ms, ${e.bytes} bytes`);

    const times = [];
    for (let i = 0; i <= runs; i++) {
      await toStepFour(page, base);
      await page.setInputFiles('main input[type=file]', { name: 'photo.png', mimeType: 'image/png', buffer: png });
      await page.locator('main .space-y-3 > .justify-between > button').click();
      await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
      await page.evaluate((sel) => {
        window.zvClick = undefined;
        window.zvDone = undefined;
        document.querySelector(sel).addEventListener('click', (e) => { window.zvClick = e.timeStamp; }, { capture: true, once: true });
        new MutationObserver((_, observer) => {
          if (document.querySelector('main .animate-ping-once')) {
            window.zvDone = performance.now();
            observer.disconnect();
          }
        }).observe(document, { childList: true, subtree: true });
      }, primary);
      await page.locator(primary).click();
      await page.waitForFunction(() => window.zvDone !== undefined, null, { timeout: 30000 });
      const t = await page.evaluate(() => window.zvDone - window.zvClick);
      if (i > 0) times.push(t);
    }
    console.log(`Submit to confirmation (1600×1200 picture, q=${QUALITIES[0]}): median ${median(times).toFixed(1)} ms` +
      ` over ${times.length} runs (min ${Math.min(...times).toFixed(1)}, max ${Math.max(...times).toFixed(1)})`);
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
