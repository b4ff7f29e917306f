// A person on a line that stops answering, on the post page: the Next of steps 1, 2 and 3,
// whose accept is never answered, ends once nothing moved for the limit, with the step's error
// and a Next that goes on once the line answers again; step 1's Next, waiting for a step-2
// accept still out, ends the same way and sends no hobby until that accept is answered; a
// Submit whose request and session lookup both go unanswered ends with the step's error and a
// Submit that then publishes the post.
// Arguments: the App server's base URL, a signed token.
'use strict';
const { withPage, check, recorder } = require('./browser_rig');
const { primary, previous, step3, emptyStepOne, waitStep } = require('./post_road');

const [base, token] = process.argv.slice(2);
// The short limit only while a call is swallowed: on a loaded machine a real answer may take
// longer than that, so the page's own limit stands around it.
const STALL_MS = 1500;
const USUAL_MS = 60000;
const stalledText = 'error reaching server to call server function: nothing came from the server for 2 s';
const errorBox = (root) => `main ${root} > .border-rose-200`;
const isFn = (name) => (url) => new RegExp(`^/api/${name}[0-9]*$`).test(url.pathname);
const isAccept = isFn('accept');

const stallLimit = (page, ms) => page.evaluate((v) => { window.zvSubmitStallMs = v; }, ms);
const nextReady = (page) => page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);

// Next (or Submit) with `match` swallowed: the step shows the stalled call's error in `root`'s
// box, the address stays, and the button is usable again; with the line back it goes on.
async function stalledThenThrough(page, match, root, step, label) {
  const swallow = () => {};
  await page.route(match, swallow);
  await nextReady(page);
  await stallLimit(page, STALL_MS);
  await page.locator(primary).click();
  await page.waitForSelector(errorBox(root), { timeout: 30000 });
  await stallLimit(page, USUAL_MS);
  const shown = await page.locator(errorBox(root)).textContent();
  check(shown === stalledText, `${label}: the step's error: ${shown}`);
  check(await page.evaluate(() => new URLSearchParams(location.search).get('step') ?? '1') === String(step), `${label}: the step stays`);
  check(!(await page.locator(primary).isDisabled()) && (await page.locator(primary + ' .animate-spin').count()) === 0,
    `${label}: the button is usable again`);
  await page.unroute(match, swallow);
}

withPage(base, async (page, log) => {
  await page.context().addCookies([{ name: '__session', value: token, url: base }]);
  const calls = recorder(page);
  const hobbyAccepts = () => calls.filter((c) => c.fn === 'accept' && c.body.startsWith('command[Hobby]')).length;

  await page.goto(base + '/en/post.html');
  await emptyStepOne(page);
  await page.locator('main .space-y-3 input').fill('Chess');
  await page.locator('main .flex-wrap button', { hasText: 'Chess' }).first().click();
  await stalledThenThrough(page, isAccept, '.space-y-6', 1, 'step 1');
  await page.locator(primary).click();
  await waitStep(page, 2);

  await page.locator('main .space-y-7 .flex-wrap.gap-2 > button').first().click();
  await page.locator('main #post-title').fill('Chess in the park');
  await page.locator('main #post-description').fill('Weekly games under the trees.');
  await stalledThenThrough(page, isAccept, '.space-y-7', 2, 'step 2');
  await page.locator(primary).click();
  await waitStep(page, 3);

  await page.locator(step3.address).fill('Berlin');
  await page.locator(step3.rows).first().click();
  await stalledThenThrough(page, isAccept, '.space-y-5', 3, 'step 3');
  await page.locator(primary).click();
  await waitStep(page, 4);

  // A step-2 accept held with the page's usual limit; back on step 1 with the short one, Next
  // waits for it no longer than that and sends no hobby, and once it is answered Next goes on.
  await page.locator(previous).click();
  await waitStep(page, 3);
  await page.locator(previous).click();
  await waitStep(page, 2);
  let release;
  const held = new Promise((r) => { release = r; });
  const hold = async (route) => { await held; await route.continue().catch(() => {}); };
  await page.route(isAccept, hold);
  await nextReady(page);
  await page.locator(primary).click();
  await page.waitForSelector(primary + ' .animate-spin');
  await page.locator(previous).click();
  await waitStep(page, 1);
  const hobbiesBefore = hobbyAccepts();
  await nextReady(page);
  await stallLimit(page, STALL_MS);
  await page.locator(primary).click();
  await page.waitForSelector(errorBox('.space-y-6'), { timeout: 30000 });
  await stallLimit(page, USUAL_MS);
  check(await page.locator(errorBox('.space-y-6')).textContent() === stalledText, 'step 1 waiting for step 2: the error');
  check(hobbyAccepts() === hobbiesBefore, 'no hobby sent while the step-2 accept is out');
  check(!(await page.locator(primary).isDisabled()), 'step 1 waiting for step 2: Next usable again');
  const landed = page.waitForEvent('console', (m) => m.text() === 'accept_describe success');
  release();
  await landed;
  await page.unroute(isAccept, hold);
  await page.locator(primary).click();
  await waitStep(page, 2);
  check(hobbyAccepts() === hobbiesBefore + 1, 'the hobby goes out once the step-2 accept is answered');
  await nextReady(page);
  await page.locator(primary).click();
  await waitStep(page, 3);
  await nextReady(page);
  await page.locator(primary).click();
  await waitStep(page, 4);

  // Submit on a dead line: the submit and the lookup after it both go unanswered.
  const dead = (url) => isFn('submit_without_image')(url) || isFn('get_add_offer_session')(url);
  await stalledThenThrough(page, dead, '.space-y-6', 4, 'step 4');
  await page.locator(primary).click();
  await page.waitForSelector('main h1 >> text=Post submitted for review', { timeout: 30000 });
  check(calls.filter((c) => c.fn === 'get_add_offer_session').length >= 1, 'the session was asked for');

  const pageErrors = log.errors.filter((e) => e.startsWith('page:'));
  check(pageErrors.length === 0, 'no page errors: ' + pageErrors.join('\n'));
  check(log.refused.length === 0, 'nothing beyond the server: ' + log.refused.join('\n'));
  console.log('stalls walk done');
});
