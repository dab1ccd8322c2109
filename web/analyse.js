// blorbmap.mjs's own interface, appended to the emscripten module by the
// build: analyse(bytes, name, options) runs blorbinfo's gather step and
// JSON presentation over the bytes, and hands out the resources' bytes;
// openCollection does the same with the document's long lists read from
// the map a slice at a time.  See doc/blorbmap-web.md.

let runtime = null;
let serial = 0;

// The wasm comes inside the file (scripts/web_pack_wasm.mjs): nothing is
// fetched.
function instance() {
  runtime ??= unpackWasm().then((wasmBinary) => createBlorbmap({ wasmBinary, locateFile: (path) => path }));
  return runtime;
}

// Starts the module now, so that the first analysis does not wait for it.
export async function start() {
  await instance();
}

// The name as the file's own name: what follows the last folder separator,
// and "file" for a name that leaves nothing usable.
function ownName(name) {
  const last = String(name ?? '').split(/[\\/]/).pop();
  return last === '' || last === '.' || last === '..' ? 'file' : last;
}

// "Pict", "Snd " (or "Snd"), "Exec": the four-character code as a number.
function usageCode(usage) {
  const code = String(usage).padEnd(4, ' ');
  if (code.length !== 4) throw new RangeError(`usage ${JSON.stringify(usage)} is not a four-character code`);
  let n = 0;
  for (let i = 0; i < 4; i++) {
    const c = code.charCodeAt(i);
    if (c > 255) throw new RangeError(`usage ${JSON.stringify(usage)} is not a four-character code`);
    n = n * 256 + c;
  }
  return n;
}

// Each result's folder and map go when the page lets go of the result
// without closing it.
const forgotten = new FinalizationRegistry((release) => release());

// Runs the report over bytes put into the module's file system as name, and
// opens a map on them: the parsed document, the exit status, and the
// collection's handle (0 without a map), with release() giving all back.
async function run(bytes, name, flags, own) {
  if (!(bytes instanceof Uint8Array)) throw new TypeError('analyse: bytes must be a Uint8Array');
  const m = await instance();
  const dir = `/analyses/${++serial}`;
  const file = ownName(name);
  m.FS.mkdirTree(dir);
  // An owned array becomes the file itself, with no copy.
  m.FS.writeFile(`${dir}/${file}`, bytes, { canOwn: own });
  const before = m.FS.cwd();
  const scratch = m._malloc(8);
  let document, status, handle = 0;
  m.FS.chdir(dir);
  try {
    const text = m.ccall('bbw_analyse', 'number', ['string', 'number', 'number', 'number'],
                         [file, flags, scratch, scratch + 4]);
    if (!text) throw new Error('analyse: out of memory');
    const length = m.HEAPU32[scratch >> 2];
    status = m.HEAP32[(scratch + 4) >> 2];
    try {
      document = JSON.parse(new TextDecoder().decode(m.HEAPU8.subarray(text, text + length)));
    } finally {
      m._bbw_free(text);
    }
    handle = m.ccall('bbw_open', 'number', ['string'], [file]);
  } finally {
    m.FS.chdir(before);
    m._free(scratch);
  }

  let open = true;
  const release = () => {
    if (!open) return;
    open = false;
    if (handle) m._bbw_close(handle);
    m.FS.unlink(`${dir}/${file}`);
    m.FS.rmdir(dir);
  };
  const check = (what) => {
    if (!open) throw new Error(`${what}: the result is closed`);
    if (!handle) throw new Error(`${what}: ${file} has no map`);
  };
  // Runs a loader that leaves a pointer and a length at out, and copies
  // the bytes out of the module's memory.
  const load = (what, loader) => {
    check(what);
    const out = m._malloc(8);
    try {
      const code = loader(out);
      if (code !== 0) throw new Error(`${what}: ${m.UTF8ToString(m._bbw_error_text(code))}`);
      const data = m.HEAPU32[out >> 2];
      const length = m.HEAPU32[(out + 4) >> 2];
      return m.HEAPU8.slice(data, data + length);
    } finally {
      m._free(out);
    }
  };
  const result = {
    document,
    status,
    // A copy of the resource's bytes (a nested FORM whole, header included).
    resourceBytes(usage, number) {
      return load(`resourceBytes(${JSON.stringify(usage)}, ${number})`,
                  (out) => m._bbw_resource(handle, usageCode(usage), number, out, out + 4));
    },
    // A copy of the bytes of the chunk with that index in document.chunks.
    chunkBytes(index) {
      return load(`chunkBytes(${index})`, (out) => m._bbw_chunk(handle, index, out, out + 4));
    },
    // Gives back the module's copy of the file and its map at once.
    close() {
      forgotten.unregister(result);
      release();
    },
  };
  forgotten.register(result, release, result);
  return { m, handle, check, result };
}

export async function analyse(bytes, name, options = {}) {
  return (await run(bytes, name, options.check ? 1 : 0, false)).result;
}

// A four-character code as text, each byte a character (as the document
// writes codes).
const codeText = (n) => String.fromCharCode(n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255);

// Bytes stored as text: as they are when they are UTF-8, otherwise each
// byte read as Latin-1 (as the document writes them).
const utf8 = new TextDecoder('utf-8', { fatal: true });
function storedText(bytes) {
  try {
    return utf8.decode(bytes);
  } catch {
    // TextDecoder's 'latin1' is windows-1252: each byte is mapped by itself.
    return Array.from(bytes, (b) => String.fromCharCode(b)).join('');
  }
}

const FACT = { SIZE: 0x01, CHANNELS: 0x02, RATE: 0x04, FRAMES: 0x08, BITS: 0x10, VERSION: 0x20,
  RELEASE: 0x40, SERIAL: 0x80, CHECKSUM: 0x100, LENGTH: 0x200 };

// Like analyse, but the document leaves out resources and chunks; the
// result reads them from the map a slice at a time, so a collection of a
// million chunks takes little more memory than its file.  bytes become the
// module's: the caller must not change them afterwards.
export async function openCollection(bytes, name, options = {}) {
  const { m, handle, check, result } = await run(bytes, name, (options.check ? 1 : 0) | 2, true);
  const words = (n, fill) => {
    const at = m._malloc(Math.max(4, 4 * n));
    try {
      return fill(at);
    } finally {
      m._free(at);
    }
  };
  let index = null;
  const formats = new Map();
  const formatName = (f) => {
    if (!formats.has(f)) formats.set(f, m.UTF8ToString(m._bbw_format_name(f)));
    return formats.get(f);
  };
  Object.assign(result, {
    chunkCount: handle ? m._bbw_chunk_count(handle) : 0,
    resourceCount: handle ? m._bbw_resource_count(handle) : 0,
    // Chunks start..end-1 as the document's chunks list gives them.
    chunks(start, end) {
      check('chunks');
      const count = Math.max(0, Math.min(end, result.chunkCount) - start);
      return words(4 * count, (at) => {
        const n = m._bbw_chunk_rows(handle, start, count, at);
        const w = m.HEAPU32.subarray(at >> 2, (at >> 2) + 4 * n);
        return Array.from({ length: n }, (_, i) => ({
          type: codeText(w[4 * i]), start: w[4 * i + 1], length: w[4 * i + 2], data_position: w[4 * i + 3],
        }));
      });
    },
    // The index in its own order: usage, number and chunk of each entry.
    index() {
      check('index');
      if (!index) {
        index = words(3 * result.resourceCount, (at) => {
          m._bbw_index_rows(handle, at);
          return Int32Array.from(m.HEAP32.subarray(at >> 2, (at >> 2) + 3 * result.resourceCount));
        });
      }
      return index;
    },
    // What chunk holds, as a resource's content in the document gives it;
    // null when it cannot be read.
    content(chunk) {
      check('content');
      return words(18, (at) => {
        if (m._bbw_content(handle, chunk, at) !== 0) return null;
        const w = m.HEAPU32.subarray(at >> 2, (at >> 2) + 18);
        const facts = w[3];
        const fact = (bit, v) => (facts & bit ? v : null);
        const any = (...bits) => bits.some((b) => facts & b);
        return {
          format: formatName(w[0] | 0),
          form_type: w[1] ? codeText(w[1]) : null,
          signature: (w[2] | 0) === 1 ? 'match' : (w[2] | 0) === 0 ? 'mismatch' : 'none',
          picture: any(FACT.SIZE) ? { width: w[4], height: w[5] } : null,
          sound: any(FACT.CHANNELS, FACT.RATE, FACT.FRAMES, FACT.BITS) ? {
            channels: fact(FACT.CHANNELS, w[6]), sample_rate: fact(FACT.RATE, w[7]),
            frames: fact(FACT.FRAMES, w[9] * 2 ** 32 + w[8]), sample_bits: fact(FACT.BITS, w[10]),
          } : null,
          story: any(FACT.VERSION, FACT.RELEASE, FACT.SERIAL, FACT.CHECKSUM, FACT.LENGTH) ? {
            version: fact(FACT.VERSION, w[11]), release: fact(FACT.RELEASE, w[12]),
            serial: fact(FACT.SERIAL, storedText(m.HEAPU8.slice(at + 64, at + 70))),
            checksum: fact(FACT.CHECKSUM, w[13]), length: fact(FACT.LENGTH, w[14]),
          } : null,
        };
      });
    },
    // The first description of (usage, number), or null; usage as text or
    // as the index's code.
    description(usage, number) {
      check('description');
      return words(1, (at) => {
        const text = m._bbw_description(handle, typeof usage === 'number' ? usage >>> 0 : usageCode(usage), number, at);
        return text ? storedText(m.HEAPU8.slice(text, text + m.HEAPU32[at >> 2])) : null;
      });
    },
  });
  // The failure lines of the contents, which the document leaves out with
  // the lists, go in where the whole document has them: before the check's.
  if (handle) {
    const reason = (code) => m.UTF8ToString(m._bbw_error_text(code));
    const lines = [];
    const err = m._bbw_descriptions_error(handle);
    if (err !== 0) lines.push(`Cannot read descriptions: ${reason(err)}`);
    words(1, (at) => {
      const ix = result.index();
      for (let i = m._bbw_next_content_failure(handle, 0, at); i >= 0; i = m._bbw_next_content_failure(handle, i + 1, at)) {
        lines.push(`Cannot read '${codeText(ix[3 * i])}' ${ix[3 * i + 1]} in chunk ${ix[3 * i + 2]}: ${reason(m.HEAP32[at >> 2])}`);
      }
    });
    if (lines.length) {
      const errors = result.document.errors;
      let at = errors.findIndex((e) => e.section === 'check' || e.section === 'output');
      if (at < 0) at = errors.length;
      errors.splice(at, 0, ...lines.map((message) => ({ section: 'contents', message })));
      result.status = 1;
    }
  }
  return result;
}
