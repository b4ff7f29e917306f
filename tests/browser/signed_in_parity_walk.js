// The regions the bundle builds for a signed-in person equal what the server's views write for
// the same user view: the user menu closed and open, the header's navigation and the bottom
// bar (with their dots and the profile entry). The server never renders these itself, since it
// knows no user, so the test hands its markup over as a JSON file.
// Arguments: the App server's base URL, a signed token, the file with the server's markup.
'use strict';
const fs = require('fs');
const { withPage, check } = require('./browser_rig');

const [base, token, expectedFile] = process.argv.slice(2);
const expected = JSON.parse(fs.readFileSync(expectedFile, 'utf8'));
const regions = {
  menu: 'body > div > div:nth-child(1) > div > div > :nth-child(3)',
  headerNav: 'body > div > div:nth-child(1) > div > div > nav',
  bottomNav: 'body > div > div:nth-child(3) > nav',
};

// Elements, attributes by name, class tokens in order, and texts, of the live region and of
// the server's markup parsed in the same document.
function trees([selector, markup]) {
  const walk = (node) => {
    if (node.nodeType === Node.TEXT_NODE) return node.textContent === '' ? null : { text: node.textContent };
    if (node.nodeType !== Node.ELEMENT_NODE) return null;
    const attrs = [...node.attributes]
      .map((a) => [a.name, a.name === 'class' ? a.value.split(/\s+/).filter(Boolean).join(' ') : a.value])
      .sort((a, b) => (a[0] < b[0] ? -1 : 1));
    return { tag: node.tagName.toLowerCase(), attrs, children: [...node.childNodes].map(walk).filter(Boolean) };
  };
  const template = document.createElement('template');
  template.innerHTML = markup;
  return [JSON.stringify(walk(document.querySelector(selector))), JSON.stringify(walk(template.content.firstElementChild))];
}

async function same(page, selector, markup, what) {
  const [browser, server] = await page.evaluate(trees, [selector, markup]);
  check(browser === server, `${what} differs:\nserver  ${server}\nbrowser ${browser}`);
  console.log('same', what);
}

withPage(base, async (page) => {
  const url = new URL(base);
  await page.context().addCookies([{ name: '__session', value: token, domain: url.hostname, path: '/' }]);
  await page.goto(base + '/es/');
  await page.waitForSelector(regions.menu + ' >> text=Ann Lee');
  await same(page, regions.menu, expected.menu_closed, 'the closed user menu');
  await same(page, regions.headerNav, expected.header_nav, "the header's navigation");
  await same(page, regions.bottomNav, expected.bottom_nav, 'the bottom bar');
  await page.click(regions.menu + ' > button');
  await same(page, regions.menu, expected.menu_open, 'the open user menu');
});
