// The check: one small fixture per rule, each firing exactly its rule; a
// clean fixture and the sample firing nothing; several problems in one file
// all reported; the report's promises (order, counts, texts); failures of
// memory and I/O; the tool's Check section and exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "blorbmap.h"
#include "contentwriter.h"
#include "testhooks.h"
#include "testutil.h"

namespace {

using bbt::Bytes;
using bbt::Res;

// Six characters with no terminating zero, so this must be handled as a fixed-length array and not
// as a C string. zcode() stores it in the story, and the matching "IFhd" chunks are built from the
// same constant so that the two agree.
const char kSerial[6] = {'2', '6', '1', '2', '2', '4'};

// A Z-code story header of 64 bytes and more: version, release, serial and
// checksum where the Z-machine keeps them.
Bytes zcode(uint8_t version, uint16_t release = 7, uint16_t checksum = 0x1234, size_t size = 128) {
    // The last fixed write below is at index 0x1D, so size has to be at least 30. The cases use
    // 128 by default, and 63 and 64 to stand on both sides of the shortest story the check
    // accepts.
    Bytes s(size, 0);
    s[0] = version;
    // The Z-machine stores numbers with the high byte first. Release 7 becomes the bytes 0x00
    // 0x07, and the checksum 0x1234 below becomes 0x12 0x34.
    s[2] = static_cast<uint8_t>(release >> 8);
    s[3] = static_cast<uint8_t>(release);
    // The serial fills bytes 0x12 to 0x17. A header chunk with another serial draws R25, so a
    // fixture that changes this field must change its "IFhd" as well.
    for (int i = 0; i < 6; i++) s[0x12 + static_cast<size_t>(i)] = static_cast<uint8_t>(kSerial[i]);
    s[0x1C] = static_cast<uint8_t>(checksum >> 8);
    s[0x1D] = static_cast<uint8_t>(checksum);
    return s;
}

// A Glulx story that passes the signature rule and carries varied bytes after its version field.
// The R25 cases copy its first 128 bytes as the story header, so size must stay at 128 or more for
// them.
Bytes glulx(size_t size = 256) {
    Bytes s(size, 0);
    s[0] = 'G';
    s[1] = 'l';
    s[2] = 'u';
    s[3] = 'l';
    s[5] = 3;  // version 3.1.2
    s[6] = 1;
    s[7] = 2;
    // The cast keeps the low eight bits, so byte 100 is 700 mod 256, which is 188, and byte 127 is
    // 121. Flipping one bit of such a byte in a copied header gives a header that differs from the
    // story in exactly one place.
    for (size_t i = 8; i < size; i++) s[i] = static_cast<uint8_t>(i * 7);
    return s;
}

// The PNG signature and a picture header for 200 by 150 pixels, 34 bytes in all, so the chunk
// needs no pad byte. The byte 2 is the colour type for truecolour. A picture of that kind beside
// an adaptive palette draws C26, which is why the "APal" cases use palette pictures instead.
Bytes png() {
    return bbt::cat({Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, bbt::be32(13), bbt::text("IHDR"),
                     bbt::be32(200), bbt::be32(150), Bytes{8, 2, 0, 0, 0}, Bytes(5, 0)});
}

// A JFIF picture of 64 by 48: APP0, a comment, the frame header, the end.
Bytes jpeg() {
    // The pieces are 20, 5, 19 and 2 bytes long, 46 together, so this chunk needs no pad byte
    // either. The marker FF E0 followed by the name JFIF is what keeps R26 quiet. The frame header
    // stores the height, 48, before the width, 64.
    return bbt::cat({Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 1, 1, 0, 0, 1, 0, 1, 0, 0},
                     Bytes{0xFF, 0xFE, 0x00, 0x03, 'x'},
                     Bytes{0xFF, 0xC0, 0x00, 0x11, 8, 0, 48, 0, 64, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1},
                     Bytes{0xFF, 0xD9}});
}

// A first Ogg page of one segment: the Vorbis header's start.
Bytes ogg() {
    // An Ogg page header has its segment count at byte 26, after "OggS" and 22 more bytes. With
    // one segment the table is a single byte, so the packet begins at byte 28 with its type 1 and
    // the name "vorbis". The R26 cases edit bytes 4 and 28 by relying on this layout.
    return bbt::cat({bbt::text("OggS"), Bytes(22, 0), Bytes{1, 30, 1}, bbt::text("vorbis"), Bytes(20, 0)});
}

// This is the body of a "FORM" chunk, so it starts with the form type and leaves out the word FORM
// and the length, which the chunk header supplies. The length is 4 + 4 + 4 + 18 = 30 bytes.
// Passing "AIFC", "WAVE" or "aiff" changes the form type alone, which is what R18 judges.
Bytes aiff(const char *form_type = "AIFF") {
    return bbt::cat({bbt::be32(bbt::id(form_type)), bbt::text("COMM"), bbt::be32(18), Bytes(18, 1)});
}

// The clean collection the cases start from: a version-3 story, a PNG and a
// JPEG picture (or, for an adaptive palette, two palette PNGs), an AIFF
// sound, a story header that matches the story, and an odd-length
// annotation (so that a pad byte is there).
struct Clean {
    // The collection under construction. Cases add chunks to it directly, while index entries go
    // through the list below, because the index is written when build() runs.
    bbt::Blorb b;
    // Handles returned by chunk(), not offsets or final chunk numbers. An index entry refers to a
    // chunk by its handle, so entries stay right when the index is put in front and moves the
    // chunks.
    int exec, pic1, pic2, snd;
    // The index as it will be written. A case may add, drop, swap or renumber entries here until
    // build() is called. Later changes would not reach the bytes already built.
    std::vector<Res> entries;
    // A palette argument of true swaps both pictures for palette PNGs of 16 and 14 colours. An
    // adaptive palette needs such pictures to be free of C26, so a case with an "APal" chunk that
    // should not draw C26 starts from this form.
    explicit Clean(const Bytes &story = zcode(3), const char *story_type = "ZCOD", bool palette = false) {
        // The four chunks go in story, picture, picture, sound, and the index lists them in that
        // same order. With the index in front they become chunks 1 to 4, and the next chunk a case
        // adds is chunk 5. Many expected findings name chunks by these numbers.
        exec = b.chunk(story_type, story);
        pic1 = b.chunk("PNG ", palette ? bbt::png_with(200, 150, 3, 16) : png());
        pic2 = palette ? b.chunk("PNG ", bbt::png_with(64, 48, 3, 14, Bytes{0})) : b.chunk("JPEG", jpeg());
        snd = b.chunk("FORM", aiff());
        // The sound is number 3 because sounds 1 and 2 beside a Z-code story draw C25, and the
        // story is number 0 because another number draws R19. The entries follow file order, which
        // keeps R14 quiet.
        entries = {{"Exec", 0, exec}, {"Pict", 1, pic1}, {"Pict", 2, pic2}, {"Snd ", 3, snd}};
    }
    // Position 0 puts the index first, where R7 wants it; 1 puts it after the story. Each call
    // adds an index to the collection, so call this once per object: a second call would leave two
    // indexes in the file. Cases that want a file without an index call b.build() directly.
    Bytes build(int index_at = 0) {
        b.index(entries, index_at);
        return b.build();
    }
};

// The plain collection plus a matching story header and a short annotation, as chunks 5 and 6.
// Both have odd lengths, 13 and 3 bytes, so both are followed by a pad byte. The file is 376 bytes
// long and its last byte is the annotation's pad, which the R4 and R3 cases make use of.
Bytes clean_file() {
    Clean c;
    // Release, serial and checksum repeat the defaults of zcode(). Changing a default there
    // without changing these values would make R25 fire in every test that starts from this file.
    c.b.chunk("IFhd", bbt::ifhd(7, kSerial, 0x1234));
    c.b.chunk("ANNO", bbt::text("odd"));
    return c.build();
}

// An "RDes" payload: the count, then (usage, number, text) entries.
struct Described {
    const char *usage;
    // Signed, as resource numbers are, and converted to unsigned when it is written as four bytes.
    int32_t number;
    // Kept as a string with its own length, so a text may be empty or hold bytes that are not
    // valid UTF-8. The C8 cases depend on that.
    std::string text;
};
Bytes rdes(const std::vector<Described> &entries) {
    // The payload is a count followed by records of usage, number, text length and text, with no
    // padding between records. For a single entry the usage is at byte 4, the number at 8, the
    // text length at 12 and the text at 16. An empty list gives four zero bytes, which is a legal
    // chunk.
    Bytes b = bbt::be32(static_cast<uint32_t>(entries.size()));
    for (const Described &d : entries)
        b = bbt::cat({b, bbt::be32(bbt::id(d.usage)), bbt::be32(static_cast<uint32_t>(d.number)),
                      bbt::be32(static_cast<uint32_t>(d.text.size())), bbt::text(d.text)});
    return b;
}

// UTF-16 big-endian for ASCII text (the story name of an "SNam").
Bytes utf16(const char *s) {
    // Each character becomes a zero byte and its own value, so "Zork" gives 8 bytes. This is right
    // for ASCII input and not meant for anything beyond it.
    Bytes b;
    for (; *s; s++) {
        b.push_back(0);
        b.push_back(static_cast<uint8_t>(*s));
    }
    return b;
}

// Overwrites four bytes in place, high byte first, and leaves the size alone. There is no bounds
// check, so at + 4 must not go past the end of the buffer. The offsets used most are 4 for the
// FORM length, 8 for the form type, 16 for the index length and 20 for its entry count.
void put32_at(Bytes &b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
}

// The length field of a FORM does not count the eight bytes of its own type and length. Cases that
// add or remove bytes call this so that the size still agrees; without it R2 would fire beside the
// rule they aim at.
void fix_form_length(Bytes &b) { put32_at(b, 4, static_cast<uint32_t>(b.size() - 8)); }

// A stream over bytes (a memory stream seeks and reports its size).
struct Stream {
    Bytes data;
    FILE *fp;
    explicit Stream(const Bytes &b) : data(b.empty() ? Bytes(1, 0) : b) {
        fp = fmemopen(data.data(), b.size() ? b.size() : 0, "rb");
        if (!fp && b.empty()) fp = fmemopen(data.data(), 1, "rb");
    }
    ~Stream() {
        if (fp) std::fclose(fp);
    }
};

using bbt::Checked;

// Runs the check over real bytes on disk. The name handed to the check is separate from the path,
// which always ends in ".bin": the suffix rule judges the name, and a null name leaves that rule
// out.
void check_bytes(const Bytes &bytes, const char *name, Checked &out) {
    bbt::TempDir dir;
    const std::string path = dir.file("in.bin");
    bbt::write_file(path, bytes);
    FILE *fp = std::fopen(path.c_str(), "rb");
    // A failed assertion here returns from this helper, not from the calling test. The caller's
    // result then keeps the state it had, so callers that go on to read the report assert on the
    // error code first.
    ASSERT_NE(fp, nullptr);
    out.err = bb_check_collection(fp, name, &out.report);
    std::fclose(fp);
}

// The promises every report keeps.
void expect_consistent(const bb_check_report &r) {
    // The totals are counted again from the findings and compared with the report's own three
    // counters at the end, so a finding that was stored but not counted, or counted in the wrong
    // class, is caught.
    int32_t e = 0, w = 0, n = 0;
    uint64_t last = 0;
    for (int32_t i = 0; i < r.count; i++) {
        const bb_finding &f = r.findings[i];
        // These two stop the walk at once, because the lines below read through the pointers.
        ASSERT_NE(f.rule, nullptr);
        ASSERT_NE(f.message, nullptr);
        EXPECT_GT(std::strlen(f.message), 0u);
        EXPECT_TRUE(f.severity >= BB_SEVERITY_ERROR && f.severity <= BB_SEVERITY_NOTE);
        // Offsets may repeat but not go back. Several findings can stand at one place, such as two
        // rules broken by the same index entry, and the edge tables pin the order among those.
        EXPECT_GE(f.offset, last) << "findings must come in file order";
        last = f.offset;
        // A negative chunk number says the finding belongs to no chunk, and then the chunk type
        // has to be 0, so that no stale type is shown with it.
        if (f.chunk < 0) {
            EXPECT_EQ(f.chunk_type, 0u);
        }
        // The usage means something when the finding speaks of a resource. In the other case it
        // has to be 0 for the same reason as the chunk type above.
        if (!f.has_resource) {
            EXPECT_EQ(f.usage, 0u);
        }
        e += f.severity == BB_SEVERITY_ERROR;
        w += f.severity == BB_SEVERITY_WARNING;
        n += f.severity == BB_SEVERITY_NOTE;
    }
    EXPECT_EQ(e, r.errors);
    EXPECT_EQ(w, r.warnings);
    EXPECT_EQ(n, r.notes);
    // An empty report has no array at all. Code that walks the findings must go by the count and
    // may not expect a valid pointer when the count is 0.
    EXPECT_EQ(r.count == 0, r.findings == nullptr);
}

// A row of the rule table. The bytes are made by a function, so each file is built when its row
// runs, inside the trace that names the row.
struct RuleCase {
    const char *name;
    std::function<Bytes()> make;
    // Each finding is written as rule and severity. A multiset keeps duplicates, so a rule that
    // fires three times has to be listed three times, but it says nothing about order.
    std::multiset<std::string> expected;
    // Stays null for most rows, which keeps the suffix rule R28 out of them. The R28 rows set it.
    const char *file_name = nullptr;
};

// Each row starts from a collection without problems and breaks one thing. When one defect
// unavoidably brings a second finding, as with a missing index, both are listed. A new row has to
// avoid side effects such as orphan chunks (R16) or shared chunks (R15), or list them too.
std::vector<RuleCase> rule_cases() {
    std::vector<RuleCase> cases;
    cases.push_back({"R1 not IFF", [] { return bbt::text("just some text"); }, {"R1 error"}});
    cases.push_back({"R1 too short", [] { return bbt::text("FORM"); }, {"R1 error"}});
    // The bytes at offset 8 name the form type. The outer word is still FORM, so the walk goes on
    // past this finding, and no second one follows because the chunks themselves are in order.
    cases.push_back({"R1 form type", [] {
                         Bytes b = clean_file();
                         put32_at(b, 8, bbt::id("IFRX"));
                         return b;
                     }, {"R1 error"}});
    // The FORM length still covers the whole annotation, so only the file is short, by 10 bytes.
    // The cut chunk draws no R3, since it ends within the length the FORM states.
    cases.push_back({"R2 truncated", [] {
                         Clean c;
                         c.b.chunk("ANNO", bbt::text("an annotation that the end of the file cuts"));
                         Bytes b = c.build();
                         b.resize(b.size() - 10);
                         return b;
                     }, {"R2 error"}});
    cases.push_back({"R2 bytes after the FORM", [] {
                         Bytes b = clean_file();
                         b.insert(b.end(), {1, 2, 3, 4});
                         return b;
                     }, {"R2 warning"}});
    // The last 14 bytes of the file are the annotation's length field and its ten bytes of text,
    // so size minus 14 is where the length is stored. A stated 100 runs far past the end of the
    // FORM.
    cases.push_back({"R3 chunk past the FORM end", [] {
                         Clean c;
                         c.b.chunk("ANNO", bbt::text("ten bytes!"));
                         Bytes b = c.build();
                         put32_at(b, b.size() - 14, 100);
                         return b;
                     }, {"R3 error"}});
    // Four bytes are left at the end and the FORM length is corrected to include them. They are
    // part of the collection but cannot hold the eight bytes of a chunk header. Without the
    // corrected length they would count as bytes after the FORM and draw R2.
    cases.push_back({"R3 no room for a header", [] {
                         Bytes b = clean_file();
                         b.insert(b.end(), {0, 0, 0, 0});
                         fix_form_length(b);
                         return b;
                     }, {"R3 error"}});
    // The pad value applies to each odd-length chunk of the file. The annotation of 3 bytes is the
    // one odd chunk here, hence one finding.
    cases.push_back({"R4 non-zero pad", [] {
                         Clean c;
                         c.b.chunk("ANNO", bbt::text("odd"));
                         c.b.pad_value = 0x55;
                         return c.build();
                     }, {"R4 error"}});
    // Dropping the last byte removes the annotation's pad. The FORM length is corrected so that
    // the file agrees with it and the missing pad is the sole defect.
    cases.push_back({"R4 missing pad", [] {
                         Clean c;
                         c.b.chunk("ANNO", bbt::text("odd"));
                         Bytes b = c.build();
                         b.pop_back();
                         fix_form_length(b);
                         return b;
                     }, {"R4 error"}});
    // The literal is split because a hexadecimal escape takes in all hex digits that follow.
    // Written in one piece, "\x01D" would be read as a single escape.
    cases.push_back({"R5 unprintable type", [] {
                         Clean c;
                         c.b.chunk(bbt::id("AB\x01" "D"), Bytes(4, 0));
                         return c.build();
                     }, {"R5 warning"}});
    cases.push_back({"R6 unknown chunk", [] {
                         Clean c;
                         c.b.chunk("XYZW", Bytes(4, 0));
                         return c.build();
                     }, {"R6 note"}});
    // The index moves behind the story. The offsets in its entries follow the chunks, so its place
    // is the one thing wrong.
    cases.push_back({"R7 index not first", [] { return Clean().build(1); }, {"R7 error"}});
    // The inner builder is called directly, so no index is written. The file then lacks an index
    // and also does not start with one, and both rules report it. The resource chunks are not
    // called orphans, as there is no index that could have named them.
    cases.push_back({"R8 no index", [] {
                         Clean c;
                         return c.b.build();
                     }, {"R7 error", "R8 error"}});
    // The extra, empty index goes to the end and build() then puts the real one in front. The
    // finding is for the second index, and the entries of the first are the ones that count.
    cases.push_back({"R8 second index", [] {
                         Clean c;
                         c.b.index({}, -1);
                         return c.build();
                     }, {"R8 error"}});
    // Offset 20 is the entry count, after the 12-byte container header and the index's own 8-byte
    // header. Five entries need 4 + 5 * 12 = 64 bytes, while the index holds 52.
    cases.push_back({"R9 count and length disagree", [] {
                         Bytes b = Clean().build();
                         put32_at(b, 20, 5);  // 4 entries stored
                         return b;
                     }, {"R9 error"}});
    // The data chunk is named by an entry, so it is no orphan, and its type is known. That leaves
    // the usage as the one thing to report.
    cases.push_back({"R10 unknown usage", [] {
                         Clean c;
                         int extra = c.b.chunk("BINA", Bytes(4, 9));
                         c.entries.push_back({"Xtra", 1, extra});
                         return c.build();
                     }, {"R10 warning"}});
    // Offset 12 is where the index's header starts, so 13 falls inside the index chunk. A start
    // has to be a header's first byte.
    cases.push_back({"R11 start inside a chunk", [] {
                         Clean c;
                         c.entries.push_back(Res::at("Pict", 5, 13));
                         return c.build();
                     }, {"R11 error"}});
    cases.push_back({"R11 start past the end", [] {
                         Clean c;
                         c.entries.push_back(Res::at("Pict", 5, 0x7FFFFFF0));
                         return c.build();
                     }, {"R11 error"}});
    // The second entry points to a new picture chunk. Pointing it to the first picture would add
    // R15 for a shared chunk.
    cases.push_back({"R12 usage and number twice", [] {
                         Clean c;
                         int other = c.b.chunk("PNG ", png());
                         c.entries.push_back({"Pict", 1, other});
                         return c.build();
                     }, {"R12 error"}});
    cases.push_back({"R13 entry names a hint chunk", [] {
                         Clean c;
                         int anno = c.b.chunk("ANNO", bbt::text("text"));
                         c.entries.push_back({"Data", 1, anno});
                         return c.build();
                     }, {"R13 error"}});
    cases.push_back({"R14 index out of file order", [] {
                         Clean c;
                         std::swap(c.entries[1], c.entries[2]);
                         return c.build();
                     }, {"R14 warning"}});
    // The new entry is put straight after the one for the same picture. At the end of the list it
    // would follow the sound, which lies later in the file, and draw R14 as well.
    cases.push_back({"R15 two entries share a chunk", [] {
                         Clean c;
                         c.entries.insert(c.entries.begin() + 3, Res("Pict", 9, c.pic2));
                         return c.build();
                     }, {"R15 note"}});
    cases.push_back({"R16 orphan resource chunk", [] {
                         Clean c;
                         c.b.chunk("PNG ", png());
                         return c.build();
                     }, {"R16 warning"}});
    // "OGGV" is a known sound type, so using it for a picture is an error. A type the check does
    // not know, as in the next case, is a warning.
    cases.push_back({"R17 known type under the wrong usage", [] {
                         Clean c;
                         int sound = c.b.chunk("OGGV", ogg());
                         c.entries.push_back({"Pict", 4, sound});
                         return c.build();
                     }, {"R17 error"}});
    cases.push_back({"R17 unknown type under a known usage", [] {
                         Clean c;
                         int odd = c.b.chunk("XPIC", Bytes(4, 0));
                         c.entries.push_back({"Pict", 4, odd});
                         return c.build();
                     }, {"R17 warning"}});
    cases.push_back({"R17 deprecated SONG", [] {
                         Clean c;
                         int song = c.b.chunk("SONG", Bytes(40, 0));
                         c.entries.push_back({"Snd ", 4, song});
                         return c.build();
                     }, {"R17 warning"}});
    // A "SONG" chunk starts with a 20-byte title and 31 sample records of 30 bytes, each opening
    // with the sample's name. A name such as SND3 refers to sound resource 3. The deprecated type
    // gives the warning; sound 4 is Ogg and sound 9 does not exist, and each of those gives an
    // error.
    cases.push_back({"R17 song sample that is no AIFF", [] {
                         Clean c;
                         Bytes song(20 + 31 * 30 + 8, 0);
                         std::memcpy(&song[20], "SND3", 4);       // the AIFF: fine
                         std::memcpy(&song[20 + 30], "SND4", 4);  // the Ogg sound: no AIFF
                         std::memcpy(&song[20 + 60], "SND9", 4);  // no such sound
                         int o = c.b.chunk("OGGV", ogg());
                         int s = c.b.chunk("SONG", song);
                         c.entries.push_back({"Snd ", 4, o});
                         c.entries.push_back({"Snd ", 5, s});
                         return c.build();
                     }, {"R17 warning", "R17 error", "R17 error"}});
    // Data may be held in a nested FORM, so this is a note and no error. The body is eight zero
    // bytes, which shows that its contents are not judged.
    cases.push_back({"R17 nested FORM as data", [] {
                         Clean c;
                         int form = c.b.form("IFZS", Bytes(8, 0));
                         c.entries.push_back({"Data", 1, form});
                         return c.build();
                     }, {"R17 note"}});
    cases.push_back({"R18 sound form not AIFF", [] {
                         Clean c;
                         int form = c.b.chunk("FORM", aiff("WAVE"));
                         c.entries.push_back({"Snd ", 4, form});
                         return c.build();
                     }, {"R18 warning"}});
    cases.push_back({"R18 AIFC", [] {
                         Clean c;
                         int form = c.b.chunk("FORM", aiff("AIFC"));
                         c.entries.push_back({"Snd ", 4, form});
                         return c.build();
                     }, {"R18 note"}});
    cases.push_back({"R19 executable not numbered 0", [] {
                         Clean c;
                         c.entries[0].number = 1;
                         return c.build();
                     }, {"R19 error"}});
    cases.push_back({"R20 two executables", [] {
                         Clean c;
                         int second = c.b.chunk("ZCOD", zcode(3));
                         c.entries.push_back({"Exec", 1, second});
                         return c.build();
                     }, {"R20 warning"}});
    // Dropping the index entry leaves the story chunk in the file with nothing naming it. That
    // gives the note about the missing executable and the orphan warning together.
    cases.push_back({"R21 resource-only file", [] {
                         Clean c;
                         c.entries.erase(c.entries.begin());
                         Bytes b = c.build();
                         return b;
                     }, {"R21 note", "R16 warning"}});
    cases.push_back({"R21 resources only, no story chunk", [] {
                         bbt::Blorb b;
                         int pic = b.chunk("PNG ", png());
                         b.index({{"Pict", 1, pic}});
                         return b.build();
                     }, {"R21 note"}});
    cases.push_back({"R22 second author", [] {
                         Clean c;
                         c.b.chunk("AUTH", bbt::text("one"));
                         c.b.chunk("AUTH", bbt::text("two"));
                         return c.build();
                     }, {"R22 warning"}});
    // A second frontispiece is an error, while a second author above is a warning. Both pictures
    // named here exist, so C4 stays out.
    cases.push_back({"R22 second frontispiece", [] {
                         Clean c;
                         c.b.chunk("Fspc", bbt::be32(1));
                         c.b.chunk("Fspc", bbt::be32(2));
                         return c.build();
                     }, {"R22 error"}});
    cases.push_back({"R23 palette without pictures", [] {
                         bbt::Blorb b;
                         int exec = b.chunk("ZCOD", zcode(3));
                         b.index({{"Exec", 0, exec}});
                         b.chunk("Plte", bbt::plte({{1, 2, 3}}));
                         return b.build();
                     }, {"R23 warning"}});
    // Sound repeats belong to version 3 stories, because later versions pass the repeat count with
    // the sound itself. The chunk is well formed and names an existing sound, so its mere presence
    // is the problem.
    cases.push_back({"R23 sound repeats for version 5", [] {
                         Clean c(zcode(5));
                         c.b.chunk("Loop", bbt::loop({{3, 0}}));
                         return c.build();
                     }, {"R23 warning"}});
    cases.push_back({"R24 Z-code chunk beside Glulx", [] {
                         Clean c(glulx(), "GLUL");
                         c.b.chunk("RelN", bbt::reln(2));
                         return c.build();
                     }, {"R24 note"}});
    // The story carries release 7 and this header says 8, while serial and checksum match. Each
    // differing field makes its own finding, so there is one here.
    cases.push_back({"R25 story header differs", [] {
                         Clean c;
                         c.b.chunk("IFhd", bbt::ifhd(8, kSerial, 0x1234));
                         return c.build();
                     }, {"R25 error"}});
    // Bytes 10 to 12 of a Z-code header chunk hold the initial program counter. It means something
    // in a saved game but has to be zero in a collection.
    cases.push_back({"R25 initial PC not zero", [] {
                         Clean c;
                         Bytes h = bbt::ifhd(7, kSerial, 0x1234);
                         h[12] = 1;
                         c.b.chunk("IFhd", h);
                         return c.build();
                     }, {"R25 warning"}});
    // For Glulx the header chunk is a copy of the story's first 128 bytes. One flipped bit at byte
    // 100, past the magic number and version, is enough for the error.
    cases.push_back({"R25 Glulx header differs", [] {
                         Clean c(glulx(), "GLUL");
                         Bytes h = glulx();
                         h.resize(128);
                         h[100] ^= 1;
                         c.b.chunk("IFhd", h);
                         return c.build();
                     }, {"R25 error"}});
    cases.push_back({"R26 PNG without signature", [] {
                         Clean c;
                         int bad = c.b.chunk("PNG ", Bytes(30, 0));
                         c.entries.push_back({"Pict", 4, bad});
                         return c.build();
                     }, {"R26 warning"}});
    cases.push_back({"R26 JPEG without JFIF", [] {
                         Clean c;
                         int exif = c.b.chunk("JPEG", bbt::cat({Bytes{0xFF, 0xD8, 0xFF, 0xE1}, Bytes(20, 0)}));
                         c.entries.push_back({"Pict", 4, exif});
                         return c.build();
                     }, {"R26 note"}});
    // With version 0 the story counts as unreadable, and the rules that depend on its version add
    // nothing of their own.
    cases.push_back({"R26 story without a version byte", [] {
                         Clean c(zcode(0));
                         return c.build();
                     }, {"R26 warning"}});
    // A GIF picture has its proper signature here, so R26 is silent. The type itself is what draws
    // the warning, as it is accepted beside an ADRIFT story and no other.
    cases.push_back({"R27 GIF outside ADRIFT", [] {
                         Clean c;
                         int gif = c.b.chunk("GIF ", bbt::cat({bbt::text("GIF89a"), Bytes(10, 0)}));
                         c.entries.push_back({"Pict", 4, gif});
                         return c.build();
                     }, {"R27 warning"}});
    cases.push_back({"R28 deprecated suffix", [] { return clean_file(); }, {"R28 note"}, "story.zlb"});
    // The directory also has a dot and a fitting suffix, but the judgement goes by the last part
    // of the path. The suffix .gblorb is for Glulx and the story is Z-code.
    cases.push_back({"R28 suffix of another story format", [] { return clean_file(); }, {"R28 note"},
                     "dir.zblorb/story.gblorb"});
    // ADRIFT files are known to store a FORM length that is too short. The check goes on past that
    // length, so the picture behind it is found, the index entry is accepted, and the outcome is
    // one warning.
    cases.push_back({"R2 ADRIFT FORM length too short", [] {
                         bbt::Blorb b;
                         int exec = b.chunk("ADRI", Bytes(20, 1));
                         int pic = b.chunk("JPEG", jpeg());
                         b.index({{"Exec", 0, exec}, {"Pict", 1, pic}});
                         // The FORM covers the index and the story only.
                         b.set_length(b.start_of(pic) - 8);
                         return b.build();
                     }, {"R2 warning"}});
    cases.push_back({"R2 ADRIFT FORM length covering the index alone", [] {
                         bbt::Blorb b;
                         int exec = b.chunk("ADRI", Bytes(20, 1));
                         int pic = b.chunk("JPEG", jpeg());
                         b.index({{"Exec", 0, exec}, {"Pict", 1, pic}});
                         b.set_length(b.start_of(exec) - 8);
                         return b.build();
                     }, {"R2 warning"}});
    // The same defect as in the two ADRIFT cases, but with a Z-code story. Here the stated length
    // is binding: the FORM ends at offset 208, and the entries for the chunks at 208, 250 and 304
    // each point past it.
    cases.push_back({"R2 and R11 short FORM without ADRIFT", [] {
                         Clean c;
                         Bytes b = c.build();
                         // The FORM ends after the story: the pictures and the
                         // sound lie past it, where no index entry may point.
                         put32_at(b, 4, c.b.start_of(c.pic1) - 8);
                         return b;
                     }, {"R2 warning", "R11 error", "R11 error", "R11 error"}});
    // The optional chunks' layouts.
    cases.push_back({"C1 palette of 4 bytes", [] {
                         Clean c;
                         c.b.chunk("Plte", Bytes(4, 0));
                         return c.build();
                     }, {"C1 error"}});
    cases.push_back({"C1 palette of 257 colours", [] {
                         Clean c;
                         c.b.chunk("Plte", Bytes(3 * 257, 7));
                         return c.build();
                     }, {"C1 error"}});
    cases.push_back({"C1 empty palette", [] {
                         Clean c;
                         c.b.chunk("Plte", Bytes());
                         return c.build();
                     }, {"C1 error"}});
    cases.push_back({"C2 colour depth 24", [] {
                         Clean c;
                         c.b.chunk("Plte", Bytes{24});
                         return c.build();
                     }, {"C2 error"}});
    cases.push_back({"C3 frontispiece of 2 bytes", [] {
                         Clean c;
                         c.b.chunk("Fspc", Bytes{0, 1});
                         return c.build();
                     }, {"C3 error"}});
    // The picture exists and is a well-formed placeholder rectangle, so neither C3 nor R17
    // applies. A frontispiece has to be a real picture.
    cases.push_back({"C4 placeholder as the frontispiece", [] {
                         Clean c;
                         int rect = c.b.chunk("Rect", bbt::cat({bbt::be32(300), bbt::be32(300)}));
                         c.entries.push_back({"Pict", 5, rect});
                         c.b.chunk("Fspc", bbt::be32(5));
                         return c.build();
                     }, {"C4 error"}});
    // Offset 12 is the length of the first text. It says 10 while nine bytes are stored, so the
    // text would end one byte past the chunk.
    cases.push_back({"C5 description text runs past the chunk", [] {
                         Clean c;
                         Bytes d = rdes({{"Pict", 1, "a picture"}});
                         put32_at(d, 12, 10);  // 9 bytes of text stored
                         c.b.chunk("RDes", d);
                         return c.build();
                     }, {"C5 error"}});
    cases.push_back({"C5 description bytes left over", [] {
                         Clean c;
                         c.b.chunk("RDes", bbt::cat({rdes({{"Pict", 1, "a picture"}}), Bytes(2, 0)}));
                         return c.build();
                     }, {"C5 error"}});
    // The largest possible count checks that a huge number ends in an ordinary finding. The chunk
    // holds a single entry.
    cases.push_back({"C5 description count too large", [] {
                         Clean c;
                         Bytes d = rdes({{"Pict", 1, "a picture"}});
                         put32_at(d, 0, 0xFFFFFFFFu);
                         c.b.chunk("RDes", d);
                         return c.build();
                     }, {"C5 error"}});
    // The first chunk alone has no duplicate. The finding comes from the second chunk, so the
    // pairs already seen have to be remembered from one "RDes" chunk to the next.
    cases.push_back({"C6 two descriptions of one picture, in two chunks", [] {
                         Clean c;
                         c.b.chunk("RDes", rdes({{"Pict", 1, "a picture"}, {"Pict", 2, "another"}}));
                         c.b.chunk("RDes", rdes({{"Pict", 1, "the same picture"}}));
                         return c.build();
                     }, {"C6 warning"}});
    cases.push_back({"C7 description of a missing picture", [] {
                         Clean c;
                         c.b.chunk("RDes", rdes({{"Pict", 1, "a picture"}, {"Pict", 9, "no such"}}));
                         return c.build();
                     }, {"C7 warning"}});
    cases.push_back({"C8 description that is not UTF-8", [] {
                         Clean c;
                         c.b.chunk("RDes", rdes({{"Snd ", 3, "caf\xE9 noise"}}));
                         return c.build();
                     }, {"C8 warning"}});
    // The window takes 24 bytes and each picture entry 28. Four extra bytes cannot be an entry.
    cases.push_back({"C9 scaling chunk with a partial entry", [] {
                         Clean c;
                         c.b.chunk("Reso", bbt::cat({bbt::reso({600, 400, 0, 0, 0, 0}), Bytes(4, 0)}));
                         return c.build();
                     }, {"C9 error"}});
    cases.push_back({"C9 scaling chunk too short for the window", [] {
                         Clean c;
                         c.b.chunk("Reso", bbt::cat({bbt::be32(600), bbt::be32(400)}));
                         return c.build();
                     }, {"C9 error"}});
    cases.push_back({"C10 standard window of zero height", [] {
                         Clean c;
                         c.b.chunk("Reso", bbt::reso({600, 0, 0, 0, 0, 0}));
                         return c.build();
                     }, {"C10 error"}});
    // The six numbers are the standard width and height, then the minimum and the maximum of each.
    // A 0 stands for no limit. In this case the width of 600 is under the minimum of 640; in the
    // next, the height of 400 is over the maximum of 300.
    cases.push_back({"C11 standard window under its minimum", [] {
                         Clean c;
                         c.b.chunk("Reso", bbt::reso({600, 400, 640, 0, 0, 0}));
                         return c.build();
                     }, {"C11 error"}});
    cases.push_back({"C11 standard window over its maximum", [] {
                         Clean c;
                         c.b.chunk("Reso", bbt::reso({600, 400, 0, 0, 800, 300}));
                         return c.build();
                     }, {"C11 error"}});
    // An entry is the picture's number followed by three ratios: standard, minimum and maximum. A
    // limit of 0/0 means there is none, so 0/2 has one half missing. In the next case 1/0 and 0/3
    // are both faulty and give a finding each.
    cases.push_back({"C12 ratio with one half 0", [] {
                         Clean c;
                         c.b.chunk("Reso", bbt::reso({600, 400, 0, 0, 0, 0}, {{1, 1, 1, 0, 2, 0, 0}}));
                         return c.build();
                     }, {"C12 error"}});
    cases.push_back({"C12 both ratios with one half 0", [] {
                         Clean c;
                         c.b.chunk("Reso", bbt::reso({600, 400, 0, 0, 0, 0}, {{1, 1, 1, 1, 0, 0, 3}}));
                         return c.build();
                     }, {"C12 error", "C12 error"}});
    cases.push_back({"C13 standard ratio over 0", [] {
                         Clean c;
                         c.b.chunk("Reso", bbt::reso({600, 400, 0, 0, 0, 0}, {{1, 1, 0, 0, 0, 0, 0}}));
                         return c.build();
                     }, {"C13 warning"}});
    // The minimum is 3/2 = 1.5 and the maximum is 4/3, about 1.33, so no scale can satisfy both.
    // All six halves are valid, which keeps C12 and C13 out.
    cases.push_back({"C14 minimum ratio over the maximum", [] {
                         Clean c;
                         c.b.chunk("Reso", bbt::reso({600, 400, 0, 0, 0, 0}, {{1, 1, 1, 3, 2, 4, 3}}));
                         return c.build();
                     }, {"C14 warning"}});
    // Picture 1 has three entries and picture 2 has one. The finding is per picture and not per
    // extra entry, so there is one.
    cases.push_back({"C15 two scaling entries for one picture", [] {
                         Clean c;
                         c.b.chunk("Reso", bbt::reso({600, 400, 0, 0, 0, 0},
                                                     {{1, 1, 1, 0, 0, 0, 0}, {2, 1, 1, 0, 0, 0, 0},
                                                      {1, 2, 1, 0, 0, 0, 0}, {1, 3, 1, 0, 0, 0, 0}}));
                         return c.build();
                     }, {"C15 warning"}});
    // The palette form of the collection is needed here and in the next case. With the usual
    // truecolour PNG and the JPEG, the adaptive palette would bring C26 for both pictures.
    cases.push_back({"C16 adaptive palette with a partial number", [] {
                         Clean c(zcode(3), "ZCOD", true);
                         c.b.chunk("APal", bbt::cat({bbt::be32(1), Bytes(2, 0)}));
                         return c.build();
                     }, {"C16 error"}});
    cases.push_back({"C17 adaptive palette lists a missing picture", [] {
                         Clean c(zcode(3), "ZCOD", true);
                         c.b.chunk("APal", bbt::cat({bbt::be32(1), bbt::be32(7)}));
                         return c.build();
                     }, {"C17 warning"}});
    cases.push_back({"C18 sound repeats with a partial entry", [] {
                         Clean c;
                         c.b.chunk("Loop", bbt::cat({bbt::loop({{3, 1}}), Bytes(4, 0)}));
                         return c.build();
                     }, {"C18 error"}});
    // Repeat values are 0 and 1. The entry with value 5 is for sound 4, which the index does not
    // hold, and that draws no finding of its own.
    cases.push_back({"C19 sound repeat value 5", [] {
                         Clean c;
                         c.b.chunk("Loop", bbt::loop({{3, 0}, {4, 5}}));
                         return c.build();
                     }, {"C19 warning"}});
    // The literal is split before the last letter because "e" is a hex digit and would be taken
    // into the escape before it.
    cases.push_back({"C20 author outside ASCII", [] {
                         Clean c;
                         c.b.chunk("AUTH", bbt::text("Ren\xC3\xA9" "e"));
                         return c.build();
                     }, {"C20 warning"}});
    cases.push_back({"C20 copyright and annotation with control bytes", [] {
                         Clean c;
                         c.b.chunk("(c) ", bbt::text("2026\tSomeone"));
                         c.b.chunk("ANNO", bbt::text("two\nlines"));
                         return c.build();
                     }, {"C20 warning", "C20 warning"}});
    // The trailing zero makes 9 bytes, which cannot be whole UTF-16 units. C22 comes as well,
    // because the chunk is deprecated whatever it holds.
    cases.push_back({"C21 story name of odd length", [] {
                         Clean c;
                         c.b.chunk("SNam", bbt::cat({utf16("Zork"), Bytes{0}}));
                         return c.build();
                     }, {"C21 warning", "C22 warning"}});
    cases.push_back({"C22 deprecated story name", [] {
                         Clean c;
                         c.b.chunk("SNam", utf16("Zork"));
                         return c.build();
                     }, {"C22 warning"}});
    cases.push_back({"C23 text resource with a CR", [] {
                         Clean c;
                         int text = c.b.chunk("TEXT", bbt::text("one\r\ntwo\r\n"));
                         c.entries.push_back({"Data", 1, text});
                         return c.build();
                     }, {"C23 warning"}});
    cases.push_back({"C24 picture 0 beside Z-code", [] {
                         Clean c;
                         int pic = c.b.chunk("PNG ", png());
                         c.entries.push_back({"Pict", 0, pic});
                         return c.build();
                     }, {"C24 note"}});
    // Renumbering the existing sound is enough, as its chunk and place in the index stay right.
    // Numbers 1 and 2 are the built-in bleeps of the Z-machine.
    cases.push_back({"C25 sound 2 beside Z-code", [] {
                         Clean c;
                         c.entries[3].number = 2;
                         return c.build();
                     }, {"C25 warning"}});
    return cases;
}

TEST(Check, EachRuleFixtureFiresExactlyItsRule) {
    for (const RuleCase &c : rule_cases()) {
        // The trace adds the row's name to each failure below, since all rows share one test body.
        // A fatal failure ends the test, so later rows do not run after it.
        SCOPED_TRACE(c.name);
        Checked r;
        check_bytes(c.make(), c.file_name, r);
        ASSERT_EQ(r.err, BB_OK);
        ASSERT_NE(r.report, nullptr);
        EXPECT_EQ(r.rules(), c.expected) << r.dump();
        expect_consistent(*r.report);
    }
}

TEST(Check, CleanCollectionsFireNothing) {
    {
        SCOPED_TRACE("clean fixture");
        Checked r;
        check_bytes(clean_file(), "story.zblorb", r);
        ASSERT_EQ(r.err, BB_OK);
        EXPECT_EQ(r.report->count, 0) << r.dump();
        EXPECT_EQ(r.report->findings, nullptr);
    }
    // The generic suffix fits each story type, letter case does not matter, and no name means
    // there is nothing to judge.
    for (const char *name : {"story.blorb", "STORY.ZBLORB", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(name ? name : "no name");
        Checked r;
        check_bytes(clean_file(), name, r);
        EXPECT_EQ(r.report->count, 0) << r.dump();
    }
    {
        // Every optional chunk of the layout rules, each at the edge of what
        // its layout allows: nothing fires.
        SCOPED_TRACE("clean fixture with every optional chunk");
        // The values here sit on the legal side of each limit, so a rule that is off by one shows
        // up as a finding. The story is version 3 and the pictures have palettes because "Loop"
        // and "APal" are free of findings in that company alone.
        Clean c(zcode(3), "ZCOD", true);
        int text = c.b.chunk("TEXT", bbt::text("one\ntwo\n"));
        c.entries.push_back({"Data", 1, text});
        c.b.chunk("IFhd", bbt::ifhd(7, kSerial, 0x1234));
        c.b.chunk("RelN", bbt::reln(3));
        // 256 colours is the largest palette allowed, 768 bytes.
        c.b.chunk("Plte", Bytes(3 * 256, 9));
        c.b.chunk("Fspc", bbt::be32(1));
        // The texts hold characters of two and three UTF-8 bytes, an empty text is allowed, and
        // the story may be described as well. The second "RDes" chunk describes another picture,
        // so the pairs stay unique across both.
        c.b.chunk("RDes", rdes({{"Pict", 1, "A brick building, caf\xC3\xA9 sign \xE2\x82\xAC"},
                                {"Snd ", 3, ""},
                                {"Exec", 0, "the story"}}));
        c.b.chunk("RDes", rdes({{"Pict", 2, "a second chunk of descriptions"}}));
        // The width equals its minimum and the height its maximum. Picture 2 has equal limits of
        // 1/2 with a standard ratio of 3/2 outside them, and the entry for picture 3 names a
        // picture the index lacks. None of this is reported.
        c.b.chunk("Reso", bbt::reso({600, 400, 600, 0, 0, 400},
                                    {{1, 1, 1, 0, 0, 0, 0}, {2, 3, 2, 1, 2, 1, 2}, {3, 1, 1, 1, 4, 4, 1}}));
        c.b.chunk("APal", bbt::cat({bbt::be32(1), bbt::be32(2)}));
        // Sound 3 is listed twice with both legal values, and no duplicate is reported for this
        // chunk.
        c.b.chunk("Loop", bbt::loop({{3, 0}, {3, 1}}));
        c.b.chunk("AUTH", bbt::text("Someone ~ Else"));
        c.b.chunk("(c) ", bbt::text("2026 Someone"));
        c.b.chunk("ANNO", bbt::text(" "));
        Checked r;
        check_bytes(c.build(), "story.zblorb", r);
        ASSERT_EQ(r.err, BB_OK);
        EXPECT_EQ(r.report->count, 0) << r.dump();
    }
    // With braces, Bytes{16} is a single byte of value 16, a colour depth. With parentheses it
    // would be sixteen bytes and no legal palette length. The third value is a palette of one
    // colour.
    for (const Bytes &palette : {Bytes{16}, Bytes{32}, Bytes{1, 2, 3}}) {
        SCOPED_TRACE(palette.size());
        Clean c;
        c.b.chunk("Plte", palette);
        Checked r;
        check_bytes(c.build(), "story.zblorb", r);
        EXPECT_EQ(r.report->count, 0) << r.dump();
    }
    {
        // The sample as a collection; its file name (.blb) is the build's
        // choice, not part of it, so the suffix rule is left out here.
        SCOPED_TRACE("sample");
        Checked r;
        // The null name keeps R28 out whatever suffix the sample's path has.
        check_bytes(bbt::read_file(BLORB_SAMPLE_PATH), nullptr, r);
        ASSERT_EQ(r.err, BB_OK);
        EXPECT_EQ(r.report->count, 0) << r.dump();
    }
}

// A file the map refuses, with problems of several kinds: every one is
// reported, in file order, and the walk goes on past each.
TEST(Check, ReportsEveryProblemOfABrokenFile) {
    Clean c;
    c.entries.push_back(Res::at("Pict", 7, 13));       // R11
    // Nine zero bytes are no PNG, yet no R26 is expected. The signature is judged through an index
    // entry, and no entry names this chunk.
    int orphan = c.b.chunk("PNG ", Bytes(9, 0));       // R16 (and odd: R4 below)
    (void)orphan;
    c.b.chunk("AUTH", bbt::text("a"));
    c.b.chunk("AUTH", bbt::text("b"));                 // R22
    // The pad value is applied when the file is built, so setting it after adding chunks still
    // works. The odd chunks are the orphan of 9 bytes and the two authors of 1 byte each, which
    // makes the three R4 errors below.
    c.b.pad_value = 7;                                 // R4 for each odd chunk
    Bytes b = c.build();
    // The index really holds five entries. These five are still read, which is why the bad start
    // in the last one is found as well.
    put32_at(b, 20, 9);                                // R9
    b.insert(b.end(), {0, 0});                         // R2 (extra bytes)

    // The memory stream reads straight from b, so b must stay alive and unchanged until the stream
    // is closed.
    FILE *fp = fmemopen(b.data(), b.size(), "rb");
    ASSERT_NE(fp, nullptr);
    bb_map_record *map = nullptr;
    // The map refuses the file, and then the check gets the same stream. It has to find its own
    // position, because the attempt before leaves the stream wherever it stopped.
    EXPECT_EQ(bb_create_map(fp, &map), BB_E_FORMAT);
    Checked r;
    r.err = bb_check_collection(fp, nullptr, &r.report);
    std::fclose(fp);
    ASSERT_EQ(r.err, BB_OK);
    EXPECT_EQ(r.rules(), (std::multiset<std::string>{"R2 warning", "R4 error", "R4 error", "R4 error",
                                                     "R9 error", "R11 error", "R16 warning",
                                                     "R22 warning"}))
        << r.dump();
    expect_consistent(*r.report);
    // Three pad errors, the index count and the bad start make five. The warnings are the bytes
    // after the FORM, the orphan and the second author.
    EXPECT_EQ(r.report->errors, 5);
    EXPECT_EQ(r.report->warnings, 3);
}

// One collection breaking every layout rule that can share a file: each
// chunk's problems are all reported, and the rules do not hide each other.
Bytes every_layout_problem() {
    // A single chunk breaks as many rules as it can hold. C1, C3 and C10 are missing: their chunks
    // are already used to break another rule, and a second copy of such a chunk would draw R22.
    // The result has 22 findings, each rule once.
    Clean c(zcode(3), "ZCOD", true);
    int rect = c.b.chunk("Rect", bbt::cat({bbt::be32(4), bbt::be32(4)}));
    int text = c.b.chunk("TEXT", bbt::text("a\r\nb"));
    // This renumbers the sound from 3 to 1. No other chunk here needs sound 3 to exist: the repeat
    // entry for it below draws no finding for that.
    c.entries[3].number = 1;                        // C25
    // The placeholder is used twice: as picture 0 beside Z-code, and as the picture the
    // frontispiece below names. It is no PNG, but a rectangle beside an adaptive palette is
    // accepted, so C26 stays out.
    c.entries.push_back({"Pict", 0, rect});         // C24
    c.entries.push_back({"Data", 1, text});         // C23
    c.b.chunk("Plte", Bytes{8});                    // C2
    c.b.chunk("Fspc", bbt::be32(0));                // C4
    // The first two entries share a pair, the second text has a lead byte followed by a character
    // that cannot continue it, and the third describes a sound that does not exist. One entry per
    // rule keeps each finding single.
    c.b.chunk("RDes", rdes({{"Pict", 1, "a"}, {"Pict", 1, "\xC3("}, {"Snd ", 9, ""}}));  // C6, C8, C7
    // The count announces two entries and nothing follows it.
    c.b.chunk("RDes", bbt::be32(2));                // C5
    // The width of 600 is under 700 and the height of 400 over 300, which together give one C11.
    // The first entry has a standard ratio of 1/0 and a minimum of 0/5. The second has a minimum
    // of 3/1 over a maximum of 1/2 and repeats picture 1. The five bytes at the end are the
    // partial entry.
    c.b.chunk("Reso", bbt::cat({bbt::reso({600, 400, 700, 0, 0, 300},
                                          {{1, 1, 0, 0, 5, 3, 1}, {1, 1, 1, 3, 1, 1, 2}}),
                                Bytes(5, 0)}));     // C9, C11, C13, C12, C14, C15
    c.b.chunk("APal", bbt::cat({bbt::be32(1), bbt::be32(7), Bytes(3, 0)}));  // C16, C17
    c.b.chunk("Loop", bbt::cat({bbt::loop({{3, 9}}), Bytes(4, 0)}));         // C18, C19
    c.b.chunk("AUTH", bbt::text("caf\xE9"));        // C20
    c.b.chunk("SNam", Bytes{0, 'Z', 0});            // C21, C22
    return c.build();
}

TEST(Check, ReportsEveryLayoutProblem) {
    Checked r;
    check_bytes(every_layout_problem(), "x.zblorb", r);
    ASSERT_EQ(r.err, BB_OK);
    EXPECT_EQ(r.rules(), (std::multiset<std::string>{
                             "C2 error", "C4 error", "C5 error", "C6 warning", "C7 warning", "C8 warning",
                             "C9 error", "C11 error", "C12 error", "C13 warning", "C14 warning", "C15 warning",
                             "C16 error", "C17 warning", "C18 error", "C19 warning", "C20 warning",
                             "C21 warning", "C22 warning", "C23 warning", "C24 note", "C25 warning"}))
        << r.dump();
    expect_consistent(*r.report);
}

// Where each kind of finding says it is.
TEST(Check, FindingsNameTheirPlace) {
    Clean c;
    int bad = c.b.chunk("PNG ", Bytes(30, 0));
    c.entries.push_back({"Pict", 4, bad});
    c.b.chunk("AUTH", bbt::text("one"));
    c.b.chunk("AUTH", bbt::text("two"));
    Bytes b = c.build();
    Checked r;
    check_bytes(b, "x.zblorb", r);
    ASSERT_EQ(r.report->count, 2) << r.dump();
    const bb_finding &sig = r.report->findings[0];
    EXPECT_STREQ(sig.rule, "R26");
    // The handle has to be converted to the chunk's number in the file, because the index goes in
    // first and shifts the chunks behind it.
    EXPECT_EQ(sig.chunk, c.b.position(bad));
    EXPECT_EQ(sig.chunk_type, bbt::id("PNG "));
    EXPECT_EQ(sig.entry, 4);
    EXPECT_EQ(sig.has_resource, 1);
    EXPECT_EQ(sig.usage, bbt::id("Pict"));
    EXPECT_EQ(sig.number, 4);
    // The container header takes 12 bytes, the index's header and count another 12, and each entry
    // 12. Entry 4 is therefore at offset 72.
    EXPECT_EQ(sig.offset, 12u + 12 + 12 * 4) << "an entry's finding stands at the entry";
    EXPECT_EQ(sig.field, nullptr);
    const bb_finding &dup = r.report->findings[1];
    EXPECT_STREQ(dup.rule, "R22");
    // The second author is the last chunk in the file. It takes 8 bytes of header, 3 of text and a
    // pad byte, so it starts 12 bytes before the end.
    EXPECT_EQ(dup.chunk, static_cast<int32_t>(c.b.count()) - 1);
    EXPECT_EQ(dup.chunk_type, bbt::id("AUTH"));
    EXPECT_EQ(dup.offset, b.size() - 12);
    EXPECT_EQ(dup.entry, -1);
    EXPECT_EQ(dup.has_resource, 0);
}

TEST(Check, EmptyAndTinyStreams) {
    for (size_t n : {0u, 1u, 8u, 11u}) {
        SCOPED_TRACE(n);
        // The full header is 12 bytes, so 11 is the longest stream that is still too short. Such a
        // stream ends with R1, and nothing is said about the missing index.
        Bytes b = bbt::cat({bbt::text("FORM"), bbt::be32(4), bbt::text("IFRS")});
        b.resize(n);
        Checked r;
        check_bytes(b, nullptr, r);
        ASSERT_EQ(r.err, BB_OK);
        EXPECT_EQ(r.rules(), (std::multiset<std::string>{"R1 error"}));
    }
    // Just the container header: no index, so no index first either.
    Checked r;
    check_bytes(bbt::cat({bbt::text("FORM"), bbt::be32(4), bbt::text("IFRS")}), nullptr, r);
    EXPECT_EQ(r.rules(), (std::multiset<std::string>{"R7 error", "R8 error"}));
}

TEST(Check, SeverityNames) {
    EXPECT_STREQ(bb_severity_name(BB_SEVERITY_ERROR), "error");
    EXPECT_STREQ(bb_severity_name(BB_SEVERITY_WARNING), "warning");
    EXPECT_STREQ(bb_severity_name(BB_SEVERITY_NOTE), "note");
    // The valid values are 1 to 3. The number on either side of that range has to give a name too,
    // and not a null pointer.
    EXPECT_STREQ(bb_severity_name(0), "unknown");
    EXPECT_STREQ(bb_severity_name(4), "unknown");
    // Freeing nothing is allowed. The loops over failures further down rely on it, since they free
    // the report whether or not one was made.
    EXPECT_EQ(bb_free_check_report(nullptr), BB_OK);
}

// The k-th allocation fails, for every k until a run needs none: each run
// gives BB_E_NOMEM with the report NULL and nothing held, or succeeds.
TEST(Check, AllocationFailuresLeakNothing) {
    Clean c;
    c.entries.push_back(Res::at("Pict", 7, 13));
    // With these the file has 45 chunks. They add length to the walk without adding findings,
    // while the bad start above adds a finding that has to be allocated.
    for (int i = 0; i < 40; i++) c.b.chunk("ANNO", bbt::text("note"));
    for (const Bytes &b : {c.build(), every_layout_problem()}) {
        SCOPED_TRACE(b.size());
        // The number of live blocks before the runs is the baseline. Each run has to return to it,
        // so a leak is reported for the exact k that caused it.
        const long before = bb_test_live_blocks();
        bool succeeded = false;
        // The upper limit is there to end the loop if no run ever succeeds. The expectation after
        // the loop turns that into a failure.
        for (long k = 1; k < 10000 && !succeeded; k++) {
            Bytes copy = b;
            FILE *fp = fmemopen(copy.data(), copy.size(), "rb");
            ASSERT_NE(fp, nullptr);
            bb_test_fail_alloc_at(k);
            // The pointer starts out as an address that is no report. The assertion below can then
            // tell that the check itself set it to null on failure, which a null start value would
            // hide.
            bb_check_report *report = reinterpret_cast<bb_check_report *>(&copy);
            bb_error_code err = bb_check_collection(fp, "x.zblorb", &report);
            // Read before the hook is switched off in the next line. If fewer than k allocations
            // were made, the planned failure was never reached and the run must have succeeded.
            const long calls = bb_test_alloc_calls();
            bb_test_fail_alloc_at(0);
            std::fclose(fp);
            if (calls < k) {
                ASSERT_EQ(err, BB_OK);
                succeeded = true;
            } else {
                ASSERT_EQ(err, BB_E_NOMEM) << "k = " << k;
                ASSERT_EQ(report, nullptr);
            }
            // The error path passes null here. The block count that follows then shows that the
            // check released its own partial work.
            bb_free_check_report(report);
            ASSERT_EQ(bb_test_live_blocks(), before) << "k = " << k;
        }
        EXPECT_TRUE(succeeded);
    }
}

// The k-th seek or read fails: BB_E_READ, nothing held; without a fault the
// same bytes check clean.
TEST(Check, ReadAndSeekFailuresGiveReadError) {
    const Bytes b = clean_file();
    const long before = bb_test_live_blocks();
    // The first round lets the k-th seek fail and the second the k-th read. Each starts over at 1
    // and ends when a run needs fewer than k of them.
    for (int kind = 0; kind < 2; kind++) {
        bool succeeded = false;
        for (long k = 1; k < 100000 && !succeeded; k++) {
            // A fresh stream for each run starts the seek and read counters at zero again.
            bbt::FaultStream s(b);
            if (kind == 0) s.fail_seek_at = k;
            else s.fail_read_at = k;
            bb_check_report *report = nullptr;
            bb_error_code err = bb_check_collection(s.fp, nullptr, &report);
            const long used = kind == 0 ? s.seeks : s.reads;
            if (used < k) {
                ASSERT_EQ(err, BB_OK);
                EXPECT_EQ(report->count, 0);
                succeeded = true;
            } else {
                ASSERT_EQ(err, BB_E_READ) << (kind ? "read " : "seek ") << k;
                // A failed run hands out no partial report, although findings could have been
                // collected before the fault.
                ASSERT_EQ(report, nullptr);
            }
            bb_free_check_report(report);
            ASSERT_EQ(bb_test_live_blocks(), before);
        }
        EXPECT_TRUE(succeeded);
    }
}

// Only headers and small prefixes are read: bodies are skipped by seeking,
// so a 3 GiB collection of four pictures costs a few KiB.
TEST(Check, ReadsHeadersNotBodies) {
    // 768 MiB for each picture. The suffix makes the arithmetic 64 bits wide, which the sums below
    // need.
    const uint64_t body = 768ull << 20;
    const Bytes head = png();
    bbt::Blorb b;
    std::vector<std::pair<uint64_t, Bytes>> pieces;
    // The index, then four picture chunks whose bodies are holes but for
    // their first bytes.
    const uint64_t first = 12 + 8 + 4 + 12 * 4;
    // The length of 3221225568 and the last picture's start of 2415919200 both fit 32 unsigned
    // bits but not 31. The test therefore also shows that such values are not taken as negative
    // numbers.
    Bytes front = bbt::cat({bbt::text("FORM"), bbt::be32(static_cast<uint32_t>(first + 4 * (8 + body) - 8)),
                            bbt::text("IFRS"), bbt::text("RIdx"), bbt::be32(4 + 12 * 4), bbt::be32(4)});
    for (uint32_t i = 0; i < 4; i++)
        front = bbt::cat({front, bbt::be32(bbt::id("Pict")), bbt::be32(i + 1),
                          bbt::be32(static_cast<uint32_t>(first + i * (8 + body)))});
    pieces.push_back({0, front});
    // Only the chunk header and the picture's first 34 bytes are supplied for each piece.
    for (uint32_t i = 0; i < 4; i++)
        pieces.push_back({first + i * (8 + body),
                          bbt::cat({bbt::text("PNG "), bbt::be32(static_cast<uint32_t>(body)), head})});
    bbt::SparseStream s(first + 4 * (8 + body), pieces);
    bb_check_report *report = nullptr;
    ASSERT_EQ(bb_check_collection(s.fp, nullptr, &report), BB_OK);
    // Pictures only: the one finding says there is no story.
    ASSERT_EQ(report->count, 1);
    EXPECT_STREQ(report->findings[0].rule, "R21");
    bb_free_check_report(report);
    // The stream counts the bytes it hands out. Reading even a small part of one body would go
    // over this limit.
    EXPECT_LT(s.served, 256u * 1024) << "the bodies must be skipped";
}

// The layout rules read at most the first 64 KiB of a chunk: a text
// resource, an annotation and descriptions of 600 MiB each cost a few
// hundred KiB in all.
TEST(Check, LayoutRulesReadPrefixesOfLargeChunks) {
    const uint32_t body = 600u << 20;
    // One index entry, so the first chunk is at 36.
    const uint64_t first = 12 + 8 + 4 + 12;
    const uint64_t anno = first + 8 + body, descriptions = anno + 8 + body, end = descriptions + 8 + body;
    const Bytes front = bbt::cat({bbt::text("FORM"), bbt::be32(static_cast<uint32_t>(end - 8)), bbt::text("IFRS"),
                                  bbt::text("RIdx"), bbt::be32(4 + 12), bbt::be32(1), bbt::be32(bbt::id("Data")),
                                  bbt::be32(1), bbt::be32(static_cast<uint32_t>(first))});
    // The entry names the text chunk alone; annotations and descriptions need none. The
    // description chunk announces seven entries and then holds zeros, which draws no finding, as a
    // chunk over the limit is not held to its full layout.
    bbt::SparseStream s(end, {{0, front},
                              {first, bbt::cat({bbt::text("TEXT"), bbt::be32(body), bbt::text("text\n")})},
                              {anno, bbt::cat({bbt::text("ANNO"), bbt::be32(body), bbt::text("note")})},
                              {descriptions, bbt::cat({bbt::text("RDes"), bbt::be32(body), bbt::be32(7)})}});
    bb_check_report *report = nullptr;
    ASSERT_EQ(bb_check_collection(s.fp, nullptr, &report), BB_OK);
    std::multiset<std::string> rules;
    for (int32_t i = 0; i < report->count; i++)
        rules.insert(std::string(report->findings[i].rule) + " " + bb_severity_name(report->findings[i].severity));
    // No story: R21.  The annotation's zeros after "note" lie outside ASCII:
    // C20, counted over the prefix read.
    EXPECT_EQ(rules, (std::multiset<std::string>{"R21 note", "C20 warning"}));
    for (int32_t i = 0; i < report->count; i++) {
        // Of the 65536 bytes read, the first four spell "note" and the other 65532 are zero. The
        // message can give that number only if the reading stops exactly at 64 KiB.
        if (std::strcmp(report->findings[i].rule, "C20") == 0) {
            EXPECT_STREQ(report->findings[i].message,
                         "65532 bytes outside printable ASCII (0x20-0x7E), the first 0x00 at 4");
        }
    }
    bb_free_check_report(report);
    EXPECT_LT(s.served, 512u * 1024) << "the bodies must be read only up to the cap (" << s.served << " bytes)";
}

// ---------------------------------------------------------------------------
// Edges: for each structure and layout rule, rows on both sides of each of
// its boundaries and for each of its branches, every row naming each
// finding's rule, severity and place in report order (so findings that
// share an offset come in a pinned order).  A row with no findings is the
// legal side of an edge.

struct Edge {
    std::string name;
    std::function<Bytes()> make;
    // Written as rule, severity and place, where the place is "file@" with an offset, "chunk" with
    // a number or "entry" with a number. An entry's finding names the entry even if it speaks of
    // the chunk behind it.
    std::vector<std::string> findings;  // Checked::places, in report order
    const char *file_name = "x.blorb";
    // The findings' messages in report order, where the row names them: the
    // numbers in a message (which entry, which chunk, how far) are places too.
    std::vector<std::string> messages = {};
};

// Clean (or the collection given) with one more chunk, chunk 5; with a
// usage, index entry 4 names it.
Bytes plus(Clean c, const char *type, const Bytes &data, const char *usage = nullptr, int32_t number = 0) {
    // The collection is taken by value, so the caller's copy stays as it was. The new chunk is
    // number 5 because the index is 0 and the four clean chunks are 1 to 4. Giving a usage also
    // avoids R16 for resource types.
    const int k = c.b.chunk(type, data);
    if (usage) c.entries.push_back({usage, number, k});
    return c.build();
}
Bytes plus(const char *type, const Bytes &data, const char *usage = nullptr, int32_t number = 0) {
    return plus(Clean(), type, data, usage, number);
}
Clean glulx_clean() { return Clean(glulx(), "GLUL"); }
// ADRIFT stories are accepted with 20 arbitrary bytes, so R26 has nothing to say about their
// contents.
Clean adrift_clean() { return Clean(Bytes(20, 1), "ADRI"); }
Clean palette_clean() { return Clean(zcode(3), "ZCOD", true); }

// A module of 1084 bytes with its tag at 1080 (and no 15-sample layout).
Bytes module_tagged(const char *tag) {
    // A module of this kind has a 20-byte title, 31 records of 30 bytes, 2 bytes and an order
    // table of 128, which puts the tag at 1080. The filling of 0xFF keeps the 15-sample layout
    // from fitting, so the tag alone decides.
    Bytes m(1084, 0xFF);
    std::memcpy(&m[1080], tag, 4);
    return m;
}

std::string at(const char *finding, size_t offset) { return std::string(finding) + std::to_string(offset); }

std::vector<Edge> structure_edges() {
    // 342 bytes: the index ends at 72, and the chunks of 128, 34, 46 and 30 bytes follow with 8
    // bytes of header each. Some rows compute expected offsets from this, so they stay right when
    // the fixture changes.
    const size_t clean = Clean().build().size();
    Clean probe;
    // The index has to be in place before a start is asked for, as it moves all the chunks behind
    // it. The sound then starts at 304.
    probe.b.index(probe.entries);
    const uint32_t snd_at = probe.b.start_of(probe.snd);
    std::vector<Edge> rows;
    // R1: the 12-byte container header.
    rows.push_back({"R1 11 bytes", [] { return bbt::text("FORM\0\0\0\3IFR"); }, {"R1 error file@0"}});
    rows.push_back({"R1 12 bytes, the header alone: no index", [] {
                        return bbt::cat({bbt::text("FORM"), bbt::be32(4), bbt::text("IFRS")});
                    }, {"R7 error file@12", "R8 error file@12"}});
    rows.push_back({"R1 FORM of another type: the walk goes on", [] {
                        Bytes b = Clean().build();
                        put32_at(b, 8, bbt::id("IFRX"));
                        return b;
                    }, {"R1 error file@0"}});
    rows.push_back({"R1 FORM of another type: the chunks are still judged", [] {
                        Bytes b = plus("XYZW", Bytes(4, 0));
                        put32_at(b, 8, bbt::id("IFRX"));
                        return b;
                    }, {"R1 error file@0", "R6 note chunk 5"}});
    rows.push_back({"R1 no FORM: nothing more is read", [] {
                        Bytes b = Clean().build();
                        put32_at(b, 0, bbt::id("FORX"));
                        return b;
                    }, {"R1 error file@0"}});
    // R2: the FORM length against the file's size.
    rows.push_back({"R2 the file one byte short", [] {
                        Bytes b = Clean().build();
                        b.pop_back();
                        return b;
                    }, {"R2 error file@0"}});
    rows.push_back({"R2 one byte after the FORM", [] {
                        Bytes b = Clean().build();
                        b.push_back(0);
                        return b;
                    }, {"R2 warning file@0"}});
    rows.push_back({"R2 ADRIFT, the file one byte short: a warning", [] {
                        Bytes b = adrift_clean().build();
                        b.pop_back();
                        return b;
                    }, {"R2 warning file@0"}});
    // R3: what is left at the FORM's end.
    rows.push_back({"R3 seven bytes left: no room for a header", [] {
                        Bytes b = Clean().build();
                        b.insert(b.end(), 7, 0);
                        fix_form_length(b);
                        return b;
                    }, {at("R3 error file@", clean)}});
    rows.push_back({"R3 eight bytes left: an empty chunk", [] {
                        Bytes b = Clean().build();
                        b = bbt::cat({b, bbt::text("XYZW"), bbt::be32(0)});
                        fix_form_length(b);
                        return b;
                    }, {"R6 note chunk 5"}});
    // The length says 11 and the body has ten bytes. The body starts 8 bytes after the clean size,
    // so the FORM ends at clean + 18, which is 360.
    rows.push_back({"R3 a body one byte past the FORM's end", [] {
                        Bytes b = plus("ANNO", bbt::text("ten bytes!"));
                        put32_at(b, b.size() - 14, 11);
                        return b;
                    }, {"R3 error chunk 5"}, "x.blorb",
                    {"length 11 runs 1 bytes past the end of the FORM at " + std::to_string(clean + 18)}});
    rows.push_back({"R3 a body that ends at the FORM's end", [] { return plus("ANNO", bbt::text("ten bytes!")); }, {}});
    // R4: the pad byte.
    rows.push_back({"R4 a pad byte of 1", [] {
                        Clean c;
                        c.b.chunk("ANNO", bbt::text("odd"));
                        c.b.pad_value = 1;
                        return c.build();
                    }, {"R4 error chunk 5"}});
    rows.push_back({"R4 no room for the pad byte", [] {
                        Bytes b = plus("ANNO", bbt::text("odd"));
                        b.pop_back();
                        fix_form_length(b);
                        return b;
                    }, {"R4 error chunk 5"}});
    // R5 and R6: the type's bytes, and types nobody names.
    rows.push_back({"R5 a type byte of 0x1F", [] { return plus("AB\x1F" "D", Bytes(4, 0)); }, {"R5 warning chunk 5"}});
    rows.push_back({"R5 a type byte of 0x7F", [] { return plus("AB\x7F" "D", Bytes(4, 0)); }, {"R5 warning chunk 5"}});
    rows.push_back({"R5 the fourth type byte of 0x7F", [] { return plus("ABC\x7F", Bytes(4, 0)); }, {"R5 warning chunk 5"}});
    rows.push_back({"R5 0x20 and 0x7E are printable: only unknown", [] { return plus(" ~AB", Bytes(4, 0)); },
                    {"R6 note chunk 5"}});
    rows.push_back({"R6 an unknown type that an entry names: R17 only", [] {
                        return plus("XPIC", Bytes(4, 0), "Pict", 4);
                    }, {"R17 warning entry 4"}});
    // The same unknown chunk as in the row before. An entry of a known usage reports the type
    // through R17, but one of an unknown usage cannot judge it, so the chunk gets its own note.
    rows.push_back({"R6 an unknown type that an entry of an unknown usage names", [] {
                        return plus("XPIC", Bytes(4, 0), "Xtra", 4);
                    }, {"R10 warning entry 4", "R6 note chunk 5"}});
    // R7 and R8: where the index is and how many there are.
    rows.push_back({"R7 the index second", [] { return Clean().build(1); }, {"R7 error chunk 1"}});
    // With no index, R7 names the chunk that stands first, while R8 points at the place where the
    // index should be. Both are at offset 12, and R7 comes first.
    rows.push_back({"R7 no index: the first chunk named", [] { return Clean().b.build(); },
                    {"R7 error chunk 0", "R8 error file@12"}});
    rows.push_back({"R8 a second index", [] {
                        Clean c;
                        c.b.index({}, -1);
                        return c.build();
                    }, {"R8 error chunk 5"}, "x.blorb", {"a second resource index (the first is chunk 0)"}});
    rows.push_back({"R8 a second index straight after the first", [] {
                        Clean c;
                        c.b.index({}, 0);  // build() puts the real one before it
                        return c.build();
                    }, {"R8 error chunk 1"}});
    rows.push_back({"R8 a third index as well", [] {
                        Clean c;
                        c.b.index({}, -1);
                        c.b.index({}, -1);
                        return c.build();
                    }, {"R8 error chunk 5", "R8 error chunk 6"}});
    // R9: the index length against its count.
    rows.push_back({"R9 a count one more than the entries", [] {
                        Bytes b = Clean().build();
                        put32_at(b, 20, 5);
                        return b;
                    }, {"R9 error chunk 0"}});
    // Three counted entries are read although four are stored. The fourth one names the sound, so
    // chunk 4 becomes an orphan.
    rows.push_back({"R9 a count one less: the entries that fit are checked", [] {
                        Bytes b = Clean().build();
                        put32_at(b, 20, 3);
                        return b;
                    }, {"R9 error chunk 0", "R16 warning chunk 4"}});
    // The length field at 16 is set to 3 and the file is cut after the index and its pad byte, 24
    // bytes in all. The count needs four bytes, so no entry is read, and with no entry there is no
    // executable.
    rows.push_back({"R9 an index of 3 bytes: no room for the count", [] {
                        Bytes b = Clean().build();
                        put32_at(b, 16, 3);
                        b.resize(12 + 8 + 3 + 1);
                        b.back() = 0;  // the pad byte
                        fix_form_length(b);
                        return b;
                    }, {"R21 note file@0", "R9 error chunk 0"}});
    rows.push_back({"R9 an empty index of length 4", [] {
                        bbt::Blorb b;
                        b.index({});
                        return b.build();
                    }, {"R21 note file@0"}});
    // R10: the four usages, exactly.
    rows.push_back({"R10 a usage in lower case", [] { return plus("PNG ", png(), "pict", 4); }, {"R10 warning entry 4"}});
    // The literal has a zero as its fourth byte where the real usage has a space. Usages are
    // compared by all four bytes.
    rows.push_back({"R10 'Snd' without its space", [] { return plus("FORM", aiff(), "Snd\0", 4); }, {"R10 warning entry 4"}});
    // R11: an entry's start on a chunk header exactly.
    rows.push_back({"R11 a start one past a header", [] {
                        Clean c;
                        c.entries.push_back(Res::at("Pict", 4, c.b.start_of(c.pic1) + 1));
                        return c.build();
                    }, {"R11 error entry 4"}});
    rows.push_back({"R11 a start one before a header", [] {
                        Clean c;
                        c.entries.push_back(Res::at("Pict", 4, c.b.start_of(c.pic2) - 1));
                        return c.build();
                    }, {"R11 error entry 4"}});
    // The extra entry makes the file 12 bytes longer than the clean one, so 354 is its size and
    // lies just past the last byte. The message speaks of no chunk at all, unlike that for a start
    // inside one.
    rows.push_back({"R11 a start at the file's end, just past the last chunk", [] {
                        Clean c;
                        c.entries.push_back(Res::at("Pict", 4, static_cast<uint32_t>(Clean().build().size() + 12)));
                        return c.build();
                    }, {"R11 error entry 4"}, "x.blorb",
                    {"start " + std::to_string(clean + 12) + " lands on no chunk"}});
    // The entry is added with start 0 and corrected after the build, when the annotation's place
    // is known. Entry 4 is at 72 and its start field at 80. The annotation starts at 354, and 8
    // bytes of header and 3 of text lead to its pad byte at 365.
    rows.push_back({"R11 a start on a pad byte, just past an odd chunk", [] {
                        Clean c;
                        const int anno = c.b.chunk("ANNO", bbt::text("odd"));
                        c.entries.push_back(Res::at("Pict", 4, 0));
                        Bytes b = c.build();
                        put32_at(b, 12 + 8 + 4 + 12 * 4 + 8, c.b.start_of(anno) + 8 + 3);
                        return b;
                    }, {"R11 error entry 4"}, "x.blorb",
                    {"start " + std::to_string(clean + 12 + 8 + 3) + " lands on no chunk"}});
    // R12: a pair once; the second and the third of a kind each reported.
    rows.push_back({"R12 a second entry of a pair", [] {
                        Clean c;
                        const int other = c.b.chunk("PNG ", png());
                        c.entries.push_back({"Pict", 1, other});
                        return c.build();
                    }, {"R12 error entry 4"}});
    // Both extra entries refer back to the first holder of the pair, entry 2, and not to the one
    // just before them.
    rows.push_back({"R12 a third entry of a pair as well", [] {
                        Clean c;
                        const int a = c.b.chunk("PNG ", png()), b = c.b.chunk("PNG ", png());
                        c.entries.push_back({"Pict", 2, a});
                        c.entries.push_back({"Pict", 2, b});
                        return c.build();
                    }, {"R12 error entry 4", "R12 error entry 5"}, "x.blorb",
                    {"the same usage and number as entry 2", "the same usage and number as entry 2"}});
    rows.push_back({"R12 one number under two usages", [] { return plus("BINA", Bytes(4, 0), "Data", 1); }, {}});
    // R13: entries naming the index or an optional chunk.
    rows.push_back({"R13 an entry naming the index", [] {
                        Clean c;
                        c.entries.push_back(Res::at("Data", 1, 12));
                        return c.build();
                    }, {"R14 warning entry 4", "R13 error entry 4"}});
    rows.push_back({"R13 an entry naming the record", [] { return plus("IFmd", bbt::text("<x/>"), "Data", 1); },
                    {"R13 error entry 4", "M1 error chunk 5"}});
    rows.push_back({"R13 an entry naming the copyright", [] { return plus("(c) ", bbt::text("2026"), "Data", 1); },
                    {"R13 error entry 4"}});
    // R14 and R15: index order, shared chunks.
    rows.push_back({"R14 the last two entries swapped", [] {
                        Clean c;
                        std::swap(c.entries[2], c.entries[3]);
                        return c.build();
                    }, {"R14 warning entry 3"}, "x.blorb",
                    {"comes after an entry for a later chunk (at " + std::to_string(snd_at) + ")"}});
    rows.push_back({"R14 an entry at the same start as the one before: shared, in order", [] {
                        Clean c;
                        c.entries.insert(c.entries.begin() + 3, Res("Pict", 9, c.pic2));
                        return c.build();
                    }, {"R15 note entry 3"}});
    // Three entries for one chunk give two notes, both naming the first entry. The second and
    // third are in order because an equal start is no step back.
    rows.push_back({"R15 a chunk named by three entries", [] {
                        Clean c;
                        c.entries.insert(c.entries.begin() + 3, Res("Pict", 9, c.pic2));
                        c.entries.insert(c.entries.begin() + 4, Res("Pict", 8, c.pic2));
                        return c.build();
                    }, {"R15 note entry 3", "R15 note entry 4"}, "x.blorb",
                    {"shares chunk 3 with entry 2", "shares chunk 3 with entry 2"}});
    // R16: orphans, only where an index is there to name them.
    rows.push_back({"R16 an orphan data chunk", [] { return plus("BINA", Bytes(4, 0)); }, {"R16 warning chunk 5"}});
    rows.push_back({"R16 an orphan story chunk", [] { return plus("GLUL", glulx()); }, {"R16 warning chunk 5"}});
    rows.push_back({"R16 no index: no orphans", [] {
                        Clean c;
                        c.b.chunk("PNG ", png());
                        return c.b.build();
                    }, {"R7 error chunk 0", "R8 error file@12"}});
    // R17: the type against its usage.
    rows.push_back({"R17 a story type as a picture", [] { return plus("GLUL", glulx(), "Pict", 4); },
                    {"R17 error entry 4"}});
    // The story's entry now names the first picture. So the type is wrong for its usage, the
    // picture is shared with entry 1, and the story chunk is left without an entry.
    rows.push_back({"R17 a picture type as a story", [] {
                        Clean c;
                        c.entries[0] = Res("Exec", 0, c.pic1);
                        return c.build();
                    }, {"R17 error entry 0", "R15 note entry 1", "R16 warning chunk 1"}});
    rows.push_back({"R17 a nested FORM as a sound: fine", [] { return plus("FORM", aiff(), "Snd ", 4); }, {}});
    rows.push_back({"R17 a nested FORM as data: a note", [] { return plus("FORM", aiff(), "Data", 1); },
                    {"R17 note entry 4"}});
    rows.push_back({"R17 GIF as a picture beside ADRIFT: fine", [] {
                        return plus(adrift_clean(), "GIF ", bbt::cat({bbt::text("GIF89a"), Bytes(10, 0)}), "Pict", 4);
                    }, {}});
    rows.push_back({"R17 a SONG whose samples are all AIFF sounds", [] {
                        Bytes song(20 + 31 * 30, 0);
                        std::memcpy(&song[20], "SND3", 4);
                        return plus("SONG", song, "Snd ", 4);
                    }, {"R17 warning entry 4"}});
    // Sample 31 is the last one, with index 30, and its record starts at 20 + 30 * 30 = 920. The
    // message counts samples from 1. The other names are empty and refer to no sound.
    rows.push_back({"R17 a SONG whose 31st sample names a sound the index lacks", [] {
                        Bytes song(20 + 31 * 30, 0);
                        std::memcpy(&song[20 + 30 * 30], "SND9", 4);
                        return plus("SONG", song, "Snd ", 4);
                    }, {"R17 warning entry 4", "R17 error entry 4"}, "x.blorb",
                    {"'SONG' sounds are deprecated", "song sample 31 is sound 9, which the index does not hold"}});
    // The name fills its whole 22-byte field, with no zero at the end. The digits are mostly
    // leading zeros and the value is 3, an existing AIFF sound, so just the deprecation remains.
    rows.push_back({"R17 a SONG sample name of 22 bytes, its number in the last", [] {
                        Bytes song(20 + 31 * 30, 0);
                        std::memcpy(&song[20], "SND0000000000000000003", 22);
                        return plus("SONG", song, "Snd ", 4);
                    }, {"R17 warning entry 4"}});
    // Deprecation is reported for each entry, the bad sample at the first entry alone. Otherwise
    // one bad sample would be listed again for each entry that shares the chunk.
    rows.push_back({"R17 a SONG named twice: its samples judged once", [] {
                        Clean c;
                        Bytes song(20 + 31 * 30, 0);
                        std::memcpy(&song[20], "SND9", 4);
                        const int k = c.b.chunk("SONG", song);
                        c.entries.push_back({"Snd ", 4, k});
                        c.entries.push_back({"Snd ", 5, k});
                        return c.build();
                    }, {"R17 warning entry 4", "R17 error entry 4", "R15 note entry 5", "R17 warning entry 5"}});
    // R18: the form type of a sound.
    rows.push_back({"R18 a sound form of 3 bytes", [] { return plus("FORM", Bytes{'A', 'I', 'F'}, "Snd ", 4); },
                    {"R18 warning entry 4"}});
    rows.push_back({"R18 a sound form of exactly its 4-byte type", [] { return plus("FORM", bbt::text("AIFX"), "Snd ", 4); },
                    {"R18 warning entry 4"}});
    rows.push_back({"R18 AIFC: a note", [] { return plus("FORM", aiff("AIFC"), "Snd ", 4); }, {"R18 note entry 4"}});
    rows.push_back({"R18 aiff in lower case", [] { return plus("FORM", aiff("aiff"), "Snd ", 4); },
                    {"R18 warning entry 4"}});
    // R19 to R21: the executables.
    rows.push_back({"R19 the only executable numbered 1", [] {
                        Clean c;
                        c.entries[0].number = 1;
                        return c.build();
                    }, {"R19 error entry 0"}});
    rows.push_back({"R19 the only executable numbered -1", [] {
                        Clean c;
                        c.entries[0].number = -1;
                        return c.build();
                    }, {"R19 error entry 0"}});
    // The missing number 0 is one problem of the whole file, reported at the first executable. The
    // second executable gets the R20 warning.
    rows.push_back({"R19 two executables, neither numbered 0: once", [] {
                        Clean c;
                        c.entries[0].number = 1;
                        const int second = c.b.chunk("ZCOD", zcode(3));
                        c.entries.push_back({"Exec", 2, second});
                        return c.build();
                    }, {"R19 error entry 0", "R20 warning entry 4"}});
    // The Glulx story has number 0 although it is listed second, so it is the one the other rules
    // look at. The repeats then stand beside Glulx and draw R23 and R24, which they would not do
    // beside the version 3 story in entry 0.
    rows.push_back({"R19 the executable numbered 0 is the primary one, not the first", [] {
                        Clean c;
                        c.entries[0].number = 1;
                        const int second = c.b.chunk("GLUL", glulx());
                        c.entries.push_back({"Exec", 0, second});
                        c.b.chunk("Loop", bbt::loop({{3, 1}}));
                        return c.build();
                    }, {"R20 warning entry 4", "R23 warning chunk 6", "R24 note chunk 6"}});
    rows.push_back({"R20 a second and a third executable", [] {
                        Clean c;
                        const int a = c.b.chunk("ZCOD", zcode(3)), b = c.b.chunk("ZCOD", zcode(3));
                        c.entries.push_back({"Exec", 1, a});
                        c.entries.push_back({"Exec", 2, b});
                        return c.build();
                    }, {"R20 warning entry 4", "R20 warning entry 5"}});
    rows.push_back({"R21 no index, so no word on executables", [] {
                        return bbt::cat({bbt::text("FORM"), bbt::be32(4), bbt::text("IFRS")});
                    }, {"R7 error file@12", "R8 error file@12"}});
    // R22: optional chunks that appear at most once.
    rows.push_back({"R22 a second and a third copyright", [] {
                        Clean c;
                        for (int i = 0; i < 3; i++) c.b.chunk("(c) ", bbt::text("2026"));
                        return c.build();
                    }, {"R22 warning chunk 6", "R22 warning chunk 7"}, "x.blorb",
                    {"a second '(c) ' (the first is chunk 5)", "a second '(c) ' (the first is chunk 5)"}});
    rows.push_back({"R22 a second frontispiece: an error", [] {
                        Clean c;
                        c.b.chunk("Fspc", bbt::be32(1));
                        c.b.chunk("Fspc", bbt::be32(2));
                        return c.build();
                    }, {"R22 error chunk 6"}});
    rows.push_back({"R22 annotations and descriptions may repeat", [] {
                        Clean c;
                        c.b.chunk("ANNO", bbt::text("a"));
                        c.b.chunk("ANNO", bbt::text("b"));
                        c.b.chunk("RDes", rdes({}));
                        c.b.chunk("RDes", rdes({}));
                        return c.build();
                    }, {}});
    rows.push_back({"R22 a second palette", [] {
                        Clean c;
                        c.b.chunk("Plte", Bytes{16});
                        c.b.chunk("Plte", Bytes{32});
                        return c.build();
                    }, {"R22 warning chunk 6"}});
    // R23: a palette only with pictures; sound repeats only beside a
    // version 3 Z-code story.
    rows.push_back({"R23 a palette beside pictures", [] { return plus("Plte", Bytes{16}); }, {}});
    // Without an index nobody can say whether there are pictures, so the palette's usefulness is
    // left open.
    rows.push_back({"R23 a palette without an index: not judged", [] {
                        bbt::Blorb b;
                        b.chunk("Plte", Bytes{16});
                        return b.build();
                    }, {"R7 error chunk 0", "R8 error file@12"}});
    rows.push_back({"R23 sound repeats beside version 3", [] { return plus("Loop", bbt::loop({{3, 1}})); }, {}});
    rows.push_back({"R23 sound repeats beside version 2", [] {
                        return plus(Clean(zcode(2)), "Loop", bbt::loop({{3, 1}}));
                    }, {"R23 warning chunk 5"}});
    rows.push_back({"R23 sound repeats beside version 4", [] {
                        return plus(Clean(zcode(4)), "Loop", bbt::loop({{3, 1}}));
                    }, {"R23 warning chunk 5"}});
    rows.push_back({"R23 sound repeats beside Glulx", [] {
                        return plus(glulx_clean(), "Loop", bbt::loop({{3, 1}}));
                    }, {"R23 warning chunk 5", "R24 note chunk 5"}});
    rows.push_back({"R23 sound repeats without a story: not judged", [] {
                        Clean c;
                        c.entries.erase(c.entries.begin());
                        c.b.chunk("Loop", bbt::loop({{3, 1}}));
                        return c.build();
                    }, {"R21 note file@0", "R16 warning chunk 1"}});
    // R24: Z-code's own chunks beside other stories.
    rows.push_back({"R24 scaling beside Glulx", [] {
                        return plus(glulx_clean(), "Reso", bbt::reso({600, 400, 0, 0, 0, 0}));
                    }, {"R24 note chunk 5"}});
    // Both picture entries are removed because the truecolour PNG and the JPEG would draw C26
    // beside an adaptive palette. That leaves their chunks as orphans. The list itself is empty,
    // which is legal.
    rows.push_back({"R24 an adaptive palette beside ADRIFT", [] {
                        Clean c = adrift_clean();
                        c.entries.erase(c.entries.begin() + 1, c.entries.begin() + 3);
                        c.b.chunk("APal", Bytes());
                        return c.build();
                    }, {"R16 warning chunk 2", "R16 warning chunk 3", "R24 note chunk 5"}});
    rows.push_back({"R24 a release number beside Z-code", [] { return plus("RelN", bbt::reln(1)); }, {}});
    // R25: the story header against the story; the last header is the one
    // compared.
    rows.push_back({"R25 another release", [] { return plus("IFhd", bbt::ifhd(8, kSerial, 0x1234)); },
                    {"R25 error chunk 5"}});
    rows.push_back({"R25 another serial", [] {
                        const char serial[6] = {'2', '6', '1', '2', '2', '5'};
                        return plus("IFhd", bbt::ifhd(7, serial, 0x1234));
                    }, {"R25 error chunk 5"}});
    // A byte outside printable ASCII must not get into the message as it is, so a question mark
    // stands for it.
    rows.push_back({"R25 a serial byte of 0x7F quoted as ?", [] {
                        const char serial[6] = {'2', '6', '1', '2', '2', '\x7F'};
                        return plus("IFhd", bbt::ifhd(7, serial, 0x1234));
                    }, {"R25 error chunk 5"}, "x.blorb", {"serial \"26122?\" differs from the story's \"261224\""}});
    rows.push_back({"R25 another checksum", [] { return plus("IFhd", bbt::ifhd(7, kSerial, 0x1235)); },
                    {"R25 error chunk 5"}});
    rows.push_back({"R25 all three differ: release, serial, checksum in turn", [] {
                        const char serial[6] = {'0', '0', '0', '0', '0', '0'};
                        return plus("IFhd", bbt::ifhd(1, serial, 1));
                    }, {"R25 error chunk 5", "R25 error chunk 5", "R25 error chunk 5"}});
    rows.push_back({"R25 initial PC byte 10 not zero", [] {
                        Bytes h = bbt::ifhd(7, kSerial, 0x1234);
                        h[10] = 1;
                        return plus("IFhd", h);
                    }, {"R25 warning chunk 5"}});
    // Release, serial and checksum take 2 + 6 + 2 = 10 bytes. Nine leave the checksum incomplete;
    // ten, in the next row, are enough, and the three program counter bytes may be absent.
    rows.push_back({"R25 9 bytes cannot hold the checksum", [] { return plus("IFhd", bbt::ifhd(7, kSerial, 0x1234, 9)); },
                    {"R25 error chunk 5"}});
    rows.push_back({"R25 10 bytes: no PC bytes to judge", [] { return plus("IFhd", bbt::ifhd(7, kSerial, 0x1234, 10)); }, {}});
    // The first header is wrong and the second right, and the file gets no R25. The next row turns
    // them round, so together the rows show that the last header decides.
    rows.push_back({"R25 of two headers the last is compared (the first differs)", [] {
                        Clean c;
                        c.b.chunk("IFhd", bbt::ifhd(8, kSerial, 0x1234));
                        c.b.chunk("IFhd", bbt::ifhd(7, kSerial, 0x1234));
                        return c.build();
                    }, {"R22 warning chunk 6"}});
    rows.push_back({"R25 of two headers the last is compared (the last differs)", [] {
                        Clean c;
                        c.b.chunk("IFhd", bbt::ifhd(7, kSerial, 0x1234));
                        c.b.chunk("IFhd", bbt::ifhd(8, kSerial, 0x1234));
                        return c.build();
                    }, {"R22 warning chunk 6", "R25 error chunk 6"}});
    rows.push_back({"R25 a Z-code header of 13 bytes beside Glulx", [] {
                        return plus(glulx_clean(), "IFhd", bbt::ifhd(7, kSerial, 0x1234));
                    }, {"R25 error chunk 5"}});
    rows.push_back({"R25 a Glulx header equal to the story's first 128 bytes", [] {
                        Bytes h = glulx();
                        h.resize(128);
                        return plus(glulx_clean(), "IFhd", h);
                    }, {}});
    rows.push_back({"R25 a Glulx header of 129 bytes", [] {
                        Bytes h = glulx();
                        h.resize(129);
                        return plus(glulx_clean(), "IFhd", h);
                    }, {"R25 error chunk 5"}});
    rows.push_back({"R25 a Glulx header differing in its last byte", [] {
                        Bytes h = glulx();
                        h.resize(128);
                        h[127] ^= 1;
                        return plus(glulx_clean(), "IFhd", h);
                    }, {"R25 error chunk 5"}});
    // The header's release differs from that of the story chunk, but with no index entry that
    // chunk is not the file's story, so there is nothing to compare it with.
    rows.push_back({"R25 no story: the header is not compared", [] {
                        Clean c;
                        c.entries.erase(c.entries.begin());
                        c.b.chunk("IFhd", bbt::ifhd(8, kSerial, 0x1234));
                        return c.build();
                    }, {"R21 note file@0", "R16 warning chunk 1"}});
    // R26: each type's signature, and each of its branches.
    rows.push_back({"R26 PNG with its seventh byte wrong", [] {
                        Bytes p = png();
                        p[7] = 0;
                        return plus("PNG ", p, "Pict", 4);
                    }, {"R26 warning entry 4"}});
    rows.push_back({"R26 PNG of its 8 signature bytes alone", [] {
                        const Bytes p = png();
                        return plus("PNG ", Bytes(p.begin(), p.begin() + 8), "Pict", 4);
                    }, {}});
    rows.push_back({"R26 JPEG of FF D8 alone", [] { return plus("JPEG", Bytes{0xFF, 0xD8}, "Pict", 4); }, {"R26 warning entry 4"}});
    rows.push_back({"R26 JPEG with APP1 first: a note", [] {
                        return plus("JPEG", bbt::cat({Bytes{0xFF, 0xD8, 0xFF, 0xE1}, Bytes(20, 0)}), "Pict", 4);
                    }, {"R26 note entry 4"}});
    // The name JFIF is there but under the marker FF E1. Both marker and name have to be right,
    // and the next row tests the opposite mix, FF E0 with another name.
    rows.push_back({"R26 JPEG with APP1 holding the JFIF name: a note", [] {
                        return plus("JPEG", bbt::cat({Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0, 16}, bbt::text("JFIF"), Bytes(10, 0)}), "Pict", 4);
                    }, {"R26 note entry 4"}});
    rows.push_back({"R26 JPEG with APP0 that is no JFIF: a note", [] {
                        return plus("JPEG", bbt::cat({Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 16}, bbt::text("JFXX"), Bytes(10, 0)}), "Pict", 4);
                    }, {"R26 note entry 4"}});
    rows.push_back({"R26 GIF87a beside ADRIFT", [] {
                        return plus(adrift_clean(), "GIF ", bbt::cat({bbt::text("GIF87a"), Bytes(10, 0)}), "Pict", 4);
                    }, {}});
    rows.push_back({"R26 GIF88a beside ADRIFT", [] {
                        return plus(adrift_clean(), "GIF ", bbt::cat({bbt::text("GIF88a"), Bytes(10, 0)}), "Pict", 4);
                    }, {"R26 warning entry 4"}});
    rows.push_back({"R26 an Ogg page of version 1", [] {
                        Bytes o = ogg();
                        o[4] = 1;
                        return plus("OGGV", o, "Snd ", 4);
                    }, {"R26 warning entry 4"}});
    // Packet type 3 is the Vorbis comment header. The first page has to start with the
    // identification header, which has type 1.
    rows.push_back({"R26 an Ogg page whose packet is no Vorbis header", [] {
                        Bytes o = ogg();
                        o[28] = 3;
                        return plus("OGGV", o, "Snd ", 4);
                    }, {"R26 warning entry 4"}});
    // The segment table has two bytes here, so the packet starts at 29 and not at 28. The row
    // fails if the table's length is taken as fixed.
    rows.push_back({"R26 an Ogg page of two segments: the packet after both", [] {
                        Bytes o = bbt::cat({bbt::text("OggS"), Bytes(22, 0), Bytes{2, 30, 0, 1}, bbt::text("vorbis"), Bytes(20, 0)});
                        return plus("OGGV", o, "Snd ", 4);
                    }, {}});
    rows.push_back({"R26 a module tagged M.K.", [] { return plus("MOD ", module_tagged("M.K."), "Snd ", 4); }, {}});
    rows.push_back({"R26 a module tagged 6CHN", [] { return plus("MOD ", module_tagged("6CHN"), "Snd ", 4); }, {}});
    rows.push_back({"R26 a module tagged 16CH", [] { return plus("MOD ", module_tagged("16CH"), "Snd ", 4); }, {}});
    rows.push_back({"R26 a module one byte short of its tag: a note", [] {
                        Bytes m = module_tagged("M.K.");
                        m.pop_back();
                        return plus("MOD ", m, "Snd ", 4);
                    }, {"R26 note entry 4"}});
    rows.push_back({"R26 a 15-sample module: a note", [] { return plus("MOD ", bbt::module15(), "Snd ", 4); },
                    {"R26 note entry 4"}});
    rows.push_back({"R26 S3M, XM and IT modules", [] {
                        Clean c;
                        const int a = c.b.chunk("MOD ", bbt::s3m()), b = c.b.chunk("MOD ", bbt::xm(4)),
                                  d = c.b.chunk("MOD ", bbt::it_module());
                        c.entries.push_back({"Snd ", 4, a});
                        c.entries.push_back({"Snd ", 5, b});
                        c.entries.push_back({"Snd ", 6, d});
                        return c.build();
                    }, {}});
    rows.push_back({"R26 WAV, MIDI and MP3 that are none, beside ADRIFT", [] {
                        Clean c = adrift_clean();
                        const int a = c.b.chunk("WAV ", bbt::text("RIFF0000WAVX")), b = c.b.chunk("MIDI", bbt::text("MThe")),
                                  d = c.b.chunk("MP3 ", Bytes{0xFF, 0xC0});
                        c.entries.push_back({"Snd ", 4, a});
                        c.entries.push_back({"Snd ", 5, b});
                        c.entries.push_back({"Snd ", 6, d});
                        return c.build();
                    }, {"R26 warning entry 4", "R26 warning entry 5", "R26 warning entry 6"}});
    // An MP3 chunk may open with an ID3 tag or with a frame sync, which is eleven set bits. FF E0
    // has them, while FF C0 in the row before has ten.
    rows.push_back({"R26 WAV, MIDI, MP3 (ID3 and a frame sync) beside ADRIFT", [] {
                        Clean c = adrift_clean();
                        const int a = c.b.chunk("WAV ", bbt::wav(1, 8000, 8, 4)), b = c.b.chunk("MIDI", bbt::midi()),
                                  d = c.b.chunk("MP3 ", bbt::text("ID3")), e = c.b.chunk("MP3 ", Bytes{0xFF, 0xE0});
                        c.entries.push_back({"Snd ", 4, a});
                        c.entries.push_back({"Snd ", 5, b});
                        c.entries.push_back({"Snd ", 6, d});
                        c.entries.push_back({"Snd ", 7, e});
                        return c.build();
                    }, {}});
    rows.push_back({"R26 a Z-code version byte of 9", [] { return Clean(zcode(9)).build(); }, {"R26 warning entry 0"}});
    rows.push_back({"R26 a Z-code version byte of 8", [] { return Clean(zcode(8)).build(); }, {}});
    rows.push_back({"R26 Z-code of 63 bytes", [] { return Clean(zcode(3, 7, 0x1234, 63)).build(); },
                    {"R26 warning entry 0"}});
    rows.push_back({"R26 Z-code of 64 bytes", [] { return Clean(zcode(3, 7, 0x1234, 64)).build(); }, {}});
    rows.push_back({"R26 Glulx without Glul", [] {
                        Bytes g = glulx();
                        g[3] = 'L';
                        return Clean(g, "GLUL").build();
                    }, {"R26 warning entry 0"}});
    // A placeholder rectangle is two 4-byte numbers, so 8 bytes are right and 9 are too many. The
    // odd length adds a pad byte, which is no part of the body.
    rows.push_back({"R26 a Rect of 8 bytes and of 9", [] {
                        Clean c;
                        const int a = c.b.chunk("Rect", Bytes(8, 0)), b = c.b.chunk("Rect", Bytes(9, 0));
                        c.entries.push_back({"Pict", 4, a});
                        c.entries.push_back({"Pict", 5, b});
                        return c.build();
                    }, {"R26 warning entry 5"}});
    rows.push_back({"R26 a chunk two entries share is judged once, at the first", [] {
                        Clean c;
                        const int bad = c.b.chunk("PNG ", Bytes(30, 0));
                        c.entries.push_back({"Pict", 4, bad});
                        c.entries.push_back({"Pict", 5, bad});
                        return c.build();
                    }, {"R26 warning entry 4", "R15 note entry 5"}});
    // R27: the ADRIFT-only types.
    rows.push_back({"R27 MIDI beside Z-code", [] { return plus("MIDI", bbt::midi(), "Snd ", 4); }, {"R27 warning chunk 5"}});
    rows.push_back({"R27 MP3 without a story", [] {
                        Clean c;
                        c.entries.erase(c.entries.begin());
                        const int mp3 = c.b.chunk("MP3 ", bbt::text("ID3"));
                        c.entries.push_back({"Snd ", 4, mp3});
                        return c.build();
                    }, {"R21 note file@0", "R16 warning chunk 1", "R27 warning chunk 5"}});
    return rows;
}

// R28: the suffix of the file name, each of its branches.
std::vector<Edge> suffix_edges() {
    std::vector<Edge> rows;
    // The name is stored as a plain pointer. That is sound because the strings are literals, which
    // live as long as the program.
    for (const char *name : {"x.blorb", "x.BLORB", "x.zblorb", "dir.gblorb/x.zblorb"})
        rows.push_back({std::string("R28 Z-code as ") + name, [] { return Clean().build(); }, {}, name});
    for (const char *name : {"x.zlb", "x.blb", "x.glb", "x.gblorb", "x", "x.adriftblorb", "x.zblorb.bak"})
        rows.push_back({std::string("R28 Z-code as ") + name, [] { return Clean().build(); }, {"R28 note file@0"}, name});
    // These two rows pin the wording: a three-letter suffix of the right story format is called
    // deprecated, while one of another format is said not to fit. Rule, severity and place are the
    // same for both.
    rows.push_back({"R28 Z-code as x.zlb: its own suffix, deprecated", [] { return Clean().build(); }, {"R28 note file@0"},
                    "x.zlb", {"the 3-character suffix .zlb is deprecated: .zblorb fits"}});
    rows.push_back({"R28 Z-code as x.glb: another story's suffix", [] { return Clean().build(); }, {"R28 note file@0"},
                    "x.glb", {"the suffix .glb does not fit a 'ZCOD' story: .zblorb does"}});
    rows.push_back({"R28 Glulx as x.gblorb", [] { return glulx_clean().build(); }, {}, "x.gblorb"});
    rows.push_back({"R28 Glulx as x.glb: its own suffix, deprecated", [] { return glulx_clean().build(); }, {"R28 note file@0"},
                    "x.glb", {"the 3-character suffix .glb is deprecated: .gblorb fits"}});
    rows.push_back({"R28 ADRIFT as x.adriftblorb", [] { return adrift_clean().build(); }, {}, "x.adriftblorb"});
    // Without a story no story suffix can fit. R21 and R28 are both at offset 0, with R21 first,
    // and the orphan story comes later in the file.
    rows.push_back({"R28 resources only as x.zblorb", [] {
                        Clean c;
                        c.entries.erase(c.entries.begin());
                        return c.build();
                    }, {"R21 note file@0", "R28 note file@0", "R16 warning chunk 1"}, "x.zblorb"});
    return rows;
}

std::vector<Edge> layout_edges() {
    std::vector<Edge> rows;
    // C1 and C2: the palette's length and depth.
    for (size_t n : {size_t{1 * 3}, size_t{256 * 3}})
        rows.push_back({"C1 a palette of " + std::to_string(n / 3) + " colours", [n] { return plus("Plte", Bytes(n, 1)); }, {}});
    for (size_t n : {size_t{0}, size_t{2}, size_t{4}, size_t{257 * 3}})
        rows.push_back({"C1 a palette of " + std::to_string(n) + " bytes", [n] { return plus("Plte", Bytes(n, 1)); },
                        {"C1 error chunk 5"}});
    for (uint8_t depth : {uint8_t{16}, uint8_t{32}})
        rows.push_back({"C2 depth " + std::to_string(depth), [depth] { return plus("Plte", Bytes{depth}); }, {}});
    // The depth is captured by value because the function runs long after the loop has ended. The
    // numbers are 0 and the neighbours of the two legal depths, 16 and 32.
    for (uint8_t depth : {uint8_t{0}, uint8_t{15}, uint8_t{17}, uint8_t{31}, uint8_t{33}})
        rows.push_back({"C2 depth " + std::to_string(depth), [depth] { return plus("Plte", Bytes{depth}); },
                        {"C2 error chunk 5"}});
    // C3 and C4: the frontispiece.
    rows.push_back({"C3 a frontispiece of 3 bytes", [] { return plus("Fspc", Bytes{0, 0, 1}); }, {"C3 error chunk 5"}});
    rows.push_back({"C3 a frontispiece of 5 bytes", [] { return plus("Fspc", Bytes{0, 0, 0, 1, 0}); }, {"C3 error chunk 5"}});
    rows.push_back({"C4 a frontispiece that is a Rect", [] {
                        Clean c;
                        const int rect = c.b.chunk("Rect", bbt::cat({bbt::be32(300), bbt::be32(300)}));
                        c.entries.push_back({"Pict", 5, rect});
                        c.b.chunk("Fspc", bbt::be32(5));
                        return c.build();
                    }, {"C4 error chunk 6"}});
    // C5 to C8: the descriptions.
    rows.push_back({"C5 descriptions of 3 bytes", [] { return plus("RDes", Bytes(3, 0)); }, {"C5 error chunk 5"}, "x.blorb",
                    {"length 3 leaves no room for the entry count"}});
    rows.push_back({"C5 descriptions of 4 bytes, no entries", [] { return plus("RDes", bbt::be32(0)); }, {}});
    rows.push_back({"C5 a text one byte short", [] {
                        Bytes d = rdes({{"Pict", 1, "abc"}});
                        d.pop_back();
                        return plus("RDes", d);
                    }, {"C5 error chunk 5"}});
    rows.push_back({"C5 one byte left over", [] { return plus("RDes", bbt::cat({rdes({{"Pict", 1, "abc"}}), Bytes{0}})); },
                    {"C5 error chunk 5"}});
    // Sixteen bytes of count and entry header, 65519 of text and the extra byte make 65536. The
    // chunk is just small enough to be read whole, so its end is still judged.
    rows.push_back({"C5 descriptions of exactly 64 KiB, the most read whole, one byte left over", [] {
                        Bytes d = rdes({{"Pict", 1, std::string(65536 - 16 - 1, 'a')}});
                        d.push_back(0);
                        return plus("RDes", d);
                    }, {"C5 error chunk 5"}});
    rows.push_back({"C6 a pair described twice in one chunk", [] {
                        return plus("RDes", rdes({{"Pict", 1, "a"}, {"Pict", 1, "b"}}));
                    }, {"C6 warning chunk 5"}});
    // Each repetition counts here, so three equal pairs give two findings. The scaling rule C15
    // differs: it reports a picture once, however many entries it has.
    rows.push_back({"C6 a pair described three times", [] {
                        return plus("RDes", rdes({{"Pict", 1, "a"}, {"Pict", 1, "b"}, {"Pict", 1, "c"}}));
                    }, {"C6 warning chunk 5", "C6 warning chunk 5"}});
    // Sound 1 does not exist, which gives C7. No C6 comes with it, because picture 1 and sound 1
    // are different pairs.
    rows.push_back({"C6 one number under two usages", [] { return plus("RDes", rdes({{"Pict", 1, "a"}, {"Snd ", 1, "b"}})); },
                    {"C7 warning chunk 5"}});
    rows.push_back({"C7 the story described", [] { return plus("RDes", rdes({{"Exec", 0, "the story"}})); }, {}});
    rows.push_back({"C7 a picture one past the last", [] { return plus("RDes", rdes({{"Pict", 3, "a"}})); },
                    {"C7 warning chunk 5"}});
    rows.push_back({"C8 a four-byte character", [] { return plus("RDes", rdes({{"Pict", 1, "\xF0\x9F\x98\x80"}})); }, {}});
    // E0 80 80 encodes U+0000 in three bytes where one would do. The rows after it hold ED A0 80,
    // which is the surrogate U+D800, and F4 90 80 80, which is U+110000, one past the last code
    // point.
    rows.push_back({"C8 an overlong form", [] { return plus("RDes", rdes({{"Pict", 1, "\xE0\x80\x80"}})); },
                    {"C8 warning chunk 5"}});
    rows.push_back({"C8 a surrogate", [] { return plus("RDes", rdes({{"Pict", 1, "\xED\xA0\x80"}})); },
                    {"C8 warning chunk 5"}});
    rows.push_back({"C8 past U+10FFFF", [] { return plus("RDes", rdes({{"Pict", 1, "\xF4\x90\x80\x80"}})); },
                    {"C8 warning chunk 5"}});
    rows.push_back({"C8 a character cut at the text's end", [] { return plus("RDes", rdes({{"Pict", 1, "a\xC3"}})); },
                    {"C8 warning chunk 5"}});
    // C9 to C15: scaling.
    rows.push_back({"C9 a scaling chunk of 23 bytes", [] { return plus("Reso", Bytes(23, 1)); }, {"C9 error chunk 5"}});
    rows.push_back({"C9 a scaling chunk of 25 bytes", [] {
                        return plus("Reso", bbt::cat({bbt::reso({600, 400, 0, 0, 0, 0}), Bytes{0}}));
                    }, {"C9 error chunk 5"}});
    rows.push_back({"C9 an entry of 27 bytes", [] {
                        return plus("Reso", bbt::cat({bbt::reso({600, 400, 0, 0, 0, 0}), Bytes(27, 0)}));
                    }, {"C9 error chunk 5"}});
    rows.push_back({"C9 an entry and 4 bytes more", [] {
                        return plus("Reso", bbt::cat({bbt::reso({600, 400, 0, 0, 0, 0}, {{1, 1, 1, 0, 0, 0, 0}}), Bytes(4, 0)}));
                    }, {"C9 error chunk 5"}});
    rows.push_back({"C10 a window of zero width", [] { return plus("Reso", bbt::reso({0, 400, 0, 0, 0, 0})); },
                    {"C10 error chunk 5"}});
    rows.push_back({"C10 a window of zero height", [] { return plus("Reso", bbt::reso({600, 0, 0, 0, 0, 0})); },
                    {"C10 error chunk 5"}});
    // Limits are inclusive: being equal to the minimum and to the maximum is allowed. The four
    // rows after it move one limit by one.
    rows.push_back({"C11 the window equal to all four limits", [] {
                        return plus("Reso", bbt::reso({600, 400, 600, 400, 600, 400}));
                    }, {}});
    rows.push_back({"C11 the width one under its minimum", [] { return plus("Reso", bbt::reso({600, 400, 601, 0, 0, 0})); },
                    {"C11 error chunk 5"}});
    rows.push_back({"C11 the height one under its minimum", [] { return plus("Reso", bbt::reso({600, 400, 0, 401, 0, 0})); },
                    {"C11 error chunk 5"}});
    rows.push_back({"C11 the width one over its maximum", [] { return plus("Reso", bbt::reso({600, 400, 0, 0, 599, 0})); },
                    {"C11 error chunk 5"}});
    rows.push_back({"C11 the height one over its maximum", [] { return plus("Reso", bbt::reso({600, 400, 0, 0, 0, 399})); },
                    {"C11 error chunk 5"}});
    rows.push_back({"C12 a minimum of 0/1", [] { return plus("Reso", bbt::reso({600, 400, 0, 0, 0, 0}, {{1, 1, 1, 0, 1, 0, 0}})); },
                    {"C12 error chunk 5"}});
    rows.push_back({"C12 a maximum of 1/0", [] { return plus("Reso", bbt::reso({600, 400, 0, 0, 0, 0}, {{1, 1, 1, 0, 0, 1, 0}})); },
                    {"C12 error chunk 5"}});
    rows.push_back({"C12 limits of 0/0: none", [] { return plus("Reso", bbt::reso({600, 400, 0, 0, 0, 0}, {{1, 1, 1, 0, 0, 0, 0}})); }, {}});
    // Zero as the upper half of the standard ratio is accepted; zero as the lower half, in the
    // next row, is a division by zero and draws the warning.
    rows.push_back({"C13 a standard ratio of 0/1: legal", [] { return plus("Reso", bbt::reso({600, 400, 0, 0, 0, 0}, {{1, 0, 1, 0, 0, 0, 0}})); }, {}});
    rows.push_back({"C13 a standard ratio of 1/0", [] { return plus("Reso", bbt::reso({600, 400, 0, 0, 0, 0}, {{1, 1, 0, 0, 0, 0, 0}})); },
                    {"C13 warning chunk 5"}});
    // 2/4 and 1/2 are the same ratio in different terms, so ratios have to be compared by value
    // and not half by half.
    rows.push_back({"C14 a minimum equal to the maximum (2/4 and 1/2)", [] {
                        return plus("Reso", bbt::reso({600, 400, 0, 0, 0, 0}, {{1, 1, 1, 2, 4, 1, 2}}));
                    }, {}});
    rows.push_back({"C14 a minimum just over the maximum (1/2 and 1/3)", [] {
                        return plus("Reso", bbt::reso({600, 400, 0, 0, 0, 0}, {{1, 1, 1, 1, 2, 1, 3}}));
                    }, {"C14 warning chunk 5"}});
    // A minimum of 0/0 means no minimum, so there is nothing for the maximum of 1/3 to be compared
    // with.
    rows.push_back({"C14 a maximum without a minimum", [] {
                        return plus("Reso", bbt::reso({600, 400, 0, 0, 0, 0}, {{1, 1, 1, 0, 0, 1, 3}}));
                    }, {}});
    rows.push_back({"C15 a picture with three entries: once", [] {
                        return plus("Reso", bbt::reso({600, 400, 0, 0, 0, 0}, {{1, 1, 1, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0}}));
                    }, {"C15 warning chunk 5"}});
    rows.push_back({"C15 two pictures with two entries each", [] {
                        return plus("Reso", bbt::reso({600, 400, 0, 0, 0, 0}, {{2, 1, 1, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0}, {2, 1, 1, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0}}));
                    }, {"C15 warning chunk 5", "C15 warning chunk 5"}});
    // C16 and C17: the adaptive palette's list.
    rows.push_back({"C16 an empty adaptive palette", [] { return plus(palette_clean(), "APal", Bytes()); }, {}});
    rows.push_back({"C16 an adaptive palette of 5 bytes", [] {
                        return plus(palette_clean(), "APal", bbt::cat({bbt::be32(1), Bytes{0}}));
                    }, {"C16 error chunk 5"}});
    rows.push_back({"C16 an adaptive palette of 6 bytes", [] {
                        return plus(palette_clean(), "APal", bbt::cat({bbt::be32(1), Bytes{0, 0}}));
                    }, {"C16 error chunk 5"}});
    // Number 3 exists in the index, but as a sound. The list is about pictures, so a number of
    // another usage does not count.
    rows.push_back({"C17 a listed sound number", [] { return plus(palette_clean(), "APal", bbt::be32(3)); },
                    {"C17 warning chunk 5"}});
    // C18 and C19: sound repeats.
    rows.push_back({"C18 repeats of 7 bytes", [] { return plus("Loop", Bytes(7, 0)); }, {"C18 error chunk 5"}});
    // Each entry is 8 bytes, a sound number and a value, so 12 bytes are one and a half entries.
    rows.push_back({"C18 repeats of 12 bytes", [] { return plus("Loop", Bytes(12, 0)); }, {"C18 error chunk 5"}});
    rows.push_back({"C19 values 0 and 1", [] { return plus("Loop", bbt::loop({{3, 0}, {3, 1}})); }, {}});
    rows.push_back({"C19 value 2", [] { return plus("Loop", bbt::loop({{3, 2}})); }, {"C19 warning chunk 5"}});
    // The value has all 32 bits set. Taken as a signed number it would be -1 and could slip under
    // a test for values over 1.
    rows.push_back({"C19 value 0xFFFFFFFF", [] { return plus("Loop", bbt::loop({{3, 0xFFFFFFFFu}})); }, {"C19 warning chunk 5"}});
    // C20: printable ASCII, one finding a chunk.
    rows.push_back({"C20 0x20 and 0x7E", [] { return plus("AUTH", bbt::text(" ~")); }, {}});
    rows.push_back({"C20 0x1F", [] { return plus("AUTH", bbt::text("a\x1F")); }, {"C20 warning chunk 5"}});
    rows.push_back({"C20 0x7F", [] { return plus("ANNO", bbt::text("a\x7F")); }, {"C20 warning chunk 5"}});
    rows.push_back({"C20 0x7F and 0x80 in one chunk: once", [] { return plus("(c) ", bbt::text("\x7F\x80")); },
                    {"C20 warning chunk 5"}});
    rows.push_back({"C20 an empty annotation", [] { return plus("ANNO", Bytes()); }, {}});
    // C21 and C22: the story name.
    rows.push_back({"C21 an empty story name", [] { return plus("SNam", Bytes()); }, {"C22 warning chunk 5"}});
    rows.push_back({"C21 a story name of 1 byte", [] { return plus("SNam", Bytes{0}); },
                    {"C21 warning chunk 5", "C22 warning chunk 5"}});
    // C23: text data with a CR.
    rows.push_back({"C23 a CR at the last byte", [] { return plus("TEXT", bbt::text("a\nb\r"), "Data", 1); },
                    {"C23 warning entry 4"}});
    rows.push_back({"C23 a CR in binary data", [] { return plus("BINA", bbt::text("a\r\n"), "Data", 1); }, {}});
    // The finding goes to the first entry. The second one is reported as sharing the chunk, and
    // the text is not judged again.
    rows.push_back({"C23 text shared by two entries: judged once", [] {
                        Clean c;
                        const int t = c.b.chunk("TEXT", bbt::text("\r"));
                        c.entries.push_back({"Data", 1, t});
                        c.entries.push_back({"Data", 2, t});
                        return c.build();
                    }, {"C23 warning entry 4", "R15 note entry 5"}});
    // C24 and C25: numbers a Z-code story does not reach.
    rows.push_back({"C24 picture 0 beside Z-code", [] { return plus("PNG ", png(), "Pict", 0); }, {"C24 note entry 4"}});
    rows.push_back({"C24 picture 0 beside Glulx", [] { return plus(glulx_clean(), "PNG ", png(), "Pict", 0); }, {}});
    rows.push_back({"C25 sound 1", [] { return plus("FORM", aiff(), "Snd ", 1); }, {"C25 warning entry 4"}});
    rows.push_back({"C25 sound 0 and sound 3 are no bleeps", [] { return plus("FORM", aiff(), "Snd ", 0); }, {}});
    rows.push_back({"C25 sound 2 beside Glulx", [] { return plus(glulx_clean(), "FORM", aiff(), "Snd ", 2); }, {}});
    // C26: the pictures beside an adaptive palette.
    rows.push_back({"C26 palette pictures of 16 and 14 entries, the first transparent", [] {
                        return plus(palette_clean(), "APal", bbt::be32(1));
                    }, {}});
    rows.push_back({"C26 a palette of 17 entries", [] {
                        Clean c = palette_clean();
                        const int p = c.b.chunk("PNG ", bbt::png_with(8, 8, 3, 17));
                        c.entries.push_back({"Pict", 4, p});
                        c.b.chunk("APal", Bytes());
                        return c.build();
                    }, {"C26 warning entry 4"}});
    // The usual collection has a truecolour PNG as entry 1 and a JPEG as entry 2. Neither has a
    // palette that could be adapted, so each gets a warning at its entry.
    rows.push_back({"C26 a truecolour picture and a JPEG", [] {
                        Clean c(zcode(3));
                        c.b.chunk("APal", Bytes());
                        return c.build();
                    }, {"C26 warning entry 1", "C26 warning entry 2"}});
    rows.push_back({"C26 a Rect beside an adaptive palette", [] {
                        Clean c = palette_clean();
                        const int r = c.b.chunk("Rect", Bytes(8, 0));
                        c.entries.push_back({"Pict", 4, r});
                        c.b.chunk("APal", Bytes());
                        return c.build();
                    }, {}});
    // In a PNG with a palette, the "tRNS" bytes are the opacities of the palette entries in order.
    // Entry 0 may be fully transparent, value 0, or fully opaque, but 128 lies between the two.
    rows.push_back({"C26 tRNS making entry 0 half transparent", [] {
                        Clean c = palette_clean();
                        const int p = c.b.chunk("PNG ", bbt::png_with(8, 8, 3, 16, Bytes{128}));
                        c.entries.push_back({"Pict", 4, p});
                        c.b.chunk("APal", Bytes());
                        return c.build();
                    }, {"C26 warning entry 4"}});
    // Entry 1 has opacity 254, one below opaque. Past entry 0 nothing less than 255 is accepted;
    // the next row shows 255 passing.
    rows.push_back({"C26 tRNS making entry 1 transparent", [] {
                        Clean c = palette_clean();
                        const int p = c.b.chunk("PNG ", bbt::png_with(8, 8, 3, 16, Bytes{0, 254}));
                        c.entries.push_back({"Pict", 4, p});
                        c.b.chunk("APal", Bytes());
                        return c.build();
                    }, {"C26 warning entry 4"}});
    rows.push_back({"C26 tRNS opaque past entry 0", [] {
                        Clean c = palette_clean();
                        const int p = c.b.chunk("PNG ", bbt::png_with(8, 8, 3, 16, Bytes{0, 255, 255}));
                        c.entries.push_back({"Pict", 4, p});
                        c.b.chunk("APal", Bytes());
                        return c.build();
                    }, {}});
    rows.push_back({"C26 the same pictures without an adaptive palette", [] { return Clean().build(); }, {}});
    return rows;
}

void expect_edges(const std::vector<Edge> &rows) {
    for (const Edge &row : rows) {
        SCOPED_TRACE(row.name);
        // The bytes are kept in a variable because places() needs them again to name the places of
        // the findings.
        const Bytes bytes = row.make();
        Checked r;
        check_bytes(bytes, row.file_name, r);
        ASSERT_EQ(r.err, BB_OK);
        // This is a comparison of lists, so order counts as well as content. The rule table above
        // compares without order.
        EXPECT_EQ(r.places(bytes), row.findings) << r.dump();
        // An empty list means that the row does not pin its messages, not that it expects none.
        if (!row.messages.empty()) {
            std::vector<std::string> messages;
            for (int32_t i = 0; r.report && i < r.report->count; i++) messages.push_back(r.report->findings[i].message);
            EXPECT_EQ(messages, row.messages);
        }
        expect_consistent(*r.report);
    }
}

TEST(CheckEdges, StructureRules) { expect_edges(structure_edges()); }
TEST(CheckEdges, SuffixRule) { expect_edges(suffix_edges()); }
TEST(CheckEdges, LayoutRules) { expect_edges(layout_edges()); }

// ---------------------------------------------------------------------------
// The tool.

std::string reading(const std::string &path) { return "Reading \"" + path + "\"...\n\n"; }

TEST(CheckTool, PrintsFindingsAndSummary) {
    bbt::TempDir dir;
    Clean c;
    // Six entries put the first chunk at 96. This entry is number 4, at 24 + 4 * 12 = 72, and the
    // next one is at 84. Start 13 is one byte into the index chunk, which begins at 12.
    c.entries.push_back(Res::at("Pict", 7, 13));
    int bad = c.b.chunk("PNG ", Bytes(30, 0));
    c.entries.push_back({"Pict", 4, bad});
    // The clean chunks end at 342 + 24 = 366 with two more entries, and the bad picture takes 38
    // bytes, so this chunk starts at 404, the number in the expected output.
    c.b.chunk("XYZW", Bytes(2, 0));
    const std::string path = dir.file("story.zblorb");
    bbt::write_file(path, c.build());
    // Exit status 1 comes from the one error. The lines follow file order, so the note about the
    // last chunk is last, and the summary uses the singular for counts of 1.
    bbt::expect_run(bbt::run_tool({"--check", path}), 1,
                    reading(path) +
                        "Check:\n"
                        "error R11: index entry 4 at 72, 'Pict' 7: start 13 lies inside chunk 0 ('RIdx' at 12), not on its header\n"
                        "warning R26: index entry 5 at 84, 'Pict' 4 (chunk 5 'PNG '): a 'PNG ' chunk that does not start with the PNG signature\n"
                        "note R6: chunk 6 'XYZW' at 404: chunk type 'XYZW' is unknown: readers skip it\n"
                        "1 error, 1 warning, 1 note\n\n");
}

TEST(CheckTool, ExitStatusFollowsErrorsOnly) {
    bbt::TempDir dir;
    const std::string clean = dir.file("clean.zblorb"), warn = dir.file("warn.zblorb");
    bbt::write_file(clean, clean_file());
    Clean c;
    c.b.chunk("PNG ", png());  // R16 warning
    bbt::write_file(warn, c.build());
    // The option may stand after the file name as well as before it. With no findings the section
    // still prints its summary line.
    bbt::expect_run(bbt::run_tool({clean, "--check"}), 0,
                    reading(clean) + "Check:\n0 errors, 0 warnings, 0 notes\n\n");
    bbt::ToolRun run = bbt::run_tool({"--check", warn});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("\n0 errors, 1 warning, 0 notes\n"), std::string::npos) << run.out;
}

// After the other sections asked for, whatever the order of the options;
// on a file the map refuses, the map's failure line and then the check.
TEST(CheckTool, ComesAfterOtherSections) {
    bbt::TempDir dir;
    const std::string path = dir.file("c.zblorb");
    bbt::write_file(path, clean_file());
    // The check is asked for first but printed last. The release number is 0 because this file has
    // no "RelN" chunk.
    bbt::ToolRun run = bbt::run_tool({"--check", "-n", path});
    EXPECT_EQ(run.out, reading(path) + "Release number: 0\n\nCheck:\n0 errors, 0 warnings, 0 notes\n\n");
    EXPECT_EQ(run.status, 0);

    Bytes broken = clean_file();
    // Nine entries would need 4 + 9 * 12 = 112 bytes and the index has 52. The map does not accept
    // such a file, while the check reads on and reports it.
    put32_at(broken, 20, 9);
    bbt::write_file(path, broken);
    run = bbt::run_tool({"-c", path, "--check"});
    EXPECT_EQ(run.out, reading(path) + "Cannot create map: bad format in Blorb file\n"
                                       "Check:\n"
                                       "error R9: chunk 0 'RIdx' at 12: length 52, but 9 entries need 112\n"
                                       "1 error, 0 warnings, 0 notes\n\n");
    EXPECT_EQ(run.status, 1);
    // A warning-only check does not hide another section's failure.
    run = bbt::run_tool({"-r", path, "--check"});
    EXPECT_EQ(run.status, 1);
}

TEST(CheckTool, OtherDashArgumentsStayLetters) {
    bbt::TempDir dir;
    const std::string path = dir.file("c.zblorb");
    bbt::write_file(path, clean_file());
    // "-check" is the letters c, h, e, c, k: e and k are unknown.
    bbt::ToolRun run = bbt::run_tool({"-check", path});
    EXPECT_EQ(run.status, 2);
    // Searching backwards from position 0 can match only at the start of the text, so this tests
    // for a prefix and leaves the rest of the usage text open.
    EXPECT_EQ(run.out.rfind("unknown option: -e\nunknown option: -k\nusage: ", 0), 0u) << run.out;
    // A long option has to match exactly: one letter more makes it a usage error with status 2,
    // not a check.
    run = bbt::run_tool({"--checks", path});
    EXPECT_EQ(run.status, 2);
}

// In the JSON document the check is a member of its own, present only with
// --check, whose findings say what the library's report says.
TEST(CheckTool, JsonFindingsAreTheLibrarysReport) {
    bbt::TempDir dir;
    Clean c;
    c.b.chunk("IFhd", bbt::ifhd(8, kSerial, 0x1234));  // the story says release 7
    c.b.chunk("XYZW", Bytes(2, 0));
    c.b.chunk("IFmd", bbt::text("<ifindex version=\"1.0\"><story><identification><ifid>BAD</ifid>"
                                "<format>zcode</format></identification><bibliographic><title>T</title>"
                                "<author>A</author></bibliographic></story></ifindex>"));
    const Bytes bytes = c.build();
    const std::string path = dir.file("j.zblorb");
    bbt::write_file(path, bytes);

    bbt::ToolRun run = bbt::run_tool({"--json", path});
    EXPECT_EQ(run.status, 0);
    // Without the option the member is absent altogether, so a reader of the document can tell
    // "not checked" from "checked and clean".
    EXPECT_FALSE(nlohmann::json::parse(run.out).contains("check"));

    run = bbt::run_tool({"--json", "--check", path});
    EXPECT_EQ(run.status, 1) << "an error among the findings";
    EXPECT_EQ(run.err, "");
    const nlohmann::json doc = nlohmann::json::parse(run.out);
    // This list is for failures of the tool's own work, such as a map that could not be built.
    // Findings of the check do not go into it, even when they are errors.
    EXPECT_EQ(doc["errors"].size(), 0u) << doc["errors"].dump();
    const nlohmann::json &check = doc["check"];

    Checked r;
    // The library gets the bare file name. Its suffix is the same as that of the path given to the
    // tool, so the suffix rule comes to the same result in both.
    check_bytes(bytes, "j.zblorb", r);
    ASSERT_EQ(r.err, BB_OK);
    ASSERT_EQ(check["findings"].size(), static_cast<size_t>(r.report->count));
    EXPECT_EQ(check["errors"], r.report->errors);
    EXPECT_EQ(check["warnings"], r.report->warnings);
    EXPECT_EQ(check["notes"], r.report->notes);
    ASSERT_EQ(r.report->count, 3) << r.dump();
    for (int32_t i = 0; i < r.report->count; i++) {
        SCOPED_TRACE(i);
        const bb_finding &f = r.report->findings[i];
        const nlohmann::json &j = check["findings"][static_cast<size_t>(i)];
        EXPECT_EQ(j["severity"], bb_severity_name(f.severity));
        EXPECT_EQ(j["rule"], f.rule);
        EXPECT_EQ(j["offset"], f.offset);
        EXPECT_EQ(j["message"], f.message);
        // A finding about the file as a whole has chunk -1 in the library. The document writes
        // null for it, not the number.
        if (f.chunk >= 0) {
            EXPECT_EQ(j["chunk"], f.chunk);
            EXPECT_EQ(j["chunk_type"], std::string(bb_id_to_string(f.chunk_type)));
        } else {
            EXPECT_TRUE(j["chunk"].is_null());
        }
        // The resource fields are compared for findings at an index entry, the one kind of place
        // where the entry number is not negative.
        if (f.entry >= 0) {
            EXPECT_EQ(j["place"], "index entry");
            EXPECT_EQ(j["entry"], f.entry);
            EXPECT_EQ(j["usage"], std::string(bb_id_to_string(f.usage)));
            EXPECT_EQ(j["number"], f.number);
        }
        // Findings inside the metadata record also carry a field name and a line. For all others
        // the two members are present but null.
        if (f.field) {
            EXPECT_EQ(j["place"], "metadata");
            EXPECT_EQ(j["field"], f.field);
            EXPECT_EQ(j["line"], f.line);
        } else {
            EXPECT_TRUE(j["field"].is_null());
            EXPECT_TRUE(j["line"].is_null());
        }
    }
    // The order is that of the chunks: the story header, the unknown chunk, the metadata record.
    // The fixed rules make sure that the loop above has compared the intended findings and not
    // just two equal reports.
    EXPECT_EQ(check["findings"][0]["rule"], "R25");
    EXPECT_EQ(check["findings"][1]["rule"], "R6");
    EXPECT_EQ(check["findings"][1]["place"], "chunk");
    EXPECT_EQ(check["findings"][2]["rule"], "M18");
}

// Alone, the check needs no map: a file the map refuses prints no map
// failure, only the check.
TEST(CheckTool, AloneItBuildsNoMap) {
    bbt::TempDir dir;
    Bytes broken = clean_file();
    // The same broken count as in the test above, where a second section was asked for and the
    // map's failure line came first. Here that line must not appear.
    put32_at(broken, 20, 9);
    const std::string path = dir.file("b.zblorb");
    bbt::write_file(path, broken);
    bbt::expect_run(bbt::run_tool({"--check", path}), 1,
                    reading(path) + "Check:\n"
                                    "error R9: chunk 0 'RIdx' at 12: length 52, but 9 entries need 112\n"
                                    "1 error, 0 warnings, 0 notes\n\n");
    // The JSON document describes the map as well, so it is built in this mode even though only
    // the check is asked for. Its failure is listed under the errors, and the check still delivers
    // its one finding.
    const nlohmann::json doc = nlohmann::json::parse(bbt::run_tool({"--check", "--json", path}).out);
    EXPECT_EQ(doc["mapped"], false);
    EXPECT_EQ(doc["errors"].size(), 1u) << "the map's failure";
    EXPECT_EQ(doc["check"]["findings"].size(), 1u);
}

} // namespace
