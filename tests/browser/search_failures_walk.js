// Searches on a dropping line and the steps as a screen reader and the keyboard meet them, in
// one engine (chromium, firefox or webkit), through a loopback proxy that cuts every search
// request while the line is down: the hobby, tag and address searches each say that they
// failed (an alert) and offer no own hobby, no new tag; "Try again" with the line back finds
// and leaves the focus on the search. On the way: the hobby label names its input, the post
// type pills say which is pressed, a refused title is tied to its field, the address input is a
// named combobox whose list the arrow keys walk and Enter chooses from, with a live count, and
// the focus goes to the crop box once the picture loads and on from Apply crop; the map's
// zoom buttons are named in the page's language.
// Arguments: the engine, the App server's base URL. Prints "cut <n>": the searches cut.
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { withEngine } = require('./engines');
const { check, forwardAsSite } = require('./browser_rig');
const { primary, step3, step4 } = require('./post_road');
const { canvasPicture } = require('./pictures');

const [engine, base] = process.argv.slice(2);

const isSearch = (path) => /^\/api\/(search_hobbies|search_user_hobby_tags|search_geo)[0-9]*$/.test(path);

// Everything goes on to the server, but a search while the line is down is cut unanswered,
// and a step answer is refused while `refuse` is set.
function lineProxy(target) {
  const line = { down: false, cut: 0, refuse: null };
  const server = http.createServer((req, res) => {
    const to = new URL(req.url, target);
    if (line.down && isSearch(to.pathname)) {
      line.cut += 1;
      req.resume();
      return res.destroy();
    }
    // The server's refusal of a step answer, with `refuse` as its message.
    if (line.refuse !== null && /^\/api\/accept[0-9]*$/.test(to.pathname)) {
      req.resume();
      res.writeHead(500, { 'content-type': 'text/plain' });
      return res.end(`ServerError|${line.refuse}`);
    }
    forwardAsSite(req, res, to);
  });
  line.listen = () => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}`)));
  return line;
}

const at = (search) => location.search === search;
const enabled = (sel) => !document.querySelector(sel).disabled;
const texts = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent);
const attr = (sel, name) => document.querySelector(sel)?.getAttribute(name) ?? null;
const activeIs = (sel) => document.activeElement === document.querySelector(sel);
const alertIn = (sel) => [...document.querySelectorAll(sel + ' [role=alert]')].map((e) => e.textContent).join('|');
// What runs in the page takes nothing from here: these are whole functions of their arguments.
const alertSays = (sel, want) => [...document.querySelectorAll(sel + ' [role=alert]')].some((e) => e.textContent.includes(want));
const listedText = (sel, want) => [...document.querySelectorAll(sel)].some((e) => e.textContent.includes(want));
const FAILED = 'The search failed';

const apply = 'main .space-y-3 > .justify-between > button';
const adjust = 'main .space-y-3 > button.underline';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-walk-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

const line = lineProxy(base);
withEngine(engine, async (b) => {
  const origin = await line.listen();

  // Step 1: the label names the search; the failed search says so and offers no own hobby.
  await b.goto(origin + '/en/post.html');
  check(await b.evaluate(() => document.querySelector('main label').htmlFor === 'hobby-search' &&
    document.getElementById('hobby-search') === document.querySelector('main .space-y-3 input')), 'the label names the search');
  line.down = true;
  await b.type('#hobby-search', 'Che');
  await b.waitFor(alertSays, 'main .space-y-3', FAILED);
  check(!(await b.evaluate(texts, 'main button')).some((t) => t.includes('Add your own')), 'no own hobby for a failed search');
  line.down = false;
  await b.click('main .space-y-3 button', 'Try again');
  await b.waitFor(listedText, 'main .flex-wrap button', 'Chess');
  check(await b.evaluate(activeIs, '#hobby-search'), 'the focus is back on the search');
  check(await b.evaluate(alertIn, 'main .space-y-3') === '', 'the failure has gone');
  await b.click('main .flex-wrap button', 'Chess');
  await b.waitFor(enabled, primary);
  await b.click(primary);
  await b.waitFor(at, '?step=2');

  // Step 2: the pills are a named group of toggle buttons; an error is tied to its field.
  const pills = 'main [role=group] > button';
  await b.waitForSelector(pills);
  check(await b.evaluate(() => {
    const group = document.querySelector('main [role=group]');
    return document.getElementById(group.getAttribute('aria-labelledby'))?.tagName === 'LABEL';
  }), 'the group is named by its label');
  check((await b.evaluate((sel) => [...document.querySelectorAll(sel)].map((p) => p.getAttribute('aria-pressed')), pills))
    .every((p) => p === 'false'), 'no pill pressed yet');
  await b.click(pills);
  check(await b.evaluate(attr, pills, 'aria-pressed') === 'true', 'the chosen pill is pressed');
  // The tag search fails: no "Create new tag" for that answer; with the line back, the tags.
  const tagInput = 'main .cursor-text > input';
  line.down = true;
  await b.type(tagInput, 'Op');
  await b.waitFor(alertSays, 'main .cursor-text + div', FAILED);
  check(!(await b.evaluate(texts, 'main button')).some((t) => t.includes('Create new tag')), 'no new tag for a failed search');
  line.down = false;
  await b.click('main .cursor-text + div button', 'Try again');
  await b.waitFor(listedText, 'main .max-h-56 > button', 'Opening');
  check(await b.evaluate(activeIs, tagInput), 'the focus is back on the tag input');
  // The server refuses the title: its error is the field's description, invalid and announced.
  await b.type('#post-title', 'Chess in the park');
  await b.type('#post-description', 'Weekly games under the trees.');
  await b.waitFor(enabled, primary);
  line.refuse = 'TitleTooShort';
  await b.click(primary);
  await b.waitForSelector('#post-title-error');
  line.refuse = null;
  check(await b.evaluate(() => {
    const field = document.getElementById('post-title');
    const error = document.getElementById('post-title-error');
    return field.getAttribute('aria-invalid') === 'true' && field.getAttribute('aria-describedby') === 'post-title-error' &&
      error.getAttribute('role') === 'alert' && error.textContent.includes('TitleTooShort');
  }), 'the title error is the field\'s description, invalid and announced');
  await b.type('#post-title', '!');
  await b.waitFor((sel) => document.querySelector(sel).getAttribute('aria-invalid') === null, '#post-title');
  check(await b.evaluate(attr, '#post-title', 'aria-describedby') === null, 'a title typed again is no longer described by the error');
  await b.waitFor(enabled, primary);
  await b.click(primary);
  await b.waitFor(at, '?step=3');

  // Step 3: a named combobox; its search fails, then lists, and the keyboard chooses.
  check(await b.evaluate((sel) => {
    const input = document.querySelector(sel);
    return input.id === 'address-search' && input.getAttribute('role') === 'combobox' &&
      input.getAttribute('aria-expanded') === 'false' && input.getAttribute('aria-label') === 'Address';
  }, step3.address), 'the address input is a named, collapsed combobox');
  line.down = true;
  await b.type(step3.address, 'Berlin');
  await b.waitFor(alertSays, 'main .space-y-5 .relative', FAILED);
  check(await b.evaluate(attr, step3.address, 'aria-expanded') === 'false', 'nothing listed');
  line.down = false;
  await b.click('main .space-y-5 .relative button', 'Try again');
  await b.waitForSelector('#address-suggestions [role=option]');
  check(await b.evaluate(activeIs, step3.address), 'the focus is back on the address');
  const listed = await b.evaluate(texts, '#address-suggestions [role=option]');
  check(await b.evaluate(attr, step3.address, 'aria-expanded') === 'true' &&
    await b.evaluate(attr, step3.address, 'aria-controls') === 'address-suggestions', 'the combobox is expanded over its list');
  // The message formatter wraps the number in Unicode isolation marks.
  await b.waitFor((n) => (document.querySelector('main [role=status]')?.textContent ?? '').replace(/[\u2068\u2069]/g, '')
    .includes(`${n} suggestion`), listed.length);
  await b.press(step3.address, 'ArrowDown');
  await b.waitFor((sel) => document.querySelector(sel).getAttribute('aria-activedescendant') === 'address-option-0', step3.address);
  check(await b.evaluate(attr, '#address-option-0', 'aria-selected') === 'true', 'the first row is the active one');
  await b.press(step3.address, 'Enter');
  await b.waitFor((sel, want) => document.querySelector(sel).value === want, step3.address, listed[0]);
  check(await b.evaluate(attr, step3.address, 'aria-expanded') === 'false', 'the list closed');
  check(await b.evaluate(activeIs, step3.address), 'the focus stays on the address after the choice');
  await b.waitFor(enabled, primary);
  await b.click(primary);
  await b.waitFor(at, '?step=4');

  // Step 4: the focus goes to the crop box once the picture has loaded, then on from Apply crop.
  const file = path.join(work, 'board.png');
  fs.writeFileSync(file, Buffer.from(await b.evaluate(canvasPicture, 1600, 900), 'base64'));
  // The keyboard's way: Tab to the drop zone (whose chooser the walk fills in directly).
  await b.evaluate((sel) => document.querySelector(sel).focus(), step4.dropBox);
  await b.upload(step4.fileInput, file);
  await b.waitForSelector(step4.border);
  await b.waitFor(activeIs, step4.border);
  await b.click(apply);
  await b.waitForSelector(adjust);
  await b.waitFor((sels) => sels.some((sel) => document.activeElement === document.querySelector(sel)), [primary, adjust]);

  // The map's zoom buttons on the Ukrainian page.
  await b.goto(origin + '/uk/post.html?step=3');
  await b.waitFor(() => document.querySelector('.leaflet-control-zoom-in')?.getAttribute('aria-label') === 'Наблизити' &&
    document.querySelector('.leaflet-control-zoom-out')?.getAttribute('title') === 'Віддалити');
  console.log(`cut ${line.cut}`);
});
