// The describe step's text rules: minimum lengths in Unicode scalar values after White_Space
// trimming, the tag rules (ASCII-only case folding when adding a typed tag, full lower-casing
// for the suggestion filter), and where a server answer's text goes.

import type { DescribeTag, UserHobbyTagSummary } from "../../server_fns";
import { scalar_count, trim_white_space } from "../../runtime/text";

export const TITLE_MIN = 5;
export const DESCRIPTION_MIN = 10;
export const SEARCH_MIN_CHARS = 2;

export type TextProblem = { key: string; min?: number } | null;

function length_problem(text: string, min: number, empty_key: string, short_key: string): TextProblem {
  const trimmed = trim_white_space(text);
  if (trimmed === "") return { key: empty_key };
  if (scalar_count(trimmed) < min) return { key: short_key, min };
  return null;
}

export function title_problem(text: string): TextProblem {
  return length_problem(text, TITLE_MIN, "describe-step-title-error", "describe-step-title-too-short");
}

export function description_problem(text: string): TextProblem {
  return length_problem(text, DESCRIPTION_MIN, "describe-step-desc-error", "describe-step-desc-too-short");
}

// A search box asks only from two characters on, counted after trimming.
export function long_enough(query: string): boolean {
  return scalar_count(trim_white_space(query)) >= SEARCH_MIN_CHARS;
}

function ascii_lower(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

export function tag_name(tag: DescribeTag): string {
  return "New" in tag ? tag.New : tag.Existing.name;
}

// The tags after adding the typed text: unchanged for blanks or for a New tag already there
// (ASCII letters compared without case; Existing tags are not compared).
export function with_typed_tag(tags: readonly DescribeTag[], query: string): DescribeTag[] | null {
  const name = trim_white_space(query);
  if (name === "") return null;
  const folded = ascii_lower(name);
  if (tags.some((t) => "New" in t && ascii_lower(t.New) === folded)) return [...tags];
  return [...tags, { New: name }];
}

export function with_suggested_tag(tags: readonly DescribeTag[], tag: UserHobbyTagSummary): DescribeTag[] {
  if (tags.some((t) => "Existing" in t && t.Existing.id === tag.id)) return [...tags];
  return [...tags, { Existing: { id: tag.id, name: tag.name } }];
}

export function tag_exact_match(suggestions: readonly UserHobbyTagSummary[], query: string): boolean {
  const q = trim_white_space(query).toLowerCase();
  return suggestions.some((s) => s.name.toLowerCase() === q);
}

export function listed_suggestions(
  suggestions: readonly UserHobbyTagSummary[],
  tags: readonly DescribeTag[],
  query: string,
): UserHobbyTagSummary[] {
  const q = trim_white_space(query).toLowerCase();
  const chosen = new Set(tags.flatMap((t) => ("Existing" in t ? [t.Existing.id] : [])));
  return suggestions.filter((s) => !chosen.has(s.id) && s.name.toLowerCase().includes(q));
}

// A failed search cannot tell whether the tag exists: it offers no new one.
export function show_create_tag(suggestions: readonly UserHobbyTagSummary[], query: string, failed: boolean = false): boolean {
  return !failed && trim_white_space(query) !== "" && !tag_exact_match(suggestions, query);
}

export function tag_dropdown_visible(
  open: boolean,
  suggestions: readonly UserHobbyTagSummary[],
  tags: readonly DescribeTag[],
  query: string,
): boolean {
  if (!open || !long_enough(query)) return false;
  if (!tag_exact_match(suggestions, query)) return true;
  return listed_suggestions(suggestions, tags, query).length > 0;
}

export type ErrorTarget = "title" | "description" | "general";

export function describe_error_target(display: string): ErrorTarget {
  const lower = display.toLowerCase();
  if (lower.includes("titletooshort") || lower.includes("title too short")) return "title";
  if (lower.includes("descriptiontooshort") || lower.includes("description too short")) return "description";
  return "general";
}
