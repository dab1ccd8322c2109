// The page in the distribution's chromium, used as a person would: files
// given through the file chooser and dropped on the drop zone.  What the
// page holds and shows is compared with native blorbinfo --json --check.
// Settings (make check-web passes them):
//   BLORBMAP_SITE      the built site (build-web/site)
//   BLORBINFO          the native blorbinfo
//   BLORBPACK          the native blorbpack (the editor's downloads against it)
//   BLORBMAP_SAMPLE    the build's sample.blb
//   BLORBMAP_REALDATA  folder of real collections (skipped when absent)
//   BLORBMAP_STORIES   folder of bare story files (skipped when absent)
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
const blorbpack = setting('BLORBPACK');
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

const stories = process.env.BLORBMAP_STORIES ? resolve(process.env.BLORBMAP_STORIES) : null;
const storyFiles = stories && existsSync(stories)
  ? readdirSync(stories).filter((n) => !n.endsWith('.md')).sort().map((n) => join(stories, n))
  : [];

const scratch = mkdtempSync(join(tmpdir(), 'blorbmap-page-'));
let browser, page;
const pageErrors = [];
const violations = [];

before(async () => {
  mkdirSync(shots, { recursive: true });
  browser = await chromium.launch({
    executablePath: findChromium(), headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage({ viewport: { width: 1100, height: 900 }, acceptDownloads: true });
  page.on('pageerror', (e) => pageErrors.push(e.message));
  // Anything the page's Content-Security-Policy refuses.
  await page.exposeFunction('reportViolation', (v) => violations.push(v));
  await page.addInitScript(() => document.addEventListener('securitypolicyviolation',
    (e) => window.reportViolation(`${e.violatedDirective} ${e.blockedURI}`)));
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
async function give(file, how = turn++ % 2 ? 'drop' : 'chooser', name = basename(file)) {
  const count = await page.evaluate(() => window.blorbmapPage.shown.length);
  if (how === 'chooser') {
    await page.setInputFiles('#chooser', file);
  } else {
    const bytes = readFileSync(file).toString('base64');
    const transfer = await page.evaluateHandle(([name, data]) => {
      const t = new DataTransfer();
      t.items.add(new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], name));
      return t;
    }, [name, bytes]);
    await page.dispatchEvent('#drop', 'drop', { dataTransfer: transfer });
  }
  await page.waitForFunction((n) => window.blorbmapPage.shown.length > n, count);
  await page.evaluate(() => window.blorbmapPage.idle);
  const held = await page.evaluate(() => {
    const e = window.blorbmapPage.shown.at(-1);
    return { name: e.name, status: e.status, document: e.document, counts: e.counts, failure: e.failure };
  });
  return { held, index: count, section: page.locator('#results > section').first() };
}

// Items start..end-1 of a list of the file shown index-th, as the worker
// hands them to the page.
const rows = (index, list, start, end) =>
  page.evaluate(([k, l, s, e]) => window.blorbmapPage.rows(k, l, s, e), [index, list, start, end]);

// The page's document is the native one without the lists that grow with
// the file (resources and chunks, read from the map a page at a time).
function head(doc) {
  const { chunks, resources, ...rest } = doc;
  return rest;
}

// What the page holds for a file against native blorbinfo --json --check:
// the document, and every resource and chunk as the worker hands them out.
async function expectHeld(given, expected) {
  const { held, index } = given;
  assert.equal(held.failure, undefined);
  assert.deepEqual(held.document, head(expected.document));
  assert.equal(held.status, expected.status);
  const doc = expected.document;
  if (!doc.mapped) return;
  assert.equal(held.counts.chunks, doc.chunks.length);
  assert.equal(held.counts.resources, doc.resources.length);
  const resources = await rows(index, 'resources', 0, doc.resources.length);
  assert.deepEqual(resources.map(({ usage, number, chunk, content, description }) => ({ usage, number, chunk, content, description })),
    doc.resources.map(({ usage, number, chunk, content, description }) => ({ usage, number, chunk, content, description })));
  assert.deepEqual(resources.map((r) => [r.chunk_type, r.length]), doc.resources.map((r) => [doc.chunks[r.chunk].type, doc.chunks[r.chunk].length]));
  const chunks = await rows(index, 'chunks', 0, doc.chunks.length);
  assert.deepEqual(chunks.map(({ type, start, length, data_position }) => ({ type, start, length, data_position })), doc.chunks);
}

const number = new Intl.NumberFormat('en');

function made(name, bytes) {
  const file = join(scratch, name);
  writeFileSync(file, bytes);
  return file;
}

// No step of a test waits for ever.
const limit = { timeout: 120_000 };

const plural = (n, one) => `${n} ${one}${n === 1 ? '' : 's'}`;

// The check's summary and its lines, one a group of findings, as the
// text shows them.
async function expectFindings(section, c) {
  assert.equal(await section.locator('.check-summary').textContent(),
    `${plural(c.errors, 'error')}, ${plural(c.warnings, 'warning')}, ${plural(c.notes, 'note')}`);
  const findings = section.locator('.findings > li');
  const shownFindings = await findings.evaluateAll((lis) => lis.map((li) => [li.className, li.dataset.rule, Number(li.dataset.count)]));
  assert.deepEqual(shownFindings, c.groups.slice(0, 100).map((g) => [g.severity, g.rule, g.count]));
}

// What the section shows against the document.
async function expectShown(section, doc, name, real = false) {
  assert.equal(await section.getAttribute('data-file'), name);
  assert.equal(await section.locator('h2.title').textContent(), doc.identity?.title?.value ?? name);
  // The name is said once, the tool's exit status not at all.
  const text = await section.textContent();
  assert.equal(text.split(name).length - 1, 1, `${name} is said once`);
  assert.doesNotMatch(text, /exit status/);
  if (doc.identity?.ifid) {
    assert.match(await section.locator('dd[data-fact="ifid"]').textContent(), new RegExp(`^${doc.identity.ifid.value}`));
  }
  const shownErrors = await section.locator('.refused .errors li').allTextContents();
  assert.deepEqual(shownErrors, doc.errors.map((e) => e.message));

  const c = doc.check;
  if (!c) {
    // A file that is neither a collection, a story nor a record is not
    // checked: the page shows no check, only what the file is.
    assert.equal(await section.locator('.check-summary').count(), 0);
    return;
  }
  await expectFindings(section, c);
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
  // Every column headed; every number in one format.
  for (const table of await section.locator('table').all()) {
    const heads = await table.locator('thead th').allTextContents();
    assert.ok(heads.every((h) => h.trim() !== ''), `headings ${JSON.stringify(heads)}`);
    const cells = await table.locator('td.num').allTextContents();
    assert.ok(cells.every((c) => /^\d{1,3}(,\d{3})*$/.test(c) || c === ''), `numbers ${JSON.stringify(cells.slice(0, 5))}`);
  }
  // Each picture is one stop of the keyboard, and each download says what
  // it gives.
  const stops = await section.locator('.gallery figure').evaluateAll((figures) => figures.map((f) =>
    f.querySelectorAll('button, a[href], input, [tabindex]:not([tabindex="-1"])').length));
  assert.ok(stops.every((n) => n <= 1), `tab stops per picture: ${stops}`);
  const names = await section.locator('button.download').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label') ?? b.textContent));
  for (const n of names) assert.match(n, /^(download (picture|sound|story|data|resource|chunk) -?\d+|Download the (story file|metadata record))$/);
}

describe('every real collection and the sample, as the page shows them', () => {
  for (const file of [...realFiles, sample]) {
    test(basename(file), limit, async () => {
      const expected = native(file);
      const given = await give(file);
      await expectHeld(given, expected);
      const { section } = given;
      await expectShown(section, expected.document, basename(file), file !== sample);
      if (file !== sample) await section.screenshot({ path: join(shots, `${basename(file)}.png`) });
    });
  }
});

// How the page says each story format, as a player reads it.
const formatWords = {
  zcode: 'a Z-code', glulx: 'a Glulx', tads2: 'a TADS 2', tads3: 'a TADS 3', hugo: 'a Hugo', alan: 'an Alan',
  adrift: 'an ADRIFT', level9: 'a Level 9', agt: 'an AGT', magscrolls: 'a Magnetic Scrolls', advsys: 'an AdvSys',
  html: 'an HTML',
};
// The facts shown under a label, each without where it came from.
const factsOf = (scope, name) => scope.locator(`dd[data-fact="${name}"]`).evaluateAll((dds) => dds.map((dd) =>
  [...dd.childNodes].filter((n) => !n.classList?.contains('source')).map((n) => n.textContent).join('')));
const present = (v) => (v === null || v === undefined || v === '' ? [] : [v]);
const bytesShown = (n) => (n === null ? [] : [`${number.format(n)} bytes`]);
const summaryOf = (c) => `${plural(c.errors, 'error')}, ${plural(c.warnings, 'warning')}, ${plural(c.notes, 'note')}`;

// A story file or a record is what it is, not a collection: nothing to
// edit, download or page through, and its findings each say where they are.
async function expectNoCollection(section, doc) {
  assert.equal(await section.locator('table, .gallery, .sounds, button.edit-start, button.download').count(), 0);
  await expectFindings(section, doc.check);
  const singles = await section.locator('.findings > li:not(:has(details))').allTextContents();
  assert.deepEqual(singles, doc.check.groups.filter((g) => g.count === 1).slice(0, 100)
    .map((g) => `${g.severity}${g.rule} ${g.places[0]}: ${g.message}`));
}

async function expectStory(section, doc, name) {
  const story = doc.story;
  const carried = story.carried ?? {};
  const title = carried.title || null;
  assert.equal(await section.getAttribute('data-describes'), 'story');
  assert.equal(await section.getAttribute('data-refused'), null);
  assert.equal(await section.locator('h2.title').textContent(), title ?? name);
  const text = await section.textContent();
  assert.equal(text.split(name).length - 1, 1, `${name} is said once`);
  const kind = `${formatWords[story.format]} story file`;
  const version = story.version === null ? '' : `, ${/^v/i.test(story.version) ? '' : 'version '}${story.version}`;
  assert.equal(await section.locator('.file-line .what').textContent(), kind + version);
  assert.equal((await section.locator('.file-line').textContent()).includes('by its layout'), !story.certain);

  // Every IFID, best first, each with where it came from in words.
  assert.deepEqual(await factsOf(section, 'ifid'), story.ifids.map((i) => i.ifid));
  const sources = await section.locator('dd[data-fact="ifid"] .source').allTextContents();
  assert.equal(sources.length, story.ifids.length);
  sources.forEach((words, k) => {
    assert.match(words, /^ \((made )?from .+\)$/);
    assert.notEqual(words, ` (${story.ifids[k].source})`);
  });
  const h = story.header;
  const expected = {
    release: h.release === null ? [] : [number.format(h.release)], serial: present(h.serial),
    'length in the header': bytesShown(h.length), 'memory size': bytesShown(h.memory_size),
    'stack size': bytesShown(h.stack_size), size: bytesShown(story.size),
    author: present(carried.author), headline: present(carried.headline), 'first published': present(carried.first_published),
    genre: present(carried.genre), language: present(carried.language), forgiveness: present(carried.forgiveness),
    check: [summaryOf(doc.check)],
  };
  for (const [fact, values] of Object.entries(expected)) assert.deepEqual(await factsOf(section, fact), values, fact);
  assert.deepEqual((await factsOf(section, 'checksum')).map(Number), present(h.checksum));
  assert.deepEqual(await section.locator('.description p').allTextContents(), carried.description ?? []);
  await expectNoCollection(section, doc);
  assert.equal(await page.locator('#status').textContent(), `${title ?? name} is shown: ${kind}; check: ${summaryOf(doc.check)}.`);
}

// Gives the page a file at the width of a phone; its section fits the
// screen, and is saved as a screenshot.
async function onPhone(file, shot) {
  await page.setViewportSize({ width: 390, height: 844 });
  try {
    const { section } = await give(file, 'chooser');
    const [wide, room] = await section.evaluate((s) => [s.scrollWidth, s.clientWidth]);
    assert.ok(wide <= room, `the section is ${wide} pixels wide in ${room}`);
    await section.screenshot({ path: join(shots, shot) });
    return section;
  } finally {
    await page.setViewportSize({ width: 1100, height: 900 });
  }
}

describe('bare story files, as the page shows them', () => {
  if (storyFiles.length === 0) {
    test('every story file', { skip: `story files absent (${stories ?? 'BLORBMAP_STORIES unset'})` }, () => {});
  }
  for (const file of storyFiles) {
    test(basename(file), limit, async () => {
      const expected = native(file);
      assert.equal(expected.document.describes, 'story');
      const given = await give(file);
      await expectHeld(given, expected);
      await expectStory(given.section, expected.document, basename(file));
      await given.section.screenshot({ path: join(shots, `${basename(file)}.png`) });
    });
  }
  if (storyFiles.length > 0) {
    test('on a 390-pixel phone', limit, async () => {
      const file = storyFiles.find((f) => native(f).document.story.carried?.title) ?? storyFiles[0];
      const section = await onPhone(file, `phone-${basename(file)}.png`);
      await expectStory(section, native(file).document, basename(file));
    });
  }
});

describe('iFiction records, as the page shows them', () => {
  // Each record: its stories, each written into the record's XML.
  const cases = [
    ['stories.iFiction', [
      { ifids: ['0A1B2C3D-0000-4000-8000-00000000AB01'], format: 'zcode', title: 'First & <Best>', author: 'The tests',
        headline: 'An interactive test', genre: 'Fiction', description: ['One paragraph.', 'Another one.'],
        // A field given twice is the first one's.
        extra: '<genre>Not this one</genre>' },
      { ifids: ['0A1B2C3D-0000-4000-8000-00000000AB02', 'GLULX-1-220526-5130544'], format: 'glulx', title: 'Second',
        author: 'Someone else', language: 'not a language' },
    ]],
    ['untitled.iFiction', [{ ifids: ['0A1B2C3D-0000-4000-8000-00000000AB03'], format: 'tads3', author: 'Nobody', language: 'en' }]],
  ];
  const text = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  const recordXml = (list) => '<?xml version="1.0" encoding="UTF-8"?>\n<ifindex version="1.0" ' +
    'xmlns="http://babel.ifarchive.org/protocol/iFiction/">\n' + list.map((s) => '<story>\n<identification>' +
      s.ifids.map((i) => `<ifid>${i}</ifid>`).join('') + `<format>${s.format}</format></identification>\n<bibliographic>` +
      ['title', 'author', 'headline', 'genre', 'language'].filter((k) => s[k]).map((k) => `<${k}>${text(s[k])}</${k}>`).join('') +
      (s.description ? `<description>${s.description.map(text).join('<br/>')}</description>` : '') + (s.extra ?? '') +
      '</bibliographic>\n</story>\n').join('') + '</ifindex>\n';

  for (const [name, list] of cases) {
    test(name, limit, async () => {
      const file = made(name, recordXml(list));
      const expected = native(file);
      const doc = expected.document;
      assert.equal(doc.describes, 'record');
      const given = await give(file);
      await expectHeld(given, expected);
      const { section } = given;
      assert.equal(await section.getAttribute('data-describes'), 'record');
      assert.equal(await section.locator('h2.title').textContent(), doc.record.title ?? name);
      assert.equal((await section.textContent()).split(name).length - 1, 1, `${name} is said once`);
      const what = `an iFiction record of ${list.length} ${list.length === 1 ? 'story' : 'stories'}`;
      assert.equal(await section.locator('.file-line .what').textContent(), `${what} (version 1.0)`);
      // The first story as the library reads it.
      const first = doc.record;
      assert.equal(first.title, list[0].title ?? null);
      const expectStoryShown = async (k, s) => {
        const article = section.locator(`article[data-story="${k}"]`);
        assert.deepEqual(await article.locator('h3').allTextContents(),
          list.length > 1 ? [`Story ${k + 1}` + (s.title ? `: ${s.title}` : '')] : []);
        const facts = {
          author: present(s.author), headline: present(s.headline), ifid: s.ifids,
          format: s.format ? [formatWords[s.format].replace(/^an? /, '')] : [], genre: present(s.genre), language: present(s.language),
        };
        for (const [fact, values] of Object.entries(facts)) assert.deepEqual(await factsOf(article, fact), values, `story ${k}: ${fact}`);
        assert.deepEqual(await article.locator('.description p').allTextContents(), s.description ?? []);
      };
      await expectStoryShown(0, { ...first, ifids: first.ifids });
      for (const [k, s] of list.entries()) await expectStoryShown(k, s);
      assert.equal(await section.locator('article.record-story').count(), list.length);
      await expectNoCollection(section, doc);
      assert.equal(await page.locator('#status').textContent(),
        `${doc.record.title ?? name} is shown: ${what}; check: ${summaryOf(doc.check)}.`);
      await section.screenshot({ path: join(shots, `${name}.png`) });
    });
  }

  test('on a 390-pixel phone', limit, async () => {
    const [name, list] = cases[0];
    const section = await onPhone(made(`phone-${name}`, recordXml(list)), `phone-${name}.png`);
    assert.equal(await section.locator('article.record-story').count(), list.length);
  });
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
      const given = await give(file);
      await expectHeld(given, expected);
      assert.ok(given.held.document.errors.length > 0);
      await expectShown(given.section, expected.document, name);
      assert.equal(await given.section.getAttribute('data-refused'), '');
      const next = await give(sample);
      await expectShown(next.section, native(sample).document, basename(sample));
    });
  }

  test('a 24-byte file whose index claims 4 GiB shows the read error, and the next file works', limit, async () => {
    const header = Buffer.alloc(24);
    header.write('FORM', 0); header.writeUInt32BE(0xffffff0c, 4); header.write('IFRS', 8);
    header.write('RIdx', 12); header.writeUInt32BE(0xffffff00, 16); header.write('tiny', 20);
    const file = made('claims-4g.blb', header);
    const given = await give(file);
    // The length is refused before any memory is set aside for it, so
    // 32-bit wasm gives the read error the native tool gives.
    await expectHeld(given, native(file));
    assert.deepEqual(given.held.document.errors.map((e) => e.message), ['Cannot create map: cannot read from file']);
    await expectShown(given.section, native(file).document, 'claims-4g.blb');
    const next = await give(sample);
    await expectShown(next.section, native(sample).document, basename(sample));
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
    const doc = native(file).document;
    assert.deepEqual(held.document, head(doc));
    assert.equal(doc.identity.title.value, 'Downloads');
    const exec = doc.resources.find((r) => r.usage === 'Exec');
    const story = await downloaded(section.getByRole('button', { name: 'Download the story file' }));
    assert.deepEqual(story.bytes, chunkData(file, doc, exec.chunk));
    assert.equal(story.name, 'story.z5');
    const md = await downloaded(section.getByRole('button', { name: 'Download the metadata record' }));
    assert.equal(md.name, 'metadata.iFiction');
    assert.deepEqual(md.bytes, chunkData(file, doc, doc.chunks.findIndex((c) => c.type === 'IFmd')));
    const picture = doc.resources.find((r) => r.usage === 'Pict');
    const row = section.locator('[data-table=resources] tbody tr').nth(doc.resources.indexOf(picture));
    const got = await downloaded(row.getByRole('button', { name: `download picture ${picture.number}` }));
    assert.equal(got.name, `picture-${picture.number}.png`);
    assert.deepEqual(got.bytes, chunkData(file, doc, picture.chunk));
  });

  test('a thumbnail opens the picture full size', limit, async () => {
    const picture = native(file).document.resources.find((r) => r.usage === 'Pict');
    await section.locator('.gallery figure > button').first().click();
    const viewer = page.locator('dialog#viewer');
    await viewer.waitFor({ state: 'visible' });
    const width = await viewer.locator('img').evaluate(async (img) => { await img.decode(); return img.naturalWidth; });
    assert.equal(width, 40);
    assert.equal(picture.content.picture.width, 40);
    // The picture's download is in the viewer, not a second stop beside
    // each thumbnail.
    const got = await downloaded(viewer.getByRole('button', { name: `download picture ${picture.number}` }));
    assert.equal(got.name, `picture-${picture.number}.png`);
    assert.deepEqual(got.bytes, chunkData(file, native(file).document, picture.chunk));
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
  const expected = native(file);
  const given = await give(file);
  await expectHeld(given, expected);
  const doc = expected.document;
  const { section } = given;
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
  // The list is made when the details' toggle event arrives, after the click.
  const members = lines.nth(0).locator('.members li');
  await members.first().waitFor();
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
  const { held, section, index } = await give(file, 'drop');
  assert.equal(held.failure, undefined);
  assert.equal(held.counts.chunks, n + 1);
  const doc = native(file).document;
  assert.deepEqual(held.document, head(doc));
  const chunks = section.locator('[data-table=chunks]');
  assert.equal(await chunks.locator('tbody tr').count(), 100);
  await chunks.locator('input[type=number]').fill('1000');
  await chunks.locator('input[type=number]').dispatchEvent('change');
  await page.waitForFunction(() => document.querySelector('#results > section [data-table=chunks]').dataset.page === '1000');
  const last = await chunks.locator('tbody tr').last().locator('td').allTextContents();
  assert.deepEqual(last.slice(0, 3), [number.format(n), "'BINA'", number.format(doc.chunks[n].start)]);
  assert.equal(await chunks.locator('.pager-status').textContent(), 'chunks 99,901–100,000 of 100,000');
  assert.deepEqual((await rows(index, 'chunks', n - 2, n + 5)).map(({ content, ...c }) => c), doc.chunks.slice(n - 2));
  assert.deepEqual((await rows(index, 'resources', n - 3, n)).map((r) => [r.usage, r.number, r.chunk, r.content.format]),
    doc.resources.slice(n - 3).map((r) => [r.usage, r.number, r.chunk, r.content.format]));
});

describe('what a person sees and does', () => {
  test('the first screen of a collection without a record: author and copyright from its texts, the release labelled', limit, async () => {
    const doc = native(sample).document;
    const { section } = await give(sample, 'chooser');
    const fact = async (name) => section.locator(`dd[data-fact="${name}"]`).textContent();
    assert.equal(await fact('author'), `${doc.texts.author} (from the AUTH chunk)`);
    assert.equal(await fact('copyright'), doc.texts.copyright);
    const story = doc.resources.find((r) => r.usage === 'Exec').content.story;
    assert.equal(await fact('story file'), `Release ${story.release}, serial ${story.serial}` +
      (doc.release_number ? `; Release ${doc.release_number} (RelN chunk)` : ''));
    assert.equal(await fact('check'), `${plural(doc.check.errors, 'error')}, ${plural(doc.check.warnings, 'warning')}, ${plural(doc.check.notes, 'note')}`);
    // Untitled: the heading is the file's name, and the line below gives its size alone.
    assert.equal(await section.locator('h2.title').textContent(), basename(sample));
    assert.equal(await section.locator('.file-line').textContent(), `${(readFileSync(sample).length / 1024).toFixed(0)} KB`);
    // The live region said it.
    assert.match(await page.locator('#status[role=status][aria-live=polite]').textContent(), /^sample\.blb is shown: /);
  });

  test('the keyboard: the drop zone opens the chooser with Enter and Space, and shows its focus', limit, async () => {
    await page.locator('body').click({ position: { x: 1, y: 1 } });
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'drop');
    const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(ring, 'none');
    // Each key hands the press to the chooser: its input is clicked once,
    // which is what opens the browser's file dialog, and the page does not
    // scroll for the Space.  (Whether chromium then shows its dialog at
    // once is the browser's own affair: a headless one now and then lets a
    // press by before it opens one.)
    await page.evaluate(() => {
      const input = document.getElementById('chooser');
      window.chooserClicks = 0;
      window.countChooserClick = (e) => { window.chooserClicks++; e.preventDefault(); };
      input.addEventListener('click', window.countChooserClick);
    });
    assert.equal(await page.evaluate(() => document.getElementById('chooser').multiple), true);
    for (const [k, key] of ['Enter', ' '].entries()) {
      const scrolled = await page.evaluate(() => window.scrollY);
      await page.keyboard.press(key);
      assert.equal(await page.evaluate(() => window.chooserClicks), k + 1, JSON.stringify(key));
      assert.equal(await page.evaluate(() => window.scrollY), scrolled);
    }
    // Another key does nothing.
    await page.keyboard.press('a');
    assert.equal(await page.evaluate(() => window.chooserClicks), 2);
    await page.evaluate(() => document.getElementById('chooser').removeEventListener('click', window.countChooserClick));
    // The next stop is past the zone: the hidden input takes none.
    await page.keyboard.press('Tab');
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'chooser');
  });

  test('download names come from usage and number, whatever the file calls itself or its chunks', limit, async () => {
    // A file name with a folder step, a control byte and a right-to-left
    // override, and resources in chunks of made-up types.
    const story = Buffer.alloc(64);
    story[0] = 5;
    const file = made('hostile.blb', blorb([
      { usage: 'Exec', number: 0, type: 'ZCOD', data: story },
      { usage: 'Data', number: 16, type: '.htm', data: Buffer.from('<script>alert(1)</script>') },
      { usage: 'Data', number: 17, type: 'exe ', data: Buffer.from('MZ') },
    ]));
    const name = '../\u0001evil\u202Egpj.blb';
    const { held, section } = await give(file, 'drop', name);
    assert.equal(held.failure, undefined);
    const downloaded = async (button) => {
      const [download] = await Promise.all([page.waitForEvent('download'), button.click()]);
      return download.suggestedFilename();
    };
    assert.equal(await downloaded(section.getByRole('button', { name: 'Download the story file' })), 'story.z5');
    const table = section.locator('[data-table=resources]');
    assert.equal(await downloaded(table.getByRole('button', { name: 'download data 16' })), 'data-16.bin');
    assert.equal(await downloaded(table.getByRole('button', { name: 'download data 17' })), 'data-17.bin');
    const files = await section.locator('button.download').evaluateAll((bs) => bs.map((b) => b.dataset.name));
    for (const f of files) assert.match(f, /^[a-z]+(-\d+)?\.[a-z0-9]+$|^metadata\.iFiction$/);
  });

  test('the Content-Security-Policy allows nothing from the network, and the page needed nothing it refuses', async () => {
    const policy = await page.locator('meta[http-equiv=Content-Security-Policy]').getAttribute('content');
    const directives = Object.fromEntries(policy.split(';').map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v]));
    assert.deepEqual(directives['default-src'], ["'none'"]);
    assert.ok(!policy.includes('unsafe-inline') && !policy.includes('http') && !/\*/.test(policy), policy);
    assert.deepEqual(directives['worker-src'], ['blob:']);
    assert.deepEqual(violations, []);
    // A request the page might make is refused.
    const fetched = await page.evaluate(() => fetch('https://blorbmap.invalid/').then(() => 'fetched', (e) => e.name));
    assert.equal(fetched, 'TypeError');
    await page.waitForFunction(() => true);
    for (let i = 0; i < 100 && !violations.some((v) => v.startsWith('connect-src')); i++) await new Promise((done) => setTimeout(done, 20));
    assert.deepEqual(violations, ['connect-src https://blorbmap.invalid/']);
    violations.length = 0;
  });

  test('on a 390-pixel phone the tables show that they scroll', limit, async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    try {
      const file = realFiles.find((f) => basename(f).startsWith('cave')) ?? sample;
      const { section } = await give(file, 'chooser');
      const wraps = section.locator('.table-wrap');
      for (const wrap of await wraps.all()) {
        const [scrolls, tabindex] = await wrap.evaluate((w) => [w.scrollWidth > w.clientWidth, w.tabIndex]);
        assert.ok(scrolls, 'the table is wider than the phone');
        assert.equal(tabindex, 0);
      }
      // The hints follow a ResizeObserver, whose callback comes before the next frame.
      await page.waitForFunction(() => new Promise((done) => requestAnimationFrame(() => done(true))));
      assert.equal(await section.locator('.scroll-hint:not([hidden])').count(), await wraps.count());
      // No thumbnail is squeezed out of its shape.
      const shapes = await section.locator('.gallery img').evaluateAll((imgs) => Promise.all(imgs.map(async (img) => {
        img.loading = 'eager';
        await img.decode().catch(() => {});
        const r = img.getBoundingClientRect();
        return [img.naturalWidth / img.naturalHeight, r.width / r.height];
      })));
      for (const [natural, drawn] of shapes) assert.ok(Math.abs(natural / drawn - 1) < 0.05, `drawn ${drawn}, natural ${natural}`);
      await section.screenshot({ path: join(shots, `phone-${basename(file)}.png`) });
    } finally {
      await page.setViewportSize({ width: 1100, height: 900 });
    }
  });
});

test('a million chunks: the page keeps answering while the worker reads, then pages through them', { timeout: 600_000 }, async (t) => {
  const n = 999_999;
  const file = made('million.blorb', manyChunks(n));
  const count = await page.evaluate(() => window.blorbmapPage.shown.length);
  // Frames drawn while the file is read: the page's thread is free.
  await page.evaluate(() => {
    window.frames_ = 0;
    const tick = () => { window.frames_++; if (!window.stopFrames_) requestAnimationFrame(tick); };
    window.stopFrames_ = false;
    requestAnimationFrame(tick);
  });
  await page.setInputFiles('#chooser', file);
  let answered = 0;
  while (await page.evaluate((k) => window.blorbmapPage.shown.length === k + 1 && !window.blorbmapPage.shown[k].document, count)) {
    answered++;
    await new Promise((done) => setTimeout(done, 50));
  }
  await page.evaluate(() => window.blorbmapPage.idle);
  const frames = await page.evaluate(() => { window.stopFrames_ = true; return window.frames_; });
  t.diagnostic(`the page answered ${answered} times and drew ${frames} frames while the file was read`);
  assert.ok(answered > 0 && frames > 0);
  const held = await page.evaluate(() => { const e = window.blorbmapPage.shown.at(-1); return { failure: e.failure, counts: e.counts }; });
  assert.equal(held.failure, undefined);
  assert.equal(held.counts.chunks, n + 1);
  const chunks = page.locator('#results > section').first().locator('[data-table=chunks]');
  await chunks.locator('input[type=number]').fill('10000');
  await chunks.locator('input[type=number]').dispatchEvent('change');
  await page.waitForFunction(() => document.querySelector('#results > section [data-table=chunks]').dataset.page === '10000');
  assert.equal(await chunks.locator('.pager-status').textContent(), 'chunks 999,901–1,000,000 of 1,000,000');
  assert.equal(await chunks.locator('tbody tr').last().locator('td').first().textContent(), number.format(n));
  await page.locator('#results > section .remove').first().click();
});

describe('the page as an editor: what it downloads is what blorbpack writes for the same changes', () => {
  // Pictures drawn by the browser itself, a sound of 400 frames, a Z-code
  // story header and a record: a collection that holds real content
  // whatever files lie beside the project.
  const drawn = (colour, width, height) => page.evaluate(([colour, width, height]) => {
    const canvas = Object.assign(document.createElement('canvas'), { width, height });
    const g = canvas.getContext('2d');
    g.fillStyle = colour; g.fillRect(0, 0, width, height); g.fillStyle = '#fff'; g.fillRect(2, 2, width / 2, height / 2);
    return canvas.toDataURL('image/png');
  }, [colour, width, height]).then((url) => Buffer.from(url.split(',')[1], 'base64'));
  function aiff(frames) {
    const comm = Buffer.alloc(8 + 18);
    comm.write('COMM', 0); comm.writeUInt32BE(18, 4); comm.writeUInt16BE(1, 8); comm.writeUInt32BE(frames, 10);
    comm.writeUInt16BE(8, 14);
    comm.writeUInt16BE(0x400b, 16); comm.writeUInt32BE(0xfa000000, 18);  // 8000 Hz as an 80-bit number
    const ssnd = Buffer.alloc(8 + 8 + frames);
    ssnd.write('SSND', 0); ssnd.writeUInt32BE(8 + frames, 4);
    for (let i = 0; i < frames; i++) ssnd[16 + i] = (i * 7) & 0x7f;
    const head = Buffer.alloc(12);
    head.write('FORM', 0); head.writeUInt32BE(4 + comm.length + ssnd.length, 4); head.write('AIFF', 8);
    return Buffer.concat([head, comm, ssnd]);
  }
  const record = (title) => Buffer.from('<?xml version="1.0" encoding="UTF-8"?>\n<ifindex version="1.0" ' +
    'xmlns="http://babel.ifarchive.org/protocol/iFiction/">\n<story>\n<identification>\n' +
    '<ifid>0A1B2C3D-0000-4000-8000-00000000ED17</ifid>\n<format>zcode</format>\n</identification>\n' +
    `<bibliographic>\n<title>${title}</title>\n<author>The tests</author>\n</bibliographic>\n</story>\n</ifindex>\n`);
  const story = Buffer.alloc(64);
  story[0] = 5;
  let files;
  before(async () => {
    files = {
      red: await drawn('#c33', 40, 30), blue: await drawn('#33c', 20, 20), cover: await drawn('#3a3', 60, 80),
      added: await drawn('#993', 16, 12), sound: aiff(400), added_sound: aiff(300),
    };
  });
  // The collection: a story, pictures 1 and 2, sound 3, a record, and
  // picture 1 as the cover.
  const collection = (name, title = 'Editing') => made(name, blorb([
    { usage: 'Exec', number: 0, type: 'ZCOD', data: story }, { usage: 'Pict', number: 1, type: 'PNG ', data: files.red },
    { usage: 'Pict', number: 2, type: 'PNG ', data: files.blue }, { usage: 'Snd ', number: 3, type: 'FORM', data: files.sound.subarray(8) }],
  [{ type: 'IFmd', data: record(title) }, { type: 'Fspc', data: Buffer.from([0, 0, 0, 1]) }]));

  // blorbpack run in a folder of its own; the output's bytes.
  function pack(args, cwd) {
    const run = spawnSync(blorbpack, args, { cwd, encoding: 'utf8' });
    assert.equal(run.status, 0, `blorbpack ${args.join(' ')}: ${run.stderr}`);
    return readFileSync(join(cwd, args.at(-1)));
  }
  const folder = (name) => {
    const dir = join(scratch, name);
    mkdirSync(dir, { recursive: true });
    return dir;
  };

  // Drops files on one of the editor's zones, as a person drops them.
  async function dropOn(zone, list) {
    const transfer = await page.evaluateHandle((given) => {
      const t = new DataTransfer();
      for (const [name, data] of given) t.items.add(new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], name));
      return t;
    }, list.map(([name, bytes]) => [name, bytes.toString('base64')]));
    await zone.dispatchEvent('drop', { dataTransfer: transfer });
  }
  async function openEditor(section) {
    await section.getByRole('button', { name: 'Edit this collection' }).click();
    const editor = section.getByRole('region', { name: 'Edit this collection' });
    await editor.waitFor();
    // The keyboard lands on the editor, and the live region says it opened.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Edit this collection');
    assert.match(await page.locator('#status').textContent(), /^The editor is open/);
    return editor;
  }
  // The edited collection's download, or a failure with what the page said.
  async function download(editor) {
    const refused = page.waitForFunction(() => /was not made/.test(document.getElementById('status').textContent))
      .then(async () => { throw new Error(`no download: ${await editor.locator('.edit-problems').textContent()}`); });
    const [got] = await Promise.all([Promise.race([page.waitForEvent('download'), refused]),
      editor.getByRole('button', { name: 'Download the edited collection' }).click()]);
    refused.catch(() => {});
    return { name: got.suggestedFilename(), bytes: readFileSync(await got.path()) };
  }

  test('the record typed, a cover dropped, pictures and sounds added, described and removed', limit, async () => {
    const file = collection('editing.zblorb');
    const { section } = await give(file, 'chooser');
    const editor = await openEditor(section);
    // Every control is labelled, and the record's fields hold its text.
    assert.equal(await editor.getByLabel('Title').inputValue(), 'Editing');
    assert.equal(await editor.getByLabel('Author', { exact: true }).inputValue(), 'The tests');
    await editor.getByLabel('Title').fill('Edited & Renamed');
    await editor.getByLabel('Headline').fill('A test of editing');
    const [coverZone, addZone] = await editor.locator('.edit-drop').all();
    await dropOn(coverZone, [['new-cover.png', files.cover]]);
    await dropOn(addZone, [['added.png', files.added], ['added.aiff', files.added_sound]]);
    await editor.locator('.edit-added li[data-kind=sound]').waitFor();
    await editor.getByLabel('Description of picture 3').fill('A picture added');
    await editor.getByLabel('Description of sound 4').fill('A sound added');
    await editor.getByLabel('Remove picture 2').check();
    await editor.getByLabel('Description of picture 1').fill('The first picture');
    const got = await download(editor);
    assert.equal(got.name, 'edited.zblorb');

    const dir = folder('edit-by-blorbpack');
    writeFileSync(join(dir, 'new-cover.png'), files.cover);
    writeFileSync(join(dir, 'added.png'), files.added);
    writeFileSync(join(dir, 'added.aiff'), files.added_sound);
    writeFileSync(join(dir, 'changes.blurb'), [
      'remove picture 2', 'picture 3 "added.png" "A picture added"', 'sound 4 "added.aiff"',
      'description picture 1 "The first picture"', 'description sound 4 "A sound added"', 'cover "new-cover.png"',
      'record title "Edited & Renamed"', 'record headline "A test of editing"', ''].join('\n'));
    const expected = pack(['--edit', file, 'changes.blurb', 'out.zblorb'], dir);
    assert.ok(got.bytes.equals(expected), `the page gave ${got.bytes.length} bytes, blorbpack ${expected.length}`);
    // And they hold the changes: the new cover (60x80), its record's
    // <cover>, the title.
    const doc = native(made('edited-check.zblorb', got.bytes)).document;
    assert.equal(doc.identity.title.value, 'Edited & Renamed');
    assert.deepEqual(doc.resources.filter((r) => r.usage === 'Pict').map((r) => r.number).sort(), [1, 3]);
    assert.deepEqual(doc.resources.find((r) => r.usage === 'Pict' && r.number === doc.cover).content.picture, { width: 60, height: 80 });
    assert.match(got.bytes.toString('latin1'), /<cover>[\s\S]*<height>80<\/height>[\s\S]*<\/cover>/);
    await section.locator('.remove').click();
  });

  test('the mends it lists, applied alone and before a change, as blorbpack --mend and then --edit write them', limit, async () => {
    // A record of odd length whose pad byte is not zero.
    const bytes = readFileSync(collection('mend-source.zblorb', 'Mending!'));
    const at = bytes.indexOf('IFmd', 0, 'latin1');
    const length = bytes.readUInt32BE(at + 4);
    assert.equal(length & 1, 1, 'the record is of odd length');
    bytes[at + 8 + length] = 0x55;
    const file = made('mend.zblorb', bytes);
    const { section } = await give(file, 'drop');
    const editor = await openEditor(section);
    assert.match(await editor.locator('.edit-mends li').first().textContent(), /^R4 .*pad byte was 0x55/);
    await editor.getByLabel('Apply the mends listed').check();
    const mendedOnly = await download(editor);
    const dir = folder('mend-by-blorbpack');
    const mended = pack(['--mend', file, 'mended.zblorb'], dir);
    assert.ok(mendedOnly.bytes.equals(mended), 'the mend alone is what --mend writes');

    await editor.getByLabel('Genre').fill('Fiction');
    const both = await download(editor);
    writeFileSync(join(dir, 'genre.blurb'), 'record genre "Fiction"\n');
    const expected = pack(['--edit', 'mended.zblorb', 'genre.blurb', 'edited.zblorb'], dir);
    assert.ok(both.bytes.equals(expected), 'the mend and a change are what --mend and then --edit write');
    await section.locator('.remove').click();
  });

  test('a value the record refuses is said at its field, which takes the keyboard, and nothing is downloaded', limit, async () => {
    const { section } = await give(collection('refused-edit.zblorb'), 'chooser');
    const editor = await openEditor(section);
    const language = editor.getByLabel('Language (a code such as en)');
    await language.fill('not a language');
    let downloads = 0;
    const count = () => downloads++;
    page.on('download', count);
    await editor.getByRole('button', { name: 'Download the edited collection' }).click();
    await page.waitForFunction(() => /was not made/.test(document.getElementById('status').textContent));
    page.off('download', count);
    assert.equal(downloads, 0);
    assert.equal(await language.getAttribute('aria-invalid'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.field), 'language');
    const said = await editor.locator(`#${await language.getAttribute('aria-describedby')}`).textContent();
    assert.match(said, /language/);
    // The keyboard alone reaches every zone and control of the editor.
    const zones = await editor.locator('.edit-drop').evaluateAll((zs) => zs.map((z) => [z.getAttribute('role'), z.tabIndex]));
    assert.deepEqual(zones, [['button', 0], ['button', 0]]);
    await section.locator('.remove').click();
  });
});

test('the page raised no script error and broke no rule of its policy', () => {
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(violations, []);
});
