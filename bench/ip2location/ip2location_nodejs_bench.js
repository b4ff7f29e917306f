// Looks the benchmark's addresses up with ip2location-nodejs on the same file and prints its
// rate. Each address line carries our reader's country code; disagreements are counted.
// Usage: node ip2location_nodejs_bench.js <db.bin> <addresses.txt>
"use strict";
const path = require("path");
const fs = require("fs");
const modules = process.env.ZV_NODE_MODULES || path.join(__dirname, "../../tests/node/node_modules");
const { IP2Location } = require(path.join(modules, "ip2location-nodejs"));

const [dbPath, addressPath] = process.argv.slice(2);
const cases = fs
  .readFileSync(addressPath, "utf8")
  .split("\n")
  .filter((line) => line.length > 0)
  .map((line) => line.split(" "));
const reader = new IP2Location();
reader.open(dbPath);

let mismatches = 0;
for (const [address, country] of cases) {
  if (reader.getAll(address).countryShort !== country) mismatches++;
}

let sink = 0;
const run = (rounds) => {
  for (let r = 0; r < rounds; r++)
    for (const [address] of cases) sink += reader.getAll(address).latitude;
};
run(3);
let rounds = 0;
const start = process.hrtime.bigint();
let elapsed = 0n;
while (elapsed < 2_000_000_000n) {
  run(1);
  rounds++;
  elapsed = process.hrtime.bigint() - start;
}
const rate = (rounds * cases.length) / (Number(elapsed) / 1e9);
console.log(`lookups_per_second ${rate}`);
console.log(`mismatches ${mismatches}`);
if (Number.isNaN(sink)) console.log("sink");
