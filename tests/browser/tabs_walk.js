// Tabs of one browser across two posts, Back after publishing, and a draft whose cookie
// expired, in Chromium. A publishes post 1 and starts post 2 with "Create another post"; B,
// left on post 1's step 4, attaches a picture and submits; C, left on post 1's step 2, presses
// Next: both end on post 1's confirmation, which says it had been sent and shows no picture,
// and post 2 is A's alone. A's confirmation shows A's picture and the title as typed. Back
// twice from a confirmation, a place chosen and Next lead to step 1 with the place kept; the
// cookie dropped at steps 2, 3 and 4 costs nothing: Next and Submit go on, a reload between
// finds the draft.
// Two tabs submitting one post at once with two pictures: one job, one picture, shown by the
// tab that published it only.
// Arguments: the App server's base URL, a signed token, the object store's endpoint.
// Prints "object <key>" for each stored picture, in order.
'use strict';
const { withPage, check, recorder } = require('./browser_rig');
const { primary, step3, step4, takenOver, emptyStepOne, waitStep, next } = require('./post_road');
const { gradientPng, photoPng, storedKeys, storedPicture } = require('./pictures');

const [base, token, s3] = process.argv.slice(2);
const apply = 'main .space-y-3 > .justify-between > button';
const heading = 'main h1';
const confirmedPicture = 'main img.object-cover';
const sentEarlier = 'This post had already been sent; nothing was sent again.';
const TYPED_TITLE = '<i>Quiet</i> & chess "club"';

const ready = (page) => page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
const mainText = (page) => page.locator('main').textContent();

async function confirmation(page, what) {
  await page.waitForFunction(() => document.querySelector('main h1')?.textContent === 'Post submitted for review' ||
    document.querySelector('main .space-y-6 > .border-rose-200') !== null, null, { timeout: 60000 });
  check(await page.locator(heading).textContent() === 'Post submitted for review',
    what + ': no confirmation: ' + (await mainText(page)).slice(0, 300));
  return {
    title: await page.locator('main h2').textContent(),
    earlier: (await mainText(page)).includes(sentEarlier),
    pictures: await page.locator(confirmedPicture).count(),
  };
}

// Step 1 on the page as it stands, with no hobby chosen: Chess, and Next.
async function chooseChess(page) {
  await page.locator('main .space-y-3 input').fill('Chess');
  await page.locator('main .flex-wrap button', { hasText: 'Chess' }).first().click();
  await next(page, 2);
}

// Step 2's form, not yet sent.
async function describe(page, title) {
  await page.locator('main .space-y-7 .flex-wrap.gap-2 > button').first().click();
  await page.locator('main #post-title').fill(title);
  await page.locator('main #post-description').fill('Weekly games under the trees.');
}

async function hobbyAndDescribe(page, title) {
  await chooseChess(page);
  await describe(page, title);
  await next(page, 3);
}

// Step 1 to step 4 from an empty step 1 on the page as it stands.
async function fillPost(page, title) {
  await emptyStepOne(page);
  await hobbyAndDescribe(page, title);
  await chooseBerlin(page);
  await next(page, 4);
}

async function chooseBerlin(page) {
  await page.locator(step3.address).fill('Berlin');
  await page.locator(step3.rows).first().click();
  await ready(page);
}

async function choosePicture(page, png) {
  await page.setInputFiles(step4.fileInput, { name: 'photo.png', mimeType: 'image/png', buffer: png });
  await page.waitForSelector(step4.border, { timeout: 60000 });
  await page.locator(apply).click();
  await page.waitForSelector('main img.max-w-none');
}

// The browser drops the wizard cookie, as it does once its Max-Age has passed.
async function expireCookie(page) {
  const kept = (await page.context().cookies()).filter((c) => c.name !== 'aos');
  await page.context().clearCookies();
  await page.context().addCookies(kept);
}

withPage(base, async (page, log) => {
  const context = page.context();
  await context.addCookies([{ name: '__session', value: token, url: base }]);
  const calls = recorder(page);
  const png = await gradientPng(1600, 900);

  // Post 1 in tab A; B opens it at step 4, C at step 2.
  await page.goto(base + '/en/post.html');
  await fillPost(page, 'Chess in the park');
  const tabB = await context.newPage();
  await tabB.goto(base + '/en/post.html?step=4');
  await takenOver(tabB);
  const tabC = await context.newPage();
  await tabC.goto(base + '/en/post.html?step=2');
  await takenOver(tabC);
  await tabC.waitForFunction(() => document.querySelector('main #post-title')?.value === 'Chess in the park');

  // A publishes post 1 and starts post 2, up to step 4, with the title as typed.
  await ready(page);
  await page.locator(primary).click();
  const first = await confirmation(page, 'A, post 1');
  check(first.title === 'Chess in the park' && !first.earlier && first.pictures === 0, 'A, post 1: ' + JSON.stringify(first));
  await page.locator('main button', { hasText: 'Create another post' }).click();
  await fillPost(page, TYPED_TITLE);

  // B attaches a picture and submits: post 1's confirmation, as sent earlier, without it.
  await tabB.bringToFront();
  await choosePicture(tabB, png);
  await ready(tabB);
  await tabB.locator(primary).click();
  const b = await confirmation(tabB, 'B');
  check(b.title === 'Chess in the park' && b.earlier && b.pictures === 0, "B: post 1's confirmation, no picture: " + JSON.stringify(b));
  check((await storedKeys(s3)).length === 0, 'B stored no picture');

  // C presses Next on post 1's step 2: the same, and post 2 is not written into.
  await tabC.bringToFront();
  await tabC.locator('main #post-title').fill('Chess by the lake');
  await ready(tabC);
  await tabC.locator(primary).click();
  const c = await confirmation(tabC, 'C');
  check(c.title === 'Chess in the park' && c.earlier, "C: post 1's confirmation: " + JSON.stringify(c));

  // A's post 2 goes out as A typed it, with A's picture, named by its title.
  await page.bringToFront();
  check(await page.locator('main').textContent().then((t) => t.includes(TYPED_TITLE)), "A's summary keeps the title as typed");
  await choosePicture(page, png);
  await ready(page);
  await page.locator(primary).click();
  const a = await confirmation(page, 'A, post 2');
  check(a.title === TYPED_TITLE && !a.earlier && a.pictures === 1, 'A, post 2: ' + JSON.stringify(a));
  check(await page.locator(confirmedPicture).getAttribute('alt') === TYPED_TITLE, "the picture's alt text as typed");
  const keys = await storedKeys(s3);
  check(keys.length === 1, 'one stored picture: ' + keys);
  console.log(`object ${keys[0]}`);
  const named = calls.filter((c2) => c2.fn === 'accept' || c2.fn.startsWith('submit'));
  check(named.every((c2) => c2.fn === 'submit' || c2.body.includes('session_id=')), "A's answers name their session");
  await tabB.close();
  await tabC.close();

  // Back twice from the confirmation opens step 3 of a new post: a place and Next lead to
  // step 1 with the place kept, never to the old post; the new post then goes out.
  await page.goBack();
  await page.goBack();
  await waitStep(page, 3);
  await takenOver(page);
  await chooseBerlin(page);
  await page.locator(primary).click();
  await waitStep(page, 1);
  check(await page.locator(heading).textContent() !== 'Post submitted for review', 'Back and Next: no old confirmation');
  await hobbyAndDescribe(page, 'Chess after Back');
  // The place chosen before step 1 is still chosen: Next goes on without choosing again.
  await next(page, 4);
  await ready(page);
  await page.locator(primary).click();
  const back = await confirmation(page, 'after Back');
  check(back.title === 'Chess after Back' && !back.earlier, 'after Back: ' + JSON.stringify(back));

  // The cookie expires on step 2, on step 3 and on step 4: each Next and the Submit go on with
  // every answer, and a reload finds the draft under the new cookie.
  await page.goto(base + '/en/post.html');
  await emptyStepOne(page);
  await chooseChess(page);
  await describe(page, 'Chess after a long photo');
  await expireCookie(page);
  await next(page, 3);
  await expireCookie(page);
  await chooseBerlin(page);
  await next(page, 4);
  await page.reload();
  await takenOver(page);
  await page.waitForFunction(() => document.querySelector('main').textContent.includes('Chess after a long photo'));
  await expireCookie(page);
  await ready(page);
  await page.locator(primary).click();
  const expired = await confirmation(page, 'after the cookie expired');
  check(expired.title === 'Chess after a long photo' && !expired.earlier, 'after expiry: ' + JSON.stringify(expired));

  // Two tabs on one post submit at once, each with its own picture: one job with one picture;
  // the tab whose submit published it shows that picture, the other none and says it had been
  // sent.
  await page.goto(base + '/en/post.html');
  await fillPost(page, 'Chess at once');
  const twin = await context.newPage();
  await twin.goto(base + '/en/post.html?step=4');
  await takenOver(twin);
  const keysBefore = await storedKeys(s3);
  await choosePicture(page, png);
  await choosePicture(twin, await photoPng(1280, 720));
  let release;
  const held = new Promise((r) => { release = r; });
  let reached = 0;
  const both = new Promise((r) => {
    const holdSubmit = async (route) => {
      reached += 1;
      if (reached === 2) r();
      await held;
      await route.continue().catch(() => {});
    };
    page.route('**/api/submit7*', holdSubmit);
    twin.route('**/api/submit7*', holdSubmit);
  });
  await ready(page);
  await ready(twin);
  await page.locator(primary).click();
  await twin.locator(primary).click();
  await both;
  release();
  const shownA = await confirmation(page, 'at once, A');
  const shownB = await confirmation(twin, 'at once, B');
  const added = (await storedKeys(s3)).filter((k) => !keysBefore.includes(k));
  check(added.length === 1, 'one stored picture for the post: ' + added);
  const [winner, other] = shownA.pictures === 1 ? [page, shownB] : [twin, shownA];
  check(other.pictures === 0 && other.earlier, 'the other tab: no picture, sent earlier: ' + JSON.stringify([shownA, shownB]));
  check(!(shownA.pictures === 1 ? shownA : shownB).earlier, 'the tab that published says nothing of earlier');
  const bytes = await winner.evaluate(async (sel) => [...new Uint8Array(await (await fetch(document.querySelector(sel).src)).arrayBuffer())],
    confirmedPicture);
  check(Buffer.from(bytes).equals((await storedPicture(s3, added[0])).body), 'the picture shown is the one stored');
  console.log(`object ${added[0]}`);
  await twin.close();

  const raw = ['error running server function', 'SessionMissing', 'IncorrectData', 'SessionExpiredOrInvalid', 'SessionMoved', 'Published'];
  check(log.errors.every((e) => !raw.some((r) => e.includes('page: ' + r))), 'page errors: ' + log.errors.join('\n'));
  check(log.refused.length === 0, 'nothing beyond the server: ' + log.refused.join('\n'));
  console.log('tabs walk done');
});
