#!/usr/bin/env node
// A stand-in for the geocoding service for the local run only: answers the forward search
// (geocodejson) and reverse geocoding (json) requests of the server from a small built-in
// table of cities, so places can be searched and chosen offline. Not a geocoder: a search
// matches city, region or country names by their beginning, a point finds its nearest city.
//
//   node scripts/geocoder-standin.js [port]      (listens on 127.0.0.1, default 55434; 0 picks one)
'use strict';
const http = require('http');

// name, region, county (or null), country, country code, latitude, longitude
const CITIES = [
  ['Berlin', 'Berlin', null, 'Germany', 'de', 52.52, 13.405],
  ['Munich', 'Bavaria', 'Upper Bavaria', 'Germany', 'de', 48.1374, 11.5755],
  ['Hamburg', 'Hamburg', null, 'Germany', 'de', 53.5511, 9.9937],
  ['Cologne', 'North Rhine-Westphalia', 'Cologne', 'Germany', 'de', 50.9375, 6.9603],
  ['Madrid', 'Community of Madrid', 'Madrid', 'Spain', 'es', 40.4168, -3.7038],
  ['Barcelona', 'Catalonia', 'Barcelonès', 'Spain', 'es', 41.3874, 2.1686],
  ['Valencia', 'Valencian Community', 'Valencia', 'Spain', 'es', 39.4699, -0.3763],
  ['Seville', 'Andalusia', 'Seville', 'Spain', 'es', 37.3891, -5.9845],
  ['Lisbon', 'Lisbon', null, 'Portugal', 'pt', 38.7223, -9.1393],
  ['Porto', 'Porto', null, 'Portugal', 'pt', 41.1579, -8.6291],
  ['Coimbra', 'Coimbra', null, 'Portugal', 'pt', 40.2033, -8.4103],
  ['São Paulo', 'São Paulo', null, 'Brazil', 'br', -23.5558, -46.6396],
  ['Rio de Janeiro', 'Rio de Janeiro', null, 'Brazil', 'br', -22.9068, -43.1729],
  ['Moscow', 'Moscow', null, 'Russia', 'ru', 55.7558, 37.6173],
  ['Saint Petersburg', 'Saint Petersburg', null, 'Russia', 'ru', 59.9311, 30.3609],
  ['Kazan', 'Tatarstan', null, 'Russia', 'ru', 55.7963, 49.1088],
  ['Kyiv', 'Kyiv', null, 'Ukraine', 'ua', 50.4501, 30.5234],
  ['Lviv', 'Lviv Oblast', 'Lviv Raion', 'Ukraine', 'ua', 49.8397, 24.0297],
  ['Odesa', 'Odesa Oblast', 'Odesa Raion', 'Ukraine', 'ua', 46.4825, 30.7233],
  ['Kharkiv', 'Kharkiv Oblast', 'Kharkiv Raion', 'Ukraine', 'ua', 49.9935, 36.2304],
  ['London', 'England', 'Greater London', 'United Kingdom', 'gb', 51.5072, -0.1276],
  ['Manchester', 'England', 'Greater Manchester', 'United Kingdom', 'gb', 53.4808, -2.2426],
  ['Edinburgh', 'Scotland', 'City of Edinburgh', 'United Kingdom', 'gb', 55.9533, -3.1883],
  ['Paris', 'Île-de-France', 'Paris', 'France', 'fr', 48.8566, 2.3522],
  ['Lyon', 'Auvergne-Rhône-Alpes', 'Rhône', 'France', 'fr', 45.764, 4.8357],
  ['Marseille', "Provence-Alpes-Côte d'Azur", 'Bouches-du-Rhône', 'France', 'fr', 43.2965, 5.3698],
  ['Rome', 'Lazio', 'Roma Capitale', 'Italy', 'it', 41.9028, 12.4964],
  ['Milan', 'Lombardy', 'Milan', 'Italy', 'it', 45.4642, 9.19],
  ['Zürich', 'Zurich', 'Zurich District', 'Switzerland', 'ch', 47.3769, 8.5417],
  ['Warsaw', 'Masovian Voivodeship', null, 'Poland', 'pl', 52.2297, 21.0122],
  ['Kraków', 'Lesser Poland Voivodeship', null, 'Poland', 'pl', 50.0647, 19.945],
  ['New York', 'New York', 'New York County', 'United States', 'us', 40.7128, -74.006],
  ['Boston', 'Massachusetts', 'Suffolk County', 'United States', 'us', 42.3601, -71.0589],
  ['San Francisco', 'California', 'San Francisco County', 'United States', 'us', 37.7749, -122.4194],
  ['Toronto', 'Ontario', null, 'Canada', 'ca', 43.6532, -79.3832],
  ['Mexico City', 'Mexico City', null, 'Mexico', 'mx', 19.4326, -99.1332],
].map(([name, region, county, country, code, lat, lon], i) => ({ id: i + 1, name, region, county, country, code, lat, lon }));

// Case and accents do not matter: "zur" finds Zürich.
const fold = (text) => text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
const label = (c) => [c.name, c.region !== c.name ? c.region : null, c.country].filter(Boolean).join(', ');

function search(query) {
  const q = fold(query.trim());
  if (!q) return [];
  return CITIES.filter((c) =>
    [c.name, c.region, c.country, label(c)].some((text) => fold(text).startsWith(q) || fold(text).includes(' ' + q)),
  ).slice(0, 10);
}

function feature(c) {
  return {
    type: 'Feature',
    properties: {
      geocoding: {
        place_id: c.id,
        osm_type: 'node',
        osm_id: 1000 + c.id,
        osm_key: 'place',
        osm_value: 'city',
        type: 'city',
        label: label(c),
        name: c.name,
        county: c.county,
        state: c.region,
        country: c.country,
        country_code: c.code,
        admin: { level2: c.country, level4: c.region },
      },
    },
    geometry: { type: 'Point', coordinates: [c.lon, c.lat] },
  };
}

function nearest(lat, lon) {
  const rad = Math.PI / 180;
  const distance = (c) => {
    const dLat = (c.lat - lat) * rad;
    const dLon = (c.lon - lon) * rad * Math.cos(((c.lat + lat) / 2) * rad);
    return dLat * dLat + dLon * dLon;
  };
  return CITIES.reduce((best, c) => (distance(c) < distance(best) ? c : best));
}

function reverse(c) {
  const address = { city: c.name, state: c.region, country: c.country, country_code: c.code };
  if (c.county) address.county = c.county;
  return { place_id: c.id, lat: String(c.lat), lon: String(c.lon), display_name: label(c), address };
}

function answer(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const path = url.pathname.replace(/^.*\/(search|reverse)$/, '/$1');
  const q = url.searchParams;
  if (req.method !== 'GET') return answer(res, 405, { error: 'GET only' });
  if (path === '/search') {
    const found = search(q.get('q') || '');
    return answer(res, 200, {
      type: 'FeatureCollection',
      geocoding: { version: '0.1.0', attribution: 'local stand-in', licence: 'none', query: q.get('q') || '' },
      features: found.map(feature),
    });
  }
  if (path === '/reverse') {
    const lat = Number(q.get('lat'));
    const lon = Number(q.get('lon'));
    if (!Number.isFinite(lat) || !Number.isFinite(lon)) return answer(res, 200, { error: 'Unable to geocode' });
    return answer(res, 200, reverse(nearest(lat, lon)));
  }
  return answer(res, 404, { error: 'not found' });
});

const port = Number(process.argv[2] || process.env.GEOCODER_STANDIN_PORT || 55434);
server.listen(port, '127.0.0.1', () => console.log(`geocoder stand-in on http://127.0.0.1:${server.address().port}/`));
