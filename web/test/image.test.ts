import assert from "node:assert/strict";
import { test } from "node:test";

import {
  CORNERS,
  HANDLE_REACH_PX,
  type CropRect,
  SIXTEEN_NINTHS,
  border_box_style,
  crop_for_key,
  crop_pixels,
  fit_crop,
  handle_class,
  handle_style,
  image_preview_style,
  move_crop,
  resize_crop,
  shade_box_style,
  widest_crop,
} from "../src/post/image/crop";
import { MAX_CANVAS_WIDTH, canvas_size } from "../src/post/image/encode";
import { type ImageStepProps, image_step_submit } from "../src/post/image/image_step";
import { image_can_submit, image_step_state } from "../src/post/image/image_step_state";
import type { EncodeReply, EncodeRequest } from "../src/post/image/webp_encoder";
import { type EncoderWorker, worker_encoder } from "../src/post/image/webp_worker";
import { DownloadStalled, moving_download } from "../src/post/image/moving_download";
import { Cell, lifetime, scope } from "../src/runtime/store";
import { percent_sent, sending_state, start_sending } from "../src/post/image/sending";
import {
  MISSING_ANSWER_NOTICES,
  PageNotice,
  type PublishedAnswers,
  type PublishedPost,
  follow_submission,
  published_answers,
  submission_cell,
} from "../src/post/submission";
import type { Hobby, ServerFns, StepSession, SubmitOutcome, WizardSession } from "../src/server_fns";
import { ServerFnError } from "../src/server_fns/errors";
import { AuthContext } from "../src/shell/auth";
import { format_number } from "../src/runtime/text";

test("numbers in styles: shortest round trip, no exponent, whole numbers bare, '-0' kept", () => {
  const rows: [number, string][] = [
    [10, "10"],
    [12.5, "12.5"],
    [-12.5, "-12.5"],
    [125, "125"],
    [0, "0"],
    [-0, "-0"],
    [100 / 3, "33.333333333333336"],
    [0.1 + 0.2, "0.30000000000000004"],
    [1e21, "1000000000000000000000"],
    [-1.5e22, "-15000000000000000000000"],
    [1e-7, "0.0000001"],
    [-1.25e-8, "-0.0000000125"],
    [123456789012345680000, "123456789012345680000"],
    [5e-324, "0." + "0".repeat(323) + "5"],
    [NaN, "NaN"],
    [Infinity, "inf"],
    [-Infinity, "-inf"],
  ];
  for (const [n, text] of rows) {
    assert.equal(format_number(n), text, String(n));
    if (Number.isFinite(n)) assert.ok(Object.is(Number(text), n), `${text} reads back as ${n}`);
  }
});

test("the applied preview: the crop fills the 16:9 box", () => {
  const rows: [CropRect, number, [string, string, string]][] = [
    [{ x: 10, y: 10, w: 80, h: 80 }, 16 / 9, ["125", "-12.5", "-12.5"]],
    [{ x: 0, y: 0, w: 100, h: 100 }, 16 / 9, ["100", "-0", "-0"]],
    [{ x: 10, y: 20, w: 60, h: 60 }, 1.3333333333333333, ["166.66666666666669", "-16.666666666666668", "-44.44444444444444"]],
    [{ x: 10, y: 10, w: 80, h: 80 }, 1.0, ["125", "-12.5", "-22.22222222222222"]],
  ];
  for (const [crop, aspect, [width, left, top]] of rows)
    assert.equal(
      image_preview_style(crop, aspect),
      `position: absolute; width: ${width}%; left: ${left}%; top: ${top}%;`,
      JSON.stringify([crop, aspect]),
    );
});

test("the editor's boxes and handles: nw, ne, sw, se, sums not rounded", () => {
  const start = { x: 10, y: 10, w: 80, h: 80 };
  assert.equal(border_box_style(start), "left: 10%; top: 10%; width: 80%; height: 80%;");
  assert.equal(
    shade_box_style(start),
    "left: 10%; top: 10%; width: 80%; height: 80%; box-shadow: 0 0 0 9999px rgba(0,0,0,0.55); background: transparent;",
  );
  assert.deepEqual(
    CORNERS.map((c) => handle_style(start, c)),
    ["left: 10%; top: 10%;", "left: 90%; top: 10%;", "left: 10%; top: 90%;", "left: 90%; top: 90%;"],
  );
  assert.equal(handle_style({ x: 0.1, y: 100 / 3, w: 0.2, h: 50 }, 2), "left: 0.30000000000000004%; top: 33.333333333333336%;");
  assert.ok(handle_class(1).endsWith(" cursor-nw-resize") && handle_class(4).endsWith(" cursor-se-resize"));
});

// On screen a box of w percent of the width and h percent of the height is 16:9 when
// w × width / (h × height) = 16/9.
const screen_ratio = (c: CropRect, aspect: number) => (c.w * aspect) / c.h;
const inside = (c: CropRect) => c.x >= -1e-9 && c.y >= -1e-9 && c.x + c.w <= 100 + 1e-9 && c.y + c.h <= 100 + 1e-9;
const close = (a: number, b: number) => Math.abs(a - b) < 1e-9;

test("fitted on load: without a margin, the largest centred 16:9 box inside the picture", () => {
  const rows: [aspect: number, box: CropRect][] = [
    [16 / 9, { x: 0, y: 0, w: 100, h: 100 }],
    [4 / 3, { x: 0, y: 12.5, w: 100, h: 75 }],
    [1, { x: 0, y: 21.875, w: 100, h: 56.25 }],
    [32 / 9, { x: 25, y: 0, w: 50, h: 100 }],
    [9 / 16, { x: 0, y: 34.1796875, w: 100, h: 31.640625 }],
  ];
  for (const [aspect, want] of rows) {
    const got = fit_crop(aspect, 800, 0);
    for (const k of ["x", "y", "w", "h"] as const) assert.ok(close(got[k], want[k]), `${aspect} ${k}: ${got[k]} vs ${want[k]}`);
    assert.ok(close(screen_ratio(got, aspect), SIXTEEN_NINTHS), `16:9 for ${aspect}`);
  }
});

test("fitted on load: shrunk about its centre until the handles lie inside the frame", () => {
  // A 16:9 picture 800 pixels wide: the height is the tighter side, 450 - 2 × 12 of 450.
  const wide = fit_crop(16 / 9, 800);
  const scale = 426 / 450;
  for (const [k, want] of [["w", 100 * scale], ["h", 100 * scale], ["x", (100 - 100 * scale) / 2], ["y", (100 - 100 * scale) / 2]] as const)
    assert.ok(close(wide[k], want), `${k}: ${wide[k]} vs ${want}`);
  for (const aspect of [16 / 9, 4 / 3, 1, 32 / 9, 9 / 16, 3, 12000 / 9000])
    for (const width of [358, 640, 822]) {
      const got = fit_crop(aspect, width);
      const height = width / aspect;
      const px = { left: (got.x / 100) * width, top: (got.y / 100) * height, right: ((100 - got.x - got.w) / 100) * width, bottom: ((100 - got.y - got.h) / 100) * height };
      const where = JSON.stringify([aspect, width, got, px]);
      const margins = Object.values(px);
      assert.ok(margins.every((m) => m >= HANDLE_REACH_PX - 1e-9), "every corner 12 px inside " + where);
      assert.ok(margins.some((m) => Math.abs(m - HANDLE_REACH_PX) < 1e-9), "no smaller than it must be " + where);
      assert.ok(close(px.left, px.right) && close(px.top, px.bottom), "centred " + where);
      assert.ok(close(screen_ratio(got, aspect), SIXTEEN_NINTHS), "16:9 " + where);
    }
  // A strip too low for the margin keeps the largest box rather than none.
  assert.deepEqual(fit_crop(40, 800), fit_crop(40, 800, 0));
});

test("moves and resizes keep the box 16:9 and inside the picture", () => {
  const aspect = 4 / 3;
  const start = fit_crop(aspect, 800, 0);
  assert.deepEqual(move_crop(start, 30, 30), { ...start, x: 0, y: 25 }, "clamped at the bottom edge");
  assert.deepEqual(move_crop(start, -5, -5), { ...start, x: 0, y: 7.5 });
  const small = resize_crop(start, 4, -40, 0, aspect);
  assert.ok(close(small.w, 60) && small.x === 0 && small.y === 12.5, "se drag: the nw corner stays " + JSON.stringify(small));
  const cases: [Corner: 1 | 2 | 3 | 4, dx: number, dy: number][] = [
    [1, -50, -50],
    [1, 60, 10],
    [2, 80, -90],
    [3, -5, 300],
    [4, 200, 200],
    [4, -200, -200],
    [2, -30, 2],
  ];
  for (const from of [start, small, move_crop(small, 20, 5)])
    for (const [corner, dx, dy] of cases) {
      const got = resize_crop(from, corner, dx, dy, aspect);
      const where = JSON.stringify([from, corner, dx, dy, got]);
      assert.ok(inside(got), "inside " + where);
      assert.ok(close(screen_ratio(got, aspect), SIXTEEN_NINTHS), "16:9 " + where);
      assert.ok(got.w >= 10 - 1e-9, "not below the smallest box " + where);
    }
});

test("keys on the box: arrows move it, Shift in large steps; +, -, Page Up and Down, Home and End resize it about its centre", () => {
  const mid: CropRect = { x: 20, y: 20, w: 60, h: 60 };
  const rows: [from: CropRect, key: string, shift: boolean, aspect: number, want: CropRect | null][] = [
    [mid, "ArrowLeft", false, 16 / 9, { x: 19, y: 20, w: 60, h: 60 }],
    [mid, "ArrowRight", true, 16 / 9, { x: 30, y: 20, w: 60, h: 60 }],
    [mid, "ArrowUp", false, 16 / 9, { x: 20, y: 19, w: 60, h: 60 }],
    [mid, "ArrowDown", true, 16 / 9, { x: 20, y: 30, w: 60, h: 60 }],
    // Stopped at the edge, never past it.
    [{ x: 3, y: 95, w: 5, h: 5 }, "ArrowLeft", true, 16 / 9, { x: 0, y: 95, w: 5, h: 5 }],
    [{ x: 3, y: 95, w: 5, h: 5 }, "ArrowDown", false, 16 / 9, { x: 3, y: 95, w: 5, h: 5 }],
    [mid, "+", false, 16 / 9, { x: 19.5, y: 19.5, w: 61, h: 61 }],
    [mid, "=", false, 16 / 9, { x: 19.5, y: 19.5, w: 61, h: 61 }],
    [mid, "+", true, 16 / 9, { x: 19.5, y: 19.5, w: 61, h: 61 }],
    [mid, "-", false, 16 / 9, { x: 20.5, y: 20.5, w: 59, h: 59 }],
    [mid, "PageUp", false, 16 / 9, { x: 15, y: 15, w: 70, h: 70 }],
    [mid, "PageDown", false, 16 / 9, { x: 25, y: 25, w: 50, h: 50 }],
    [mid, "Home", false, 16 / 9, { x: 45, y: 45, w: 10, h: 10 }],
    [mid, "End", false, 16 / 9, { x: 0, y: 0, w: 100, h: 100 }],
    // Grown at an edge: pushed back inside rather than cut.
    [{ x: 0, y: 50, w: 40, h: 40 }, "PageUp", false, 16 / 9, { x: 0, y: 45, w: 50, h: 50 }],
    [{ x: 70, y: 70, w: 30, h: 30 }, "End", false, 16 / 9, { x: 0, y: 0, w: 100, h: 100 }],
    // Shrunk no narrower than the smallest box; a 4:3 picture keeps 16:9 on screen.
    [{ x: 40, y: 40, w: 12, h: 12 }, "PageDown", false, 16 / 9, { x: 41, y: 41, w: 10, h: 10 }],
    [{ x: 0, y: 12.5, w: 100, h: 75 }, "PageDown", false, 4 / 3, { x: 5, y: 16.25, w: 90, h: 67.5 }],
    [{ x: 0, y: 12.5, w: 100, h: 75 }, "PageUp", false, 4 / 3, { x: 0, y: 12.5, w: 100, h: 75 }],
    // A picture twice as wide as 16:9 holds a box half its width at most.
    [{ x: 10, y: 0, w: 40, h: 80 }, "End", false, 32 / 9, { x: 5, y: 0, w: 50, h: 100 }],
    [mid, "Tab", false, 16 / 9, null],
    [mid, "Enter", false, 16 / 9, null],
    [mid, " ", false, 16 / 9, null],
  ];
  for (const [from, key, shift, aspect, want] of rows) {
    const got = crop_for_key(from, key, shift, aspect);
    const where = JSON.stringify([from, key, shift, aspect, got]);
    if (want === null) {
      assert.equal(got, null, where);
      continue;
    }
    assert.ok(got !== null, where);
    for (const k of ["x", "y", "w", "h"] as const) assert.ok(close(got[k], want[k]), `${k}: ${where} vs ${JSON.stringify(want)}`);
  }
  // Any run of keys keeps the box inside, 16:9 and within its smallest and largest width.
  const keys = ["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "+", "-", "PageUp", "PageDown", "Home", "End"];
  for (const aspect of [16 / 9, 4 / 3, 1, 9 / 16, 32 / 9, 3]) {
    let box = fit_crop(aspect, 390);
    for (let i = 0; i < 400; i++) {
      const key = keys[(i * 7 + (i >> 3)) % keys.length] as string;
      box = crop_for_key(box, key, i % 3 === 0, aspect) ?? box;
      const where = JSON.stringify([aspect, i, key, box]);
      assert.ok(inside(box), "inside " + where);
      assert.ok(close(screen_ratio(box, aspect), SIXTEEN_NINTHS), "16:9 " + where);
      assert.ok(box.w >= Math.min(10, widest_crop(aspect)) - 1e-9 && box.w <= widest_crop(aspect) + 1e-9, "width in range " + where);
    }
  }
});

test("the canvas is the crop at natural size, 16:9 up to a pixel", () => {
  const crop = fit_crop(4 / 3, 800, 0);
  assert.deepEqual(crop_pixels(crop, 1600, 1200), { sx: 0, sy: 150, sw: 1600, sh: 900, width: 1600, height: 900 });
  const odd = resize_crop(crop, 1, 13.37, 0, 4 / 3);
  const p = crop_pixels(odd, 1601, 1201);
  assert.ok(Math.abs(16 * p.height - 9 * p.width) <= 16, JSON.stringify(p));
});

test("the canvas is scaled down to 2560×1440 at most and stays 16:9", () => {
  const rows: [[number, number], [number, number]][] = [
    [[1600, 900], [1600, 900]],
    [[2560, 1440], [2560, 1440]],
    [[2561, 1441], [2560, 1440]],
    [[12000, 6750], [2560, 1440]],
    [[16384, 9216], [2560, 1440]],
  ];
  for (const [crop, want] of rows) assert.deepEqual(canvas_size(...crop), want, JSON.stringify(crop));
  const fitted = crop_pixels(fit_crop(12000 / 9000, 600), 12000, 9000);
  const [w, h] = canvas_size(fitted.width, fitted.height);
  assert.ok(w === MAX_CANVAS_WIDTH && 16 * h === 9 * w, JSON.stringify([w, h]));
});

test("Submit: after the sign-in lookup; with a picture only once its crop is applied and measured", () => {
  const base = { submitting: false, auth_loaded: true, has_image: false, crop_applied: false, has_size: false, submit_dead_end: false };
  const rows: [Partial<typeof base>, boolean][] = [
    [{}, true],
    [{ auth_loaded: false }, false],
    [{ submitting: true }, false],
    [{ has_image: true }, false],
    [{ has_image: true, crop_applied: true }, false],
    [{ has_image: true, has_size: true }, false],
    [{ has_image: true, crop_applied: true, has_size: true }, true],
    [{ has_image: true, crop_applied: true, has_size: true, submitting: true }, false],
    [{ has_image: true, crop_applied: true, has_size: true, auth_loaded: false }, false],
    // Refused for an earlier step's answer the page lacks too: Submit can only fail.
    [{ submit_dead_end: true }, false],
    [{ has_image: true, crop_applied: true, has_size: true, submit_dead_end: true }, false],
  ];
  for (const [change, want] of rows) assert.equal(image_can_submit({ ...base, ...change }), want, JSON.stringify(change));
});

class FakeWorker implements EncoderWorker {
  sent: EncodeRequest[] = [];
  terminated = false;
  onmessage: ((event: MessageEvent<EncodeReply>) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  postMessage(request: EncodeRequest): void {
    this.sent.push(request);
  }
  terminate(): void {
    this.terminated = true;
  }
  reply(reply: EncodeReply): void {
    this.onmessage?.({ data: reply } as MessageEvent<EncodeReply>);
  }
}

const compiled = {} as WebAssembly.Module;
const pixels = () => ({ data: new Uint8ClampedArray(4), width: 1, height: 1, colorSpace: "srgb" }) as ImageData;
const outcome = (p: Promise<ArrayBuffer>) =>
  p.then(
    (webp) => `webp ${webp.byteLength}`,
    (e: Error) => `failed: ${e.message}`,
  );
const settled = () => new Promise((r) => setImmediate(r));

test("the encoder's worker: a module that did not come in time or a worker that failed is ended, the next request starts another", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  type Row = { name: string; act: (w: FakeWorker, id: number) => void; want: string; ended: boolean };
  const rows: Row[] = [
    { name: "answered", act: (w, id) => (w.reply({ id, loaded: true }), w.reply({ id, webp: new ArrayBuffer(7) })), want: "webp 7", ended: false },
    { name: "the module's fetch failed", act: (w, id) => w.reply({ id, error: "TypeError: Failed to fetch" }), want: "failed: TypeError: Failed to fetch", ended: true },
    {
      name: "libwebp aborted after the module loaded",
      act: (w, id) => (w.reply({ id, loaded: true }), w.reply({ id, error: "RuntimeError: Aborted(OOM)" })),
      want: "failed: RuntimeError: Aborted(OOM)",
      ended: true,
    },
    { name: "the worker's script stalled", act: () => t.mock.timers.tick(30000), want: "failed: the encoder did not load within 30000 ms", ended: true },
    // The limit covers the worker's start only: a long encode after it is waited for.
    {
      name: "a long encode",
      act: (w, id) => (w.reply({ id, loaded: true }), t.mock.timers.tick(120000), w.reply({ id, webp: new ArrayBuffer(3) })),
      want: "webp 3",
      ended: false,
    },
    { name: "the worker's script failed", act: (w) => w.onerror?.({ preventDefault() {} } as ErrorEvent), want: "failed: the encoder worker failed", ended: true },
  ];
  for (const row of rows) {
    const workers: FakeWorker[] = [];
    const encode = worker_encoder({
      start: () => (workers.push(new FakeWorker()), workers.at(-1) as FakeWorker),
      module: async () => compiled,
      load_limit_ms: 30000,
    });
    const first = outcome(encode(pixels(), 85));
    await settled();
    const w = workers[0] as FakeWorker;
    assert.equal(w.sent[0]?.quality, 85, row.name);
    row.act(w, (w.sent[0] as EncodeRequest).id);
    assert.equal(await first, row.want, row.name);
    assert.equal(w.terminated, row.ended, `${row.name}: ended`);
    // The next Submit works either way.
    const second = outcome(encode(pixels(), 85));
    await settled();
    const now = workers.at(-1) as FakeWorker;
    assert.equal(workers.length, row.ended ? 2 : 1, `${row.name}: workers started`);
    const id = (now.sent.at(-1) as EncodeRequest).id;
    now.reply({ id, loaded: true });
    now.reply({ id, webp: new ArrayBuffer(5) });
    assert.equal(await second, "webp 5", `${row.name}: the next request`);
  }
});

test("libwebp's module is had once for the page and handed to every worker; a failed download is asked again", async () => {
  const downloads: Array<{ resolve: (m: WebAssembly.Module) => void; reject: (e: Error) => void }> = [];
  const workers: FakeWorker[] = [];
  const encode = worker_encoder({
    start: () => (workers.push(new FakeWorker()), workers.at(-1) as FakeWorker),
    module: () => new Promise((resolve, reject) => downloads.push({ resolve, reject })),
    load_limit_ms: 30000,
  });
  const failed = outcome(encode(pixels(), 85));
  await settled();
  assert.equal(workers.length, 0, "no worker before the module is there");
  downloads[0]?.reject(new Error("nothing came for 30000 ms"));
  assert.equal(await failed, "failed: nothing came for 30000 ms");
  // Two requests at once share one download; a worker ended by a failure gets the same module.
  const a = outcome(encode(pixels(), 85));
  const b = outcome(encode(pixels(), 85));
  await settled();
  assert.equal(downloads.length, 2, "the failed download is asked again, once");
  downloads[1]?.resolve(compiled);
  await settled();
  const first = workers[0] as FakeWorker;
  const [ra, rb] = first.sent as [EncodeRequest, EncodeRequest];
  first.reply({ id: ra.id, error: "RuntimeError: Aborted(OOM)" });
  assert.equal(await a, "failed: RuntimeError: Aborted(OOM)");
  assert.equal(await b, "failed: RuntimeError: Aborted(OOM)", "ended with the worker");
  const c = outcome(encode(pixels(), 85));
  await settled();
  const second = workers[1] as FakeWorker;
  const rc = second.sent[0] as EncodeRequest;
  second.reply({ id: rc.id, webp: new ArrayBuffer(4) });
  assert.equal(await c, "webp 4");
  assert.equal(downloads.length, 2, "no download for the new worker");
  assert.ok([ra, rb, rc].every((r) => r.module === compiled), "every request carries the module");
});

test("a download fails only once it stops moving, however long it takes", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  // `steps`: a number is that many milliseconds passing, a text a chunk arriving; "end" closes.
  type Row = { name: string; headers_after?: number; steps: Array<number | string>; want: string };
  const rows: Row[] = [
    { name: "a slow line that keeps moving", steps: [20000, "ab", 29999, "cd", 29999, "e", "end"], want: "abcde" },
    { name: "a line that stops after a chunk", steps: ["ab", 29999, "c", 30000], want: "stalled" },
    { name: "no answer at all", headers_after: Infinity, steps: [30000], want: "stalled" },
    { name: "headers late but in time", headers_after: 29999, steps: [29999, "x", "end"], want: "x" },
  ];
  for (const row of rows) {
    let push!: ReadableStreamDefaultController<Uint8Array>;
    const body = new ReadableStream<Uint8Array>({ start: (c) => void (push = c) });
    const fake_fetch = ((_url: string, init: RequestInit) =>
      new Promise<Response>((resolve, reject) => {
        init.signal?.addEventListener("abort", () => {
          reject(new Error("aborted"));
          try {
            push.error(new Error("aborted"));
          } catch {}
        });
        if (row.headers_after === undefined) resolve(new Response(body));
        else if (row.headers_after !== Infinity) setTimeout(() => resolve(new Response(body)), row.headers_after);
      })) as typeof fetch;
    const got = moving_download("/pkg/x.wasm", 30000, fake_fetch).then(
      (bytes) => new TextDecoder().decode(bytes),
      (e: Error) => (e instanceof DownloadStalled ? "stalled" : `failed: ${e.message}`),
    );
    await settled();
    for (const step of row.steps) {
      if (typeof step === "number") t.mock.timers.tick(step);
      else if (step === "end") push.close();
      else push.enqueue(new TextEncoder().encode(step));
      await settled();
    }
    assert.equal(await got, row.want, row.name);
  }
});

// What the server published in these tests, and its answer to the submit that published it.
const GO: StepSession = { hobby: { OwnHobby: { hobby: "Go", language_code: "en" } }, describe: null, location: null };
const PUBLISHED_NOW: SubmitOutcome = { session: GO, now: true, image: false };

// The document's submission, the post pages standing on it (a link away and Back builds
// another) and the step-4 instances on each (Previous and Next build another). The server's
// answers and the session lookups wait until a test gives them; a lookup records the id asked.
function submit_rig() {
  type Pending<T> = { resolve: (v: T) => void; reject: (e: unknown) => void };
  const answers: Array<Pending<SubmitOutcome>> = [];
  const lookups: Array<Pending<WizardSession | null> & { asked: string | undefined }> = [];
  const fns = {
    submit_without_image: () => new Promise<SubmitOutcome>((resolve, reject) => answers.push({ resolve, reject })),
    get_add_offer_session: (_options: unknown, asked?: string) =>
      new Promise<WizardSession | null>((resolve, reject) => lookups.push({ resolve, reject, asked })),
  } as unknown as ServerFns;
  const auth = new AuthContext();
  auth.loaded.set(true);
  auth.currentUser.set("Ann");
  const submission = submission_cell();
  const page = () => {
    let alive = true;
    const taken: PublishedPost[] = [];
    const submitted = new Cell(false);
    const props: ImageStepProps = {
      i18n: { lang: new Cell("en") },
      fns,
      auth,
      bindings: { ready: async () => {}, isSignedIn: () => true, pending: async () => {}, signOut: async () => {} },
      go_to_step: () => {},
      submitted,
      submission,
      answers: () => ({ chosen_hobby: { Custom: "Go" }, post_details: null, chosen_location: null }),
      session_id: () => "the-page-session",
      page_alive: () => alive,
      chosen_image: new Cell<string | null>(null),
    };
    const dispose = scope(() =>
      follow_submission(submission, (post) => {
        taken.push(post);
        submitted.set(true);
      }),
    );
    const step = () => {
      let made!: { state: ReturnType<typeof image_step_state>; life: ReturnType<typeof lifetime> };
      const dispose_step = scope(() => {
        made = { state: image_step_state(props), life: lifetime() };
      });
      return { ...made, dispose: dispose_step, submit: () => image_step_submit({ ...made, props }) };
    };
    const leave = () => {
      alive = false;
      dispose();
    };
    return { taken, submitted, step, leave };
  };
  return { answers, lookups, submission, page };
}

test("one submission per document: a step or page built while it is out waits, and the page standing then takes the post", async () => {
  for (const built of ["step", "page"] as const)
    for (const answer of ["success", "failure"] as const) {
      const name = `${built} built again, ${answer}`;
      const rig = submit_rig();
      const first_page = rig.page();
      const first = first_page.step();
      first.submit();
      await settled();
      assert.equal(rig.answers.length, 1);
      first.dispose();
      if (built === "page") first_page.leave();
      const standing = built === "page" ? rig.page() : first_page;
      const again = standing.step();
      assert.ok(again.state.busy() && !again.state.can_submit(), `${name}: the new step shows the submission`);
      again.submit();
      await settled();
      assert.equal(rig.answers.length, 1, `${name}: nothing more sent`);
      if (answer === "success") rig.answers[0]?.resolve(PUBLISHED_NOW);
      else rig.answers[0]?.reject(new ServerFnError("ServerError", "Database error: gone"));
      await settled();
      assert.equal(rig.lookups.length, 0, `${name}: the server's answer needs no lookup`);
      assert.equal(rig.submission.peek().phase, "idle", name);
      assert.deepEqual(
        standing.taken.map((p) => p.chosen_hobby),
        answer === "success" ? [{ Custom: "Go" }] : [],
        `${name}: the standing page confirms`,
      );
      if (built === "page") assert.equal(first_page.taken.length, 0, `${name}: the page that is gone is left alone`);
      // The new step did not send it: a failure shows nothing there, and Submit is on again.
      assert.equal(again.state.submit_error.peek(), null, name);
      if (answer === "failure") {
        assert.ok(again.state.can_submit() && !again.state.busy(), `${name}: Submit again`);
        again.submit();
        await settled();
        assert.equal(rig.answers.length, 2, `${name}: the next Submit goes out`);
      }
    }
});

// Refused for an answer the page lacks too: the step says which, in the page's words, and
// Submit waits (a new step, built on the way back from answering it, has it on again).
test("a submit refused for a missing earlier answer or a moved draft says so, not the code, and leaves Submit off", async () => {
  const rig = submit_rig();
  const page = rig.page();
  const refusals = [
    new PageNotice(MISSING_ANSWER_NOTICES[2], "Go back to step 2"),
    new PageNotice("post-draft-moved", "Reload the page"),
  ];
  for (const [i, refusal] of refusals.entries()) {
    const step = page.step();
    step.submit();
    await settled();
    rig.answers[i]?.reject(refusal);
    await settled();
    assert.equal(step.state.submit_error.peek(), refusal.message);
    assert.ok(!step.state.can_submit() && !step.state.busy(), `${refusal.key}: Submit off, not busy`);
    assert.equal(rig.lookups.length, 0, "a refusal, not a lost answer: nothing asked");
    step.dispose();
  }
  assert.ok(page.step().state.can_submit(), "the step built again has Submit on");
  // Any other refusal leaves Submit on.
  const other = page.step();
  other.submit();
  await settled();
  rig.answers[2]?.reject(new ServerFnError("ServerError", "Database error: gone"));
  await settled();
  assert.ok(other.state.can_submit(), "another failure: Submit again");
});

test("a post that went out while no post page stood is taken by the next one built", async () => {
  const rig = submit_rig();
  const gone = rig.page();
  gone.step().submit();
  await settled();
  gone.leave();
  rig.answers[0]?.resolve(PUBLISHED_NOW);
  await settled();
  assert.equal(rig.submission.peek().phase, "published");
  const next = rig.page();
  assert.equal(next.taken.length, 1);
  assert.equal(rig.submission.peek().phase, "idle");
  assert.equal(rig.page().taken.length, 0, "taken once");
});

// A submission whose exchange failed: only the server's record that the page's session was
// published confirms. A session gone without it (an expired cookie) is the error, as is one
// still there.
test("a lost exchange asks whether the page's session was published: only a yes confirms", async () => {
  const lost = new ServerFnError("Request", "nothing came from the server for 60 s");
  const missing = new ServerFnError("ServerError", "SessionMissing");
  const rows: Array<{
    name: string;
    doubtful: boolean;
    failure: ServerFnError;
    lookup: "published" | "gone" | "session" | "fails" | "not asked";
    published: boolean;
  }> = [
    { name: "no answer, published", doubtful: false, failure: lost, lookup: "published", published: true },
    { name: "no answer, gone unpublished", doubtful: false, failure: lost, lookup: "gone", published: false },
    { name: "no answer, the session still there", doubtful: false, failure: lost, lookup: "session", published: false },
    { name: "no answer, the lookup fails", doubtful: false, failure: lost, lookup: "fails", published: false },
    {
      name: "an answer that does not read, published",
      doubtful: false,
      failure: new ServerFnError("Deserialization", "unreadable error answer with status 502"),
      lookup: "published",
      published: true,
    },
    { name: "the server's refusal", doubtful: false, failure: new ServerFnError("ServerError", "TitleTooShort"), lookup: "not asked", published: false },
    { name: "no session, nothing lost before", doubtful: false, failure: missing, lookup: "not asked", published: false },
    { name: "no session after a lost exchange, published", doubtful: true, failure: missing, lookup: "published", published: true },
    { name: "no session after a lost exchange, gone unpublished", doubtful: true, failure: missing, lookup: "gone", published: false },
  ];
  for (const row of rows) {
    const rig = submit_rig();
    rig.submission.set({ phase: "idle", doubtful: row.doubtful });
    const page = rig.page();
    const step = page.step();
    step.submit();
    await settled();
    rig.answers[0]?.reject(row.failure);
    await settled();
    assert.equal(rig.lookups.length, row.lookup === "not asked" ? 0 : 1, `${row.name}: lookups`);
    if (row.lookup !== "not asked") {
      assert.ok(step.state.busy(), `${row.name}: Submitting... until the lookup answers`);
      assert.equal(rig.lookups[0]?.asked, "the-page-session", `${row.name}: the page's own session is asked about`);
    }
    if (row.lookup === "published") rig.lookups[0]?.resolve({ Published: GO });
    if (row.lookup === "gone") rig.lookups[0]?.resolve(null);
    if (row.lookup === "session") rig.lookups[0]?.resolve(GO);
    if (row.lookup === "fails") rig.lookups[0]?.reject(lost);
    await settled();
    assert.equal(page.taken.length, row.published ? 1 : 0, `${row.name}: confirmed`);
    assert.equal(step.state.submit_error.peek(), row.published ? null : row.failure.display, `${row.name}: the error box`);
    if (!row.published) assert.ok(step.state.can_submit(), `${row.name}: Submit again`);
    const after = rig.submission.peek();
    const doubt = row.published ? false : row.lookup !== "not asked" || row.doubtful;
    assert.deepEqual(after, { phase: "idle", doubtful: doubt }, `${row.name}: in doubt afterwards`);
  }
});

// Another tab changed the answers after this page last looked: the confirmation shows what
// went out, in the page's words only where they name the same hobby and point.
test("the confirmation's answers are the published session's", async () => {
  const mine = {
    chosen_hobby: { Existing: { id: "h-chess", name: "Chess" } },
    post_details: { title_or_parent: { Title: "A's title" }, offer: "A's offer", post_type_code: "lesson", tags: [] },
    chosen_location: { point: { lat: 52.5, lng: 13.4 }, address: "Berlin, Germany" },
  };
  const theirs = { title_or_parent: { Title: "B's title" }, offer: "B's offer", post_type_code: "lesson", tags: [] };
  const at = (latitude: number, longitude: number) => ({ coordinates: { latitude, longitude }, country_code: "DE", region: null, city: null });
  const asked: string[] = [];
  const names = async (id: string): Promise<Hobby | null> => {
    asked.push(id);
    return id === "h-go" ? { id, name: "Go" } : null;
  };
  const rows: Array<{ name: string; stored: StepSession; want: PublishedAnswers; asked: string[] }> = [
    {
      name: "another title, the same hobby and point",
      stored: { hobby: { HobbyId: "h-chess" }, describe: theirs, location: at(52.5, 13.4) },
      want: { ...mine, post_details: theirs },
      asked: [],
    },
    {
      name: "another catalogue hobby and point",
      stored: { hobby: { HobbyId: "h-go" }, describe: theirs, location: at(48.2, 16.37) },
      want: { chosen_hobby: { Existing: { id: "h-go", name: "Go" } }, post_details: theirs, chosen_location: { point: { lat: 48.2, lng: 16.37 }, address: "" } },
      asked: ["h-go"],
    },
    {
      name: "an own hobby; a catalogue hobby that is gone",
      stored: { hobby: { OwnHobby: { hobby: "Knots", language_code: "en" } }, describe: theirs, location: null },
      want: { chosen_hobby: { Custom: "Knots" }, post_details: theirs, chosen_location: null },
      asked: [],
    },
    {
      name: "a catalogue hobby not found",
      stored: { hobby: { HobbyId: "h-gone" }, describe: theirs, location: at(52.5, 13.4) },
      want: { ...mine, chosen_hobby: null, post_details: theirs },
      asked: ["h-gone"],
    },
  ];
  for (const row of rows) {
    asked.length = 0;
    assert.deepEqual(await published_answers(row.stored, mine, names), row.want, row.name);
    assert.deepEqual(asked, row.asked, `${row.name}: hobby names asked`);
  }
});

test("the share sent is whole percent of a known total, never above 100", () => {
  const rows: [sent: number, total: number, percent: number | null][] = [
    [0, 545_000, 0],
    [5_449, 545_000, 0],
    [5_450, 545_000, 1],
    [544_999, 545_000, 99],
    [545_000, 545_000, 100],
    [600_000, 545_000, 100],
    [10, 0, null],
    [-1, 10, null],
    [Number.NaN, 10, null],
  ];
  for (const [sent, total, percent] of rows) assert.equal(percent_sent(sent, total), percent, `${sent} of ${total}`);
});

test("a submission out for the limit says it is still sending; stopping abandons it at once, ending clears the line", (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const state = sending_state();
  const run = start_sending(state, 60_000);
  run.on_upload(100, 400);
  assert.deepEqual([state.percent.peek(), state.slow.peek()], [25, false]);
  t.mock.timers.tick(59_999);
  assert.equal(state.slow.peek(), false);
  t.mock.timers.tick(1);
  assert.equal(state.slow.peek(), true, "a minute without an answer");
  state.stop?.();
  assert.deepEqual([run.signal.aborted, run.stopped(), state.percent.peek(), state.slow.peek(), state.stop], [true, true, null, false, null]);
  run.on_upload(400, 400);
  assert.equal(state.percent.peek(), null, "nothing after the end");

  const answered = start_sending(state, 60_000);
  answered.end();
  t.mock.timers.tick(60_000);
  assert.deepEqual([state.slow.peek(), answered.stopped(), answered.signal.aborted, state.stop], [false, false, false, null]);
});

// Two tabs on one session: the one whose submit published the post says so; the other, told
// the post went out earlier, shows no picture of its own and says it had been sent.
test("the confirmation says whether this page's submit published the post", async () => {
  const rows: Array<{ name: string; answer: SubmitOutcome | "lost, then published"; sent_earlier: boolean }> = [
    { name: "published by this submit", answer: PUBLISHED_NOW, sent_earlier: false },
    { name: "an earlier submit's post", answer: { session: GO, now: false, image: false }, sent_earlier: true },
    { name: "a lost answer, the lookup finds the post", answer: "lost, then published", sent_earlier: true },
  ];
  for (const row of rows) {
    const rig = submit_rig();
    const page = rig.page();
    page.step().submit();
    await settled();
    if (row.answer === "lost, then published") {
      rig.answers[0]?.reject(new ServerFnError("Request", "the connection failed"));
      await settled();
      rig.lookups[0]?.resolve({ Published: GO });
    } else rig.answers[0]?.resolve(row.answer);
    await settled();
    assert.equal(page.taken.length, 1, row.name);
    assert.equal(page.taken[0]?.sent_earlier, row.sent_earlier, `${row.name}: the line that it had been sent`);
    assert.equal(page.taken[0]?.preview, null, `${row.name}: no picture without one sent`);
  }
});

test("the published texts are shown as typed, never entity-escaped", async () => {
  const stored: StepSession = {
    hobby: { OwnHobby: { hobby: "Tom &amp; Jerry", language_code: "en" } },
    describe: { title_or_parent: { Title: "<i>Quiet</i> &amp; chess" }, offer: "&lt;b&gt; &quot;x&quot;", post_type_code: "lesson", tags: [] },
    location: null,
  };
  const none = { chosen_hobby: null, post_details: null, chosen_location: null };
  const shown = await published_answers(stored, none, async () => null);
  assert.deepEqual(shown.chosen_hobby, { Custom: "Tom & Jerry" });
  assert.deepEqual(shown.post_details?.title_or_parent, { Title: "<i>Quiet</i> & chess" });
  assert.equal(shown.post_details?.offer, '<b> "x"');
});
