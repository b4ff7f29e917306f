// Figures of the browser timings: the median of a list, and its line with count, min and max.
'use strict';

function median(list) {
  const s = [...list].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

function summary(name, list) {
  const s = [...list].sort((a, b) => a - b);
  return `${name}: median ${median(list).toFixed(1)} ms over ${list.length} runs (min ${s[0].toFixed(1)}, max ${s[s.length - 1].toFixed(1)})`;
}

module.exports = { median, summary };
