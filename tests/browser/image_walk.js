// A person on step 4 of the post page: signed out the primary reads "Sign in and submit" and a
// click sends nothing; the drop zone's drag state; signed in, Submit with no hobby chosen leads
// to step 1; the server's codes in the rose box
// (cleared by the next click); a dropped picture and its removal; a 1600×1200 picture chosen, fitted, cropped (moved and resized, always
// 16:9 and inside), applied and submitted as WebP; the confirmation and "Create another post";
// a submission answered after the step was left still confirms; a post without a picture and "My profile", the
// not-found page.
// Arguments: the App server's base URL, a signed token, the object store's endpoint.
// Prints "object <key>" for the stored picture.
'use strict';
const { withPage, check, recorder } = require('./browser_rig');
const { primary, step4, stepOneAndTwo, stepThree } = require('./post_road');
const { canvasPicture, get, webpSize } = require('./pictures');

const [base, token, s3] = process.argv.slice(2);
const { dropBox, fileInput, frame, border, handles, errorBox } = step4;
const toolbar = 'main .space-y-3 > .justify-between';
const preview = 'main img.max-w-none';

const classes = async (page, sel) => (await page.locator(sel).getAttribute('class')).split(' ');
const numbers = (style) => style.match(/-?[0-9.]+(?=%)/g).map(Number);
const fmt = (n) => (Object.is(n, -0) ? '-0' : String(n));

withPage(base, async (page, log) => {
  const calls = recorder(page);
  const submits = () => calls.filter((c) => c.fn === 'submit' || c.fn === 'submit_without_image');

  // Signed out: after the sign-in lookup the primary is enabled, and a click sends nothing.
  await page.goto(base + '/en/post.html?step=4');
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  check(await page.locator(primary).textContent() === 'Sign in and submit', 'the signed-out label');
  await page.locator(primary).click();
  await page.waitForTimeout(500);
  check(submits().length === 0 && await page.locator(errorBox).count() === 0, 'nothing sent, nothing shown');
  check(await page.locator(primary).textContent() === 'Sign in and submit', 'still the signed-out label');

  // A file dragged over the box turns it cyan and changes its first line; leaving undoes it.
  const idle = await classes(page, dropBox);
  await page.dispatchEvent(dropBox, 'dragover', { dataTransfer: await page.evaluateHandle(() => new DataTransfer()) });
  const over = await classes(page, dropBox);
  check(over.includes('border-cyan-500') && over.includes('bg-cyan-50') && over.includes('dark:bg-cyan-950/30') &&
    !over.includes('border-stone-300'), 'dragging classes: ' + over);
  check(await page.locator(dropBox + ' p').first().textContent() === 'Drop image here', 'the drop line');
  check(JSON.stringify(await classes(page, dropBox + ' > div:first-child > span')) === '["text-cyan-500"]', 'the cyan icon');
  await page.dispatchEvent(dropBox, 'dragleave');
  check(JSON.stringify(await classes(page, dropBox)) === JSON.stringify(idle), 'the idle classes again');
  check(await page.locator(dropBox + ' p').first().textContent() === 'Drag & drop an image or click to browse', 'the idle line');
  // A dropped file opens the editor; its X brings the drop zone back.
  const dropped = await page.evaluateHandle(async () => {
    const c = document.createElement('canvas');
    c.width = 320;
    c.height = 180;
    c.getContext('2d').fillRect(0, 0, 320, 180);
    const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
    const transfer = new DataTransfer();
    transfer.items.add(new File([blob], 'dropped.png', { type: 'image/png' }));
    return transfer;
  });
  await page.dispatchEvent(dropBox, 'drop', { dataTransfer: dropped });
  await page.waitForSelector(border);
  // Centred, and shrunk from edge to edge just enough for the handles to lie inside.
  const [fx, fy, fw, fh] = numbers(await page.locator(border).getAttribute('style'));
  check(fw === fh && fw > 80 && fw < 100 && Math.abs(fx - (100 - fw) / 2) < 1e-9 && Math.abs(fy - (100 - fh) / 2) < 1e-9,
    'a 16:9 picture: a centred box with room for the handles ' + [fx, fy, fw, fh]);
  await page.locator(frame + ' > button').click();
  await page.waitForSelector(dropBox);
  check(JSON.stringify(await classes(page, dropBox)) === JSON.stringify(idle), 'the drop zone again, not dragging');
  const chooser = page.waitForEvent('filechooser');
  await page.locator(dropBox).click();
  check(!(await chooser).isMultiple(), 'a click opens the chooser for one file');

  // Signed in; without a wizard session, then with an incomplete one.
  const url = new URL(base);
  await page.context().addCookies([{ name: '__session', value: token, domain: url.hostname, path: '/' }]);
  await page.goto(base + '/en/post.html?step=4');
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  check(await page.locator(primary).textContent() === 'Submit', 'signed in: Submit');
  const before = submits().length;
  await page.locator(primary).click();
  // No hobby chosen: step 1, nothing sent.
  await page.waitForFunction(() => location.search === '?step=1');
  check(submits().length === before, 'no session: nothing sent');
  await page.goto(base + '/en/post.html');
  await page.locator('main .space-y-3 input').fill('Chess');
  await page.locator('main .flex-wrap button', { hasText: 'Chess' }).first().click();
  await page.locator(primary).click();
  await page.waitForFunction(() => location.search === '?step=2');
  await page.goto(base + '/en/post.html?step=4');
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  await page.locator(primary).click();
  await page.waitForSelector(errorBox);
  // The page lacks the describe answer too: sending again cannot mend it.
  check(await page.locator(errorBox).textContent() ===
    'This post has no description yet, so it cannot be submitted. Go back to step 2, “What are you looking for?”, and fill it in.',
    'hobby only: ' + await page.locator(errorBox).textContent());
  check(await page.locator(primary).isDisabled(), 'hobby only: Submit waits for step 2');
  // The next click takes the old text away before anything comes back: a step whose first
  // submit is lost on the line, so Submit stays on.
  await page.goto(base + '/en/post.html?step=4');
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  await page.route('**/api/submit_without_image*', (route) => route.abort(), { times: 1 });
  await page.locator(primary).click();
  await page.waitForSelector(errorBox);
  check(!(await page.locator(primary).isDisabled()), 'a lost submit: Submit again');
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/submit_without_image*', async (route) => { await held; await route.continue(); });
  await page.locator(primary).click();
  check(await page.locator(errorBox).count() === 0, 'the box goes with the click');
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'Submitting...', primary);
  check(await page.locator(primary + ' > span.animate-spin svg').count() === 1 && await page.locator(primary).isDisabled(),
    'busy: spinner, disabled');
  release();
  await page.waitForSelector(errorBox);
  await page.unroute('**/api/submit_without_image*');

  // The whole road with a picture.
  await stepOneAndTwo(page, base);
  await stepThree(page);
  const png = Buffer.from(await page.evaluate(canvasPicture), 'base64');
  await page.setInputFiles(fileInput, { name: 'board.png', mimeType: 'image/png', buffer: png });
  await page.waitForSelector(border);
  check(await page.locator(frame + ' > .z-20 span.text-xs').textContent() === '16:9', 'the badge');
  check(await page.locator(toolbar + ' > p').textContent() === 'Drag to move, corners to resize — locked to 16:9', 'the instruction line');
  check(await page.locator(handles).count() === 4, 'four handles');
  check(await page.locator(toolbar + ' > button').textContent() === 'Apply crop', 'Apply crop');
  check(await page.locator(primary).isDisabled(), 'Submit waits for the applied crop');
  const f = await page.locator(frame + ' > img').boundingBox();
  const sixteenNine = (b) => Math.abs(b.width * 9 - b.height * 16) <= 16;
  const within = (b) => b.x >= f.x - 1 && b.y >= f.y - 1 && b.x + b.width <= f.x + f.width + 1 && b.y + b.height <= f.y + f.height + 1;
  let b = await page.locator(border).boundingBox();
  check(sixteenNine(b) && Math.abs(b.width - (f.width - 24)) <= 1, 'fitted: 12 px short of each side, 16:9 on screen ' + JSON.stringify([b, f]));
  check(Math.abs(b.y + b.height / 2 - (f.y + f.height / 2)) <= 1, 'fitted: centred');
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  await page.mouse.down();
  check((await classes(page, border)).includes('cursor-grabbing'), 'grabbing while moving');
  await page.mouse.move(b.x + b.width / 2 - 300, b.y + b.height / 2 + 400, { steps: 4 });
  await page.mouse.up();
  b = await page.locator(border).boundingBox();
  check(within(b) && Math.abs(b.y + b.height - (f.y + f.height)) <= 1, 'moved down to the edge, still inside ' + JSON.stringify([b, f]));
  const nw = (await page.locator(handles).first().boundingBox());
  await page.mouse.move(nw.x + nw.width / 2, nw.y + nw.height / 2);
  await page.mouse.down();
  await page.mouse.move(nw.x + 250, nw.y + 40, { steps: 4 });
  await page.mouse.up();
  b = await page.locator(border).boundingBox();
  check(sixteenNine(b) && within(b) && b.width < f.width - 200, 'resized from nw: smaller, 16:9, inside ' + JSON.stringify([b, f]));
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2 - 60, b.y + b.height / 2 - 50, { steps: 3 });
  await page.mouse.up();
  b = await page.locator(border).boundingBox();
  check(sixteenNine(b) && within(b), 'moved again ' + JSON.stringify([b, f]));
  const applied = await page.locator(border).getAttribute('style');
  const [x, y, w] = numbers(applied);
  await page.locator(toolbar + ' > button').click();
  await page.waitForSelector(preview);
  const a = 100 / w;
  const want = `position: absolute; width: ${fmt(100 * a)}%; left: ${fmt(-x * a)}%; top: ${fmt((-1.7777777777777777 / (1600 / 1200)) * (a * y))}%;`;
  check(await page.locator(preview).getAttribute('style') === want, 'preview style ' + await page.locator(preview).getAttribute('style') + ' vs ' + want);
  check(await page.locator('main .bg-teal-500\\/90 span.text-xs').textContent() === 'Crop applied', 'Crop applied');
  const cardRows = await page.locator('main .md\\:sticky > div > .space-y-2\\.5 > div').allTextContents();
  check(cardRows.includes('LocationBerlin, Germany') && cardRows.at(-1) === 'ImageAttached', 'the card: ' + JSON.stringify(cardRows));
  await page.locator('main button.underline').click();
  await page.waitForSelector(border);
  check(await page.locator(border).getAttribute('style') === applied, 'Adjust crop keeps the box');
  await page.locator(toolbar + ' > button').click();
  await page.waitForSelector(preview);
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);

  let releaseSubmit;
  const heldSubmit = new Promise((r) => { releaseSubmit = r; });
  await page.route('**/api/submit7*', async (route) => { await heldSubmit; await route.continue(); });
  await page.locator(primary).click();
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'Submitting...', primary);
  check(await page.locator(primary + ' > span.animate-spin').count() === 1, 'the spinner');
  releaseSubmit();
  await page.waitForSelector('main h1 >> text=Post submitted for review');
  await page.unroute('**/api/submit7*');
  const sent = calls.filter((c) => c.fn === 'submit');
  check(sent.length === 1, 'one submit: ' + sent.length);
  const body = sent[0].raw;
  const head = body.indexOf('name="image"');
  const start = body.indexOf('\r\n\r\n', head) + 4;
  check(head > 0 && /Content-Type: image\/webp\r\n/i.test(body.toString('latin1', head, start)), 'the part "image" as image/webp');
  check(body.toString('latin1', start, start + 4) === 'RIFF' && body.toString('latin1', start + 8, start + 12) === 'WEBP', 'WebP bytes');

  check(await page.locator('main img.object-cover').getAttribute('src').then((s) => s.startsWith('blob:')), 'the picture');
  check(await page.locator('main .bg-amber-500\\/95').textContent() === 'Pending review', 'Pending review');
  check(await page.locator('main .text-teal-600').textContent() === 'Chess', 'the hobby');
  check(await page.locator('main h2').textContent() === 'Chess in the park', 'the title');
  check(await page.locator('main p.line-clamp-2').textContent() === 'Weekly games under the trees.', 'the description');
  check(await page.locator('main span.truncate').textContent() === 'Berlin, Germany', 'the address');
  check(await page.evaluate(() => location.search) === '', 'no step in the address');

  const listing = (await get(s3 + '/unverified-offer-images?list-type=2')).body.toString();
  const keys = [...listing.matchAll(/<Key>([^<]+)<\/Key>/g)].map((m) => m[1]);
  check(keys.length === 1, 'one stored picture: ' + listing);
  const object = await get(s3 + '/unverified-offer-images/' + keys[0]);
  const [ow, oh] = webpSize(object.body);
  check(object.body.toString('latin1', 0, 4) === 'RIFF' && Math.abs(16 * oh - 9 * ow) <= 16, `a 16:9 WebP: ${ow}×${oh}`);
  console.log('object ' + keys[0]);

  // Another post: the store is empty and step 1 shows again.
  await page.locator('main button', { hasText: 'Create another post' }).click();
  await page.waitForSelector('main .space-y-3 input');
  check(await page.locator('main .space-y-3 input').inputValue() === '' && await page.locator('main img.object-cover').count() === 0,
    'an empty step 1');
  check(await page.evaluate(() => location.pathname + location.search) === '/en/post.html', 'at step 1');

  // A submission that succeeds after the step was left: the post went out, so the page ends
  // on the confirmation all the same.
  await stepOneAndTwo(page, base);
  await stepThree(page);
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  let late;
  const lateHeld = new Promise((r) => { late = r; });
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname.startsWith('/api/submit_without_image'));
  await page.route('**/api/submit_without_image*', async (route) => { await lateHeld; await route.continue(); });
  await page.locator(primary).click();
  await page.locator('main .pt-2 > button:first-child').click();
  await page.waitForFunction(() => location.search === '?step=3');
  late();
  check((await answered).ok(), 'the late submission went through');
  await page.waitForSelector('main h1 >> text=Post submitted for review');
  check(await page.evaluate(() => location.search) === '', 'the confirmation has no step');
  await page.unroute('**/api/submit_without_image*');

  // Without a picture: submit_without_image, no picture box; "My profile" is not found.
  await stepOneAndTwo(page, base);
  await stepThree(page);
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  await page.locator(primary).click();
  await page.waitForSelector('main h1 >> text=Post submitted for review');
  check(submits().at(-1).fn === 'submit_without_image', 'without a picture');
  check(await page.locator('main img').count() === 0 && await page.locator('main .bg-amber-500\\/95').count() === 0, 'no picture box');
  const profile = page.waitForResponse((r) => new URL(r.url()).pathname === '/en/profile.html');
  await page.locator('main button', { hasText: 'My profile' }).click();
  check((await profile).status() === 404, 'the profile page is not found');

  const pageErrors = log.errors.filter((e) => e.startsWith('page:'));
  check(pageErrors.length === 0, 'no page errors: ' + pageErrors.join('\n'));
  check(log.refused.length === 0, 'nothing beyond the server: ' + log.refused.join('\n'));
  console.log('image walk done');
});
