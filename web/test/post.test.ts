import assert from "node:assert/strict";
import { test } from "node:test";

import { type DescribeStepProps, accept_describe, describe_start, describe_state } from "../src/post/describe/describe_step";
import { describe_turns } from "../src/post/describe_turns";
import { custom_hobby_rules, hobby_step_state, nothing_found_shown, search_failed_shown } from "../src/post/hobby/hobby_state";
import { type HobbyStepProps, accept_hobby, hobby_step_next } from "../src/post/hobby/hobby_step";
import { progress_segments, step_title_keys } from "../src/post/layout";
import {
  cleared_href,
  parse_step,
  read_island,
  session_answers,
  session_keeping_fns,
  step_href,
  tags_hobby,
  without_catalogue_tags,
} from "../src/post/page";
import { location_accepts } from "../src/post/location/accepts";
import { type LocationStepProps, location_state, location_step_next } from "../src/post/location/location_step";
import { post_types_source } from "../src/post/post_types";
import { LOOKUP_STALL_MS, PageNotice, SUBMIT_STALL_MS, submit_dead_end, settle_failure } from "../src/post/submission";
import type { DescribeDraft, HobbySelection } from "../src/post/types";
import { type PostTypeSummary, type ResolvedLocation, ServerFns, type SubmitOutcome, type UpdateCommand } from "../src/server_fns";
import { ServerFnError } from "../src/server_fns/errors";
import { debug_hobby_choice, debug_str } from "../src/server_fns/debug";
import { nullable, tuple } from "../src/server_fns/decode";
import * as records from "../src/server_fns/records";
import { Cell, lifetime, scope } from "../src/runtime/store";
import { QueryMap } from "../src/runtime/text";
import { all_chunks, message_files } from "../src/shell/all_messages";
import { chunk_for, install_messages, tr } from "../src/shell/messages";
import { FakeRequest } from "./fake_request";

test("the step from the address: a signed 32-bit decimal clamped to 1..4, anything else 1", () => {
  const rows: [query: string, step: number][] = [
    ["", 1],
    ["?step=", 1],
    ["?step=0", 1],
    ["?step=-3", 1],
    ["?step=%2B", 1],
    ["?step=-", 1],
    ["?step=%202", 1],
    ["?step=2%20", 1],
    ["?step=2.0", 1],
    ["?step=2a", 1],
    ["?step=1", 1],
    ["?step=2", 2],
    ["?step=3", 3],
    ["?step=4", 4],
    ["?step=%2B3", 3],
    ["?step=+3", 1],
    ["?step=03", 3],
    ["?step=5", 4],
    ["?step=99", 4],
    ["?step=2147483647", 4],
    ["?step=2147483648", 1],
    ["?step=-2147483648", 1],
    ["?step=-2147483649", 1],
    ["?step=00000000000000000000002", 2],
    ["?step=2&step=3", 3],
    ["?Step=3", 1],
    ["?step=%EF%BC%93", 1],
  ];
  for (const [query, step] of rows) assert.equal(parse_step(QueryMap.parse(query).get("step")), step, query);
});

test("going to a step rewrites only 'step', last; clearing it navigates only when it is there", () => {
  const at = (href: string) => new URL("http://127.0.0.1:3000" + href);
  const go: [from: string, step: number, to: string][] = [
    ["/en/post.html", 2, "/en/post.html?step=2"],
    ["/en/post.html?step=2&a=1&b=2", 3, "/en/post.html?b=2&a=1&step=3"],
    ["/en/post.html?ref=a/b&step=2", 3, "/en/post.html?ref=a%2Fb&step=3"],
    ["/en/post.html?Step=3", 2, "/en/post.html?Step=3&step=2"],
    ["/en/post.html", -1, "/en/post.html?step=%2D1"],
  ];
  for (const [from, step, to] of go) assert.equal(step_href(at(from), step), to, from);
  const clear: [from: string, to: string | null][] = [
    ["/en/post.html?step=4", "/en/post.html"],
    ["/en/post.html?a=1&step=4&b=2", "/en/post.html?a=1&b=2"],
    ["/en/post.html?a=1", null],
  ];
  for (const [from, to] of clear) assert.equal(cleared_href(at(from)), to, from);
});

test("the header follows the step: its texts' row and the active progress segments", () => {
  const rows: [step: number, title: string, active: boolean[]][] = [
    [1, "post-creation-step-1-title", [true, false, false, false]],
    [2, "post-creation-step-2-title", [true, true, false, false]],
    [4, "post-creation-step-4-title", [true, true, true, true]],
    [0, "post-creation-step-1-title", [false, false, false, false]],
    [9, "post-creation-step-4-title", [true, true, true, true]],
  ];
  for (const [step, title, active] of rows) {
    assert.equal(step_title_keys(step)[0], title);
    assert.deepEqual(progress_segments(step).map((s) => s.active), active);
  }
});

test("the custom hobby name counts bytes after White_Space trimming", () => {
  const rows: [name: string, empty: boolean, valid: boolean][] = [
    ["", true, false],
    ["   ", true, false],
    ["\u3000\u0085", true, false],
    ["ab", false, false],
    ["é", false, false],
    [" abc ", false, true],
    ["шк", false, true],
    ["éé", false, true],
    ["\ufeffa", false, true],
  ];
  for (const [name, empty, valid] of rows) assert.deepEqual(custom_hobby_rules(name), { empty, valid }, JSON.stringify(name));
});

test("the debug texts of a hobby choice, as the console lines print them", () => {
  const rows: [choice: Parameters<typeof debug_hobby_choice>[0], text: string][] = [
    [{ HobbyId: "b2c4" }, 'HobbyId(HobbyId("b2c4"))'],
    [{ OwnHobby: { hobby: " Kite \"x\" ", language_code: "en" } }, 'OwnHobby(OwnHobby { hobby: " Kite \\"x\\" ", language_code: "en" })'],
  ];
  for (const [choice, text] of rows) assert.equal(debug_hobby_choice(choice), text);
  assert.equal(debug_str("a\\b\t\r\n\0\u0007\u009fé"), '"a\\\\b\\t\\r\\n\\0\\u{7}\\u{9f}é"');
});

test("the session island reads as the server wrote it; anything unreadable is no session", () => {
  const decode = nullable(tuple(records.stepSession, nullable(records.hobby), nullable(records.resolvedLocation)));
  const own = '[{"hobby":{"OwnHobby":{"hobby":"Kites","language_code":"en"}},"describe":null,"location":null},null,null]';
  assert.deepEqual(read_island(own, decode), [
    { hobby: { OwnHobby: { hobby: "Kites", language_code: "en" } }, describe: null, location: null },
    null,
    null,
  ]);
  const located =
    '[{"hobby":{"HobbyId":"1"},"describe":null,"location":{"coordinates":{"latitude":52.5,"longitude":13.4},"country_code":"de","region":null,"city":"Berlin"}},{"id":"1","name":"Chess"},{"point":{"lat":52.5,"lng":13.4},"address":""}]';
  assert.deepEqual(read_island(located, decode)?.[2], { point: { lat: 52.5, lng: 13.4 }, address: "" });
  for (const bad of ["null", "", "[1,2]", '[{"hobby":"HobbyId"},null,null]', "{"]) assert.equal(read_island(bad, decode), null, bad);
});

test("a locale's chunk carries its own files and exactly the English messages it lacks", () => {
  const english = new Set(message_files.get("en")!.flatMap((t) => [...t.matchAll(/^([a-z][a-z0-9-]*) =/gm)].map((m) => m[1])));
  for (const chunk of all_chunks()) {
    const own = new Set(chunk.own.flatMap((t) => [...t.matchAll(/^([a-z][a-z0-9-]*) =/gm)].map((m) => m[1])));
    const fallback = [...chunk.fallback.matchAll(/^([a-z][a-z0-9-]*) =/gm)].map((m) => m[1]);
    assert.deepEqual(fallback, [...english].filter((k) => !own.has(k)), chunk.lang);
  }
  // A message only English has reaches a Spanish page through the fallback resource alone.
  const files = new Map(message_files);
  files.set("en", [...message_files.get("en")!, "only-english = Only { $n }\n    in English\n"]);
  const es = chunk_for("es", files);
  assert.ok(!es.own.join("").includes("only-english"));
  install_messages({ ...es, lang: "xx" });
  assert.equal(tr("xx", "only-english", { n: 3 }), "Only \u20683\u2069\nin English");
  assert.equal(tr("xx", "no-such-key"), "Unknown localization no-such-key");
});

test("the handed-over session fills the answers: own name as typed, the catalogue hobby only when found", () => {
  const describe = { title_or_parent: { Title: "Park games" }, offer: "Weekly.", post_type_code: "offer", tags: [] };
  const point = { point: { lat: 52.5, lng: -0 }, address: "" };
  const rows: [name: string, session: Parameters<typeof session_answers>[0], want: ReturnType<typeof session_answers>][] = [
    ["none", null, { chosen_hobby: null, post_details: null, chosen_location: null }],
    [
      "own hobby, described",
      [{ hobby: { OwnHobby: { hobby: " Kites ", language_code: "en" } }, describe, location: null }, null, null],
      { chosen_hobby: { Custom: " Kites " }, post_details: describe, chosen_location: null },
    ],
    [
      "catalogue hobby with a point",
      [{ hobby: { HobbyId: "h1" }, describe: null, location: null }, { id: "h1", name: "Chess" }, point],
      { chosen_hobby: { Existing: { id: "h1", name: "Chess" } }, post_details: null, chosen_location: point },
    ],
    [
      "catalogue hobby that is gone",
      [{ hobby: { HobbyId: "h1" }, describe, location: null }, null, null],
      { chosen_hobby: null, post_details: describe, chosen_location: null },
    ],
    // The server stores the texts cleaned as HTML: the form gets them back as typed, so
    // sending them again stores the same text, not "&amp;amp;".
    [
      "stored texts with references",
      [
        {
          hobby: { OwnHobby: { hobby: "Tom &amp; Jerry&nbsp;fans", language_code: "en" } },
          describe: {
            title_or_parent: { Title: "<i>Quiet</i> &amp; chess &quot;club&quot; &lt;3" },
            offer: "a &gt; b &amp;amp; c",
            post_type_code: "offer",
            tags: [{ New: "R&amp;D" }],
          },
          location: null,
        },
        null,
        null,
      ],
      {
        chosen_hobby: { Custom: "Tom & Jerry\u00a0fans" },
        post_details: {
          title_or_parent: { Title: '<i>Quiet</i> & chess "club" <3' },
          offer: "a > b &amp; c",
          post_type_code: "offer",
          tags: [{ New: "R&amp;D" }],
        },
        chosen_location: null,
      },
    ],
  ];
  for (const [name, session, want] of rows) assert.deepEqual(session_answers(session), want, name);
});

test("the describe form starts from the unsent draft, else from the accepted answer, else empty", () => {
  const parent = { id: "p1", title: "Chess club" };
  const draft: DescribeDraft = { series_choice: { Title: "Half typed" }, description: "", selected_post_type: null, tags: [{ New: "x" }] };
  const accepted = { title_or_parent: { ParentPost: parent }, offer: "Games.", post_type_code: "offer", tags: [{ New: "y" }] };
  assert.deepEqual(describe_start(null, null), { series_choice: { Title: "" }, description: "", selected_post_type: null, tags: [] });
  assert.deepEqual(describe_start(draft, accepted), draft);
  const from_answer = describe_start(null, accepted);
  assert.deepEqual(from_answer, { series_choice: { Series: parent }, description: "Games.", selected_post_type: "offer", tags: [{ New: "y" }] });
  // The form's cells get copies: editing them leaves the page's answer as it was.
  assert.notEqual((from_answer.series_choice as { Series: unknown }).Series, parent);
  assert.notEqual(from_answer.tags, accepted.tags);
});

test("another hobby takes the catalogue tags away and keeps the typed ones; the same hobby keeps all", () => {
  const chess = { id: "h1", name: "Chess" };
  // The stored session names the hobby by id, the page by its record: both are one hobby.
  const rows: [a: Parameters<typeof tags_hobby>[0], b: Parameters<typeof tags_hobby>[0], same: boolean][] = [
    [{ HobbyId: "h1" }, { Existing: chess }, true],
    [{ Existing: chess }, { Existing: { id: "h1", name: "Schach" } }, true],
    [{ Existing: chess }, { Existing: { id: "h2", name: "Go" } }, false],
    [{ Existing: chess }, { Custom: "Chess" }, false],
    [{ OwnHobby: { hobby: "Kites", language_code: "en" } }, { Custom: "Kites" }, true],
    [{ Custom: "Kites" }, { Custom: "Kite flying" }, true],
  ];
  for (const [a, b, same] of rows) assert.equal(tags_hobby(a) === tags_hobby(b), same, JSON.stringify([a, b]));
  const opening = { Existing: { id: "t1", name: "Opening" } };
  const answer = { title_or_parent: { Title: "Park games" }, offer: "Weekly.", post_type_code: "offer", tags: [opening, { New: "Blitz" }, opening] };
  assert.deepEqual(without_catalogue_tags(answer), { ...answer, tags: [{ New: "Blitz" }] });
  assert.deepEqual(answer.tags.length, 3, "the answer itself stays as it was");
  const typed_only = { ...answer, tags: [{ New: "Blitz" }] };
  assert.equal(without_catalogue_tags(typed_only), typed_only);
  assert.equal(without_catalogue_tags(null), null);
});

const settled = () => new Promise((r) => setImmediate(r));

// Quiet console.error while `body` runs: the failures the rows make are logged by the page.
async function quietly(body: () => Promise<void>): Promise<void> {
  const console_error = console.error;
  console.error = () => {};
  try {
    await body();
  } finally {
    console.error = console_error;
  }
}

const PARK_GAMES = {
  title_or_parent: { Title: "Park games" },
  offer: "Weekly games.",
  post_type_code: "offer",
  tags: [{ Existing: { id: "t1", name: "Opening" } }],
};

test("on a line that answers nothing, every accept of steps 1-3 ends at the submit's stall limit: the step's error, Next usable", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const stalled_text = `error reaching server to call server function: nothing came from the server for ${SUBMIT_STALL_MS / 1000} s`;
  const i18n = { lang: new Cell("en") };
  // Each step's accept started on `fns`; then whether Next is busy and the error it shows.
  type Watch = () => { busy: boolean; error: string | null };
  const rows: [step: string, start: (fns: ServerFns) => Watch][] = [
    [
      "hobby",
      (fns) => {
        const state = hobby_step_state(i18n, fns);
        const props: HobbyStepProps = { i18n, fns, chosen_hobby: new Cell<HobbySelection | null>(null), describe_turns: describe_turns(), on_next() {} };
        void accept_hobby({ HobbyId: "h1" }, { Existing: { id: "h1", name: "Chess" } }, state, props, lifetime());
        return () => ({ busy: state.accepting.peek(), error: state.hobby_step_error.peek() });
      },
    ],
    [
      "describe",
      (fns) => {
        const s = describe_state(i18n, describe_start(null, null), post_types_source(fns, "en", []));
        const props = { fns, describe_turns: describe_turns(), post_details: new Cell(null), describe_draft: new Cell(null), on_next() {} };
        void accept_describe(PARK_GAMES, s, props as unknown as DescribeStepProps, lifetime());
        return () => ({ busy: s.accepting.peek(), error: s.general_error.peek() });
      },
    ],
    [
      "location",
      (fns) => {
        const berlin: ResolvedLocation = { point: { lat: 52.52, lng: 13.405 }, address: "Berlin" };
        const s = location_state(berlin);
        const accepts = location_accepts(fns, new Cell<ResolvedLocation | null>(null), () => true);
        const props = { i18n, fns, accepts, on_next() {} } as unknown as LocationStepProps;
        location_step_next(s, props, lifetime());
        return () => ({ busy: s.accepting.peek(), error: s.accept_error.peek() });
      },
    ],
  ];
  await quietly(async () => {
    for (const [step, start] of rows) {
      const requests: FakeRequest[] = [];
      const fns = new ServerFns({ request: () => (requests.push(new FakeRequest()), requests.at(-1) as FakeRequest) });
      let watch!: Watch;
      scope(() => (watch = start(fns)));
      await settled();
      assert.equal(requests.length, 1, `${step}: one accept out`);
      t.mock.timers.tick(SUBMIT_STALL_MS - 1);
      await settled();
      assert.deepEqual(watch(), { busy: true, error: null }, `${step}: still waiting`);
      t.mock.timers.tick(1);
      await settled();
      assert.deepEqual(watch(), { busy: false, error: stalled_text }, `${step}: the limit ends it`);
      assert.equal(requests[0]?.aborted, true, `${step}: the exchange is ended`);
    }
  });
});

test("the hobby's accept goes out once the describe accept sent before it is answered, and Next ends if that takes too long", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const stalled_text = `error reaching server to call server function: nothing came from the server for ${SUBMIT_STALL_MS / 1000} s`;
  const rows: [describe: "accepted" | "failed" | "late", hobby_error: string | null][] = [
    ["accepted", null],
    ["failed", null],
    // Still out at the limit: step 1 shows the error and sends no hobby; Next after the answer does.
    ["late", stalled_text],
  ];
  for (const [describe, hobby_error] of rows) {
    const sent: string[] = [];
    let answer_describe!: () => void;
    const fns = {
      accept: (command: object) => {
        const kind = Object.keys(command)[0] as string;
        sent.push(kind);
        if (kind !== "Describe") return Promise.resolve(null);
        return new Promise((resolve, reject) => {
          answer_describe = () => (describe === "failed" ? reject(new ServerFnError("ServerError", "lost")) : resolve(null));
        });
      },
    } as unknown as ServerFns;
    const i18n = { lang: new Cell("en") };
    const turns = describe_turns();
    const chosen_hobby = new Cell<HobbySelection | null>({ Existing: { id: "h1", name: "Chess" } });
    await quietly(async () => {
      const hobby = hobby_step_state(i18n, fns);
      const hobby_props: HobbyStepProps = { i18n, fns, chosen_hobby, describe_turns: turns, on_next() {} };
      hobby.selected_hobby.set({ id: "h2", name: "Football" });
      const hobby_next = () => hobby_step_next(hobby, hobby_props, lifetime());
      scope(() => {
        const post_types = post_types_source(fns, "en", []);
        const state = describe_state(i18n, describe_start(null, null), post_types);
        const describe_props = { fns, describe_turns: turns, post_details: new Cell(null), describe_draft: new Cell(null), on_next() {} };
        void accept_describe(PARK_GAMES, state, describe_props as unknown as DescribeStepProps, lifetime());
        hobby_next();
      });
      await settled();
      assert.deepEqual(sent, ["Describe"], "the hobby waits");
      if (describe === "late") {
        t.mock.timers.tick(SUBMIT_STALL_MS);
        await settled();
        assert.deepEqual(sent, ["Describe"], "no hobby while the describe accept is out");
        assert.deepEqual([hobby.accepting.peek(), hobby.hobby_step_error.peek()], [false, hobby_error], "Next ends with the error");
        answer_describe();
        await settled();
        scope(hobby_next);
      } else {
        answer_describe();
      }
      await settled();
      assert.deepEqual(sent, ["Describe", "Hobby"], `then goes out (describe ${describe})`);
      assert.deepEqual(chosen_hobby.peek(), { Existing: { id: "h2", name: "Football" } });
      assert.equal(hobby.hobby_step_error.peek(), null);
    });
  }
});

test("after a submit that stalled, the session lookup on the same line ends at its own short limit", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const stalled = new ServerFnError("Request", "nothing came from the server for 60 s");
  // The submit's limit, and when the lookup ends.
  const rows: [submit_ms: number, lookup_ms: number][] = [
    [SUBMIT_STALL_MS, LOOKUP_STALL_MS],
    [4 * SUBMIT_STALL_MS, LOOKUP_STALL_MS],
    [1500, 1500],
  ];
  await quietly(async () => {
    for (const [submit_ms, lookup_ms] of rows) {
      const requests: FakeRequest[] = [];
      const fns = new ServerFns({ request: () => (requests.push(new FakeRequest()), requests.at(-1) as FakeRequest) });
      let outcome: unknown = "pending";
      void settle_failure(stalled, false, fns, submit_ms).then((v) => (outcome = v));
      await settled();
      assert.equal(requests.length, 1, "the session is asked for");
      t.mock.timers.tick(lookup_ms - 1);
      await settled();
      assert.equal(outcome, "pending", `${submit_ms}: before its limit`);
      t.mock.timers.tick(1);
      await settled();
      assert.deepEqual(outcome, { published: null, error: stalled.display, doubtful: true }, `${submit_ms}: the submit's error, in doubt`);
    }
  });
});

test("nothing-found is said only by the answer for what stands in the box, and never by a failed search", () => {
  const base = { text: "Zq", term: "Zq", answered: true, failed: false, suggestions: 0, custom_mode: false };
  const rows: [name: string, change: Partial<typeof base>, nothing_found: boolean, failed: boolean][] = [
    ["the term's empty answer", {}, true, false],
    ["typing ran ahead of the term", { text: "Ch" }, false, false],
    ["the new term's search is on its way", { answered: false }, false, false],
    ["results", { suggestions: 2 }, false, false],
    ["a term below the minimum", { text: "Z", term: "Z" }, false, false],
    ["already typing an own hobby", { custom_mode: true }, false, false],
    ["the search failed", { failed: true }, false, true],
    ["it failed, and typing ran ahead", { failed: true, text: "Zqx" }, false, true],
    ["it failed, and is asked again", { failed: true, answered: false }, false, false],
    ["it failed, then an own hobby", { failed: true, custom_mode: true }, false, false],
  ];
  for (const [name, change, nothing_found, failed] of rows) {
    assert.equal(nothing_found_shown({ ...base, ...change }), nothing_found, name);
    assert.equal(search_failed_shown({ ...base, ...change }), failed, name);
  }
});

test("the post types: the handed-over list asks nothing; else one call at a time, a failure told and asked again", async () => {
  const list: PostTypeSummary[] = [{ code: "offer", name: "Offer" }];
  const calls: string[] = [];
  let fail = true;
  const fns = {
    post_types: (lang: string) => {
      calls.push(lang);
      return fail ? Promise.reject(new ServerFnError("ServerError", "boom")) : Promise.resolve(list);
    },
  } as unknown as ServerFns;
  const handed = post_types_source(fns, "en", list);
  assert.equal(await handed.load(), null);
  assert.deepEqual(calls, []);

  const asked = post_types_source(fns, "uk", null);
  const [a, b] = await Promise.all([asked.load(), asked.load()]);
  assert.deepEqual(calls, ["uk"]);
  assert.equal(a, "error running server function: boom");
  assert.equal(b, a);
  assert.equal(asked.options.peek(), undefined);
  fail = false;
  assert.equal(await asked.load(), null);
  assert.deepEqual(asked.options.peek(), list);
  assert.equal(await asked.load(), null);
  assert.deepEqual(calls, ["uk", "uk"]);
});

// A tab's answers name the post they belong to, and the server's refusals of that post lead
// on in the page's words: the confirmation of a post that went out, a refusal of a session
// the cookie no longer holds, the answers sent again under a new session after it expired,
// and step 1 for a later step of a post with no hobby yet.
test("each answer and submit goes under the page's own session; refusals lead on, never into another post", async () => {
  const describe: UpdateCommand = { Describe: { title_or_parent: { Title: "Park games" }, offer: "Weekly.", post_type_code: "offer", tags: [] } };
  const location: UpdateCommand = { Location: { coordinates: { latitude: 52.5, longitude: 13.4 }, language_code: "en" } };
  const hobby: UpdateCommand = { Hobby: { HobbyId: "h1" } };
  const refused = (code: string) => new ServerFnError("ServerError", code);
  type Row = {
    name: string;
    started: boolean;
    call: UpdateCommand | "submit";
    // The server's answers in turn: an id (or a submit's outcome) or a refusal.
    answers: Array<string | ServerFnError>;
    renews?: boolean;
    missing?: 1 | 2 | 3;  // the first step whose answer the page lacks (none unless said)
    sent: Array<string | undefined>;  // the session ids sent, in turn
    outcome: string;  // the id answered, "submitted", or the notice's key / the error's code
    then: string[];  // what the page was asked to do
  };
  const rows: Row[] = [
    { name: "a later step, under the page's id", started: true, call: describe, answers: ["X"], sent: ["X"], outcome: "X", then: ["id X"] },
    { name: "a post's first answer starts a new session", started: false, call: hobby, answers: ["Z"], sent: ["new"], outcome: "Z", then: ["id Z", "started"] },
    { name: "the hobby changed within the post", started: true, call: hobby, answers: ["X"], sent: ["X"], outcome: "X", then: ["id X", "started"] },
    { name: "a later step with no hobby chosen", started: false, call: location, answers: [], sent: [], outcome: "hobby-step-label", then: ["step 1 Location"] },
    { name: "a submit with no hobby chosen", started: false, call: "submit", answers: [], sent: [], outcome: "hobby-step-label", then: ["step 1"] },
    { name: "the post went out", started: true, call: describe, answers: [refused("Published")], sent: ["X"], outcome: "post-confirmation-already-sent", then: ["take published"] },
    { name: "another tab's post holds the cookie", started: true, call: location, answers: [refused("SessionMoved")], sent: ["X"], outcome: "post-draft-moved", then: [] },
    { name: "a submit under a moved cookie", started: true, call: "submit", answers: [refused("SessionMoved")], sent: ["X"], outcome: "post-draft-moved", then: [] },
    // Another tab published it: the submit answers with that post, as sent earlier.
    { name: "a submit for a post that went out", started: true, call: "submit", answers: [refused("Published")], sent: ["X"], outcome: "earlier X", then: ["asked X"] },
    {
      name: "an expired draft, sent again",
      started: true,
      call: describe,
      answers: [refused("IncorrectData"), "Y"],
      renews: true,
      sent: ["X", "Y"],
      outcome: "Y",
      then: ["renew", "id Y"],
    },
    { name: "an expired draft that cannot be sent again", started: true, call: location, answers: [refused("SessionExpiredOrInvalid")], renews: false, sent: ["X"], outcome: "post-draft-expired", then: ["renew"] },
    { name: "an expired submit, sent again", started: true, call: "submit", answers: [refused("SessionMissing"), "submitted"], renews: true, sent: ["X", "Y"], outcome: "submitted", then: ["renew"] },
    // The hobby step's IncorrectData is about the hobby, not the session.
    { name: "a refused hobby", started: true, call: hobby, answers: [refused("IncorrectData")], sent: ["X"], outcome: "IncorrectData", then: [] },
    // A session that lacks an answer the page holds (a sending again stopped half-way) gets
    // them all again; one lacking what the page lacks too stays refused.
    {
      name: "an incomplete session, the page complete",
      started: true,
      call: "submit",
      answers: [refused("SessionIncomplete"), "submitted"],
      renews: true,
      sent: ["X", "Y"],
      outcome: "submitted",
      then: ["renew"],
    },
    // Sending again cannot mend it: the person is told which step to answer, never the code.
    { name: "an incomplete session, the page lacks the describe answer", started: true, call: "submit", answers: [refused("SessionIncomplete")], missing: 2, sent: ["X"], outcome: "post-draft-no-describe", then: [] },
    { name: "an incomplete session, the page lacks the location", started: true, call: "submit", answers: [refused("SessionIncomplete")], missing: 3, sent: ["X"], outcome: "post-draft-no-location", then: [] },
    { name: "an incomplete session, the page lacks the hobby", started: true, call: "submit", answers: [refused("SessionIncomplete")], missing: 1, sent: ["X"], outcome: "hobby-step-label", then: ["step 1"] },
  ];
  for (const row of rows) {
    let id: string | null = "X";
    let started = row.started;
    const then: string[] = [];
    const sent: Array<string | undefined> = [];
    const answers = [...row.answers];
    const answer = async <T>(make: (text: string) => T): Promise<T> => {
      const next = answers.shift();
      if (next === undefined) throw new Error("nothing more scripted");
      if (next instanceof ServerFnError) throw next;
      return make(next);
    };
    const fns = {
      accept: (_command: UpdateCommand, _options: unknown, named?: string) => {
        sent.push(named);
        return answer((text) => text);
      },
      submit_without_image: (_options: unknown, named?: string) => {
        sent.push(named);
        return answer<SubmitOutcome>((text) => ({ session: { hobby: { HobbyId: text }, describe: null, location: null }, now: true, image: false }));
      },
    } as unknown as ServerFns;
    const kept = session_keeping_fns(fns, {
      id: () => id,
      set_id: (now) => {
        id = now;
        then.push(`id ${now}`);
      },
      started: () => started,
      set_started: (now) => {
        started = now;
        then.push("started");
      },
      take_published: () => then.push("take published"),
      published: async () => {
        then.push(`asked ${id}`);
        return { hobby: { HobbyId: "X" }, describe: null, location: null };
      },
      to_first_step: (command) => then.push(command === null ? "step 1" : `step 1 ${Object.keys(command)[0]}`),
      renew: async () => {
        then.push("renew");
        if (row.renews) id = "Y";
        return row.renews ?? false;
      },
      missing_step: () => row.missing ?? null,
      notice: (key) => new PageNotice(key, `text of ${key}`),
    });
    let outcome: string;
    try {
      if (row.call === "submit") {
        const done = await kept.submit_without_image({});
        outcome = done.now ? "submitted" : `earlier ${"HobbyId" in done.session.hobby ? done.session.hobby.HobbyId : ""}`;
      } else outcome = await kept.accept(row.call, {});
    } catch (e) {
      outcome = e instanceof PageNotice ? e.key : e instanceof ServerFnError ? e.detail : String(e);
      if (e instanceof PageNotice) assert.equal(e.message, `text of ${e.key}`, `${row.name}: shown in the page's words`);
      const dead_end = row.missing === 2 || row.missing === 3 || outcome === "post-draft-moved";
      assert.equal(submit_dead_end(e), dead_end, `${row.name}: Submit left waiting`);
    }
    assert.equal(outcome, row.outcome, row.name);
    assert.deepEqual(sent, row.sent, `${row.name}: ids sent`);
    assert.deepEqual(then, row.then, `${row.name}: what the page did`);
  }
});

// A tab left on an older post asks for its own post's tags; before the page knows its id,
// the cookie's, as before.
test("tag suggestions are asked for the page's own session", async () => {
  const asked: Array<string | undefined> = [];
  const fns = {
    search_user_hobby_tags: async (_fragment: string, _lang: string, _options: unknown, named?: string) => {
      asked.push(named);
      return [];
    },
  } as unknown as ServerFns;
  for (const id of ["X", null]) {
    const kept = session_keeping_fns(fns, {
      id: () => id,
      set_id: () => {},
      started: () => true,
      set_started: () => {},
      take_published: () => {},
      published: async () => null,
      to_first_step: () => {},
      renew: async () => false,
      missing_step: () => null,
      notice: (key) => new PageNotice(key, key),
    });
    await kept.search_user_hobby_tags("op", "en");
  }
  assert.deepEqual(asked, ["X", undefined]);
});
