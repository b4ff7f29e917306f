// The URL-encoded argument form the server decodes: record fields as keys, nested records
// and one-of variants as bracketed segments, list elements by index.

import { ServerFnError } from "./errors";

export type FormValue = string | number | null | undefined | readonly FormValue[] | { readonly [key: string]: FormValue };

// The server reads at most five bracketed segments after the root name; a deeper key would
// reach it as one member name that matches no field.
export const maxSegments = 5;

function encodePart(text: string): string {
  return encodeURIComponent(text);
}

function numberText(value: number): string {
  // String() gives the shortest text that reads back to the same float; the server also
  // reads NaN, Infinity and -Infinity.
  return String(value);
}

function walk(pairs: string[], key: string, depth: number, value: FormValue): void {
  if (value === null || value === undefined) return;
  if (typeof value === "string" || typeof value === "number") {
    const text = typeof value === "string" ? value : numberText(value);
    pairs.push(`${key}=${encodePart(text)}`);
    return;
  }
  if (depth === maxSegments) {
    throw new ServerFnError("Serialization", `key ${key} would nest deeper than ${maxSegments} segments`);
  }
  if (Array.isArray(value)) {
    value.forEach((element, index) => walk(pairs, `${key}[${index}]`, depth + 1, element));
    return;
  }
  for (const [name, member] of Object.entries(value)) {
    walk(pairs, `${key}[${encodePart(name)}]`, depth + 1, member);
  }
}

// Absent values (null, undefined) are left out; the server reads a missing `tags` as the
// empty list, and an empty list is sent as no pair at all.
export function encodeArgs(args: { readonly [field: string]: FormValue }): string {
  const pairs: string[] = [];
  for (const [field, value] of Object.entries(args)) walk(pairs, encodePart(field), 0, value);
  return pairs.join("&");
}
