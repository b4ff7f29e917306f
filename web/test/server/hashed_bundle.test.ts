// The server runs with hashed file names on (SITE_HASH_FILES=true): its pages name the script
// by the hash the build wrote next to the server, and that file is the bundle.

import assert from "node:assert/strict";
import { test } from "node:test";

const base = process.env.ZV_APP_URL;

test("pages load the content-hashed bundle, which the server serves", { skip: !base }, async () => {
  const page = await (await fetch(`${base}/en/`)).text();
  const preload = /<link rel="modulepreload" href="([^"]+)">/.exec(page)?.[1];
  const script = /<script type="module" src="([^"]+)"><\/script>/.exec(page)?.[1];
  assert.match(script ?? "", /^\/pkg\/hobby\.[A-Za-z0-9_-]+\.js$/);
  assert.equal(preload, script);
  const hashed = await fetch(`${base}${script}`);
  assert.equal(hashed.status, 200);
  const plain = await fetch(`${base}/pkg/hobby.js`);
  assert.equal(await hashed.text(), await plain.text());
});

test("a page preloads only its own language's messages, served beside the bundle", { skip: !base }, async () => {
  const page = await (await fetch(`${base}/uk/`)).text();
  const preloads = [...page.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
  assert.deepEqual(preloads.slice(1), ["/pkg/messages/uk.js"]);
  const messages = await fetch(`${base}/pkg/messages/uk.js`);
  assert.equal(messages.status, 200);
  assert.match(await messages.text(), /^export default \{"lang":"uk",/);
});
