// Pieces the steps' fields share: the field label, the field error line under a field, the
// dropdown panel's look, and the eight border tokens of a text field with or without an error.

import { bind_attr, bind_class, bind_text, when } from "../runtime/view";
import { h } from "../shell/dom";
import { type I18n, translate_key } from "../shell/messages";

export const FIELD_LABEL_CLASS = "block text-xs font-semibold uppercase tracking-wider text-stone-500 dark:text-stone-400 mb-2.5";
export const FIELD_ERROR_CLASS = "mt-1.5 text-xs text-rose-500 dark:text-rose-400";
export const PANEL_CLASS =
  "mt-2 bg-stone-50 dark:bg-stone-800/70 backdrop-blur-sm border border-cyan-500/40 dark:border-cyan-500/40 rounded-xl shadow-2xl shadow-cyan-900/10 dark:shadow-black/40 ring-2 ring-cyan-500/10 overflow-hidden";
export const NOTE_ROW_CLASS = "px-4 py-6 text-center text-xs text-stone-400";

// Shown while the field holds an error text; the text is written as it is. With an id, the
// line is the field's description and is read out as it appears.
export function field_error(error: () => string | null, id?: string): DocumentFragment {
  return when(
    () => error() !== null,
    () => h("p", id === undefined ? { class: FIELD_ERROR_CLASS } : { id, class: FIELD_ERROR_CLASS, role: "alert" }, bind_text(() => error() ?? "")),
  );
}

// Ties a control to its error line (`field_error` with `id`): invalid and described by the
// line while there is an error, neither otherwise.
export function bind_invalid(el: Element, error_id: string, has_error: () => boolean): void {
  bind_attr(el, "aria-invalid", () => (has_error() ? "true" : null));
  bind_attr(el, "aria-describedby", () => (has_error() ? error_id : null));
}

export const SEARCH_FAILED_CLASS = "flex flex-wrap items-center gap-x-2 gap-y-1 text-sm text-rose-600 dark:text-rose-400";
// The line as a row of a dropdown list.
export const SEARCH_FAILED_ROW_CLASS = "flex flex-wrap items-center gap-x-2 gap-y-1 px-4 py-2.5 text-sm text-rose-600 dark:text-rose-400";
const RETRY_CLASS = "min-h-6 font-medium underline underline-offset-2 hover:text-rose-700 dark:hover:text-rose-300";

// A search that failed says so, read out as it appears, with a way to ask again; the focus
// then goes back to the search's input, since the line goes away with the new request.
export function search_failed_line(i18n: I18n, retry: () => void, input: HTMLElement, cls: string = SEARCH_FAILED_CLASS): HTMLElement {
  const button = h("button", { type: "button", class: RETRY_CLASS }, bind_text(() => translate_key(i18n, "post-search-retry")));
  button.addEventListener("click", () => {
    retry();
    input.focus();
  });
  // Pressed in a panel that closes when the focus leaves it, the button must not take it.
  button.addEventListener("mousedown", (e) => e.preventDefault());
  return h("div", { class: cls }, h("p", { role: "alert" }, bind_text(() => translate_key(i18n, "post-search-failed"))), button);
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

// Where a browser holds a tap's click back until after the press (iOS), long enough for it.
const LOOK_AGAIN_MS = 150;

// Runs `leave` when the focus goes from inside `root` to somewhere outside it and stays there.
// Where a pressed button takes no focus (Safari, Firefox on macOS) the focus leaves at the
// press, yet the click must still land on what was pressed: so a press inside `root` holds the
// panel open until it is over, and the focus is looked at again a moment after it left.
export function on_focus_leaving(root: Element, leave: () => void): void {
  let pressed = false;
  let left_while_pressed = false;
  const look_again = () =>
    setTimeout(() => {
      // A view removed in the meantime (the series switch turned off) has nothing to close.
      if (root.isConnected && !root.contains(document.activeElement)) leave();
    }, LOOK_AGAIN_MS);
  root.addEventListener("pointerdown", () => {
    if (pressed) return;
    pressed = true;
    const done = new AbortController();
    const end = () => {
      done.abort();
      pressed = false;
      if (left_while_pressed) look_again();
      left_while_pressed = false;
    };
    window.addEventListener("pointerup", end, { capture: true, signal: done.signal });
    window.addEventListener("pointercancel", end, { capture: true, signal: done.signal });
  });
  root.addEventListener("focusout", (e) => {
    const next = (e as FocusEvent).relatedTarget;
    if (next instanceof Node && root.contains(next)) return;
    if (pressed) left_while_pressed = true;
    else look_again();
  });
}
