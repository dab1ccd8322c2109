// blorbmap: the collection writer: the one-pass write of a checked collection
// (writer_internal.h says how its files share the work).

#include "blorbmap.h"
#include "internal.h"
#include "writer_internal.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>

using namespace bbi_writer;

// ===========================================================================
// Writing a checked collection in one pass, front to back.
// ===========================================================================
// The container header and the index come first, their offsets worked out
// from the chunks' lengths; then each chunk, its bytes copied from memory or
// through one 64 KiB buffer from its stream, with a zero pad byte after an
// odd length.  Index entries are written in the order of their chunks, so
// the same writer always gives the same bytes.

namespace {

constexpr size_t kCopyBlock = size_t{64} * 1024;

bool put(FILE *out, const void *p, size_t n) { return n == 0 || std::fwrite(p, 1, n, out) == n; }

bool put_header(FILE *out, uint32_t type, uint32_t length) {
    unsigned char h[8];
    const uint32_t v[2] = {type, length};
    for (int i = 0; i < 2; i++)
        for (int k = 0; k < 4; k++) h[4 * i + k] = static_cast<unsigned char>(v[i] >> (24 - 8 * k));
    return put(out, h, 8);
}

// An entry and its chunk's place in the writer.
struct Placed {
    const Entry *entry;
    size_t chunk;  // index in the writer's chunks
    size_t order;  // index in the writer's entries
};

} // namespace

extern "C" bb_error_code bb_writer_write(bb_writer *w, FILE *out) {
    if (!live(w)) return BB_E_BADMAP;
    bb_error_code err = check_all(w, false);
    if (err != BB_OK) return err;

    // Where each chunk's header will stand.
    const size_t n_chunks = w->chunks.count, n_entries = w->entries.count;
    Placed *placed = static_cast<Placed *>(bbi_alloc(n_entries * sizeof(Placed)));
    unsigned char *buffer = static_cast<unsigned char *>(bbi_alloc(kCopyBlock));
    if (!placed || !buffer) {
        bbi_release(placed);
        bbi_release(buffer);
        return BBI_FAIL(w, BB_E_NOMEM, "the collection: out of memory while writing it");
    }
    const uint32_t index_length = static_cast<uint32_t>(4 + 12 * n_entries);
    uint32_t pos = 12 + 8 + index_length;  // the check keeps the total below 4 GiB
    for (size_t i = 0; i < n_chunks; i++) {
        Chunk &c = *w->chunks.data[i].chunk;
        c.start = pos;
        c.slot = i;
        const uint32_t len = length_of(c);
        pos += (c.type == BB_ID_FORM ? 0 : 8) + len + (len & 1);
    }
    for (size_t i = 0; i < n_entries; i++) {
        const Entry &e = w->entries.data[i];
        placed[i] = Placed{&e, e.chunk->slot, i};
    }
    std::sort(placed, placed + n_entries, [](const Placed &a, const Placed &b) {
        return a.chunk != b.chunk ? a.chunk < b.chunk : a.order < b.order;
    });

    bool wrote = put_header(out, BB_ID_FORM, pos - 8);
    const unsigned char ifrs[4] = {'I', 'F', 'R', 'S'};
    wrote = wrote && put(out, ifrs, 4) && put_header(out, BB_ID_RIdx, index_length);
    unsigned char entry[12];
    for (int k = 0; k < 4; k++) entry[k] = static_cast<unsigned char>(n_entries >> (24 - 8 * k));
    wrote = wrote && put(out, entry, 4);
    for (size_t i = 0; i < n_entries && wrote; i++) {
        const uint32_t v[3] = {placed[i].entry->usage, static_cast<uint32_t>(placed[i].entry->number),
                               placed[i].entry->chunk->start};
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 4; k++) entry[4 * j + k] = static_cast<unsigned char>(v[j] >> (24 - 8 * k));
        wrote = put(out, entry, 12);
    }
    for (size_t i = 0; i < n_chunks && wrote && err == BB_OK; i++) {
        const Chunk &c = *w->chunks.data[i].chunk;
        const uint32_t len = length_of(c);
        if (c.type != BB_ID_FORM) wrote = put_header(out, c.type, len);
        if (c.kind != Kind::kRaw) {
            wrote = wrote && put(out, c.made, len);
        } else if (c.source.data) {
            wrote = wrote && put(out, c.source.data, len);
        } else if (wrote && len > 0) {
            // One seek, then the range in blocks.
            bool read_ok = bbi_seek(c.source.file, c.source.offset);
            for (uint32_t done = 0; done < len && wrote && read_ok;) {
                const size_t step = static_cast<size_t>(std::min<uint64_t>(kCopyBlock, len - done));
                read_ok = std::fread(buffer, 1, step, c.source.file) == step;
                wrote = read_ok && put(out, buffer, step);
                done += static_cast<uint32_t>(step);
            }
            if (!read_ok && c.first_entry)
                err = BBI_FAIL(w, BB_E_READ, "%s %d: its stream could not be read", code(c.first_entry->usage).text,
                               c.first_entry->number);
            else if (!read_ok)
                err = BBI_FAIL(w, BB_E_READ, "%s: its stream could not be read", code(c.type).text);
        }
        const unsigned char pad = 0;
        if (len & 1) wrote = wrote && put(out, &pad, 1);
    }
    bbi_release(placed);
    bbi_release(buffer);
    if (err != BB_OK) return err;
    // Some streams report a failed write only through their error flag.
    if (!wrote || std::fflush(out) != 0 || std::ferror(out)) return BBI_FAIL(w, BB_E_WRITE, "the collection: a write to the output failed");
    return ok(w);
}

