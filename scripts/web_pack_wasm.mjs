// Makes one self-contained module of emscripten's output: the glue (GLUE,
// built without the wasm inside) followed by its wasm (WASM), deflated and
// written as base64, and unpackWasm(), which gives the wasm's bytes back.
// The module's own interface (its --extern-post-js) hands them to the
// factory as wasmBinary, so nothing is fetched and the module opens from a
// data: address too.  Deflated first, the wasm takes about a third less
// room in the file than emscripten's own base64 of it (SINGLE_FILE), and
// about as much once the file itself is sent gzipped.
//   node scripts/web_pack_wasm.mjs GLUE WASM OUT
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const [glue, wasm, out] = process.argv.slice(2);
if (!glue || !wasm || !out) {
  console.error('usage: node scripts/web_pack_wasm.mjs GLUE WASM OUT');
  process.exit(2);
}
const packed = deflateSync(readFileSync(wasm), { level: 9 }).toString('base64');
const text = `${readFileSync(glue, 'utf8')}
// The module's WebAssembly, deflated (scripts/web_pack_wasm.mjs).
const packedWasm = '${packed}';
async function unpackWasm() {
  const bytes = Uint8Array.from(atob(packedWasm), (c) => c.charCodeAt(0));
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}
`;
writeFileSync(`${out}.part`, text);
renameSync(`${out}.part`, out);
