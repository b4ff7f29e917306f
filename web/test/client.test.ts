import assert from "node:assert/strict";
import { test } from "node:test";

import { ServerFns } from "../src/server_fns/client";
import { ServerFnError } from "../src/server_fns/errors";
import { FakeRequest } from "./fake_request";

const turn = () => new Promise((r) => setImmediate(r));

function watched(stall_ms: number) {
  const request = new FakeRequest();
  const fns = new ServerFns({ request: () => request, fetch: () => Promise.reject(new Error("fetch is not for watched calls")) });
  let outcome = "pending";
  void fns.submit_without_image({ stall_ms }).then(
    (v) => (outcome = `answer ${JSON.stringify(v)}`),
    (e: unknown) => (outcome = e instanceof ServerFnError ? `${e.kind}: ${e.detail}` : `other: ${String(e)}`),
  );
  return { request, outcome: async () => (await turn(), outcome) };
}

test("a watched call fails only once nothing moved for its limit: a slow upload lives, a lost answer does not", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const call = watched(60_000);
  const { request } = call;
  assert.deepEqual(request.opened, ["POST", "/api/submit_without_image7736446014265609810"]);
  assert.equal(request.headers["content-type"], "application/x-www-form-urlencoded");
  assert.equal(request.headers["accept"], "application/json");
  // Each piece of the upload re-arms the limit, however long the whole takes.
  for (let i = 0; i < 5; i++) {
    t.mock.timers.tick(59_000);
    request.upload.onprogress?.();
  }
  t.mock.timers.tick(59_000);
  request.upload.onload?.();
  t.mock.timers.tick(59_999);
  assert.equal(await call.outcome(), "pending");
  assert.equal(request.aborted, false);
  t.mock.timers.tick(1);
  assert.equal(await call.outcome(), "Request: nothing came from the server for 60 s");
  assert.equal(request.aborted, true, "the exchange is ended");
  // An answer after the limit changes nothing.
  request.answer(200, "null");
  assert.equal(await call.outcome(), "Request: nothing came from the server for 60 s");
});

test("a watched call reads its answer as any call does; a broken connection is a Request error", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const rows: Array<[name: string, act: (r: FakeRequest) => void, want: string]> = [
    [
      "stored",
      (r) => r.answer(200, '{"session":{"hobby":{"OwnHobby":{"hobby":"Go","language_code":"en"}},"describe":null,"location":null},"now":true,"image":false}'),
      'answer {"session":{"hobby":{"OwnHobby":{"hobby":"Go","language_code":"en"}},"describe":null,"location":null},"now":true,"image":false}',
    ],
    ["refused", (r) => r.answer(500, "ServerError|SessionMissing"), "ServerError: SessionMissing"],
    ["unreadable", (r) => r.answer(502, "<html>bad gateway</html>"), 'Deserialization: unreadable error answer with status 502: "<html>bad gateway</html>"'],
    ["dropped", (r) => r.onerror?.(), "Request: the connection failed"],
  ];
  for (const [name, act, want] of rows) {
    const call = watched(1000);
    // Bytes of the answer coming in keep it alive too.
    t.mock.timers.tick(900);
    call.request.onprogress?.();
    t.mock.timers.tick(900);
    act(call.request);
    assert.equal(await call.outcome(), want, name);
    t.mock.timers.tick(5000);
    assert.equal(await call.outcome(), want, `${name}: the limit is disarmed`);
  }
});

test("a watched upload tells the bytes sent of its total, and nothing once it has ended", async () => {
  const request = new FakeRequest();
  const fns = new ServerFns({ request: () => request, fetch: () => Promise.reject(new Error("fetch is not for watched calls")) });
  const told: [number, number][] = [];
  const answered = fns.submit(new Blob(["webp"]), { stall_ms: 60_000, on_upload: (sent, total) => told.push([sent, total]) });
  request.upload.onprogress?.({ loaded: 100, total: 400, lengthComputable: true });
  request.upload.onprogress?.({ loaded: 0, total: 0, lengthComputable: false });
  request.upload.onprogress?.();
  request.upload.onprogress?.({ loaded: 400, total: 400, lengthComputable: true });
  request.answer(200, JSON.stringify({ hobby: { HobbyId: "h" }, describe: null, location: null }));
  await answered.catch(() => undefined);
  request.upload.onprogress?.({ loaded: 400, total: 400, lengthComputable: true });
  assert.deepEqual(told, [[100, 400], [400, 400]]);
});

// The page's session id rides with each answer and submit; a call that names none sends
// exactly what it sent before.
test("the page's session id goes with accept, both submits (before the picture) and the tag suggestions", async () => {
  const bodies: Array<string | FormData> = [];
  const fns = new ServerFns({
    fetch: async (_input, init) => {
      bodies.push(init?.body as string | FormData);
      return new Response(bodies.length <= 2 ? '"X"' : '{"session":{"hobby":{"HobbyId":"h"}},"now":true,"image":true}', { status: 200 });
    },
  });
  assert.equal(await fns.accept({ Hobby: { HobbyId: "h" } }), "X");
  await fns.accept({ Hobby: { HobbyId: "h" } }, {}, "new");
  await fns.submit_without_image({}, "X");
  await fns.submit(new Blob(["RIFF"], { type: "image/webp" }), {}, "X");
  await fns.submit_without_image();
  assert.deepEqual(bodies.slice(0, 3), ["command[Hobby][HobbyId]=h", "command[Hobby][HobbyId]=h&session_id=new", "session_id=X"]);
  const multipart = bodies[3] as FormData;
  const names: string[] = [];
  multipart.forEach((_value, name) => names.push(name));
  assert.deepEqual(names, ["session_id", "image"]);
  assert.equal(bodies[4], "");
  bodies.length = 0;
  await fns.search_user_hobby_tags("op", "en", {}, "X").catch(() => undefined);
  await fns.search_user_hobby_tags("op", "en").catch(() => undefined);
  assert.deepEqual(bodies, ["name_fragment=op&language_code=en&session_id=X", "name_fragment=op&language_code=en"]);
});
