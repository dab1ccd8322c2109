// blorbinfo on a file that is no collection: a bare story file, a
// free-standing record, a zip archive and anything else, through each of
// --metadata, --contents, --check and --json, and with the letter sections
// beside them; then the real story files, whose documents must say what
// the library says of them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "blorbmap.h"
#include "contentwriter.h"
#include "testutil.h"

using bbt::Bytes;
using Json = nlohmann::json;

namespace {

// A Z-code 5 story of 1 KiB that its layout rules claim: its high memory,
// first instruction and static memory inside it, its checksum right, an
// IFID marker in its first bytes.
Bytes zcode_story(bool marker, bool right_checksum = true) {
    // 1024 / 4 is the length in the 4-byte units of version 5. The checksum is passed as 0 and
    // filled in at the end, when the other bytes are final.
    Bytes b = bbt::zcode(5, 3, "260101", 1024 / 4, 0, 1024);
    // The addresses must keep their order inside the 0x400 bytes: static memory at 0x180, high
    // memory at 0x200, first instruction at 0x210.
    b[0x04] = 0x02;  // high memory at 0x200
    b[0x06] = 0x02;
    b[0x07] = 0x10;  // first instruction at 0x210
    b[0x0E] = 0x01;
    b[0x0F] = 0x80;  // static memory at 0x180
    // Filling starts at 0x40 to leave the 64-byte header alone. Each byte is the low eight bits of
    // i * 7: at 0x40 that is 448, stored as 0xC0.
    for (size_t i = 0x40; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 7);
    if (marker) {
        // The marker's 45 bytes fit from 0x100 to 0x12C. They overwrite filler, so this has to
        // happen before the sum is taken.
        const std::string m = "UUID://0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0//";
        std::copy(m.begin(), m.end(), b.begin() + 0x100);
    }
    // A Z-code checksum adds up the bytes after the 64-byte header and keeps the low 16 bits. The
    // casts below drop the rest, so a sum beyond 65535 wraps as it should.
    unsigned sum = 0;
    for (size_t i = 0x40; i < b.size(); i++) sum += b[i];
    // Being off by one leaves the header addresses and the contents as they were, so the file
    // still counts as a story and just the checksum finding appears.
    if (!right_checksum) sum += 1;
    b[0x1C] = static_cast<uint8_t>(sum >> 8);
    b[0x1D] = static_cast<uint8_t>(sum);
    return b;
}

const char kRecord[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ifindex version=\"1.0\" xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\">\n"
    "<story><identification><ifid>0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0</ifid>"
    "<format>zcode</format></identification>\n"
    "<bibliographic><title>A Title</title><author>An Author</author>"
    "<description>One<br/>Two</description></bibliographic></story>\n"
    "<story><identification><ifid>ZCODE-3-260101-0000</ifid><format>zcode</format></identification>\n"
    "<bibliographic><title>Second</title><author>B</author></bibliographic>\n"
    "<releases><attached><release><version>1</version></release></attached></releases></story>\n"
    "</ifindex>\n";

// One run of the tool and what to expect of it. The parts in shown are matched in order, with
// other text allowed between them; those in absent may not occur anywhere in the output.
struct Row {
    const char *name;
    Bytes bytes;
    std::vector<std::string> args;  // before the file's name
    int status;
    std::vector<std::string> shown;   // each a part of standard output, in this order
    std::vector<std::string> absent;  // none of these
};

std::vector<Row> rows() {
    // The story with the wrong checksum has no marker either; its row looks at the check's result
    // and not at IFIDs.
    const Bytes story = zcode_story(true), bad_sum = zcode_story(false, false);
    const Bytes record = bbt::text(kRecord);
    // A zip local file header has 30 bytes: the four of its signature and 26 more, here zero.
    const Bytes zip = bbt::cat({bbt::text("PK"), Bytes{3, 4}, Bytes(26, 0)});
    // The message quotes the first eight bytes, up to the "a" of "and", and shows the two control
    // bytes as dots.
    const Bytes junk = bbt::text("JUNK\001\002 and more");
    // This line belongs to the letter sections and to a run without options, which need a map of
    // the collection. The rows with just the long options do not expect it.
    const std::string map_line = "Cannot create map: bad format in Blorb file\n";
    const std::string neither =
        "Cannot read file: neither a collection, a story file nor a record (it begins 4A 55 4E 4B "
        "01 02 20 61, \"JUNK.. a\")\n";
    const std::string zipped = "Cannot read file: a zip archive, which holds files rather than "
                               "being one (unpack it and name the file inside)\n";
    // For a story or a record, --metadata and --contents lead to the same section, while --check
    // alone prints its findings without it. With a letter section the map line comes first and the
    // status is 1 even if the story is then read well. The header IFID is matched in two parts
    // around its checksum, which the table does not spell out.
    return {
        {"story --metadata", story, {"--metadata"}, 0,
         {"Story file:\nFormat: zcode, version 5 (by its layout: the format has no signature)\n",
          "IFID: 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0 (from the story's UUID marker)\n",
          "IFID: ZCODE-3-260101-", "(from the story's header)\n", "Release: 3\nSerial number: 260101\n",
          "Length in its header: 1024 bytes\nSize: 1024 bytes\nCarried record:\nStory 1:\n"
          "  identification/ifid: 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\n"},
         {"Cannot", "Metadata:", "Check:"}},
        {"story --contents", story, {"--contents"}, 0, {"Story file:\n", "Size: 1024 bytes\n"},
         {"Cannot", "Contents:"}},
        {"story --metadata --contents: one section", story, {"--metadata", "--contents"}, 0,
         {"Story file:\n"}, {"Cannot"}},
        {"story --check, its checksum right", story, {"--check"}, 0,
         {"Check:\n0 errors, 0 warnings, 0 notes\n"}, {"Story file:", "Cannot"}},
        {"story --check, its checksum wrong", bad_sum, {"--check"}, 1, {"Check:\nerror S4: ", "1 error, "},
         {"Cannot"}},
        {"story with the letter sections: their line first", story, {"-A", "--metadata"}, 1,
         {map_line, "Story file:\n"}, {"List of"}},
        {"story with the letter sections alone: as ever", story, {"-A"}, 1, {map_line},
         {"Story file:", "Check:"}},
        {"story alone: the resource list, as ever", story, {}, 1, {map_line}, {"Story file:"}},
        {"record --metadata", record, {"--metadata"}, 0,
         {"Record:\nVersion: 1.0\nStories: 2\nStory 1:\n",
          "  bibliographic/title: A Title\n  bibliographic/author: An Author\n"
          "  bibliographic/description: One\n    Two\nStory 2:\n",
          "  bibliographic/title: Second\n"},
         {"Cannot", "Check:"}},
        {"record --check: each finding names its story", record, {"--check"}, 1,
         {"Check:\n", "error M19: metadata story[2]/releases/attached, line 7: "}, {"Record:"}},
        {"record with the letter sections", record, {"-c", "--contents"}, 1, {map_line, "Record:\n"},
         {"List of chunks"}},
        {"zip --metadata", zip, {"--metadata"}, 1, {zipped}, {"Story file:", "Record:"}},
        {"zip --check: no check", zip, {"--check"}, 1, {zipped}, {"Check:"}},
        {"zip -r: as ever", zip, {"-r"}, 1, {map_line}, {"zip"}},
        {"other --contents", junk, {"--contents"}, 1, {neither}, {"Check:"}},
        {"other --check", junk, {"--check"}, 1, {neither}, {"Check:"}},
        {"other with the letter sections", junk, {"-n", "--metadata"}, 1, {map_line, neither}, {}},
        {"empty --metadata", {}, {"--metadata"}, 1,
         {"Cannot read file: neither a collection, a story file nor a record (it is an empty file)\n"},
         {}},
    };
}

TEST(ToolStory, EachKindOfFileThroughEachMode) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        bbt::TempDir dir;
        // The name has no extension, so nothing but the bytes can tell the tool what kind of file
        // it is.
        bbt::write_file(dir.file("f"), row.bytes);
        std::vector<std::string> args = row.args;
        args.push_back("f");
        const bbt::ToolRun run = bbt::run_tool(args, dir.path());
        EXPECT_EQ(run.status, row.status) << run.out;
        // Searching backwards from position 0 can match at 0 alone, so this tests that the output
        // begins with the line.
        EXPECT_EQ(run.out.rfind("Reading \"f\"...\n\n", 0), 0u) << run.out;
        // Where the next search starts. Each part found moves it to that part's end, which
        // enforces the order; a missing part leaves it in place, so the later parts are still
        // tested.
        size_t from = 0;
        for (const std::string &part : row.shown) {
            const size_t at = run.out.find(part, from);
            EXPECT_NE(at, std::string::npos) << "missing, or out of order: " << part << "\n" << run.out;
            if (at != std::string::npos) from = at + part.size();
        }
        // A story or a record has one section, whichever of our options ask for it.
        for (const char *section : {"Story file:\n", "Record:\n"}) {
            const size_t first = run.out.find(section);
            // The first test also guards the second: without a match, first + 1 would wrap to 0.
            EXPECT_TRUE(first == std::string::npos || run.out.find(section, first + 1) == std::string::npos);
        }
        for (const std::string &part : row.absent)
            EXPECT_EQ(run.out.find(part), std::string::npos) << part << "\n" << run.out;
    }
}

// The document of each kind: what it describes, its member, and the same
// failure lines and status as the text without the letter sections.
TEST(ToolStory, EachKindOfFileAsADocument) {
    // A nullptr in describes becomes a JSON null, so the document must have that member with a
    // null value. A null in member means that neither "story" nor "record" may be present.
    const struct {
        const char *name;
        Bytes bytes;
        Json describes;
        const char *member;  // the member it has, or null
        int status;
    } kinds[] = {
        {"story", zcode_story(true), "story", "story", 0},
        {"record", bbt::text(kRecord), "record", "record", 0},
        {"zip", bbt::cat({bbt::text("PK"), Bytes{3, 4}, Bytes(26, 0)}), nullptr, nullptr, 1},
        {"other", bbt::text("JUNK\001\002 and more"), nullptr, nullptr, 1},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        bbt::TempDir dir;
        bbt::write_file(dir.file("f"), k.bytes);
        for (const bool check : {false, true}) {
            std::vector<std::string> args = {"--json", "f"};
            // Goes in front of --json, since the file's name has to stay last.
            if (check) args.insert(args.begin(), "--check");
            const bbt::ToolRun run = bbt::run_tool(args, dir.path());
            // With exceptions off, text that is not JSON gives a discarded value. The assertion
            // then ends the test before at() is used on it.
            const Json doc = Json::parse(run.out, nullptr, false);
            ASSERT_FALSE(doc.is_discarded()) << run.out;
            EXPECT_EQ(doc.at("format_version"), 2);
            EXPECT_EQ(doc.at("describes"), k.describes);
            EXPECT_EQ(doc.at("mapped"), false);
            EXPECT_FALSE(doc.contains("chunks"));
            for (const char *member : {"story", "record"})
                EXPECT_EQ(doc.contains(member), k.member && std::string(k.member) == member) << member;
            // A record's check finds its second story's <attached>.
            const int status = check && std::string(k.name) == "record" ? 1 : k.status;
            EXPECT_EQ(run.status, status);
            // A check needs a story or a record to work on, so the zip and the other file have no
            // "check" member even when it was asked for.
            EXPECT_EQ(doc.contains("check"), check && k.member != nullptr);
            // The text run has no letter sections and so no map line, which makes its failure
            // lines comparable with the document's errors.
            const bbt::ToolRun text = bbt::run_tool({"--metadata", "--contents", "f"}, dir.path());
            std::vector<std::string> lines;
            // The added line break makes each message match up to the end of its line in the text.
            for (const Json &e : doc.at("errors")) lines.push_back(e.at("message").get<std::string>() + "\n");
            for (const std::string &line : lines) EXPECT_NE(text.out.find(line), std::string::npos) << line;
        }
    }
    // The story's facts and IFIDs, each with its source.
    bbt::TempDir dir;
    bbt::write_file(dir.file("s.z5"), zcode_story(true));
    const Json story = Json::parse(bbt::run_tool({"--json", "s.z5"}, dir.path()).out).at("story");
    EXPECT_EQ(story.at("format"), "zcode");
    // Z-code has no signature, so the format is recognised by its layout and reported as not
    // certain. The text output says the same in its Format line.
    EXPECT_EQ(story.at("certain"), false);
    // The version is a string, while size, release and length are numbers.
    EXPECT_EQ(story.at("version"), "5");
    EXPECT_EQ(story.at("size"), 1024);
    // The order counts: the marker's IFID comes before the one from the header.
    EXPECT_EQ(story.at("ifids")[0],
              Json({{"ifid", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"}, {"source", "uuid_marker"}}));
    EXPECT_EQ(story.at("ifids")[1].at("source"), "header");
    EXPECT_EQ(story.at("header").at("release"), 3);
    EXPECT_EQ(story.at("header").at("serial"), "260101");
    EXPECT_EQ(story.at("header").at("length"), 1024);
    // The member is there but null for Z-code; at() would throw if it were left out.
    EXPECT_TRUE(story.at("header").at("memory_size").is_null());
    EXPECT_EQ(story.at("carried").at("ifids")[0], "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
}

// The real story files: each is a story to the tool, its format and IFIDs
// those the library gives, its check's counts the library's.
TEST(ToolStory, RealStoryFiles) {
    // BLORB_REALDATA_DIR is set by the build, and the stories lie in a folder beside it.
    const std::string stories = std::string(BLORB_REALDATA_DIR) + "/../stories";
    std::error_code ec;
    // The overload with an error code reports a missing folder as false instead of throwing, and
    // the test is then skipped, not failed.
    if (!std::filesystem::is_directory(stories, ec)) GTEST_SKIP() << "no story files at " << stories;
    int seen = 0;
    for (const auto &e : std::filesystem::directory_iterator(stories)) {
        const std::string path = e.path().string();
        // Subfolders and notes in Markdown are passed over; any other file here has to be a story.
        if (!e.is_regular_file() || e.path().extension() == ".md") continue;
        SCOPED_TRACE(path);
        seen++;
        FILE *file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        bb_story_id *id = nullptr;
        // The library's answers are the reference for the tool's output. Both calls use the same
        // open file, and both results are read after it is closed.
        ASSERT_EQ(bb_identify_story(file, path.c_str(), &id), BB_OK);
        bb_check_report *report = nullptr;
        ASSERT_EQ(bb_check_story(file, path.c_str(), &report), BB_OK);
        std::fclose(file);

        const bbt::ToolRun run = bbt::run_tool({"--json", "--check", path});
        const Json doc = Json::parse(run.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << run.out;
        EXPECT_EQ(doc.at("describes"), "story");
        EXPECT_EQ(doc.at("story").at("format"), bb_story_format_name(id->format));
        // The counts must agree before the loop, which indexes the document's list by the
        // library's count.
        ASSERT_EQ(doc.at("story").at("ifids").size(), static_cast<size_t>(id->ifid_count));
        for (int32_t i = 0; i < id->ifid_count; i++)
            EXPECT_EQ(doc.at("story").at("ifids")[i].at("ifid"), id->ifids[i].ifid);
        EXPECT_EQ(doc.at("check").at("errors"), report->errors);
        EXPECT_EQ(doc.at("check").at("findings").size(), static_cast<size_t>(report->count));
        // Errors alone decide the status: a story with nothing but warnings or notes gives 0.
        EXPECT_EQ(run.status, report->errors > 0 ? 1 : 0);

        const bbt::ToolRun text = bbt::run_tool({"--metadata", path});
        EXPECT_NE(text.out.find(std::string("Story file:\nFormat: ") + bb_story_format_name(id->format)),
                  std::string::npos)
            << text.out;
        // A story may have no IFID. If it has one, the text must show the first, followed by its
        // source.
        if (id->ifid_count > 0) {
            EXPECT_NE(text.out.find(std::string("IFID: ") + id->ifids[0].ifid + " (from "), std::string::npos);
        }
        // The library allocated both results, so its own functions free them, after the last use
        // of their strings and counts.
        bb_free_check_report(report);
        bb_free_story_id(id);
    }
    // A folder that exists but holds no story would otherwise pass without a single comparison.
    EXPECT_GT(seen, 0);
}

} // namespace
