// The few pieces of Leaflet (the global `L` of the page head's script) that the location
// step uses, typed. Without the script the step still works, only without its map.

export interface LatLng {
  lat: number;
  lng: number;
  wrap(): LatLng;
}

export interface LeafletMouseEvent {
  latlng: LatLng;
}

export interface LeafletMarker {
  setLatLng(point: [number, number]): LeafletMarker;
  addTo(map: LeafletMap): LeafletMarker;
  remove(): LeafletMarker;
}

export interface LeafletTileLayer {
  addTo(map: LeafletMap): LeafletTileLayer;
  on(event: "load", handler: () => void): LeafletTileLayer;
}

export interface LeafletMap {
  setView(center: [number, number], zoom: number): LeafletMap;
  getZoom(): number;
  getCenter(): LatLng;
  on(event: "click", handler: (e: LeafletMouseEvent) => void): LeafletMap;
  remove(): LeafletMap;
}

export interface LeafletControl {
  addTo(map: LeafletMap): LeafletControl;
  getContainer(): HTMLElement | undefined;
}

export interface Leaflet {
  map(container: HTMLElement, options?: { zoomControl?: boolean }): LeafletMap;
  control: { zoom(options?: { zoomInTitle?: string; zoomOutTitle?: string }): LeafletControl };
  tileLayer(template: string, options?: { maxZoom?: number }): LeafletTileLayer;
  marker(point: [number, number]): LeafletMarker;
}

export function leaflet(): Leaflet | null {
  return (globalThis as { L?: Leaflet }).L ?? null;
}
