// Pictures for the walks: made for a test (PNG), sent in a submission (the multipart part
// "image") and held by the object store (WebP).
'use strict';
const http = require('http');
const zlib = require('zlib');

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
}

// Width and height from a lossy, lossless or extended WebP header.
function webpSize(b) {
  if (b.toString('latin1', 0, 4) !== 'RIFF' || b.toString('latin1', 8, 12) !== 'WEBP') throw new Error('not a WebP');
  const chunk = b.toString('latin1', 12, 16);
  if (chunk === 'VP8 ') return [b.readUInt16LE(26) & 0x3fff, b.readUInt16LE(28) & 0x3fff];
  if (chunk === 'VP8L') {
    const bits = b.readUInt32LE(21);
    return [(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1];
  }
  if (chunk === 'VP8X') return [b.readUIntLE(24, 3) + 1, b.readUIntLE(27, 3) + 1];
  throw new Error('not a WebP: ' + chunk);
}

// The keys of the unverified pictures, in the store's order.
async function storedKeys(s3) {
  const listing = (await get(s3 + '/unverified-offer-images?list-type=2')).body.toString();
  return [...listing.matchAll(/<Key>([^<]+)<\/Key>/g)].map((m) => m[1]);
}

// The stored picture under `key`: its bytes and its width and height.
async function storedPicture(s3, key) {
  const { body } = await get(s3 + '/unverified-offer-images/' + key);
  return { body, size: webpSize(body) };
}

// The WebAssembly WebP encoder beside the bundle, which a page fetches only when its canvas
// writes no WebP.
const ENCODER_MODULE = 'webp_encoder.js';

// An init script: the canvas answers PNG for WebP, as WebKit's does, while the page's storage
// holds zvPngCanvas=1.
const pngCanvas = `(() => {
  const toBlob = HTMLCanvasElement.prototype.toBlob;
  HTMLCanvasElement.prototype.toBlob = function (callback, type, quality) {
    const webp = type === 'image/webp' && localStorage.getItem('zvPngCanvas') === '1';
    return toBlob.call(this, callback, webp ? 'image/png' : type, quality);
  };
})();`;

const isSixteenNine = ([w, h]) => Math.abs(16 * h - 9 * w) <= 16;

// Runs in a page: a `width`×`height` picture (a gradient with a white square) made by its
// canvas as PNG, which every engine writes; base64.
function canvasPicture(width = 1600, height = 1200) {
  const c = document.createElement('canvas');
  c.width = width;
  c.height = height;
  const g = c.getContext('2d');
  const grad = g.createLinearGradient(0, 0, width, height);
  grad.addColorStop(0, '#0891b2');
  grad.addColorStop(1, '#f59e0b');
  g.fillStyle = grad;
  g.fillRect(0, 0, width, height);
  g.fillStyle = '#ffffff';
  const side = width / 8;
  g.fillRect(width / 2 - side / 2, height / 2 - side / 2, side, side);
  return c.toDataURL('image/png').split(',')[1];
}

// A `width`×`height` PNG of a horizontal gradient, quick to make and small at any size: every
// row after the first repeats the one above.
function gradientPng(width, height) {
  const first = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) first.set([(x * 255) / width, 128, 255 - (x * 255) / width], 1 + x * 3);
  // Rows with the "Up" filter and zeros repeat the row above; written a block at a time.
  const block = 256;
  const same = Buffer.alloc((1 + width * 3) * block);
  for (let i = 0; i < block; i++) same[i * (1 + width * 3)] = 2;
  const deflate = zlib.createDeflate({ level: 1 });
  const out = [];
  deflate.on('data', (c) => out.push(c));
  const done = new Promise((resolve) => deflate.on('end', resolve));
  deflate.write(first);
  for (let y = 1; y < height; y += block) deflate.write(same.subarray(0, (1 + width * 3) * Math.min(block, height - y)));
  deflate.end();
  return done.then(() => pngFile(width, height, Buffer.concat(out)));
}

// An 8-bit RGB PNG of `width`×`height` around its deflated rows.
function pngFile(width, height, deflated) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);  // 8-bit RGB
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', deflated), chunk('IEND', Buffer.alloc(0))]);
}

// A `width`×`height` PNG that encodes as a phone's photo does: soft waves of colour under a
// grain, some 240 KB as a 2560×1440 WebP from Chromium's canvas. The same bytes every run.
function photoPng(width, height) {
  let seed = 12345;
  const rand = () => (seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296;
  const waves = Array.from({ length: 6 }, () => [rand() * 0.02, rand() * 0.02, rand() * 6.28, 30 + rand() * 50]);
  const stride = 1 + width * 3;
  const raw = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      let v = 0;
      for (const [fx, fy, phase, amplitude] of waves) v += amplitude * Math.sin(fx * x + fy * y + phase);
      const grain = (rand() - 0.5) * 40;
      const i = y * stride + 1 + x * 3;
      raw[i] = Math.max(0, Math.min(255, 128 + v + grain));
      raw[i + 1] = Math.max(0, Math.min(255, 110 + v * 0.7 - grain));
      raw[i + 2] = Math.max(0, Math.min(255, 90 - v * 0.5 + grain));
    }
  }
  return pngFile(width, height, zlib.deflateSync(raw, { level: 1 }));
}

// The part "image" of a multipart body: its Content-Type and its bytes.
function imagePart(body) {
  const head = body.indexOf('name="image"');
  if (head < 0) return null;
  const start = body.indexOf('\r\n\r\n', head) + 4;
  const type = /Content-Type: ([^\r]+)\r\n/i.exec(body.toString('latin1', head, start));
  const end = body.indexOf('\r\n--', start);
  return { type: type && type[1], bytes: body.subarray(start, end) };
}

module.exports = {
  canvasPicture, gradientPng, photoPng, imagePart, get, webpSize, storedKeys, storedPicture, isSixteenNine, pngCanvas, ENCODER_MODULE,
};
