// The whole road of a post in one engine (chromium, firefox or webkit), signed in: a hobby by a
// chip; the post type, a parent post chosen by a click in series mode, one tag chosen from the
// suggestions by a click and one typed; a place by the address list and then by a map click; a
// 4000×3000 picture chosen, its crop box moved and made smaller by a key, applied and submitted;
// the confirmation, and the 2560×1440 WebP in the object store. The encoder module is fetched only where the canvas
// writes no WebP, and there it encodes in a Worker while the page's timers keep firing.
// Arguments: the engine, the App server's base URL, a signed token, the object store's endpoint.
// Prints "encoder canvas|wasm" and "object <key> <width>x<height>".
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { withEngine } = require('./engines');
const { check } = require('./browser_rig');
const { primary, step3 } = require('./post_road');
const { canvasPicture, storedKeys, storedPicture, isSixteenNine, ENCODER_MODULE } = require('./pictures');

const [engine, base, token, s3] = process.argv.slice(2);

const main = {
  search: 'main .space-y-3 input',
  chips: 'main .flex-wrap button',
  pills: 'main .space-y-7 .flex-wrap.gap-2 > button',
  series: 'main #continue-series',
  trigger: 'main .mt-3.relative > button',
  pickerInput: 'main .mt-3.relative input',
  pickerRows: 'main .max-h-60 > button',
  description: 'main #post-description',
  tagInput: 'main .cursor-text > input',
  tagRows: 'main .max-h-56 > button',
  tagChips: 'main .cursor-text > span',
  file: 'main input[type=file]',
  box: 'main .touch-none > .border-cyan-400',
  apply: 'main .space-y-3 > .justify-between > button',
  preview: 'main img.max-w-none',
  heading: 'main h1',
};

const enabled = (sel) => !document.querySelector(sel).disabled;
const text = (sel) => { const e = document.querySelector(sel); return e ? e.textContent : null; };
const rect = (sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; };
const at = (search) => location.search === search;

// Runs in the page before Submit: a timer ticking every 20 ms, and the moments the page hands a
// crop to the encoder's Worker and gets its WebP back (nothing of either where the canvas
// writes WebP itself).
function watchTheEncode() {
  window.zvTicks = [];
  setInterval(() => window.zvTicks.push(performance.now()), 20);
  window.zvEncode = {};
  const post = Worker.prototype.postMessage;
  Worker.prototype.postMessage = function (message, transfer) {
    if (message && message.pixels) {
      window.zvEncode = { sent: performance.now(), size: [message.pixels.width, message.pixels.height] };
      this.addEventListener('message', (e) => { if (e.data && e.data.webp) window.zvEncode.answered = performance.now(); });
    }
    return post.call(this, message, transfer);
  };
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-walk-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

withEngine(engine, async (b) => {
  await b.goto(base + '/en/index.html');
  await b.cookie(base, '__session', token);

  // Step 1: a hobby by its chip.
  await b.goto(base + '/en/post.html');
  await b.type(main.search, 'Chess');
  await b.click(main.chips, 'Chess');
  await b.waitFor(enabled, primary);
  await b.click(primary);
  await b.waitFor(at, '?step=2');

  // Step 2: the post type; series mode with a parent chosen by a click; a suggested tag by a
  // click and a typed one.
  await b.waitForSelector(main.pills);
  await b.click(main.pills);
  await b.click(main.series);
  await b.waitFor((sel) => document.querySelector(sel).getAttribute('aria-checked') === 'true', main.series);
  await b.click(main.trigger);
  await b.type(main.pickerInput, 'chess club');
  await b.waitForSelector(main.pickerRows, 'Chess club Monday');
  await b.click(main.pickerRows, 'Chess club Monday');
  await b.waitFor((sel) => document.querySelector(sel).textContent === 'Chess club Monday', main.trigger);
  await b.type(main.description, 'Second part of the Monday club.');
  await b.type(main.tagInput, 'op');
  await b.waitForSelector(main.tagRows, 'Open air');
  await b.click(main.tagRows, 'Open air');
  await b.type(main.tagInput, 'Knights');
  await b.press(main.tagInput, 'Enter');
  await b.waitFor((sel) => [...document.querySelectorAll(sel)].map((c) => c.textContent).join('|') === 'Open air|Knights', main.tagChips);
  await b.waitFor(enabled, primary);
  await b.click(primary);
  await b.waitFor(at, '?step=3');

  // Step 3: Berlin from the address list, then a click on the map south-east of it.
  await b.waitForSelector(step3.mapBox + ' .leaflet-tile-loaded');
  await b.type(step3.address, 'Berlin');
  await b.click(step3.rows, 'Berlin');
  await b.waitForSelector(step3.markers);
  await b.waitFor((sel) => document.querySelector(sel).value === 'Berlin, Germany', step3.address);
  // The marker's tip on a point of the viewport.
  const tipAt = (sel, [x, y]) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    return Math.abs(r.x + r.width / 2 - x) <= 3 && Math.abs(r.bottom - y) <= 3;
  };
  // The map moves to the chosen place; the click waits until the marker rests.
  await b.waitFor((sel) => new Promise((resolve) => {
    const at = () => JSON.stringify(document.querySelector(sel).getBoundingClientRect());
    const first = at();
    setTimeout(() => resolve(at() === first), 250);
  }), step3.markers);
  const map = await b.evaluate(rect, step3.container);
  const [dx, dy] = [120, 60];
  const spot = [Math.round(map.x + map.width / 2 + dx), Math.round(map.y + map.height / 2 + dy)];
  await b.clickAt(...spot);
  await b.waitFor(tipAt, step3.markers, spot);
  await b.waitFor((sel) => document.querySelector(sel).value !== '', step3.address);
  await b.waitFor(enabled, primary);
  await b.click(primary);
  await b.waitFor(at, '?step=4');

  // Step 4: a picture chosen, its box moved down, the crop applied, Submit.
  const file = path.join(work, 'board.png');
  fs.writeFileSync(file, Buffer.from(await b.evaluate(canvasPicture, 4000, 3000), 'base64'));
  await b.upload(main.file, file);
  await b.waitForSelector(main.box);
  const before = await b.evaluate((sel) => document.querySelector(sel).getAttribute('style'), main.box);
  const box = await b.evaluate(rect, main.box);
  const centre = [box.x + box.width / 2, box.y + box.height / 2];
  await b.drag([centre, [centre[0], centre[1] + 30], [centre[0], centre[1] + 60]]);
  const moved = await b.evaluate((sel) => document.querySelector(sel).getAttribute('style'), main.box);
  check(moved !== before, `the box moved: ${before} -> ${moved}`);
  // The keyboard resizes it too: Page Down, ten points narrower about its centre.
  await b.press(main.box, 'PageDown');
  const pressed = await b.evaluate((sel) => document.querySelector(sel).getAttribute('style'), main.box);
  const [mx, , mw] = moved.match(/-?[0-9.]+(?=%)/g).map(Number);
  const [px, , pw] = pressed.match(/-?[0-9.]+(?=%)/g).map(Number);
  check(Math.abs(pw - (mw - 10)) < 1e-6 && Math.abs(px - (mx + 5)) < 1e-6, `Page Down on the box: ${moved} -> ${pressed}`);
  await b.click(main.apply);
  await b.waitForSelector(main.preview);
  await b.waitFor(enabled, primary);
  await b.evaluate(watchTheEncode);
  await b.click(primary);
  await b.waitLong(90000, (sel) => document.querySelector(sel) && document.querySelector(sel).textContent.includes('Post submitted for review'), main.heading);
  check(await b.evaluate(text, 'main .bg-amber-500\\/95') === 'Pending review', 'Pending review');

  // The encoder module came only where the canvas writes no WebP; nothing beyond the server.
  const [canvasWebp, fetched] = await b.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = c.height = 2;
    const urls = performance.getEntriesByType('resource').map((e) => e.name);
    return [c.toDataURL('image/webp').startsWith('data:image/webp'), urls];
  });
  const encoderFetched = fetched.some((u) => u.endsWith('/pkg/' + ENCODER_MODULE));
  check(encoderFetched === !canvasWebp, `encoder fetched: ${encoderFetched}, canvas writes WebP: ${canvasWebp}`);
  const beyond = fetched.filter((u) => !u.startsWith(base + '/') && !u.startsWith('blob:') && !u.startsWith('data:'));
  check(beyond.length === 0, 'nothing beyond the server: ' + beyond.join(' '));
  console.log('encoder ' + (canvasWebp ? 'canvas' : 'wasm'));
  if (!canvasWebp) {
    const seen = await b.evaluate(() => {
      const { sent, answered, size } = window.zvEncode;
      const inside = window.zvTicks.filter((t) => t > sent && t < answered);
      return { size, ms: answered - sent, ticks: inside.length };
    });
    // A page frozen by the encode would see at most one tick of its 20 ms timer before the
    // picture came: a browser runs a late interval once, it does not catch up the missed ones.
    // Several ticks mean its event loop turned while the Worker encoded, however loaded the
    // machine (which can still starve it for seconds, so nothing about when they came).
    check(JSON.stringify(seen.size) === '[2560,1440]' && seen.ms > 0, 'the crop encoded in a Worker: ' + JSON.stringify(seen));
    check(seen.ticks >= 3, 'the page answered while the Worker encoded: ' + JSON.stringify(seen));
    console.log(`encoded ${seen.size.join('x')} in a Worker: ${Math.round(seen.ms)} ms, ${seen.ticks} ticks of the page's timer`);
  }

  const keys = await storedKeys(s3);
  check(keys.length === 1, 'one stored picture: ' + keys);
  const { size } = await storedPicture(s3, keys[0]);
  check(isSixteenNine(size) && size[0] === 2560, 'a 2560×1440 WebP: ' + size.join('x'));
  console.log(`object ${keys[0]} ${size.join('x')}`);
});
