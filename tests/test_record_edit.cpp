// Editing a metadata record in its own bytes: a table of cases per field
// (each the record expected, made from the original by one replacement),
// the values refused, the cover, the white space mend, records of other
// layouts (prefixed names, CR LF, one line, empty elements), and every real
// record edited field by field with every byte outside the edited element
// compared.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Tabs, a comment, a foreign element, a format section and a second story.
const std::string kRecord =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ifindex version=\"1.0\" xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\" xmlns:x=\"urn:x\">\n"
    "\t<story>\n"
    "\t\t<identification>\n"
    "\t\t\t<ifid>ZCODE-1-000000</ifid>\n"
    "\t\t\t<format>zcode</format>\n"
    "\t\t</identification>\n"
    "\t\t<!-- kept -->\n"
    "\t\t<bibliographic>\n"
    "\t\t\t<title>Old</title>\n"
    "\t\t\t<author>A</author>\n"
    "\t\t\t<x:rating>5</x:rating>\n"
    "\t\t</bibliographic>\n"
    "\t\t<zcode><version>5</version></zcode>\n"
    "\t</story>\n"
    "\t<story>\n"
    "\t\t<bibliographic><title>Second</title><author>B</author></bibliographic>\n"
    "\t</story>\n"
    "</ifindex>\n";

// Owns one editor for the length of a scope: the destructor destroys what the constructor opened,
// so a test may leave early through an ASSERT without leaking it. Don't copy a Record, since both
// copies would destroy the same r.
struct Record {
    bb_record_edit *r = nullptr;
    explicit Record(const std::string &xml) {
        // EXPECT is used because gtest's ASSERT macros return from the function and can't stand in
        // a constructor. The size is passed beside the pointer, so zero bytes within xml count as
        // part of the record.
        EXPECT_EQ(bb_record_edit_open(xml.data(), static_cast<uint32_t>(xml.size()), &r), BB_OK) << xml;
    }
    ~Record() { bb_record_edit_destroy(r); }
    // Returns a copy of the editor's current bytes, so a test can keep one result and compare it
    // after further edits. The string is built from pointer and length, which keeps zero bytes at
    // the end of a record.
    std::string bytes() const {
        const char *p = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(bb_record_edit_bytes(r, &p, &n), BB_OK);
        return std::string(p, n);
    }
};

// s with its first `from` replaced by `to`.
std::string replaced(std::string s, const std::string &from, const std::string &to) {
    // Finds the first match and no other, so a text that occurs twice has to be given with enough
    // around it to pick the right one. A missing text fails the test; otherwise a mistyped row
    // would silently expect an unchanged record.
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // std::string::replace throws when its position is past the end, so a missing text returns s
    // as it came and leaves the failure above to report it.
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Sets one field per row in a fresh copy of kRecord. Title and author are there already and get
// new text; the other bibliographic fields are added after the section's last child, the foreign
// <x:rating>, and the contact fields bring a new <contacts> section with them.
TEST(RecordEdit, FieldTable) {
    struct Row {
        const char *field, *value;
        std::string from, to;  // the one change expected in kRecord
    };
    // The expected texts fix three things: &, < and > are escaped while quotes and non-ASCII
    // letters stay as given; a new element stands on its own line with its siblings' indentation,
    // three tabs here; and a new section comes after the story's last one, </zcode>, one level
    // further out. The description keeps its runs of spaces, which a title is refused for.
    const std::vector<Row> rows = {
        {"title", "New", "<title>Old</title>", "<title>New</title>"},
        {"title", "Fish & Chips <2> >", "<title>Old</title>", "<title>Fish &amp; Chips &lt;2&gt; &gt;</title>"},
        {"title", "Zoë \"quoted\" 'apos'", "<title>Old</title>", "<title>Zoë \"quoted\" 'apos'</title>"},
        {"author", "Anne Author", "<author>A</author>", "<author>Anne Author</author>"},
        {"headline", "An Interactive Fiction", "<x:rating>5</x:rating>",
         "<x:rating>5</x:rating>\n\t\t\t<headline>An Interactive Fiction</headline>"},
        {"description", "Runs  of   spaces count as one.", "<x:rating>5</x:rating>",
         "<x:rating>5</x:rating>\n\t\t\t<description>Runs  of   spaces count as one.</description>"},
        {"genre", "Fantasy", "5</x:rating>", "5</x:rating>\n\t\t\t<genre>Fantasy</genre>"},
        {"firstpublished", "2024-02-29", "5</x:rating>", "5</x:rating>\n\t\t\t<firstpublished>2024-02-29</firstpublished>"},
        {"firstpublished", "1980", "5</x:rating>", "5</x:rating>\n\t\t\t<firstpublished>1980</firstpublished>"},
        {"language", "en-US", "5</x:rating>", "5</x:rating>\n\t\t\t<language>en-US</language>"},
        {"group", "Infocom", "5</x:rating>", "5</x:rating>\n\t\t\t<group>Infocom</group>"},
        {"series", "Zork", "5</x:rating>", "5</x:rating>\n\t\t\t<series>Zork</series>"},
        {"forgiveness", "Cruel", "5</x:rating>", "5</x:rating>\n\t\t\t<forgiveness>Cruel</forgiveness>"},
        {"url", "https://example.org/game", "</zcode>",
         "</zcode>\n\t\t<contacts>\n\t\t\t<url>https://example.org/game</url>\n\t\t</contacts>"},
        {"authoremail", "a@b.org, c.d@e.net", "</zcode>",
         "</zcode>\n\t\t<contacts>\n\t\t\t<authoremail>a@b.org, c.d@e.net</authoremail>\n\t\t</contacts>"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.field) + " = " + row.value);
        // A new Record for each row keeps the rows independent: with a shared one, the second
        // title row would no longer find "Old" in the bytes.
        Record rec(kRecord);
        ASSERT_EQ(bb_record_edit_set_field(rec.r, row.field, row.value), BB_OK) << bb_record_edit_message(rec.r);
        EXPECT_STREQ(bb_record_edit_message(rec.r), "");
        // Compares the whole record, so a change to the comment, the foreign element or the second
        // story would fail the row as well.
        EXPECT_EQ(rec.bytes(), replaced(kRecord, row.from, row.to));
        // The result reads back as a record.
        Record again(rec.bytes());
    }
}

// Gives the same value twice, before and after the series is set, so the refusal can come from the
// missing series alone and not from the "2".
TEST(RecordEdit, SeriesNumberNeedsSeries) {
    Record rec(kRecord);
    EXPECT_EQ(bb_record_edit_set_field(rec.r, "seriesnumber", "2"), BB_E_FORMAT);
    EXPECT_STREQ(bb_record_edit_message(rec.r), "<seriesnumber>: \"2\" needs a series: give record series too");
    // A refused edit leaves the record as it was, so the same editor can go on to the edits below.
    EXPECT_EQ(rec.bytes(), kRecord);
    ASSERT_EQ(bb_record_edit_set_field(rec.r, "series", "Zork"), BB_OK);
    ASSERT_EQ(bb_record_edit_set_field(rec.r, "seriesnumber", "2"), BB_OK);
    // Both elements are expected after <x:rating>, series first. The number was set second and is
    // added behind the section's new last child.
    EXPECT_EQ(rec.bytes(), replaced(kRecord, "5</x:rating>",
                                    "5</x:rating>\n\t\t\t<series>Zork</series>\n\t\t\t<seriesnumber>2</seriesnumber>"));
    // Set again: only its text changes.
    ASSERT_EQ(bb_record_edit_set_field(rec.r, "seriesnumber", "10"), BB_OK);
    EXPECT_NE(rec.bytes().find("<seriesnumber>10</seriesnumber>"), std::string::npos);
}

// Each row breaks one rule and expects the exact message, which quotes the value as given.
// Changing the wording in the library means changing it here.
TEST(RecordEdit, RefusedValues) {
    struct Row {
        const char *field, *value, *message;
    };
    // Several rows sit just beside an accepted value: 2023 has no 29 February while 2024-02-29
    // passes in FieldTable, "merciful" differs from an allowed word in its first letter's case
    // alone, and \xC3 begins a two-byte UTF-8 sequence whose second byte is absent. A hex escape
    // takes in all the hex digits that follow it, so keep a character that is no hex digit after
    // \xC3 and \x07.
    const std::vector<Row> rows = {
        {"title", "", "<title>: \"\" is empty"},
        {"title", " Lead", "<title>: \" Lead\" starts or ends with white space"},
        {"author", "Trail ", "<author>: \"Trail \" starts or ends with white space"},
        {"title", "Two  spaces", "<title>: \"Two  spaces\" holds white space other than single spaces between words"},
        {"headline", "a\tb", "<headline>: \"a\tb\" holds white space other than single spaces between words"},
        {"description", "line\nbreak", "<description>: \"line\nbreak\" holds a line break or a tab"},
        {"title", "bad \xC3", "<title>: \"bad \xC3\" is not well-formed UTF-8"},
        {"title", "bell \x07", "<title>: \"bell \x07\" holds a control character"},
        {"language", "english", "<language>: \"english\" is no language code (2 or 3 letters, then perhaps - and a country code)"},
        {"language", "en-USA", "<language>: \"en-USA\" is no language code (2 or 3 letters, then perhaps - and a country code)"},
        {"firstpublished", "80", "<firstpublished>: \"80\" is neither YYYY nor YYYY-MM-DD"},
        {"firstpublished", "2023-02-29", "<firstpublished>: \"2023-02-29\" is neither YYYY nor YYYY-MM-DD"},
        {"seriesnumber", "-1", "<seriesnumber>: \"-1\" is no non-negative whole number"},
        {"forgiveness", "merciful", "<forgiveness>: \"merciful\" is not one of Merciful, Polite, Tough, Nasty, Cruel"},
        {"url", "ftp://x.org", "<url>: \"ftp://x.org\" is no absolute http:// or https:// address"},
        {"url", "http:///path", "<url>: \"http:///path\" is no absolute http:// or https:// address"},
        {"authoremail", "Anne <a@b.org>", "<authoremail>: \"Anne <a@b.org>\" is not bare e-mail addresses separated by commas"},
        {"authoremail", "a@b", "<authoremail>: \"a@b\" is not bare e-mail addresses separated by commas"},
        {"authoremail", "a@b.org,", "<authoremail>: \"a@b.org,\" is not bare e-mail addresses separated by commas"},
        {"ifid", "X", "<ifid>: no field the record editor sets"},
    };
    for (const Row &row : rows) {
        // Traces the message and not the field, because fields such as title occur in several
        // rows.
        SCOPED_TRACE(row.message);
        Record rec(kRecord);
        EXPECT_EQ(bb_record_edit_set_field(rec.r, row.field, row.value), BB_E_FORMAT);
        EXPECT_STREQ(bb_record_edit_message(rec.r), row.message);
        // The refusal must come before any byte is changed.
        EXPECT_EQ(rec.bytes(), kRecord);
    }
}

// Runs one edit on each layout that kRecord doesn't have. The new text has to follow the record's
// own line ends, indentation and prefix, and the rest has to stay byte for byte.
TEST(RecordEdit, OtherLayouts) {
    struct Row {
        const char *name;
        // A std::string and not a C string, because one row ends in two zero bytes that a const
        // char * would cut off.
        std::string xml;
        const char *field, *value;
        std::string from, to;
    };
    const std::string head = "<?xml version=\"1.0\"?>";
    const std::string ns = "xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\"";
    // Indentation is taken from what is there. With a sibling, its own is copied: six spaces after
    // CR LF in the genre row. Without one, the section's is taken one step deeper: <contacts />
    // stands at four spaces in a record that indents by two, so <url> goes to six and the closing
    // tag back to four. A record on one line gets no line end at all.
    const std::vector<Row> rows = {
        {"one line: no line end made",
         "<ifindex version=\"1.0\" " + ns + "><story><bibliographic><title>T</title></bibliographic></story></ifindex>",
         "author", "A", "<title>T</title>", "<title>T</title><author>A</author>"},
        {"CR LF line ends and spaces",
         head + "\r\n<ifindex version=\"1.0\" " + ns + ">\r\n  <story>\r\n    <bibliographic>\r\n      <title>T</title>\r\n"
                "    </bibliographic>\r\n  </story>\r\n</ifindex>\r\n",
         "genre", "Horror", "<title>T</title>", "<title>T</title>\r\n      <genre>Horror</genre>"},
        {"a prefixed namespace: the new element takes the prefix",
         "<if:ifindex version=\"1.0\" xmlns:if=\"http://babel.ifarchive.org/protocol/iFiction/\">\n <if:story>\n"
         "  <if:bibliographic>\n   <if:title>T</if:title>\n  </if:bibliographic>\n </if:story>\n</if:ifindex>\n",
         "headline", "H", "<if:title>T</if:title>", "<if:title>T</if:title>\n   <if:headline>H</if:headline>"},
        {"an empty element is opened",
         "<ifindex version=\"1.0\" " + ns + ">\n<story>\n<bibliographic>\n<title/>\n</bibliographic>\n</story>\n</ifindex>\n",
         "title", "T", "<title/>", "<title>T</title>"},
        {"an empty section is opened around its first child",
         "<ifindex version=\"1.0\" " + ns + ">\n  <story>\n    <contacts />\n  </story>\n</ifindex>\n",
         "url", "http://a.b/", "<contacts />", "<contacts>\n      <url>http://a.b/</url>\n    </contacts>"},
        {"a section without children",
         "<ifindex version=\"1.0\" " + ns + ">\n  <story>\n    <bibliographic>\n    </bibliographic>\n  </story>\n</ifindex>\n",
         "title", "T", "<bibliographic>\n    </bibliographic>",
         "<bibliographic>\n      <title>T</title>\n    </bibliographic>"},
        {"a byte-order mark and a comment inside the element",
         "\xEF\xBB\xBF<ifindex version=\"1.0\" " + ns + "><story><bibliographic><title>Old<!-- c --></title>"
         "</bibliographic></story></ifindex>",
         "title", "New", "Old<!-- c -->", "New"},
        {"trailing zero bytes are kept",
         "<ifindex version=\"1.0\" " + ns + "><story><bibliographic><title>T</title></bibliographic></story></ifindex>" +
             std::string(2, '\0'),
         "title", "U", "<title>T</title>", "<title>U</title>"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Record rec(row.xml);
        ASSERT_EQ(bb_record_edit_set_field(rec.r, row.field, row.value), BB_OK) << bb_record_edit_message(rec.r);
        EXPECT_EQ(rec.bytes(), replaced(row.xml, row.from, row.to));
    }
}

// Every text here must be refused when it is opened, before any edit can be tried on it.
TEST(RecordEdit, NotARecord) {
    struct Row {
        const char *name;
        std::string xml;
    };
    // The last row has the right element names in another namespace, so a check of the names alone
    // would let it through.
    const std::vector<Row> rows = {
        {"not XML", "<ifindex"},
        {"another root", "<story/>"},
        {"no story", "<ifindex xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\"/>"},
        {"a document type", "<!DOCTYPE ifindex [<!ENTITY e \"x\">]><ifindex><story/></ifindex>"},
        {"a foreign root", "<ifindex xmlns=\"urn:other\"><story/></ifindex>"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Starts from a non-null value that is never dereferenced, so the null check below shows
        // that the failed open itself cleared the output.
        bb_record_edit *r = reinterpret_cast<bb_record_edit *>(1);
        EXPECT_EQ(bb_record_edit_open(row.xml.data(), static_cast<uint32_t>(row.xml.size()), &r), BB_E_FORMAT);
        EXPECT_EQ(r, nullptr);
    }
}

// Covers setting, adding and removing the <cover> section, each in its own scope with its own
// Record, then the refused arguments. The changed output tells whether the record was altered.
TEST(RecordEdit, Cover) {
    const std::string with_cover = replaced(kRecord, "\t\t<zcode>",
                                            "\t\t<cover>\n\t\t\t<format>jpg</format>\n\t\t\t<height>960</height>\n"
                                            "\t\t\t<width>960</width>\n\t\t\t<description>Art</description>\n"
                                            "\t\t</cover>\n\t\t<zcode>");
    // Starts at -1, neither of the two values expected, so the first check fails if the call
    // doesn't write it.
    int32_t changed = -1;
    {
        // Set: three texts change, the description stays.
        Record rec(with_cover);
        // The call takes width before height, while the record holds height first. The unequal 300
        // and 200 would show the two being swapped.
        ASSERT_EQ(bb_record_edit_set_cover(rec.r, "png", 300, 200, &changed), BB_OK);
        // Stays 1 although three texts were replaced: it is no count of the elements.
        EXPECT_EQ(changed, 1);
        std::string want = replaced(with_cover, "jpg</format>", "png</format>");
        // The closing tag is part of the search text because 960 stands in both the height and the
        // width.
        want = replaced(want, "960</height>", "200</height>");
        want = replaced(want, "960</width>", "300</width>");
        EXPECT_EQ(rec.bytes(), want);
        // The same again changes nothing.
        ASSERT_EQ(bb_record_edit_set_cover(rec.r, "png", 300, 200, &changed), BB_OK);
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(rec.bytes(), want);
    }
    {
        // Added after the story's last section.
        Record rec(kRecord);
        ASSERT_EQ(bb_record_edit_set_cover(rec.r, "jpg", 550, 550, &changed), BB_OK);
        EXPECT_EQ(changed, 1);
        // A cover that is added gets format, height and width and no description, since the call
        // is given none.
        EXPECT_EQ(rec.bytes(), replaced(kRecord, "</zcode>\n",
                                        "</zcode>\n\t\t<cover>\n\t\t\t<format>jpg</format>\n\t\t\t<height>550</height>\n"
                                        "\t\t\t<width>550</width>\n\t\t</cover>\n"));
    }
    {
        // Removed with the line it stands on.
        Record rec(with_cover);
        // A null format asks for removal. The result must equal kRecord, from which with_cover was
        // made by inserting exactly this block, so a leftover tab or line end would show.
        ASSERT_EQ(bb_record_edit_set_cover(rec.r, nullptr, 0, 0, &changed), BB_OK);
        EXPECT_EQ(changed, 1);
        EXPECT_EQ(rec.bytes(), kRecord);
        ASSERT_EQ(bb_record_edit_set_cover(rec.r, nullptr, 0, 0, &changed), BB_OK);
        // Removing a cover that isn't there succeeds and reports no change.
        EXPECT_EQ(changed, 0);
    }
    Record rec(kRecord);
    // An unsupported format and a zero width are refused, and after both the record is still as it
    // was opened.
    EXPECT_EQ(bb_record_edit_set_cover(rec.r, "gif", 1, 1, &changed), BB_E_FORMAT);
    EXPECT_EQ(bb_record_edit_set_cover(rec.r, "png", 0, 1, &changed), BB_E_FORMAT);
    EXPECT_EQ(rec.bytes(), kRecord);
}

// The format section's <coverpicture>: set, removed with its line, never
// added; the glulx section's the same way.
TEST(RecordEdit, CoverPicture) {
    // Puts the element on a line of its own, so that its removal has to take the line end and the
    // indentation too.
    const std::string zcode = replaced(kRecord, "<version>5</version></zcode>",
                                       "<version>5</version>\n\t\t\t<coverpicture>1</coverpicture>\n\t\t</zcode>");
    // Keeps the whole section on one line, where removal may take nothing but the element. The
    // inner call swaps the section and the outer one the <format> text, so that the two agree.
    const std::string glulx = replaced(replaced(kRecord, "<zcode><version>5</version></zcode>",
                                                "<glulx><coverpicture>3</coverpicture></glulx>"),
                                       "<format>zcode</format>", "<format>glulx</format>");
    struct Row {
        const char *name;
        std::string before;
        // The picture number to set; -1 asks for removal.
        int32_t number;
        std::string after;
        int32_t changed;
    } rows[] = {
        {"set", zcode, 7, replaced(zcode, ">1</coverpicture>", ">7</coverpicture>"), 1},
        {"the same number", zcode, 1, zcode, 0},
        {"removed with its line", zcode, -1, replaced(zcode, "\n\t\t\t<coverpicture>1</coverpicture>", ""), 1},
        {"in the glulx section", glulx, 12, replaced(glulx, ">3</coverpicture>", ">12</coverpicture>"), 1},
        {"removed from the glulx section", glulx, -1, replaced(glulx, "<coverpicture>3</coverpicture>", ""), 1},
        {"never added", kRecord, 2, kRecord, 0},
    };
    // Every row expects BB_OK, even where there is no <coverpicture> to set: that case shows in
    // changed being 0 and in the bytes staying the same.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Record rec(row.before);
        int32_t changed = -1;
        ASSERT_EQ(bb_record_edit_set_cover_picture(rec.r, row.number, &changed), BB_OK);
        EXPECT_EQ(changed, row.changed);
        EXPECT_EQ(rec.bytes(), row.after);
    }
}

// Changes the format of a record, then makes records from nothing but an IFID and a story type.
TEST(RecordEdit, FormatAndCreate) {
    Record rec(kRecord);
    ASSERT_EQ(bb_record_edit_set_format(rec.r, "glulx"), BB_OK);
    // Only the <format> text changes: the <zcode> section stays although the format now says
    // glulx.
    EXPECT_EQ(rec.bytes(), replaced(kRecord, "<format>zcode</format>", "<format>glulx</format>"));
    EXPECT_EQ(bb_record_edit_set_format(rec.r, "blorb"), BB_E_FORMAT);

    bb_record_edit *made = nullptr;
    // The caller owns the editor that create returns and has to destroy it, as is done below for
    // each one that succeeds.
    ASSERT_EQ(bb_record_edit_create("ZCODE-88-840726", BB_ID_ZCOD, &made), BB_OK);
    const char *p = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(bb_record_edit_bytes(made, &p, &n), BB_OK);
    // Copied out here because the text is still searched and packed into a chunk while made goes
    // its own way to its destruction.
    const std::string xml(p, n);
    EXPECT_NE(xml.find("<ifid>ZCODE-88-840726</ifid>"), std::string::npos);
    EXPECT_NE(xml.find("<format>zcode</format>"), std::string::npos);
    EXPECT_NE(xml.find("<title>An Interactive Fiction</title>"), std::string::npos);
    EXPECT_NE(xml.find("<author>Anonymous</author>"), std::string::npos);
    // It parses as the library reads records.
    bbt::Blorb b;
    // Packs the text into a collection and reads it back through bb_get_metadata, so the new
    // record is tested against the library's reader and not just by searching for tags.
    b.chunk("IFmd", bbt::text(xml));
    b.index({});
    bbt::MappedFile mf(b.build());
    const bb_metadata *md = nullptr;
    ASSERT_EQ(bb_get_metadata(mf.map, &md), BB_OK);
    EXPECT_STREQ(md->title, "An Interactive Fiction");
    bb_record_edit_destroy(made);
    // Refuses an IFID with lower-case letters, then a chunk type that is a picture and no story.
    EXPECT_EQ(bb_record_edit_create("lower-case", BB_ID_ZCOD, &made), BB_E_FORMAT);
    EXPECT_EQ(bb_record_edit_create("ZCODE-88-840726", BB_ID_PNG, &made), BB_E_FORMAT);
    // made is used again for a second editor; the first one was destroyed above, so nothing is
    // lost by overwriting it.
    ASSERT_EQ(bb_record_edit_create("GLULX-1-2-3", BB_ID_GLUL, &made), BB_OK);
    ASSERT_EQ(bb_record_edit_bytes(made, &p, &n), BB_OK);
    EXPECT_NE(std::string(p, n).find("<format>glulx</format>"), std::string::npos);
    bb_record_edit_destroy(made);
}

// The table checks whether a field is mended, and the exact result of the two kinds of mending is
// compared after the loop.
TEST(RecordEdit, MendSpacing) {
    struct Row {
        const char *name, *from, *to;
        int mended;
    };
    // Two rules meet here: a title has its inner runs joined as well as its ends trimmed, a
    // description is only trimmed. Markup inside a title, or a title of nothing but white space,
    // leaves the field untouched.
    const std::vector<Row> rows = {
        {"runs and line ends made one space", "<title>Old</title>", "<title>\n  Two\t\tWords  </title>", 1},
        {"a description only trimmed", "<title>Old</title>",
         "<title>Old</title><description>\n\t\tA  b.<br/>\n\t\tC.\n\t</description>", 1},
        {"a field with markup left alone", "<title>Old</title>", "<title> <b>x</b> </title>", 0},
        {"a blank field left alone: nothing to keep", "<title>Old</title>", "<title>  </title>", 0},
        {"a clean record changes nothing", "<title>Old</title>", "<title>Old</title>", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Record rec(replaced(kRecord, row.from, row.to));
        int32_t mended = -1;
        ASSERT_EQ(bb_record_edit_mend_spacing(rec.r, &mended), BB_OK);
        EXPECT_EQ(mended, row.mended);
        // Unmended rows must keep their bytes; for the others just the number is checked here.
        if (row.mended == 0) {
            EXPECT_EQ(rec.bytes(), replaced(kRecord, row.from, row.to));
        }
    }
    Record rec(replaced(kRecord, "<title>Old</title>", "<title>\n  Two\t\tWords  </title>"));
    // The count is optional: null is accepted for it.
    ASSERT_EQ(bb_record_edit_mend_spacing(rec.r, nullptr), BB_OK);
    EXPECT_EQ(rec.bytes(), replaced(kRecord, "<title>Old</title>", "<title>Two Words</title>"));
    // The two spaces in "A  b." and the <br/> must survive while the line ends and the space at
    // the two ends go.
    Record desc(replaced(kRecord, "<author>A</author>", "<author>A</author><description>\n A  b.<br/>C.\n</description>"));
    ASSERT_EQ(bb_record_edit_mend_spacing(desc.r, nullptr), BB_OK);
    EXPECT_EQ(desc.bytes(), replaced(kRecord, "<author>A</author>", "<author>A</author><description>A  b.<br/>C.</description>"));
}

// The bytes of a real record before and after one edit differ in one run:
// old [p, old_end) became new [p, new_end).
struct Diff {
    // p is the same offset in both strings; old_end counts in the old one and new_end in the new
    // one. Both ends are exclusive, so p == old_end means that nothing old was replaced.
    size_t p, old_end, new_end;
};
// Finds the differing run by taking off the common start and then the common end. For
// "<title>Old</title>" against "<title>New</title>", p is 7 and the common end is 8 bytes of 18,
// which gives {7, 10, 10}. Equal strings give an empty run at their end.
Diff diff(const std::string &a, const std::string &b) {
    size_t p = 0;
    while (p < a.size() && p < b.size() && a[p] == b[p]) p++;
    // The common end may use only what the common start has left, or the two would overlap. From
    // "aa" to "aaa" the start takes 2 and leaves none of the old string, so the result is {2, 2,
    // 3}: one byte inserted. For the same reason a pure insertion always has old_end == p, even
    // when p slides into text that the insertion shares with what follows it.
    size_t s = 0;
    while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) s++;
    return {p, a.size() - s, b.size() - s};
}

// Applies each value to a fresh copy of each real record and checks that the change stays within
// the one element, or is a pure insertion if the element wasn't there. Skipped where no real
// collections are found.
TEST(RecordEdit, EveryRealRecordFieldByField) {
    const std::string real = bbt::realdata_dir();
    if (real.empty()) GTEST_SKIP() << "no real collections beside the project";
    // Each value has to pass the setter's checks and hold no &, < or >, because it is searched for
    // unescaped below. The series number is left out: it is refused in a record without a series.
    const std::vector<std::pair<const char *, const char *>> values = {
        {"title", "A New Title"},        {"author", "Some One"},       {"headline", "A Headline"},
        {"description", "Words."},       {"genre", "Genre"},           {"firstpublished", "2001"},
        {"language", "fr"},              {"group", "A Group"},         {"series", "A Series"},
        {"forgiveness", "Polite"},       {"url", "https://example.org/"}, {"authoremail", "x@example.org"},
    };
    size_t records = 0;
    for (const auto &entry : std::filesystem::directory_iterator(real)) {
        const std::string path = entry.path().string();
        bbt::MappedFile mf(bbt::read_file(path));
        // Files that don't open as a collection, and below those without a metadata record, are
        // passed over and not counted.
        if (!mf.map) continue;
        bb_load_result res{};
        if (bb_load_chunk_by_type(mf.map, BB_LOAD_MEMORY, &res, BB_ID_IFmd, 0) != BB_OK) continue;
        const std::string xml(static_cast<const char *>(res.data.ptr), res.length);
        records++;
        for (const auto &v : values) {
            SCOPED_TRACE(path + ": " + v.first);
            Record rec(xml);
            ASSERT_EQ(bb_record_edit_set_field(rec.r, v.first, v.second), BB_OK) << bb_record_edit_message(rec.r);
            const std::string out = rec.bytes();
            const Diff d = diff(xml, out);
            // The element's content in the old bytes: in the first story's
            // section (the first of its name in the file).
            const std::string open = std::string("<") + v.first + ">";
            const std::string close = std::string("</") + v.first + ">";
            const bool contact = std::string(v.first) == "url" || std::string(v.first) == "authoremail";
            const std::string section = contact ? "contacts" : "bibliographic";
            // Stays npos when the record has no such section; the two searches below then give
            // npos too, and the field counts as inserted.
            const size_t from = xml.find("<" + section + ">");
            const size_t to = from == std::string::npos ? from : xml.find("</" + section + ">", from);
            size_t at = from == std::string::npos ? from : xml.find(open, from);
            // A match behind the section's closing tag belongs to something else, such as a later
            // story, so the field counts as absent from this section.
            if (at > to) at = std::string::npos;
            const std::string element = open + v.second + close;
            if (at != std::string::npos) {
                const size_t content = at + open.size(), end = xml.find(close, content);
                // The differing run can be narrower than the element's content, since old and new
                // text may begin or end alike, so these are bounds and not equalities.
                EXPECT_GE(d.p, content);
                EXPECT_LE(d.old_end, end);
                // The bytes before the content are unchanged, so the same offset holds in the new
                // record. The length is that of value and closing tag: 11 + 8 = 19 for "A New
                // Title". Including the tag shows that no old text is left behind the value.
                EXPECT_EQ(out.compare(content, element.size() - open.size(), std::string(v.second) + close), 0);
            } else {
                // Inserted: nothing of the old bytes changed.
                EXPECT_EQ(d.old_end, d.p);
                // Where the element landed isn't checked, only that it is there whole, with its
                // value and both tags.
                EXPECT_NE(out.find(element), std::string::npos);
            }
            // The edit reads back; the other bytes are the old ones.
            EXPECT_EQ(out.substr(0, d.p) + out.substr(d.new_end), xml.substr(0, d.p) + xml.substr(d.old_end));
            Record again(out);
        }
    }
    // Without this the test would pass having checked nothing, if no file in the directory held a
    // record.
    EXPECT_GT(records, 0u);
}

} // namespace
