// blorbmap: the collection writer: the record, its helpers, and the calls that fill it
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

namespace bbi_writer {

// For the made kinds this is 0 until the check has built their bytes, so offsets may be worked out
// only after check_all. A raw chunk's length is the one it was given, whether its bytes lie in
// memory or in a stream.
uint32_t length_of(const Chunk &c) { return c.kind == Kind::kRaw ? c.source.length : c.made_length; }

// Accepts NULL, so a failure path can hand over whatever new_chunk returned. The stream in
// source.file is left open, as the chunk merely refers to it. The block goes back without a
// destructor call, so a new member that owns memory must be released here by hand.
void free_chunk(Chunk *c) {
    if (!c) return;
    bbi_release(c->source.data);
    bbi_release_vec(c->scales);
    bbi_release_vec(c->repeats);
    // Each text is a block of its own and must go before the list that holds the pointers to them.
    for (size_t i = 0; i < c->descriptions.count; i++) bbi_release(c->descriptions.data[i].text);
    bbi_release_vec(c->descriptions);
    bbi_release(c->made);
    bbi_release(c);
}

Chunk *new_chunk(uint32_t type, Kind kind) {
    void *block = bbi_alloc(sizeof(Chunk));
    if (!block) return nullptr;
    // The placement new supplies the member defaults, among them map_chunk = -1, which
    // drop_if_empty relies on to tell a chunk that took no place from a map.
    Chunk *c = new (block) Chunk();
    c->type = type;
    c->kind = kind;
    return c;
}

bb_error_code read_source(const Source &s, uint32_t off, void *out, uint32_t n) {
    // Written with a subtraction because off + n could wrap in 32 bits: off 10 with n 0xFFFFFFFF
    // would sum to 9 and pass. The first test keeps s.length - off from wrapping in its turn.
    // Reading 0 bytes at the very end is allowed.
    if (off > s.length || n > s.length - off) return BB_E_READ;
    if (s.data) {
        std::memcpy(out, s.data + off, n);
        return BB_OK;
    }
    if (n == 0) return BB_OK;
    // Several chunks may share one stream, so its position is set before each read and not assumed
    // from the last one.
    if (!bbi_seek(s.file, s.offset + off)) return BB_E_READ;
    if (std::fread(out, 1, n, s.file) != n) return BB_E_READ;
    return BB_OK;
}

// The success exit of the writer's calls. A call that returned a bare BB_OK would leave the text
// of an older failure standing in the message.
bb_error_code ok(bb_writer *w) {
    w->message[0] = '\0';
    return BB_OK;
}

// The changing calls run this before they look at their arguments, so even a call that is then
// refused makes the next check run anew. The list of problems is not emptied here.
bool edit(bb_writer *w) {
    if (!live(w)) return false;
    w->checked = false;
    return true;
}

// The messages are const for those who read the list, but the writer owns the blocks, hence the
// cast.
void clear_problems(bb_writer *w) {
    for (size_t i = 0; i < w->problems.count; i++)
        bbi_release(const_cast<char *>(w->problems.data[i].message));
    bbi_release_vec(w->problems);
}

bb_error_code decode_resolution(Chunk &c, const unsigned char *p, uint32_t n) {
    // The layout is a 24-byte window, then entries of 28 bytes: 80 bytes give (80 - 24) / 28 = 2
    // entries, while 81 are refused. The test against 24 comes first because n - 24 is unsigned
    // and would wrap for a shorter chunk.
    if (n < 24 || (n - 24) % 28 != 0) return BB_E_FORMAT;
    const uint32_t count = (n - 24) / 28;
    // The entries are gathered in a local list, so that when memory runs out c still has its old
    // window and entries.
    Vec<Scale> scales;
    if (count > 0 && !bbi_reserve(scales, count)) return BB_E_NOMEM;
    for (uint32_t i = 0; i < count; i++) {
        const unsigned char *e = p + 24 + 28 * static_cast<size_t>(i);
        Scale s{};
        s.number = static_cast<int32_t>(bbi_be32(e));
        s.hint = {bbi_be32(e + 4),  bbi_be32(e + 8),  bbi_be32(e + 12),
                  bbi_be32(e + 16), bbi_be32(e + 20), bbi_be32(e + 24)};
        scales.data[scales.count++] = s;
    }
    c.has_window = true;
    c.window = {bbi_be32(p), bbi_be32(p + 4), bbi_be32(p + 8), bbi_be32(p + 12), bbi_be32(p + 16), bbi_be32(p + 20)};
    // Nothing can fail from here on. The old list is released, then c takes over the new list's
    // block, which is why the local list is not released.
    bbi_release_vec(c.scales);
    c.scales = scales;
    return BB_OK;
}

bb_error_code decode_loop(Chunk &c, const unsigned char *p, uint32_t n) {
    // An entry is 8 bytes, the number and then the value, so 24 bytes give 3 entries. A chunk of 0
    // bytes passes and gives an empty list.
    if (n % 8 != 0) return BB_E_FORMAT;
    Vec<Repeat> repeats;
    if (n > 0) {
        if (!bbi_reserve(repeats, n / 8) || !repeats.data) return BB_E_NOMEM;
        for (uint32_t i = 0; i < n; i += 8)
            repeats.data[repeats.count++] = Repeat{static_cast<int32_t>(bbi_be32(p + i)), bbi_be32(p + i + 4)};
    }
    bbi_release_vec(c.repeats);
    c.repeats = repeats;
    return BB_OK;
}

bb_error_code decode_descriptions(Chunk &c, const unsigned char *p, uint32_t n) {
    bb_description *list = nullptr;
    int32_t count = 0;
    bb_error_code err = bbi_parse_descriptions(p, n, &list, &count);
    if (err != BB_OK) return err;
    Vec<Description> out;
    bool failed = count > 0 && !bbi_reserve(out, static_cast<size_t>(count));
    for (int32_t i = 0; i < count && !failed; i++) {
        // Each text gets its own block, so a later edit can release or replace one description
        // without touching the others, and the caller may free p once this returns.
        char *text = static_cast<char *>(bbi_alloc(list[i].length));
        if (!text) {
            failed = true;
            break;
        }
        std::memcpy(text, list[i].text, list[i].length);
        out.data[out.count++] = Description{list[i].usage, list[i].number, list[i].length, text};
    }
    bbi_release(list);
    // out.count is the number of texts copied so far: if the third allocation fails, two are
    // released. The descriptions c held before are still untouched at this point.
    if (failed) {
        for (size_t i = 0; i < out.count; i++) bbi_release(out.data[i].text);
        bbi_release_vec(out);
        return BB_E_NOMEM;
    }
    for (size_t i = 0; i < c.descriptions.count; i++) bbi_release(c.descriptions.data[i].text);
    bbi_release_vec(c.descriptions);
    c.descriptions = out;
    return BB_OK;
}

} // namespace bbi_writer

namespace {

// The types the typed calls make, of which the writer holds one chunk: those
// a collection holds at most once, and the story name, which is one text
// (the format allows a second, and a reader takes the first).
bool held_once(uint32_t type) { return bbi_once_type(type) || type == BB_ID_SNam; }

// The first chunk of this type that holds no resource, or -1.
int32_t find_chunk(const bb_writer *w, uint32_t type) {
    // Chunks that hold resources are passed over, so a typed call cannot replace one that index
    // entries name. The result is a place in the list and goes stale once an earlier chunk is
    // removed.
    for (size_t i = 0; i < w->chunks.count; i++)
        if (w->chunks.data[i].chunk->type == type && !w->chunks.data[i].chunk->resource) return static_cast<int32_t>(i);
    return -1;
}

// The index entries are not looked at: the caller must make sure that none still names the chunk,
// or it would point at released memory. The later slots move down by one; with 5 chunks and at =
// 1, 5 - 1 - 1 = 3 slots move.
void remove_chunk_at(bb_writer *w, size_t at) {
    free_chunk(w->chunks.data[at].chunk);
    std::memmove(w->chunks.data + at, w->chunks.data + at + 1, (w->chunks.count - at - 1) * sizeof(Slot));
    w->chunks.count--;
}

// Puts c in the writer: in place of the first chunk of its type that holds
// no resource when the collection holds that type once (dropping any later
// ones), else after the last chunk.  On failure (BB_E_NOMEM) c is released.
bb_error_code place(bb_writer *w, Chunk *c) {
    // -1 stands for two cases that end the same way, by adding at the end: the type may occur more
    // than once, or the writer holds none yet.
    const int32_t at = held_once(c->type) ? find_chunk(w, c->type) : -1;
    if (at < 0) {
        if (!bbi_push(w->chunks, Slot{c})) {
            // The type is copied out first, because the message needs it after c is gone.
            const uint32_t type = c->type;
            free_chunk(c);
            return BBI_FAIL(w, BB_E_NOMEM, "%s: out of memory", code(type).text);
        }
        return ok(w);
    }
    // The new chunk inherits the slot, so the order of writing does not change, and the map
    // position, so the writer still knows which chunk of the map it stands for.
    Chunk *old = w->chunks.data[at].chunk;
    c->map_chunk = old->map_chunk;
    c->map_offset = old->map_offset;
    free_chunk(old);
    w->chunks.data[at].chunk = c;
    // Runs from the back down to at + 1, so a removal shifts only slots already looked at: with 4
    // chunks and at = 1 it visits 3, then 2.
    for (size_t i = w->chunks.count; i-- > static_cast<size_t>(at) + 1;)
        if (w->chunks.data[i].chunk->type == c->type && !w->chunks.data[i].chunk->resource) remove_chunk_at(w, i);
    return ok(w);
}

// A raw chunk of length bytes copied from data.
Chunk *raw_chunk(uint32_t type, const void *data, uint32_t length) {
    // A NULL here is reported as out of memory, also for a length of 0. The bytes are copied, so
    // the caller may free data as soon as the call returns.
    unsigned char *copy = static_cast<unsigned char *>(bbi_alloc(length));
    if (!copy) return nullptr;
    if (length > 0) std::memcpy(copy, data, length);
    Chunk *c = new_chunk(type, Kind::kRaw);
    if (!c) {
        bbi_release(copy);
        return nullptr;
    }
    c->source.data = copy;
    c->source.length = length;
    return c;
}

// The common end of the typed calls whose bytes are complete at once. After raw_chunk succeeds,
// place owns the chunk and releases it on failure, so there is nothing to clean up here.
bb_error_code set_raw(bb_writer *w, uint32_t type, const void *data, uint32_t length) {
    Chunk *c = raw_chunk(type, data, length);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "%s: out of memory", code(type).text);
    return place(w, c);
}

// The writer's chunk of a hint type whose entries the calls edit, made
// (and placed after the others) when it has none; NULL when memory ran out.
Chunk *hint_chunk(bb_writer *w, uint32_t type, Kind kind) {
    const int32_t at = find_chunk(w, type);
    if (at >= 0 && !w->chunks.data[at].chunk->as_stored) return w->chunks.data[at].chunk;
    // Made before the old chunk is touched, so running out of memory leaves the stored bytes where
    // they were.
    Chunk *c = new_chunk(type, kind);
    if (!c) return nullptr;
    if (at >= 0) {
        // Bytes kept as stored hold no entries to edit: the calls start anew where they stood.
        Chunk *old = w->chunks.data[at].chunk;
        c->map_chunk = old->map_chunk;
        c->map_offset = old->map_offset;
        free_chunk(old);
        w->chunks.data[at].chunk = c;
        return c;
    }
    if (!bbi_push(w->chunks, Slot{c})) {
        free_chunk(c);
        return nullptr;
    }
    return c;
}

// Drops a hint chunk made by hint_chunk that was left empty by a failure.
void drop_if_empty(bb_writer *w, Chunk *c) {
    // A window counts as content: a "Reso" with a window and no scaling entries is kept.
    if (c->scales.count || c->repeats.count || c->descriptions.count || c->has_window) return;
    // The chunk is found by its address, not its type. One that carries a map position is left in
    // place even when it is empty.
    for (size_t i = 0; i < w->chunks.count; i++)
        if (w->chunks.data[i].chunk == c && c->map_chunk < 0) {
            remove_chunk_at(w, i);
            return;
        }
}

// Drops the entries of this number from a hint chunk's list.
template <typename T> void drop_number(Vec<T> &entries, int32_t number) {
    // Compacts in place: kept trails j, so elements move only towards the front and keep their
    // order. Dropping 3 from 3, 7, 3, 9 leaves 7, 9 and a count of 2. It suits entries that own
    // nothing; descriptions own their text and go through drop_descriptions.
    size_t kept = 0;
    for (size_t j = 0; j < entries.count; j++)
        if (entries.data[j].number != number) entries.data[kept++] = entries.data[j];
    entries.count = kept;
}

// Drops the descriptions of (usage, number) from every "RDes".
void drop_descriptions(bb_writer *w, uint32_t usage, int32_t number) {
    for (size_t i = 0; i < w->chunks.count; i++) {
        Chunk *c = w->chunks.data[i].chunk;
        if (c->kind != Kind::kDescriptions) continue;
        // The same compaction, but a dropped description's text is released first, since its slot
        // is then overwritten or falls past the new count. A chunk left with no descriptions stays
        // in the writer.
        size_t kept = 0;
        for (size_t j = 0; j < c->descriptions.count; j++) {
            Description &d = c->descriptions.data[j];
            if (d.usage == usage && d.number == number)
                bbi_release(d.text);
            else
                c->descriptions.data[kept++] = d;
        }
        c->descriptions.count = kept;
    }
}

// Walks character by character. utf8_next is told how many bytes are left, so a character cut off
// by the end of the text fails as well. An empty text passes.
bool valid_utf8(const char *text, size_t n) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    for (size_t at = 0; at < n;) {
        uint32_t cp;
        const size_t len = utf8_next(p + at, n - at, &cp);
        if (len == 0) return false;
        at += len;
    }
    return true;
}

// Tabs, line breaks and any byte of a multi-byte UTF-8 character fail the test; an empty text
// passes.
bool printable_ascii(const char *text) {
    for (const char *p = text; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7E) return false;
    return true;
}

// 0/0 and 3/2 pass, 3/0 and 0/2 do not. The size of the ratio is not judged.
bool ratio_ok(uint32_t num, uint32_t den) { return (num == 0) == (den == 0); }

// Takes c over and releases it on failure. Room in both lists is reserved before either grows, so
// a failure cannot leave a chunk without its entry. No search is made for an entry of the same
// usage and number: a second one is simply added.
bb_error_code add_resource(bb_writer *w, uint32_t usage, int32_t number, Chunk *c) {
    c->resource = true;
    if (!bbi_reserve(w->entries, w->entries.count + 1) ||
        !bbi_reserve(w->chunks, w->chunks.count + 1)) {
        free_chunk(c);
        return BBI_FAIL(w, BB_E_NOMEM, "%s %d: out of memory", code(usage).text, number);
    }
    // Stored directly, without bbi_push, because the room was reserved above and this step must
    // not fail.
    w->chunks.data[w->chunks.count++] = Slot{c};
    w->entries.data[w->entries.count++] = Entry{usage, number, c};
    return ok(w);
}

// who is the text the message starts with, naming the resource for the reader.
bb_error_code refuse_type(bb_writer *w, const char *who, uint32_t type, uint32_t length, bool from_file) {
    if (type == BB_ID_RIdx)
        return BBI_FAIL(w, BB_E_FORMAT, "%s: the writer makes the resource index itself", who);
    // A nested form's bytes begin with its own type and length, and the write puts no header
    // before them, so fewer than 8 bytes could not form a chunk. For bytes from a stream this is
    // not tested here.
    if (type == BB_ID_FORM && !from_file && length < 8)
        return BBI_FAIL(w, BB_E_FORMAT, "%s: a nested FORM of %u bytes cannot hold its own 8-byte header", who,
                    static_cast<unsigned>(length));
    return BB_OK;
}

} // namespace

// On failure *out is NULL, so the caller has nothing to destroy.
extern "C" bb_error_code bb_writer_create(bb_writer **out) {
    *out = nullptr;
    void *block = bbi_alloc_zeroed(sizeof(bb_writer));
    if (!block) return BB_E_NOMEM;
    bb_writer *w = new (block) bb_writer();
    // live() looks for this tag, so a writer is accepted by the calls from here until
    // bb_writer_destroy clears it.
    w->tag = BBI_WRITER_TAG;
    w->message[0] = '\0';
    *out = w;
    return BB_OK;
}

// NULL counts as not live and gives BB_OK. The streams given to the writer are not closed; that
// stays with the caller. The entries only point at chunks, so releasing their list is enough.
extern "C" bb_error_code bb_writer_destroy(bb_writer *w) {
    if (!live(w)) return BB_OK;
    for (size_t i = 0; i < w->chunks.count; i++) free_chunk(w->chunks.data[i].chunk);
    bbi_release_vec(w->chunks);
    bbi_release_vec(w->entries);
    for (size_t i = 0; i < w->mends.count; i++) bbi_release(const_cast<char *>(w->mends.data[i].message));
    bbi_release_vec(w->mends);
    clear_problems(w);
    w->tag = 0;
    bbi_release(w);
    return BB_OK;
}

// The text lies in the writer's own buffer: a later call may overwrite it and destroying the
// writer ends it, so a caller who wants to keep it must copy it.
extern "C" const char *bb_writer_message(const bb_writer *w) { return live(w) ? w->message : ""; }

// Takes out the index entries first, then a chunk no entry names any more, then the hints that
// speak of the resource. When no entry matches it stops before the hints, so those for an absent
// resource remain.
extern "C" bb_error_code bb_writer_remove_resource(bb_writer *w, uint32_t usage, int32_t number) {
    if (!edit(w)) return BB_E_BADMAP;
    bool found = false;
    for (size_t i = 0; i < w->entries.count;) {
        // Copied by value, because the memmove below overwrites this slot while the chunk pointer
        // is still needed.
        Entry e = w->entries.data[i];
        if (e.usage != usage || e.number != number) {
            i++;
            continue;
        }
        found = true;
        // i is not advanced after a removal: the next entry has slid into slot i and must be
        // looked at too. Duplicate entries of the same usage and number are thus removed in one
        // call.
        std::memmove(w->entries.data + i, w->entries.data + i + 1, (w->entries.count - i - 1) * sizeof(Entry));
        w->entries.count--;
        // One chunk may serve several entries. If Snd 3 and Snd 4 name the same chunk, removing
        // Snd 3 drops its entry and leaves the chunk for Snd 4.
        bool named = false;
        for (size_t j = 0; j < w->entries.count; j++) named = named || w->entries.data[j].chunk == e.chunk;
        if (named) continue;
        for (size_t j = 0; j < w->chunks.count; j++)
            if (w->chunks.data[j].chunk == e.chunk) {
                remove_chunk_at(w, j);
                break;
            }
    }
    if (!found) return BBI_FAIL(w, BB_E_NOTFOUND, "%s %d: the writer holds no such resource", code(usage).text, number);
    // What named the resource goes with it.
    drop_descriptions(w, usage, number);
    // Goes from back to front, since removing the cover chunk shifts the slots after it.
    for (size_t i = w->chunks.count; i-- > 0;) {
        Chunk *c = w->chunks.data[i].chunk;
        if (c->resource) continue;
        // Scaling entries belong to pictures and repeats to sounds, so a sound numbered 5 does not
        // take picture 5's scaling with it. The cover goes only when its 4 bytes are in memory and
        // give this number; one left in a stream is not read here.
        if (usage == BB_ID_Pict && c->kind == Kind::kResolution) {
            drop_number(c->scales, number);
        } else if (usage == BB_ID_Snd && c->kind == Kind::kLoop) {
            drop_number(c->repeats, number);
        } else if (usage == BB_ID_Pict && c->type == BB_ID_Fspc && c->source.data && c->source.length == 4 &&
                   static_cast<int32_t>(bbi_be32(c->source.data)) == number) {
            remove_chunk_at(w, i);
        }
    }
    return ok(w);
}

// The number is stored high byte first: release 0x0102 becomes the bytes 01 02.
extern "C" bb_error_code bb_writer_set_release(bb_writer *w, uint16_t release) {
    if (!edit(w)) return BB_E_BADMAP;
    const unsigned char b[2] = {static_cast<unsigned char>(release >> 8), static_cast<unsigned char>(release)};
    return set_raw(w, BB_ID_RelN, b, 2);
}

// The 13 bytes are the release in 0 to 1, the serial in 2 to 7 and the checksum in 8 to 9, numbers
// high byte first. Bytes 10 to 12 stay 0. The serial is copied as 6 raw bytes without a
// terminator.
extern "C" bb_error_code bb_writer_set_story_header(bb_writer *w, const bb_zheader_info *header) {
    if (!edit(w)) return BB_E_BADMAP;
    unsigned char b[13] = {0};
    b[0] = static_cast<unsigned char>(header->release >> 8);
    b[1] = static_cast<unsigned char>(header->release);
    std::memcpy(b + 2, header->serial, 6);
    b[8] = static_cast<unsigned char>(header->checksum >> 8);
    b[9] = static_cast<unsigned char>(header->checksum);
    return set_raw(w, BB_ID_IFhd, b, sizeof b);
}

// Tells the two story formats apart by their first bytes. A Glulx story gives its first 128 bytes
// unchanged; a Z-code story gives three fields picked from its header.
extern "C" bb_error_code bb_writer_set_story_header_from_story(bb_writer *w, const void *story, uint32_t length) {
    if (!edit(w)) return BB_E_BADMAP;
    const unsigned char *p = static_cast<const unsigned char *>(story);
    // The length is tested before the bytes are compared, so a story shorter than 4 bytes falls
    // through to the Z-code test and is refused there.
    if (length >= 4 && std::memcmp(p, "Glul", 4) == 0) {
        if (length < 128)
            return BBI_FAIL(w, BB_E_FORMAT, "IFhd: a Glulx story header is its first 128 bytes, and only %u were given",
                        static_cast<unsigned>(length));
        return set_raw(w, BB_ID_IFhd, p, 128);
    }
    // The first byte is the Z-code version, 1 to 8. The length test stands first, so that p[0] is
    // not read from an empty story and the offsets used below, up to 0x1D, lie within the bytes
    // given.
    if (length < 64 || p[0] < 1 || p[0] > 8)
        return BBI_FAIL(w, BB_E_FORMAT, "IFhd: the bytes given are neither a Glulx story nor a Z-code story's 64-byte header");
    bb_zheader_info h;
    h.release = bbi_be16(p + 2);
    std::memcpy(h.serial, p + 0x12, 6);
    h.checksum = bbi_be16(p + 0x1C);
    return bb_writer_set_story_header(w, &h);
}

// The chunk holds no bytes yet. They are made from the executable when the check runs, so the
// executable may be added or replaced after this call.
extern "C" bb_error_code bb_writer_set_story_header_from_exec(bb_writer *w) {
    if (!edit(w)) return BB_E_BADMAP;
    Chunk *c = new_chunk(BB_ID_IFhd, Kind::kHeaderFromExec);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "IFhd: out of memory");
    return place(w, c);
}

extern "C" bb_error_code bb_writer_set_window(bb_writer *w, const bb_resolution_info *win) {
    if (!edit(w)) return BB_E_BADMAP;
    if (win->std_width == 0 || win->std_height == 0)
        return BBI_FAIL(w, BB_E_FORMAT, "Reso: the standard window is %ux%u, and both sides must be non-zero",
                    static_cast<unsigned>(win->std_width), static_cast<unsigned>(win->std_height));
    // A limit of 0 means none and is skipped. A standard width of 640 passes with a minimum of 0
    // and a maximum of 800, and is refused with a maximum of 600. Equal values pass.
    if ((win->min_width && win->min_width > win->std_width) || (win->min_height && win->min_height > win->std_height) ||
        (win->max_width && win->max_width < win->std_width) || (win->max_height && win->max_height < win->std_height))
        return BBI_FAIL(w, BB_E_FORMAT, "Reso: the standard window %ux%u lies outside its limits %ux%u to %ux%u",
                    static_cast<unsigned>(win->std_width), static_cast<unsigned>(win->std_height),
                    static_cast<unsigned>(win->min_width), static_cast<unsigned>(win->min_height),
                    static_cast<unsigned>(win->max_width), static_cast<unsigned>(win->max_height));
    Chunk *c = hint_chunk(w, BB_ID_Reso, Kind::kResolution);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "Reso: out of memory");
    // Only the window is set; scaling entries already in the chunk stay.
    c->has_window = true;
    c->window = *win;
    return ok(w);
}

// A NULL hint removes the picture's scaling, which succeeds even when there was none. The picture
// itself is not looked up, so hints may be set before the picture is added.
extern "C" bb_error_code bb_writer_set_picture_scaling(bb_writer *w, int32_t picture, const bb_picture_hint *hint) {
    if (!edit(w)) return BB_E_BADMAP;
    if (!hint) {
        const int32_t at = find_chunk(w, BB_ID_Reso);
        if (at >= 0) drop_number(w->chunks.data[at].chunk->scales, picture);
        return ok(w);
    }
    if (!ratio_ok(hint->min_num, hint->min_den) || !ratio_ok(hint->max_num, hint->max_den))
        return BBI_FAIL(w, BB_E_FORMAT, "Pict %d: a scaling ratio has one half 0 (0/0 is no limit; n/0 and 0/n mean nothing)",
                    picture);
    // Fetched after the ratios are tested, so a refused hint does not leave a new empty "Reso"
    // behind.
    Chunk *c = hint_chunk(w, BB_ID_Reso, Kind::kResolution);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "Pict %d: out of memory", picture);
    for (size_t j = 0; j < c->scales.count; j++)
        if (c->scales.data[j].number == picture) {
            c->scales.data[j].hint = *hint;
            return ok(w);
        }
    // When there is no room for the entry, a "Reso" made a moment ago for this call is taken out
    // again, so the failure does not add a chunk to the collection.
    if (!bbi_push(c->scales, Scale{picture, *hint})) {
        drop_if_empty(w, c);
        return BBI_FAIL(w, BB_E_NOMEM, "Pict %d: out of memory", picture);
    }
    return ok(w);
}

// The repeat value is stored as given, without a range test. A sound that already has an entry
// gets the new value in the same place, so there is one entry per sound set through this call.
extern "C" bb_error_code bb_writer_set_sound_repeat(bb_writer *w, int32_t sound, uint32_t repeats) {
    if (!edit(w)) return BB_E_BADMAP;
    Chunk *c = hint_chunk(w, BB_ID_Loop, Kind::kLoop);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "Snd %d: out of memory", sound);
    for (size_t j = 0; j < c->repeats.count; j++)
        if (c->repeats.data[j].number == sound) {
            c->repeats.data[j].value = repeats;
            return ok(w);
        }
    if (!bbi_push(c->repeats, Repeat{sound, repeats})) {
        drop_if_empty(w, c);
        return BBI_FAIL(w, BB_E_NOMEM, "Snd %d: out of memory", sound);
    }
    return ok(w);
}

// Succeeds also when the sound has no entry or there is no "Loop" at all. A "Loop" emptied this
// way stays in the writer.
extern "C" bb_error_code bb_writer_clear_sound_repeat(bb_writer *w, int32_t sound) {
    if (!edit(w)) return BB_E_BADMAP;
    const int32_t at = find_chunk(w, BB_ID_Loop);
    if (at >= 0) drop_number(w->chunks.data[at].chunk->repeats, sound);
    return ok(w);
}

extern "C" bb_error_code bb_writer_set_palette_depth(bb_writer *w, int32_t depth) {
    if (!edit(w)) return BB_E_BADMAP;
    if (depth != 16 && depth != 32)
        return BBI_FAIL(w, BB_E_FORMAT, "Plte: a colour depth must be 16 or 32, not %d", depth);
    // The depth is a chunk of a single byte, while a list of colours takes at least 3, so the
    // length tells the two forms of "Plte" apart. Setting either form goes through the same chunk
    // type.
    const unsigned char b = static_cast<unsigned char>(depth);
    return set_raw(w, BB_ID_Plte, &b, 1);
}

extern "C" bb_error_code bb_writer_set_palette_colors(bb_writer *w, const bb_color *colors, int32_t count) {
    if (!edit(w)) return BB_E_BADMAP;
    // Tested before the loop because the buffer below has room for exactly 256 colours of 3 bytes,
    // 768 in all.
    if (count < 1 || count > 256)
        return BBI_FAIL(w, BB_E_FORMAT, "Plte: a palette holds 1 to 256 colours, not %d", count);
    unsigned char b[3 * 256];
    for (size_t i = 0; i < static_cast<size_t>(count); i++) {
        b[3 * i] = colors[i].red;
        b[3 * i + 1] = colors[i].green;
        b[3 * i + 2] = colors[i].blue;
    }
    return set_raw(w, BB_ID_Plte, b, static_cast<uint32_t>(3 * count));
}

// The number is stored high byte first: picture 258 becomes 00 00 01 02. No entry is looked up, so
// the cover may be chosen before its picture is added.
extern "C" bb_error_code bb_writer_set_cover(bb_writer *w, int32_t picture) {
    if (!edit(w)) return BB_E_BADMAP;
    const uint32_t v = static_cast<uint32_t>(picture);
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    return set_raw(w, BB_ID_Fspc, b, 4);
}

// NULL removes the description from each decoded "RDes", while an empty string is kept as a
// description of length 0.
extern "C" bb_error_code bb_writer_set_description(bb_writer *w, uint32_t usage, int32_t number, const char *text) {
    if (!edit(w)) return BB_E_BADMAP;
    const Code who = code(usage);
    if (!text) {
        drop_descriptions(w, usage, number);
        return ok(w);
    }
    const size_t n = std::strlen(text);
    // Keeps the length within 32 bits, so the casts to uint32_t below lose nothing.
    if (n > UINT32_MAX - 16) return BBI_FAIL(w, BB_E_FORMAT, "%s %d: the description is too long", who.text, number);
    if (!valid_utf8(text, n))
        return BBI_FAIL(w, BB_E_FORMAT, "%s %d: the description is not well-formed UTF-8", who.text, number);
    // Copied before any list is touched: when memory runs out, the old description is still in
    // place.
    char *copy = static_cast<char *>(bbi_alloc(n));
    if (!copy) return BBI_FAIL(w, BB_E_NOMEM, "%s %d: out of memory", who.text, number);
    std::copy(text, text + n, copy);  // kept without a terminator, as written
    // An existing description of the resource is replaced where it stands.
    for (size_t i = 0; i < w->chunks.count; i++) {
        Chunk *c = w->chunks.data[i].chunk;
        if (c->kind != Kind::kDescriptions) continue;
        for (size_t j = 0; j < c->descriptions.count; j++) {
            Description &d = c->descriptions.data[j];
            if (d.usage != usage || d.number != number) continue;
            // The old text is released and the copy now belongs to the list. The search stops at
            // the first match, so a later duplicate keeps its text.
            bbi_release(d.text);
            d.text = copy;
            d.length = static_cast<uint32_t>(n);
            return ok(w);
        }
    }
    Chunk *c = hint_chunk(w, BB_ID_RDes, Kind::kDescriptions);
    if (!c || !bbi_push(c->descriptions, Description{usage, number, static_cast<uint32_t>(n), copy})) {
        // The list did not take the copy, so it still belongs to this call. hint_chunk may have
        // made a new "RDes" just before, which must not stay behind empty.
        bbi_release(copy);
        if (c) drop_if_empty(w, c);
        return BBI_FAIL(w, BB_E_NOMEM, "%s %d: out of memory", who.text, number);
    }
    return ok(w);
}

// The name comes in as UTF-8 and is stored as UTF-16, high byte first, without a terminator.
extern "C" bb_error_code bb_writer_set_story_name(bb_writer *w, const char *name) {
    if (!edit(w)) return BB_E_BADMAP;
    const size_t n = std::strlen(name);
    if (!valid_utf8(name, n)) return BBI_FAIL(w, BB_E_FORMAT, "SNam: the story name is not well-formed UTF-8");
    // Each UTF-8 character of 1 to 3 bytes becomes 2 bytes, of 4 bytes 4:
    // never more bytes than the text has, and 2 for a 1-byte text.
    unsigned char *out = static_cast<unsigned char *>(bbi_alloc(2 * n));
    if (!out) return BBI_FAIL(w, BB_E_NOMEM, "SNam: out of memory");
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    size_t len = 0;
    for (size_t at = 0; at < n;) {
        uint32_t cp = 0;
        at += utf8_next(p + at, n - at, &cp);  // well-formed: checked above
        // Values above 0xFFFF do not fit one 16-bit unit and become a surrogate pair. For U+1F600,
        // cp becomes 0xF600, hi is 0xD800 + 0x3D = 0xD83D and lo is 0xDC00 + 0x200 = 0xDE00,
        // written as D8 3D DE 00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            const uint32_t hi = 0xD800 + (cp >> 10), lo = 0xDC00 + (cp & 0x3FF);
            out[len++] = static_cast<unsigned char>(hi >> 8);
            out[len++] = static_cast<unsigned char>(hi);
            out[len++] = static_cast<unsigned char>(lo >> 8);
            out[len++] = static_cast<unsigned char>(lo);
        } else {
            // One unit is enough here: "A" becomes 00 41.
            out[len++] = static_cast<unsigned char>(cp >> 8);
            out[len++] = static_cast<unsigned char>(cp);
        }
    }
    // len is a size_t and may exceed a chunk's 32-bit length even though the name itself was
    // accepted.
    if (len > UINT32_MAX) {
        bbi_release(out);
        return BBI_FAIL(w, BB_E_FORMAT, "SNam: the story name is too long");
    }
    const bb_error_code err = set_raw(w, BB_ID_SNam, out, static_cast<uint32_t>(len));
    // set_raw works from its own copy, so the buffer is released whether it succeeded or not.
    bbi_release(out);
    return err;
}

namespace {

bb_error_code set_text(bb_writer *w, uint32_t type, const char *text) {
    if (!printable_ascii(text))
        return BBI_FAIL(w, BB_E_FORMAT, "%s: the text holds a character outside printable ASCII (0x20 to 0x7E)",
                    code(type).text);
    const size_t n = std::strlen(text);
    if (n > UINT32_MAX) return BBI_FAIL(w, BB_E_FORMAT, "%s: the text is too long", code(type).text);
    return set_raw(w, type, text, static_cast<uint32_t>(n));
}

} // namespace

extern "C" bb_error_code bb_writer_set_author(bb_writer *w, const char *text) {
    if (!edit(w)) return BB_E_BADMAP;
    return set_text(w, BB_ID_AUTH, text);
}

extern "C" bb_error_code bb_writer_set_copyright(bb_writer *w, const char *text) {
    if (!edit(w)) return BB_E_BADMAP;
    return set_text(w, BB_ID_Copyright, text);
}

// Whether the text joins earlier annotations or takes the place of one is decided by held_once in
// place, not here.
extern "C" bb_error_code bb_writer_add_annotation(bb_writer *w, const char *text) {
    if (!edit(w)) return BB_E_BADMAP;
    return set_text(w, BB_ID_ANNO, text);
}

// The record is parsed only to find out whether it can be; the chunk keeps the bytes as given,
// with their spacing and order.
extern "C" bb_error_code bb_writer_set_metadata(bb_writer *w, const void *xml, uint32_t length) {
    if (!edit(w)) return BB_E_BADMAP;
    bb_metadata *md = nullptr;
    const bb_error_code err = bbi_parse_metadata(static_cast<const char *>(xml), length, &md);
    // Called before the outcome is looked at, so one call serves success and failure alike.
    bbi_free_metadata(md);
    if (err == BB_E_NOMEM) return BBI_FAIL(w, err, "IFmd: out of memory");
    if (err != BB_OK)
        return BBI_FAIL(w, BB_E_FORMAT, "IFmd: the record is not well-formed XML, or no <ifindex> holding a <story>");
    return set_raw(w, BB_ID_IFmd, xml, length);
}

extern "C" bb_error_code bb_writer_set_adaptive_palette(bb_writer *w, const int32_t *pictures, int32_t count) {
    if (!edit(w)) return BB_E_BADMAP;
    // The upper limit keeps 4 * count within the chunk's 32-bit length. A count of 0 is allowed
    // and gives an empty list, for which pictures is not read.
    if (count < 0 || count > (INT32_MAX / 4)) return BBI_FAIL(w, BB_E_FORMAT, "APal: %d pictures cannot be listed", count);
    unsigned char *b = static_cast<unsigned char *>(bbi_alloc(4 * static_cast<size_t>(count)));
    if (!b) return BBI_FAIL(w, BB_E_NOMEM, "APal: out of memory");
    for (size_t i = 0; i < static_cast<size_t>(count); i++) {
        const uint32_t v = static_cast<uint32_t>(pictures[i]);
        b[4 * i] = static_cast<unsigned char>(v >> 24);
        b[4 * i + 1] = static_cast<unsigned char>(v >> 16);
        b[4 * i + 2] = static_cast<unsigned char>(v >> 8);
        b[4 * i + 3] = static_cast<unsigned char>(v);
    }
    const bb_error_code err = set_raw(w, BB_ID_APal, b, 4 * static_cast<uint32_t>(count));
    bbi_release(b);
    return err;
}

namespace {

// A chunk of one of the hint types whose entries the calls edit, decoded
// from its bytes.
bb_error_code add_hint_chunk(bb_writer *w, uint32_t type, const unsigned char *p, uint32_t length) {
    // Anything that is neither "Reso" nor "Loop" is taken for "RDes", so callers must ask
    // decoded_type first.
    const Kind kind = type == BB_ID_Reso ? Kind::kResolution : type == BB_ID_Loop ? Kind::kLoop : Kind::kDescriptions;
    Chunk *c = new_chunk(type, kind);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "%s: out of memory", code(type).text);
    const bb_error_code err = kind == Kind::kResolution ? decode_resolution(*c, p, length)
                              : kind == Kind::kLoop     ? decode_loop(*c, p, length)
                                                        : decode_descriptions(*c, p, length);
    // The chunk is not in the writer yet, so bytes that cannot be decoded leave the present hint
    // chunk of this type as it was.
    if (err != BB_OK) {
        free_chunk(c);
        if (err == BB_E_NOMEM) return BBI_FAIL(w, err, "%s: out of memory", code(type).text);
        return BBI_FAIL(w, err, "%s: the %u bytes do not hold whole entries", code(type).text,
                    static_cast<unsigned>(length));
    }
    return place(w, c);
}

bool decoded_type(uint32_t type) { return type == BB_ID_Reso || type == BB_ID_Loop || type == BB_ID_RDes; }

// Guards the calls that add plain chunks. Unlike refuse_type it turns away a "FORM" of any length.
bb_error_code refuse_chunk_type(bb_writer *w, uint32_t type) {
    if (type == BB_ID_RIdx) return BBI_FAIL(w, BB_E_FORMAT, "RIdx: the writer makes the resource index itself");
    if (type == BB_ID_FORM) return BBI_FAIL(w, BB_E_FORMAT, "FORM: a nested form is added as a resource");
    return BB_OK;
}

} // namespace

// The bytes are copied or decoded before the call returns, so data need not outlive it.
extern "C" bb_error_code bb_writer_add_chunk(bb_writer *w, uint32_t type, const void *data, uint32_t length) {
    if (!edit(w)) return BB_E_BADMAP;
    if (bb_error_code err = refuse_chunk_type(w, type)) return err;
    if (decoded_type(type)) return add_hint_chunk(w, type, static_cast<const unsigned char *>(data), length);
    return set_raw(w, type, data, length);
}

extern "C" bb_error_code bb_writer_add_chunk_from_file(bb_writer *w, uint32_t type, FILE *file, uint64_t offset,
                                                       uint32_t length) {
    if (!edit(w)) return BB_E_BADMAP;
    if (bb_error_code err = refuse_chunk_type(w, type)) return err;
    Source s;
    s.file = file;
    s.offset = offset;
    s.length = length;
    // Hint chunks and the cover are read now: the calls edit them.  Only
    // bytes the stream holds are allocated for.
    if (decoded_type(type) || type == BB_ID_Fspc) {
        // The stream's end is found before anything is allocated. With an end of 1000, offset 990
        // and length 20 fail, as only 10 bytes remain. Testing the offset first keeps the unsigned
        // subtraction from wrapping.
        off_t end = -1;
        if (fseeko(file, 0, SEEK_END) == 0) end = ftello(file);
        if (end < 0 || offset > static_cast<uint64_t>(end) || length > static_cast<uint64_t>(end) - offset)
            return BBI_FAIL(w, BB_E_READ, "%s: the stream does not hold its %u bytes at offset %llu", code(type).text,
                            static_cast<unsigned>(length), static_cast<unsigned long long>(offset));
        unsigned char *p = static_cast<unsigned char *>(bbi_alloc(length));
        if (!p) return BBI_FAIL(w, BB_E_NOMEM, "%s: out of memory", code(type).text);
        bb_error_code err = read_source(s, 0, p, length);
        if (err != BB_OK) {
            bbi_release(p);
            return BBI_FAIL(w, err, "%s: cannot read its %u bytes", code(type).text, static_cast<unsigned>(length));
        }
        // Both calls take what they need out of p, so it is released here whatever they return.
        err = decoded_type(type) ? add_hint_chunk(w, type, p, length) : set_raw(w, type, p, length);
        bbi_release(p);
        return err;
    }
    // Other types are only noted as a range of the stream and not tested here. The stream must
    // stay open, with those bytes in place, until the collection has been written.
    Chunk *c = new_chunk(type, Kind::kRaw);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "%s: out of memory", code(type).text);
    c->source = s;
    return place(w, c);
}

// Goes from back to front because each removal shifts the later slots. Chunks of this type that
// hold resources stay, as index entries still name them; bb_writer_remove_resource is the call for
// those.
extern "C" bb_error_code bb_writer_remove_chunks(bb_writer *w, uint32_t type) {
    if (!edit(w)) return BB_E_BADMAP;
    bool found = false;
    for (size_t i = w->chunks.count; i-- > 0;)
        if (w->chunks.data[i].chunk->type == type && !w->chunks.data[i].chunk->resource) {
            remove_chunk_at(w, i);
            found = true;
        }
    if (!found) return BBI_FAIL(w, BB_E_NOTFOUND, "%s: the writer holds no such chunk", code(type).text);
    return ok(w);
}

// ===========================================================================
// Edits that keep places: a resource replaced where it stands, and the
// record's <cover> made to agree with the cover picture.
// ===========================================================================

namespace {

// Puts c in place of the chunk of (usage, number): in its slot when no other
// entry names that chunk, else just before it.  With no such resource, c
// is added as bb_writer_add_resource adds it.
bb_error_code replace_resource(bb_writer *w, uint32_t usage, int32_t number, Chunk *c) {
    Chunk *old = nullptr;
    for (size_t i = 0; i < w->entries.count && !old; i++)
        if (w->entries.data[i].usage == usage && w->entries.data[i].number == number) old = w->entries.data[i].chunk;
    if (!old) return add_resource(w, usage, number, c);
    c->resource = true;
    // Looks for an entry of another usage or number on the same chunk. Such an entry must go on
    // reading the old bytes, so the old chunk may then not be released.
    bool shared = false;
    for (size_t i = 0; i < w->entries.count; i++) {
        const Entry &e = w->entries.data[i];
        shared = shared || (e.chunk == old && (e.usage != usage || e.number != number));
    }
    size_t at = 0;
    while (at < w->chunks.count && w->chunks.data[at].chunk != old) at++;
    if (shared) {
        // Reserved before anything moves, so a failure changes neither the chunks nor the entries;
        // c was handed over and is released.
        if (!bbi_reserve(w->chunks, w->chunks.count + 1)) {
            free_chunk(c);
            return BBI_FAIL(w, BB_E_NOMEM, "%s %d: out of memory", code(usage).text, number);
        }
        // Opens a gap at the old chunk's slot: with 4 chunks and at = 1, the chunks 1 to 3 move to
        // 2 to 4 and c takes slot 1, directly before the old one.
        std::memmove(w->chunks.data + at + 1, w->chunks.data + at, (w->chunks.count - at) * sizeof(Slot));
        w->chunks.data[at].chunk = c;
        w->chunks.count++;
    } else {
        free_chunk(old);
        w->chunks.data[at].chunk = c;
    }
    // Needed in both cases. Without it the entry would point at a released chunk, or, when the
    // chunk was shared, still at the old bytes.
    for (size_t i = 0; i < w->entries.count; i++) {
        Entry &e = w->entries.data[i];
        if (e.usage == usage && e.number == number) e.chunk = c;
    }
    return ok(w);
}

// Reads a raw chunk's bytes whole into a new block (NULL when it cannot).
unsigned char *read_whole(const Chunk &c) {
    // Allocates the stated length before reading, so the caller should limit the length first, as
    // bb_writer_update_record_cover does with BB_READ_LIMIT.
    unsigned char *p = static_cast<unsigned char *>(bbi_alloc(c.source.length));
    if (p && read_source(c.source, 0, p, c.source.length) != BB_OK) {
        bbi_release(p);
        return nullptr;
    }
    return p;
}

// What the cover picture is: its record format ("png", "jpg") and size,
// found when the writer's "Fspc" names a PNG or JPEG picture whose size its
// header gives; *none when the writer has no cover.
// The picture number "Fspc" gives (-1 with no "Fspc"), or false when its
// bytes cannot say one.
bool cover_number(const bb_writer *w, int32_t *number) {
    *number = -1;
    const int32_t f = find_chunk(w, BB_ID_Fspc);
    if (f < 0) return true;
    const Chunk &fc = *w->chunks.data[f].chunk;
    unsigned char b[4];
    // The cover number is exactly 4 bytes, which may still lie in a stream. When the test fails,
    // *number stays -1, so a caller must use the return value to tell this from having no "Fspc".
    if (fc.kind != Kind::kRaw || fc.source.length != 4 || read_source(fc.source, 0, b, 4) != BB_OK) return false;
    *number = static_cast<int32_t>(bbi_be32(b));
    return true;
}

// With no cover it returns true with *none set and leaves the format and size untouched. False
// means there is a cover, but its picture, format or size cannot be established.
bool cover_facts(const bb_writer *w, bool *none, const char **format, uint32_t *width, uint32_t *height) {
    int32_t number = -1;
    if (!cover_number(w, &number)) return false;
    *none = find_chunk(w, BB_ID_Fspc) < 0;
    if (*none) return true;
    const Chunk *pc = nullptr;
    for (size_t i = 0; i < w->entries.count && !pc; i++)
        if (w->entries.data[i].usage == BB_ID_Pict && w->entries.data[i].number == number) pc = w->entries.data[i].chunk;
    // Fails when no index entry gives the cover's number, or when the picture is of a type other
    // than PNG and JPEG, for which there is no format name below.
    if (!pc || pc->kind != Kind::kRaw || (pc->type != BB_ID_PNG && pc->type != BB_ID_JPEG)) return false;
    bb_content_info info;
    const bb_error_code err =
        pc->source.data ? bbi_identify_content_in_memory(pc->source.data, pc->source.length, pc->type, &info)
                        : bbi_identify_content(pc->source.file, pc->source.offset, pc->source.length, pc->type, &info);
    // The width and height count only when the facts say that a size was found, and a side of 0 is
    // turned down as well.
    if (err != BB_OK || !(info.facts & BB_FACT_SIZE) || info.width == 0 || info.height == 0) return false;
    *format = pc->type == BB_ID_PNG ? "png" : "jpg";
    *width = info.width;
    *height = info.height;
    return true;
}

// The bytes an add or replace call gives for a resource: a copy of data,
// or length bytes of file from offset, which may be kept as stored.
struct Given {
    const void *data;
    FILE *file;
    uint64_t offset;
    uint32_t length;
    // Decides which of data and file is meant. The pointers alone could not, as data may be NULL
    // for a resource of length 0.
    bool from_file;
    bool as_stored;
};

// The one path behind the six add and replace calls: refuse the type, make a raw chunk, then hand
// it to add_resource or replace_resource, which release it on failure.
bb_error_code put_resource(bb_writer *w, uint32_t usage, int32_t number, uint32_t chunk_type, const Given &g,
                           bool replace) {
    if (!edit(w)) return BB_E_BADMAP;
    char who[32];
    std::snprintf(who, sizeof who, "%s %d", code(usage).text, number);
    if (bb_error_code err = refuse_type(w, who, chunk_type, g.length, g.from_file)) return err;
    Chunk *c = g.from_file ? new_chunk(chunk_type, Kind::kRaw) : raw_chunk(chunk_type, g.data, g.length);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "%s: out of memory", who);
    if (g.from_file) {
        // Only the range is noted. Nothing is read now, so a bad range does not make this call
        // fail, and the stream must stay open until the write.
        c->source.file = g.file;
        c->source.offset = g.offset;
        c->source.length = g.length;
    }
    c->as_stored = g.as_stored;
    return replace ? replace_resource(w, usage, number, c) : add_resource(w, usage, number, c);
}

} // namespace

extern "C" bb_error_code bb_writer_add_resource(bb_writer *w, uint32_t usage, int32_t number, uint32_t chunk_type,
                                                const void *data, uint32_t length) {
    return put_resource(w, usage, number, chunk_type, Given{data, nullptr, 0, length, false, false}, false);
}

extern "C" bb_error_code bb_writer_add_resource_from_file(bb_writer *w, uint32_t usage, int32_t number,
                                                          uint32_t chunk_type, FILE *file, uint64_t offset,
                                                          uint32_t length) {
    return put_resource(w, usage, number, chunk_type, Given{nullptr, file, offset, length, true, false}, false);
}

// Differs from bb_writer_add_resource_from_file only in the as_stored mark, which limits the check
// to what the file's structure needs.
extern "C" bb_error_code bb_writer_add_resource_as_stored(bb_writer *w, uint32_t usage, int32_t number,
                                                          uint32_t chunk_type, FILE *file, uint64_t offset,
                                                          uint32_t length) {
    return put_resource(w, usage, number, chunk_type, Given{nullptr, file, offset, length, true, true}, false);
}

// Unlike removing and adding again, this keeps the resource's place in the file and the hints and
// descriptions that name it.
extern "C" bb_error_code bb_writer_replace_resource(bb_writer *w, uint32_t usage, int32_t number, uint32_t chunk_type,
                                                    const void *data, uint32_t length) {
    return put_resource(w, usage, number, chunk_type, Given{data, nullptr, 0, length, false, false}, true);
}

extern "C" bb_error_code bb_writer_replace_resource_from_file(bb_writer *w, uint32_t usage, int32_t number,
                                                              uint32_t chunk_type, FILE *file, uint64_t offset,
                                                              uint32_t length) {
    return put_resource(w, usage, number, chunk_type, Given{nullptr, file, offset, length, true, false}, true);
}

extern "C" bb_error_code bb_writer_replace_resource_as_stored(bb_writer *w, uint32_t usage, int32_t number,
                                                              uint32_t chunk_type, FILE *file, uint64_t offset,
                                                              uint32_t length) {
    return put_resource(w, usage, number, chunk_type, Given{nullptr, file, offset, length, true, true}, true);
}

extern "C" bb_error_code bb_writer_update_record_cover(bb_writer *w, int32_t *changed) {
    // Asks live() and not edit(), so when the record already agrees with the cover the last
    // check's answer still stands.
    if (!live(w)) return BB_E_BADMAP;
    if (changed) *changed = 0;
    const int32_t at = find_chunk(w, BB_ID_IFmd);
    if (at < 0) return ok(w);
    const Chunk &m = *w->chunks.data[at].chunk;
    bool none = false;
    const char *format = nullptr;
    uint32_t width = 0, height = 0;
    int32_t number = -1;
    // A record too long to be read whole is left alone, which is not a failure.
    if (m.kind != Kind::kRaw || m.source.length > BB_READ_LIMIT) return ok(w);
    const bool sized = cover_facts(w, &none, &format, &width, &height);
    // The number can be known when the size is not, for instance when the cover is neither PNG nor
    // JPEG. The two parts are therefore found separately, and the record is edited with whichever
    // is known.
    const bool numbered = cover_number(w, &number);
    if (!sized && !numbered) return ok(w);
    unsigned char *xml = read_whole(m);
    if (!xml) return BBI_FAIL(w, BB_E_READ, "IFmd: its bytes could not be read");
    bb_record_edit *r = nullptr;
    bb_error_code err = bb_record_edit_open(xml, m.source.length, &r);
    bbi_release(xml);
    if (err == BB_E_FORMAT) return ok(w);  // a record that cannot be read is left to the check
    if (err != BB_OK) return BBI_FAIL(w, err, "IFmd: out of memory");
    int32_t cover = 0, picture = 0;
    if (sized) err = bb_record_edit_set_cover(r, none ? nullptr : format, width, height, &cover);
    if (err == BB_OK && numbered) err = bb_record_edit_set_cover_picture(r, number, &picture);
    if (err == BB_E_FORMAT) err = BB_OK;  // a record of no story: nothing to follow the cover
    // Reported to the caller as two bits: 1 for the cover's format and size, 2 for its picture
    // number, 3 for both.
    const int32_t edited = (cover ? 1 : 0) + (picture ? 2 : 0);
    if (err == BB_OK && edited) {
        const char *bytes = nullptr;
        uint32_t length = 0;
        bb_record_edit_bytes(r, &bytes, &length);
        // Copied while r is still open, as the bytes come from it and it is destroyed below.
        Chunk *c = raw_chunk(BB_ID_IFmd, bytes, length);
        edit(w);
        // place puts the new record in the old one's slot and releases the old chunk, so m must
        // not be used after this.
        err = c ? place(w, c) : BB_E_NOMEM;
    }
    bb_record_edit_destroy(r);
    if (err != BB_OK) return BBI_FAIL(w, err, "IFmd: out of memory");
    if (changed) *changed = edited;
    return ok(w);
}

// Drops hint entries whose picture, sound or resource no index entry names, and tells the caller
// of each. Raw chunks, including those kept as stored, are passed over because they have no
// decoded entries. The chunks remain even when their lists end up empty.
bb_error_code bbi_writer_drop_orphans(bb_writer *w, void (*each)(void *, uint32_t, uint32_t, int32_t), void *context) {
    if (!edit(w)) return BB_E_BADMAP;
    auto held = [w](uint32_t usage, int32_t number) {
        for (size_t i = 0; i < w->entries.count; i++)
            if (w->entries.data[i].usage == usage && w->entries.data[i].number == number) return true;
        return false;
    };
    for (size_t i = 0; i < w->chunks.count; i++) {
        Chunk *c = w->chunks.data[i].chunk;
        if (c->kind == Kind::kResolution) {
            size_t kept = 0;
            for (size_t j = 0; j < c->scales.count; j++) {
                // each is called in the middle of the compaction, while the list holds moved
                // entries and the old count. It must not change the writer, and it must not be
                // NULL when an entry may be dropped.
                if (held(BB_ID_Pict, c->scales.data[j].number)) c->scales.data[kept++] = c->scales.data[j];
                else each(context, BB_ID_Reso, BB_ID_Pict, c->scales.data[j].number);
            }
            c->scales.count = kept;
        } else if (c->kind == Kind::kLoop) {
            size_t kept = 0;
            for (size_t j = 0; j < c->repeats.count; j++) {
                if (held(BB_ID_Snd, c->repeats.data[j].number)) c->repeats.data[kept++] = c->repeats.data[j];
                else each(context, BB_ID_Loop, BB_ID_Snd, c->repeats.data[j].number);
            }
            c->repeats.count = kept;
        } else if (c->kind == Kind::kDescriptions) {
            size_t kept = 0;
            for (size_t j = 0; j < c->descriptions.count; j++) {
                Description &d = c->descriptions.data[j];
                if (held(d.usage, d.number)) {
                    c->descriptions.data[kept++] = d;
                } else {
                    // Reported before the text is released. The numbers are passed by value, so
                    // the callback gets nothing that points into the entry.
                    each(context, BB_ID_RDes, d.usage, d.number);
                    bbi_release(d.text);
                }
            }
            c->descriptions.count = kept;
        }
    }
    return ok(w);
}

extern "C" bb_error_code bb_writer_add_chunk_as_stored(bb_writer *w, uint32_t type, FILE *file, uint64_t offset,
                                                       uint32_t length) {
    if (!edit(w)) return BB_E_BADMAP;
    if (bb_error_code err = refuse_chunk_type(w, type)) return err;
    // Never decoded, so no call edits its entries: a typed call replaces it.
    Chunk *c = new_chunk(type, Kind::kRaw);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "%s: out of memory", code(type).text);
    // The mark also steers hint_chunk, which replaces such a chunk with an empty one and does not
    // edit it.
    c->as_stored = true;
    c->source.file = file;
    c->source.offset = offset;
    c->source.length = length;
    // If the type is held once, the stored range takes the place of the present chunk, including a
    // hint chunk with edited entries, which are then lost.
    return place(w, c);
}
