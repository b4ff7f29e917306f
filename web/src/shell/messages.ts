// The shell's texts in the page's language, formatted by @fluent/bundle from the same fifteen
// message files the server formats: one bundle per locale with its resources in the order
// main, home, offer, placeables isolated as on the server. A key missing in the language
// falls back to English, then to the server's miss text.

import { FluentBundle, FluentResource, type FluentVariable } from "@fluent/bundle";

import enHome from "../../../locales/en/home.ftl";
import enMain from "../../../locales/en/main.ftl";
import enOffer from "../../../locales/en/offer.ftl";
import esHome from "../../../locales/es/home.ftl";
import esMain from "../../../locales/es/main.ftl";
import esOffer from "../../../locales/es/offer.ftl";
import ptHome from "../../../locales/pt/home.ftl";
import ptMain from "../../../locales/pt/main.ftl";
import ptOffer from "../../../locales/pt/offer.ftl";
import ruHome from "../../../locales/ru/home.ftl";
import ruMain from "../../../locales/ru/main.ftl";
import ruOffer from "../../../locales/ru/offer.ftl";
import ukHome from "../../../locales/uk/home.ftl";
import ukMain from "../../../locales/uk/main.ftl";
import ukOffer from "../../../locales/uk/offer.ftl";

export const LOCALES = ["en", "es", "pt", "ru", "uk"] as const;
const FALLBACK = "en";

const resources = new Map<string, string[]>([
  ["en", [enMain, enHome, enOffer]],
  ["es", [esMain, esHome, esOffer]],
  ["pt", [ptMain, ptHome, ptOffer]],
  ["ru", [ruMain, ruHome, ruOffer]],
  ["uk", [ukMain, ukHome, ukOffer]],
]);

// Bundles are built when a language is first asked for: a page needs its own and English.
const bundles = new Map<string, FluentBundle>();

function bundleOf(lang: string): FluentBundle | undefined {
  const cached = bundles.get(lang);
  if (cached) return cached;
  const texts = resources.get(lang);
  if (!texts) return undefined;
  const bundle = new FluentBundle(lang, { useIsolating: true });
  for (const text of texts) {
    const errors = bundle.addResource(new FluentResource(text));
    if (errors.length) throw new Error(`messages ${lang}: ${errors.map(String).join("; ")}`);
  }
  bundles.set(lang, bundle);
  return bundle;
}

export type MessageArgs = Record<string, FluentVariable>;

function format(lang: string, key: string, args?: MessageArgs): string | undefined {
  const bundle = bundleOf(lang);
  const message = bundle?.getMessage(key);
  if (!bundle || !message?.value) return undefined;
  return bundle.formatPattern(message.value, args ?? null, []);
}

export function tr(lang: string, key: string, args?: MessageArgs): string {
  return (
    format(lang, key, args) ??
    (lang === FALLBACK ? undefined : format(FALLBACK, key, args)) ??
    `Unknown localization ${key}`
  );
}

// Every message key of a locale, in file order (for the parity check against the server).
export function messageKeys(lang: string): string[] {
  return (resources.get(lang) ?? []).flatMap((text) => new FluentResource(text).body.map((m) => m.id));
}
