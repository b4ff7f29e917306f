// Step 3: the post's place. A click on the map (resolved through the page's reverse-geocoding
// table), an address suggestion, or the browser's own position chooses one point, shown by
// one marker; Next stores it with `accept`. The step starts from the page's stored answer, so
// coming back from step 4 shows the marker and an enabled Next.

import type { GeoPoint, ResolvedLocation, ServerFns } from "../../server_fns";
import { Cell, type Lifetime, batch, effect, lifetime, memo, onCleanup, scope } from "../../runtime/store";
import { bind_text } from "../../runtime/view";
import { h, icon, icons } from "../../shell/dom";
import { type I18n, translate_key } from "../../shell/messages";
import { step_error_box, step_navigation } from "../navigation";
import type { LocationAccepts } from "./accepts";
import { address_search_input, address_search_state } from "./address_search_input";
import { type LeafletControl, type LeafletMap, type LeafletMarker, leaflet } from "./leaflet";
import { page_geo_cache, resolve_point } from "./resolver";

export interface LocationStepProps {
  i18n: I18n;
  fns: ServerFns;
  // The page's chosen point, which the step starts from; `accepts` stores it.
  location_answer: Cell<ResolvedLocation | null>;
  accepts: LocationAccepts;
  map_tile_url_template: string;
  on_previous: () => void;
  on_next: () => void;
}

export interface LocationState {
  selected_location: Cell<ResolvedLocation | null>;
  marker_position: Cell<GeoPoint | null>;
  location_step_can_proceed: Cell<boolean>;
  // An accept is on its way; a failed one leaves its text here.
  accepting: Cell<boolean>;
  accept_error: Cell<string | null>;
}

// Floating-point equality: 0 equals -0, a NaN equals nothing.
export function same_marker(a: GeoPoint | null, b: GeoPoint | null): boolean {
  if (a === null || b === null) return a === b;
  return a.lat === b.lat && a.lng === b.lng;
}

export function location_state(answer: ResolvedLocation | null): LocationState {
  const selected_location = new Cell<ResolvedLocation | null>(answer);
  return {
    selected_location,
    marker_position: memo(() => selected_location.get()?.point ?? null, same_marker),
    location_step_can_proceed: memo(() => selected_location.get() !== null),
    accepting: new Cell(false),
    accept_error: new Cell<string | null>(null),
  };
}

// The point is chosen at once, so the marker moves and Next stores it; its address follows
// when the answer comes, unless another place was chosen meanwhile: the latest choice wins
// over answers that come out of order. The page's table keeps every answer all the same.
export function set_location_from_point(s: LocationState, props: LocationStepProps, life: Lifetime, lat: number, lng: number): Promise<void> {
  const lang = props.i18n.lang.peek();
  const chosen: ResolvedLocation = page_geo_cache.lookup(lang, lat, lng) ?? { point: { lat, lng }, address: "" };
  s.selected_location.set(chosen);
  return resolve_point(props.fns, lang, lat, lng).then((place) => {
    if (life.alive() && s.selected_location.peek() === chosen) s.selected_location.set(place);
  });
}

// The world copy of a longitude nearest to `reference`: after panning round the world the
// marker stands on the copy the visitor sees, while the point itself stays in range.
export function nearest_copy(lng: number, reference: number): number {
  return lng + 360 * Math.round((reference - lng) / 360);
}

// The answer written is the selection of the moment Next was pressed; while it is on its way
// Next is busy, so a second press sends nothing. The step moves on only while it stands, its
// accept is the page's newest and no other point was chosen meanwhile: a point clicked while
// the answer was on its way stays chosen, for Next to store.
export function location_step_next(s: LocationState, props: LocationStepProps, life: Lifetime): void {
  const selected = s.selected_location.peek();
  if (selected === null || s.accepting.peek()) return;
  const chosen: ResolvedLocation = { point: { ...selected.point }, address: selected.address };
  batch(() => {
    s.accepting.set(true);
    s.accept_error.set(null);
  });
  void props.accepts.send(chosen, props.i18n.lang.peek()).then((outcome) => {
    if (!life.alive()) return;
    if ("error" in outcome) {
      batch(() => {
        s.accepting.set(false);
        s.accept_error.set(outcome.error);
      });
      return;
    }
    s.accepting.set(false);
    if (outcome.current && same_marker(s.selected_location.peek()?.point ?? null, chosen.point)) props.on_next();
  });
}

const INITIAL_VIEW: { center: [number, number]; zoom: number } = { center: [48, 10], zoom: 4 };
const PLACE_ZOOM = 12;

// The zoom buttons are named in the page's language (Leaflet's own names are English).
function name_zoom_buttons(zoom: LeafletControl, i18n: I18n): void {
  const box = zoom.getContainer();
  if (!box) return;
  for (const [selector, key] of [
    [".leaflet-control-zoom-in", "location-step-zoom-in"],
    [".leaflet-control-zoom-out", "location-step-zoom-out"],
  ] as const) {
    const button = box.querySelector(selector);
    if (!button) continue;
    effect(() => {
      const name = translate_key(i18n, key);
      button.setAttribute("title", name);
      button.setAttribute("aria-label", name);
    });
  }
}

interface MapHandle {
  show(point: GeoPoint): void;
}

// Leaflet needs its container in the document to size itself, so the map is made once the
// step's nodes are in place; it goes with the step.
function location_map(container: HTMLElement, s: LocationState, props: LocationStepProps, life: Lifetime): MapHandle {
  let map: LeafletMap | null = null;
  let dispose_map: (() => void) | null = null;
  onCleanup(() => dispose_map?.());
  queueMicrotask(() => {
    const L = leaflet();
    if (!L || !life.alive() || !container.isConnected) return;
    dispose_map = scope(() => {
      const start = s.marker_position.peek();
      const made = L.map(container, { zoomControl: false }).setView(
        start ? [start.lat, start.lng] : INITIAL_VIEW.center,
        start ? PLACE_ZOOM : INITIAL_VIEW.zoom,
      );
      map = made;
      name_zoom_buttons(L.control.zoom().addTo(made), props.i18n);
      if (props.map_tile_url_template !== "") L.tileLayer(props.map_tile_url_template, { maxZoom: 19 }).addTo(made);
      // A click on a world copy past the antimeridian is sent as its point in range, and its
      // marker stands where the click was.
      let clicked_lng: number | null = null;
      made.on("click", (e) => {
        const at = e.latlng.wrap();
        clicked_lng = e.latlng.lng;
        void set_location_from_point(s, props, life, at.lat, at.lng);
        clicked_lng = null;
      });
      let marker: LeafletMarker | null = null;
      effect(() => {
        const point = s.marker_position.get();
        if (point === null) {
          marker?.remove();
          marker = null;
          return;
        }
        const at: [number, number] = [point.lat, nearest_copy(point.lng, clicked_lng ?? made.getCenter().lng)];
        if (marker) marker.setLatLng(at);
        else marker = L.marker(at).addTo(made);
      });
      onCleanup(() => {
        map = null;
        made.remove();
      });
    });
  });
  return {
    show: (point) => {
      const m = map as LeafletMap | null;
      m?.setView([point.lat, nearest_copy(point.lng, m.getCenter().lng)], Math.max(m.getZoom(), PLACE_ZOOM));
    },
  };
}

const MAP_BOX_CLASS =
  "relative w-full aspect-[16/10] md:aspect-[16/9] rounded-2xl overflow-hidden border border-stone-200 dark:border-stone-700 bg-stone-100 dark:bg-stone-900";
const USE_CURRENT_CLASS =
  "inline-flex flex-shrink-0 items-center gap-1.5 px-3 py-1.5 rounded-lg text-xs font-medium text-cyan-700 dark:text-cyan-300 bg-cyan-50 dark:bg-cyan-950/40 border border-cyan-200 dark:border-cyan-800 hover:bg-cyan-100 dark:hover:bg-cyan-900/50 transition-colors";

export function location_step(props: LocationStepProps): HTMLElement {
  const { i18n } = props;
  const s = location_state(props.location_answer.peek());
  const life = lifetime();
  const container = h("div", { style: "height: 100%; width: 100%;", "data-zv-tile-url": props.map_tile_url_template });
  const map = location_map(container, s, props, life);
  const search = address_search_state(i18n, props.fns, s.selected_location);

  // Asks the browser where the visitor is. The place chosen so far stays meanwhile, and stays
  // when the browser refuses or fails; a place chosen while it was asked wins over its answer.
  const use_current = h(
    "button",
    { type: "button", class: USE_CURRENT_CLASS },
    icon(icons.mapPin, 14),
    h("span", {}, bind_text(() => translate_key(i18n, "location-step-use-current"))),
  );
  use_current.addEventListener("click", () => {
    const before = s.selected_location.peek();
    navigator.geolocation?.getCurrentPosition(
      (position) => {
        if (!life.alive() || s.selected_location.peek() !== before) return;
        const { latitude, longitude } = position.coords;
        void set_location_from_point(s, props, life, latitude, longitude);
        map.show({ lat: latitude, lng: longitude });
      },
      () => {},
    );
  });

  return h(
    "div",
    { class: "space-y-5" },
    step_error_box(() => s.accept_error.get()),
    h("div", { class: MAP_BOX_CLASS }, container),
    h(
      "div",
      {},
      h(
        "div",
        { class: "flex items-start justify-between gap-3 mb-2.5" },
        h("p", { class: "text-xs text-stone-500 dark:text-stone-400 leading-relaxed" }, bind_text(() => translate_key(i18n, "location-step-description"))),
        use_current,
      ),
      address_search_input(i18n, search, s.selected_location, (place) => map.show(place.point)),
    ),
    step_navigation(
      {
        enabled: () => s.location_step_can_proceed.get() && !s.accepting.get(),
        on_next: () => location_step_next(s, props, life),
        busy: () => s.accepting.get(),
        next_key: "location-step-next",
        on_previous: props.on_previous,
        previous_key: "location-step-previous",
        show_previous: true,
      },
      i18n,
    ),
  );
}
