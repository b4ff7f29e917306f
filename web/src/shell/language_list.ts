// The language page's filter: the search box writes the filter text, and the list (or the
// empty state) below it follows; the server rendered it with an empty filter.

import { h, icon, icons } from "./dom";
import { tr } from "./messages";
import { Cell, effect, memo } from "../runtime/store";

export interface LanguageChoice {
  id: string;
  name: string;
}

export function filterLanguages(choices: LanguageChoice[], filter: string): LanguageChoice[] {
  const f = filter.toUpperCase();
  if (f === "") return choices;
  return choices.filter((c) => c.id.toUpperCase().startsWith(f) || c.name.toUpperCase().includes(f));
}

export function languageHref(path: string, id: string): string {
  const pieces = path.split("/");
  if (pieces.length >= 2) pieces[1] = id;
  return pieces.join("/");
}

const LINK = "px-4 py-2 rounded-xl text-sm transition-all no-underline";
const SELECTED = ["bg-cyan-500", "text-white", "shadow-sm", "shadow-cyan-500/30"];
const UNSELECTED = [
  "bg-stone-100",
  "dark:bg-stone-800",
  "text-stone-700",
  "dark:text-stone-300",
  "hover:bg-cyan-50",
  "hover:text-cyan-700",
  "dark:hover:text-cyan-400",
  "dark:hover:bg-cyan-950/50",
];

function link(choice: LanguageChoice, current: string, path: string): HTMLElement {
  const classes = [LINK, ...(choice.id === current ? SELECTED : UNSELECTED)].join(" ");
  return h(
    "a",
    { href: languageHref(path, choice.id), class: classes },
    h("span", { class: "font-semibold tracking-widest" }, choice.id.toUpperCase() + " : "),
    choice.name,
  );
}

function emptyState(lang: string, filter: string): HTMLElement {
  return h(
    "div",
    { class: "text-center py-16" },
    h(
      "div",
      {
        class:
          "w-12 h-12 mx-auto mb-4 rounded-2xl bg-stone-100 dark:bg-stone-800 flex items-center justify-center",
      },
      h("span", { class: "text-stone-300 dark:text-stone-600" }, icon(icons.search, 20)),
    ),
    h(
      "p",
      { class: "text-sm text-stone-400 dark:text-stone-500" },
      tr(lang, "no-languages-match") + " ",
      h("span", { class: "font-mono font-semibold" }, filter.toUpperCase()),
    ),
  );
}

// main > div.max-w-2xl > (header, search box > (icon, input), list); null when not this page.
export function attachLanguageList(doc: Document): boolean {
  const page = doc.querySelector("main")?.firstElementChild;
  const input = page?.children[1]?.children[1];
  const list = page?.children[2];
  if (!page || !(input instanceof HTMLInputElement) || !list || !list.className.startsWith("flex flex-wrap")) return false;
  const choices: LanguageChoice[] = Array.from(list.children).map((a) => ({
    id: (a.firstElementChild?.textContent ?? "").replace(" : ", "").toLowerCase(),
    name: a.lastChild?.textContent ?? "",
  }));
  const lang = doc.documentElement.lang || "en";
  const path = window.location.pathname;
  // The browser may have restored the box's text, or the visitor typed before the bundle came.
  const filterText = new Cell(input.value);
  const filtered = memo(
    () => filterLanguages(choices, filterText.get()),
    (a, b) => a.length === b.length && a.every((c, i) => c.id === b[i]?.id),
  );
  input.addEventListener("input", () => filterText.set(input.value));
  let region: Element = list;
  let first = filterText.peek() === "";
  effect(() => {
    const kept = filtered.get();
    const text = filterText.get();
    if (first) {
      first = false;  // the server's list is already this one
      return;
    }
    const next =
      kept.length > 0
        ? h("div", { class: "flex flex-wrap gap-2" }, ...kept.map((c) => link(c, lang, path)))
        : emptyState(lang, text);
    region.replaceWith(next);
    region = next;
  });
  return true;
}
