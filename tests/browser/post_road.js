// The post page's first three steps as a person takes them, for the walks and the timings
// that start on step 4: Chess, a titled offer, the stand-in geocoder's Berlin.
'use strict';

const primary = 'main .pt-2 > button:last-child';
const previous = 'main .pt-2 > button:first-child';

// Step 3's parts: the map above the address field with its hint and dropdown.
const step3 = (() => {
  const root = 'main .space-y-5';
  const mapBox = root + ' > div:first-child';
  const hint = root + ' > div:nth-child(2) > .mb-2\\.5';
  const dropdown = root + ' > div:nth-child(2) > .relative > div.absolute.top-full';
  return {
    mapBox,
    container: mapBox + ' > div',
    markers: mapBox + ' .leaflet-marker-icon',
    hint,
    useCurrent: hint + ' > button',
    address: root + ' > div:nth-child(2) > .relative > input',
    dropdown,
    rows: dropdown + ' > button',
  };
})();

// The bundle has put its own wizard in place of the server's.
function takenOver(page) {
  return page.waitForFunction(() => {
    const main = document.querySelector('main');
    const marker = main && [...main.childNodes].find((n) => n.nodeType === Node.COMMENT_NODE && n.data === 'zv-post');
    return marker && marker.nextSibling && marker.nextSibling.nodeType === Node.COMMENT_NODE;
  });
}

// Step 1 shows the hobby of a session left from before: the road starts from an empty search.
async function emptyStepOne(page) {
  await takenOver(page);
  const chosen = 'main span.bg-teal-500\\/15 button';
  const cancel = 'main .space-y-1\\.5 .gap-2 > button';
  if (await page.locator(chosen).count()) await page.locator(chosen).click();
  if (await page.locator(cancel).count()) await page.locator(cancel).click();
}

// Step 4's parts: the drop zone, or the crop editor's frame with its box and handles.
const step4 = (() => {
  const frame = 'main .touch-none';
  return {
    dropBox: 'main .space-y-6 > .border-dashed',
    fileInput: 'main input[type=file]',
    frame,
    border: frame + ' > .border-cyan-400',
    handles: frame + ' > .z-30',
    errorBox: 'main .space-y-6 > .border-rose-200',
  };
})();

// The address names `step` (no "step" at all is step 1).
async function waitStep(page, step) {
  await page.waitForFunction((s) => (new URLSearchParams(location.search).get('step') ?? '1') === s, String(step));
}

// Next (once it is enabled), and the address moves on to `step`.
async function next(page, step) {
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  await page.locator(primary).click();
  await waitStep(page, step);
}

async function stepOne(page, base) {
  await page.goto(base + '/en/post.html');
  await emptyStepOne(page);
  await page.locator('main .space-y-3 input').fill('Chess');
  await page.locator('main .flex-wrap button', { hasText: 'Chess' }).first().click();
  await page.locator(primary).click();
  await page.waitForFunction(() => location.search === '?step=2');
}

async function stepOneAndTwo(page, base) {
  await stepOne(page, base);
  await page.locator('main .space-y-7 .flex-wrap.gap-2 > button').first().click();
  await page.locator('main #post-title').fill('Chess in the park');
  await page.locator('main #post-description').fill('Weekly games under the trees.');
  await page.locator(primary).click();
  await page.waitForFunction(() => location.search === '?step=3');
}

async function stepThree(page) {
  await page.locator(step3.address).fill('Berlin');
  await page.locator(step3.rows).first().click();
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  await page.locator(primary).click();
  await page.waitForSelector('main input[type=file]', { state: 'attached' });
}

// Nine drags of 500 pixels eastwards at the opening zoom: more than once round the world.
// Each drag holds still before the release, so the map gets no inertia and stands where the
// drag left it (on a loaded machine a fling could still be gliding when the next click lands).
// Answers the centre of the map.
async function panRoundTheWorld(page) {
  await page.waitForSelector(step3.mapBox + ' .leaflet-tile-loaded');
  const mid = await page.locator(step3.container).boundingBox();
  const [cx, cy] = [mid.x + mid.width / 2, mid.y + mid.height / 2];
  for (let i = 0; i < 9; i++) {
    await page.mouse.move(cx - 250, cy);
    await page.mouse.down();
    await page.mouse.move(cx + 250, cy, { steps: 5 });
    await page.waitForTimeout(120);
    await page.mouse.up();
    await page.waitForTimeout(100);
  }
  await mapAtRest(page);
  return { x: cx, y: cy };
}

// The map pane's transform unchanged over a few frames and no zoom animating (Leaflet marks the
// container while it runs): the map stands still.
async function mapAtRest(page) {
  await page.waitForFunction((sel) => new Promise((resolve) => {
    const pane = document.querySelector(sel + ' .leaflet-map-pane');
    const box = document.querySelector(sel + ' .leaflet-container');
    const seen = [];
    const look = () => {
      const zooming = box !== null && box.classList.contains('leaflet-zoom-anim');
      seen.push(zooming ? 'zooming' + seen.length : pane ? pane.style.transform : '');
      if (seen.length < 6) requestAnimationFrame(look);
      else resolve(seen.every((t) => t === seen[0]));
    };
    requestAnimationFrame(look);
  }), step3.mapBox, { polling: 100 });
}

async function toStepFour(page, base) {
  await stepOneAndTwo(page, base);
  await stepThree(page);
}

// Steps 1 to 3 through an engine's driver (engines.js) on the page as it stands, from an empty
// step 1, up to a usable Submit.
async function engineStepsOneToThree(b, title) {
  const enabled = (sel) => !document.querySelector(sel).disabled;
  const at = (search) => location.search === search;
  await b.type('main .space-y-3 input', 'Chess');
  await b.click('main .flex-wrap button', 'Chess');
  await b.waitFor(enabled, primary);
  await b.click(primary);
  await b.waitFor(at, '?step=2');
  await b.waitForSelector('main .space-y-7 .flex-wrap.gap-2 > button');
  await b.click('main .space-y-7 .flex-wrap.gap-2 > button');
  await b.type('main #post-title', title);
  await b.type('main #post-description', 'Weekly games under the trees.');
  await b.waitFor(enabled, primary);
  await b.click(primary);
  await b.waitFor(at, '?step=3');
  await b.type(step3.address, 'Berlin');
  await b.click(step3.rows, 'Berlin');
  await b.waitFor(enabled, primary);
  await b.click(primary);
  await b.waitFor(at, '?step=4');
  await b.waitFor(enabled, primary);
}

module.exports = {
  primary, previous, step3, step4, takenOver, emptyStepOne, waitStep, next, stepOne, stepOneAndTwo, stepThree, toStepFour,
  panRoundTheWorld, mapAtRest, engineStepsOneToThree,
};
