// blorbmap: the check's rules on the byte layouts of the optional chunks
// ("Plte", "Fspc", "RDes", "Reso", "APal", "Loop", the text chunks,
// "SNam"), on "TEXT" data and on the resource numbers a Z-code story
// cannot reach (C1 to C25), and on the pictures beside an adaptive
// palette (C26).
//
// These chunks are small; each is read into a block of at most kMaxRead
// bytes.  A rule that looks at the length alone never reads; one that needs
// the whole body of a longer chunk judges its first kMaxRead bytes, except
// the "RDes" rules, which need the whole chunk to find its entries and pass
// a longer one over.  A chunk the file cuts short (R2) is judged on what the
// file holds of it, an "RDes" not at all.

#include "blorbmap.h"
#include "check_internal.h"
#include "internal.h"

#include <algorithm>
#include <cstring>

namespace bbi_check {

namespace {

const int32_t E = BB_SEVERITY_ERROR;
const int32_t W = BB_SEVERITY_WARNING;
const int32_t I = BB_SEVERITY_NOTE;

const uint32_t kMaxRead = 64 * 1024;

// Up to kMaxRead bytes of a chunk's data, in a block of its own that
// release_body gives back.
struct Body {
    unsigned char *data = nullptr;
    uint32_t size = 0;
};

void release_body(Body &b) {
    bbi_release(b.data);
    b.data = nullptr;
    b.size = 0;
}

// Reads the chunk's data (at most cap bytes of it) into b; false when
// memory runs out (marked in the context).  A chunk the file cuts short
// gives what the file holds.
bool read_body(Context &cx, int32_t k, Body &b, uint32_t cap = kMaxRead) {
    uint32_t want = available(cx, k);
    if (want > cap) want = cap;
    if (want == 0) return true;
    b.data = static_cast<unsigned char *>(bbi_alloc(want));
    if (!b.data) {
        cx.out_of_memory = true;
        return false;
    }
    b.size = static_cast<uint32_t>(read_at(cx.in, data_pos(cx, k), b.data, want));
    return true;
}

bool whole(const Context &cx, int32_t k) {
    return available(cx, k) == cx.chunks.data[static_cast<size_t>(k)].length;
}

// The (usage, number) pairs the index holds, sorted, for the rules that ask
// whether a resource exists; made on first use, given back by the caller.
struct Resources {
    uint64_t *keys = nullptr;
    size_t count = 0;
    bool made = false;
};

uint64_t key(uint32_t usage, int32_t number) {
    return (static_cast<uint64_t>(usage) << 32) | static_cast<uint32_t>(number);
}

// Whether the index holds (usage, number); true when there is no index to
// ask (R8 tells) or memory ran out.
bool exists(Context &cx, Resources &r, uint32_t usage, int32_t number) {
    if (!cx.has_index) return true;
    if (!r.made) {
        r.made = true;
        if (cx.entries.count > 0) {
            r.keys = static_cast<uint64_t *>(bbi_alloc(cx.entries.count * sizeof(uint64_t)));
            if (!r.keys) {
                cx.out_of_memory = true;
                return true;
            }
            for (size_t i = 0; i < cx.entries.count; i++)
                r.keys[i] = key(cx.entries.data[i].usage, cx.entries.data[i].number);
            r.count = cx.entries.count;
            std::sort(r.keys, r.keys + r.count);
        }
    }
    if (cx.out_of_memory) return true;
    return std::binary_search(r.keys, r.keys + r.count, key(usage, number));
}

} // namespace

// ---------------------------------------------------------------------------
// A PNG's layout: the signature, IHDR (which comes first), then chunk
// headers up to the image data, with the bodies of PLTE's length and tRNS
// read; at most kPngSteps chunks, none past what the file holds.

PngLayout read_png_layout(Context &cx, int32_t k) {
    static const int kPngSteps = 64;
    PngLayout out;
    const uint64_t base = data_pos(cx, k);
    const uint32_t have = available(cx, k);
    unsigned char head[8 + 8 + 13];
    if (have < sizeof head || read_at(cx.in, base, head, sizeof head) < sizeof head) return out;
    if (std::memcmp(head, "\x89PNG\r\n\x1A\n", 8) != 0 || bbi_be32(head + 8) != 13 ||
        std::memcmp(head + 12, "IHDR", 4) != 0)
        return out;
    out.read = true;
    out.colour_type = head[25];
    uint32_t pos = 8 + 8 + 13 + 4;  // past IHDR's CRC
    for (int step = 0; step < kPngSteps && pos <= have && have - pos >= 8; step++) {
        unsigned char h[8];
        if (read_at(cx.in, base + pos, h, 8) < 8) break;
        const uint32_t len = bbi_be32(h);
        const uint32_t type = bbi_be32(h + 4);
        if (type == BB_ID('I', 'D', 'A', 'T') || type == BB_ID('I', 'E', 'N', 'D')) break;
        if (len > have - pos - 8) break;  // runs past the chunk
        if (type == BB_ID('P', 'L', 'T', 'E')) {
            out.palette_entries = len / 3;
        } else if (type == BB_ID('t', 'R', 'N', 'S')) {
            out.has_trns = true;
            if (out.colour_type == 3) {
                unsigned char alpha[256];
                const uint32_t n = len < sizeof alpha ? len : static_cast<uint32_t>(sizeof alpha);
                const size_t got = read_at(cx.in, base + pos + 8, alpha, n);
                // Entries past the palette colour no pixel.
                for (size_t i = 0; i < got && i < out.palette_entries; i++) {
                    if (alpha[i] == 255) continue;
                    if (out.first_clear < 0) out.first_clear = static_cast<int32_t>(i);
                    if (i > 0 && out.clear_past_first < 0) out.clear_past_first = static_cast<int32_t>(i);
                    if (i == 0 && alpha[i] != 0) out.first_partial = true;
                }
            }
        }
        if (have - pos - 8 - len < 4) break;  // no room for the CRC
        pos += 8 + len + 4;
    }
    return out;
}

namespace {

// ---------------------------------------------------------------------------
// "Plte": one byte (a colour depth of 16 or 32) or 1 to 256 RGB triples.

void check_palette(Context &cx, int32_t k) {
    const Chunk &c = cx.chunks.data[static_cast<size_t>(k)];
    const Where w = at_chunk(cx, k);
    if (c.length == 1) {
        unsigned char depth = 0;
        if (available(cx, k) == 1 && read_at(cx.in, data_pos(cx, k), &depth, 1) == 1 && depth != 16 &&
            depth != 32)
            BBI_FINDING(cx, E, "C2", w, "a 1-byte palette holds %u, not a colour depth of 16 or 32", depth);
    } else if (c.length == 0 || c.length % 3 != 0 || c.length / 3 > 256) {
        BBI_FINDING(cx, E, "C1", w, "length %u is neither 1 (a colour depth) nor 3 bytes for each of 1 to 256 colours",
                    static_cast<unsigned>(c.length));
    }
}

// ---------------------------------------------------------------------------
// "Fspc": one picture number, and that picture no placeholder.  A number
// the index does not hold is M12's finding.

void check_frontispiece(Context &cx, int32_t k) {
    const Chunk &c = cx.chunks.data[static_cast<size_t>(k)];
    const Where w = at_chunk(cx, k);
    if (c.length != 4) {
        BBI_FINDING(cx, E, "C3", w, "length %u, not 4 (one picture number)", static_cast<unsigned>(c.length));
        return;
    }
    unsigned char b[4];
    if (available(cx, k) < 4 || read_at(cx.in, data_pos(cx, k), b, 4) < 4) return;
    const int32_t number = static_cast<int32_t>(bbi_be32(b));
    for (size_t i = 0; i < cx.entries.count; i++) {
        const Entry &e = cx.entries.data[i];
        if (e.usage != BB_ID_Pict || e.number != number || e.chunk < 0) continue;
        if (cx.chunks.data[static_cast<size_t>(e.chunk)].type == BB_ID_Rect)
            BBI_FINDING(cx, E, "C4", w, "the frontispiece, picture %d, is a 'Rect': a placeholder cannot be the cover",
                        number);
        break;
    }
}

// ---------------------------------------------------------------------------
// "RDes": entries that fill the chunk exactly, one per resource, each for a
// resource the index holds, with UTF-8 text.

// One description as the duplicate rule sees it; chunks come in file
// order, so (key, chunk) orders a pair's descriptions as the file does.
struct Described {
    uint64_t key;
    int32_t chunk;
};

// Adds chunk k's entries to seen (for the duplicate rule); false when
// memory ran out.
bool check_descriptions(Context &cx, int32_t k, Resources &res, Vec<Described> &seen) {
    const Chunk &c = cx.chunks.data[static_cast<size_t>(k)];
    const Where w = at_chunk(cx, k);
    if (c.length < 4) {
        BBI_FINDING(cx, E, "C5", w, "length %u leaves no room for the entry count", static_cast<unsigned>(c.length));
        return true;
    }
    if (c.length > kMaxRead || !whole(cx, k)) return true;
    Body body;
    if (!read_body(cx, k, body)) return false;
    bb_description *list = nullptr;
    int32_t count = 0;
    bb_error_code err = BB_E_READ;
    uint32_t stated = 0;
    if (body.size == c.length) {
        err = bbi_parse_descriptions(body.data, c.length, &list, &count);
        stated = bbi_be32(body.data);
    }
    release_body(body);
    if (err == BB_E_NOMEM) {
        cx.out_of_memory = true;
        return false;
    }
    if (err == BB_E_READ) return true;  // the stream failed: the check reports that
    if (err != BB_OK) {
        BBI_FINDING(cx, E, "C5", w, "length %u is not 4 plus 12 bytes and the text for each of its %u entries",
                    static_cast<unsigned>(c.length), static_cast<unsigned>(stated));
        return true;
    }
    for (int32_t i = 0; i < count; i++) {
        const bb_description &d = list[i];
        const Code usage = code(d.usage);
        if (!exists(cx, res, d.usage, d.number))
            BBI_FINDING(cx, W, "C7", w, "entry %d describes '%s' %d, which the index does not hold", i, usage.text,
                        d.number);
        const unsigned char *t = reinterpret_cast<const unsigned char *>(d.text);
        for (uint32_t at = 0; at < d.length;) {
            const size_t n = utf8_length(t + at, d.length - at);
            if (n == 0) {
                BBI_FINDING(cx, W, "C8", w, "the text of entry %d ('%s' %d) is not UTF-8: byte 0x%02X at %u", i,
                            usage.text, d.number, t[at], static_cast<unsigned>(at));
                break;
            }
            at += static_cast<uint32_t>(n);
        }
        if (!push(seen, Described{key(d.usage, d.number), k})) {
            bbi_release(list);
            cx.out_of_memory = true;
            return false;
        }
    }
    bbi_release(list);
    return true;
}

void check_described_once(Context &cx, Vec<Described> &seen) {
    std::sort(seen.data, seen.data + seen.count, [](const Described &a, const Described &b) {
        return a.key != b.key ? a.key < b.key : a.chunk < b.chunk;
    });
    for (size_t i = 1; i < seen.count; i++) {
        if (seen.data[i].key != seen.data[i - 1].key) continue;
        const uint32_t usage = static_cast<uint32_t>(seen.data[i].key >> 32);
        const int32_t number = static_cast<int32_t>(static_cast<uint32_t>(seen.data[i].key));
        BBI_FINDING(cx, W, "C6", at_chunk(cx, seen.data[i].chunk), "a second description of '%s' %d",
                    code(usage).text, number);
    }
}

// ---------------------------------------------------------------------------
// "Reso": the standard window and its limits, then the scaling entries.

// A ratio "num/den".
struct Ratio {
    uint32_t num, den;
};

// The window and the entries in size bytes at p (at least 24).
void check_scaling(Context &cx, const Where &w, const unsigned char *p, uint32_t size) {
    const uint32_t px = bbi_be32(p), py = bbi_be32(p + 4), minx = bbi_be32(p + 8), miny = bbi_be32(p + 12),
                   maxx = bbi_be32(p + 16), maxy = bbi_be32(p + 20);
    if (px == 0 || py == 0) {
        BBI_FINDING(cx, E, "C10", w, "the standard window is %ux%u: both sides must be non-zero", px, py);
    } else if ((minx != 0 && minx > px) || (maxx != 0 && px > maxx) || (miny != 0 && miny > py) ||
               (maxy != 0 && py > maxy)) {
        BBI_FINDING(cx, E, "C11", w, "the standard window %ux%u lies outside its limits %ux%u to %ux%u (0: no limit)",
                    px, py, minx, miny, maxx, maxy);
    }
    const uint32_t n = (size - 24) / 28;
    Vec<int32_t> numbers;
    if (!reserve(numbers, n)) {
        cx.out_of_memory = true;
        return;
    }
    for (uint32_t i = 0; i < n; i++) {
        const unsigned char *e = p + 24 + 28 * static_cast<size_t>(i);
        const int32_t number = static_cast<int32_t>(bbi_be32(e));
        const Ratio standard{bbi_be32(e + 4), bbi_be32(e + 8)};
        const Ratio min{bbi_be32(e + 12), bbi_be32(e + 16)};
        const Ratio max{bbi_be32(e + 20), bbi_be32(e + 24)};
        push(numbers, number);
        if (standard.den == 0)
            BBI_FINDING(cx, W, "C13", w, "entry %u (picture %d): the standard ratio %u/0 divides by zero", i, number,
                        standard.num);
        bool halves_ok = true;
        for (int m = 0; m < 2; m++) {
            const Ratio &r = m == 0 ? min : max;
            if ((r.num == 0) != (r.den == 0)) {
                halves_ok = false;
                BBI_FINDING(cx, E, "C12", w, "entry %u (picture %d): the %s ratio %u/%u has one half 0", i, number,
                            m == 0 ? "minimum" : "maximum", r.num, r.den);
            }
        }
        // Both limits set: the minimum may not pass the maximum (compared
        // as products, which fit 64 bits).
        if (halves_ok && min.den != 0 && max.den != 0 &&
            static_cast<uint64_t>(min.num) * max.den > static_cast<uint64_t>(max.num) * min.den)
            BBI_FINDING(cx, W, "C14", w, "entry %u (picture %d): the minimum ratio %u/%u exceeds the maximum %u/%u", i,
                        number, min.num, min.den, max.num, max.den);
    }
    std::sort(numbers.data, numbers.data + numbers.count);
    bool told = false;  // the current run of one number is reported
    for (size_t i = 1; i < numbers.count; i++) {
        if (numbers.data[i] != numbers.data[i - 1]) {
            told = false;
        } else if (!told) {
            told = true;
            BBI_FINDING(cx, W, "C15", w, "picture %d has more than one scaling entry", numbers.data[i]);
        }
    }
    release(numbers);
}

void check_resolution(Context &cx, int32_t k) {
    const Chunk &c = cx.chunks.data[static_cast<size_t>(k)];
    const Where w = at_chunk(cx, k);
    if (c.length < 24 || (c.length - 24) % 28 != 0)
        BBI_FINDING(cx, E, "C9", w, "length %u is not 24 plus 28 bytes for each entry", static_cast<unsigned>(c.length));
    Body body;
    if (!read_body(cx, k, body)) return;
    if (body.size >= 24) check_scaling(cx, w, body.data, body.size);
    release_body(body);
}

// ---------------------------------------------------------------------------
// "APal" and "Loop": lists of 4-byte picture numbers and of 8-byte
// (sound, repeat) pairs.

void check_adaptive_palette(Context &cx, int32_t k, Resources &res) {
    const Chunk &c = cx.chunks.data[static_cast<size_t>(k)];
    const Where w = at_chunk(cx, k);
    if (c.length % 4 != 0)
        BBI_FINDING(cx, E, "C16", w, "length %u is not a multiple of 4 (one picture number each)",
                    static_cast<unsigned>(c.length));
    Body body;
    if (!read_body(cx, k, body)) return;
    for (uint32_t i = 0; i + 4 <= body.size; i += 4) {
        const int32_t number = static_cast<int32_t>(bbi_be32(body.data + i));
        if (!exists(cx, res, BB_ID_Pict, number))
            BBI_FINDING(cx, W, "C17", w, "lists picture %d, which the index does not hold", number);
    }
    release_body(body);
}

// With an adaptive palette, each picture is a PNG or a placeholder, and
// each PNG a palette image of at most 16 entries (so its indices stay
// within 15; which of them the pixels use is not looked at) whose tRNS
// makes at most entry 0 transparent, and that one fully (C26).
void check_palette_pictures(Context &cx) {
    const int32_t idx = first_of(cx, BB_ID_RIdx);
    if (idx < 0) return;
    for (size_t i = 0; i < cx.entries.count && !cx.out_of_memory; i++) {
        const Entry &e = cx.entries.data[i];
        if (e.usage != BB_ID_Pict || e.chunk < 0) continue;
        const Chunk &c = cx.chunks.data[static_cast<size_t>(e.chunk)];
        if (c.first_ref != static_cast<int32_t>(i) || c.type == BB_ID_Rect) continue;
        const Where w = at_entry(cx, idx, i);
        if (c.type != BB_ID_PNG) {
            BBI_FINDING(cx, W, "C26", w, "picture %d is a '%s' chunk: beside an adaptive palette each picture is PNG or 'Rect'",
                        e.number, code(c.type).text);
            continue;
        }
        const PngLayout png = read_png_layout(cx, e.chunk);
        if (!png.read) continue;  // no PNG header: R26 tells
        if (png.colour_type != 3)
            BBI_FINDING(cx, W, "C26", w, "picture %d is of colour type %u, not a palette image, beside an adaptive palette",
                        e.number, png.colour_type);
        else if (png.palette_entries > 16)
            BBI_FINDING(cx, W, "C26", w, "picture %d has %u palette entries: beside an adaptive palette at most 16",
                        e.number, static_cast<unsigned>(png.palette_entries));
        if (png.colour_type == 3 && (png.clear_past_first >= 0 || png.first_partial))
            BBI_FINDING(cx, W, "C26", w,
                        "picture %d: its tRNS makes entry %d %stransparent; beside an adaptive palette only entry 0, fully",
                        e.number, png.clear_past_first >= 0 ? png.clear_past_first : 0,
                        png.clear_past_first >= 0 ? "" : "partly ");
    }
}

void check_loop(Context &cx, int32_t k) {
    const Chunk &c = cx.chunks.data[static_cast<size_t>(k)];
    const Where w = at_chunk(cx, k);
    if (c.length % 8 != 0)
        BBI_FINDING(cx, E, "C18", w, "length %u is not a multiple of 8 (a sound number and a value each)",
                    static_cast<unsigned>(c.length));
    Body body;
    if (!read_body(cx, k, body)) return;
    for (uint32_t i = 0; i + 8 <= body.size; i += 8) {
        const uint32_t value = bbi_be32(body.data + i + 4);
        if (value > 1)
            BBI_FINDING(cx, W, "C19", w, "sound %d: value %u is neither 0 (repeat forever) nor 1 (play once)",
                        static_cast<int32_t>(bbi_be32(body.data + i)), value);
    }
    release_body(body);
}

// ---------------------------------------------------------------------------
// The text chunks: "AUTH", "(c) " and "ANNO" in printable ASCII; "SNam".

void check_ascii_text(Context &cx, int32_t k) {
    Body body;
    if (!read_body(cx, k, body)) return;
    uint32_t outside = 0, first = 0;
    for (uint32_t i = 0; i < body.size; i++) {
        if (body.data[i] >= 0x20 && body.data[i] <= 0x7E) continue;
        if (outside++ == 0) first = i;
    }
    if (outside > 0)
        BBI_FINDING(cx, W, "C20", at_chunk(cx, k), "%u byte%s outside printable ASCII (0x20-0x7E), the first 0x%02X at %u",
                    outside, outside == 1 ? "" : "s", body.data[first], first);
    release_body(body);
}

void check_story_name(Context &cx, int32_t k) {
    const Chunk &c = cx.chunks.data[static_cast<size_t>(k)];
    const Where w = at_chunk(cx, k);
    if (c.length % 2 != 0)
        BBI_FINDING(cx, W, "C21", w, "odd length %u: UTF-16 text takes 2 bytes a unit", static_cast<unsigned>(c.length));
    // The name is quoted in the message: its first few hundred bytes do.
    Body body;
    if (!read_body(cx, k, body, 512)) return;
    char *name = nullptr;
    const bb_error_code err = bbi_decode_story_name(body.data, body.size, &name);
    release_body(body);
    if (err != BB_OK) {
        cx.out_of_memory = true;
        return;
    }
    BBI_FINDING(cx, W, "C22", w, "the story name \"%.80s\" is in the deprecated 'SNam': the title belongs in the 'IFmd' record",
                name);
    bbi_release(name);
}

// ---------------------------------------------------------------------------
// Index entries: "TEXT" data with a CR; resource numbers a Z-code story
// does not reach as the game's own.

void check_entry_rules(Context &cx) {
    const int32_t idx = first_of(cx, BB_ID_RIdx);
    if (idx < 0) return;
    const bool zcode = cx.exec_type == BB_ID_ZCOD;
    for (size_t i = 0; i < cx.entries.count && !cx.out_of_memory; i++) {
        const Entry &e = cx.entries.data[i];
        if (zcode && e.usage == BB_ID_Pict && e.number == 0)
            BBI_FINDING(cx, I, "C24", at_entry(cx, idx, i),
                        "picture 0 beside a Z-code story, which may not reach it: asking for picture 0 gives the release number");
        if (zcode && e.usage == BB_ID_Snd && (e.number == 1 || e.number == 2))
            BBI_FINDING(cx, W, "C25", at_entry(cx, idx, i),
                        "sound %d beside a Z-code story: sounds 1 and 2 are the built-in bleeps", e.number);
        if (e.usage != BB_ID_Data || e.chunk < 0) continue;
        const Chunk &c = cx.chunks.data[static_cast<size_t>(e.chunk)];
        if (c.type != BB_ID_TEXT || c.first_ref != static_cast<int32_t>(i)) continue;
        Body body;
        if (!read_body(cx, e.chunk, body)) return;
        const void *cr = body.size ? std::memchr(body.data, '\r', body.size) : nullptr;
        if (cr)
            BBI_FINDING(cx, W, "C23", at_entry(cx, idx, i), "a CR at byte %u: lines in text end with LF alone",
                        static_cast<unsigned>(static_cast<const unsigned char *>(cr) - body.data));
        release_body(body);
    }
}

} // namespace

void check_layouts(Context &cx) {
    Resources res;
    Vec<Described> described;
    for (size_t i = 0; i < cx.chunks.count && !cx.out_of_memory; i++) {
        const int32_t k = static_cast<int32_t>(i);
        switch (cx.chunks.data[i].type) {
        case BB_ID_Plte: check_palette(cx, k); break;
        case BB_ID_Fspc: check_frontispiece(cx, k); break;
        case BB_ID_RDes: check_descriptions(cx, k, res, described); break;
        case BB_ID_Reso: check_resolution(cx, k); break;
        case BB_ID_APal: check_adaptive_palette(cx, k, res); break;
        case BB_ID_Loop: check_loop(cx, k); break;
        case BB_ID_AUTH:
        case BB_ID_Copyright:
        case BB_ID_ANNO: check_ascii_text(cx, k); break;
        case BB_ID_SNam: check_story_name(cx, k); break;
        default: break;
        }
    }
    if (!cx.out_of_memory) check_described_once(cx, described);
    release(described);
    bbi_release(res.keys);
    if (!cx.out_of_memory) check_entry_rules(cx);
    if (!cx.out_of_memory && first_of(cx, BB_ID_APal) >= 0) check_palette_pictures(cx);
}

} // namespace bbi_check
