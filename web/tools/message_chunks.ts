// Writes one module per locale into the given directory (messages/{lang}.js next to the
// bundle): the locale's three message files and its English fallback, as the page installs them.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { all_chunks } from "../src/shell/all_messages";

const out = process.argv[2];
if (!out) throw new Error("usage: message_chunks <directory>");
mkdirSync(out, { recursive: true });
for (const chunk of all_chunks()) writeFileSync(join(out, `${chunk.lang}.js`), `export default ${JSON.stringify(chunk)};\n`);
