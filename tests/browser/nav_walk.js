// Link navigation inside the shell, signed in: a nav link swaps the page without a full load,
// keeps the signed-in state without asking for the user again, and leaves the same tree as a
// fresh load of that URL; back returns to the page before; another language is a full load.
// Arguments: the App server's base URL and a signed token.
'use strict';
const { withPage, check } = require('./browser_rig');

const [base, token] = process.argv.slice(2);
const userArea = 'body > div > div:nth-child(1) > div > div > :nth-child(3)';
const headerNav = 'body > div > div:nth-child(1) > div > div > nav';

function tree() {
  const walk = (node) => {
    if (node.nodeType === Node.TEXT_NODE) return node.textContent === '' ? null : { text: node.textContent };
    if (node.nodeType !== Node.ELEMENT_NODE) return null;
    const attrs = [...node.attributes].map((a) => [a.name, a.value]).sort((a, b) => (a[0] < b[0] ? -1 : 1));
    return { tag: node.tagName.toLowerCase(), attrs, children: [...node.childNodes].map(walk).filter(Boolean) };
  };
  return JSON.stringify({ title: document.title, lang: document.documentElement.lang, body: walk(document.body) });
}

withPage(base, async (page, log) => {
  const url = new URL(base);
  await page.context().addCookies([{ name: '__session', value: token, domain: url.hostname, path: '/' }]);
  let userCalls = 0;
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/get_user')) userCalls += 1; });
  const fresh = await page.context().newPage();
  const freshTree = async (path) => {
    await fresh.goto(base + path);
    await fresh.waitForSelector(userArea + ' >> text=Ann Lee');
    return fresh.evaluate(tree);
  };

  await page.goto(base + '/en/');
  await page.waitForSelector(userArea + ' >> text=Ann Lee');
  await page.evaluate(() => { window.zvSameDocument = true; });

  await page.click(headerNav + ' a[href="/en/language.html"]');
  await page.waitForSelector('main input');
  check(page.url() === base + '/en/language.html', 'the address follows the link: ' + page.url());
  check(await page.evaluate(() => window.zvSameDocument === true), 'no full load for a shell link');
  check((await page.locator(userArea).textContent()).includes('Ann Lee'), 'still signed in right after the swap');
  check((await page.evaluate(tree)) === (await freshTree('/en/language.html')), 'the language page as a fresh load shows it');

  const links = page.locator('main .flex-wrap a');
  await page.locator('main input').fill('ук');
  await page.waitForFunction(() => document.querySelectorAll('main .flex-wrap a').length === 1);
  await page.locator('main input').fill('');
  await page.waitForFunction(() => document.querySelectorAll('main .flex-wrap a').length === 5);

  await page.click(userArea + ' > button');
  check((await page.locator(userArea + ' .w-56').count()) === 1, 'the menu opens after the swap');
  await page.click('main h1');
  check((await page.locator(userArea + ' .w-56').count()) === 0, 'a click elsewhere closes it');

  await page.goBack();
  await page.waitForFunction(() => location.pathname === '/en/' && !document.querySelector('main input'));
  check(await page.evaluate(() => window.zvSameDocument === true), 'back stays in the document');
  check((await page.evaluate(tree)) === (await freshTree('/en/')), 'back shows the home page as a fresh load does');
  await page.goForward();
  await page.waitForSelector('main input');
  check(page.url() === base + '/en/language.html', 'forward again');

  check(userCalls === 1, 'the user was asked for once, got ' + userCalls);
  await links.nth(1).click();
  await page.waitForFunction(() => document.documentElement.lang === 'es');
  check(page.url() === base + '/es/language.html', 'the Spanish page');
  check(await page.evaluate(() => window.zvSameDocument !== true), 'another language is a full load');
  await page.waitForSelector(userArea + ' >> text=Ann Lee');

  const pageErrors = log.errors.filter((e) => e.startsWith('page:'));
  check(pageErrors.length === 0, 'no page errors: ' + pageErrors.join('\n'));
  check(log.refused.length === 0, 'nothing beyond the server: ' + log.refused.join('\n'));
  console.log('navigation walk done');
});
