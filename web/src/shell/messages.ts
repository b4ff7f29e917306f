// The shell's texts in the page's language, from the same message files the server formats.
// The shell's keys are plain one-line patterns; a key missing in the language falls back to
// English, then to the server's miss text.

import enMain from "../../../locales/en/main.ftl";
import enOffer from "../../../locales/en/offer.ftl";
import esMain from "../../../locales/es/main.ftl";
import esOffer from "../../../locales/es/offer.ftl";
import ptMain from "../../../locales/pt/main.ftl";
import ptOffer from "../../../locales/pt/offer.ftl";
import ruMain from "../../../locales/ru/main.ftl";
import ruOffer from "../../../locales/ru/offer.ftl";
import ukMain from "../../../locales/uk/main.ftl";
import ukOffer from "../../../locales/uk/offer.ftl";

const files: Record<string, string[]> = {
  en: [enMain, enOffer],
  es: [esMain, esOffer],
  pt: [ptMain, ptOffer],
  ru: [ruMain, ruOffer],
  uk: [ukMain, ukOffer],
};

const plain = new Map<string, Map<string, string>>();

function messagesOf(lang: string): Map<string, string> {
  let m = plain.get(lang);
  if (m) return m;
  m = new Map();
  for (const text of files[lang] ?? []) {
    for (const line of text.split("\n")) {
      const match = /^([a-zA-Z][\w-]*)\s*=\s*(.*)$/.exec(line);
      const key = match?.[1];
      const value = match?.[2]?.trim();
      if (key && value && !value.includes("{")) m.set(key, value);
    }
  }
  plain.set(lang, m);
  return m;
}

export function tr(lang: string, key: string): string {
  return messagesOf(lang).get(key) ?? messagesOf("en").get(key) ?? `Unknown localization ${key}`;
}
