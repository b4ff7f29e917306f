// A phone's photo (2560×1440) sent on an uplink of 3 KB a second, through a loopback proxy that
// passes what the page sends at that rate: the body takes longer in all than the server's (30 s)
// and the page's (60 s) stall limits, but never stops, so the first Submit publishes it. The
// upload looks finished to the page at once, as the bytes wait in socket buffers.
// Arguments: the App server's base URL, a signed token, the object store's endpoint. Prints
// "picture <bytes>, published after <s> s".
'use strict';
const net = require('net');
const { withPage, check, recorder } = require('./browser_rig');
const { primary, step4, toStepFour } = require('./post_road');
const { photoPng, imagePart, storedKeys, webpSize, isSixteenNine } = require('./pictures');

const [base, token, s3] = process.argv.slice(2);
const apply = 'main .space-y-3 > .justify-between > button';
const preview = 'main img.max-w-none';
const BYTES_PER_SECOND = 3 * 1024;
const TICK_MS = 50;

// Every connection's bytes to the server share one meter while `rate` is set; answers come
// back at once.
function uplinkProxy(target) {
  const line = { rate: null, queue: [] };
  const { hostname, port } = new URL(target);
  const server = net.createServer((client) => {
    const up = net.connect(Number(port), hostname);
    up.pipe(client);
    client.on('data', (chunk) => {
      if (line.rate === null && line.queue.length === 0) return up.write(chunk);
      line.queue.push({ up, client, chunk });
      client.pause();
    });
    client.on('end', () => line.queue.push({ up, client, chunk: null }));
    const close = () => { client.destroy(); up.destroy(); };
    client.on('error', close);
    up.on('error', close);
    up.on('close', close);
  });
  const tick = setInterval(() => {
    let budget = line.rate === null ? Infinity : (line.rate * TICK_MS) / 1000;
    while (budget > 0 && line.queue.length) {
      const head = line.queue[0];
      if (head.chunk === null) {
        head.up.end();
        line.queue.shift();
        continue;
      }
      const n = Math.min(head.chunk.length, Math.ceil(budget));
      head.up.write(head.chunk.subarray(0, n));
      budget -= n;
      head.chunk = head.chunk.subarray(n);
      if (head.chunk.length === 0) {
        line.queue.shift();
        if (!line.queue.some((q) => q.client === head.client)) head.client.resume();
      }
    }
  }, TICK_MS);
  line.listen = () => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}`)));
  line.close = () => { clearInterval(tick); server.close(); };
  return line;
}

const line = uplinkProxy(base);
line.listen().then((origin) => withPage(origin, async (page, log) => {
  const calls = recorder(page);
  await page.context().addCookies([{ name: '__session', value: token, url: origin }]);
  const storedBefore = await storedKeys(s3);

  await toStepFour(page, origin);
  await page.setInputFiles(step4.fileInput, { name: 'photo.png', mimeType: 'image/png', buffer: photoPng(2560, 1440) });
  await page.waitForSelector(step4.border, { timeout: 60000 });
  await page.locator(apply).click();
  await page.waitForSelector(preview);
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, primary);

  line.rate = BYTES_PER_SECOND;
  const started = Date.now();
  await page.locator(primary).click();
  // The step's error box, or the confirmation: whichever the page shows first ends the wait.
  await page.waitForFunction((sel) => document.querySelector('main h1')?.textContent === 'Post submitted for review' ||
    document.querySelector(sel) !== null, step4.errorBox, { timeout: 400000, polling: 500 });
  const seconds = Math.round((Date.now() - started) / 1000);
  line.rate = null;
  const failure = await page.locator(step4.errorBox).count() ? await page.locator(step4.errorBox).textContent() : null;
  check(failure === null, `the first Submit failed after ${seconds} s: ${failure}`);

  const sent = calls.filter((c) => c.fn === 'submit');
  check(sent.length === 1, 'one submit: ' + sent.length);
  const part = imagePart(sent[0].raw);
  check(part && part.type === 'image/webp' && isSixteenNine(webpSize(part.bytes)), 'a 16:9 WebP: ' + (part && part.type));
  console.log(`picture ${part.bytes.length}, published after ${seconds} s`);
  // Longer at this rate than the server's stall limit and the page's own, or the walk shows nothing.
  check(part.bytes.length > 60 * BYTES_PER_SECOND, `a picture that takes more than 60 s: ${part.bytes.length} bytes`);
  const added = (await storedKeys(s3)).filter((k) => !storedBefore.includes(k));
  check(added.length === 1, 'one more stored picture: ' + added);

  const pageErrors = log.errors.filter((e) => e.startsWith('page:'));
  check(pageErrors.length === 0, 'no page errors: ' + pageErrors.join('\n'));
  check(log.refused.length === 0, 'nothing beyond the server: ' + log.refused.join('\n'));
  line.close();
  console.log('weak uplink walk done');
}));
