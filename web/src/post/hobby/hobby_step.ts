// Step 1: the visitor picks a hobby from the search or types an own one. The step's state is
// made afresh each time the step is built; only `chosen_hobby` outlives it.

import { type Hobby, type HobbyChoice, type ServerFns, display_text } from "../../server_fns";
import { debug_hobby_choice } from "../../server_fns/debug";
import type { Resource } from "../../runtime/resource";
import { search_resource, search_term } from "../../runtime/search";
import { Cell, type Lifetime, batch, lifetime, memo } from "../../runtime/store";
import { trim_white_space, utf8_length } from "../../runtime/text";
import { bind_text } from "../../runtime/view";
import { h } from "../../shell/dom";
import { type I18n, translate_key } from "../../shell/messages";
import { FIELD_LABEL_CLASS } from "../fields";
import { step_error_box, step_navigation } from "../navigation";
import type { HobbySelection } from "../types";
import { hobby_step_view } from "./hobby_step_view";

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
  hobby_search_resource: Resource<Hobby[]>;
  hobby_suggestions: Cell<Hobby[]>;
}

export const same_hobby = (a: Hobby, b: Hobby) => a.id === b.id && a.name === b.name;
const same_hobbies = (a: Hobby[], b: Hobby[]) => a.length === b.length && a.every((x, i) => same_hobby(x, b[i] as Hobby));

// The custom name's rules count UTF-8 bytes after trimming, as the server's step logic does.
export function custom_hobby_rules(text: string): { empty: boolean; valid: boolean } {
  const bytes = utf8_length(trim_white_space(text));
  return { empty: bytes === 0, valid: bytes >= CUSTOM_HOBBY_MIN_BYTES };
}

export function hobby_step_state(i18n: I18n, fns: ServerFns): HobbyStepState {
  const hobby_search_text = new Cell("");
  const hobby_search_term = search_term(hobby_search_text);
  const custom_hobby_mode = new Cell(false);
  const custom_hobby_text = new Cell("");
  const show_custom_hobby_errors = new Cell(false);
  const custom_hobby_error = new Cell<string | null>(null);
  const hobby_step_error = new Cell<string | null>(null);
  const selected_hobby = new Cell<Hobby | null>(null);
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
    hobby_search_resource,
    hobby_suggestions,
  };
}

export interface HobbyStepProps {
  i18n: I18n;
  fns: ServerFns;
  chosen_hobby: Cell<HobbySelection | null>;
  on_next: () => void;
}

export function hobby_step_next(state: HobbyStepState, props: HobbyStepProps, life: Lifetime): void {
  batch(() => {
    state.custom_hobby_error.set(null);
    state.hobby_step_error.set(null);
  });
  const custom = state.custom_hobby_mode.peek();
  if (custom && !custom_hobby_rules(state.custom_hobby_text.peek()).valid) {
    state.show_custom_hobby_errors.set(true);
    return;
  }
  let selection: HobbySelection;
  let choice: HobbyChoice;
  if (custom) {
    const name = state.custom_hobby_text.peek();
    selection = { Custom: name };
    choice = { OwnHobby: { hobby: name, language_code: state.i18n.lang.peek() } };
  } else {
    const hobby = state.selected_hobby.peek();
    if (!hobby) return;
    selection = { Existing: { ...hobby } };
    choice = { HobbyId: hobby.id };
  }
  void accept_hobby(choice, selection, state, props, life);
}

// The step may be gone when the answer comes: the page's answer is still written on success,
// but the step's own state and `on_next` are left alone.
export async function accept_hobby(
  choice: HobbyChoice,
  selection: HobbySelection,
  state: HobbyStepState,
  props: HobbyStepProps,
  life: Lifetime,
): Promise<void> {
  const debug = debug_hobby_choice(choice);
  try {
    await props.fns.accept({ Hobby: choice });
  } catch (e) {
    const text = display_text(e);
    console.error(`accept_hobby failed for ${debug}: ${text}`);
    if (!life.alive()) return;
    const lower = text.toLowerCase();
    batch(() => {
      if (lower.includes("hobbynametooshort") || lower.includes("hobby name too short")) {
        state.custom_hobby_mode.set(true);
        state.show_custom_hobby_errors.set(true);
        state.custom_hobby_error.set(text);
      } else {
        state.hobby_step_error.set(text);
      }
    });
    return;
  }
  console.log(`accept_hobby success for ${debug}`);
  props.chosen_hobby.set(selection);
  if (life.alive()) props.on_next();
}



export function hobby_step(props: HobbyStepProps): HTMLElement {
  const state = hobby_step_state(props.i18n, props.fns);
  const life = lifetime();
  const label = h("label", { class: FIELD_LABEL_CLASS }, bind_text(() => translate_key(props.i18n, "hobby-step-label")));
  return h(
    "div",
    { class: "space-y-6" },
    step_error_box(() => state.hobby_step_error.get()),
    h("div", {}, label, hobby_step_view(state)),
    step_navigation(
      {
        enabled: state.hobby_step_can_proceed,
        on_next: () => hobby_step_next(state, props, life),
        next_key: "hobby-step-next",
        show_previous: false,
      },
      props.i18n,
    ),
  );
}
