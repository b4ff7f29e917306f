// The picker of the earlier post this one continues: a closed button with the chosen post's
// title or a placeholder; open, a search box and the visitor's matching root posts. The
// chosen post lives in the describe step; the picker hands a choice over through `on_select`.

import type { RootListingSummary, ServerFns } from "../../server_fns";
import { search_resource, search_term } from "../../runtime/search";
import { Cell, batch, memo } from "../../runtime/store";
import { bind_attr, bind_class, bind_text, bind_value, block, when } from "../../runtime/view";
import { h, icon, icons } from "../../shell/dom";
import { type I18n, translate_key } from "../../shell/messages";
import { FIELD_LABEL_CLASS, NOTE_ROW_CLASS, PANEL_CLASS, SEARCH_FAILED_ROW_CLASS, field_error, on_focus_leaving, search_failed_line } from "../fields";
import type { SeriesChoice } from "../types";
import { long_enough } from "./rules";

export interface ParentPostDropdownProps {
  i18n: I18n;
  fns: ServerFns;
  on_select: (choice: SeriesChoice) => void;
  selection: () => RootListingSummary | null;
  error_text: Cell<string | null>;
}

const TRIGGER_CLASS = "w-full flex items-center justify-between gap-2 px-4 py-3 bg-white dark:bg-stone-900 border rounded-xl text-sm text-left transition-all";
const OPTION_BASE = "w-full text-left px-4 py-2.5 text-sm transition-colors ";
const OPTION_ON = OPTION_BASE + "bg-cyan-50 dark:bg-cyan-500/10 text-cyan-700 dark:text-cyan-300";
const OPTION_OFF = OPTION_BASE + "text-stone-700 dark:text-stone-300 hover:bg-stone-50 dark:hover:bg-stone-800/60";

export function parent_option_class(selected_id: string | null, id: string): string {
  return selected_id !== null && selected_id === id ? OPTION_ON : OPTION_OFF;
}

export interface ParentListInputs {
  query_long_enough: boolean;
  query: string;
  term: string;
  entries: RootListingSummary[] | undefined;
  loading: boolean;
  // The term's search failed: its empty list says nothing of the posts.
  failed: boolean;
}

// "No matching posts" is said only by the answer for what stands in the box: while the term
// still follows the typing or its search is on its way, an empty list is another term's; a
// search that failed says so.
export function parent_list_state(v: ParentListInputs): RootListingSummary[] | "too-short" | "pending" | "failed" {
  if (!v.query_long_enough) return "too-short";
  if (v.entries === undefined) return "pending";
  if (v.entries.length === 0 && (v.loading || v.term !== v.query)) return "pending";
  if (v.entries.length === 0 && v.failed) return "failed";
  return v.entries;
}

const PARENT_ERROR_ID = "parent-post-error";

export function parent_post_dropdown(p: ParentPostDropdownProps): HTMLElement {
  const { i18n } = p;
  const parent_query = new Cell("");
  const parent_search_term = search_term(parent_query);
  const list_open = new Cell(false);
  const parent_results = search_resource(
    () => parent_search_term.get(),
    long_enough,
    (term, signal) => p.fns.search_parent_listings(term, { signal }),
    (a, b) => a.id === b.id && a.title === b.title,
  );
  const has_error = memo(() => p.error_text.get() !== null);
  const query_long_enough = memo(() => long_enough(parent_query.get()));
  const selected_title = () => p.selection()?.title ?? null;
  const selected_id = () => p.selection()?.id ?? null;

  const validate_selection = () =>
    p.error_text.set(p.selection() === null ? translate_key(i18n, "describe-step-parent-error") : null);
  const close_list = () => {
    list_open.set(false);
    validate_selection();
  };
  const validate_when_closed = () => {
    if (!list_open.peek()) validate_selection();
  };

  const chosen = () => selected_title() !== null;
  const title = h("span", { dir: "auto" }, bind_text(() => selected_title() ?? translate_key(i18n, "describe-step-parent-placeholder")));
  bind_class(title, "", [
    ["text-stone-800", chosen],
    ["dark:text-stone-200", chosen],
    ["text-stone-400", () => !chosen()],
  ]);
  const chevron = h("span", {}, icon(icons.chevronDown, 16));
  bind_class(chevron, "text-stone-400 transition-transform", [["rotate-180", () => list_open.get()]]);
  const trigger = h("button", { type: "button" }, title, chevron);
  const error = () => has_error.get();
  const fine = () => !has_error.get();
  bind_class(trigger, TRIGGER_CLASS, [
    ["border-rose-400", error],
    ["dark:border-rose-500", error],
    ["border-stone-200", fine],
    ["dark:border-stone-700", fine],
    ["hover:border-stone-300", fine],
    ["dark:hover:border-stone-600", fine],
  ]);
  bind_attr(trigger, "aria-describedby", () => (has_error.get() ? PARENT_ERROR_ID : null));
  trigger.addEventListener("click", () => list_open.set(!list_open.peek()));

  const option = (entry: RootListingSummary) => {
    const button = h("button", { type: "button", dir: "auto" }, entry.title);
    bind_attr(button, "class", () => parent_option_class(selected_id(), entry.id));
    button.addEventListener("click", () =>
      batch(() => {
        p.on_select({ Series: { id: entry.id, title: entry.title } });
        p.error_text.set(null);
        list_open.set(false);
      }),
    );
    return button;
  };
  const panel = () => {
    const input = h("input", { type: "text", autofocus: "" }) as HTMLInputElement;
    input.setAttribute("placeholder", translate_key(i18n, "describe-step-parent-search-placeholder"));
    input.setAttribute("class", "w-full bg-transparent text-sm text-stone-800 dark:text-stone-200 placeholder:text-stone-400 focus:outline-none");
    bind_value(input, () => parent_query.get());
    input.addEventListener("input", () => parent_query.set(input.value));
    queueMicrotask(() => input.isConnected && input.focus());
    const list = h(
      "div",
      { class: "max-h-60 overflow-y-auto py-1" },
      block(
        () =>
          parent_list_state({
            query_long_enough: query_long_enough.get(),
            query: parent_query.get(),
            term: parent_search_term.get(),
            entries: parent_results.value.get(),
            loading: parent_results.loading.get(),
            failed: parent_results.failed.get(),
          }),
        (entries) => {
          if (entries === "too-short") return h("div", { class: NOTE_ROW_CLASS }, bind_text(() => translate_key(i18n, "describe-step-parent-min-chars")));
          if (entries === "pending") return null;
          if (entries === "failed") return search_failed_line(i18n, () => parent_results.retry(), input, SEARCH_FAILED_ROW_CLASS);
          if (entries.length === 0) return h("div", { class: NOTE_ROW_CLASS }, bind_text(() => translate_key(i18n, "describe-step-parent-empty")));
          const rows = document.createDocumentFragment();
          rows.append(...entries.map(option));
          return rows;
        },
      ),
    );
    return h(
      "div",
      { class: PANEL_CLASS },
      h(
        "div",
        { class: "flex items-center gap-2 px-3 py-2.5 border-b border-stone-200/70 dark:border-stone-700/70" },
        h("span", { class: "text-stone-400" }, icon(icons.search, 16)),
        input,
      ),
      list,
    );
  };
  const root = h(
    "div",
    { class: "mt-3 relative" },
    h("label", { class: FIELD_LABEL_CLASS }, bind_text(() => translate_key(i18n, "describe-step-parent-label"))),
    trigger,
    when(() => list_open.get(), panel),
    field_error(() => p.error_text.get(), PARENT_ERROR_ID),
  );
  // Leaving the whole picker closes the panel and checks the choice; a click on an option
  // keeps the focus inside until the choice is made.
  on_focus_leaving(root, () => (list_open.peek() ? close_list() : validate_when_closed()));
  return root;
}
