import assert from "node:assert/strict";
import { test } from "node:test";

import { ServerFnError } from "../src/server_fns/errors";
import { encodeArgs, type FormValue } from "../src/server_fns/form";

const uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Each row: the arguments and the body the server's bracket-form decoder reads them from.
const rows: { name: string; args: { [field: string]: FormValue }; body: string }[] = [
  { name: "no arguments", args: {}, body: "" },
  { name: "plain texts in field order", args: { lang: "en", query: "chess" }, body: "lang=en&query=chess" },
  {
    name: "reserved characters, spaces and non-ASCII in values",
    args: { title_fragment: "a&b=c+d %e [f] ж" },
    body: "title_fragment=a%26b%3Dc%2Bd%20%25e%20%5Bf%5D%20%D0%B6",
  },
  { name: "empty text is kept", args: { query: "" }, body: "query=" },
  {
    name: "floats in the shortest form, whole numbers without fraction",
    args: { lang: "en", lat: 48.5, lng: 2 },
    body: "lang=en&lat=48.5&lng=2",
  },
  { name: "small and large floats in exponent form", args: { lat: 1e-7, lng: -1.5e300 }, body: "lat=1e-7&lng=-1.5e%2B300" },
  { name: "non-finite floats as words the server reads", args: { lat: NaN, lng: -Infinity }, body: "lat=NaN&lng=-Infinity" },
  { name: "hobby by id", args: { command: { Hobby: { HobbyId: uuid } } }, body: `command[Hobby][HobbyId]=${uuid}` },
  {
    name: "own hobby",
    args: { command: { Hobby: { OwnHobby: { hobby: "Go (board game)", language_code: "en" } } } },
    body: "command[Hobby][OwnHobby][hobby]=Go%20(board%20game)&command[Hobby][OwnHobby][language_code]=en",
  },
  {
    name: "describe with a parent post and both kinds of tag at five segments",
    args: {
      command: {
        Describe: {
          title_or_parent: { ParentPost: { id: uuid, title: "Part 1" } },
          offer: "text",
          post_type_code: "offer",
          tags: [{ New: "a" }, { Existing: { id: uuid, name: "b" } }],
        },
      },
    },
    body:
      `command[Describe][title_or_parent][ParentPost][id]=${uuid}&command[Describe][title_or_parent][ParentPost][title]=Part%201` +
      "&command[Describe][offer]=text&command[Describe][post_type_code]=offer&command[Describe][tags][0][New]=a" +
      `&command[Describe][tags][1][Existing][id]=${uuid}&command[Describe][tags][1][Existing][name]=b`,
  },
  {
    name: "an empty tag list and absent values send no pair",
    args: { command: { Describe: { title_or_parent: { Title: "T" }, offer: "", post_type_code: "x", tags: [] } }, other: null },
    body: "command[Describe][title_or_parent][Title]=T&command[Describe][offer]=&command[Describe][post_type_code]=x",
  },
  {
    name: "location",
    args: { command: { Location: { coordinates: { latitude: 48.2, longitude: 16.37 }, language_code: "de" } } },
    body: "command[Location][coordinates][latitude]=48.2&command[Location][coordinates][longitude]=16.37&command[Location][language_code]=de",
  },
];

for (const row of rows) {
  test(`encodes ${row.name}`, () => {
    assert.equal(encodeArgs(row.args), row.body);
  });
}

test("a key deeper than the server reads is refused as an argument-encoding error", () => {
  assert.throws(
    () => encodeArgs({ a: { b: { c: { d: { e: { f: { g: "x" } } } } } } }),
    (e: unknown) =>
      e instanceof ServerFnError &&
      e.kind === "Serialization" &&
      e.message === "error serializing server function arguments: key a[b][c][d][e][f] would nest deeper than 5 segments",
  );
  assert.equal(encodeArgs({ a: { b: { c: { d: { e: { f: "x" } } } } } }), "a[b][c][d][e][f]=x");
});
