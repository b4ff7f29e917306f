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
