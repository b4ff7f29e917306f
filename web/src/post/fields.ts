// Pieces the steps' fields share: the field label, the field error line under a field, the
// dropdown panel's look, and the eight border tokens of a text field with or without an error.

import { bind_class, bind_text, when } from "../runtime/view";
import { h } from "../shell/dom";

export const FIELD_LABEL_CLASS = "block text-xs font-semibold uppercase tracking-wider text-stone-500 dark:text-stone-400 mb-2.5";
export const FIELD_ERROR_CLASS = "mt-1.5 text-xs text-rose-500 dark:text-rose-400";
export const PANEL_CLASS =
  "mt-2 bg-stone-50 dark:bg-stone-800/70 backdrop-blur-sm border border-cyan-500/40 dark:border-cyan-500/40 rounded-xl shadow-2xl shadow-cyan-900/10 dark:shadow-black/40 ring-2 ring-cyan-500/10 overflow-hidden";
export const NOTE_ROW_CLASS = "px-4 py-6 text-center text-xs text-stone-400";

// Shown while the field holds an error text; the text is written as it is.
export function field_error(error: () => string | null): DocumentFragment {
  return when(
    () => error() !== null,
    () => h("p", { class: FIELD_ERROR_CLASS }, bind_text(() => error() ?? "")),
  );
}

export function bind_border(el: Element, base: string, has_error: () => boolean): void {
  const fine = () => !has_error();
  bind_class(el, base, [
    ["border-rose-400", has_error],
    ["dark:border-rose-500", has_error],
    ["focus:border-rose-500", has_error],
    ["border-stone-200", fine],
    ["dark:border-stone-700", fine],
    ["focus:border-cyan-500", fine],
    ["focus:ring-rose-500/40", has_error],
    ["focus:ring-cyan-500/40", fine],
  ]);
}

// Runs `leave` when the focus goes from inside `root` to somewhere outside it, so a click on
// an option inside (which moves the focus there first) never closes what it lands in.
export function on_focus_leaving(root: Element, leave: () => void): void {
  root.addEventListener("focusout", (e) => {
    const next = (e as FocusEvent).relatedTarget;
    if (!(next instanceof Node) || !root.contains(next)) leave();
  });
}
