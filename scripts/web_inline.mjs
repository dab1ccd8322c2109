// Writes the site's index.html so that it opens from file:// too: browsers
// refuse to load module files from disk, but not modules given as data:
// URLs through an import map.  page.js goes inline (its imports resolve
// against the page's own address, which the map covers); the modules it
// imports go into the map.  The same index.html works from any host.
//   node scripts/web_inline.mjs SITE
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const site = process.argv[2];
const read = (name) => readFileSync(join(site, name), 'utf8');
const page = read('page.js');
const imported = [...page.matchAll(/^import .* from '\.\/([\w.-]+)';$/gm)].map((m) => m[1]);
const map = {};
for (const name of imported) {
  const text = read(name);
  if (/^import /m.test(text)) throw new Error(`${name} imports a module of its own; only page.js may`);
  map[`./${name}`] = `data:text/javascript;base64,${Buffer.from(text).toString('base64')}`;
}
if (/<\/script/i.test(page)) throw new Error('page.js holds "</script", which would end the inline script');
const html = read('index.html');
const tag = '<script type="module" src="page.js"></script>';
if (!html.includes(tag)) throw new Error(`index.html lacks ${tag}`);
const inline = `<script type="importmap">${JSON.stringify({ imports: map })}</script>\n<script type="module">\n${page}</script>`;
writeFileSync(join(site, 'index.html'), html.replace(tag, () => inline));
