// Step 4 on a dropping line in one engine (chromium, firefox or webkit), signed in, through a
// loopback proxy that can hold a submission or swallow it: Submit held, a site link and Back,
// then the answer: the new page confirms; a submission never answered: the step's error, and
// the next Submit goes out once.
// Arguments: the engine, the App server's base URL, a signed token. Prints "forwarded <n>": how
// many submissions reached the server.
'use strict';
const http = require('http');
const { withEngine } = require('./engines');
const { check, forwardAsSite } = require('./browser_rig');
const { primary, step4, engineStepsOneToThree } = require('./post_road');

const [engine, base, token] = process.argv.slice(2);

const isSubmission = (path) => /^\/api\/submit_without_image[0-9]*$/.test(path);

// Everything goes on to the server, except a submission while `mode` says hold (it waits for
// `release()`) or swallow (it never reaches the server and is never answered).
function lineProxy(target) {
  const line = { mode: 'pass', held: [], forwarded: 0, asked: 0 };
  const server = http.createServer((req, res) => {
    const forward = () => {
      const to = new URL(req.url, target);
      if (isSubmission(to.pathname)) line.forwarded += 1;
      forwardAsSite(req, res, to);
    };
    if (req.url.startsWith('/api/get_add_offer_session')) line.asked += 1;
    if (!isSubmission(req.url)) return forward();
    if (line.mode === 'hold') return line.held.push(forward);
    if (line.mode === 'swallow') return req.resume();
    forward();
  });
  line.release = () => line.held.splice(0).forEach((f) => f());
  line.listen = () => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}`)));
  return line;
}

const enabled = (sel) => !document.querySelector(sel).disabled;
const textIs = (sel, want) => document.querySelector(sel)?.textContent === want;
const at = (search) => location.search === search;
const heading = 'main h1';

async function toStepFour(b, origin) {
  await b.goto(origin + '/en/post.html');
  await engineStepsOneToThree(b, 'Chess in the park');
}

const line = lineProxy(base);
withEngine(engine, async (b) => {
  const origin = await line.listen();
  await b.goto(origin + '/en/index.html');
  await b.cookie(origin, '__session', token);

  // Submit held, a site link away and Back: the new page waits, then confirms the post.
  await toStepFour(b, origin);
  line.mode = 'hold';
  await b.click(primary);
  await b.waitFor(textIs, primary, 'Submitting...');
  await b.click('a[href="/en/"]');
  await b.waitFor(() => location.pathname === '/en/');
  await b.evaluate(() => history.back());
  await b.waitFor(at, '?step=4');
  await b.waitFor(textIs, primary, 'Submitting...');
  check(line.held.length === 1 && line.forwarded === 0, 'one submission held');
  line.mode = 'pass';
  line.release();
  await b.waitFor(textIs, heading, 'Post submitted for review');
  check(await b.evaluate(() => location.pathname + location.search) === '/en/post.html', 'the confirmation without "step"');
  check(await b.evaluate(textIs, 'main h2', 'Chess in the park'), 'the card shows the post');

  // A submission never answered: the step's error, then a Submit that goes out once.
  await toStepFour(b, origin);
  await b.evaluate(() => { window.zvSubmitStallMs = 1500; });
  line.mode = 'swallow';
  const asked = line.asked;
  await b.click(primary);
  await b.waitForSelector(step4.errorBox);
  check((await b.evaluate((sel) => document.querySelector(sel).textContent, step4.errorBox))
    .startsWith('error reaching server to call server function: '), 'the step says there was no answer');
  check(line.asked === asked + 1, 'the session was asked for');
  line.mode = 'pass';
  await b.waitFor(enabled, primary);
  await b.click(primary);
  await b.waitFor(textIs, heading, 'Post submitted for review');
  console.log(`forwarded ${line.forwarded}`);
});
