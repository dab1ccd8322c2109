// blorbmap: the basics every other source file builds on: allocation (with
// the test build's failure injection and block count), big-endian numbers,
// the absolute seek, the self-test, the texts of codes and ids, and the
// UTF-8 reading several concerns share.  This file calls nothing else of
// the library.

#include "blorbmap.h"
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

static_assert(sizeof(uint8_t) == 1 && sizeof(uint16_t) == 2 && sizeof(uint32_t) == 4 &&
                  sizeof(int32_t) == 4,
              "fixed-width integer types have the wrong size");
static_assert(sizeof(bb_color) == 3, "a colour must be three packed bytes");
static_assert(sizeof(off_t) >= 8, "file offsets must reach past 4 GiB");

// Identification text; kept in the binary, read by nothing.
extern const char contentsticker[];
const char contentsticker[] = "\nblorbmap 1.0 (little-endian)\n";

static uint32_t lib_inited = 0;

// ---------------------------------------------------------------------------
// Allocation.  Every block the library owns goes through these three helpers,
// so that a test build can make the k-th allocation fail and count what is
// still held.

#ifdef BLORBMAP_TESTING
static long test_alloc_calls = 0;
static long test_alloc_fail_at = 0;
static long test_live_blocks = 0;
static int test_selftest_fail = 0;

extern "C" void bb_test_fail_alloc_at(long k) {
    test_alloc_calls = 0;
    test_alloc_fail_at = k;
}
extern "C" long bb_test_alloc_calls(void) { return test_alloc_calls; }
extern "C" long bb_test_live_blocks(void) { return test_live_blocks; }
extern "C" void bb_test_fail_selftest(int fail) { test_selftest_fail = fail; }
extern "C" uint32_t bb_test_lib_inited(void) { return lib_inited; }

static bool test_alloc_fails() {
    test_alloc_calls++;
    return test_alloc_fail_at > 0 && test_alloc_calls == test_alloc_fail_at;
}
#endif

// Allocates at least one byte, so that an empty chunk still gets a real block.
void *bbi_alloc(size_t size) {
#ifdef BLORBMAP_TESTING
    if (test_alloc_fails()) return nullptr;
#endif
    void *p = std::malloc(size ? size : 1);
#ifdef BLORBMAP_TESTING
    if (p) test_live_blocks++;
#endif
    return p;
}

// Like bb_alloc, but the block is zeroed.
void *bbi_alloc_zeroed(size_t size) {
    void *p = bbi_alloc(size);
    if (p) std::memset(p, 0, size ? size : 1);
    return p;
}

// Grows a block; on failure the old block is left as it was.
void *bbi_grow(void *block, size_t size) {
#ifdef BLORBMAP_TESTING
    if (test_alloc_fails()) return nullptr;
#endif
    void *p = std::realloc(block, size ? size : 1);
#ifdef BLORBMAP_TESTING
    if (p && !block) test_live_blocks++;
#endif
    return p;
}

void bbi_release(void *block) {
    if (!block) return;
#ifdef BLORBMAP_TESTING
    test_live_blocks--;
#endif
    std::free(block);
}

// ---------------------------------------------------------------------------
// Byte order.  The library is built for a little-endian host; the self-test
// refuses to run anywhere else.

static uint32_t be32_to_host(uint32_t v) {
    return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}

// Reads a big-endian 32-bit number from raw bytes.
uint32_t bbi_be32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return be32_to_host(v);
}

uint16_t bbi_be16(const unsigned char *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// ---------------------------------------------------------------------------
// Texts.

extern "C" const char *bb_err_to_string(int32_t code) {
    switch (static_cast<uint32_t>(code)) {
    case BB_OK: return "ok";
    case BB_E_BUILD: return "library compiled wrong";
    case BB_E_NOMEM: return "cannot allocate memory";
    case BB_E_READ: return "cannot read from file";
    case BB_E_BADMAP: return "map structure is bad";
    case BB_E_FORMAT: return "bad format in Blorb file";
    case BB_E_NOTFOUND: return "data not found";
    case BB_E_TOOLARGE: return "chunk too large to read";
    case BB_E_WRITE: return "cannot write to file";
    default: return "unknown error";
    }
}

extern "C" const char *bb_version(void) { return BB_VERSION_STRING; }

extern "C" const char *bb_id_to_string(uint32_t id) {
    static char buf[5];
    buf[0] = static_cast<char>((id >> 24) & 0xFF);
    buf[1] = static_cast<char>((id >> 16) & 0xFF);
    buf[2] = static_cast<char>((id >> 8) & 0xFF);
    buf[3] = static_cast<char>(id & 0xFF);
    buf[4] = '\0';
    return buf;
}

bbi_code_text bbi_code(uint32_t id) {
    bbi_code_text c{};
    for (int i = 0; i < 4; i++) {
        const unsigned char b = static_cast<unsigned char>(id >> (24 - 8 * i));
        c.text[i] = (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '?';
    }
    c.text[4] = '\0';
    return c;
}

size_t bbi_utf8_next(const unsigned char *p, size_t left, uint32_t *cp) {
    const unsigned char b = p[0];
    size_t n;
    uint32_t v, least;
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, v = b & 0x1Fu, least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, v = b & 0x0Fu, least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, v = b & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no characters.
    if (v < least || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
    *cp = v;
    return n;
}

// ---------------------------------------------------------------------------
// Stream helpers.

bool bbi_seek(FILE *file, uint64_t pos) {
    return fseeko(file, static_cast<off_t>(pos), SEEK_SET) == 0;
}

// ---------------------------------------------------------------------------
// Self-test: the big-endian conversion must fit the host.  It runs until it
// passes once; a failure is answered again on the next call.

bb_error_code bbi_initialize_once() {
    if (lib_inited) return BB_OK;
#ifdef BLORBMAP_TESTING
    if (test_selftest_fail) return BB_E_BUILD;
#endif
    const unsigned char bytes[4] = {0x13, 0x57, 0x9A, 0xCE};
    uint32_t raw;
    std::memcpy(&raw, bytes, 4);
    if (be32_to_host(raw) != 0x13579ACEu) return BB_E_BUILD;
    lib_inited = 1;
    return BB_OK;
}
