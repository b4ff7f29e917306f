// A person on a slow or dropping line at step 4, in Chromium: Submit with a picture held,
// Previous, Next, Back, Forward and Submit again send one submission, and the confirmation shows
// the picture that was stored; a Submit held while the person follows a site link and comes
// back with Back ends on the new page's confirmation when the late answer lands; with a canvas
// that answers PNG for WebP (as WebKit's does), the WebAssembly encoder's first fetch failing
// shows "Canvas conversion failed" and the next Submit goes out; a submit never answered shows
// the step's error and the next Submit goes out; one whose answer is lost after the server
// stored the post confirms; one lost after the cookie expired shows the error; a reload while
// the answer is out shows that post's confirmation; two tabs: A's confirmation shows the title
// B gave, and B's next answer shows the confirmation; a double click sends one; a reload while
// Submit is held leaves a Submit that goes out; the confirmation fits a phone's window.
// Arguments: the App server's base URL, a signed token, the object store's endpoint.
// Prints "object <key>" for each stored picture, in order.
'use strict';
const { withPage, check, recorder } = require('./browser_rig');
const { primary, previous, step4, takenOver, toStepFour } = require('./post_road');
const { gradientPng, imagePart, pngCanvas, storedKeys, storedPicture, isSixteenNine, webpSize } = require('./pictures');

const [base, token, s3] = process.argv.slice(2);
const { fileInput, border, errorBox } = step4;
const apply = 'main .space-y-3 > .justify-between > button';
const preview = 'main img.max-w-none';
const confirmation = 'main h1 >> text=Post submitted for review';
const confirmedPicture = 'main img.object-cover';

const stepIs = (page, step) => page.waitForFunction((s) => new URLSearchParams(location.search).get('step') === s, String(step));
const primaryText = (page) => page.locator(primary).textContent();
const ready = (page) => page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);

// The page shows the confirmation of the post just sent, without "step" in the address.
async function confirmed(page, what) {
  await page.waitForFunction((sel) => document.querySelector('main h1')?.textContent === 'Post submitted for review' ||
    document.querySelector(sel) !== null, step4.errorBox, { timeout: 60000 });
  check(await page.locator(step4.errorBox).count() === 0, what + ': ' + (await page.locator('main').textContent()).slice(0, 200));
  check(await page.evaluate(() => location.pathname + location.search) === '/en/post.html', what + ': the address');
  check(await page.locator('main h2').textContent() === 'Chess in the park', what + ': the card shows the post');
}

// A route that holds each matching call until `release()`; a call whose page is gone fails.
async function hold(page, match) {
  let release;
  const held = new Promise((r) => { release = r; });
  const handler = async (route) => { await held; await route.continue().catch(() => {}); };
  await page.route(match, handler);
  return { release: () => release(), done: () => page.unroute(match, handler) };
}

const isSubmit = (url) => /^\/api\/submit[0-9]*$/.test(url.pathname);
const isSubmitWithoutImage = (url) => /^\/api\/submit_without_image[0-9]*$/.test(url.pathname);

async function choosePicture(page, png) {
  await page.setInputFiles(fileInput, { name: 'photo.png', mimeType: 'image/png', buffer: png });
  await page.waitForSelector(border, { timeout: 60000 });
  await page.locator(apply).click();
  await page.waitForSelector(preview);
}

// The bytes of the picture the confirmation shows.
async function shownPicture(page) {
  const bytes = await page.evaluate(async (sel) => {
    const response = await fetch(document.querySelector(sel).src);
    return [...new Uint8Array(await response.arrayBuffer())];
  }, confirmedPicture);
  return Buffer.from(bytes);
}

withPage(base, async (page, log) => {
  await page.context().addInitScript(pngCanvas);
  const calls = recorder(page);
  const sent = (fn) => calls.filter((c) => c.fn === fn).length;
  await page.context().addCookies([{ name: '__session', value: token, url: base }]);
  const png = await gradientPng(1600, 1200);

  // Submit held; Previous, Next, Back, Forward: every step 4 shows the submission and takes no
  // second one, with or without a picture chosen again.
  await toStepFour(page, base);
  await choosePicture(page, png);
  await ready(page);
  const submit = await hold(page, isSubmit);
  await page.locator(primary).click();
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'Submitting...', primary);
  await page.locator(previous).click();
  await stepIs(page, 3);
  await ready(page);
  await page.locator(primary).click();
  await stepIs(page, 4);
  check(await primaryText(page) === 'Submitting...' && await page.locator(primary).isDisabled(), 'step 4 again: still submitting');
  await choosePicture(page, await gradientPng(1280, 720));
  await page.waitForTimeout(300);
  check(await page.locator(primary).isDisabled(), 'Submit stays off with a new picture applied');
  await page.locator(primary).click({ force: true });
  await page.goBack();
  await stepIs(page, 3);
  await page.goForward();
  await stepIs(page, 4);
  check(await primaryText(page) === 'Submitting...', 'after Back and Forward: still submitting');
  await page.locator(primary).click({ force: true });
  await page.waitForTimeout(300);
  check(sent('submit') === 1, 'one submit request so far: ' + sent('submit'));
  const storedBefore = await storedKeys(s3);
  submit.release();
  await page.waitForSelector(confirmation, { timeout: 60000 });
  await submit.done();
  check(sent('submit') === 1 && sent('submit_without_image') === 0, 'one submission for the post');
  const added = (await storedKeys(s3)).filter((k) => !storedBefore.includes(k));
  check(added.length === 1, 'one stored picture: ' + added);
  const stored = await storedPicture(s3, added[0]);
  const part = imagePart(calls.find((c) => c.fn === 'submit').raw);
  check(stored.body.equals(part.bytes), 'stored as sent');
  check((await shownPicture(page)).equals(stored.body), 'the confirmation shows the stored picture');
  console.log(`object ${added[0]}`);

  // Submit held, a site link away and Back to a new post page at step 4: the late answer
  // ends on that page's confirmation, and the post goes out once.
  await toStepFour(page, base);
  const late = await hold(page, isSubmitWithoutImage);
  await ready(page);
  const answered = page.waitForResponse((r) => isSubmitWithoutImage(new URL(r.url())), { timeout: 60000 });
  await page.locator(primary).click();
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'Submitting...', primary);
  await page.locator('a[href="/en/"]').first().click();
  await page.waitForFunction(() => location.pathname === '/en/');
  await page.goBack();
  await page.waitForFunction(() => location.search === '?step=4' && !!document.querySelector('main .space-y-6 > .border-dashed'));
  // The new page's Submit waits for the last page's submission: the same session's post must
  // not go out twice.
  check(await primaryText(page) === 'Submitting...' && (await page.locator(primary).isDisabled()), 'the new page waits for the submission');
  await page.locator(primary).click({ force: true });
  late.release();
  await answered;
  await confirmed(page, 'the new page after the late answer');
  await late.done();
  check(sent('submit_without_image') === 1, 'one submission for the second post');

  // The encoder's first fetch fails: the step says so, and the next Submit goes out with a
  // WebP from the same page.
  await page.evaluate(() => localStorage.setItem('zvPngCanvas', '1'));
  let wasmFetches = 0;
  const dropFirst = (route) => (wasmFetches++ === 0 ? route.abort() : route.continue());
  await page.route('**/pkg/*.wasm', dropFirst);
  await toStepFour(page, base);
  await choosePicture(page, png);
  await ready(page);
  await page.locator(primary).click();
  await page.waitForSelector(errorBox, { timeout: 60000 });
  check(await page.locator(errorBox).textContent() === 'Canvas conversion failed', 'the step says the conversion failed');
  check(sent('submit') === 1, 'nothing sent after the failed fetch');
  await ready(page);
  await page.locator(primary).click();
  await confirmed(page, 'the second Submit');
  await page.unroute('**/pkg/*.wasm', dropFirst);
  check(wasmFetches === 2, 'the module fetched again: ' + wasmFetches);
  check(sent('submit') === 2, 'the second Submit went out');
  const encoded = imagePart(calls.filter((c) => c.fn === 'submit').at(-1).raw);
  check(encoded.type === 'image/webp' && isSixteenNine(webpSize(encoded.bytes)), 'a 16:9 WebP: ' + webpSize(encoded.bytes));
  check((await shownPicture(page)).equals(encoded.bytes), 'the confirmation shows the sent picture');
  const keys = await storedKeys(s3);
  console.log(`object ${keys.find((k) => !storedBefore.includes(k) && k !== added[0])}`);

  // A submit request never answered (it never reached the server): once nothing moved for
  // the limit, the step says so, and the next Submit publishes the post once.
  const stall = () => page.evaluate(() => { window.zvSubmitStallMs = 1500; });
  await toStepFour(page, base);
  await stall();
  const swallow = () => {};
  await page.route(isSubmitWithoutImage, swallow);
  await ready(page);
  const lookups = sent('get_add_offer_session');
  await page.locator(primary).click();
  await page.waitForSelector(errorBox, { timeout: 60000 });
  check((await page.locator(errorBox).textContent()).startsWith('error reaching server to call server function: '),
    'the step says the submission got no answer: ' + (await page.locator(errorBox).textContent()));
  check(sent('get_add_offer_session') === lookups + 1, 'the session was asked for');
  await page.unroute(isSubmitWithoutImage, swallow);
  const beforeRetry = sent('submit_without_image');
  await ready(page);
  await page.locator(primary).click();
  await confirmed(page, 'the Submit after a request never answered');
  check(sent('submit_without_image') === beforeRetry + 1, 'the retry went out once');

  // The server stored the post, and its answer is lost on the way: no session is left, so the
  // page confirms.
  await toStepFour(page, base);
  await stall();
  const dropAnswer = async (route) => { await route.fetch(); };
  await page.route(isSubmitWithoutImage, dropAnswer);
  await ready(page);
  await page.locator(primary).click();
  await confirmed(page, 'a lost answer after the post went out');
  await page.unroute(isSubmitWithoutImage, dropAnswer);

  // The wizard cookie expires at step 4 (the browser drops it, as it does once Max-Age has
  // passed) and the submission is lost on the way: nothing was published under the page's
  // session, so the step shows its error, and the answers stay on the page.
  await toStepFour(page, base);
  await stall();
  await page.route(isSubmitWithoutImage, swallow);
  const kept = (await page.context().cookies()).filter((c) => c.name !== 'aos');
  await page.context().clearCookies();
  await page.context().addCookies(kept);
  await ready(page);
  const lookupsBefore = sent('get_add_offer_session');
  await page.locator(primary).click();
  await page.waitForSelector(errorBox, { timeout: 60000 });
  check(sent('get_add_offer_session') === lookupsBefore + 1, 'the page asked about its session');
  check(await page.locator(confirmation).count() === 0, 'no confirmation for a post never published');
  check((await page.locator('main').textContent()).includes('Chess in the park'), 'the answers stay on the page');
  await page.unroute(isSubmitWithoutImage, swallow);

  // A reload while the answer is on its way back from a server that published the post: the
  // reloaded page shows that post's confirmation, not an empty step 4.
  await toStepFour(page, base);
  let letAnswer;
  const answerHeld = new Promise((r) => { letAnswer = r; });
  let reachedServer;
  const published = new Promise((r) => { reachedServer = r; });
  const holdAnswer = async (route) => {
    const answer = await route.fetch();
    reachedServer();
    await answerHeld;
    await route.fulfill({ response: answer }).catch(() => {});
  };
  await page.route(isSubmitWithoutImage, holdAnswer);
  await ready(page);
  await page.locator(primary).click();
  await published;
  await page.reload();
  await page.waitForSelector(confirmation, { timeout: 60000 });
  check(await page.locator('main h2').textContent() === 'Chess in the park', 'the reloaded page shows the post that went out');
  letAnswer();
  await page.unroute(isSubmitWithoutImage, holdAnswer);

  // Two tabs of one wizard: B changes the title on step 2 and goes Next; A, on step 4 since
  // before, submits. A's confirmation shows B's title, which the job carries; B's next step
  // answer ends on that post's confirmation.
  await toStepFour(page, base);
  const tabB = await page.context().newPage();
  await tabB.goto(base + '/en/post.html?step=2');
  await takenOver(tabB);
  await tabB.waitForFunction(() => document.querySelector('main #post-title')?.value === 'Chess in the park');
  await tabB.locator('main #post-title').fill('Chess by the lake');
  await tabB.locator(primary).click();
  await tabB.waitForFunction(() => location.search === '?step=3');
  await ready(page);
  await page.locator(primary).click();
  await page.waitForSelector(confirmation, { timeout: 60000 });
  check(await page.locator('main h2').textContent() === 'Chess by the lake', "A's confirmation shows B's title");
  await tabB.locator(previous).click();
  await tabB.waitForFunction(() => location.search === '?step=2');
  await tabB.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  await tabB.locator(primary).click();
  await tabB.waitForSelector(confirmation, { timeout: 60000 });
  check(await tabB.locator('main h2').textContent() === 'Chess by the lake', "B's next answer shows the post that went out");
  await tabB.close();

  // A double click on Submit sends one submission; the confirmation fits a phone's window.
  await toStepFour(page, base);
  await page.setViewportSize({ width: 390, height: 844 });
  await ready(page);
  const beforeDouble = sent('submit_without_image');
  await page.locator(primary).dblclick();
  await confirmed(page, 'a double click');
  check(sent('submit_without_image') === beforeDouble + 1, 'a double click sends once: ' + (sent('submit_without_image') - beforeDouble));
  const fit = await page.evaluate(() => {
    const inside = (e) => { const r = e.getBoundingClientRect(); return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight; };
    const buttons = [...document.querySelectorAll('main button')];
    return {
      buttons: buttons.length,
      inside: [document.querySelector('main h1'), ...buttons].every(inside),
      wide: document.documentElement.scrollWidth > innerWidth,
    };
  });
  check(fit.buttons === 3 && fit.inside && !fit.wide, 'the confirmation fits the phone: ' + JSON.stringify(fit));
  await page.setViewportSize({ width: 1280, height: 900 });

  // A reload while Submit is held: the request never reached the server, so the reloaded page
  // offers Submit, which publishes the post once.
  await toStepFour(page, base);
  const beforeReload = sent('submit_without_image');
  const reloaded = await hold(page, isSubmitWithoutImage);
  await ready(page);
  await page.locator(primary).click();
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'Submitting...', primary);
  await page.reload();
  await takenOver(page);
  await stepIs(page, 4);
  await reloaded.done();
  reloaded.release();
  await ready(page);
  check(await primaryText(page) === 'Submit', 'the reloaded page offers Submit');
  await page.locator(primary).click();
  await confirmed(page, 'the Submit after a reload');
  check(sent('submit_without_image') === beforeReload + 2, 'one held request and one that went out');

  // The page downloads libwebp itself: the browser logs the libwebp download dropped earlier.
  const dropped = 'console: Failed to load resource: net::ERR_FAILED';
  const unexpected = log.errors.filter((e) => !e.includes('webp encoder failed') && !e.includes('image_submit failed') && e !== dropped);
  check(unexpected.length === 0, 'page errors: ' + unexpected.join('\n'));
  check(log.refused.length === 0, 'nothing beyond the server: ' + log.refused.join('\n'));
  console.log('submit walk done');
});
