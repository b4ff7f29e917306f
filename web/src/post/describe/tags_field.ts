// The tags of the post: chips of the chosen tags, an input, and a panel of the hobby's
// existing tags that match the typed text, with a row that creates a new tag from it.

import type { DescribeTag, ServerFns, UserHobbyTagSummary } from "../../server_fns";
import { search_resource, search_term } from "../../runtime/search";
import { Cell, batch, memo } from "../../runtime/store";
import { bind_attr, bind_text, bind_value, keyed_rows, rows, when } from "../../runtime/view";
import { h, icon, icons } from "../../shell/dom";
import { type I18n, translate_key, translate_key_with_args } from "../../shell/messages";
import { FIELD_LABEL_CLASS, PANEL_CLASS, on_focus_leaving, search_failed_line } from "../fields";
import {
  listed_suggestions,
  long_enough,
  show_create_tag,
  tag_dropdown_visible,
  tag_name,
  with_suggested_tag,
  with_typed_tag,
} from "./rules";
import { trim_white_space } from "../../runtime/text";

export interface TagsFieldProps {
  i18n: I18n;
  fns: ServerFns;
  tags: Cell<DescribeTag[]>;
}

const CHIP_BOX_CLASS =
  "min-h-[3rem] w-full px-2.5 py-2 bg-white dark:bg-stone-900 border border-stone-200 dark:border-stone-700 rounded-xl flex flex-wrap items-center gap-1.5 focus-within:ring-2 focus-within:ring-cyan-500/40 focus-within:border-cyan-500 transition-all cursor-text";
const CHIP_CLASS =
  "inline-flex items-center gap-1 pl-2.5 pr-1 py-1 bg-teal-50 dark:bg-teal-500/10 text-teal-700 dark:text-teal-300 rounded-full text-xs font-medium border border-teal-200/70 dark:border-teal-500/30";
const SUGGESTION_CLASS =
  "w-full flex items-center gap-2 px-3 py-2 text-sm text-left text-stone-700 dark:text-stone-300 hover:bg-stone-50 dark:hover:bg-stone-800/60 transition-colors";
const CREATE_CLASS =
  "w-full flex items-center gap-2 px-3 py-2 text-sm text-left text-cyan-600 dark:text-cyan-400 hover:bg-cyan-50/60 dark:hover:bg-cyan-500/10 border-t border-stone-100 dark:border-stone-800 transition-colors";

const FAILED_ROW_CLASS = "flex flex-wrap items-center gap-x-2 gap-y-1 px-3 py-2 text-sm text-rose-600 dark:text-rose-400";

export function tags_field(p: TagsFieldProps): HTMLElement {
  const { i18n, tags } = p;
  const tag_query = new Cell("");
  const tag_search_term = search_term(tag_query);
  const tags_open = new Cell(false);
  const tag_suggestions = search_resource(
    () => ({ lang: i18n.lang.get(), term: tag_search_term.get() }),
    ({ term }) => long_enough(term),
    ({ lang, term }, signal) => p.fns.search_user_hobby_tags(term, lang, { signal }),
    (a, b) => a.id === b.id && a.name === b.name,
  );
  const loaded = () => tag_suggestions.value.get() ?? [];
  const failed = () => tag_suggestions.failed.get() && !tag_suggestions.loading.get();
  const visible = memo(() => tag_dropdown_visible(tags_open.get(), loaded(), tags.get(), tag_query.get()));

  const input = h("input", { type: "text", dir: "auto" }) as HTMLInputElement;
  bind_attr(input, "placeholder", () =>
    translate_key(i18n, tags.get().length === 0 ? "describe-step-tags-placeholder" : "describe-step-tags-add-placeholder"),
  );
  input.setAttribute(
    "class",
    "flex-1 min-w-[10rem] bg-transparent px-1.5 py-1 text-sm text-stone-800 dark:text-stone-200 placeholder:text-stone-400 focus:outline-none",
  );
  bind_value(input, () => tag_query.get());
  const added = (next: DescribeTag[]) =>
    batch(() => {
      tags.set(next);
      tag_query.set("");
      tags_open.set(false);
    });
  const add_typed_tag = () => {
    const next = with_typed_tag(tags.peek(), tag_query.peek());
    if (next !== null) added(next);
  };
  const add_suggested_tag = (tag: UserHobbyTagSummary) => added(with_suggested_tag(tags.peek(), tag));
  input.addEventListener("input", () =>
    batch(() => {
      tag_query.set(input.value);
      tags_open.set(true);
    }),
  );
  input.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.isComposing) return;
    e.preventDefault();
    add_typed_tag();
  });

  const chip = (tag: DescribeTag) => {
    const remove = h(
      "button",
      { type: "button", class: "ml-0.5 p-0.5 rounded-full hover:bg-teal-200/60 dark:hover:bg-teal-500/20 transition-colors" },
      icon(icons.x, 12),
    );
    // An icon alone: the name says which tag goes, so the chips' buttons differ when read out.
    bind_attr(remove, "aria-label", () => translate_key_with_args(i18n, "describe-step-tags-remove", { tag: tag_name(tag) }));
    remove.addEventListener("click", (e) => {
      e.stopPropagation();
      tags.set(tags.peek().filter((t) => t !== tag));
    });
    return h("span", { class: CHIP_CLASS }, icon(icons.tag, 12), h("bdi", {}, tag_name(tag)), remove);
  };
  const box = h("div", { class: CHIP_BOX_CLASS }, rows(() => tags.get(), chip), input);
  box.addEventListener("click", () => input.focus());

  const panel = () => {
    const list = h("div", { class: "max-h-56 overflow-y-auto py-1" });
    const suggestion = (s: UserHobbyTagSummary) => {
      const row = h(
        "button",
        { type: "button", class: SUGGESTION_CLASS },
        h("span", { class: "text-teal-500" }, icon(icons.tag, 14)),
        h("span", { dir: "auto" }, s.name),
      );
      row.addEventListener("click", () => {
        add_suggested_tag(s);
        input.focus();
      });
      return row;
    };
    list.append(
      keyed_rows(() => listed_suggestions(loaded(), tags.get(), tag_query.get()), (s) => JSON.stringify(s), suggestion),
      when(
        () => failed(),
        () => search_failed_line(i18n, () => tag_suggestions.retry(), input, FAILED_ROW_CLASS),
      ),
      when(
        () => show_create_tag(loaded(), tag_query.get(), failed()),
        () => {
          const row = h(
            "button",
            { type: "button", class: CREATE_CLASS },
            icon(icons.plus, 14),
            h(
              "span",
              {},
              bind_text(() => translate_key(i18n, "describe-step-tags-create") + " "),
              h("span", { class: "font-semibold" }, bind_text(() => `"${trim_white_space(tag_query.get())}"`)),
            ),
          );
          row.addEventListener("click", () => {
            add_typed_tag();
            input.focus();
          });
          return row;
        },
      ),
    );
    return h("div", { class: PANEL_CLASS }, list);
  };
  const field = h("div", { class: "relative" }, box, when(() => visible.get(), panel));
  on_focus_leaving(field, () => tags_open.set(false));
  return h(
    "div",
    {},
    h(
      "label",
      { class: FIELD_LABEL_CLASS },
      bind_text(() => translate_key(i18n, "describe-step-tags-label")),
      h(
        "span",
        { class: "ml-2 text-stone-400 dark:text-stone-500 normal-case font-normal tracking-normal" },
        bind_text(() => translate_key(i18n, "describe-step-tags-optional")),
      ),
    ),
    field,
    h("p", { class: "mt-2 text-xs text-stone-400 dark:text-stone-500" }, bind_text(() => translate_key(i18n, "describe-step-tags-help"))),
  );
}
