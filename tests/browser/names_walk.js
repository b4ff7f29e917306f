// Step 4 as a screen reader meets it (axe-core, WCAG 2.0/2.1 level A): the drop zone, the crop
// editor and the applied crop have no control without a name; the X that removes the picture
// is named in the page's language, in the editor and on the applied crop alike.
// Argument: the App server's base URL.
'use strict';
const { withPage, check } = require('./browser_rig');
const { levelAViolations } = require('./axe');
const { step4: { dropBox, fileInput, border } } = require('./post_road');

const [base] = process.argv.slice(2);
const removeButton = 'main .space-y-6 button.top-3.right-3';
const names = { en: 'Remove image', uk: 'Видалити зображення' };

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
