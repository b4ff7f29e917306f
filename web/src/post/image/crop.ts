// The crop box's arithmetic, free of the DOM: the rectangle is in percent of the image as shown
// (x and w of its width, y and h of its height), so a box that is 16:9 on screen has
// h = w × aspect × 9/16, where aspect is the image's width over its height.

import { format_number } from "../../runtime/text";

export interface CropRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export const INITIAL_CROP: CropRect = { x: 10, y: 10, w: 80, h: 80 };
export const SIXTEEN_NINTHS = 1.7777777777777777;

// No gesture; 0 moves the box; 1 to 4 resize it from the nw, ne, sw, se corner.
export const NO_GESTURE = 255;
export const MOVE = 0;
export type Corner = 1 | 2 | 3 | 4;
export const CORNERS: readonly Corner[] = [1, 2, 3, 4];
const CURSOR: Record<Corner, string> = { 1: "nw-resize", 2: "ne-resize", 3: "sw-resize", 4: "se-resize" };
const on_left = (c: Corner) => c === 1 || c === 3;
const on_top = (c: Corner) => c === 1 || c === 2;

// The narrowest box a resize leaves, in percent of the image's width.
const MIN_WIDTH = 10;

export const same_crop = (a: CropRect, b: CropRect) => a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h;

// Height in percent of the image's height for a 16:9 box `w` percent of its width wide.
const height_for = (w: number, aspect: number) => (w * aspect) / SIXTEEN_NINTHS;

// Half a handle's touch target: a fitted box's corners lie this far inside the frame, so
// each handle is whole, clear of the frame's rounded corners, and can be grabbed.
export const HANDLE_REACH_PX = 12;

// The largest centred 16:9 box, shrunk about its centre until its corners lie `margin` pixels
// inside the picture as shown, `shown_width` pixels wide. A picture too small for that margin
// keeps the largest box.
export function fit_crop(aspect: number, shown_width: number, margin = HANDLE_REACH_PX): CropRect {
  const w = widest_crop(aspect);
  const h = aspect > SIXTEEN_NINTHS ? 100 : height_for(100, aspect);
  const shown_height = shown_width / aspect;
  const room = Math.min(
    (shown_width - 2 * margin) / ((w / 100) * shown_width),
    (shown_height - 2 * margin) / ((h / 100) * shown_height),
  );
  const scale = room > 0 ? Math.min(1, room) : 1;
  return { x: (100 - w * scale) / 2, y: (100 - h * scale) / 2, w: w * scale, h: h * scale };
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

// The box moved by (dx, dy) percent, kept inside the image.
export function move_crop(start: CropRect, dx: number, dy: number): CropRect {
  return { ...start, x: clamp(start.x + dx, 0, Math.max(0, 100 - start.w)), y: clamp(start.y + dy, 0, Math.max(0, 100 - start.h)) };
}

// The widest 16:9 box the image holds, in percent of its width.
export const widest_crop = (aspect: number) => (aspect > SIXTEEN_NINTHS ? (100 * SIXTEEN_NINTHS) / aspect : 100);
// The narrowest a resize leaves, or the whole width of an image narrower than that.
export const narrowest_crop = (aspect: number) => Math.min(widest_crop(aspect), MIN_WIDTH);

// The box `w` percent wide about the centre of `start`, 16:9 and shifted back inside the image
// where the centre is too close to an edge.
export function scale_crop(start: CropRect, w: number, aspect: number): CropRect {
  const width = clamp(w, narrowest_crop(aspect), widest_crop(aspect));
  const height = height_for(width, aspect);
  const x = start.x + start.w / 2 - width / 2;
  const y = start.y + start.h / 2 - height / 2;
  return { x: clamp(x, 0, Math.max(0, 100 - width)), y: clamp(y, 0, Math.max(0, 100 - height)), w: width, h: height };
}

// Keyboard steps in percent: a small one, and a large one for Shift and Page Up or Down.
export const KEY_STEP = 1;
export const KEY_STEP_LARGE = 10;

// The box after a key on it, or null for a key the box leaves to the page. Arrows move it,
// with Shift in large steps; "+" and "-" (Shift types "+" on many layouts, so it counts for
// nothing there), Page Up and Page Down resize it about its centre, Home and End make it
// narrowest and widest.
export function crop_for_key(start: CropRect, key: string, shift: boolean, aspect: number): CropRect | null {
  const step = shift ? KEY_STEP_LARGE : KEY_STEP;
  switch (key) {
    case "ArrowLeft":
      return move_crop(start, -step, 0);
    case "ArrowRight":
      return move_crop(start, step, 0);
    case "ArrowUp":
      return move_crop(start, 0, -step);
    case "ArrowDown":
      return move_crop(start, 0, step);
    case "+":
    case "=":
      return scale_crop(start, start.w + KEY_STEP, aspect);
    case "-":
      return scale_crop(start, start.w - KEY_STEP, aspect);
    case "PageUp":
      return scale_crop(start, start.w + KEY_STEP_LARGE, aspect);
    case "PageDown":
      return scale_crop(start, start.w - KEY_STEP_LARGE, aspect);
    case "Home":
      return scale_crop(start, narrowest_crop(aspect), aspect);
    case "End":
      return scale_crop(start, widest_crop(aspect), aspect);
    default:
      return null;
  }
}

// The box resized by dragging `corner` by (dx, dy) percent: the opposite corner stays, the box
// stays 16:9 and inside the image; the axis the pointer moved more along sets the size.
export function resize_crop(start: CropRect, corner: Corner, dx: number, dy: number, aspect: number): CropRect {
  const left = on_left(corner);
  const top = on_top(corner);
  const by_x = start.w + (left ? -dx : dx);
  const by_y = (start.h + (top ? -dy : dy)) * (SIXTEEN_NINTHS / aspect);
  const wanted = Math.abs(by_x - start.w) >= Math.abs(by_y - start.w) ? by_x : by_y;
  const anchor_x = left ? start.x + start.w : start.x;
  const anchor_y = top ? start.y + start.h : start.y;
  const room_w = left ? anchor_x : 100 - anchor_x;
  const room_h = top ? anchor_y : 100 - anchor_y;
  const max_w = Math.min(room_w, (room_h * SIXTEEN_NINTHS) / aspect);
  const min_w = Math.min(max_w, MIN_WIDTH);
  const w = clamp(wanted, min_w, max_w);
  const h = height_for(w, aspect);
  return { x: left ? anchor_x - w : anchor_x, y: top ? anchor_y - h : anchor_y, w, h };
}

// The source rectangle in natural pixels and the canvas size: the canvas is the crop's width
// and 9/16 of it, so its pixels are 16:9 up to the rounding of one pixel.
export function crop_pixels(crop: CropRect, natural_width: number, natural_height: number) {
  const sx = (crop.x / 100) * natural_width;
  const sy = (crop.y / 100) * natural_height;
  const sw = (crop.w / 100) * natural_width;
  const sh = (crop.h / 100) * natural_height;
  const width = Math.max(1, Math.round(sw));
  return { sx, sy, sw, sh, width, height: Math.max(1, Math.round((width * 9) / 16)) };
}

// The applied preview: the image scaled and shifted so that the crop fills the 16:9 box.
export function image_preview_style(crop: CropRect, image_aspect: number): string {
  const a = 100 / crop.w;
  const width = 100 * a;
  const left = -crop.x * a;
  const top = (-1.7777777777777777 / image_aspect) * (a * crop.y);
  return `position: absolute; width: ${format_number(width)}%; left: ${format_number(left)}%; top: ${format_number(top)}%;`;
}

export function shade_box_style(c: CropRect): string {
  return `${border_box_style(c)} box-shadow: 0 0 0 9999px rgba(0,0,0,0.55); background: transparent;`;
}

export function border_box_style(c: CropRect): string {
  return `left: ${format_number(c.x)}%; top: ${format_number(c.y)}%; width: ${format_number(c.w)}%; height: ${format_number(c.h)}%;`;
}

export function handle_style(c: CropRect, corner: Corner): string {
  const left = on_left(corner) ? c.x : c.x + c.w;
  const top = on_top(corner) ? c.y : c.y + c.h;
  return `left: ${format_number(left)}%; top: ${format_number(top)}%;`;
}

export function handle_class(corner: Corner): string {
  return `w-3.5 h-3.5 bg-white border-2 border-cyan-500 rounded-sm shadow-md absolute z-30 -translate-x-1/2 -translate-y-1/2 cursor-${CURSOR[corner]}`;
}
