import assert from "node:assert/strict";
import { test } from "node:test";

import { ServerFns } from "../src/server_fns/client";
import { ServerFnError, display_text, parseErrorBody } from "../src/server_fns/errors";

// Each error body the server can answer and the text the wizard steps show for it.
const rows: [body: string, kind: string, display: string][] = [
  ["ServerError|TitleTooShort", "ServerError", "error running server function: TitleTooShort"],
  ["ServerError|", "ServerError", "error running server function: "],
  ["ServerError|Database error: a|b", "ServerError", "error running server function: Database error: a|b"],
  ["Registration|x", "Registration", "error while trying to register the server function: x"],
  ["Request|x", "Request", "error reaching server to call server function: x"],
  ["Response|x", "Response", "error generating HTTP response: x"],
  ["MiddlewareError|x", "MiddlewareError", "error running middleware: x"],
  ["Deserialization|x", "Deserialization", "error deserializing server function results: x"],
  ["Serialization|x", "Serialization", "error serializing server function arguments: x"],
  ["Args|missing field `command`", "Args", "error deserializing server function arguments: missing field `command`"],
  ["MissingArg|lang", "MissingArg", "missing argument lang"],
  ["WrappedServerFn|own text", "WrappedServerFn", "own text"],
  ["", "Deserialization", 'error deserializing server function results: unreadable error answer with status 500: ""'],
  ["Oops|x", "Deserialization", 'error deserializing server function results: unreadable error answer with status 500: "Oops|x"'],
];

for (const [body, kind, display] of rows) {
  test(`error body ${JSON.stringify(body)}`, () => {
    const error = parseErrorBody(body, 500);
    assert.equal(error.kind, kind);
    assert.equal(error.display, display);
  });
}

test("a step finds its code in the lower-cased display text", () => {
  assert.ok(parseErrorBody("ServerError|HobbyNameTooShort", 500).display.toLowerCase().includes("hobbynametooshort"));
});

test("the client's own failures read as display texts: a 413 answer, and a text it cannot encode", async () => {
  assert.equal(
    parseErrorBody("<html>too large</html>", 413).display,
    "error reaching server to call server function: the request is too large for the server (413 Payload Too Large)",
  );
  let sent = 0;
  const fns = new ServerFns({ fetch: async () => (sent++, new Response("null")) });
  await assert.rejects(fns.search_hobbies("en", "ab\ud800"), (e: unknown) => {
    assert.ok(e instanceof ServerFnError);
    assert.equal(display_text(e), "error serializing server function arguments: a text is not valid Unicode (a lone surrogate)");
    return true;
  });
  assert.equal(sent, 0);
  assert.equal(display_text(new Error("plain")), "plain");
});
