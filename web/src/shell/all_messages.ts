// Every locale's messages at once, for node: the unit tests and the tools that compare the
// bundle's formatter with the server's, and the build step that writes the per-locale chunks.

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

import { LOCALES, type MessageChunk, chunk_for, install_messages } from "./messages";

export const message_files = new Map<string, string[]>([
  ["en", [enMain, enHome, enOffer]],
  ["es", [esMain, esHome, esOffer]],
  ["pt", [ptMain, ptHome, ptOffer]],
  ["ru", [ruMain, ruHome, ruOffer]],
  ["uk", [ukMain, ukHome, ukOffer]],
]);

export function all_chunks(): MessageChunk[] {
  return LOCALES.map((lang) => chunk_for(lang, message_files));
}

export function install_all_messages(): void {
  for (const chunk of all_chunks()) install_messages(chunk);
}
