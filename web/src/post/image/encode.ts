// The applied crop of the chosen picture as a WebP file: the part of the natural-size picture
// under the crop, drawn on a 16:9 canvas as wide as that part, but never wider than
// MAX_CANVAS_WIDTH (a full-size photo would take seconds to encode and pass the upload limit).

import { simd } from "wasm-feature-detect";
import { type CropRect, crop_pixels } from "./crop";
import { moving_download } from "./moving_download";
import type { WebpEncoder } from "./webp_encoder";
import { worker_encoder } from "./webp_worker";

export const WEBP_QUALITY = 0.85;
// 2560×1440 at most.
export const MAX_CANVAS_WIDTH = 2560;
// The WebAssembly encoder beside the bundle, for a canvas that writes no WebP.
export const WEBP_ENCODER_MODULE = "webp_encoder.js";

export class ImagePrepareError extends Error {}
export const IMAGE_LOADING_FAILED = "Image loading failed";

export function load_image(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new ImagePrepareError(IMAGE_LOADING_FAILED));
    img.src = src;
  });
}

// The canvas for a crop `width`×`height` natural pixels: scaled down to MAX_CANVAS_WIDTH wide
// and 9/16 of that high.
export function canvas_size(width: number, height: number): [number, number] {
  return width > MAX_CANVAS_WIDTH ? [MAX_CANVAS_WIDTH, (MAX_CANVAS_WIDTH * 9) / 16] : [width, height];
}

// The encoder's worker has started, or its download of libwebp's module has moved, within
// this; else it has stalled.
export const WEBP_ENCODER_LOAD_LIMIT_MS = 30000;
// libwebp's two builds beside the encoder's script; the worker picks its glue by the same test.
const WEBP_WASM = { simd: "webp_enc_simd.wasm", plain: "webp_enc.wasm" };

async function compile_libwebp(): Promise<WebAssembly.Module> {
  const name = (await simd()) ? WEBP_WASM.simd : WEBP_WASM.plain;
  return WebAssembly.compile(await moving_download(new URL(name, import.meta.url).href, WEBP_ENCODER_LOAD_LIMIT_MS));
}

let wasm_encoder: WebpEncoder | null = null;
// Started by a browser that needs it: the URL is not known to the bundler, so the module stays
// out of the bundle.
function wasm_encode(pixels: ImageData, quality: number): Promise<ArrayBuffer> {
  wasm_encoder ??= worker_encoder({
    start: () => new Worker(new URL(WEBP_ENCODER_MODULE, import.meta.url), { type: "module" }),
    module: compile_libwebp,
    load_limit_ms: WEBP_ENCODER_LOAD_LIMIT_MS,
  });
  return wasm_encoder(pixels, quality);
}

// Whether this browser's canvas writes WebP, asked of one pixel: a canvas that cannot would
// otherwise encode the whole crop as PNG on the page's thread before the encoder starts.
function canvas_writes_webp(): Promise<boolean> {
  const probe = document.createElement("canvas");
  probe.width = probe.height = 1;
  return new Promise((resolve) => probe.toBlob((b) => resolve(b !== null && b.type === "image/webp"), "image/webp"));
}

export async function encode_crop(
  img: CanvasImageSource,
  natural: readonly [number, number],
  crop: CropRect,
  quality = WEBP_QUALITY,
): Promise<Blob> {
  const p = crop_pixels(crop, natural[0], natural[1]);
  const [width, height] = canvas_size(p.width, p.height);
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  if (!context) throw new ImagePrepareError("Canvas conversion failed");
  context.drawImage(img, p.sx, p.sy, p.sw, p.sh, 0, 0, width, height);
  if (await canvas_writes_webp()) {
    const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/webp", quality));
    if (blob && blob.type === "image/webp") return blob;
  }
  // WebKit's canvas answers PNG for WebP: libwebp in WebAssembly, at the same quality.
  try {
    const webp = await wasm_encode(context.getImageData(0, 0, width, height), Math.round(quality * 100));
    return new Blob([webp], { type: "image/webp" });
  } catch (e) {
    console.error(`webp encoder failed: ${String(e)}`);
    throw new ImagePrepareError("Canvas conversion failed");
  }
}
