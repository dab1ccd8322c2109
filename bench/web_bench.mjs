// The page's figures: analysis in the page (blorbmap.mjs's analyse, timed
// around the call by the page itself) against native blorbinfo --json
// --check (the whole process, as a person runs it), on the largest real
// collection and on one of 10^4 chunks; the time from dropping that
// collection to its first screen drawn; and blorbmap.mjs gzipped.
//   node bench/web_bench.mjs SITE BLORBINFO MAKE_INFO_COLLECTION [REALDATA]
// Goals: analysis at most 2 times native, first screen within 1 s, module
// and glue at most 200 KB gzipped.  RUNS (default 10) runs of each.
import { spawnSync } from 'node:child_process';
import { accessSync, constants, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { gzipSync } from 'node:zlib';

const [site, blorbinfo, maker, realdata] = process.argv.slice(2).map((a) => a && resolve(a));
if (!site || !blorbinfo || !maker) {
  console.log('usage: node bench/web_bench.mjs SITE BLORBINFO MAKE_INFO_COLLECTION [REALDATA]');
  process.exit(2);
}
const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = await import(pathToFileURL(join(root, 'web/test/node_modules/playwright-core/index.mjs')).href);
const runs = Number(process.env.RUNS ?? 10);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try { accessSync('/usr/lib/chromium/chromium', constants.X_OK); return '/usr/lib/chromium/chromium'; } catch { return 'chromium'; }
}

const work = mkdtempSync(join(tmpdir(), 'blorbmap-web-bench-'));
const files = [];
const real = realdata && (() => { try { return readdirSync(realdata); } catch { return []; } })()
  .filter((n) => /\.(blb|blorb|[zg]blorb)$/.test(n)).map((n) => join(realdata, n));
if (real && real.length) files.push(real.reduce((a, b) => (statSync(a).size >= statSync(b).size ? a : b)));
else console.log(`real collections absent (${realdata ?? 'no folder given'}): the largest real file is not timed`);
const many = join(work, 'many-10000.blorb');
const made = spawnSync(maker, ['many', many, '10000'], { stdio: 'inherit' });
if (made.status !== 0) throw new Error('make_info_collection failed');
files.push(many);

const browser = await chromium.launch({
  executablePath: chromiumPath(), headless: true,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
await page.goto(pathToFileURL(join(site, 'index.html')).href);
await page.waitForSelector('body[data-ready]');

// Drops the file on the zone and gives the page's own timings of it.
async function drop(file) {
  const count = await page.evaluate(() => window.blorbmapPage.shown.length);
  const transfer = await page.evaluateHandle(([name, data]) => {
    const t = new DataTransfer();
    t.items.add(new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], name));
    return t;
  }, [basename(file), readFileSync(file).toString('base64')]);
  await page.dispatchEvent('#drop', 'drop', { dataTransfer: transfer });
  await page.waitForFunction((n) => window.blorbmapPage.shown.length > n, count);
  await page.evaluate(() => window.blorbmapPage.idle);
  const t = await page.evaluate(() => {
    const e = window.blorbmapPage.shown.at(-1);
    return { analysed: e.analysed, shown: e.shown, failure: e.failure };
  });
  if (t.failure) throw new Error(`${basename(file)}: ${t.failure}`);
  // One section at a time, as a reader who removes what they have seen.
  await page.locator('#results > section .remove').first().click();
  return t;
}

let failed = 0;
for (const file of files) {
  const nativeTimes = [];
  for (let i = 0; i < runs; i++) {
    const start = process.hrtime.bigint();
    const run = spawnSync(blorbinfo, ['--json', '--check', file], { stdio: ['ignore', 'ignore', 'inherit'] });
    nativeTimes.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (run.status === null) throw new Error('native blorbinfo did not finish');
  }
  const first = await drop(file);
  const page = [];
  for (let i = 0; i < runs; i++) page.push(await drop(file));
  const analysed = median(page.map((t) => t.analysed));
  const shown = median(page.map((t) => t.shown));
  const native = median(nativeTimes);
  const ratio = analysed / native;
  console.log(`${basename(file)} (${statSync(file).size} bytes):`);
  console.log(`  native blorbinfo --json --check: ${ms(native)} (median of ${runs} runs, process included)`);
  console.log(`  in the page: analyse ${ms(analysed)} warm, ${ms(first.analysed)} first (module start included); ` +
              `${(ratio).toFixed(2)} x native (goal: at most 2)${ratio <= 2 ? '' : '  MISSED'}`);
  console.log(`  drop to first screen drawn: ${ms(shown)} warm, ${ms(first.shown)} first (goal: at most 1000 ms)` +
              `${Math.max(shown, first.shown) <= 1000 ? '' : '  MISSED'}`);
  if (ratio > 2 || Math.max(shown, first.shown) > 1000) failed++;
}
await browser.close();
rmSync(work, { recursive: true, force: true });

const module = readFileSync(join(site, 'blorbmap.mjs'));
const gz = gzipSync(module, { level: 9 }).length;
console.log(`blorbmap.mjs (glue and wasm in one file): ${module.length} bytes, ${gz} bytes gzipped ` +
            `(${(gz / 1024).toFixed(1)} KB; goal: at most 200 KB)${gz <= 200 * 1024 ? '' : '  MISSED'}`);
if (gz > 200 * 1024) failed++;
console.log(failed ? `web bench: ${failed} goal(s) missed` : 'web bench: every goal met');
