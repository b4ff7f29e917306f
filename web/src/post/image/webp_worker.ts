// The page's side of the WebAssembly encoder's Worker (webp_encoder.ts). libwebp's compiled
// module, the large part, comes from `module` once for the page (its download fails only once
// it stops moving) and is handed to each worker, so a worker started after a failure downloads
// it no more; a failed download is asked again by the next request. The worker's own script is
// small: it must have loaded within `load_limit_ms` of the request, or the worker is ended with
// what it was asked; so is a worker that fails (its script did not load), and the next request
// after one the worker answered with a failure starts another.

import type { EncodeReply, EncodeRequest, WebpEncoder } from "./webp_encoder";

export interface EncoderWorker {
  postMessage(request: EncodeRequest, transfer: Transferable[]): void;
  onmessage: ((event: MessageEvent<EncodeReply>) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
  terminate(): void;
}

export interface WorkerEncoderOptions {
  start: () => EncoderWorker;
  module: () => Promise<WebAssembly.Module>;
  load_limit_ms: number;
}

interface Pending {
  resolve: (webp: ArrayBuffer) => void;
  reject: (reason: Error) => void;
  timer: ReturnType<typeof setTimeout> | null;
}

export function worker_encoder({ start, module, load_limit_ms }: WorkerEncoderOptions): WebpEncoder {
  let compiled: Promise<WebAssembly.Module> | null = null;
  const module_once = (): Promise<WebAssembly.Module> => {
    if (compiled === null) {
      const asked = module();
      compiled = asked;
      asked.catch(() => {
        if (compiled === asked) compiled = null;
      });
    }
    return compiled;
  };
  let worker: EncoderWorker | null = null;
  let next_id = 0;
  const pending = new Map<number, Pending>();
  const stop_timer = (p: Pending) => {
    if (p.timer !== null) clearTimeout(p.timer);
    p.timer = null;
  };
  const end = (w: EncoderWorker, reason: string) => {
    if (worker !== w) return;
    worker = null;
    w.terminate();
    const failed = [...pending.values()];
    pending.clear();
    for (const p of failed) {
      stop_timer(p);
      p.reject(new Error(reason));
    }
  };
  const running = (): EncoderWorker => {
    if (worker !== null) return worker;
    const w = start();
    w.onmessage = ({ data: reply }) => {
      const p = pending.get(reply.id);
      if (!p) return;
      stop_timer(p);
      if ("loaded" in reply) return;
      pending.delete(reply.id);
      if ("webp" in reply) {
        p.resolve(reply.webp);
        return;
      }
      p.reject(new Error(reply.error));
      // A module that failed once (its fetch, or libwebp aborting out of memory) may stay
      // broken: the next request starts a new worker.
      end(w, reply.error);
    };
    w.onerror = (event) => {
      event.preventDefault();
      end(w, "the encoder worker failed");
    };
    worker = w;
    return w;
  };
  return async (pixels, quality) => {
    const compiled_module = await module_once();
    return new Promise<ArrayBuffer>((resolve, reject) => {
      const w = running();
      const id = ++next_id;
      const p: Pending = { resolve, reject, timer: null };
      p.timer = setTimeout(() => end(w, `the encoder did not load within ${load_limit_ms} ms`), load_limit_ms);
      pending.set(id, p);
      w.postMessage({ id, pixels, quality, module: compiled_module }, [pixels.data.buffer as ArrayBuffer]);
    });
  };
}
