// The wizard's frame: the header (icon tile, title, step counter pill, description, four
// progress segments) over a grid of the current step and the summary sidebar. Everything
// that depends on the step follows it in place (the segments keep their nodes, so their
// transition plays); the frame itself is built once.

import { type Cell, effect, memo, untrack } from "../runtime/store";
import { bind_class, bind_text, focus_by_script, when } from "../runtime/view";
import { h, icon, icons } from "../shell/dom";
import { type I18n, translate_key, translate_key_with_args } from "../shell/messages";

const STEP_TEXTS: ReadonlyArray<readonly [string, string]> = [
  ["post-creation-step-1-title", "post-creation-step-1-description"],
  ["post-creation-step-2-title", "post-creation-step-2-description"],
  ["post-creation-step-3-title", "post-creation-step-3-description"],
  ["post-creation-step-4-title", "post-creation-step-4-description"],
];

export function step_title_keys(step: number): readonly [string, string] {
  return STEP_TEXTS[Math.min(Math.max(step - 1, 0), 3)] as readonly [string, string];
}

export function progress_segments(step: number): Array<{ position: number; active: boolean }> {
  return [1, 2, 3, 4].map((position) => ({ position, active: position <= step }));
}

export interface LayoutProps {
  // Built in place of the confirmation ("Create another post"): the focus goes to the heading.
  focus_heading?: boolean;
  i18n: I18n;
  current_step_memo: Cell<number>;
  total_steps: number;
  // The current step's view (the step switch) and the summary card.
  step_view: () => Node;
  summary_view: () => Node | null;
}

const SEGMENT_CLASS = "h-1 flex-1 rounded-full transition-all duration-500";

export function post_page_layout_view(props: LayoutProps): HTMLElement {
  const { i18n, current_step_memo: step } = props;
  const pill_shown = memo(() => step.get() >= 2);
  const segments = h("div", { class: "mt-5 flex gap-1.5" });
  for (const { position } of progress_segments(step.peek())) {
    const on = memo(() => progress_segments(step.get())[position - 1]?.active ?? false);
    const segment = h("div", {});
    bind_class(segment, SEGMENT_CLASS, [
      ["bg-cyan-500", () => on.get()],
      ["bg-stone-200", () => !on.get()],
      ["dark:bg-stone-700", () => !on.get()],
    ]);
    segments.append(segment);
  }
  const heading = h(
    "h1",
    { class: "text-2xl md:text-3xl font-bold text-stone-900 dark:text-stone-50 tracking-tight" },
    bind_text(() => translate_key(i18n, step_title_keys(step.get())[0])),
  );
  const header = h(
    "div",
    { class: "mb-8" },
    h(
      "div",
      { class: "flex items-start justify-between gap-4 mb-3" },
      h(
        "div",
        { class: "flex items-center gap-3" },
        h("div", { class: "p-2 bg-cyan-500/10 rounded-xl" }, h("span", { class: "text-cyan-500" }, icon(icons.penLine, 24))),
        heading,
      ),
      when(
        () => pill_shown.get(),
        () =>
          h(
            "span",
            {
              class:
                "flex-shrink-0 mt-1 px-3 py-1.5 bg-stone-100 dark:bg-stone-800 rounded-full text-xs font-semibold text-stone-500 dark:text-stone-400 tracking-wide",
            },
            bind_text(() =>
              translate_key_with_args(i18n, "post-creation-step-counter", { current: step.get(), total: props.total_steps }),
            ),
          ),
      ),
    ),
    h(
      "p",
      { class: "text-stone-500 dark:text-stone-400 text-sm md:text-base leading-relaxed max-w-2xl" },
      bind_text(() => translate_key(i18n, step_title_keys(step.get())[1])),
    ),
    segments,
  );
  // A new step starts at the top: the header comes into view and the focus goes to the
  // heading that names the step (focusable by script only), not to the page's body.
  if (props.focus_heading) focus_by_script(heading, { preventScroll: true });
  let shown = step.peek();
  effect(() => {
    const now = step.get();
    if (now === shown) return;
    shown = now;
    untrack(() =>
      queueMicrotask(() => {
        if (!heading.isConnected) return;
        header.scrollIntoView({ block: "start" });
        focus_by_script(heading, { preventScroll: true });
      }),
    );
  });
  return h(
    "div",
    { class: "max-w-4xl mx-auto px-4 sm:px-6 lg:px-8 py-6 md:py-10" },
    header,
    h(
      "div",
      { class: "grid grid-cols-1 md:grid-cols-[1fr_240px] gap-6" },
      h("div", {}, props.step_view()),
      h("div", { class: "md:order-none order-last" }, h("div", { class: "md:sticky md:top-24" }, props.summary_view())),
    ),
  );
}
