// The page's figures: analysis in the page (blorbmap.mjs's analyse, timed
// around the call by the page itself) against native blorbinfo --json
// --check (the whole process, as a person runs it), on the largest real
// collection and on one of 10^4 chunks; the time from dropping that
// collection to its first screen drawn; the memory of all the browser's
// processes together while a collection of 10^6 chunks is read and shown
// (their proportional set sizes, by the process ids the browser itself
// lists through CDP SystemInfo.getProcessInfo); and blorbmap.mjs gzipped.
//   node bench/web_bench.mjs SITE BLORBINFO MAKE_INFO_COLLECTION [REALDATA]
// Goals: analysis at most 2 times native (the first one too: the module
// starts when the page loads), first screen within 1 s, the million chunks
// in under 1 GB, module and glue at most 200 KiB gzipped.  RUNS (default 10) runs of each.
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

const launch = () => chromium.launch({
  executablePath: chromiumPath(), headless: true,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
// The page from disk, once its module has started (as a person would find
// it a moment after opening it).
async function open(b) {
  const p = await b.newPage({ viewport: { width: 1100, height: 900 } });
  await p.goto(pathToFileURL(join(site, 'index.html')).href);
  await p.waitForSelector('body[data-ready]');
  await p.evaluate(() => window.blorbmapPage.started);
  return p;
}
const browser = await launch();
const page = await open(browser);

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
  // The first drop: the module started when the page loaded, not here.
  const first = await drop(file);
  const page = [];
  for (let i = 0; i < runs; i++) page.push(await drop(file));
  const analysed = median(page.map((t) => t.analysed));
  const shown = median(page.map((t) => t.shown));
  const native = median(nativeTimes);
  const ratio = analysed / native;
  console.log(`${basename(file)} (${statSync(file).size} bytes):`);
  console.log(`  native blorbinfo --json --check: ${ms(native)} (median of ${runs} runs, process included)`);
  const firstRatio = first.analysed / native;
  console.log(`  in the page's worker: analysis ${ms(analysed)} warm, ${(ratio).toFixed(2)} x native; ${ms(first.analysed)} first, ` +
              `${firstRatio.toFixed(2)} x native (goal: at most 2 each)${Math.max(ratio, firstRatio) <= 2 ? '' : '  MISSED'}`);
  console.log(`  drop to first screen drawn: ${ms(shown)} warm, ${ms(first.shown)} first (goal: at most 1000 ms)` +
              `${Math.max(shown, first.shown) <= 1000 ? '' : '  MISSED'}`);
  if (Math.max(ratio, firstRatio) > 2 || Math.max(shown, first.shown) > 1000) failed++;
}
await browser.close();

// Memory: the sum of the browser's processes' proportional set sizes,
// sampled while a million chunks are read and shown, and its peak; in a
// browser of its own, with the page just opened.
const fresh = await launch();
const cdp = await fresh.newBrowserCDPSession();
async function browserMemory() {
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  let total = 0;
  for (const p of processInfo) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${p.id}/smaps_rollup`, 'utf8'));
      if (m) total += Number(m[1]) * 1024;
    } catch { /* a process that has just ended */ }
  }
  return total;
}
{
  const million = join(work, 'many-1000000.blorb');
  if (spawnSync(maker, ['many', million, '1000000'], { stdio: 'inherit' }).status !== 0) throw new Error('make_info_collection failed');
  const page = await open(fresh);
  const before = await browserMemory();
  const count = await page.evaluate(() => window.blorbmapPage.shown.length);
  let peak = before, sampling = true;
  const sampler = (async () => {
    while (sampling) {
      peak = Math.max(peak, await browserMemory());
      await new Promise((done) => setTimeout(done, 100));
    }
  })();
  const started = process.hrtime.bigint();
  await page.setInputFiles('#chooser', million);
  await page.waitForFunction((n) => window.blorbmapPage.shown.length > n, count);
  await page.evaluate(() => window.blorbmapPage.idle, null, { timeout: 600_000 });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const t = await page.evaluate(() => { const e = window.blorbmapPage.shown.at(-1); return { analysed: e.analysed, failure: e.failure, chunks: e.counts?.chunks }; });
  // A page through the middle of the chunk table, then the picture gallery's last page.
  await page.locator('#results > section [data-table=chunks] input[type=number]').fill('5000');
  await page.locator('#results > section [data-table=chunks] input[type=number]').dispatchEvent('change');
  await page.waitForFunction(() => document.querySelector('#results > section [data-table=chunks]').dataset.page === '5000');
  sampling = false;
  await sampler;
  const after = await browserMemory();
  const mb = (b) => `${(b / 2 ** 20).toFixed(0)} MiB`;
  if (t.failure) throw new Error(`a million chunks: ${t.failure}`);
  console.log(`many-1000000.blorb (${statSync(million).size} bytes, ${t.chunks} chunks): shown in ${seconds.toFixed(1)} s ` +
              `(analysis ${ms(t.analysed)} in the worker); the browser's processes: ${mb(before)} before, ${mb(peak)} at the peak, ` +
              `${mb(after)} after (goal: under 1024 MiB)${peak < 2 ** 30 ? '' : '  MISSED'}`);
  if (peak >= 2 ** 30) failed++;
}
await fresh.close();
rmSync(work, { recursive: true, force: true });

const module = readFileSync(join(site, 'blorbmap.mjs'));
const gz = gzipSync(module, { level: 9 }).length;
console.log(`blorbmap.mjs (glue and wasm in one file): ${module.length} bytes, ${gz} bytes gzipped ` +
            `(${(gz / 1024).toFixed(1)} KiB; goal: at most 200 KiB)${gz <= 200 * 1024 ? '' : '  MISSED'}`);
if (gz > 200 * 1024) failed++;
console.log(failed ? `web bench: ${failed} goal(s) missed` : 'web bench: every goal met');
