// A WebKit-like canvas (PNG for WebP) on a line that brings about 3 KB a second: the
// WebAssembly encoder's download takes far longer than its time limit but keeps moving, so
// the first Submit goes out with its WebP, without a reload and with one download of libwebp.
// Arguments: the App server's base URL, a signed token, the object store's endpoint.
'use strict';
const { withPage, check, recorder } = require('./browser_rig');
const { primary, step4, toStepFour } = require('./post_road');
const { gradientPng, imagePart, pngCanvas, storedKeys, webpSize, isSixteenNine } = require('./pictures');

const [base, token, s3] = process.argv.slice(2);
const apply = 'main .space-y-3 > .justify-between > button';
const preview = 'main img.max-w-none';
const BYTES_PER_SECOND = 3 * 1024;

withPage(base, async (page, log) => {
  await page.context().addInitScript(pngCanvas);
  const calls = recorder(page);
  const wasm = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname.endsWith('.wasm')) wasm.push(r.url()); });
  await page.context().addCookies([{ name: '__session', value: token, url: base }]);
  await page.goto(base + '/en/index.html');
  await page.evaluate(() => localStorage.setItem('zvPngCanvas', '1'));
  const storedBefore = await storedKeys(s3);

  await toStepFour(page, base);
  await page.setInputFiles(step4.fileInput, { name: 'photo.png', mimeType: 'image/png', buffer: await gradientPng(1600, 1200) });
  await page.waitForSelector(step4.border, { timeout: 60000 });
  await page.locator(apply).click();
  await page.waitForSelector(preview);
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);

  // Only what Submit fetches comes over the slow line; the upload is not held back.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: BYTES_PER_SECOND, uploadThroughput: -1 });
  const started = Date.now();
  await page.locator(primary).click();
  // The step's error box, or the confirmation: whichever the page shows first ends the wait.
  await page.waitForFunction((sel) => document.querySelector('main h1')?.textContent === 'Post submitted for review' ||
    document.querySelector(sel) !== null, step4.errorBox, { timeout: 240000, polling: 500 });
  const seconds = Math.round((Date.now() - started) / 1000);
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  const failure = await page.locator(step4.errorBox).count() ? await page.locator(step4.errorBox).textContent() : null;
  check(failure === null, `the first Submit failed after ${seconds} s: ${failure}`);

  const sent = calls.filter((c) => c.fn === 'submit');
  check(sent.length === 1, 'one submit: ' + sent.length);
  const part = imagePart(sent[0].raw);
  check(part && part.type === 'image/webp' && isSixteenNine(webpSize(part.bytes)), 'a 16:9 WebP: ' + (part && part.type));
  check(wasm.length === 1, 'libwebp downloaded once: ' + wasm.join(' '));
  const added = (await storedKeys(s3)).filter((k) => !storedBefore.includes(k));
  check(added.length === 1, 'one more stored picture: ' + added);
  console.log(`sent on the slow line after ${seconds} s`);

  const pageErrors = log.errors.filter((e) => e.startsWith('page:'));
  check(pageErrors.length === 0, 'no page errors: ' + pageErrors.join('\n'));
  check(log.refused.length === 0, 'nothing beyond the server: ' + log.refused.join('\n'));
  console.log('slow encoder walk done');
});
