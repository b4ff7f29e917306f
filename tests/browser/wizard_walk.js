// A visitor walks the classic wizard from the hobby to the picture step by clicking and typing;
// each step passes axe-core's WCAG 2.0/2.1 level A rules (its loading indicators are decorative),
// and on a phone the picture step with a picture chosen stays within the screen.
//   node wizard_walk.js BASE_URL SCREENSHOT_DIR TITLE [POST_TYPE_CODE]
'use strict';
const path = require('path');
const { withPage, check } = require('./browser_rig');
const { levelAViolations } = require('./axe');
const { canvasPicture } = require('./pictures');

const [base, shots, title, postType = 'lesson'] = process.argv.slice(2);

withPage(base, async (page, log) => {
  const readable = async (step) => {
    const found = await levelAViolations(page);
    check(found.length === 0, `${step}: ${JSON.stringify(found)}`);
  };
  await page.goto(base + '/en/add-offer.html');
  // Step 1: search a catalogue hobby and pick it.
  const search = page.locator('input[name="search"]');
  await search.click();
  await search.pressSequentially('Ch', { delay: 30 });
  const row = page.locator('[data-result-container] [data-result-row]', { hasText: 'Chess' });
  await row.first().click();
  const next = page.locator('#add-offer-step-content button[type="submit"]');
  await next.waitFor();
  check(await next.isEnabled(), 'step 1: next stays disabled after a hobby was picked');
  await readable('step 1');
  await page.screenshot({ path: path.join(shots, 'step1.png'), fullPage: true });
  await next.click();

  // Step 2: the description.
  const titleInput = page.locator('input#title');
  await titleInput.waitFor();
  await titleInput.fill(title);
  await page.locator('textarea#offer').fill('Weekly games in the park for every level.');
  await page.locator('select#post_type').selectOption(postType);
  await readable('step 2');
  await page.screenshot({ path: path.join(shots, 'step2.png'), fullPage: true });
  await page.locator('#add-offer-step-content button[type="submit"]').click();

  // Step 3: search a place, pick it from the list, then click the map as well.
  const place = page.locator('#geo_input');
  await place.waitFor();
  await page.locator('#map .leaflet-tile-pane').waitFor({ state: 'attached' });
  await place.fill('Berlin');
  await page.getByRole('button', { name: 'OK' }).click();
  const result = page.locator('#coordinatesList [x-data]', { hasText: 'Berlin, Germany' });
  await result.first().click();
  const selected = await page.locator('#selected_location').inputValue();
  check(selected === '52.52,13.405', `step 3: the picked place gives "${selected}"`);
  await page.locator('#map').click({ position: { x: 200, y: 120 } });
  const clicked = await page.locator('#selected_location').inputValue();
  check(/^-?\d+(\.\d+)?,-?\d+(\.\d+)?$/.test(clicked) && clicked !== selected,
    `step 3: a click on the map gives "${clicked}"`);
  await page.locator('.leaflet-marker-icon').first().waitFor();
  await readable('step 3');
  await page.screenshot({ path: path.join(shots, 'step3.png'), fullPage: true });
  await page.locator('#add-offer-step-content button[type="submit"]').click();

  // The picture step.
  await page.locator('#image-upload-input').waitFor({ state: 'attached' });
  await page.getByText('Add an image to your offer').waitFor();
  await readable('step 4');
  await page.screenshot({ path: path.join(shots, 'step4.png'), fullPage: true });

  // On a 390×844 phone with a picture chosen: nothing scrolls sideways, the crop fits the
  // column, and a tap on Publish lands on Publish.
  await page.setViewportSize({ width: 390, height: 844 });
  for (const [width, height] of [[1600, 900], [1200, 1600], [4000, 1000]]) {
    const png = await page.evaluate(`(${canvasPicture})(${width}, ${height})`);
    await page.setInputFiles('#image-upload-input', { name: 'board.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
    // The editor of this picture: its canvas holds the picture's own size.
    await page.waitForFunction((w) => {
      const img = document.querySelector('.cropper-canvas img');
      return img && img.naturalWidth === w && document.querySelector('.cropper-crop-box');
    }, width);
    const phone = await page.evaluate(() => {
      const publish = document.querySelector('#add-offer-step-content button[type="submit"]');
      // A thumb scrolls down to the button, not sideways.
      window.scrollTo(0, window.scrollY + publish.getBoundingClientRect().top - innerHeight / 2);
      const r = publish.getBoundingClientRect();
      const [x, y] = [r.left + r.width / 2, r.top + r.height / 2];
      const hit = x >= 0 && x <= innerWidth && y >= 0 && y <= innerHeight ? document.elementFromPoint(x, y) : null;
      const column = document.querySelector('#image-preview-for-crop').parentElement.parentElement.getBoundingClientRect();
      return {
        wide: document.documentElement.scrollWidth,
        width: innerWidth,
        cropper: document.querySelector('.cropper-container').getBoundingClientRect().width,
        column: column.width,
        centre: [Math.round(x), Math.round(y)],
        tapped: publish.contains(hit),
        hit: hit ? hit.className : null,
      };
    });
    const at = `step 4 on a phone, ${width}×${height}: `;
    check(phone.wide <= phone.width, at + 'nothing sideways ' + JSON.stringify(phone));
    check(phone.cropper <= phone.column + 0.5, at + 'the crop fits its column ' + JSON.stringify(phone));
    check(phone.tapped, at + 'a tap on Publish lands on it ' + JSON.stringify(phone));
  }
  await page.screenshot({ path: path.join(shots, 'step4-phone.png'), fullPage: true });
  console.log('selected ' + clicked);
  check(log.refused.length === 0, 'requests left the test server: ' + log.refused.join(', '));
  check(log.errors.length === 0, 'the page reported errors:\n' + log.errors.join('\n'));
});
