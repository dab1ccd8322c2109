// Presentation hints: decoding of "IFhd", "RelN", "Reso", "Loop" and "Plte",
// tying picture and sound hints to chunks, the palette cache, the two hint
// loaders, and what each of these holds in memory or leaves behind on failure.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "blorbmap.h"
#include "testhooks.h"
#include "testutil.h"

using bbt::Bytes;

namespace {

// Distinct addresses that a call must overwrite with NULL (or a real hint).
bb_picture_hint marker_pict;
// Only the addresses of these markers matter. Each one is preset into an out-parameter, so a call
// that never writes to it can be told from one that stores NULL.
unsigned char marker_snd;
bb_palette_info marker_palette;
// Stands for a data pointer that a load must leave alone, and in the allocation test for a map
// pointer that a failed creation must reset. It is cast to another type there but never read
// through.
int marker_data;

// A map built from bytes over a FaultStream, destroyed with the object.
using Opened = bbt::StreamMap;

// The usual fixture: the index first, then picture 1 and 2, sound 3 and 4,
// each in a chunk of its own (table positions 1 to 4), then the given hint
// chunks in this order (positions 5 on).
const int kPict1 = 1, kPict2 = 2, kSnd3 = 3, kSnd4 = 4, kFirstHint = 5;

// The ids returned by chunk() feed the index entries, so each resource number is bound to its own
// chunk. The numbers run 1 to 4 without overlap between pictures and sounds, which lets a test
// name a number of the wrong kind and expect nothing.
Bytes collection(const std::vector<std::pair<const char *, Bytes>> &hints) {
    bbt::Blorb b;
    int p1 = b.chunk("PNG ", Bytes(5, 0x11));
    int p2 = b.chunk("JPEG", Bytes(6, 0x22));
    int s3 = b.chunk("OGGV", Bytes(7, 0x33));
    int s4 = b.form("AIFF", Bytes(4, 0x44));
    b.index({{"Pict", 1, p1}, {"Pict", 2, p2}, {"Snd ", 3, s3}, {"Snd ", 4, s4}});
    for (const auto &h : hints) b.chunk(h.first, h.second);
    return b.build();
}

// The hint that bb_load_resource_pict hands back (NULL: none).
bb_picture_hint *pict_hint(bb_map_record *map, int32_t number) {
    // BB_LOAD_NONE keeps the chunk data out of the lookup, so the helper can be called at any
    // point without loading a copy. It uses EXPECT rather than ASSERT because a gtest ASSERT
    // cannot be used in a function that returns a value.
    bb_load_result res;
    bb_picture_hint *hint = &marker_pict;
    EXPECT_EQ(bb_load_resource_pict(map, BB_LOAD_NONE, &res, number, &hint), BB_OK);
    EXPECT_NE(hint, &marker_pict);
    return hint;
}

// Counterpart of pict_hint for sounds. The pointer returned addresses a single byte, the repeat
// count, inside the map's table, so it must not be used once the map is destroyed.
unsigned char *snd_hint(bb_map_record *map, int32_t number) {
    bb_load_result res;
    unsigned char *hint = &marker_snd;
    EXPECT_EQ(bb_load_resource_snd(map, BB_LOAD_NONE, &res, number, &hint), BB_OK);
    EXPECT_NE(hint, &marker_snd);
    return hint;
}

// Flattens a hint to standard, minimum and maximum ratio, numerator before denominator. This is
// the order in which bbt::Scale lists them after the picture number, so expected values can be
// copied from the entry.
std::vector<uint32_t> terms(const bb_picture_hint *h) {
    return {h->std_num, h->std_den, h->min_num, h->min_den, h->max_num, h->max_den};
}

// The two overloads put the library's structure and the builder's structure into the same order,
// width before height. A decoded window can then be compared with its source in one EXPECT_EQ that
// prints all six values on a mismatch.
std::vector<uint32_t> window(const bb_resolution_info *w) {
    return {w->std_width, w->std_height, w->min_width, w->min_height, w->max_width, w->max_height};
}

std::vector<uint32_t> window(const bbt::Window &w) {
    return {w.std_w, w.std_h, w.min_w, w.min_h, w.max_w, w.max_h};
}

// Six different values, so that two swapped fields cannot go unnoticed.
const bbt::Window kWin{640, 480, 320, 200, 1280, 960};

// Works on its own copy, so the source bytes stay whole for other cases. A size above the current
// one pads with zeros instead of cutting, which the partial Reso entries below depend on.
Bytes truncated(Bytes b, size_t size) {
    b.resize(size, 0);
    return b;
}

// Blocks the library still holds while a map of these bytes is alive.
long live_blocks_of(const Bytes &bytes) {
    // The difference is computed while m is still alive, since the return value is evaluated
    // before the locals are destroyed. Taking the count before the map opens keeps blocks of other
    // live maps out of the result.
    const long before = bb_test_live_blocks();
    Opened m(bytes);
    EXPECT_EQ(m.code, BB_OK);
    return bb_test_live_blocks() - before;
}

// Checks the code, the NULL map and the block count together. The count is compared only after the
// inner scope has ended, so anything still held then was left behind by the failed creation.
void expect_create_fails(const Bytes &bytes, bb_error_code want) {
    const long before = bb_test_live_blocks();
    {
        Opened m(bytes);
        EXPECT_EQ(m.code, want);
        EXPECT_EQ(m.map, nullptr);
    }
    EXPECT_EQ(bb_test_live_blocks(), before);
}

} // namespace

// ---------------------------------------------------------------------------
// Length rules of the hint chunks.

TEST(HintChunks, LengthRulesDecideCreationAndWhatIsTied) {
    // Partial trailing entries name resources, so that counting a partial
    // entry as a whole one would tie a hint that must not exist.
    const Bytes reso1 = bbt::reso(kWin, {{1, 1, 2, 3, 4, 5, 6}});
    // The 24 window bytes and the number 1 make 28 bytes, and zeros fill up to 51, one short of
    // the 52 that a whole entry needs. Code that rounded the entry count up would tie a hint to
    // picture 1.
    const Bytes reso_partial = truncated(bbt::cat({bbt::reso(kWin), bbt::be32(1)}), 51);
    // One whole entry for picture 1, then 27 of the 28 bytes of an entry naming picture 2. Only
    // the first may be tied, so the expected flags hold P1 but not P2.
    const Bytes reso_1_partial = truncated(bbt::cat({reso1, bbt::be32(2)}), 24 + 28 + 27);
    const Bytes loop1 = bbt::loop({{3, 5}});
    // What a case must leave: a story header, release 7, window sizes, and
    // hints of pictures 1 and 2 and of sounds 3 and 4.
    enum : unsigned { Z = 1, R = 2, W = 4, P1 = 8, P2 = 16, S3 = 32, S4 = 64 };
    // The left field matters only when want is BB_OK. A flag that is not set is checked too: the
    // matching getter must then report nothing.
    struct Case {
        std::string name;
        const char *type;
        Bytes data;
        bb_error_code want;
        unsigned left;
    };
    // The rules differ by type. IFhd needs at least 13 bytes, RelN exactly 2, and Reso at least
    // its 24 window bytes with whole 28-byte entries counted after them. Loop has no minimum: 15
    // bytes hold one whole 8-byte entry, so sound 3 is tied and sound 4 is not.
    std::vector<Case> cases = {
        {"IFhd 12", "IFhd", bbt::ifhd(1, "ABCDEF", 2, 12), BB_E_FORMAT, 0},
        {"IFhd 0", "IFhd", Bytes(), BB_E_FORMAT, 0},
        {"IFhd 13", "IFhd", bbt::ifhd(1, "ABCDEF", 2, 13), BB_OK, Z},
        {"RelN 0", "RelN", Bytes(), BB_E_FORMAT, 0},
        {"RelN 1", "RelN", Bytes{0}, BB_E_FORMAT, 0},
        {"RelN 3", "RelN", Bytes{0, 7, 0}, BB_E_FORMAT, 0},
        {"RelN 2", "RelN", bbt::reln(7), BB_OK, R},
        {"Reso 0", "Reso", Bytes(), BB_E_FORMAT, 0},
        {"Reso 23", "Reso", truncated(bbt::reso(kWin), 23), BB_E_FORMAT, 0},
        {"Reso 24", "Reso", bbt::reso(kWin), BB_OK, W},
        {"Reso 51", "Reso", reso_partial, BB_OK, W},
        {"Reso 52", "Reso", reso1, BB_OK, W | P1},
        {"Reso 79", "Reso", reso_1_partial, BB_OK, W | P1},
        {"Loop 15", "Loop", truncated(bbt::loop({{3, 5}, {4, 6}}), 15), BB_OK, S3},
        {"Loop 16", "Loop", bbt::loop({{3, 5}, {4, 6}}), BB_OK, S3 | S4},
    };
    // Each length below one entry must be accepted and tie nothing. From 4 bytes on the sound
    // number 3 is complete, so a hint made from a cut entry would show up at sound 3.
    for (size_t len = 0; len <= 7; len++)
        cases.push_back({"Loop " + std::to_string(len), "Loop", truncated(loop1, len), BB_OK, 0});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = collection({{c.type, c.data}});
        // No map exists in a failing case, so the getters below must not be reached. The helper
        // opens the bytes itself and also checks for blocks left behind.
        if (c.want != BB_OK) {
            expect_create_fails(bytes, c.want);
            continue;
        }
        Opened m(bytes);
        ASSERT_EQ(m.code, BB_OK);
        // Both sides are turned into bool, so one line covers presence and absence. A hint that
        // appears without its flag fails just like a missing one.
        EXPECT_EQ(bb_get_zheader(m.map) != nullptr, (c.left & Z) != 0);
        // The release number has no separate sign of absence: 0 is what the getter gives when no
        // RelN chunk was read.
        EXPECT_EQ(bb_get_release_num(m.map), (c.left & R) ? 7 : 0);
        EXPECT_EQ(bb_get_resolution(m.map) != nullptr, (c.left & W) != 0);
        EXPECT_EQ(pict_hint(m.map, 1) != nullptr, (c.left & P1) != 0);
        EXPECT_EQ(pict_hint(m.map, 2) != nullptr, (c.left & P2) != 0);
        EXPECT_EQ(snd_hint(m.map, 3) != nullptr, (c.left & S3) != 0);
        EXPECT_EQ(snd_hint(m.map, 4) != nullptr, (c.left & S4) != 0);
    }
}

TEST(HintChunks, PaletteLengthAndDepthRules) {
    Bytes full;
    // Builds 256 colours whose three channels follow different rules, so a wrong offset or a
    // swapped channel shows. Colour 100, for example, is 100, 155 and 188, the last being 700 cut
    // to one byte.
    for (int c = 0; c < 256; c++) {
        full.push_back(static_cast<uint8_t>(c));
        full.push_back(static_cast<uint8_t>(255 - c));
        full.push_back(static_cast<uint8_t>(c * 7));
    }
    struct Case {
        std::string name;
        Bytes data;
        bb_error_code want;
        int32_t is_direct;
        int32_t value; // depth or colour count
    };
    // A single byte must be 16 or 32. Longer data is counted in whole colours of 3 bytes with the
    // rest dropped: 5 bytes give 1 colour and 770 give 256. With 771 bytes the count would be 257,
    // one over the limit, and the call must fail.
    const std::vector<Case> cases = {
        {"0 bytes", Bytes(), BB_E_FORMAT, 0, 0},
        {"2 bytes", Bytes{1, 2}, BB_E_FORMAT, 0, 0},
        // Only a 1-byte chunk is a colour depth: a 2-byte chunk that starts
        // with a valid depth is still too short for a colour.
        {"2 bytes starting with 16", Bytes{16, 0}, BB_E_FORMAT, 0, 0},
        {"2 bytes starting with 32", Bytes{32, 32}, BB_E_FORMAT, 0, 0},
        {"depth 8", Bytes{8}, BB_E_FORMAT, 0, 0},
        {"depth 0", Bytes{0}, BB_E_FORMAT, 0, 0},
        {"depth 24", Bytes{24}, BB_E_FORMAT, 0, 0},
        {"depth 255", Bytes{255}, BB_E_FORMAT, 0, 0},
        {"depth 16", Bytes{16}, BB_OK, 1, 16},
        {"depth 32", Bytes{32}, BB_OK, 1, 32},
        {"3 bytes", Bytes{10, 20, 30}, BB_OK, 0, 1},
        {"4 bytes", Bytes{10, 20, 30, 40}, BB_OK, 0, 1},
        {"5 bytes", Bytes{10, 20, 30, 40, 50}, BB_OK, 0, 1},
        {"6 bytes", Bytes{10, 20, 30, 40, 50, 60}, BB_OK, 0, 2},
        {"770 bytes", bbt::cat({full, Bytes{9, 9}}), BB_OK, 0, 256},
        {"771 bytes", bbt::cat({full, Bytes{9, 9, 9}}), BB_E_FORMAT, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Opened m(collection({{"Plte", c.data}}));
        // Creation succeeds even for a malformed palette, because it only notes where the chunk
        // is. The length and depth rules are applied when bb_get_palette is called, so that is
        // where the expected error shows.
        ASSERT_EQ(m.code, BB_OK);
        EXPECT_EQ(m.map->palette_chunk, kFirstHint);
        bb_palette_info *pal = &marker_palette;
        ASSERT_EQ(bb_get_palette(m.map, &pal), c.want);
        if (c.want != BB_OK) {
            // The marker must have been replaced by NULL, so a caller that ignores the code does
            // not go on with an old pointer. The map must not cache a half-built record either.
            EXPECT_EQ(pal, nullptr);
            EXPECT_EQ(m.map->palette, nullptr);
            continue;
        }
        ASSERT_NE(pal, nullptr);
        // The caller gets the map's own record, not a copy, so the palette belongs to the map and
        // must not be freed by the caller.
        EXPECT_EQ(pal, m.map->palette);
        EXPECT_EQ(pal->is_direct, c.is_direct);
        // is_direct selects which member of info is meaningful: depth for a direct palette,
        // color_count for a table. A direct palette has no colour table at all.
        if (c.is_direct) {
            EXPECT_EQ(pal->info.depth, c.value);
            EXPECT_EQ(pal->colors, nullptr);
            continue;
        }
        // A fatal check, because the loop below indexes the table up to this count.
        ASSERT_EQ(pal->info.color_count, c.value);
        ASSERT_NE(pal->colors, nullptr);
        for (int32_t k = 0; k < c.value; k++) {
            SCOPED_TRACE(k);
            // Colour k starts at byte 3k, so the last of 256 colours is read from bytes 765 to
            // 767.
            EXPECT_EQ(pal->colors[k].red, c.data[3 * static_cast<size_t>(k)]);
            EXPECT_EQ(pal->colors[k].green, c.data[3 * static_cast<size_t>(k) + 1]);
            EXPECT_EQ(pal->colors[k].blue, c.data[3 * static_cast<size_t>(k) + 2]);
        }
    }
}

// Spells the expected colours out as plain numbers, independent of the index arithmetic used in
// the test above. The values 255 and 128 would come out negative if a channel were held as a
// signed byte.
TEST(HintChunks, ColourBytesComeOutAsRedGreenBlue) {
    Opened m(collection({{"Plte", Bytes{10, 20, 30, 255, 0, 128}}}));
    ASSERT_EQ(m.code, BB_OK);
    bb_palette_info *pal = nullptr;
    ASSERT_EQ(bb_get_palette(m.map, &pal), BB_OK);
    ASSERT_NE(pal, nullptr);
    ASSERT_EQ(pal->info.color_count, 2);
    EXPECT_EQ(pal->colors[0].red, 10);
    EXPECT_EQ(pal->colors[0].green, 20);
    EXPECT_EQ(pal->colors[0].blue, 30);
    EXPECT_EQ(pal->colors[1].red, 255);
    EXPECT_EQ(pal->colors[1].green, 0);
    EXPECT_EQ(pal->colors[1].blue, 128);
}

// ---------------------------------------------------------------------------
// Values decoded exactly.

TEST(HintValues, StoryHeaderReleaseAndWindowSizesDecodedExactly) {
    // The serial is six raw bytes, not a C string. The NUL, the newline and the 0xFF would expose
    // code that stops at a terminator, filters characters or sign-extends.
    const char serial[6] = {'8', '\0', '\n', '1', '2', '\xff'};
    // Values with the top bit set, next to 0 and 1, show that sizes are kept as unsigned 32-bit
    // numbers and that odd combinations, such as a minimum height of 1 with a minimum width of 0,
    // are not adjusted.
    const bbt::Window big{0x80000000u, 0xFFFFFFFFu, 0, 1, 0x12345678u, 0xFEDCBA98u};
    Bytes head = bbt::ifhd(65535, serial, 0xBEEF, 20);
    head[12] = 0xAA; // never read
    Opened m(collection({{"IFhd", head}, {"RelN", bbt::reln(65535)}, {"Reso", bbt::reso(big)}}));
    ASSERT_EQ(m.code, BB_OK);

    const bb_zheader_info *z = bb_get_zheader(m.map);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z, m.map->story_header);
    EXPECT_EQ(z->release, 65535);
    // The explicit length of 6 is needed on both sides. Without it the strings would end at the
    // NUL in second place, and the last four bytes would never be compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(z->serial), 6), std::string(serial, 6));
    EXPECT_EQ(z->checksum, 0xBEEF);

    // 65535 has all 16 bits set, so a signed 16-bit step on the way would turn it into -1.
    EXPECT_EQ(bb_get_release_num(m.map), 65535);
    EXPECT_EQ(m.map->release_number, 65535u);

    const bb_resolution_info *w = bb_get_resolution(m.map);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w, m.map->window_hints);
    EXPECT_EQ(window(w), window(big));
}

TEST(HintValues, PictureRatiosKeptUnreducedWithZeroDenominators) {
    // Picture 2 comes first in the chunk, so slot order and number order differ. Its ratios are
    // 4/2, 3/0 and two values with the top bit set. They must come back as stored: 4/2 does not
    // become 2/1, and a zero denominator is no error.
    Opened m(collection({{"Reso", bbt::reso(kWin, {{2, 4, 2, 3, 0, 0xFFFFFFFFu, 0x80000001u},
                                                   {1, 0, 0, 6, 4, 1, 1}})}}));
    ASSERT_EQ(m.code, BB_OK);
    const bb_picture_hint *h2 = pict_hint(m.map, 2);
    const bb_picture_hint *h1 = pict_hint(m.map, 1);
    ASSERT_NE(h2, nullptr);
    ASSERT_NE(h1, nullptr);
    EXPECT_EQ(terms(h2), (std::vector<uint32_t>{4, 2, 3, 0, 0xFFFFFFFFu, 0x80000001u}));
    EXPECT_EQ(terms(h1), (std::vector<uint32_t>{0, 0, 6, 4, 1, 1}));
    // Slot k belongs to entry k.
    EXPECT_EQ(h2, &m.map->picture_hints[0]);
    EXPECT_EQ(h1, &m.map->picture_hints[1]);
    // The hint index lives in the chunk entry, not in the resource, and counts entries of the hint
    // chunk from 0.
    EXPECT_EQ(m.map->chunks[kPict2].hint_index, 0);
    EXPECT_EQ(m.map->chunks[kPict1].hint_index, 1);
}

TEST(HintValues, RepeatCountKeepsOnlyItsLowByte) {
    // The chunk stores 32 bits but the hint has one byte, so the result is the count modulo 256.
    // Thus 257 gives 1, and 256 gives 0, the same value as a stored 0.
    const std::vector<std::pair<uint32_t, unsigned>> cases = {
        {0, 0}, {1, 1}, {255, 255}, {256, 0}, {257, 1}, {0x12345678u, 0x78}, {0xFFFFFFFFu, 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        // Sound 4 takes slot 0 and sound 3 takes slot 1, so the slot is not simply the order of
        // sound numbers. The fixed count 99 of sound 4 shows that a large neighbouring value does
        // not spill over.
        Opened m(collection({{"Loop", bbt::loop({{4, 99}, {3, c.first}})}}));
        ASSERT_EQ(m.code, BB_OK);
        const unsigned char *h = snd_hint(m.map, 3);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(*h, c.second);
        EXPECT_EQ(h, &m.map->sound_hints[1]);
        ASSERT_NE(snd_hint(m.map, 4), nullptr);
        EXPECT_EQ(*snd_hint(m.map, 4), 99);
    }
}

// ---------------------------------------------------------------------------
// Later chunks replacing earlier ones.

TEST(HintReplacement, LaterChunksWin) {
    // Each kind occurs twice with different contents. The first Reso names picture 9 twice, which
    // does no harm because no such picture exists. Those entries only push picture 1 to slot 2,
    // past the end of the one-slot table that follows.
    Opened m(collection({
        {"IFhd", bbt::ifhd(1, "AAAAAA", 0x1111)},
        {"RelN", bbt::reln(5)},
        {"Reso", bbt::reso({1, 2, 3, 4, 5, 6}, {{9, 1, 1, 1, 1, 1, 1}, {9, 1, 1, 1, 1, 1, 1},
                                                {1, 7, 7, 7, 7, 7, 7}})},
        {"Loop", bbt::loop({{3, 11}})},
        {"Plte", Bytes{16}},
        {"IFhd", bbt::ifhd(2, "BBBBBB", 0x2222)},
        {"RelN", bbt::reln(6)},
        {"Reso", bbt::reso(kWin, {{2, 8, 8, 8, 8, 8, 8}})},
        {"Loop", bbt::loop({{4, 12}})},
        {"Plte", Bytes{1, 2, 3}},
    }));
    ASSERT_EQ(m.code, BB_OK);
    ASSERT_NE(bb_get_zheader(m.map), nullptr);
    EXPECT_EQ(bb_get_zheader(m.map)->release, 2);
    EXPECT_EQ(bb_get_zheader(m.map)->serial[0], 'B');
    EXPECT_EQ(bb_get_zheader(m.map)->checksum, 0x2222);
    EXPECT_EQ(bb_get_release_num(m.map), 6);
    ASSERT_NE(bb_get_resolution(m.map), nullptr);
    EXPECT_EQ(window(bb_get_resolution(m.map)), window(kWin));

    // Picture 1 was tied at slot 2 of the replaced table, which the new
    // table of one slot does not even have; sound 3 likewise.
    EXPECT_EQ(pict_hint(m.map, 1), nullptr);
    // The accessor takes a chunk's table position and the loader a resource number. Both routes
    // have to treat the old tie as gone.
    EXPECT_EQ(bb_chunk_picture_hint(m.map, kPict1), nullptr);
    ASSERT_NE(pict_hint(m.map, 2), nullptr);
    // The expected vector is built with a count and a value, so it means six terms of 8 each.
    EXPECT_EQ(terms(pict_hint(m.map, 2)), (std::vector<uint32_t>(6, 8)));
    EXPECT_EQ(snd_hint(m.map, 3), nullptr);
    EXPECT_EQ(bb_chunk_sound_hint(m.map, kSnd3), nullptr);
    ASSERT_NE(snd_hint(m.map, 4), nullptr);
    EXPECT_EQ(*snd_hint(m.map, 4), 12);

    bb_palette_info *pal = nullptr;
    ASSERT_EQ(bb_get_palette(m.map, &pal), BB_OK);
    ASSERT_NE(pal, nullptr);
    // The first Plte was a direct depth of 16, so a table with one colour proves that the later
    // chunk was decoded.
    EXPECT_EQ(pal->is_direct, 0);
    EXPECT_EQ(pal->info.color_count, 1);
    EXPECT_EQ(pal->colors[0].red, 1);
    // The position is that of the second Plte, the tenth hint chunk: 5 + 9 = 14.
    EXPECT_EQ(m.map->palette_chunk, kFirstHint + 9);
}

TEST(HintReplacement, TieOfReplacedTableStaysInvisibleAtAValidSlot) {
    // Both tables have slot 0; picture 1 holds slot 0 of the first one.
    Opened m(collection({{"Reso", bbt::reso(kWin, {{1, 1, 1, 1, 1, 1, 1}})},
                         {"Reso", bbt::reso(kWin, {{2, 2, 2, 2, 2, 2, 2}})},
                         {"Loop", bbt::loop({{3, 1}})},
                         {"Loop", bbt::loop({{4, 2}})}}));
    ASSERT_EQ(m.code, BB_OK);
    // The old index stays in the chunk entry after its table is gone. A range check alone would
    // therefore accept slot 0 and give picture 1 the hint of picture 2, so the lookup must also
    // tell which table the tie was made for.
    EXPECT_EQ(m.map->chunks[kPict1].hint_index, 0);
    EXPECT_EQ(pict_hint(m.map, 1), nullptr);
    ASSERT_NE(pict_hint(m.map, 2), nullptr);
    EXPECT_EQ(pict_hint(m.map, 2)->std_num, 2u);
    EXPECT_EQ(m.map->chunks[kSnd3].hint_index, 0);
    EXPECT_EQ(snd_hint(m.map, 3), nullptr);
    ASSERT_NE(snd_hint(m.map, 4), nullptr);
    EXPECT_EQ(*snd_hint(m.map, 4), 2);
}

TEST(HintReplacement, LaterChunkWithoutEntriesKeepsTheTable) {
    // The later Reso is 51 bytes long and the later Loop 7, so neither has a whole entry. The
    // window sizes are replaced by the new ones, while the earlier hint tables and the ties into
    // them remain in force.
    Opened m(collection({{"Reso", bbt::reso({1, 1, 1, 1, 1, 1}, {{1, 3, 4, 5, 6, 7, 8}})},
                         {"Loop", bbt::loop({{3, 9}})},
                         {"Reso", truncated(bbt::reso(kWin, {{2, 1, 1, 1, 1, 1, 1}}), 51)},
                         {"Loop", truncated(bbt::loop({{4, 1}}), 7)}}));
    ASSERT_EQ(m.code, BB_OK);
    ASSERT_NE(bb_get_resolution(m.map), nullptr);
    // 640 comes from the second Reso, whereas the picture hint checked next still comes from the
    // first. The two parts of a Reso chunk are replaced independently.
    EXPECT_EQ(bb_get_resolution(m.map)->std_width, kWin.std_w);
    ASSERT_NE(pict_hint(m.map, 1), nullptr);
    EXPECT_EQ(terms(pict_hint(m.map, 1)), (std::vector<uint32_t>{3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(pict_hint(m.map, 2), nullptr);
    ASSERT_NE(snd_hint(m.map, 3), nullptr);
    EXPECT_EQ(*snd_hint(m.map, 3), 9);
    EXPECT_EQ(snd_hint(m.map, 4), nullptr);
}

TEST(HintReplacement, ReplacedRecordsAreReleasedAtOnce) {
    const Bytes head1 = bbt::ifhd(1, "AAAAAA", 1), head2 = bbt::ifhd(2, "BBBBBB", 2);
    const Bytes reso1 = bbt::reso(kWin, {{1, 1, 1, 1, 1, 1, 1}});
    const Bytes reso2 = bbt::reso(kWin, {{2, 1, 1, 1, 1, 1, 1}, {9, 1, 1, 1, 1, 1, 1}});
    const Bytes loop1 = bbt::loop({{3, 1}}), loop2 = bbt::loop({{4, 1}});
    // Baseline of a map without hints. Comparing against it keeps the test independent of how many
    // blocks the map itself needs.
    const long bare = live_blocks_of(collection({}));

    // One block per record or table: a replaced one left behind would show.
    EXPECT_EQ(live_blocks_of(collection({{"IFhd", head1}})), bare + 1);
    EXPECT_EQ(live_blocks_of(collection({{"IFhd", head1}, {"IFhd", head2}})), bare + 1);
    // A Reso chunk with entries costs two blocks, the window record and the picture table.
    // Replacing both must leave the total unchanged, even though the second table has another
    // size.
    EXPECT_EQ(live_blocks_of(collection({{"Reso", reso1}})), bare + 2);
    EXPECT_EQ(live_blocks_of(collection({{"Reso", reso1}, {"Reso", reso2}})), bare + 2);
    // The second Reso has no entries, so only the window record is exchanged. The total stays at
    // two because the first table is kept.
    EXPECT_EQ(live_blocks_of(collection({{"Reso", reso1}, {"Reso", bbt::reso(kWin)}})), bare + 2);
    EXPECT_EQ(live_blocks_of(collection({{"Loop", loop1}})), bare + 1);
    EXPECT_EQ(live_blocks_of(collection({{"Loop", loop1}, {"Loop", loop2}})), bare + 1);
    // The release number takes no block of its own, and a palette is not decoded during creation,
    // so neither kind changes the count.
    EXPECT_EQ(live_blocks_of(collection({{"RelN", bbt::reln(1)}, {"RelN", bbt::reln(2)}})), bare);
    EXPECT_EQ(live_blocks_of(collection({{"Plte", Bytes{16}}, {"Plte", Bytes{32}}})), bare);
}

// ---------------------------------------------------------------------------
// Where hint chunks stand and what they name.

TEST(HintTies, HintChunksBeforeTheIndexTieNothing) {
    // The three hint chunks are added ahead of the resources and of the index. When they are read
    // no resource is known yet, so no entry can find a chunk to be tied to.
    bbt::Blorb b;
    b.chunk("Reso", bbt::reso(kWin, {{1, 1, 1, 1, 1, 1, 1}}));
    b.chunk("Loop", bbt::loop({{3, 1}}));
    b.chunk("IFhd", bbt::ifhd(3, "123456", 4));
    int p1 = b.chunk("PNG ", Bytes(4, 1));
    int s3 = b.chunk("OGGV", Bytes(4, 3));
    b.index({{"Pict", 1, p1}, {"Snd ", 3, s3}}, -1);
    Opened m(b.build());
    ASSERT_EQ(m.code, BB_OK);
    ASSERT_NE(bb_get_resolution(m.map), nullptr);
    EXPECT_EQ(window(bb_get_resolution(m.map)), window(kWin));
    ASSERT_NE(bb_get_zheader(m.map), nullptr);
    EXPECT_EQ(bb_get_zheader(m.map)->release, 3);
    // Both resources did get into the map, so the missing hints are due to the order of the chunks
    // and not to an index that failed to load.
    EXPECT_EQ(m.map->resource_count, 2);
    // The tables are attached all the same; nothing refers to them.
    EXPECT_NE(m.map->picture_hints, nullptr);
    EXPECT_NE(m.map->sound_hints, nullptr);
    EXPECT_EQ(pict_hint(m.map, 1), nullptr);
    EXPECT_EQ(snd_hint(m.map, 3), nullptr);
    // -1 marks a chunk without a tie. No chunk may carry any other value here, the hint chunks
    // included.
    for (int32_t i = 0; i < m.map->chunk_count; i++) EXPECT_EQ(m.map->chunks[i].hint_index, -1) << i;
}

TEST(HintTies, HintNamingAChunkTwiceIsAFormatError) {
    // Pict 1 and Pict 5 share chunk P; Pict 1 and Snd 1 share chunk S.
    auto build = [](const std::vector<std::pair<const char *, Bytes>> &hints) {
        bbt::Blorb b;
        int p = b.chunk("PNG ", Bytes(4, 1));
        int s = b.chunk("OGGV", Bytes(4, 2));
        int q = b.chunk("PNG ", Bytes(4, 3));
        // Chunk p is pictures 1 and 5, chunk s is picture 2 and sound 2, and chunk q is picture 3
        // and sound 3. A chunk entry has room for one hint index only, so a second entry reaching
        // the same chunk by any of its numbers is a conflict.
        b.index({{"Pict", 1, p}, {"Pict", 5, p}, {"Pict", 2, s}, {"Snd ", 2, s}, {"Pict", 3, q},
                 {"Snd ", 3, q}});
        for (const auto &h : hints) b.chunk(h.first, h.second);
        return b.build();
    };
    // Each entry names the picture in its variable name. one and five look different but lead to
    // the same chunk p, and two meets the Loop entry for sound 2 on chunk s.
    const bbt::Scale one{1, 1, 1, 1, 1, 1, 1}, five{5, 1, 1, 1, 1, 1, 1}, two{2, 1, 1, 1, 1, 1, 1};
    struct Case {
        const char *name;
        Bytes bytes;
    };
    // The conflict counts within one chunk, across the two kinds in either order, and across two
    // chunks of one kind. In the last case the first table would have been replaced anyway, but
    // the tie made from it still blocks a second one.
    const std::vector<Case> cases = {
        {"same picture twice in one Reso", build({{"Reso", bbt::reso(kWin, {one, one})}})},
        {"two numbers of one chunk", build({{"Reso", bbt::reso(kWin, {one, five})}})},
        {"Reso then Loop on one chunk",
         build({{"Reso", bbt::reso(kWin, {two})}, {"Loop", bbt::loop({{2, 1}})}})},
        {"Loop then Reso on one chunk",
         build({{"Loop", bbt::loop({{2, 1}})}, {"Reso", bbt::reso(kWin, {two})}})},
        {"same sound twice in one Loop", build({{"Loop", bbt::loop({{3, 1}, {3, 2}})}})},
        {"picture named again by a later Reso",
         build({{"Reso", bbt::reso(kWin, {one})}, {"Reso", bbt::reso(kWin, {one})}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_create_fails(c.bytes, BB_E_FORMAT);
    }
}

TEST(HintTies, EntryForAMissingPictureOrSoundIsPassedOver) {
    // An entry that names nothing still uses up its slot. Picture 5 takes slot 0, so picture 1 is
    // tied to slot 1; sounds 1 and -3 take slots 0 and 1, so sound 3 gets slot 2. Packing the
    // table would break the rule that slot k holds entry k.
    Opened m(collection({{"Reso", bbt::reso(kWin, {{5, 9, 9, 9, 9, 9, 9}, {1, 2, 3, 4, 5, 6, 7}})},
                         {"Loop", bbt::loop({{1, 40}, {-3, 41}, {3, 42}})}}));
    ASSERT_EQ(m.code, BB_OK);
    ASSERT_NE(pict_hint(m.map, 1), nullptr);
    EXPECT_EQ(terms(pict_hint(m.map, 1)), (std::vector<uint32_t>{2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(m.map->chunks[kPict1].hint_index, 1);
    EXPECT_EQ(pict_hint(m.map, 2), nullptr);
    // Sound 1 does not exist (picture 1 does, but that is another usage).
    ASSERT_NE(snd_hint(m.map, 3), nullptr);
    EXPECT_EQ(*snd_hint(m.map, 3), 42);
    EXPECT_EQ(m.map->chunks[kSnd3].hint_index, 2);
    EXPECT_EQ(snd_hint(m.map, 4), nullptr);
}

TEST(HintTies, TwoPictureNumbersOnOneChunkShareTheNamedHint) {
    bbt::Blorb b;
    int p = b.chunk("PNG ", Bytes(4, 1));
    b.index({{"Pict", 1, p}, {"Pict", 7, p}});
    // Only picture 7 is named, but the tie is made on the chunk, so picture 1 gets the very same
    // hint through it.
    b.chunk("Reso", bbt::reso(kWin, {{7, 3, 2, 1, 2, 5, 1}}));
    Opened m(b.build());
    ASSERT_EQ(m.code, BB_OK);
    bb_picture_hint *h7 = pict_hint(m.map, 7);
    ASSERT_NE(h7, nullptr);
    EXPECT_EQ(terms(h7), (std::vector<uint32_t>{3, 2, 1, 2, 5, 1}));
    EXPECT_EQ(pict_hint(m.map, 1), h7);
}

TEST(HintTies, HintOfOneKindNeverReadThroughTheOtherTable) {
    // Chunk S is picture 1 and sound 1.  Only one kind names it; the other
    // kind's table exists and has a slot at S's hint index, so a loader that
    // ignored the kind would hand back a wrong hint.
    auto build = [](const std::vector<std::pair<const char *, Bytes>> &hints) {
        bbt::Blorb b;
        int s = b.chunk("AIFF", Bytes(4, 1));
        int p2 = b.chunk("PNG ", Bytes(4, 2));
        int s2 = b.chunk("OGGV", Bytes(4, 3));
        // Chunk s is added first and so stands at table position 1, which kShared names. Picture 2
        // and sound 2 have chunks of their own, giving each scenario an unshared resource to
        // compare with.
        b.index({{"Pict", 1, s}, {"Snd ", 1, s}, {"Pict", 2, p2}, {"Snd ", 2, s2}});
        for (const auto &h : hints) b.chunk(h.first, h.second);
        return b.build();
    };
    const int kShared = 1;
    {
        SCOPED_TRACE("named in Loop only, no Reso");
        // Without a Reso there is no picture table, so the shared chunk's index 0 must not be
        // looked up there at all.
        Opened m(build({{"Loop", bbt::loop({{1, 3}})}}));
        ASSERT_EQ(m.code, BB_OK);
        EXPECT_EQ(pict_hint(m.map, 1), nullptr);
        EXPECT_EQ(bb_chunk_picture_hint(m.map, kShared), nullptr);
        ASSERT_NE(snd_hint(m.map, 1), nullptr);
        EXPECT_EQ(*snd_hint(m.map, 1), 3);
    }
    {
        SCOPED_TRACE("named in Loop, Reso names another picture at the same slot");
        // Sound 1 is the third Loop entry, hence slot 2. Slot 2 of the picture table exists as
        // well and belongs to picture 2, so following the index without checking the kind would
        // return terms of 4 for picture 1.
        Opened m(build({{"Loop", bbt::loop({{9, 0}, {2, 1}, {1, 3}})},
                        {"Reso", bbt::reso(kWin, {{9, 0, 0, 0, 0, 0, 0}, {9, 0, 0, 0, 0, 0, 0},
                                                  {2, 4, 4, 4, 4, 4, 4}})}}));
        ASSERT_EQ(m.code, BB_OK);
        EXPECT_EQ(m.map->chunks[kShared].hint_index, 2);
        EXPECT_EQ(pict_hint(m.map, 1), nullptr);
        EXPECT_EQ(bb_chunk_picture_hint(m.map, kShared), nullptr);
        ASSERT_NE(snd_hint(m.map, 1), nullptr);
        EXPECT_EQ(*snd_hint(m.map, 1), 3);
        ASSERT_NE(pict_hint(m.map, 2), nullptr);
        EXPECT_EQ(pict_hint(m.map, 2)->std_num, 4u);
    }
    {
        SCOPED_TRACE("named in Reso, Loop shorter than the hint index");
        // The shared chunk has index 2 from the Reso, but the sound table has one slot only.
        // Reading it through that index would run past the end of the table.
        Opened m(build({{"Reso", bbt::reso(kWin, {{9, 0, 0, 0, 0, 0, 0}, {9, 0, 0, 0, 0, 0, 0},
                                                  {1, 6, 5, 4, 3, 2, 1}})},
                        {"Loop", bbt::loop({{2, 7}})}}));
        ASSERT_EQ(m.code, BB_OK);
        EXPECT_EQ(m.map->chunks[kShared].hint_index, 2);
        EXPECT_EQ(snd_hint(m.map, 1), nullptr);
        EXPECT_EQ(bb_chunk_sound_hint(m.map, kShared), nullptr);
        ASSERT_NE(pict_hint(m.map, 1), nullptr);
        EXPECT_EQ(terms(pict_hint(m.map, 1)), (std::vector<uint32_t>{6, 5, 4, 3, 2, 1}));
        ASSERT_NE(snd_hint(m.map, 2), nullptr);
        EXPECT_EQ(*snd_hint(m.map, 2), 7);
    }
}

TEST(HintTies, ChunkHintAccessorsRejectIndicesOutOfRange) {
    Opened m(collection({{"Reso", bbt::reso(kWin, {{1, 1, 1, 1, 1, 1, 1}})},
                         {"Loop", bbt::loop({{3, 1}})}}));
    ASSERT_EQ(m.code, BB_OK);
    // Covers the nearest invalid value on each side and both extremes of the type. The answer must
    // be NULL without the chunk table being touched, which is as long as chunk_count.
    for (int32_t bad : {-1, m.map->chunk_count, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(bb_chunk_picture_hint(m.map, bad), nullptr) << bad;
        EXPECT_EQ(bb_chunk_sound_hint(m.map, bad), nullptr) << bad;
    }
    EXPECT_EQ(bb_chunk_picture_hint(m.map, kPict1), &m.map->picture_hints[0]);
    EXPECT_EQ(bb_chunk_sound_hint(m.map, kSnd3), &m.map->sound_hints[0]);
    // Both chunks hold index 0 and both tables have a slot 0, so only the kind of the tie can
    // produce NULL here.
    EXPECT_EQ(bb_chunk_sound_hint(m.map, kPict1), nullptr);
    EXPECT_EQ(bb_chunk_picture_hint(m.map, kSnd3), nullptr);
}

// ---------------------------------------------------------------------------
// The hint loaders.

namespace {

// The data field as the mode sets it; marker_data where it must stay.
void expect_data(const bb_load_result &res, int32_t mode, uint32_t data_pos, const Bytes &content) {
    switch (mode) {
    // With BB_LOAD_NONE the result's data field must not be written, so the caller has to preset
    // it to marker_data before each load.
    case BB_LOAD_NONE:
        EXPECT_EQ(res.data.ptr, &marker_data);
        break;
    case BB_LOAD_FILEPOS:
        EXPECT_EQ(res.data.startpos, data_pos);
        break;
    // Reached for BB_LOAD_MEMORY. The comparison reads content.size() bytes from the returned
    // pointer, which is why the callers compare the reported length first.
    default: {
        const uint8_t *p = static_cast<const uint8_t *>(res.data.ptr);
        EXPECT_EQ(Bytes(p, p + content.size()), content);
    }
    }
}

} // namespace

TEST(HintLoaders, LoadersReportAbsenceAndPassModesThrough) {
    bbt::Blorb b;
    int p1 = b.chunk("PNG ", bbt::text("picture"));
    int s3 = b.chunk("OGGV", bbt::text("sound!"));
    // Pictures 1 and 2 share a chunk and only picture 2 is named in the Reso. The loads of picture
    // 1 below therefore also test that the hint is found through the shared chunk.
    b.index({{"Pict", 1, p1}, {"Pict", 2, p1}, {"Snd ", 3, s3}});
    b.chunk("Reso", bbt::reso(kWin, {{2, 5, 5, 5, 5, 5, 5}}));
    b.chunk("Loop", bbt::loop({{3, 8}}));
    Opened m(b.build());
    ASSERT_EQ(m.code, BB_OK);
    // Chunk data begins 8 bytes after the chunk start, behind the 4-byte type and the 4-byte
    // length.
    const uint32_t pict_data = b.start_of(p1) + 8, snd_data = b.start_of(s3) + 8;

    for (int32_t mode : {BB_LOAD_NONE, BB_LOAD_MEMORY, BB_LOAD_FILEPOS}) {
        SCOPED_TRACE(mode);
        bb_load_result res;
        // Values that no successful load here could produce, so each field that is checked
        // afterwards must really have been written by the call.
        res.chunk = -7;
        res.data.ptr = &marker_data;
        res.length = 12345;
        bb_picture_hint *ph = &marker_pict;
        ASSERT_EQ(bb_load_resource_pict(m.map, mode, &res, 1, &ph), BB_OK);
        EXPECT_EQ(ph, &m.map->picture_hints[0]);
        EXPECT_EQ(res.chunk, b.position(p1));
        // The length is the 7 bytes of the text. A pad byte that follows odd-sized data in the
        // file does not count.
        EXPECT_EQ(res.length, 7u);
        expect_data(res, mode, pict_data, bbt::text("picture"));

        // Set back to the marker because the picture load may have changed the field, and the
        // check for BB_LOAD_NONE expects the marker again.
        res.data.ptr = &marker_data;
        unsigned char *sh = &marker_snd;
        ASSERT_EQ(bb_load_resource_snd(m.map, mode, &res, 3, &sh), BB_OK);
        ASSERT_EQ(sh, &m.map->sound_hints[0]);
        EXPECT_EQ(*sh, 8);
        EXPECT_EQ(res.chunk, b.position(s3));
        EXPECT_EQ(res.length, 6u);
        expect_data(res, mode, snd_data, bbt::text("sound!"));
        // Unloading after each round lets the next mode start without a chunk copy left over from
        // this one.
        bb_unload_chunk(m.map, b.position(p1));
        bb_unload_chunk(m.map, b.position(s3));
    }

    // Missing numbers, and each loader sees its own usage only.
    struct Miss {
        const char *name;
        bool pict;
        int32_t number;
    };
    // Two numbers exist but under the other usage: 3 is a sound and 1 is a picture. They must be
    // reported as missing just like 4 and -3.
    for (const Miss &c : {Miss{"picture 4", true, 4}, Miss{"picture 3 (a sound)", true, 3},
                          Miss{"sound 1 (a picture)", false, 1}, Miss{"sound -3", false, -3}}) {
        SCOPED_TRACE(c.name);
        bb_load_result res;
        res.chunk = -7;
        res.length = 12345;
        bb_picture_hint *ph = &marker_pict;
        unsigned char *sh = &marker_snd;
        // Only the hint pointer that belongs to the loader called is checked afterwards, as the
        // other one still holds its marker.
        const bb_error_code code = c.pict ? bb_load_resource_pict(m.map, BB_LOAD_FILEPOS, &res, c.number, &ph)
                                          : bb_load_resource_snd(m.map, BB_LOAD_FILEPOS, &res, c.number, &sh);
        EXPECT_EQ(code, BB_E_NOTFOUND);
        if (c.pict) {
            EXPECT_EQ(ph, nullptr);
        } else {
            EXPECT_EQ(sh, nullptr);
        }
        // On BB_E_NOTFOUND the hint location is set to NULL while the load result keeps its old
        // contents. Callers must look at the code before using the result.
        EXPECT_EQ(res.chunk, -7);
        EXPECT_EQ(res.length, 12345u);
    }

    // Picture 2 shares picture 1's chunk; a hint location may be absent.
    bb_load_result res;
    ASSERT_EQ(bb_load_resource_pict(m.map, BB_LOAD_FILEPOS, &res, 2, nullptr), BB_OK);
    EXPECT_EQ(res.data.startpos, pict_data);
    ASSERT_EQ(bb_load_resource_snd(m.map, BB_LOAD_FILEPOS, &res, 3, nullptr), BB_OK);
    EXPECT_EQ(res.data.startpos, snd_data);
    // A failing lookup must also cope with a missing hint location, where there is nothing to set
    // to NULL.
    EXPECT_EQ(bb_load_resource_pict(m.map, BB_LOAD_NONE, &res, 99, nullptr), BB_E_NOTFOUND);
}

TEST(HintLoaders, PictureWithoutEntryHasNoHint) {
    // Each table is present but names only the second resource of its kind. An existing table must
    // not be taken to mean that every picture or sound has a hint.
    Opened m(collection({{"Reso", bbt::reso(kWin, {{2, 1, 1, 1, 1, 1, 1}})},
                         {"Loop", bbt::loop({{4, 1}})}}));
    ASSERT_EQ(m.code, BB_OK);
    EXPECT_EQ(pict_hint(m.map, 1), nullptr);
    EXPECT_NE(pict_hint(m.map, 2), nullptr);
    EXPECT_EQ(snd_hint(m.map, 3), nullptr);
    EXPECT_NE(snd_hint(m.map, 4), nullptr);
}

TEST(HintLoaders, CollectionWithoutHintChunks) {
    Opened m(collection({}));
    ASSERT_EQ(m.code, BB_OK);
    EXPECT_EQ(bb_get_release_num(m.map), 0);
    EXPECT_EQ(bb_get_zheader(m.map), nullptr);
    EXPECT_EQ(bb_get_resolution(m.map), nullptr);
    EXPECT_EQ(m.map->palette_chunk, -1);
    bb_palette_info *pal = &marker_palette;
    // A collection without a palette is not an error: the call returns BB_OK and the NULL pointer
    // alone tells that there is none. Callers have to check both.
    EXPECT_EQ(bb_get_palette(m.map, &pal), BB_OK);
    EXPECT_EQ(pal, nullptr);
    EXPECT_EQ(bb_get_palette(m.map, nullptr), BB_OK);
    EXPECT_EQ(m.map->palette, nullptr);
    EXPECT_EQ(m.map->picture_hints, nullptr);
    EXPECT_EQ(m.map->sound_hints, nullptr);
    // The resources still load with BB_OK, which the helpers check, so absent hints never make a
    // load fail.
    for (int32_t n : {1, 2}) EXPECT_EQ(pict_hint(m.map, n), nullptr) << n;
    for (int32_t n : {3, 4}) EXPECT_EQ(snd_hint(m.map, n), nullptr) << n;
    for (int32_t i = 0; i < m.map->chunk_count; i++) {
        EXPECT_EQ(bb_chunk_picture_hint(m.map, i), nullptr) << i;
        EXPECT_EQ(bb_chunk_sound_hint(m.map, i), nullptr) << i;
    }
}

// ---------------------------------------------------------------------------
// The palette cache.

TEST(Palette, BuiltOnceAndHandedOutWithoutReading) {
    Opened m(collection({{"Plte", Bytes{1, 2, 3, 4, 5, 6}}}));
    ASSERT_EQ(m.code, BB_OK);
    EXPECT_EQ(m.map->palette, nullptr); // not decoded during creation

    // The stream counts its reads, so a rise after the first call shows that the chunk is fetched
    // then and not earlier.
    const long reads = m.stream.reads;
    bb_palette_info *first = nullptr;
    ASSERT_EQ(bb_get_palette(m.map, &first), BB_OK);
    ASSERT_NE(first, nullptr);
    EXPECT_GT(m.stream.reads, reads);
    EXPECT_EQ(m.map->chunks[kFirstHint].loaded, nullptr); // the chunk copy is released

    // Snapshots taken after the palette is built. The second call must leave reads, seeks and live
    // blocks as they are, which only a cached record allows.
    const long reads_after = m.stream.reads, seeks_after = m.stream.seeks;
    const long blocks = bb_test_live_blocks();
    bb_palette_info *second = &marker_palette;
    ASSERT_EQ(bb_get_palette(m.map, &second), BB_OK);
    EXPECT_EQ(second, first);
    EXPECT_EQ(m.stream.reads, reads_after);
    EXPECT_EQ(m.stream.seeks, seeks_after);
    EXPECT_EQ(bb_get_palette(m.map, nullptr), BB_OK);
    EXPECT_EQ(m.stream.reads, reads_after);
    EXPECT_EQ(bb_test_live_blocks(), blocks);
}

TEST(Palette, AbsentOutStillBuildsAndReportsTheCode) {
    {
        // The caller may skip the result and still have the palette built, for instance to fetch
        // it early. The later call then needs no read.
        Opened m(collection({{"Plte", Bytes{32}}}));
        ASSERT_EQ(m.code, BB_OK);
        ASSERT_EQ(bb_get_palette(m.map, nullptr), BB_OK);
        ASSERT_NE(m.map->palette, nullptr);
        EXPECT_EQ(m.map->palette->info.depth, 32);
        const long reads = m.stream.reads;
        bb_palette_info *pal = nullptr;
        ASSERT_EQ(bb_get_palette(m.map, &pal), BB_OK);
        EXPECT_EQ(pal, m.map->palette);
        EXPECT_EQ(m.stream.reads, reads);
    }
    {
        Opened m(collection({{"Plte", Bytes{8}}}));
        ASSERT_EQ(m.code, BB_OK);
        // Without an out-parameter the return code is the only sign that the palette is unusable,
        // so it must not be dropped.
        EXPECT_EQ(bb_get_palette(m.map, nullptr), BB_E_FORMAT);
        EXPECT_EQ(m.map->palette, nullptr);
    }
}

TEST(Palette, FailedBuildLeavesNothingAndIsTriedAgain) {
    Opened m(collection({{"Plte", Bytes{7, 8, 9}}}));
    ASSERT_EQ(m.code, BB_OK);
    const long blocks = bb_test_live_blocks();

    // Makes the next read after those already done fail, which hits the loading of the palette
    // chunk and not the creation of the map.
    m.stream.fail_read_at = m.stream.reads + 1;
    bb_palette_info *pal = &marker_palette;
    EXPECT_EQ(bb_get_palette(m.map, &pal), BB_E_READ);
    EXPECT_EQ(pal, nullptr);
    EXPECT_EQ(m.map->palette, nullptr);
    // An incomplete chunk copy must not stay in the entry, or the second attempt would decode it
    // instead of reading again.
    EXPECT_EQ(m.map->chunks[kFirstHint].loaded, nullptr);
    EXPECT_EQ(bb_test_live_blocks(), blocks);

    // 0 switches the fault off. The retry has to succeed on the same map, so a failure must not be
    // remembered.
    m.stream.fail_read_at = 0;
    pal = &marker_palette;
    ASSERT_EQ(bb_get_palette(m.map, &pal), BB_OK);
    ASSERT_NE(pal, nullptr);
    EXPECT_EQ(pal->info.color_count, 1);
    EXPECT_EQ(pal->colors[0].blue, 9);
    EXPECT_EQ(bb_test_live_blocks(), blocks + 2); // the record and its colour table
}

TEST(Palette, FormatFailureKeepsOnlyTheCachedChunk) {
    // 771 bytes are 257 colours, one more than allowed. The chunk itself loads without trouble and
    // only its contents are rejected.
    Opened m(collection({{"Plte", Bytes(771, 1)}}));
    ASSERT_EQ(m.code, BB_OK);
    const long blocks = bb_test_live_blocks();
    // The second round shows that repeated failures do not pile up: the extra count stays at one
    // block, as the copy already in the entry is used again.
    for (int attempt = 0; attempt < 2; attempt++) {
        SCOPED_TRACE(attempt);
        bb_palette_info *pal = &marker_palette;
        EXPECT_EQ(bb_get_palette(m.map, &pal), BB_E_FORMAT);
        EXPECT_EQ(pal, nullptr);
        EXPECT_EQ(m.map->palette, nullptr);
        EXPECT_EQ(bb_test_live_blocks(), blocks + 1); // the chunk copy, cached in its entry
        EXPECT_NE(m.map->chunks[kFirstHint].loaded, nullptr);
    }
    // The leftover copy is an ordinary loaded chunk, so the caller can release it by position.
    // Otherwise it stays with the map.
    ASSERT_EQ(bb_unload_chunk(m.map, kFirstHint), BB_OK);
    EXPECT_EQ(bb_test_live_blocks(), blocks);
}

// ---------------------------------------------------------------------------
// Memory held and failures injected.

namespace {

// Gives the fault tests a broad path through creation: replaced records, replaced tables, entries
// naming absent resources, and a last Reso without entries that changes the window sizes only.
// Sounds 3 and 4 and pictures 1 and 2 are each named once, so no conflict stops the creation.
Bytes every_hint_kind() {
    return collection({
        {"IFhd", bbt::ifhd(1, "AAAAAA", 1)},
        {"RelN", bbt::reln(3)},
        {"Reso", bbt::reso(kWin, {{1, 1, 2, 3, 4, 5, 6}, {7, 1, 1, 1, 1, 1, 1}})},
        {"Loop", bbt::loop({{3, 2}})},
        {"Plte", Bytes{1, 2, 3}},
        {"IFhd", bbt::ifhd(2, "BBBBBB", 2)},
        {"Reso", bbt::reso(kWin, {{2, 1, 1, 1, 1, 1, 1}})},
        {"Loop", bbt::loop({{4, 2}, {9, 9}})},
        {"Reso", bbt::reso(kWin)},
    });
}

} // namespace

TEST(HintMemory, NoHintChunkHeldAfterCreation) {
    Opened m(every_hint_kind());
    ASSERT_EQ(m.code, BB_OK);
    // Creation loads hint chunks to decode them, but each copy has to be released again. The
    // second loop repeats the check after the palette has been decoded on demand.
    for (int32_t i = 0; i < m.map->chunk_count; i++) EXPECT_EQ(m.map->chunks[i].loaded, nullptr) << i;
    ASSERT_EQ(bb_get_palette(m.map, nullptr), BB_OK);
    for (int32_t i = 0; i < m.map->chunk_count; i++) EXPECT_EQ(m.map->chunks[i].loaded, nullptr) << i;
}

TEST(HintMemory, CreationSurvivesEveryAllocationFailure) {
    const Bytes bytes = every_hint_kind();
    const long before = bb_test_live_blocks();
    // Each round makes the k-th allocation fail. The loop ends with the first k that is never
    // reached, so if creation needs 25 allocations, rounds 1 to 25 fail and round 26 succeeds.
    long k = 1;
    for (;; k++) {
        SCOPED_TRACE(k);
        bbt::FaultStream stream(bytes);
        // A non-null start value proves that a failed creation stores NULL. It must never be used
        // as a map.
        bb_map_record *map = reinterpret_cast<bb_map_record *>(&marker_data);
        bb_test_fail_alloc_at(k);
        const bb_error_code code = bb_create_map(stream.fp, &map);
        // If at least k allocations were attempted, the planned failure took place. The count is
        // taken before the hook is switched off, so the answer still refers to this round.
        const bool injected = bb_test_alloc_calls() >= k;
        bb_test_fail_alloc_at(0);
        if (injected) {
            EXPECT_EQ(code, BB_E_NOMEM);
            EXPECT_EQ(map, nullptr);
            EXPECT_EQ(bb_test_live_blocks(), before);
            // Stops the test if creation never gets through, which would otherwise loop forever.
            ASSERT_LT(k, 1000);
            continue;
        }
        ASSERT_EQ(code, BB_OK);
        ASSERT_NE(map, nullptr);
        // The successful round must give the normal result, here release 2 from the later IFhd and
        // the hint of sound 4 from the later Loop.
        EXPECT_EQ(bb_get_zheader(map)->release, 2);
        EXPECT_NE(bb_chunk_sound_hint(map, kSnd4), nullptr);
        EXPECT_EQ(bb_destroy_map(map), BB_OK);
        EXPECT_EQ(bb_test_live_blocks(), before);
        break;
    }
    // Chunk table, map, two index arrays, then per hint chunk its copy and
    // its records: every one of those was failed once.
    EXPECT_GT(k, 20);
}

TEST(HintMemory, CreationSurvivesEveryReadFailure) {
    const Bytes bytes = every_hint_kind();
    const long before = bb_test_live_blocks();
    // Same scheme as the allocation test, with a fresh stream each time because its read counter
    // starts over with it. The first k beyond the number of reads needed ends the loop.
    for (long k = 1;; k++) {
        SCOPED_TRACE(k);
        bbt::FaultStream stream(bytes);
        stream.fail_read_at = k;
        bb_map_record *map = nullptr;
        const bb_error_code code = bb_create_map(stream.fp, &map);
        // The k-th read was reached, so the fault took effect. The code must be BB_E_READ, and
        // whatever had been decoded up to then has to be released.
        if (stream.reads >= k) {
            EXPECT_EQ(code, BB_E_READ);
            EXPECT_EQ(map, nullptr);
            EXPECT_EQ(bb_test_live_blocks(), before);
            ASSERT_LT(k, 1000);
            continue;
        }
        ASSERT_EQ(code, BB_OK);
        EXPECT_EQ(bb_destroy_map(map), BB_OK);
        EXPECT_EQ(bb_test_live_blocks(), before);
        break;
    }
}

TEST(HintMemory, PaletteSurvivesEveryAllocationFailure) {
    // The first palette is a table of two colours, the second a direct depth. They take different
    // paths and need a different number of allocations.
    for (const Bytes &plte : {Bytes{1, 2, 3, 4, 5, 6}, Bytes{16}}) {
        SCOPED_TRACE(plte.size());
        // One map serves all rounds, so each round also shows that the palette can be asked for
        // again after the failure before it.
        Opened m(collection({{"Plte", plte}}));
        ASSERT_EQ(m.code, BB_OK);
        const long before = bb_test_live_blocks();
        long k = 1;
        for (;; k++) {
            SCOPED_TRACE(k);
            bb_palette_info *pal = &marker_palette;
            bb_test_fail_alloc_at(k);
            const bb_error_code code = bb_get_palette(m.map, &pal);
            const bool injected = bb_test_alloc_calls() >= k;
            bb_test_fail_alloc_at(0);
            if (injected) {
                EXPECT_EQ(code, BB_E_NOMEM);
                EXPECT_EQ(pal, nullptr);
                EXPECT_EQ(m.map->palette, nullptr);
                // Only the chunk copy may stay, cached in its entry.
                ASSERT_EQ(bb_unload_chunk(m.map, kFirstHint), BB_OK);
                EXPECT_EQ(bb_test_live_blocks(), before);
                ASSERT_LT(k, 100);
                continue;
            }
            ASSERT_EQ(code, BB_OK);
            ASSERT_NE(pal, nullptr);
            EXPECT_EQ(pal, m.map->palette);
            EXPECT_EQ(m.map->chunks[kFirstHint].loaded, nullptr);
            // A direct palette is one block, the record. A colour table adds a second one.
            EXPECT_EQ(bb_test_live_blocks(), before + (plte.size() == 1 ? 1 : 2));
            break;
        }
        // At least the record and the chunk copy were failed once each.
        EXPECT_GE(k, 3);
    }
}
