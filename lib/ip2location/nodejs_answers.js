// Prints, for each address line of the file, what ip2location-nodejs answers on the BIN file:
// one JSON array [countryShort, countryLong, region, city, latitude, longitude] per line.
// Usage: node nodejs_answers.js <node_modules> <db.bin> <addresses.txt>
"use strict";
const path = require("path");
const fs = require("fs");
const [modules, dbPath, addressPath] = process.argv.slice(2);
const { IP2Location } = require(path.join(modules, "ip2location-nodejs"));
const reader = new IP2Location();
reader.open(dbPath);
const lines = fs.readFileSync(addressPath, "utf8").split("\n").filter((l) => l.length > 0);
const out = lines.map((address) => {
  const r = reader.getAll(address);
  return JSON.stringify([r.countryShort, r.countryLong, r.region, r.city, r.latitude, r.longitude]);
});
process.stdout.write(out.join("\n") + "\n");
