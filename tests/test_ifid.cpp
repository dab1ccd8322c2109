// The story's IFID: which source wins, the "UUID://" marker scan (its
// syntax, the 64 KiB reach in Z-code, markers across the scan's block
// boundaries), the Z-code serial rules, the Glulx header forms, the other
// formats' prefixes and MD5s, Alan's marker and Hugo's header form, "IFhd" on
// its own, the cache, allocation and read failures, and the real
// collections, whose IFIDs the test derives from their bytes by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "internal.h"
#include "testhooks.h"
#include "testutil.h"

using bbt::Bytes;

namespace {

// Grows the buffer with zero bytes when the text would run past its end, so a text put near the
// end can lengthen a story. Callers that need an exact size either resize afterwards or choose an
// offset that leaves room.
void put_at(Bytes &b, size_t at, const std::string &s) {
    if (b.size() < at + s.size()) b.resize(at + s.size(), 0);
    std::memcpy(b.data() + at, s.data(), s.size());
}

// Big-endian, high byte first, as Z-code and Glulx store their numbers. Unlike put_at this never
// grows the buffer, so the caller must already have made it at least at + 2 bytes long.
void put16_at(Bytes &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// Shifts by 24, 16, 8 and 0, so 0x00030102 is written as 00 03 01 02. The four bytes must already
// exist in the buffer.
void put32_at(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A Z-code story: version 5, release, serial at 0x12, checksum at 0x1C.
Bytes zstory(const std::string &serial, uint16_t release = 12, uint16_t checksum = 0xBEEF, size_t size = 2048) {
    // The size must be at least 30 bytes: the checksum at 0x1C fills bytes 28 and 29, and put16_at
    // does not grow the buffer. The shortest story made here has 63 bytes, one less than a whole
    // Z-code header.
    Bytes s(size, 0);
    s[0] = 5;
    put16_at(s, 2, release);
    // Only six characters fit between 0x12 and 0x18; cutting the serial keeps a longer one from
    // running into the bytes behind it.
    put_at(s, 0x12, serial.substr(0, 6));
    put16_at(s, 0x1C, checksum);
    s.resize(size);
    return s;
}

// A Glulx story: magic, EXTSTART at 12, checksum at 32 and, with info, an
// "Info" block with release at 52 and serial at 54.
Bytes gstory(bool info, uint16_t release = 3, const std::string &serial = "150815",
             uint32_t extstart = 0x1234, uint32_t checksum = 0xABCD, size_t size = 4096) {
    // Built with at least 60 bytes, the end of the serial (54 + 6), so that every field can be
    // written whatever size was asked for. The resize at the end then cuts the story: 59 bytes
    // lose the last serial character, 36 keep only the header, 35 lose a byte of the checksum.
    Bytes s(size < 60 ? 60 : size, 0);
    put_at(s, 0, "Glul");
    put32_at(s, 4, 0x00030102);
    put32_at(s, 12, extstart);
    put32_at(s, 32, checksum);
    if (info) {
        put_at(s, 36, "Info");
        put16_at(s, 52, release);
        put_at(s, 54, serial.substr(0, 6));
    } else {
        // A word other than "Info" at 36 makes the release and serial unusable, so the IFID has to
        // come from EXTSTART and the checksum. Both arguments are then ignored.
        put_at(s, 36, "Nope");
    }
    s.resize(size);
    return s;
}

// A null xml leaves the "IFmd" chunk out altogether, which differs from an empty record. The
// chunk's return value is what the index entry refers to, so the story must be added before the
// index is made.
Bytes with_exec(uint32_t type, const Bytes &story, const std::string *xml = nullptr, int32_t number = 0) {
    bbt::Blorb b;
    int e = b.chunk(type, story);
    b.index({{"Exec", number, e}});
    if (xml) b.chunk("IFmd", bbt::text(*xml));
    return b.build();
}

Bytes with_exec(const char *type, const Bytes &story, const std::string *xml = nullptr) {
    return with_exec(bbt::id(type), story, xml);
}

// version_attr carries its own leading blank, as in " version=\"1.0\"", so that an empty string
// gives an ifindex element without any version attribute.
std::string record(const std::string &version_attr, const std::string &identification) {
    return "<?xml version=\"1.0\"?><ifindex" + version_attr +
           " xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\"><story><identification>" +
           identification + "</identification><bibliographic><title>T</title></bibliographic></story></ifindex>";
}

using Opened = bbt::MappedFile;

// What one lookup gave, in a form that can be compared whole. A failed lookup is stored with
// "(null)" and source 0, so expected failures can be written as constants such as kNone.
struct Answer {
    bb_error_code err;
    std::string ifid;
    int32_t source;
};

// Looks the IFID up in a collection held in memory and checks the promise about the outputs on the
// way. The string is copied into the answer because the map goes away with the local object on
// return.
Answer ifid_of(const Bytes &bytes) {
    Opened o(bytes);
    if (!o.map) return {BB_E_BADMAP, "", 0};
    // Both outputs start with values the library would not give: a non-null pointer that is no
    // string, and -5. A failed call must then have set the pointer to null itself and must have
    // left the source alone, which the checks below establish.
    const char *ifid = reinterpret_cast<const char *>(&o);
    int32_t source = -5;
    Answer a;
    a.err = bb_get_ifid(o.map, &ifid, &source);
    a.ifid = ifid ? ifid : "(null)";
    a.source = a.err == BB_OK ? source : 0;
    if (a.err != BB_OK) {
        EXPECT_EQ(ifid, nullptr);
        EXPECT_EQ(source, -5);
    }
    return a;
}

void expect_answer(const Answer &a, const Answer &want) {
    EXPECT_EQ(a.err, want.err);
    EXPECT_EQ(a.ifid, want.ifid);
    EXPECT_EQ(a.source, want.source);
}

// The same values ifid_of fills in for a call that answers BB_E_NOTFOUND.
const Answer kNone = {BB_E_NOTFOUND, "(null)", 0};

Answer marker(const std::string &ifid) { return {BB_OK, ifid, BB_IFID_FROM_MARKER}; }
Answer header(const std::string &ifid) { return {BB_OK, ifid, BB_IFID_FROM_EXECUTABLE}; }

// The case tables below use this string while they are themselves being initialised. Within one
// source file that happens in order of definition, so it must stay above them.
const std::string kUuid = "6F4957EC-FB20-47C3-83B9-FE3E8751BB00";

// --- Which source -----------------------------------------------------------

struct SourceCase {
    const char *name;
    std::string xml;  // "" for no record
    Answer want;
};

// GoogleTest finds this function by its argument's type and prints the case's name with it;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const SourceCase &c, std::ostream *os) { *os << c.name; }

class IfidSource : public testing::TestWithParam<SourceCase> {};

// A Z-code story with a marker, and a record of some kind.
TEST_P(IfidSource, RecordFirstWhenCurrent) {
    // The serial begins with "06", a year for which the marker is scanned, so the story always has
    // an answer of its own. Whenever the marker comes back, the record was passed over; a bad
    // record must not turn into an error.
    const SourceCase &c = GetParam();
    Bytes story = zstory("060321");
    put_at(story, 0x300, "UUID://" + kUuid + "//");
    expect_answer(ifid_of(with_exec("ZCOD", story, c.xml.empty() ? nullptr : &c.xml)), c.want);
}

// A record counts from version 1.0 on, and only its first ifid element is looked at: with an empty
// first one the second is not tried, and the story's marker answers. Blanks around the IFID go and
// letters become capitals, so " abcdefgh-2 " gives "ABCDEFGH-2".
const SourceCase kSourceCases[] = {
    {"NoRecord", "", marker(kUuid)},
    {"Current", record(" version=\"1.0\"", "<ifid>ABCDEFGH-1</ifid><ifid>OTHER-ONE</ifid>"),
     {BB_OK, "ABCDEFGH-1", BB_IFID_FROM_METADATA}},
    {"CurrentLowerCase", record(" version=\"1.0\"", "<ifid> abcdefgh-2 </ifid>"),
     {BB_OK, "ABCDEFGH-2", BB_IFID_FROM_METADATA}},
    {"LaterVersion", record(" version=\"2.1\"", "<ifid>ABCDEFGH-3</ifid>"),
     {BB_OK, "ABCDEFGH-3", BB_IFID_FROM_METADATA}},
    {"EarlyVersion", record(" version=\"0.90\"", "<ifid>ABCDEFGH-4</ifid>"), marker(kUuid)},
    {"NoVersion", record("", "<ifid>ABCDEFGH-5</ifid>"), marker(kUuid)},
    {"BrokenVersion", record(" version=\"1.\"", "<ifid>ABCDEFGH-6</ifid>"), marker(kUuid)},
    {"NoIfid", record(" version=\"1.0\"", "<format>zcode</format>"), marker(kUuid)},
    {"EmptyFirstIfid", record(" version=\"1.0\"", "<ifid/><ifid>ABCDEFGH-7</ifid>"), marker(kUuid)},
    {"MalformedRecord", "<ifindex version=\"1.0\"><story><ifid>X</story>", marker(kUuid)},
    {"NoStory", "<ifindex version=\"1.0\"/>", marker(kUuid)},
};

// The names become parts of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, IfidSource, testing::ValuesIn(kSourceCases),
                         [](const testing::TestParamInfo<SourceCase> &info) { return std::string(info.param.name); });

// With an empty index there is no story to ask. The "IFhd" chunk could give an IFID as well, so
// the answer also shows that the record goes before it.
TEST(Ifid, RecordWithoutExecutable) {
    bbt::Blorb b;
    b.index({});
    b.chunk("IFmd", bbt::text(record(" version=\"1.0\"", "<ifid>ONLY-THE-RECORD</ifid>")));
    b.chunk("IFhd", bbt::ifhd(8, "040205", 0x6630));
    expect_answer(ifid_of(b.build()), {BB_OK, "ONLY-THE-RECORD", BB_IFID_FROM_METADATA});
}

// --- The marker ----------------------------------------------------------

struct MarkerCase {
    const char *name;
    std::vector<std::string> texts; // written into the story one after another, from byte 0x100
    const char *ifid;               // nullptr: none found
};

void PrintTo(const MarkerCase &c, std::ostream *os) { *os << c.name; }

class MarkerSyntax : public testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerSyntax, InAGlulxStory) {
    const MarkerCase &c = GetParam();
    Bytes story = gstory(true);
    size_t at = 0x100;
    for (const std::string &t : c.texts) {
        put_at(story, at, t);
        at += t.size() + 5;
    }
    expect_answer(ifid_of(with_exec("GLUL", story)),
                  c.ifid ? marker(c.ifid) : header("GLULX-3-150815-ABCD"));
}

const MarkerCase kMarkerCases[] = {
    {"Uuid", {"UUID://" + kUuid + "//"}, "6F4957EC-FB20-47C3-83B9-FE3E8751BB00"},
    {"EightCharacters", {"UUID://ABCDEFGH//"}, "ABCDEFGH"},
    {"SevenCharacters", {"UUID://ABCDEFG//"}, nullptr},
    {"SixtyThree", {"UUID://" + std::string(63, 'A') + "//"}, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
    {"SixtyFour", {"UUID://" + std::string(64, 'A') + "//"}, nullptr},
    {"LowerCaseUpperCased", {"UUID://6f4957ec-fb20-47c3-83b9-fe3e8751bb00//"},
     "6F4957EC-FB20-47C3-83B9-FE3E8751BB00"},
    {"LowerCasePrefix", {"uuid://ABCDEFGH//"}, nullptr},
    {"OtherCharacter", {"UUID://ABCD_EFGH//"}, nullptr},
    {"Blank", {"UUID://ABCD EFGH//"}, nullptr},
    {"OneSlash", {"UUID://ABCDEFGH/"}, nullptr},
    {"OnlyHyphens", {"UUID://--------//"}, "--------"},
    {"RepeatedPrefix", {"UUID://UUID://ABCDEFGH//"}, "ABCDEFGH"},
    {"BadThenGood", {"UUID://SHORT//", "UUID://SECOND-ONE//"}, "SECOND-ONE"},
    {"FirstOfTwo", {"UUID://FIRST-ONE//", "UUID://SECOND-ONE//"}, "FIRST-ONE"},
};

INSTANTIATE_TEST_SUITE_P(Cases, MarkerSyntax, testing::ValuesIn(kMarkerCases),
                         [](const testing::TestParamInfo<MarkerCase> &info) { return std::string(info.param.name); });

// A marker at every offset around each block boundary (wholly before it,
// across it, wholly after it) is found, in both formats; and at the very
// start and end of a Glulx story.
TEST(Ifid, MarkerAcrossBlockBoundaries) {
    // The longest marker possible: 7 bytes of prefix, 40 + 1 + 22 = 63 of identifier and 2
    // slashes. A scan that carries too few bytes from one block to the next fails with this one
    // first.
    const std::string m = "UUID://" + std::string(40, 'B') + "-" + std::string(22, 'C') + "//"; // 72 bytes
    ASSERT_EQ(m.size(), 72u);
    const std::string want = m.substr(7, 63);
    // Taken from the library, so the offsets follow a change of the block size. The Z-code half
    // needs 2 * block + 73 to be at most 0x10000, because the last marker tried must still end
    // within the part of a Z-code story that is searched.
    const size_t block = bbi_marker_block;
    for (size_t boundary : {block, 2 * block}) {
        // Runs from a marker that ends one byte before the boundary (boundary - 73) to one that
        // starts one byte after it, 75 offsets in all. Every possible split of the 72 bytes
        // between two blocks is among them.
        for (size_t at = boundary - m.size() - 1; at <= boundary + 1; at++) {
            SCOPED_TRACE(at);
            Bytes g = gstory(true, 3, "150815", 0x1234, 0xABCD, 3 * block);
            put_at(g, at, m);
            expect_answer(ifid_of(with_exec("GLUL", g)), marker(want));
            Bytes z = zstory("060321", 12, 0xBEEF, 3 * block);
            put_at(z, at, m);
            expect_answer(ifid_of(with_exec("ZCOD", z)), marker(want));
        }
    }
    // Here the marker's last byte is the story's last, in a final block that is only partly
    // filled: it starts at block + 28 and ends at block + 100.
    Bytes g = gstory(true, 3, "150815", 0x1234, 0xABCD, block + 100);
    put_at(g, g.size() - m.size(), m);
    expect_answer(ifid_of(with_exec("GLUL", g)), marker(want));
    // A story made of the marker alone (Glulx needs 36 bytes of header).
    Bytes only = bbt::text("UUID://ABCDEFGH//" + std::string(19, 'x'));
    // 17 bytes of marker and 19 of filling make exactly 36. The story does not begin with "Glul",
    // and the marker is expected all the same.
    expect_answer(ifid_of(with_exec("GLUL", only)), marker("ABCDEFGH"));
}

// Z-code looks in its first 64 KiB only; Glulx anywhere.
TEST(Ifid, ZcodeMarkerOnlyInByteMemory) {
    // 22 bytes long: 7 of prefix, 13 of identifier, 2 slashes.
    const std::string m = "UUID://ABCDEFGH-1234//";
    struct {
        size_t end; // where the marker ends
        bool found;
    } cases[] = {{0x10000, true}, {0x10001, false}, {0x10000 + m.size(), false}, {0x14000, false}};
    // The marker counts only if it lies wholly within the limit. Ending at 0x10001 leaves just its
    // last slash outside, and that is enough to lose it; ending at 0x10000 + 22 it starts exactly
    // at the limit.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.end);
        Bytes z = zstory("060321", 12, 0xBEEF, 0x18000);
        put_at(z, c.end - m.size(), m);
        expect_answer(ifid_of(with_exec("ZCOD", z)),
                      c.found ? marker("ABCDEFGH-1234") : header("ZCODE-12-060321-BEEF"));
        // The same marker at the same offset in a Glulx story is the counterpart: it shows that
        // the limit belongs to Z-code and that the marker itself is in order.
        Bytes g = gstory(true, 3, "150815", 0x1234, 0xABCD, 0x18000);
        put_at(g, c.end - m.size(), m);
        expect_answer(ifid_of(with_exec("GLUL", g)), marker("ABCDEFGH-1234"));
    }
}

// --- Z-code serial rules -------------------------------------------------

struct SerialCase {
    const char *name;
    std::string serial;
    uint16_t release, checksum;
    // Whether a marker is put into the story. A case that has one and still expects a header form
    // proves that the serial kept the story from being scanned.
    bool with_marker;
    Answer want;
};

void PrintTo(const SerialCase &c, std::ostream *os) { *os << c.name; }

class ZcodeSerial : public testing::TestWithParam<SerialCase> {};

// The release and checksum vary with the serial because the serial decides two things separately:
// whether a marker is looked for, and whether the checksum is appended to the header form.
TEST_P(ZcodeSerial, GivesTheRightForm) {
    const SerialCase &c = GetParam();
    Bytes story = zstory(c.serial, c.release, c.checksum);
    if (c.with_marker) put_at(story, 0x200, "UUID://" + kUuid + "//");
    expect_answer(ifid_of(with_exec("ZCOD", story)), c.want);
}

// Serials beginning with 8, 9 or 00 to 05 are not scanned for a marker. The checksum follows, in
// four hex digits, when the first character is a digit other than 8 and the serial is neither
// 000000 nor 999999. Characters that are no letters or digits become hyphens: "12 4a!" gives
// "12-4A-", and with release 1 the whole is "ZCODE-1-12-4A--BEEF".
const SerialCase kSerialCases[] = {
    {"DatedSerialScans", "060321", 12, 0xBEEF, true, marker(kUuid)},
    {"DatedSerialWithoutMarker", "060321", 12, 0xBEEF, false, header("ZCODE-12-060321-BEEF")},
    {"SevenScans", "731231", 12, 0xBEEF, true, marker(kUuid)},
    {"EightSkipsAndHasNoChecksum", "840726", 88, 0x4E37, true, header("ZCODE-88-840726")},
    {"NineSkipsAndHasAChecksum", "930101", 12, 0xBEEF, true, header("ZCODE-12-930101-BEEF")},
    {"ZeroZeroSkips", "001231", 12, 0xBEEF, true, header("ZCODE-12-001231-BEEF")},
    {"ZeroFiveSkips", "051231", 12, 0xBEEF, true, header("ZCODE-12-051231-BEEF")},
    {"ZeroSixScans", "061231", 12, 0xBEEF, true, marker(kUuid)},
    {"AllZeros", "000000", 12, 0xBEEF, true, header("ZCODE-12-000000")},
    {"AllNines", "999999", 12, 0xBEEF, true, header("ZCODE-12-999999")},
    {"AllHyphensScans", "------", 12, 0xBEEF, true, marker(kUuid)},
    {"AllHyphens", "------", 5, 0xBEEF, false, header("ZCODE-5-------")},
    {"LetterFirstHasNoChecksum", "UG3AU5", 15, 0xBEEF, false, header("ZCODE-15-UG3AU5")},
    {"OddCharactersBecomeHyphens", std::string("12 4a!", 6), 1, 0xBEEF, false, header("ZCODE-1-12-4A--BEEF")},
    {"LowerCaseFirst", "a1b2c3", 1, 0xBEEF, false, header("ZCODE-1-A1B2C3")},
    {"ZeroBytes", std::string(6, '\0'), 0, 0x000A, false, header("ZCODE-0-------")},
    {"EightiesSerial", "860926", 12, 0x000A, false, header("ZCODE-12-860926")},
    {"ChecksumZeroPaddedDated", "760926", 65535, 0x000A, false, header("ZCODE-65535-760926-000A")},
    {"NotesExample", "040205", 8, 0x6630, true, header("ZCODE-8-040205-6630")},
};

INSTANTIATE_TEST_SUITE_P(Cases, ZcodeSerial, testing::ValuesIn(kSerialCases),
                         [](const testing::TestParamInfo<SerialCase> &info) { return std::string(info.param.name); });

// --- Glulx header forms --------------------------------------------------

TEST(Ifid, GlulxHeaderForms) {
    // The sizes 59, 36 and 35 walk down the header: with the "Info" block one byte short the form
    // without it is used, 36 bytes are just enough for that form, and with 35 there is no IFID.
    // The odd serial is given with its length because it ends in a zero byte, which would
    // otherwise end the string.
    struct {
        const char *name;
        Bytes story;
        Answer want;
    } cases[] = {
        {"Info", gstory(true, 3, "150815", 0x1234, 0xABCD), header("GLULX-3-150815-ABCD")},
        {"InfoOddSerial", gstory(true, 0, std::string("1a/ 9\0", 6), 0, 0xFFFFFFFF),
         header("GLULX-0-1A--9--FFFFFFFF")},
        {"NoInfo", gstory(false, 3, "150815", 0x1234, 0xABCD), header("GLULX-00001234-ABCD")},
        {"NoInfoLargeValues", gstory(false, 3, "150815", 0xFEDCBA98, 0x80000000),
         header("GLULX-FEDCBA98-80000000")},
        {"CutInfoBlock", gstory(true, 3, "150815", 0x1234, 0xABCD, 59), header("GLULX-00001234-ABCD")},
        {"HeaderOnly", gstory(false, 3, "150815", 0x1234, 0xABCD, 36), header("GLULX-00001234-ABCD")},
        {"ShorterThanHeader", gstory(false, 3, "150815", 0x1234, 0xABCD, 35), kNone},
        // The checksum in hex without leading zeros, the memory size in 8
        // digits (as the reference tool prints them).
        {"ChecksumZero", gstory(true, 3, "150815", 0x1234, 0), header("GLULX-3-150815-0")},
        {"ChecksumZeroNoInfo", gstory(false, 3, "150815", 0x100, 0), header("GLULX-00000100-0")},
        {"ChecksumOneDigit", gstory(true, 1, "220526", 0x1234, 0xF), header("GLULX-1-220526-F")},
        {"ChecksumSevenDigits", gstory(true, 1, "220526", 0x1234, 0x05130544), header("GLULX-1-220526-5130544")},
        {"MemorySizeKeepsEightDigits", gstory(false, 1, "220526", 0x1A00, 0x05130544),
         header("GLULX-00001A00-5130544")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_answer(ifid_of(with_exec("GLUL", c.story)), c.want);
    }
}

// --- Which executable, and "IFhd" -------------------------------------------

TEST(Ifid, WhichExecutable) {
    {
        // The serial 840101 gives a form without a checksum, so the two stories differ in their
        // release alone, and the number after "ZCODE-" tells which one was read.
        SCOPED_TRACE("Exec 0 wins over an earlier Exec 1");
        bbt::Blorb b;
        int one = b.chunk("ZCOD", zstory("840101", 1));
        int zero = b.chunk("ZCOD", zstory("840101", 2));
        b.index({{"Exec", 1, one}, {"Exec", 0, zero}});
        expect_answer(ifid_of(b.build()), header("ZCODE-2-840101"));
    }
    {
        // Number 3 stands before number 2 in the index and wins, so the order of the entries
        // decides and not the lowest number. The picture in front shows that entries of other
        // usages are passed over.
        SCOPED_TRACE("without Exec 0, the first Exec entry");
        bbt::Blorb b;
        int pic = b.chunk("PNG ", Bytes(10, 0));
        int three = b.chunk("ZCOD", zstory("840101", 3));
        int two = b.chunk("ZCOD", zstory("840101", 4));
        b.index({{"Pict", 1, pic}, {"Exec", 3, three}, {"Exec", 2, two}});
        expect_answer(ifid_of(b.build()), header("ZCODE-3-840101"));
    }
    {
        SCOPED_TRACE("an executable wins over IFhd");
        bbt::Blorb b;
        int e = b.chunk("GLUL", gstory(true));
        b.index({{"Exec", 0, e}});
        b.chunk("IFhd", bbt::ifhd(8, "040205", 0x6630));
        expect_answer(ifid_of(b.build()), header("GLULX-3-150815-ABCD"));
    }
    // Stories that give no IFID. 63, 10 and 11 bytes are each one short of the header the format
    // needs: 64 for Z-code, 11 for Hugo, 12 for Adrift. The nested form holds a complete Glulx
    // story, which is not searched for.
    struct {
        const char *name;
        const char *type;
        Bytes story;
    } none[] = {{"NestedForm", "FORM", bbt::cat({bbt::be32(bbt::id("GLUL")), gstory(true)})},
                {"ZcodeShorterThanHeader", "ZCOD", zstory("060321", 1, 2, 63)},
                {"HugoShorterThanHeader", "HUGO", Bytes(10, '1')},
                {"AdriftShorterThanHeader", "ADRI", Bytes(11, '1')}};
    for (const auto &c : none) {
        SCOPED_TRACE(c.name);
        // The IFhd is not looked at while there is an executable.
        bbt::Blorb b;
        int e = b.chunk(c.type, c.story);
        b.index({{"Exec", 0, e}});
        b.chunk("IFhd", bbt::ifhd(8, "040205", 0x6630));
        // This very header gives "ZCODE-8-040205-6630" when the collection has no executable, so
        // an answer of none can only mean that the executable, though unusable, kept it from being
        // read.
        expect_answer(ifid_of(b.build()), kNone);
    }
}

// --- The other formats: a prefix and the story's MD5, Alan's marker, Hugo --

// The digests are those of RFC 1321's test suite ("", "a", "abc", "message
// digest", the alphabet) and the well-known one of a million "a"s; the
// others are md5sum's of the same bytes, written with printf as shown.
Answer digest(const std::string &ifid) { return {BB_OK, ifid, BB_IFID_FROM_DIGEST}; }

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char may have.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Hugo's form mixes bases: the first byte is printed in decimal and the next two in hex, so 0x1F
// 'X' 'Y' becomes "31-58-59", followed by the eight serial characters with hyphens for the odd
// ones. Alan's marker stands behind 70000 bytes, so the 64 KiB limit of Z-code does not apply to
// it. A type without a known prefix gets the bare digest.
TEST(Ifid, OtherFormats) {
    const struct {
        const char *name;
        const char *type;
        // Several literals are split after an escape such as "\xff" because a hex escape takes in
        // every hex digit that follows; joined to "03" it would be read as one larger number.
        // Strings with zero bytes are given their length for the same sort of reason.
        Bytes story;
        Answer want;
    } cases[] = {
        {"Tads2", "TAD2", bytes_of("abc"), digest("TADS2-900150983CD24FB0D6963F7D28E17F72")},
        {"Tads3", "TAD3", bytes_of("message digest"), digest("TADS3-F96B697D7CB7938D525A2F31AAF161D0")},
        {"AdvSys", "ADVS", bytes_of("a"), digest("ADVSYS-0CC175B9C0F1B6A831C399E269772661")},
        {"AlanWithoutMarker", "ALAN", bytes_of("abcdefghijklmnopqrstuvwxyz"),
         digest("ALAN-C3FCD3D76192E4007DFB496CCA67E13B")},
        {"AlanMarker", "ALAN", bytes_of(std::string(70000, 'x') + "UUID://" + lower(kUuid) + "//"), marker(kUuid)},
        // printf 'UUID://ABC//' | md5sum: a marker too short to count.
        {"AlanMarkerTooShort", "ALAN", bytes_of("UUID://ABC//"), digest("ALAN-6B463DE6D6124D66B45F7658FDAD77CC")},
        // printf 'abcdefgh\x93\x45\x3e\x61rest' | md5sum: version "4.00".
        {"Adrift400", "ADRI", bytes_of("abcdefgh\x93\x45\x3e\x61rest"),
         digest("ADRIFT-400-1C3565654F1F26FF5841F5523C10B32B")},
        // printf 'abcdefgh\x00\x00\x00\x00' | md5sum: the key itself, of
        // which only "k" and "Q" are letters.
        {"AdriftOddVersion", "ADRI", bytes_of(std::string("abcdefgh\0\0\0\0", 12)),
         digest("ADRIFT-KQ-A8D6E04C94D2620FA02116DFE19E1A3C")},
        {"Hugo", "HUGO", bytes_of("\x1f" "XY" "ab/cd.e1" "rest of the story"),
         {BB_OK, "HUGO-31-58-59-AB-CD-E1", BB_IFID_FROM_EXECUTABLE}},
        {"HugoHeaderOnly", "HUGO", bytes_of(std::string("\x0a\x00\xff" "03-11-05", 11)),
         {BB_OK, "HUGO-10-00-FF-03-11-05", BB_IFID_FROM_EXECUTABLE}},
        {"HugoMarkerIsNotRead", "HUGO", bytes_of("\x1f" "XY" "ab/cd.e1" "UUID://" + kUuid + "//"),
         {BB_OK, "HUGO-31-58-59-AB-CD-E1", BB_IFID_FROM_EXECUTABLE}},
        // Level 9's assigned names are not known: its prefix and the MD5.
        {"Level9", "LEVE", Bytes(), digest("LEVEL9-D41D8CD98F00B204E9800998ECF8427E")},
        {"UnknownTypeBare", "XYZW", bytes_of("abc"), digest("900150983CD24FB0D6963F7D28E17F72")},
        // Read in many blocks of the digest's buffer.
        // A Magnetic Scrolls story that is none of the known games.
        {"MillionBytes", "MAGS", Bytes(1000000, 'a'), digest("MAGNETIC-7707D6AE4E027C70EEA2A935C2296F21")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_answer(ifid_of(with_exec(c.type, c.story)), c.want);
    }
}

TEST(Ifid, StoryHeaderWithoutExecutable) {
    // Without an executable the header chunk is read by the same rules as a story: 860926 drops
    // the checksum, and 0x0BADF00D loses its leading zero. Of several chunks the last one counts,
    // and the source names the accompanied story whichever format the header has.
    struct {
        const char *name;
        std::vector<Bytes> headers;
        Answer want;
    } cases[] = {
        {"Zcode", {bbt::ifhd(8, "040205", 0x6630)}, {BB_OK, "ZCODE-8-040205-6630", BB_IFID_FROM_ACCOMPANIED_STORY}},
        {"ZcodeOld", {bbt::ifhd(12, "860926", 0x1234)}, {BB_OK, "ZCODE-12-860926", BB_IFID_FROM_ACCOMPANIED_STORY}},
        {"TheLastOne", {bbt::ifhd(1, "111111", 1), bbt::ifhd(2, "222222", 2)},
         {BB_OK, "ZCODE-2-222222-0002", BB_IFID_FROM_ACCOMPANIED_STORY}},
        {"Glulx", {gstory(true, 7, "200101", 0, 0x0BADF00D, 128)},
         {BB_OK, "GLULX-7-200101-BADF00D", BB_IFID_FROM_ACCOMPANIED_STORY}},
        {"GlulxNoInfo", {gstory(false, 7, "200101", 0x2000, 0x0BADF00D, 128)},
         {BB_OK, "GLULX-00002000-BADF00D", BB_IFID_FROM_ACCOMPANIED_STORY}},
        {"None", {}, kNone},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bbt::Blorb b;
        int pic = b.chunk("PNG ", Bytes(10, 0));
        // The index has a picture only, so the lookup finds no "Exec" entry and goes on to "IFhd".
        b.index({{"Pict", 1, pic}});
        for (const Bytes &h : c.headers) b.chunk("IFhd", h);
        expect_answer(ifid_of(b.build()), c.want);
    }
}

// --- Cache and failures ----------------------------------------------------

TEST(Ifid, AnswerIsKept) {
    Bytes story = gstory(true, 3, "150815", 0x1234, 0xABCD, 40000);
    put_at(story, 39000, "UUID://" + kUuid + "//");
    // Both outcomes must be remembered: a found IFID, and the fact that there is none, here
    // because a Hugo story of 10 bytes is shorter than its header.
    for (bool found : {true, false}) {
        SCOPED_TRACE(found);
        bbt::FaultStream stream(found ? with_exec("GLUL", story) : with_exec("HUGO", Bytes(10, '1')));
        bb_map_record *map = nullptr;
        ASSERT_EQ(bb_create_map(stream.fp, &map), BB_OK);
        const char *first = nullptr, *second = nullptr;
        int32_t source = 0;
        ASSERT_EQ(bb_get_ifid(map, &first, &source), found ? BB_OK : BB_E_NOTFOUND);
        // Taken after the first call, so that the comparison below covers the second one alone.
        // That second call also passes a null source, which is allowed.
        const long seeks = stream.seeks, reads = stream.reads;
        EXPECT_EQ(bb_get_ifid(map, &second, nullptr), found ? BB_OK : BB_E_NOTFOUND);
        // Compares the pointers and not the text: the second call must hand out the very same
        // string, or null both times when there is none.
        EXPECT_EQ(first, second);
        EXPECT_EQ(stream.seeks, seeks);
        EXPECT_EQ(stream.reads, reads);
        if (found) {
            EXPECT_EQ(std::string(first ? first : ""), kUuid);
            EXPECT_EQ(source, BB_IFID_FROM_MARKER);
        }
        // The story's chunk is not kept in memory.
        for (int32_t i = 0; i < map->chunk_count; i++) EXPECT_EQ(map->chunks[i].loaded, nullptr);
        EXPECT_EQ(bb_destroy_map(map), BB_OK);
    }
}

// A collection that reaches every step: a record to parse (of an early
// version), then a Glulx story to scan across several blocks.
Bytes busy_collection() {
    // The marker starts 30 bytes into the third block, so two whole blocks are read without a
    // result before it is found, and a failure can strike at any stage of the scan.
    Bytes story = gstory(true, 3, "150815", 0x1234, 0xABCD, 3 * bbi_marker_block + 500);
    put_at(story, 2 * bbi_marker_block + 30, "UUID://" + kUuid + "//");
    const std::string xml = record(" version=\"0.90\"", "<ifid>EARLY-ONE</ifid><ifid>EARLY-TWO</ifid>");
    return with_exec("GLUL", story, &xml);
}

// The same record before an Alan story without a marker: the marker scan,
// then the digest, each over several of its blocks.
Bytes busy_digest_collection() {
    // The early version makes the lookup parse the record and then pass it over, so the
    // allocations of the parser are among those that get to fail.
    const std::string xml = record(" version=\"0.90\"", "<ifid>EARLY-ONE</ifid>");
    return with_exec("ALAN", Bytes(1000000, 'a'), &xml);
}

// Fails the first allocation of a lookup, then the second, and so on, until a run succeeds without
// reaching the chosen one. Each failure must answer BB_E_NOMEM, leave no block behind, and not
// stick to the map.
TEST(Ifid, EveryAllocationFailureIsOutOfMemory) {
    const struct {
        const char *name;
        Bytes bytes;
        Answer want;
    } collections[] = {{"Marker", busy_collection(), marker(kUuid)},
                       {"Digest", busy_digest_collection(), digest("ALAN-7707D6AE4E027C70EEA2A935C2296F21")}};
    for (const auto &c : collections) {
        SCOPED_TRACE(c.name);
        const Bytes &bytes = c.bytes;
        bool succeeded = false;
        for (long k = 1; k < 100000 && !succeeded; k++) {
            // Counted before the map exists and compared after the inner scope has closed it, so
            // the comparison covers the map as well as the lookup.
            const long base = bb_test_live_blocks();
            {
                Opened o(bytes);
                ASSERT_NE(o.map, nullptr);
                // Armed only once the map is open; otherwise the first values of k would hit its
                // creation and not the lookup.
                bb_test_fail_alloc_at(k);
                const char *ifid = reinterpret_cast<const char *>(&o);
                int32_t source = -5;
                const bb_error_code err = bb_get_ifid(o.map, &ifid, &source);
                // Tells whether the lookup got as far as the k-th allocation. It has to be read
                // before the hook is set again on the next line.
                const bool reached = bb_test_alloc_calls() >= k;
                bb_test_fail_alloc_at(0);
                if (err == BB_OK) {
                    // Success although the k-th allocation had failed would mean that the failure
                    // was swallowed, and the loop would end too early.
                    EXPECT_FALSE(reached) << "k=" << k;
                    succeeded = true;
                    EXPECT_EQ(std::string(ifid), c.want.ifid);
                    EXPECT_EQ(source, c.want.source);
                } else {
                    ASSERT_EQ(err, BB_E_NOMEM) << "k=" << k;
                    EXPECT_EQ(ifid, nullptr);
                    EXPECT_EQ(source, -5);
                    // Out of memory must not be remembered the way a missing IFID is: the same map
                    // has to give the full answer on the next call.
                    ASSERT_EQ(bb_get_ifid(o.map, &ifid, &source), BB_OK) << "k=" << k;
                    EXPECT_EQ(std::string(ifid), c.want.ifid);
                }
            }
            EXPECT_EQ(bb_test_live_blocks(), base) << "k=" << k;
        }
        // Guards against a loop that ran out of its bound without one clean run, which would
        // otherwise pass unnoticed.
        EXPECT_TRUE(succeeded);
    }
}

// The k-th seek or read fails: BB_E_READ, then the next call succeeds.  A
// small collection: the test stream fetches one byte per read.
TEST(Ifid, EveryReadFailureIsReadError) {
    // Each run repeats the lookup from the start, so the total work grows with the square of the
    // number of reads. That is why the story has only 300 bytes here and not several blocks.
    Bytes story = zstory("060321", 12, 0xBEEF, 300);
    put_at(story, 200, "UUID://ABCDEFGH//");
    const std::string xml = record(" version=\"0.90\"", "<ifid>EARLY</ifid>");
    // The Alan story is RFC 1321's last test string: a marker scan, then the digest.
    const std::string digits =
        "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    const struct {
        const char *name;
        Bytes bytes;
        std::string want;
    } collections[] = {
        {"Marker", with_exec("ZCOD", story, &xml), "ABCDEFGH"},
        {"Digest", with_exec("ALAN", bytes_of(digits), &xml), "ALAN-57EDF4A22BE3C955AC49DA2E2107B67A"}};
    for (const auto &c : collections)
        for (bool seek : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (seek ? " seek" : " read"));
            const Bytes &bytes = c.bytes;
            bool succeeded = false;
            for (long k = 1; k < 100000 && !succeeded; k++) {
                // Every run gets a new stream and a new map, since an answer kept from an earlier
                // run would need no read at all.
                bbt::FaultStream stream(bytes);
                bb_map_record *map = nullptr;
                ASSERT_EQ(bb_create_map(stream.fp, &map), BB_OK);
                // Made and armed after the map has been created, so that only seeks and reads of
                // the lookup are counted against k.
                bbt::Injector inject{seek ? bbt::Fault::Seek : bbt::Fault::Read, stream};
                inject.arm(k);
                const char *ifid = nullptr;
                const bb_error_code err = bb_get_ifid(map, &ifid, nullptr);
                const bool reached = inject.fired(k);
                if (err == BB_OK) {
                    EXPECT_FALSE(reached) << "k=" << k;
                    EXPECT_EQ(std::string(ifid), c.want);
                    succeeded = true;
                } else {
                    ASSERT_EQ(err, BB_E_READ) << "k=" << k;
                    EXPECT_EQ(ifid, nullptr);
                    // The fault strikes once; the retry reads the same stream and must not be
                    // misled by the position or the partial scan that the failed call left.
                    ASSERT_EQ(bb_get_ifid(map, &ifid, nullptr), BB_OK);
                    EXPECT_EQ(std::string(ifid), c.want);
                }
                bb_destroy_map(map);
            }
            EXPECT_TRUE(succeeded);
        }
}

// Pins the exact wording of each name. Numbers outside the known sources, among them negative ones
// and the extremes of the type, must give "unknown" and not an index out of range.
TEST(Ifid, SourceNames) {
    EXPECT_STREQ(bb_ifid_source_name(BB_IFID_FROM_METADATA), "the metadata");
    EXPECT_STREQ(bb_ifid_source_name(BB_IFID_FROM_MARKER), "the executable's UUID marker");
    EXPECT_STREQ(bb_ifid_source_name(BB_IFID_FROM_EXECUTABLE), "the executable's header");
    EXPECT_STREQ(bb_ifid_source_name(BB_IFID_FROM_STORY_HEADER), "the story header");
    EXPECT_STREQ(bb_ifid_source_name(BB_IFID_FROM_DIGEST), "the executable's MD5");
    EXPECT_STREQ(bb_ifid_source_name(BB_IFID_FROM_ACCOMPANIED_STORY), "the story this collection accompanies");
    EXPECT_STREQ(bb_ifid_source_name(BB_IFID_FROM_HIDDEN_UUID), "the executable's hidden UUID");
    EXPECT_STREQ(bb_ifid_source_name(BB_IFID_FROM_EMBEDDED_RECORD), "the executable's embedded record");
    EXPECT_STREQ(bb_ifid_source_name(BB_IFID_FROM_GAMEINFO), "the executable's GameInfo");
    EXPECT_STREQ(bb_ifid_source_name(BB_IFID_FROM_HTML), "the story's HTML markers");
    for (int32_t other : {0, 11, -1, INT32_MIN, INT32_MAX}) EXPECT_STREQ(bb_ifid_source_name(other), "unknown");
}

// --- The real collections ------------------------------------------------

uint32_t be32_at(const Bytes &b, uint64_t pos) {
    // Each byte is widened to 32 bits before the shift: as a plain int, a first byte of 0x80 or
    // more shifted by 24 would overflow. The caller must make sure that four bytes are there.
    return (static_cast<uint32_t>(b[pos]) << 24) | (static_cast<uint32_t>(b[pos + 1]) << 16) |
           (static_cast<uint32_t>(b[pos + 2]) << 8) | static_cast<uint32_t>(b[pos + 3]);
}

// start is the file offset of the chunk's 8-byte header, the value index entries refer to, while
// data holds the contents without that header.
struct RealChunk {
    uint32_t type;
    uint64_t start;
    Bytes data;
};

// Splits a file into its chunks without using the library, so that the expected IFIDs do not
// depend on the code being tested. It takes the lengths as they stand and is meant for well-formed
// files only.
std::vector<RealChunk> chunks_of(const Bytes &file) {
    std::vector<RealChunk> out;
    // The first 12 bytes are the outer form's header: its type, its length, and the type of its
    // contents. The length does not count the first 8 bytes, hence the 8 added to the total, in 64
    // bits so that the sum cannot wrap.
    uint64_t pos = 12;
    const uint64_t total = uint64_t{be32_at(file, 4)} + 8;
    while (pos + 8 <= total) {
        const uint64_t len = be32_at(file, pos + 4);
        out.push_back({be32_at(file, pos), pos,
                       Bytes(file.begin() + static_cast<long>(pos + 8), file.begin() + static_cast<long>(pos + 8 + len))});
        // Chunks start at even offsets: contents of 5 bytes take 8 + 5 + 1 = 14, and the padding
        // byte is not part of the length.
        pos += 8 + len + (len & 1);
    }
    return out;
}

std::string upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

// The executable's IFID by the notes' rules, derived here from the bytes.
Answer derive(uint32_t type, const Bytes &story) {
    const std::regex uuid("UUID://([0-9A-Za-z-]{8,63})//");
    std::smatch m;
    char buf[64];
    auto serial = [&](size_t at) {
        std::string s;
        // story holds unsigned bytes, so std::isalnum gets a valid argument even for values above
        // 127.
        for (size_t i = 0; i < 6; i++) s += std::isalnum(story[at + i]) ? static_cast<char>(story[at + i]) : '-';
        return upper(s);
    };
    if (type == bbt::id("ZCOD")) {
        const std::string sn(story.begin() + 0x12, story.begin() + 0x18);
        // The years 80 to 99 and 00 to 05, for which the story is not searched for a marker.
        const bool old = sn[0] == '8' || sn[0] == '9' || (sn[0] == '0' && sn[1] >= '0' && sn[1] <= '5');
        // A named string and not a temporary, because the match keeps iterators into it and m[1]
        // is read after the search. A marker that crosses 64 KiB is cut off by the copy and so
        // does not match.
        const std::string memory(story.begin(), story.begin() + static_cast<long>(std::min<size_t>(story.size(), 65536)));
        if (!old && std::regex_search(memory, m, uuid)) return marker(upper(m[1]));
        std::string id = "ZCODE-" + std::to_string((story[2] << 8) | story[3]) + "-" + serial(0x12);
        // Works on the serial as stored, before odd characters are replaced: a first digit other
        // than 8 calls for the checksum, unless the serial is all zeros or all nines.
        if (((sn[0] >= '0' && sn[0] <= '7') || sn[0] == '9') && sn != "000000" && sn != "999999") {
            std::snprintf(buf, sizeof buf, "-%04X", (story[0x1C] << 8) | story[0x1D]);
            id += buf;
        }
        return header(id);
    }
    const std::string all(story.begin(), story.end());
    if (std::regex_search(all, m, uuid)) return marker(upper(m[1]));
    if (std::memcmp(story.data() + 36, "Info", 4) == 0) {
        // Without leading zeros here, whereas the Z-code form above always prints four digits:
        // 0x05130544 gives "-5130544".
        std::snprintf(buf, sizeof buf, "-%X", be32_at(story, 32));
        return header("GLULX-" + std::to_string((story[52] << 8) | story[53]) + "-" + serial(54) + buf);
    }
    std::snprintf(buf, sizeof buf, "GLULX-%08X-%X", be32_at(story, 12), be32_at(story, 32));
    return header(buf);
}

// Derives each file's IFID from its bytes and compares it with the library's answer twice: for the
// story wrapped alone in a new collection, and for the whole file, where a current record goes
// first.
TEST(IfidRealData, EveryCollectionsIfidFollowsTheRules) {
    const std::string dir = bbt::realdata_dir();
    if (dir.empty()) GTEST_SKIP() << "no real collections at " << BLORB_REALDATA_DIR;
    int files = 0, from_record = 0, from_marker = 0;
    for (const std::string &name : bbt::names_in(dir)) {
        if (name == "SOURCES.md") continue;
        SCOPED_TRACE(name);
        files++;
        const Bytes file = bbt::read_file(dir + "/" + name);
        const std::vector<RealChunk> chunks = chunks_of(file);
        const RealChunk *exec = nullptr, *ifmd = nullptr;
        for (const RealChunk &c : chunks) {
            if (c.type == bbt::id("IFmd") && !ifmd) ifmd = &c;
            if (c.type == bbt::id("RIdx")) {
                for (uint32_t i = 0; i < be32_at(c.data, 0); i++) {
                    // The index begins with a 4-byte count, followed by entries of 12 bytes:
                    // usage, number and start. Entry 1 is therefore at 16, with its start at 24.
                    const size_t e = 4 + 12 * i;
                    if (be32_at(c.data, e) != bbt::id("Exec") || be32_at(c.data, e + 4) != 0) continue;
                    for (const RealChunk &d : chunks)
                        if (d.start == be32_at(c.data, e + 8)) exec = &d;
                }
            }
        }
        ASSERT_NE(exec, nullptr) << "every real file has Exec 0";
        const Answer from_story = derive(exec->type, exec->data);

        // The story alone in a collection: the library reads the same.
        expect_answer(ifid_of(with_exec(exec->type, exec->data)), from_story);

        Answer want = from_story;
        if (ifmd) {
            const std::string xml(ifmd->data.begin(), ifmd->data.end());
            std::smatch version, first;
            ASSERT_TRUE(std::regex_search(xml, version, std::regex("<ifindex[^>]*version=\"([0-9.]+)\"")));
            ASSERT_TRUE(std::regex_search(xml, first, std::regex("<ifid>\\s*([^<\\s]+)\\s*</ifid>")));
            // Same threshold as in the library: a record with an earlier version leaves the answer
            // to the story, and the comparison with the story's own IFID is then not made.
            if (std::stod(version[1]) >= 1.0) {
                want = {BB_OK, upper(first[1]), BB_IFID_FROM_METADATA};
                from_record++;
                // Authoring systems put the same IFID in both places.
                EXPECT_EQ(from_story.ifid, want.ifid);
            }
        }
        if (from_story.source == BB_IFID_FROM_MARKER) from_marker++;
        // Opened again from disk so that the library reads the real file through a stream, not the
        // bytes already split up here. The test owns the stream and closes it after the map is
        // gone.
        FILE *fp = std::fopen((dir + "/" + name).c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        bb_map_record *map = nullptr;
        ASSERT_EQ(bb_create_map(fp, &map), BB_OK);
        const char *ifid = nullptr;
        int32_t source = 0;
        Answer got;
        got.err = bb_get_ifid(map, &ifid, &source);
        got.ifid = ifid ? ifid : "(null)";
        got.source = source;
        expect_answer(got, want);
        EXPECT_EQ(bb_destroy_map(map), BB_OK);
        std::fclose(fp);
    }
    // What SOURCES.md and a look at the files lead one to expect.
    EXPECT_EQ(files, 11);
    // These counts keep the test from passing without having exercised both sources; they have to
    // be adjusted when the set of real collections changes.
    EXPECT_EQ(from_record, 5);
    EXPECT_EQ(from_marker, 4);
}

} // namespace
