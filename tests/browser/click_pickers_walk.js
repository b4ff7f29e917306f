// The post page's pickers and map as Safari's pointer leaves them: a pressed button takes no
// focus and the focused input loses it at the press (emulated by an init script). A tag
// suggestion, a parent option and an address row are each chosen by a click; map clicks
// whose reverse lookups come back out of order end with the marker and the accept at the last
// click; a refused or failed "Use current" keeps the chosen place; after panning round the
// world the marker stands where the click was while the point sent is in range.
// Arguments: the App server's base URL and a signed token for the user with posts.
'use strict';
const { withPage, check, eventually, recorder } = require('./browser_rig');
const { primary, previous, step3, stepOne, panRoundTheWorld, mapAtRest } = require('./post_road');

const [base, token] = process.argv.slice(2);
const tagInput = 'main .cursor-text > input';
const chips = 'main .cursor-text > span';
const tagRows = 'main .max-h-56 > button';
const seriesSwitch = 'main #continue-series';
const trigger = 'main .mt-3.relative > button';
const pickerInput = 'main .mt-3.relative input';
const pickerRows = 'main .max-h-60 > button';

// What Safari and Firefox on macOS do with a press on a button.
function pressTakesNoFocus() {
  document.addEventListener('mousedown', (e) => {
    if (!(e.target instanceof Element) || !e.target.closest('button')) return;
    e.preventDefault();
    if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
  }, true);
}

// Where a Leaflet marker points: its default icon is 25×41 with the tip at (12, 41).
async function markerTip(page) {
  const b = await page.locator(step3.markers).boundingBox();
  return { x: b.x + 12, y: b.y + 41 };
}
const at = (tip, point) => Math.abs(tip.x - point.x) <= 2 && Math.abs(tip.y - point.y) <= 2;

withPage(base, async (page, log) => {
  await page.addInitScript(pressTakesNoFocus);
  const calls = recorder(page);
  const of = (fn) => calls.filter((c) => c.fn === fn);
  const url = new URL(base);
  await page.context().addCookies([{ name: '__session', value: token, domain: url.hostname, path: '/' }]);

  await stepOne(page, base);
  await page.locator('main .space-y-7 .flex-wrap.gap-2 > button').first().click();
  await page.locator('main #post-description').fill('Second part of the Monday club.');

  // Each picker: its panel opened by typing, one option clicked, the choice taken.
  const pickers = [
    {
      what: 'a tag suggestion',
      open: () => page.locator(tagInput).pressSequentially('op'),
      option: page.locator(tagRows, { hasText: 'Open air' }),
      chosen: async () => JSON.stringify(await page.locator(chips).allTextContents()) === '["Open air"]',
    },
    {
      what: 'a parent option',
      open: async () => {
        await page.locator(seriesSwitch).click();
        await page.waitForFunction((sel) => document.querySelector(sel).getAttribute('aria-checked') === 'true', seriesSwitch);
        await page.locator(trigger).click();
        await page.locator(pickerInput).pressSequentially('monday');
      },
      option: page.locator(pickerRows, { hasText: 'Chess club Monday' }),
      chosen: async () => await page.locator(trigger).textContent() === 'Chess club Monday',
    },
    {
      what: 'an address row',
      open: async () => {
        await page.locator(primary).click();
        await page.waitForFunction(() => location.search === '?step=3');
        await page.locator(step3.address).pressSequentially('Berlin');
      },
      option: page.locator(step3.rows, { hasText: 'Berlin, Germany' }),
      chosen: async () => await page.locator(step3.address).inputValue() === 'Berlin, Germany' &&
        await page.locator(step3.markers).count() === 1,
    },
  ];
  for (const { what, open, option, chosen } of pickers) {
    await open();
    await option.waitFor();
    await option.click();
    check(await eventually(chosen), what + ' chosen by a click');
  }
  check(of('accept').at(-1).body.includes('[ParentPost][title]=Chess club Monday'), 'the parent went with step 2');

  // Two map clicks; the first lookup is answered only after the second.
  await page.waitForSelector(step3.mapBox + ' .leaflet-tile-loaded');
  await mapAtRest(page);
  let releaseFirst;
  const firstHeld = new Promise((r) => { releaseFirst = r; });
  let lookups = 0;
  await page.route('**/api/reverse_geo*', async (route) => {
    lookups += 1;
    if (lookups === 1) await firstHeld;
    await route.continue();
  });
  const box = await page.locator(step3.container).boundingBox();
  const spotA = { x: box.x + box.width / 2 - 150, y: box.y + box.height / 2 - 40 };
  const spotB = { x: box.x + box.width / 2 + 130, y: box.y + box.height / 2 + 50 };
  await page.mouse.click(spotA.x, spotA.y);
  // A's answer is held back, so a marker at A came without it.
  check(await eventually(async () => await page.locator(step3.markers).count() === 1 && at(await markerTip(page), spotA)),
    'the marker at A at once, before any answer');
  // A's lookup is held, so the first answer to come is B's.
  const answeredB = page.waitForResponse((r) => r.url().includes('/api/reverse_geo'));
  await page.mouse.click(spotB.x, spotB.y);
  await answeredB;
  const sentB = new URLSearchParams(of('reverse_geo').at(-1).body);
  check(of('reverse_geo').length === 2, 'two lookups: ' + of('reverse_geo').length);
  check(at(await markerTip(page), spotB), 'the marker at B');
  const answeredA = page.waitForResponse((r) => r.url().includes('/api/reverse_geo'));
  releaseFirst();
  await answeredA;
  await page.waitForTimeout(300);
  check(at(await markerTip(page), spotB), 'A\'s late answer leaves the marker at B');
  await page.unroute('**/api/reverse_geo*');
  await page.locator(primary).click();
  await page.waitForFunction(() => location.search === '?step=4');
  const accepted = new URLSearchParams(of('accept').at(-1).body);
  check(accepted.get('command[Location][coordinates][latitude]') === sentB.get('lat') &&
    accepted.get('command[Location][coordinates][longitude]') === sentB.get('lng'), 'the accept at B: ' + of('accept').at(-1).body);

  // "Use current" refused, then failed: the place stays chosen, marker and Next alike.
  await page.locator(previous).click();
  await page.waitForFunction(() => location.search === '?step=3');
  await page.waitForSelector(step3.markers);
  await mapAtRest(page);
  const stored = await markerTip(page);
  for (const [what, code] of [['refused', 1], ['failed', 2]]) {
    await page.evaluate((c) => {
      navigator.geolocation.getCurrentPosition = (ok, fail) => setTimeout(() => fail({ code: c, message: 'no position' }), 20);
    }, code);
    await page.locator(step3.useCurrent).click();
    await page.waitForTimeout(300);
    check(await page.locator(step3.markers).count() === 1 && at(await markerTip(page), stored), what + ': the marker stays');
    check(!(await page.locator(primary).isDisabled()), what + ': Next stays enabled');
  }
  const before = of('accept').length;
  await page.locator(primary).click();
  await page.waitForFunction(() => location.search === '?step=4');
  const again = new URLSearchParams(of('accept').at(before).body);
  check(again.get('command[Location][coordinates][latitude]') === sentB.get('lat'), 'still B: ' + of('accept').at(before).body);

  // Round the world eastwards and a click: the marker where the click was, the point in range.
  await page.goto(base + '/en/post.html?step=3');
  const { x: cx, y: cy } = await panRoundTheWorld(page);
  const lookupsBefore = of('reverse_geo').length;
  const spot = { x: cx + 60, y: cy + 30 };
  await page.mouse.click(spot.x, spot.y);
  await page.waitForSelector(step3.markers);
  check(await eventually(() => of('reverse_geo').length > lookupsBefore), 'a lookup for the click');
  const lng = Number(new URLSearchParams(of('reverse_geo').at(-1).body).get('lng'));
  check(lng >= -180 && lng < 180, 'the point sent is in range: ' + lng);
  check(at(await markerTip(page), spot), 'the marker where the click was: ' + JSON.stringify([await markerTip(page), spot]));

  const pageErrors = log.errors.filter((e) => e.startsWith('page:'));
  check(pageErrors.length === 0, 'no page errors: ' + pageErrors.join('\n'));
  check(log.refused.length === 0, 'nothing beyond the server: ' + log.refused.join('\n'));
  console.log('click pickers walk done');
});
