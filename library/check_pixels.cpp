// blorbmap: the cover's transparency judged from its pixels.  libspng
// decodes the PNG row by row from the collection's stream, so a picture of
// any size costs a row of memory; its allocations go through bbi_alloc.

#include "blorbmap.h"
#include "check_internal.h"
#include "internal.h"

#include <spng.h>

#include <cstring>

namespace bbi_check {

namespace {

// Pictures past these are not decoded (their header's judgement stands): a
// row of the widest costs 512 KiB at 16 bits a channel, and the pixels and
// the bytes they decode to bound the time a hostile picture can take (some
// 0.4 s at the limits).
const uint32_t kMaxSide = 1u << 16;
const uint64_t kMaxPixels = 1ull << 25;
const size_t kMaxDecoded = size_t{1} << 27;
// The ancillary chunks libspng keeps (text, profiles, Exif) and the
// largest of them, inflated.
const size_t kMaxChunk = 1u << 20;
const size_t kChunkCache = 4u << 20;

// Whether an allocation failed during this decode: libspng and zlib report
// it in several ways, the check as BB_E_NOMEM.
thread_local bool alloc_failed = false;

void *SPNG_CDECL png_malloc(size_t size) {
    void *p = bbi_alloc(size);
    if (!p) alloc_failed = true;
    return p;
}

void *SPNG_CDECL png_realloc(void *block, size_t size) {
    void *p = bbi_grow(block, size);
    if (!p) alloc_failed = true;
    return p;
}

void *SPNG_CDECL png_calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void *p = bbi_alloc_zeroed(count * size);
    if (!p) alloc_failed = true;
    return p;
}

void SPNG_CDECL png_free(void *block) { bbi_release(block); }

// The chunk's bytes as libspng's stream: never past what the chunk holds.
struct Source {
    Reader *in;
    uint64_t base;
    uint32_t have;
    uint32_t pos;
};

int read_source(spng_ctx *, void *user, void *dest, size_t length) {
    Source &s = *static_cast<Source *>(user);
    if (length > s.have - s.pos) return SPNG_IO_EOF;
    const size_t got = read_at(*s.in, s.base + s.pos, dest, length);
    if (got < length) return SPNG_IO_ERROR;
    s.pos += static_cast<uint32_t>(length);
    return 0;
}

// Adam7: the first column of each pass and the step between its columns.
const uint32_t kPassX[7] = {0, 4, 0, 2, 0, 1, 0};
const uint32_t kPassDx[7] = {8, 8, 4, 4, 2, 2, 1};

struct Decode {
    spng_ctx *ctx = nullptr;
    unsigned char *row = nullptr;
};

PngPixels scan(Context &cx, Decode &d, int32_t k) {
    PngPixels out;
    Source src{&cx.in, data_pos(cx, k), available(cx, k), 0};
    spng_alloc alloc{png_malloc, png_realloc, png_calloc, png_free};
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // The fuzzer cannot mend checksums: let its inputs reach the pixels.
    d.ctx = spng_ctx_new2(&alloc, SPNG_CTX_IGNORE_ADLER32);
    if (d.ctx) spng_set_crc_action(d.ctx, SPNG_CRC_USE, SPNG_CRC_USE);
#else
    d.ctx = spng_ctx_new2(&alloc, 0);
#endif
    if (!d.ctx) return out;
    if (spng_set_png_stream(d.ctx, read_source, &src) || spng_set_image_limits(d.ctx, kMaxSide, kMaxSide) ||
        spng_set_chunk_limits(d.ctx, kMaxChunk, kChunkCache))
        return out;
    spng_ihdr ihdr{};
    if (spng_get_ihdr(d.ctx, &ihdr)) return out;
    if (static_cast<uint64_t>(ihdr.width) * ihdr.height > kMaxPixels) return out;

    // Palette pictures as their indices, whose tRNS alpha is looked up
    // here (so the finding can name the entry); the rest as RGBA with the
    // tRNS colour key applied, at 16 bits when the picture has them.
    spng_trns trns{};
    const bool palette = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
    if (palette && spng_get_trns(d.ctx, &trns)) return out;
    const bool wide = ihdr.bit_depth == 16;
    const int fmt = palette ? SPNG_FMT_PNG : wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    size_t size = 0;
    if (spng_decoded_image_size(d.ctx, fmt, &size) || size > kMaxDecoded || ihdr.height == 0) return out;
    const size_t row_len = size / ihdr.height;
    d.row = static_cast<unsigned char *>(bbi_alloc(row_len));
    if (!d.row) {
        alloc_failed = true;
        return out;
    }
    if (spng_decode_image(d.ctx, nullptr, 0, fmt, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE)) return out;

    const unsigned depth = ihdr.bit_depth;
    const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    bool found = false;
    uint32_t best_x = 0, best_y = 0;
    int best_entry = -1;
    int ret = 0;
    do {
        spng_row_info info{};
        if (spng_get_row_info(d.ctx, &info)) return out;
        // A pass before the last writes only its own columns (of packed
        // samples, by or-ing them in), so the row starts clear.
        if (interlaced && info.pass < 6) std::memset(d.row, 0, row_len);
        ret = spng_decode_row(d.ctx, d.row, row_len);
        if (ret != 0 && ret != SPNG_EOI) return out;
        const uint32_t y = info.row_num;
        const int pass = interlaced ? info.pass : 6;
        const uint32_t x0 = interlaced ? kPassX[pass] : 0, dx = interlaced ? kPassDx[pass] : 1;
        if (found && (y > best_y || (y == best_y && x0 >= best_x))) continue;
        for (uint32_t x = x0; x < ihdr.width; x += dx) {
            if (found && y == best_y && x >= best_x) break;
            bool clear;
            int entry = -1;
            if (palette) {
                const size_t bit = static_cast<size_t>(x) * depth;
                entry = static_cast<int>((d.row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1));
                clear = static_cast<uint32_t>(entry) < trns.n_type3_entries && trns.type3_alpha[entry] < 255;
            } else if (wide) {
                uint16_t alpha;
                std::memcpy(&alpha, d.row + static_cast<size_t>(x) * 8 + 6, 2);  // host order
                clear = alpha < 65535;
            } else {
                clear = d.row[static_cast<size_t>(x) * 4 + 3] < 255;
            }
            if (clear) {
                found = true;
                best_x = x;
                best_y = y;
                best_entry = entry;
                break;
            }
        }
        // Rows come in order: the first clear pixel found is the first.
        if (found && !interlaced) break;
    } while (ret != SPNG_EOI);

    out.decoded = true;
    out.clear = found;
    out.x = best_x;
    out.y = best_y;
    out.entry = best_entry;
    return out;
}

} // namespace

PngPixels read_png_pixels(Context &cx, int32_t k) {
    alloc_failed = false;
    Decode d;
    PngPixels out = scan(cx, d, k);
    spng_ctx_free(d.ctx);
    bbi_release(d.row);
    if (alloc_failed) {
        cx.out_of_memory = true;
        out = PngPixels();
    }
    return out;
}

} // namespace bbi_check
