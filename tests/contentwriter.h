// Test-only builders of small resource contents: the first bytes of each
// picture, sound and story format, just what the content decoders read,
// plus the "RDes" and "SNam" payloads.  Used by the tests and the seed
// corpus writer.
#ifndef BLORBMAP_TESTS_CONTENTWRITER_H
#define BLORBMAP_TESTS_CONTENTWRITER_H

#include <cstdint>
#include <string>
#include <vector>

#include "blorbwriter.h"

namespace bbt {

inline void put16le(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

inline void put32le(Bytes &b, uint32_t v) {
    put16le(b, static_cast<uint16_t>(v));
    put16le(b, static_cast<uint16_t>(v >> 16));
}

inline void put64le(Bytes &b, uint64_t v) {
    put32le(b, static_cast<uint32_t>(v));
    put32le(b, static_cast<uint32_t>(v >> 32));
}

// --- Pictures ----------------------------------------------------------

// Signature, IHDR (with a dummy CRC) and IEND.
inline Bytes png(uint32_t width, uint32_t height, uint8_t depth = 8, uint8_t color = 6) {
    Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    put32(b, 13);
    for (char c : std::string("IHDR")) b.push_back(static_cast<uint8_t>(c));
    put32(b, width);
    put32(b, height);
    for (uint8_t v : {depth, color, uint8_t{0}, uint8_t{0}, uint8_t{0}}) b.push_back(v);
    put32(b, 0x12345678);
    put32(b, 0);
    for (char c : std::string("IEND")) b.push_back(static_cast<uint8_t>(c));
    put32(b, 0xAE426082u);
    return b;
}

// A PNG chunk with a dummy CRC.
inline Bytes png_chunk(const char *type, const Bytes &body) {
    Bytes b;
    put32(b, static_cast<uint32_t>(body.size()));
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(type[i]));
    b.insert(b.end(), body.begin(), body.end());
    put32(b, 0x12345678);
    return b;
}

// A PNG of colour type color with a palette of `entries` colours (none
// when 0) and, when alphas is not empty, a tRNS chunk holding them; then
// an empty IDAT and IEND.
inline Bytes png_with(uint32_t width, uint32_t height, uint8_t color, uint32_t entries,
                      const Bytes &alphas = {}) {
    Bytes b = png(width, height, 8, color);
    b.resize(b.size() - 12);  // IEND comes last
    if (entries) b = cat({b, png_chunk("PLTE", Bytes(3 * entries, 0x40))});
    if (!alphas.empty()) b = cat({b, png_chunk("tRNS", alphas)});
    return cat({b, png_chunk("IDAT", {}), png_chunk("IEND", {})});
}

// One JPEG segment: marker, length (counting itself) and body.
inline Bytes jpeg_segment(uint8_t marker, const Bytes &body) {
    Bytes b{0xFF, marker};
    put16(b, static_cast<uint16_t>(body.size() + 2));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline Bytes jpeg_frame(uint8_t marker, uint16_t width, uint16_t height) {
    Bytes body{8};
    put16(body, height);
    put16(body, width);
    body.insert(body.end(), {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    return jpeg_segment(marker, body);
}

// SOI, APP0 "JFIF", the segments given (before the frame), a frame header
// of the marker given, a DHT, SOS with a few bytes of data, and EOI.
inline Bytes jpeg(uint16_t width, uint16_t height, const Bytes &before = {}, uint8_t sof = 0xC0) {
    Bytes b{0xFF, 0xD8};
    Bytes app0 = text("JFIF");
    app0.insert(app0.end(), {0, 1, 2, 0, 0, 1, 0, 1, 0, 0});
    b = cat({b, jpeg_segment(0xE0, app0), before, jpeg_frame(sof, width, height),
             jpeg_segment(0xC4, Bytes(20, 0)), jpeg_segment(0xDA, Bytes(10, 0)),
             Bytes{0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD9}});
    return b;
}

inline Bytes gif(uint16_t width, uint16_t height, bool gif89 = true) {
    Bytes b = text(gif89 ? "GIF89a" : "GIF87a");
    put16le(b, width);
    put16le(b, height);
    b.insert(b.end(), {0xF0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x3B});
    return b;
}

inline Bytes rect(uint32_t width, uint32_t height) { return cat({be32(width), be32(height)}); }

// --- Sounds ------------------------------------------------------------

// A whole number of samples per second as an 80-bit extended float.
inline Bytes extended(uint32_t rate) {
    Bytes b;
    if (rate == 0) return Bytes(10, 0);
    int top = 31;
    while (!(rate & (1u << top))) top--;
    put16(b, static_cast<uint16_t>(16383 + top));
    const uint64_t mantissa = static_cast<uint64_t>(rate) << (63 - top);
    put32(b, static_cast<uint32_t>(mantissa >> 32));
    put32(b, static_cast<uint32_t>(mantissa));
    return b;
}

inline Bytes iff_chunk(const char *type, const Bytes &body) {
    Bytes b = cat({text(type), be32(static_cast<uint32_t>(body.size())), body});
    if (body.size() & 1) b.push_back(0);
    return b;
}

inline Bytes comm(uint16_t channels, uint32_t frames, uint16_t bits, const Bytes &rate) {
    Bytes body;
    put16(body, channels);
    put32(body, frames);
    put16(body, bits);
    body.insert(body.end(), rate.begin(), rate.end());
    return iff_chunk("COMM", body);
}

// The inner chunks of a sampled sound (after the form type): COMM, SSND.
inline Bytes aiff_inner(uint16_t channels, uint32_t frames, uint16_t bits, uint32_t rate) {
    return cat({comm(channels, frames, bits, extended(rate)),
                iff_chunk("SSND", Bytes(8 + 16, 0))});
}

// One Ogg page holding the given packet bodies, each laced whole.
inline Bytes ogg_page(uint8_t flags, uint64_t granule, uint32_t serial, uint32_t sequence,
                      const std::vector<Bytes> &packets) {
    Bytes lacing, body;
    for (const Bytes &p : packets) {
        size_t left = p.size();
        while (left >= 255) {
            lacing.push_back(255);
            left -= 255;
        }
        lacing.push_back(static_cast<uint8_t>(left));
        body.insert(body.end(), p.begin(), p.end());
    }
    Bytes b = text("OggS");
    b.push_back(0);
    b.push_back(flags);
    put64le(b, granule);
    put32le(b, serial);
    put32le(b, sequence);
    put32le(b, 0); // CRC, which the decoder does not check
    b.push_back(static_cast<uint8_t>(lacing.size()));
    return cat({b, lacing, body});
}

inline Bytes vorbis_id(uint8_t channels, uint32_t rate) {
    Bytes b{1, 'v', 'o', 'r', 'b', 'i', 's'};
    put32le(b, 0);
    b.push_back(channels);
    put32le(b, rate);
    put32le(b, 0);
    put32le(b, 128000);
    put32le(b, 0);
    b.push_back(0xB8);
    b.push_back(1);
    return b;
}

// An identification page, a page of audio and a last page of the granule.
inline Bytes ogg_vorbis(uint8_t channels, uint32_t rate, uint64_t last_granule,
                        uint32_t serial = 0x1234) {
    return cat({ogg_page(2, 0, serial, 0, {vorbis_id(channels, rate)}),
                ogg_page(0, last_granule / 2, serial, 1, {Bytes(300, 0x55)}),
                ogg_page(4, last_granule, serial, 2, {Bytes(40, 0x66)})});
}

// A 31-sample module of 1084 bytes and a pattern: the tag at 1080.
inline Bytes module31(const char tag[4]) {
    Bytes b(1084 + 64, 0);
    for (int k = 0; k < 4; k++) b[1080 + static_cast<size_t>(k)] = static_cast<uint8_t>(tag[k]);
    b[950] = 1;
    return b;
}

// A 15-sample module: title, 15 sample headers, song length and orders.
inline Bytes module15(uint8_t song_length = 3, uint8_t volume = 64) {
    Bytes b(600 + 1024, 0);
    for (int k = 0; k < 15; k++) b[20 + 30 * static_cast<size_t>(k) + 25] = volume;
    b[470] = song_length;
    b[472] = 0;
    b[473] = 1;
    b[474] = 1;
    return b;
}

inline Bytes s3m() {
    Bytes b(0x60 + 16, 0);
    b[0x1C] = 0x1A;
    b[0x1D] = 16;
    b[0x2C] = 'S';
    b[0x2D] = 'C';
    b[0x2E] = 'R';
    b[0x2F] = 'M';
    return b;
}

inline Bytes xm(uint16_t channels) {
    Bytes b = text("Extended Module: ");
    b.resize(60, ' ');
    put32le(b, 276);
    put16le(b, 1);
    put16le(b, 0);
    put16le(b, channels);
    b.resize(80 + 256, 0);
    return b;
}

inline Bytes it_module() {
    Bytes b = text("IMPM");
    b.resize(0xC0, 0);
    return b;
}

inline Bytes wav(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t data_bytes) {
    Bytes fmt;
    put16le(fmt, 1);
    put16le(fmt, channels);
    put32le(fmt, rate);
    put32le(fmt, rate * channels * (bits / 8u));
    put16le(fmt, static_cast<uint16_t>(channels * (bits / 8u)));
    put16le(fmt, bits);
    Bytes body = text("WAVE");
    for (const Bytes &c : {cat({text("fmt "), Bytes{16, 0, 0, 0}, fmt}),
                           cat({text("LIST"), Bytes{3, 0, 0, 0}, text("abc"), Bytes{0}}),
                           cat({text("data"), Bytes{}})})
        body.insert(body.end(), c.begin(), c.end());
    put32le(body, data_bytes);
    body.resize(body.size() + data_bytes, 0);
    Bytes b = text("RIFF");
    put32le(b, static_cast<uint32_t>(body.size()));
    return cat({b, body});
}

inline Bytes midi() {
    Bytes b = text("MThd");
    put32(b, 6);
    put16(b, 1);
    put16(b, 2);
    put16(b, 480);
    return cat({b, text("MTrk"), be32(4), Bytes{0, 0xFF, 0x2F, 0}});
}

// --- Stories -----------------------------------------------------------

inline Bytes zcode(uint8_t version, uint16_t release, const char serial[6], uint16_t length_word,
                   uint16_t checksum, size_t size = 512) {
    Bytes b(size, 0);
    b[0] = version;
    b[2] = static_cast<uint8_t>(release >> 8);
    b[3] = static_cast<uint8_t>(release);
    for (int k = 0; k < 6; k++) b[0x12 + static_cast<size_t>(k)] = static_cast<uint8_t>(serial[k]);
    b[0x1A] = static_cast<uint8_t>(length_word >> 8);
    b[0x1B] = static_cast<uint8_t>(length_word);
    b[0x1C] = static_cast<uint8_t>(checksum >> 8);
    b[0x1D] = static_cast<uint8_t>(checksum);
    return b;
}

// A Glulx header; with info, an "Info" block after it holding the release
// and serial.
inline Bytes glulx(uint32_t version, uint32_t extstart, uint32_t checksum, bool info,
                   uint16_t release = 0, const char serial[6] = "000000", size_t size = 256) {
    Bytes b = text("Glul");
    put32(b, version);
    put32(b, 0x100);
    put32(b, extstart);
    put32(b, extstart);
    put32(b, 0x1000);
    put32(b, 0x3C);
    put32(b, 0);
    put32(b, checksum);
    if (info) {
        b = cat({b, text("Info"), Bytes{0, 1, 0, 0}, text("6.41"), text("0.38")});
        put16(b, release);
        for (int k = 0; k < 6; k++) b.push_back(static_cast<uint8_t>(serial[k]));
    }
    b.resize(size, 0);
    return b;
}

// --- Story information ---------------------------------------------------

struct Desc {
    const char *usage;
    int32_t number;
    std::string text;
};

inline Bytes rdes(const std::vector<Desc> &entries) {
    Bytes b = be32(static_cast<uint32_t>(entries.size()));
    for (const Desc &d : entries) {
        b = cat({b, be32(id(d.usage)), be32(static_cast<uint32_t>(d.number)),
                 be32(static_cast<uint32_t>(d.text.size())), text(d.text)});
    }
    return b;
}

// UTF-16 big-endian code units.
inline Bytes utf16(const std::vector<uint16_t> &units) {
    Bytes b;
    for (uint16_t u : units) put16(b, u);
    return b;
}

} // namespace bbt

#endif
