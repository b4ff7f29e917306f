// Text rules as the server applies them: lengths in UTF-8 bytes or in Unicode scalar values,
// trimming by the Unicode White_Space property (String.prototype.trim differs on U+FEFF and
// U+0085), and the router's query map with its form-urlencoded reading and strict writing.

const encoder = new TextEncoder();

export function utf8_length(text: string): number {
  return encoder.encode(text).length;
}

export function scalar_count(text: string): number {
  return Array.from(text).length;
}

const EDGE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;

export function trim_white_space(text: string): string {
  return text.replace(EDGE_SPACE, "");
}

const decoder = new TextDecoder("utf-8");

// application/x-www-form-urlencoded: "+" is a space, "%" and two hex digits a byte; the bytes
// are read as UTF-8 (a broken sequence reads as U+FFFD, as URLSearchParams does).
export function form_decode(text: string): string {
  const bytes = encoder.encode(text.replace(/\+/g, " "));
  const out = new Uint8Array(bytes.length);
  let n = 0;
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i] as number;
    if (b === 0x25 && isHex(bytes[i + 1]) && isHex(bytes[i + 2])) {
      out[n++] = parseInt(String.fromCharCode(bytes[i + 1] as number, bytes[i + 2] as number), 16);
      i += 2;
    } else {
      out[n++] = b;
    }
  }
  return decoder.decode(out.subarray(0, n));
}

function isHex(b: number | undefined): boolean {
  return b !== undefined && ((b >= 0x30 && b <= 0x39) || (b >= 0x41 && b <= 0x46) || (b >= 0x61 && b <= 0x66));
}

// Every byte but an ASCII letter or digit becomes "%" and two upper-case hex digits.
export function percent_encode(text: string): string {
  let out = "";
  for (const b of encoder.encode(text)) {
    const alnum = (b >= 0x30 && b <= 0x39) || (b >= 0x41 && b <= 0x5a) || (b >= 0x61 && b <= 0x7a);
    out += alnum ? String.fromCharCode(b) : "%" + b.toString(16).toUpperCase().padStart(2, "0");
  }
  return out;
}

// The query parameters in order; a key that repeats is one entry with its values in order.
export class QueryMap {
  private constructor(private readonly entries: Array<[string, string[]]>) {}

  static parse(search: string): QueryMap {
    const map = new QueryMap([]);
    const query = search.startsWith("?") ? search.slice(1) : search;
    for (const pair of query.split("&")) {
      if (pair === "") continue;
      const eq = pair.indexOf("=");
      const key = form_decode(eq < 0 ? pair : pair.slice(0, eq));
      const value = eq < 0 ? "" : form_decode(pair.slice(eq + 1));
      map.insert(key, value);
    }
    return map;
  }

  copy(): QueryMap {
    return new QueryMap(this.entries.map(([k, v]) => [k, [...v]]));
  }

  get(key: string): string | null {
    const entry = this.entries.find(([k, v]) => k === key && v.length > 0);
    return entry ? (entry[1][entry[1].length - 1] as string) : null;
  }

  has(key: string): boolean {
    return this.entries.some(([k]) => k === key);
  }

  // The last entry moves into the removed one's place; the others keep their order.
  remove(key: string): void {
    const i = this.entries.findIndex(([k]) => k === key);
    if (i < 0) return;
    const last = this.entries.pop() as [string, string[]];
    if (i < this.entries.length) this.entries[i] = last;
  }

  insert(key: string, value: string): void {
    const entry = this.entries.find(([k]) => k === key);
    if (entry) entry[1].push(value);
    else this.entries.push([key, [value]]);
  }

  to_query_string(): string {
    const pairs = this.entries.flatMap(([k, values]) => values.map((v) => percent_encode(k) + "=" + percent_encode(v)));
    return pairs.length === 0 ? "" : "?" + pairs.join("&");
  }
}

// A 64-bit float as style attributes carry it: the shortest text that reads back as the same
// value, never an exponent, whole numbers without a fraction, "-0" for a negative zero.
export function format_number(n: number): string {
  if (Number.isNaN(n)) return "NaN";
  if (n === Infinity) return "inf";
  if (n === -Infinity) return "-inf";
  if (Object.is(n, -0)) return "-0";
  const shortest = String(n);
  const e = shortest.indexOf("e");
  if (e < 0) return shortest;
  // String() switches to an exponent from 1e21 up and below 1e-6; its digits are still the
  // shortest, so only the point moves.
  const sign = n < 0 ? "-" : "";
  const mantissa = shortest.slice(sign.length, e);
  const exponent = Number(shortest.slice(e + 1));
  const digits = mantissa.replace(".", "");
  const point = (mantissa.indexOf(".") < 0 ? mantissa.length : mantissa.indexOf(".")) + exponent;
  if (point <= 0) return sign + "0." + "0".repeat(-point) + digits;
  if (point >= digits.length) return sign + digits + "0".repeat(point - digits.length);
  return sign + digits.slice(0, point) + "." + digits.slice(point);
}
