// The reference formatter on the same messages as fluent_bench: prints "<case> <ns per format>".
// Usage: node fluent_bundle_bench.js <locales dir> <node_modules dir>
"use strict";
const fs = require("fs");
const path = require("path");
const [localesDir, modules] = process.argv.slice(2);
const { FluentBundle, FluentResource } = require(path.join(modules, "@fluent/bundle"));

function bundleOf(locale) {
  const bundle = new FluentBundle(locale);
  for (const kind of ["main", "home", "offer"]) {
    const text = fs.readFileSync(path.join(localesDir, locale, `${kind}.ftl`), "utf8");
    const errors = bundle.addResource(new FluentResource(text));
    if (errors.length) throw new Error(`${locale}/${kind}: ${errors}`);
  }
  return bundle;
}

const en = bundleOf("en");
const ru = bundleOf("ru");
const cases = [
  { name: "plain", bundle: en, id: "page-not-found", args: [null] },
  { name: "one_argument", bundle: en, id: "hobby-step-custom-too-short", args: [{ min: 3 }] },
  { name: "russian_plural", bundle: ru, id: "min-symbols", args: [{ count: 1 }, { count: 3 }, { count: 5 }] },
];

let sink = 0;
function run(c, iterations) {
  const pattern = c.bundle.getMessage(c.id).value;
  const errors = [];
  const n = c.args.length;
  for (let i = 0; i < iterations; i++) sink += c.bundle.formatPattern(pattern, c.args[i % n], errors).length;
  if (errors.length) throw new Error(`${c.id}: ${errors}`);
}

for (const c of cases) {
  run(c, 300000);  // let the JIT settle
  let iterations = 100000;
  for (;;) {
    const start = process.hrtime.bigint();
    run(c, iterations);
    const ns = Number(process.hrtime.bigint() - start);
    if (ns > 5e8) {
      console.log(`${c.name} ${(ns / iterations).toFixed(2)}`);
      break;
    }
    iterations *= 2;
  }
}
if (sink === 0) console.error("nothing formatted");
