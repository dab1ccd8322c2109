// The metadata record ("IFmd"): the text rules on small records, every way
// a record is refused (failing only bb_get_metadata), the cache, the
// allocation and read failures, and the real collections beside the
// project, each compared with a reading of the same bytes by Python's
// xml.etree (the test's own means, not the library).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "internal.h"
#include "testhooks.h"
#include "testutil.h"

using bbt::Bytes;

namespace {

// The namespace that record() declares as the default one. The prefixed cases and the Python
// reader spell out the same address, so a change here has to be made there too.
const char kNs[] = "http://babel.ifarchive.org/protocol/iFiction/";

std::string record(const std::string &stories, const std::string &root_attrs = " version=\"1.0\"") {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ifindex") + root_attrs +
           " xmlns=\"" + kNs + "\">\n" + stories + "</ifindex>\n";
}

// Ends with a newline, so several stories can be joined one after the other, each starting on a
// line of its own.
std::string story(const std::string &body) { return "<story>" + body + "</story>\n"; }

// A collection with a Z-code story and, when xml is given, an "IFmd".
Bytes collection(const std::string *xml, const Bytes &exec = Bytes(64, 0)) {
    // Only the executable is entered in the resource index. The record chunk has no entry there,
    // so the library has to find it by its chunk type.
    bbt::Blorb b;
    int e = b.chunk("ZCOD", exec);
    b.index({{"Exec", 0, e}});
    if (xml) b.chunk("IFmd", bbt::text(*xml));
    return b.build();
}

// The address of xml is used only until the bytes are built, so a temporary string may be passed.
Bytes with_record(const std::string &xml) { return collection(&xml); }

using Opened = bbt::MappedFile;

// Turns NULL into a visible word, so that comparisons can tell an absent text from an empty one
// and a failure prints either without reading through a null pointer.
std::string str(const char *s) { return s ? s : "(null)"; }

// With n equal to 0 the array is not touched, so the null list that goes with a zero count can be
// passed as it is.
std::vector<std::string> list(const char *const *items, int32_t n) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < n; i++) out.push_back(items[i]);
    return out;
}

// Uses EXPECT and a null result because gtest's ASSERT macros need a function returning void;
// callers therefore check the result with ASSERT_NE. The record belongs to the map in o and goes
// when that map is destroyed.
const bb_metadata *parsed(Opened &o) {
    const bb_metadata *md = nullptr;
    EXPECT_NE(o.map, nullptr);
    if (!o.map) return nullptr;
    EXPECT_EQ(bb_get_metadata(o.map, &md), BB_OK);
    return md;
}

// The field of a path in a story, or NULL.
const bb_metadata_field *field(const bb_metadata *md, const std::string &path, int32_t story = 0,
                               int nth = 0) {
    // The && chain lowers nth only where story and path both match, so nth counts matches, not
    // fields. With nth = 1 the first match compares 1 to 0, leaves 0 behind and is passed over;
    // the second match is returned.
    for (int32_t i = 0; i < md->field_count; i++)
        if (md->fields[i].story == story && md->fields[i].path == path && nth-- == 0) return &md->fields[i];
    return nullptr;
}

// --- Text rules ----------------------------------------------------------

struct TextCase {
    // Becomes the suffix of the test's name through the generator below, so it has to be unique in
    // its table and made of letters and digits.
    const char *name;
    std::string element;  // the <title> as written, inside <bibliographic>
    const char *text;     // the title's text, or nullptr for NULL
    // The bytes between the start and end tag exactly as written: entities, comments, CDATA marks
    // and line ends stay undecoded.
    const char *raw;
};

// Without this gtest prints a parameter of an unknown type as its raw bytes, which here would
// include pointer values.
void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

class TitleText : public testing::TestWithParam<TextCase> {};

TEST_P(TitleText, DecodesAndNormalises) {
    const TextCase &c = GetParam();
    // Puts the element straight into a bibliographic block, since the path bibliographic/title is
    // what feeds the typed title.
    Opened o(with_record(record(story("<bibliographic>" + c.element + "</bibliographic>"))));
    const bb_metadata *md = parsed(o);
    ASSERT_NE(md, nullptr);
    const bb_metadata_field *f = field(md, "bibliographic/title");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(str(f->text), str(c.text));
    // The typed member has to agree with the generic field, also when both are NULL because the
    // title holds another element.
    EXPECT_EQ(str(md->title), str(c.text));
    EXPECT_EQ(str(f->raw), c.raw);
}

// Text decoding comes before whitespace folding: two newlines written as &#10; still become one
// blank. Only blank, tab, CR and LF fold, so the no-break space C2 A0 stays even at the ends.
// U+263A is E2 98 BA in UTF-8. The literals are split before an "A" because a hex escape would
// otherwise swallow it as another digit.
const TextCase kTextCases[] = {
    {"Plain", "<title>Adventure</title>", "Adventure", "Adventure"},
    {"Entities", "<title>Tom &amp; Jerry &lt;3 &gt; &quot;q&quot; &apos;a&apos; &#x263A;&#65;</title>",
     "Tom & Jerry <3 > \"q\" 'a' \xE2\x98\xBA" "A",
     "Tom &amp; Jerry &lt;3 &gt; &quot;q&quot; &apos;a&apos; &#x263A;&#65;"},
    {"WhitespaceRuns", "<title>\n\t  A   \t B\r\n  C  </title>", "A B C", "\n\t  A   \t B\r\n  C  "},
    {"NoBreakSpaceIsNoWhitespace", "<title>\xC2\xA0" "A\xC2\xA0</title>", "\xC2\xA0" "A\xC2\xA0",
     "\xC2\xA0" "A\xC2\xA0"},
    {"EscapedNewlineCollapses", "<title>A&#10;&#10;B</title>", "A B", "A&#10;&#10;B"},
    {"Empty", "<title></title>", "", ""},
    {"EmptyTag", "<title/>", "", ""},
    {"OnlyBlanks", "<title>   \n </title>", "", "   \n "},
    {"Cdata", "<title><![CDATA[a <b> & c]]></title>", "a <b> & c", "<![CDATA[a <b> & c]]>"},
    {"CommentDropped", "<title>A<!-- note -->B</title>", "AB", "A<!-- note -->B"},
    {"HoldsElement", "<title>A <i>b</i></title>", nullptr, "A <i>b</i>"},
    {"HoldsForeignElement", "<title xmlns:x=\"urn:x\">A <x:b>c</x:b></title>", nullptr,
     "A <x:b>c</x:b>"},
    {"BreakJoinsLines", "<title>A<br/>B</title>", "A\nB", "A<br/>B"},
    {"AttributesIgnored", "<title lang=\"en\">A</title>", "A", "A"},
    {"PrefixedOwnNamespace",
     "<i:title xmlns:i=\"http://babel.ifarchive.org/protocol/iFiction/\">A</i:title>", "A", "A"},
};

// Names each test after its row, so a failure shows the case and not an index that shifts when
// rows are added.
INSTANTIATE_TEST_SUITE_P(Cases, TitleText, testing::ValuesIn(kTextCases),
                         [](const testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

// The paragraphs and the joined text are given apart, because a missing list does not tell whether
// the text is empty or NULL.
struct DescriptionCase {
    const char *name;
    const char *element;
    std::vector<std::string> paragraphs;
    // An empty string means the description holds nothing but breaks or blanks. NULL means it
    // holds an element other than a break, which also leaves the paragraph list empty.
    const char *text;
};

void PrintTo(const DescriptionCase &c, std::ostream *os) { *os << c.name; }

class DescriptionText : public testing::TestWithParam<DescriptionCase> {};

// Checks the same description twice, as the typed list and as the field's single text. The last
// loop can search for the bare letters "br" because no other element name in these records
// contains them.
TEST_P(DescriptionText, SplitsAtBreaks) {
    const DescriptionCase &c = GetParam();
    Opened o(with_record(record(story(std::string("<bibliographic>") + c.element + "</bibliographic>"))));
    const bb_metadata *md = parsed(o);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(list(md->description, md->description_count), c.paragraphs);
    // An empty list has to come as a null pointer and not as an array of length 0, whether the
    // text is "" or NULL.
    EXPECT_EQ(md->description == nullptr, c.paragraphs.empty());
    const bb_metadata_field *f = field(md, "bibliographic/description");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(str(f->text), str(c.text));
    // No <br/> is a field of its own.
    for (int32_t i = 0; i < md->field_count; i++)
        EXPECT_EQ(std::string(md->fields[i].path).find("br"), std::string::npos) << md->fields[i].path;
}

// A break ends a paragraph, each piece is folded and trimmed on its own, and empty pieces are
// dropped, so two breaks in a row act like one. Text inside a break belongs to the paragraph after
// it: A<br>B</br>C gives "A" and "BC". An element inside the break counts like one beside it and
// leaves no list.
const DescriptionCase kDescriptionCases[] = {
    {"One", "<description> Just  one. </description>", {"Just one."}, "Just one."},
    {"Three", "<description>One.<br/>Two,\n  still two.<br />Three.</description>",
     {"One.", "Two, still two.", "Three."}, "One.\nTwo, still two.\nThree."},
    {"BlankAroundBreaks", "<description>One. <br/> Two.</description>", {"One.", "Two."}, "One.\nTwo."},
    {"DoubleBreaksMakeNoEmptyParagraph", "<description>One.<br/><br/>Two.</description>",
     {"One.", "Two."}, "One.\nTwo."},
    {"LeadingAndTrailingBreaks", "<description><br/>One.<br/> <br/></description>", {"One."}, "One."},
    {"OnlyBreaks", "<description><br/><br/></description>", {}, ""},
    {"Empty", "<description/>", {}, ""},
    {"EntitiesInParagraphs", "<description>A &amp; B<br/>&lt;C&gt;</description>", {"A & B", "<C>"},
     "A & B\n<C>"},
    {"BreakWithTextInside", "<description>A<br>B</br>C</description>", {"A", "BC"}, "A\nBC"},
    {"OtherElementMakesNoList", "<description>A<br/><b>B</b></description>", {}, nullptr},
    {"ElementInsideBreakMakesNoList", "<description>A<br><b>B</b></br></description>", {}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, DescriptionText, testing::ValuesIn(kDescriptionCases),
                         [](const testing::TestParamInfo<DescriptionCase> &info) {
                             return std::string(info.param.name);
                         });

// --- Whole records -------------------------------------------------------

const char kFullStory[] =
    "<story>\n"
    "  <identification>\n"
    "    <ifid>1111AAAA-2222-3333-4444-555566667777</ifid>\n"
    "    <ifid>zcode-1-000000</ifid>\n"
    "    <format>zcode</format>\n"
    "  </identification>\n"
    "  <bibliographic>\n"
    "    <title>The Title</title>\n"
    "    <author>A. Writer and B. Writer</author>\n"
    "    <headline>An Interactive Test</headline>\n"
    "    <firstpublished>2026-01-01</firstpublished>\n"
    "    <genre>Fiction</genre>\n"
    "    <group>Tests</group>\n"
    "    <series>Fixtures</series>\n"
    "    <seriesnumber>3</seriesnumber>\n"
    "    <language>en-GB</language>\n"
    "    <forgiveness>Merciful</forgiveness>\n"
    "    <description>First.<br/>Second.</description>\n"
    "  </bibliographic>\n"
    "  <cover>\n"
    "    <format>png</format>\n"
    "    <height>960</height>\n"
    "    <width>640</width>\n"
    "    <description>A door</description>\n"
    "  </cover>\n"
    "  <zcode><coverpicture>1</coverpicture></zcode>\n"
    "</story>\n";

// The cover in the story has its own format and description, so this also shows that typed members
// are filled by the full path: format is "zcode" while cover_format is "png".
TEST(Metadata, TypedFieldsOfAFullStory) {
    Opened o(with_record(record(kFullStory)));
    const bb_metadata *md = parsed(o);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(str(md->version), "1.0");
    EXPECT_EQ(md->story_count, 1);
    // Both IFIDs are kept in document order; unlike the other identification and bibliographic
    // members, a repeated ifid adds an entry.
    EXPECT_EQ(list(md->ifids, md->ifid_count),
              (std::vector<std::string>{"1111AAAA-2222-3333-4444-555566667777", "zcode-1-000000"}));
    EXPECT_EQ(str(md->format), "zcode");
    EXPECT_EQ(str(md->title), "The Title");
    EXPECT_EQ(str(md->author), "A. Writer and B. Writer");
    EXPECT_EQ(str(md->headline), "An Interactive Test");
    EXPECT_EQ(str(md->first_published), "2026-01-01");
    EXPECT_EQ(str(md->genre), "Fiction");
    EXPECT_EQ(str(md->group), "Tests");
    EXPECT_EQ(str(md->series), "Fixtures");
    EXPECT_EQ(str(md->series_number), "3");
    EXPECT_EQ(str(md->language), "en-GB");
    EXPECT_EQ(str(md->forgiveness), "Merciful");
    EXPECT_EQ(list(md->description, md->description_count), (std::vector<std::string>{"First.", "Second."}));
    EXPECT_EQ(md->has_cover, 1);
    EXPECT_EQ(str(md->cover_format), "png");
    // The sizes are texts, not numbers. The story writes height before width, so a mix-up by
    // position would show here.
    EXPECT_EQ(str(md->cover_width), "640");
    EXPECT_EQ(str(md->cover_height), "960");
    EXPECT_EQ(str(md->cover_description), "A door");
}

// Pins the generic list: an element comes before its children, siblings follow document order, and
// a container has NULL text because it holds other elements.
TEST(Metadata, FieldsInDocumentOrderWithPathsLinesAndRaw) {
    Opened o(with_record(record(kFullStory)));
    const bb_metadata *md = parsed(o);
    ASSERT_NE(md, nullptr);
    struct Want {
        const char *path;
        const char *text;
        uint32_t line;
    };
    // Line 1 is the declaration, line 2 <ifindex>, line 3 <story>.
    const Want want[] = {
        {"identification", nullptr, 4},
        {"identification/ifid", "1111AAAA-2222-3333-4444-555566667777", 5},
        {"identification/ifid", "zcode-1-000000", 6},
        {"identification/format", "zcode", 7},
        {"bibliographic", nullptr, 9},
        {"bibliographic/title", "The Title", 10},
        {"bibliographic/author", "A. Writer and B. Writer", 11},
        {"bibliographic/headline", "An Interactive Test", 12},
        {"bibliographic/firstpublished", "2026-01-01", 13},
        {"bibliographic/genre", "Fiction", 14},
        {"bibliographic/group", "Tests", 15},
        {"bibliographic/series", "Fixtures", 16},
        {"bibliographic/seriesnumber", "3", 17},
        {"bibliographic/language", "en-GB", 18},
        {"bibliographic/forgiveness", "Merciful", 19},
        {"bibliographic/description", "First.\nSecond.", 20},
        {"cover", nullptr, 22},
        {"cover/format", "png", 23},
        {"cover/height", "960", 24},
        {"cover/width", "640", 25},
        {"cover/description", "A door", 26},
        {"zcode", nullptr, 28},
        {"zcode/coverpicture", "1", 28},
    };
    // This has to be an ASSERT: the loop below indexes want by the library's count and would run
    // past the array if the counts differed.
    ASSERT_EQ(md->field_count, static_cast<int32_t>(sizeof want / sizeof want[0]));
    for (int32_t i = 0; i < md->field_count; i++) {
        SCOPED_TRACE(want[i].path);
        EXPECT_EQ(md->fields[i].story, 0);
        EXPECT_EQ(str(md->fields[i].path), want[i].path);
        EXPECT_EQ(str(md->fields[i].text), str(want[i].text));
        // The line is that of the start tag, counted from 1. The zcode element and its child stand
        // on one line, so both give 28.
        EXPECT_EQ(md->fields[i].line, want[i].line);
    }
    // A container's raw content runs from just after its start tag to just before its end tag, so
    // the newline and indentation at both ends are part of it.
    EXPECT_EQ(str(md->fields[0].raw),
              "\n    <ifid>1111AAAA-2222-3333-4444-555566667777</ifid>\n    <ifid>zcode-1-000000</ifid>\n"
              "    <format>zcode</format>\n  ");
    // Entry 15 is the description. Its raw form keeps the break that its text shows as a newline.
    EXPECT_EQ(str(md->fields[15].raw), "First.<br/>Second.");
    EXPECT_EQ(str(md->fields[21].raw), "<coverpicture>1</coverpicture>");
}

// Typed members come from story 0 alone, while the field list covers both stories and tells them
// apart by the story number.
TEST(Metadata, SeveralStoriesGiveTheFirstStorysFieldsAndEveryStorysElements) {
    const std::string xml = record(
        story("<identification><ifid>FIRST-STORY</ifid><format>glulx</format></identification>"
              "<bibliographic><title>One</title></bibliographic>") +
        story("<identification><ifid>SECOND-STORY</ifid></identification>"
              "<bibliographic><title>Two</title><author>Only here</author></bibliographic><cover/>"));
    Opened o(with_record(xml));
    const bb_metadata *md = parsed(o);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->story_count, 2);
    EXPECT_EQ(list(md->ifids, md->ifid_count), std::vector<std::string>{"FIRST-STORY"});
    EXPECT_EQ(str(md->title), "One");
    // Only the second story has an author. A value there must not fill a gap left by the first
    // story; the same goes for the cover below.
    EXPECT_EQ(md->author, nullptr);
    EXPECT_EQ(md->has_cover, 0);
    ASSERT_NE(field(md, "bibliographic/title", 1), nullptr);
    EXPECT_EQ(str(field(md, "bibliographic/title", 1)->text), "Two");
    EXPECT_EQ(str(field(md, "identification/ifid", 1)->text), "SECOND-STORY");
    ASSERT_NE(field(md, "cover", 1), nullptr);
    // A self-closing element still gives a field, and its raw content is an empty string, not
    // NULL.
    EXPECT_EQ(str(field(md, "cover", 1)->raw), "");
    // Story numbers never go down along the list.
    for (int32_t i = 1; i < md->field_count; i++) EXPECT_GE(md->fields[i].story, md->fields[i - 1].story);
}

// The first element of a path settles the typed member even when it has no usable text, so a NULL
// title is not replaced by the valid second one. The second stays reachable through the field
// list.
TEST(Metadata, TheFirstElementOfAPathGivesItsTypedField) {
    Opened o(with_record(record(story(
        "<bibliographic><title>A<b/></title><title>Second</title><author>First</author>"
        "<author>Second</author><description>One</description><description>Two</description>"
        "</bibliographic>"))));
    const bb_metadata *md = parsed(o);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->title, nullptr); // the first <title> holds an element
    EXPECT_EQ(str(md->author), "First");
    EXPECT_EQ(list(md->description, md->description_count), std::vector<std::string>{"One"});
    EXPECT_EQ(str(field(md, "bibliographic/title", 0, 1)->text), "Second");
}

// The empty second argument leaves the version off the root, so version is NULL together with the
// members the story has no element for.
TEST(Metadata, AbsentFieldsAreNull) {
    Opened o(with_record(record(story("<identification/>"), "")));
    const bb_metadata *md = parsed(o);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->version, nullptr);
    EXPECT_EQ(md->ifid_count, 0);
    EXPECT_EQ(md->ifids, nullptr);
    // Absent means NULL for these members, not an empty string, so a caller can tell a missing
    // element from an empty one.
    for (const char *s : {md->format, md->title, md->author, md->headline, md->first_published, md->genre,
                          md->group, md->series, md->series_number, md->language, md->forgiveness,
                          md->cover_format, md->cover_width, md->cover_height, md->cover_description})
        EXPECT_EQ(s, nullptr);
    EXPECT_EQ(md->description_count, 0);
    EXPECT_EQ(md->description, nullptr);
    EXPECT_EQ(md->has_cover, 0);
    ASSERT_EQ(md->field_count, 1);
    EXPECT_EQ(str(md->fields[0].path), "identification");
    // An element without content has the text "", while NULL is kept for elements that hold
    // others.
    EXPECT_EQ(str(md->fields[0].text), "");
}

// Varies what surrounds the story; the expected result is the same for the whole table and so is
// not part of the struct.
struct WrapperCase {
    const char *name;
    std::string xml;
};

void PrintTo(const WrapperCase &c, std::ostream *os) { *os << c.name; }

class RecordWrapper : public testing::TestWithParam<WrapperCase> {};

// Each of these is read as the same one-story record.
TEST_P(RecordWrapper, IsAccepted) {
    // The parameter is the complete record here, not a story to be wrapped by record().
    Opened o(with_record(GetParam().xml));
    const bb_metadata *md = parsed(o);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(str(md->title), "T");
    EXPECT_EQ(list(md->ifids, md->ifid_count), std::vector<std::string>{"ABCDEFGH"});
    EXPECT_EQ(md->story_count, 1);
}

// Has to stay above the two case tables: they build strings from it during static initialisation,
// which within one source file runs in order of definition.
const std::string kBody = "<story><identification><ifid>ABCDEFGH</ifid></identification>"
                          "<bibliographic><title>T</title></bibliographic></story>";

// The declaration written by record() is 38 characters and a newline, so substr(39) starts at the
// ifindex tag and the comment and instruction can go in front. Zero bytes are accepted only after
// the root has ended. The story inside note is not a direct child of ifindex and is not counted,
// which keeps story_count at 1.
const WrapperCase kWrapperCases[] = {
    {"Usual", record(kBody)},
    {"ByteOrderMark", "\xEF\xBB\xBF" + record(kBody)},
    {"NoNamespace", "<?xml version=\"1.0\"?><ifindex version=\"1.0\">" + kBody + "</ifindex>"},
    {"NoDeclaration", "<ifindex version=\"1.0\">" + kBody + "</ifindex>"},
    {"PrefixedNamespace",
     "<i:ifindex version=\"1.0\" xmlns:i=\"" + std::string(kNs) +
         "\"><i:story><i:identification><i:ifid>ABCDEFGH</i:ifid></i:identification>"
         "<i:bibliographic><i:title>T</i:title></i:bibliographic></i:story></i:ifindex>"},
    {"TrailingZeroBytes", record(kBody) + std::string(3, '\0')},
    {"CommentsAndProcessingInstructions",
     "<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<?tool x?>" + record(kBody).substr(39)},
    {"OtherElementsInIfindex", "<ifindex version=\"1.0\"><note><story/></note>" + kBody + "</ifindex>"},
    {"Latin1DeclarationReadAsUtf8",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><ifindex version=\"1.0\">" + kBody + "</ifindex>"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RecordWrapper, testing::ValuesIn(kWrapperCases),
                         [](const testing::TestParamInfo<WrapperCase> &info) { return std::string(info.param.name); });

// An element of another namespace is left out with everything below it: its inner title neither
// becomes a field nor fills the typed title.
TEST(Metadata, ForeignElementsAreNoFields) {
    Opened o(with_record(record(story(
        "<x:extra xmlns:x=\"urn:other\"><x:title>No</x:title></x:extra>"
        "<bibliographic><title>Yes</title></bibliographic>"))));
    const bb_metadata *md = parsed(o);
    ASSERT_NE(md, nullptr);
    // Two fields are left, the bibliographic block and its title. The ASSERT guards the two
    // indexed reads that follow.
    ASSERT_EQ(md->field_count, 2);
    EXPECT_EQ(str(md->fields[0].path), "bibliographic");
    EXPECT_EQ(str(md->fields[1].path), "bibliographic/title");
    EXPECT_EQ(str(md->title), "Yes");
}

// --- Nesting and shared paths -------------------------------------------

// <ifindex> and <story>, then elements named name nested below them until
// depth elements are open at once; the innermost holds inner.
std::string nested(size_t depth, const std::string &name = "a", const std::string &inner = "x") {
    // The end tags can be prepended or appended alike, since all the nested elements share one
    // name.
    std::string open, close;
    // Starts at 2 because ifindex and story are already open, so depth - 2 elements are added:
    // nested(64) holds 62 of them and nested(6) holds 4.
    for (size_t d = 2; d < depth; d++) {
        open += "<" + name + ">";
        close = "</" + name + ">" + close;
    }
    return record(story(open + inner + close), "");
}

// Up to 64 elements open at once are read, with every path and raw content
// in full; one more, or the 20,000 a hostile record holds, is refused before
// its cost (each element's own copy of its path and content) adds up.  So
// is a record whose bulk sits so deep that the copies would take more than
// eight times its length (and 64 KiB): its content at six levels is read.
TEST(Metadata, NestingIsReadTo64LevelsAndRefusedBeyond) {
    // The bulk sits in the innermost element, so each nested element around it carries it once
    // more in its raw content. Four elements make about 800,000 bytes, under the limit of eight
    // times a record of some 200,000; ten make about 2,000,000 and go over it.
    const std::string bulk(200000, 'x');
    {
        bb_metadata *md = nullptr;
        const std::string xml = nested(6, "a", bulk);
        ASSERT_EQ(bbi_parse_metadata(xml.data(), xml.size(), &md), BB_OK);
        ASSERT_EQ(md->field_count, 4);
        // The fourth and innermost element has the whole bulk as its raw content, uncut.
        EXPECT_EQ(str(md->fields[3].raw), bulk);
        bbi_free_metadata(md);
    }
    {
        bb_metadata *md = nullptr;
        const std::string xml = nested(64);
        ASSERT_EQ(bbi_parse_metadata(xml.data(), xml.size(), &md), BB_OK);
        // 64 levels less ifindex and story leave 62 fields, with the innermost at index 61.
        ASSERT_EQ(md->field_count, 62);
        const bb_metadata_field &inner = md->fields[61];
        std::string path = "a";
        // The path starts with one "a" and gains 61 more, one segment for each of the 62 nested
        // elements.
        for (int i = 1; i < 62; i++) path += "/a";
        EXPECT_EQ(str(inner.path), path);
        EXPECT_EQ(str(inner.raw), "x");
        EXPECT_EQ(str(inner.text), "x");
        // The parent of the innermost element shows both sides of the rule: its raw content has
        // the child's tags, and its text is NULL because it holds an element.
        EXPECT_EQ(str(md->fields[60].raw), "<a>x</a>");
        EXPECT_EQ(md->fields[60].text, nullptr);
        bbi_free_metadata(md);
    }
    struct Deep {
        const char *name;
        std::string xml;
    };
    // Built by hand because these elements need a prefix that is declared on the title around
    // them.
    std::string foreign_open, foreign_close;
    for (int d = 0; d < 20000; d++) {
        foreign_open += "<x:b>";
        foreign_close += "</x:b>";
    }
    // In the case with long names the paths alone are too much: 58 elements with names of 20,000
    // bytes need 20,000 x (1 + 2 + ... + 58), about 34 million bytes, against eight times a record
    // of 2.3 million. The last case shows that foreign elements count towards the depth although
    // they give no fields.
    const Deep deep[] = {
        {"65 levels", nested(65)},
        {"20,000 levels", nested(20000)},
        {"200 KB twelve levels down", nested(12, "a", bulk)},
        {"names of 20 KB nested 60 deep", nested(60, std::string(20000, 'n'))},
        {"20,000 foreign levels inside a field",
         record(story("<title xmlns:x=\"urn:x\">" + foreign_open + foreign_close + "</title>"), "")},
    };
    for (const Deep &c : deep) {
        SCOPED_TRACE(c.name);
        const long live = bb_test_live_blocks();
        // Only the address of marker is used. It gives md a value other than NULL, so the check
        // below proves that a refused parse sets the pointer to NULL and does not merely leave it
        // alone.
        bb_metadata marker;
        bb_metadata *md = &marker;
        EXPECT_EQ(bbi_parse_metadata(c.xml.data(), c.xml.size(), &md), BB_E_FORMAT);
        EXPECT_EQ(md, nullptr);
        // Whatever the parse had built before it met the limit has to be given back.
        EXPECT_EQ(bb_test_live_blocks(), live);
        Opened o(with_record(c.xml));
        // Any address other than NULL will do as the start value; it is not read through. The same
        // trick is used in the tests below.
        const bb_metadata *from_map = reinterpret_cast<const bb_metadata *>(&o);
        EXPECT_EQ(bb_get_metadata(o.map, &from_map), BB_E_FORMAT);
        EXPECT_EQ(from_map, nullptr);
    }
}

// The check reads the record with the same parser: a record refused for its
// nesting is a warning that it was too deep to check, not a malformed one.
TEST(Metadata, TheCheckSaysARecordIsTooDeepToCheck) {
    // One record breaks the depth limit and the other the limit on copied bytes; both have to end
    // in the same message.
    for (const std::string &xml : {nested(65), nested(12, "a", std::string(200000, 'x'))}) {
        bbt::FaultStream stream(with_record(xml));
        bbt::Checked c;
        c.err = bb_check_collection(stream.fp, nullptr, &c.report);
        // The check as a whole succeeds. A record it cannot look into is a finding in the report,
        // not an error code.
        ASSERT_EQ(c.err, BB_OK);
        int found = 0;
        for (int32_t i = 0; i < c.report->count; i++) {
            const bb_finding &f = c.report->findings[i];
            // Other rules may report on this small collection too; only findings of rule M1 are
            // judged here.
            if (std::strcmp(f.rule, "M1") != 0) continue;
            found++;
            EXPECT_EQ(f.severity, BB_SEVERITY_WARNING);
            EXPECT_STREQ(f.message,
                         "a record nested too deeply to check (more than 64 levels, or its bulk many levels down)");
        }
        // Exactly one finding, so the record is not reported a second time as malformed. The dump
        // shows the whole report when the count is wrong.
        EXPECT_EQ(found, 1) << c.dump();
    }
}

// Elements with the same path share one path text, also where their
// siblings alternate; the texts are those a copy per element would give.
TEST(Metadata, RepeatedElementsShareTheirPath) {
    // The same body is used for two stories, so sharing is checked across stories as well as among
    // siblings. In the resources block leafname and description alternate, so remembering only the
    // latest path would not be enough.
    std::string body = "<identification>";
    for (int i = 0; i < 1000; i++) body += "<ifid>ID-" + std::to_string(i) + "</ifid>";
    body += "</identification><resources>";
    for (int i = 0; i < 100; i++)
        body += "<auxiliary><leafname>f" + std::to_string(i) + "</leafname><description>d</description></auxiliary>";
    body += "</resources>";
    const std::string xml = record(story(body) + story(body));
    bb_metadata *md = nullptr;
    ASSERT_EQ(bbi_parse_metadata(xml.data(), xml.size(), &md), BB_OK);
    std::map<std::string, const char *> first_of;
    std::map<std::string, int> count_of;
    for (int32_t i = 0; i < md->field_count; i++) {
        const bb_metadata_field &f = md->fields[i];
        // emplace leaves an existing entry alone and returns it, so seen holds the pointer of the
        // first field with this path.
        const auto seen = first_of.emplace(f.path, f.path).first;
        // Compares addresses, as equal text is already given by the map key. The casts make gtest
        // print the pointers and not the strings.
        EXPECT_EQ(static_cast<const void *>(seen->second), static_cast<const void *>(f.path)) << f.path;
        count_of[f.path]++;
    }
    // Two stories times 1000 IFIDs and two times 100 auxiliary entries. The exact counts also
    // catch a field filed under a wrong path.
    const std::map<std::string, int> want = {{"identification", 2},
                                             {"identification/ifid", 2000},
                                             {"resources", 2},
                                             {"resources/auxiliary", 200},
                                             {"resources/auxiliary/leafname", 200},
                                             {"resources/auxiliary/description", 200}};
    EXPECT_EQ(count_of, want);
    // The typed list takes the first story's 1000 IFIDs only, although the field list has 2000.
    EXPECT_EQ(md->ifid_count, 1000);
    EXPECT_EQ(str(md->ifids[999]), "ID-999");
    bbi_free_metadata(md);
}

// --- Refused records -----------------------------------------------------

struct BadCase {
    // Holds whole records, since several cases break the parts that record() would supply.
    const char *name;
    std::string xml;
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class BadRecord : public testing::TestWithParam<BadCase> {};

// BB_E_FORMAT from bb_get_metadata, kept like a record: the IFID step (which
// asks first here) and every later call give it without reading again.  The
// map and every other call still work, and the IFID comes from the
// executable.
TEST_P(BadRecord, FailsOnlyItsOwnCall) {
    Bytes exec(64, 0);
    exec[3] = 7; // release 7, serial of zeros: "ZCODE-7-------"
    const std::string xml = GetParam().xml;
    // This map keeps its stream at hand, so the seeks and reads made by the calls below can be
    // counted.
    bbt::StreamMap o(collection(&xml, exec));
    ASSERT_EQ(o.code, BB_OK);
    const long live = bb_test_live_blocks();
    const char *ifid = nullptr;
    int32_t source = 0;
    // With no usable record the IFID has to come from the executable, and the bad record must not
    // turn into an error of this call.
    ASSERT_EQ(bb_get_ifid(o.map, &ifid, &source), BB_OK);
    EXPECT_EQ(str(ifid), "ZCODE-7-------");
    EXPECT_EQ(source, BB_IFID_FROM_EXECUTABLE);
    // Counted after the IFID step, which has already read and refused the record. The two calls in
    // the loop must add nothing.
    const long seeks = o.stream.seeks, reads = o.stream.reads;
    for (int call = 0; call < 2; call++) {
        // Set afresh in each round, so the kept refusal too is shown to reset the pointer.
        const bb_metadata *md = reinterpret_cast<const bb_metadata *>(&o);
        EXPECT_EQ(bb_get_metadata(o.map, &md), BB_E_FORMAT);
        EXPECT_EQ(md, nullptr);
    }
    EXPECT_EQ(o.stream.seeks, seeks);
    EXPECT_EQ(o.stream.reads, reads);
    // The cache record, the kept failure and the IFID's two blocks.
    EXPECT_LE(bb_test_live_blocks(), live + 4);

    // Loading the chunk by its type gives the refused bytes unchanged, because the refusal
    // concerns the parse and not the chunk.
    bb_load_result r;
    ASSERT_EQ(bb_load_chunk_by_type(o.map, BB_LOAD_MEMORY, &r, BB_ID_IFmd, 0), BB_OK);
    EXPECT_EQ(r.length, xml.size());
    EXPECT_EQ(std::memcmp(r.data.ptr, xml.data(), xml.size()), 0);
    ASSERT_EQ(bb_load_resource(o.map, BB_LOAD_MEMORY, &r, BB_ID_Exec, 0), BB_OK);
}

// The first rows are not well-formed or use something not accepted, such as a document type, even
// one whose entity is defined. The later ones are sound XML without a story as a direct child of
// the right root. Unclosed is cut at 120 characters, three into the story tag that starts at 117.
// ZeroByteInside passes its length, 35, because the literal would otherwise end at the zero byte.
const BadCase kBadCases[] = {
    {"Empty", ""},
    {"OnlyByteOrderMark", "\xEF\xBB\xBF"},
    {"OnlyDeclaration", "<?xml version=\"1.0\"?>"},
    {"Unclosed", record(kBody).substr(0, 120)},
    {"MismatchedTags", "<ifindex><story><title>A</bibliographic></story></ifindex>"},
    {"UnknownEntity", "<ifindex><story><title>&nbsp;</title></story></ifindex>"},
    {"BadCharacterReference", "<ifindex><story><title>&#1;</title></story></ifindex>"},
    {"InvalidUtf8", "<ifindex><story><title>caf\xE9</title></story></ifindex>"},
    {"JunkAfterRoot", record(kBody) + "<more/>"},
    {"ZeroByteInside", std::string("<ifindex><story>\0</story></ifindex>", 35)},
    {"DocumentType",
     "<!DOCTYPE ifindex [<!ENTITY e \"x\">]><ifindex><story><title>&e;</title></story></ifindex>"},
    {"OtherRoot", "<catalogue><story/></catalogue>"},
    {"RootInOtherNamespace", "<ifindex xmlns=\"urn:other\"><story/></ifindex>"},
    {"NoStory", record("")},
    {"StoryInOtherNamespace", "<ifindex xmlns:x=\"urn:x\"><x:story/></ifindex>"},
    {"StoryOnlyNested", "<ifindex><group><story/></group></ifindex>"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadRecord, testing::ValuesIn(kBadCases),
                         [](const testing::TestParamInfo<BadCase> &info) { return std::string(info.param.name); });

TEST(Metadata, MissingRecordIsNotFound) {
    // A null xml leaves the chunk out altogether. That is BB_E_NOTFOUND, distinct from the
    // BB_E_FORMAT an empty record gives.
    Opened o(collection(nullptr));
    ASSERT_NE(o.map, nullptr);
    const bb_metadata *md = reinterpret_cast<const bb_metadata *>(&o);
    EXPECT_EQ(bb_get_metadata(o.map, &md), BB_E_NOTFOUND);
    EXPECT_EQ(md, nullptr);
}

// Both records are valid, so it is the order of the chunks in the file that decides.
TEST(Metadata, TheFirstRecordIsRead) {
    bbt::Blorb b;
    b.index({});
    b.chunk("IFmd", bbt::text(record(story("<bibliographic><title>First</title></bibliographic>"))));
    b.chunk("IFmd", bbt::text(record(story("<bibliographic><title>Second</title></bibliographic>"))));
    Opened o(b.build());
    const bb_metadata *md = parsed(o);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(str(md->title), "First");
}

// Makes its own map on a counting stream, so it has to destroy that map itself at the end.
TEST(Metadata, CachedWithoutIoAndWithoutTheChunksCopy) {
    const std::string xml = record(kFullStory);
    bbt::FaultStream stream(with_record(xml));
    bb_map_record *map = nullptr;
    ASSERT_EQ(bb_create_map(stream.fp, &map), BB_OK);
    const bb_metadata *first = nullptr, *second = nullptr;
    ASSERT_EQ(bb_get_metadata(map, &first), BB_OK);
    // The parsed record is what the map keeps. The chunk's bytes must not stay behind as a loaded
    // chunk, or the record would be held twice.
    for (int32_t i = 0; i < map->chunk_count; i++) EXPECT_EQ(map->chunks[i].loaded, nullptr);
    const long seeks = stream.seeks, reads = stream.reads;
    ASSERT_EQ(bb_get_metadata(map, &second), BB_OK);
    // The same pointer, not an equal copy: a pointer handed out earlier stays good after later
    // calls.
    EXPECT_EQ(first, second);
    EXPECT_EQ(stream.seeks, seeks);
    EXPECT_EQ(stream.reads, reads);
    EXPECT_EQ(bb_destroy_map(map), BB_OK);
}

// --- Failures ------------------------------------------------------------

// Every allocation of the parse, expat's own included, fails in turn: the
// call gives BB_E_NOMEM (nothing cached, nothing leaked) or the record, and
// the record is the same as without failures.
TEST(Metadata, EveryAllocationFailureIsOutOfMemory) {
    // Adds a second story with forty IFIDs, so the parse has many more fields and strings to
    // allocate than the full story alone.
    std::string big;
    for (int i = 0; i < 40; i++) big += "<ifid>ID-" + std::to_string(i) + "-XXXXXXXX</ifid>";
    const std::string xml = record(kFullStory + story("<identification>" + big + "</identification>"));
    // Has to outlive the loop, since want points into the record kept by its map.
    Opened reference(with_record(xml));
    const bb_metadata *want = parsed(reference);
    ASSERT_NE(want, nullptr);

    bool succeeded = false;
    // Fails the first allocation, then the second, and so on, until k lies beyond the last one and
    // the call succeeds. The upper bound only keeps a broken build from looping on.
    for (long k = 1; k < 100000 && !succeeded; k++) {
        const long base = bb_test_live_blocks();
        // The map is made before the failure is armed, so that k counts only the allocations of
        // bb_get_metadata.
        Opened o(with_record(xml));
        ASSERT_NE(o.map, nullptr);
        const long live = bb_test_live_blocks();
        bb_test_fail_alloc_at(k);
        const bb_metadata *md = reinterpret_cast<const bb_metadata *>(&o);
        const bb_error_code err = bb_get_metadata(o.map, &md);
        const bool reached = bb_test_alloc_calls() >= k;
        // Switched off before anything else runs, so that the comparisons and the second call are
        // not hit.
        bb_test_fail_alloc_at(0);
        if (err == BB_OK) {
            // Success is allowed only if the k-th allocation was not asked for. A failure that was
            // met but passed over would show here.
            EXPECT_FALSE(reached) << "k=" << k;
            succeeded = true;
            ASSERT_EQ(md->field_count, want->field_count);
            for (int32_t i = 0; i < md->field_count; i++) {
                EXPECT_EQ(str(md->fields[i].path), str(want->fields[i].path));
                EXPECT_EQ(str(md->fields[i].text), str(want->fields[i].text));
                EXPECT_EQ(str(md->fields[i].raw), str(want->fields[i].raw));
            }
            EXPECT_EQ(list(md->ifids, md->ifid_count), list(want->ifids, want->ifid_count));
        } else {
            ASSERT_EQ(err, BB_E_NOMEM) << "k=" << k;
            EXPECT_EQ(md, nullptr);
            EXPECT_LE(bb_test_live_blocks(), live + 1) << "k=" << k; // the cache record at most
            // The next call, without failures, succeeds.
            ASSERT_EQ(bb_get_metadata(o.map, &md), BB_OK) << "k=" << k;
        }
        bb_destroy_map(o.map);
        // The map was destroyed by hand to compare the block count inside the loop, so o must not
        // be left holding it.
        o.map = nullptr;
        EXPECT_EQ(bb_test_live_blocks(), base) << "k=" << k;
    }
    EXPECT_TRUE(succeeded);
}

// Keeping a refusal takes a block: when that fails the call says so, and
// the next one parses again and keeps it.
TEST(Metadata, KeepingARefusalUnderAllocationFailure) {
    // One level too many, so a parse without failures ends in BB_E_FORMAT and the kept result is a
    // refusal.
    const std::string xml = nested(65);
    bool finished = false;
    for (long k = 1; k < 10000 && !finished; k++) {
        const long base = bb_test_live_blocks();
        Opened o(with_record(xml));
        ASSERT_NE(o.map, nullptr);
        bb_test_fail_alloc_at(k);
        const bb_metadata *md = nullptr;
        const bb_error_code err = bb_get_metadata(o.map, &md);
        const bool reached = bb_test_alloc_calls() >= k;
        bb_test_fail_alloc_at(0);
        // Here the end of the loop is recognised by the allocation not being reached, as no round
        // can return BB_OK.
        if (!reached) {
            EXPECT_EQ(err, BB_E_FORMAT);
            finished = true;
        } else {
            // Lack of memory has to win over the refusal. Reporting BB_E_FORMAT without having
            // kept it would hide that the next call must parse again.
            EXPECT_EQ(err, BB_E_NOMEM) << "k=" << k;
            EXPECT_EQ(bb_get_metadata(o.map, &md), BB_E_FORMAT) << "k=" << k;
        }
        bb_destroy_map(o.map);
        o.map = nullptr;
        EXPECT_EQ(bb_test_live_blocks(), base) << "k=" << k;
    }
    EXPECT_TRUE(finished);
}

// The parse on its own, as a checker without a map uses it.
TEST(Metadata, ParsesWithoutAMap) {
    const std::string xml = record(kFullStory);
    const long live = bb_test_live_blocks();
    bb_metadata marker;
    bb_metadata *md = &marker;
    // The record belongs to the caller here, not to a map, and has to be released with
    // bbi_free_metadata.
    ASSERT_EQ(bbi_parse_metadata(xml.data(), xml.size(), &md), BB_OK);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(str(md->title), "The Title");
    EXPECT_EQ(md->field_count, 23);
    bbi_free_metadata(md);
    // Freeing a null pointer has to be harmless, so a caller can clean up after a refused parse
    // without a check.
    bbi_free_metadata(nullptr);
    EXPECT_EQ(bb_test_live_blocks(), live);

    md = &marker;
    // The length is passed apart from the text: "<ifindex/>" is 10 characters. It is well-formed
    // and refused only for having no story.
    EXPECT_EQ(bbi_parse_metadata("<ifindex/>", 10, &md), BB_E_FORMAT);
    EXPECT_EQ(md, nullptr);
    EXPECT_EQ(bb_test_live_blocks(), live);
}

// The accepted form is digits, optionally a point and more digits, with blanks allowed around it.
// The number before the point has to be at least 1 after leading zeros: "01.0" passes and "00.5"
// does not. "1." and ".5" fail because digits are missing on one side of the point.
TEST(Metadata, VersionsOfOneOrLater) {
    struct {
        const char *version;
        bool current;
    } cases[] = {{"1.0", true},   {"1", true},     {"2.13", true}, {" 1.0 ", true}, {"01.0", true},
                 {"10", true},    {"0.90", false}, {"0.9", false}, {"0", false},    {"00.5", false},
                 {"", false},     {"1.", false},   {".5", false},  {"v1", false},   {"1.0a", false},
                 {"1.0.1", false}, {"-1", false}};
    for (const auto &c : cases) EXPECT_EQ(bbi_metadata_version_current(c.version), c.current) << c.version;
    // The version of a root without the attribute is NULL, and it counts as not current.
    EXPECT_FALSE(bbi_metadata_version_current(nullptr));
}

// A seek or read that fails while the record is read gives BB_E_READ, and
// the next call reads it.
TEST(Metadata, ReadFailureIsReadError) {
    const std::string xml = record(kFullStory);
    for (bool seek : {false, true}) {
        SCOPED_TRACE(seek ? "seek" : "read");
        bool succeeded = false;
        // Same pattern as the allocation test: k moves the fault one seek or read further each
        // round until the call no longer reaches it.
        for (long k = 1; k < 100000 && !succeeded; k++) {
            bbt::FaultStream stream(with_record(xml));
            bb_map_record *map = nullptr;
            ASSERT_EQ(bb_create_map(stream.fp, &map), BB_OK);
            // Made after the map, so the faults hit the reading of the record and not the opening
            // of the collection.
            bbt::Injector inject{seek ? bbt::Fault::Seek : bbt::Fault::Read, stream};
            inject.arm(k);
            const bb_metadata *md = reinterpret_cast<const bb_metadata *>(&stream);
            const bb_error_code err = bb_get_metadata(map, &md);
            const bool reached = inject.fired(k);
            if (err == BB_OK) {
                // A fault that did fire must not end in success, which would mean a failed read
                // went unnoticed.
                EXPECT_FALSE(reached) << "k=" << k;
                EXPECT_EQ(str(md->title), "The Title");
                succeeded = true;
            } else {
                ASSERT_EQ(err, BB_E_READ) << "k=" << k;
                EXPECT_EQ(md, nullptr);
                // A read error is not kept, unlike a refused record: with the fault used up, the
                // second call reads and parses afresh.
                EXPECT_EQ(bb_get_metadata(map, &md), BB_OK);
            }
            bb_destroy_map(map);
        }
        EXPECT_TRUE(succeeded);
    }
}

// --- The real collections ------------------------------------------------

uint32_t be32_at(const Bytes &b, uint64_t pos) {
    return (static_cast<uint32_t>(b[pos]) << 24) | (static_cast<uint32_t>(b[pos + 1]) << 16) |
           (static_cast<uint32_t>(b[pos + 2]) << 8) | static_cast<uint32_t>(b[pos + 3]);
}

// The data of the first chunk of a type, by a walk of the file's bytes.
bool first_chunk(const Bytes &file, const char *type, Bytes *out) {
    // The first chunk follows the 12 bytes of the FORM header: its id, its length and the form
    // type.
    uint64_t pos = 12;
    // The length field does not count the 8 bytes of id and length before it. Widening before the
    // addition keeps a length near the 32-bit limit from wrapping.
    const uint64_t total = uint64_t{be32_at(file, 4)} + 8;
    while (pos + 8 <= total && pos + 8 <= file.size()) {
        const uint64_t len = be32_at(file, pos + 4);
        if (be32_at(file, pos) == bbt::id(type)) {
            out->assign(file.begin() + static_cast<long>(pos + 8), file.begin() + static_cast<long>(pos + 8 + len));
            return true;
        }
        // Chunks start at even offsets, and the padding byte is not part of the length: 5 bytes of
        // data take 8 + 5 + 1 = 14 bytes.
        pos += 8 + len + (len & 1);
    }
    return false;
}

// What Python's xml.etree reads from a record: one line per fact, texts in
// hex ("-" for none).
const char kReader[] = R"PY(
import re, sys, xml.etree.ElementTree as ET
NS = '{http://babel.ifarchive.org/protocol/iFiction/}'
def local(tag):
    if not isinstance(tag, str): return None
    if tag.startswith(NS): return tag[len(NS):]
    return None if tag.startswith('{') else tag
def hexof(s): return '-' if s is None else (s.encode('utf-8').hex() or '=')
def norm(s): return re.sub('[ \t\r\n]+', ' ', s).strip(' ')
root = ET.parse(sys.argv[1]).getroot()
print('V', hexof(root.get('version')))
stories = [c for c in root if local(c.tag) == 'story']
print('S', len(stories))
def walk(e, path, n):
    for c in e:
        name = local(c.tag)
        if name is None or (name == 'br' and path): continue
        p = path + '/' + name if path else name
        kids = list(c)
        if any(local(k.tag) != 'br' for k in kids):
            text = None
        else:
            parts = [c.text or '']
            for k in kids: parts.append(k.tail or '')
            text = '\n'.join(q for q in (norm(x) for x in parts) if q)
        print('F', n, p, hexof(text))
        walk(c, p, n)
for n, s in enumerate(stories): walk(s, '', n)
)PY";

// Undoes hexof() of the script, where "=" stands for an empty text: "4142" gives "AB". The mark
// "-" for no text has to be dealt with by the caller, as it would come out empty here.
std::string unhex(const std::string &h) {
    if (h == "=") return "";
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// One F line of the script. has_text keeps "no text" apart from an empty text, like NULL and "" in
// the library's record.
struct PyField {
    int story;
    std::string path;
    bool has_text;
    std::string text;
};

struct PyRecord {
    bool has_version = false;
    std::string version;
    // Stays at -1 until an S line is read, which is how a reading without one is recognised.
    int stories = -1;
    std::vector<PyField> fields;
};

// Writes the record and the script to the temporary directory, runs Python with its output sent to
// a file, and reads that file line by line. Hex texts contain no blanks or newlines, so splitting
// at those two is enough.
bool python_reading(const bbt::TempDir &dir, const Bytes &xml, PyRecord *rec) {
    const std::string xml_path = dir.file("record.xml"), script = dir.file("reader.py"),
                      out_path = dir.file("reading.txt");
    bbt::write_file(xml_path, xml);
    bbt::write_file(script, bbt::text(kReader));
    const std::string cmd = "/usr/bin/python3 " + script + " " + xml_path + " > " + out_path;
    // The script ends with an error when it cannot parse the record, and that must not pass for an
    // empty reading.
    if (std::system(cmd.c_str()) != 0) return false;
    const Bytes out = bbt::read_file(out_path);
    const std::string all(out.begin(), out.end());
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(at, end - at);
        at = end + 1;
        char kind = line.empty() ? ' ' : line[0];
        std::vector<std::string> words;
        // Skips the kind letter and the blank after it. "F 0 cover/width 363430" then gives the
        // words "0", "cover/width" and "363430", the last being "640" in hex.
        size_t w = 2;
        while (w <= line.size()) {
            size_t sp = line.find(' ', w);
            if (sp == std::string::npos) sp = line.size();
            words.push_back(line.substr(w, sp - w));
            w = sp + 1;
        }
        if (kind == 'V' && words.size() == 1) {
            rec->has_version = words[0] != "-";
            rec->version = rec->has_version ? unhex(words[0]) : "";
        } else if (kind == 'S' && words.size() == 1) {
            rec->stories = std::stoi(words[0]);
        } else if (kind == 'F' && words.size() == 3) {
            rec->fields.push_back({std::stoi(words[0]), words[1], words[2] != "-",
                                   words[2] != "-" ? unhex(words[2]) : ""});
        } else {
            // A line of unknown kind or with the wrong number of words fails the whole reading, so
            // stray output cannot be ignored unseen.
            return false;
        }
    }
    return rec->stories >= 0;
}

// raw and line, checked against the source: on the field's line stands a
// start tag of its name whose content, up to the matching end tag, is raw.
bool raw_at_line(const std::string &src, const bb_metadata_field &f) {
    size_t line_start = 0;
    for (uint32_t l = 1; l < f.line; l++) {
        line_start = src.find('\n', line_start);
        if (line_start == std::string::npos) return false;
        line_start++;
    }
    // On a last line without a newline find gives npos, the largest value, and min then picks the
    // end of the text.
    const size_t line_end = std::min(src.find('\n', line_start), src.size());
    const std::string path = f.path;
    // The last part of the path is the element's name; a path without a slash is the name itself.
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    // Tries each tag on the line in turn, since several elements may share it. A candidate has to
    // start on the line, but its content may run on to later ones.
    for (size_t at = src.find("<" + name, line_start); at != std::string::npos && at < line_end;
         at = src.find("<" + name, at + 1)) {
        const char after = src[at + 1 + name.size()];
        // The character after the name has to end it, otherwise a search for "<series" would also
        // accept "<seriesnumber>".
        if (after != '>' && after != ' ' && after != '/' && after != '\t' && after != '\n') continue;
        const size_t close = src.find('>', at);
        if (close == std::string::npos) return false;
        // A self-closing tag has no content, so it fits only an empty raw text; otherwise a later
        // tag on the same line may still be the right one.
        if (src[close - 1] == '/') {
            if (std::string(f.raw).empty()) return true;
            continue;
        }
        const std::string raw = f.raw;
        // raw has to stand right after the start tag and be followed at once by an end tag, so a
        // text cut short or taken too far is caught.
        if (src.compare(close + 1, raw.size(), raw) == 0 && src.compare(close + 1 + raw.size(), 2, "</") == 0)
            return true;
    }
    return false;
}

// Skips when the collections or Python are not there. Otherwise each file is opened with the
// library and also walked by hand, and the record found by the walk goes to Python, so both sides
// start from the same bytes.
TEST(MetadataRealData, EveryRecordMatchesAnIndependentReading) {
    const std::string dir = bbt::realdata_dir();
    if (dir.empty()) GTEST_SKIP() << "no real collections at " << BLORB_REALDATA_DIR;
    if (std::system("/usr/bin/python3 -c 'import xml.etree.ElementTree' 2>/dev/null") != 0)
        GTEST_SKIP() << "/usr/bin/python3 with xml.etree is needed for the independent reading";
    int records = 0;
    for (const std::string &name : bbt::names_in(dir)) {
        if (name == "SOURCES.md") continue;
        SCOPED_TRACE(name);
        const Bytes file = bbt::read_file(dir + "/" + name);
        Bytes xml;
        // Decides by the test's own walk whether a record exists, so a library that misses one is
        // not taken at its word.
        const bool has = first_chunk(file, "IFmd", &xml);

        FILE *fp = std::fopen((dir + "/" + name).c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        bb_map_record *map = nullptr;
        ASSERT_EQ(bb_create_map(fp, &map), BB_OK);
        const bb_metadata *md = nullptr;
        const bb_error_code err = bb_get_metadata(map, &md);
        if (!has) {
            EXPECT_EQ(err, BB_E_NOTFOUND);
        } else {
            records++;
            ASSERT_EQ(err, BB_OK);
            bbt::TempDir tmp;
            PyRecord py;
            ASSERT_TRUE(python_reading(tmp, xml, &py));
            EXPECT_EQ(md->version != nullptr, py.has_version);
            if (md->version) {
                EXPECT_EQ(str(md->version), py.version);
            }
            EXPECT_EQ(md->story_count, py.stories);
            // The two lists are compared by index below, so a difference in length has to stop the
            // test here.
            ASSERT_EQ(md->field_count, static_cast<int32_t>(py.fields.size()));
            const std::string src(xml.begin(), xml.end());
            // Holds pointers into py.fields, which is complete by now and not changed again.
            // emplace keeps the first field of each path, matching the rule for typed members.
            std::map<std::string, const PyField *> first;
            std::vector<std::string> ifids;
            bool cover = false;
            for (int32_t i = 0; i < md->field_count; i++) {
                const bb_metadata_field &f = md->fields[i];
                const PyField &p = py.fields[static_cast<size_t>(i)];
                SCOPED_TRACE(p.path);
                EXPECT_EQ(f.story, p.story);
                EXPECT_EQ(str(f.path), p.path);
                EXPECT_EQ(f.text != nullptr, p.has_text);
                if (f.text && p.has_text) {
                    EXPECT_EQ(std::string(f.text), p.text);
                }
                ASSERT_NE(f.raw, nullptr);
                EXPECT_TRUE(raw_at_line(src, f)) << "line " << f.line;
                // Only the first story feeds the typed members, so only its fields are collected
                // for the comparison.
                if (p.story == 0) {
                    first.emplace(p.path, &p);
                    if (p.path == "identification/ifid" && p.has_text) ifids.push_back(p.text);
                    if (p.path == "cover") cover = true;
                }
            }
            // Gives "(null)" for a missing element as well as for one without text, the same word
            // str() gives for NULL, so both sides compare directly.
            auto typed = [&](const char *path) -> std::string {
                auto it = first.find(path);
                return it == first.end() || !it->second->has_text ? "(null)" : it->second->text;
            };
            EXPECT_EQ(list(md->ifids, md->ifid_count), ifids);
            // Beyond agreeing with Python, these real records are expected to name an IFID and a
            // title, so two empty readings would not pass.
            EXPECT_FALSE(ifids.empty());
            EXPECT_EQ(str(md->format), typed("identification/format"));
            EXPECT_EQ(str(md->title), typed("bibliographic/title"));
            EXPECT_NE(md->title, nullptr);
            EXPECT_EQ(str(md->author), typed("bibliographic/author"));
            EXPECT_EQ(str(md->headline), typed("bibliographic/headline"));
            EXPECT_EQ(str(md->first_published), typed("bibliographic/firstpublished"));
            EXPECT_EQ(str(md->genre), typed("bibliographic/genre"));
            EXPECT_EQ(str(md->group), typed("bibliographic/group"));
            EXPECT_EQ(str(md->series), typed("bibliographic/series"));
            EXPECT_EQ(str(md->series_number), typed("bibliographic/seriesnumber"));
            EXPECT_EQ(str(md->language), typed("bibliographic/language"));
            EXPECT_EQ(str(md->forgiveness), typed("bibliographic/forgiveness"));
            EXPECT_EQ(str(md->cover_format), typed("cover/format"));
            EXPECT_EQ(str(md->cover_width), typed("cover/width"));
            EXPECT_EQ(str(md->cover_height), typed("cover/height"));
            EXPECT_EQ(str(md->cover_description), typed("cover/description"));
            EXPECT_EQ(md->has_cover, cover ? 1 : 0);
            std::string joined;
            // The paragraphs joined by newlines have to give the field's text again, as in the
            // small description cases.
            for (int32_t k = 0; k < md->description_count; k++) joined += (k ? "\n" : "") + std::string(md->description[k]);
            const std::string want_description = typed("bibliographic/description");
            // A description that is absent, holds another element or is empty leaves no paragraph
            // list, so an empty text is expected as "(null)" too.
            EXPECT_EQ(md->description_count ? joined : "(null)",
                      want_description == "" ? "(null)" : want_description);
        }
        EXPECT_EQ(bb_destroy_map(map), BB_OK);
        // The map reads through fp, so the file is closed only after the map is destroyed.
        std::fclose(fp);
    }
    // SOURCES.md names five collections with a record.
    EXPECT_EQ(records, 5);
}

} // namespace
