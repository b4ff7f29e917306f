// The post page's state at its edges: the page is sent with Cache-Control: no-store; Previous
// in a tab opened at step 2 never skips a step after the entry behind was rewritten; a late
// step-2 accept leaves the edits made since on the form; another hobby takes the old hobby's
// tags off the form, the card and the stored session, also when a step-2 accept sent under the
// old hobby is answered after the hobby changed; a search typed before the bundle came does not replace a
// restored own hobby name; a late step-3 accept leaves the place sent since in the card, on
// step 3 and in the stored session.
// Arguments: the App server's base URL, a signed token.
'use strict';
const { withPage, check, eventually } = require('./browser_rig');
const { primary, previous, takenOver, waitStep, next, stepOneAndTwo, step3 } = require('./post_road');

const [base, token] = process.argv.slice(2);
const card = 'main .md\\:sticky > div';
const chosenChip = 'main span.bg-teal-500\\/15';
const pills = 'main .space-y-7 .flex-wrap.gap-2 > button';
const title = 'main #post-title';
const tagInput = 'main .cursor-text > input';
const tagChips = 'main .cursor-text > span';
const panelRows = 'main .max-h-56 > button';
const search = 'main .space-y-3 input';
const customInput = 'main .space-y-1\\.5 input';

const stepOf = (page) => page.evaluate(() => new URLSearchParams(location.search).get('step') ?? '1');

async function back(page, step) {
  await page.locator(previous).click();
  await waitStep(page, step);
}

const cardText = async (page) => ((await page.locator(card).count()) ? await page.locator(card).textContent() : '');

withPage(base, async (page, log) => {
  await page.context().addCookies([{ name: '__session', value: token, url: base }]);

  // The page hands the session over in its body: no cache may keep it.
  const answer = await page.goto(base + '/en/post.html');
  check(answer.headers()['cache-control'] === 'no-store', 'the post page: ' + answer.headers()['cache-control']);
  const reloaded = await page.goto(base + '/en/post.html?step=3');
  check(reloaded.headers()['cache-control'] === 'no-store', 'step 3: ' + reloaded.headers()['cache-control']);

  await stepOneAndTwo(page, base);

  // A new tab at step 2: Next, Previous, Previous (its entry becomes step 1), Forward to step
  // 3, Previous: step 2, not step 1; Previous again: step 1.
  const tab = await page.context().newPage();
  await tab.goto(base + '/en/post.html?step=2');
  await takenOver(tab);
  await tab.waitForFunction((sel) => document.querySelector(sel)?.value === 'Chess in the park', title);
  await next(tab, 3);
  await back(tab, 2);
  await back(tab, 1);
  await tab.goForward();
  await waitStep(tab, 3);
  await tab.waitForSelector('main .space-y-5');
  await back(tab, 2);
  await tab.waitForSelector(title);
  await tab.waitForTimeout(300);
  check((await stepOf(tab)) === '2', 'Previous from step 3 stays on step 2: ' + (await stepOf(tab)));
  await back(tab, 1);
  await tab.waitForSelector(chosenChip);
  await tab.close();

  // A step-2 accept held until the person has gone back and come again and typed a new title:
  // when it lands, Previous and Forward show the new title, not the one sent.
  await back(page, 2);
  await page.waitForFunction((sel) => document.querySelector(sel)?.value === 'Chess in the park', title);
  // Next with the accept held, Previous, Forward and `edit` typed; `leave` goes back to step 1
  // before the accept is let through.
  const lateAccept = async (edit, leave) => {
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/accept*', async (route) => { await held; await route.continue(); });
    await page.locator(primary).click();
    await page.waitForSelector('main .pt-2 > button:last-child .animate-spin');
    await back(page, 1);
    await page.goForward();
    await waitStep(page, 2);
    await page.locator(title).fill(edit);
    if (leave) await back(page, 1);
    const landed = page.waitForResponse((r) => r.url().includes('/api/accept'));
    release();
    await landed;
    await page.unroute('**/api/accept*');
  };
  const titleAfterForward = async () => {
    await page.goForward();
    await waitStep(page, 2);
    await page.waitForSelector(title);
    return page.locator(title).inputValue();
  };
  await lateAccept('Chess at dusk', false);
  check((await page.locator(title).inputValue()) === 'Chess at dusk', 'the late answer leaves the form alone');
  await back(page, 1);
  let shown = await titleAfterForward();
  check(shown === 'Chess at dusk', 'the edit survives Previous: ' + shown);
  // The same, with the accept landing once the edited step was left again.
  await lateAccept('Chess at noon', true);
  shown = await titleAfterForward();
  check(shown === 'Chess at noon', 'the edit left before the answer survives: ' + shown);

  // Tags of Chess, one from its list and one typed; then Football: the list's tag goes, from
  // the form and from the card, the typed one stays.
  await page.locator(tagInput).pressSequentially('open');
  await page.waitForFunction((sel) => [...document.querySelectorAll(sel)].some((b) => b.textContent === 'Opening'), panelRows);
  await page.locator(panelRows, { hasText: 'Opening' }).click();
  await page.locator(tagInput).pressSequentially('Blitz');
  await page.locator(tagInput).press('Enter');
  check(JSON.stringify(await page.locator(tagChips).allTextContents()) === '["Opening","Blitz"]', 'two tags chosen');
  await next(page, 3);
  check((await cardText(page)).includes('Opening'), 'the card names the tag: ' + (await cardText(page)));
  await back(page, 2);
  await back(page, 1);
  await page.locator(chosenChip + ' button').click();
  await page.locator(search).fill('Football');
  await page.locator('main .flex-wrap button', { hasText: 'Football' }).first().click();
  await next(page, 2);
  await page.waitForSelector(pills);
  check(JSON.stringify(await page.locator(tagChips).allTextContents()) === '["Blitz"]',
    'Football keeps only the typed tag: ' + JSON.stringify(await page.locator(tagChips).allTextContents()));
  check(!(await cardText(page)).includes('Opening') && (await cardText(page)).includes('Football'), 'the card drops it: ' + (await cardText(page)));
  // A page built again from the stored session (a reload) agrees: the server took the tag off
  // the answer step 2 sent under Chess.
  const chipsText = async () => JSON.stringify(await page.locator(tagChips).allTextContents());
  const reloadedStepTwo = async (what) => {
    await page.reload();
    await takenOver(page);
    check(await eventually(async () => (await cardText(page)).includes('Football')), `${what}: the card after a reload: ` + (await cardText(page)));
    await page.waitForSelector(tagChips);
    check((await chipsText()) === '["Blitz"]', `${what}: the reloaded step 2: ` + (await chipsText()));
  };
  await reloadedStepTwo('another hobby');
  await next(page, 3);
  check(!(await cardText(page)).includes('Opening') && (await cardText(page)).includes('Blitz'), 'and so does the answer: ' + (await cardText(page)));

  // Chess and its tag again, sent with the answer held; back on step 1, Football: the late
  // answer under Chess brings the tag back neither to this page nor to the stored session.
  await back(page, 2);
  await back(page, 1);
  await page.locator(chosenChip + ' button').click();
  await page.locator(search).fill('Chess');
  await page.locator('main .flex-wrap button', { hasText: 'Chess' }).first().click();
  await next(page, 2);
  await page.locator(tagInput).pressSequentially('open');
  await page.waitForFunction((sel) => [...document.querySelectorAll(sel)].some((b) => b.textContent === 'Opening'), panelRows);
  await page.locator(panelRows, { hasText: 'Opening' }).click();
  check((await chipsText()) === '["Blitz","Opening"]', 'Chess has its tag again: ' + (await chipsText()));
  const isDescribe = (request) => decodeURIComponent(request.postData() || '').includes('[Describe]');
  let releaseDescribe;
  const describeHeld = new Promise((r) => { releaseDescribe = r; });
  const holdDescribe = async (route) => {
    if (isDescribe(route.request())) await describeHeld;
    await route.continue();
  };
  await page.route('**/api/accept*', holdDescribe);
  await page.locator(primary).click();
  await page.waitForSelector('main .pt-2 > button:last-child .animate-spin');
  await back(page, 1);
  await page.locator(chosenChip + ' button').click();
  await page.locator(search).fill('Football');
  await page.locator('main .flex-wrap button', { hasText: 'Football' }).first().click();
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  const describeLanded = page.waitForResponse((r) => r.url().includes('/api/accept') && isDescribe(r.request()));
  await page.locator(primary).click();
  releaseDescribe();
  await describeLanded;
  await waitStep(page, 2);
  await page.unroute('**/api/accept*', holdDescribe);
  await page.waitForSelector(tagChips);
  check((await chipsText()) === '["Blitz"]', 'the late answer: step 2 under Football: ' + (await chipsText()));
  await reloadedStepTwo('a late answer under the old hobby');
  await next(page, 3);

  // An own hobby in the session; a search typed into the server's step 1 before the bundle
  // came: the bundle's step 1 shows the own name, not the search.
  await back(page, 2);
  await back(page, 1);
  await page.locator(chosenChip + ' button').click();
  await page.locator(search).fill('Zqxw');
  await page.locator('main .space-y-3 > button.text-cyan-600').click();
  await page.locator(customInput).fill('Underwater chess');
  await next(page, 2);
  const early = await page.context().newPage();
  let go;
  const bundle = new Promise((r) => { go = r; });
  await early.route('**/pkg/hobby*.js', async (route) => { await bundle; await route.continue(); });
  await early.goto(base + '/en/post.html', { waitUntil: 'commit' });
  await early.locator(search).pressSequentially('Che');
  go();
  await takenOver(early);
  await early.waitForSelector(customInput);
  check((await early.locator(customInput).inputValue()) === 'Underwater chess',
    'the own name stays: ' + (await early.locator(customInput).inputValue()));
  check(await eventually(async () => (await early.locator(search).count()) === 0), 'no search block beside it');
  await early.close();

  // A step-3 accept of Berlin held until the person has gone back, come again and sent Paris:
  // when Berlin's answer lands, the card and step 3 keep Paris, and so does the stored
  // session, which Berlin's late write had overwritten (the page sends Paris again).
  await next(page, 3);
  let answered = 0;
  page.on('response', (r) => { if (r.url().includes('/api/accept')) answered += 1; });
  const place = async (city) => {
    await page.locator(step3.address).fill(city);
    await page.locator(step3.rows, { hasText: city }).first().click();
  };
  await place('Berlin');
  let releaseBerlin;
  const berlinHeld = new Promise((r) => { releaseBerlin = r; });
  let first = true;
  await page.route('**/api/accept*', async (route) => {
    if (first) {
      first = false;
      await berlinHeld;
    }
    await route.continue();
  });
  await page.locator(primary).click();
  await page.waitForSelector('main .pt-2 > button:last-child .animate-spin');
  await back(page, 2);
  await page.goForward();
  await waitStep(page, 3);
  await page.waitForSelector(step3.address);
  await place('Paris');
  const beforeParis = answered;
  await next(page, 4);
  check(await eventually(async () => answered === beforeParis + 1 && (await cardText(page)).includes('Paris')), 'Paris is stored: ' + (await cardText(page)));
  releaseBerlin();
  check(await eventually(async () => answered >= beforeParis + 3), `Berlin's answer, then Paris sent again: ${answered - beforeParis}`);
  await page.unroute('**/api/accept*');
  await page.waitForTimeout(300);
  check((await cardText(page)).includes('Paris') && !(await cardText(page)).includes('Berlin'), 'the card keeps Paris: ' + (await cardText(page)));
  // Step 3 starts from Paris: its Next sends it again.
  await back(page, 3);
  await page.waitForSelector(step3.markers);
  await next(page, 4);
  check(await eventually(async () => (await cardText(page)).includes('Paris')), 'step 3 kept Paris: ' + (await cardText(page)));
  await page.reload();
  await takenOver(page);
  check(await eventually(async () => (await cardText(page)).includes('Paris')), 'the stored session keeps Paris: ' + (await cardText(page)));
  check(!(await cardText(page)).includes('Berlin'), 'and not Berlin: ' + (await cardText(page)));

  // Madrid chosen while Paris's Next is on its way: the step stays with Madrid for its Next.
  await back(page, 3);
  await page.waitForSelector(step3.markers);
  let releaseParis;
  const parisHeld = new Promise((r) => { releaseParis = r; });
  await page.route('**/api/accept*', async (route) => { await parisHeld; await route.continue(); });
  await page.locator(primary).click();
  await page.waitForSelector('main .pt-2 > button:last-child .animate-spin');
  await place('Madrid');
  const parisLanded = page.waitForResponse((r) => r.url().includes('/api/accept'));
  releaseParis();
  await parisLanded;
  await page.unroute('**/api/accept*');
  await page.waitForTimeout(300);
  check((await stepOf(page)) === '3', 'the step stays for Madrid: step ' + (await stepOf(page)));
  await next(page, 4);
  check(await eventually(async () => (await cardText(page)).includes('Madrid')), 'Madrid is stored: ' + (await cardText(page)));

  check(log.errors.length === 0, 'page errors: ' + log.errors.join('\n'));
  console.log('pagestate edges walk done');
});
