import assert from "node:assert/strict";
import { test } from "node:test";

import { parent_list_state, parent_option_class } from "../src/post/describe/parent_post_dropdown";
import {
  describe_error_target,
  description_problem,
  listed_suggestions,
  long_enough,
  show_create_tag,
  tag_dropdown_visible,
  title_problem,
  with_suggested_tag,
  with_typed_tag,
} from "../src/post/describe/rules";
import type { DescribeTag } from "../src/server_fns";

test("title and description minimums count scalar values after White_Space trimming", () => {
  const rows: [text: string, title: string | null, description: string | null][] = [
    ["", "describe-step-title-error", "describe-step-desc-error"],
    ["  \u3000 ", "describe-step-title-error", "describe-step-desc-error"],
    [" abcd ", "describe-step-title-too-short", "describe-step-desc-too-short"],
    [" abcde ", null, "describe-step-desc-too-short"],
    ["ééééé", null, "describe-step-desc-too-short"],
    ["éééé", "describe-step-title-too-short", "describe-step-desc-too-short"],
    ["  123456789  ", null, "describe-step-desc-too-short"],
    ["1234567890", null, null],
    ["😀😀😀😀😀😀😀😀😀😀", null, null],
  ];
  for (const [text, title, description] of rows) {
    assert.equal(title_problem(text)?.key ?? null, title, JSON.stringify(text));
    assert.equal(description_problem(text)?.key ?? null, description, JSON.stringify(text));
  }
  assert.deepEqual(title_problem("abc"), { key: "describe-step-title-too-short", min: 5 });
  assert.deepEqual(description_problem("abc"), { key: "describe-step-desc-too-short", min: 10 });
});

const hiking = { id: "11111111-1111-4111-8111-111111111111", name: "Hiking" };
const biking = { id: "22222222-2222-4222-8222-222222222222", name: "Biking" };
const arger = { id: "33333333-3333-4333-8333-333333333333", name: "ärger" };

test("a typed tag folds ASCII case only and ignores Existing tags; a suggested one is unique by id", () => {
  const rows: [tags: DescribeTag[], query: string, after: DescribeTag[] | null][] = [
    [[], "   ", null],
    [[], "  Hiking ", [{ New: "Hiking" }]],
    [[{ New: "rope" }], "ROPE", [{ New: "rope" }]],
    [[{ New: "ärger" }], "ÄRGER", [{ New: "ärger" }, { New: "ÄRGER" }]],
    [[{ Existing: { id: hiking.id, name: "hiking" } }], "hiking", [{ Existing: { id: hiking.id, name: "hiking" } }, { New: "hiking" }]],
  ];
  for (const [tags, query, after] of rows) assert.deepEqual(with_typed_tag(tags, query), after, query);
  assert.deepEqual(with_suggested_tag([{ Existing: hiking }], hiking), [{ Existing: hiking }]);
  assert.deepEqual(with_suggested_tag([{ New: "Hiking" }], hiking), [{ New: "Hiking" }, { Existing: hiking }]);
});

test("the suggestion panel: substring rows in full lower case, the create row, and never an empty panel", () => {
  const rows: [query: string, tags: DescribeTag[], listed: string[], create: boolean, visible: boolean][] = [
    ["hik", [], ["Hiking"], true, true],
    ["ik", [], ["Hiking", "Biking"], true, true],
    [" hiking ", [], ["Hiking"], false, true],
    ["hiking", [{ Existing: hiking }], [], false, false],
    ["ÄRGER", [], ["ärger"], false, true],
    [" h ", [], ["Hiking"], true, false],
    ["zz", [], [], true, true],
  ];
  const loaded = [hiking, biking, arger];
  for (const [query, tags, listed, create, visible] of rows) {
    assert.deepEqual(listed_suggestions(loaded, tags, query).map((s) => s.name), listed, query);
    assert.equal(show_create_tag(loaded, query), create, query);
    assert.equal(tag_dropdown_visible(true, loaded, tags, query), visible, query);
  }
  assert.equal(tag_dropdown_visible(false, loaded, [], "hik"), false);
  // A failed search cannot tell whether "Op" exists beside "Openings": no create row.
  assert.equal(show_create_tag([], "Op", true), false);
  assert.equal(show_create_tag([], "Op", false), true);
  assert.deepEqual([long_enough(" é "), long_enough("éé"), long_enough("  ")], [false, true, false]);
});

test("a server answer's text goes to the title, the description or the top box", () => {
  const rows: [display: string, target: string][] = [
    ["error running server function: TitleTooShort", "title"],
    ["Title Too Short", "title"],
    ["error running server function: DescriptionTooShort", "description"],
    ["DESCRIPTION TOO SHORT", "description"],
    ["error running server function: InvalidPostType", "general"],
    ["error running server function: IncorrectData", "general"],
  ];
  for (const [display, target] of rows) assert.equal(describe_error_target(display), target, display);
});

test("a parent option is marked by its id alone", () => {
  const on = parent_option_class("a", "a");
  assert.ok(on.includes("bg-cyan-50"));
  assert.ok(!parent_option_class("a", "b").includes("bg-cyan-50"));
  assert.ok(!parent_option_class(null, "a").includes("bg-cyan-50"));
});

test("the parent list says nothing matched only once the typed term's own answer is in, and a failed search failed", () => {
  const post = { id: "a", title: "Chess club" };
  const base = { query_long_enough: true, query: "club", term: "club", entries: [post], loading: false, failed: false };
  const rows: [string, Partial<typeof base> & { entries?: (typeof post)[] | undefined }, unknown][] = [
    ["below the minimum", { query_long_enough: false }, "too-short"],
    ["no answer yet", { entries: undefined, loading: true }, "pending"],
    ["an empty answer for the term in the box", { entries: [] }, []],
    ["an empty answer while the next term loads", { entries: [], loading: true }, "pending"],
    ["an empty answer while the term follows the typing", { entries: [], query: "clubs" }, "pending"],
    ["rows stay while the next term loads", { loading: true, query: "clubs" }, [post]],
    ["a failed search for the term in the box", { entries: [], failed: true }, "failed"],
    ["a failed search asked again", { entries: [], failed: true, loading: true }, "pending"],
    ["an earlier term's failure while the term follows the typing", { entries: [], failed: true, query: "clubs" }, "pending"],
  ];
  for (const [name, change, want] of rows) {
    assert.deepEqual(parent_list_state({ ...base, ...change }), want, name);
  }
});
