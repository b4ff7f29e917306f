// The texts in the page's language, formatted by @fluent/bundle from the same fifteen message
// files the server formats: one bundle per locale with its resources in the order main, home,
// offer, placeables isolated as on the server. A key missing in the language falls back to
// English, then to the server's miss text.
//
// A page downloads only its own language: the build writes one chunk per locale (its three
// files, plus the English messages it lacks as the fallback resource), and the page installs
// the chunk before it takes its regions over.

import { FluentBundle, FluentResource, type FluentVariable } from "@fluent/bundle";

import type { Cell } from "../runtime/store";

export const LOCALES = ["en", "es", "pt", "ru", "uk"] as const;
const FALLBACK = "en";

export interface MessageChunk {
  lang: string;
  own: string[];
  // The English messages `own` lacks, with the English terms they may use.
  fallback: string;
}

interface Installed {
  own: string[];
  bundle: FluentBundle;
  fallback: FluentBundle;
}

const installed = new Map<string, Installed>();

function bundleOf(lang: string, texts: string[]): FluentBundle {
  const bundle = new FluentBundle(lang, { useIsolating: true });
  for (const text of texts) {
    const errors = bundle.addResource(new FluentResource(text));
    if (errors.length) throw new Error(`messages ${lang}: ${errors.map(String).join("; ")}`);
  }
  return bundle;
}

export function install_messages(chunk: MessageChunk): void {
  installed.set(chunk.lang, {
    own: chunk.own,
    bundle: bundleOf(chunk.lang, chunk.own),
    fallback: bundleOf(FALLBACK, [chunk.fallback]),
  });
}

// The chunk's address next to the bundle's own.
export function messages_url(bundle_url: string, lang: string): string {
  return new URL(`messages/${lang}.js`, bundle_url).href;
}

export async function load_messages(bundle_url: string, lang: string): Promise<void> {
  if (installed.has(lang)) return;
  const module = (await import(messages_url(bundle_url, lang))) as { default: MessageChunk };
  install_messages(module.default);
}

export type MessageArgs = Record<string, FluentVariable>;

function format(bundle: FluentBundle, key: string, args?: MessageArgs): string | undefined {
  const message = bundle.getMessage(key);
  if (!message?.value) return undefined;
  return bundle.formatPattern(message.value, args ?? null, []);
}

export function tr(lang: string, key: string, args?: MessageArgs): string {
  const messages = installed.get(lang);
  return (
    (messages && (format(messages.bundle, key, args) ?? format(messages.fallback, key, args))) ??
    `Unknown localization ${key}`
  );
}

// The page's interface language; readers that translate track it.
export interface I18n {
  readonly lang: Cell<string>;
}

export function translate_key(i18n: I18n, key: string): string {
  return tr(i18n.lang.get(), key);
}

export function translate_key_with_args(i18n: I18n, key: string, args: MessageArgs): string {
  return tr(i18n.lang.get(), key, args);
}

// Every message key of an installed locale, in file order (for the parity check against the server).
export function messageKeys(lang: string): string[] {
  return (installed.get(lang)?.own ?? []).flatMap((text) => new FluentResource(text).body.map((m) => m.id));
}

// Top-level entries of a message file: an entry starts at a line "id =" or "-term =" and runs
// until the next line that starts in the first column (comments included).
function entries(text: string): Array<{ id: string; text: string }> {
  const out: Array<{ id: string; text: string }> = [];
  let current: { id: string; lines: string[] } | null = null;
  const close = () => {
    if (current) out.push({ id: current.id, text: current.lines.join("\n").replace(/\s+$/, "") });
    current = null;
  };
  for (const line of text.split(/\r?\n/)) {
    const start = /^(-?[A-Za-z][A-Za-z0-9_-]*)\s*=/.exec(line);
    if (start) {
      close();
      current = { id: start[1] as string, lines: [line] };
    } else if (line === "" || /^\s/.test(line)) {
      current?.lines.push(line);
    } else {
      close();
    }
  }
  close();
  return out;
}

// The chunk of `lang` from the texts of every locale (main, home, offer each).
export function chunk_for(lang: string, texts: ReadonlyMap<string, string[]>): MessageChunk {
  const own = texts.get(lang);
  const english = texts.get(FALLBACK);
  if (!own || !english) throw new Error(`messages: no files for ${lang}`);
  if (lang === FALLBACK) return { lang, own, fallback: "" };
  const have = new Set(own.flatMap((t) => new FluentResource(t).body.map((m) => m.id)));
  const wanted = english.flatMap(entries).filter((e) => e.id.startsWith("-") || !have.has(e.id));
  const fallback = wanted.map((e) => e.text).join("\n") + "\n";
  const read = new FluentResource(fallback).body.map((m) => m.id);
  if (read.join(" ") !== wanted.map((e) => e.id).join(" ")) throw new Error(`messages: the fallback of ${lang} does not read back`);
  return { lang, own, fallback };
}
