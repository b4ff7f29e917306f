// Step 4 with the files and hands people really have: a file the browser cannot show (a text
// file dropped, an empty file and a TIFF chosen) brings the drop zone back with "Image loading
// failed"; the fitted box of a 16:9 picture shows its four handles inside the frame, and a drag
// from each corner resizes it; on a 390×844 phone a touch 10 px off a handle's centre still
// grabs the handle; Tab reaches the chooser and Enter opens it.
// Argument: the App server's base URL.
'use strict';
const { withPage, check } = require('./browser_rig');

const [base] = process.argv.slice(2);
const { primary, takenOver, step4: { dropBox, fileInput, frame, border, handles, errorBox } } = require('./post_road');

// A PNG drawn in the page, `width`×`height`.
async function picture(page, width, height) {
  const data = await page.evaluate(([w, h]) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d');
    g.fillStyle = '#0891b2';
    g.fillRect(0, 0, w, h);
    g.fillStyle = '#f59e0b';
    g.fillRect(w / 4, h / 4, w / 2, h / 2);
    return c.toDataURL('image/png').split(',')[1];
  }, [width, height]);
  return { name: 'board.png', mimeType: 'image/png', buffer: Buffer.from(data, 'base64') };
}

async function dropFile(page, name, type, text) {
  const transfer = await page.evaluateHandle(([n, t, body]) => {
    const d = new DataTransfer();
    d.items.add(new File([body], n, { type: t }));
    return d;
  }, [name, type, text]);
  await page.dispatchEvent(dropBox, 'drop', { dataTransfer: transfer });
}

const centre = (b) => ({ x: b.x + b.width / 2, y: b.y + b.height / 2 });
const near = (a, b, slack) => Math.abs(a - b) <= slack;

// The box's corner opposite to the handle `i` (nw, ne, sw, se), which a resize keeps.
function opposite(b, i) {
  return { x: i === 0 || i === 2 ? b.x + b.width : b.x, y: i === 0 || i === 1 ? b.y + b.height : b.y };
}

async function withPicture(page, width, height) {
  await page.setInputFiles(fileInput, await picture(page, width, height));
  await page.waitForSelector(border);
  await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 4, handles);
}

withPage(base, async (page, log) => {
  await page.goto(base + '/en/post.html?step=4');
  await page.waitForSelector(dropBox);

  // Files the browser cannot show: removed, the drop zone back, the reason in the step's box.
  // (A minimal little-endian TIFF header: no browser here draws TIFF.)
  const tiff = Buffer.from([0x49, 0x49, 0x2a, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00]);
  const odd = [
    ['a text file dropped', () => dropFile(page, 'notes.txt', 'text/plain', 'Weekly games.')],
    ['an empty file chosen', () => page.setInputFiles(fileInput, { name: 'empty.png', mimeType: 'image/png', buffer: Buffer.alloc(0) })],
    ['a TIFF chosen', () => page.setInputFiles(fileInput, { name: 'scan.tif', mimeType: 'image/tiff', buffer: tiff })],
  ];
  for (const [what, act] of odd) {
    await act();
    await page.waitForSelector(errorBox);
    check(await page.locator(errorBox).textContent() === 'Image loading failed', what + ': ' + await page.locator(errorBox).textContent());
    check(await page.locator(dropBox).count() === 1 && await page.locator(frame).count() === 0, what + ': the drop zone again');
    check(await page.locator('main img').count() === 0, what + ': no broken picture left');
    // A picture that loads takes the message away.
    await withPicture(page, 320, 180);
    check(await page.locator(errorBox).count() === 0, what + ': a good picture clears the box');
    await page.locator(frame + ' > button').click();
    await page.waitForSelector(dropBox);
  }

  // A 16:9 picture: the fitted box leaves every handle whole inside the frame, centred.
  await withPicture(page, 1600, 900);
  const f = await page.locator(frame).boundingBox();
  let b = await page.locator(border).boundingBox();
  check(near(centre(b).x, centre(f).x, 1) && near(centre(b).y, centre(f).y, 1), 'fitted: centred ' + JSON.stringify([b, f]));
  check(Math.abs(b.width * 9 - b.height * 16) <= 16 && b.width > f.width - 60, 'fitted: 16:9 and nearly as wide ' + JSON.stringify([b, f]));
  for (const h of await page.locator(handles).all()) {
    const hb = await h.boundingBox();
    check(hb.x >= f.x + 4 && hb.y >= f.y + 4 && hb.x + hb.width <= f.x + f.width - 4 && hb.y + hb.height <= f.y + f.height - 4,
      'a handle inside the frame ' + JSON.stringify([hb, f]));
    const on = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.className ?? '', [centre(hb).x, centre(hb).y]);
    check(on.includes('-resize'), 'the handle is what lies under its centre: ' + on);
  }
  // A drag from each corner inwards resizes the box; the opposite corner stays.
  for (const [i, sx, sy] of [[0, 1, 1], [1, -1, 1], [2, 1, -1], [3, -1, -1]]) {
    const before = await page.locator(border).boundingBox();
    const at = centre(await page.locator(handles).nth(i).boundingBox());
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.mouse.move(at.x + sx * 80, at.y + sy * 45, { steps: 4 });
    await page.mouse.up();
    const after = await page.locator(border).boundingBox();
    const [o1, o2] = [opposite(before, i), opposite(after, i)];
    check(after.width < before.width - 40 && Math.abs(after.width * 9 - after.height * 16) <= 16,
      `corner ${i}: smaller and 16:9 ` + JSON.stringify([before, after]));
    check(near(o1.x, o2.x, 1.5) && near(o1.y, o2.y, 1.5), `corner ${i}: the opposite corner stays ` + JSON.stringify([o1, o2]));
  }

  // The keyboard: Tab reaches the drop zone, Enter opens the chooser.
  await page.goto(base + '/en/post.html?step=4');
  // Once the bundle has the page (the sign-in lookup enables Submit).
  await takenOver(page);
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);
  let reached = false;
  for (let i = 0; i < 40 && !reached; i++) {
    await page.keyboard.press('Tab');
    reached = await page.evaluate((sel) => document.activeElement === document.querySelector(sel), dropBox);
  }
  check(reached, 'Tab reaches the drop zone');
  // Headless Chromium now and then opens no chooser for the first Enter; a person presses again.
  let chooser = null;
  for (let i = 0; i < 3 && !chooser; i++) {
    const opened = page.waitForEvent('filechooser', { timeout: 3000 }).catch(() => null);
    await page.keyboard.press('Enter');
    chooser = await opened;
  }
  check(chooser, 'Enter opens the chooser');
  await chooser.setFiles(await picture(page, 640, 360));
  await page.waitForSelector(border);

  // A phone: a touch 10 px off the centre of a handle, inside the box, grabs the handle (the
  // box under it would move instead).
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(base + '/en/post.html?step=4');
  await withPicture(page, 1600, 900);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
  const touches = [];
  await page.exposeFunction('zvTouch', (t) => touches.push(t));
  await page.evaluate(() => document.addEventListener('pointerdown', (e) => window.zvTouch(e.pointerType), true));
  for (const [i, ox, oy] of [[0, 10, 0], [3, 0, -10]]) {
    const before = await page.locator(border).boundingBox();
    const hb = await page.locator(handles).nth(i).boundingBox();
    const at = { x: centre(hb).x + ox, y: centre(hb).y + oy };
    const toward = i === 0 ? 1 : -1;
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: at.x, y: at.y }] });
    for (let k = 1; k <= 4; k++)
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: at.x + toward * 12 * k, y: at.y + toward * 7 * k }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    const after = await page.locator(border).boundingBox();
    const [o1, o2] = [opposite(before, i), opposite(after, i)];
    check(after.width < before.width - 20 && near(o1.x, o2.x, 1.5) && near(o1.y, o2.y, 1.5),
      `a touch 10 px off handle ${i} resizes: ` + JSON.stringify([before, after]));
  }
  check(touches.length === 2 && touches.every((t) => t === 'touch'), 'touch pointers: ' + JSON.stringify(touches));

  const pageErrors = log.errors.filter((e) => e.startsWith('page:'));
  check(pageErrors.length === 0, 'no page errors: ' + pageErrors.join('\n'));
  check(log.refused.length === 0, 'nothing beyond the server: ' + log.refused.join('\n'));
  console.log('image files walk done');
});
