// AIFF to WAV in the page, so that the browser's own player takes a sound
// it does not play as AIFF.  Uncompressed AIFF only (AIFF-C is left alone);
// every length is checked against what remains of the bytes.

// The 80-bit extended float of COMM's sample rate.
function extended(view, at) {
  const exponent = view.getUint16(at) & 0x7fff;
  const high = view.getUint32(at + 2);
  const low = view.getUint32(at + 6);
  if (exponent === 0 && high === 0 && low === 0) return 0;
  return (high * 2 ** 32 + low) * 2 ** (exponent - 16383 - 63);
}

function tag(bytes, at) {
  return String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
}

// The WAV bytes for a whole "FORM" "AIFF" (header included), or throws an
// Error saying why not.
export function aiffToWav(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length < 12 || tag(bytes, 0) !== 'FORM') throw new Error('not an IFF form');
  if (tag(bytes, 8) !== 'AIFF') throw new Error(`a ${tag(bytes, 8)} form, not plain AIFF`);
  const end = Math.min(bytes.length, 8 + view.getUint32(4));
  let comm = null, ssnd = null;
  for (let at = 12; end - at >= 8;) {
    const type = tag(bytes, at);
    const length = view.getUint32(at + 4);
    const data = at + 8;
    if (length > end - data) break;
    if (type === 'COMM' && length >= 18) {
      comm = {
        channels: view.getUint16(data),
        frames: view.getUint32(data + 2),
        bits: view.getUint16(data + 6),
        rate: extended(view, data + 8),
      };
    } else if (type === 'SSND' && length >= 8) {
      const offset = view.getUint32(data);
      if (offset <= length - 8) ssnd = { start: data + 8 + offset, length: length - 8 - offset };
    }
    at = data + length + (length & 1);
  }
  if (!comm) throw new Error('no COMM chunk');
  if (!ssnd) throw new Error('no sound data (SSND)');
  const { channels, bits } = comm;
  if (channels < 1 || bits < 1 || bits > 32) throw new Error(`${channels} channels of ${bits} bits`);
  const rate = Math.round(comm.rate);
  if (!(rate >= 1 && rate <= 1_000_000)) throw new Error(`sample rate ${comm.rate}`);
  const width = Math.ceil(bits / 8);
  const frameBytes = width * channels;
  const frames = Math.min(comm.frames, Math.floor(ssnd.length / frameBytes));
  const dataLength = frames * frameBytes;

  const wav = new Uint8Array(44 + dataLength);
  const out = new DataView(wav.buffer);
  const text = (at, s) => { for (let i = 0; i < 4; i++) wav[at + i] = s.charCodeAt(i); };
  text(0, 'RIFF'); out.setUint32(4, 36 + dataLength, true); text(8, 'WAVE');
  text(12, 'fmt '); out.setUint32(16, 16, true); out.setUint16(20, 1, true);
  out.setUint16(22, channels, true); out.setUint32(24, rate, true);
  out.setUint32(28, rate * frameBytes, true); out.setUint16(32, frameBytes, true);
  out.setUint16(34, width * 8, true);
  text(36, 'data'); out.setUint32(40, dataLength, true);
  // AIFF samples are big-endian and signed; WAV's are little-endian, and
  // unsigned at 8 bits.
  const from = ssnd.start;
  for (let i = 0; i < dataLength; i += width) {
    if (width === 1) {
      wav[44 + i] = (bytes[from + i] + 128) & 0xff;
    } else {
      for (let k = 0; k < width; k++) wav[44 + i + k] = bytes[from + i + width - 1 - k];
    }
  }
  return wav;
}
