// Prints pseudo-random points with h3-js's cells at resolutions 0 to 15, one point a line:
//   kind lat lng cell0 ... cell15
// then "points N". Coordinates are printed in JavaScript's shortest round-trip form, so the
// reader gets the very doubles h3-js was given. The generator is seeded: every run is the same.
'use strict';
const path = require('path');
const h3 = require(path.join(process.env.ZV_NODE_MODULES || '', 'h3-js'));

let state = 0x9e3779b9;
// mulberry32: a small, fixed generator, so the point set never changes between runs.
function rand() {
  state = (state + 0x6d2b79f5) | 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const between = (lo, hi) => lo + (hi - lo) * rand();
const logBetween = (lo, hi) => Math.pow(10, between(Math.log10(lo), Math.log10(hi)));
const sign = () => (rand() < 0.5 ? -1 : 1);
const DEG = 180 / Math.PI;
const EARTH_KM = 6371.0;
const edgeRads = (res) => h3.getHexagonEdgeLengthAvg(res, h3.UNITS.km) / EARTH_KM;

// The point at angular distance dist (radians) from (lat, lng) in degrees along a bearing.
function offset(lat, lng, dist, bearing) {
  const p1 = lat / DEG, l1 = lng / DEG;
  const p2 = Math.asin(Math.sin(p1) * Math.cos(dist) + Math.cos(p1) * Math.sin(dist) * Math.cos(bearing));
  const l2 = l1 + Math.atan2(Math.sin(bearing) * Math.sin(dist) * Math.cos(p1),
                             Math.cos(dist) - Math.sin(p1) * Math.sin(p2));
  let lngDeg = l2 * DEG;
  if (lngDeg > 180) lngDeg -= 360;
  if (lngDeg < -180) lngDeg += 360;
  return [p2 * DEG, lngDeg];
}

const uniform = () => [Math.asin(2 * rand() - 1) * DEG, between(-180, 180)];

const lines = [];
function emit(kind, lat, lng) {
  const cells = [];
  for (let res = 0; res <= 15; ++res) cells.push(h3.latLngToCell(lat, lng, res));
  lines.push(`${kind} ${lat} ${lng} ${cells.join(' ')}`);
}

for (let n = 0; n < 20000; ++n) emit('uniform', ...uniform());

for (const lat of [90, -90])
  for (let lng = -180; lng <= 180; lng += 45) emit('pole', lat, lng);
for (let n = 0; n < 400; ++n) emit('pole', sign() * (90 - logBetween(1e-10, 0.1)), between(-180, 180));

for (let n = 0; n < 1600; ++n) {
  const lat = Math.asin(2 * rand() - 1) * DEG;
  const lng = n % 4 === 0 ? sign() * 180 : sign() * (180 - logBetween(1e-11, 0.1));
  emit('antimeridian', lat, lng);
}

for (let res = 0; res <= 15; ++res) {
  const edge = edgeRads(res);
  for (const pentagon of h3.getPentagons(res)) {
    const [lat, lng] = h3.cellToLatLng(pentagon);
    emit('pentagon-centre', lat, lng);
    for (let n = 0; n < 30; ++n)
      emit('pentagon-near', ...offset(lat, lng, between(0, 3 * edge), between(0, 2 * Math.PI)));
  }
}

// Close to cell corners, where three cells meet and the quantisation is at its finest.
for (let n = 0; n < 3000; ++n) {
  const res = Math.floor(between(0, 16));
  const [lat, lng] = uniform();
  const corners = h3.cellToBoundary(h3.latLngToCell(lat, lng, res));
  const [clat, clng] = corners[Math.floor(between(0, corners.length))];
  const dist = edgeRads(res) * logBetween(1e-6, 1e-2);
  emit('corner', ...offset(clat, clng, dist, between(0, 2 * Math.PI)));
}

lines.push(`points ${lines.length}`);
process.stdout.write(lines.join('\n') + '\n');
