// The post page's first three steps as a person takes them, for the walks and the timings
// that start on step 4: Chess, a titled offer, the stand-in geocoder's Berlin.
'use strict';

const primary = 'main .pt-2 > button:last-child';

async function stepOneAndTwo(page, base) {
  await page.goto(base + '/en/post.html');
  await page.locator('main .space-y-3 input').fill('Chess');
  await page.locator('main .flex-wrap button', { hasText: 'Chess' }).first().click();
  await page.locator(primary).click();
  await page.waitForFunction(() => location.search === '?step=2');
  await page.locator('main .space-y-7 .flex-wrap.gap-2 > button').first().click();
  await page.locator('main #post-title').fill('Chess in the park');
  await page.locator('main #post-description').fill('Weekly games under the trees.');
  await page.locator(primary).click();
  await page.waitForFunction(() => location.search === '?step=3');
}

async function stepThree(page) {
  const address = 'main .space-y-5 > div:nth-child(2) > .relative > input';
  const row = 'main .space-y-5 > div:nth-child(2) > .relative > div.absolute.top-full > button';
  await page.locator(address).fill('Berlin');
  await page.locator(row).first().click();
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  await page.locator(primary).click();
  await page.waitForSelector('main input[type=file]', { state: 'attached' });
}

async function toStepFour(page, base) {
  await stepOneAndTwo(page, base);
  await stepThree(page);
}

module.exports = { primary, stepOneAndTwo, stepThree, toStepFour };
