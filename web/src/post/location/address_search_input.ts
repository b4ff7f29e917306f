// The address search under the map: the typed text searches `search_geo` (after the shared
// pause, from 2 bytes as typed, the latest request winning) and its suggestions drop down
// under the input; a suggestion becomes the selection as it came, without reverse geocoding.

import type { ResolvedLocation, ServerFns } from "../../server_fns";
import { type SearchResource, search_resource, search_term } from "../../runtime/search";
import { Cell, batch, effect, memo } from "../../runtime/store";
import { utf8_length } from "../../runtime/text";
import { bind_attr, bind_text, bind_value, keyed_rows, when } from "../../runtime/view";
import { h, icon, icons } from "../../shell/dom";
import { type I18n, translate_key, translate_key_with_args } from "../../shell/messages";
import { SEARCH_FAILED_ROW_CLASS, on_focus_leaving, search_failed_line } from "../fields";

export const ADDRESS_SEARCH_MIN_BYTES = 2;

export interface AddressSearchState {
  address_text: Cell<string>;
  address_search_text: Cell<string>;
  address_suggestions_open: Cell<boolean>;
  address_search_term: Cell<string>;
  address_suggestions: SearchResource<ResolvedLocation>;
  show_address_suggestions: Cell<boolean>;
}

export const same_place = (a: ResolvedLocation, b: ResolvedLocation) =>
  a.address === b.address && Object.is(a.point.lat, b.point.lat) && Object.is(a.point.lng, b.point.lng);

// Shown while open, answered, not empty, and the input does not show the chosen address.
export function suggestions_shown(
  open: boolean,
  list: readonly ResolvedLocation[] | undefined,
  selected: ResolvedLocation | null,
  address_text: string,
): boolean {
  return open && list !== undefined && list.length > 0 && (selected === null || selected.address !== address_text);
}

export function address_search_state(i18n: I18n, fns: ServerFns, selected_location: Cell<ResolvedLocation | null>): AddressSearchState {
  const address_text = new Cell("");
  const address_search_text = new Cell("");
  const address_suggestions_open = new Cell(false);
  const address_search_term = search_term(address_search_text);
  const address_suggestions = search_resource(
    () => ({ lang: i18n.lang.get(), term: address_search_term.get() }),
    ({ term }) => utf8_length(term) >= ADDRESS_SEARCH_MIN_BYTES,
    ({ lang, term }, signal) => fns.search_geo(lang, term, { signal }),
    same_place,
  );
  const show_address_suggestions = memo(() =>
    suggestions_shown(
      address_suggestions_open.get(),
      address_suggestions.value.get(),
      selected_location.get(),
      address_text.get(),
    ),
  );
  return { address_text, address_search_text, address_suggestions_open, address_search_term, address_suggestions, show_address_suggestions };
}

const INPUT_CLASS =
  "w-full pl-10 pr-4 py-3 bg-white dark:bg-stone-900 border border-stone-200 dark:border-stone-700 rounded-xl text-sm text-stone-800 dark:text-stone-200 placeholder:text-stone-400 focus:outline-none focus:ring-2 focus:ring-cyan-500/40 focus:border-cyan-500 transition-all";
const DROPDOWN_CLASS =
  "absolute top-full left-0 right-0 mt-1.5 bg-white dark:bg-stone-900 border border-stone-200 dark:border-stone-700 rounded-xl shadow-xl z-30 overflow-hidden";
const ROW_CLASS =
  "w-full flex items-center gap-2.5 px-4 py-2.5 text-left text-sm text-stone-700 dark:text-stone-300 hover:bg-stone-50 dark:hover:bg-stone-800 transition-colors";

// Ids the input's combobox attributes name.
export const ADDRESS_INPUT_ID = "address-search";
export const ADDRESS_LIST_ID = "address-suggestions";
const option_id = (i: number) => `address-option-${i}`;

// The row the arrow keys move to from `active` (-1: none) in a list of `count`, wrapping
// round at both ends; null for a key that moves nothing.
export function next_active(active: number, count: number, key: string): number | null {
  if (count === 0) return null;
  if (key === "ArrowDown") return active < 0 || active >= count - 1 ? 0 : active + 1;
  if (key === "ArrowUp") return active <= 0 ? count - 1 : active - 1;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return null;
}


// The input is a combobox over the suggestion list: the arrow keys move through the rows
// (the input keeps the focus and names the row), Enter chooses, Escape closes; a status
// line tells how many suggestions stand. Choosing a row leaves the focus on the input.
export function address_search_input(
  i18n: I18n,
  s: AddressSearchState,
  selected_location: Cell<ResolvedLocation | null>,
  on_chosen: (place: ResolvedLocation) => void,
): HTMLElement {
  const input = h("input", {
    id: ADDRESS_INPUT_ID,
    type: "text",
    dir: "auto",
    role: "combobox",
    "aria-autocomplete": "list",
  }) as HTMLInputElement;
  input.setAttribute("placeholder", translate_key(i18n, "location-step-input-placeholder"));
  input.setAttribute("class", INPUT_CLASS);
  bind_attr(input, "aria-label", () => translate_key(i18n, "location-step-address-label"));
  const listed = () => s.address_suggestions.value.get() ?? [];
  const failed = memo(() => s.address_suggestions_open.get() && s.address_suggestions.failed.get() && !s.address_suggestions.loading.get());
  // The row the arrow keys stand on, in the list shown; a new list starts with none.
  const active = new Cell(-1);
  effect(() => {
    listed();
    s.show_address_suggestions.get();
    active.set(-1);
  });
  bind_attr(input, "aria-expanded", () => (s.show_address_suggestions.get() ? "true" : "false"));
  bind_attr(input, "aria-controls", () => (s.show_address_suggestions.get() ? ADDRESS_LIST_ID : null));
  bind_attr(input, "aria-activedescendant", () => (s.show_address_suggestions.get() && active.get() >= 0 ? option_id(active.get()) : null));
  bind_value(input, () => s.address_text.get());
  input.addEventListener("input", () =>
    batch(() => {
      s.address_text.set(input.value);
      s.address_search_text.set(input.value);
      s.address_suggestions_open.set(true);
    }),
  );
  // Coming back to the field offers the list again, for any text at all.
  input.addEventListener("focus", () => {
    if (utf8_length(s.address_text.peek()) > 0) s.address_suggestions_open.set(true);
  });

  const choose = (place: ResolvedLocation) => {
    batch(() => {
      selected_location.set(place);
      s.address_text.set(place.address);
      s.address_suggestions_open.set(false);
    });
    on_chosen(place);
  };
  input.addEventListener("keydown", (e) => {
    if (e.isComposing || e.altKey || e.ctrlKey || e.metaKey) return;
    if (e.key === "Escape") {
      if (!s.show_address_suggestions.peek()) return;
      e.preventDefault();
      s.address_suggestions_open.set(false);
      return;
    }
    if (e.key === "Enter") {
      const place = listed()[active.peek()];
      if (!s.show_address_suggestions.peek() || place === undefined) return;
      e.preventDefault();
      choose(place);
      return;
    }
    if (!s.show_address_suggestions.peek()) {
      // The list closed by Escape or a choice opens again on the arrow keys.
      if ((e.key === "ArrowDown" || e.key === "ArrowUp") && utf8_length(s.address_text.peek()) > 0) {
        e.preventDefault();
        s.address_suggestions_open.set(true);
      }
      return;
    }
    if (e.key === "Home" || e.key === "End") return;
    const next = next_active(active.peek(), listed().length, e.key);
    if (next === null) return;
    e.preventDefault();
    active.set(next);
    document.getElementById(option_id(next))?.scrollIntoView({ block: "nearest" });
  });

  // A row stays in place while a new answer lists it again (the one under the pointer), so
  // its place in the list is looked up, not fixed when it is made.
  const place_key = (place: ResolvedLocation) => JSON.stringify(place);
  const row = (place: ResolvedLocation) => {
    const key = place_key(place);
    const index = () => listed().findIndex((p) => place_key(p) === key);
    const button = h(
      "button",
      { type: "button", role: "option", tabindex: "-1", class: ROW_CLASS },
      h("span", { class: "text-stone-400 flex-shrink-0" }, icon(icons.mapPin, 14)),
      h("span", { dir: "auto" }, place.address),
    );
    bind_attr(button, "id", () => option_id(index()));
    bind_attr(button, "aria-selected", () => (active.get() === index() ? "true" : "false"));
    button.addEventListener("click", () => {
      choose(place);
      // The pressed row goes with the list: the focus stays on the field it belongs to.
      input.focus();
    });
    return button;
  };
  const count = h("p", { role: "status", class: "sr-only" });
  count.append(
    bind_text(() => {
      if (failed.get()) return "";
      return s.show_address_suggestions.get()
        ? translate_key_with_args(i18n, "location-step-suggestion-count", { count: listed().length })
        : "";
    }),
  );
  const field = h(
    "div",
    { class: "relative" },
    h("span", { class: "absolute left-3.5 top-1/2 -translate-y-1/2 text-stone-400" }, icon(icons.search, 16)),
    input,
    count,
    when(
      () => s.show_address_suggestions.get(),
      () => {
        const dropdown = h("div", { id: ADDRESS_LIST_ID, role: "listbox", class: DROPDOWN_CLASS });
        bind_attr(dropdown, "aria-label", () => translate_key(i18n, "location-step-address-label"));
        dropdown.append(keyed_rows(listed, place_key, row));
        return dropdown;
      },
    ),
    when(
      () => failed.get(),
      () => h("div", { class: DROPDOWN_CLASS }, search_failed_line(i18n, () => s.address_suggestions.retry(), input, SEARCH_FAILED_ROW_CLASS)),
    ),
  );
  on_focus_leaving(field, () => s.address_suggestions_open.set(false));
  return field;
}
