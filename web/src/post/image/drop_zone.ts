// The dashed 16:9 box shown while no picture is chosen: a click opens the hidden file input,
// a file dragged over it turns it cyan, a dropped or chosen file goes to the step.

import { bind_class, bind_text } from "../../runtime/view";
import { h, icon } from "../../shell/dom";
import { translate_key } from "../../shell/messages";
import { image_icons } from "./icons";
import type { ImageStepState } from "./image_step_state";

const BOX_CLASS =
  "relative w-full aspect-[16/9] rounded-2xl border-2 border-dashed cursor-pointer transition-all flex flex-col items-center justify-center gap-3";

export function drop_zone(s: ImageStepState): HTMLElement {
  const on = () => s.drag_over.get();
  const off = () => !s.drag_over.get();
  const box = h("div", {});
  bind_class(box, BOX_CLASS, [
    ["border-cyan-500", on],
    ["bg-cyan-50", on],
    ["border-stone-300", off],
    ["dark:border-stone-600", off],
    ["bg-stone-50", off],
    ["hover:border-cyan-400", off],
    ["hover:bg-stone-100", off],
    ["dark:hover:bg-stone-800", off],
    ["dark:bg-cyan-950/30", on],
    ["dark:bg-stone-800/50", off],
  ]);
  // A tab stop of its own: the hidden input is out of the keyboard's reach (and Safari's Tab
  // skips file inputs anyway); Enter or Space opens the chooser as a click does.
  box.setAttribute("tabindex", "0");
  const circle = h("div", {});
  bind_class(circle, "p-3 rounded-full transition-colors", [
    ["bg-cyan-100", on],
    ["bg-stone-100", off],
    ["dark:bg-stone-700", off],
    ["dark:bg-cyan-900/40", on],
  ]);
  const tint = h("span", {}, icon(image_icons.upload, 24));
  bind_class(tint, "", [
    ["text-cyan-500", on],
    ["text-stone-400", off],
    ["dark:text-stone-500", off],
  ]);
  circle.append(tint);
  const first = h("p", {}, bind_text(() => translate_key(s.i18n, on() ? "image-step-drop-here" : "image-step-drag-n-drop")));
  bind_class(first, "text-sm font-medium", [
    ["text-cyan-600", on],
    ["dark:text-cyan-400", on],
    ["text-stone-600", off],
    ["dark:text-stone-400", off],
  ]);
  const input = h("input", { type: "file", accept: "image/*", class: "hidden" }) as HTMLInputElement;
  s.file_input_ref = input;
  box.append(
    circle,
    h(
      "div",
      { class: "text-center" },
      first,
      h("p", { class: "text-xs text-stone-400 dark:text-stone-500 mt-1" }, bind_text(() => translate_key(s.i18n, "image-step-file-types"))),
      h("p", { class: "text-xs text-stone-400 dark:text-stone-500" }, bind_text(() => translate_key(s.i18n, "image-step-optional"))),
    ),
    input,
  );
  box.addEventListener("dragover", (e) => {
    e.preventDefault();
    s.drag_over.set(true);
  });
  box.addEventListener("dragleave", () => s.drag_over.set(false));
  box.addEventListener("drop", (e) => {
    e.preventDefault();
    s.drag_over.set(false);
    const file = e.dataTransfer?.files[0];
    if (!file) return;
    // Only a picture: the chooser's `accept` does not hold for a drop.
    if (file.type.startsWith("image/")) s.choose_file(file);
    else s.refuse_file();
  });
  box.addEventListener("click", (e) => {
    // The input's own click bubbles here too.
    if (e.target !== input) s.file_input_ref?.click();
  });
  box.addEventListener("keydown", (e) => {
    if (e.target !== box || (e.key !== "Enter" && e.key !== " ")) return;
    e.preventDefault();
    s.file_input_ref?.click();
  });
  input.addEventListener("change", () => {
    const file = input.files?.[0];
    if (file) s.choose_file(file);
  });
  return box;
}
