// The format's facts (library/facts.cpp) as the map's content reader, the
// check and the writer apply them: over every type the table names, and
// some it does not, under the four usages and others, all three say the
// same as the table.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "blorbwriter.h"
#include "contentwriter.h"
#include "internal.h"
#include "testutil.h"

namespace {

using bbt::Bytes;
using bbt::id;

// A stream holding bytes, closed with the object.
struct Stream {
    FILE *fp = std::tmpfile();
    explicit Stream(const Bytes &b) {
        if (!fp || (!b.empty() && std::fwrite(b.data(), 1, b.size(), fp) != b.size())) std::abort();
        std::fflush(fp);
        std::rewind(fp);
    }
    ~Stream() {
        if (fp) std::fclose(fp);
    }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
};

std::string name(uint32_t code) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; i++) s[static_cast<size_t>(i)] = static_cast<char>(code >> (24 - 8 * i));
    return "'" + s + "'";
}

// Every type the table names, and types it does not: the index itself,
// an unknown type, a known one in the wrong case, a form type.
std::vector<uint32_t> all_types() {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < bbi_known_type_count(); i++) out.push_back(bbi_known_type(i));
    for (const char *t : {"RIdx", "XYZW", "png ", "AIFF", "IFRS"}) out.push_back(id(t));
    return out;
}

const std::vector<uint32_t> kUsages = {BB_ID_Pict, BB_ID_Snd, BB_ID_Data, BB_ID_Exec, id("Zzzz"), id("pict")};

// Bytes that a chunk of the type may hold without any other problem
// standing out (a nested form its own header).
Bytes bytes_for(uint32_t type) {
    if (type == BB_ID_FORM) return bbt::cat({bbt::text("FORM"), bbt::be32(4), bbt::text("AIFF")});
    if (type == BB_ID_Rect) return Bytes(8, 1);
    return Bytes(16, 0);
}

// Whether the writer's check lets a resource of usage be held in a chunk of
// type: no problem says the type does not fit, nor that it is no resource.
bool writer_fits(uint32_t usage, uint32_t type) {
    bb_writer *w = nullptr;
    EXPECT_EQ(bb_writer_create(&w), BB_OK);
    const Bytes b = bytes_for(type);
    bool fits = true;
    if (bb_writer_add_resource(w, usage, 0, type, b.data(), static_cast<uint32_t>(b.size())) != BB_OK) {
        fits = false;  // refused at once: the index itself
    } else {
        const bb_writer_problem *list = nullptr;
        int32_t count = 0;
        bb_writer_validate(w, &list, &count);
        for (int32_t i = 0; i < count; i++)
            if (std::strstr(list[i].message, "cannot hold a") || std::strstr(list[i].message, "is no resource"))
                fits = false;
    }
    bb_writer_destroy(w);
    return fits;
}

// Whether the check lets the resource be held there: neither R13 (no
// resource) nor R17 saying the type does not fit.
bool check_fits(const Bytes &file, std::string *dump) {
    Stream s(file);
    bbt::Checked c;
    c.err = bb_check_collection(s.fp, nullptr, &c.report);
    EXPECT_EQ(c.err, BB_OK);
    *dump = c.dump();
    bool fits = true;
    for (int32_t i = 0; c.report && i < c.report->count; i++) {
        const bb_finding &f = c.report->findings[i];
        const std::string rule = f.rule;
        if (rule == "R13") fits = false;
        if (rule == "R17" && (std::strstr(f.message, "cannot hold a") ||
                              std::strstr(f.message, "is not one the format names")))
            fits = false;
    }
    return fits;
}

TEST(Facts, TheCheckAndTheWriterTakeTheTablesFitOfEveryTypeAndUsage) {
    for (uint32_t usage : kUsages) {
        for (uint32_t type : all_types()) {
            SCOPED_TRACE(name(usage) + " in " + name(type));
            const bool table = bbi_fits_usage(usage, type);
            EXPECT_EQ(writer_fits(usage, type), table);
            if (type == BB_ID_RIdx) {
                // An entry naming the index: the writer refuses it at once
                // (above), and the check calls it no resource.
                // The entry points at the index's own header, first in the file.
                bbt::Res self(usage, 0, -1);
                self.raw_start = 12;
                bbt::Blorb b;
                b.index({self});
                std::string dump;
                EXPECT_FALSE(check_fits(b.build(), &dump)) << dump;
                continue;
            }
            bbt::Blorb b;
            const int k = b.chunk(type, bytes_for(type));
            b.index({bbt::Res(usage, 0, k)});
            std::string dump;
            EXPECT_EQ(check_fits(b.build(), &dump), table) << dump;
        }
    }
}

TEST(Facts, TheTableDecidesAnUnknownUsageOnce) {
    // A usage the format does not name may hold anything but the index and
    // the optional chunks.
    const uint32_t other = id("Zzzz");
    EXPECT_FALSE(bbi_known_usage(other));
    for (uint32_t type : all_types())
        EXPECT_EQ(bbi_fits_usage(other, type), type != BB_ID_RIdx && !bbi_optional_type(type)) << name(type);
    for (uint32_t usage : {BB_ID_Pict, BB_ID_Snd, BB_ID_Data, BB_ID_Exec}) {
        EXPECT_TRUE(bbi_known_usage(usage));
        // A known usage holds only the types it lists, and those are
        // resource types; no optional chunk is one.
        for (uint32_t type : all_types()) {
            if (bbi_fits_usage(usage, type)) {
                EXPECT_TRUE(bbi_resource_type(type)) << name(usage) << name(type);
            }
            if (bbi_optional_type(type)) {
                EXPECT_FALSE(bbi_resource_type(type)) << name(type);
                EXPECT_FALSE(bbi_fits_usage(usage, type)) << name(usage) << name(type);
            }
        }
    }
}

TEST(Facts, TheMapsContentReaderKnowsTheOtherStoryTypesByTheTable) {
    // A chunk of a story type other than Z-code and Glulx holding bytes
    // that match nothing is a story known by its type: exactly the "Exec"
    // types of the table.
    // (The optional chunks are no resources, and the map decodes some.)
    for (uint32_t type : all_types()) {
        if (type == BB_ID_RIdx || bbi_optional_type(type)) continue;
        SCOPED_TRACE(name(type));
        bbt::Blorb b;
        const int k = b.chunk(type, Bytes(16, 0xEE));
        b.index({bbt::Res(BB_ID_Data, 1, k)});
        Stream s(b.build());
        bb_map_record *map = nullptr;
        ASSERT_EQ(bb_create_map(s.fp, &map), BB_OK);
        const bb_content_info *info = nullptr;
        const bb_error_code err = bb_get_content_info(map, b.position(k), &info);
        if (err == BB_OK) {
            const bool story = bbi_fits_usage(BB_ID_Exec, type) && type != BB_ID_ZCOD && type != BB_ID_GLUL;
            EXPECT_EQ(info->format == BB_CONTENT_STORY, story);
        } else {
            // Bytes a signature's header cannot follow: never a story type's.
            EXPECT_EQ(err, BB_E_FORMAT);
            EXPECT_FALSE(bbi_fits_usage(BB_ID_Exec, type) && type != BB_ID_ZCOD && type != BB_ID_GLUL);
        }
        bb_destroy_map(map);
    }
}

TEST(Facts, TheCheckWarnsOfASecondChunkExactlyWhereTheTableSaysOnce) {
    for (uint32_t type : all_types()) {
        if (!bbi_optional_type(type)) continue;
        SCOPED_TRACE(name(type));
        bbt::Blorb b;
        const int k = b.chunk(type, Bytes(4, 0));
        b.chunk(type, Bytes(4, 0));
        b.index({});
        const Bytes file = b.build();
        Stream s(file);
        bbt::Checked c;
        ASSERT_EQ(bb_check_collection(s.fp, nullptr, &c.report), BB_OK);
        bool second = false;
        for (int32_t i = 0; i < c.report->count; i++) {
            const bb_finding &f = c.report->findings[i];
            if (std::string(f.rule) == "R22" && f.chunk == b.position(k) + 1) second = true;
        }
        EXPECT_EQ(second, bbi_once_type(type)) << c.dump();
    }
}

// Bytes of each optional type that the writer's check takes as they are.
Bytes good_optional(uint32_t type) {
    switch (type) {
    case BB_ID_IFhd: return Bytes(13, 0);
    case BB_ID_RelN: return Bytes(2, 0);
    case BB_ID_Plte: return Bytes(1, 16);
    case BB_ID_Fspc: return bbt::be32(1);
    case BB_ID_RDes: return bbt::be32(0);
    case BB_ID_IFmd:
        return bbt::text("<?xml version=\"1.0\"?><ifindex version=\"1.0\" "
                         "xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\"><story><bibliographic>"
                         "<title>T</title></bibliographic></story></ifindex>");
    case BB_ID_Reso: return bbt::cat({bbt::be32(1), bbt::be32(1), Bytes(16, 0)});
    case BB_ID_APal: return Bytes();
    case BB_ID_Loop: return Bytes();
    case BB_ID_SNam: return Bytes{0, 'x'};
    default: return bbt::text("x");  // "AUTH", "(c) ", "ANNO"
    }
}

TEST(Facts, TheWriterHoldsOneChunkOfEachTypeTheTableSaysOnce) {
    // Two additions of one type: a type the collection holds once is
    // replaced, any other added again.  The story name is one text as well,
    // though a collection may hold a second.
    for (uint32_t type : all_types()) {
        if (!bbi_optional_type(type)) continue;
        SCOPED_TRACE(name(type));
        bb_writer *w = nullptr;
        ASSERT_EQ(bb_writer_create(&w), BB_OK);
        const Bytes pic = bbt::jpeg(3, 4);
        ASSERT_EQ(bb_writer_add_resource(w, BB_ID_Pict, 1, BB_ID_JPEG, pic.data(), static_cast<uint32_t>(pic.size())),
                  BB_OK);
        const Bytes b = good_optional(type);
        for (int i = 0; i < 2; i++)
            ASSERT_EQ(bb_writer_add_chunk(w, type, b.data(), static_cast<uint32_t>(b.size())), BB_OK)
                << bb_writer_message(w);
        char *data = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&data, &size);
        ASSERT_NE(out, nullptr);
        const bb_error_code err = bb_writer_write(w, out);
        std::fclose(out);
        EXPECT_EQ(err, BB_OK) << bb_writer_message(w);
        int held = 0;
        for (size_t at = 12; at + 8 <= size;) {
            const uint32_t t = id(data + at);
            const uint32_t len = bbt::id(data + at + 4);
            if (t == type) held++;
            at += 8 + len + (len & 1);
        }
        EXPECT_EQ(held, bbi_once_type(type) || type == BB_ID_SNam ? 1 : 2);
        std::free(data);
        bb_writer_destroy(w);
    }
}

TEST(Facts, EveryStoryFormatARecordMayNameIsAnExecutableTypeOfTheTable) {
    const char *formats[] = {"zcode", "glulx", "tads2",     "tads3",  "hugo", "alan",      "adrift",
                             "level9", "agt",  "magscrolls", "advsys", "html", "executable"};
    for (const char *f : formats) {
        uint32_t exec = 1;
        ASSERT_TRUE(bbi_story_format_exec(f, &exec)) << f;
        if (std::strcmp(f, "html") == 0)
            EXPECT_EQ(exec, 0u);
        else
            EXPECT_TRUE(bbi_fits_usage(BB_ID_Exec, exec)) << f;
    }
    uint32_t exec = 7;
    EXPECT_FALSE(bbi_story_format_exec("blorb", &exec));
    EXPECT_FALSE(bbi_story_format_exec("ZCODE", &exec));
    EXPECT_EQ(exec, 7u);
}

} // namespace
