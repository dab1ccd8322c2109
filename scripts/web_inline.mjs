// Writes the site's index.html so that it opens from file:// too: browsers
// load no module files from disk.  page.js and the stylesheet go inline;
// the modules the page and its worker load (pager.js, worker.js, aiff.js,
// blorbmap.mjs) go in as text, from which the page makes data: addresses
// (from file://, a worker imports from nothing else); those that only
// editing needs (editor.js, blorbedit.mjs) go in a block of their own,
// which the page reads only when a person starts editing.  The
// Content-Security-Policy then allows the two inline pieces by their hashes
// and data: scripts instead of 'self'.
// The same index.html works from any host.
//   node scripts/web_inline.mjs SITE
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const site = process.argv[2];
const read = (name) => readFileSync(join(site, name), 'utf8');
const hash = (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
const must = (cond, why) => { if (!cond) throw new Error(`web_inline: ${why}`); };

const page = read('page.js');
const style = read('style.css');
must(!/^\s*import\s/m.test(page), 'page.js imports a module statically; it loads them through moduleUrl');
must(!/<\/script/i.test(page), 'page.js holds "</script", which would end the inline script');
must(!/<\/style/i.test(style), 'style.css holds "</style", which would end the inline style');
function carry(names) {
  const modules = {};
  for (const name of names) {
    const text = read(name);
    must(!/^\s*import\s/m.test(text), `${name} imports a module statically`);
    modules[name] = text;
  }
  // As JSON in a data block, with every "<" escaped so that nothing in it
  // can end the block.
  return JSON.stringify(modules).replace(/</g, '\\u003c');
}
const carried = carry(['pager.js', 'worker.js', 'aiff.js', 'blorbmap.mjs']);
const later = carry(['editor.js', 'blorbedit.mjs']);

let html = read('index.html');
const replace = (from, to) => {
  must(html.includes(from), `index.html lacks ${from}`);
  html = html.replace(from, () => to);
};
replace('<link rel="stylesheet" href="style.css">', `<style>${style}</style>`);
replace('<script type="module" src="page.js"></script>',
  `<script type="application/json" id="modules">${carried}</script>\n` +
  `<script type="application/json" id="modules-later">${later}</script>\n<script type="module">${page}</script>`);
replace("script-src 'self'", `script-src ${hash(page)} data:`);
replace("style-src 'self'", `style-src ${hash(style)}`);
writeFileSync(join(site, 'index.html'), html);
