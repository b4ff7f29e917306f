// The post page's icon-only buttons as a screen reader meets them (axe-core, WCAG 2.0/2.1
// level A): step 1 with a chosen hobby, step 2 with tag chips, and step 4's drop zone, crop
// editor and applied crop have no control without a name; each X is named in the page's
// language (a tag's by its tag), and still does what it says.
// Argument: the App server's base URL.
'use strict';
const { withPage, check } = require('./browser_rig');
const { levelAViolations } = require('./axe');
const { primary, takenOver, emptyStepOne, waitStep, step4: { dropBox, fileInput, border } } = require('./post_road');

const [base] = process.argv.slice(2);
const removeButton = 'main .space-y-6 button.top-3.right-3';
const names = { en: 'Remove image', uk: 'Видалити зображення' };
const chosenHobby = 'main span.bg-teal-500\\/15';
const tagInput = 'main .cursor-text > input';
const tagChips = 'main .cursor-text > span';
// Per language: the hobby searched for, its X, and a tag's X without the isolation marks
// round the tag's name.
const early = {
  en: { search: 'Chess', hobby: 'Remove hobby', tag: (t) => `Remove tag ${t}` },
  uk: { search: 'Шахи', hobby: 'Прибрати хобі', tag: (t) => `Прибрати тег ${t}` },
};
const label = async (locator) => ((await locator.getAttribute('aria-label')) ?? '').replace(/[\u2068\u2069]/g, '');

withPage(base, async (page, log) => {
  const none = async (what) => {
    const found = await levelAViolations(page);
    check(found.length === 0, `${what}: ${JSON.stringify(found)}`);
  };
  const png = async () => {
    const data = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 640;
      c.height = 360;
      c.getContext('2d').fillRect(0, 0, 320, 180);
      return c.toDataURL('image/png').split(',')[1];
    });
    return { name: 'board.png', mimeType: 'image/png', buffer: Buffer.from(data, 'base64') };
  };
  for (const [lang, want] of Object.entries(early)) {
    await page.goto(`${base}/${lang}/post.html`);
    await emptyStepOne(page);
    await page.locator('main .space-y-3 input').fill(want.search);
    await page.locator('main .flex-wrap button', { hasText: want.search }).first().click();
    await page.waitForSelector(chosenHobby);
    await none(`${lang} chosen hobby`);
    const x = page.locator(chosenHobby + ' button');
    check((await label(x)) === want.hobby, `${lang}: the hobby's X is "${await label(x)}"`);
    await x.click();
    await page.waitForSelector('main .space-y-3 input');
    await page.locator('main .space-y-3 input').fill(want.search);
    await page.locator('main .flex-wrap button', { hasText: want.search }).first().click();
    await page.locator(primary).click();
    await waitStep(page, 2);
    await takenOver(page);
    for (const tag of ['rope', 'knot']) {
      await page.locator(tagInput).pressSequentially(tag);
      await page.locator(tagInput).press('Enter');
    }
    await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 2, tagChips);
    await none(`${lang} tag chips`);
    const xs = page.locator(tagChips + ' button');
    const got = [await label(xs.nth(0)), await label(xs.nth(1))];
    check(JSON.stringify(got) === JSON.stringify([want.tag('rope'), want.tag('knot')]), `${lang}: the tags' X: ${JSON.stringify(got)}`);
    await xs.nth(0).click();
    check(JSON.stringify(await page.locator(tagChips).allTextContents()) === '["knot"]', `${lang}: the first X takes rope away`);
  }
  for (const [lang, name] of Object.entries(names)) {
    await page.goto(`${base}/${lang}/post.html?step=4`);
    await page.waitForSelector(dropBox);
    await none(`${lang} drop zone`);
    await page.setInputFiles(fileInput, await png());
    await page.waitForSelector(border);
    await none(`${lang} crop editor`);
    check((await page.locator(removeButton).getAttribute('aria-label')) === name, `${lang}: the editor's X is "${name}"`);
    await page.locator('main .space-y-3 > .flex > button').click();
    await page.waitForSelector('main .border-teal-500\\/40');
    await none(`${lang} applied crop`);
    check((await page.locator(removeButton).getAttribute('aria-label')) === name, `${lang}: the applied crop's X is "${name}"`);
    await page.locator(removeButton).click();
    await page.waitForSelector(dropBox);
  }
  check(log.errors.length === 0, 'page errors: ' + log.errors.join('\n'));
  console.log('names walk done');
});
