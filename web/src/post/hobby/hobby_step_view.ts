// The hobby step's body: exactly one of the search block (input, result chips, the
// nothing-found line), the custom entry row, or the chip of the selected hobby.

import type { Hobby } from "../../server_fns";
import { batch } from "../../runtime/store";
import { bind_attr, bind_class, bind_text, bind_value, block, keyed_rows, when } from "../../runtime/view";
import { h, icon, icons } from "../../shell/dom";
import { translate_key, translate_key_with_args } from "../../shell/messages";
import { search_failed_line } from "../fields";
import { CUSTOM_HOBBY_MIN_BYTES, type HobbyStepState, type NothingFoundInputs, nothing_found_shown, search_failed_shown } from "./hobby_state";

const SEARCH_INPUT_CLASS =
  "w-full pl-10 pr-4 py-3 bg-white dark:bg-stone-900 border border-stone-200 dark:border-stone-700 rounded-xl text-sm text-stone-800 dark:text-stone-200 placeholder:text-stone-400 focus:outline-none focus:ring-2 focus:ring-cyan-500/40 focus:border-cyan-500 transition-all";
const CHIP_CLASS =
  "px-3.5 py-2 bg-white dark:bg-stone-900 border border-stone-200 dark:border-stone-700 rounded-xl text-sm text-stone-600 dark:text-stone-300 hover:border-teal-400 hover:text-teal-600 dark:hover:text-teal-400 hover:bg-teal-50 dark:hover:bg-teal-900/20 transition-all";
const NOTHING_FOUND_CLASS =
  "flex items-center gap-2 text-sm text-cyan-600 dark:text-cyan-400 hover:text-cyan-700 dark:hover:text-cyan-300 transition-colors";
const CUSTOM_INPUT_CLASS =
  "w-full pl-10 pr-4 py-3 bg-white dark:bg-stone-900 border rounded-xl text-sm text-stone-800 dark:text-stone-200 placeholder:text-stone-400 focus:outline-none focus:ring-2 transition-all";
const CANCEL_CLASS =
  "px-4 py-3 text-sm font-medium text-stone-500 dark:text-stone-400 hover:text-stone-700 dark:hover:text-stone-200 bg-stone-100 dark:bg-stone-800 rounded-xl border border-stone-200 dark:border-stone-700 hover:border-stone-300 dark:hover:border-stone-600 transition-all";
const FIELD_MESSAGE_CLASS = "text-xs text-rose-500 dark:text-rose-400";
// The ids of the two inputs, which the step's label names.
export const HOBBY_SEARCH_ID = "hobby-search";
export const HOBBY_CUSTOM_ID = "hobby-custom";
const SELECTED_CLASS =
  "inline-flex items-center gap-1.5 px-4 py-2.5 bg-teal-500/15 text-teal-700 dark:text-teal-300 rounded-xl text-sm font-medium border border-teal-500/20";

export function show_hobby_results(s: HobbyStepState): boolean {
  return s.hobby_search_text.get() !== "" && s.hobby_suggestions.get().length > 0;
}

function search_answer(s: HobbyStepState): NothingFoundInputs {
  return {
    text: s.hobby_search_text.get(),
    term: s.hobby_search_term.get(),
    answered: s.hobby_search_resource.value.get() !== undefined && !s.hobby_search_resource.loading.get(),
    failed: s.hobby_search_resource.failed.get(),
    suggestions: s.hobby_suggestions.get().length,
    custom_mode: s.custom_hobby_mode.get(),
  };
}

export function show_nothing_found(s: HobbyStepState): boolean {
  return nothing_found_shown(search_answer(s));
}

function clear_errors(s: HobbyStepState): void {
  s.custom_hobby_error.set(null);
  s.hobby_step_error.set(null);
}

function search_block(s: HobbyStepState): HTMLElement {
  const { i18n } = s;
  const input = h("input", { id: HOBBY_SEARCH_ID, type: "text", dir: "auto" }) as HTMLInputElement;
  input.setAttribute("placeholder", translate_key(i18n, "hobby-step-search-placeholder"));
  input.setAttribute("class", SEARCH_INPUT_CLASS);
  bind_value(input, () => s.hobby_search_text.get());
  input.addEventListener("input", () => s.hobby_search_text.set(input.value));

  const chip = (hobby: Hobby) => {
    const button = h("button", { class: CHIP_CLASS, dir: "auto" }, hobby.name);
    button.addEventListener("click", () =>
      batch(() => {
        s.selected_hobby.set(hobby);
        s.hobby_search_text.set("");
        clear_errors(s);
      }),
    );
    return button;
  };
  const results = () => {
    const list = h("div", { class: "flex flex-wrap gap-2 max-h-44 overflow-y-auto pr-1" });
    list.append(keyed_rows(() => s.hobby_suggestions.get(), (hobby) => JSON.stringify(hobby), chip));
    return list;
  };
  const nothing_found = () => {
    const button = h(
      "button",
      { class: NOTHING_FOUND_CLASS },
      icon(icons.plus, 16),
      h(
        "span",
        {},
        bind_text(() => translate_key(i18n, "hobby-step-nothing-found")),
        h("span", { class: "underline underline-offset-2" }, bind_text(() => translate_key(i18n, "hobby-step-add-your-own"))),
      ),
    );
    button.addEventListener("click", () =>
      batch(() => {
        s.custom_hobby_mode.set(true);
        s.custom_hobby_text.set(s.hobby_search_text.peek());
        s.show_custom_hobby_errors.set(false);
        clear_errors(s);
        s.hobby_search_text.set("");
      }),
    );
    return button;
  };
  return h(
    "div",
    { class: "space-y-3" },
    h(
      "div",
      { class: "relative" },
      h("span", { class: "absolute left-3.5 top-1/2 -translate-y-1/2 text-stone-400" }, icon(icons.search, 16)),
      input,
    ),
    when(() => show_hobby_results(s), results),
    when(() => show_nothing_found(s), nothing_found),
    when(
      () => search_failed_shown(search_answer(s)),
      () => search_failed_line(i18n, () => s.hobby_search_resource.retry(), input),
    ),
  );
}

function custom_row(s: HobbyStepState): HTMLElement {
  const { i18n } = s;
  const error = () => s.custom_hobby_has_error.get();
  const fine = () => !s.custom_hobby_has_error.get();
  const input = h("input", { id: HOBBY_CUSTOM_ID, type: "text", dir: "auto" }) as HTMLInputElement;
  input.setAttribute("placeholder", translate_key(i18n, "hobby-step-custom-placeholder"));
  input.setAttribute("autofocus", "");
  bind_class(input, CUSTOM_INPUT_CLASS, [
    ["border-rose-400", error],
    ["dark:border-rose-500", error],
    ["focus:border-rose-500", error],
    ["border-teal-300", fine],
    ["dark:border-teal-700", fine],
    ["focus:border-teal-500", fine],
    ["focus:ring-rose-500/40", error],
    ["focus:ring-teal-500/40", fine],
  ]);
  bind_value(input, () => s.custom_hobby_text.get());
  input.addEventListener("input", () => s.custom_hobby_text.set(input.value));
  // Leaving the field lets the empty-name message show.
  input.addEventListener("blur", () => s.show_custom_hobby_errors.set(true));
  // A row built after load is not focused by its autofocus attribute alone.
  queueMicrotask(() => {
    if (input.isConnected && document.readyState === "complete") input.focus();
  });

  const cancel = h("button", { class: CANCEL_CLASS }, bind_text(() => translate_key(i18n, "hobby-step-cancel")));
  cancel.addEventListener("click", () =>
    batch(() => {
      s.custom_hobby_mode.set(false);
      s.custom_hobby_text.set("");
      s.show_custom_hobby_errors.set(false);
      clear_errors(s);
    }),
  );
  const message = (text: () => string) => h("p", { class: FIELD_MESSAGE_CLASS }, bind_text(text));
  return h(
    "div",
    { class: "space-y-1.5" },
    h(
      "div",
      { class: "flex items-center gap-2" },
      h(
        "div",
        { class: "relative flex-1" },
        h("span", { class: "absolute left-3.5 top-1/2 -translate-y-1/2 text-teal-500" }, icon(icons.plus, 16)),
        input,
      ),
      cancel,
    ),
    when(
      () => s.custom_hobby_empty_shown.get(),
      () => message(() => translate_key(i18n, "hobby-step-custom-error")),
    ),
    when(
      () => s.custom_hobby_too_short_shown.get(),
      () => message(() => translate_key_with_args(i18n, "hobby-step-custom-too-short", { min: CUSTOM_HOBBY_MIN_BYTES })),
    ),
    when(
      () => s.custom_hobby_error.get() !== null,
      () => message(() => s.custom_hobby_error.get() ?? ""),
    ),
  );
}

function selected_chip(s: HobbyStepState, hobby: Hobby): HTMLElement {
  const remove = h("button", { class: "ml-1 p-0.5 rounded-full hover:bg-teal-500/20 transition-colors" }, icon(icons.x, 14));
  // The button shows only an icon: its name comes from the messages.
  bind_attr(remove, "aria-label", () => translate_key(s.i18n, "hobby-step-remove-hobby"));
  remove.addEventListener("click", () =>
    batch(() => {
      s.hobby_search_text.set("");
      s.custom_hobby_text.set("");
      s.show_custom_hobby_errors.set(false);
      clear_errors(s);
      s.selected_hobby.set(null);
      s.custom_hobby_mode.set(false);
    }),
  );
  return h("div", { class: "flex items-center gap-2" }, h("span", { class: SELECTED_CLASS }, h("bdi", {}, hobby.name), remove));
}

export function hobby_step_view(s: HobbyStepState): DocumentFragment {
  return block(
    () => (s.custom_hobby_mode.get() ? "custom" : (s.selected_hobby.get() ?? "search")),
    (shown) => (shown === "custom" ? custom_row(s) : shown === "search" ? search_block(s) : selected_chip(s, shown)),
  );
}
