// The client against the running "App server" (ZV_APP_URL), seeded with the demo data and
// with the geocoding stand-in behind it. Node keeps no cookies, so a small jar plays the
// browser's part for "aos". The step logic sanitises texts as HTML, so the round trips use
// characters that matter to the form encoding but not to HTML.

import assert from "node:assert/strict";
import { test } from "node:test";

import { ServerFnError, ServerFns, paths } from "../../src/server_fns";

const base = process.env.ZV_APP_URL;

interface Sent {
  url: string;
  init: RequestInit;
}

function browser() {
  const jar = new Map<string, string>();
  const sent: Sent[] = [];
  const fetchWithCookies: typeof fetch = async (input, init = {}) => {
    sent.push({ url: String(input), init });
    const headers = new Headers(init.headers);
    if (jar.size > 0) headers.set("cookie", [...jar].map(([k, v]) => `${k}=${v}`).join("; "));
    const response = await fetch(input, { ...init, headers, redirect: "manual" });
    for (const line of response.headers.getSetCookie()) {
      const [pair = ""] = line.split(";");
      const eq = pair.indexOf("=");
      jar.set(pair.slice(0, eq).trim(), pair.slice(eq + 1).trim());
    }
    return response;
  };
  return { fns: new ServerFns({ base, fetch: fetchWithCookies }), jar, sent };
}

async function failure(call: Promise<unknown>): Promise<ServerFnError> {
  try {
    await call;
  } catch (e) {
    assert.ok(e instanceof ServerFnError, String(e));
    return e;
  }
  assert.fail("the call succeeded");
}

test("the wizard's steps travel in the server's form and come back in the session", { skip: !base }, async () => {
  const { fns, jar, sent } = browser();
  assert.equal(await fns.get_user(), null);
  assert.equal(await fns.get_add_offer_session(), null);
  assert.ok(jar.has("aos"));

  assert.deepEqual(await fns.search_hobbies("en", ""), []);
  const chess = (await fns.search_hobbies("en", "Chess")).find((h) => h.name === "Chess");
  assert.ok(chess, "the seeded hobby Chess");
  assert.deepEqual(await fns.get_hobby("en", chess.id), chess);
  assert.equal(await fns.get_hobby("en", "00000000-0000-4000-8000-000000000000"), null);

  assert.equal(
    (await failure(fns.accept({ Hobby: { OwnHobby: { hobby: "ab", language_code: "en" } } }))).display,
    "error running server function: HobbyNameTooShort",
  );
  // Each accepted answer names the session of the cookie.
  assert.equal(await fns.accept({ Hobby: { HobbyId: chess.id } }), jar.get("aos"));
  assert.deepEqual(await fns.get_add_offer_session(), { hobby: { HobbyId: chess.id }, describe: null, location: null });

  const types = await fns.post_types("en");
  assert.ok(types.some((t) => t.code === "offer" && t.name === "I offer"), JSON.stringify(types));

  const describe = {
    title_or_parent: { Title: "Chess clock = 1+1 [wood] 100%" },
    offer: "Hand-made board; ask me % anything — ж",
    post_type_code: "offer",
    tags: [{ New: "wood" }, { New: "a b" }],
  };
  const rejected: [typeof describe.title_or_parent | object, string, string][] = [
    [{ Title: "Hi" }, describe.offer, "TitleTooShort"],
    [describe.title_or_parent, "short", "DescriptionTooShort"],
    [{ ParentPost: { id: "0f8fad5b-d9cb-469f-a165-70867728950e", title: "Earlier" } }, describe.offer, "LoginToContinueSeries"],
  ];
  for (const [title_or_parent, offer, code] of rejected) {
    const error = await failure(fns.accept({ Describe: { ...describe, title_or_parent, offer } as typeof describe }));
    assert.equal(error.display, `error running server function: ${code}`);
    assert.ok(error.display.toLowerCase().includes(code.toLowerCase()));
  }
  assert.equal(await fns.accept({ Describe: describe }), jar.get("aos"));

  assert.equal(
    await fns.accept({ Location: { coordinates: { latitude: 48.1374, longitude: 11.5755 }, language_code: "en" } }),
    jar.get("aos"),
  );
  const found = await fns.get_add_offer_session();
  assert.ok(found !== null && !("Published" in found), JSON.stringify(found));
  const session = found;
  assert.deepEqual(session?.describe, describe);
  assert.deepEqual(session?.location?.coordinates, { latitude: 48.1374, longitude: 11.5755 });
  assert.equal(session?.location?.country_code, "de");

  assert.ok(Array.isArray(await fns.search_user_hobby_tags("wo", "en")));
  assert.equal(
    (await failure(fns.search_parent_listings("ab"))).display,
    "error running server function: Unauthorized",
  );
  assert.deepEqual(await fns.search_parent_listings(" a "), []);

  for (const call of sent) {
    assert.equal(call.init.method, "POST");
    assert.equal(call.init.credentials, "same-origin");
    assert.ok(!(new Headers(call.init.headers).get("accept") ?? "").includes("text/html"));
  }
});

test("places are searched and points read back through the geocoder", { skip: !base }, async () => {
  const { fns } = browser();
  assert.deepEqual(await fns.search_geo("en", ""), []);
  const found = await fns.search_geo("en", "Munich");
  assert.ok(found.length > 0 && found.every((l) => typeof l.point.lat === "number" && typeof l.address === "string"));
  const paris = await fns.reverse_geo("en", 48.8566, 2.3522);
  assert.ok(paris.address.includes("Paris"), paris.address);
});

test("submit carries the picture as a multipart part and both submits need a sign-in", { skip: !base }, async () => {
  const { fns } = browser();
  const png = new Blob([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], { type: "image/png" });
  assert.equal(
    (await failure(fns.submit(png))).display,
    "error running server function: Unsupported image content type: image/png",
  );
  const webp = new Blob([new Uint8Array([0x52, 0x49, 0x46, 0x46])], { type: "image/webp" });
  assert.equal((await failure(fns.submit(webp))).display, "error running server function: Unauthorized");
  assert.equal((await failure(fns.submit_without_image())).display, "error running server function: Unauthorized");
});

test("arguments the server cannot decode and an unreachable server have their own texts", { skip: !base }, async () => {
  const { fns } = browser();
  const unit = (v: unknown) => v as null;
  const cases: [Record<string, string>, string][] = [
    [{}, "error deserializing server function arguments: missing field `command`"],
    [{ command: "Hobby" }, "error deserializing server function arguments: this value can only deserialize to a UnitVariant"],
  ];
  for (const [form, display] of cases) {
    const error = await failure(fns.call(paths.accept, { form }, unit));
    assert.equal(error.kind, "Args");
    assert.equal(error.display, display);
  }
  const closed = new ServerFns({ base: "http://127.0.0.1:9" });
  const error = await failure(closed.get_user());
  assert.equal(error.kind, "Request");
  assert.ok(error.display.startsWith("error reaching server to call server function: "), error.display);
});

test("the built bundle is served at /pkg/hobby.js", { skip: !base || !process.env.ZV_WEB_BUNDLE }, async () => {
  const { readFile } = await import("node:fs/promises");
  const response = await fetch(`${base}/pkg/hobby.js`);
  assert.equal(response.status, 200);
  assert.equal(await response.text(), await readFile(process.env.ZV_WEB_BUNDLE as string, "utf8"));
});
