// libwebp in WebAssembly for a browser whose canvas writes no WebP: its own module
// (pkg/webp_encoder.js, with the .wasm files beside it), which the bundle imports only when
// the canvas answers another type.

import encode from "@jsquash/webp/encode.js";

// `quality` from 0 to 100, as libwebp takes it.
export type WebpEncoder = (pixels: ImageData, quality: number) => Promise<ArrayBuffer>;

export const encode_webp: WebpEncoder = (pixels, quality) => encode(pixels, { quality });
