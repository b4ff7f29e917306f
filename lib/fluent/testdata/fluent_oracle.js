// Formats every message of the given FTL files with the reference formatter, once without
// arguments and once per count, and prints one JSON line per result.
// Usage: node fluent_oracle.js <node_modules dir> <locale> <file.ftl>...
"use strict";
const fs = require("fs");
const path = require("path");
const [modules, locale, ...files] = process.argv.slice(2);
const { FluentBundle, FluentResource } = require(path.join(modules, "@fluent/bundle"));

const bundle = new FluentBundle(locale);
const ids = [];
for (const file of files) {
  const resource = new FluentResource(fs.readFileSync(file, "utf8"));
  for (const m of resource.body) if (!m.id.startsWith("-")) ids.push(m.id);
  const errors = bundle.addResource(resource);
  if (errors.length) throw new Error(`${file}: ${errors}`);
}
const counts = [null, 0, 1, 2, 3, 4, 5, 11, 12, 14, 21, 22, 25, 101, 111, 1000, 10000, 1234567, 1.5];
for (const id of ids) {
  const message = bundle.getMessage(id);
  if (!message.value) continue;
  for (const n of counts) {
    const args = n === null ? null : { min: n, current: n, total: n, count: n, n };
    const errors = [];
    const value = bundle.formatPattern(message.value, args, errors);
    console.log(JSON.stringify({ id, n, value, errors: errors.map(String) }));
  }
}
