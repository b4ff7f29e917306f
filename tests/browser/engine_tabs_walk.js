// Two tabs of one browser across two posts, in one engine (chromium, firefox or webkit): the
// other tab is a frame of the same site, sharing the cookies as a tab does. A publishes post 1
// and starts post 2 with "Create another post", its title typed with markup and an ampersand;
// B, left on post 1's step 4, attaches a picture and submits: B ends on post 1's confirmation,
// which says it had been sent and shows no picture; A's post 2 goes out as typed, its title
// shown as typed.
// Arguments: the engine, the App server's base URL, a signed token.
'use strict';
const { withEngine } = require('./engines');
const { check } = require('./browser_rig');
const { primary, engineStepsOneToThree: fill } = require('./post_road');

const [engine, base, token] = process.argv.slice(2);
const TYPED_TITLE = '<i>Quiet</i> & chess';
const CONFIRMED = 'Post submitted for review';

const enabled = (sel) => !document.querySelector(sel).disabled;

// What a confirmation shows, in the page (`frame`: in the other tab).
function shown(frame) {
  const doc = frame ? document.getElementById('tab-b').contentDocument : document;
  const main = doc.querySelector('main');
  return {
    heading: main.querySelector('h1')?.textContent ?? null,
    title: main.querySelector('h2')?.textContent ?? null,
    earlier: main.textContent.includes('This post had already been sent'),
    pictures: main.querySelectorAll('img.object-cover').length,
    error: main.querySelector('.space-y-6 > .border-rose-200')?.textContent ?? null,
  };
}

// In the other tab: a 16:9 picture drawn there and set on its file input, as a drop does.
async function pictureInFrame() {
  const doc = document.getElementById('tab-b').contentDocument;
  const canvas = doc.createElement('canvas');
  canvas.width = 640;
  canvas.height = 360;
  const g = canvas.getContext('2d');
  g.fillStyle = '#c33';
  g.fillRect(0, 0, 640, 360);
  g.fillStyle = '#33c';
  g.fillRect(320, 0, 320, 360);
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  const input = doc.querySelector('main input[type=file]');
  const files = new (doc.defaultView.DataTransfer)();
  files.items.add(new (doc.defaultView.File)([blob], 'photo.png', { type: 'image/png' }));
  input.files = files.files;
  input.dispatchEvent(new (doc.defaultView.Event)('change', { bubbles: true }));
}

const inFrame = (sel) => !!document.getElementById('tab-b')?.contentDocument?.querySelector(sel);
const frameReady = (sel) => { const e = document.getElementById('tab-b')?.contentDocument?.querySelector(sel); return !!e && !e.disabled; };
const clickInFrame = (sel) => { document.getElementById('tab-b').contentDocument.querySelector(sel).click(); };

withEngine(engine, async (b) => {
  await b.goto(base + '/en/index.html');
  await b.cookie(base, '__session', token);
  await b.goto(base + '/en/post.html');
  await fill(b, 'Chess in the park');

  // B: post 1 at step 4 in another tab of the same browser.
  await b.evaluate(() => {
    const frame = document.createElement('iframe');
    frame.id = 'tab-b';
    frame.style.cssText = 'position:fixed;left:0;top:0;width:1280px;height:900px;visibility:hidden';
    frame.src = '/en/post.html?step=4';
    document.body.append(frame);
  });
  await b.waitFor(inFrame, 'main input[type=file]');

  // A publishes post 1 and starts post 2 up to its step 4.
  await b.click(primary);
  await b.waitFor((want) => document.querySelector('main h1')?.textContent === want, CONFIRMED);
  const first = await b.evaluate(shown, false);
  check(first.title === 'Chess in the park' && !first.earlier, 'A, post 1: ' + JSON.stringify(first));
  await b.click('main button', 'Create another post');
  await b.waitFor(() => location.search === '' && !!document.querySelector('main .space-y-3 input'));
  await fill(b, TYPED_TITLE);

  // B attaches a picture and submits: post 1's confirmation, without a picture.
  await b.evaluate(pictureInFrame);
  await b.waitLong(60000, inFrame, 'main .touch-none > .border-cyan-400');
  await b.evaluate(clickInFrame, 'main .space-y-3 > .justify-between > button');
  await b.waitLong(60000, frameReady, primary);
  await b.evaluate(clickInFrame, primary);
  await b.waitLong(120000, (want) => {
    const main = document.getElementById('tab-b').contentDocument.querySelector('main');
    return main.querySelector('h1')?.textContent === want || !!main.querySelector('.space-y-6 > .border-rose-200');
  }, CONFIRMED);
  const other = await b.evaluate(shown, true);
  check(other.heading === CONFIRMED && other.title === 'Chess in the park' && other.earlier && other.pictures === 0,
    "B: post 1's confirmation, no picture: " + JSON.stringify(other));

  // A's post 2 goes out as typed.
  await b.waitFor(enabled, primary);
  await b.click(primary);
  await b.waitFor((want) => document.querySelector('main h1')?.textContent === want, CONFIRMED);
  const second = await b.evaluate(shown, false);
  check(second.title === TYPED_TITLE && !second.earlier, 'A, post 2: ' + JSON.stringify(second));
  console.log(`${engine} tabs walk done`);
});
