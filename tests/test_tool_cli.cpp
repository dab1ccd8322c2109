// blorbinfo's command line, its driver and the chunk list: every run is
// checked for its whole standard output, its exit status and an empty
// standard error (but the runs whose standard output cannot be written).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "testutil.h"

namespace {

using bbt::Bytes;

const char *const kArgv0 = "my-blorbinfo";

const std::string kUsage =
    "usage: my-blorbinfo [ -urscnzwpxA ] filename\n"
    "  -u: count resources by usage\n"
    "  -r: list resources (the default)\n"
    "  -s: split out resources into separate files\n"
    "  -c: list chunks\n"
    "  -n: show release number\n"
    "  -z: show z-code header info\n"
    "  -w: show window resolution hints\n"
    "  -p: show palette hints\n"
    "  -x: show extras (author, annotation, copyright)\n"
    "  -A: all of the above (except -s)\n";

std::string reading(const std::string &name) { return "Reading \"" + name + "\"...\n\n"; }

// The collection most command-line cases read:
//   chunk 0 "RIdx" at 12 (Exec 0 -> chunk 1, Snd 1 -> chunk 2), 28 bytes
//   chunk 1 "ZCOD" at 48, 10 bytes
//   chunk 2 nested "FORM" of type "AIFF" at 66, stored length 10
//   chunk 3 "IFhd" at 84, 13 bytes (odd: a pad byte follows)
//   chunk 4 "Loop" at 106: sound 1 repeats forever
Bytes sample_collection() {
    bbt::Blorb b;
    int exec = b.chunk("ZCOD", bbt::text("zcode data"));
    int snd = b.form("AIFF", bbt::text("sound!"));
    b.index({{"Exec", 0, exec}, {"Snd ", 1, snd}});
    b.chunk("IFhd", bbt::ifhd(7, "ABCDEF", 0x1234));
    b.chunk("Loop", bbt::loop({{1, 0}}));
    return b.build();
}

const std::string kCounts =
    "1 'Exec' resources (numbered from 0 to 0)\n"
    "1 'Snd ' resources (numbered from 1 to 1)\n"
    "No 'Pict' resources\n"
    "\n";
const std::string kResources =
    "List of resources:\n"
    "Usage 'Exec' number 0: chunk 1\n"
    "Usage 'Snd ' number 1: chunk 2 (repeats = infinite)\n"
    "\n";
const std::string kSplit = "Writing resources to individual files...\n\n";
const std::string kChunks =
    "List of chunks:\n"
    "Chunk 0: type 'RIdx', starts at 12, length 28.\n"
    "Chunk 1: type 'ZCOD', starts at 48, length 10.\n"
    "Chunk 2: type 'FORM', starts at 66, length 18.\n"
    "Chunk 3: type 'IFhd', starts at 84, length 13.\n"
    "Chunk 4: type 'Loop', starts at 106, length 8.\n"
    "\n";
const std::string kRelease = "Release number: 0\n\n";
const std::string kZheader = "Release 7.\nSerial number ABCDEF.\nChecksum 1234.\n\n";
const std::string kRest =
    "No window size data.\n\n"
    "No palette/color depth data.\n\n"
    "No copyright chunk.\nNo author chunk.\nNo annotation chunk.\n\n";

// What --help adds after the usage text.
const std::string kLongOptions =
    "long options:\n"
    "  --metadata: show the story's identity, metadata and cover\n"
    "  --contents: show what each resource holds\n"
    "  --check: check the file against its format's rules\n"
    "  --json: print everything as one JSON document instead\n"
    "  --help: show this text\n"
    "  --version: show the version\n"
    "With the first four, filename may also be a bare story file or an\n"
    "iFiction record.\n";
// The two long-option sections of the sample.  Its executable is no Z-code
// story (its first byte is "z"), so it gives no IFID, only a format by its
// chunk type; its sound has the form type "AIFF" but no header after it,
// which the contents report as a failure (status 1).
const std::string kMetadata =
    "Metadata:\n"
    "Format: zcode (from the executable)\n"
    "\n";
const std::string kContents =
    "Contents:\n"
    "'Exec' 0: chunk 1, unknown content, does not match its chunk type 'ZCOD', 10 bytes\n"
    "Cannot read 'Snd ' 1 in chunk 2: bad format in Blorb file\n"
    "\n";

// What the split-out of the sample writes.
const std::map<std::string, Bytes> kSplitFiles = {
    {"chu_E0", bbt::text("zcode data")},
    {"chu_S1", bbt::cat({bbt::text("FORM"), bbt::be32(10), bbt::text("AIFFsound!")})},
};

struct ArgCase {
    std::vector<std::string> args;
    int status;
    std::string out;
    bool splits; // whether the run writes kSplitFiles
};

// Runs each case in a fresh folder holding f.blb and g.blb (the sample):
// the whole output and status, and the folder afterwards holds those two and
// the split-out files with their bytes when the case splits, nothing else.
void expect_cases(const std::vector<ArgCase> &cases) {
    const Bytes collection = sample_collection();
    for (const ArgCase &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += " [" + a + "]";
        SCOPED_TRACE("arguments:" + shown);

        bbt::TempDir dir;
        bbt::write_file(dir.file("f.blb"), collection);
        bbt::write_file(dir.file("g.blb"), collection);
        bbt::expect_run(bbt::run_tool(c.args, dir.path(), kArgv0), c.status, c.out);

        std::vector<std::string> expected_names = {"f.blb", "g.blb"};
        if (c.splits) {
            for (const auto &file : kSplitFiles) {
                expected_names.push_back(file.first);
                EXPECT_EQ(bbt::read_file(dir.file(file.first)), file.second) << file.first;
            }
        }
        std::sort(expected_names.begin(), expected_names.end());
        EXPECT_EQ(bbt::names_in(dir.path()), expected_names);
    }
}

} // namespace

TEST(ToolCommandLine, ArgumentWalkDecidesOutputAndStatus) {
    const std::string f = reading("f.blb");
    const std::string chunks_then_header = f + kChunks + kZheader;
    const std::string unknown_q = "unknown option: -q\n";
    const std::vector<ArgCase> cases = {
        // Groups, separate letters and letters after the name are the same;
        // sections keep their fixed order and a repeated letter adds nothing.
        {{"-cz", "f.blb"}, 0, chunks_then_header, false},
        {{"-c", "-z", "f.blb"}, 0, chunks_then_header, false},
        {{"f.blb", "-z", "-c"}, 0, chunks_then_header, false},
        {{"-zcc", "f.blb", "-z"}, 0, chunks_then_header, false},
        // No section letter: the resource list; a lone "-" is no letter.
        {{"f.blb"}, 0, f + kResources, false},
        {{"f.blb", "-"}, 0, f + kResources, false},
        {{"-", "-c", "-", "f.blb"}, 0, f + kChunks, false},
        {{"./f.blb"}, 0, reading("./f.blb") + kResources, false},
        // Usage text for a faulty command line: status 2.
        {{}, 2, kUsage, false},
        {{"-"}, 2, kUsage, false},
        {{"-c"}, 2, kUsage, false},
        {{"f.blb", "g.blb"}, 2, kUsage, false},
        {{"g.blb", "-c", "f.blb"}, 2, kUsage, false},
        {{"-q", "f.blb"}, 2, unknown_q + kUsage, false},
        {{"-qcq", "f.blb"}, 2, unknown_q + unknown_q + kUsage, false},
        {{"--", "f.blb"}, 2, "unknown option: --\n" + kUsage, false},
        {{"-H", "f.blb"}, 2, "unknown option: -H\n" + kUsage, false},
        {{"-aR", "f.blb"}, 2, "unknown option: -a\nunknown option: -R\n" + kUsage, false},
        {{"-c", "f.blb", "-q"}, 2, unknown_q + kUsage, false},
        // An unknown letter wins over a missing file.
        {{"-q", "missing.blb"}, 2, unknown_q + kUsage, false},
        // Usage text asked for: status 0, also without a file name, but not
        // when something else is wrong too.
        {{"-h", "f.blb"}, 0, kUsage, false},
        {{"-?", "f.blb"}, 0, kUsage, false},
        {{"f.blb", "-ch"}, 0, kUsage, false},
        {{"-h"}, 0, kUsage, false},
        {{"-?"}, 0, kUsage, false},
        {{"-h", "f.blb", "g.blb"}, 2, kUsage, false},
        {{"-h", "-q", "f.blb"}, 2, unknown_q + kUsage, false},
        {{"-?", "-H"}, 2, "unknown option: -H\n" + kUsage, false},
        // Empty arguments are file names.
        {{""}, 1, "Unable to open file.\n", false},
        {{"", "f.blb"}, 2, kUsage, false},
        {{"f.blb", ""}, 2, kUsage, false},
        {{"missing.blb"}, 1, "Unable to open file.\n", false},
        {{"-A", "missing.blb"}, 1, "Unable to open file.\n", false},
        // -s alone splits without listing; -A is all but -s; -As is all nine.
        {{"-s", "f.blb"}, 0, f + kSplit, true},
        {{"-A", "f.blb"}, 0, f + kCounts + kResources + kChunks + kRelease + kZheader + kRest, false},
        {{"-As", "f.blb"}, 0,
         f + kCounts + kResources + kSplit + kChunks + kRelease + kZheader + kRest, true},
        {{"-xpwzncsru", "f.blb"}, 0,
         f + kCounts + kResources + kSplit + kChunks + kRelease + kZheader + kRest, true},
    };

    expect_cases(cases);
}

TEST(ToolCommandLine, LongOptionsAreWholeArgumentsAndEverythingElseIsLetters) {
    const std::string f = reading("f.blb");
    const std::string help = kUsage + kLongOptions;
    const std::string version = "blorbinfo (blorbmap) " BLORBMAP_VERSION "\n";
    const std::string unknown_dash = "unknown option: --\n";
    const std::string unknown_q = "unknown option: -q\n";
    const std::vector<ArgCase> cases = {
        // --help: the usage text and the long options, status 0, nothing read.
        {{"--help"}, 0, help, false},
        {{"--help", "f.blb"}, 0, help, false},
        {{"-s", "--help", "f.blb"}, 0, help, false},
        {{"--help", "-h"}, 0, help, false},
        // ... but a faulty command line still gives status 2.
        {{"--help", "-q", "f.blb"}, 2, unknown_q + help, false},
        {{"--help", "f.blb", "g.blb"}, 2, help, false},
        // --version: one line, status 0, the file is not read.
        {{"--version"}, 0, version, false},
        {{"--version", "f.blb"}, 0, version, false},
        {{"--version", "missing.blb"}, 0, version, false},
        {{"-h", "--version"}, 0, kUsage, false},
        {{"--version", "-q"}, 2, unknown_q + kUsage, false},
        // Only the exact words are long options; anything else beginning
        // with "-" is a group of letters, as it always was.
        {{"--", "f.blb"}, 2, unknown_dash + kUsage, false},
        {{"--jsonx", "f.blb"}, 2, unknown_dash + "unknown option: -j\nunknown option: -o\n" + kUsage,
         false},
        {{"---json", "f.blb"}, 2,
         unknown_dash + unknown_dash + "unknown option: -j\nunknown option: -o\n" + kUsage, false},
        {{"--HELP", "f.blb"}, 2,
         unknown_dash + "unknown option: -H\nunknown option: -E\nunknown option: -L\n"
                        "unknown option: -P\n" + kUsage,
         false},
        {{"--version=1"}, 2,
         unknown_dash + "unknown option: -v\nunknown option: -e\nunknown option: -i\n"
                        "unknown option: -o\nunknown option: -=\nunknown option: -1\n" + kUsage,
         false},
        // A long option is no file name and no letter group.
        {{"--json"}, 2, kUsage, false},
        {{"--metadata"}, 2, kUsage, false},
        {{"--contents", "-q", "f.blb"}, 2, unknown_q + kUsage, false},
        {{"--json", "missing.blb", "f.blb"}, 2, kUsage, false},
        // A section asked for with a long option replaces the default list;
        // letters and long options mix, in the fixed order of the sections.
        {{"--metadata", "f.blb"}, 0, f + kMetadata, false},
        {{"f.blb", "--contents"}, 1, f + kContents, false},
        {{"--contents", "--metadata", "f.blb", "--metadata"}, 1, f + kMetadata + kContents, false},
        {{"--contents", "-zc", "f.blb"}, 1, f + kChunks + kZheader + kContents, false},
        {{"-r", "--contents", "-s", "f.blb"}, 1, f + kResources + kSplit + kContents, true},
    };

    expect_cases(cases);
}

TEST(ToolCommandLine, UsageLineShowsTheInvocationNameAsGiven) {
    for (const std::string argv0 : {"blorbinfo", "/usr/local/bin/blorbinfo", "a b%s%d", ""}) {
        bbt::ToolRun run = bbt::run_tool({}, "", argv0);
        std::string expected = kUsage;
        expected.replace(expected.find("my-blorbinfo"), 12, argv0);
        bbt::expect_run(run, 2, expected);
    }
}

TEST(ToolCommandLine, ReadingLineUsesTheNameAsGiven) {
    bbt::TempDir dir;
    const std::string path = dir.file("with space.blb");
    bbt::write_file(path, sample_collection());
    bbt::expect_run(bbt::run_tool({"-c", path}, "", kArgv0), 0, reading(path) + kChunks);
}

TEST(ToolDriver, CollectionThatIsNoRegularFileIsRefusedAtOnce) {
    // A pipe with no writer would hold an open for ever, one with a writer a
    // read; a socket cannot be opened; a device is never opened.  Each gets
    // the open's failure line with the reason, at once, in text and JSON.
    // A link to a regular file still reads it.
    bbt::TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(dir.file("fed").c_str(), 0644), 0);
    const int writer_side_reader = open(dir.file("fed").c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = open(dir.file("fed").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = dir.file("sock");
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(symlink("/dev/null", dir.file("device-link").c_str()), 0);
    bbt::write_file(dir.file("f.blb"), sample_collection());
    ASSERT_EQ(symlink("f.blb", dir.file("file-link").c_str()), 0);

    bbt::RunLimits limits;
    limits.seconds = 20;
    const std::string refused = "Unable to open file: not a regular file";
    for (const char *name : {"pipe", "fed", "sock", "/dev/null", "/dev/zero", "device-link"}) {
        SCOPED_TRACE(name);
        bbt::expect_run(bbt::run_tool({"-c", name}, dir.path(), BLORBINFO_PATH, limits), 1,
                        refused + "\n");
        const bbt::ToolRun json = bbt::run_tool({"--json", name}, dir.path(), BLORBINFO_PATH, limits);
        EXPECT_EQ(json.status, 1);
        EXPECT_NE(json.out.find(R"("errors":[{"section":"file","message":")" + refused + "\"}]"),
                  std::string::npos)
            << json.out;
    }
    const bbt::ToolRun linked = bbt::run_tool({"-n", "file-link"}, dir.path());
    bbt::expect_run(linked, 0, reading("file-link") + "Release number: 0\n\n");
    close(s);
    close(writer);
    close(writer_side_reader);
}

TEST(ToolDriver, CreationFailureEndsTheRunWithStatusOne) {
    auto form = [](const char *type, uint32_t length, const char *subtype) {
        return bbt::cat({bbt::text(type), bbt::be32(length), bbt::text(subtype)});
    };
    Bytes eleven = form("FORM", 4, "IFRS");
    eleven.pop_back();
    bbt::Blorb two_indexes;
    two_indexes.index({});
    two_indexes.index({}, -1);
    bbt::Blorb odd_unpadded;
    odd_unpadded.chunk("DATA", Bytes(3, 1));
    odd_unpadded.set_length(4 + 8 + 3); // one byte short of the pad byte
    bbt::Blorb long_container;
    long_container.chunk("DATA", Bytes(4, 1));
    long_container.set_length(100); // the next chunk header is missing
    bbt::Blorb backwards;            // the index's entries out of file order
    const int first = backwards.chunk("PNG ", Bytes(4, 1));
    const int second = backwards.chunk("PNG ", Bytes(4, 2));
    backwards.index({{"Pict", 1, second}, {"Pict", 2, first}});

    const std::string bad_format = "Cannot create map: bad format in Blorb file\n";
    const std::string cannot_read = "Cannot create map: cannot read from file\n";
    const struct {
        const char *name;
        Bytes data;
        std::string message;
    } cases[] = {
        {"empty file", {}, cannot_read},
        {"eleven bytes", eleven, cannot_read},
        {"wrong form type", form("FORM", 4, "IFRX"), bad_format},
        {"form type in lower case", form("FORM", 4, "ifrs"), bad_format},
        {"RIFF container", form("RIFF", 4, "IFRS"), bad_format},
        {"plain text", bbt::text("This is not a Blorb file at all.\n"), bad_format},
        {"two index chunks", two_indexes.build(), bad_format},
        {"odd chunk without room for its pad byte", odd_unpadded.build(), bad_format},
        {"container longer than the file", long_container.build(), cannot_read},
        {"index out of file order", backwards.build(), bad_format},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bbt::TempDir dir;
        bbt::write_file(dir.file("x.blb"), c.data);
        // Even with every section asked for, nothing follows the failure.
        bbt::expect_run(bbt::run_tool({"-As", "x.blb"}, dir.path(), kArgv0), 1,
                   reading("x.blb") + c.message);
        EXPECT_EQ(bbt::names_in(dir.path()), std::vector<std::string>{"x.blb"});
    }
}

// Standard output that cannot be written is a failure, however the run went
// otherwise: to a full device (where a short report fails only at the last
// flush, and a long one earlier: then a long JSON document, which flushes
// itself, leaves nothing for the last flush to fail on) or closed.
// The one line it gives goes to standard error; a faulty command line keeps
// its status 2, and the split-out files are still written whole.
TEST(ToolDriver, StandardOutputThatCannotBeWrittenGivesStatusOne) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full on this system";
    bbt::Blorb many;
    for (int i = 0; i < 400; i++) many.chunk("TEXT", bbt::text("x"));
    const std::string full = "blorbinfo: cannot write standard output: No space left on device\n";
    const std::string earlier = "blorbinfo: cannot write standard output: an earlier write failed\n";
    const std::string closed = "blorbinfo: cannot write standard output: Bad file descriptor\n";
    const struct {
        const char *name;
        const char *redirect;
        std::vector<std::string> args;
        int status;
        std::string err;
        bool splits;
    } cases[] = {
        {"every section, short: only the last flush fails", ">/dev/full", {"-A", "f.blb"}, 1, full, false},
        {"the default list", ">/dev/full", {"f.blb"}, 1, full, false},
        {"a chunk list longer than the buffer", ">/dev/full", {"-c", "many.blb"}, 1, full, false},
        {"the check", ">/dev/full", {"--check", "f.blb"}, 1, full, false},
        {"the JSON document, short", ">/dev/full", {"--json", "f.blb"}, 1, full, false},
        {"the JSON document, flushed by itself before the end", ">/dev/full", {"--json", "many.blb"}, 1, earlier, false},
        {"the version", ">/dev/full", {"--version"}, 1, full, false},
        {"the usage text asked for", ">/dev/full", {"-h"}, 1, full, false},
        {"the usage text of a faulty command line", ">/dev/full", {"-q", "f.blb"}, 2, full, false},
        {"a split-out", ">/dev/full", {"-s", "f.blb"}, 1, full, true},
        {"closed", ">&-", {"-A", "f.blb"}, 1, closed, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bbt::TempDir dir;
        bbt::write_file(dir.file("f.blb"), sample_collection());
        bbt::write_file(dir.file("many.blb"), many.build());
        std::vector<std::string> args = {"-c", std::string("exec \"$0\" \"$@\" ") + c.redirect, BLORBINFO_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const bbt::ToolRun run = bbt::run_program("/bin/sh", args, dir.path(), "sh", {});
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        std::vector<std::string> names = {"f.blb", "many.blb"};
        if (c.splits) {
            for (const auto &file : kSplitFiles) {
                names.push_back(file.first);
                EXPECT_EQ(bbt::read_file(dir.file(file.first)), file.second) << file.first;
            }
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(bbt::names_in(dir.path()), names);
    }
}

TEST(ToolDriver, FailingSectionGivesStatusOneAndTheNextSectionFollows) {
    bbt::Blorb b;
    b.chunk("Plte", Bytes{8}); // a colour depth of 8 is not allowed
    b.chunk("AUTH", bbt::text("Someone"));
    bbt::TempDir dir;
    bbt::write_file(dir.file("p.blb"), b.build());
    bbt::expect_run(bbt::run_tool({"-xp", "p.blb"}, dir.path(), kArgv0), 1,
               reading("p.blb") +
                   "Cannot load palette data: bad format in Blorb file\n\n"
                   "No copyright chunk.\nAuthor chunk: Someone\nNo annotation chunk.\n\n");
}

TEST(ToolChunkList, EmptyContainerListsNoChunk) {
    for (uint32_t length : {0u, 3u, 4u}) {
        SCOPED_TRACE("container length " + std::to_string(length));
        bbt::Blorb b;
        b.set_length(length);
        bbt::TempDir dir;
        bbt::write_file(dir.file("e.blb"), b.build());
        bbt::expect_run(bbt::run_tool({"-c", "e.blb"}, dir.path(), kArgv0), 0,
                   reading("e.blb") + "List of chunks:\n\n");
    }
}

TEST(ToolChunkList, ListsEveryChunkInFileOrderWithFormsWhole) {
    // Types that are not letters, a nested form right after an odd chunk,
    // and a chunk of length 0 at the very end.
    bbt::Blorb b;
    b.chunk("(c) ", bbt::text("odd"));
    b.form("AIFF", Bytes(5, 0));
    b.chunk(bbt::id("\x01\x7f\xfe!"), Bytes(2, 0));
    b.chunk(0x41004243u, {});  // "A", a zero byte, "BC": the type ends at the zero
    b.chunk("END ", {});
    bbt::TempDir dir;
    bbt::write_file(dir.file("l.blb"), b.build());
    bbt::expect_run(bbt::run_tool({"-c", "l.blb"}, dir.path(), kArgv0), 0,
               reading("l.blb") +
                   "List of chunks:\n"
                   "Chunk 0: type '(c) ', starts at 12, length 3.\n"
                   "Chunk 1: type 'FORM', starts at 24, length 17.\n"
                   "Chunk 2: type '\x01\x7f\xfe!', starts at 42, length 2.\n"
                   "Chunk 3: type 'A', starts at 52, length 0.\n"
                   "Chunk 4: type 'END ', starts at 60, length 0.\n"
                   "\n");
}

// Enough chunks for the list to pass through its output block several
// times: every line as printf formats it, none lost or doubled at a seam.
TEST(ToolChunkList, LongListIsWholeAcrossItsOutputBlocks) {
    bbt::Blorb b;
    const int count = 5000;
    for (int i = 0; i < count; i++) b.chunk(i % 2 ? "PNG " : "TEXT", Bytes(static_cast<size_t>(i % 7), 0));
    bbt::TempDir dir;
    bbt::write_file(dir.file("m.blb"), b.build());
    std::string want = reading("m.blb") + "List of chunks:\n";
    uint32_t pos = 12;
    char line[96];
    for (int i = 0; i < count; i++) {
        const int length = i % 7;
        std::snprintf(line, sizeof line, "Chunk %d: type '%s', starts at %d, length %d.\n", i,
                      i % 2 ? "PNG " : "TEXT", static_cast<int>(pos), length);
        want += line;
        pos += 8 + static_cast<uint32_t>(length + (length & 1));
    }
    bbt::expect_run(bbt::run_tool({"-c", "m.blb"}, dir.path(), kArgv0), 0, want + "\n");
}

namespace {

Bytes header(uint32_t container_length) {
    return bbt::cat({bbt::text("FORM"), bbt::be32(container_length), bbt::text("IFRS")});
}

Bytes chunk_header(const char *type, uint32_t length) {
    return bbt::cat({bbt::text(type), bbt::be32(length)});
}

} // namespace

TEST(ToolChunkList, PositionsAndLengthsPast2GiBPrintAsNegativeNumbers) {
    // chunk 0 "RIdx" at 12 names picture 7 in chunk 2; chunk 1 "DATA" at 36
    // holds 2^31 bytes that are never written; chunk 2 "PNG " starts at
    // 0x8000002C and holds "hello" and a pad byte.
    const uint64_t png_at = 0x8000002Cu;
    const uint64_t end = png_at + 8 + 6;
    bbt::TempDir dir;
    const std::string path = dir.file("big.blb");
    if (!bbt::make_sparse(path, end,
                     {{0, bbt::cat({header(static_cast<uint32_t>(end - 8)),
                                    chunk_header("RIdx", 16), bbt::be32(1), bbt::text("Pict"),
                                    bbt::be32(7), bbt::be32(static_cast<uint32_t>(png_at)),
                                    chunk_header("DATA", 0x80000000u)})},
                      {png_at, bbt::cat({chunk_header("PNG ", 5), bbt::text("hello"), Bytes{0}})}}))
        GTEST_SKIP() << "the file system refuses a sparse file of 2 GiB";

    bbt::expect_run(bbt::run_tool({"-rsc", "big.blb"}, dir.path(), kArgv0), 0,
               reading("big.blb") +
                   "List of resources:\n"
                   "Usage 'Pict' number 7: chunk 2\n"
                   "\n" +
                   kSplit +
                   "List of chunks:\n"
                   "Chunk 0: type 'RIdx', starts at 12, length 16.\n"
                   "Chunk 1: type 'DATA', starts at 36, length -2147483648.\n"
                   "Chunk 2: type 'PNG ', starts at -2147483604, length 5.\n"
                   "\n");
    EXPECT_EQ(bbt::read_file(dir.file("chu_P7")), bbt::text("hello"));
}

TEST(ToolChunkList, PositionsPast4GiBAreRefused) {
    // Chunk 0 "DATA" at 12 is long enough to put chunk 1 near 2^32.
    const struct {
        const char *name;
        uint32_t first_length;   // chunk 1 starts at 20 + first_length
        const char *second_type; // chunk 1 has length 0
        uint32_t container_length;
        bool second_header_present; // else the file ends where chunk 1 starts
        std::string out;
        int status;
    } cases[] = {
        {"a nested form ending exactly at 2^32 + 6 still fits", 0xFFFFFFEAu, "FORM", 0xFFFFFFFEu, true,
         "List of chunks:\n"
         "Chunk 0: type 'DATA', starts at 12, length -22.\n"
         "Chunk 1: type 'FORM', starts at -2, length 8.\n"
         "\n",
         0},
        {"other chunk whose data would start past 2^32 - 1", 0xFFFFFFEAu, "DATA", 0xFFFFFFFEu, true,
         "Cannot create map: bad format in Blorb file\n", 1},
        {"chunk starting at 2^32", 0xFFFFFFECu, "FORM", 0xFFFFFFFFu, true,
         "Cannot create map: bad format in Blorb file\n", 1},
        {"chunk starting at 2^32 beyond the end of the file", 0xFFFFFFECu, "FORM", 0xFFFFFFFFu,
         false, "Cannot create map: bad format in Blorb file\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t second_at = 20 + static_cast<uint64_t>(c.first_length);
        bbt::TempDir dir;
        const std::string path = dir.file("huge.blb");
        std::vector<std::pair<uint64_t, Bytes>> pieces = {
            {0, bbt::cat({header(c.container_length), chunk_header("DATA", c.first_length)})}};
        if (c.second_header_present) pieces.push_back({second_at, chunk_header(c.second_type, 0)});
        if (!bbt::make_sparse(path, second_at + (c.second_header_present ? 8 : 0), pieces))
            GTEST_SKIP() << "the file system refuses a sparse file of 4 GiB";
        bbt::expect_run(bbt::run_tool({"-c", "huge.blb"}, dir.path(), kArgv0), c.status,
                   reading("huge.blb") + c.out);
    }
}
