import assert from "node:assert/strict";
import { test } from "node:test";

import { DecodeError, decodeJson, list, nullable, text } from "../src/server_fns/decode";
import { hobby, resolvedLocation, rootListingSummary, stepSession } from "../src/server_fns/records";

const uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

const readable: { name: string; body: string; decode: Parameters<typeof decodeJson>[1]; value: unknown }[] = [
  { name: "null display name", body: "null", decode: nullable(text), value: null },
  { name: "display name", body: '"Ann"', decode: nullable(text), value: "Ann" },
  { name: "empty list", body: "[]", decode: list(hobby), value: [] },
  {
    name: "hobbies, extra keys skipped",
    body: '[{"id":"1","name":"Chess","rank":3}]',
    decode: list(hobby),
    value: [{ id: "1", name: "Chess" }],
  },
  { name: "record as an array of its field values", body: '["1","Chess"]', decode: hobby, value: { id: "1", name: "Chess" } },
  {
    name: "resolved location",
    body: '{"point":{"lat":48.5,"lng":2.0},"address":""}',
    decode: resolvedLocation,
    value: { point: { lat: 48.5, lng: 2 }, address: "" },
  },
  {
    name: "UUID in simple, braced and URN forms",
    body: `[{"id":"${uuid.replaceAll("-", "")}","title":"a"},{"id":"{${uuid.toUpperCase()}}","title":"b"},{"id":"urn:uuid:${uuid}","title":"c"}]`,
    decode: list(rootListingSummary),
    value: [
      { id: uuid.replaceAll("-", ""), title: "a" },
      { id: `{${uuid.toUpperCase()}}`, title: "b" },
      { id: `urn:uuid:${uuid}`, title: "c" },
    ],
  },
  {
    name: "session with only the hobby",
    body: '{"hobby":{"HobbyId":"h"},"describe":null,"location":null}',
    decode: stepSession,
    value: { hobby: { HobbyId: "h" }, describe: null, location: null },
  },
  {
    name: "session with absent optionals and absent tags",
    body: '{"hobby":{"OwnHobby":{"hobby":"Go","language_code":"en"}},"describe":{"title_or_parent":{"Title":"T"},"offer":"o","post_type_code":"p"}}',
    decode: stepSession,
    value: {
      hobby: { OwnHobby: { hobby: "Go", language_code: "en" } },
      describe: { title_or_parent: { Title: "T" }, offer: "o", post_type_code: "p", tags: [] },
      location: null,
    },
  },
  {
    name: "full session",
    body:
      `{"hobby":{"HobbyId":"h"},"describe":{"title_or_parent":{"ParentPost":{"id":"${uuid}","title":"P"}},"offer":"o","post_type_code":"p",` +
      `"tags":[{"New":"n"},{"Existing":{"id":"${uuid}","name":"e"}}]},` +
      '"location":{"coordinates":{"latitude":1e-7,"longitude":-3.0},"country_code":"at","region":null,"city":"Wien"}}',
    decode: stepSession,
    value: {
      hobby: { HobbyId: "h" },
      describe: {
        title_or_parent: { ParentPost: { id: uuid, title: "P" } },
        offer: "o",
        post_type_code: "p",
        tags: [{ New: "n" }, { Existing: { id: uuid, name: "e" } }],
      },
      location: { coordinates: { latitude: 1e-7, longitude: -3 }, country_code: "at", region: null, city: "Wien" },
    },
  },
];

for (const row of readable) {
  test(`reads ${row.name}`, () => {
    assert.deepEqual(decodeJson(row.body, row.decode), row.value);
  });
}

const unreadable: { name: string; body: string; decode: Parameters<typeof decodeJson>[1]; message: string }[] = [
  { name: "not JSON", body: "<html>", decode: hobby, message: "at $" },
  { name: "missing field", body: '{"id":"1"}', decode: hobby, message: "missing field `name` at $" },
  { name: "short array", body: '["1"]', decode: hobby, message: "missing field `name` at $" },
  { name: "long array", body: '["1","a","b"]', decode: hobby, message: "expected at most 2 values, got 3 at $" },
  { name: "wrong type", body: '{"id":1,"name":"a"}', decode: hobby, message: "expected a string, got a number at $.id" },
  {
    name: "null where a float is required (the server writes NaN so)",
    body: '{"point":{"lat":null,"lng":2},"address":""}',
    decode: resolvedLocation,
    message: "expected a number, got null at $.point.lat",
  },
  { name: "bare variant name", body: '{"hobby":"HobbyId"}', decode: stepSession, message: "expected one of `HobbyId`, `OwnHobby`, got a string at $.hobby" },
  { name: "unknown variant", body: '{"hobby":{"Hobbies":"x"}}', decode: stepSession, message: "unknown variant `Hobbies` at $.hobby" },
  { name: "two variants", body: '{"hobby":{"HobbyId":"x","OwnHobby":{}}}', decode: stepSession, message: "expected one variant, got 2 keys at $.hobby" },
  { name: "id that is no UUID", body: '[{"id":"12","title":"a"}]', decode: list(rootListingSummary), message: 'not a UUID: "12" at $[0].id' },
  { name: "object where a list is expected", body: "{}", decode: list(hobby), message: "expected an array, got an object at $" },
];

for (const row of unreadable) {
  test(`refuses ${row.name}`, () => {
    assert.throws(
      () => decodeJson(row.body, row.decode),
      (e: unknown) => e instanceof DecodeError && e.message.endsWith(row.message),
    );
  });
}
