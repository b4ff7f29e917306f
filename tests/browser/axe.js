// axe-core (pinned in tests/node) run in a page: the violations of the WCAG 2.0 and 2.1 level A
// rules inside `context`, each with the markup of the elements it names.
'use strict';
const fs = require('fs');

const source = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

async function levelAViolations(page, context = 'body') {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: source });
  return page.evaluate(async (ctx) => {
    const result = await window.axe.run(ctx, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag21a'] } });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.html) }));
  }, context);
}

module.exports = { levelAViolations };
