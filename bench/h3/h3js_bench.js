// Cells per second of h3-js latLngToCell at resolution 8 over the points in the file given
// (one "lat lng" pair a line). Prints "cells_per_second N".
'use strict';
const fs = require('fs');
const path = require('path');
const h3 = require(path.join(process.env.ZV_NODE_MODULES || '', 'h3-js'));

const points = fs.readFileSync(process.argv[2], 'utf8').trim().split('\n').map((l) => l.split(' ').map(Number));
const RES = 8;

function round() {
  let sink = 0;
  for (const [lat, lng] of points) sink += h3.latLngToCell(lat, lng, RES).length;
  return sink;
}

// Warm up the JIT, then time whole rounds for at least two seconds.
for (let n = 0; n < 3; ++n) round();
let cells = 0;
let sink = 0;
const start = process.hrtime.bigint();
let elapsed = 0;
while (elapsed < 2e9) {
  sink += round();
  cells += points.length;
  elapsed = Number(process.hrtime.bigint() - start);
}
if (sink === 0) throw new Error('no cells');
console.log(`cells_per_second ${(cells / elapsed) * 1e9}`);
