// Step 4 from the keyboard and for assistive technology: a failed Submit puts the focus on the
// rose box, which is an alert; the crop box is a named slider with a visible focus, which the
// keys move and resize without scrolling the page, and the picture sent is the crop chosen;
// the confirmation's heading takes the focus. On a 390×844 phone the step counter stays in view in every language
// and each corner handle answers a touch anywhere in a 24 px square about it.
// Arguments: the App server's base URL, a signed token.
'use strict';
const { withPage, check, eventually, recorder } = require('./browser_rig');
const { levelAViolations } = require('./axe');
const { primary, step4, takenOver, toStepFour } = require('./post_road');
const { webpSize } = require('./pictures');

const [base, token] = process.argv.slice(2);
const { fileInput, border, handles, errorBox } = step4;
const apply = 'main .space-y-3 > .justify-between > button';
const confirmation = 'main h1';

const numbers = (style) => style.match(/-?[0-9.]+(?=%)/g).map(Number);
const near = (a, b) => Math.abs(a - b) < 1e-6;
// The message formatter wraps each placeable in Unicode isolation marks.
const plain = (t) => (t ?? '').replace(/[\u2068\u2069]/g, '');
const focused = (page, sel) => page.evaluate((s) => document.activeElement === document.querySelector(s), sel);

// A 1600×900 PNG in four plain quadrants: red, green / blue, amber.
const QUADRANTS = [[220, 38, 38], [22, 163, 74], [37, 99, 235], [245, 158, 11]];
async function quadrants(page) {
  const data = await page.evaluate((colours) => {
    const c = document.createElement('canvas');
    c.width = 1600;
    c.height = 900;
    const g = c.getContext('2d');
    colours.forEach(([r, gr, b], i) => {
      g.fillStyle = `rgb(${r},${gr},${b})`;
      g.fillRect((i % 2) * 800, Math.floor(i / 2) * 450, 800, 450);
    });
    return c.toDataURL('image/png').split(',')[1];
  }, QUADRANTS);
  return { name: 'quadrants.png', mimeType: 'image/png', buffer: Buffer.from(data, 'base64') };
}

// Tab until the focus is on `sel`; the keyboard is all this walk uses to get there.
async function tabTo(page, sel) {
  for (let i = 0; i < 60; i++) {
    if (await focused(page, sel)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error('Tab never reaches ' + sel);
}

// The part "image" of a multipart body.
function imagePart(body) {
  const head = body.indexOf('name="image"');
  const start = body.indexOf('\r\n\r\n', head) + 4;
  return body.subarray(start, body.indexOf('\r\n--', start));
}

withPage(base, async (page, log) => {
  const calls = recorder(page);
  const url = new URL(base);
  await page.context().addCookies([{ name: '__session', value: token, domain: url.hostname, path: '/' }]);

  // A Submit that fails: the box is an alert and has the focus.
  const failing = (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'ServerError|Unexpected' });
  await page.route('**/api/submit_without_image*', failing);
  await toStepFour(page, base);
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  await tabTo(page, primary);
  await page.keyboard.press('Enter');
  await page.waitForSelector(errorBox);
  check(await page.locator(errorBox).getAttribute('role') === 'alert', 'the error box is an alert');
  check(await eventually(() => focused(page, errorBox)), 'the error box has the focus');
  await page.unroute('**/api/submit_without_image*', failing);

  // The crop from the keyboard.
  await toStepFour(page, base);
  await page.setInputFiles(fileInput, await quadrants(page));
  await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 4, handles);
  await tabTo(page, border);
  const box = page.locator(border);
  check(await box.getAttribute('role') === 'slider', 'the box is a slider');
  const ring = await box.evaluate((e) => [getComputedStyle(e).outlineStyle, parseFloat(getComputedStyle(e).outlineWidth)]);
  check(ring[0] !== 'none' && ring[1] > 0, 'the focused box shows its focus: ' + ring);
  check(await box.getAttribute('aria-label') === 'Crop area: the arrow keys move it, Page Up and Page Down resize it',
    'its name: ' + await box.getAttribute('aria-label'));
  const fitted = numbers(await box.getAttribute('style'));
  check(await box.getAttribute('aria-valuenow') === String(Math.round(fitted[2])) &&
    await box.getAttribute('aria-valuemin') === '10' && await box.getAttribute('aria-valuemax') === '100',
    'its value is the width: ' + [fitted, await box.getAttribute('aria-valuenow')]);
  const violations = await levelAViolations(page, 'main');
  check(violations.length === 0, 'the editor passes the level A rules: ' + JSON.stringify(violations));
  const scrolled = await page.evaluate(() => window.scrollY);
  // Each row: the key pressed, and the box after it [x, y, w, h] (the picture is 16:9).
  const rows = [
    ['Home', [45, 45, 10, 10]],
    ['Shift+ArrowRight', [55, 45, 10, 10]],
    ['Shift+ArrowRight', [65, 45, 10, 10]],
    ['Shift+ArrowDown', [65, 55, 10, 10]],
    ['ArrowDown', [65, 56, 10, 10]],
    ['+', [64.5, 55.5, 11, 11]],
    ['PageUp', [59.5, 50.5, 21, 21]],
    ['ArrowRight', [60.5, 50.5, 21, 21]],
    ['ArrowUp', [60.5, 49.5, 21, 21]],
    ['ArrowDown', [60.5, 50.5, 21, 21]],
    ['-', [61, 51, 20, 20]],
  ];
  for (const [key, want] of rows) {
    await page.keyboard.press(key);
    const got = numbers(await box.getAttribute('style'));
    check(got.every((v, i) => near(v, want[i])), `${key}: ${got} vs ${want}`);
    check(await box.getAttribute('aria-valuenow') === String(want[2]), `${key}: the value ` + await box.getAttribute('aria-valuenow'));
  }
  check(plain(await box.getAttribute('aria-valuetext')) === '20% wide, 61% from the left, 51% from the top',
    'the value said: ' + await box.getAttribute('aria-valuetext'));
  check(await page.evaluate(() => window.scrollY) === scrolled, 'the keys do not scroll the page');
  check(await focused(page, border), 'the box keeps the focus');

  await tabTo(page, apply);
  await page.keyboard.press('Enter');
  await page.waitForSelector('main img.max-w-none');
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  await tabTo(page, primary);
  await page.keyboard.press('Enter');
  await page.waitForSelector(confirmation + ' >> text=Post submitted for review');
  check(await eventually(() => focused(page, confirmation)), 'the confirmation heading has the focus');

  // What went out: 20 % of 1600 wide, 16:9, all of it from the amber quadrant.
  const sent = calls.filter((c) => c.fn === 'submit');
  check(sent.length === 1, 'one submit: ' + sent.length);
  const webp = imagePart(sent[0].raw);
  const [w, h] = webpSize(webp);
  check(w === 320 && h === 180, `the crop's size: ${w}×${h}`);
  const seen = await page.evaluate(async (bytes) => {
    const bitmap = await createImageBitmap(new Blob([new Uint8Array(bytes)], { type: 'image/webp' }));
    const c = document.createElement('canvas');
    c.width = bitmap.width;
    c.height = bitmap.height;
    const g = c.getContext('2d');
    g.drawImage(bitmap, 0, 0);
    return [[2, 2], [bitmap.width - 3, 2], [2, bitmap.height - 3], [bitmap.width - 3, bitmap.height - 3]]
      .map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
  }, [...webp]);
  const amber = QUADRANTS[3];
  check(seen.every((p) => p.every((v, i) => Math.abs(v - amber[i]) <= 12)), 'the crop is amber to its corners: ' + JSON.stringify(seen));

  // A phone: the step counter stays in view beside or under the title. A new visitor's pages:
  // under the published session's cookie a later step shows that post's confirmation.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.context().clearCookies();
  for (const lang of ['uk', 'ru', 'es', 'pt', 'en'])
    for (const step of [2, 3, 4]) {
      await page.goto(`${base}/${lang}/post.html?step=${step}`);
      await takenOver(page);
      const at = await page.evaluate(() => {
        const pill = document.querySelector('main .mb-8 > div:first-child > span');
        const r = pill.getBoundingClientRect();
        return { text: pill.textContent, left: r.left, right: r.right, wide: document.documentElement.scrollWidth, width: innerWidth };
      });
      check(plain(at.text).endsWith(`${step} / 4`) && at.left >= 0 && at.right <= at.width && at.wide <= at.width,
        `${lang} step ${step}: the counter in view, nothing sideways ` + JSON.stringify(at));
    }

  // A touch anywhere within 12 px of a handle's centre lands on the handle.
  await page.goto(base + '/en/post.html?step=4');
  await takenOver(page);
  await page.setInputFiles(fileInput, await quadrants(page));
  await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 4, handles);
  for (const [i, handle] of (await page.locator(handles).all()).entries()) {
    const b = await handle.boundingBox();
    check(b.width < 24, 'the drawn handle stays small: ' + b.width);
    const [cx, cy] = [b.x + b.width / 2, b.y + b.height / 2];
    for (const [dx, dy] of [[-11.5, -11.5], [11.5, -11.5], [-11.5, 11.5], [11.5, 11.5], [0, -11.5], [11.5, 0]]) {
      const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.className ?? '', [cx + dx, cy + dy]);
      check(hit.includes('-resize'), `handle ${i} at ${dx},${dy}: ${hit}`);
    }
  }

  const pageErrors = log.errors.filter((e) => e.startsWith('page:'));
  check(pageErrors.length === 0, 'no page errors: ' + pageErrors.join('\n'));
  check(log.refused.length === 0, 'nothing beyond the server: ' + log.refused.join('\n'));
  console.log('keyboard walk done');
});
