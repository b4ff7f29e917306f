// Server and browser agree on the post page: each step as the server sent it (the bundle
// blocked) and after the bundle rebuilt the wizard, in two languages, compared as trees of
// elements, attributes, class tokens in order and texts (comments ignored). The header's user
// area is left out: it follows the signed-in state, which only the browser learns. Inside the
// map box of step 3 only the map's container is left out (Leaflet rewrites its classes, style
// and tabindex and fills it). The sign-in script is held back, so step 4 is compared as it
// stands before the sign-in lookup ends (the server never knows the user).
'use strict';
const { withPage, check } = require('./browser_rig');

const [base] = process.argv.slice(2);
const userArea = 'body > div > div:nth-child(1) > div > div > :nth-child(3)';

function tree(skipSelectors) {
  const skip = new Set(skipSelectors.flatMap((s) => [...document.querySelectorAll(s)]));
  const walk = (node) => {
    if (node.nodeType === Node.TEXT_NODE) return node.textContent === '' ? null : { text: node.textContent };
    if (node.nodeType !== Node.ELEMENT_NODE) return null;
    if (skip.has(node)) return { skipped: true };
    const attrs = [...node.attributes]
      .filter((a) => !a.name.startsWith('data-'))
      .map((a) => [a.name, a.name === 'class' ? a.value.split(/\s+/).filter(Boolean).join(' ') : a.value]);
    attrs.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    return { tag: node.tagName.toLowerCase(), attrs, children: [...node.childNodes].map(walk).filter(Boolean) };
  };
  return JSON.stringify(walk(document.body));
}

withPage(base, async (page) => {
  await page.route('**/clerk.browser.js', (r) => r.abort());
  const served = await page.context().newPage();
  await served.route('**/pkg/hobby*.js', (r) => r.abort());
  for (const lang of ['en', 'uk']) {
    for (const query of ['', '?step=2', '?step=3', '?step=4', '?step=9']) {
      const path = `/${lang}/post.html${query}`;
      const skip = [userArea, ...(query === '?step=3' ? ['main .space-y-5 > div:first-child > div'] : [])];
      await served.goto(base + path);
      const before = await served.evaluate(tree, skip);
      await page.goto(base + path);
      await page.waitForFunction(() => {
        const main = document.querySelector('main');
        const marker = main && [...main.childNodes].find((n) => n.nodeType === Node.COMMENT_NODE && n.data === 'zv-post');
        return marker && marker.nextSibling && marker.nextSibling.nodeType === Node.COMMENT_NODE;
      });
      // The server wrote the post types in place and handed them over: the pills are there at once.
      if (query === '?step=2') await page.waitForSelector('main .space-y-7 .flex-wrap.gap-2 > button');
      const after = await page.evaluate(tree, skip);
      check(before === after, `${path} differs:\nserver  ${before}\nbrowser ${after}`);
      console.log('same tree', path);
    }
  }
});
