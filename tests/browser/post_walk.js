// A person on the post page: the search waits for a pause in typing and the latest answer
// wins, a hobby name with markup shows as text, picking a hobby and Next reach step 2 without
// a reload (the address, header and counter follow), Back shows step 1 with the hobby still
// chosen, the own hobby path with its messages and Cancel, a name the server's sanitiser
// shortens, and two quick Nexts that send one accept. Arguments: the App server's base URL and the id of the seeded hobby "Chess".
'use strict';
const { withPage, check, eventually } = require('./browser_rig');
const { stepOneAndTwo } = require('./post_road');

const [base, chessId, hostileName] = process.argv.slice(2);
const h1 = 'main h1';
const pill = 'main .rounded-full.text-xs';
const search = 'main .space-y-3 input';
const chips = 'main .flex-wrap button';
const next = 'main .pt-2 button:last-child';
const customInput = 'main .space-y-1\\.5 input';
const fieldMessages = 'main .space-y-1\\.5 p';
const errorBox = 'main .space-y-6 > .border-rose-200';
const addOwn = 'main .space-y-3 > button';
const cancel = 'main .space-y-1\\.5 .gap-2 > button';

withPage(base, async (page, log) => {
  const lines = [];
  page.on('console', (m) => lines.push(m.type() + ' ' + m.text()));
  const searches = [];
  const accepts = [];
  let slowNext = false;
  await page.route('**/api/search_hobbies*', async (route) => {
    const query = new URLSearchParams(route.request().postData() || '').get('query');
    searches.push(query);
    // The answer for "Ch" comes after the one for "Che" that followed it.
    if (query === 'Ch' && slowNext) {
      slowNext = false;
      await new Promise((r) => setTimeout(r, 700));
    }
    return route.continue();
  });
  await page.route('**/api/accept*', async (route) => {
    accepts.push(decodeURIComponent(route.request().postData() || ''));
    return route.continue();
  });
  const takenOver = () => page.waitForFunction(() => {
    const main = document.querySelector('main');
    const marker = main && [...main.childNodes].find((n) => n.nodeType === Node.COMMENT_NODE && n.data === 'zv-post');
    return marker && marker.nextSibling && marker.nextSibling.nodeType === Node.COMMENT_NODE;
  });
  const stepOneTitle = async () => (await page.locator(h1).textContent()).trim();

  // Typed before the bundle came: the rebuilt step keeps the text, the focus and the caret,
  // and searches for it.
  const early = await page.context().newPage();
  let release;
  const held = new Promise((r) => { release = r; });
  await early.route('**/pkg/hobby*.js', async (route) => { await held; return route.continue(); });
  await early.goto(base + '/en/post.html', { waitUntil: 'commit' });
  await early.locator(search).pressSequentially('Chess');
  await early.evaluate(() => document.querySelector('main .space-y-3 input').setSelectionRange(2, 3));
  release();
  await early.waitForSelector(chips);
  const kept = await early.evaluate(() => {
    const input = document.querySelector('main .space-y-3 input');
    return [input.value, document.activeElement === input, input.selectionStart, input.selectionEnd];
  });
  check(JSON.stringify(kept) === '["Chess",true,2,3]', 'what was typed before load stays: ' + JSON.stringify(kept));
  await early.close();
  searches.length = 0;

  await page.goto(base + '/en/post.html');
  await takenOver();
  await page.evaluate(() => { window.zvSameDocument = true; });
  check(await page.title() === 'Zelvora — Zelvora', 'the application title: ' + await page.title());
  const firstTitle = await stepOneTitle();
  check(await page.locator(pill).count() === 0, 'no counter pill on step 1');
  check(await page.locator(next).isDisabled(), 'Next starts disabled');

  // Pacing: one letter asks nothing; "Ch" then "Che" ask twice, and the late "Ch" answer is dropped.
  await page.locator(search).pressSequentially('C');
  await page.waitForTimeout(400);
  check(searches.length === 0, 'no search for one byte: ' + searches);
  slowNext = true;
  await page.locator(search).pressSequentially('h');
  await page.waitForTimeout(350);
  await page.locator(search).pressSequentially('e');
  await page.waitForSelector(chips);
  await page.waitForTimeout(900);
  check(JSON.stringify(searches) === '["Ch","Che"]', 'searches after pauses only: ' + JSON.stringify(searches));
  const afterRace = await page.locator(chips).allTextContents();
  check(JSON.stringify(afterRace) === '["Chess"]', 'the answer for "Che" stays: ' + JSON.stringify(afterRace));

  // A hobby name with markup is a chip's text.
  await page.locator(search).fill('Ch');
  await page.waitForFunction((name) => [...document.querySelectorAll('main .flex-wrap button')].some((b) => b.textContent === name),
    hostileName);
  check(await page.locator('main .flex-wrap img, main .flex-wrap b').count() === 0, 'no element from a hobby name');
  check(await page.evaluate(() => window.zvHacked === undefined), 'no script from a hobby name');

  // Clearing the text hides the chips at once.
  await page.locator(search).fill('');
  check(await page.locator(chips).count() === 0, 'no chips for an empty search');

  // Pick, Next: step 2 without a reload.
  await page.locator(search).fill('Chess');
  await page.locator(chips, { hasText: 'Chess' }).first().click();
  check((await page.locator('main .bg-teal-500\\/15').textContent()) === 'Chess', 'the selected chip');
  check(await page.locator(search).count() === 0, 'the search block gives way to the chip');
  await page.locator(next).click();
  await page.waitForFunction(() => location.search === '?step=2');
  check(await page.evaluate(() => window.zvSameDocument === true), 'no document load for a step change');
  await page.waitForFunction((t) => document.querySelector('main h1').textContent.trim() !== t, firstTitle);
  const pillText = await page.locator(pill).textContent();
  check(pillText.replace(/[\u2068\u2069]/g, '') === 'Step 2 / 4', 'the counter pill: ' + pillText);
  const active = await page.locator('main .mt-5 > div').evaluateAll((ds) => ds.map((d) => d.classList.contains('bg-cyan-500')));
  check(JSON.stringify(active) === '[true,true,false,false]', 'two segments on: ' + JSON.stringify(active));
  // The post's first answer starts a session of its own.
  check(accepts.length === 1 && accepts[0] === `command[Hobby][HobbyId]=${chessId}&session_id=new`, 'the accept call: ' + accepts);
  check(lines.includes(`log accept_hobby success for HobbyId(HobbyId("${chessId}"))`), 'the success line: ' + lines.join('\n'));

  // Back: step 1 again, with the hobby still chosen; its X empties the search.
  const chosen = 'main .bg-teal-500\\/15';
  await page.goBack();
  await page.waitForFunction(() => location.search === '');
  await page.waitForSelector(chosen);
  check(await page.evaluate(() => window.zvSameDocument === true), 'Back stays in the document');
  check(await stepOneTitle() === firstTitle, 'the step 1 title again');
  check(await page.locator(pill).count() === 0, 'the pill is gone');
  check(await page.locator(chosen).textContent() === 'Chess' && !(await page.locator(next).isDisabled()), 'Chess still chosen');
  await page.goForward();
  await page.waitForFunction(() => location.search === '?step=2');
  await page.waitForSelector(pill);
  await page.goBack();
  await page.locator(chosen + ' button').click();
  check(await page.locator(search).inputValue() === '', 'an empty search');
  check(await page.locator(next).isDisabled(), 'nothing selected');

  // The own hobby: its messages, the border, Cancel.
  await page.locator(search).fill('zq');
  await page.locator(addOwn).click();
  check(await page.locator(customInput).inputValue() === 'zq', 'the typed text moves into the own hobby');
  check((await page.locator(fieldMessages).allTextContents()).length === 1, 'the too-short message at once');
  check((await page.locator(customInput).getAttribute('class')).includes('border-rose-400'), 'a rose border');
  check(await page.locator(next).isDisabled(), 'Next waits for three bytes');
  await page.locator(customInput).fill('   ');
  check(await page.locator(fieldMessages).count() === 0, 'no message for blanks before leaving the field');
  await page.locator(h1).click();
  check(await page.locator(fieldMessages).count() === 1, 'the empty-name message after leaving it');
  await page.locator(cancel).click();
  check(await page.locator(search).inputValue() === '', 'Cancel returns to an empty search');

  // A name that passes here but not after the server's sanitiser.
  await page.locator(search).fill('<script>x</script>');
  await page.locator(addOwn).click();
  check(!(await page.locator(next).isDisabled()), 'the name passes here');
  await page.locator(next).click();
  await page.waitForFunction(() => [...document.querySelectorAll('main .space-y-1\\.5 p')].some((p) => p.textContent.includes('HobbyNameTooShort')));
  const message = (await page.locator(fieldMessages).allTextContents()).join('|');
  check(message === 'error running server function: HobbyNameTooShort', 'the server text under the row: ' + message);
  check(await page.locator(errorBox).count() === 0, 'no step error box for a short name');
  check((await page.locator(customInput).getAttribute('class')).includes('border-rose-400'), 'the border turns rose');
  check(lines.some((l) => l === 'error accept_hobby failed for OwnHobby(OwnHobby { hobby: "<script>x</script>", language_code: "en" }): error running server function: HobbyNameTooShort'),
    'the failure line: ' + lines.join('\n'));

  // Two quick Nexts: the first makes Next busy, so one call, and the page ends on step 2.
  await page.locator(customInput).fill('Kite flying');
  const before = accepts.length;
  await page.locator(next).evaluate((b) => { b.click(); b.click(); });
  await page.waitForFunction(() => location.search === '?step=2');
  await page.waitForTimeout(500);
  check(accepts.length - before === 1, 'one accept call: ' + (accepts.length - before));
  check(await page.evaluate(() => location.search) === '?step=2', 'still on step 2');
  check(await page.evaluate(() => history.length) > 1, 'history grew');

  // A step left before its answer comes: the page still records the hobby (the success line),
  // but the gone step neither moves the wizard on nor touches the page.
  await stepOneAndTwo(page, base);
  await page.goBack();
  await page.waitForFunction(() => location.search === '?step=2');
  await page.goBack();
  await page.waitForFunction(() => location.search === '');
  await page.waitForSelector(chosen);
  let answer;
  const answered = new Promise((r) => { answer = r; });
  await page.route('**/api/accept*', async (route) => { await answered; return route.continue(); });
  const successes = lines.filter((l) => l.startsWith('log accept_hobby success')).length;
  await page.locator(next).click();
  await page.goForward();
  await page.waitForFunction(() => location.search === '?step=2');
  await page.goForward();
  await page.waitForFunction(() => location.search === '?step=3');
  answer();
  check(await eventually(() => lines.filter((l) => l.startsWith('log accept_hobby success')).length === successes + 1),
    'the answer came: ' + lines.join('\n'));
  await page.waitForTimeout(300);
  check(await page.evaluate(() => location.search) === '?step=3', 'the gone step did not move the wizard: ' + page.url());
  check((await page.locator(h1).textContent()).trim() !== firstTitle, 'still step 3');

  const pageErrors = log.errors.filter((e) => e.startsWith('page:'));
  check(pageErrors.length === 0, 'no page errors: ' + pageErrors.join('\n'));
  check(log.refused.length === 0, 'nothing beyond the server: ' + log.refused.join('\n'));
  console.log('post walk done');
});
