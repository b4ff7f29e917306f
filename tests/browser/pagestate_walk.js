// A person moving about the post page the way people do: Previous from steps 2, 3 and 4 shows
// every earlier step as left (and Back agrees with Previous); an unsent draft on step 2 survives
// Previous and Next; a reload on steps 2, 3 and 4 keeps the summary card, step 3's marker and a
// full confirmation card; Back and the site's own "Post" link after the confirmation start a new
// post; Previous while "Submitting..." still confirms; failures of the post types and of step 3's
// accept show in the step's rose box; the series switch leaves no stale title error; a new search term never shows the last term's
// nothing-found line; on a phone-sized window a new step's heading is in view and focused.
// Arguments: the App server's base URL, a signed token.
'use strict';
const { withPage, check, recorder } = require('./browser_rig');
const { primary, previous, step3, takenOver, emptyStepOne, waitStep, next, stepOneAndTwo, stepThree } = require('./post_road');

const [base, token] = process.argv.slice(2);
const card = 'main .md\\:sticky > div';
const chosenChip = 'main span.bg-teal-500\\/15';
const pills = 'main .space-y-7 .flex-wrap.gap-2 > button';
const nothingFound = 'main .space-y-3 > button.text-cyan-600';
const roseBox = (root) => `main ${root} > .border-rose-200`;
const confirmation = 'main h1 >> text=Post submitted for review';

const at = (page) => page.evaluate(() => location.pathname + location.search);
const enabled = async (page) => !(await page.locator(primary).isDisabled());
const cardText = async (page) => ((await page.locator(card).count()) ? await page.locator(card).textContent() : '');

// What each step shows of the answers given on the road (post_road.js).
const filled = {
  1: async (page) => {
    await page.waitForSelector(chosenChip);
    check((await page.locator(chosenChip).textContent()) === 'Chess', 'step 1 keeps Chess');
  },
  2: async (page, title = 'Chess in the park') => {
    await page.waitForSelector(pills);
    check((await page.locator('main #post-title').inputValue()) === title, 'step 2 keeps the title ' + title);
    check((await page.locator('main #post-description').inputValue()) === 'Weekly games under the trees.', 'step 2 keeps the description');
    check((await page.locator(pills).first().getAttribute('class')).includes('bg-cyan-500 border-cyan-500'), 'step 2 keeps the type');
  },
  3: async (page) => {
    await page.waitForSelector(step3.markers);
    check((await page.locator(step3.markers).count()) === 1, 'step 3 keeps its marker');
  },
};

withPage(base, async (page, log) => {
  const calls = recorder(page);
  const sessionCookie = { name: '__session', value: token, url: base };
  await page.context().addCookies([sessionCookie]);
  await stepOneAndTwo(page, base);
  await stepThree(page);

  // Previous from steps 2, 3 and 4: every step down to 1 as it was left, with Next enabled.
  let current = 4;
  for (const from of [4, 2, 3]) {
    for (let s = current + 1; s <= from; s += 1) await next(page, s);
    current = 1;
    for (let s = from - 1; s >= 1; s -= 1) {
      await page.locator(previous).click();
      s === 1 ? await page.waitForFunction(() => !location.search.includes('step=2')) : await waitStep(page, s);
      await filled[s](page);
      check(await enabled(page), `Next enabled on step ${s} back from ${from}`);
    }
  }
  // Previous walked back through history: Back from step 2 leaves no step 3 ahead to walk into.
  await next(page, 2);
  await next(page, 3);
  await page.locator(previous).click();
  await waitStep(page, 2);
  await page.goBack();
  await page.waitForFunction(() => !location.search.includes('step=2'));
  await filled[1](page);

  // An unsent draft: Previous, then Next, and step 2 shows it; its own Next sends it.
  await next(page, 2);
  await page.locator('main #post-title').fill('Chess by the lake');
  await page.locator(previous).click();
  await filled[1](page);
  await next(page, 2);
  await filled[2](page, 'Chess by the lake');
  await next(page, 3);

  // A reload keeps what the session holds: the card, the form, the marker, Next.
  for (const step of [2, 3, 4]) {
    await page.goto(`${base}/en/post.html?step=${step}`);
    await takenOver(page);
    await page.waitForSelector(card);
    const text = await cardText(page);
    check(text.includes('Chess'), `the card after a reload on step ${step}: ${text}`);
    if (step >= 3) check(text.includes('Chess by the lake') && text.includes('I offer'), `the card names title and type: ${text}`);
    if (step === 2) await filled[2](page, 'Chess by the lake');
    if (step === 3) {
      await filled[3](page);
      check(await enabled(page), 'Next enabled after a reload on step 3');
    }
    if (step === 4) await page.waitForFunction((sel) => document.querySelector(sel).textContent.includes('Berlin'), card);
  }
  // Submit after the reload: the confirmation names everything, the address included.
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  await page.locator(primary).click();
  await page.waitForSelector(confirmation);
  const confirmed = await page.locator('main').textContent();
  for (const part of ['Chess', 'Chess by the lake', 'Weekly games under the trees.', 'Berlin']) {
    check(confirmed.includes(part), `the confirmation shows ${part}: ${confirmed}`);
  }

  // Back after the confirmation: a new post, not the confirmation under another address.
  await page.goBack();
  await page.waitForSelector('main .space-y-3 input');
  check((await at(page)) === '/en/post.html', 'Back lands on a new post: ' + (await at(page)));
  check((await page.locator('main .space-y-3 input').inputValue()) === '' && (await cardText(page)) === '', 'a new post is empty');

  // Previous while "Submitting..." spins: the post went out, so the page confirms it once.
  await stepOneAndTwo(page, base);
  await stepThree(page);
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/submit_without_image*', async (route) => { await held; await route.continue(); });
  await page.locator(primary).click();
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'Submitting...', primary);
  await page.locator(previous).click();
  await waitStep(page, 3);
  release();
  await page.waitForSelector(confirmation);
  await page.unroute('**/api/submit_without_image*');
  check(calls.filter((c) => c.fn === 'submit_without_image').length === 2, 'one submission per post');
  // The site's own "Post" link on the confirmation starts a new post too.
  await page.locator('a[href="/en/post.html"]').first().click();
  await page.waitForSelector('main .space-y-3 input');
  check((await cardText(page)) === '', 'the link starts an empty post');

  // A failing post types call: step 2's rose box says so, and Next stays off.
  await page.route('**/api/post_types*', (route) => route.fulfill({ status: 500, body: 'ServerError|Database error: down' }));
  await page.goto(base + '/en/post.html');
  await emptyStepOne(page);
  await page.locator('main .space-y-3 input').fill('Chess');
  await page.locator('main .flex-wrap button', { hasText: 'Chess' }).first().click();
  await next(page, 2);
  await page.waitForSelector(roseBox('.space-y-7'));
  check((await page.locator(roseBox('.space-y-7')).textContent()).includes('Database error: down'), 'the post types failure');
  check((await page.locator(pills).count()) === 0 && !(await enabled(page)), 'no pills, no Next');
  await page.unroute('**/api/post_types*');
  await page.locator(previous).click();
  await next(page, 2);
  await page.waitForSelector(pills);
  check((await page.locator(roseBox('.space-y-7')).count()) === 0, 'asked again on the next visit, no box');

  // The series switch on and off empties the title: its error and rose border go with the text.
  await page.locator('main #post-title').fill('');
  await page.locator('main #post-description').click();
  await page.waitForSelector('main #post-title.border-rose-400');
  await page.locator('main #continue-series').click();
  await page.waitForSelector('main #post-title', { state: 'detached' });
  await page.locator('main #continue-series').click();
  await page.waitForSelector('main #post-title');
  check(!(await page.locator('main #post-title').getAttribute('class')).includes('border-rose-400') &&
    (await page.locator('main #post-title + p').count()) === 0, 'the emptied title shows no error');

  // A failing accept on step 3: busy while it runs (a second click sends nothing), then the box.
  await page.locator(pills).first().click();
  await page.locator('main #post-title').fill('Chess in the park');
  await page.locator('main #post-description').fill('Weekly games under the trees.');
  await next(page, 3);
  await page.locator(step3.address).fill('Berlin');
  await page.locator(step3.rows).first().click();
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  let fail;
  const failing = new Promise((r) => { fail = r; });
  await page.route('**/api/accept*', async (route) => {
    await failing;
    await route.fulfill({ status: 500, body: 'ServerError|Database error: gone' });
  });
  const accepts = () => calls.filter((c) => c.fn === 'accept').length;
  const before = accepts();
  await page.locator(primary).click();
  await page.waitForSelector('main .pt-2 > button:last-child .animate-spin');
  check(await page.locator(primary).isDisabled(), 'Next is busy');
  await page.locator(primary).click({ force: true });
  fail();
  await page.waitForSelector(roseBox('.space-y-5'));
  check((await page.locator(roseBox('.space-y-5')).textContent()).includes('Database error: gone'), 'the accept failure');
  check(accepts() === before + 1, 'one accept for two clicks');
  check(await enabled(page) && (await page.locator('main .animate-spin').count()) === 0, 'Next ready again');
  await page.unroute('**/api/accept*');
  check(log.errors.some((e) => e.includes('accept_location failed')), 'the console line stays');

  // A new term never shows the last term's nothing-found line while its answer is on its way.
  await page.locator(previous).click();
  await waitStep(page, 2);
  await page.locator(previous).click();
  await filled[1](page);
  await page.locator(chosenChip + ' button').click();
  await page.locator('main .space-y-3 input').fill('Zq');
  await page.waitForSelector(nothingFound);
  let answer;
  const answering = new Promise((r) => { answer = r; });
  await page.route('**/api/search_hobbies*', async (route) => { await answering; await route.continue(); });
  await page.locator('main .space-y-3 input').fill('Chess');
  await page.evaluate((sel) => {
    window.zvStale = !!document.querySelector(sel);
    new MutationObserver(() => { if (document.querySelector(sel)) window.zvStale = true; })
      .observe(document.querySelector('main'), { childList: true, subtree: true });
  }, nothingFound);
  await page.waitForTimeout(400);
  answer();
  await page.waitForSelector('main .flex-wrap button >> text=Chess');
  await page.unroute('**/api/search_hobbies*');
  check(!(await page.evaluate(() => window.zvStale)), 'no stale nothing-found line');

  // A phone-sized window: after Next and Previous the new step's heading is in view and has the
  // focus; the progress segments keep their nodes.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.locator('main .flex-wrap button', { hasText: 'Chess' }).first().click();
  await page.evaluate(() => { window.zvSegment = document.querySelector('main .mt-5.flex > div:nth-child(2)'); });
  const headingShown = async (what) => {
    const seen = await page.evaluate(() => {
      const h1 = document.querySelector('main h1');
      const r = h1.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { focused: document.activeElement === h1, inView: r.top >= 0 && r.bottom <= innerHeight, onTop: h1.contains(hit) };
    });
    check(seen.focused && seen.inView && seen.onTop, `${what}: the heading ${JSON.stringify(seen)}`);
  };
  for (const [what, button, step] of [['Next to 2', primary, 2], ['Next to 3', primary, 3], ['Previous to 2', previous, 2]]) {
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    if (button === primary) await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
    if (what === 'Next to 3') {
      await page.locator(pills).first().click();
      await page.locator('main #post-title').fill('Chess in the park');
      await page.locator('main #post-description').fill('Weekly games under the trees.');
    }
    await page.locator(button).click();
    await waitStep(page, step);
    await page.waitForFunction(() => document.activeElement === document.querySelector('main h1'));
    await headingShown(what);
  }
  check(await page.evaluate(() => window.zvSegment.isConnected && window.zvSegment.classList.contains('bg-cyan-500')),
    'the second segment is the same node, now cyan');

  const unexpected = log.errors.filter((e) => !e.includes('accept_location failed') && !e.includes('500'));
  check(unexpected.length === 0, 'page errors: ' + unexpected.join('\n'));
  console.log('pagestate walk done');
});
