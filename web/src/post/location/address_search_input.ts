// The address search under the map: the typed text searches `search_geo` (after the shared
// pause, from 2 bytes as typed, the latest request winning) and its suggestions drop down
// under the input; a suggestion becomes the selection as it came, without reverse geocoding.

import type { ResolvedLocation, ServerFns } from "../../server_fns";
import type { Resource } from "../../runtime/resource";
import { search_resource, search_term } from "../../runtime/search";
import { Cell, batch, memo } from "../../runtime/store";
import { utf8_length } from "../../runtime/text";
import { bind_value, keyed_rows, when } from "../../runtime/view";
import { h, icon, icons } from "../../shell/dom";
import { type I18n, translate_key } from "../../shell/messages";
import { on_focus_leaving } from "../fields";

export const ADDRESS_SEARCH_MIN_BYTES = 2;

export interface AddressSearchState {
  address_text: Cell<string>;
  address_search_text: Cell<string>;
  address_suggestions_open: Cell<boolean>;
  address_search_term: Cell<string>;
  address_suggestions: Resource<ResolvedLocation[]>;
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

export function address_search_input(
  i18n: I18n,
  s: AddressSearchState,
  selected_location: Cell<ResolvedLocation | null>,
  on_chosen: (place: ResolvedLocation) => void,
): HTMLElement {
  const input = h("input", { type: "text" }) as HTMLInputElement;
  input.setAttribute("placeholder", translate_key(i18n, "location-step-input-placeholder"));
  input.setAttribute("class", INPUT_CLASS);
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

  const row = (place: ResolvedLocation) => {
    const button = h("button", { class: ROW_CLASS }, h("span", { class: "text-stone-400 flex-shrink-0" }, icon(icons.mapPin, 14)), place.address);
    button.addEventListener("click", () => {
      batch(() => {
        selected_location.set(place);
        s.address_text.set(place.address);
        s.address_suggestions_open.set(false);
      });
      on_chosen(place);
    });
    return button;
  };
  const field = h(
    "div",
    { class: "relative" },
    h("span", { class: "absolute left-3.5 top-1/2 -translate-y-1/2 text-stone-400" }, icon(icons.search, 16)),
    input,
    when(
      () => s.show_address_suggestions.get(),
      () => {
        const dropdown = h("div", { class: DROPDOWN_CLASS });
        dropdown.append(keyed_rows(() => s.address_suggestions.value.get() ?? [], (place) => JSON.stringify(place), row));
        return dropdown;
      },
    ),
  );
  on_focus_leaving(field, () => s.address_suggestions_open.set(false));
  return field;
}
