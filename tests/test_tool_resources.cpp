// blorbinfo's resource reports: usage counts (-u), the resource list with its
// hint annotations (-r) and the split-out into files (-s).  Every run is
// checked for its whole standard output, its exit status and an empty
// standard error; split-out runs also for every file in the run folder.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <functional>
#include <map>

#include "testutil.h"

namespace {

using bbt::Bytes;
using bbt::Res;

// These two headings are compared byte for byte. The first contains the name c.blb, so tests that
// hand the tool another name or a path build their own heading. The second is expected for a run
// with -s even when the collection has nothing to write.
const std::string kReading = "Reading \"c.blb\"...\n\n";
const std::string kSplit = "Writing resources to individual files...\n\n";

// Writes the collection as c.blb into dir and runs the tool there on it.
bbt::ToolRun run_on(const bbt::TempDir &dir, const Bytes &collection,
                    std::vector<std::string> args, const bbt::RunLimits &limits = {}) {
    // The collection is written by the test process, outside whatever limits the tool's own run
    // gets. The name must stay c.blb, because kReading quotes it and files_in leaves it out.
    bbt::write_file(dir.file("c.blb"), collection);
    // The collection name goes last, after the options. args is a copy, so the caller's list is
    // not changed.
    args.push_back("c.blb");
    return bbt::run_tool(args, dir.path(), BLORBINFO_PATH, limits);
}

// Every regular file of a folder but c.blb, with its bytes; other kinds of
// entry are recorded by name with the content "<not a file>".
std::map<std::string, Bytes> files_in(const std::string &dir) {
    // The walk does not go into subfolders, so a folder in the way shows up as one entry and its
    // contents need a check of their own. Hidden names are included: a temporary left behind
    // becomes an extra key and makes the comparison with the expected map fail. The map sorts by
    // name, so the order in which the system lists the folder does not matter.
    std::map<std::string, Bytes> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name == "c.blb") continue;
        // is_regular_file follows links, so a link to a regular file would pass as one. The second
        // test keeps such a link from being recorded with its target's bytes.
        if (entry.is_regular_file() && !entry.is_symlink())
            files[name] = bbt::read_file(entry.path().string());
        else
            files[name] = bbt::text("<not a file>");
    }
    return files;
}

// Bytes step by 7 modulo 251, so seed 5 gives 5, 12, 19 and so on, and the sequence repeats after
// 251 bytes. As 262144 is not a multiple of 251 (remainder 100), a block of that size that is
// repeated, dropped or written at the wrong offset changes the bytes. Two different seeds below
// 251 differ at every position, which lets a test tell old contents from new ones.
Bytes pattern(size_t size, unsigned seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>((i * 7 + seed) % 251);
    return b;
}

// None of these figures shows up in an expected output. The annotations come from the ratios in
// the picture entries that follow the window in a Reso chunk.
const bbt::Window kWindow = {640, 480, 320, 240, 1280, 960};

} // namespace

// Chunk numbers in the output count the index chunk, which stands at position 0 unless index() is
// told otherwise, so the first chunk added here is reported as chunk 1.
TEST(ToolResources, ExampleCollectionListsAndCounts) {
    bbt::Blorb b;
    int exec = b.chunk("ZCOD", bbt::text("story"));
    int pic = b.chunk("PNG ", bbt::text("picture"));
    int snd = b.chunk("OGGV", bbt::text("sound"));
    b.index({{"Exec", 0, exec}, {"Pict", 1, pic}, {"Snd ", 3, snd}});
    // After the picture number an entry holds three numerator and denominator pairs: standard 1/1,
    // minimum 1/2 and maximum 2/1. They are listed as std = 1, min = 0.5 and max = 2.
    b.chunk("Reso", bbt::reso(kWindow, {{1, 1, 1, 1, 2, 2, 1}}));
    b.chunk("Loop", bbt::loop({{3, 0}}));
    const Bytes collection = b.build();

    const std::string listing =
        "List of resources:\n"
        "Usage 'Exec' number 0: chunk 1\n"
        "Usage 'Pict' number 1: chunk 2 (std = 1, min = 0.5, max = 2)\n"
        "Usage 'Snd ' number 3: chunk 3 (repeats = infinite)\n"
        "\n";
    bbt::TempDir dir;
    bbt::expect_run(run_on(dir, collection, {}), 0, kReading + listing);
    // A run without options prints the same list as -r. With -u the counts come first, in the
    // fixed order Exec, Snd, Pict, while the list follows the index; the two orders differ here,
    // so swapping them would be noticed.
    bbt::expect_run(run_on(dir, collection, {"-ur"}), 0,
               kReading +
                   "1 'Exec' resources (numbered from 0 to 0)\n"
                   "1 'Snd ' resources (numbered from 3 to 3)\n"
                   "1 'Pict' resources (numbered from 1 to 1)\n"
                   "\n" +
                   listing);
}

// A missing index chunk and an index of 0 entries must give the same result: status 0, a "No ..."
// line for each counted usage, an empty list, the split heading, and no file written.
TEST(ToolResources, CollectionWithoutResources) {
    bbt::Blorb no_index;
    no_index.chunk("ZCOD", bbt::text("story"));
    bbt::Blorb empty_index;
    empty_index.chunk("ZCOD", bbt::text("story"));
    empty_index.index({});
    for (const bbt::Blorb *b : {&no_index, &empty_index}) {
        SCOPED_TRACE(b == &no_index ? "no index chunk" : "index of 0 entries");
        bbt::TempDir dir;
        bbt::expect_run(run_on(dir, b->build(), {"-urs"}), 0,
                   kReading +
                       "No 'Exec' resources\n"
                       "No 'Snd ' resources\n"
                       "No 'Pict' resources\n"
                       "\n"
                       "List of resources:\n"
                       "\n" +
                       kSplit);
        EXPECT_TRUE(files_in(dir.path()).empty());
    }
}

// With one picture numbered 5 both ends of the range must be 5. A minimum or maximum that started
// from 0 instead of from the first number found would print a wrong range.
TEST(ToolResources, CountsOnePictureNumberedFive) {
    bbt::Blorb b;
    int pic = b.chunk("PNG ", bbt::text("picture"));
    b.index({{"Pict", 5, pic}});
    bbt::TempDir dir;
    bbt::expect_run(run_on(dir, b.build(), {"-u"}), 0,
               kReading +
                   "No 'Exec' resources\n"
                   "No 'Snd ' resources\n"
                   "1 'Pict' resources (numbered from 5 to 5)\n"
                   "\n");
}

TEST(ToolResources, NumbersFrom2To31UpAreNegativeEverywhere) {
    // Numbers are compared as signed values in the counts; a usage other
    // than the three counted ones is listed and written but never counted.
    bbt::Blorb b;
    int p1 = b.chunk("PNG ", bbt::text("p-min"));
    int s1 = b.chunk("OGGV", bbt::text("s-1"));
    int p2 = b.chunk("PNG ", bbt::text("p-5"));
    int p3 = b.chunk("PNG ", bbt::text("p7"));
    int d1 = b.chunk("DATA", bbt::text("d1"));
    // The picture numbers are chosen so that signed and unsigned comparison disagree. Signed, they
    // run from -2147483648 to 7. Taken as unsigned, 7 would be the smallest and -5 (0xFFFFFFFB)
    // the largest, and the line would read "from 7 to -5".
    b.index({Res(bbt::id("Pict"), INT32_MIN, p1), {"Snd ", -1, s1}, {"Pict", -5, p2},
             {"Pict", 7, p3}, {"Data", 1, d1}});
    bbt::TempDir dir;
    bbt::expect_run(run_on(dir, b.build(), {"-urs"}), 0,
               kReading +
                   "No 'Exec' resources\n"
                   "1 'Snd ' resources (numbered from -1 to -1)\n"
                   "3 'Pict' resources (numbered from -2147483648 to 7)\n"
                   "\n"
                   "List of resources:\n"
                   "Usage 'Pict' number -2147483648: chunk 1\n"
                   "Usage 'Snd ' number -1: chunk 2\n"
                   "Usage 'Pict' number -5: chunk 3\n"
                   "Usage 'Pict' number 7: chunk 4\n"
                   "Usage 'Data' number 1: chunk 5\n"
                   "\n" +
                   kSplit);
    // A file name is "chu_", the first character of the usage and the signed number, so a negative
    // number brings its minus sign along, as in chu_P-5. The Data resource gets its file although
    // the counts leave it out.
    const std::map<std::string, Bytes> expected = {
        {"chu_P-2147483648", bbt::text("p-min")}, {"chu_S-1", bbt::text("s-1")},
        {"chu_P-5", bbt::text("p-5")},            {"chu_P7", bbt::text("p7")},
        {"chu_D1", bbt::text("d1")},
    };
    EXPECT_EQ(files_in(dir.path()), expected);
}

TEST(ToolResources, ListKeepsTheOrderOfTheIndexChunk) {
    bbt::Blorb b;
    int c1 = b.chunk("PNG ", bbt::text("a"));
    int c2 = b.chunk("ZCOD", bbt::text("b"));
    int c3 = b.chunk("OGGV", bbt::text("c"));
    int c4 = b.chunk("PNG ", bbt::text("d"));
    // The two pictures are apart and their numbers fall from 9 to 2, so a list sorted by number or
    // grouped by usage would not match.
    b.index({{"Pict", 9, c1}, {"Exec", 0, c2}, {"Snd ", 2, c3}, {"Pict", 2, c4}});
    bbt::TempDir dir;
    bbt::expect_run(run_on(dir, b.build(), {"-r"}), 0,
               kReading +
                   "List of resources:\n"
                   "Usage 'Pict' number 9: chunk 1\n"
                   "Usage 'Exec' number 0: chunk 2\n"
                   "Usage 'Snd ' number 2: chunk 3\n"
                   "Usage 'Pict' number 2: chunk 4\n"
                   "\n");
}

TEST(ToolResources, ResourcesSharingAChunkShareItsHintOfTheirOwnKind) {
    // Chunk 1 carries slot 0 of the picture table (set through picture 2).
    // The sound table has a slot 0 too, for sound 9 in chunk 2: sound 4 on
    // chunk 1 must not show it, and the executable is never annotated.
    bbt::Blorb b;
    int shared = b.chunk("PNG ", bbt::text("shared"));
    int other = b.chunk("OGGV", bbt::text("other"));
    b.index({{"Exec", 0, shared},
             {"Pict", 1, shared},
             {"Pict", 2, shared},
             {"Snd ", 4, shared},
             {"Snd ", 9, other}});
    // Picture 2 gets the standard ratio 1/2, shown as 0.5. Its minimum and maximum are 0/0, which
    // leaves both out of the annotation. Picture 1 has no entry of its own and shows the same text
    // because it uses the same chunk.
    b.chunk("Reso", bbt::reso(kWindow, {{2, 1, 2, 0, 0, 0, 0}}));
    b.chunk("Loop", bbt::loop({{9, 0}}));
    bbt::TempDir dir;
    bbt::expect_run(run_on(dir, b.build(), {"-rs"}), 0,
               kReading +
                   "List of resources:\n"
                   "Usage 'Exec' number 0: chunk 1\n"
                   "Usage 'Pict' number 1: chunk 1 (std = 0.5)\n"
                   "Usage 'Pict' number 2: chunk 1 (std = 0.5)\n"
                   "Usage 'Snd ' number 4: chunk 1\n"
                   "Usage 'Snd ' number 9: chunk 2 (repeats = infinite)\n"
                   "\n" +
                   kSplit);
    // One chunk is written out four times, once for each index entry that names it. Sharing a
    // chunk does not merge files, since the name comes from the usage and the number.
    const std::map<std::string, Bytes> expected = {
        {"chu_E0", bbt::text("shared")}, {"chu_P1", bbt::text("shared")},
        {"chu_P2", bbt::text("shared")}, {"chu_S4", bbt::text("shared")},
        {"chu_S9", bbt::text("other")},
    };
    EXPECT_EQ(files_in(dir.path()), expected);
}

TEST(ToolResources, AnnotationsFormatEveryRatioAndRepeatByte) {
    bbt::Blorb b;
    std::vector<Res> refs;
    // Picture n lands in chunk n and sound n in chunk 8 + n. Picture 8 and sound 7 get no hint
    // entry below, so their lines must end right after the chunk number.
    for (int32_t n = 1; n <= 8; n++) refs.push_back({"Pict", n, b.chunk("PNG ", Bytes(1, 0))});
    for (int32_t n = 1; n <= 7; n++) refs.push_back({"Snd ", n, b.chunk("OGGV", Bytes(1, 0))});
    b.index(refs);
    // The standard ratio is printed whatever its terms are: 0/0 gives nan (picture 3) and 5/0
    // gives inf (picture 4). A minimum or maximum is left out when both its terms are 0, but one
    // zero term is enough to show it: 0/1 prints 0, 7/0 prints inf and 0/7 prints 0. Values carry
    // six significant digits, so 4294967295/1 becomes 4.29497e+09. That value also needs the terms
    // read as unsigned; as a signed number it would be -1.
    b.chunk("Reso", bbt::reso(kWindow, {
                                           {1, 1, 1, 0, 0, 0, 0},
                                           {2, 3, 2, 0, 0, 2, 1},
                                           {3, 0, 0, 1, 3, 0, 0},
                                           {4, 5, 0, 0, 1, 7, 0},
                                           {5, 0, 1, 0, 5, 4294967295u, 1},
                                           {6, 1, 4294967295u, 2, 3, 1000000, 1},
                                           {7, 1, 1, 0, 0, 0, 7},
                                       }));
    // The expected lines depend on the low byte of the repeat value alone. 0 and 256 (0x100) both
    // have a zero low byte and mean infinite; 1, 2, 255 and 257 (0x101) have a nonzero one and are
    // listed as 1, not as their own value.
    b.chunk("Loop", bbt::loop({{1, 0}, {2, 1}, {3, 2}, {4, 255}, {5, 256}, {6, 257}}));
    bbt::TempDir dir;
    bbt::expect_run(run_on(dir, b.build(), {"-r"}), 0,
               kReading +
                   "List of resources:\n"
                   "Usage 'Pict' number 1: chunk 1 (std = 1)\n"
                   "Usage 'Pict' number 2: chunk 2 (std = 1.5, max = 2)\n"
                   "Usage 'Pict' number 3: chunk 3 (std = nan, min = 0.333333)\n"
                   "Usage 'Pict' number 4: chunk 4 (std = inf, min = 0, max = inf)\n"
                   "Usage 'Pict' number 5: chunk 5 (std = 0, min = 0, max = 4.29497e+09)\n"
                   "Usage 'Pict' number 6: chunk 6 (std = 2.32831e-10, min = 0.666667, max = 1e+06)\n"
                   "Usage 'Pict' number 7: chunk 7 (std = 1, max = 0)\n"
                   "Usage 'Pict' number 8: chunk 8\n"
                   "Usage 'Snd ' number 1: chunk 9 (repeats = infinite)\n"
                   "Usage 'Snd ' number 2: chunk 10 (repeats = 1)\n"
                   "Usage 'Snd ' number 3: chunk 11 (repeats = 1)\n"
                   "Usage 'Snd ' number 4: chunk 12 (repeats = 1)\n"
                   "Usage 'Snd ' number 5: chunk 13 (repeats = infinite)\n"
                   "Usage 'Snd ' number 6: chunk 14 (repeats = 1)\n"
                   "Usage 'Snd ' number 7: chunk 15\n"
                   "\n");
}

TEST(ToolResources, AnnotationsComeOnlyFromTheCurrentTable) {
    using Chunks = std::vector<std::pair<const char *, Bytes>>;
    // Each case places hint chunks around the index and names the annotation expected for each of
    // the four resources. Hints seen before the index have no resource to attach to. After it, a
    // later table with entries replaces the earlier one as a whole: picture 1 loses its std = 2
    // even though the second table does not mention it. A table without entries changes nothing;
    // the 7 zero bytes used as a Loop chunk are too short for one entry of two four-byte values.
    const struct {
        const char *name;
        Chunks early;              // hint chunks before the index
        Chunks late;               // hint chunks after the index
        const char *annotation[4]; // of picture 1, picture 2, sound 1, sound 2
    } cases[] = {
        {"hint chunks before the index tie nothing",
         {{"Reso", bbt::reso(kWindow, {{1, 2, 1, 0, 0, 0, 0}})}, {"Loop", bbt::loop({{1, 0}})}},
         {},
         {"", "", "", ""}},
        {"a second table with entries replaces the first",
         {},
         {{"Reso", bbt::reso(kWindow, {{1, 2, 1, 0, 0, 0, 0}})},
          {"Loop", bbt::loop({{1, 0}})},
          {"Reso", bbt::reso(kWindow, {{2, 3, 1, 0, 0, 0, 0}})},
          {"Loop", bbt::loop({{2, 1}})}},
         {"", " (std = 3)", "", " (repeats = 1)"}},
        {"a second table without entries keeps the first",
         {},
         {{"Reso", bbt::reso(kWindow, {{1, 2, 1, 0, 0, 0, 0}})},
          {"Loop", bbt::loop({{1, 0}})},
          {"Reso", bbt::reso(kWindow)},
          {"Loop", Bytes(7, 0)}},
         {" (std = 2)", "", " (repeats = infinite)", ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bbt::Blorb b;
        for (const auto &h : c.early) b.chunk(h.first, h.second);
        // Braced initialisers are evaluated from left to right, so the four chunks are added in
        // the order written. The order of this list must also match the annotation array, which is
        // read by the same position below.
        const std::vector<Res> refs = {{"Pict", 1, b.chunk("PNG ", bbt::text("p1"))},
                                       {"Pict", 2, b.chunk("PNG ", bbt::text("p2"))},
                                       {"Snd ", 1, b.chunk("OGGV", bbt::text("s1"))},
                                       {"Snd ", 2, b.chunk("OGGV", bbt::text("s2"))}};
        // The second argument puts the index behind the early hint chunks: at position 2 in the
        // first case and at 0 in the other two.
        b.index(refs, static_cast<int>(c.early.size()));
        for (const auto &h : c.late) b.chunk(h.first, h.second);

        std::string lines;
        // The expected lines are built from position(), because the chunk numbers depend on the
        // case. With two hint chunks ahead of the index, picture 1 is in chunk 3; with none it is
        // in chunk 1.
        for (size_t k = 0; k < refs.size(); k++) {
            lines += std::string("Usage '") + (k < 2 ? "Pict" : "Snd ") + "' number " +
                     std::to_string(refs[k].number) + ": chunk " +
                     std::to_string(b.position(refs[k].chunk)) + c.annotation[k] + "\n";
        }
        bbt::TempDir dir;
        bbt::expect_run(run_on(dir, b.build(), {"-r"}), 0,
                   kReading + "List of resources:\n" + lines + "\n");
    }
}

TEST(ToolSplit, FilesHoldTheDataAsTheLibraryDelimitsIt) {
    // An odd chunk is written without its pad byte, a nested form whole with
    // its 8-byte header, an empty chunk as an empty file, and a chunk larger
    // than the copy buffer completely.  Nothing follows the heading.
    bbt::Blorb b;
    // A pad value other than zero makes a pad byte that slips into an output file stand out in the
    // comparison.
    b.pad_value = 0xEE;
    int exec = b.chunk("ZCOD", bbt::text("story"));
    int pic = b.chunk("PNG ", {});
    int snd = b.form("AIFF", bbt::text("abc"));
    // Three full blocks of 262144 bytes and a rest of 17, so both the repeated full copy and the
    // short last one are exercised.
    int big = b.chunk("BIGD", pattern(3 * 262144 + 17, 3));
    // The positions in the chunk list follow from the lengths. The index starts at 12 behind the
    // file header and holds a 4-byte count and four 12-byte entries, 52 bytes, so the next chunk
    // starts at 12 + 8 + 52 = 72. The story ends at 72 + 8 + 5 = 85 and is padded to 86. The
    // nested form reports 15 because its length includes its own 8-byte header, and 94 + 15 = 109
    // is padded to 110.
    b.index({{"Exec", 0, exec}, {"Pict", 1, pic}, {"Snd ", 2, snd}, {"Data", 3, big}});
    bbt::TempDir dir;
    bbt::expect_run(run_on(dir, b.build(), {"-sc"}), 0,
               kReading + kSplit +
                   "List of chunks:\n"
                   "Chunk 0: type 'RIdx', starts at 12, length 52.\n"
                   "Chunk 1: type 'ZCOD', starts at 72, length 5.\n"
                   "Chunk 2: type 'PNG ', starts at 86, length 0.\n"
                   "Chunk 3: type 'FORM', starts at 94, length 15.\n"
                   "Chunk 4: type 'BIGD', starts at 110, length 786449.\n"
                   "\n");
    // The nested form's file repeats the header with length 7, which is four bytes for AIFF and
    // three for the data.
    const std::map<std::string, Bytes> expected = {
        {"chu_E0", bbt::text("story")},
        {"chu_P1", {}},
        {"chu_S2", bbt::cat({bbt::text("FORM"), bbt::be32(7), bbt::text("AIFFabc")})},
        {"chu_D3", pattern(3 * 262144 + 17, 3)},
    };
    EXPECT_EQ(files_in(dir.path()), expected);
}

TEST(ToolSplit, SameFileNameLaterEntryWinsAndOldFilesAreReplaced) {
    bbt::Blorb b;
    int first = b.chunk("PNG ", bbt::text("first picture"));
    int second = b.chunk("PNGx", bbt::text("second"));
    // File names take just the first character of the usage, so Pict 1 and PNGx 1 both become
    // chu_P1. Entries are written in index order and the second one replaces the first.
    b.index({{"Pict", 1, first}, {"PNGx", 1, second}});
    bbt::TempDir dir;
    // The old contents are longer than either resource, so a file overwritten in place without
    // being shortened would keep a tail and fail the comparison.
    bbt::write_file(dir.file("chu_P1"), bbt::text("an older and much longer file"));
    bbt::expect_run(run_on(dir, b.build(), {"-s"}), 0, kReading + kSplit);
    const std::map<std::string, Bytes> expected = {{"chu_P1", bbt::text("second")}};
    EXPECT_EQ(files_in(dir.path()), expected);
}

TEST(ToolSplit, FileThatCannotBeCreatedIsReportedAndSkipped) {
    bbt::Blorb b;
    int pic = b.chunk("PNG ", bbt::text("picture"));
    int snd = b.chunk("OGGV", bbt::text("sound"));
    b.index({{"Pict", 1, pic}, {"Snd ", 2, snd}});
    bbt::TempDir dir;
    // A folder cannot be replaced by a file. The run must report it, go on with the sound and end
    // with status 1.
    ASSERT_EQ(mkdir(dir.file("chu_P1").c_str(), 0755), 0);
    bbt::expect_run(run_on(dir, b.build(), {"-s"}), 1,
               kReading + kSplit + "Cannot write file chu_P1: Is a directory\n");
    const std::map<std::string, Bytes> expected = {{"chu_P1", bbt::text("<not a file>")},
                                                   {"chu_S2", bbt::text("sound")}};
    EXPECT_EQ(files_in(dir.path()), expected);
    // files_in records the folder by name alone, so this checks separately that nothing was put
    // inside it.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("chu_P1")));
}

TEST(ToolSplit, WriteFailureLeavesTheNameAsItWas) {
    // Under a file-size limit (a disk that is full as far as this run can
    // tell) a write past it fails with the system's text; the file that had
    // the name keeps its bytes and no temporary is left.  A resource larger
    // than the limit fails inside its second copy block, one a byte larger
    // than the limit leaves no file, and a resource that ends exactly at the
    // limit is whole.
    const size_t limit = 300000;
    bbt::Blorb b;
    int small = b.chunk("PNG ", bbt::text("tiny"));
    int large = b.chunk("PNG ", pattern(3 * 262144 + 17, 1));
    int exact = b.chunk("PNG ", pattern(limit, 2));
    int snd = b.chunk("OGGV", bbt::text("sound"));
    int large2 = b.chunk("PNG ", pattern(limit + 1, 4));
    // The failing pictures stand between entries that succeed, so the run has to carry on after
    // each failure. Picture 2 is 786449 bytes, picture 3 exactly 300000 and picture 5 300001, one
    // byte too many.
    b.index({{"Pict", 1, small}, {"Pict", 2, large}, {"Pict", 3, exact}, {"Snd ", 4, snd},
             {"Pict", 5, large2}});
    bbt::TempDir dir;
    // Seed 9 differs from the resource's seed 1 at every byte, so even a partly overwritten file
    // would be noticed. chu_P5 has no old file, and it is therefore absent from the expected map
    // after its failure.
    bbt::write_file(dir.file("chu_P2"), pattern(limit, 9));
    bbt::RunLimits limits;
    limits.file_size = static_cast<long long>(limit);
    limits.seconds = 60;
    // The collection is written before the limit applies, so it may be larger.
    bbt::expect_run(run_on(dir, b.build(), {"-s"}, limits), 1,
               kReading + kSplit + "Cannot write file chu_P2: File too large\n" +
                   "Cannot write file chu_P5: File too large\n");
    const std::map<std::string, Bytes> expected = {{"chu_P1", bbt::text("tiny")},
                                                   {"chu_P2", pattern(limit, 9)},
                                                   {"chu_P3", pattern(limit, 2)},
                                                   {"chu_S4", bbt::text("sound")}};
    EXPECT_EQ(files_in(dir.path()), expected);
}

namespace {

// Everything lstat tells of a name that could change, with the link text of
// a link and the bytes of a regular file, or "<missing>".
std::string describe(const std::string &path) {
    // lstat describes a link itself and not what it points to. Any failure gives "<missing>",
    // including a path that runs through something that is not a folder. The access time is not
    // part of the text, since merely reading a file may change it.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "<missing>";
    std::string d = "mode " + std::to_string(st.st_mode) + " inode " + std::to_string(st.st_ino) +
                    " links " + std::to_string(st.st_nlink) + " size " +
                    std::to_string(st.st_size) + " device " + std::to_string(st.st_rdev) +
                    " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        // readlink does not end the text with a null byte, so the string is built from the
        // returned length. A failed call gives an empty target.
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        d += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    // Bytes are read from regular files alone; opening a named pipe for reading here could block
    // the test.
    if (S_ISREG(st.st_mode)) {
        const Bytes bytes = bbt::read_file(path);
        d += " bytes " + std::string(bytes.begin(), bytes.end());
    }
    return d;
}

// describe() of every name in a folder.
std::map<std::string, std::string> describe_all(const std::string &dir) {
    // Folders are described but not entered. names_in also returns hidden names, so a leftover
    // temporary appears as an extra key.
    std::map<std::string, std::string> all;
    for (const std::string &name : bbt::names_in(dir)) all[name] = describe(dir + "/" + name);
    return all;
}

} // namespace

TEST(ToolSplit, WhatIsInTheWayIsLeftAsItWas) {
    // chu_P1 is taken by something that must not be written: it stays as it
    // was (kind, inode, times, link text, bytes), so does everything in
    // another folder a link points into, the collection keeps its bytes,
    // the run ends in time, and chu_E0 and chu_S2 are still written.
    bbt::Blorb b;
    int exec = b.chunk("ZCOD", bbt::text("story"));
    int pic = b.chunk("PNG ", bbt::text("picture"));
    int snd = b.chunk("OGGV", bbt::text("sound"));
    b.index({{"Exec", 0, exec}, {"Pict", 1, pic}, {"Snd ", 2, snd}});
    const Bytes collection = b.build();

    // Set by the case that plants a pipe with a reader, through a reference captured in its
    // lambda. -1 means that no pipe is held; the loop closes the descriptor and resets it so that
    // the next case starts clean.
    int reader = -1; // the reading end of a pipe, held during the run
    struct Case {
        const char *name;
        const char *collection_name; // the name the tool is given
        // Plants chu_P1 in run (an outside folder is at hand); returns a
        // reason to skip the case, or "".
        std::function<std::string(const bbt::TempDir &run, const bbt::TempDir &outside)> plant;
        const char *why;
    };
    const Case cases[] = {
        {"link to a file elsewhere", "c.blb",
         [](const bbt::TempDir &run, const bbt::TempDir &outside) {
             bbt::write_file(outside.file("victim"), bbt::text("precious"));
             return symlink(outside.file("victim").c_str(), run.file("chu_P1").c_str()) == 0
                        ? "" : "cannot make a link";
         },
         "is a symbolic link"},
        {"dangling link into another folder", "c.blb",
         [](const bbt::TempDir &run, const bbt::TempDir &outside) {
             // The target does not exist. Opening chu_P1 through the link would create "planted"
             // in the outside folder, which the comparison of that folder would show.
             return symlink(outside.file("planted").c_str(), run.file("chu_P1").c_str()) == 0
                        ? "" : "cannot make a link";
         },
         "is a symbolic link"},
        {"dangling link within the folder", "c.blb",
         [](const bbt::TempDir &run, const bbt::TempDir &) {
             // A relative target is resolved from the folder the link is in, so following it would
             // leave a new file "planted" in the run folder.
             return symlink("planted", run.file("chu_P1").c_str()) == 0 ? ""
                                                                        : "cannot make a link";
         },
         "is a symbolic link"},
        {"link to the collection", "c.blb",
         [](const bbt::TempDir &run, const bbt::TempDir &) {
             return symlink("c.blb", run.file("chu_P1").c_str()) == 0 ? "" : "cannot make a link";
         },
         "is a symbolic link"},
        {"the collection itself", "chu_P1",
         [](const bbt::TempDir &, const bbt::TempDir &) { return ""; },
         "is the collection being read"},
        {"a second name of the collection", "c.blb",
         [](const bbt::TempDir &run, const bbt::TempDir &) {
             // Both names refer to one inode, so comparing names cannot detect this case; the
             // expected refusal needs the identity of the file.
             return link(run.file("c.blb").c_str(), run.file("chu_P1").c_str()) == 0
                        ? "" : "cannot make a hard link";
         },
         "is the collection being read"},
        {"the collection read through a link", "c.blb",
         [](const bbt::TempDir &run, const bbt::TempDir &) {
             // The real file becomes chu_P1 and c.blb a link to it. The tool opens the collection
             // as c.blb but reads the inode that chu_P1 names, and it must recognise that.
             return rename(run.file("c.blb").c_str(), run.file("chu_P1").c_str()) == 0 &&
                            symlink("chu_P1", run.file("c.blb").c_str()) == 0
                        ? "" : "cannot move the collection";
         },
         "is the collection being read"},
        {"named pipe without a reader", "c.blb",
         [](const bbt::TempDir &run, const bbt::TempDir &) {
             return mkfifo(run.file("chu_P1").c_str(), 0644) == 0 ? "" : "cannot make a pipe";
         },
         "not a regular file"},
        {"named pipe with a reader", "c.blb",
         [&reader](const bbt::TempDir &run, const bbt::TempDir &) {
             if (mkfifo(run.file("chu_P1").c_str(), 0644) != 0) return "cannot make a pipe";
             // O_NONBLOCK lets the reading end open although no writer exists yet. With a reader
             // present, an open for writing would succeed at once, so this case can show bytes
             // that were really sent into the pipe.
             reader = open(run.file("chu_P1").c_str(), O_RDONLY | O_NONBLOCK);
             return reader >= 0 ? "" : "cannot open the pipe";
         },
         "not a regular file"},
        {"socket", "c.blb",
         [](const bbt::TempDir &run, const bbt::TempDir &) -> std::string {
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             const std::string path = run.file("chu_P1");
             // The path and its closing null byte must both fit into sun_path, hence >= and the +
             // 1 in the copy. A long temporary folder name skips the case instead of cutting the
             // path.
             if (path.size() >= sizeof addr.sun_path) return "folder name too long for a socket";
             std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
             const int s = socket(AF_UNIX, SOCK_STREAM, 0);
             if (s < 0) return "no sockets";
             const int bound = bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
             close(s); // the socket file stays
             return bound == 0 ? "" : "cannot bind a socket";
         },
         "not a regular file"},
        {"character device", "c.blb",
         [](const bbt::TempDir &run, const bbt::TempDir &) {
             // The null device (1, 3), where devices may be made.
             return mknod(run.file("chu_P1").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0
                        ? "" : "not allowed to make a device here";
         },
         "not a regular file"},
        {"directory holding a file", "c.blb",
         [](const bbt::TempDir &run, const bbt::TempDir &) {
             if (mkdir(run.file("chu_P1").c_str(), 0755) != 0) return "cannot make a folder";
             // describe_all does not enter chu_P1, so the inner file is compared through its own
             // description in the loop.
             bbt::write_file(run.file("chu_P1") + "/inner", bbt::text("inner"));
             return "";
         },
         "Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bbt::TempDir run, outside;
        // The collection has to be in place before plant runs, because some cases link to it or
        // rename it.
        bbt::write_file(run.file(c.collection_name), collection);
        const std::string skip = c.plant(run, outside);
        // A case that the system or the user's rights do not allow, such as making a device, is
        // reported and passed over without failing the test.
        if (!skip.empty()) {
            std::printf("skipped \"%s\": %s\n", c.name, skip.c_str());
            continue;
        }
        // The state is recorded after planting, so whatever plant created counts as the starting
        // point.
        const auto run_before = describe_all(run.path());
        const auto outside_before = describe_all(outside.path());
        // This is "<missing>" in the cases that plant no folder, and the comparison after the run
        // then checks that it stays so.
        const std::string inner_before = describe(run.file("chu_P1") + "/inner");

        bbt::RunLimits limits;
        // Opening a pipe for writing waits for a reader. The time limit turns such a wait into a
        // failed run instead of a test that hangs.
        limits.seconds = 20;
        bbt::expect_run(bbt::run_tool({"-s", c.collection_name}, run.path(), BLORBINFO_PATH, limits),
                        1,
                        "Reading \"" + std::string(c.collection_name) + "\"...\n\n" + kSplit +
                            "Cannot write file chu_P1: " + c.why + "\n");

        // The folder must equal its earlier state plus exactly two new names. Their descriptions
        // are taken from the result, as inode and time cannot be known beforehand, and their
        // contents are checked separately. If one was not written, its entry reads "<missing>"
        // here while the actual map has no such key, so the comparison still fails.
        auto expected = run_before;
        expected["chu_E0"] = describe(run.file("chu_E0"));
        expected["chu_S2"] = describe(run.file("chu_S2"));
        EXPECT_EQ(describe_all(run.path()), expected);
        EXPECT_EQ(bbt::read_file(run.file("chu_E0")), bbt::text("story"));
        EXPECT_EQ(bbt::read_file(run.file("chu_S2")), bbt::text("sound"));
        EXPECT_EQ(describe_all(outside.path()), outside_before);
        EXPECT_EQ(describe(run.file("chu_P1") + "/inner"), inner_before);
        if (reader >= 0) {
            char byte;
            // 0 means that no writer is left and -1 that nothing is waiting to be read. A result
            // of 1 would mean that the tool wrote into the pipe.
            EXPECT_LE(read(reader, &byte, 1), 0) << "bytes were written into the pipe";
            close(reader);
            reader = -1;
        }
    }
}

TEST(ToolSplit, CollectionEndingInsideAResourceKeepsWhatItHas) {
    // A resource the collection ends inside: its file holds every byte the
    // collection has of it (none when its data would begin at the end), it
    // appears only once they are written, the line says it is short and
    // the status is 1; no temporary is left and the other files are whole.
    const Bytes picture = pattern(150000, 5);
    const Bytes cut_at = Bytes(picture.begin(), picture.begin() + 70000);
    struct Case {
        const char *name;
        // Each case builds its collection, prepares the folder, and gives the error lines expected
        // after the two headings and the full contents of the folder apart from c.blb.
        std::function<Bytes()> make;
        std::function<void(const bbt::TempDir &)> plant;  // what stands in the folder first
        std::string lines;
        std::map<std::string, Bytes> files;
    };
    auto nothing = [](const bbt::TempDir &) {};
    const std::vector<Case> cases = {
        {"the last resource cut short",
         [&] {
             bbt::Blorb b;
             const int exec = b.chunk("ZCOD", bbt::text("story!"));
             const int pic = b.chunk("PNG ", picture);
             b.index({{"Exec", 0, exec}, {"Pict", 1, pic}});
             Bytes c = b.build();
             // The cut falls 8 header bytes and 70000 data bytes into the picture. The chunk
             // header still claims 150000, so the tool finds out about the shortage while reading.
             c.resize(b.start_of(pic) + 8 + 70000);
             return c;
         },
         nothing, "Cannot write file chu_P1: cannot read from file\n",
         {{"chu_E0", bbt::text("story!")}, {"chu_P1", cut_at}}},
        {"data beginning at the end: an empty file",
         [&] {
             bbt::Blorb b;
             const int exec = b.chunk("ZCOD", bbt::text("story!"));
             const int pic = b.chunk("PNG ", picture);
             b.index({{"Exec", 0, exec}, {"Pict", 1, pic}});
             Bytes c = b.build();
             // The collection stops right behind the picture's header, so there are no data bytes
             // at all. The resource still gets its file, an empty one, and the older chu_P1 is
             // replaced by it.
             c.resize(b.start_of(pic) + 8);
             return c;
         },
         [](const bbt::TempDir &d) { bbt::write_file(d.file("chu_P1"), bbt::text("older")); },
         "Cannot write file chu_P1: cannot read from file\n",
         {{"chu_E0", bbt::text("story!")}, {"chu_P1", Bytes{}}}},
        {"a cut-short resource named twice",
         [&] {
             bbt::Blorb b;
             const int exec = b.chunk("ZCOD", bbt::text("story!"));
             const int pic = b.chunk("PNG ", picture);
             // Each entry naming the short chunk gets its own error line and its own file with the
             // 70000 bytes. The old chu_P2 is replaced even though the line reports a failure.
             b.index({{"Exec", 0, exec}, {"Pict", 1, pic}, {"Pict", 2, pic}});
             Bytes c = b.build();
             c.resize(b.start_of(pic) + 8 + 70000);
             return c;
         },
         [](const bbt::TempDir &d) { bbt::write_file(d.file("chu_P2"), bbt::text("older")); },
         "Cannot write file chu_P1: cannot read from file\n"
         "Cannot write file chu_P2: cannot read from file\n",
         {{"chu_E0", bbt::text("story!")}, {"chu_P1", cut_at}, {"chu_P2", cut_at}}},
        {"a length of 2^31 and more in a short file",
         [] {
             bbt::Blorb b;
             const int exec = b.chunk("ZCOD", bbt::text("story!"));
             const int pic = b.chunk("PNG ", bbt::text("abcdefgh"));
             b.index({{"Exec", 0, exec}, {"Pict", 1, pic}});
             // 2147483664 does not fit a signed 32-bit length. The collection's overall length is
             // raised to match, by taking out the 8 real data bytes and adding the claimed number,
             // so the chunk still lies within the length the collection declares.
             const uint32_t claimed = 0x80000010u;
             b.set_length(b.natural_length() - 8 + claimed);
             Bytes c = b.build();
             // The length field follows the chunk's 4-byte type. The loop stores the claimed value
             // with its highest byte first: 80 00 00 10.
             const size_t at = b.start_of(pic) + 4;
             for (int i = 0; i < 4; i++) c[at + static_cast<size_t>(i)] = static_cast<uint8_t>(claimed >> (24 - 8 * i));
             return c;
         },
         nothing, "Cannot write file chu_P1: cannot read from file\n",
         {{"chu_E0", bbt::text("story!")}, {"chu_P1", bbt::text("abcdefgh")}}},
        {"failures among good entries",
         [&] {
             bbt::Blorb b;
             // Two kinds of failure are mixed with good entries. The words chunk fails as Pict 2,
             // where a folder is in the way, but succeeds as Data 3, so a failure belongs to the
             // entry and not to the chunk. The picture is short for both entries that name it. The
             // error lines follow the index.
             const int snd = b.chunk("OGGV", bbt::text("sound"));
             const int data = b.chunk("TEXT", bbt::text("words"));
             const int pic = b.chunk("PNG ", picture);
             // (The index's start positions may not go backwards.)
             b.index({{"Snd ", 1, snd}, {"Pict", 2, data}, {"Data", 3, data}, {"Pict", 4, pic},
                      {"Snd ", 5, pic}});
             Bytes c = b.build();
             c.resize(b.start_of(pic) + 8 + 70000);
             return c;
         },
         [](const bbt::TempDir &d) { mkdir(d.file("chu_P2").c_str(), 0755); },
         "Cannot write file chu_P2: Is a directory\n"
         "Cannot write file chu_P4: cannot read from file\n"
         "Cannot write file chu_S5: cannot read from file\n",
         {{"chu_S1", bbt::text("sound")}, {"chu_P2", bbt::text("<not a file>")},
          {"chu_D3", bbt::text("words")}, {"chu_P4", cut_at}, {"chu_S5", cut_at}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bbt::TempDir dir;
        c.plant(dir);
        bbt::expect_run(run_on(dir, c.make(), {"-s"}), 1, kReading + kSplit + c.lines);
        // The whole folder is compared, hidden names included, so this also shows that no
        // temporary was left.
        EXPECT_EQ(files_in(dir.path()), c.files);
    }
}

TEST(ToolSplit, HardLinkInTheWayIsReplacedAsAName) {
    // chu_P1 is a second name of a file in another folder: the name now
    // holds the resource, in a file of its own, and the file it named is
    // untouched (bytes, inode, times); an existing file's permission bits
    // carry over to its replacement.
    bbt::Blorb b;
    int pic = b.chunk("PNG ", bbt::text("picture"));
    int snd = b.chunk("OGGV", bbt::text("sound"));
    b.index({{"Pict", 1, pic}, {"Snd ", 2, snd}});
    bbt::TempDir run, outside;
    bbt::write_file(outside.file("victim"), bbt::text("precious"));
    // From here on the victim has two names and a link count of 2. Writing into chu_P1 in place
    // would change the victim's bytes; putting a new file under the name brings the count down to
    // 1.
    ASSERT_EQ(link(outside.file("victim").c_str(), run.file("chu_P1").c_str()), 0);
    bbt::write_file(run.file("chu_S2"), bbt::text("old sound"));
    ASSERT_EQ(chmod(run.file("chu_S2").c_str(), 0640), 0);
    struct stat victim_before {};
    // Taken after the hard link was made and before the run, so any later change to the victim's
    // inode or modification time comes from the tool.
    ASSERT_EQ(stat(outside.file("victim").c_str(), &victim_before), 0);

    bbt::expect_run(run_on(run, b.build(), {"-s"}), 0, kReading + kSplit);
    // The victim lost its second name, which is all that changed of it.
    EXPECT_EQ(bbt::names_in(outside.path()), std::vector<std::string>{"victim"});
    EXPECT_EQ(bbt::read_file(outside.file("victim")), bbt::text("precious"));
    struct stat victim_after {}, name_after {}, sound_after {};
    ASSERT_EQ(stat(outside.file("victim").c_str(), &victim_after), 0);
    ASSERT_EQ(stat(run.file("chu_P1").c_str(), &name_after), 0);
    ASSERT_EQ(stat(run.file("chu_S2").c_str(), &sound_after), 0);
    EXPECT_EQ(victim_after.st_ino, victim_before.st_ino);
    EXPECT_EQ(victim_after.st_nlink, 1u);
    EXPECT_EQ(victim_after.st_mtim.tv_sec, victim_before.st_mtim.tv_sec);
    EXPECT_EQ(victim_after.st_mtim.tv_nsec, victim_before.st_mtim.tv_nsec);
    // A different inode shows that chu_P1 is a new file and no longer shares its contents with the
    // victim.
    EXPECT_NE(name_after.st_ino, victim_before.st_ino);
    EXPECT_EQ(sound_after.st_mode & 0777, 0640u);
    const std::map<std::string, Bytes> expected = {{"chu_P1", bbt::text("picture")},
                                                   {"chu_S2", bbt::text("sound")}};
    EXPECT_EQ(files_in(run.path()), expected);
}

TEST(ToolSplit, UsagesFromTheFileNeverLeaveTheCurrentFolder) {
    // The collection lies in the parent of the run folder.
    const std::vector<uint32_t> usages = {
        bbt::id("/tmp"), bbt::id("../x"), bbt::id(std::string("\0abc", 4).c_str()),
        bbt::id("\x80" "abc"), bbt::id(" abc"), bbt::id(".hid"), bbt::id("\\abc"),
        bbt::id("9abc"), bbt::id("zzzz"),
    };
    bbt::Blorb b;
    std::vector<Res> refs;
    // Each resource gets its own number, which keeps the file names apart when several usages are
    // reduced to the same character.
    for (size_t k = 0; k < usages.size(); k++) {
        const int32_t n = static_cast<int32_t>(k + 1);
        refs.push_back(Res(usages[k], n, b.chunk("DATA", bbt::text("d" + std::to_string(n)))));
    }
    b.index(refs);

    bbt::TempDir top;
    // The run folder is a child of the watched folder, so a name beginning with "../" that was
    // used as it stands would create something in top, where the listing taken before the run
    // would reveal it.
    const std::string run_dir = top.file("run");
    ASSERT_EQ(mkdir(run_dir.c_str(), 0755), 0);
    bbt::write_file(top.file("c.blb"), b.build());
    const std::vector<std::string> top_before = bbt::names_in(top.path());

    // The list prints the usage as it is, apart from the one that begins with a null byte, which
    // prints as empty. In the expected text the literal is split after \x80 because the hex escape
    // would otherwise take in the letters that follow.
    bbt::expect_run(bbt::run_tool({"-rs", "../c.blb"}, run_dir), 0,
               "Reading \"../c.blb\"...\n\n"
               "List of resources:\n"
               "Usage '/tmp' number 1: chunk 1\n"
               "Usage '../x' number 2: chunk 2\n"
               "Usage '' number 3: chunk 3\n"
               "Usage '\x80" "abc' number 4: chunk 4\n"
               "Usage ' abc' number 5: chunk 5\n"
               "Usage '.hid' number 6: chunk 6\n"
               "Usage '\\abc' number 7: chunk 7\n"
               "Usage '9abc' number 8: chunk 8\n"
               "Usage 'zzzz' number 9: chunk 9\n"
               "\n" +
                   kSplit);
    EXPECT_EQ(bbt::names_in(top.path()), top_before);
    // A first character that is a letter or a digit is kept, so '9abc' number 8 gives chu_98 and
    // 'zzzz' number 9 gives chu_z9. The slash, dot, null byte, 0x80, space and backslash each
    // become an underscore, which leaves no path separator in the name.
    const std::map<std::string, Bytes> expected = {
        {"chu__1", bbt::text("d1")}, {"chu__2", bbt::text("d2")}, {"chu__3", bbt::text("d3")},
        {"chu__4", bbt::text("d4")}, {"chu__5", bbt::text("d5")}, {"chu__6", bbt::text("d6")},
        {"chu__7", bbt::text("d7")}, {"chu_98", bbt::text("d8")}, {"chu_z9", bbt::text("d9")},
    };
    EXPECT_EQ(files_in(run_dir), expected);
}
