// Step 4 of the post page in headless Chromium against "App server": the median time from the
// click on "Submit" (a photo-like picture, 4000×3000 by default, cropped to its fitted 16:9 box
// and applied) to the confirmation in the DOM, and the encode alone: the crop drawn at its
// natural size and at the page's 2560-pixel cap and turned into WebP by the canvas at several
// qualities, and the capped crop by the WebAssembly encoder (pkg/webp_encoder.js), called in the
// page and run as the page's Worker, with the bytes each gives.
// Usage: NODE_PATH=tests/node/node_modules node bench/front/image_submit_timing.js BASE TOKEN [runs [WxH]]
'use strict';
const { chromium } = require('playwright-core');
const { primary, toStepFour } = require('../../tests/browser/post_road');
const { median } = require('./stats');

const [base, token, runsArg, sizeArg] = process.argv.slice(2);
const runs = Number(runsArg || 9);
const [W, H] = (sizeArg || '4000x3000').split('x').map(Number);
const CAP = 2560;  // MAX_CANVAS_WIDTH of web/src/post/image/encode.ts
const QUALITIES = [0.85, 0.75, 0.92];  // the first is the step's (web/src/post/image/encode.ts)

// A photo-like W×H PNG: a gradient under many soft shapes, the same in every run.
function picture([w, h]) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const g = c.getContext('2d');
  const grad = g.createLinearGradient(0, 0, w, h);
  grad.addColorStop(0, '#0e7490');
  grad.addColorStop(1, '#f59e0b');
  g.fillStyle = grad;
  g.fillRect(0, 0, w, h);
  let seed = 7;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (let i = 0; i < 4000 * (w * h) / (1600 * 1200); i++) {
    g.fillStyle = `hsla(${Math.floor(rand() * 360)}, 60%, ${30 + Math.floor(rand() * 50)}%, 0.35)`;
    g.beginPath();
    g.arc(rand() * w, rand() * h, 2 + rand() * 40 * (w / 1600), 0, Math.PI * 2);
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
    const png = Buffer.from(await page.evaluate(picture, [W, H]), 'base64');
    console.log(`picture: ${W}×${H} PNG, ${png.length} bytes`);

    // The encode alone, in the page, on the decoded picture: the fitted crop at its natural
    // size and at the cap by the canvas, and at the cap by the WebAssembly encoder.
    const crop = { sy: Math.round((H - (W * 9) / 16) / 2), w: W, h: Math.round((W * 9) / 16) };
    const sizes = [[crop.w, crop.h], [Math.min(CAP, crop.w), Math.min(CAP, crop.w) * 9 / 16]];
    const encodes = await page.evaluate(async ({ data, qualities, runs, crop, sizes }) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + data;
      await img.decode();
      const wasm = await import('/pkg/webp_encoder.js');
      const out = [];
      const time = async (make) => {
        const times = [];
        let bytes = 0;
        for (let i = 0; i <= runs; i++) {
          const t0 = performance.now();
          bytes = await make();
          if (i > 0) times.push(performance.now() - t0);  // the first run warms up
        }
        return { times, bytes };
      };
      const draw = ([w, h]) => {
        const canvas = document.createElement('canvas');
        canvas.width = w;
        canvas.height = h;
        canvas.getContext('2d').drawImage(img, 0, crop.sy, crop.w, crop.h, 0, 0, w, h);
        return canvas;
      };
      for (const size of sizes)
        for (const quality of size === sizes[0] ? qualities.slice(0, 1) : qualities)
          out.push({ how: 'canvas', size, quality, ...await time(async () =>
            (await new Promise((r) => draw(size).toBlob(r, 'image/webp', quality))).size) });
      const capped = sizes[1];
      out.push({ how: 'wasm', size: capped, quality: qualities[0], ...await time(async () => {
        const canvas = draw(capped);
        const pixels = canvas.getContext('2d').getImageData(0, 0, capped[0], capped[1]);
        return (await wasm.encode_webp(pixels, Math.round(qualities[0] * 100))).byteLength;
      }) });
      // As the page runs it: the same module as its Worker, the pixels handed over and back.
      const worker = new Worker('/pkg/webp_encoder.js', { type: 'module' });
      let id = 0;
      out.push({ how: 'wasm in its Worker', size: capped, quality: qualities[0], ...await time(async () => {
        const canvas = draw(capped);
        const pixels = canvas.getContext('2d').getImageData(0, 0, capped[0], capped[1]);
        const request = { id: ++id, pixels, quality: Math.round(qualities[0] * 100) };
        const webp = await new Promise((resolve, reject) => {
          worker.onmessage = ({ data }) => {
            if (data.id !== request.id || data.loaded) return;
            data.webp ? resolve(data.webp) : reject(new Error(data.error));
          };
          worker.postMessage(request, [pixels.data.buffer]);
        });
        return webp.byteLength;
      }) });
      worker.terminate();
      return out;
    }, { data: png.toString('base64'), qualities: QUALITIES, runs, crop, sizes });
    for (const e of encodes)
      console.log(`encode ${e.size.join('×')} WebP by the ${e.how} q=${e.quality}: median ${median(e.times).toFixed(1)} ms, ${e.bytes} bytes`);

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
      await page.waitForFunction(() => window.zvDone !== undefined, null, { timeout: 120000 });
      const t = await page.evaluate(() => window.zvDone - window.zvClick);
      if (i > 0) times.push(t);
    }
    console.log(`Submit to confirmation (${W}×${H} picture, q=${QUALITIES[0]}): median ${median(times).toFixed(1)} ms` +
      ` over ${times.length} runs (min ${Math.min(...times).toFixed(1)}, max ${Math.max(...times).toFixed(1)})`);
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
