// The check's findings in groups: the library gives each finding the shape
// of its message (its template, the values left out); blorbinfo groups the
// findings of one rule, severity and shape into one line whose places run
// together ("'Pict' 1-40, 42"), and a group of one prints as a finding
// always printed.  The grouping on made-up reports (every kind of place,
// the runs), then the library's shapes and the tool's lines on fixtures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "check_section.h"
#include "contentwriter.h"
#include "testutil.h"

namespace {

using bbt::Bytes;
using bbt::Res;

// ---------------------------------------------------------------------------
// The grouping, on reports made here: each finding's shape from the table.

std::vector<const char *> g_shapes;
// Stands in for the library's shape lookup and has the form group_findings calls: report and index
// in, text out. The report is ignored; the answer comes from g_shapes, so that table must run
// parallel to the report's findings. An index outside it yields null, which is how a test makes
// findings without a shape.
const char *shape_from_table(const bb_check_report *, int32_t index) {
    return index >= 0 && static_cast<size_t>(index) < g_shapes.size() ? g_shapes[static_cast<size_t>(index)]
                                                                      : nullptr;
}

// One made-up finding: its rule, severity, shape, message and place.
struct Made {
    // The first four fields are filled by position in braces throughout the rows, so their order
    // matters. The rest have defaults, and a finding sets just those that make up its place.
    const char *rule;
    int32_t severity;
    const char *shape;
    const char *message;
    const char *usage = nullptr;  // a resource: usage and number
    int32_t number = 0;
    // Zero would be a valid chunk index, so -1 marks that there is none.
    int32_t chunk = -1;           // a chunk (with no resource)
    const char *field = nullptr;  // a metadata element and its line
    uint32_t line = 0;
    uint64_t offset = 0;          // otherwise an offset, or 0 for the file
};

// The message is the same whatever the number, so a group of these is expected to show the message
// and not the shape. The escapes are the UTF-8 bytes of an ellipsis, which marks a left-out value;
// a hex escape swallows any hex digits after it, so the character that follows must not be one.
Made pict(int32_t n, const char *shape = "picture \xE2\x80\xA6 is bad", const char *rule = "C26") {
    Made m{rule, BB_SEVERITY_WARNING, shape, "picture is bad"};
    m.usage = "Pict";
    m.number = n;
    return m;
}

// What a group should hold: one string in places for each subject, the indices of its findings in
// rising order, and the text that group_message picks.
struct Group {
    std::vector<std::string> places;
    std::vector<int32_t> findings;
    std::string message;
};

struct GroupRow {
    const char *name;
    std::vector<Made> findings;
    // In the order of each group's first finding, since the test compares group by group at the
    // same position.
    std::vector<Group> groups;
};

std::vector<GroupRow> group_rows() {
    std::vector<GroupRow> rows;
    // 9 and 10 are neighbours but just two, so they are written out, while 12, 13, 14 reach three
    // and become 12-14. The eleven pictures are findings 0 to 10.
    rows.push_back({"runs of three or more numbers in a row become ranges",
                    {pict(1), pict(2), pict(3), pict(4), pict(5), pict(7), pict(9), pict(10), pict(12), pict(13), pict(14)},
                    {{{"'Pict' 1-5, 7, 9, 10, 12-14"}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "picture is bad"}}});
    // The numbers 9, 3, 8, 3, 7 sort to 3, 3, 7, 8, 9; the second 3 is dropped from the text, yet
    // both findings 1 and 3 stay in the index list.
    rows.push_back({"the places are sorted and each number named once; the count keeps every finding",
                    {pict(9), pict(3), pict(8), pict(3), pict(7)},
                    {{{"'Pict' 3, 7-9"}, {0, 1, 2, 3, 4}, "picture is bad"}}});
    // All six numbers follow one another, but the run is counted from 0 on: 0, 1, 2 make 0-2, and
    // the three negatives are listed singly.
    rows.push_back({"a negative number stands alone, then the run goes on from 0",
                    {pict(-3), pict(-2), pict(-1), pict(0), pict(1), pict(2)},
                    {{{"'Pict' -3, -2, -1, 0-2"}, {0, 1, 2, 3, 4, 5}, "picture is bad"}}});
    // 2147483647 is the top of int32_t, so looking for the next number by adding one in that type
    // would overflow, which is undefined for signed integers.
    rows.push_back({"the largest numbers run without overflowing",
                    {pict(2147483645), pict(2147483646), pict(2147483647)},
                    {{{"'Pict' 2147483645-2147483647"}, {0, 1, 2}, "picture is bad"}}});
    // The shapes alternate, so a grouping that merged just neighbouring findings would give five
    // groups here instead of two.
    rows.push_back({"two shapes of one rule stay two groups, each at its first finding",
                    {pict(1, "a"), pict(2, "b"), pict(3, "a"), pict(4, "b"), pict(5, "a")},
                    {{{"'Pict' 1, 3, 5"}, {0, 2, 4}, "picture is bad"}, {{"'Pict' 2, 4"}, {1, 3}, "picture is bad"}}});
    rows.push_back({"one shape under two rules is two groups",
                    {pict(1, "a", "C26"), pict(2, "a", "R26"), pict(3, "a", "C26")},
                    {{{"'Pict' 1, 3"}, {0, 2}, "picture is bad"}, {{"'Pict' 2"}, {1}, "picture is bad"}}});
    {
        GroupRow row{"one shape under two severities is two groups", {pict(1), pict(2), pict(3)}, {}};
        // pict always makes a warning, so the middle finding is changed afterwards; its severity
        // alone then splits it from findings 0 and 2.
        row.findings[1].severity = BB_SEVERITY_NOTE;
        row.groups = {{{"'Pict' 1, 3"}, {0, 2}, "picture is bad"}, {{"'Pict' 2"}, {1}, "picture is bad"}};
        rows.push_back(row);
    }
    {
        GroupRow row{"messages that differ give the shape; equal ones give the message",
                     {pict(1, "picture \xE2\x80\xA6 is bad"), pict(2, "picture \xE2\x80\xA6 is bad")}, {}};
        // The two messages must differ while the shape stays the same, since equal messages would
        // be printed as they are and the shape would not show.
        row.findings[0].message = "picture 1 is bad";
        row.findings[1].message = "picture 2 is bad";
        row.groups = {{{"'Pict' 1, 2"}, {0, 1}, "picture \xE2\x80\xA6 is bad"}};
        rows.push_back(row);
    }
    {
        // Every kind of place, each subject where it first appears.
        const char *s = "s";
        Made snd{"R9", BB_SEVERITY_ERROR, s, "m"};
        snd.usage = "Snd ";
        snd.number = 3;
        Made p1 = snd;
        p1.usage = "Pict";
        p1.number = 1;
        // No usage is set from here on for the chunk, metadata, offset and file findings, so their
        // place comes from the other fields.
        Made ch4{"R9", BB_SEVERITY_ERROR, s, "m"};
        ch4.chunk = 4;
        Made ch5 = ch4;
        ch5.chunk = 5;
        Made md3{"R9", BB_SEVERITY_ERROR, s, "m"};
        md3.field = "bibliographic/title";
        md3.line = 3;
        Made md9 = md3;
        md9.line = 9;
        Made nolines = md3;
        nolines.field = "cover";
        nolines.line = 0;
        Made at12{"R9", BB_SEVERITY_ERROR, s, "m"};
        at12.offset = 12;
        // With no resource, no chunk, no field and offset 0, nothing narrower is left and the
        // place reads "file".
        Made file{"R9", BB_SEVERITY_ERROR, s, "m"};
        Made p2 = p1;
        p2.number = 2;
        // Later findings join the subject that already stands: ch5 at index 7 goes to "chunks 4,
        // 5", md9 at 8 to the title's lines, and p2 at 9 to 'Pict', which keeps second place
        // behind 'Snd '.
        rows.push_back({"places of several kinds: one subject per usage and element, in the order they come",
                        {snd, p1, ch4, md3, nolines, at12, file, ch5, md9, p2},
                        {{{"'Snd ' 3", "'Pict' 1, 2", "chunks 4, 5", "metadata bibliographic/title, lines 3, 9",
                           "metadata cover", "offset 12", "file"},
                          {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                          "m"}}});
    }
    {
        // Usages that print alike are one subject: the reader sees one name.
        Made a = pict(2), b = pict(1), c = pict(3);
        // Two different usages made of control characters, each printed as four question marks.
        // Numbers 2 and 1 therefore merge and sort to "1, 2" under one name.
        a.usage = "\x01\x01\x01\x01";
        b.usage = "\x02\x02\x02\x02";
        rows.push_back({"usages that print alike are one subject", {a, b, c},
                        {{{"'?\?\?\?' 1, 2", "'Pict' 3"}, {0, 1, 2}, "picture is bad"}}});
    }
    {
        Made one{"R6", BB_SEVERITY_NOTE, "x", "m"};
        one.chunk = 7;
        Made md{"M8", BB_SEVERITY_ERROR, "y", "m"};
        md.field = "bibliographic/title";
        md.line = 4;
        Made at{"R2", BB_SEVERITY_WARNING, "z", "m"};
        at.offset = 40;
        Made at2 = at;
        at2.offset = 80;
        rows.push_back({"one of a kind: chunk and line in the singular, offsets in the plural",
                        {one, md, at, at2},
                        {{{"chunk 7"}, {0}, "m"}, {{"metadata bibliographic/title, line 4"}, {1}, "m"},
                         {{"offsets 40, 80"}, {2, 3}, "m"}}});
    }
    return rows;
}

// Turns each row into a real report, groups it through the table lookup, and checks both
// directions: from a group to its findings and from a finding back to its group.
TEST(CheckGroups, GroupsByRuleSeverityAndShape) {
    for (const GroupRow &row : group_rows()) {
        SCOPED_TRACE(row.name);
        std::vector<bb_finding> findings;
        // Cleared for each row and filled in step with findings, because shape_from_table looks up
        // by the finding's index.
        g_shapes.clear();
        for (const Made &m : row.findings) {
            bb_finding f{};
            f.severity = m.severity;
            f.rule = m.rule;
            f.chunk = m.chunk;
            f.chunk_type = m.chunk >= 0 ? bbt::id("PNG ") : 0;
            f.offset = m.offset;
            // Zero would name the first index entry, so the cleared struct is not enough to say
            // there is none.
            f.entry = -1;
            // A separate flag is needed because 0 is a valid resource number, as with the 'Exec'
            // resource in the fixtures below.
            f.has_resource = m.usage ? 1 : 0;
            f.usage = m.usage ? bbt::id(m.usage) : 0;
            f.number = m.number;
            f.field = m.field;
            f.line = m.line;
            f.message = m.message;
            findings.push_back(f);
            g_shapes.push_back(m.shape);
        }
        bb_check_report report{};
        report.count = static_cast<int32_t>(findings.size());
        // Taken after the last push_back, since a growing vector moves its storage and would leave
        // this pointer dangling.
        report.findings = findings.data();
        const CheckGroups got = group_findings(report, shape_from_table);
        // Must hold before the loop indexes got.groups by the expected count. A failure here ends
        // the whole test, so the rows after it are not run.
        ASSERT_EQ(got.groups.size(), row.groups.size());
        ASSERT_EQ(got.group_of.size(), findings.size());
        for (size_t g = 0; g < row.groups.size(); g++) {
            SCOPED_TRACE(g);
            const FindingGroup &have = got.groups[g];
            EXPECT_EQ(have.places, row.groups[g].places);
            EXPECT_EQ(have.findings, row.groups[g].findings);
            EXPECT_EQ(have.first, row.groups[g].findings.front());
            EXPECT_STREQ(have.shape, g_shapes[static_cast<size_t>(have.first)]);
            EXPECT_EQ(group_message(report, have), row.groups[g].message);
            // group_of is the inverse of the groups' index lists: for each finding it holds the
            // position of its group.
            for (int32_t i : have.findings) EXPECT_EQ(got.group_of[static_cast<size_t>(i)], static_cast<int32_t>(g));
        }
    }
}

// A report whose shapes are missing (a finding without one) groups by the
// message itself.
TEST(CheckGroups, WithoutAShapeTheMessageIsTheShape) {
    bb_finding f[3] = {};
    const char *messages[3] = {"one", "two", "one"};
    for (int i = 0; i < 3; i++) {
        f[i].severity = BB_SEVERITY_NOTE;
        f[i].rule = "R6";
        // The cleared struct has no resource, so the chunk is the place; findings 0 and 2 sit in
        // chunks 1 and 3.
        f[i].chunk = i + 1;
        f[i].entry = -1;
        f[i].message = messages[i];
    }
    bb_check_report report{};
    report.count = 3;
    report.findings = f;
    // An empty table makes the lookup return null for each of the three findings, whatever an
    // earlier test left in it.
    g_shapes.clear();
    const CheckGroups got = group_findings(report, shape_from_table);
    ASSERT_EQ(got.groups.size(), 2u);
    EXPECT_EQ(got.groups[0].findings, (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(got.groups[0].places, (std::vector<std::string>{"chunks 1, 3"}));
    EXPECT_STREQ(group_message(report, got.groups[0]), "one");
}

// ---------------------------------------------------------------------------
// The library's shapes and the tool's lines on fixtures.

const char kSerial[6] = {'2', '6', '1', '2', '2', '4'};

// A minimal version 3 story header. Release 7 in byte 3 and the serial at 0x12 form the identifier
// ZCODE-7-261224 that the metadata fixtures carry, so a change here must be made there too.
Bytes zcode3() {
    Bytes s(128, 0);
    s[0] = 3;
    s[3] = 7;
    for (int i = 0; i < 6; i++) s[0x12 + static_cast<size_t>(i)] = static_cast<uint8_t>(kSerial[i]);
    return s;
}

// A JPEG whose first segment is APP1 (Exif), not JFIF's APP0.
Bytes exif_jpeg() { return bbt::cat({Bytes{0xFF, 0xD8, 0xFF, 0xE1}, Bytes(20, 0)}); }

// A story beside an adaptive palette with many pictures that break one
// rule the same way: truecolour PNGs numbered 1-40, 42 and 45-50 (every
// seventh one with alpha, so their messages differ in the colour type),
// Exif JPEGs numbered 60-69 (a note of one rule, and a second shape of C26).
Bytes many_pictures() {
    bbt::Blorb b;
    std::vector<Res> entries{{"Exec", 0, b.chunk("ZCOD", zcode3())}};
    std::vector<int32_t> numbers;
    for (int32_t n = 1; n <= 40; n++) numbers.push_back(n);
    numbers.push_back(42);
    for (int32_t n = 45; n <= 50; n++) numbers.push_back(n);
    // This gives 40 + 1 + 6 = 47 PNGs. Numbers 7, 14, 21, 28, 35, 42 and 49 are of type 6, so
    // their messages differ from the others while the shape is shared.
    for (int32_t n : numbers)
        entries.push_back({"Pict", n, b.chunk("PNG ", bbt::png(4, 4, 8, n % 7 ? 2 : 6))});
    // Each of these ten draws two findings, an R26 note and a C26 warning.
    for (int32_t n = 60; n < 70; n++) entries.push_back({"Pict", n, b.chunk("JPEG", exif_jpeg())});
    b.chunk("APal", bbt::be32(1));
    // The index needs the chunk numbers that the chunk calls returned, so it comes once all
    // entries are gathered.
    b.index(entries);
    return b.build();
}

// Runs the check on a file and leaves error and report in the caller's object. It returns that
// object on BB_OK and null otherwise, so callers can assert on the result before they touch the
// report.
bbt::Checked *check_file(const std::string &path, bbt::Checked &out) {
    FILE *fp = std::fopen(path.c_str(), "rb");
    // ASSERT_NE works just in functions that return void, so the failure is recorded here and the
    // return follows by hand.
    EXPECT_NE(fp, nullptr);
    if (!fp) return nullptr;
    out.err = bb_check_collection(fp, nullptr, &out.report);
    std::fclose(fp);
    return out.err == BB_OK ? &out : nullptr;
}

TEST(CheckGroups, TheLibraryGivesEachFindingItsTemplatesShape) {
    bbt::TempDir dir;
    const std::string path = dir.file("many.zblorb");
    bbt::write_file(path, many_pictures());
    bbt::Checked r;
    ASSERT_NE(check_file(path, r), nullptr);
    // 47 colour type warnings, 10 chunk type warnings and 10 notes.
    ASSERT_EQ(r.report->count, 67) << r.dump();
    const std::string colour = "picture \xE2\x80\xA6 is of colour type \xE2\x80\xA6, not a palette image, beside an adaptive palette";
    const std::string type = "picture \xE2\x80\xA6 is a '\xE2\x80\xA6' chunk: beside an adaptive palette each picture is PNG or 'Rect'";
    int colours = 0, types = 0, jfif = 0;
    for (int32_t i = 0; i < r.report->count; i++) {
        SCOPED_TRACE(i);
        const bb_finding &f = r.report->findings[i];
        const char *shape = bb_finding_shape(r.report, i);
        ASSERT_NE(shape, nullptr);
        // Both sides are char pointers, so this compares addresses and not text: a second call
        // must hand back the very same string.
        EXPECT_EQ(bb_finding_shape(r.report, i), shape) << "the same text each time";
        if (std::strcmp(f.rule, "R26") == 0) {
            // A message without values is its own shape.
            EXPECT_STREQ(shape, f.message);
            jfif++;
        } else if (shape == colour) {
            EXPECT_EQ(std::string(f.message),
                      "picture " + std::to_string(f.number) + " is of colour type " + (f.number % 7 ? "2" : "6") +
                          ", not a palette image, beside an adaptive palette");
            colours++;
        } else {
            // Whatever is neither R26 nor the colour shape must be the chunk type shape; a string
            // on one side makes this a comparison of text.
            EXPECT_EQ(shape, type);
            types++;
        }
    }
    EXPECT_EQ(colours, 47);
    EXPECT_EQ(types, 10);
    EXPECT_EQ(jfif, 10);
    // An index below the range, one just past its end and a missing report each give null.
    EXPECT_EQ(bb_finding_shape(r.report, -1), nullptr);
    EXPECT_EQ(bb_finding_shape(r.report, r.report->count), nullptr);
    EXPECT_EQ(bb_finding_shape(nullptr, 0), nullptr);
}

// Values side by side become one gap; a per cent sign stays one.
TEST(CheckGroups, ShapesOfMessagesWithRunsOfValues) {
    bbt::Blorb b;
    const int exec = b.chunk("ZCOD", zcode3());
    b.index({{"Exec", 0, exec}});
    // The cover format's message fills three values in a row:
    // "the cover format is %s%.20s%s, not jpg or png".
    b.chunk("Fspc", bbt::be32(1));
    b.chunk("IFmd", bbt::text("<ifindex version=\"1.0\"><story><identification>"
                              "<ifid>ZCODE-7-261224</ifid><format>zcode</format></identification>"
                              "<bibliographic><title>T</title><author>A</author></bibliographic>"
                              "<zcode><coverpicture>1</coverpicture></zcode>"
                              "<cover><format>gif</format><height>1</height><width>1</width></cover>"
                              "</story></ifindex>"));
    bbt::TempDir dir;
    const std::string path = dir.file("cover.zblorb");
    bbt::write_file(path, b.build());
    bbt::Checked r;
    ASSERT_NE(check_file(path, r), nullptr);
    // Without this flag the test would pass with nothing checked if the finding were absent,
    // because the loop would skip everything.
    bool seen = false;
    for (int32_t i = 0; i < r.report->count; i++) {
        // The file may draw other findings, so the one wanted is picked by rule and by the 19
        // characters its message begins with.
        if (std::strcmp(r.report->findings[i].rule, "M11") != 0 ||
            std::strncmp(r.report->findings[i].message, "the cover format is", 19) != 0)
            continue;
        seen = true;
        EXPECT_STREQ(r.report->findings[i].message, "the cover format is \"gif\", not jpg or png");
        // The opening quote, gif and the closing quote are three values with no text between them,
        // so three gaps shrink to one ellipsis.
        EXPECT_STREQ(bb_finding_shape(r.report, i), "the cover format is \xE2\x80\xA6, not jpg or png");
    }
    EXPECT_TRUE(seen) << r.dump();
}

// The text the tool prints ahead of the Check section; the test compares the whole output, so it
// has to match to the last newline.
std::string reading(const std::string &path) { return "Reading \"" + path + "\"...\n\n"; }

// A record with two elements spaced badly, the same finding twice.
Bytes two_badly_spaced() {
    bbt::Blorb b;
    const int exec = b.chunk("ZCOD", zcode3());
    b.index({{"Exec", 0, exec}});
    b.chunk("IFmd", bbt::text("<ifindex version=\"1.0\"><story><identification>"
                              "<ifid>ZCODE-7-261224</ifid><format>zcode</format></identification>\n"
                              "<bibliographic><title>A  title</title>\n"
                              "<author>An  author</author></bibliographic>"
                              "</story></ifindex>"));
    return b.build();
}

// Each fixture's Check section, line for line.
struct TextRow {
    const char *name;
    // A plain function pointer, so a row can name a fixture function or give a lambda, as long as
    // it captures nothing.
    Bytes (*make)();
    std::string check;
    // The tool's exit status: 1 for the row with errors, 0 where there are just warnings and
    // notes.
    int status;
};

TEST(CheckGroups, TheToolPrintsOneLineAGroup) {
    const std::string spacing =
        "whitespace other than single spaces between words (a line break, a tab, a run, or a space at an end)";
    // The totals count findings, not lines: three lines in the first row stand for 47 + 10
    // warnings and 10 notes. The two C26 lines are parted by R26 because groups come in the order
    // of their first finding.
    const TextRow rows[] = {
        {"many pictures of one rule: one line each shape, at its first finding", many_pictures,
         "Check:\n"
         "warning C26: 'Pict' 1-40, 42, 45-50 (47 findings): picture \xE2\x80\xA6 is of colour type \xE2\x80\xA6, "
         "not a palette image, beside an adaptive palette\n"
         "note R26: 'Pict' 60-69 (10 findings): a JPEG without the JFIF header (Exif or plain)\n"
         "warning C26: 'Pict' 60-69 (10 findings): picture \xE2\x80\xA6 is a '\xE2\x80\xA6' chunk: beside an "
         "adaptive palette each picture is PNG or 'Rect'\n"
         "0 errors, 57 warnings, 10 notes\n\n",
         0},
        {"metadata elements: one place each, with its line", two_badly_spaced,
         "Check:\n"
         "error M8: metadata bibliographic/title, line 2; metadata bibliographic/author, line 3 (2 findings): " +
             spacing +
             "\n"
             "2 errors, 0 warnings, 0 notes\n\n",
         1},
        {"two shapes of one rule, one finding each: the lines as they always were",
         [] {
             // Each shape occurs once here, so no line has a count, and the place is given in full
             // with index entry, offset and chunk. Entries are 12 bytes long and the first starts
             // at 24, which puts entries 1 and 2 at 36 and 48.
             bbt::Blorb b;
             std::vector<Res> entries{{"Exec", 0, b.chunk("ZCOD", zcode3())}};
             entries.push_back({"Pict", 1, b.chunk("PNG ", bbt::png(4, 4, 8, 2))});
             // Not exif_jpeg, which would add an R26 note and spoil the expected "0 notes".
             entries.push_back({"Pict", 2, b.chunk("JPEG", bbt::jpeg(4, 4))});
             // An empty palette list still brings the warnings, so it is the chunk's presence that
             // matters to the rule.
             b.chunk("APal", Bytes());
             b.index(entries);
             return b.build();
         },
         "Check:\n"
         "warning C26: index entry 1 at 36, 'Pict' 1 (chunk 2 'PNG '): picture 1 is of colour type 2, not a "
         "palette image, beside an adaptive palette\n"
         "warning C26: index entry 2 at 48, 'Pict' 2 (chunk 3 'JPEG'): picture 2 is a 'JPEG' chunk: beside an "
         "adaptive palette each picture is PNG or 'Rect'\n"
         "0 errors, 2 warnings, 0 notes\n\n",
         0},
    };
    for (const TextRow &row : rows) {
        SCOPED_TRACE(row.name);
        bbt::TempDir dir;
        const std::string path = dir.file("f.zblorb");
        bbt::write_file(path, row.make());
        const bbt::ToolRun run = bbt::run_tool({"--check", path});
        // Compares all of the output, so an extra or missing line anywhere fails the row.
        EXPECT_EQ(run.out, reading(path) + row.check);
        EXPECT_EQ(run.status, row.status) << "1 exactly when an error was found";
    }
}

} // namespace
