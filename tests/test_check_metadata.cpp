// The check's metadata rules: one record per rule, each a small change to a
// clean record that fires exactly its rule; the clean record firing
// nothing; where the findings point; and the check over every real
// collection, with the findings each one is known to give.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "contentwriter.h"
#include "pngwriter.h"
#include "testhooks.h"
#include "testutil.h"

namespace {

using bbt::Bytes;

// The serial as the six bytes of a Z-code header, with no terminator, so it is copied by index and
// can't be used as a C string. It must spell the serial 261224 in kClean; if one changes without
// the other, M13 fires in nearly every fixture that has a record.
const char kSerial[6] = {'2', '6', '1', '2', '2', '4'};
const char kIfid[] = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// Builds a 256-byte Z-code story whose header agrees with the zcode section of kClean: version 3,
// release 7, the serial, checksum 0x1234. The marker is copied to offset 100, past the 64-byte
// header, so it disturbs none of those fields. It has no length check, so a marker may be at most
// 156 bytes.
Bytes zcode_story(const std::string &marker = "") {
    Bytes s(256, 0);
    s[0] = 3;
    s[3] = 7;  // release 7
    for (int i = 0; i < 6; i++) s[0x12 + static_cast<size_t>(i)] = static_cast<uint8_t>(kSerial[i]);
    // The checksum is stored high byte first, so 0x12 and 0x34 match the text 1234 in the record.
    // The release is stored the same way in bytes 2 and 3, of which the high one stays 0 here.
    s[0x1C] = 0x12;
    s[0x1D] = 0x34;
    for (size_t i = 0; i < marker.size(); i++) s[100 + i] = static_cast<uint8_t>(marker[i]);
    return s;
}

// A PNG that holds its signature and IHDR but no image data, so a rule can judge it by its header
// alone. The five bytes after the size begin with bit depth 8 and colour type 2, which is RGB
// without alpha, so no transparency finding mixes with the size findings.
Bytes png(uint32_t w, uint32_t h) {
    return bbt::cat({Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, bbt::be32(13), bbt::text("IHDR"),
                     bbt::be32(w), bbt::be32(h), Bytes{8, 2, 0, 0, 0}, Bytes(5, 0)});
}

// A JPEG whose size stands in its SOF0 segment, after an APP0 and a
// comment segment that the size reader must step over.
Bytes jpeg(uint16_t w, uint16_t h) {
    // Segment lengths count their own two bytes but not the marker: APP0 says 0x10, which is 2
    // plus the 14 bytes that follow. A reader that skips by length lands exactly on the next 0xFF;
    // if bytes are added here, the length must grow with them.
    Bytes b{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    b.insert(b.end(), {0xFF, 0xFE, 0x00, 0x06, 'a', 'b', 'c', 'd'});
    // SOF0 gives the precision, then the height, then the width, both high byte first, hence h
    // before w. Its length 0x11 is 17: 2 for itself, 6 for precision, sizes and component count,
    // and 9 for the three component entries, which are left zero.
    b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x11, 8, static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h),
                       static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w), 3});
    b.insert(b.end(), 9, 0);
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

const std::string kClean =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ifindex version=\"1.0\" xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\">\n"
    "  <story>\n"
    "    <identification>\n"
    "      <ifid>0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D</ifid>\n"
    "      <format>zcode</format>\n"
    "    </identification>\n"
    "    <bibliographic>\n"
    "      <title>A Test of Things</title>\n"
    "      <author>Ann Example and Bo Sample</author>\n"
    "      <language>en-GB</language>\n"
    "      <firstpublished>2026-12-24</firstpublished>\n"
    "      <series>Tests</series>\n"
    "      <seriesnumber>2</seriesnumber>\n"
    "      <forgiveness>Polite</forgiveness>\n"
    "      <description>First &amp; only\n"
    "        paragraph.<br/>Second one.</description>\n"
    "    </bibliographic>\n"
    "    <contacts><url>https://example.org/game</url></contacts>\n"
    "    <cover><format>png</format><height>150</height><width>200</width></cover>\n"
    "    <releases><attached><release><releasedate>2026</releasedate><version>7</version>"
    "<compiler>Inform 6</compiler><compilerversion>6.42</compilerversion></release></attached></releases>\n"
    "    <colophon><generator>hand</generator><originated>2026-12-01</originated></colophon>\n"
    "    <zcode><version>3</version><release>7</release><serial>261224</serial>"
    "<checksum>1234</checksum><coverpicture>1</coverpicture></zcode>\n"
    "    <glulx><width>10</width><height>20</height></glulx>\n"
    "  </story>\n"
    "</ifindex>\n";

// The parts of one test collection, with defaults that together give no finding. A fixture changes
// the fields it cares about and leaves the rest. Dropping with_record silences the rules that
// compare the record with the story or the cover, which lets a cover be tested by itself.
struct Built {
    Bytes story = zcode_story();
    const char *story_type = "ZCOD";
    Bytes cover = png(200, 150);
    const char *cover_type = "PNG ";
    bool fspc = true;
    std::string xml = kClean;
    bool with_record = true;
};

// Lays the chunks out in a fixed order that the expected places rely on: the index is chunk 0, the
// story 1, the cover 2, Fspc 3 and IFmd 4. Without the frontispiece the record moves up to chunk
// 3. The numbers returned by chunk() tie each index entry to its chunk.
Bytes build(const Built &b) {
    bbt::Blorb blorb;
    int exec = blorb.chunk(b.story_type, b.story);
    int pic = blorb.chunk(b.cover_type, b.cover);
    blorb.index({{"Exec", 0, exec}, {"Pict", 1, pic}});
    if (b.fspc) blorb.chunk("Fspc", bbt::be32(1));
    if (b.with_record) blorb.chunk("IFmd", bbt::text(b.xml));
    return blorb.build();
}

// The record with one piece of text replaced; the piece must be there.
std::string with(const std::string &from, const std::string &to) {
    // Each call starts again from kClean, so two calls in a row would lose the first edit; a
    // fixture needing a second change edits b.xml directly. Just the first match is replaced, so a
    // piece that occurs more than once needs enough context to pick the right one.
    std::string s = kClean;
    const size_t at = s.find(from);
    if (at == std::string::npos) {
        // A missing piece is recorded as a failure without ending the test, since the fatal gtest
        // macros need a function that returns void. The unchanged record is handed back, so the
        // expected finding will be absent as well.
        ADD_FAILURE() << "no \"" << from << "\" in the record";
        return s;
    }
    s.replace(at, from.size(), to);
    return s;
}

// A read stream over bytes that keeps every range its reads hand out.
struct RangeStream {
    // The stream has its own copy of the bytes, so the caller's buffer need not outlive it.
    Bytes data;
    uint64_t pos = 0;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [from, to)
    FILE *fp = nullptr;
    explicit RangeStream(const Bytes &bytes) : data(bytes) {
        // fopencookie makes a FILE whose reads and seeks come back to this object. Standard I/O
        // buffers in between, so the ranges recorded are its buffer refills, which can be larger
        // than what the checker asked for. There is no write or close function: the stream is for
        // reading, and the object itself owns the data.
        cookie_io_functions_t io;
        io.read = &RangeStream::do_read;
        io.write = nullptr;
        io.seek = &RangeStream::do_seek;
        io.close = nullptr;
        fp = fopencookie(this, "rb", io);
        if (!fp) std::abort();
    }
    ~RangeStream() { std::fclose(fp); }
    // The FILE holds this object's address as its cookie, and the destructor closes it. A copy
    // would share the one FILE, close it twice and leave its callbacks pointing at the other
    // object, so copying is deleted.
    RangeStream(const RangeStream &) = delete;
    RangeStream &operator=(const RangeStream &) = delete;
    // How many of the bytes read lie in [from, from + n).
    uint64_t read_inside(uint64_t from, uint64_t n) const {
        uint64_t total = 0;
        for (const auto &r : ranges) {
            // Clips each recorded range to the wanted one and adds what is left. A read of [0,
            // 4096) against a chunk at 4000 of 200 bytes counts 96. Bytes read twice count twice,
            // so the sum bounds the work done, not just the coverage.
            const uint64_t lo = std::max(r.first, from), hi = std::min(r.second, from + n);
            if (lo < hi) total += hi - lo;
        }
        return total;
    }

private:
    static ssize_t do_read(void *cookie, char *buf, size_t want) {
        RangeStream *s = static_cast<RangeStream *>(cookie);
        // At or past the end the read gives 0, which standard I/O takes as end of file. This test
        // must come before the subtraction below, which is unsigned and would wrap to a huge count
        // after a seek beyond the data.
        if (s->pos >= s->data.size()) return 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(want, s->data.size() - s->pos));
        std::memcpy(buf, s->data.data() + s->pos, n);
        s->ranges.push_back({s->pos, s->pos + n});
        s->pos += n;
        return static_cast<ssize_t>(n);
    }
    static int do_seek(void *cookie, off64_t *offset, int whence) {
        RangeStream *s = static_cast<RangeStream *>(cookie);
        const int64_t base = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? static_cast<int64_t>(s->pos)
                                                  : static_cast<int64_t>(s->data.size());
        // A target before the start is refused and leaves the position alone. A target past the
        // end is allowed, as for a real file; the next read then reports end of file. On success
        // the new absolute position goes back through offset, as fopencookie requires.
        if (base + *offset < 0) return -1;
        s->pos = static_cast<uint64_t>(base + *offset);
        *offset = static_cast<off64_t>(s->pos);
        return 0;
    }
};

using bbt::Checked;

// Runs the checker over bytes in memory and fills out with the report. BB_OK is required of every
// fixture, since findings about a bad collection are results and not errors of the call. The
// ASSERT macros leave only this function, so a caller goes on after a failure here.
void check(const Bytes &bytes, Checked &out, const char *name = nullptr) {
    // fmemopen takes a writable pointer, so it gets a copy and the caller's const bytes stay
    // untouched. The copy must live until fclose.
    Bytes copy = bytes;
    FILE *fp = fmemopen(copy.data(), copy.size(), "rb");
    ASSERT_NE(fp, nullptr);
    out.err = bb_check_collection(fp, name, &out.report);
    std::fclose(fp);
    ASSERT_EQ(out.err, BB_OK);
}

// One rule fixture: a change to a default Built, and the findings it must give as rule and
// severity, such as M1 error. A multiset is used so that order does not matter but a repeated
// finding does.
struct Case {
    const char *name;
    std::function<void(Built &)> change;
    std::multiset<std::string> expected;
};

// The changes are stored as functions and run later inside the test, where SCOPED_TRACE names the
// fixture. A piece of text that with() can't find is then reported under the fixture it belongs
// to.
std::vector<Case> cases() {
    return {
        {"M1 no ifid", [](Built &b) { b.xml = with("      <ifid>0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D</ifid>\n", ""); },
         {"M1 error"}},
        {"M1 two formats", [](Built &b) { b.xml = with("<format>zcode</format>", "<format>zcode</format><format>zcode</format>"); },
         {"M1 error"}},
        {"M1 the container as format", [](Built &b) { b.xml = with("<format>zcode</format>", "<format>blorb</format>"); },
         {"M1 error"}},
        {"M1 unlisted format", [](Built &b) { b.xml = with("<format>zcode</format>", "<format>inform7</format>"); },
         {"M1 warning"}},
        {"M1 no identification", [](Built &b) {
             // Taking the whole identification away must give one finding for the section, not
             // further ones for the ifid and format that went with it.
             b.xml = with("    <identification>\n      <ifid>0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D</ifid>\n"
                          "      <format>zcode</format>\n    </identification>\n", "");
         }, {"M1 error"}},
        {"M1 not well-formed", [](Built &b) { b.xml = with("</ifindex>", "</ifindx>"); }, {"M1 error"}},
        {"M1 early record", [](Built &b) { b.xml = with("<ifindex version=\"1.0\"", "<ifindex version=\"0.90\""); }, {"M1 warning"}},
        {"M2 format disagrees with the executable", [](Built &b) { b.xml = with("<format>zcode</format>", "<format>glulx</format>"); },
         {"M2 error"}},
        {"M3 no author", [](Built &b) { b.xml = with("      <author>Ann Example and Bo Sample</author>\n", ""); },
         {"M3 error"}},
        {"M4 language", [](Built &b) { b.xml = with("en-GB", "english"); }, {"M4 error"}},
        {"M5 year and month", [](Built &b) { b.xml = with("<firstpublished>2026-12-24", "<firstpublished>2026-12"); },
         {"M5 error"}},
        {"M6 series number without series", [](Built &b) { b.xml = with("      <series>Tests</series>\n", ""); },
         {"M6 error"}},
        {"M6 negative series number", [](Built &b) { b.xml = with("<seriesnumber>2", "<seriesnumber>-2"); },
         {"M6 error"}},
        {"M7 forgiveness", [](Built &b) { b.xml = with("Polite", "Easy"); }, {"M7 error"}},
        {"M8 empty title", [](Built &b) { b.xml = with("<title>A Test of Things</title>", "<title></title>"); },
         {"M8 error"}},
        {"M8 line break in a title", [](Built &b) { b.xml = with("A Test of Things", "A Test\n of Things"); },
         {"M8 error"}},
        {"M8 two spaces", [](Built &b) { b.xml = with("A Test of Things", "A Test  of Things"); }, {"M8 error"}},
        {"M8 markup in a title", [](Built &b) { b.xml = with("A Test of Things", "A <i>Test</i>"); }, {"M8 error"}},
        {"M8 other escape", [](Built &b) { b.xml = with("A Test of Things", "A &quot;Test&quot;"); },
         {"M8 warning"}},
        {"M8 numeric reference", [](Built &b) { b.xml = with("Bo Sample", "Bo S&#233;mple"); }, {"M8 warning"}},
        {"M8 description starts with a blank", [](Built &b) { b.xml = with("<description>First", "<description>\n  First"); },
         {"M8 error"}},
        {"M9 url", [](Built &b) { b.xml = with("https://example.org/game", "example.org/game"); }, {"M9 error"}},
        {"M10 cover picture without cover", [](Built &b) {
             // The frontispiece stays in the collection and the zcode section still names picture
             // 1, so the missing cover element is the one thing that disagrees.
             b.xml = with("    <cover><format>png</format><height>150</height><width>200</width></cover>\n", "");
         }, {"M10 warning"}},
        {"M11 cover format", [](Built &b) { b.xml = with("<format>png</format>", "<format>jpg</format>"); },
         {"M11 warning"}},
        {"M11 cover size", [](Built &b) { b.xml = with("<width>200</width>", "<width>201</width>"); },
         {"M11 warning"}},
        {"M11 JPEG size through its segments", [](Built &b) {
             // The height is 149 where the record says 150, and the format is changed to jpg to
             // agree with the new chunk. The finding can therefore come only from the size, which
             // proves that the reader got past the APP0 and comment segments.
             b.cover = jpeg(200, 149);
             b.cover_type = "JPEG";
             b.xml = with("<format>png</format>", "<format>jpg</format>");
         }, {"M11 warning"}},
        {"M12 cover too small", [](Built &b) {
             // A square cover passes the rule on proportions, so 100 is wrong just for being under
             // 120. The record is left out because its 200x150 would otherwise disagree with this
             // picture and add M11 findings.
             b.cover = png(100, 100);
             b.with_record = false;
         }, {"M12 warning"}},
        {"M12 cover too long", [](Built &b) {
             // Both sides are over 120, but 1000 to 300 is more than 2 to 1, so the proportion
             // alone is at fault.
             b.cover = png(1000, 300);
             b.with_record = false;
         }, {"M12 warning"}},
        {"M13 zcode release", [](Built &b) { b.xml = with("<release>7</release>", "<release>8</release>"); },
         {"M13 warning"}},
        {"M13 zcode checksum", [](Built &b) { b.xml = with("<checksum>1234</checksum>", "<checksum>abcd</checksum>"); },
         {"M13 warning"}},
        {"M14 width alone", [](Built &b) { b.xml = with("<height>20</height>", ""); }, {"M14 error"}},
        {"M15 release without date", [](Built &b) { b.xml = with("<releasedate>2026</releasedate>", ""); },
         {"M15 error"}},
        {"M15 compiler version alone", [](Built &b) { b.xml = with("<compiler>Inform 6</compiler>", ""); },
         {"M15 error"}},
        {"M16 colophon without generator", [](Built &b) { b.xml = with("<generator>hand</generator>", ""); },
         {"M16 error"}},
        {"M16 colophon date", [](Built &b) { b.xml = with("<originated>2026-12-01", "<originated>Dec 2026"); },
         {"M16 error"}},
        {"M17 annotation", [](Built &b) { b.xml = with("  </story>", "    <annotation><x>1</x></annotation>\n  </story>"); },
         {"M17 error"}},
        {"M18 malformed ifid", [](Built &b) { b.xml = with(kIfid, "abc"); }, {"M18 error"}},
        {"M18 marker names another IFID", [](Built &b) {
             // The marker is well formed but names an IFID that the record does not list, which is
             // worth a note. A marker whose content can't be an IFID at all, as in the next
             // fixture, is a warning.
             b.story = zcode_story("UUID://11111111-2222-3333-4444-555555555555//");
         }, {"M18 note"}},
        {"M18 marker holds no IFID", [](Built &b) { b.story = zcode_story("UUID://no//"); }, {"M18 warning"}},
    };
}

// The baseline for the rest: if the default collection gave a finding, every comparison below
// would be off by it. When many tests here fail together, look at this one first.
TEST(CheckMetadata, CleanRecordFiresNothing) {
    Built b;
    Checked r;
    check(build(b), r);
    EXPECT_EQ(r.report->count, 0) << r.dump();
    // Its own IFID in the story's marker, lower-cased, is no finding either.
    b.story = zcode_story("UUID://0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d//");
    Checked r2;
    check(build(b), r2);
    EXPECT_EQ(r2.report->count, 0) << r2.dump();
}

// The full set is compared, so a change that also sets off a second rule, or the same rule twice,
// fails just as one that sets off nothing.
TEST(CheckMetadata, EachRuleFixtureFiresExactlyItsRule) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        Built b;
        c.change(b);
        Checked r;
        check(build(b), r);
        EXPECT_EQ(r.rules(), c.expected) << r.dump();
    }
}

// Built by hand because build() puts picture 1 in the index each time. Here the frontispiece chunk
// names picture 3 and there are no pictures at all. With no record present, the metadata rules
// that look at the cover stay out of it.
TEST(CheckMetadata, CoverPictureMissingFromTheIndex) {
    bbt::Blorb blorb;
    int exec = blorb.chunk("ZCOD", zcode_story());
    blorb.index({{"Exec", 0, exec}});
    blorb.chunk("Fspc", bbt::be32(3));
    Checked r;
    check(blorb.build(), r);
    EXPECT_EQ(r.rules(), (std::multiset<std::string>{"M12 warning"})) << r.dump();
}

// A metadata finding names its element, its line and the "IFmd" chunk.
TEST(CheckMetadata, FindingsNameFieldLineAndChunk) {
    Built b;
    b.xml = with("<forgiveness>Polite", "<forgiveness>Kind");
    const Bytes bytes = build(b);
    Checked r;
    check(bytes, r);
    ASSERT_EQ(r.report->count, 1) << r.dump();
    const bb_finding &f = r.report->findings[0];
    EXPECT_STREQ(f.rule, "M7");
    ASSERT_NE(f.field, nullptr);
    EXPECT_STREQ(f.field, "bibliographic/forgiveness");
    EXPECT_EQ(f.line, 15u);
    EXPECT_EQ(f.chunk, 4);
    EXPECT_EQ(f.chunk_type, bbt::id("IFmd"));
    EXPECT_EQ(f.has_resource, 0);

    // In a second story, the path says which.
    b.xml = with("  </story>\n", "  </story>\n  <story><identification><ifid>SHORT</ifid>"
                                  "<format>zcode</format></identification><bibliographic><title>T</title>"
                                  "<author>A</author></bibliographic></story>\n");
    // with() started again from kClean, so the wrong forgiveness of the first half is gone and the
    // second story's IFID is the sole fault: SHORT has 5 characters and 8 are needed. The count in
    // the path starts at 1, and a finding in the first story carries no story prefix.
    Checked r2;
    check(build(b), r2);
    ASSERT_EQ(r2.report->count, 1) << r2.dump();
    EXPECT_STREQ(r2.report->findings[0].rule, "M18");
    EXPECT_STREQ(r2.report->findings[0].field, "story[2]/identification/ifid");
}

// Checks the form of UTF-8: the lead byte gives a length of 1 to 4, the text must be long enough,
// and the bytes after the lead must be continuation bytes. A stray continuation byte gets length 0
// and fails, as does a character cut off at the end. An empty string passes.
bool valid_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        const size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// A quoted value is cut at 80 bytes; a character the cut splits becomes
// "?", so every message stays UTF-8.
TEST(CheckMetadata, CutValuesStayUtf8) {
    // The single a makes the cut fall inside a character. After it come two-byte characters, so 1
    // + 39 * 2 = 79 bytes hold whole ones and byte 80 is the first half of the fortieth. Without
    // the a, 80 bytes would be exactly 40 characters and nothing would be split.
    std::string value = "a";
    for (int i = 0; i < 60; i++) value += "\xC3\xA9";  // e acute
    Built b;
    b.xml = with("<language>en-GB", "<language>" + value);
    Checked r;
    check(build(b), r);
    ASSERT_EQ(r.report->count, 1) << r.dump();
    const std::string message = r.report->findings[0].message;
    EXPECT_TRUE(valid_utf8(message)) << message;
    // Looks for the last whole character, then the question mark that replaces the split one, then
    // the closing quote and the rest of the message. This pins both the place of the cut and the
    // replacement.
    EXPECT_NE(message.find("\xC3\xA9?\" is no language code"), std::string::npos) << message;
}

// The tool names a metadata finding by its element and line.
TEST(CheckMetadataTool, PrintsTheField) {
    bbt::TempDir dir;
    Built b;
    b.xml = with("<language>en-GB", "<language>English");
    const std::string path = dir.file("m.zblorb");
    bbt::write_file(path, build(b));
    // The whole output is compared, so wording, spacing and the summary line are fixed here. An
    // error finding makes the tool exit with 1.
    bbt::expect_run(bbt::run_tool({"--check", path}), 1,
                    "Reading \"" + path + "\"...\n\n"
                    "Check:\n"
                    "error M4: metadata bibliographic/language, line 11: \"English\" is no language code (2 or 3 letters, then -country)\n"
                    "1 error, 0 warnings, 0 notes\n\n");
}

// ---------------------------------------------------------------------------
// Edges: for each metadata rule, rows on both sides of each boundary and
// for each branch, naming each finding's rule, severity and place (the
// element and its line in the clean record, whose lines the changes keep)
// in report order.  A row with no findings is the legal side of an edge.

struct Edge {
    // Like Case, but with the place of each finding and their order. A single string may hold two
    // findings separated by a line break, which lets value(), with its one finding argument,
    // describe a row that gives two.
    std::string name;
    std::function<void(Built &)> change;
    std::vector<std::string> findings;  // Checked::places, in report order
    std::string message = "";           // when given, the last finding's message
};

// Makes a row from one text replacement, named by its rule and new text. A null finding means the
// change is legal. The lambda keeps from as a bare pointer and runs after this function returns,
// so from must be a literal or something else that lasts; to is copied.
Edge value(const char *rule, const char *from, const std::string &to, const char *finding) {
    std::vector<std::string> f;
    if (finding) f.push_back(finding);
    return {std::string(rule) + " " + to, [from, to](Built &b) { b.xml = with(from, to); }, f};
}

// A PNG cover of colour type color, with a palette and tRNS as given.
Bytes cover_png(uint32_t w, uint32_t h, uint8_t color, uint32_t entries = 0, const Bytes &alphas = {}) {
    return bbt::png_with(w, h, color, entries, alphas);
}

std::vector<Edge> metadata_edges() {
    // Places shared by the many rows that break the same element. The lines are those of kClean.
    const char *lang = "M4 error field bibliographic/language line 11";
    const char *date = "M5 error field bibliographic/firstpublished line 12";
    const char *ifid = "M18 error field identification/ifid line 5";
    std::vector<Edge> rows;
    // M1: identification, version, well-formedness.
    rows.push_back({"M1 no ifid", [](Built &b) { b.xml = with(std::string("<ifid>") + kIfid + "</ifid>", ""); },
                    {"M1 error field identification/ifid line 4"}});
    rows.push_back({"M1 no format", [](Built &b) { b.xml = with("<format>zcode</format>", ""); },
                    {"M1 error field identification/format line 4"}});
    rows.push_back({"M1 three formats, the first judged", [](Built &b) {
                        // The extra formats x and y are unlisted and would each earn a warning if
                        // judged. One error, for the number of formats, is all that is expected,
                        // and the first, zcode, still agrees with the story.
                        b.xml = with("<format>zcode</format>", "<format>zcode</format><format>x</format><format>y</format>");
                    }, {"M1 error field identification/format line 4"}});
    rows.push_back({"M1 no identification", [](Built &b) {
                        b.xml = with("<identification>", "<identificatio>");
                        // The closing tag is renamed too, or the record would not be well formed
                        // and a different M1 finding would hide this one. The edit works on b.xml
                        // because with() would undo the renamed opening tag. The count 17 is the
                        // length of the text searched for.
                        b.xml = b.xml.replace(b.xml.find("</identification>"), 17, "</identificatio>");
                    }, {"M1 error field identification line 4"}});
    rows.push_back(value("M1", "<format>zcode", "<format>blorb", "M1 error field identification/format line 6"));
    // Format names are matched by case, so ZCODE is an unlisted name and gets a warning, while the
    // container's own name is an error. An unlisted format is not compared with the story either:
    // no M2 finding joins it.
    rows.push_back(value("M1", "<format>zcode", "<format>ZCODE", "M1 warning field identification/format line 6"));
    rows.push_back(value("M1", "<ifindex version=\"1.0\"", "<ifindex version=\"1\"", nullptr));
    rows.push_back(value("M1", "<ifindex version=\"1.0\"", "<ifindex version=\"2.13\"", nullptr));
    // These version rows draw the line at 1: 1, 1.0 and 2.13 pass, 0.99 is too early, and 1. fails
    // for want of digits after the point. The finding is about the record as a whole, so its place
    // is the chunk and no element.
    rows.push_back(value("M1", "<ifindex version=\"1.0\"", "<ifindex version=\"0.99\"", "M1 warning chunk 4"));
    rows.push_back(value("M1", "<ifindex version=\"1.0\"", "<ifindex version=\"1.\"", "M1 warning chunk 4"));
    rows.push_back(value("M1", "</story>", "</stori>", "M1 error chunk 4"));
    // M2 and M2b: the format against the story's chunk type and bytes.
    rows.push_back({"M2 glulx beside a Glulx story", [](Built &b) {
                        // The record keeps its zcode section, yet no M13 finding is expected: that
                        // section is compared only when the story is Z-code.
                        b.story = bbt::glulx(0x00030102, 256, 0, false);
                        b.story_type = "GLUL";
                        b.xml = with("<format>zcode", "<format>glulx");
                    }, {}});
    rows.push_back({"M2 zcode beside a Glulx story", [](Built &b) {
                        b.story = bbt::glulx(0x00030102, 256, 0, false);
                        b.story_type = "GLUL";
                    }, {"M2 error field identification/format line 6"}});
    rows.push_back({"M2 tads3 beside Z-code", [](Built &b) { b.xml = with("<format>zcode", "<format>tads3"); },
                    {"M2 error field identification/format line 6"}});
    rows.push_back({"M2 html beside Z-code", [](Built &b) { b.xml = with("<format>zcode", "<format>html"); },
                    {"M2 error field identification/format line 6"}});
    // One zero byte gives three findings: the story rule R26, then M2b because the bytes do not
    // bear out the format, then M13 because the record says version 3 and the header says 0.
    // Findings on the story come before those on the record.
    rows.push_back({"M2b zcode whose version byte is 0", [](Built &b) { b.story[0] = 0; },
                    {"R26 warning entry 0", "M2b warning field identification/format line 6",
                     "M13 warning field zcode/version line 23"}});
    // A Z-code header is 64 bytes, so 63 is one short and 64 in the next row is enough. With a
    // short header M13 stays silent, although the bytes it would compare are still there.
    rows.push_back({"M2b zcode of 63 bytes", [](Built &b) { b.story.resize(63); },
                    {"R26 warning entry 0", "M2b warning field identification/format line 6"}});
    rows.push_back({"M2b zcode of 64 bytes", [](Built &b) { b.story.resize(64); }, {}});
    rows.push_back({"M2b glulx without Glul", [](Built &b) {
                        b.story = bbt::glulx(0x00030102, 256, 0, false);
                        b.story[0] = 'g';
                        b.story_type = "GLUL";
                        b.xml = with("<format>zcode", "<format>glulx");
                    }, {"R26 warning entry 0", "M2b warning field identification/format line 6"}});
    rows.push_back({"M2b not judged where M2 fails", [](Built &b) {
                        // The chunk type already contradicts the format, so the bytes are not held
                        // against it a second time. M13 still fires, because it goes by the story
                        // chunk and not by the format element.
                        b.story[0] = 0;
                        b.xml = with("<format>zcode", "<format>glulx");
                    }, {"R26 warning entry 0", "M2 error field identification/format line 6",
                        "M13 warning field zcode/version line 23"}});
    // M3: title and author.
    rows.push_back({"M3 no title", [](Built &b) { b.xml = with("<title>A Test of Things</title>", ""); },
                    {"M3 error field bibliographic/title line 8"}});
    rows.push_back({"M3 no author", [](Built &b) { b.xml = with("<author>Ann Example and Bo Sample</author>", ""); },
                    {"M3 error field bibliographic/author line 8"}});
    rows.push_back({"M3 neither", [](Built &b) {
                        b.xml = with("<title>A Test of Things</title>", "");
                        b.xml = b.xml.replace(b.xml.find("<author>Ann Example and Bo Sample</author>"), 41, "");
                    }, {"M3 error field bibliographic/title line 8", "M3 error field bibliographic/author line 8"}});
    // M4: 2 or 3 letters, then a 2-letter country.
    for (const char *ok : {"en", "eng", "EN-gb", "fr-CA"}) rows.push_back(value("M4", "en-GB", ok, nullptr));
    // Each of these breaks one part of the form: a language of 1 or 4 letters, a country of 1, 3
    // or 0 letters, an underscore for the hyphen, a digit for a letter. Case does not matter, as
    // EN-gb among the legal values shows.
    for (const char *bad : {"e", "engl", "en-G", "en-GBR", "en_GB", "e1", "en-"}) rows.push_back(value("M4", "en-GB", bad, lang));
    // M5: YYYY or YYYY-MM-DD, a real day.
    for (const char *ok : {"2026", "2026-12-31", "2026-01-01", "2024-02-29", "2000-02-29", "2026-04-30", "2026-02-28"})
        rows.push_back(value("M5", "2026-12-24", ok, nullptr));
    // The day is checked against the month and the leap year rule: 2024-02-29 and 2000-02-29 pass
    // above, while 2026 is no leap year and 1900 is none either, being divisible by 100 but not by
    // 400. A month without a day is refused, and so are single digits and slashes.
    for (const char *bad : {"202", "20266", "2026-12", "2026-12-32", "2026-13-01", "2026-00-10", "2026-01-00",
                            "2026-02-29", "1900-02-29", "2026-04-31", "2026-1-01", "2026/12/24"})
        rows.push_back(value("M5", "2026-12-24", bad, date));
    // M6: a whole number, with a series.
    rows.push_back(value("M6", "<seriesnumber>2", "<seriesnumber>0", nullptr));
    // Zero is the lowest legal number; a sign or a fraction makes the text something other than a
    // whole number.
    rows.push_back(value("M6", "<seriesnumber>2", "<seriesnumber>-1", "M6 error field bibliographic/seriesnumber line 14"));
    rows.push_back(value("M6", "<seriesnumber>2", "<seriesnumber>1.5", "M6 error field bibliographic/seriesnumber line 14"));
    rows.push_back({"M6 neither a number nor a series: both, in that order", [](Built &b) {
                        b.xml = with("<series>Tests</series>", "");
                        // Edits b.xml so that the removal of the series in the line before is
                        // kept; 15 is the length of the text being replaced. The two findings have
                        // the same rule and place, so the row proves that there are two but can't
                        // tell them apart.
                        b.xml = b.xml.replace(b.xml.find("<seriesnumber>2"), 15, "<seriesnumber>x");
                    }, {"M6 error field bibliographic/seriesnumber line 14", "M6 error field bibliographic/seriesnumber line 14"}});
    // M7: the five words, exactly.
    for (const char *ok : {"Merciful", "Tough", "Nasty", "Cruel"}) rows.push_back(value("M7", "Polite", ok, nullptr));
    // The words are compared by case and in full, so neither another spelling in capitals nor a
    // shortened word passes.
    for (const char *bad : {"polite", "POLITE", "Polit"})
        rows.push_back(value("M7", "Polite", bad, "M7 error field bibliographic/forgiveness line 15"));
    // M8: the text of bibliographic fields.
    const char *title = "M8 error field bibliographic/title line 9";
    // An empty title is an M8 finding and not an M3 one: the element is there, and M3 asks only
    // for its presence.
    rows.push_back(value("M8", "<title>A Test of Things", "<title>", title));
    rows.push_back(value("M8", "A Test of Things", "A  Test", title));
    rows.push_back(value("M8", "A Test of Things", " A Test", title));
    rows.push_back(value("M8", "A Test of Things", "A Test ", title));
    rows.push_back(value("M8", "A Test of Things", "A\tTest", title));
    rows.push_back(value("M8", "A Test of Things", "A<br/>Test", title));
    rows.push_back(value("M8", "A Test of Things", "A<br />Test", title));
    rows.push_back(value("M8", "A Test of Things", "A <i>Test</i>", title));
    // Inside CDATA the br is plain text, not an element, so the title holds no markup. The comment
    // in the next row is passed over in the same way. A check that searched the raw text for br
    // would fail both rows.
    rows.push_back(value("M8", "A Test of Things", "A <![CDATA[<br/>]]>", nullptr));
    rows.push_back(value("M8", "A Test of Things", "A<!-- <br/> -->Test", nullptr));
    rows.push_back(value("M8", "A Test of Things", "A &amp; &lt;B&gt;", nullptr));
    rows.push_back(value("M8", "A Test of Things", "A &apos;Test", "M8 warning field bibliographic/title line 9"));
    // Two findings in one string, split again by the test. The escape warning comes before the
    // markup error although the br stands first in the text, so the order is that of the checks
    // and not of the positions.
    rows.push_back(value("M8", "A Test of Things", "A<br/> &quot;Test",
                         "M8 warning field bibliographic/title line 9\nM8 error field bibliographic/title line 9"));
    rows.push_back({"M8 a <br/> in a headline", [](Built &b) {
                        b.xml = with("<title>A Test of Things</title>", "<title>A Test of Things</title><headline>An<br/>Epic</headline>");
                    }, {"M8 error field bibliographic/headline line 9"}});
    rows.push_back(value("M8", "<description>First", "<description><br/>First", nullptr));
    rows.push_back(value("M8", "<description>First", "<description> First", "M8 error field bibliographic/description line 16"));
    rows.push_back(value("M8", "Second one.</description>", "Second one.\n</description>",
                         "M8 error field bibliographic/description line 16"));
    // Of the two elements tried in a description, br is accepted and b is not.
    rows.push_back(value("M8", "<description>First", "<description><b>First</b>", "M8 error field bibliographic/description line 16"));
    // M9: absolute http:// or https://.
    for (const char *ok : {"http://a", "https://a", "https://example.org/a?b=c"})
        rows.push_back(value("M9", "https://example.org/game", ok, nullptr));
    // What is refused: another scheme, an empty host with or without a path, a space in the
    // address, a scheme in capitals, and an address with no scheme. The legal rows show that a
    // host of one letter is enough.
    for (const char *bad : {"ftp://a", "http://", "https:///a", "http://a b", "HTTP://a", "//a"})
        rows.push_back(value("M9", "https://example.org/game", bad, "M9 error field contacts/url line 19"));
    // M10 and M11: the cover record against the frontispiece.
    rows.push_back({"M10 no cover", [](Built &b) {
                        b.xml = with("<cover><format>png</format><height>150</height><width>200</width></cover>", "");
                    }, {"M10 warning field cover line 8"}});
    rows.push_back({"M10 no cover and no frontispiece", [](Built &b) {
                        // With no frontispiece there is nothing for a cover element to describe,
                        // so M10 is silent. The record still says cover picture 1, which now
                        // matches nothing, and M13 reports that instead.
                        b.fspc = false;
                        b.xml = with("<cover><format>png</format><height>150</height><width>200</width></cover>", "");
                    }, {"M13 warning field zcode/coverpicture line 23"}});
    rows.push_back(value("M11", "<format>png</format><height>", "<format>jpg</format><height>", "M11 warning field cover/format line 20"));
    rows.push_back(value("M11", "<format>png</format><height>", "<format>PNG</format><height>", "M11 warning field cover/format line 20"));
    // A missing format or width has no line, so the finding points at the cover element; a wrong
    // one points at the child itself.
    rows.push_back(value("M11", "<format>png</format><height>", "<height>", "M11 warning field cover line 20"));
    rows.push_back(value("M11", "<width>200", "<width>199", "M11 warning field cover/width line 20"));
    rows.push_back(value("M11", "<height>150", "<height>151", "M11 warning field cover/height line 20"));
    rows.push_back({"M11 <height>0: no positive number", [](Built &b) { b.xml = with("<height>150", "<height>0"); },
                    {"M11 warning field cover/height line 20"}, "the cover height is malformed, not a positive whole number"});
    rows.push_back({"M11 <height>0 beside a picture of no known size", [](Built &b) {
                        // Eight bytes give no width or height, so there is nothing to compare the
                        // record with, and M12 can't judge the size either. The zero must still be
                        // reported, which shows that the text of the number is checked before any
                        // comparison.
                        b.cover.resize(8);  // the PNG signature alone
                        b.xml = with("<height>150", "<height>0");
                    }, {"M11 warning field cover/height line 20"}, "the cover height is malformed, not a positive whole number"});
    rows.push_back(value("M11", "<width>200</width>", "", "M11 warning field cover line 20"));
    rows.push_back({"M11 width and height both wrong: width first", [](Built &b) {
                        b.xml = with("<height>150</height><width>200</width>", "<height>1</height><width>2</width>");
                    }, {"M11 warning field cover/width line 20", "M11 warning field cover/height line 20"}});
    // M12: the frontispiece picture itself.
    struct Side {
        // The size to try and whether it is legal. The rows step over two limits: each side at
        // least 120, and the longer side at most twice the shorter. So 240x120 passes and 241x120
        // does not, and the same with the sides exchanged.
        uint32_t w, h;
        bool ok;
    };
    for (const Side &s : {Side{120, 120, true}, Side{119, 120, false}, Side{120, 119, false}, Side{240, 120, true},
                          Side{241, 120, false}, Side{120, 240, true}, Side{120, 241, false}}) {
        // Copies for the lambda, which runs long after the loop and its list are gone; capturing s
        // by reference would leave it dangling.
        const uint32_t w = s.w, h = s.h;
        rows.push_back({"M12 a cover of " + std::to_string(w) + "x" + std::to_string(h),
                        [w, h](Built &b) {
                            b.cover = png(w, h);
                            b.with_record = false;
                        },
                        s.ok ? std::vector<std::string>{} : std::vector<std::string>{"M12 warning chunk 3"}});
    }
    struct Clear {
        // Covers judged by what their header chunks declare. For RGB, tRNS holds one colour as
        // three 16-bit samples; for a palette it holds one alpha byte per entry, and entries
        // beyond its end are opaque. That is why {255, 0} fails with four entries but passes with
        // one: the 0 belongs to an entry that does not exist.
        const char *name;
        uint8_t color;
        uint32_t entries;
        Bytes alphas;
        bool ok;
    };
    for (const Clear &c : {Clear{"grey and alpha", 4, 0, {}, false}, Clear{"RGB and alpha", 6, 0, {}, false},
                           Clear{"RGB", 2, 0, {}, true}, Clear{"RGB with a tRNS colour", 2, 0, {0, 1, 0, 2, 0, 3}, false},
                           Clear{"palette, tRNS all opaque", 3, 4, {255, 255}, true},
                           Clear{"palette, tRNS clears entry 1", 3, 4, {255, 0}, false},
                           Clear{"palette, tRNS of 254", 3, 4, {254}, false},
                           Clear{"palette, tRNS past the palette", 3, 1, {255, 0}, true}}) {
        const Clear k = c;
        rows.push_back({std::string("M12 a cover of ") + c.name,
                        [k](Built &b) {
                            b.cover = cover_png(200, 150, k.color, k.entries, k.alphas);
                            b.with_record = false;
                        },
                        k.ok ? std::vector<std::string>{} : std::vector<std::string>{"M12 warning chunk 3"}});
    }
    // M12 by the pixels: whole pictures, decoded.  A transparent pixel is
    // named, the first in row order; a picture that does not decode is
    // judged by its header as above.
    struct Pixels {
        // A picture to encode and the exact message it must give. The message matters more than
        // the place here, since all these findings share chunk 3 and only the text tells a decoded
        // judgement, which names a pixel, from one made by the header.
        const char *name;
        bbt::PngPicture pic;
        const char *message;  // nullptr: opaque, no finding
    };
    using Samples = std::vector<uint16_t>;
    const char *alpha6 = "the cover picture has an alpha channel (colour type 6): a cover is opaque";
    std::vector<Pixels> pixels;
    {
        // p is copied into the list at each push, so later changes do not reach earlier rows, but
        // they do carry forward: a depth or pixel function stays in force until it is set again.
        // The pixel function returns a pixel's samples, and an empty list leaves the pixel at its
        // opaque default.
        bbt::PngPicture p;  // 200x150 RGBA, opaque white
        pixels.push_back({"opaque RGBA", p, nullptr});
        p.pixel = [](uint32_t x, uint32_t y) { return x == 37 && y == 101 ? Samples{9, 9, 9, 0} : Samples{}; };
        pixels.push_back({"RGBA with one clear pixel", p,
                          "the cover picture has an alpha channel (colour type 6) and pixel (37, 101) is transparent: "
                          "a cover is opaque"});
        p.pixel = [](uint32_t x, uint32_t y) {
            // Alpha 254 of 255 already counts as transparent. Pixel (150, 20) comes before (10,
            // 90) because rows are compared first, even though its x is larger and its alpha is
            // less clear.
            return (x == 150 && y == 20) ? Samples{0, 0, 0, 254} : (x == 10 && y == 90) ? Samples{0, 0, 0, 0} : Samples{};
        };
        pixels.push_back({"RGBA, alpha 254 first in row order", p,
                          "the cover picture has an alpha channel (colour type 6) and pixel (150, 20) is transparent: "
                          "a cover is opaque"});
        p.depth = 16;
        // 65534 is 0xFFFE, whose high byte is 0xFF. A scan that looked at the high byte alone
        // would take this pixel for opaque.
        p.pixel = [](uint32_t x, uint32_t y) { return x == 5 && y == 6 ? Samples{0, 0, 0, 65534} : Samples{}; };
        pixels.push_back({"16-bit RGBA, alpha 65534", p,
                          "the cover picture has an alpha channel (colour type 6) and pixel (5, 6) is transparent: "
                          "a cover is opaque"});
        p.pixel = nullptr;
        pixels.push_back({"16-bit RGBA, opaque", p, nullptr});
    }
    {
        bbt::PngPicture p;
        p.color = 4;
        pixels.push_back({"opaque grey and alpha", p, nullptr});
        // The picture has 150 rows, so this pixel is in the last one and the scan must run to the
        // end. Colour type 4 has two samples, grey and alpha.
        p.pixel = [](uint32_t x, uint32_t y) { return x == 0 && y == 149 ? Samples{40, 128} : Samples{}; };
        pixels.push_back({"grey and alpha, the last row's first pixel", p,
                          "the cover picture has an alpha channel (colour type 4) and pixel (0, 149) is transparent: "
                          "a cover is opaque"});
    }
    {
        bbt::PngPicture p;  // four entries, entry 1 transparent
        p.color = 3;
        // Twelve bytes are four entries of three. The alphas cover entries 0 and 1, so the entries
        // 2 and 3 used by the first picture are opaque, and a transparent entry that no pixel uses
        // is no fault.
        p.plte = Bytes(12, 0x40);
        p.trns = {255, 0};
        p.pixel = [](uint32_t x, uint32_t) { return Samples{static_cast<uint16_t>(x % 2 ? 2 : 3)}; };
        pixels.push_back({"palette, its transparent entry unused", p, nullptr});
        p.pixel = [](uint32_t x, uint32_t y) { return Samples{static_cast<uint16_t>(x == 60 && y == 70 ? 1 : 3)}; };
        pixels.push_back({"palette, its transparent entry used", p,
                          "the cover picture's tRNS makes palette entry 1 transparent, that of pixel (60, 70): "
                          "a cover is opaque"});
        p.depth = 2;  // four pixels a byte: the position inside one counts
        // At 2 bits, x = 61 is byte 15, second pixel, since 61 = 15 * 4 + 1. Reading the wrong
        // bits of that byte would give entry 2 and miss it.
        p.pixel = [](uint32_t x, uint32_t y) { return Samples{static_cast<uint16_t>(x == 61 && y == 3 ? 1 : 2)}; };
        pixels.push_back({"palette of 2 bits, its transparent entry used", p,
                          "the cover picture's tRNS makes palette entry 1 transparent, that of pixel (61, 3): "
                          "a cover is opaque"});
        // Interlaced, 1 bit: an earlier pass's entry 1 at (2, 8) must not
        // leak into a later pass's rows above it.
        p.depth = 1;
        p.plte = Bytes(6, 0x40);
        p.interlaced = true;
        // In the PNG interlacing scheme (2, 8) belongs to the fourth pass, so three more passes
        // follow it, and they fill rows that lie above row 8.
        p.pixel = [](uint32_t x, uint32_t y) { return Samples{static_cast<uint16_t>(x == 2 && y == 8 ? 1 : 0)}; };
        pixels.push_back({"interlaced palette of 1 bit", p,
                          "the cover picture's tRNS makes palette entry 1 transparent, that of pixel (2, 8): "
                          "a cover is opaque"});
    }
    {
        bbt::PngPicture p;  // RGB, colour (1, 2, 3) keyed transparent
        p.color = 2;
        p.trns = {0, 1, 0, 2, 0, 3};
        // Both colours share the first two samples with the keyed one and differ in the third, 4
        // or 2 against 3. All three samples must match before a pixel counts as transparent.
        p.pixel = [](uint32_t x, uint32_t) { return Samples{1, 2, static_cast<uint16_t>(x % 2 ? 4 : 2)}; };
        pixels.push_back({"RGB, no pixel of the tRNS colour", p, nullptr});
        p.pixel = [](uint32_t x, uint32_t y) { return x == 199 && y == 0 ? Samples{1, 2, 3} : Samples{3, 2, 1}; };
        pixels.push_back({"RGB, a pixel of the tRNS colour", p,
                          "the cover picture's tRNS marks a colour transparent, that of pixel (199, 0): a cover is opaque"});
    }
    {
        bbt::PngPicture p;
        p.interlaced = true;
        pixels.push_back({"interlaced opaque RGBA", p, nullptr});
        // (0, 8) comes in the first pass, (1, 0) and (5, 0) in the sixth:
        // row order names (1, 0).
        p.pixel = [](uint32_t x, uint32_t y) {
            return (x == 0 && y == 8) || (x == 1 && y == 0) || (x == 5 && y == 0) ? Samples{0, 0, 0, 0} : Samples{};
        };
        pixels.push_back({"interlaced RGBA, clear pixels in several passes", p,
                          "the cover picture has an alpha channel (colour type 6) and pixel (1, 0) is transparent: "
                          "a cover is opaque"});
    }
    {
        bbt::PngPicture p;  // opaque, but the stream is broken
        // The pixels here are opaque, so a full decode would give no finding. That a finding is
        // expected at all shows that the result of a failed decode is thrown away and the colour
        // type decides.
        p.mangle = [](Bytes &z) { z.resize(z.size() / 2); };
        pixels.push_back({"RGBA, its data stream cut", p, alpha6});
        // The last byte of a zlib stream is part of its checksum. By then all pixels have been
        // unpacked and seen to be opaque, so the row shows that the stream's end is checked before
        // the picture is called opaque.
        p.mangle = [](Bytes &z) { z.back() ^= 0x5A; };
        pixels.push_back({"RGBA, its data stream's checksum wrong", p, alpha6});
        p.mangle = [](Bytes &z) { z[0] = 0x00; };
        pixels.push_back({"RGBA, its data stream's header wrong", p, alpha6});
        p.mangle = nullptr;
        // The stream itself is sound but holds 100 of the 150 rows. mangle is cleared first, or
        // the broken header of the row above would carry over and hide this case.
        p.rows = 100;
        pixels.push_back({"RGBA, rows missing from its data", p, alpha6});
        // Past the pixels the decoder takes on: the header judges, although
        // the first row is clear.  Only two rows are stored (the decoder
        // reads the next row's filter byte with a row): within the limit,
        // the scan stops at the first row's clear pixel.
        p.width = p.height = 5793;  // 2^25 pixels and more
        p.rows = 2;
        p.pixel = [](uint32_t, uint32_t) { return Samples{0, 0, 0, 0}; };
        pixels.push_back({"RGBA of 5793x5793", p, alpha6});
        p.width = p.height = 5792;
        pixels.push_back({"RGBA of 5792x5792, its first rows stored", p,
                          "the cover picture has an alpha channel (colour type 6) and pixel (0, 0) is transparent: "
                          "a cover is opaque"});
        p.width = 8192;  // exactly 2^25 pixels, 128 MiB decoded
        p.height = 4096;
        pixels.push_back({"RGBA of 8192x4096, exactly the pixels taken on", p,
                          "the cover picture has an alpha channel (colour type 6) and pixel (0, 0) is transparent: "
                          "a cover is opaque"});
        // A second limit, on bytes. 4097 * 4096 is about half the pixels allowed, but at 8 bytes
        // each it comes to 134250496, over 128 MiB = 134217728; 4096 * 4096 * 8 is exactly that
        // and is taken on. The two stored rows and the clear pixels are still in force from above.
        p.depth = 16;  // 8 bytes a pixel: 128 MiB decoded at most
        p.width = 4097;
        p.height = 4096;
        pixels.push_back({"16-bit RGBA of 4097x4096", p, alpha6});
        p.width = 4096;
        pixels.push_back({"16-bit RGBA of 4096x4096, its first rows stored", p,
                          "the cover picture has an alpha channel (colour type 6) and pixel (0, 0) is transparent: "
                          "a cover is opaque"});
    }
    {
        bbt::PngPicture p;  // palette: the header's entry when it does not decode
        p.color = 3;
        p.plte = Bytes(12, 0x40);
        // Entry 2 is the transparent one and all pixels use it, but with the stream cut to 10
        // bytes none can be read. The message therefore names the entry and no pixel.
        p.trns = {255, 255, 0};
        p.pixel = [](uint32_t, uint32_t) { return Samples{2}; };
        p.mangle = [](Bytes &z) { z.resize(10); };
        pixels.push_back({"palette, its data stream cut", p,
                          "the cover picture's tRNS makes palette entry 2 transparent: a cover is opaque"});
    }
    for (const Pixels &px : pixels) {
        // Encoded once here and captured by value, so the row keeps the finished bytes and not the
        // picture's functions. The very large pictures stay small, as only two of their rows are
        // stored.
        const Bytes cover = bbt::encode_png(px.pic);
        rows.push_back({std::string("M12 the pixels: ") + px.name,
                        [cover](Built &b) {
                            b.cover = cover;
                            b.with_record = false;
                        },
                        px.message ? std::vector<std::string>{"M12 warning chunk 3"} : std::vector<std::string>{},
                        px.message ? px.message : ""});
    }
    rows.push_back({"M12 too small and transparent: size first", [](Built &b) {
                        // Being too small does not end the check: the alpha channel is reported as
                        // well. Both findings point at the frontispiece chunk, so their places are
                        // equal.
                        b.cover = cover_png(100, 100, 6);
                        b.with_record = false;
                    }, {"M12 warning chunk 3", "M12 warning chunk 3"}});
    rows.push_back({"M12 a GIF cover", [](Built &b) {
                        // The size 200x150 is within the limits, so both findings are about the
                        // picture's type: R27 on the picture chunk itself, M12 on the frontispiece
                        // that chooses it.
                        b.cover = bbt::gif(200, 150);
                        b.cover_type = "GIF ";
                        b.with_record = false;
                    }, {"R27 warning chunk 2", "M12 warning chunk 3"}});
    rows.push_back({"M12 a JPEG cover of 120x120", [](Built &b) {
                        b.cover = jpeg(120, 120);
                        b.cover_type = "JPEG";
                        b.with_record = false;
                    }, {}});
    // M13: the zcode section against the story's header.
    rows.push_back(value("M13", "<version>3", "<version>4", "M13 warning field zcode/version line 23"));
    rows.push_back(value("M13", "<serial>261224", "<serial>261225", "M13 warning field zcode/serial line 23"));
    rows.push_back(value("M13", "<checksum>1234", "<checksum>1235", "M13 warning field zcode/checksum line 23"));
    rows.push_back(value("M13", "<coverpicture>1", "<coverpicture>2", "M13 warning field zcode/coverpicture line 23"));
    rows.push_back({"M13 a release past 255", [](Built &b) {
                        // 0x012C is 300, so both header bytes of the release must be read; the low
                        // byte alone would give 44.
                        b.story[2] = 0x01;
                        b.story[3] = 0x2C;
                        b.xml = with("<release>7", "<release>300");
                    }, {}});
    rows.push_back({"M13 a checksum in lower case", [](Built &b) {
                        b.story[0x1C] = 0xAB;
                        b.story[0x1D] = 0xCD;
                        // The record's hexadecimal digits are compared without regard to case:
                        // abcd agrees with the header's 0xABCD.
                        b.xml = with("<checksum>1234", "<checksum>abcd");
                    }, {}});
    rows.push_back({"M13 release and serial both: in document order", [](Built &b) {
                        b.xml = with("<release>7</release><serial>261224", "<release>6</release><serial>261225");
                    }, {"M13 warning field zcode/release line 23", "M13 warning field zcode/serial line 23"}});
    // M14: glulx width and height together.
    rows.push_back(value("M14", "<width>10</width>", "", "M14 error field glulx/height line 24"));
    rows.push_back(value("M14", "<height>20</height>", "", "M14 error field glulx/width line 24"));
    rows.push_back(value("M14", "<glulx><width>10</width><height>20</height></glulx>", "", nullptr));
    // M15: releases; distinct history entries.
    const char *attached = "<releases><attached><release><releasedate>2026</releasedate><version>7</version>"
                           "<compiler>Inform 6</compiler><compilerversion>6.42</compilerversion></release></attached></releases>";
    rows.push_back(value("M15", "<releasedate>2026</releasedate>", "", "M15 error field releases/attached/release line 21"));
    rows.push_back(value("M15", "<releasedate>2026<", "<releasedate>2026-12<", "M15 error field releases/attached/release/releasedate line 21"));
    rows.push_back(value("M15", "<releasedate>2026<", "<releasedate>2026-02-29<", "M15 error field releases/attached/release/releasedate line 21"));
    // Release 0 is a legal number. The version rows refuse only text that is no whole number, such
    // as v7.
    rows.push_back(value("M15", "<version>7</version>", "<version>0</version>", nullptr));
    rows.push_back(value("M15", "<version>7</version>", "<version>v7</version>", "M15 error field releases/attached/release/version line 21"));
    rows.push_back(value("M15", "<compiler>Inform 6</compiler>", "", "M15 error field releases/attached/release/compilerversion line 21"));
    // The dependence runs one way: a compiler may stand without its version, but a compiler
    // version needs the compiler it belongs to.
    rows.push_back(value("M15", "<compilerversion>6.42</compilerversion>", "", nullptr));
    const std::string r1 = "<release><releasedate>2026</releasedate><version>1</version></release>";
    const std::string r2 = "<release><releasedate>2026</releasedate><version>2</version></release>";
    rows.push_back({"M15 a history of distinct releases", [attached, r1, r2](Built &b) {
                        b.xml = with(attached, "<releases><history>" + r1 + r2 + "</history></releases>");
                    }, {}});
    rows.push_back({"M15 a release repeated in the history, and a third time", [attached, r1, r2](Built &b) {
                        // The line breaks give each release its own line: the first r1 is on 21,
                        // r2 on 22, the repeats on 23 and 24. Each repeat is reported once and r2
                        // between them does not hide them, so equal entries are found wherever
                        // they stand.
                        b.xml = with(attached, "<releases><history>" + r1 + "\n" + r2 + "\n" + r1 + "\n" + r1 + "</history></releases>");
                    }, {"M15 error field releases/history/release line 23", "M15 error field releases/history/release line 24"}});
    // Past sixteen releases the sort partitions: equal ones must keep their
    // order, so that the first of a kind is the one named.
    std::vector<std::string> repeats;
    for (int line = 22; line <= 44; line++) repeats.push_back("M15 error field releases/history/release line " + std::to_string(line));
    rows.push_back({"M15 a release repeated 23 times: each repeat names the first", [attached, r1](Built &b) {
                        std::string history = "<releases><history>" + r1;
                        for (int i = 0; i < 23; i++) history += "\n" + r1;
                        b.xml = with(attached, history + "</history></releases>");
                    }, repeats, "repeats the release at line 21: the entries of a history are distinct"});
    rows.push_back({"M15 two attached releases alike are no history", [attached, r1](Built &b) {
                        // Distinctness is asked of a history; the same two releases inside
                        // attached are accepted.
                        b.xml = with(attached, "<releases><attached>" + r1 + r1 + "</attached></releases>");
                    }, {}});
    rows.push_back({"M15 releases differing in one child's text", [attached](Built &b) {
                        // This row and the next two show what makes two releases differ: the text
                        // of a child, the number of children when one list begins with the other,
                        // and the name of a child with the same text.
                        b.xml = with(attached, "<releases><history><release><releasedate>2026</releasedate><compiler>I</compiler>"
                                               "</release><release><releasedate>2026</releasedate><compiler>J</compiler>"
                                               "</release></history></releases>");
                    }, {}});
    rows.push_back({"M15 a release whose children extend another's", [attached](Built &b) {
                        b.xml = with(attached, "<releases><history><release><releasedate>2026</releasedate></release>"
                                               "<release><releasedate>2026</releasedate><version>1</version>"
                                               "</release></history></releases>");
                    }, {}});
    rows.push_back({"M15 releases differing in a child's name", [attached](Built &b) {
                        b.xml = with(attached, "<releases><history><release><releasedate>2026</releasedate><version>1</version>"
                                               "</release><release><releasedate>2026</releasedate><compiler>1</compiler>"
                                               "</release></history></releases>");
                    }, {}});
    // M16: the colophon.
    rows.push_back(value("M16", "<generator>hand</generator>", "", "M16 error field colophon line 22"));
    // A colophon needs both children, and the lack of either is reported at the colophon itself.
    // The date follows the same forms as M5, so a year alone passes and 30 February does not.
    rows.push_back(value("M16", "<originated>2026-12-01</originated>", "", "M16 error field colophon line 22"));
    rows.push_back(value("M16", "<originated>2026-12-01", "<originated>2026-02-30", "M16 error field colophon/originated line 22"));
    rows.push_back(value("M16", "<originated>2026-12-01", "<originated>2026", nullptr));
    // M17: no annotation, wherever in the story.
    rows.push_back(value("M17", "</colophon>", "</colophon><annotation/>", "M17 error field annotation line 22"));
    // M18: the IFID's syntax; the story's markers.
    rows.push_back(value("M18", kIfid, "ABCD-123", nullptr));
    // An IFID has 8 to 63 characters, the hyphen counted: ABCD-123 is 8 and passes, ABCD-12 is 7.
    // The rows with 63 and 64 letters mark the upper end. Lower-case letters and underscores are
    // refused here.
    rows.push_back(value("M18", kIfid, "ABCD-12", ifid));
    rows.push_back(value("M18", kIfid, std::string(63, 'A'), nullptr));
    rows.push_back(value("M18", kIfid, std::string(64, 'A'), ifid));
    rows.push_back(value("M18", kIfid, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", ifid));
    rows.push_back(value("M18", kIfid, "ABCD_1234", ifid));
    rows.push_back({"M18 a second ifid judged too", [](Built &b) {
                        b.xml = with(std::string("<ifid>") + kIfid + "</ifid>", std::string("<ifid>") + kIfid + "</ifid><ifid>x</ifid>");
                    }, {ifid}});
    rows.push_back({"M18 the story's marker in lower case, the record's IFID", [](Built &b) {
                        // Lower case is an error in the record but not in the story's marker,
                        // where the comparison ignores case.
                        b.story = zcode_story("UUID://0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d//");
                    }, {}});
    rows.push_back({"M18 the story's marker of another IFID, at its offset", [](Built &b) {
                        // The place counts from the start of the chunk, so 108 is the marker's
                        // offset 100 in the story plus the 8 bytes of chunk type and length.
                        b.story = zcode_story("UUID://ABCDEFGH//");
                    }, {"M18 note chunk 1+108"}});
    rows.push_back({"M18 the story's marker of 7 characters", [](Built &b) { b.story = zcode_story("UUID://ABCDEFG//"); },
                    {"M18 warning chunk 1+108"}});
    rows.push_back({"M18 a marker past a Z-code story's first 64 KiB is not sought", [](Built &b) {
                        b.story = zcode_story();
                        b.story.resize(65536 + 64, 0);
                        const std::string m = "UUID://ABCDEFGH//";
                        // The marker starts at byte 65536, the first one past the 64 KiB that are
                        // searched. It names an IFID unlike the record's, so finding it would give
                        // the note of the earlier row.
                        std::copy(m.begin(), m.end(), b.story.begin() + 65536);
                    }, {}});
    return rows;
}

// Lists are compared in order, unlike the multisets in EachRuleFixtureFiresExactlyItsRule, so a
// change in the order of the checks shows up here even if the findings stay the same.
TEST(CheckMetadataEdges, EveryRule) {
    for (const Edge &row : metadata_edges()) {
        SCOPED_TRACE(row.name);
        Built b;
        row.change(b);
        const Bytes bytes = build(b);
        Checked r;
        check(bytes, r);
        // A finding given as two lines is two findings.
        std::vector<std::string> want;
        for (const std::string &f : row.findings) {
            size_t from = 0;
            // Pushes each piece that ends in a line break; the push after the loop adds the rest.
            // With no line break the loop does nothing and the string goes in whole.
            for (size_t nl; (nl = f.find('\n', from)) != std::string::npos; from = nl + 1) want.push_back(f.substr(from, nl - from));
            want.push_back(f.substr(from));
        }
        std::vector<std::string> got = r.places(bytes);
        EXPECT_EQ(got, want) << r.dump();
        // The count is tested first because a row that wrongly gave no findings has no last one to
        // read; the comparison above has already reported it.
        if (!row.message.empty() && r.report && r.report->count > 0) {
            EXPECT_EQ(std::string(r.report->findings[r.report->count - 1].message), row.message) << r.dump();
        }
    }
}

// The cover's decode under failing allocations: the k-th fails, for every
// k until a run needs none; each run gives BB_E_NOMEM with nothing held (no
// finding from a half-read picture), or the transparent pixel.
TEST(CheckMetadataCover, DecodeAllocationFailuresGiveNoMemory) {
    bbt::PngPicture pic;
    pic.interlaced = true;
    // Pixel (7, 3) is in an odd row, which an interlaced PNG carries in its seventh and last pass.
    // The decode must therefore get through the whole picture before the finding can be made.
    pic.pixel = [](uint32_t x, uint32_t y) { return x == 7 && y == 3 ? std::vector<uint16_t>{0, 0, 0, 0} : std::vector<uint16_t>{}; };
    Built b;
    b.cover = bbt::encode_png(pic);
    b.with_record = false;
    const Bytes bytes = build(b);
    // The number of live blocks before any run. Each round must return to it, so a leak is caught
    // at the k that causes it.
    const long before = bb_test_live_blocks();
    bool succeeded = false;
    // The limit of 10000 keeps the loop finite if a run never gets by without a failure; the check
    // after the loop then reports it.
    for (long k = 1; k < 10000 && !succeeded; k++) {
        Bytes copy = bytes;
        FILE *fp = fmemopen(copy.data(), copy.size(), "rb");
        ASSERT_NE(fp, nullptr);
        bb_test_fail_alloc_at(k);
        bb_check_report *report = nullptr;
        const bb_error_code err = bb_check_collection(fp, "x.zblorb", &report);
        // The count is read before the hook is switched off, and the hook is switched off before
        // anything else runs, so that no later allocation fails by mistake.
        const long calls = bb_test_alloc_calls();
        bb_test_fail_alloc_at(0);
        std::fclose(fp);
        // Fewer calls than k means that the failure was never reached, so this run had all the
        // memory it asked for and must succeed. That ends the loop. Otherwise the k-th call did
        // fail, and the error must come back with no report.
        if (calls < k) {
            ASSERT_EQ(err, BB_OK);
            ASSERT_NE(report, nullptr);
            ASSERT_EQ(report->count, 1);
            EXPECT_NE(std::string(report->findings[0].message).find("pixel (7, 3)"), std::string::npos)
                << report->findings[0].message;
            succeeded = true;
        } else {
            ASSERT_EQ(err, BB_E_NOMEM) << "k = " << k;
            ASSERT_EQ(report, nullptr);
        }
        // Called on both paths, with a null report after a failure. It must come before the count
        // of live blocks, as the successful run's report is itself allocated.
        bb_free_check_report(report);
        ASSERT_EQ(bb_test_live_blocks(), before) << "k = " << k;
    }
    EXPECT_TRUE(succeeded);
}

// ---------------------------------------------------------------------------
// The real collections, each with the findings it is known to give (the
// closing note of the work says why each is true of its file).

TEST(CheckRealData, EveryFileGivesItsKnownFindings) {
    const std::string dir = bbt::realdata_dir();
    if (dir.empty()) GTEST_SKIP() << "no ../shared/realdata folder beside the project";
    // Keyed by file name, each finding spelt as the loop below builds it, severity first. Metadata
    // findings leave out the line, and the list order is the report order.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"9zivota.gblorb", {"warning M10 metadata cover"}},
        {"advent-r9-s060321.zblorb", {}},
        {"cave-r1-s040606.blb", {"note R28 file"}},
        {"ghosterington-night-r3-s150815.gblorb", {}},
        {"imagetest-r5-s250524.gblorb", {}},
        {"okc-coco.zblorb", {"warning M10 metadata cover"}},
        {"resstreamtest-r2-s130310.gblorb", {"note R17 entry 8 'Data' 8 chunk 9"}},
        {"sensory-r4-s00329.blb", {"note R28 file"}},
        {"startsavetest-empty-r1-s120721.gblorb", {}},
        {"startsavetest-r1-s120721.gblorb", {"note R17 entry 1 'Data' 9998 chunk 2"}},
        {"zork1-r88-s840726.zblorb", {"error M8 metadata bibliographic/description"}},
    };
    size_t seen = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name == "SOURCES.md") continue;
        SCOPED_TRACE(name);
        auto it = expected.find(name);
        // A file added to the folder without an entry here fails, and the count at the end fails
        // for an entry whose file is gone. The folder and the table must change together.
        ASSERT_NE(it, expected.end()) << "a real file without expected findings";
        seen++;
        const Bytes bytes = bbt::read_file(entry.path().string());
        // The check runs through the recording stream, so that the reads can be measured
        // afterwards. The real name is passed along with it, unlike in most fixtures.
        RangeStream counted(bytes);
        Checked r;
        r.err = bb_check_collection(counted.fp, name.c_str(), &r.report);
        ASSERT_EQ(r.err, BB_OK);
        std::vector<std::string> got;
        for (int32_t i = 0; i < r.report->count; i++) {
            const bb_finding &f = r.report->findings[i];
            // Spells a finding by the most exact place it has: its metadata element, else its
            // index entry, else its chunk, else the file as a whole. The order matters, since a
            // metadata finding also has a chunk number.
            std::string s = std::string(bb_severity_name(f.severity)) + " " + f.rule;
            if (f.field)
                s += std::string(" metadata ") + f.field;
            else if (f.entry >= 0)
                s += " entry " + std::to_string(f.entry) + " '" + bb_id_to_string(f.usage) + "' " +
                     std::to_string(f.number) + " chunk " + std::to_string(f.chunk);
            else if (f.chunk >= 0)
                s += " chunk " + std::to_string(f.chunk);
            else
                s += " file";
            got.push_back(s);
        }
        EXPECT_EQ(got, it->second) << r.dump();
        // Headers and prefixes only: of a large picture or sound that no
        // rule reads (the frontispiece is read for its size), at most the
        // reader's window.
        FILE *fp = std::fopen(entry.path().string().c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        bb_map_record *map = nullptr;
        // The map is made from a second, ordinary stream, so its own reads are not counted against
        // the checker.
        ASSERT_EQ(bb_create_map(fp, &map), BB_OK);
        // With no frontispiece, or one not in the index, cover_chunk stays -1. No chunk has that
        // number, so none is excused in the loop below.
        int32_t cover = -1, cover_chunk = -1;
        if (bb_get_cover(map, &cover) == BB_OK)
            for (int32_t i = 0; i < map->resource_count; i++)
                if (map->resources[i].usage == BB_ID_Pict && map->resources[i].number == cover)
                    cover_chunk = map->resources[i].chunk;
        for (int32_t i = 0; i < map->chunk_count; i++) {
            const bb_chunk_entry &c = map->chunks[i];
            // Left out are the frontispiece, the executables, which the rules do read, and chunks
            // under 256 KiB. For the rest the bound of 128 KiB is at most half of the chunk, so
            // reading one in full would be noticed.
            if (i == cover_chunk || c.length < 256 * 1024 || c.type == BB_ID_GLUL || c.type == BB_ID_ZCOD)
                continue;
            EXPECT_LE(counted.read_inside(c.data_pos, c.length), 128u * 1024)
                << "chunk " << i << " '" << bb_id_to_string(c.type) << "' was read beyond its prefix";
        }
        bb_destroy_map(map);
        std::fclose(fp);
    }
    // Each file found has an entry, so equal counts mean that each entry had its file.
    EXPECT_EQ(seen, expected.size());
}

} // namespace
