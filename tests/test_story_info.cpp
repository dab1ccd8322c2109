// The cover ("Fspc"), resource descriptions ("RDes") and story name
// ("SNam"): decoding, the malformed chunks that fail only their own call,
// caching, and allocation and I/O faults.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "contentwriter.h"
#include "internal.h"
#include "testhooks.h"
#include "testutil.h"

namespace {

using bbt::Bytes;
using bbt::cat;
using bbt::text;

using bbt::Collection;

// An indexed collection with a story and a picture, then the given chunks.
Bytes with_chunks(const std::vector<std::pair<const char *, Bytes>> &chunks) {
    // The index becomes chunk 0, the story chunk 1 and the picture chunk 2, so the given chunks
    // start at 3. expect_rest_readable relies on the picture being chunk 2.
    bbt::Blorb b;
    int exec = b.chunk("ZCOD", bbt::zcode(5, 1, "260101", 100, 0x1234, 200));
    int pic = b.chunk("PNG ", bbt::png(2, 3));
    b.index({{"Exec", 0, exec}, {"Pict", 1, pic}});
    for (const auto &c : chunks) b.chunk(c.first, c.second);
    return b.build();
}

// Everything else in the collection still reads: the index, a content
// record, and the other two readers give what they should.
void expect_rest_readable(bb_map_record *map, const std::string &name) {
    bb_load_result res;
    EXPECT_EQ(bb_load_resource(map, BB_LOAD_FILEPOS, &res, BB_ID_Pict, 1), BB_OK) << name;
    const bb_content_info *info = nullptr;
    // The 2 is a chunk number, not the picture's resource number, which is 1.
    ASSERT_EQ(bb_get_content_info(map, 2, &info), BB_OK) << name;
    EXPECT_EQ(info->format, BB_CONTENT_PNG) << name;
    EXPECT_EQ(info->width, 2u) << name;
}

// ---------------------------------------------------------------------------
// Cover.

TEST(Cover, FirstFspcGivesThePictureNumber) {
    struct Row {
        const char *name;
        std::vector<std::pair<const char *, Bytes>> chunks;
        bb_error_code err;
        int32_t picture;
    };
    // Picture 0 is a valid answer and differs from having no cover. A malformed first chunk
    // decides the result even when a good one follows, and a length other than 4 is a format
    // error.
    const std::vector<Row> rows = {
        {"none", {}, BB_E_NOTFOUND, 0},
        {"picture 1", {{"Fspc", bbt::be32(1)}}, BB_OK, 1},
        {"picture 0", {{"Fspc", bbt::be32(0)}}, BB_OK, 0},
        {"negative as stored", {{"Fspc", bbt::be32(0xFFFFFFFEu)}}, BB_OK, -2},
        {"largest", {{"Fspc", bbt::be32(0x7FFFFFFF)}}, BB_OK, INT32_MAX},
        {"first of two", {{"Fspc", bbt::be32(5)}, {"Fspc", bbt::be32(6)}}, BB_OK, 5},
        {"first is malformed", {{"Fspc", Bytes{0, 0, 0}}, {"Fspc", bbt::be32(6)}}, BB_E_FORMAT, 0},
        {"3 bytes", {{"Fspc", Bytes{0, 0, 1}}}, BB_E_FORMAT, 0},
        {"5 bytes", {{"Fspc", Bytes{0, 0, 0, 1, 0}}}, BB_E_FORMAT, 0},
        {"empty", {{"Fspc", Bytes{}}}, BB_E_FORMAT, 0},
        {"a similar type is not it", {{"FSPC", bbt::be32(1)}, {"Fspc", bbt::be32(2)}}, BB_OK, 2},
    };
    for (const Row &r : rows) {
        Collection col(with_chunks(r.chunks));
        ASSERT_NE(col.map(), nullptr) << r.name;
        // The second call must give the same verdict as the first, failures included.
        for (int attempt = 0; attempt < 2; attempt++) {
            // The marker shows that a failing call leaves the caller's variable untouched, unlike
            // the description and name readers, which reset their outputs.
            int32_t picture = -777;
            EXPECT_EQ(bb_get_cover(col.map(), &picture), r.err) << r.name;
            EXPECT_EQ(picture, r.err == BB_OK ? r.picture : -777) << r.name;
        }
        expect_rest_readable(col.map(), r.name);
    }
}

// ---------------------------------------------------------------------------
// Descriptions.

struct Want {
    // The expected entry. A std::string keeps its own length, so a text with a zero byte inside
    // can be compared in full.
    const char *usage;
    int32_t number;
    std::string text;
};

void expect_descriptions(bb_map_record *map, const std::vector<Want> &want, const std::string &name) {
    const bb_description *list = nullptr;
    int32_t count = -1;
    ASSERT_EQ(bb_get_descriptions(map, &list, &count), BB_OK) << name;
    // This has to stop the helper, as the loop below indexes want by the returned count.
    ASSERT_EQ(count, static_cast<int32_t>(want.size())) << name;
    // An empty result is a success with a null list, not a pointer to zero entries.
    if (count == 0) {
        EXPECT_EQ(list, nullptr) << name;
    }
    for (int32_t i = 0; i < count; i++) {
        const bb_description &d = list[i];
        const Want &w = want[static_cast<size_t>(i)];
        EXPECT_EQ(d.usage, bbt::id(w.usage)) << name << " entry " << i;
        EXPECT_EQ(d.number, w.number) << name << " entry " << i;
        EXPECT_EQ(d.length, w.text.size()) << name << " entry " << i;
        ASSERT_NE(d.text, nullptr);
        // The text is compared by its stored length and then checked for a terminator after it.
        // For "a\0b" the length is 3 and text[3] is the added zero.
        EXPECT_EQ(std::string(d.text, d.length), w.text) << name << " entry " << i;
        EXPECT_EQ(d.text[d.length], '\0') << name << " entry " << i;
    }
}

TEST(Descriptions, EveryEntryOfEveryChunkInFileOrder) {
    using bbt::Desc;
    using bbt::rdes;
    struct Row {
        const char *name;
        std::vector<Bytes> chunks;
        std::vector<Want> want;
    };
    // The literal is split after \x9C because a hex escape takes in every hex digit that follows,
    // and the "a" of "at" is one.
    const std::string utf8 = "A caf\xC3\xA9 \xE2\x80\x9C" "at night\xE2\x80\x9D";
    // A collection without any "RDes" chunk succeeds with zero entries, where a missing cover or
    // story name is BB_E_NOTFOUND. Entries of several chunks are joined in file order, and
    // duplicates are kept.
    const std::vector<Row> rows = {
        {"no chunk", {}, {}},
        {"no entries", {rdes({})}, {}},
        {"one", {rdes({{"Pict", 1, "A brick building"}})}, {{"Pict", 1, "A brick building"}}},
        {"utf-8 as stored, empty text, odd length",
         {rdes({{"Snd ", 3, utf8}, {"Pict", -5, ""}, {"Data", 7, "x"}})},
         {{"Snd ", 3, utf8}, {"Pict", -5, ""}, {"Data", 7, "x"}}},
        {"text holding a zero byte", {rdes({{"Pict", 2, std::string("a\0b", 3)}})},
         {{"Pict", 2, std::string("a\0b", 3)}}},
        {"three chunks, one empty",
         {rdes({{"Pict", 1, "first"}}), rdes({}), rdes({{"Pict", 1, "again"}, {"Exec", 0, "story"}})},
         {{"Pict", 1, "first"}, {"Pict", 1, "again"}, {"Exec", 0, "story"}}},
    };
    for (const Row &r : rows) {
        std::vector<std::pair<const char *, Bytes>> chunks;
        for (const Bytes &c : r.chunks) chunks.push_back({"RDes", c});
        Collection col(with_chunks(chunks));
        expect_descriptions(col.map(), r.want, r.name);
        expect_rest_readable(col.map(), r.name);
    }
}

TEST(Descriptions, OneLookedUpByUsageAndNumber) {
    // Picture 1 is described in both chunks, and the look-up must return the earlier text,
    // "first".
    Collection col(with_chunks({{"RDes", bbt::rdes({{"Pict", 1, "first"}, {"Snd ", 1, "a sound"}})},
                                {"RDes", bbt::rdes({{"Pict", 1, "second"}, {"Pict", -1, "minus"}})}}));
    struct Row {
        const char *usage;
        int32_t number;
        bb_error_code err;
        const char *text;
    };
    // Usage and number must both match: sound 1 exists but sound -1 does not, and "pict" differs
    // from "Pict" by case.
    for (const Row &r : std::vector<Row>{{"Pict", 1, BB_OK, "first"},
                                         {"Snd ", 1, BB_OK, "a sound"},
                                         {"Pict", -1, BB_OK, "minus"},
                                         {"Pict", 2, BB_E_NOTFOUND, nullptr},
                                         {"Snd ", -1, BB_E_NOTFOUND, nullptr},
                                         {"pict", 1, BB_E_NOTFOUND, nullptr}}) {
        // The pointer starts as a non-null address that is not a description, so the null check
        // after a failure proves that the call wrote it. It is not dereferenced in that case.
        const bb_description *d = reinterpret_cast<const bb_description *>(&col);
        EXPECT_EQ(bb_get_description(col.map(), bbt::id(r.usage), r.number, &d), r.err)
            << r.usage << r.number;
        if (r.err == BB_OK) {
            ASSERT_NE(d, nullptr);
            EXPECT_STREQ(d->text, r.text);
        } else {
            EXPECT_EQ(d, nullptr);
        }
    }
}

TEST(Descriptions, EntriesThatDoNotFillTheChunkAreAFormatError) {
    // A 4-byte count, then for each entry usage, number and text length of 4 bytes each, followed
    // by the text. That makes 4 + 15 + 14 = 33 bytes, and the edits below change single fields by
    // offset.
    const Bytes good = bbt::rdes({{"Pict", 1, "abc"}, {"Pict", 2, "de"}});
    Bytes trailing = cat({good, Bytes{0}});
    Bytes count_high = good;
    // Byte 3 is the low byte of the big-endian count. With 3 the parser runs out of data after
    // byte 33; with 1 it stops at byte 19 and leaves 14 bytes over.
    count_high[3] = 3;
    Bytes count_low = good;
    count_low[3] = 1;
    Bytes text_long = good;
    // The second entry is then read from byte 20 instead of 19, so its length field becomes 00 00
    // 02 'd', or 612, with one byte left.
    text_long[4 + 11] = 4; // the first text claims one byte more
    Bytes text_huge = good;
    // The first length becomes 0xFFFFFFFF. Added to the text's offset of 16 in 32 bits it would
    // wrap to 15 and seem to fit.
    for (int k = 0; k < 4; k++) text_huge[4 + 8 + static_cast<size_t>(k)] = 0xFF;
    Bytes count_huge = good;
    count_huge[0] = 0xFF;
    count_huge[1] = 0xFF;
    // 12 * 0x15555555 is 0xFFFFFFFC, and 4 more gives 2^32, which is 0 in 32 bits. A check on the
    // wrapped size would pass for this 16-byte chunk.
    Bytes count_exact_max = bbt::be32(0x15555555); // 12 * that + 4 wraps a 32-bit sum
    count_exact_max.resize(16, 0);
    const std::vector<std::pair<const char *, Bytes>> rows = {
        {"empty", Bytes{}},
        {"3 bytes", Bytes{0, 0, 0}},
        {"count 0 with bytes after", cat({bbt::be32(0), Bytes{1}})},
        {"a byte after the entries", trailing},
        {"count one too high", count_high},
        {"count one too low", count_low},
        {"a text past the end", text_long},
        {"a text of 4 GiB", text_huge},
        {"a count of billions", count_huge},
        {"a count whose size wraps", count_exact_max},
        {"entry header cut short", cat({bbt::be32(1), bbt::be32(bbt::id("Pict")), bbt::be32(1), Bytes{0, 0}})},
    };
    for (const auto &r : rows) {
        // The malformed chunk is second: the good first one is not handed
        // out alone either.
        Collection col(with_chunks({{"RDes", good}, {"RDes", r.second}, {"Fspc", bbt::be32(1)}}));
        ASSERT_NE(col.map(), nullptr) << r.first;
        for (int attempt = 0; attempt < 2; attempt++) {
            const bb_description *list = reinterpret_cast<const bb_description *>(&col);
            int32_t count = 99;
            EXPECT_EQ(bb_get_descriptions(col.map(), &list, &count), BB_E_FORMAT) << r.first;
            EXPECT_EQ(list, nullptr) << r.first;
            EXPECT_EQ(count, 0) << r.first;
            const bb_description *one = reinterpret_cast<const bb_description *>(&col);
            // Picture 1 is in the good first chunk, yet its look-up fails as well: one malformed
            // chunk makes the whole set of descriptions unavailable.
            EXPECT_EQ(bb_get_description(col.map(), BB_ID_Pict, 1, &one), BB_E_FORMAT) << r.first;
            EXPECT_EQ(one, nullptr) << r.first;
        }
        // The cover lies after the malformed chunk and must still be readable, so the failure
        // stays with the description calls.
        int32_t cover = 0;
        EXPECT_EQ(bb_get_cover(col.map(), &cover), BB_OK) << r.first;
        EXPECT_EQ(cover, 1);
        expect_rest_readable(col.map(), r.first);
    }
}

TEST(Descriptions, ParserInMemoryAgreesWithTheMap) {
    // The decoder a map-less caller uses: one block, freed with the
    // library's allocator, and the same verdicts.
    const long blocks = bb_test_live_blocks();
    const Bytes good = bbt::rdes({{"Pict", 1, "abc"}, {"Snd ", 9, ""}});
    bb_description *list = nullptr;
    int32_t count = -1;
    ASSERT_EQ(bbi_parse_descriptions(good.data(), static_cast<uint32_t>(good.size()), &list, &count), BB_OK);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(list[0].text, "abc");
    EXPECT_EQ(list[1].usage, BB_ID_Snd);
    EXPECT_STREQ(list[1].text, "");
    // The list and its texts share this single block, so the texts must not be used after the list
    // is released.
    EXPECT_EQ(bb_test_live_blocks(), blocks + 1);
    bbi_release(list);
    EXPECT_EQ(bb_test_live_blocks(), blocks);

    const Bytes none = bbt::rdes({});
    list = reinterpret_cast<bb_description *>(&count);
    // The 4 is the full size of a chunk holding nothing but a zero count. The final block count
    // also shows that this case allocates nothing.
    ASSERT_EQ(bbi_parse_descriptions(none.data(), 4, &list, &count), BB_OK);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
    // The last entry has an empty text, so dropping one byte leaves 11 of its 12 header bytes. The
    // failure must hand back null and leave no block behind.
    EXPECT_EQ(bbi_parse_descriptions(good.data(), static_cast<uint32_t>(good.size() - 1), &list, &count),
              BB_E_FORMAT);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(bb_test_live_blocks(), blocks);
}

// ---------------------------------------------------------------------------
// Story name.

TEST(StoryName, Utf16BigEndianBecomesUtf8) {
    using bbt::utf16;
    struct Row {
        const char *name;
        Bytes snam;
        std::string want;
    };
    // A pair combines as 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00), so D83D DE00 gives
    // 0x1F600. A surrogate without its partner becomes U+FFFD and the next unit is decoded afresh:
    // D800 D801 DC00 gives U+FFFD and then U+10400. 0xE000 sits just above the low surrogates and
    // must not be taken for one.
    const std::vector<Row> rows = {
        {"ascii", utf16({'Z', 'o', 'r', 'k', ' ', 'I'}), "Zork I"},
        {"two and three bytes", utf16({0x00E9, 0x20AC, 0x07FF, 0x0800, 0xFFFD}),
         "\xC3\xA9\xE2\x82\xAC\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD"},
        {"a pair", utf16({'a', 0xD83D, 0xDE00, 'b'}), "a\xF0\x9F\x98\x80" "b"},
        {"the last pair", utf16({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF"},
        {"high surrogate at the end", utf16({'a', 0xD800}), "a\xEF\xBF\xBD"},
        {"high surrogate before a letter", utf16({0xD800, 'x'}), "\xEF\xBF\xBDx"},
        {"two high surrogates then a low", utf16({0xD800, 0xD801, 0xDC00}), "\xEF\xBF\xBD\xF0\x90\x90\x80"},
        {"low surrogate alone", utf16({0xDC00, 'y'}), "\xEF\xBF\xBDy"},
        {"high surrogate before a private-use unit", utf16({0xDBFF, 0xE000}), "\xEF\xBF\xBD\xEE\x80\x80"},
        {"leading mark dropped", utf16({0xFEFF, 'T', 'i'}), "Ti"},
        {"later mark kept", utf16({'T', 0xFEFF}), "T\xEF\xBB\xBF"},
        {"mark alone", utf16({0xFEFF}), ""},
        {"odd last byte ignored", cat({utf16({'O', 'K'}), Bytes{0x41}}), "OK"},
        {"one byte", Bytes{0x41}, ""},
        {"empty", Bytes{}, ""},
        {"a zero unit ends it", utf16({'A', 'b', 0, 'c'}), "Ab"},
    };
    for (const Row &r : rows) {
        // The second name, "No", must never appear. The first chunk counts even when it decodes to
        // an empty string.
        Collection col(with_chunks({{"SNam", r.snam}, {"SNam", utf16({'N', 'o'})}}));
        for (int attempt = 0; attempt < 2; attempt++) {
            const char *name = "marker";
            // An empty or one-byte chunk still succeeds with "". BB_E_NOTFOUND is kept for a
            // collection without the chunk.
            ASSERT_EQ(bb_get_story_name(col.map(), &name), BB_OK) << r.name;
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(std::string(name), r.want) << r.name;
        }
        expect_rest_readable(col.map(), r.name);
    }
}

TEST(StoryName, AbsentIsNotFound) {
    // "SNAM" differs from "SNam" by case alone and must not match.
    Collection col(with_chunks({{"SNAM", bbt::utf16({'x'})}}));
    const char *name = "marker";
    EXPECT_EQ(bb_get_story_name(col.map(), &name), BB_E_NOTFOUND);
    EXPECT_EQ(name, nullptr);
}

TEST(StoryName, DecoderInMemory) {
    const long blocks = bb_test_live_blocks();
    // The leading mark is dropped and 0x00E9 grows to two bytes, so three units give "H" and C3
    // A9.
    const Bytes snam = bbt::utf16({0xFEFF, 'H', 0x00E9});
    char *name = nullptr;
    ASSERT_EQ(bbi_decode_story_name(snam.data(), static_cast<uint32_t>(snam.size()), &name), BB_OK);
    EXPECT_STREQ(name, "H\xC3\xA9");
    bbi_release(name);
    EXPECT_EQ(bb_test_live_blocks(), blocks);
}

// ---------------------------------------------------------------------------
// Caching and faults.

// One of each kind, in a collection where every reader has work to do.
Bytes story_collection() {
    // The descriptions are spread over two chunks, so a full read has to visit both, and the name
    // ends in a surrogate pair that decodes to U+1F319. read_all checks for exactly these values.
    return with_chunks({{"Fspc", bbt::be32(1)},
                        {"RDes", bbt::rdes({{"Pict", 1, "cover"}})},
                        {"RDes", bbt::rdes({{"Exec", 0, "the story"}, {"Snd ", 3, "bang"}})},
                        {"SNam", bbt::utf16({'S', 0xD83C, 0xDF19})}});
}

// Calls the readers in a fixed order and returns the first error, so it can serve as the operation
// of a fault run. Each failure branch with output checks also confirms what that reader leaves
// behind: the cover untouched, the list null with count 0, the name null.
bb_error_code read_all(bb_map_record *map) {
    int32_t cover = -1;
    bb_error_code err = bb_get_cover(map, &cover);
    if (err != BB_OK) {
        EXPECT_EQ(cover, -1);
        return err;
    }
    EXPECT_EQ(cover, 1);
    const bb_description *list = reinterpret_cast<const bb_description *>(map);
    int32_t count = -1;
    err = bb_get_descriptions(map, &list, &count);
    if (err != BB_OK) {
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(count, 0);
        return err;
    }
    EXPECT_EQ(count, 3);
    const bb_description *one = nullptr;
    // Sound 3 is the last entry of the second chunk, so finding it depends on the joined list.
    err = bb_get_description(map, BB_ID_Snd, 3, &one);
    if (err != BB_OK) return err;
    EXPECT_STREQ(one->text, "bang");
    const char *name = "marker";
    err = bb_get_story_name(map, &name);
    if (err != BB_OK) {
        EXPECT_EQ(name, nullptr);
        return err;
    }
    EXPECT_STREQ(name, "S\xF0\x9F\x8C\x99");
    return BB_OK;
}

TEST(StoryInfo, SecondCallsReadNothing) {
    Collection col(story_collection());
    bbt::FaultStream &s = col.stream();
    // Taken after the map exists, so the differences below count the readers' own stream use and
    // not the indexing.
    const long seeks = s.seeks, reads = s.reads;
    ASSERT_EQ(read_all(col.map()), BB_OK);
    // The first pass must really read; otherwise the unchanged counters at the end would prove
    // nothing.
    EXPECT_GT(s.reads, reads);
    EXPECT_GT(s.seeks, seeks);
    const long seeks_after = s.seeks, reads_after = s.reads;
    const char *name1 = nullptr, *name2 = nullptr;
    const bb_description *list1 = nullptr, *list2 = nullptr;
    int32_t n = 0;
    ASSERT_EQ(bb_get_story_name(col.map(), &name1), BB_OK);
    ASSERT_EQ(bb_get_descriptions(col.map(), &list1, &n), BB_OK);
    ASSERT_EQ(read_all(col.map()), BB_OK);
    ASSERT_EQ(bb_get_story_name(col.map(), &name2), BB_OK);
    ASSERT_EQ(bb_get_descriptions(col.map(), &list2, &n), BB_OK);
    // Equal pointers show that later calls hand out the same stored name and list, so pointers a
    // caller already holds stay valid across repeated calls.
    EXPECT_EQ(name1, name2);
    EXPECT_EQ(list1, list2);
    EXPECT_EQ(s.seeks, seeks_after);
    EXPECT_EQ(s.reads, reads_after);
    // None of it was kept as a chunk copy.
    for (int32_t i = 0; i < col.map()->chunk_count; i++) EXPECT_EQ(col.map()->chunks[i].loaded, nullptr);
}

TEST(StoryInfo, AbsenceIsCachedToo) {
    Collection col(with_chunks({}));
    int32_t cover;
    const char *name;
    const bb_description *list;
    int32_t count;
    ASSERT_EQ(bb_get_cover(col.map(), &cover), BB_E_NOTFOUND);
    ASSERT_EQ(bb_get_story_name(col.map(), &name), BB_E_NOTFOUND);
    ASSERT_EQ(bb_get_descriptions(col.map(), &list, &count), BB_OK);
    // All three readers have answered once by now. The repeated calls must give the same answers
    // without a further seek or read.
    const long seeks = col.stream().seeks, reads = col.stream().reads;
    EXPECT_EQ(bb_get_cover(col.map(), &cover), BB_E_NOTFOUND);
    EXPECT_EQ(bb_get_story_name(col.map(), &name), BB_E_NOTFOUND);
    EXPECT_EQ(bb_get_descriptions(col.map(), &list, &count), BB_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(col.stream().seeks, seeks);
    EXPECT_EQ(col.stream().reads, reads);
}

using bbt::fault_loop;

TEST(StoryInfo, EveryFaultGivesItsCodeAndLeaksNothing) {
    // read_all passes errors back instead of asserting success, so an injected failure in any of
    // its four calls reaches the loop as a return code.
    fault_loop(story_collection(), read_all);
}

TEST(StoryInfo, EachReaderAloneUnderFaults) {
    // In read_all an early failure hides the later readers. Run alone, each one meets the faults
    // on its own first call.
    const Bytes bytes = story_collection();
    fault_loop(bytes, [](bb_map_record *map) {
        int32_t cover = 0;
        return bb_get_cover(map, &cover);
    });
    fault_loop(bytes, [](bb_map_record *map) {
        const bb_description *d = nullptr;
        // No list has been fetched beforehand, so this look-up has to load the descriptions
        // itself. The story's entry is in the second "RDes" chunk.
        return bb_get_description(map, BB_ID_Exec, 0, &d);
    });
    fault_loop(bytes, [](bb_map_record *map) {
        const char *name = nullptr;
        return bb_get_story_name(map, &name);
    });
}

} // namespace
