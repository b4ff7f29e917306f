// The picture in a dark frame with, once it has loaded, the 16:9 crop box over it: the shaded
// surround, the cyan border with the thirds grid and the move hint (the box is also the
// keyboard's slider), four corner handles, the "16:9" badge, the remove button, and under the
// frame the instruction line and "Apply crop".

import { batch } from "../../runtime/store";
import { bind_attr, bind_class, bind_text, take_lost_focus, when } from "../../runtime/view";
import { h, icon, icons } from "../../shell/dom";
import { translate_key, translate_key_with_args } from "../../shell/messages";
import {
  CORNERS,
  type Corner,
  type CropRect,
  MOVE,
  NO_GESTURE,
  border_box_style,
  crop_for_key,
  handle_class,
  handle_style,
  move_crop,
  narrowest_crop,
  resize_crop,
  shade_box_style,
  widest_crop,
} from "./crop";
import { image_icons } from "./icons";
import type { ImageStepState } from "./image_step_state";

const FRAME_CLASS =
  "relative w-full rounded-2xl overflow-hidden border border-stone-200 dark:border-stone-700 bg-stone-900 select-none touch-none";
const GRID = [
  "absolute left-1/3 top-0 bottom-0 w-px bg-white/30",
  "absolute left-2/3 top-0 bottom-0 w-px bg-white/30",
  "absolute top-1/3 left-0 right-0 h-px bg-white/30",
  "absolute top-2/3 left-0 right-0 h-px bg-white/30",
];

function start_gesture(s: ImageStepState, gesture: number, e: PointerEvent): void {
  e.preventDefault();
  e.stopPropagation();
  s.gesture_start = { pointer_x: e.clientX, pointer_y: e.clientY, crop: s.crop.peek() };
  s.crop_area_ref?.setPointerCapture?.(e.pointerId);
  s.crop_gesture.set(gesture);
}

function follow_pointer(s: ImageStepState, e: PointerEvent): void {
  const gesture = s.crop_gesture.peek();
  const start = s.gesture_start;
  const frame = s.crop_area_ref;
  if (gesture === NO_GESTURE || !start || !frame) return;
  const box = frame.getBoundingClientRect();
  if (box.width === 0 || box.height === 0) return;
  const dx = ((e.clientX - start.pointer_x) / box.width) * 100;
  const dy = ((e.clientY - start.pointer_y) / box.height) * 100;
  s.crop.set(
    gesture === MOVE
      ? move_crop(start.crop, dx, dy)
      : resize_crop(start.crop, gesture as Corner, dx, dy, s.image_aspect.peek()),
  );
}

const percent = (n: number) => String(Math.round(n));

// The box is a slider for the keyboard and for assistive technology: its value is the width,
// its value text says the width and where it stands, and the keys move and resize it.
function keyboard_slider(s: ImageStepState, box: HTMLElement): void {
  box.setAttribute("tabindex", "0");
  box.setAttribute("role", "slider");
  bind_attr(box, "aria-label", () => translate_key(s.i18n, "image-step-crop-box"));
  bind_attr(box, "aria-valuemin", () => percent(narrowest_crop(s.image_aspect.get())));
  bind_attr(box, "aria-valuemax", () => percent(widest_crop(s.image_aspect.get())));
  bind_attr(box, "aria-valuenow", () => percent(s.crop.get().w));
  bind_attr(box, "aria-valuetext", () => value_text(s, s.crop.get()));
  box.addEventListener("keydown", (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey || s.crop_gesture.peek() !== NO_GESTURE) return;
    const next = crop_for_key(s.crop.peek(), e.key, e.shiftKey, s.image_aspect.peek());
    if (next === null) return;
    // The page would scroll on the same keys.
    e.preventDefault();
    s.crop.set(next);
  });
}

function value_text(s: ImageStepState, c: CropRect): string {
  return translate_key_with_args(s.i18n, "image-step-crop-box-value", {
    width: Math.round(c.w),
    left: Math.round(c.x),
    top: Math.round(c.y),
  });
}

function overlay(s: ImageStepState): DocumentFragment {
  const i18n = s.i18n;
  const fragment = document.createDocumentFragment();
  const shade = h("div", { class: "absolute pointer-events-none" });
  bind_attr(shade, "style", () => shade_box_style(s.crop.get()));
  const border = h("div", {});
  const grabbing = () => s.crop_gesture.get() === MOVE;
  bind_class(border, "absolute border-2 border-cyan-400", [
    ["cursor-grabbing", grabbing],
    ["cursor-grab", () => !grabbing()],
  ]);
  bind_attr(border, "style", () => border_box_style(s.crop.get()));
  border.append(
    h("div", { class: "absolute inset-0 pointer-events-none" }, ...GRID.map((c) => h("div", { class: c }))),
    when(
      () => s.crop_gesture.get() === NO_GESTURE,
      () =>
        h(
          "div",
          { class: "absolute inset-0 flex items-center justify-center pointer-events-none opacity-50" },
          h("div", { class: "p-1.5 bg-black/40 rounded-lg backdrop-blur-sm text-white" }, icon(image_icons.move, 16)),
        ),
    ),
  );
  border.addEventListener("pointerdown", (e) => start_gesture(s, MOVE, e));
  keyboard_slider(s, border);
  // The picture has loaded where the drop zone (or "Adjust crop") stood: the box is next.
  take_lost_focus(() => border);
  const handles = CORNERS.map((corner) => {
    const handle = h("div", { class: handle_class(corner) });
    bind_attr(handle, "style", () => handle_style(s.crop.get(), corner));
    handle.addEventListener("pointerdown", (e) => start_gesture(s, corner, e));
    return handle;
  });
  const remove = h(
    "button",
    { class: "absolute top-3 right-3 p-2 bg-black/50 backdrop-blur-sm rounded-full hover:bg-black/70 transition-colors z-20" },
    h("span", { class: "text-white" }, icon(icons.x, 16)),
  );
  // The button shows only an icon: its name comes from the messages.
  bind_attr(remove, "aria-label", () => translate_key(i18n, "image-step-remove-image"));
  remove.addEventListener("click", (e) => {
    e.stopPropagation();
    s.remove_image();
  });
  fragment.append(
    h("div", { class: "absolute inset-0 pointer-events-none", style: "background: rgba(0,0,0,0.55);" }),
    shade,
    border,
    ...handles,
    h(
      "div",
      { class: "absolute top-3 left-3 px-2.5 py-1 bg-black/50 backdrop-blur-sm rounded-lg flex items-center gap-1.5 pointer-events-none z-20" },
      h("span", { class: "text-white/80" }, icon(image_icons.crop, 12)),
      h("span", { class: "text-xs font-medium text-white/90" }, bind_text(() => translate_key(i18n, "image-step-aspect-ratio"))),
    ),
    remove,
  );
  return fragment;
}

function toolbar(s: ImageStepState): HTMLElement {
  const apply = h(
    "button",
    {
      class:
        "px-4 py-2 bg-teal-500 hover:bg-teal-600 text-white rounded-lg text-xs font-semibold shadow-sm shadow-teal-500/25 hover:shadow-teal-500/35 active:scale-[0.97] transition-all flex items-center gap-1.5",
    },
    icon(image_icons.check, 14),
    bind_text(() => translate_key(s.i18n, "image-step-apply-crop")),
  );
  apply.addEventListener("click", () => s.apply_crop());
  return h(
    "div",
    { class: "flex items-center justify-between" },
    h(
      "p",
      { class: "text-xs text-stone-400 dark:text-stone-500 flex items-center gap-1.5" },
      icon(icons.image, 14),
      bind_text(() => translate_key(s.i18n, "image-step-instructions")),
    ),
    apply,
  );
}

export function crop_editor(s: ImageStepState, src: string): HTMLElement {
  const img = h("img", { src, draggable: "false", class: "w-full block" }) as HTMLImageElement;
  bind_attr(img, "alt", () => translate_key(s.i18n, "image-step-preview-alt"));
  img.addEventListener("load", () => s.image_did_load(img));
  img.addEventListener("error", () => s.image_did_fail(src));
  const frame = h("div", { class: FRAME_CLASS }, img, when(() => s.image_loaded.get(), () => overlay(s)));
  s.crop_area_ref = frame;
  frame.addEventListener("pointermove", (e) => follow_pointer(s, e));
  const end = (e: PointerEvent) => {
    if (s.crop_gesture.peek() === NO_GESTURE) return;
    batch(() => {
      follow_pointer(s, e);
      s.crop_gesture.set(NO_GESTURE);
    });
    s.gesture_start = null;
  };
  frame.addEventListener("pointerup", end);
  frame.addEventListener("pointercancel", end);
  return h("div", { class: "space-y-3" }, frame, when(() => s.image_loaded.get(), () => toolbar(s)));
}
