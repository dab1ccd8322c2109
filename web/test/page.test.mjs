// The page in the distribution's chromium, used as a person would: files
// given through the file chooser and dropped on the drop zone.  What the
// page holds and shows is compared with native blorbinfo --json --check.
// Settings (make check-web passes them):
//   BLORBMAP_SITE      the built site (build-web/site)
//   BLORBINFO          the native blorbinfo
//   BLORBMAP_SAMPLE    the build's sample.blb
//   BLORBMAP_REALDATA  folder of real collections (skipped when absent)
//   BLORBMAP_SHOTS     folder for a screenshot of each real file's section
//   CHROMIUM           the browser (else /usr/lib/chromium/chromium, else
//                      chromium on PATH)
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const setting = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (make check-web sets it)`);
  return resolve(value);
};
const site = setting('BLORBMAP_SITE');
const blorbinfo = setting('BLORBINFO');
const sample = setting('BLORBMAP_SAMPLE');
const realdata = process.env.BLORBMAP_REALDATA ? resolve(process.env.BLORBMAP_REALDATA) : null;
const shots = setting('BLORBMAP_SHOTS');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    accessSync('/usr/lib/chromium/chromium', constants.X_OK);
    return '/usr/lib/chromium/chromium';
  } catch {
    const found = spawnSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' });
    if (found.status === 0) return found.stdout.trim();
    throw new Error('no chromium found (set CHROMIUM)');
  }
}

// blorbinfo --json --check run in the file's folder on its bare name, so
// that the document's "file" is the name the page gives the module.
function native(file) {
  const run = spawnSync(blorbinfo, ['--json', '--check', basename(file)], { cwd: dirname(file), maxBuffer: 1 << 30 });
  return { status: run.status, document: JSON.parse(run.stdout.toString('utf8')) };
}

const realFiles = realdata && existsSync(realdata)
  ? readdirSync(realdata).filter((n) => /\.(blb|blorb|[zg]blorb)$/.test(n)).sort().map((n) => join(realdata, n))
  : [];
if (realFiles.length === 0) console.log(`# real collections absent (${realdata ?? 'BLORBMAP_REALDATA unset'}): only the sample and the made-up files are used`);

const scratch = mkdtempSync(join(tmpdir(), 'blorbmap-page-'));
let browser, page;
const pageErrors = [];

before(async () => {
  mkdirSync(shots, { recursive: true });
  browser = await chromium.launch({
    executablePath: findChromium(), headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage({ viewport: { width: 1100, height: 900 }, acceptDownloads: true });
  page.on('pageerror', (e) => pageErrors.push(e.message));
  // From disk, as a person opens the built page.
  await page.goto(pathToFileURL(join(site, 'index.html')).href);
  await page.waitForSelector('body[data-ready]');
});

after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
});

let turn = 0;
// Gives the page one file, through the chooser or by a drop on the zone
// (taking turns unless how is named), waits until it is shown, and returns
// what the page holds for it and the section showing it.
async function give(file, how = turn++ % 2 ? 'drop' : 'chooser') {
  const count = await page.evaluate(() => window.blorbmapPage.shown.length);
  if (how === 'chooser') {
    await page.setInputFiles('#chooser', file);
  } else {
    const bytes = readFileSync(file).toString('base64');
    const transfer = await page.evaluateHandle(([name, data]) => {
      const t = new DataTransfer();
      t.items.add(new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], name));
      return t;
    }, [basename(file), bytes]);
    await page.dispatchEvent('#drop', 'drop', { dataTransfer: transfer });
  }
  await page.waitForFunction((n) => window.blorbmapPage.shown.length > n, count);
  await page.evaluate(() => window.blorbmapPage.idle);
  // As text: a document of 100,000 chunks is too deep a value to hand over.
  const held = JSON.parse(await page.evaluate(() => {
    const e = window.blorbmapPage.shown.at(-1);
    return JSON.stringify({ name: e.name, status: e.status, document: e.document, failure: e.failure });
  }));
  return { held, section: page.locator('#results > section').first() };
}

function made(name, bytes) {
  const file = join(scratch, name);
  writeFileSync(file, bytes);
  return file;
}

// No step of a test waits for ever.
const limit = { timeout: 120_000 };

const plural = (n, one) => `${n} ${one}${n === 1 ? '' : 's'}`;

// What the section shows against the document.
async function expectShown(section, doc, name, real = false) {
  assert.equal(await section.getAttribute('data-file'), name);
  assert.equal(await section.locator('h2.title').textContent(), doc.identity?.title?.value ?? name);
  if (doc.identity?.ifid) {
    assert.match(await section.locator('dd[data-fact="ifid"]').textContent(), new RegExp(`^${doc.identity.ifid.value}`));
  }
  const shownErrors = await section.locator('.refused .errors li').allTextContents();
  assert.deepEqual(shownErrors, doc.errors.map((e) => e.message));

  const c = doc.check;
  assert.equal(await section.locator('.check-summary').textContent(),
    `${plural(c.errors, 'error')}, ${plural(c.warnings, 'warning')}, ${plural(c.notes, 'note')}`);
  // One line a group of findings, as the text shows them.
  const findings = section.locator('.findings > li');
  const shownFindings = await findings.evaluateAll((lis) => lis.map((li) => [li.className, li.dataset.rule, Number(li.dataset.count)]));
  assert.deepEqual(shownFindings, c.groups.slice(0, 100).map((g) => [g.severity, g.rule, g.count]));
  if (!doc.mapped) return;

  // The galleries go by resource number, whatever the index's order.
  const byNumber = (a, b) => a.number - b.number;
  const pictures = doc.resources.filter((r) => r.usage === 'Pict').sort(byNumber);
  const sounds = doc.resources.filter((r) => r.usage === 'Snd ').sort(byNumber);
  assert.equal(await section.locator('h3', { hasText: /^Pictures/ }).textContent(), `Pictures (${pictures.length})`);
  assert.equal(await section.locator('h3', { hasText: /^Sounds/ }).textContent(), `Sounds (${sounds.length})`);
  // Every thumbnail of the first page decoded at the size the library read,
  // with the picture's description as its text.
  // (Thumbnails load lazily; a reader scrolling to them would load them.)
  const thumbs = await section.locator('.gallery img').evaluateAll((imgs) => Promise.all(imgs.map(async (img) => {
    img.loading = 'eager';
    await img.decode().catch(() => {});
    return [img.naturalWidth, img.naturalHeight, img.alt];
  })));
  const expected = pictures.slice(0, 48).filter((p) => ['PNG', 'JPEG', 'GIF'].includes(p.content?.format));
  assert.deepEqual(thumbs, expected.map((p) => [p.content.picture.width, p.content.picture.height,
    p.description ?? `Picture ${p.number}`]));
  assert.equal(await section.locator('.sounds li').count(), Math.min(sounds.length, 50));
  // Each player plays its sound: the browser reads its length, which for
  // AIFF is that of the page's own WAV.  In a real collection every Ogg and
  // AIFF sound has one; a made-up sound that makes no sense has none.
  const durations = await section.locator('.sounds li').evaluateAll((items) => Promise.all(items.map((li) => {
    const a = li.querySelector('audio');
    if (!a) return [Number(li.dataset.number), null];
    return new Promise((done) => {
      a.addEventListener('loadedmetadata', () => done([Number(li.dataset.number), a.duration]), { once: true });
      a.addEventListener('error', () => done([Number(li.dataset.number), -1]), { once: true });
      setTimeout(() => done([Number(li.dataset.number), -2]), 10_000);
      a.preload = 'metadata';
      a.load();
    });
  })));
  for (const [number, duration] of durations) {
    const s = sounds.find((r) => r.number === number).content;
    if (duration === null) {
      assert.ok(!real || !['Ogg Vorbis', 'AIFF'].includes(s?.format), `Snd ${number} (${s?.format}) has no player`);
      continue;
    }
    const seconds = s.sound.frames / s.sound.sample_rate;
    assert.ok(Math.abs(duration - seconds) < 0.05, `Snd ${number}: plays ${duration} s, holds ${seconds} s`);
  }
  const cover = section.locator('img.cover-image');
  if (doc.cover === null) {
    assert.equal(await cover.count(), 0);
  } else {
    const picture = pictures.find((p) => p.number === doc.cover);
    const width = await cover.evaluate(async (img) => { await img.decode(); return img.naturalWidth; });
    assert.equal(width, picture.content.picture.width);
  }
  assert.equal(await section.locator('[data-table=resources] tbody tr').count(), Math.min(doc.resources.length, 100));
  assert.equal(await section.locator('[data-table=chunks] tbody tr').count(), Math.min(doc.chunks.length, 100));
}

describe('every real collection and the sample, as the page shows them', () => {
  for (const file of [...realFiles, sample]) {
    test(basename(file), limit, async () => {
      const expected = native(file);
      const { held, section } = await give(file);
      assert.equal(held.failure, undefined);
      assert.deepEqual(held.document, expected.document);
      assert.equal(held.status, expected.status);
      await expectShown(section, held.document, basename(file), file !== sample);
      if (file !== sample) await section.screenshot({ path: join(shots, `${basename(file)}.png`) });
    });
  }
});

describe('files the library refuses', () => {
  const sampleBytes = readFileSync(sample);
  const cases = [
    ['empty.blb', Buffer.alloc(0)],
    ['truncated.blb', sampleBytes.subarray(0, 40)],
    ['notes.txt', Buffer.from('These are notes, not a Blorb collection.\n')],
  ];
  for (const [name, bytes] of cases) {
    test(`${name} shows its error, and the next file works`, limit, async () => {
      const file = made(name, bytes);
      const expected = native(file);
      const { held, section } = await give(file);
      assert.deepEqual(held.document, expected.document);
      assert.equal(held.status, expected.status);
      assert.ok(held.document.errors.length > 0);
      await expectShown(section, held.document, name);
      assert.equal(await section.getAttribute('data-refused'), '');
      const next = await give(sample);
      await expectShown(next.section, next.held.document, basename(sample));
    });
  }

  test('a 24-byte file whose index claims 4 GiB shows the read error, and the next file works', limit, async () => {
    const header = Buffer.alloc(24);
    header.write('FORM', 0); header.writeUInt32BE(0xffffff0c, 4); header.write('IFRS', 8);
    header.write('RIdx', 12); header.writeUInt32BE(0xffffff00, 16); header.write('tiny', 20);
    const file = made('claims-4g.blb', header);
    const { held, section } = await give(file);
    // The length is refused before any memory is set aside for it, so
    // 32-bit wasm gives the read error the native tool gives.
    assert.deepEqual(held.document, native(file).document);
    assert.deepEqual(held.document.errors.map((e) => e.message), ['Cannot create map: cannot read from file']);
    await expectShown(section, held.document, 'claims-4g.blb');
    const next = await give(sample);
    await expectShown(next.section, next.held.document, basename(sample));
  });
});

test('two files dropped at once are read one after the other', limit, async () => {
  const count = await page.evaluate(() => window.blorbmapPage.shown.length);
  const transfer = await page.evaluateHandle(([sampleName, data]) => {
    const t = new DataTransfer();
    t.items.add(new File([], 'nothing.blb'));
    t.items.add(new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], sampleName));
    return t;
  }, [basename(sample), readFileSync(sample).toString('base64')]);
  await page.dispatchEvent('#drop', 'drop', { dataTransfer: transfer });
  await page.waitForFunction((n) => window.blorbmapPage.shown.length >= n + 2, count);
  await page.evaluate(() => window.blorbmapPage.idle);
  const names = await page.evaluate((n) => window.blorbmapPage.shown.slice(n).map((e) => e.name), count);
  assert.deepEqual(names, ['nothing.blb', basename(sample)]);
  const sections = page.locator('#results > section');
  assert.equal(await sections.nth(0).getAttribute('data-file'), basename(sample));
  assert.equal(await sections.nth(0).getAttribute('data-refused'), null);
  assert.equal(await sections.nth(1).getAttribute('data-file'), 'nothing.blb');
  assert.equal(await sections.nth(1).getAttribute('data-refused'), '');
});

// The bytes of chunk i of a file as the document places them.
function chunkData(file, doc, i) {
  const c = doc.chunks[i];
  return readFileSync(file).subarray(c.data_position, c.data_position + c.length);
}

describe('downloads and the full-size picture', () => {
  let file, held, section;
  before(async () => {
    // A picture drawn by the browser itself, so that the collection holds a
    // real PNG whatever files lie beside the project.
    const png = Buffer.from((await page.evaluate(() => {
      const canvas = Object.assign(document.createElement('canvas'), { width: 40, height: 30 });
      const g = canvas.getContext('2d');
      g.fillStyle = '#c33'; g.fillRect(0, 0, 40, 30); g.fillStyle = '#fff'; g.fillRect(10, 10, 20, 10);
      return canvas.toDataURL('image/png');
    })).split(',')[1], 'base64');
    const story = Buffer.alloc(64);
    story[0] = 5;                       // a Z-code story of version 5
    const record = Buffer.from('<?xml version="1.0" encoding="UTF-8"?>\n<ifindex version="1.0" ' +
      'xmlns="http://babel.ifarchive.org/protocol/iFiction/"><story><identification>' +
      '<ifid>0A1B2C3D-0000-4000-8000-00000000CAFE</ifid><format>zcode</format></identification>' +
      '<bibliographic><title>Downloads</title><author>The tests</author></bibliographic></story></ifindex>\n');
    file = made('downloads.zblorb', blorb(
      [{ usage: 'Exec', number: 0, type: 'ZCOD', data: story }, { usage: 'Pict', number: 1, type: 'PNG ', data: png }],
      [{ type: 'IFmd', data: record }]));
    ({ held, section } = await give(file, 'chooser'));
  });

  const downloaded = async (button) => {
    const [download] = await Promise.all([page.waitForEvent('download'), button.click()]);
    return { name: download.suggestedFilename(), bytes: readFileSync(await download.path()) };
  };

  test('the story file, the metadata record and a picture come whole under their names', limit, async () => {
    const doc = held.document;
    assert.deepEqual(doc, native(file).document);
    assert.equal(doc.identity.title.value, 'Downloads');
    const base = basename(file).replace(/\.[^.]*$/, '');
    const exec = doc.resources.find((r) => r.usage === 'Exec');
    const story = await downloaded(section.getByRole('button', { name: 'Download the story file' }));
    assert.deepEqual(story.bytes, chunkData(file, doc, exec.chunk));
    assert.equal(story.name, `${base}.z5`);
    const md = await downloaded(section.getByRole('button', { name: 'Download the metadata record' }));
    assert.equal(md.name, `${base}.iFiction`);
    assert.deepEqual(md.bytes, chunkData(file, doc, doc.chunks.findIndex((c) => c.type === 'IFmd')));
    const picture = doc.resources.find((r) => r.usage === 'Pict');
    const row = section.locator('[data-table=resources] tbody tr').nth(doc.resources.indexOf(picture));
    const got = await downloaded(row.getByRole('button', { name: 'download' }));
    assert.equal(got.name, `${base}-Pict${picture.number}.png`);
    assert.deepEqual(got.bytes, chunkData(file, doc, picture.chunk));
  });

  test('a thumbnail opens the picture full size', limit, async () => {
    const picture = held.document.resources.find((r) => r.usage === 'Pict');
    await section.locator('.gallery figure > button').first().click();
    const viewer = page.locator('dialog#viewer');
    await viewer.waitFor({ state: 'visible' });
    const width = await viewer.locator('img').evaluate(async (img) => { await img.decode(); return img.naturalWidth; });
    assert.equal(width, 40);
    assert.equal(picture.content.picture.width, 40);
    await viewer.getByRole('button', { name: 'Close' }).click();
    await viewer.waitFor({ state: 'hidden' });
  });
});

test('findings of one rule and shape show as one line of their places, large groups and notes folded', limit, async () => {
  const png = Buffer.from((await page.evaluate(() => {
    const canvas = Object.assign(document.createElement('canvas'), { width: 8, height: 8 });
    canvas.getContext('2d').fillRect(0, 0, 4, 4);
    return canvas.toDataURL('image/png');
  })).split(',')[1], 'base64');
  // A JPEG whose first segment is Exif's APP1, not JFIF's APP0.
  const exif = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe1]), Buffer.alloc(20)]);
  const story = Buffer.alloc(64);
  story[0] = 3;
  const numbers = [...Array.from({ length: 40 }, (_, i) => i + 1), 42, 45, 46, 47, 48, 49, 50];
  const apal = Buffer.alloc(4);
  apal.writeUInt32BE(1);
  const file = made('grouped.zblorb', blorb([
    { usage: 'Exec', number: 0, type: 'ZCOD', data: story },
    ...numbers.map((n) => ({ usage: 'Pict', number: n, type: 'PNG ', data: png })),
    ...[60, 61, 62].map((n) => ({ usage: 'Pict', number: n, type: 'JPEG', data: exif })),
  ], [{ type: 'APal', data: apal }]));
  const { held, section } = await give(file);
  const doc = held.document;
  assert.deepEqual(doc, native(file).document);
  await expectShown(section, doc, 'grouped.zblorb');
  assert.equal(await section.locator('dd[data-fact="check"]').textContent(), '0 errors, 50 warnings, 3 notes');
  const lines = section.locator('.findings > li');
  assert.deepEqual(await lines.evaluateAll((lis) => lis.map((li) => [li.dataset.rule, li.className,
    li.querySelector('summary .place')?.textContent, li.querySelector('details')?.open])), [
    ['C26', 'warning', "'Pict' 1-40, 42, 45-50", false],
    ['R26', 'note', "'Pict' 60-62", false],
    ['C26', 'warning', "'Pict' 60-62", true],
  ]);
  assert.equal(await lines.nth(0).locator('summary').textContent(),
    `warningC26 'Pict' 1-40, 42, 45-50 (47 findings): ${doc.check.groups[0].shape}`);
  // Opened, a group lists each of its findings where it is.
  assert.equal(await lines.nth(0).locator('.members li').count(), 0);
  await lines.nth(0).locator('summary').click();
  const members = lines.nth(0).locator('.members li');
  assert.equal(await members.count(), 47);
  const first = doc.check.findings[doc.check.groups[0].first];
  assert.equal(await members.first().textContent(), `index entry ${first.entry} at ${first.offset}, 'Pict' 1 (chunk ${first.chunk} 'PNG '): ${first.message}`);
  assert.equal(await lines.nth(2).locator('.members li').count(), 3);
  await section.screenshot({ path: join(shots, 'grouped.zblorb.png') });
});

// A collection: the index, then each resource's chunk ({usage, number,
// type, data}) and each other chunk ({type, data}), padded to even lengths.
function blorb(resources, others = []) {
  const chunk = ({ type, data }) => {
    const b = Buffer.alloc(8 + data.length + (data.length & 1));
    b.write(type, 0, 'latin1'); b.writeUInt32BE(data.length, 4); data.copy(b, 8);
    return b;
  };
  const indexLength = 8 + 4 + 12 * resources.length;
  const index = Buffer.alloc(indexLength);
  index.write('RIdx', 0); index.writeUInt32BE(indexLength - 8, 4); index.writeUInt32BE(resources.length, 8);
  const parts = [index];
  let at = 12 + indexLength;
  resources.forEach((r, i) => {
    index.write(r.usage, 12 + 12 * i, 'latin1'); index.writeUInt32BE(r.number, 16 + 12 * i);
    index.writeUInt32BE(at, 20 + 12 * i);
    const c = chunk(r);
    parts.push(c);
    at += c.length;
  });
  parts.push(...others.map(chunk));
  const body = Buffer.concat(parts);
  const head = Buffer.alloc(12);
  head.write('FORM', 0); head.writeUInt32BE(body.length + 4, 4); head.write('IFRS', 8);
  return Buffer.concat([head, body]);
}

// n 'Data' resources, each a 2-byte BINA chunk.
function manyChunks(n) {
  return blorb(Array.from({ length: n }, (_, i) => ({
    usage: 'Data', number: i, type: 'BINA', data: Buffer.from([i >> 8 & 0xff, i & 0xff]),
  })));
}

test('a collection of 100,000 chunks: the tables page through all of it', limit, async () => {
  const n = 99_999;
  const file = made('many.blorb', manyChunks(n));
  const { held, section } = await give(file, 'drop');
  assert.equal(held.failure, undefined);
  assert.equal(held.document.chunks.length, n + 1);
  const chunks = section.locator('[data-table=chunks]');
  assert.equal(await chunks.locator('tbody tr').count(), 100);
  await chunks.locator('input[type=number]').fill('1000');
  await chunks.locator('input[type=number]').dispatchEvent('change');
  const last = await chunks.locator('tbody tr').last().locator('td').allTextContents();
  assert.deepEqual(last.slice(0, 3), [String(n), "'BINA'", String(held.document.chunks[n].start)]);
  assert.equal(await chunks.locator('.pager-status').textContent(), 'chunks 99,901–100,000 of 100,000');
});

test('the page raised no script error', () => {
  assert.deepEqual(pageErrors, []);
});
