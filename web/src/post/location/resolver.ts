// A point made into a place through `reverse_geo`, with every answer kept for the life of the
// page: the same point in the same language never reaches the geocoder twice, and a failed
// lookup is kept too (as the point with an empty address), so it is not asked again either.

import { type ResolvedLocation, type ServerFns, display_text } from "../../server_fns";

const bits = new DataView(new ArrayBuffer(8));

// The float's 64 bits in hex: 0 and -0 differ, a NaN finds its own entry again.
export function float_bits(value: number): string {
  bits.setFloat64(0, value);
  return bits.getBigUint64(0).toString(16).padStart(16, "0");
}

export function cache_key(lang: string, lat: number, lng: number): string {
  return `${float_bits(lat)}${float_bits(lng)}${lang}`;
}

const copy = (l: ResolvedLocation): ResolvedLocation => ({ point: { lat: l.point.lat, lng: l.point.lng }, address: l.address });

export class ReverseGeoCache {
  private readonly table = new Map<string, ResolvedLocation>();

  get size(): number {
    return this.table.size;
  }

  lookup(lang: string, lat: number, lng: number): ResolvedLocation | undefined {
    const hit = this.table.get(cache_key(lang, lat, lng));
    return hit && copy(hit);
  }

  // Overlapping misses for one key each store their answer; the last one stays.
  store(lang: string, lat: number, lng: number, answer: ResolvedLocation): void {
    this.table.set(cache_key(lang, lat, lng), copy(answer));
  }
}

// The page's own table.
export const page_geo_cache = new ReverseGeoCache();

// Never fails: without an address the answer is the requested point with an empty one. A hit
// answers without waiting on anything but the promise itself.
export async function resolve_point(
  fns: ServerFns,
  lang: string,
  lat: number,
  lng: number,
  cache: ReverseGeoCache = page_geo_cache,
): Promise<ResolvedLocation> {
  const hit = cache.lookup(lang, lat, lng);
  if (hit) return hit;
  let answer: ResolvedLocation;
  try {
    answer = await fns.reverse_geo(lang, lat, lng);
  } catch (e) {
    console.error(`reverse_geo failed: ${display_text(e)}`);
    answer = { point: { lat, lng }, address: "" };
  }
  cache.store(lang, lat, lng, answer);
  return copy(answer);
}
