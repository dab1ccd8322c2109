// blorbmap: what each chunk holds, read from its first bytes on first use.
//
// One pass per chunk: the first kHeadBytes of the content are read once into
// a buffer, and every decoder works from that buffer.  Only three things read
// further, each bounded: the JPEG marker walk and the AIFF and WAV chunk
// walks read 4- or 8-byte headers past the buffer and seek over the bodies
// between them (at most kWalkSteps headers), and the Ogg decoder reads the
// last kTailBytes of the stream for the granule position of its last page.
//
// The decoders take a stream, an offset and a length, not a map, so that a
// caller without a map (a checker walking a file the map cannot be built
// for) gets the same answers through bbi_identify_content.
//
// Through a map the first bytes come from a window of file bytes that the
// map's cache keeps (bbi_content_window): one seek and one read fetch the
// heads of every small chunk that falls inside it, where a read of its own
// per chunk would cost a seek (a system call even when the bytes already sit
// in the stream's buffer) and a refill of that buffer each time.

#include "blorbmap.h"
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <iterator>

// File bytes kept between calls through a map: buffer[0, filled) holds the
// bytes at file offsets [start, start + filled).  A head that lies wholly in
// it is served from it; any other starts a new window at the head.  The
// window reads kWindowMax bytes (never past end) after the head of a small
// chunk, whose neighbours will likely want the bytes that follow, and only
// the head after a large one, so that chunks too large to share a window
// cost no more than their own first bytes.
struct bbi_content_window {
    unsigned char *buffer;  // kWindowMax bytes, allocated on first use
    uint64_t start;
    size_t filled;
    uint64_t end;  // the end of the last chunk's content
};

namespace {

constexpr uint32_t kHeadBytes = 4096;  // read from the start of every chunk
constexpr uint32_t kTailBytes = 8192;  // read from the end of an Ogg stream
constexpr int kWalkSteps = 64;         // segment or chunk headers walked at most

// Chunk types that name a format without a code in blorbmap.h.
constexpr uint32_t kGIF = BB_ID('G', 'I', 'F', ' ');
constexpr uint32_t kWAV = BB_ID('W', 'A', 'V', ' ');
constexpr uint32_t kMIDI = BB_ID('M', 'I', 'D', 'I');
constexpr uint32_t kMP3 = BB_ID('M', 'P', '3', ' ');
constexpr uint32_t kAIFC = BB_ID('A', 'I', 'F', 'C');

uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t le64(const unsigned char *p) {
    return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

uint64_t be64(const unsigned char *p) {
    return (static_cast<uint64_t>(bbi_be32(p)) << 32) | bbi_be32(p + 4);
}

// The window's buffer (bbi_content_window).
constexpr size_t kWindowMax = size_t{64} * 1024;

// The content of one chunk: where it lies and its first bytes.
struct Source {
    FILE *file;
    uint64_t pos;       // file offset of the content's first byte
    uint32_t length;    // bytes of content
    uint32_t head_len;  // bytes in head: the length, at most kHeadBytes
    const unsigned char *head;         // head_len bytes, in the window or the caller's buffer
    const bbi_content_window *window;  // NULL without one
};

// Whether the window holds the n file bytes at pos.
bool in_window(const bbi_content_window *w, uint64_t pos, uint64_t n) {
    return w && w->filled >= n && pos >= w->start && pos - w->start <= w->filled - n;
}

// Whether the n bytes at offset off of the head are magic.
bool starts_with(const Source &s, uint32_t off, const char *magic, uint32_t n) {
    return off <= s.head_len && n <= s.head_len - off && std::memcmp(s.head + off, magic, n) == 0;
}

// Reads n bytes at offset off of the content, from the head or the window
// where they lie in it.  The caller has checked that they lie inside the
// content.
bb_error_code read_at(const Source &s, uint32_t off, uint32_t n, unsigned char *out) {
    if (off <= s.head_len && n <= s.head_len - off) {
        std::memcpy(out, s.head + off, n);
        return BB_OK;
    }
    if (in_window(s.window, s.pos + off, n)) {
        std::memcpy(out, s.window->buffer + (s.pos + off - s.window->start), n);
        return BB_OK;
    }
    if (!bbi_seek(s.file, s.pos + off)) return BB_E_READ;
    if (std::fread(out, 1, n, s.file) != n) return BB_E_READ;
    return BB_OK;
}

// ---------------------------------------------------------------------------
// Signatures: each a test of the first n bytes at p, shared by the decoders
// below and by bbi_judge_signature (the check's reading of them).

constexpr char kPngSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1A', '\n'};

bool bytes_at(const unsigned char *p, uint32_t n, uint32_t off, const char *magic, uint32_t len) {
    return off <= n && len <= n - off && std::memcmp(p + off, magic, len) == 0;
}
bool png_signature(const unsigned char *p, uint32_t n) { return bytes_at(p, n, 0, kPngSignature, 8); }
bool jpeg_signature(const unsigned char *p, uint32_t n) { return bytes_at(p, n, 0, "\xFF\xD8\xFF", 3); }
// APP0 first, holding "JFIF\0" (its marker, length, then the name).
bool jfif_header(const unsigned char *p, uint32_t n) { return n >= 11 && p[3] == 0xE0 && bytes_at(p, n, 6, "JFIF", 5); }
bool gif_signature(const unsigned char *p, uint32_t n) {
    return bytes_at(p, n, 0, "GIF87a", 6) || bytes_at(p, n, 0, "GIF89a", 6);
}
// An Ogg page of stream structure version 0.
bool ogg_page(const unsigned char *p, uint32_t n) { return bytes_at(p, n, 0, "OggS", 4) && n >= 5 && p[4] == 0; }
// The first packet, after the page's segment table, is a Vorbis
// identification header.
bool vorbis_first_packet(const unsigned char *p, uint32_t n) {
    return n >= 27 && bytes_at(p, n, 27 + uint32_t{p[26]}, "\x01vorbis", 7);
}
bool wav_signature(const unsigned char *p, uint32_t n) {
    return bytes_at(p, n, 0, "RIFF", 4) && bytes_at(p, n, 8, "WAVE", 4);
}
bool midi_signature(const unsigned char *p, uint32_t n) { return bytes_at(p, n, 0, "MThd", 4); }
bool id3_tag(const unsigned char *p, uint32_t n) { return bytes_at(p, n, 0, "ID3", 3); }
bool mpeg_sync(const unsigned char *p, uint32_t n) { return n >= 2 && p[0] == 0xFF && (p[1] & 0xE0) == 0xE0; }
bool glulx_signature(const unsigned char *p, uint32_t n) { return bytes_at(p, n, 0, "Glul", 4); }
bool zcode_version_byte(const unsigned char *p, uint32_t n) { return n >= 1 && p[0] >= 1 && p[0] <= 8; }
bool xm_signature(const unsigned char *p, uint32_t n) { return bytes_at(p, n, 0, "Extended Module: ", 17); }
bool it_signature(const unsigned char *p, uint32_t n) { return bytes_at(p, n, 0, "IMPM", 4); }
bool s3m_signature(const unsigned char *p, uint32_t n) { return n >= 0x30 && p[0x1C] == 0x1A && bytes_at(p, n, 0x2C, "SCRM", 4); }

// The channel count of a 31-sample module's tag at 1080, 0 for no tag.
uint32_t module_tag_channels(const unsigned char *p, uint32_t n) {
    if (n < 1084) return 0;
    const unsigned char *t = p + 1080;
    auto is_digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    if (!std::memcmp(t, "M.K.", 4) || !std::memcmp(t, "M!K!", 4) || !std::memcmp(t, "FLT4", 4))
        return 4;
    if (!std::memcmp(t, "FLT8", 4)) return 8;
    if (t[0] >= '1' && t[0] <= '9' && !std::memcmp(t + 1, "CHN", 3)) return t[0] - '0';
    if (is_digit(t[0]) && is_digit(t[1]) && t[2] == 'C' && t[3] == 'H') {
        const uint32_t channels = (t[0] - '0') * 10u + (t[1] - '0');
        if (channels >= 10) return channels;
    }
    return 0;
}

// A 15-sample module has no tag, so only its layout tells it: title(20),
// 15 samples of 30 bytes with a volume of at most 64, a song length of 1 to
// 128 at 470 and 128 pattern numbers under 64 at 472.
bool old_module_layout(const unsigned char *p, uint32_t n) {
    if (n < 600) return false;
    for (int k = 0; k < 15; k++)
        if (p[20 + 30 * k + 25] > 64) return false;
    if (p[470] < 1 || p[470] > 128) return false;
    for (int k = 0; k < 128; k++)
        if (p[472 + k] >= 64) return false;
    return true;
}

// What a decoder found: kAbsent when the bytes lack its signature (the info
// record untouched), otherwise the code of decoding what follows it.
enum class Found { kAbsent, kYes };

struct Result {
    Found found;
    bb_error_code err;
};

constexpr Result kAbsent{Found::kAbsent, BB_OK};
constexpr Result kDecoded{Found::kYes, BB_OK};
constexpr Result kBroken{Found::kYes, BB_E_FORMAT};

Result failed(bb_error_code err) { return Result{Found::kYes, err}; }

void set_size(bb_content_info &info, uint32_t width, uint32_t height) {
    info.width = width;
    info.height = height;
    info.facts |= BB_FACT_SIZE;
}

// ---------------------------------------------------------------------------
// Pictures.

// Signature, then the IHDR chunk, which must come first: its length (13),
// type, width and height.
Result decode_png(const Source &s, bb_content_info &info) {
    if (!png_signature(s.head, s.head_len)) return kAbsent;
    info.format = BB_CONTENT_PNG;
    if (s.head_len < 8 + 8 + 13) return kBroken;
    if (bbi_be32(s.head + 8) != 13 || !starts_with(s, 12, "IHDR", 4)) return kBroken;
    const uint32_t width = bbi_be32(s.head + 16);
    const uint32_t height = bbi_be32(s.head + 20);
    // Sizes are 1 to 2^31 - 1 pixels.
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return kBroken;
    set_size(info, width, height);
    return kDecoded;
}

// Walks the markers from SOI to the first frame header (SOF0 to SOF15 other
// than DHT, JPG and DAC), reading only each segment's marker and length and
// seeking over its body.  Image data (SOS) or the end (EOI) before a frame
// header, a byte out of place, or a segment running past the chunk is a
// broken stream; a walk that needs more than kWalkSteps segments gives up
// without a size.
Result decode_jpeg(const Source &s, bb_content_info &info) {
    if (!jpeg_signature(s.head, s.head_len)) return kAbsent;
    info.format = BB_CONTENT_JPEG;
    uint32_t off = 2;
    for (int step = 0; step < kWalkSteps; step++) {
        unsigned char m[2];
        if (s.length - off < 2) return kBroken;
        bb_error_code err = read_at(s, off, 2, m);
        if (err != BB_OK) return failed(err);
        if (m[0] != 0xFF) return kBroken;
        if (m[1] == 0xFF) { // a fill byte before the marker
            off += 1;
            continue;
        }
        off += 2;
        const unsigned char marker = m[1];
        if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // markers without a segment
        if (marker == 0x00 || marker == 0xD9 || marker == 0xDA) return kBroken;
        if (s.length - off < 2) return kBroken;
        err = read_at(s, off, 2, m);
        if (err != BB_OK) return failed(err);
        const uint32_t seglen = bbi_be16(m); // counts itself, not the marker
        if (seglen < 2 || seglen > s.length - off) return kBroken;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
                           marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // length(2) precision(1) height(2) width(2) components(1)
            unsigned char f[8];
            if (seglen < 8) return kBroken;
            err = read_at(s, off, 8, f);
            if (err != BB_OK) return failed(err);
            set_size(info, bbi_be16(f + 5), bbi_be16(f + 3));
            return kDecoded;
        }
        off += seglen;
    }
    return kDecoded;
}

Result decode_gif(const Source &s, bb_content_info &info) {
    if (!gif_signature(s.head, s.head_len)) return kAbsent;
    info.format = BB_CONTENT_GIF;
    if (s.head_len < 10) return kBroken;
    set_size(info, le16(s.head + 6), le16(s.head + 8));
    return kDecoded;
}

// A "Rect" is its size: width(4) height(4), nothing else.  Another length
// gives the format without a size.
void decode_rect(const Source &s, bb_content_info &info) {
    info.format = BB_CONTENT_RECT;
    if (s.length == 8) set_size(info, bbi_be32(s.head), bbi_be32(s.head + 4));
}

// ---------------------------------------------------------------------------
// Sounds.

// An 80-bit extended float as whole samples per second, rounded down;
// false for a negative, infinite or NaN value or one past 2^32 - 1.
bool extended_to_rate(const unsigned char *p, uint32_t *rate) {
    const bool negative = (p[0] & 0x80) != 0;
    const int exponent = ((p[0] & 0x7F) << 8) | p[1];
    const uint64_t mantissa = be64(p + 2); // the integer bit is explicit
    if (mantissa == 0) {
        *rate = 0;
        return true;
    }
    if (negative || exponent == 0x7FFF) return false;
    // value = mantissa * 2^(exponent - 16383 - 63)
    const int shift = exponent - 16383 - 63;
    uint64_t value;
    if (shift < 0) {
        value = -shift >= 64 ? 0 : mantissa >> -shift;
    } else {
        if (shift >= 32 || mantissa > (UINT32_MAX >> shift)) return false;
        value = mantissa << shift;
    }
    if (value > UINT32_MAX) return false;
    *rate = static_cast<uint32_t>(value);
    return true;
}

// The form's inner chunks are walked from offset 12 to its end (its stored
// length, within the chunk) until "COMM": channels(2) frames(4) bits(2)
// rate(10), in AIFC followed by the compression, which is not needed here.
Result decode_aiff(const Source &s, bb_content_info &info) {
    info.format = BB_CONTENT_AIFF;
    uint32_t end = s.length;
    const uint64_t stored = static_cast<uint64_t>(bbi_be32(s.head + 4)) + 8;
    if (stored < end) end = static_cast<uint32_t>(stored);
    uint32_t off = 12;
    for (int step = 0; step < kWalkSteps; step++) {
        if (off > end || end - off < 8) return kBroken; // no COMM in the form
        unsigned char h[18];
        bb_error_code err = read_at(s, off, 8, h);
        if (err != BB_OK) return failed(err);
        const uint32_t len = bbi_be32(h + 4);
        off += 8;
        if (bbi_be32(h) == BB_ID('C', 'O', 'M', 'M')) {
            if (len < 18 || end - off < 18) return kBroken;
            err = read_at(s, off, 18, h);
            if (err != BB_OK) return failed(err);
            info.channels = bbi_be16(h);
            info.frames = bbi_be32(h + 2);
            info.sample_bits = bbi_be16(h + 6);
            info.facts |= BB_FACT_CHANNELS | BB_FACT_FRAMES | BB_FACT_BITS;
            if (extended_to_rate(h + 8, &info.sample_rate)) info.facts |= BB_FACT_RATE;
            return kDecoded;
        }
        if (len > end - off) return kBroken;
        off += len;
        if ((len & 1) && off < end) off++;
    }
    return kDecoded;
}

// Any nested form: its type, and for a sampled sound its "COMM" facts.  The
// form header is part of the content (the chunk's data_pos is the header).
Result decode_form(const Source &s, bb_content_info &info) {
    if (!starts_with(s, 0, "FORM", 4)) return kAbsent;
    info.format = BB_CONTENT_FORM;
    if (s.head_len < 12) return kBroken; // no form type
    info.form_type = bbi_be32(s.head + 8);
    if (info.form_type == BB_ID_AIFF || info.form_type == kAIFC) return decode_aiff(s, info);
    return kDecoded;
}

// The granule position of the stream's last complete page, searched for
// backwards in the last kTailBytes: a page header of version 0 and the first
// page's serial number, whose segments end inside the chunk, and which
// finishes a packet (granule not -1).
bb_error_code ogg_last_granule(const Source &s, uint32_t serial, bb_content_info &info) {
    unsigned char tail[kTailBytes];
    const uint32_t tail_len = std::min(s.length, kTailBytes);
    bb_error_code err = read_at(s, s.length - tail_len, tail_len, tail);
    if (err != BB_OK) return err;
    for (uint32_t i = tail_len >= 27 ? tail_len - 27 + 1 : 0; i-- > 0;) {
        const unsigned char *p = tail + i;
        if (std::memcmp(p, "OggS", 4) != 0 || p[4] != 0 || le32(p + 14) != serial) continue;
        const uint64_t granule = le64(p + 6);
        const uint32_t segments = p[26];
        if (granule >= (UINT64_C(1) << 63) || tail_len - i - 27 < segments) continue;
        uint32_t body = 0;
        for (uint32_t k = 0; k < segments; k++) body += p[27 + k];
        if (tail_len - i - 27 - segments < body) continue;
        info.frames = granule;
        info.facts |= BB_FACT_FRAMES;
        return BB_OK;
    }
    return BB_OK;
}

// The first page: "OggS", version 0, its segment table, and a first packet
// that is a Vorbis identification header (30 bytes: type 1, "vorbis",
// version(4), channels(1), rate(4), bit rates and block sizes).  An Ogg
// stream of another codec is not recognised.
Result decode_ogg(const Source &s, bb_content_info &info) {
    if (!starts_with(s, 0, "OggS", 4)) return kAbsent;
    if (!ogg_page(s.head, s.head_len) || s.head_len < 27) return kBroken;
    const uint32_t segments = s.head[26];
    const uint32_t packet_at = 27 + segments;
    if (s.head_len < packet_at + 7) return kBroken;
    if (!vorbis_first_packet(s.head, s.head_len)) return kAbsent;
    info.format = BB_CONTENT_OGG_VORBIS;
    uint32_t packet_len = 0;
    for (uint32_t k = 0; k < segments; k++) {
        packet_len += s.head[27 + k];
        if (s.head[27 + k] < 255) break;
    }
    if (packet_len < 30 || s.head_len < packet_at + 30) return kBroken;
    const unsigned char *id = s.head + packet_at;
    if (le32(id + 7) != 0 || id[11] == 0 || le32(id + 12) == 0) return kBroken;
    info.channels = id[11];
    info.sample_rate = le32(id + 12);
    info.facts |= BB_FACT_CHANNELS | BB_FACT_RATE;
    bb_error_code err = ogg_last_granule(s, le32(s.head + 14), info);
    return err == BB_OK ? kDecoded : failed(err);
}

// "RIFF" len "WAVE", then little-endian chunks: "fmt " (tag(2) channels(2)
// rate(4) byte rate(4) block align(2) bits(2)) and "data", whose length over
// the block alignment is the number of frames.
Result decode_wav(const Source &s, bb_content_info &info) {
    if (!wav_signature(s.head, s.head_len)) return kAbsent;
    info.format = BB_CONTENT_WAV;
    bool have_format = false;
    uint32_t block_align = 0;
    uint32_t off = 12;
    for (int step = 0; step < kWalkSteps; step++) {
        if (s.length - off < 8) break;
        unsigned char h[16];
        bb_error_code err = read_at(s, off, 8, h);
        if (err != BB_OK) return failed(err);
        const uint32_t len = le32(h + 4);
        off += 8;
        if (std::memcmp(h, "fmt ", 4) == 0 && !have_format) {
            if (len < 16 || s.length - off < 16) return kBroken;
            err = read_at(s, off, 16, h);
            if (err != BB_OK) return failed(err);
            info.channels = le16(h + 2);
            info.sample_rate = le32(h + 4);
            block_align = le16(h + 12);
            info.sample_bits = le16(h + 14);
            info.facts |= BB_FACT_CHANNELS | BB_FACT_RATE | BB_FACT_BITS;
            have_format = true;
        } else if (std::memcmp(h, "data", 4) == 0) {
            if (!have_format) return kBroken; // the format must come first
            if (block_align > 0) {
                info.frames = len / block_align;
                info.facts |= BB_FACT_FRAMES;
            }
            return kDecoded;
        }
        if (len > s.length - off) break;
        off += len;
        if ((len & 1) && off < s.length) off++;
    }
    return have_format ? kDecoded : kBroken;
}

Result decode_midi(const Source &s, bb_content_info &info) {
    if (!midi_signature(s.head, s.head_len)) return kAbsent;
    info.format = BB_CONTENT_MIDI;
    // length(4) = 6, then format, track count and division.
    if (s.head_len < 14 || bbi_be32(s.head + 4) < 6) return kBroken;
    return kDecoded;
}

// An ID3 tag, or (only where the chunk type says MP3: two bytes are too
// little to tell it from other data) an MPEG frame sync.
Result decode_mp3(const Source &s, bb_content_info &info, bool sync_too) {
    if (!id3_tag(s.head, s.head_len) && !(sync_too && mpeg_sync(s.head, s.head_len))) return kAbsent;
    info.format = BB_CONTENT_MP3;
    return kDecoded;
}

Result decode_module(const Source &s, bb_content_info &info) {
    if (xm_signature(s.head, s.head_len)) {
        info.format = BB_CONTENT_XM;
        if (s.head_len < 70) return kBroken;
        info.channels = le16(s.head + 68);
        info.facts |= BB_FACT_CHANNELS;
        return kDecoded;
    }
    if (it_signature(s.head, s.head_len)) {
        info.format = BB_CONTENT_IT;
        return kDecoded;
    }
    if (s3m_signature(s.head, s.head_len)) {
        info.format = BB_CONTENT_S3M;
        return kDecoded;
    }
    if (uint32_t channels = module_tag_channels(s.head, s.head_len)) {
        info.format = BB_CONTENT_MOD;
        info.channels = channels;
        info.facts |= BB_FACT_CHANNELS;
        return kDecoded;
    }
    return kAbsent;
}

// A 15-sample module, taken only from a "MOD " chunk (its layout alone
// tells it): four channels.
Result decode_old_module(const Source &s, bb_content_info &info) {
    if (!old_module_layout(s.head, s.head_len)) return kAbsent;
    info.format = BB_CONTENT_MOD;
    info.channels = 4;
    info.facts |= BB_FACT_CHANNELS;
    return kDecoded;
}

// ---------------------------------------------------------------------------
// Stories.

// The 64-byte header: version(1) at 0, release(2) at 2, serial(6) at 0x12,
// length(2) at 0x1A in units of 2, 4 or 8 bytes by version, checksum(2) at
// 0x1C.  Nothing marks Z-code but the version byte, so it is taken only
// from a "ZCOD" chunk.
Result decode_zcode(const Source &s, bb_content_info &info) {
    if (!zcode_version_byte(s.head, s.head_len)) return kAbsent;
    info.format = BB_CONTENT_ZCODE;
    if (s.head_len < 64) return kBroken;
    const uint32_t version = s.head[0];
    const uint32_t unit = version <= 3 ? 2 : version <= 5 ? 4 : 8;
    info.story_version = version;
    info.story_release = bbi_be16(s.head + 2);
    std::memcpy(info.story_serial, s.head + 0x12, 6);
    info.story_length = bbi_be16(s.head + 0x1A) * unit;
    info.story_checksum = bbi_be16(s.head + 0x1C);
    info.facts |= BB_FACT_VERSION | BB_FACT_RELEASE | BB_FACT_SERIAL | BB_FACT_CHECKSUM |
                  BB_FACT_LENGTH;
    return kDecoded;
}

// "Glul", version(4) at 4, EXTSTART (the file's length) at 12, checksum(4)
// at 32; an "Info" block at 36 adds release(2) at 52 and serial(6) at 54.
Result decode_glulx(const Source &s, bb_content_info &info) {
    if (!glulx_signature(s.head, s.head_len)) return kAbsent;
    info.format = BB_CONTENT_GLULX;
    if (s.head_len < 36) return kBroken;
    info.story_version = bbi_be32(s.head + 4);
    info.story_length = bbi_be32(s.head + 12);
    info.story_checksum = bbi_be32(s.head + 32);
    info.facts |= BB_FACT_VERSION | BB_FACT_LENGTH | BB_FACT_CHECKSUM;
    if (s.head_len >= 60 && starts_with(s, 36, "Info", 4)) {
        info.story_release = bbi_be16(s.head + 52);
        std::memcpy(info.story_serial, s.head + 54, 6);
        info.facts |= BB_FACT_RELEASE | BB_FACT_SERIAL;
    }
    return kDecoded;
}

// ---------------------------------------------------------------------------
// The pass.

// Every format with a signature strong enough to be taken from any chunk.
Result sniff(const Source &s, bb_content_info &info) {
    using Decoder = Result (*)(const Source &, bb_content_info &);
    static const Decoder decoders[] = {
        decode_png, decode_jpeg, decode_gif, decode_ogg, decode_wav,
        decode_midi, decode_glulx, decode_module};
    for (auto decode : decoders) {
        Result r = decode(s, info);
        if (r.found == Found::kYes) return r;
    }
    return decode_mp3(s, info, false);
}

// The decoder of the format a chunk type promises; kAbsent when the type
// promises none (bbi_judge_signature says whether the bytes keep the promise).
Result promised(const Source &s, uint32_t type, bb_content_info &info) {
    switch (type) {
    case BB_ID_PNG: return decode_png(s, info);
    case BB_ID_JPEG: return decode_jpeg(s, info);
    case kGIF: return decode_gif(s, info);
    case BB_ID_OGGV: return decode_ogg(s, info);
    case kWAV: return decode_wav(s, info);
    case kMIDI: return decode_midi(s, info);
    case kMP3: return decode_mp3(s, info, true);
    case BB_ID_GLUL: return decode_glulx(s, info);
    case BB_ID_ZCOD: return decode_zcode(s, info);
    case BB_ID_MOD: {
        Result r = decode_module(s, info);
        return r.found == Found::kYes ? r : decode_old_module(s, info);
    }
    default: return kAbsent;
    }
}

// What a chunk type says where the bytes say nothing.
int32_t format_of_type(uint32_t type) {
    if (type == BB_ID_TEXT) return BB_CONTENT_TEXT;
    if (type == BB_ID_BINA) return BB_CONTENT_BINARY;
    // Z-code and Glulx are known by their bytes; the other story types by
    // their type alone.
    const bool story = bbi_fits_usage(BB_ID_Exec, type) && type != BB_ID_ZCOD && type != BB_ID_GLUL;
    return story ? BB_CONTENT_STORY : BB_CONTENT_UNKNOWN;
}

bb_error_code identify(const Source &s, uint32_t type, bb_content_info &info) {
    info.format = BB_CONTENT_UNKNOWN;
    info.signature = BB_SIGNATURE_NONE;

    // Types that say what the content is whatever it starts with.
    if (type == BB_ID_FORM) {
        // The scan keeps the header, so "FORM" is always there in a map.
        return decode_form(s, info).err;
    }
    if (type == BB_ID_Rect) {
        decode_rect(s, info);
        return BB_OK;
    }
    if (type == BB_ID_SONG) {
        // A module layout whose samples are other sounds: its tag, if any,
        // gives the channels.
        info.format = BB_CONTENT_SONG;
        if (uint32_t channels = module_tag_channels(s.head, s.head_len)) {
            info.channels = channels;
            info.facts |= BB_FACT_CHANNELS;
        }
        return BB_OK;
    }

    Result r = promised(s, type, info);
    info.signature = bbi_judge_signature(type, s.head, s.head_len, s.length).verdict;
    if (r.found == Found::kAbsent) r = sniff(s, info);
    if (r.found == Found::kAbsent) info.format = format_of_type(type);
    return r.err;
}

// Points s.head at the content's first s.head_len bytes: in the window when
// it holds them, else in a new window read at s.pos.  A failing seek or
// read, or a file that ends before the head does, gives BB_E_READ.
bb_error_code window_head(bbi_content_window &w, Source &s) {
    if (in_window(&w, s.pos, s.head_len)) {
        s.head = w.buffer + (s.pos - w.start);
        return BB_OK;
    }
    if (!w.buffer) {
        w.buffer = static_cast<unsigned char *>(bbi_alloc(kWindowMax));
        if (!w.buffer) return BB_E_NOMEM;
    }
    w.filled = 0;
    if (!bbi_seek(s.file, s.pos)) return BB_E_READ;
    uint64_t want = s.head_len;
    if (s.length <= kWindowMax / 2 && w.end > s.pos)
        want = std::max<uint64_t>(want, std::min<uint64_t>(kWindowMax, w.end - s.pos));
    // The stream's error flag tells a failing read from the end of the file,
    // so it must describe this read alone.
    std::clearerr(s.file);
    const size_t got = std::fread(w.buffer, 1, static_cast<size_t>(want), s.file);
    if (got < want && std::ferror(s.file)) return BB_E_READ;
    if (got < s.head_len) return BB_E_READ;
    w.start = s.pos;
    w.filled = got;
    s.head = w.buffer;
    return BB_OK;
}

} // namespace

uint32_t bbi_signature_need(uint32_t chunk_type) {
    switch (chunk_type) {
    case BB_ID_MOD: return 1084;
    case BB_ID_OGGV: return 27 + 255 + 7;  // the longest segment table, then the packet's start
    case BB_ID_JPEG: return 11;
    case kWAV: return 12;
    default: return 8;
    }
}

bbi_signature bbi_judge_signature(uint32_t chunk_type, const unsigned char *p, uint32_t n,
                                  uint32_t length) {
    const bbi_signature match{BB_SIGNATURE_MATCH, BBI_SIGNATURE_PLAIN};
    const bbi_signature mismatch{BB_SIGNATURE_MISMATCH, BBI_SIGNATURE_PLAIN};
    switch (chunk_type) {
    case BB_ID_PNG: return png_signature(p, n) ? match : mismatch;
    case BB_ID_JPEG:
        if (!jpeg_signature(p, n)) return mismatch;
        return jfif_header(p, n) ? match : bbi_signature{BB_SIGNATURE_MATCH, BBI_SIGNATURE_NOT_JFIF};
    case kGIF: return gif_signature(p, n) ? match : mismatch;
    case BB_ID_OGGV:
        if (!ogg_page(p, n)) return mismatch;
        return vorbis_first_packet(p, n) ? match : bbi_signature{BB_SIGNATURE_MISMATCH, BBI_SIGNATURE_NOT_VORBIS};
    case BB_ID_MOD:
        if (module_tag_channels(p, n) || s3m_signature(p, n) || xm_signature(p, n) || it_signature(p, n))
            return match;
        return bbi_signature{old_module_layout(p, n) ? BB_SIGNATURE_MATCH : BB_SIGNATURE_MISMATCH,
                             BBI_SIGNATURE_UNTAGGED_MODULE};
    case kWAV: return wav_signature(p, n) ? match : mismatch;
    case kMIDI: return midi_signature(p, n) ? match : mismatch;
    case kMP3: return id3_tag(p, n) || mpeg_sync(p, n) ? match : mismatch;
    case BB_ID_ZCOD:
        if (!zcode_version_byte(p, n)) return mismatch;
        return length < 64 ? bbi_signature{BB_SIGNATURE_MATCH, BBI_SIGNATURE_SHORT_ZCODE} : match;
    case BB_ID_GLUL: return glulx_signature(p, n) ? match : mismatch;
    default: return bbi_signature{BB_SIGNATURE_NONE, BBI_SIGNATURE_PLAIN};
    }
}

bb_error_code bbi_identify_content(FILE *file, uint64_t data_pos, uint32_t length,
                                   uint32_t chunk_type, bb_content_info *out,
                                   bbi_content_window *window) {
    unsigned char own[kHeadBytes];  // the head, when there is no window
    Source s{};
    s.file = file;
    s.pos = data_pos;
    s.length = length;
    s.head_len = std::min(length, kHeadBytes);
    s.head = own;
    s.window = window;
    if (s.head_len > 0) {
        if (window) {
            bb_error_code err = window_head(*window, s);
            if (err != BB_OK) return err;
        } else {
            if (!bbi_seek(file, data_pos)) return BB_E_READ;
            if (std::fread(own, 1, s.head_len, file) != s.head_len) return BB_E_READ;
        }
    }
    bb_content_info info;
    std::memset(&info, 0, sizeof info);
    bb_error_code err = identify(s, chunk_type, info);
    if (err != BB_OK) return err;
    *out = info;
    return BB_OK;
}

// ---------------------------------------------------------------------------
// The map's cache: one record per chunk, made when the first is asked for.

struct bbi_content_cache {
    bb_content_info *records; // chunk_count records, or NULL until one is kept
    unsigned char *known;     // 1 where the record is filled
    bbi_content_window window;
};

namespace {

// The cache record with its read window, made on first use.
bbi_content_cache *content_cache(bb_map_record *map) {
    bb_map_cache *cache = bbi_cache(map);
    if (!cache) return nullptr;
    if (!cache->content) {
        bbi_content_cache *made =
            static_cast<bbi_content_cache *>(bbi_alloc(sizeof(bbi_content_cache)));
        if (!made) return nullptr;
        made->records = nullptr;
        made->known = nullptr;
        // Chunks lie in file order, so the last one ends the furthest.
        const bb_chunk_entry &last = map->chunks[map->chunk_count - 1];
        made->window = bbi_content_window{nullptr, 0, 0, last.data_pos + uint64_t{last.length}};
        cache->content = made;
    }
    return cache->content;
}

bb_error_code identify_chunk(bb_map_record *map, bbi_content_cache *content, int32_t chunknum,
                             bb_content_info *out) {
    const bb_chunk_entry *chunk = &map->chunks[chunknum];
    return bbi_identify_content(map->file, chunk->data_pos, chunk->length, chunk->type, out,
                                &content->window);
}

} // namespace

extern "C" bb_error_code bb_get_content_info(bb_map_record *map, int32_t chunknum,
                                             const bb_content_info **info) {
    *info = nullptr;
    if (chunknum < 0 || chunknum >= map->chunk_count) return BB_E_NOTFOUND;
    bbi_content_cache *content = content_cache(map);
    if (!content) return BB_E_NOMEM;
    if (!content->records) {
        const size_t n = static_cast<size_t>(map->chunk_count);
        bb_content_info *records =
            static_cast<bb_content_info *>(bbi_alloc(n * sizeof(bb_content_info)));
        unsigned char *known = static_cast<unsigned char *>(bbi_alloc_zeroed(n));
        if (!records || !known) {
            bbi_release(records);
            bbi_release(known);
            return BB_E_NOMEM;
        }
        content->records = records;
        content->known = known;
    }
    if (!content->known[chunknum]) {
        bb_error_code err = identify_chunk(map, content, chunknum, &content->records[chunknum]);
        if (err != BB_OK) return err;
        content->known[chunknum] = 1;
    }
    *info = &content->records[chunknum];
    return BB_OK;
}

extern "C" bb_error_code bb_read_content_info(bb_map_record *map, int32_t chunknum,
                                              bb_content_info *info) {
    std::memset(info, 0, sizeof *info);
    if (chunknum < 0 || chunknum >= map->chunk_count) return BB_E_NOTFOUND;
    bbi_content_cache *content = content_cache(map);
    if (!content) return BB_E_NOMEM;
    if (content->known && content->known[chunknum]) {
        *info = content->records[chunknum];
        return BB_OK;
    }
    bb_content_info read;
    const bb_error_code err = identify_chunk(map, content, chunknum, &read);
    if (err == BB_OK) *info = read;
    return err;
}

extern "C" const char *bb_content_format_name(int32_t format) {
    switch (format) {
    case BB_CONTENT_PNG: return "PNG";
    case BB_CONTENT_JPEG: return "JPEG";
    case BB_CONTENT_RECT: return "Rect";
    case BB_CONTENT_GIF: return "GIF";
    case BB_CONTENT_AIFF: return "AIFF";
    case BB_CONTENT_OGG_VORBIS: return "Ogg Vorbis";
    case BB_CONTENT_MOD: return "MOD";
    case BB_CONTENT_S3M: return "S3M";
    case BB_CONTENT_XM: return "XM";
    case BB_CONTENT_IT: return "IT";
    case BB_CONTENT_SONG: return "SONG";
    case BB_CONTENT_WAV: return "WAV";
    case BB_CONTENT_MIDI: return "MIDI";
    case BB_CONTENT_MP3: return "MP3";
    case BB_CONTENT_ZCODE: return "Z-code";
    case BB_CONTENT_GLULX: return "Glulx";
    case BB_CONTENT_TEXT: return "text";
    case BB_CONTENT_BINARY: return "binary";
    case BB_CONTENT_FORM: return "form";
    case BB_CONTENT_STORY: return "story";
    default: return "unknown";
    }
}

void bbi_release_content_cache(bb_map_record *map) {
    bbi_content_cache *content = map->cache->content;
    if (!content) return;
    bbi_release(content->records);
    bbi_release(content->known);
    bbi_release(content->window.buffer);
    bbi_release(content);
    map->cache->content = nullptr;
}

// The same for content held in memory: a window that holds all of it
// serves every read, so no stream is needed.
bb_error_code bbi_identify_content_in_memory(const unsigned char *data, uint32_t length,
                                             uint32_t chunk_type, bb_content_info *out) {
    bbi_content_window window{const_cast<unsigned char *>(data), 0, length, length};
    return bbi_identify_content(nullptr, 0, length, chunk_type, out, &window);
}
