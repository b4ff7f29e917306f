// Prints what the browser bundle's formatter gives for every message key of every locale,
// without arguments and with numeric ones, one JSON line each; the server's formatter is
// compared against it.

import { install_all_messages } from "../../src/shell/all_messages";
import { LOCALES, messageKeys, tr } from "../../src/shell/messages";

install_all_messages();

const counts = [null, 0, 1, 2, 3, 4, 5, 11, 12, 14, 21, 22, 25, 101, 111, 1000, 1234567, 1.5];
for (const lang of LOCALES) {
  // English keys too, so a key a locale lacks shows its fallback; and one no locale has.
  const keys = new Set([...messageKeys(lang), ...messageKeys("en"), "no-such-message"]);
  for (const key of keys) {
    for (const n of counts) {
      const args = n === null ? undefined : { min: n, current: n, total: n, count: n, width: n, left: n, top: n };
      console.log(JSON.stringify({ lang, key, n, value: tr(lang, key, args) }));
    }
  }
}
