// Step 2: the post type, a title or the earlier post this one continues, the description and
// tags. The state is made afresh each time the step is built, from the draft the visitor left
// unsent or else from the accepted `post_details`; both outlive the step.

import {
  type DescribeStep,
  type DescribeTag,
  type PostTypeSummary,
  type RootListingSummary,
  type ServerFns,
  display_text,
} from "../../server_fns";
import { Cell, type Lifetime, batch, lifetime, memo, onCleanup } from "../../runtime/store";
import { bind_attr, bind_class, bind_text, bind_value, each, when } from "../../runtime/view";
import { type AuthBindings, type AuthContext, fetchCurrentUser } from "../../shell/auth";
import { h, icon, icons } from "../../shell/dom";
import { type I18n, translate_key, translate_key_with_args } from "../../shell/messages";
import type { DescribeTurns } from "../describe_turns";
import { FIELD_LABEL_CLASS, bind_border, bind_invalid, field_error } from "../fields";
import { step_error_box, step_navigation } from "../navigation";
import { submit_stall_ms } from "../submission";
import type { DescribeDraft, PostTypes, SeriesChoice } from "../types";
import { parent_post_dropdown } from "./parent_post_dropdown";
import { type TextProblem, describe_error_target, description_problem, title_problem } from "./rules";
import { tags_field } from "./tags_field";

export interface DescribeStepProps {
  i18n: I18n;
  fns: ServerFns;
  auth: AuthContext;
  bindings: AuthBindings;
  post_details: Cell<DescribeStep | null>;
  describe_draft: Cell<DescribeDraft | null>;
  describe_turns: DescribeTurns;
  post_types: PostTypes;
  on_previous: () => void;
  on_next: () => void;
}

export interface DescribeState {
  i18n: I18n;
  series_choice: Cell<SeriesChoice>;
  description: Cell<string>;
  selected_post_type: Cell<string | null>;
  tags: Cell<DescribeTag[]>;
  title_error: Cell<string | null>;
  description_error: Cell<string | null>;
  post_type_error: Cell<string | null>;
  parent_error: Cell<string | null>;
  general_error: Cell<string | null>;
  title_text: Cell<string>;
  selected_parent: Cell<RootListingSummary | null>;
  is_series: Cell<boolean>;
  describe_form_is_valid: Cell<boolean>;
  post_type_options: Cell<PostTypeSummary[] | undefined>;
  // An accept is on its way.
  accepting: Cell<boolean>;
  // This step's own answer was accepted while it stood: Next leaves it.
  accepted: boolean;
  // The draft this step left on the page when it went (Previous, Back), if any.
  left_draft: DescribeDraft | null;
}

const EMPTY_DRAFT: DescribeDraft = { series_choice: { Title: "" }, description: "", selected_post_type: null, tags: [] };

function copy_choice(c: SeriesChoice): SeriesChoice {
  return "Title" in c ? { Title: c.Title } : { Series: c.Series && { ...c.Series } };
}

// Where the form starts: the draft left unsent, else the accepted answer, else empty.
export function describe_start(draft: DescribeDraft | null, details: DescribeStep | null): DescribeDraft {
  if (draft !== null) return { ...draft, series_choice: copy_choice(draft.series_choice), tags: [...draft.tags] };
  if (details === null) return EMPTY_DRAFT;
  const t = details.title_or_parent;
  return {
    series_choice: "Title" in t ? { Title: t.Title } : { Series: { ...t.ParentPost } },
    description: details.offer,
    selected_post_type: details.post_type_code,
    tags: [...details.tags],
  };
}

export function problem_text(i18n: I18n, problem: TextProblem): string | null {
  if (problem === null) return null;
  return problem.min === undefined
    ? translate_key(i18n, problem.key)
    : translate_key_with_args(i18n, problem.key, { min: problem.min });
}

export function describe_state(i18n: I18n, start: DescribeDraft, post_types: PostTypes): DescribeState {
  const series_choice = new Cell<SeriesChoice>(start.series_choice);
  const description = new Cell(start.description);
  const selected_post_type = new Cell<string | null>(start.selected_post_type);
  const tags = new Cell<DescribeTag[]>(start.tags);
  const title_text = memo(() => {
    const c = series_choice.get();
    return "Title" in c ? c.Title : "";
  });
  const selected_parent = memo(() => {
    const c = series_choice.get();
    return "Series" in c ? c.Series : null;
  });
  const is_series = memo(() => "Series" in series_choice.get());
  const describe_form_is_valid = memo(() => {
    if (selected_post_type.get() === null) return false;
    if (description_problem(description.get()) !== null) return false;
    const c = series_choice.get();
    return "Title" in c ? title_problem(c.Title) === null : c.Series !== null;
  });
  return {
    i18n,
    series_choice,
    description,
    selected_post_type,
    tags,
    title_error: new Cell<string | null>(null),
    description_error: new Cell<string | null>(null),
    post_type_error: new Cell<string | null>(null),
    parent_error: new Cell<string | null>(null),
    general_error: new Cell<string | null>(null),
    title_text,
    selected_parent,
    is_series,
    describe_form_is_valid,
    post_type_options: post_types.options,
    accepting: new Cell(false),
    accepted: false,
    left_draft: null,
  };
}

// A new Title keeps the current title text (empty when coming from series mode); series mode
// drops the title, and its error goes with it.
export function set_series_choice(s: DescribeState, choice: SeriesChoice): void {
  batch(() => {
    s.series_choice.set("Title" in choice ? { Title: s.title_text.peek() } : choice);
    if ("Series" in choice) s.title_error.set(null);
  });
}

export function toggle_series(s: DescribeState, props: DescribeStepProps, life: Lifetime): void {
  if (s.is_series.peek()) {
    batch(() => {
      set_series_choice(s, { Title: "" });
      s.parent_error.set(null);
    });
    return;
  }
  if (props.auth.currentUser.peek() !== null) {
    set_series_choice(s, { Series: null });
    return;
  }
  void fetchCurrentUser(props.auth, props.bindings, props.fns, submit_stall_ms()).then((signed_in) => {
    if (signed_in && life.alive()) set_series_choice(s, { Series: null });
  });
}

export function describe_step_next(s: DescribeState, props: DescribeStepProps, life: Lifetime): void {
  if (s.accepting.peek()) return;
  const { i18n } = s;
  const choice = s.series_choice.peek();
  if (!s.describe_form_is_valid.peek()) {
    batch(() => {
      if ("Title" in choice) s.title_error.set(problem_text(i18n, title_problem(choice.Title)));
      s.description_error.set(problem_text(i18n, description_problem(s.description.peek())));
      if (s.selected_post_type.peek() === null) s.post_type_error.set(translate_key(i18n, "describe-step-post-type-error"));
      if ("Series" in choice && choice.Series === null) s.parent_error.set(translate_key(i18n, "describe-step-parent-error"));
    });
    return;
  }
  batch(() => {
    s.title_error.set(null);
    s.description_error.set(null);
    s.general_error.set(null);
  });
  const code = s.selected_post_type.peek();
  if (code === null || ("Series" in choice && choice.Series === null)) return;
  const answer: DescribeStep = {
    title_or_parent: "Title" in choice ? { Title: choice.Title } : { ParentPost: { ...(choice.Series as RootListingSummary) } },
    offer: s.description.peek(),
    post_type_code: code,
    tags: [...s.tags.peek()],
  };
  void accept_describe(answer, s, props, life);
}

// The step may be gone when the answer comes: the page's answer is still stored on success,
// but the step's fields and `on_next` are left alone.
export async function accept_describe(answer: DescribeStep, s: DescribeState, props: DescribeStepProps, life: Lifetime): Promise<void> {
  s.accepting.set(true);
  try {
    const sent = props.fns.accept({ Describe: answer }, { stall_ms: submit_stall_ms() });
    props.describe_turns.sent(sent);
    await sent;
  } catch (e) {
    const text = display_text(e);
    console.error(`accept_describe failed: ${text}`);
    if (!life.alive()) return;
    const target = describe_error_target(text);
    batch(() => {
      s.accepting.set(false);
      (target === "title" ? s.title_error : target === "description" ? s.description_error : s.general_error).set(text);
    });
    return;
  }
  console.log("accept_describe success");
  batch(() => {
    props.post_details.set(answer);
    // The answer replaces the draft this step left, not one that a later visit left since.
    if (life.alive() || props.describe_draft.peek() === s.left_draft) props.describe_draft.set(null);
  });
  if (!life.alive()) return;
  s.accepted = true;
  s.accepting.set(false);
  props.on_next();
}

function draft_of(s: DescribeState): DescribeDraft {
  return {
    series_choice: copy_choice(s.series_choice.peek()),
    description: s.description.peek(),
    selected_post_type: s.selected_post_type.peek(),
    tags: [...s.tags.peek()],
  };
}

const SWITCH_ROW_CLASS =
  "flex items-center justify-between gap-4 px-4 py-3.5 bg-stone-50 dark:bg-stone-900/50 border border-stone-200 dark:border-stone-700 rounded-xl";
const PILL_BASE = "px-4 py-2 rounded-full border text-sm font-medium transition-all ";
const PILL_ON = PILL_BASE + "bg-cyan-500 border-cyan-500 text-white shadow-md shadow-cyan-500/20";
const PILL_OFF =
  PILL_BASE +
  "bg-white dark:bg-stone-900 border-stone-200 dark:border-stone-700 text-stone-600 dark:text-stone-300 hover:border-cyan-400 dark:hover:border-cyan-500 hover:text-stone-800 dark:hover:text-stone-100";
const TEXT_FIELD_CLASS =
  "w-full px-4 py-3 bg-white dark:bg-stone-900 border rounded-xl text-sm text-stone-800 dark:text-stone-200 placeholder:text-stone-400 focus:outline-none focus:ring-2 transition-all";

function series_field(s: DescribeState, props: DescribeStepProps, life: Lifetime): HTMLElement {
  const { i18n } = s;
  const on = () => s.is_series.get();
  const off = () => !s.is_series.get();
  const knob = h("span", {});
  bind_class(knob, "absolute top-0.5 left-0.5 w-5 h-5 bg-white rounded-full shadow-sm transition-transform", [
    ["translate-x-5", on],
    ["translate-x-0", off],
  ]);
  const button = h("button", { id: "continue-series", type: "button", role: "switch" }, knob);
  bind_attr(button, "aria-checked", () => (on() ? "true" : "false"));
  bind_class(button, "relative w-11 h-6 rounded-full transition-colors flex-shrink-0", [
    ["bg-cyan-500", on],
    ["bg-stone-300", off],
    ["dark:bg-stone-700", off],
  ]);
  button.addEventListener("click", () => toggle_series(s, props, life));
  return h(
    "div",
    {},
    h(
      "div",
      { class: SWITCH_ROW_CLASS },
      h(
        "label",
        { for: "continue-series", class: "flex min-w-0 items-center gap-2.5 cursor-pointer select-none" },
        h("span", { class: "shrink-0 text-cyan-500" }, icon(icons.layers, 16)),
        h(
          "span",
          { class: "shrink-0 text-sm font-medium text-stone-800 dark:text-stone-200" },
          bind_text(() => translate_key(i18n, "describe-step-series-label")),
        ),
        h(
          "span",
          { class: "hidden sm:inline text-xs text-stone-500 dark:text-stone-400 truncate" },
          bind_text(() => translate_key(i18n, "describe-step-series-help")),
        ),
      ),
      button,
    ),
    when(on, () =>
      parent_post_dropdown({
        i18n,
        fns: props.fns,
        on_select: (choice) => set_series_choice(s, choice),
        selection: () => s.selected_parent.get(),
        error_text: s.parent_error,
      }),
    ),
  );
}

export const POST_TYPE_LABEL_ID = "post-type-label";
export const POST_TYPE_ERROR_ID = "post-type-error";

// The pills are toggle buttons in a group named by the label: each says whether it is the
// chosen one, and the group is described by its error.
function post_type_field(s: DescribeState): HTMLElement {
  const pills = h("div", { class: "flex flex-wrap gap-2", role: "group", "aria-labelledby": POST_TYPE_LABEL_ID });
  bind_attr(pills, "aria-describedby", () => (s.post_type_error.get() !== null ? POST_TYPE_ERROR_ID : null));
  each(pills, () => s.post_type_options.get() ?? [], (type) => {
    const pill = h("button", { type: "button" }, type.name);
    const chosen = () => s.selected_post_type.get() === type.code;
    bind_attr(pill, "class", () => (chosen() ? PILL_ON : PILL_OFF));
    bind_attr(pill, "aria-pressed", () => (chosen() ? "true" : "false"));
    pill.addEventListener("click", () =>
      batch(() => {
        s.selected_post_type.set(type.code);
        s.post_type_error.set(null);
      }),
    );
    return pill;
  });
  return h(
    "div",
    {},
    h("label", { id: POST_TYPE_LABEL_ID, class: FIELD_LABEL_CLASS }, bind_text(() => translate_key(s.i18n, "describe-step-post-type-label"))),
    pills,
    field_error(() => s.post_type_error.get(), POST_TYPE_ERROR_ID),
  );
}

interface TextFieldProps {
  tag: "input" | "textarea";
  id: string;
  label_key: string;
  placeholder_key: string;
  base_class: string;
  value: () => string;
  set_value: (text: string) => void;
  error: Cell<string | null>;
  validate: () => string | null;
}

function text_field(i18n: I18n, p: TextFieldProps): HTMLElement {
  const field = h(p.tag, p.tag === "input" ? { id: p.id, type: "text", dir: "auto" } : { id: p.id, rows: "5", dir: "auto" }) as
    | HTMLInputElement
    | HTMLTextAreaElement;
  field.setAttribute("placeholder", translate_key(i18n, p.placeholder_key));
  const error_id = `${p.id}-error`;
  bind_border(field, p.base_class, () => p.error.get() !== null);
  bind_invalid(field, error_id, () => p.error.get() !== null);
  bind_value(field, p.value);
  field.addEventListener("input", () =>
    batch(() => {
      p.error.set(null);
      p.set_value(field.value);
    }),
  );
  field.addEventListener("blur", () => p.error.set(p.validate()));
  return h(
    "div",
    {},
    h("label", { for: p.id, class: FIELD_LABEL_CLASS }, bind_text(() => translate_key(i18n, p.label_key))),
    field,
    field_error(() => p.error.get(), error_id),
  );
}

export function describe_step(props: DescribeStepProps): HTMLElement {
  const { i18n } = props;
  const s = describe_state(i18n, describe_start(props.describe_draft.peek(), props.post_details.peek()), props.post_types);
  const life = lifetime();
  // Left by any way but its own Next accepted while it stood (Previous, Back), the form is
  // kept as it stands; an accept that lands after the step has gone drops the draft again.
  // A late accept of an earlier visit to the step is no reason to drop this one's edits.
  onCleanup(() => {
    if (s.accepted) return;
    s.left_draft = draft_of(s);
    props.describe_draft.set(s.left_draft);
  });
  void props.post_types.load().then((failure) => {
    if (failure !== null && life.alive()) s.general_error.set(failure);
  });
  return h(
    "div",
    { class: "space-y-7" },
    step_error_box(() => s.general_error.get()),
    series_field(s, props, life),
    post_type_field(s),
    when(
      () => !s.is_series.get(),
      () =>
        text_field(i18n, {
          tag: "input",
          id: "post-title",
          label_key: "describe-step-title-label",
          placeholder_key: "describe-step-title-placeholder",
          base_class: TEXT_FIELD_CLASS,
          value: () => s.title_text.get(),
          set_value: (text) => {
            if ("Title" in s.series_choice.peek()) s.series_choice.set({ Title: text });
          },
          error: s.title_error,
          validate: () => problem_text(i18n, title_problem(s.title_text.peek())),
        }),
    ),
    text_field(i18n, {
      tag: "textarea",
      id: "post-description",
      label_key: "describe-step-desc-label",
      placeholder_key: "describe-step-desc-placeholder",
      base_class: TEXT_FIELD_CLASS + " resize-none leading-relaxed",
      value: () => s.description.get(),
      set_value: (text) => s.description.set(text),
      error: s.description_error,
      validate: () => problem_text(i18n, description_problem(s.description.peek())),
    }),
    tags_field({ i18n, fns: props.fns, tags: s.tags }),
    step_navigation(
      {
        enabled: () => s.describe_form_is_valid.get() && !s.accepting.get(),
        on_next: () => describe_step_next(s, props, life),
        busy: () => s.accepting.get(),
        next_key: "describe-step-next",
        on_previous: props.on_previous,
        previous_key: "describe-step-previous",
        show_previous: true,
      },
      i18n,
    ),
  );
}
