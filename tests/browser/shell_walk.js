// Walks the shell in Chromium: signed out, then signed in through the "__session" cookie,
// then the language page's filter. Arguments: the App server's base URL and a signed token.
'use strict';
const { withPage, check } = require('./browser_rig');

const [base, token] = process.argv.slice(2);
const userArea = 'body > div > div:nth-child(1) > div > div > :nth-child(3)';
const barProfile = 'body > div > div:nth-child(3) > nav > a:nth-child(5)';

withPage(base, async (page, log) => {
  await page.goto(base + '/en/');
  await page.waitForSelector(userArea + ' >> text=login');
  check((await page.locator(userArea).evaluate((e) => e.tagName)) === 'BUTTON', 'signed out: the login button');
  check((await page.locator('.bg-red-500').count()) === 0, 'signed out: no dots');
  // The browser checks the map library against the digests in its tags before running it.
  check(await page.evaluate(() => window.L && window.L.version) === '1.9.4', 'Leaflet 1.9.4 passed its integrity check');

  const url = new URL(base);
  await page.context().addCookies([{ name: '__session', value: token, domain: url.hostname, path: '/' }]);
  await page.goto(base + '/es/');
  await page.waitForSelector(userArea + ' >> text=Ann Lee');
  check((await page.locator(userArea + ' button span.border-2').count()) === 1, 'signed in: the avatar badge');
  check((await page.locator('nav a[href="/es/messaging.html"] span.bg-red-500').count()) === 2, 'messaging dots');
  check((await page.locator(barProfile + ' span.bg-red-500').count()) === 1, 'profile dot');
  check((await page.locator(userArea + ' .w-56').count()) === 0, 'closed at first');
  await page.click(userArea + ' > button');
  check((await page.locator(userArea + ' .w-56 button').count()) === 3, 'dropdown open');
  check((await page.locator(userArea + ' .rotate-180').count()) === 1, 'chevron turned');
  await page.click(userArea + ' > button');
  check((await page.locator(userArea + ' .w-56').count()) === 0, 'dropdown closed again');
  await page.click(userArea + ' > button');
  await page.evaluate(() => { window.zvSameDocument = true; });
  await page.click(userArea + ' .w-56 button:nth-child(4)');
  await page.waitForFunction((sel) => document.querySelector(sel).tagName === 'BUTTON' &&
    !document.querySelector(sel).querySelector('span'), userArea);
  check((await page.locator('.bg-red-500').count()) === 0, 'signed out again: no dots');
  check(page.url() === base + '/es/' && await page.evaluate(() => window.zvSameDocument === true),
    'signing out stays on the page: ' + page.url());

  await page.goto(base + '/en/language.html');
  const input = page.locator('main input');
  const links = page.locator('main .flex-wrap a');
  check((await links.count()) === 5, 'all five languages');
  await input.fill('e');
  await page.waitForFunction(() => document.querySelectorAll('main .flex-wrap a').length === 2);
  await input.fill('ук');
  await page.waitForFunction(() => document.querySelectorAll('main .flex-wrap a').length === 1);
  check((await links.first().getAttribute('href')) === '/uk/language.html', 'the Ukrainian link');
  await input.fill(' en');
  await page.waitForSelector('main .font-mono');
  check((await page.locator('main .font-mono').textContent()) === ' EN', 'the upper-cased echo');
  // Typed before the bundle arrived: the list follows the box once it takes over.
  const early = await page.context().newPage();
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await early.route('**/pkg/hobby.js', async (route) => { await held; await route.continue(); });
  // The module script holds back DOMContentLoaded, so only wait for the response.
  await early.goto(base + '/en/language.html', { waitUntil: 'commit' });
  await early.locator('main input').fill('ук');
  release();
  await early.waitForFunction(() => document.querySelectorAll('main .flex-wrap a').length === 1);
  await early.close();

  const integrity = log.errors.filter((e) => /integrity/i.test(e));
  check(integrity.length === 0, 'no integrity failures: ' + integrity.join('\n'));
  const pageErrors = log.errors.filter((e) => e.startsWith('page:'));
  check(pageErrors.length === 0, 'no page errors: ' + pageErrors.join('\n'));
  check(log.refused.length === 0, 'nothing beyond the server: ' + log.refused.join('\n'));
  console.log('shell walk done');
});
