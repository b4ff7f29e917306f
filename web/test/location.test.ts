import assert from "node:assert/strict";
import { test } from "node:test";

import { AcceptOrder, location_accepts } from "../src/post/location/accepts";
import { next_active, suggestions_shown } from "../src/post/location/address_search_input";
import {
  type LocationStepProps,
  location_state,
  nearest_copy,
  same_marker,
  set_location_from_point,
} from "../src/post/location/location_step";
import { Cell, type Lifetime } from "../src/runtime/store";
import { ReverseGeoCache, cache_key, float_bits, resolve_point } from "../src/post/location/resolver";
import { type ResolvedLocation, ServerFnError, type ServerFns } from "../src/server_fns";

test("cache keys: the exact bits of both coordinates and the language text", () => {
  const same: [a: [string, number, number], b: [string, number, number], equal: boolean][] = [
    [["en", 52.52, 13.405], ["en", 52.52, 13.405], true],
    [["en", 0, 13.4], ["en", -0, 13.4], false],
    [["en", 52.5, 0], ["en", 52.5, -0], false],
    [["en", NaN, 1], ["en", NaN, 1], true],
    [["en", 52.52, 13.405], ["es", 52.52, 13.405], false],
    [["en", 1, 2], ["en", 2, 1], false],
    [["en", 0.1 + 0.2, 1], ["en", 0.3, 1], false],
    // The language is the key's tail, so no text can pass for other bits.
    [["e", 1, 2], ["en", 1, 2], false],
  ];
  for (const [a, b, equal] of same) assert.equal(cache_key(...a) === cache_key(...b), equal, `${a} vs ${b}`);
  assert.equal(float_bits(-0), "8000000000000000");
  assert.equal(float_bits(1), "3ff0000000000000");
});

function fake_geo(answers: Array<ResolvedLocation | Error>) {
  const calls: [string, number, number][] = [];
  const fns = {
    reverse_geo: async (lang: string, lat: number, lng: number) => {
      calls.push([lang, lat, lng]);
      const next = answers.shift();
      if (next === undefined || next instanceof Error) throw next ?? new Error("no answer left");
      return next;
    },
  } as unknown as ServerFns;
  return { fns, calls };
}

test("resolve_point asks once per language and point, keeps failures as the point without an address", async () => {
  const berlin: ResolvedLocation = { point: { lat: 52.52, lng: 13.405 }, address: "Berlin, Germany" };
  const { fns, calls } = fake_geo([berlin, new ServerFnError("ServerError", "Timeout"), { ...berlin, address: "Berlín, Alemania" }]);
  const cache = new ReverseGeoCache();
  const errors: string[] = [];
  const console_error = console.error;
  console.error = (line: string) => errors.push(line);
  try {
    assert.deepEqual(await resolve_point(fns, "en", 52.52, 13.405, cache), berlin);
    assert.deepEqual(await resolve_point(fns, "en", 52.52, 13.405, cache), berlin);
    assert.deepEqual(await resolve_point(fns, "en", -0, 10, cache), { point: { lat: -0, lng: 10 }, address: "" });
    assert.deepEqual(errors, ["reverse_geo failed: error running server function: Timeout"]);
    assert.deepEqual(await resolve_point(fns, "en", -0, 10, cache), { point: { lat: -0, lng: 10 }, address: "" });
    assert.equal((await resolve_point(fns, "es", 52.52, 13.405, cache)).address, "Berlín, Alemania");
  } finally {
    console.error = console_error;
  }
  assert.deepEqual(calls, [["en", 52.52, 13.405], ["en", -0, 10], ["es", 52.52, 13.405]]);
  assert.equal(cache.size, 3);
  // Readers get copies: changing one changes nothing stored.
  const got = await resolve_point(fns, "en", 52.52, 13.405, cache);
  got.point.lat = 0;
  assert.equal((await resolve_point(fns, "en", 52.52, 13.405, cache)).point.lat, 52.52);
});

test("the dropdown shows while open, answered, not empty, and the input differs from the chosen address", () => {
  const berlin: ResolvedLocation = { point: { lat: 52.52, lng: 13.405 }, address: "Berlin, Germany" };
  const rows: [open: boolean, list: ResolvedLocation[] | undefined, selected: ResolvedLocation | null, text: string, shown: boolean][] = [
    [true, [berlin], null, "Be", true],
    [false, [berlin], null, "Be", false],
    [true, undefined, null, "Be", false],
    [true, [], null, "Be", false],
    [true, [berlin], berlin, "Berlin, Germany", false],
    [true, [berlin], berlin, "Berlin, Germany ", true],
    [true, [berlin], { ...berlin, address: "" }, "", false],
  ];
  for (const [open, list, selected, text, shown] of rows) assert.equal(suggestions_shown(open, list, selected, text), shown, JSON.stringify([open, list, selected, text]));
});

test("the marker stays put for an equal point: 0 equals -0, a NaN equals nothing", () => {
  assert.equal(same_marker(null, null), true);
  assert.equal(same_marker(null, { lat: 0, lng: 0 }), false);
  assert.equal(same_marker({ lat: 0, lng: 1 }, { lat: -0, lng: 1 }), true);
  assert.equal(same_marker({ lat: 1, lng: 2 }, { lat: 1, lng: 2.0000001 }), false);
  const nan = { lat: NaN, lng: 1 };
  assert.equal(same_marker(nan, nan), false);
});

test("map clicks: the point is chosen at once, and the latest click wins over answers out of order", async () => {
  const held = new Map<number, (l: ResolvedLocation) => void>();
  const fns = {
    reverse_geo: (_lang: string, lat: number, lng: number) =>
      new Promise<ResolvedLocation>((resolve) => held.set(lat, () => resolve({ point: { lat, lng }, address: `at ${lat}` }))),
  } as unknown as ServerFns;
  const props = { i18n: { lang: new Cell("en") }, fns } as unknown as LocationStepProps;
  const life: Lifetime = { alive: () => true, signal: new AbortController().signal };
  const s = location_state(null);
  const a = set_location_from_point(s, props, life, 61.1, 10.1);
  assert.deepEqual(s.selected_location.peek(), { point: { lat: 61.1, lng: 10.1 }, address: "" }, "A at once");
  const b = set_location_from_point(s, props, life, 62.2, 20.2);
  assert.deepEqual(s.marker_position.peek(), { lat: 62.2, lng: 20.2 }, "B at once");
  held.get(62.2)?.({} as ResolvedLocation);
  await b;
  assert.equal(s.selected_location.peek()?.address, "at 62.2", "B's address follows");
  held.get(61.1)?.({} as ResolvedLocation);
  await a;
  assert.equal(s.selected_location.peek()?.address, "at 62.2", "A's late answer changes nothing");
  // Its answer is kept all the same: A again is chosen with its address at once.
  void set_location_from_point(s, props, life, 61.1, 10.1);
  assert.deepEqual(s.selected_location.peek(), { point: { lat: 61.1, lng: 10.1 }, address: "at 61.1" });
  // A place chosen otherwise (an address row) wins over a pending answer too.
  const c = set_location_from_point(s, props, life, 63.3, 30.3);
  const row: ResolvedLocation = { point: { lat: 1, lng: 2 }, address: "Row" };
  s.selected_location.set(row);
  held.get(63.3)?.({} as ResolvedLocation);
  await c;
  assert.equal(s.selected_location.peek(), row);
});

test("the marker's world copy: the one nearest to where the visitor looks", () => {
  const rows: [lng: number, reference: number, want: number][] = [
    [10, 0, 10],
    [10, 370, 370],
    [10, -350, -350],
    [-170, 175, 190],
    [170, -175, -190],
    [179, -1079, -901],
  ];
  for (const [lng, reference, want] of rows) assert.equal(nearest_copy(lng, reference), want, `${lng} near ${reference}`);
});

test("accepts in order: the newest success is stored, an older answer after it has the newest sent again", () => {
  type Step = ["send", string] | ["ok" | "fail", string, { store?: string; resend?: string; current: boolean }] | ["forget"];
  const rows: [name: string, steps: Step[]][] = [
    ["one accept", [["send", "A"], ["ok", "A", { store: "A", current: true }]]],
    ["a failure alone", [["send", "A"], ["fail", "A", { current: false }]]],
    [
      "an older answer after the newer one",
      [["send", "A"], ["send", "B"], ["ok", "B", { store: "B", current: true }], ["ok", "A", { resend: "B", current: false }]],
    ],
    [
      "an older failure after the newer one: its write may have landed",
      [["send", "A"], ["send", "B"], ["ok", "B", { store: "B", current: true }], ["fail", "A", { resend: "B", current: false }]],
    ],
    [
      "an older answer first waits for the newer one",
      [["send", "A"], ["send", "B"], ["ok", "A", { current: false }], ["ok", "B", { store: "B", current: true }]],
    ],
    [
      "the newer one fails: the older success is what the server has",
      [["send", "A"], ["send", "B"], ["ok", "A", { current: false }], ["fail", "B", { store: "A", current: false }]],
    ],
    [
      "the newer one fails after the older one succeeded and was stored",
      [["send", "A"], ["ok", "A", { store: "A", current: true }], ["send", "B"], ["fail", "B", { current: false }]],
    ],
    [
      "an overtaken older answer while a third is on its way: the third decides",
      [
        ["send", "A"], ["send", "B"], ["ok", "B", { store: "B", current: true }], ["send", "C"],
        ["ok", "A", { current: false }], ["ok", "C", { store: "C", current: true, resend: "C" }],
      ],
    ],
    ["a new post forgets what is on its way", [["send", "A"], ["forget"], ["ok", "A", { current: false }], ["send", "C"], ["ok", "C", { store: "C", current: true }]]],
  ];
  for (const [name, steps] of rows) {
    const order = new AcceptOrder<string>();
    const seq = new Map<string, number>();
    for (const step of steps) {
      if (step[0] === "send") seq.set(step[1], order.send());
      else if (step[0] === "forget") order.forget();
      else assert.deepEqual(order.settle(seq.get(step[1]) ?? -1, step[0] === "ok" ? step[1] : undefined), step[2], `${name}: ${step[0]} ${step[1]}`);
    }
  }
});

test("a late step-3 accept leaves the newer point stored and sends it again while the page lives", async () => {
  const held: [lat: number, settle: (ok: boolean) => void][] = [];
  const sent: number[] = [];
  const fns = {
    accept: (command: { Location: { coordinates: { latitude: number } } }) => {
      const lat = command.Location.coordinates.latitude;
      sent.push(lat);
      return new Promise<null>((resolve, reject) => held.push([lat, (ok) => (ok ? resolve(null) : reject(new ServerFnError("ServerError", "down")))]));
    },
  } as unknown as ServerFns;
  const answer = (lat: number, ok = true) => held.find(([l]) => l === lat)?.[1](ok);
  const at = (lat: number): ResolvedLocation => ({ point: { lat, lng: 1 }, address: `at ${lat}` });
  for (const alive of [true, false]) {
    held.length = 0;
    sent.length = 0;
    const stored = new Cell<ResolvedLocation | null>(null);
    const accepts = location_accepts(fns, stored, () => alive);
    const a = accepts.send(at(1), "en");
    const b = accepts.send(at(2), "en");
    answer(2);
    assert.deepEqual(await b, { current: true });
    assert.deepEqual(stored.peek(), at(2));
    answer(1);
    assert.deepEqual(await a, { current: false }, "the late one is not the page's answer");
    assert.deepEqual(stored.peek(), at(2), "and leaves the newer point stored");
    assert.deepEqual(sent, alive ? [1, 2, 2] : [1, 2], alive ? "the newer point is sent again" : "a page that is gone sends nothing");
  }
  const errors: string[] = [];
  const console_error = console.error;
  console.error = (line: string) => errors.push(line);
  try {
    held.length = 0;
    const stored = new Cell<ResolvedLocation | null>(at(0));
    const accepts = location_accepts(fns, stored, () => true);
    const c = accepts.send(at(3), "en");
    answer(3, false);
    assert.deepEqual(await c, { error: "error running server function: down" });
    assert.deepEqual(stored.peek(), at(0), "a failure stores nothing");
    assert.deepEqual(errors, ["accept_location failed: error running server function: down"]);
  } finally {
    console.error = console_error;
  }
});

test("the arrow keys move through the suggestions and wrap round; other keys move nothing", () => {
  const rows: [active: number, count: number, key: string, next: number | null][] = [
    [-1, 3, "ArrowDown", 0],
    [0, 3, "ArrowDown", 1],
    [2, 3, "ArrowDown", 0],
    [-1, 3, "ArrowUp", 2],
    [0, 3, "ArrowUp", 2],
    [2, 3, "ArrowUp", 1],
    [1, 3, "Home", 0],
    [1, 3, "End", 2],
    [5, 3, "ArrowDown", 0],
    [-1, 0, "ArrowDown", null],
    [1, 3, "ArrowLeft", null],
    [1, 3, "a", null],
  ];
  for (const [active, count, key, next] of rows) assert.equal(next_active(active, count, key), next, `${active} of ${count}, ${key}`);
});
