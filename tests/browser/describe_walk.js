// A person on step 2 of the post page: the field checks on leaving and typing, Next's enabled
// state, the tag search (pacing, suggestions, the create row, Enter, case folding, the exact
// match), the series switch signed out (nothing asked) and signed in (own root posts, newest
// first; a mouse choice; leaving without one), the accept bodies for a title and a parent
// with tags, the stored session, the sent form again after Previous, the server's codes shown in the field or the top box,
// and Next without a hobby chosen leading to step 1 with the form kept.
// Arguments: the App server's base URL, a signed token for the user with posts, and the ids
// of the two tags of Chess that match "op".
'use strict';
const { withPage, check, eventually, recorder } = require('./browser_rig');

const [base, token, openingId, openAirId] = process.argv.slice(2);
const title = 'main #post-title';
const description = 'main #post-description';
const next = 'main .pt-2 > button:last-child';
const previous = 'main .pt-2 > button:first-child';
const pills = 'main .space-y-7 .flex-wrap.gap-2 > button';
const tagInput = 'main .cursor-text > input';
const chips = 'main .cursor-text > span';
const panelRows = 'main .max-h-56 > button';
const seriesSwitch = 'main #continue-series';
const trigger = 'main .mt-3.relative > button';
const pickerInput = 'main .mt-3.relative input';
const pickerRows = 'main .max-h-60 > *';
const pickerError = 'main .mt-3.relative > p';
const topBox = 'main .space-y-7 > .border-rose-200';

async function toStepTwo(page) {
  await page.goto(base + '/en/post.html');
  await page.locator('main .space-y-3 input').fill('Chess');
  await page.locator('main .flex-wrap button', { hasText: 'Chess' }).first().click();
  await page.locator(next).click();
  await page.waitForFunction(() => location.search === '?step=2');
  await page.waitForSelector(pills);
}

withPage(base, async (page, log) => {
  const lines = [];
  page.on('console', (m) => lines.push(m.type() + ' ' + m.text()));
  const calls = recorder(page);
  await toStepTwo(page);
  const classOf = async (sel) => (await page.locator(sel).getAttribute('class')).split(' ');
  const errorUnder = (sel) => page.locator(sel + ' + p');

  // The checks run when a field is left and clear while typing.
  check(await page.locator(seriesSwitch).getAttribute('aria-checked') === 'false', 'the switch starts off');
  await page.locator(title).fill('abcd');
  await page.locator(description).focus();
  const short = await errorUnder(title).textContent();
  check((await classOf(title)).includes('border-rose-400'), 'a rose title border');
  await page.locator(title).fill('   ');
  await page.locator(description).focus();
  check(await errorUnder(title).textContent() !== short, 'blanks get the empty-title text, not the too-short one');
  await page.locator(title).pressSequentially('x');
  check(await errorUnder(title).count() === 0, 'typing clears the title error');
  check((await classOf(title)).includes('focus:border-cyan-500') && !(await classOf(title)).includes('border-rose-400'), 'stone and cyan tokens again');
  await page.locator(description).fill(' 123456789 ');
  await page.locator(title).focus();
  check(await errorUnder(description).count() === 1, 'nine characters are too short');

  // Next waits for a post type, a five-character title and a ten-character description.
  await page.locator(title).fill('ééééé');
  await page.locator(description).fill('Weekly games in the park.');
  check(await page.locator(next).isDisabled(), 'no post type yet');
  await page.locator(pills).first().click();
  check(!(await page.locator(next).isDisabled()), 'five two-byte letters make a title');

  // The series switch signed out: it stays off and asks nothing.
  const before = calls.length;
  await page.locator(seriesSwitch).click();
  await page.waitForTimeout(400);
  check(await page.locator(seriesSwitch).getAttribute('aria-checked') === 'false', 'signed out the switch stays off');
  check(!calls.slice(before).some((c) => c.fn === 'get_user' || c.fn === 'search_parent_listings'), 'nothing asked: ' + JSON.stringify(calls.slice(before)));

  // Tags: pacing, suggestions, the create row, Enter and ASCII case folding.
  const tagCalls = () => calls.filter((c) => c.fn === 'search_user_hobby_tags');
  // Each names the page's own post, the one step 1 went under.
  const aos = (await page.context().cookies()).find((c) => c.name === 'aos').value;
  const tagBody = (fragment) => `name_fragment=${fragment}&language_code=en&session_id=${aos}`;
  await page.locator(tagInput).pressSequentially('o');
  await page.waitForTimeout(400);
  check(tagCalls().length === 0, 'one letter asks nothing');
  await page.locator(tagInput).pressSequentially('p');
  await page.waitForSelector(panelRows + ' >> nth=1');
  check(JSON.stringify(tagCalls().map((c) => c.body)) === JSON.stringify([tagBody('op')]), 'one search: ' + JSON.stringify(tagCalls()));
  const rows = await page.locator(panelRows).allTextContents();
  check(rows.length === 3 && rows[2].endsWith('"op"'), 'two suggestions and the create row: ' + JSON.stringify(rows));
  await page.locator(panelRows, { hasText: 'Open air' }).click();
  check(await page.locator(tagInput).inputValue() === '', 'a choice empties the input');
  await page.locator(tagInput).pressSequentially('ROPE');
  await page.keyboard.press('Enter');
  await page.locator(tagInput).pressSequentially('rope');
  await page.keyboard.press('Enter');
  check(JSON.stringify(await page.locator(chips).allTextContents()) === '["Open air","ROPE"]', 'chips: ' + JSON.stringify(await page.locator(chips).allTextContents()));
  const tagRows = async () => JSON.stringify(await page.locator(panelRows).allTextContents());
  await page.locator(tagInput).pressSequentially('open');
  check(await eventually(async () => await tagRows() === '["Opening","Create new tag \\"open\\""]'), 'Opening and a create row: ' + await tagRows());
  // The search for the whole word is held, and its answer, with one more tag, lands while the
  // person holds the button down on Opening: the press still ends as a click on that row.
  const held = [];
  const holdTags = (route) => { held.push(route); };
  const isTagSearch = (url) => url.pathname.startsWith('/api/search_user_hobby_tags');
  await page.route(isTagSearch, holdTags);
  await page.locator(tagInput).pressSequentially('ing');
  check(await eventually(() => held.some((r) => r.request().postData() === tagBody('opening'))),
    'the whole word asked for: ' + JSON.stringify(held.map((r) => r.request().postData())));
  check(await tagRows() === '["Opening"]', 'an exact match offers no create row: ' + await tagRows());
  const opening = await page.locator(panelRows).first().elementHandle();
  const box = await opening.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  for (const route of held) {
    if (route.request().postData() !== tagBody('opening')) {
      await route.abort().catch(() => {});
      continue;
    }
    const answer = await route.fetch();
    const tags = await answer.json();
    tags.push({ id: '00000000-0000-4000-8000-000000000001', name: 'Opening traps' });
    await route.fulfill({ response: answer, json: tags }).catch(() => {});
  }
  check(await eventually(async () => await tagRows() === '["Opening","Opening traps"]'), 'the late answer shown: ' + await tagRows());
  check(await opening.evaluate((n) => n.isConnected), 'the pressed row stays in place');
  await page.mouse.up();
  await page.unroute(isTagSearch, holdTags);
  check(JSON.stringify(await page.locator(chips).allTextContents()) === '["Open air","ROPE","Opening"]',
    'the pressed row is chosen: ' + JSON.stringify(await page.locator(chips).allTextContents()));

  // Next sends the step with the tags, then step 3; the session holds it.
  await page.locator(next).click();
  await page.waitForFunction(() => location.search === '?step=3');
  const sent = calls.filter((c) => c.fn === 'accept').at(-1).body.split('&');
  // Last, the session the answer belongs to.
  const named = sent.pop();
  check(/^session_id=[0-9a-f-]{36}$/.test(named), 'the answer names its session: ' + named);
  const want = ['command[Describe][title_or_parent][Title]=ééééé', 'command[Describe][offer]=Weekly games in the park.',
    'command[Describe][post_type_code]=offer', `command[Describe][tags][0][Existing][id]=${openAirId}`,
    'command[Describe][tags][0][Existing][name]=Open air', 'command[Describe][tags][1][New]=ROPE',
    `command[Describe][tags][2][Existing][id]=${openingId}`, 'command[Describe][tags][2][Existing][name]=Opening'];
  check(JSON.stringify(sent) === JSON.stringify(want), 'the accept body: ' + JSON.stringify(sent));
  check(lines.includes('log accept_describe success'), 'the success line');
  const stored = await page.evaluate(async () =>
    (await fetch('/api/get_add_offer_session7736446014265609810', { method: 'POST', credentials: 'same-origin' })).json());
  check(stored.describe.title_or_parent.Title === 'ééééé' && stored.describe.tags.length === 3, 'stored: ' + JSON.stringify(stored.describe));

  // Previous shows the form as it was sent; a title the sanitiser empties comes back under the title.
  await page.locator(previous).click();
  await page.waitForFunction(() => location.search === '?step=2');
  await page.waitForSelector(pills);
  check(await page.locator(title).inputValue() === 'ééééé' && await page.locator(chips).count() === 3, 'the sent form');
  await page.locator(title).fill('<script>abcde</script>');
  await page.locator(description).fill('Weekly games in the park.');
  await page.locator(pills).first().click();
  await page.locator(next).click();
  await page.waitForSelector(title + ' + p');
  check(await errorUnder(title).textContent() === 'error running server function: TitleTooShort', 'the code under the title');
  check(await page.locator(topBox).count() === 0, 'not in the top box');
  check(lines.includes('error accept_describe failed: error running server function: TitleTooShort'), 'the failure line');

  // Without a hobby chosen first Next leads to step 1, nothing sent, and the form is kept for
  // when the hobby is chosen.
  await page.context().clearCookies();
  await page.goto(base + '/en/post.html?step=2');
  await page.waitForSelector(pills);
  await page.locator(title).fill('Chess evenings');
  await page.locator(description).fill('Weekly games in the park.');
  await page.locator(pills).first().click();
  const accepts = calls.filter((c) => c.fn === 'accept').length;
  await page.locator(next).click();
  await page.waitForFunction(() => location.search === '?step=1');
  check(calls.filter((c) => c.fn === 'accept').length === accepts, 'nothing sent without a hobby');
  await page.locator('main .space-y-3 input').fill('Chess');
  await page.locator('main .flex-wrap button', { hasText: 'Chess' }).first().click();
  await page.locator(next).click();
  await page.waitForFunction(() => location.search === '?step=2');
  await page.waitForSelector(pills);
  check(await page.locator(title).inputValue() === 'Chess evenings', 'the form kept: ' + await page.locator(title).inputValue());
  // A failure the server names by no field goes to the top box.
  const failing = (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'ServerError|Unexpected' });
  await page.route('**/api/accept*', failing);
  await page.locator(next).click();
  await page.waitForSelector(topBox);
  check(await page.locator(topBox).textContent() === 'error running server function: Unexpected', 'the top box: ' + await page.locator(topBox).textContent());
  await page.unroute('**/api/accept*', failing);
  await page.context().clearCookies();
  // The Next that failed no longer holds the focus; the box does, so a screen reader reads it.
  check(await eventually(() => page.evaluate((sel) => document.activeElement === document.querySelector(sel), topBox)),
    'the top box has the focus');

  // Signed in: the series switch, the picker's search and choice.
  const url = new URL(base);
  await page.context().addCookies([{ name: '__session', value: token, domain: url.hostname, path: '/' }]);
  await toStepTwo(page);
  await page.locator(seriesSwitch).click();
  await page.waitForFunction(() => document.querySelector('main #continue-series').getAttribute('aria-checked') === 'true');
  check(await page.locator(title).count() === 0, 'no title field in series mode');
  await page.locator(trigger).click();
  await page.locator(pickerInput).pressSequentially('c');
  const hint = await page.locator(pickerRows).allTextContents();
  check(hint.length === 1, 'the hint for one letter');
  await page.locator(pickerInput).pressSequentially('hess club');
  // The rows of a shorter fragment can already stand while the last one is still paced.
  const lastSearch = () => calls.filter((c) => c.fn === 'search_parent_listings').at(-1);
  check(await eventually(() => lastSearch() && lastSearch().body === 'title_fragment=chess club'),
    'the fragment as typed: ' + (lastSearch() && lastSearch().body));
  const parentRows = async () => JSON.stringify(await page.locator(pickerRows).allTextContents());
  check(await eventually(async () => await parentRows() === '["Chess club Friday","Chess club Monday"]'),
    'own root posts, newest first: ' + await parentRows());
  await page.locator(pickerRows, { hasText: 'Chess club Monday' }).click();
  check((await page.locator(trigger).textContent()) === 'Chess club Monday', 'the chosen title on the button');
  check(await page.locator(pickerError).count() === 0, 'no parent error after a choice');

  // Off and on again: a fresh picker; leaving it without a choice shows the error.
  await page.locator(seriesSwitch).click();
  check(await page.locator(title).inputValue() === '', 'the title field comes back empty');
  await page.locator(seriesSwitch).click();
  await page.locator(trigger).click();
  await page.locator(pickerInput).waitFor();
  check(await page.locator(pickerError).count() === 0, 'a fresh picker shows no error before it is left');
  await page.locator('main h1').click();
  await page.waitForSelector(pickerError);
  check(await page.locator(pickerInput).count() === 0, 'leaving the picker closes its panel');
  check((await classOf(trigger)).includes('border-rose-400'), 'a rose picker border');
  await page.locator(trigger).click();
  // A search lost on the line says it failed, never "No matching posts"; Try again finds.
  await page.route('**/api/search_parent_listings*', (route) => route.abort(), { times: 1 });
  await page.locator(pickerInput).fill('monday');
  await page.waitForSelector('main .max-h-60 [role="alert"]');
  check(await page.locator(pickerRows).textContent() === 'The search failed: the server could not be reached.Try again',
    'a failed parent search: ' + await page.locator(pickerRows).textContent());
  await page.locator(pickerRows + ' button', { hasText: 'Try again' }).click();
  check(await eventually(() => page.evaluate((sel) => document.activeElement === document.querySelector(sel), pickerInput)),
    'the focus back in the search box');
  await page.locator(pickerRows, { hasText: 'Chess club Monday' }).click();
  check(await page.locator(pickerError).count() === 0, 'choosing clears the parent error');
  await page.locator(description).fill('Second part of the Monday club.');
  await page.locator(pills).first().click();
  await page.locator(next).click();
  await page.waitForFunction(() => location.search === '?step=3');
  const parentBody = calls.filter((c) => c.fn === 'accept').at(-1).body;
  check(/command\[Describe\]\[title_or_parent\]\[ParentPost\]\[id\]=[0-9a-f-]{36}/.test(parentBody) &&
    parentBody.includes('command[Describe][title_or_parent][ParentPost][title]=Chess club Monday'), 'a parent sent: ' + parentBody);

  const pageErrors = log.errors.filter((e) => e.startsWith('page:'));
  check(pageErrors.length === 0, 'no page errors: ' + pageErrors.join('\n'));
  check(log.refused.length === 0, 'nothing beyond the server: ' + log.refused.join('\n'));
  console.log('describe walk done');
});
