// blorbmap: the check of a collection against the format's rules.
//
// The check walks the stream on its own, without a map, so that it can
// report on files the map refuses: it reads the container header and the
// chunk headers, keeps going past every problem it can step over, and stops
// a walk only where the next chunk header can no longer be found.  Then it
// reads the index and applies the structure rules (R1 to R28), then the
// rules on the optional chunks' layouts (C1 on, check_layouts.cpp), then the
// metadata rules (check_metadata.cpp).  Bodies are skipped by seeking; only
// the index, the hint chunks it looks into and small prefixes are read.

#include "blorbmap.h"
#include "check_internal.h"
#include "internal.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <iterator>
#include <sys/types.h>

namespace bbi_check {

// Size of the read window, which bb_check_collection allocates once. It is also the cap on a
// refill and the largest request read_at serves through the window.
static const size_t window_size = size_t{64} * 1024;
static const size_t first_refill = size_t{4} * 1024;

// Copies up to n bytes at pos into out and returns how many were copied. The request is first cut
// at the file's end, so a short count means the file ends there, while 0 can also mean a failed
// read. A failure sets in.failed, after which each further call returns 0, so callers need not
// tell the cases apart: bb_check_collection looks at the flag once at the end.
size_t read_at(Reader &in, uint64_t pos, void *out, size_t n) {
    if (in.failed || pos >= in.size || n == 0) return 0;
    if (n > in.size - pos) n = static_cast<size_t>(in.size - pos);
    unsigned char *dst = static_cast<unsigned char *>(out);
    // A hit needs the whole request inside the window. The bounds are compared by subtracting from
    // what is left, not by adding to pos, so that a large position cannot wrap around.
    if (pos >= in.window_pos && pos - in.window_pos <= in.window_len &&
        n <= in.window_len - (pos - in.window_pos)) {
        std::memcpy(dst, in.window + (pos - in.window_pos), n);
        return n;
    }
    if (n > window_size) {
        // Too big for the in.window: straight into the caller's block.
        if (!bbi_seek(in.file, pos) || std::fread(dst, 1, n, in.file) != n) {
            in.failed = true;
            return 0;
        }
        return n;
    }
    // A miss just past the in.window (the walk over small chunks, the marker
    // scan) doubles the next in.refill; any other miss starts again small, so
    // that hopping between the prefixes of large chunks reads little.
    const uint64_t window_end = in.window_pos + in.window_len;
    // Starting with an empty window the first refill is 4096 bytes. If the window covers 0 to 4095
    // and the next miss is at 4096, the distance 0 is below the refill, so 8192 bytes are read;
    // further such misses give 16384, 32768 and then stay at 65536.
    if (in.window_len > 0 && pos >= window_end && pos - window_end < in.refill)
        in.refill = in.refill * 2 > window_size ? window_size : in.refill * 2;
    else
        in.refill = first_refill;
    // Requests above window_size were served earlier, so want cannot exceed the window's
    // allocation. Since n was already cut at the file's end, the next cut leaves want at least as
    // large as n and the copy below finds all its bytes.
    size_t want = in.refill > n ? in.refill : n;
    if (want > in.size - pos) want = static_cast<size_t>(in.size - pos);
    // The window is marked empty before fread writes over it: if the read fails, no later hit can
    // be served from half-replaced bytes under the old position.
    in.window_len = 0;
    if (!bbi_seek(in.file, pos) || std::fread(in.window, 1, want, in.file) != want) {
        in.failed = true;
        return 0;
    }
    in.window_pos = pos;
    in.window_len = want;
    std::memcpy(dst, in.window, n);
    return n;
}

// Copies n bytes of text and a zero into the arena; false when memory runs
// out or the arena would pass what a 32-bit offset reaches.
static bool append_text(Vec<char> &arena, const char *text, size_t n, uint32_t *at) {
    // The sum count + n + 1 is tested by subtraction so the test itself cannot wrap. Callers get
    // an offset back, not a pointer, because the arena goes on growing; build_report turns offsets
    // into pointers once no more text is added.
    if (arena.count > UINT32_MAX - 1 - n) return false;
    if (!reserve(arena, arena.count + n + 1)) return false;
    *at = static_cast<uint32_t>(arena.count);
    std::memcpy(arena.data + arena.count, text, n);
    arena.data[arena.count + n] = '\0';
    arena.count += n + 1;
    return true;
}

// Replaces each byte that starts no complete, well-formed UTF-8 sequence
// with '?': a value quoted with a precision (%.80s) or a message cut at the
// buffer's end may have lost the tail of a character.
static void repair_utf8(char *s, size_t n) {
    unsigned char *p = reinterpret_cast<unsigned char *>(s);
    size_t i = 0;
    while (i < n) {
        const size_t len = utf8_length(p + i, n - i);
        if (len == 0) {
            // One byte is swapped for one byte, so the text keeps its length and the arena offsets
            // after it stay right. Only a single byte is skipped, because the next one may start a
            // good character.
            p[i] = '?';
            i++;
        } else {
            i += len;
        }
    }
}

void add_finding(Context &cx, int32_t severity, const char *rule, const Where &where,
                 const char *text, int length, const char *shape) {
    if (cx.out_of_memory) return;
    size_t n = length < 0 ? 0 : static_cast<size_t>(length);
    if (n > 511) n = 511;  // cut at the formatting buffer's end
    Finding f;
    f.severity = static_cast<uint8_t>(severity);
    f.rule = rule;
    f.offset = where.offset;
    f.chunk = where.chunk;
    f.chunk_type = where.chunk >= 0 ? where.chunk_type : 0;
    f.entry = where.entry;
    f.has_resource = where.has_resource;
    f.usage = where.has_resource ? where.usage : 0;
    f.number = where.has_resource ? where.number : 0;
    f.line = where.line;
    f.shape = shape;
    if ((where.field && !append_text(cx.arena, where.field, std::strlen(where.field), &f.field_at)) ||
        !append_text(cx.arena, text, n, &f.message_at) || !push(cx.findings, f)) {
        cx.out_of_memory = true;
        return;
    }
    repair_utf8(cx.arena.data + f.message_at, n);
}

// Places a finding at the header of chunk k. A number outside the table gives a Where with its
// defaults instead of reading past the chunks.
Where at_chunk(const Context &cx, int32_t k) {
    Where w;
    if (k < 0 || static_cast<size_t>(k) >= cx.chunks.count || !cx.chunks.data) return w;
    w.chunk = k;
    w.chunk_type = cx.chunks.data[k].type;
    w.offset = cx.chunks.data[k].start;
    return w;
}

// Returns the lowest chunk number of the type, which is also the first in the file, because walk
// appends chunks in file order; -1 when there is none.
int32_t first_of(const Context &cx, uint32_t type) {
    for (size_t k = 0; k < cx.chunks.count; k++)
        if (cx.chunks.data[k].type == type) return static_cast<int32_t>(k);
    return -1;
}

// Counts the body bytes the file really holds, which can be fewer than the header claims. With a
// length of 100 and 60 bytes left after the 8-byte header, the result is 60. Rules that read a
// body size their reads with this, while rules about the declared size use c.length. k must be a
// valid chunk number; it is not checked.
uint32_t available(const Context &cx, int32_t k) {
    const Chunk &c = cx.chunks.data[k];
    const uint64_t pos = c.start + 8;
    if (pos >= cx.in.size) return 0;
    const uint64_t left = cx.in.size - pos;
    return left < c.length ? static_cast<uint32_t>(left) : c.length;
}

Where at_entry(const Context &cx, int32_t idx_chunk, size_t i) {
    const Entry &e = cx.entries.data[i];
    Where w;
    // Skips the index chunk's 8-byte header and the 4-byte entry count, then i records of 12
    // bytes. With the index at 12, entry 0 stands at 24 and entry 2 at 48.
    w.offset = cx.chunks.data[static_cast<size_t>(idx_chunk)].start + 12 + 12 * static_cast<uint64_t>(i);
    w.entry = static_cast<int32_t>(i);
    w.has_resource = true;
    w.usage = e.usage;
    w.number = e.number;
    // The chunk is filled in only after resolve_entries has matched the entry. An entry that hits
    // no chunk still gets its offset, number and usage.
    if (e.chunk >= 0) {
        w.chunk = e.chunk;
        w.chunk_type = cx.chunks.data[static_cast<size_t>(e.chunk)].type;
    }
    return w;
}

} // namespace bbi_check

using namespace bbi_check;

namespace {

// Short names for the severities, used in the rule calls below. They end up in build_report's
// counts of errors, warnings and notes.
const int32_t E = BB_SEVERITY_ERROR;
const int32_t W = BB_SEVERITY_WARNING;
const int32_t I = BB_SEVERITY_NOTE;

// ---------------------------------------------------------------------------
// What the rules know about chunk types: the format's facts (facts.cpp).

const uint32_t ID_GIF = BB_ID('G', 'I', 'F', ' ');
const uint32_t ID_WAV = BB_ID('W', 'A', 'V', ' ');
const uint32_t ID_MIDI = BB_ID('M', 'I', 'D', 'I');
const uint32_t ID_MP3 = BB_ID('M', 'P', '3', ' ');
const uint32_t ID_ADRI = BB_ID('A', 'D', 'R', 'I');
const uint32_t ID_AIFC = BB_ID('A', 'I', 'F', 'C');

bool is_optional(uint32_t t) { return bbi_optional_type(t); }
bool is_resource_type(uint32_t t) { return bbi_resource_type(t); }
bool is_known_usage(uint32_t u) { return bbi_known_usage(u); }
bool fits_usage(uint32_t usage, uint32_t type) { return bbi_fits_usage(usage, type); }
bool adrift_only(uint32_t t) { return bbi_adrift_type(t); }

// ---------------------------------------------------------------------------
// The walk.

// Walks top-level chunks from pos while they stand before limit.  Returns
// where the walk stopped: limit when the chunks tile the range, anything
// else when it had to give up.
uint64_t walk(Context &cx, uint64_t pos, uint64_t limit) {
    // Each pass either returns or moves pos on by at least the 8 header bytes, so the loop ends
    // even for a run of empty chunks.
    while (pos < limit) {
        if (pos >= cx.in.size) return pos;  // a truncated file: R2 tells
        Where here;
        here.offset = pos;
        unsigned char head[8];
        // This comes before the read, because the bytes after limit may exist in the file without
        // belonging to the FORM. It also keeps limit - pos - 8 below from wrapping.
        if (limit - pos < 8) {
            BBI_FINDING(cx, E, "R3", here,
                       "%u bytes before the end of the FORM are too few for a chunk header",
                       static_cast<unsigned>(limit - pos));
            return pos;
        }
        if (read_at(cx.in, pos, head, 8) < 8) return pos;  // cut by the file's end: R2
        Chunk c{};
        c.type = bbi_be32(head);
        c.length = bbi_be32(head + 4);
        c.start = pos;
        c.refs = 0;
        c.known_refs = 0;
        c.first_ref = -1;
        // The chunk goes into the table before its length is judged. That way the findings can
        // name it by number, and an index entry pointing at an overlong last chunk still resolves.
        if (!push(cx.chunks, c)) {
            cx.out_of_memory = true;
            return pos;
        }
        const int32_t k = static_cast<int32_t>(cx.chunks.count - 1);
        // The break keeps this to one finding for each chunk, however many of its four bytes are
        // unprintable.
        for (int i = 0; i < 4; i++) {
            if (head[i] < 0x20 || head[i] > 0x7E) {
                BBI_FINDING(cx, W, "R5", at_chunk(cx, k),
                       "chunk type %02X %02X %02X %02X is not four printable ASCII bytes",
                       head[0], head[1], head[2], head[3]);
                break;
            }
        }
        // The comparison is made on the room left after the header. With limit 100, pos 80 and
        // length 20, room is 12 and the message says 8 bytes past the end. The next header's place
        // is unknown then, so the walk gives up.
        const uint64_t room = limit - pos - 8;
        if (c.length > room) {
            BBI_FINDING(cx, E, "R3", at_chunk(cx, k),
                   "length %u runs %llu bytes past the end of the FORM at %llu",
                   static_cast<unsigned>(c.length),
                   static_cast<unsigned long long>(c.length - room),
                   static_cast<unsigned long long>(limit));
            return pos;
        }
        pos += 8 + static_cast<uint64_t>(c.length);
        // Chunks start on even offsets, so an odd body is followed by one pad byte that the length
        // does not count. A chunk at 12 with length 5 ends at 25, has its pad there, and the next
        // header is at 26.
        if (c.length & 1) {
            // An odd length that fills the room exactly leaves no place for the pad. The test must
            // precede pos++, which would otherwise carry pos past limit and break the callers'
            // comparison with the FORM's end.
            if (pos >= limit) {
                BBI_FINDING(cx, E, "R4", at_chunk(cx, k),
                       "odd length %u, but the FORM ends before the pad byte",
                       static_cast<unsigned>(c.length));
                return pos;
            }
            unsigned char pad = 0;
            if (read_at(cx.in, pos, &pad, 1) == 1 && pad != 0)
                BBI_FINDING(cx, E, "R4", at_chunk(cx, k), "pad byte after the odd length %u is 0x%02X, not 0",
                       static_cast<unsigned>(c.length), pad);
            pos++;
        }
    }
    return pos;
}

// The number of the chunk whose header stands at start, or -1 (the chunk
// table is in file order, so its starts ascend).
int32_t chunk_at(const Context &cx, uint64_t start) {
    // A lower-bound search: lo ends on the first chunk whose start is not below the wanted one.
    // For starts 12, 100 and 200 and a wanted 100, lo ends at 1 and matches; for 101 it ends at 2,
    // which does not, so the result is -1.
    size_t lo = 0, hi = cx.chunks.count;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (cx.chunks.data[mid].start < start)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < cx.chunks.count && cx.chunks.data[lo].start == start) return static_cast<int32_t>(lo);
    return -1;
}

// The chunk holding the file position pos in its header or body, or -1.
int32_t chunk_around(const Context &cx, uint64_t pos) {
    // An upper-bound search: lo ends just past the last chunk that starts at or before pos, so lo
    // - 1 is the only candidate.
    size_t lo = 0, hi = cx.chunks.count;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (cx.chunks.data[mid].start <= pos)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) return -1;
    const Chunk &c = cx.chunks.data[lo - 1];
    // The pad byte belongs to no chunk here. A chunk at 12 with length 5 holds positions 12 to 24,
    // and 25 gives -1, so R11 says it lands on no chunk.
    if (pos - c.start < 8 + static_cast<uint64_t>(c.length)) return static_cast<int32_t>(lo - 1);
    return -1;
}

// Reads the first index's entries.  Returns false only when memory ran out.
bool read_index(Context &cx, int32_t k) {
    const Chunk &c = cx.chunks.data[static_cast<size_t>(k)];
    const uint32_t have = available(cx, k);
    if (c.length < 4) {
        BBI_FINDING(cx, E, "R9", at_chunk(cx, k), "length %u leaves no room for the entry count",
               static_cast<unsigned>(c.length));
        return true;
    }
    unsigned char head[4];
    // A count cut off by the file's end adds no finding here, since R2 reports the truncation.
    // has_index stays unset, which keeps R16 and R23 from blaming chunks on the strength of an
    // index that could not be read.
    if (have < 4 || read_at(cx.in, data_pos(cx, k), head, 4) < 4) return true;
    const uint32_t count = bbi_be32(head);
    // Worked out in 64 bits: a count near the 32-bit limit times 12 would wrap and could agree
    // with c.length by accident.
    const uint64_t want = 4 + 12 * static_cast<uint64_t>(count);
    if (want != c.length)
        BBI_FINDING(cx, E, "R9", at_chunk(cx, k), "length %u, but %u entries need %llu",
               static_cast<unsigned>(c.length), static_cast<unsigned>(count),
               static_cast<unsigned long long>(want));
    // Entries that fit both the count and the bytes the file holds.
    uint64_t n = (have - 4) / 12;
    // Takes the smaller of the two, so a wild count cannot cause a huge reservation. With a count
    // of 10 but only 64 body bytes in the file, (64 - 4) / 12 leaves 5 entries to read.
    if (n > count) n = count;
    // The room for all n entries is taken here, which is why the result of push in the loop is not
    // looked at.
    if (!reserve(cx.entries, static_cast<size_t>(n))) return false;
    for (uint64_t i = 0; i < n; i++) {
        unsigned char rec[12];
        if (read_at(cx.in, data_pos(cx, k) + 4 + 12 * i, rec, 12) < 12) break;
        Entry e{};
        e.usage = bbi_be32(rec);
        e.number = static_cast<int32_t>(bbi_be32(rec + 4));
        e.start = bbi_be32(rec + 8);
        e.chunk = -1;
        push(cx.entries, e);
    }
    // Set even when the count and length disagreed, because the entries that were read can still
    // be used by the later rules.
    cx.has_index = true;
    return true;
}

// Links each entry to the chunk whose header it names, and counts the links back on the chunks.
// The counters are cleared first because check_container calls this again after the walk has been
// extended; without that, the first round's references would be counted twice.
void resolve_entries(Context &cx) {
    for (size_t i = 0; i < cx.chunks.count; i++) {
        cx.chunks.data[i].refs = 0;
        cx.chunks.data[i].known_refs = 0;
        cx.chunks.data[i].first_ref = -1;
    }
    for (size_t i = 0; i < cx.entries.count; i++) {
        Entry &e = cx.entries.data[i];
        e.chunk = chunk_at(cx, e.start);
        if (e.chunk >= 0) {
            Chunk &c = cx.chunks.data[static_cast<size_t>(e.chunk)];
            // The old count is tested, so first_ref keeps the lowest entry number that names the
            // chunk. The entry and signature rules use it to report something about a shared chunk
            // only once.
            if (c.refs++ == 0) c.first_ref = static_cast<int32_t>(i);
            // Counted apart from refs because R17 judges a type only for known usages. A chunk of
            // unknown type named solely under an unknown usage must still get its R6 note.
            if (is_known_usage(e.usage)) c.known_refs++;
        }
    }
}

// The primary executable: the Exec entry numbered 0, else the first one.
void find_exec(Context &cx) {
    cx.exec_chunk = -1;
    cx.exec_type = 0;
    int32_t first = -1;
    for (size_t i = 0; i < cx.entries.count; i++) {
        const Entry &e = cx.entries.data[i];
        // Entries that resolve to no chunk are passed over, so exec_chunk and exec_type are either
        // both set or left at -1 and 0. Later rules can test just one of them.
        if (e.usage != BB_ID_Exec || e.chunk < 0) continue;
        if (first < 0) first = e.chunk;
        if (e.number == 0) {
            first = e.chunk;
            break;
        }
    }
    if (first >= 0) {
        cx.exec_chunk = first;
        cx.exec_type = cx.chunks.data[static_cast<size_t>(first)].type;
    }
}

// A "SONG" takes its samples from other sounds, named "SND<n>" in its
// sample name fields (laid out as in a 31-sample module: a 20-byte title,
// then 30-byte sample records starting with a 22-byte name); each must be
// an AIFF sound.
void check_song_samples(Context &cx, int32_t k, const Where &w) {
    unsigned char head[20 + 31 * 30];
    const uint32_t have = available(cx, k);
    const size_t got = read_at(cx.in, data_pos(cx, k), head, have < sizeof head ? have : sizeof head);
    // Only sample records that were read in full are looked at. Record s ends at 20 + 30 * (s +
    // 1), so 31 records need all 950 bytes and a body of 100 bytes gives two, ending at 50 and 80.
    for (size_t s = 0; s < 31 && 20 + 30 * (s + 1) <= got; s++) {
        const unsigned char *name = head + 20 + 30 * s;
        if (std::memcmp(name, "SND", 3) != 0) continue;
        int64_t number = 0;
        size_t i = 3;
        // The loop stops once the number reaches INT32_MAX, which keeps the 64-bit value far from
        // overflow. A name such as "SND12" gives 12, and what follows the digits is ignored.
        while (i < 22 && name[i] >= '0' && name[i] <= '9' && number < INT32_MAX)
            number = number * 10 + (name[i++] - '0');
        if (i == 3 || number > INT32_MAX) continue;
        int32_t chunk = -1;
        // There is no break, so of several resolved entries with the same sound number the last
        // one is used.
        for (size_t e = 0; e < cx.entries.count; e++)
            if (cx.entries.data[e].usage == BB_ID_Snd && cx.entries.data[e].number == number && cx.entries.data[e].chunk >= 0)
                chunk = cx.entries.data[e].chunk;
        unsigned char form_type[4] = {0, 0, 0, 0};
        const bool aiff = chunk >= 0 && cx.chunks.data[static_cast<size_t>(chunk)].type == BB_ID_FORM &&
                          available(cx, chunk) >= 4 &&
                          read_at(cx.in, data_pos(cx, chunk), form_type, 4) == 4 &&
                          bbi_be32(form_type) == BB_ID_AIFF;
        if (!aiff)
            BBI_FINDING(cx, E, "R17", w, "song sample %zu is sound %lld, %s", s + 1, static_cast<long long>(number),
                   chunk < 0 ? "which the index does not hold" : "which is no AIFF sound");
    }
}

// ---------------------------------------------------------------------------
// Index rules: R10 to R20.

void check_entries(Context &cx, int32_t idx) {
    uint64_t previous_start = 0;
    bool have_previous = false;
    size_t exec_entries = 0, exec_zero = 0;
    for (size_t i = 0; i < cx.entries.count; i++) {
        const Entry &e = cx.entries.data[i];
        const Where w = at_entry(cx, idx, i);
        const Code usage = code(e.usage);
        if (!is_known_usage(e.usage))
            BBI_FINDING(cx, W, "R10", w, "usage '%s' is none of 'Pict', 'Snd ', 'Data' and 'Exec'",
                   usage.text);
        if (e.usage == BB_ID_Exec) {
            exec_entries++;
            if (e.number == 0) exec_zero++;
        }
        if (e.chunk < 0) {
            const int32_t around = chunk_around(cx, e.start);
            if (around >= 0)
                BBI_FINDING(cx, E, "R11", w, "start %u lies inside chunk %d ('%s' at %llu), not on its header",
                       static_cast<unsigned>(e.start), around,
                       code(cx.chunks.data[static_cast<size_t>(around)].type).text,
                       static_cast<unsigned long long>(cx.chunks.data[static_cast<size_t>(around)].start));
            else
                BBI_FINDING(cx, E, "R11", w, "start %u lands on no chunk", static_cast<unsigned>(e.start));
            continue;
        }
        const Chunk &c = cx.chunks.data[static_cast<size_t>(e.chunk)];
        const Code type = code(c.type);
        if (have_previous && e.start < previous_start)
            BBI_FINDING(cx, W, "R14", w, "comes after an entry for a later chunk (at %llu)",
                   static_cast<unsigned long long>(previous_start));
        previous_start = e.start;
        have_previous = true;
        if (c.refs > 1 && c.first_ref != static_cast<int32_t>(i)) {
            // "shares chunk %d with entry %d", made without printf: an index
            // may name one chunk a million times.
            char m[64];
            size_t n = 0;
            auto put = [&](const char *s) {
                const size_t k = std::strlen(s);
                std::memcpy(m + n, s, k + 1);  // with its zero byte, which the next piece overwrites
                n += k;
            };
            auto num = [&](int32_t v) { n = static_cast<size_t>(std::to_chars(m + n, m + sizeof m, v).ptr - m); };
            put("shares chunk ");
            num(e.chunk);
            put(" with entry ");
            num(c.first_ref);
            add_finding(cx, I, "R15", w, m, static_cast<int>(n), "shares chunk %d with entry %d");
        }

        if (c.type == BB_ID_RIdx || is_optional(c.type)) {
            BBI_FINDING(cx, E, "R13", w, "names a '%s' chunk, which is no resource", type.text);
            continue;
        }
        if (is_known_usage(e.usage)) {
            if (e.usage == BB_ID_Data && c.type == BB_ID_FORM) {
                BBI_FINDING(cx, I, "R17", w, "a nested FORM as data: read together with its 8-byte header");
            } else if (adrift_only(c.type) && fits_usage(e.usage, c.type)) {
                // The type fits only the ADRIFT profile: R27 judges it.
            } else if (c.type == BB_ID_SONG && e.usage == BB_ID_Snd) {
                BBI_FINDING(cx, W, "R17", w, "'SONG' sounds are deprecated");
                if (c.first_ref == static_cast<int32_t>(i)) check_song_samples(cx, e.chunk, w);
            } else if (!fits_usage(e.usage, c.type)) {
                if (is_resource_type(c.type))
                    BBI_FINDING(cx, E, "R17", w, "a '%s' chunk cannot hold a '%s' resource", type.text,
                           usage.text);
                else
                    BBI_FINDING(cx, W, "R17", w, "chunk type '%s' is not one the format names for '%s'",
                           type.text, usage.text);
            }
        }
        if (e.usage == BB_ID_Snd && c.type == BB_ID_FORM && available(cx, e.chunk) >= 4) {
            unsigned char form_type[4];
            if (read_at(cx.in, data_pos(cx, e.chunk), form_type, 4) == 4) {
                const uint32_t ft = bbi_be32(form_type);
                if (ft == ID_AIFC)
                    BBI_FINDING(cx, I, "R18", w, "form type 'AIFC' (compressed AIFF), which the format does not list");
                else if (ft != BB_ID_AIFF)
                    BBI_FINDING(cx, W, "R18", w, "a sound in a nested FORM of type '%s', not 'AIFF'",
                           code(ft).text);
            }
        } else if (e.usage == BB_ID_Snd && c.type == BB_ID_FORM && c.length < 4) {
            BBI_FINDING(cx, W, "R18", w, "a sound in a nested FORM too short to hold a form type");
        }
    }

    // Executables: number 0, at most one (with several, 0 is the primary).
    for (size_t i = 0; i < cx.entries.count; i++) {
        const Entry &e = cx.entries.data[i];
        if (e.usage != BB_ID_Exec) continue;
        if (exec_entries == 1 && e.number != 0)
            BBI_FINDING(cx, E, "R19", at_entry(cx, idx, i), "the executable is numbered %d, not 0", e.number);
        else if (exec_entries > 1 && exec_zero == 0 && e.number != 0) {
            BBI_FINDING(cx, E, "R19", at_entry(cx, idx, i),
                   "no executable is numbered 0, so none is the primary one");
            break;
        }
    }
    if (exec_entries > 1) {
        size_t seen = 0;
        for (size_t i = 0; i < cx.entries.count; i++) {
            if (cx.entries.data[i].usage != BB_ID_Exec || seen++ == 0) continue;
            BBI_FINDING(cx, W, "R20", at_entry(cx, idx, i), "a second executable (%zu in all)", exec_entries);
        }
    }
}

// R12: a (usage, number) pair once only.  Sorted copies of the entry
// numbers; a later duplicate is reported at its own entry.
bool check_duplicates(Context &cx, int32_t idx) {
    const size_t n = cx.entries.count;
    if (n < 2) return true;
    // The entries stay where they are and only their numbers are sorted: at_entry and first_ref
    // both depend on an entry's place in the index.
    size_t *order = static_cast<size_t *>(bbi_alloc(n * sizeof(size_t)));
    if (!order) return false;
    for (size_t i = 0; i < n; i++) order[i] = i;
    const Entry *entries = cx.entries.data;
    auto before = [entries](size_t a, size_t b) {
        if (entries[a].usage != entries[b].usage) return entries[a].usage < entries[b].usage;
        if (entries[a].number != entries[b].number) return entries[a].number < entries[b].number;
        // Equal pairs are ordered by entry number, so each run starts with the earliest entry, and
        // std::sort, which is not stable, still gives one fixed result.
        return a < b;
    };
    // An index is mostly written in order already: then the order stands.
    if (!std::is_sorted(order, order + n, before)) std::sort(order, order + n, before);
    size_t run_start = 0;  // the first entry of the current run: the one that stands
    for (size_t k = 1; k < n; k++) {
        const Entry &a = entries[order[k - 1]];
        const Entry &b = entries[order[k]];
        // Later members of a run are compared with their neighbour but reported against its first
        // entry. If entries 3, 7 and 9 agree, both 7 and 9 are said to repeat entry 3.
        if (a.usage == b.usage && a.number == b.number)
            BBI_FINDING(cx, E, "R12", at_entry(cx, idx, order[k]), "the same usage and number as entry %zu",
                   order[run_start]);
        else
            run_start = k;
    }
    bbi_release(order);
    return true;
}

// ---------------------------------------------------------------------------
// Content signatures: R26.

// The content reader's reading of the signature (bbi_judge_signature),
// worded for each type; a "Rect" promises no signature, only its 8 bytes.
void check_signature(Context &cx, int32_t k, const Where &w) {
    const Chunk &c = cx.chunks.data[static_cast<size_t>(k)];
    if (c.type == BB_ID_Rect) {
        if (c.length != 8)
            BBI_FINDING(cx, W, "R26", w, "a 'Rect' of %u bytes, not 8 (width and height)",
                   static_cast<unsigned>(c.length));
        return;
    }
    unsigned char p[1084];
    const uint32_t need = bbi_signature_need(c.type);
    const uint32_t have_total = available(cx, k);
    const uint32_t want = have_total < need ? have_total : need;
    // The number of bytes is held to three bounds: what the file has, what the judge asks for, and
    // the size of p. The judge is then given both the bytes read and the declared length, so it
    // can tell a short read from a short chunk.
    const size_t have = read_at(cx.in, data_pos(cx, k), p, want < sizeof p ? want : sizeof p);
    const bbi_signature sig = bbi_judge_signature(c.type, p, static_cast<uint32_t>(have), c.length);
    if (sig.verdict == BB_SIGNATURE_NONE) return;
    const bool mismatch = sig.verdict == BB_SIGNATURE_MISMATCH;
    switch (c.type) {
    case BB_ID_PNG:
        if (mismatch) BBI_FINDING(cx, W, "R26", w, "a 'PNG ' chunk that does not start with the PNG signature");
        break;
    case BB_ID_JPEG:
        // The mismatch is tested before the detail, so a chunk with the wrong signature gets the
        // warning and not the milder note as well.
        if (mismatch)
            BBI_FINDING(cx, W, "R26", w, "a 'JPEG' chunk that does not start with FF D8 FF");
        else if (sig.detail == BBI_SIGNATURE_NOT_JFIF)
            BBI_FINDING(cx, I, "R26", w, "a JPEG without the JFIF header (Exif or plain)");
        break;
    case ID_GIF:
        if (mismatch) BBI_FINDING(cx, W, "R26", w, "a 'GIF ' chunk that starts with neither GIF87a nor GIF89a");
        break;
    case BB_ID_OGGV:
        if (mismatch && sig.detail == BBI_SIGNATURE_NOT_VORBIS)
            BBI_FINDING(cx, W, "R26", w, "an Ogg stream whose first packet is not a Vorbis header");
        else if (mismatch)
            BBI_FINDING(cx, W, "R26", w, "an 'OGGV' chunk that does not start with an Ogg page (OggS, version 0)");
        break;
    case BB_ID_MOD:
        if (sig.detail == BBI_SIGNATURE_UNTAGGED_MODULE)
            BBI_FINDING(cx, I, "R26", w,
                   "a 'MOD ' chunk with no tracker signature: a 15-sample module, or no module");
        break;
    case ID_WAV:
        if (mismatch) BBI_FINDING(cx, W, "R26", w, "a 'WAV ' chunk that is no RIFF WAVE file");
        break;
    case ID_MIDI:
        if (mismatch) BBI_FINDING(cx, W, "R26", w, "a 'MIDI' chunk that does not start with MThd");
        break;
    case ID_MP3:
        if (mismatch) BBI_FINDING(cx, W, "R26", w, "an 'MP3 ' chunk that starts with neither ID3 nor an MPEG frame");
        break;
    case BB_ID_ZCOD:
        // An empty chunk has no first byte, so -1 is printed instead of reading p[0], which was
        // not filled.
        if (mismatch)
            BBI_FINDING(cx, W, "R26", w, "a 'ZCOD' chunk whose first byte (%d) is no Z-machine version (1-8)",
                   have ? p[0] : -1);
        else if (sig.detail == BBI_SIGNATURE_SHORT_ZCODE)
            BBI_FINDING(cx, W, "R26", w, "a 'ZCOD' chunk of %u bytes, shorter than the 64-byte header",
                   static_cast<unsigned>(c.length));
        break;
    case BB_ID_GLUL:
        if (mismatch) BBI_FINDING(cx, W, "R26", w, "a 'GLUL' chunk that does not start with \"Glul\"");
        break;
    default: break;
    }
}

// ---------------------------------------------------------------------------
// Chunk rules: R6, R16, R22 to R25, R27.

// The Z-machine version of the executable, or 0.
int zcode_version(Context &cx) {
    // The type test comes first because exec_chunk is -1 when no executable was found, and
    // available does not check its argument; exec_type is 0 in that case.
    if (cx.exec_type != BB_ID_ZCOD || available(cx, cx.exec_chunk) < 1) return 0;
    unsigned char v = 0;
    if (read_at(cx.in, data_pos(cx, cx.exec_chunk), &v, 1) < 1) return 0;
    return v;
}

// Compares the 'IFhd' chunk with the header of the story it claims to describe. For other story
// types than Z-code and Glulx nothing is compared. check_chunks calls it once the executable is
// known to resolve to a chunk.
void check_story_header(Context &cx, int32_t k) {
    const Where w = at_chunk(cx, k);
    const Chunk &h = cx.chunks.data[static_cast<size_t>(k)];
    unsigned char ifhd[128];
    const uint32_t have = available(cx, k);
    const size_t got = read_at(cx.in, data_pos(cx, k), ifhd, have < 128 ? have : 128);
    if (cx.exec_type == BB_ID_ZCOD) {
        // Release (2 bytes), serial (6) and checksum (2) make the 10. This looks at the declared
        // length; a chunk that is long enough but cut by the file's end returns silently further
        // down.
        if (h.length < 10) {
            BBI_FINDING(cx, E, "R25", w, "%u bytes cannot hold the release, serial and checksum of the story",
                   static_cast<unsigned>(h.length));
            return;
        }
        unsigned char z[64];
        const uint32_t zhave = available(cx, cx.exec_chunk);
        const size_t zgot = read_at(cx.in, data_pos(cx, cx.exec_chunk), z, zhave < 64 ? zhave : 64);
        // 0x1E is the end of the story's checksum, the two bytes at 0x1C. With less than that
        // read, the comparisons would use bytes of z that were not filled.
        if (got < 10 || zgot < 0x1E) return;
        const unsigned release = bbi_be16(ifhd), zrelease = bbi_be16(z + 2);
        const unsigned checksum = bbi_be16(ifhd + 8), zchecksum = bbi_be16(z + 0x1C);
        if (release != zrelease)
            BBI_FINDING(cx, E, "R25", w, "release %u, but the story's header says %u", release, zrelease);
        // The raw bytes are compared, and '?' is put in for display only. Two serials can
        // therefore be reported as different and still look alike in the message.
        if (std::memcmp(ifhd + 2, z + 0x12, 6) != 0) {
            char mine[7], story[7];
            for (int i = 0; i < 6; i++) {
                const unsigned char a = ifhd[2 + i], b = z[0x12 + i];
                mine[i] = (a >= 0x20 && a <= 0x7E) ? static_cast<char>(a) : '?';
                story[i] = (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '?';
            }
            mine[6] = story[6] = '\0';
            BBI_FINDING(cx, E, "R25", w, "serial \"%s\" differs from the story's \"%s\"", mine, story);
        }
        if (checksum != zchecksum)
            BBI_FINDING(cx, E, "R25", w, "checksum %04x, but the story's header says %04x", checksum, zchecksum);
        // The initial PC follows the checksum in bytes 10 to 12. A header of just 10 bytes is
        // accepted, so these are judged only when all three were read.
        if (got >= 13 && (ifhd[10] | ifhd[11] | ifhd[12]) != 0)
            BBI_FINDING(cx, W, "R25", w, "the initial PC bytes are %02X %02X %02X, not zero", ifhd[10],
                   ifhd[11], ifhd[12]);
    } else if (cx.exec_type == BB_ID_GLUL) {
        unsigned char g[128];
        const uint32_t ghave = available(cx, cx.exec_chunk);
        const size_t ggot = read_at(cx.in, data_pos(cx, cx.exec_chunk), g, ghave < 128 ? ghave : 128);
        // The three cases exclude each other: a wrong length is reported alone, a chunk cut by the
        // file's end gives nothing, and a story shorter than 128 bytes counts as different.
        // Testing ggot before memcmp keeps unfilled bytes of g out of the comparison.
        if (h.length != 128)
            BBI_FINDING(cx, E, "R25", w, "%u bytes, but a Glulx story header is the first 128 bytes of the story",
                   static_cast<unsigned>(h.length));
        else if (got == 128 && (ggot < 128 || std::memcmp(ifhd, g, 128) != 0))
            BBI_FINDING(cx, E, "R25", w, "differs from the first 128 bytes of the Glulx story");
    }
}

// The same range as the R5 test in walk. The two must agree, or a type could get both R5 and R6,
// or neither.
bool printable(uint32_t type) {
    for (int i = 0; i < 4; i++) {
        const unsigned char c = static_cast<unsigned char>(type >> (24 - 8 * i));
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

void check_chunks(Context &cx) {
    const int zversion = zcode_version(cx);
    // The first chunk of each optional type, found in one pass.
    int32_t first_optional[BBI_OPTIONAL_TYPES];
    for (size_t t = 0; t < BBI_OPTIONAL_TYPES; t++) first_optional[t] = -1;
    for (size_t i = 0; i < cx.chunks.count; i++) {
        const int32_t slot = bbi_optional_slot(cx.chunks.data[i].type);
        if (slot >= 0 && first_optional[slot] < 0) first_optional[slot] = static_cast<int32_t>(i);
    }
    const int32_t index_chunk = first_of(cx, BB_ID_RIdx);
    int32_t last_ifhd = -1;
    for (size_t i = 0; i < cx.chunks.count; i++)
        if (cx.chunks.data[i].type == BB_ID_IFhd) last_ifhd = static_cast<int32_t>(i);
    bool has_pict = false;
    for (size_t i = 0; i < cx.entries.count; i++)
        if (cx.entries.data[i].usage == BB_ID_Pict) has_pict = true;

    for (size_t i = 0; i < cx.chunks.count; i++) {
        const int32_t k = static_cast<int32_t>(i);
        const Chunk &c = cx.chunks.data[i];
        const Where w = at_chunk(cx, k);
        const Code type = code(c.type);
        const bool optional = is_optional(c.type);
        // An unknown type is noted once: not again when R5 found it
        // unprintable, nor when an index entry names it (R17 judges that).
        if (!optional && c.type != BB_ID_RIdx && !is_resource_type(c.type) && printable(c.type) &&
            c.known_refs == 0)
            BBI_FINDING(cx, I, "R6", w, "chunk type '%s' is unknown: readers skip it", type.text);
        if (cx.has_index && is_resource_type(c.type) && c.refs == 0)
            BBI_FINDING(cx, W, "R16", w, "a '%s' chunk that no index entry names", type.text);
        if (c.refs > 0 && is_resource_type(c.type))
            check_signature(cx, k, at_entry(cx, index_chunk, static_cast<size_t>(c.first_ref)));
        const int32_t slot = bbi_optional_slot(c.type);
        const int32_t first = slot >= 0 ? first_optional[slot] : -1;
        if (bbi_once_type(c.type)) {
            if (first != k) {
                if (c.type == BB_ID_Fspc)
                    BBI_FINDING(cx, E, "R22", w, "a second 'Fspc' (the first is chunk %d)", first);
                else
                    BBI_FINDING(cx, W, "R22", w, "a second '%s' (the first is chunk %d)", type.text, first);
            }
        }
        if (c.type == BB_ID_Plte && cx.has_index && !has_pict)
            BBI_FINDING(cx, W, "R23", w, "a palette, but the collection has no pictures");
        if (c.type == BB_ID_Loop && cx.exec_type == BB_ID_ZCOD && zversion != 3)
            BBI_FINDING(cx, W, "R23", w, "sound repeats apply only to a version 3 story; this one is version %d",
                   zversion);
        else if (c.type == BB_ID_Loop && cx.exec_type != 0 && cx.exec_type != BB_ID_ZCOD)
            BBI_FINDING(cx, W, "R23", w, "sound repeats apply only to a version 3 Z-code story; this one is '%s'",
                   code(cx.exec_type).text);
        if ((c.type == BB_ID_RelN || c.type == BB_ID_Reso || c.type == BB_ID_APal ||
             c.type == BB_ID_Loop) &&
            cx.exec_type != 0 && cx.exec_type != BB_ID_ZCOD)
            BBI_FINDING(cx, I, "R24", w, "'%s' only means something to Z-code; the story is '%s'", type.text,
                   code(cx.exec_type).text);
        // Of several story headers the last is the one readers keep (R22
        // reports the others), so it is the one compared with the story.
        if (c.type == BB_ID_IFhd && k == last_ifhd && cx.exec_chunk >= 0)
            check_story_header(cx, k);
        if (adrift_only(c.type) && cx.exec_type != ID_ADRI)
            BBI_FINDING(cx, W, "R27", w, "'%s' belongs to the ADRIFT profile, but the story is %s%s%s", type.text,
                   cx.exec_type ? "'" : "", cx.exec_type ? code(cx.exec_type).text : "absent",
                   cx.exec_type ? "'" : "");
    }
}

// ---------------------------------------------------------------------------
// R28: the suffix of the file name.

bool ends_with(const char *name, const char *suffix) {
    const size_t n = std::strlen(name), s = std::strlen(suffix);
    if (s > n) return false;
    for (size_t i = 0; i < s; i++) {
        // Only the name is turned to lower case, so the suffix must be passed in lower case.
        // "GAME.ZBLORB" matches ".zblorb". The folding covers A to Z and does not depend on the
        // locale.
        char c = name[n - s + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

void check_suffix(Context &cx, const char *file_name) {
    // The directory is cut off before the last dot is looked for; otherwise "my.games/story" would
    // seem to have the suffix ".games/story".
    const char *base = std::strrchr(file_name, '/');
    base = base ? base + 1 : file_name;
    const char *dot = std::strrchr(base, '.');
    const Where w;
    // ".blorb" fits any collection, whatever its story. The special suffixes below are accepted
    // only together with their own story type, so ".zblorb" on a Glulx story is noted.
    if (ends_with(base, ".blorb")) return;
    const uint32_t t = cx.exec_type;
    if ((t == BB_ID_ZCOD && ends_with(base, ".zblorb")) || (t == BB_ID_GLUL && ends_with(base, ".gblorb")) ||
        (t == ID_ADRI && ends_with(base, ".adriftblorb")))
        return;
    const char *wanted = t == BB_ID_ZCOD ? ".zblorb" : t == BB_ID_GLUL ? ".gblorb"
                         : t == ID_ADRI ? ".adriftblorb" : ".blorb";
    // Each suffix matched here begins with a dot, so dot is not null when the message prints it.
    // The branch for a name without a dot can therefore come last.
    if (ends_with(base, ".blb") || (t == BB_ID_ZCOD && ends_with(base, ".zlb")) ||
        (t == BB_ID_GLUL && ends_with(base, ".glb")))
        BBI_FINDING(cx, I, "R28", w, "the 3-character suffix %s is deprecated: %s fits", dot, wanted);
    else if (dot)
        BBI_FINDING(cx, I, "R28", w, "the suffix %s does not fit %s%s%s: %s does", dot,
               t ? "a '" : "a collection without a story", t ? code(t).text : "", t ? "' story" : "",
               wanted);
    else
        BBI_FINDING(cx, I, "R28", w, "the file name has no suffix: %s fits", wanted);
}

// ---------------------------------------------------------------------------
// The whole check.

void check_container(Context &cx, const char *file_name) {
    Where file;
    unsigned char head[12];
    const size_t got = read_at(cx.in, 0, head, 12);
    if (got < 12) {
        BBI_FINDING(cx, E, "R1", file, "%zu bytes: too short for the 12-byte container header", got);
        return;
    }
    const uint32_t form = bbi_be32(head), length = bbi_be32(head + 4), kind = bbi_be32(head + 8);
    if (form != BB_ID_FORM || kind != BB_ID_IFRS) {
        BBI_FINDING(cx, E, "R1", file, "starts '%s' ... '%s', not 'FORM' ... 'IFRS'", code(form).text,
               code(kind).text);
        // Not IFF at all: nothing else can be read.
        if (form != BB_ID_FORM) return;
    }
    // Widened before the addition, because a length near the 32-bit limit plus 8 would wrap to a
    // small number. The walk begins at 12, after the 'FORM' tag, the length and the 'IFRS' type.
    const uint64_t form_end = 8 + static_cast<uint64_t>(length);
    const uint64_t stopped = walk(cx, 12, form_end);
    if (cx.out_of_memory) return;

    // The index, from the first "RIdx"; R7 and R8.
    const int32_t idx = first_of(cx, BB_ID_RIdx);
    if (idx < 0) {
        // No index at all: the first chunk is not one either (R7), and
        // there is not exactly one (R8).  Both stand at offset 12, R7 first.
        Where w;
        w.offset = 12;
        if (cx.chunks.count > 0 && cx.chunks.data[0].start == 12)
            BBI_FINDING(cx, E, "R7", at_chunk(cx, 0), "the first chunk is '%s', not a resource index",
                        code(cx.chunks.data[0].type).text);
        else
            BBI_FINDING(cx, E, "R7", w, "no chunk at offset 12, where the resource index belongs");
        BBI_FINDING(cx, E, "R8", w, "the collection has no resource index ('RIdx')");
    } else {
        // An index that is not in first place gets its R7 but is still read, so the entry rules
        // can report on it too.
        if (idx != 0 || !cx.chunks.data || cx.chunks.data[0].start != 12)
            BBI_FINDING(cx, E, "R7", at_chunk(cx, idx), "the resource index is chunk %d, not the first chunk", idx);
        if (!read_index(cx, idx)) {
            cx.out_of_memory = true;
            return;
        }
        // Later indexes are only reported. The entries come from the first one alone.
        for (size_t k = static_cast<size_t>(idx) + 1; k < cx.chunks.count; k++)
            if (cx.chunks.data[k].type == BB_ID_RIdx)
                BBI_FINDING(cx, E, "R8", at_chunk(cx, static_cast<int32_t>(k)), "a second resource index (the first is chunk %d)",
                       idx);
    }
    // Called without an index as well: there are no entries then, and find_exec leaves exec_chunk
    // at -1 and exec_type at 0 for the rules that follow.
    resolve_entries(cx);
    find_exec(cx);

    // An ADRIFT collection's FORM length is often too short: its chunks go
    // on to the end of the file, and the walk follows them there.
    bool adrift_tail = false;
    // An executable past the FORM's end is in no chunk yet, so find_exec cannot have seen it; its
    // type is read straight from the file. With a FORM length of 1000 and an 'Exec' start of 1008,
    // the four bytes at 1008 are compared with 'ADRI'. A walk that gave up early is not extended.
    if (cx.exec_type != ID_ADRI && cx.in.size > form_end && stopped == form_end) {
        for (size_t i = 0; i < cx.entries.count; i++) {
            unsigned char t[4];
            if (cx.entries.data[i].usage == BB_ID_Exec && cx.entries.data[i].chunk < 0 &&
                cx.entries.data[i].start >= form_end && read_at(cx.in, cx.entries.data[i].start, t, 4) == 4 &&
                bbi_be32(t) == ID_ADRI)
                adrift_tail = true;
        }
    }
    if ((cx.exec_type == ID_ADRI || adrift_tail) && cx.in.size > form_end && stopped == form_end) {
        walk(cx, form_end, cx.in.size);
        // The new chunks can give entries a target they lacked and so change the primary
        // executable, which is why both steps are repeated. The table stays ascending, as the
        // second walk starts where the first ended.
        resolve_entries(cx);
        find_exec(cx);
    }
    const bool adrift = cx.exec_type == ID_ADRI;
    // This has to wait until the executable is known, since its type decides the severity and the
    // wording. Being reported late does no harm to the order: build_report sorts by offset.
    if (form_end > cx.in.size)
        BBI_FINDING(cx, adrift ? W : E, "R2", file, "the FORM length says %llu bytes, but the file has only %llu%s",
               static_cast<unsigned long long>(form_end), static_cast<unsigned long long>(cx.in.size),
               adrift ? " (ADRIFT profile)" : ": truncated");
    else if (form_end < cx.in.size)
        BBI_FINDING(cx, W, "R2", file, "%llu bytes after the end of the FORM at %llu%s",
               static_cast<unsigned long long>(cx.in.size - form_end),
               static_cast<unsigned long long>(form_end),
               adrift ? " (ADRIFT profile: the FORM length covers too little)" : "");
    if (cx.out_of_memory) return;

    if (idx >= 0) {
        check_entries(cx, idx);
        if (!check_duplicates(cx, idx)) {
            cx.out_of_memory = true;
            return;
        }
        // Goes by usage, unlike exec_type: an 'Exec' entry with a bad start has its R11 already
        // and does not make the file count as resource-only.
        bool has_exec = false;
        for (size_t i = 0; i < cx.entries.count; i++)
            if (cx.entries.data[i].usage == BB_ID_Exec) has_exec = true;
        if (!has_exec)
            BBI_FINDING(cx, I, "R21", file, "no executable: a resource-only file, used beside a separate story file");
    }
    check_chunks(cx);
    check_layouts(cx);
    check_metadata(cx);
    if (file_name) check_suffix(cx, file_name);
}

// A message's shape from its printf template: each conversion (a number,
// a name, a quoted text) as one "\u2026", a run of them as one, "%%" as "%".
// Writes into out when it is given; returns the length either way.
size_t shape_text(const char *format, char *out) {
    static const char kGap[] = "\xE2\x80\xA6";  // U+2026, three bytes
    size_t n = 0;
    bool gap = false;  // the last thing written was a gap
    for (const char *p = format; *p;) {
        if (*p != '%' || p[1] == '%') {
            if (out) out[n] = *p;
            n++;
            p += *p == '%' ? 2 : 1;
            gap = false;
            continue;
        }
        p++;
        while (*p && std::strchr("-+ #0", *p)) p++;
        while (*p && (*p == '*' || (*p >= '0' && *p <= '9'))) p++;
        if (*p == '.') {
            p++;
            while (*p && (*p == '*' || (*p >= '0' && *p <= '9'))) p++;
        }
        while (*p && std::strchr("hlLqjzt", *p)) p++;
        if (*p) p++;  // the conversion itself
        if (!gap) {
            if (out) std::copy_n(kGap, 3, out + n);
            n += 3;
        }
        gap = true;
    }
    return n;
}

// What stands in front of the report in its block: the arena that holds
// the findings' texts, handed over from the check, and the block of their
// shapes' texts, both released with it; each finding's shape.
struct ReportHead {
    char *texts;
    char *shape_texts;
    const char **shapes;  // count of them, in the block after the findings
};
// Rounds the head's size up to a multiple of the report's alignment, so the report behind it is
// aligned too. With an 8-byte pointer and an alignment of 8, (8 + 7) / 8 * 8 gives 8.
// bb_free_check_report steps back by the same amount.
const size_t kHeadSize =
    (sizeof(ReportHead) + alignof(bb_check_report) - 1) / alignof(bb_check_report) * alignof(bb_check_report);

// One block holds the report and its findings; the texts stay in the
// check's arena, which the block takes over.
bb_error_code build_report(Context &cx, bb_check_report **out) {
    const size_t n = cx.findings.count;
    const Finding *f = cx.findings.data;
    // The findings arrive in a few runs, each in file order: sort small
    // keys (position, then arrival), and only when they are out of order.
    struct Key {
        uint64_t offset;
        size_t serial;
    };
    Key *order = static_cast<Key *>(bbi_alloc(2 * n * sizeof(Key)));
    if (!order) return BB_E_NOMEM;
    for (size_t i = 0; i < n; i++) order[i] = Key{f[i].offset, i};
    auto before = [](const Key &a, const Key &b) {
        return a.offset != b.offset ? a.offset < b.offset : a.serial < b.serial;
    };
    // Merge neighbouring runs until one is left: a few passes for a few runs.
    Key *from = order, *to = order + n;
    while (!std::is_sorted(from, from + n, before)) {
        size_t out_at = 0, i = 0;
        while (i < n) {
            const size_t mid = static_cast<size_t>(std::is_sorted_until(from + i, from + n, before) - from);
            const size_t end =
                mid < n ? static_cast<size_t>(std::is_sorted_until(from + mid, from + n, before) - from) : n;
            std::merge(from + i, from + mid, from + mid, from + end, to + out_at, before);
            out_at += end - i;
            i = end;
        }
        std::swap(from, to);
    }
    // The templates, each once (a few hundred at most, however many
    // findings), and their shapes' texts one after the other.
    const char **templates = static_cast<const char **>(bbi_alloc(n * sizeof(const char *)));
    if (!templates) {
        bbi_release(order);
        return BB_E_NOMEM;
    }
    for (size_t i = 0; i < n; i++) templates[i] = f[i].shape;
    const std::less<const char *> earlier;
    std::sort(templates, templates + n, earlier);
    const size_t kinds = static_cast<size_t>(std::unique(templates, templates + n) - templates);
    size_t shapes_size = 0;
    for (size_t k = 0; k < kinds; k++) shapes_size += shape_text(templates[k], nullptr) + 1;
    char *shape_texts = static_cast<char *>(bbi_alloc(shapes_size));
    // Where each template's shape starts, in the templates' order.
    size_t *shape_at = static_cast<size_t *>(bbi_alloc(kinds * sizeof(size_t)));
    size_t findings_at = kHeadSize + sizeof(bb_check_report);
    findings_at = (findings_at + alignof(bb_finding) - 1) / alignof(bb_finding) * alignof(bb_finding);
    size_t shapes_at = findings_at + n * sizeof(bb_finding);
    shapes_at = (shapes_at + alignof(const char *) - 1) / alignof(const char *) * alignof(const char *);
    char *block = shape_texts && shape_at
                      ? static_cast<char *>(bbi_alloc(shapes_at + n * sizeof(const char *)))
                      : nullptr;
    if (!block) {
        bbi_release(shape_at);
        bbi_release(shape_texts);
        bbi_release(templates);
        bbi_release(order);
        return BB_E_NOMEM;
    }
    size_t used = 0;
    for (size_t k = 0; k < kinds; k++) {
        shape_at[k] = used;
        used += shape_text(templates[k], shape_texts + used);
        shape_texts[used++] = '\0';
    }
    ReportHead *head = reinterpret_cast<ReportHead *>(block);
    bb_check_report *report = reinterpret_cast<bb_check_report *>(block + kHeadSize);
    bb_finding *findings = reinterpret_cast<bb_finding *>(block + findings_at);
    const char **shapes = reinterpret_cast<const char **>(block + shapes_at);
    char *texts = cx.arena.data;
    head->texts = texts;
    head->shape_texts = shape_texts;
    head->shapes = shapes;
    cx.arena.data = nullptr;  // the report owns it now
    cx.arena.count = cx.arena.cap = 0;
    report->count = static_cast<int32_t>(n);
    report->findings = n ? findings : nullptr;
    report->errors = report->warnings = report->notes = 0;
    for (size_t i = 0; i < n; i++) {
        bb_finding &o = findings[i];
        const Finding &s = f[from[i].serial];
        o.severity = s.severity;
        o.rule = s.rule;
        o.chunk = s.chunk;
        o.chunk_type = s.chunk_type;
        o.offset = s.offset;
        o.entry = s.entry;
        o.has_resource = s.has_resource ? 1 : 0;
        o.usage = s.usage;
        o.number = s.number;
        o.field = s.field_at == UINT32_MAX ? nullptr : texts + s.field_at;
        o.line = s.line;
        o.message = texts + s.message_at;
        const size_t kind = static_cast<size_t>(std::lower_bound(templates, templates + kinds, s.shape, earlier) - templates);
        shapes[i] = shape_texts + shape_at[kind];
        if (s.severity == BB_SEVERITY_ERROR) report->errors++;
        else if (s.severity == BB_SEVERITY_WARNING) report->warnings++;
        else report->notes++;
    }
    bbi_release(shape_at);
    bbi_release(templates);
    bbi_release(order);
    *out = report;
    return BB_OK;
}

} // namespace

bb_error_code bbi_check::open_check(Context &cx, FILE *file) {
    cx.in.file = file;
    if (fseeko(file, 0, SEEK_END) != 0) return BB_E_READ;
    const off_t end = ftello(file);
    if (end < 0) return BB_E_READ;
    cx.in.size = static_cast<uint64_t>(end);
    cx.in.window = static_cast<unsigned char *>(bbi_alloc(window_size));
    if (!cx.in.window) return BB_E_NOMEM;
    return BB_OK;
}

bb_error_code bbi_check::finish_check(Context &cx, bb_check_report **report) {
    bb_error_code err = BB_OK;
    if (cx.out_of_memory)
        err = BB_E_NOMEM;
    else if (cx.in.failed)
        err = BB_E_READ;
    else
        err = build_report(cx, report);
    bbi_release(cx.in.window);
    cx.in.window = nullptr;
    release(cx.findings);
    release(cx.arena);
    release(cx.chunks);
    release(cx.entries);
    return err;
}

extern "C" bb_error_code bb_check_collection(FILE *file, const char *file_name,
                                             bb_check_report **report) {
    *report = nullptr;
    Context cx;
    bb_error_code err = open_check(cx, file);
    if (err != BB_OK) return err;
    check_container(cx, file_name);
    return finish_check(cx, report);
}

extern "C" bb_error_code bb_free_check_report(bb_check_report *report) {
    if (!report) return BB_OK;
    char *block = reinterpret_cast<char *>(report) - kHeadSize;
    bbi_release(reinterpret_cast<ReportHead *>(block)->texts);
    bbi_release(reinterpret_cast<ReportHead *>(block)->shape_texts);
    bbi_release(block);
    return BB_OK;
}

extern "C" const char *bb_finding_shape(const bb_check_report *report, int32_t index) {
    if (!report || index < 0 || index >= report->count) return nullptr;
    const char *block = reinterpret_cast<const char *>(report) - kHeadSize;
    return reinterpret_cast<const ReportHead *>(block)->shapes[index];
}

// The families' letters and their last rule numbers.  A rule added to a
// family raises its number here (the tests ask every finding's family).
extern "C" bb_family bb_rule_family(const char *rule) {
    if (!rule) return BB_FAMILY_UNKNOWN;
    struct Family {
        long last;
        bb_family family;
        char letter;
    };
    static const Family kFamilies[] = {
        {28, BB_FAMILY_STRUCTURE, 'R'},
        {26, BB_FAMILY_LAYOUT, 'C'},
        {19, BB_FAMILY_METADATA, 'M'},
        {6, BB_FAMILY_STORY, 'S'},
    };
    const Family *f = std::find_if(std::begin(kFamilies), std::end(kFamilies),
                                   [&](const Family &k) { return rule[0] == k.letter; });
    if (f == std::end(kFamilies) || rule[1] < '1' || rule[1] > '9') return BB_FAMILY_UNKNOWN;
    long number = 0;
    size_t i = 1;
    for (; rule[i] >= '0' && rule[i] <= '9' && number <= f->last; i++) number = number * 10 + (rule[i] - '0');
    if (number > f->last) return BB_FAMILY_UNKNOWN;
    // One rule has a second part: M2b, the executable's bytes against the
    // format the record names.
    if (rule[i] == '\0' || (f->family == BB_FAMILY_METADATA && number == 2 && std::strcmp(rule + i, "b") == 0))
        return f->family;
    return BB_FAMILY_UNKNOWN;
}

// Returns a string literal, which the caller must not release. A value outside the three
// severities gives "unknown" and not null, so the result can be printed directly.
extern "C" const char *bb_severity_name(int32_t severity) {
    switch (severity) {
    case BB_SEVERITY_ERROR: return "error";
    case BB_SEVERITY_WARNING: return "warning";
    case BB_SEVERITY_NOTE: return "note";
    default: return "unknown";
    }
}
