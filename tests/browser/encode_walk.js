// What step 4 sends and the object store keeps, in Chromium, for a table of pictures and
// canvases: a full-size photo (12000×9000) is scaled down to 2560×1440, a canvas that answers PNG for WebP
// (as WebKit's does) gets the WebAssembly encoder, fetched only then, and a browser that can do
// neither sees "Canvas conversion failed" and sends nothing.
// Arguments: the App server's base URL, a signed token, the object store's endpoint.
'use strict';
const { withPage, check, recorder } = require('./browser_rig');
const { primary, step4, toStepFour } = require('./post_road');
const { gradientPng, imagePart, pngCanvas, storedKeys, storedPicture, webpSize, ENCODER_MODULE } = require('./pictures');

const [base, token, s3] = process.argv.slice(2);
const { fileInput, border: box, errorBox } = step4;
const apply = 'main .space-y-3 > .justify-between > button';
const preview = 'main img.max-w-none';

const rows = [
  { name: 'a 12000×9000 photo', picture: [12000, 9000], stored: [2560, 1440] },
  // The fitted box keeps its handles inside the frame, so the crop is a little under the full width.
  {
    name: 'a PNG canvas', pngCanvas: true, picture: [1600, 1200], encoder: true,
    fits: ([w, h]) => w > 1400 && w <= 1600 && Math.abs(16 * h - 9 * w) <= 16,
  },
  { name: 'a PNG canvas and a 4000×3000 photo', pngCanvas: true, picture: [4000, 3000], stored: [2560, 1440], encoder: true },
  { name: 'a PNG canvas without the encoder', pngCanvas: true, noEncoder: true, picture: [1600, 1200], failure: 'Canvas conversion failed' },
];

withPage(base, async (page, log) => {
  await page.context().addInitScript(pngCanvas);
  const calls = recorder(page);
  const encoderFetches = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/pkg/' + ENCODER_MODULE) encoderFetches.push(r.url()); });
  const url = new URL(base);
  await page.context().addCookies([{ name: '__session', value: token, domain: url.hostname, path: '/' }]);
  const pictures = new Map();

  for (const row of rows) {
    const key = row.picture.join('x');
    if (!pictures.has(key)) pictures.set(key, await gradientPng(...row.picture));
    await page.goto(base + '/en/index.html');
    await page.evaluate((on) => localStorage.setItem('zvPngCanvas', on ? '1' : '0'), !!row.pngCanvas);
    if (row.noEncoder) await page.route('**/pkg/' + ENCODER_MODULE, (r) => r.abort());
    const fetchedBefore = encoderFetches.length;
    const sentBefore = calls.filter((c) => c.fn === 'submit').length;
    const storedBefore = await storedKeys(s3);

    await toStepFour(page, base);
    await page.setInputFiles(fileInput, { name: 'photo.png', mimeType: 'image/png', buffer: pictures.get(key) });
    await page.waitForSelector(box, { timeout: 60000 });
    await page.locator(apply).click();
    await page.waitForSelector(preview);
    await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
    // A large picture keeps the page busy for a while on a loaded machine.
    await page.locator(primary).click({ timeout: 90000 });

    if (row.failure) {
      await page.waitForSelector(errorBox, { timeout: 60000 });
      const shown = await page.locator(errorBox).textContent();
      check(shown === row.failure, `${row.name}: the step's message: ${shown}`);
      check(calls.filter((c) => c.fn === 'submit').length === sentBefore, `${row.name}: nothing sent`);
      check(!(await page.locator(primary).isDisabled()), `${row.name}: Submit enabled again`);
      await page.unroute('**/pkg/' + ENCODER_MODULE);
      continue;
    }
    await page.waitForSelector('main h1 >> text=Post submitted for review', { timeout: 60000 });
    const sent = calls.filter((c) => c.fn === 'submit');
    check(sent.length === sentBefore + 1, `${row.name}: one submit`);
    const part = imagePart(sent.at(-1).raw);
    check(part && part.type === 'image/webp', `${row.name}: the part "image" as image/webp: ${part && part.type}`);
    const fits = row.fits ?? ((size) => JSON.stringify(size) === JSON.stringify(row.stored));
    check(fits(webpSize(part.bytes)), `${row.name}: sent ${webpSize(part.bytes)}`);
    const added = (await storedKeys(s3)).filter((k) => !storedBefore.includes(k));
    check(added.length === 1, `${row.name}: one more stored picture: ${added}`);
    const stored = await storedPicture(s3, added[0]);
    check(JSON.stringify(stored.size) === JSON.stringify(webpSize(part.bytes)), `${row.name}: stored ${stored.size.join('x')}`);
    check(stored.body.equals(part.bytes), `${row.name}: stored as sent`);
    const fetched = encoderFetches.length > fetchedBefore;
    check(fetched === !!row.encoder, `${row.name}: the encoder module fetched: ${fetched}`);
    console.log(`${row.name}: ${stored.size.join('x')}, ${stored.body.length} bytes, ${fetched ? 'wasm' : 'canvas'}`);
  }

  const pageErrors = log.errors.filter((e) => e.startsWith('page:'));
  check(pageErrors.length === 0, 'no page errors: ' + pageErrors.join('\n'));
  check(log.refused.length === 0, 'nothing beyond the server: ' + log.refused.join('\n'));
  console.log('encode walk done');
});
