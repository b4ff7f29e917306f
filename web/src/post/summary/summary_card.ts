// The sidebar card "Your post so far". Only the browser ever shows it (the server renders
// every step with empty answers); it follows the step and the answers, and is rebuilt only
// when its rows change. It shows the type by its name from the page's post types, asking for
// them when it has a type to show.

import type { DescribeStep, ResolvedLocation } from "../../server_fns";
import { type Cell, effect, memo } from "../../runtime/store";
import { bind_text, each, when } from "../../runtime/view";
import { type Shape, h, icon, icons } from "../../shell/dom";
import { type I18n, translate_key } from "../../shell/messages";
import type { HobbySelection, PostTypes } from "../types";
import { type SummaryIcon, type SummaryRow, same_rows, summary_rows } from "./rows";

export interface SummaryCardProps {
  i18n: I18n;
  step: Cell<number>;
  post_types: PostTypes;
  chosen_hobby: Cell<HobbySelection | null>;
  post_details: Cell<DescribeStep | null>;
  chosen_location: Cell<ResolvedLocation | null>;
  chosen_image: Cell<string | null>;
}

const ICONS: Record<SummaryIcon, Shape[]> = {
  Sparkles: icons.sparkles,
  Page: icons.fileText,
  MapPin: icons.mapPin,
  Picture: icons.image,
  Layers: icons.layers,
  Tag: icons.tag,
  LetterT: icons.type,
};

const LABEL_CLASS = "text-[10px] font-semibold uppercase tracking-wider text-stone-400 dark:text-stone-500";
const CHIP_CLASS =
  "inline-flex items-center px-2 py-0.5 rounded-full text-[11px] font-medium bg-teal-50 dark:bg-teal-500/10 text-teal-700 dark:text-teal-300 border border-teal-200/70 dark:border-teal-500/30";

function summary_row(i18n: I18n, row: SummaryRow): HTMLElement {
  const value =
    "Text" in row.value
      ? h("div", { class: "text-sm text-stone-700 dark:text-stone-300 leading-snug break-words", dir: "auto" }, row.value.Text)
      : h(
          "span",
          { class: "flex flex-wrap gap-1" },
          ...row.value.Tags.map((t) => h("span", { class: CHIP_CLASS, dir: "auto" }, "New" in t ? t.New : t.Existing.name)),
        );
  return h(
    "div",
    { class: "flex items-start gap-2.5" },
    h("span", { class: "mt-0.5 text-cyan-500" }, icon(ICONS[row.icon], 14)),
    h("div", { class: "min-w-0" }, h("p", { class: LABEL_CLASS }, bind_text(() => translate_key(i18n, row.label))), value),
  );
}

export function summary_card(props: SummaryCardProps): DocumentFragment {
  const { i18n } = props;
  // A failure counts as no types: the code is shown.
  effect(() => {
    if (props.post_details.get() !== null) void props.post_types.load();
  });
  const row_list = memo(
    () =>
      summary_rows(props.step.get(), props.post_types.options.get() ?? [], {
        chosen_hobby: () => props.chosen_hobby.get(),
        post_details: () => props.post_details.get(),
        chosen_location: () => props.chosen_location.get(),
        chosen_image: () => props.chosen_image.get(),
        image_attached_text: () => translate_key(i18n, "summary-image-attached"),
      }),
    same_rows,
  );
  const has_rows = memo(() => row_list.get().length > 0);
  return when(
    () => has_rows.get(),
    () => {
      const list = h("div", { class: "space-y-2.5" });
      each(list, () => row_list.get(), (row) => summary_row(i18n, row));
      return h(
        "div",
        { class: "bg-stone-100/70 dark:bg-stone-800/40 rounded-2xl p-4 space-y-3" },
        h(
          "h3",
          { class: "text-xs font-semibold uppercase tracking-wider text-stone-400 dark:text-stone-500" },
          bind_text(() => translate_key(i18n, "summary-your-post-so-far")),
        ),
        list,
      );
    },
  );
}
