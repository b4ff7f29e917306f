import assert from "node:assert/strict";
import { test } from "node:test";

import { type SummarySources, same_rows, shorten_description, summary_rows } from "../src/post/summary/rows";
import type { DescribeStep, ResolvedLocation } from "../src/server_fns";
import type { HobbySelection } from "../src/post/types";

const types = [
  { code: "offer", name: "I offer" },
  { code: "event", name: "Event" },
];
const details: DescribeStep = {
  title_or_parent: { Title: "Chess evenings" },
  offer: "Weekly games.",
  post_type_code: "offer",
  tags: [{ Existing: { id: "a1000000-0000-4000-8000-000000000001", name: "hiking" } }, { New: "rope" }],
};
const berlin: ResolvedLocation = { point: { lat: 52.52, lng: 13.405 }, address: "Berlin, Germany" };

function sources(over: Partial<{ hobby: HobbySelection | null; details: DescribeStep | null; location: ResolvedLocation | null; image: string | null }> = {}) {
  const read: string[] = [];
  const v = { hobby: { Custom: "Chess club" } as HobbySelection | null, details: details as DescribeStep | null, location: berlin as ResolvedLocation | null, image: "blob:x" as string | null, ...over };
  const from: SummarySources = {
    chosen_hobby: () => (read.push("hobby"), v.hobby),
    post_details: () => (read.push("details"), v.details),
    chosen_location: () => (read.push("location"), v.location),
    chosen_image: () => (read.push("image"), v.image),
    image_attached_text: () => "Attached",
  };
  return { from, read };
}

const brief = (rows: ReturnType<typeof summary_rows>) =>
  rows.map((r) => `${r.icon} ${r.label} ${"Text" in r.value ? r.value.Text : r.value.Tags.map((t) => ("New" in t ? t.New : t.Existing.name)).join("|")}`);

test("the rows by step, reading the answers only as far as the step goes", () => {
  const table: [step: number, over: Parameters<typeof sources>[0], rows: string[], read: string[]][] = [
    [1, {}, [], []],
    [2, {}, ["Sparkles summary-hobby Chess club"], ["hobby"]],
    [2, { hobby: null }, [], ["hobby"]],
    [2, { hobby: { Existing: { id: "h", name: "Chess" } } }, ["Sparkles summary-hobby Chess"], ["hobby"]],
    [3, { details: null }, ["Sparkles summary-hobby Chess club"], ["hobby", "details"]],
    [
      3,
      {},
      ["Sparkles summary-hobby Chess club", "LetterT summary-post-type I offer", "Page summary-title Chess evenings", "Page summary-description Weekly games.", "Tag summary-tags hiking|rope"],
      ["hobby", "details"],
    ],
    [
      4,
      {},
      [
        "Sparkles summary-hobby Chess club",
        "LetterT summary-post-type I offer",
        "Page summary-title Chess evenings",
        "Page summary-description Weekly games.",
        "Tag summary-tags hiking|rope",
        "MapPin summary-location Berlin, Germany",
        "Picture summary-image Attached",
      ],
      ["hobby", "details", "location", "image"],
    ],
    [4, { details: { ...details, title_or_parent: { Title: "" }, offer: "", tags: [], post_type_code: "Offer" } }, ["Sparkles summary-hobby Chess club", "LetterT summary-post-type Offer", "MapPin summary-location Berlin, Germany", "Picture summary-image Attached"], ["hobby", "details", "location", "image"]],
    [4, { details: { ...details, title_or_parent: { ParentPost: { id: "b1000000-0000-4000-8000-000000000001", title: "" } }, tags: [] } }, ["Sparkles summary-hobby Chess club", "LetterT summary-post-type I offer", "Layers summary-continues ", "Page summary-description Weekly games.", "MapPin summary-location Berlin, Germany", "Picture summary-image Attached"], ["hobby", "details", "location", "image"]],
    [4, { location: { ...berlin, address: "" }, image: "" }, ["Sparkles summary-hobby Chess club", "LetterT summary-post-type I offer", "Page summary-title Chess evenings", "Page summary-description Weekly games.", "Tag summary-tags hiking|rope", "Picture summary-image Attached"], ["hobby", "details", "location", "image"]],
    [4, { location: null, image: null, details: null }, ["Sparkles summary-hobby Chess club"], ["hobby", "details", "location", "image"]],
  ];
  for (const [step, over, want, want_read] of table) {
    const { from, read } = sources(over);
    assert.deepEqual(brief(summary_rows(step, types, from)), want, `step ${step} ${JSON.stringify(over)}`);
    assert.deepEqual(read, want_read, `reads at step ${step}`);
  }
  // Before the types arrive the row shows the code.
  assert.deepEqual(brief(summary_rows(3, [], sources().from))[1], "LetterT summary-post-type offer");
});

test("the description is cut after 120 scalar values, not bytes or UTF-16 units", () => {
  const table: [offer: string, want: string][] = [
    ["a".repeat(120), "a".repeat(120)],
    ["a".repeat(121), "a".repeat(120) + "..."],
    ["é".repeat(121), "é".repeat(120) + "..."],
    ["😀".repeat(120), "😀".repeat(120)],
    ["😀".repeat(130), "😀".repeat(120) + "..."],
    ["word ".repeat(30), ("word ".repeat(30)).slice(0, 120) + "..."],
  ];
  for (const [offer, want] of table) assert.equal(shorten_description(offer), want, offer);
});

test("row lists are equal by icon, label and value, tags element by element", () => {
  const rows = () => summary_rows(3, types, sources().from);
  assert.equal(same_rows(rows(), rows()), true);
  const renamed = summary_rows(3, types, sources({ details: { ...details, tags: [details.tags[0]!, { New: "Rope" }] } }).from);
  assert.equal(same_rows(rows(), renamed), false);
  const as_existing = summary_rows(3, types, sources({ details: { ...details, tags: [details.tags[0]!, { Existing: { id: "a1000000-0000-4000-8000-000000000002", name: "rope" } }] } }).from);
  assert.equal(same_rows(rows(), as_existing), false);
  assert.equal(same_rows(rows(), rows().slice(1)), false);
});
