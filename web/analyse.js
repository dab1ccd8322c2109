// blorbmap.mjs's own interface, appended to the emscripten module by the
// build: analyse(bytes, name, options) runs blorbinfo's gather step and
// JSON presentation over the bytes, and hands out the resources' bytes.
// See doc/blorbmap-web.md.

let runtime = null;
let serial = 0;

function instance() {
  runtime ??= createBlorbmap();
  return runtime;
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

export async function analyse(bytes, name, options = {}) {
  if (!(bytes instanceof Uint8Array)) throw new TypeError('analyse: bytes must be a Uint8Array');
  const m = await instance();
  const dir = `/analyses/${++serial}`;
  const file = ownName(name);
  m.FS.mkdirTree(dir);
  m.FS.writeFile(`${dir}/${file}`, bytes);
  const before = m.FS.cwd();
  const scratch = m._malloc(8);
  let document, status, handle = 0;
  m.FS.chdir(dir);
  try {
    const text = m.ccall('bbw_analyse', 'number', ['string', 'number', 'number', 'number'],
                         [file, options.check ? 1 : 0, scratch, scratch + 4]);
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
  // Runs a loader that leaves a pointer and a length at out, and copies
  // the bytes out of the module's memory.
  const load = (what, loader) => {
    if (!open) throw new Error(`${what}: the result is closed`);
    if (!handle) throw new Error(`${what}: ${file} has no map`);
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
  return result;
}
