// The rows of the card "Your post so far": what the steps before the current one accepted,
// each row an icon, a label key and a value. Pure, so a table can check it.

import type { DescribeStep, DescribeTag, PostTypeSummary, ResolvedLocation } from "../../server_fns";
import type { HobbySelection } from "../types";

export type SummaryIcon = "Sparkles" | "Page" | "MapPin" | "Picture" | "Layers" | "Tag" | "LetterT";
export type SummaryValue = { Text: string } | { Tags: DescribeTag[] };

export interface SummaryRow {
  icon: SummaryIcon;
  label: string;
  value: SummaryValue;
}

// The page's answers, read only as far as the step needs them (each read is tracked).
export interface SummarySources {
  chosen_hobby: () => HobbySelection | null;
  post_details: () => DescribeStep | null;
  chosen_location: () => ResolvedLocation | null;
  chosen_image: () => string | null;
  image_attached_text: () => string;
}

export const DESCRIPTION_MAX_CHARS = 120;

// Cut after the 120th Unicode scalar value, mid-word if need be, with "..." after.
export function shorten_description(offer: string): string {
  const chars = Array.from(offer);
  return chars.length <= DESCRIPTION_MAX_CHARS ? offer : chars.slice(0, DESCRIPTION_MAX_CHARS).join("") + "...";
}

// The name of the type with exactly this code; the code itself while the list lacks it.
export function post_type_name(types: readonly PostTypeSummary[], code: string): string {
  return types.find((t) => t.code === code)?.name ?? code;
}

export function summary_rows(step: number, types: readonly PostTypeSummary[], from: SummarySources): SummaryRow[] {
  const rows: SummaryRow[] = [];
  if (step <= 1) return rows;
  const hobby = from.chosen_hobby();
  if (hobby) rows.push({ icon: "Sparkles", label: "summary-hobby", value: { Text: "Existing" in hobby ? hobby.Existing.name : hobby.Custom } });
  if (step === 2) return rows;
  const d = from.post_details();
  if (d) {
    rows.push({ icon: "LetterT", label: "summary-post-type", value: { Text: post_type_name(types, d.post_type_code) } });
    const tp = d.title_or_parent;
    if ("ParentPost" in tp) rows.push({ icon: "Layers", label: "summary-continues", value: { Text: tp.ParentPost.title } });
    else if (tp.Title !== "") rows.push({ icon: "Page", label: "summary-title", value: { Text: tp.Title } });
    if (d.offer !== "") rows.push({ icon: "Page", label: "summary-description", value: { Text: shorten_description(d.offer) } });
    if (d.tags.length > 0) rows.push({ icon: "Tag", label: "summary-tags", value: { Tags: [...d.tags] } });
  }
  if (step <= 3) return rows;
  const location = from.chosen_location();
  if (location && location.address !== "") rows.push({ icon: "MapPin", label: "summary-location", value: { Text: location.address } });
  if (from.chosen_image() !== null) rows.push({ icon: "Picture", label: "summary-image", value: { Text: from.image_attached_text() } });
  return rows;
}

function same_tag(a: DescribeTag, b: DescribeTag): boolean {
  if ("New" in a) return "New" in b && a.New === b.New;
  return "Existing" in b && a.Existing.id === b.Existing.id && a.Existing.name === b.Existing.name;
}

function same_value(a: SummaryValue, b: SummaryValue): boolean {
  if ("Text" in a) return "Text" in b && a.Text === b.Text;
  return "Tags" in b && a.Tags.length === b.Tags.length && a.Tags.every((t, i) => same_tag(t, b.Tags[i] as DescribeTag));
}

export function same_rows(a: readonly SummaryRow[], b: readonly SummaryRow[]): boolean {
  return (
    a.length === b.length &&
    a.every((r, i) => {
      const o = b[i] as SummaryRow;
      return r.icon === o.icon && r.label === o.label && same_value(r.value, o.value);
    })
  );
}
