// blorbmap: the check of a bare story file, by what its format lets one
// check (rules S1 to S6): the Z-code checksum over the length its header
// gives, the Glulx checksum over the words up to EXTSTART.  The format is
// the one identification gives (story.cpp); the sums are read in one
// streamed pass through the check's reader.

#include "blorbmap.h"
#include "check_internal.h"
#include "internal.h"

#include <cstring>

namespace bbi_check {
namespace {

constexpr int32_t E = BB_SEVERITY_ERROR;
constexpr int32_t N = BB_SEVERITY_NOTE;
constexpr size_t kHead = 4096;
constexpr size_t kBlock = 65536;

Where at_offset(uint64_t offset) {
    Where w;
    w.offset = offset;
    return w;
}

// The sum of the bytes [from, to) of the stream, modulo 65536.
bool byte_sum(Context &cx, uint64_t from, uint64_t to, uint32_t *sum) {
    unsigned char *block = static_cast<unsigned char *>(bbi_alloc(kBlock));
    if (!block) {
        cx.out_of_memory = true;
        return false;
    }
    uint32_t total = 0;
    for (uint64_t at = from; at < to;) {
        const size_t want = to - at < kBlock ? static_cast<size_t>(to - at) : kBlock;
        if (read_at(cx.in, at, block, want) < want) {
            bbi_release(block);
            return false;
        }
        for (size_t i = 0; i < want; i++) total += block[i];
        total &= 0xFFFFu;
        at += want;
    }
    bbi_release(block);
    *sum = total;
    return true;
}

// The sum of the big-endian words [0, to) of the stream, the word at 32
// (the checksum) counted as 0, modulo 2^32.
bool word_sum(Context &cx, uint64_t to, uint32_t *sum) {
    unsigned char *block = static_cast<unsigned char *>(bbi_alloc(kBlock));
    if (!block) {
        cx.out_of_memory = true;
        return false;
    }
    uint32_t total = 0;
    for (uint64_t at = 0; at < to;) {
        const size_t want = to - at < kBlock ? static_cast<size_t>(to - at) : kBlock;
        if (read_at(cx.in, at, block, want) < want) {
            bbi_release(block);
            return false;
        }
        for (size_t i = 0; i + 4 <= want; i += 4)
            if (at + i != 32) total += bbi_be32(block + i);
        at += want;
    }
    bbi_release(block);
    *sum = total;
    return true;
}

void check_zcode(Context &cx, const unsigned char *h) {
    const unsigned version = h[0];
    const uint64_t scale = version <= 3 ? 2 : version <= 5 ? 4 : 8;
    const uint64_t length = bbi_be16(h + 0x1A) * scale;
    const uint64_t size = cx.in.size;
    if (version < 3) {
        BBI_FINDING(cx, N, "S2", at_offset(0), "a Z-code story of version %u keeps no checksum: nothing to check",
                    version);
        return;
    }
    if (length == 0) {
        BBI_FINDING(cx, N, "S2", at_offset(0x1A), "the header gives no length, so the checksum cannot be checked");
        return;
    }
    if (size < length) {
        BBI_FINDING(cx, E, "S3", at_offset(0x1A), "the header gives %llu bytes, but the file holds %llu",
                    static_cast<unsigned long long>(length), static_cast<unsigned long long>(size));
        return;
    }
    if (size > length)
        BBI_FINDING(cx, N, "S3", at_offset(length), "%llu bytes after the length the header gives: padding",
                    static_cast<unsigned long long>(size - length));
    uint32_t sum = 0;
    if (!byte_sum(cx, 0x40, length, &sum)) return;
    const uint32_t want = bbi_be16(h + 0x1C);
    if (sum != want)
        BBI_FINDING(cx, E, "S4", at_offset(0x1C), "the checksum is %04X, but the bytes from 0x40 sum to %04X",
                    static_cast<unsigned>(want), static_cast<unsigned>(sum));
}

void check_glulx(Context &cx, const unsigned char *h) {
    const uint32_t extstart = bbi_be32(h + 12);
    if (extstart < 36 || extstart % 256 != 0) {
        BBI_FINDING(cx, E, "S5", at_offset(12), "EXTSTART is %u: it must be at least 36 and a multiple of 256",
                    static_cast<unsigned>(extstart));
        return;
    }
    if (cx.in.size < extstart) {
        BBI_FINDING(cx, E, "S5", at_offset(12), "EXTSTART is %u, but the file holds %llu bytes",
                    static_cast<unsigned>(extstart), static_cast<unsigned long long>(cx.in.size));
        return;
    }
    uint32_t sum = 0;
    if (!word_sum(cx, extstart, &sum)) return;
    const uint32_t want = bbi_be32(h + 32);
    if (sum != want)
        BBI_FINDING(cx, E, "S6", at_offset(32), "the checksum is %08X, but the words up to EXTSTART sum to %08X",
                    static_cast<unsigned>(want), static_cast<unsigned>(sum));
}

} // namespace
} // namespace bbi_check

extern "C" bb_error_code bb_check_story(FILE *file, const char *file_name, bb_check_report **report) {
    using namespace bbi_check;
    *report = nullptr;
    Context cx;
    bb_error_code err = open_check(cx, file);
    if (err != BB_OK) return err;
    unsigned char head[kHead];
    const size_t n = read_at(cx.in, 0, head, kHead);
    if (!cx.in.failed) {
        int32_t format = bbi_claim_story(head, n, cx.in.size, file_name);
        // A Z-code story cut short is still one, which S3 then says: its
        // claim without the sizes the file cannot meet.
        if (format == BB_STORY_UNKNOWN && bbi_claim_story(head, n, UINT64_MAX, file_name) == BB_STORY_ZCODE)
            format = BB_STORY_ZCODE;
        if (format == BB_STORY_UNKNOWN)
            BBI_FINDING(cx, E, "S1", at_offset(0), "no story format claims the file");
        else if (format == BB_STORY_ZCODE)
            check_zcode(cx, head);
        else if (format == BB_STORY_GLULX)
            check_glulx(cx, head);
        else if (format == BB_STORY_EXECUTABLE)
            BBI_FINDING(cx, N, "S2", at_offset(0), "an executable: nothing of it is checked");
        else
            BBI_FINDING(cx, N, "S2", at_offset(0), "%s: the format keeps nothing this check can verify",
                        bb_story_format_name(format));
    }
    return finish_check(cx, report);
}
