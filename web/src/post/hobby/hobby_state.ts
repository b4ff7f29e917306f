// The hobby step's state, made afresh each time the step is built (from the page's
// `chosen_hobby`, so that coming back shows the last choice), and the rules its view and the
// step both read.

import type { Hobby, ServerFns } from "../../server_fns";
import { type SearchResource, same_list, search_resource, search_term } from "../../runtime/search";
import { Cell, memo } from "../../runtime/store";
import { trim_white_space, utf8_length } from "../../runtime/text";
import type { I18n } from "../../shell/messages";
import type { HobbySelection } from "../types";

export const CUSTOM_HOBBY_MIN_BYTES = 3;
export const SEARCH_MIN_BYTES = 2;

export interface HobbyStepState {
  i18n: I18n;
  hobby_search_text: Cell<string>;
  hobby_search_term: Cell<string>;
  custom_hobby_mode: Cell<boolean>;
  custom_hobby_text: Cell<string>;
  show_custom_hobby_errors: Cell<boolean>;
  custom_hobby_error: Cell<string | null>;
  hobby_step_error: Cell<string | null>;
  selected_hobby: Cell<Hobby | null>;
  custom_hobby_is_empty: () => boolean;
  custom_hobby_is_valid: () => boolean;
  custom_hobby_empty_shown: Cell<boolean>;
  custom_hobby_too_short_shown: Cell<boolean>;
  custom_hobby_has_error: Cell<boolean>;
  hobby_step_can_proceed: () => boolean;
  // An accept is on its way.
  accepting: Cell<boolean>;
  hobby_search_resource: SearchResource<Hobby>;
  hobby_suggestions: Cell<Hobby[]>;
}

export const same_hobby = (a: Hobby, b: Hobby) => a.id === b.id && a.name === b.name;
const same_hobbies = same_list(same_hobby);

// The custom name's rules count UTF-8 bytes after trimming, as the server's step logic does.
export function custom_hobby_rules(text: string): { empty: boolean; valid: boolean } {
  const bytes = utf8_length(trim_white_space(text));
  return { empty: bytes === 0, valid: bytes >= CUSTOM_HOBBY_MIN_BYTES };
}

export function hobby_step_state(i18n: I18n, fns: ServerFns, chosen: HobbySelection | null = null): HobbyStepState {
  const hobby_search_text = new Cell("");
  const hobby_search_term = search_term(hobby_search_text);
  const custom_hobby_mode = new Cell(chosen !== null && "Custom" in chosen);
  const custom_hobby_text = new Cell(chosen !== null && "Custom" in chosen ? chosen.Custom : "");
  const show_custom_hobby_errors = new Cell(false);
  const custom_hobby_error = new Cell<string | null>(null);
  const hobby_step_error = new Cell<string | null>(null);
  const selected_hobby = new Cell<Hobby | null>(chosen !== null && "Existing" in chosen ? { ...chosen.Existing } : null);
  const custom_hobby_is_empty = () => custom_hobby_rules(custom_hobby_text.get()).empty;
  const custom_hobby_is_valid = () => custom_hobby_rules(custom_hobby_text.get()).valid;
  const custom_hobby_empty_shown = memo(() => show_custom_hobby_errors.get() && custom_hobby_is_empty());
  const custom_hobby_too_short_shown = memo(() => custom_hobby_mode.get() && !custom_hobby_is_empty() && !custom_hobby_is_valid());
  const custom_hobby_has_error = memo(
    () => custom_hobby_empty_shown.get() || custom_hobby_too_short_shown.get() || custom_hobby_error.get() !== null,
  );
  const hobby_step_can_proceed = () => selected_hobby.get() !== null || (custom_hobby_mode.get() && custom_hobby_is_valid());
  const hobby_search_resource = search_resource(
    () => ({ lang: i18n.lang.get(), term: hobby_search_term.get() }),
    ({ term }) => utf8_length(term) >= SEARCH_MIN_BYTES,
    ({ lang, term }, signal) => fns.search_hobbies(lang, term, { signal }),
    same_hobby,
  );
  const hobby_suggestions = memo(
    () => (hobby_search_term.get() === "" ? [] : (hobby_search_resource.value.get() ?? [])),
    same_hobbies,
  );
  return {
    i18n,
    hobby_search_text,
    hobby_search_term,
    custom_hobby_mode,
    custom_hobby_text,
    show_custom_hobby_errors,
    custom_hobby_error,
    hobby_step_error,
    selected_hobby,
    custom_hobby_is_empty,
    custom_hobby_is_valid,
    custom_hobby_empty_shown,
    custom_hobby_too_short_shown,
    custom_hobby_has_error,
    hobby_step_can_proceed,
    accepting: new Cell(false),
    hobby_search_resource,
    hobby_suggestions,
  };
}

export interface NothingFoundInputs {
  text: string;
  term: string;
  // The search for `term` has answered (nothing is on its way).
  answered: boolean;
  // That answer is a failure.
  failed: boolean;
  suggestions: number;
  custom_mode: boolean;
}

// Only the answer for what stands in the box may say that nothing was found: while the term
// still follows the typing, or its search is on its way, the last answer is another term's.
// A failed search found nothing out, so it offers no own hobby in place of a catalogue one.
export function nothing_found_shown(v: NothingFoundInputs): boolean {
  if (utf8_length(v.term) < SEARCH_MIN_BYTES) return false;
  if (v.term !== v.text || !v.answered || v.failed) return false;
  return v.suggestions === 0 && !v.custom_mode;
}

// The failure stands until the next request for the box goes out.
export function search_failed_shown(v: NothingFoundInputs): boolean {
  return utf8_length(v.term) >= SEARCH_MIN_BYTES && v.answered && v.failed && !v.custom_mode;
}
