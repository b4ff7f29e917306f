// How the document's one submission goes while it is out: the share of the picture's body
// sent, and, once it has waited long with no answer, a line that says so with a way to stop
// waiting. Stopping abandons the exchange and enables Submit again; the post may still have
// gone out, and a second Submit is answered with the post the first one published.

import { Cell, batch } from "../../runtime/store";
import { bind_text, when } from "../../runtime/view";
import { h } from "../../shell/dom";
import { type I18n, translate_key, translate_key_with_args } from "../../shell/messages";

export interface SendingState {
  // Whole percent of the body sent, while a picture goes up.
  percent: Cell<number | null>;
  // The submission has waited `slow_after_ms` without an answer.
  slow: Cell<boolean>;
  stop: (() => void) | null;
}

export interface SendingRun {
  signal: AbortSignal;
  on_upload: (sent: number, total: number) => void;
  // The person stopped waiting: the failure is theirs, not the line's.
  stopped: () => boolean;
  end: () => void;
}

// Socket buffers take the body long before the server has read it: the share is of what left
// the page, so it may stand at 100% while the answer is still to come.
export function percent_sent(sent: number, total: number): number | null {
  if (!(total > 0) || !(sent >= 0)) return null;
  return Math.min(100, Math.floor((sent * 100) / total));
}

export function sending_state(): SendingState {
  return { percent: new Cell<number | null>(null), slow: new Cell(false), stop: null };
}

// The document's, as its submission is: a step built again while the post is out shows it.
export const document_sending = sending_state();

// One at a time, as the submission itself: a run ends before the next one starts.
export function start_sending(state: SendingState, slow_after_ms: number): SendingRun {
  const controller = new AbortController();
  let stopped = false;
  let ended = false;
  const timer = setTimeout(() => state.slow.set(true), slow_after_ms);
  const end = () => {
    if (ended) return;
    ended = true;
    clearTimeout(timer);
    if (state.stop === stop) state.stop = null;
    batch(() => {
      state.percent.set(null);
      state.slow.set(false);
    });
  };
  const stop = () => {
    if (ended) return;
    stopped = true;
    controller.abort();
    end();
  };
  state.stop = stop;
  return {
    signal: controller.signal,
    on_upload: (sent, total) => {
      if (!ended) state.percent.set(percent_sent(sent, total));
    },
    stopped: () => stopped,
    end,
  };
}

const LINE_CLASS = "space-y-2 text-sm text-stone-600 dark:text-stone-400";
const STOP_CLASS =
  "px-4 py-2 text-sm font-medium text-stone-700 dark:text-stone-200 bg-stone-100 dark:bg-stone-800 rounded-xl border border-stone-200 dark:border-stone-700 hover:border-stone-300 dark:hover:border-stone-600 transition-all";

// Shown only while the submission is out: the share sent, then "still sending" with the
// button that stops waiting (the step's error box then says what stopping means, and takes
// the focus as it appears).
export function sending_line(i18n: I18n, state: SendingState): DocumentFragment {
  const out = () => state.percent.get() !== null || state.slow.get();
  return when(out, () => {
    const stop = h("button", { type: "button", class: STOP_CLASS }, bind_text(() => translate_key(i18n, "image-step-stop-waiting")));
    stop.addEventListener("click", () => state.stop?.());
    return h(
      "div",
      { class: LINE_CLASS },
      when(
        () => state.percent.get() !== null,
        () => h("p", {}, bind_text(() => translate_key_with_args(i18n, "image-step-sending", { percent: state.percent.get() ?? 0 }))),
      ),
      when(
        () => state.slow.get(),
        () =>
          h(
            "div",
            { class: "flex flex-wrap items-center gap-3" },
            h("p", { role: "status" }, bind_text(() => translate_key(i18n, "image-step-still-sending"))),
            stop,
          ),
      ),
    );
  });
}
