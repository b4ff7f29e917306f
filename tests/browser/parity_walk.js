// Server and browser agree: each shell page as the server sent it (the bundle blocked) and
// after the bundle took over, with the language list rebuilt by the browser (a filter typed
// and cleared), compared as trees of elements, attributes, class tokens in order and texts.
// Data hooks and comments are ignored; so is the header's user area, which by design turns
// from the loading indicator into the account control once the signed-in state is known.
'use strict';
const { withPage, check } = require('./browser_rig');

const [base] = process.argv.slice(2);
const userArea = 'body > div > div:nth-child(1) > div > div > :nth-child(3)';

function tree(selector) {
  const skip = document.querySelector(selector);
  const walk = (node) => {
    if (node.nodeType === Node.TEXT_NODE) return node.textContent === '' ? null : { text: node.textContent };
    if (node.nodeType !== Node.ELEMENT_NODE) return null;
    if (node === skip) return { userArea: true };
    const attrs = [...node.attributes]
      .filter((a) => !a.name.startsWith('data-'))
      .map((a) => [a.name, a.name === 'class' ? a.value.split(/\s+/).filter(Boolean).join(' ') : a.value]);
    attrs.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    return { tag: node.tagName.toLowerCase(), attrs, children: [...node.childNodes].map(walk).filter(Boolean) };
  };
  return walk(document.body);
}

withPage(base, async (page) => {
  const served = await page.context().newPage();
  await served.route('**/pkg/hobby.js', (r) => r.abort());
  for (const path of ['/en/', '/es/', '/en/language.html', '/uk/language.html', '/en/help.html', '/de/post.html']) {
    await served.goto(base + path);
    const before = JSON.stringify(await served.evaluate(tree, userArea));
    await page.goto(base + path);
    if (path.endsWith('/help.html') || path === '/en/' || path === '/es/' || path.endsWith('language.html')) {
      await page.waitForFunction((sel) => {
        const e = document.querySelector(sel);
        return e && e.tagName === 'BUTTON';
      }, userArea);
    }
    if (path.endsWith('language.html')) {
      await page.locator('main input').fill('x');
      await page.waitForSelector('main .font-mono');
      await page.locator('main input').fill('');
      await page.waitForFunction(() => document.querySelectorAll('main .flex-wrap a').length === 5);
    }
    const after = JSON.stringify(await page.evaluate(tree, userArea));
    check(before === after, `${path} differs:\nserver  ${before}\nbrowser ${after}`);
    console.log('same tree', path);
  }
});
