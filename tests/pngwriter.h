// Test-only writer of whole PNG pictures: real pixels, deflated with zlib,
// every chunk with its true CRC, optionally Adam7-interlaced.  Used by the
// cover tests and the seed corpus writer (link zlib).
#ifndef BLORBMAP_TESTS_PNGWRITER_H
#define BLORBMAP_TESTS_PNGWRITER_H

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "blorbwriter.h"

namespace bbt {

struct PngPicture {
    uint32_t width = 200, height = 150;
    uint8_t depth = 8;
    uint8_t color = 6;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGB + alpha
    bool interlaced = false;
    // The samples of the pixel at (x, y), one for each channel; opaque
    // white (or palette entry 0) when not set.
    std::function<std::vector<uint16_t>(uint32_t x, uint32_t y)> pixel;
    Bytes plte, trns;  // the chunks' bodies, written when not empty
    // Of a picture not interlaced, how many rows the data holds (the rest
    // are missing from the stream, which still ends well).
    uint32_t rows = UINT32_MAX;
    // Applied to the deflated stream before it goes into IDAT.
    std::function<void(Bytes &)> mangle;
};

inline unsigned png_channels(uint8_t color) {
    return color == 2 ? 3 : color == 4 ? 2 : color == 6 ? 4 : 1;
}

// A chunk with its CRC over type and body.
inline Bytes png_chunk_crc(const char *type, const Bytes &body) {
    Bytes b;
    put32(b, static_cast<uint32_t>(body.size()));
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(type[i]));
    b.insert(b.end(), body.begin(), body.end());
    const uLong crc = crc32(0L, b.data() + 4, static_cast<uInt>(b.size() - 4));
    put32(b, static_cast<uint32_t>(crc));
    return b;
}

// The pixels of (x0 + i * dx, y) for i = 0, 1, ... as one filtered
// (filter 0) scanline.
inline void png_scanline(const PngPicture &p, uint32_t y, uint32_t x0, uint32_t dx, Bytes &out) {
    out.push_back(0);
    const unsigned channels = png_channels(p.color);
    const uint16_t top = static_cast<uint16_t>((1u << p.depth) - 1);
    unsigned acc = 0, bits = 0;
    for (uint32_t x = x0; x < p.width; x += dx) {
        std::vector<uint16_t> s = p.pixel ? p.pixel(x, y) : std::vector<uint16_t>();
        if (s.empty()) s.assign(channels, p.color == 3 ? 0 : top);
        for (unsigned c = 0; c < channels; c++) {
            const uint16_t v = c < s.size() ? s[c] : top;
            if (p.depth == 16) {
                out.push_back(static_cast<uint8_t>(v >> 8));
                out.push_back(static_cast<uint8_t>(v));
            } else if (p.depth == 8) {
                out.push_back(static_cast<uint8_t>(v));
            } else {
                acc = (acc << p.depth) | (v & top);
                bits += p.depth;
                if (bits == 8) {
                    out.push_back(static_cast<uint8_t>(acc));
                    acc = bits = 0;
                }
            }
        }
    }
    if (bits) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
}

inline Bytes encode_png(const PngPicture &p) {
    Bytes raw;
    if (p.interlaced) {
        static const uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
        static const uint32_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
        for (int pass = 0; pass < 7; pass++) {
            if (x0[pass] >= p.width) continue;  // an empty pass has no scanlines
            for (uint32_t y = y0[pass]; y < p.height; y += dy[pass]) png_scanline(p, y, x0[pass], dx[pass], raw);
        }
    } else {
        for (uint32_t y = 0; y < p.height && y < p.rows; y++) png_scanline(p, y, 0, 1, raw);
    }
    uLongf packed_len = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(packed_len);
    compress2(packed.data(), &packed_len, raw.data(), static_cast<uLong>(raw.size()), 6);
    packed.resize(packed_len);
    if (p.mangle) p.mangle(packed);

    Bytes ihdr;
    put32(ihdr, p.width);
    put32(ihdr, p.height);
    for (uint8_t v : {p.depth, p.color, uint8_t{0}, uint8_t{0}, uint8_t{p.interlaced ? uint8_t{1} : uint8_t{0}}})
        ihdr.push_back(v);
    Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    b = cat({b, png_chunk_crc("IHDR", ihdr)});
    if (!p.plte.empty()) b = cat({b, png_chunk_crc("PLTE", p.plte)});
    if (!p.trns.empty()) b = cat({b, png_chunk_crc("tRNS", p.trns)});
    return cat({b, png_chunk_crc("IDAT", packed), png_chunk_crc("IEND", {})});
}

} // namespace bbt

#endif
