// Readers of the JSON answers. A record is an object keyed by its field names (other keys
// are skipped) or an array of its field values in field order; a one-of record is an object
// with exactly one key, the variant's name. Anything else makes the whole answer unreadable.

export class DecodeError extends Error {
  constructor(message: string, path: string) {
    super(`${message} at ${path}`);
    this.name = "DecodeError";
  }
}

export type Decoder<T> = (value: unknown, path: string) => T;

function kindOf(value: unknown): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "an array";
  return typeof value === "object" ? "an object" : `a ${typeof value}`;
}

function wrongType(expected: string, value: unknown, path: string): DecodeError {
  return new DecodeError(`expected ${expected}, got ${kindOf(value)}`, path);
}

export const text: Decoder<string> = (value, path) => {
  if (typeof value !== "string") throw wrongType("a string", value, path);
  return value;
};

export const float: Decoder<number> = (value, path) => {
  if (typeof value !== "number") throw wrongType("a number", value, path);
  return value;
};

export const boolean: Decoder<boolean> = (value, path) => {
  if (typeof value !== "boolean") throw wrongType("a boolean", value, path);
  return value;
};

const uuidForms = [
  /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i,
  /^[0-9a-f]{32}$/i,
  /^\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}$/i,
  /^urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i,
];

// A UUID stays the text the server sent.
export const uuid: Decoder<string> = (value, path) => {
  const t = text(value, path);
  if (!uuidForms.some((form) => form.test(t))) throw new DecodeError(`not a UUID: ${JSON.stringify(t)}`, path);
  return t;
};

export function nullable<T>(inner: Decoder<T>): Decoder<T | null> {
  return (value, path) => (value === null ? null : inner(value, path));
}

export function list<T>(element: Decoder<T>): Decoder<T[]> {
  return (value, path) => {
    if (!Array.isArray(value)) throw wrongType("an array", value, path);
    return value.map((item, index) => element(item, `${path}[${index}]`));
  };
}

// A JSON array of exactly these values, as the page hands over its session triple.
export function tuple<T extends unknown[]>(...elements: { [K in keyof T]: Decoder<T[K]> }): Decoder<T> {
  return (value, path) => {
    if (!Array.isArray(value)) throw wrongType("an array", value, path);
    if (value.length !== elements.length) throw new DecodeError(`expected ${elements.length} values, got ${value.length}`, path);
    return elements.map((decode, index) => (decode as Decoder<unknown>)(value[index], `${path}[${index}]`)) as T;
  };
}

export const unit: Decoder<null> = (value, path) => {
  if (value !== null) throw wrongType("null", value, path);
  return null;
};

type Field<T> = { decode: Decoder<T>; absent?: () => T };
type Fields<T> = { [K in keyof T]: Field<T[K]> };

export function required<T>(decode: Decoder<T>): Field<T> {
  return { decode };
}

// A field that may be left out; absent reads as `fallback`.
export function optional<T>(decode: Decoder<T>, fallback: () => T): Field<T> {
  return { decode, absent: fallback };
}

export function record<T>(fields: Fields<T>): Decoder<T> {
  const names = Object.keys(fields) as (keyof T & string)[];
  return (value, path) => {
    const out = {} as T;
    if (Array.isArray(value)) {
      if (value.length > names.length) throw new DecodeError(`expected at most ${names.length} values, got ${value.length}`, path);
      names.forEach((name, index) => {
        const field = fields[name];
        const at = `${path}.${name}`;
        if (index < value.length) out[name] = field.decode(value[index], at);
        else if (field.absent) out[name] = field.absent();
        else throw new DecodeError(`missing field \`${name}\``, path);
      });
      return out;
    }
    if (value === null || typeof value !== "object") throw wrongType("an object", value, path);
    const members = value as Record<string, unknown>;
    for (const name of names) {
      const field = fields[name];
      if (Object.prototype.hasOwnProperty.call(members, name)) out[name] = field.decode(members[name], `${path}.${name}`);
      else if (field.absent) out[name] = field.absent();
      else throw new DecodeError(`missing field \`${name}\``, path);
    }
    return out;
  };
}

type Variants<T> = { [K in keyof T]: Decoder<T[K]> };
type OneOf<T> = { [K in keyof T]: { [P in K]: T[K] } }[keyof T];

export function oneOf<T>(variants: Variants<T>): Decoder<OneOf<T>> {
  const names = Object.keys(variants) as (keyof T & string)[];
  return (value, path) => {
    if (value === null || typeof value !== "object" || Array.isArray(value)) {
      throw wrongType(`one of ${names.map((n) => `\`${n}\``).join(", ")}`, value, path);
    }
    const keys = Object.keys(value);
    if (keys.length !== 1) throw new DecodeError(`expected one variant, got ${keys.length} keys`, path);
    const name = keys[0] as string;
    if (!names.includes(name as keyof T & string)) throw new DecodeError(`unknown variant \`${name}\``, path);
    const variant = name as keyof T & string;
    const content = variants[variant]((value as Record<string, unknown>)[name], `${path}.${name}`);
    return { [variant]: content } as OneOf<T>;
  };
}

export function decodeJson<T>(body: string, decode: Decoder<T>): T {
  let value: unknown;
  try {
    value = JSON.parse(body);
  } catch (e) {
    throw new DecodeError((e as Error).message, "$");
  }
  return decode(value, "$");
}
