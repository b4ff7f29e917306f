// Inputs per second of npm's sanitize-html over the inputs in the JSON file given (an array of
// texts), configured with the same allow-list as our sanitiser. Prints "inputs_per_second N".
'use strict';
const fs = require('fs');
const path = require('path');
const sanitizeHtml = require(path.join(process.env.ZV_NODE_MODULES || '', 'sanitize-html'));

const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const cellAlign = ['align', 'char', 'charoff'];
const options = {
  allowedTags: ['a', 'abbr', 'acronym', 'area', 'article', 'aside', 'b', 'bdi', 'bdo', 'blockquote', 'br', 'caption',
    'center', 'cite', 'code', 'col', 'colgroup', 'data', 'dd', 'del', 'details', 'dfn', 'div', 'dl', 'dt', 'em',
    'figcaption', 'figure', 'footer', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'header', 'hgroup', 'hr', 'i', 'img', 'ins',
    'kbd', 'li', 'map', 'mark', 'nav', 'ol', 'p', 'pre', 'q', 'rp', 'rt', 'rtc', 'ruby', 's', 'samp', 'small', 'span',
    'strike', 'strong', 'sub', 'summary', 'sup', 'table', 'tbody', 'td', 'th', 'thead', 'time', 'tr', 'tt', 'u', 'ul',
    'var', 'wbr'],
  allowedAttributes: {
    '*': ['lang', 'title'],
    a: ['href', 'hreflang', 'rel'],
    bdo: ['dir'],
    blockquote: ['cite'],
    col: [...cellAlign, 'span'],
    colgroup: [...cellAlign, 'span'],
    del: ['cite', 'datetime'],
    ins: ['cite', 'datetime'],
    hr: ['align', 'size', 'width'],
    img: ['align', 'alt', 'height', 'src', 'width'],
    ol: ['start'],
    q: ['cite'],
    table: [...cellAlign, 'summary'],
    tbody: cellAlign,
    thead: cellAlign,
    tr: cellAlign,
    td: [...cellAlign, 'colspan', 'headers', 'rowspan'],
    th: [...cellAlign, 'colspan', 'headers', 'rowspan', 'scope'],
  },
  allowedSchemes: ['bitcoin', 'ftp', 'ftps', 'geo', 'http', 'https', 'im', 'irc', 'ircs', 'magnet', 'mailto', 'mms',
    'mx', 'news', 'nntp', 'openpgp4fpr', 'sip', 'sms', 'smsto', 'ssh', 'tel', 'url', 'webcal', 'wtai', 'xmpp'],
  allowedSchemesAppliedToAttributes: ['href', 'src', 'cite'],
  allowProtocolRelative: true,
  nonTextTags: ['script', 'style'],
  transformTags: { a: sanitizeHtml.simpleTransform('a', { rel: 'noopener noreferrer' }) },
};

function round() {
  let sink = 0;
  for (const text of inputs) sink += sanitizeHtml(text, options).length;
  return sink;
}

if (process.argv[3] === '--print') {
  for (const text of inputs) console.log(JSON.stringify(sanitizeHtml(text, options)));
  process.exit(0);
}

// Warm up the JIT, then time whole rounds for at least two seconds.
for (let n = 0; n < 20; ++n) round();
let done = 0;
let sink = 0;
const start = process.hrtime.bigint();
let elapsed = 0;
while (elapsed < 2e9) {
  sink += round();
  done += inputs.length;
  elapsed = Number(process.hrtime.bigint() - start);
}
if (sink === 0) throw new Error('no output');
console.log(`inputs_per_second ${(done / elapsed) * 1e9}`);
