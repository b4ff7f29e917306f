// The row of Previous and Next (Submit) that closes every step, and the rose error box the
// steps show above their content.

import { bind_bool, bind_class, bind_text, focus_by_script, when } from "../runtime/view";
import { h, icon, icons } from "../shell/dom";
import { type I18n, translate_key } from "../shell/messages";

export interface StepNavigationProps {
  enabled: () => boolean;
  on_next: () => void;
  next_key: string;
  on_previous?: () => void;
  previous_key?: string;
  busy?: () => boolean;
  busy_key?: string;
  signed_out?: () => boolean;
  signed_out_key?: string;
  show_previous: boolean;
}

const PREVIOUS_CLASS =
  "px-6 py-3 text-sm font-medium text-stone-600 dark:text-stone-400 hover:text-stone-800 dark:hover:text-stone-200 bg-stone-100 dark:bg-stone-800 rounded-xl border border-stone-200 dark:border-stone-700 hover:border-stone-300 dark:hover:border-stone-600 transition-all";
const PRIMARY_CLASS = "px-8 py-3 rounded-xl text-sm font-semibold tracking-wide transition-all";

export function primary_label(props: StepNavigationProps, i18n: I18n): string {
  if (props.busy?.()) return translate_key(i18n, props.busy_key ?? props.next_key);
  if (props.signed_out?.()) return translate_key(i18n, props.signed_out_key ?? props.next_key);
  return translate_key(i18n, props.next_key);
}

export function step_navigation(props: StepNavigationProps, i18n: I18n): HTMLElement {
  const busy = () => props.busy?.() ?? false;
  const on = () => props.enabled();
  const off = () => !props.enabled();
  const row = h("div", {
    class: "flex items-center pt-2 " + (props.show_previous ? "justify-between" : "justify-end"),
  });
  if (props.show_previous) {
    const previous = h("button", { class: PREVIOUS_CLASS });
    previous.append(bind_text(() => (props.previous_key ? translate_key(i18n, props.previous_key) : "")));
    previous.addEventListener("click", () => props.on_previous?.());
    row.append(previous);
  }
  const primary = h("button", {});
  bind_class(primary, PRIMARY_CLASS, [
    ["flex", busy],
    ["items-center", busy],
    ["gap-2", busy],
    ["bg-cyan-500", on],
    ["hover:bg-cyan-600", on],
    ["text-white", on],
    ["shadow-lg", on],
    ["bg-stone-200", off],
    ["dark:bg-stone-700", off],
    ["text-stone-400", off],
    ["dark:text-stone-500", off],
    ["cursor-not-allowed", off],
    ["shadow-cyan-500/25", on],
    ["hover:shadow-cyan-500/35", on],
    ["active:scale-[0.98]", on],
  ]);
  bind_bool(primary, "disabled", off);
  primary.append(
    when(busy, () => h("span", { class: "animate-spin" }, icon(icons.loader, 16))),
    bind_text(() => primary_label(props, i18n)),
  );
  primary.addEventListener("click", () => props.on_next());
  row.append(primary);
  return row;
}

export const STEP_ERROR_CLASS =
  "rounded-xl border border-rose-200 bg-rose-50 px-4 py-3 text-sm text-rose-700 dark:border-rose-900/60 dark:bg-rose-950/40 dark:text-rose-300";

// Someone typing keeps the focus: an answer that comes late does not take it from a field.
function typing_in_field(): boolean {
  const el = document.activeElement;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return !["button", "checkbox", "file", "radio", "reset", "submit"].includes(el.type);
  return el instanceof HTMLElement && el.isContentEditable;
}

// Shown while the step holds an error text; the text is written as it is. The box is an
// alert, read out as it appears also to someone typing (whose focus it leaves alone). The
// focus goes to the box as it appears otherwise (the button that failed is often disabled
// meanwhile, which would leave the focus on the page's body).
export function step_error_box(error: () => string | null): DocumentFragment {
  return when(
    () => error() !== null,
    () => {
      const box = h("div", { class: STEP_ERROR_CLASS, role: "alert" }, bind_text(() => error() ?? ""));
      if (!typing_in_field()) focus_by_script(box);
      return box;
    },
  );
}
