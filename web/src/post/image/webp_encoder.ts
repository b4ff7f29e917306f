// libwebp in WebAssembly for a browser whose canvas writes no WebP: its own module
// (pkg/webp_encoder.js, with the .wasm files beside it, which the page compiles), run as a
// module Worker only when the page's canvas answers another type, so that the seconds a large
// crop takes leave the page answering.

import encode, { init } from "@jsquash/webp/encode.js";

// `quality` from 0 to 100, as libwebp takes it.
export type WebpEncoder = (pixels: ImageData, quality: number) => Promise<ArrayBuffer>;

// What the page asks the worker, and its answers: `loaded` once the module is there (the
// page's time limit covers only the worker's start, not the encode), then the picture or the
// reason. `module` is libwebp compiled by the page; without it the worker fetches its own.
export interface EncodeRequest {
  id: number;
  pixels: ImageData;
  quality: number;
  module?: WebAssembly.Module;
}
export type EncodeReply = { id: number; loaded: true } | { id: number; webp: ArrayBuffer } | { id: number; error: string };

// One module a worker: a worker whose module failed to load (or that failed since) is ended
// and the next request starts another (webp_worker.ts), which instantiates it afresh.
let module: Promise<unknown> | null = null;
const loaded = (compiled?: WebAssembly.Module): Promise<unknown> => (module ??= compiled ? init(compiled) : init());

export const encode_webp: WebpEncoder = async (pixels, quality) => {
  await loaded();
  return encode(pixels, { quality });
};

interface WorkerScope {
  postMessage(reply: EncodeReply, transfer?: Transferable[]): void;
  addEventListener(type: "message", listener: (event: MessageEvent<EncodeRequest>) => void): void;
}

// Imported into a page (the timing bench does), the module only offers `encode_webp`.
if (typeof (globalThis as { WorkerGlobalScope?: unknown }).WorkerGlobalScope === "function") {
  const scope = globalThis as unknown as WorkerScope;
  scope.addEventListener("message", async ({ data: { id, pixels, quality, module: compiled } }) => {
    try {
      await loaded(compiled);
      scope.postMessage({ id, loaded: true });
      const webp = await encode(pixels, { quality });
      scope.postMessage({ id, webp }, [webp]);
    } catch (e) {
      scope.postMessage({ id, error: String(e) });
    }
  });
}
