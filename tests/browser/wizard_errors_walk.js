// A visitor meets the wizard's error lines: two refusals in a row in the describe step, a
// title with "&" that comes back as typed, and in the picture step (signed in) a picture over
// the body limit followed by a GIF.
//   node wizard_errors_walk.js BASE_URL SCREENSHOT_DIR EXPECTED_JSON BIG_PICTURE_PATH TOKEN
// EXPECTED_JSON holds the error lines in the page's language: short_offer, short_title,
// too_large, unsupported.
'use strict';
const path = require('path');
const { withPage, check } = require('./browser_rig');

const [base, shots, expectedJson, bigPicture, token] = process.argv.slice(2);
const expected = JSON.parse(expectedJson);
// The smallest GIF: Chromium shows it, the server refuses its format.
const gif = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');

withPage(base, async (page, log) => {
  const errors = page.locator('#errors-container');
  // The line the container shows after an answer; the container itself must still be there.
  async function errorLine(text, step) {
    await page.waitForFunction(
      (want) => { const e = document.getElementById('errors-container'); return e && e.textContent === want; },
      text, { timeout: 10000 }).catch(() => {});
    check(await errors.count() === 1, `${step}: the error container is gone`);
    const shown = await errors.textContent();
    check(shown === text, `${step}: the error line shows "${shown}" instead of "${text}"`);
  }

  await page.context().addCookies([{ name: '__session', value: token, url: base }]);
  await page.goto(base + '/en/add-offer.html');
  await page.locator('input[name="search"]').pressSequentially('Ch', { delay: 30 });
  await page.locator('[data-result-container] [data-result-row]', { hasText: 'Chess' }).first().click();
  await page.locator('#add-offer-step-content button[type="submit"]').click();

  // Describe: texts long enough for the page, cleaned to nothing by the server.
  const title = page.locator('input#title');
  const offer = page.locator('textarea#offer');
  const next = page.locator('#add-offer-step-content button[type="submit"]');
  await title.waitFor();
  await title.fill('Chess & games');
  await offer.fill('<script>alert(1)</script>');
  await next.click();
  await errorLine(expected.short_offer, 'describe, first refusal');
  await title.fill('<script>alert(2)</script>');
  await offer.fill('Weekly games in the park for every level.');
  await next.click();
  await errorLine(expected.short_title, 'describe, second refusal');
  await page.screenshot({ path: path.join(shots, 'errors-describe.png'), fullPage: true });
  await title.fill('Chess & games');
  await next.click();

  // Back from the location step: the fields show what was typed, not its markup.
  await page.locator('#geo_input').waitFor();
  await page.locator('#add-offer-step-content button[hx-get$="step=step2"]').click();
  await title.waitFor();
  await page.waitForFunction(() => document.getElementById('title').value !== '');
  const shownTitle = await title.inputValue();
  check(shownTitle === 'Chess & games', `describe again: the title field shows "${shownTitle}"`);
  await next.click();

  const place = page.locator('#geo_input');
  await place.waitFor();
  await place.fill('Berlin');
  await page.getByRole('button', { name: 'OK' }).click();
  await page.locator('#coordinatesList [x-data]', { hasText: 'Berlin, Germany' }).first().click();
  await page.locator('#add-offer-step-content button[type="submit"]').click();

  // The picture step, signed in (the token cookie is set; the page's sign-in state is the stand-in's).
  const input = page.locator('#image-upload-input');
  await input.waitFor({ state: 'attached' });
  const accept = await input.getAttribute('accept');
  check(accept === 'image/png, image/jpeg, image/webp', `picture: the chooser offers "${accept}"`);
  await page.evaluate(() => { window.Alpine.store('auth').isSignedIn = true; });
  const publish = page.locator('#add-offer-step-content button[type="submit"]');

  await input.setInputFiles(bigPicture);
  await page.locator('#image-preview-for-crop.cropper-hidden').waitFor({ state: 'attached' });
  await publish.click();
  await errorLine(expected.too_large, 'picture over the limit');

  // The crop of the new picture, not the one before, goes with it.
  await page.evaluate(() => { document.querySelector('input[name="crop_x"]').value = ''; });
  await input.setInputFiles({ name: 'tiny.gif', mimeType: 'image/gif', buffer: gif });
  await page.waitForFunction(() => document.querySelector('input[name="crop_x"]').value !== '');
  await publish.click();
  await errorLine(expected.unsupported, 'GIF after the large picture');
  await page.screenshot({ path: path.join(shots, 'errors-picture.png'), fullPage: true });

  check(log.refused.length === 0, 'requests left the test server: ' + log.refused.join(', '));
  // A refused answer is an error line, not a page error; the browser logs each 422 on its own.
  const pageErrors = log.errors.filter((e) => !/status of 422/.test(e));
  check(pageErrors.length === 0, 'the page reported errors:\n' + pageErrors.join('\n'));
});
