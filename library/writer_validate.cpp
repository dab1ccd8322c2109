// blorbmap: the collection writer: the rules checked before a byte is written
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
// The rules checked before a byte is written.
// ===========================================================================
//
// The check walks the index entries, then the chunks in the writer's order,
// and lists every problem it finds, each named by its item.  It reads only
// what a rule needs: each stream range's size, the first bytes of each
// resource (through the library's content identification), the heads of
// the executable and of song modules, and the whole metadata record.  It
// also makes the bytes of the chunks the writer holds as entries ("Reso",
// "Loop", "RDes", and a story header made from the executable).

namespace {

// The largest metadata record the check reads; the collection check reads
// no more either.
constexpr uint32_t kMaxMetadata = 16u << 20;

// State for one run of check_all, passed to every rule. Problems do not stop the walk: they gather
// in w->problems. A failed allocation or read does stop it, and then no verdict is given.
// check_entries fills exec and sorted before a chunk is looked at, and check_all releases sorted.
struct Checker {
    bb_writer *w = nullptr;
    bool out_of_memory = false;
    bb_error_code io = BB_OK;  // the first read failure
    const Entry *exec = nullptr;  // the primary executable
    uint32_t *sorted = nullptr;   // entry numbers by usage, number and place
    const Chunk *at = nullptr;    // the chunk being checked, for a read failure's message
};

// Adds a problem: the item's name, then text.
void add_text(Checker &ck, bool has_resource, uint32_t usage, int32_t number, uint32_t type, const char *text) {
    char name[40];
    if (has_resource)
        std::snprintf(name, sizeof name, "%s %d: ", code(usage).text, number);
    else if (type != 0)
        std::snprintf(name, sizeof name, "%s: ", code(type).text);
    else
        std::snprintf(name, sizeof name, "the collection: ");
    // The message is built in two passes: measure both parts, then allocate exactly their sum plus
    // the final zero.
    const size_t n = std::strlen(name), len = std::strlen(text);
    char *copy = static_cast<char *>(bbi_alloc(n + len + 1));
    if (!copy) {
        ck.out_of_memory = true;
        return;
    }
    std::snprintf(copy, n + len + 1, "%s%s", name, text);
    bb_writer_problem p;
    p.has_resource = has_resource ? 1 : 0;
    p.usage = has_resource ? usage : 0;
    p.number = has_resource ? number : 0;
    p.chunk_type = type;
    p.message = copy;
    // Once pushed, the copy belongs to the problem list. Until then it is still owned here, so a
    // failed push must release it.
    if (!bbi_push(ck.w->problems, p)) {
        bbi_release(copy);
        ck.out_of_memory = true;
    }
}

// Adds a problem whose text is formatted with printf rules.
#define BBI_PROBLEM(ck, has_resource, usage, number, type, ...)                                \
    do {                                                                                       \
        char bbi_text_[400];                                                                   \
        std::snprintf(bbi_text_, sizeof bbi_text_, __VA_ARGS__);                               \
        add_text((ck), (has_resource), (usage), (number), (type), bbi_text_);                  \
    } while (0)

// The entry argument is expanded three times, so pass a plain variable and no expression with side
// effects.
#define RES_PROBLEM(ck, e, ...) BBI_PROBLEM((ck), true, (e).usage, (e).number, (e).chunk->type, __VA_ARGS__)
#define CHUNK_PROBLEM(ck, c, ...) BBI_PROBLEM((ck), false, 0, 0, (c).type, __VA_ARGS__)

// Whether a raw source's stream holds its range; records a failing seek.
bool holds_range(Checker &ck, const Source &s) {
    // Bytes in memory need no stream, and an empty range passes whatever its offset is.
    if (s.data || s.length == 0) return true;
    if (fseeko(s.file, 0, SEEK_END) != 0) {
        // A failed seek says nothing about the range, so the answer is true and ck.io carries the
        // failure. Callers must look at ck.io before they trust a true result; otherwise an
        // unreadable stream would pass as a good one.
        ck.io = BB_E_READ;
        return true;
    }
    const off_t end = ftello(s.file);
    if (end < 0) {
        ck.io = BB_E_READ;
        return true;
    }
    const uint64_t size = static_cast<uint64_t>(end);
    // The offset is tested first so that the subtraction cannot wrap. With a stream of 100 bytes,
    // offset 90 and length 20 fail because 20 > 10, and offset 200 fails before size - offset is
    // worked out.
    return s.offset <= size && s.length <= size - s.offset;
}

// Reads up to n bytes from the start of a chunk's source; how many, or 0
// after a read failure (recorded).
uint32_t head(Checker &ck, const Chunk &c, unsigned char *out, uint32_t n) {
    // A source shorter than n gives fewer bytes, so callers must compare the count before using
    // the buffer. A count of 0 can mean an empty source or a failed read; ck.io tells them apart.
    const uint32_t want = std::min(n, c.source.length);
    if (read_source(c.source, 0, out, want) != BB_OK) {
        ck.io = BB_E_READ;
        return 0;
    }
    return want;
}

// The first entry of (usage, number), by binary search.
const Entry *find_entry(const Checker &ck, uint32_t usage, int32_t number) {
    const Entry *all = ck.w->entries.data;
    const uint32_t *end = ck.sorted + ck.w->entries.count;
    const uint32_t *begin = ck.sorted;
    // The searched value 0u is a dummy: the comparison ignores its second argument and tests
    // against the captured usage and number. The order must match the sort in check_entries. Since
    // that sort breaks ties by place, the search lands on the earliest of several duplicates.
    const uint32_t *at = std::lower_bound(begin, end, 0u, [&](uint32_t i, uint32_t) {
        return all[i].usage != usage ? all[i].usage < usage : all[i].number < number;
    });
    return at != end && all[*at].usage == usage && all[*at].number == number ? &all[*at] : nullptr;
}

// ---------------------------------------------------------------------------
// Index entries.

bool check_entries(Checker &ck) {
    bb_writer *w = ck.w;
    const size_t n = w->entries.count;
    // The only way this method fails is here, so check_all takes false to mean out of memory.
    // Broken entries are added as problems and still return true.
    ck.sorted = static_cast<uint32_t *>(bbi_alloc(n * sizeof(uint32_t)));
    if (!ck.sorted) return false;
    // first_entry points into the entries array and may be left from an earlier run, so each
    // chunk's pointer is cleared before the loop below sets it again.
    for (size_t i = 0; i < w->chunks.count; i++) w->chunks.data[i].chunk->first_entry = nullptr;
    for (size_t i = 0; i < n; i++) {
        const Entry &e = w->entries.data[i];
        ck.sorted[i] = static_cast<uint32_t>(i);
        // Several entries may share one chunk. The earliest stands for it, so check_chunks
        // examines the content once and names that entry in its messages.
        if (!e.chunk->first_entry) e.chunk->first_entry = &e;
        // The first executable is taken, and a later one replaces it only if it is numbered 0 and
        // the present one is not. With Exec 3, Exec 0, Exec 0 in that order, the second is kept.
        if (e.usage == BB_ID_Exec && (!ck.exec || (e.number == 0 && ck.exec->number != 0))) ck.exec = &e;
    }
    const Entry *all = w->entries.data;
    // The place is the last key because std::sort does not keep equal elements in order. Without
    // it, find_entry could return any of the duplicates. Only the numbers in sorted move; the
    // entries keep their places.
    std::sort(ck.sorted, ck.sorted + n, [all](uint32_t a, uint32_t b) {
        if (all[a].usage != all[b].usage) return all[a].usage < all[b].usage;
        if (all[a].number != all[b].number) return all[a].number < all[b].number;
        return a < b;
    });
    for (size_t i = 0; i < n; i++) {
        const Entry &e = w->entries.data[i];
        // The search gives the earliest entry of this usage and number, so each later one is
        // reported and the first is not. If Pict 5 stands at places 2 and 7, only place 7 gets the
        // problem.
        const Entry *first = find_entry(ck, e.usage, e.number);
        if (first != &e) RES_PROBLEM(ck, e, "given twice: one usage and number name one resource");
        if (e.usage == BB_ID_Exec && e.number != 0) RES_PROBLEM(ck, e, "an executable must be numbered 0");
        if (!fits_usage(e.usage, e.chunk->type)) {
            if (is_optional(e.chunk->type))
                RES_PROBLEM(ck, e, "a '%s' chunk is no resource", code(e.chunk->type).text);
            else
                RES_PROBLEM(ck, e, "a '%s' chunk cannot hold a '%s' resource", code(e.chunk->type).text,
                            code(e.usage).text);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Resource content.

// A "SONG" takes its samples from other sounds, named "SND<n>" in the name
// fields of its 31 sample records (after a 20-byte title, 30 bytes each,
// the name first); each must be an AIFF sound.
void check_song(Checker &ck, const Entry &e) {
    // The title and all 31 records take 20 + 930 = 950 bytes.
    unsigned char h[20 + 31 * 30];
    const uint32_t got = head(ck, *e.chunk, h, sizeof h);
    // Only records that were read whole are looked at. With 100 bytes, records 0 and 1 end at 50
    // and 80 and are used; record 2 would end at 110 and ends the loop. After a failed read got is
    // 0 and nothing is looked at.
    for (size_t s = 0; s < 31 && 20 + 30 * (s + 1) <= got; s++) {
        const unsigned char *name = h + 20 + 30 * s;
        if (std::memcmp(name, "SND", 3) != 0) continue;
        // The 64-bit type leaves room for one digit beyond the int32_t range: the loop stops once
        // the value reaches INT32_MAX, so it cannot overflow, and larger values are dropped below.
        int64_t number = 0;
        size_t i = 3;
        while (i < 22 && name[i] >= '0' && name[i] <= '9' && number < INT32_MAX) number = number * 10 + (name[i++] - '0');
        // A name without a digit after "SND", or with a number too large for a resource, is
        // treated as an ordinary name. Text after the digits is ignored, so "SND12 bell" means
        // sound 12.
        if (i == 3 || number > INT32_MAX) continue;
        const Entry *sample = find_entry(ck, BB_ID_Snd, static_cast<int32_t>(number));
        unsigned char form[12];
        // The form type stands at offset 8, after the id and the length, so all 12 bytes are
        // needed. A failed read also makes this false, but the problem it adds is dropped when
        // check_all sees ck.io.
        const bool aiff = sample && sample->chunk->type == BB_ID_FORM && head(ck, *sample->chunk, form, 12) == 12 &&
                          bbi_be32(form + 8) == BB_ID_AIFF;
        if (!aiff)
            RES_PROBLEM(ck, e, "song sample %zu is sound %lld, %s", s + 1, static_cast<long long>(number),
                        sample ? "which is no AIFF sound" : "which the collection does not hold");
    }
}

// Checks one resource chunk under the name of its first entry. The range comes first because the
// later steps read from it, and a fault that makes further reading pointless returns at once, so
// one cause is not reported several times.
void check_content(Checker &ck, const Entry &e) {
    const Chunk &c = *e.chunk;
    if (!holds_range(ck, c.source)) {
        RES_PROBLEM(ck, e, "the stream does not hold the %u bytes at offset %llu", static_cast<unsigned>(c.source.length),
                    static_cast<unsigned long long>(c.source.offset));
        return;
    }
    // holds_range also answers true when the seek failed; this is where that case leaves.
    if (ck.io != BB_OK) return;
    if (c.type == BB_ID_FORM) {
        unsigned char h[12];
        const uint32_t got = head(ck, c, h, 12);
        if (ck.io != BB_OK) return;
        // A FORM source includes its own 8-byte header, which the stored length leaves out: a
        // source of 108 bytes must store 100. The test for 12 bytes must come first, since h is
        // not filled otherwise and the subtraction could wrap.
        if (got < 12 || bbi_be32(h) != BB_ID_FORM || bbi_be32(h + 4) != c.source.length - 8) {
            RES_PROBLEM(ck, e, "the bytes are no nested FORM whose length gives its %u bytes",
                        static_cast<unsigned>(c.source.length));
            return;
        }
        const uint32_t form_type = bbi_be32(h + 8);
        // AIFC is let through here too, whereas check_song takes only AIFF for a song's samples.
        if (e.usage == BB_ID_Snd && form_type != BB_ID_AIFF && form_type != BB_ID('A', 'I', 'F', 'C'))
            RES_PROBLEM(ck, e, "a sound FORM holds '%s', not 'AIFF'", code(form_type).text);
    }
    // Chunks marked as_stored skip the content rules below. The FORM test stands above this line,
    // so it applies to them as well.
    if (c.as_stored) return;
    if (c.type == BB_ID_Rect && c.source.length != 8)
        RES_PROBLEM(ck, e, "a 'Rect' is 8 bytes (width and height), not %u", static_cast<unsigned>(c.source.length));
    bb_content_info info;
    const bb_error_code err = c.source.data
                                  ? bbi_identify_content_in_memory(c.source.data, c.source.length, c.type, &info)
                                  : bbi_identify_content(c.source.file, c.source.offset, c.source.length, c.type, &info);
    // A format error is a fault in the resource and becomes a problem. The other errors below mean
    // that the check itself could not be done, so they end the run instead.
    if (err == BB_E_FORMAT) {
        RES_PROBLEM(ck, e, "the bytes start as a '%s' chunk's content does, but its header is cut short or broken",
                    code(c.type).text);
        return;
    }
    if (err != BB_OK) {
        if (err == BB_E_NOMEM) ck.out_of_memory = true;
        else ck.io = err;
        return;
    }
    if (info.signature == BB_SIGNATURE_MISMATCH)
        RES_PROBLEM(ck, e, "the bytes do not start as a '%s' chunk's content must", code(c.type).text);
    if (c.type == BB_ID_SONG) check_song(ck, e);
}

// ---------------------------------------------------------------------------
// Optional chunks.

unsigned char *made_block(Checker &ck, Chunk &c, size_t n) {
    // Releases the block of an earlier run first. The length stays 0 until the caller has filled
    // the block and sets it, so a half-made block is never counted as having content.
    bbi_release(c.made);
    c.made = static_cast<unsigned char *>(bbi_alloc(n));
    c.made_length = 0;
    if (!c.made) ck.out_of_memory = true;
    return c.made;
}

// Stores the highest byte first, whatever the machine's own order: 0x01020304 becomes 01 02 03 04.
void put32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The resources a hint chunk's entries name (scaling entries for
// pictures, repeats for sounds): each must exist, be named once, and hold a
// chunk no other entry's resource holds, since a reader ties the hint to
// the chunk.  Sorted by chunk, then number, the entries that break this
// stand next to the one they clash with.
template <typename T>
void check_numbers(Checker &ck, const Chunk &c, uint32_t usage, const Vec<T> &entries, const char *what,
                   const char *noun, const char *verb) {
    struct Named {
        const Chunk *chunk;
        int32_t number;
        size_t order;
    };
    Vec<Named> named;
    // Room for every entry is reserved at once, so the loop can write at named.count without a
    // check for growth.
    if (entries.count > 0 && !bbi_reserve(named, entries.count)) {
        ck.out_of_memory = true;
        return;
    }
    for (size_t i = 0; i < entries.count; i++) {
        const int32_t number = entries.data[i].number;
        const Entry *e = find_entry(ck, usage, number);
        if (e)
            named.data[named.count++] = Named{e->chunk, number, i};
        else
            BBI_PROBLEM(ck, true, usage, number, c.type, "%s is given for a %s the collection does not hold", what, noun);
    }
    // std::less gives a total order even for pointers to unrelated objects, which a plain < does
    // not promise. Equal numbers always come from the same entry and so the same chunk, which puts
    // them side by side.
    std::sort(named.data, named.data + named.count, [](const Named &a, const Named &b) {
        if (a.chunk != b.chunk) return std::less<const Chunk *>()(a.chunk, b.chunk);
        return a.number != b.number ? a.number < b.number : a.order < b.order;
    });
    // Each entry is compared only with the one before it. If pictures 1 and 2 share a chunk and 2
    // is given twice, the order is 1, 2, 2: the first 2 is reported as sharing with 1, the second
    // as given twice.
    for (size_t i = 1; i < named.count; i++) {
        const Named &prev = named.data[i - 1], &n = named.data[i];
        if (n.chunk != prev.chunk) continue;
        if (n.number == prev.number)
            BBI_PROBLEM(ck, true, usage, n.number, c.type, "%s is given twice", what);
        else
            BBI_PROBLEM(ck, true, usage, n.number, c.type, "shares its chunk with %s %d, and both %s", noun,
                        prev.number, verb);
    }
    bbi_release_vec(named);
}

// Checks the window and the scaling entries, then makes the chunk's bytes. A window fault does not
// return early, so faults in the scaling entries are listed in the same run.
void make_resolution(Checker &ck, Chunk &c) {
    const bb_resolution_info &win = c.window;
    if (!c.has_window) {
        CHUNK_PROBLEM(ck, c, "picture scaling needs the window sizes, and none were given");
    } else if (win.std_width == 0 || win.std_height == 0) {
        CHUNK_PROBLEM(ck, c, "the standard window is %ux%u, and both sides must be non-zero",
                      static_cast<unsigned>(win.std_width), static_cast<unsigned>(win.std_height));
    } else if ((win.min_width && win.min_width > win.std_width) ||
               (win.min_height && win.min_height > win.std_height) ||
               (win.max_width && win.max_width < win.std_width) ||
               (win.max_height && win.max_height < win.std_height)) {
        // A limit of 0 means no limit and is skipped. A standard width of 640 passes with a
        // maximum of 0 but fails with a maximum of 320.
        CHUNK_PROBLEM(ck, c, "the standard window %ux%u lies outside its limits %ux%u to %ux%u",
                      static_cast<unsigned>(win.std_width), static_cast<unsigned>(win.std_height),
                      static_cast<unsigned>(win.min_width), static_cast<unsigned>(win.min_height),
                      static_cast<unsigned>(win.max_width), static_cast<unsigned>(win.max_height));
    }
    for (size_t i = 0; i < c.scales.count; i++) {
        const bb_picture_hint &h = c.scales.data[i].hint;
        // Both halves 0 is accepted as a ratio that is not given; 0/5 or 5/0 is not.
        if ((h.min_num == 0) != (h.min_den == 0) || (h.max_num == 0) != (h.max_den == 0))
            BBI_PROBLEM(ck, true, BB_ID_Pict, c.scales.data[i].number, c.type, "a scaling ratio has one half 0");
    }
    check_numbers(ck, c, BB_ID_Pict, c.scales, "scaling", "picture", "are scaled");
    // Keeps 24 + 28 * count within the 32 bits of a chunk length, so the cast that sets
    // made_length loses nothing.
    if (c.scales.count > (UINT32_MAX - 24) / 28) {
        CHUNK_PROBLEM(ck, c, "too many scaling entries");
        return;
    }
    // The window takes six numbers (24 bytes) and each entry seven (28 bytes). Two entries make 80
    // bytes, with the second at offset 52.
    unsigned char *p = made_block(ck, c, 24 + 28 * c.scales.count);
    if (!p) return;
    const uint32_t wv[6] = {win.std_width, win.std_height, win.min_width, win.min_height, win.max_width, win.max_height};
    for (size_t i = 0; i < 6; i++) put32(p + 4 * i, wv[i]);
    for (size_t i = 0; i < c.scales.count; i++) {
        const Scale &s = c.scales.data[i];
        unsigned char *q = p + 24 + 28 * i;
        const uint32_t v[7] = {static_cast<uint32_t>(s.number), s.hint.std_num, s.hint.std_den, s.hint.min_num,
                               s.hint.min_den,                  s.hint.max_num, s.hint.max_den};
        for (size_t k = 0; k < 7; k++) put32(q + 4 * k, v[k]);
    }
    c.made_length = static_cast<uint32_t>(24 + 28 * c.scales.count);
}

void make_loop(Checker &ck, Chunk &c) {
    check_numbers(ck, c, BB_ID_Snd, c.repeats, "a repeat count", "sound", "have repeat counts");
    // Each repeat is 8 bytes, the sound's number and then its count, and the total must fit a
    // 32-bit chunk length. Three repeats make 24 bytes.
    if (c.repeats.count > UINT32_MAX / 8) {
        CHUNK_PROBLEM(ck, c, "too many repeat entries");
        return;
    }
    unsigned char *p = made_block(ck, c, 8 * c.repeats.count);
    if (!p) return;
    for (size_t i = 0; i < c.repeats.count; i++) {
        put32(p + 8 * i, static_cast<uint32_t>(c.repeats.data[i].number));
        put32(p + 8 * i + 4, c.repeats.data[i].value);
    }
    c.made_length = static_cast<uint32_t>(8 * c.repeats.count);
}

void make_descriptions(Checker &ck, Chunk &c) {
    // Starts with the 4-byte count and adds 12 bytes plus the text for each description; texts of
    // 5 and 0 bytes give 4 + 17 + 12 = 33. The sum is 64 bits wide so that it can pass 4 GiB and
    // be caught instead of wrapping.
    uint64_t total = 4;
    for (size_t i = 0; i < c.descriptions.count; i++) total += 12 + static_cast<uint64_t>(c.descriptions.data[i].length);
    if (total > UINT32_MAX || c.descriptions.count > UINT32_MAX) {
        CHUNK_PROBLEM(ck, c, "the descriptions pass 4 GiB");
        return;
    }
    unsigned char *p = made_block(ck, c, static_cast<size_t>(total));
    if (!p) return;
    put32(p, static_cast<uint32_t>(c.descriptions.count));
    size_t at = 4;
    for (size_t i = 0; i < c.descriptions.count; i++) {
        const Description &d = c.descriptions.data[i];
        put32(p + at, d.usage);
        put32(p + at + 4, static_cast<uint32_t>(d.number));
        put32(p + at + 8, d.length);
        // memcpy must not be given a null pointer even for 0 bytes, so an empty text is skipped.
        if (d.length) std::memcpy(p + at + 12, d.text, d.length);
        // Entries follow each other without padding, so this step must match the 12 + length
        // counted in total, or the writes would run past the block.
        at += 12 + d.length;
    }
    c.made_length = static_cast<uint32_t>(total);
}

// The executable's first n bytes (n at most 128); how many it has.
uint32_t exec_head(Checker &ck, unsigned char *out, uint32_t n) {
    // Gives 0 without adding a problem when there is no executable or its stream is too short;
    // callers decide what that means for them.
    if (!ck.exec || !holds_range(ck, ck.exec->chunk->source)) return 0;
    return head(ck, *ck.exec->chunk, out, n);
}

void make_header_from_exec(Checker &ck, Chunk &c) {
    unsigned char h[128];
    const uint32_t type = ck.exec ? ck.exec->chunk->type : 0;
    const uint32_t got = exec_head(ck, h, 128);
    // A read failure also gives a count of 0. Leaving here keeps it from being reported as a
    // missing executable.
    if (ck.io != BB_OK) return;
    if (type == BB_ID_GLUL && got == 128) {
        if (unsigned char *p = made_block(ck, c, 128)) {
            std::memcpy(p, h, 128);
            c.made_length = 128;
        }
    } else if (type == BB_ID_ZCOD && got >= 64) {
        // A Z-code header is cut down to 13 bytes: release (2), serial (6), checksum (2), and 3
        // bytes for the initial PC, which stay 0 from the memset.
        if (unsigned char *p = made_block(ck, c, 13)) {
            std::memset(p, 0, 13);
            std::memcpy(p, h + 2, 2);
            std::memcpy(p + 2, h + 0x12, 6);
            std::memcpy(p + 8, h + 0x1C, 2);
            c.made_length = 13;
        }
    } else {
        // Also reached when the executable is of another type or too short to give the header
        // bytes.
        CHUNK_PROBLEM(ck, c, "a story header is made from a Z-code or Glulx executable, and the collection holds none");
    }
}

// A raw story header must match the executable's own.
void check_story_header(Checker &ck, const Chunk &c) {
    unsigned char ifhd[128];
    const uint32_t got = head(ck, c, ifhd, 128);
    if (ck.io != BB_OK) return;
    // This must come before the comparisons: they use the first 10 bytes of ifhd, which a shorter
    // chunk would leave unfilled.
    if (c.source.length < 13) {
        CHUNK_PROBLEM(ck, c, "%u bytes cannot hold a story header's release, serial, checksum and initial PC",
                      static_cast<unsigned>(c.source.length));
        return;
    }
    const uint32_t type = ck.exec ? ck.exec->chunk->type : 0;
    unsigned char h[128];
    if (type == BB_ID_ZCOD) {
        const uint32_t hgot = exec_head(ck, h, 64);
        // The checksum ends at offset 0x1E, so with fewer bytes there is nothing complete to
        // compare. The initial PC is not compared at all.
        if (ck.io != BB_OK || hgot < 0x1E) return;
        if (std::memcmp(ifhd, h + 2, 2) != 0 || std::memcmp(ifhd + 2, h + 0x12, 6) != 0 ||
            std::memcmp(ifhd + 8, h + 0x1C, 2) != 0)
            CHUNK_PROBLEM(ck, c, "the release, serial and checksum differ from the Z-code executable's");
    } else if (type == BB_ID_GLUL) {
        const uint32_t hgot = exec_head(ck, h, 128);
        if (ck.io != BB_OK) return;
        if (c.source.length != 128 || got != 128 || hgot != 128 || std::memcmp(ifhd, h, 128) != 0)
            CHUNK_PROBLEM(ck, c, "a Glulx story header must be the executable's first 128 bytes");
    }
}


void check_metadata(Checker &ck, const Chunk &c) {
    // Tested before the allocation below, so an oversized record is neither copied nor parsed.
    if (c.source.length > kMaxMetadata) {
        CHUNK_PROBLEM(ck, c, "a record of %u bytes is past the 16 MiB a reader takes", static_cast<unsigned>(c.source.length));
        return;
    }
    // A record in memory is parsed where it lies; one in a stream has no data pointer and is first
    // read into a copy.
    const char *xml = reinterpret_cast<const char *>(c.source.data);
    char *copy = nullptr;
    if (!xml) {
        copy = static_cast<char *>(bbi_alloc(c.source.length));
        if (!copy) {
            ck.out_of_memory = true;
            return;
        }
        if (read_source(c.source, 0, copy, c.source.length) != BB_OK) {
            ck.io = BB_E_READ;
            bbi_release(copy);
            return;
        }
        xml = copy;
    }
    bb_metadata *md = nullptr;
    const bb_error_code err = bbi_parse_metadata(xml, c.source.length, &md);
    // The text is released before md is used, so the parsed record must not point into it.
    bbi_release(copy);
    if (err == BB_E_NOMEM) {
        ck.out_of_memory = true;
    } else if (err != BB_OK) {
        CHUNK_PROBLEM(ck, c, "the record is not well-formed XML, or no <ifindex> holding a <story>");
    } else if (ck.exec && md->format && bbi_metadata_version_current(md->version)) {
        // The formats are compared only if there is an executable, the record names a format and
        // its version is current. A format name that bbi_story_format_exec does not know is passed
        // over without a problem.
        uint32_t exec = 0;
        if (bbi_story_format_exec(md->format, &exec) && exec != ck.exec->chunk->type)
            CHUNK_PROBLEM(ck, c, "the record says %s, but the executable is a '%s' chunk", md->format,
                          code(ck.exec->chunk->type).text);
    }
    bbi_free_metadata(md);
}

void check_raw(Checker &ck, const Chunk &c) {
    if (!holds_range(ck, c.source)) {
        CHUNK_PROBLEM(ck, c, "the stream does not hold the %u bytes at offset %llu", static_cast<unsigned>(c.source.length),
                      static_cast<unsigned long long>(c.source.offset));
        return;
    }
    if (ck.io != BB_OK) return;
    const uint32_t n = c.source.length;
    unsigned char b[4];
    switch (c.type) {
    case BB_ID_RelN:
        if (n != 2) CHUNK_PROBLEM(ck, c, "a release number is 2 bytes, not %u", static_cast<unsigned>(n));
        break;
    case BB_ID_IFhd: check_story_header(ck, c); break;
    case BB_ID_Plte:
        // A single byte is a colour depth; any other length is read as a list of colours.
        if (n == 1) {
            if (head(ck, c, b, 1) == 1 && b[0] != 16 && b[0] != 32)
                CHUNK_PROBLEM(ck, c, "a colour depth must be 16 or 32, not %u", b[0]);
        } else if (n == 0 || n % 3 != 0 || n / 3 > 256) {
            // Colours take 3 bytes each, so 3 to 768 bytes in steps of 3 pass. 770 is no multiple
            // of 3, and 771 would be 257 colours.
            CHUNK_PROBLEM(ck, c, "%u bytes are neither a colour depth nor 1 to 256 colours", static_cast<unsigned>(n));
        }
        break;
    case BB_ID_Fspc: {
        if (n != 4) {
            CHUNK_PROBLEM(ck, c, "a cover is one 4-byte picture number, not %u bytes", static_cast<unsigned>(n));
            break;
        }
        // A failed read is already in ck.io and ends the walk in check_chunks, so no problem is
        // added.
        if (head(ck, c, b, 4) != 4) break;
        const int32_t number = static_cast<int32_t>(bbi_be32(b));
        const Entry *pic = find_entry(ck, BB_ID_Pict, number);
        if (!pic)
            CHUNK_PROBLEM(ck, c, "the cover is picture %d, which the collection does not hold", number);
        else if (pic->chunk->type == BB_ID_Rect)
            CHUNK_PROBLEM(ck, c, "the cover is picture %d, a 'Rect' placeholder with no image", number);
        break;
    }
    case BB_ID_APal:
        // An empty list passes, since 0 is a multiple of 4.
        if (n % 4 != 0) CHUNK_PROBLEM(ck, c, "%u bytes are not 4 for each picture number", static_cast<unsigned>(n));
        break;
    case BB_ID_IFmd: check_metadata(ck, c); break;
    case BB_ID_Reso:
    case BB_ID_Loop:
    case BB_ID_RDes:
        // Held raw only when its entries did not decode.
        CHUNK_PROBLEM(ck, c, "the %u bytes do not hold whole entries", static_cast<unsigned>(n));
        break;
    default: break;
    }
}

void check_chunks(Checker &ck) {
    bb_writer *w = ck.w;
    int seen_fspc = 0, seen_reso = 0, seen_loop = 0;
    // Stops at the first memory or read failure, because check_all then throws the problem list
    // away.
    for (size_t i = 0; i < w->chunks.count && !ck.out_of_memory && ck.io == BB_OK; i++) {
        Chunk &c = *w->chunks.data[i].chunk;
        ck.at = &c;
        // A resource chunk that no entry names has no first_entry and is not examined here.
        if (c.resource) {
            if (c.first_entry) check_content(ck, *c.first_entry);
            continue;
        }
        const int seen = c.type == BB_ID_Fspc ? ++seen_fspc : c.type == BB_ID_Reso ? ++seen_reso
                                                            : c.type == BB_ID_Loop ? ++seen_loop : 0;
        // Testing for exactly 2 reports the repetition once: three "Loop" chunks give one problem,
        // at the second. Types that are not counted have 0 here.
        if (seen == 2) CHUNK_PROBLEM(ck, c, "a second '%s' chunk: the collection holds one", code(c.type).text);
        switch (c.kind) {
        case Kind::kRaw:
            if (!c.as_stored) check_raw(ck, c);
            else if (!holds_range(ck, c.source))
                CHUNK_PROBLEM(ck, c, "the stream does not hold the %u bytes at offset %llu",
                              static_cast<unsigned>(c.source.length),
                              static_cast<unsigned long long>(c.source.offset));
            break;
        case Kind::kResolution: make_resolution(ck, c); break;
        case Kind::kLoop: make_loop(ck, c); break;
        case Kind::kDescriptions: make_descriptions(ck, c); break;
        case Kind::kHeaderFromExec: make_header_from_exec(ck, c); break;
        }
    }
}

void check_total(Checker &ck) {
    const bb_writer *w = ck.w;
    // The container's header is 12 bytes, the index chunk's header 8 and its entry count 4,
    // followed by 12 bytes for each entry.
    uint64_t total = 12 + 8 + 4 + 12 * static_cast<uint64_t>(w->entries.count);
    for (size_t i = 0; i < w->chunks.count; i++) {
        const Chunk &c = *w->chunks.data[i].chunk;
        const uint64_t n = length_of(c);
        // A FORM source brings its own header, so no 8 bytes are added for it. An odd length gets
        // a pad byte: a 5-byte chunk counts as 8 + 5 + 1 = 14.
        total += (c.type == BB_ID_FORM ? 0 : 8) + n + (n & 1);
    }
    if (total > UINT32_MAX)
        BBI_PROBLEM(ck, false, 0, 0, 0, "%llu bytes are past the 4 GiB (2^32 - 1 bytes) a collection can hold",
            static_cast<unsigned long long>(total));
}

} // namespace

namespace bbi_writer {

// Runs the whole check, or repeats the kept answer unless again is set. Code that changes the
// writer must clear w->checked, or the old answer is given for the new content.
bb_error_code check_all(bb_writer *w, bool again) {
    // Nothing changed since the last answer: it stands, and the chunks' made
    // bytes and first entries with it.
    if (w->checked && !again) {
        if (w->checked_result == BB_OK) return ok(w);
        // There is a first problem to quote, because a result other than BB_OK is kept only when
        // the list is not empty.
        return BBI_FAIL(w, BB_E_FORMAT, "%s", w->problems.data[0].message);
    }
    clear_problems(w);
    Checker ck;
    ck.w = w;
    if (!check_entries(ck)) ck.out_of_memory = true;
    else check_chunks(ck);
    // The total comes last, once check_chunks has made the blocks and set their lengths.
    if (!ck.out_of_memory && ck.io == BB_OK) check_total(ck);
    bbi_release(ck.sorted);
    if (ck.out_of_memory || ck.io != BB_OK) {
        // A check that was cut short has an incomplete list, so it is emptied rather than shown as
        // the full answer.
        clear_problems(w);
        if (ck.out_of_memory) return BBI_FAIL(w, BB_E_NOMEM, "the collection: out of memory while checking it");
        const Chunk *c = ck.at;
        if (c && c->first_entry)
            return BBI_FAIL(w, ck.io, "%s %d: its stream could not be read", code(c->first_entry->usage).text,
                            c->first_entry->number);
        if (c) return BBI_FAIL(w, ck.io, "%s: its stream could not be read", code(c->type).text);
        return BBI_FAIL(w, ck.io, "the collection: a stream could not be read while checking it");
    }
    // A read or memory failure is not kept: the next call checks again.
    w->checked = true;
    w->checked_result = w->problems.count > 0 ? BB_E_FORMAT : BB_OK;
    // The error text quotes only the first problem. Faults in the index entries come before those
    // in chunks, as they are checked first.
    if (w->problems.count > 0) return BBI_FAIL(w, BB_E_FORMAT, "%s", w->problems.data[0].message);
    return ok(w);
}

} // namespace bbi_writer

extern "C" bb_error_code bb_writer_validate(bb_writer *w, const bb_writer_problem **list, int32_t *count) {
    // Both outputs are cleared before the handle is tested, so a caller who passes a dead writer
    // still gets null and 0. Either pointer may be null.
    if (list) *list = nullptr;
    if (count) *count = 0;
    if (!live(w)) return BB_E_BADMAP;
    // Always checks afresh, so it also sees streams whose bytes changed while the writer did not.
    const bb_error_code err = check_all(w, true);
    // The list is the writer's own array, not a copy: the next check clears it, so a caller must
    // not keep or release it. After a memory or read failure it is empty, and only the returned
    // code tells that apart from a good collection.
    if (list) *list = w->problems.count ? w->problems.data : nullptr;
    if (count) *count = static_cast<int32_t>(w->problems.count);
    return err;
}
