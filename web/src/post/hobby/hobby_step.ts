// Step 1: the visitor picks a hobby from the search or types an own one. The step's state is
// made afresh each time the step is built, starting from `chosen_hobby`, which outlives it.

import { type HobbyChoice, type ServerFns, display_text } from "../../server_fns";
import { debug_hobby_choice } from "../../server_fns/debug";
import { type Cell, type Lifetime, batch, lifetime } from "../../runtime/store";
import { bind_attr, bind_text } from "../../runtime/view";
import { h } from "../../shell/dom";
import { type I18n, translate_key } from "../../shell/messages";
import type { DescribeTurns } from "../describe_turns";
import { FIELD_LABEL_CLASS } from "../fields";
import { step_error_box, step_navigation } from "../navigation";
import { submit_stall_ms } from "../submission";
import type { HobbySelection } from "../types";
import { type HobbyStepState, custom_hobby_rules, hobby_step_state } from "./hobby_state";
import { HOBBY_CUSTOM_ID, HOBBY_SEARCH_ID, hobby_step_view } from "./hobby_step_view";

export interface HobbyStepProps {
  i18n: I18n;
  fns: ServerFns;
  chosen_hobby: Cell<HobbySelection | null>;
  describe_turns: DescribeTurns;
  on_next: () => void;
}

export function hobby_step_next(state: HobbyStepState, props: HobbyStepProps, life: Lifetime): void {
  if (state.accepting.peek()) return;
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
  state.accepting.set(true);
  try {
    const stall_ms = submit_stall_ms();
    await props.describe_turns.answered(stall_ms);
    await props.fns.accept({ Hobby: choice }, { stall_ms });
  } catch (e) {
    const text = display_text(e);
    console.error(`accept_hobby failed for ${debug}: ${text}`);
    if (!life.alive()) return;
    const lower = text.toLowerCase();
    batch(() => {
      state.accepting.set(false);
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
  if (!life.alive()) return;
  state.accepting.set(false);
  props.on_next();
}

export function hobby_step(props: HobbyStepProps): HTMLElement {
  const state = hobby_step_state(props.i18n, props.fns, props.chosen_hobby.peek());
  const life = lifetime();
  const label = h("label", { class: FIELD_LABEL_CLASS }, bind_text(() => translate_key(props.i18n, "hobby-step-label")));
  // The label names the input that shows: the search's or the own hobby's.
  bind_attr(label, "for", () =>
    state.custom_hobby_mode.get() ? HOBBY_CUSTOM_ID : state.selected_hobby.get() === null ? HOBBY_SEARCH_ID : null,
  );
  return h(
    "div",
    { class: "space-y-6" },
    step_error_box(() => state.hobby_step_error.get()),
    h("div", {}, label, hobby_step_view(state)),
    step_navigation(
      {
        enabled: () => state.hobby_step_can_proceed() && !state.accepting.get(),
        on_next: () => hobby_step_next(state, props, life),
        busy: () => state.accepting.get(),
        next_key: "hobby-step-next",
        show_previous: false,
      },
      props.i18n,
    ),
  );
}
