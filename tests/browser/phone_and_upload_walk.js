// A signed-in person on a 360 px phone, mostly from the keyboard, on a slow uplink: step 1's
// failed Next is an alert; a pasted 60-character tag scrolls no step sideways and the tag's X
// and "Adjust crop" are 24 px targets; the focus never falls to the body after choosing an
// address, after the picture loads, after Apply crop and after "Create another post"; the
// summary card's and the confirmation's texts follow their own direction; axe finds no level
// A fault on any step. The picture goes up slowly: the page shows the share sent, after the
// (shortened) limit it says it is still sending, Stop waiting enables Submit again with the
// reason, and the next Submit publishes the post.
// Arguments: the App server's base URL, a signed token. Prints the shares seen.
'use strict';
const { withPage, check, eventually } = require('./browser_rig');
const { levelAViolations } = require('./axe');
const { primary, step3, step4, takenOver, emptyStepOne } = require('./post_road');
const { photoPng } = require('./pictures');

const [base, token] = process.argv.slice(2);
const apply = 'main .space-y-3 > .justify-between > button';
const adjust = 'main .space-y-3 > button.underline';
const tagInput = 'main .cursor-text > input';
const tagRemove = 'main .cursor-text > span > button';
const LONG_TAG = 'https://example.org/' + 'a'.repeat(40);
// The message formatter wraps each placeable in Unicode isolation marks.
const plain = (t) => (t ?? '').replace(/[\u2068\u2069]/g, '');

const activeIs = (page, sel) => page.evaluate((s) => document.activeElement === document.querySelector(s), sel);
const bodyHasFocus = (page) => page.evaluate(() => document.activeElement === null || document.activeElement === document.body);

async function nothingSideways(page, what) {
  const at = await page.evaluate(() => ({ wide: document.documentElement.scrollWidth, width: innerWidth }));
  check(at.wide <= at.width, `${what}: the page is ${at.wide} px wide at ${at.width}`);
}

async function noLevelAFaults(page, what) {
  const found = await levelAViolations(page, 'main');
  check(found.length === 0, `${what}: ${JSON.stringify(found)}`);
}

async function target24(page, sel, what) {
  const b = await page.locator(sel).first().boundingBox();
  check(b.width >= 24 && b.height >= 24, `${what}: a ${b.width}×${b.height} target`);
}

withPage(base, async (page, log) => {
  // Taken from the start: Chromium hands the chooser to the walk only once it asked for it.
  let chooser = null;
  page.on('filechooser', (c) => { chooser = c; });
  await page.setViewportSize({ width: 360, height: 780 });
  await page.context().addCookies([{ name: '__session', value: token, url: base }]);

  // Step 1: the failed Next's box is an alert.
  await page.goto(base + '/en/post.html');
  await emptyStepOne(page);
  await noLevelAFaults(page, 'step 1');
  await page.locator('#hobby-search').fill('Chess');
  await page.locator('main .flex-wrap button', { hasText: 'Chess' }).first().click();
  const failing = (route) => route.fulfill({ status: 500, body: 'ServerError|Database error: gone' });
  await page.route('**/api/accept*', failing);
  await page.locator(primary).click();
  const box1 = 'main .space-y-6 > .border-rose-200';
  await page.waitForSelector(box1);
  check(await page.locator(box1).getAttribute('role') === 'alert', 'step 1\'s error box is an alert');
  await page.unroute('**/api/accept*', failing);
  await page.locator(primary).click();
  await page.waitForFunction(() => location.search === '?step=2');

  // Step 2: a pasted link as a tag.
  await page.locator('main [role=group] > button').first().click();
  await page.locator('#post-title').fill('Chess in the park');
  await page.locator('#post-description').fill('Weekly games under the trees.');
  await page.locator(tagInput).fill(LONG_TAG);
  await page.keyboard.press('Enter');
  await page.waitForSelector(tagRemove);
  await nothingSideways(page, 'step 2');
  await target24(page, tagRemove, 'the tag\'s X');
  await noLevelAFaults(page, 'step 2');
  await page.locator(primary).click();
  await page.waitForFunction(() => location.search === '?step=3');

  // Step 3: the card shows the tag; choosing an address by a tap keeps the focus on its field.
  await nothingSideways(page, 'step 3');
  check(await page.locator('main [dir=auto]', { hasText: 'Chess in the park' }).count() > 0, 'the card\'s title has its own direction');
  await page.locator(step3.address).fill('Berlin');
  await page.locator(step3.rows).first().click();
  check(await eventually(() => activeIs(page, step3.address)), 'after choosing an address the focus is on the address');
  await noLevelAFaults(page, 'step 3');
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  await page.locator(primary).click();
  await page.waitForFunction(() => location.search === '?step=4');
  await nothingSideways(page, 'step 4');

  // Step 4 from the keyboard: the drop zone, the chooser, the loaded picture's crop box.
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  // The step's heading takes the focus as the step opens: the drop zone is focused after it.
  check(await eventually(async () => {
    await page.locator(step4.dropBox).focus();
    return activeIs(page, step4.dropBox);
  }), 'the drop zone takes the focus');
  await page.keyboard.press('Enter');
  check(await eventually(() => chooser !== null, 15000), 'Enter on the drop zone opens the chooser');
  await chooser.setFiles({ name: 'photo.png', mimeType: 'image/png', buffer: photoPng(2560, 1440) });
  await page.waitForSelector(step4.border, { timeout: 60000 });
  check(await eventually(() => activeIs(page, step4.border)), 'after the picture loads the focus is on the crop box');
  await noLevelAFaults(page, 'the crop editor');
  await page.locator(apply).focus();
  await page.keyboard.press('Enter');
  await page.waitForSelector(adjust);
  check(await eventually(() => activeIs(page, primary)), 'after Apply crop the focus is on Submit');
  await target24(page, adjust, '"Adjust crop"');
  await nothingSideways(page, 'step 4 with the picture');

  // A slow uplink: the share sent shows, then "still sending" and Stop waiting.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 24 * 1024 });
  await page.evaluate(() => { window.zvSubmitStallMs = 4000; });
  await page.keyboard.press('Enter');
  const line = 'main .space-y-6 > .space-y-2';
  const shares = new Set();
  const stop = page.locator(line + ' button');
  for (;;) {
    const text = plain(await page.locator(line + ' > p').first().textContent().catch(() => ''));
    const share = /Sending the picture: (\d+)%/.exec(text);
    if (share) shares.add(Number(share[1]));
    if (await stop.count()) break;
    await page.waitForTimeout(100);
  }
  console.log('shares seen ' + [...shares].join(' '));
  check([...shares].some((s) => s < 100), 'a share below 100% was shown: ' + [...shares]);
  check(plain(await page.locator(line + ' [role=status]').textContent()).startsWith('Still sending'), 'still sending');
  await stop.click();
  await page.waitForSelector(step4.errorBox);
  check((await page.locator(step4.errorBox).textContent()).startsWith('You stopped waiting.'), 'the reason');
  check(await eventually(() => activeIs(page, step4.errorBox)), 'the reason takes the focus');
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  check(await page.locator(line).count() === 0, 'no line once stopped');

  // The line is back: Submit publishes the post.
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  await page.evaluate(() => { window.zvSubmitStallMs = 60000; });
  await page.locator(primary).click();
  await page.waitForSelector('main h1 >> text=Post submitted for review', { timeout: 60000 });
  check(await page.locator('main h2').getAttribute('dir') === 'auto', 'the confirmation\'s title has its own direction');
  await noLevelAFaults(page, 'the confirmation');

  // Another post: the focus goes to the step's heading, not the body.
  await page.locator('main button', { hasText: 'Create another post' }).click();
  await takenOver(page);
  await page.waitForSelector('#hobby-search');
  check(await eventually(async () => !(await bodyHasFocus(page)) && await activeIs(page, 'main h1')),
    'after Create another post the focus is on the heading');

  const pageErrors = log.errors.filter((e) => e.startsWith('page:'));
  check(pageErrors.length === 0, 'no page errors: ' + pageErrors.join('\n'));
  check(log.refused.length === 0, 'nothing beyond the server: ' + log.refused.join('\n'));
  console.log('phone and upload walk done');
});
