// Shown in place of the wizard once the post went out: the post waits for review, a card of
// what was entered in this run, and the ways on (search, another post, the own profile). It
// reads only the page's answers; the visitor's texts go in as text nodes, as typed.

import { memo } from "../../runtime/store";
import { bind_attr, bind_text, focus_by_script, when } from "../../runtime/view";
import { type Shape, h, icon, icons } from "../../shell/dom";
import { translate_key } from "../../shell/messages";
import type { PostPage } from "../types";

const shapes = {
  shieldCheck: [
    [
      "path",
      {
        d: "M20 13c0 5-3.5 7.5-7.66 8.95a1 1 0 0 1-.67-.01C7.5 20.5 4 18 4 13V6a1 1 0 0 1 1-1c2 0 4.5-1.2 6.24-2.72a1.17 1.17 0 0 1 1.52 0C14.51 3.81 17 5 19 5a1 1 0 0 1 1 1z",
      },
    ],
    ["path", { d: "m9 12 2 2 4-4" }],
  ] as Shape[],
  bellRing: [
    ["path", { d: "M10.268 21a2 2 0 0 0 3.464 0" }],
    ["path", { d: "M22 8c0-2.3-.8-4.3-2-6" }],
    [
      "path",
      {
        d: "M3.262 15.326A1 1 0 0 0 4 17h16a1 1 0 0 0 .74-1.673C19.41 13.956 18 12.499 18 8A6 6 0 0 0 6 8c0 4.499-1.411 5.956-2.738 7.326",
      },
    ],
    ["path", { d: "M4 2C2.8 3.7 2 5.7 2 8" }],
  ] as Shape[],
};

const SECONDARY_CLASS =
  "flex-1 flex items-center justify-center gap-2 px-5 py-3 bg-stone-100 dark:bg-stone-800 text-stone-700 dark:text-stone-300 rounded-xl text-sm font-medium border border-stone-200 dark:border-stone-700 hover:border-stone-300 dark:hover:border-stone-600 transition-all";
const PRIMARY_CLASS =
  "flex-1 flex items-center justify-center gap-2 px-5 py-3 bg-cyan-500 hover:bg-cyan-600 text-white rounded-xl text-sm font-semibold shadow-lg shadow-cyan-500/25 hover:shadow-cyan-500/35 active:scale-[0.98] transition-all";
const NOTE_ROW_CLASS = "flex items-center gap-2 text-xs text-stone-400 dark:text-stone-500";

export interface ConfirmationActions {
  on_view_search: () => void;
  on_create_another: () => void;
  on_view_profile: () => void;
}

// The paths carry the language the page was built in.
export function confirmation_actions(page: PostPage): ConfirmationActions {
  const lang = page.i18n.lang.peek();
  return {
    on_view_search: () => page.router.navigate(`/${lang}/`),
    on_create_another: () => page.start_new_post({ replace: false }),
    on_view_profile: () => page.router.navigate(`/${lang}/profile.html`),
  };
}

export interface ConfirmationOptions {
  focus_heading: boolean;
}

export function post_creation_confirmation(
  page: PostPage,
  actions: ConfirmationActions,
  options: ConfirmationOptions = { focus_heading: false },
): HTMLElement {
  const tr = (key: string) => bind_text(() => translate_key(page.i18n, key));
  const hobby_name = memo(() => {
    const hobby = page.chosen_hobby.get();
    if (hobby === null) return null;
    return "Existing" in hobby ? hobby.Existing.name : hobby.Custom;
  });
  const has_image = memo(() => page.chosen_image.get() !== null);
  const has_hobby = memo(() => hobby_name.get() !== null);
  const has_details = memo(() => page.post_details.get() !== null);
  const has_location = memo(() => page.chosen_location.get() !== null);
  const title = () => {
    const details = page.post_details.get();
    if (details === null) return "";
    const t = details.title_or_parent;
    return "Title" in t ? t.Title : t.ParentPost.title;
  };

  const image_box = () => {
    const img = h("img", { class: "absolute inset-0 w-full h-full object-cover" });
    bind_attr(img, "src", () => page.chosen_image.get() ?? "");
    bind_attr(img, "alt", () => (page.post_details.get() !== null ? title() : translate_key(page.i18n, "image-step-preview-alt")));
    return h(
      "div",
      { class: "flex-1 min-h-0 bg-stone-100 dark:bg-stone-800 relative" },
      img,
      h(
        "div",
        {
          class:
            "absolute top-3 left-3 px-2.5 py-1 bg-amber-500/95 backdrop-blur-sm text-white rounded-full text-[10px] font-semibold tracking-wide uppercase shadow-sm",
        },
        tr("post-confirmation-pending-badge"),
      ),
    );
  };

  const button = (cls: string, shape: Shape[], key: string, run: () => void) => {
    const b = h("button", { class: cls }, icon(shape, 16), tr(key));
    b.addEventListener("click", () => run());
    return b;
  };

  const heading = h(
    "h1",
    { class: "text-xl md:text-2xl font-bold text-stone-900 dark:text-stone-50 tracking-tight mb-1.5" },
    tr("post-confirmation-title"),
  );
  // In place of a wizard that stood: the focus goes to what now names the page.
  if (options.focus_heading) focus_by_script(heading);
  return h(
    "div",
    { class: "h-[calc(100vh-5rem)] md:h-[calc(100vh-4rem)] max-w-2xl mx-auto px-4 sm:px-6 lg:px-8 py-4 md:py-6 flex flex-col" },
    h(
      "div",
      { class: "flex flex-col items-center text-center flex-shrink-0" },
      h(
        "div",
        { class: "relative mb-3" },
        h(
          "div",
          { class: "w-14 h-14 bg-amber-500/10 rounded-full flex items-center justify-center" },
          h("span", { class: "text-amber-500" }, icon(shapes.shieldCheck, 32)),
        ),
        h("div", { class: "absolute -inset-2 bg-amber-500/5 rounded-full animate-ping-once pointer-events-none" }),
      ),
      heading,
      h(
        "p",
        {
          class:
            "text-stone-500 dark:text-stone-400 text-xs md:text-sm leading-relaxed max-w-md md:max-w-none md:whitespace-nowrap",
        },
        h("span", { class: "inline-block mr-1.5 -mt-0.5 text-amber-500 align-middle" }, icon(shapes.bellRing, 14)),
        tr("post-confirmation-description"),
      ),
      // Not this page's submit: no picture, since the one shown here may not be the one sent.
      when(
        () => page.sent_earlier.get(),
        () => h("p", { class: "mt-1.5 text-xs md:text-sm font-medium text-amber-700 dark:text-amber-400" }, tr("post-confirmation-already-sent")),
      ),
    ),
    h(
      "div",
      {
        class:
          "flex-1 min-h-0 my-4 md:my-5 bg-white dark:bg-stone-900 border border-stone-200 dark:border-stone-800 rounded-2xl overflow-hidden shadow-sm flex flex-col",
      },
      when(() => has_image.get(), image_box),
      h(
        "div",
        { class: "flex-shrink-0 p-4 md:p-5 space-y-2" },
        when(
          () => has_hobby.get(),
          () =>
            h(
              "div",
              { class: NOTE_ROW_CLASS },
              h("span", { class: "text-teal-500" }, icon(icons.sparkles, 14)),
              h("span", { class: "font-medium text-teal-600 dark:text-teal-400", dir: "auto" }, bind_text(() => hobby_name.get() ?? "")),
            ),
        ),
        when(
          () => has_details.get(),
          () => {
            const fragment = document.createDocumentFragment();
            fragment.append(
              h("h2", { class: "text-base md:text-lg font-bold text-stone-900 dark:text-stone-100 leading-snug line-clamp-1", dir: "auto" }, bind_text(title)),
              h(
                "p",
                { class: "text-xs md:text-sm text-stone-600 dark:text-stone-400 leading-relaxed line-clamp-2", dir: "auto" },
                bind_text(() => page.post_details.get()?.offer ?? ""),
              ),
            );
            return fragment;
          },
        ),
        when(
          () => has_location.get(),
          () =>
            h(
              "div",
              { class: NOTE_ROW_CLASS },
              h("span", {}, icon(icons.mapPin, 14)),
              h("span", { class: "truncate", dir: "auto" }, bind_text(() => page.chosen_location.get()?.address ?? "")),
            ),
        ),
      ),
    ),
    h(
      "div",
      { class: "flex-shrink-0 flex flex-col sm:flex-row items-stretch sm:items-center gap-2.5" },
      button(SECONDARY_CLASS, icons.search, "post-confirmation-view-search", actions.on_view_search),
      button(PRIMARY_CLASS, icons.plus, "post-confirmation-create-another", actions.on_create_another),
      button(SECONDARY_CLASS, icons.user, "post-confirmation-profile", actions.on_view_profile),
    ),
  );
}
