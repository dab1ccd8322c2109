// The tool's hint and extras reports (-n -z -w -p -x), the hint annotations
// of the resource list, and -A against -As, each checked on the whole
// standard output, the exit status and an empty error stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"

using namespace std::string_literals;
using bbt::Blorb;
using bbt::Bytes;

namespace {

// A bare name, so the reading line stays the same whichever temporary folder the file lies in.
// kReading spells the name out again, so the two must change together.
const char kName[] = "c.blb";
const std::string kReading = "Reading \"c.blb\"...\n\n";

// Writes the collection into a fresh folder and runs the tool there on it
// with one option group; the whole output must be the reading line followed
// by body.
void expect_report(const Bytes &file, const std::string &opts, const std::string &body,
                   int status = 0) {
    // A new folder per call keeps one case's files out of the next. The tool gets the folder as
    // its second argument, and the file is found by its bare name there.
    bbt::TempDir dir;
    bbt::write_file(dir.file(kName), file);
    bbt::ToolRun run = bbt::run_tool({opts, kName}, dir.path());
    // These are EXPECT checks, so a wrong output still lets the status and the error stream be
    // compared. The expected text is a std::string, so zero bytes inside body take part in the
    // comparison, provided the caller built body with its full length.
    EXPECT_EQ(run.out, kReading + body);
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(run.err, "");
}

// A collection with one story chunk and whatever extra chunks add() puts in.
Bytes with_chunks(const std::function<void(Blorb &)> &add) {
    // The builder lives only for this call and add() runs before build(), so callers' lambdas may
    // capture locals by reference. No index is written, which leaves the collection without any
    // resources; tests of the resource list use Blorb directly.
    Blorb b;
    b.chunk("ZCOD", Bytes(10, 0));
    add(b);
    return b.build();
}

// The file without its last `cut` bytes: the container still claims them,
// so the last chunk's header is read but its data runs short.
Bytes truncated(Bytes file, size_t cut) {
    // cut must not exceed the file's size, or the unsigned subtraction wraps and resize() asks for
    // a huge buffer. The file is taken by value, so the caller's bytes stay whole.
    file.resize(file.size() - cut);
    return file;
}

// One row of a table: name labels failures, file is the complete input, body is the expected
// output after the reading line, and status is the expected exit status. A body holding a zero
// byte needs the s suffix, since a plain literal would end at that byte.
struct Case {
    const char *name;
    Bytes file;
    std::string body;
    int status;
};

// Runs the rows in order with the same option group. The trace puts the row's name into the
// failure messages raised inside expect_report, and a failed row does not stop the later ones.
void run_cases(const std::string &opts, const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_report(c.file, opts, c.body, c.status);
    }
}

} // namespace

// A collection without the chunk reports 0 instead of a "no data" message. The two large values
// sit at the sign boundary of 16 bits: read as signed, 65535 would print as -1 and 32768 as
// -32768.
TEST(ToolHints, ReleaseNumber) {
    run_cases("-n", {
        {"no RelN", with_chunks([](Blorb &) {}), "Release number: 0\n\n", 0},
        {"65535 stays unsigned", with_chunks([](Blorb &b) { b.chunk("RelN", bbt::reln(65535)); }),
         "Release number: 65535\n\n", 0},
        {"32768 stays unsigned", with_chunks([](Blorb &b) { b.chunk("RelN", bbt::reln(32768)); }),
         "Release number: 32768\n\n", 0},
        {"the later RelN wins", with_chunks([](Blorb &b) {
             // The two numbers differ so that the output tells which chunk was used; taking the
             // first would print 7.
             b.chunk("RelN", bbt::reln(7));
             b.chunk("RelN", bbt::reln(9));
         }),
         "Release number: 9\n\n", 0},
    });
}

// The release and the checksum are printed in different bases: 0xABCD must come out as "abcd" and
// 0x00F0 as "f0", not "00f0", while release 32768 stays decimal and positive.
TEST(ToolHints, StoryHeader) {
    // Exactly six characters with no terminating zero, so neither array may be handled as a C
    // string.
    const char plain[6] = {'8', '4', '0', '7', '2', '6'};
    // The zero byte in second place catches a serial number printed as a C string, which would
    // stop after "A". The line ends and the byte 0xFF must pass through unchanged, and the
    // expected text carries the s suffix to keep what follows its zero.
    const char raw[6] = {'A', '\0', '\n', 'B', '\xff', '\r'};
    run_cases("-z", {
        {"no IFhd", with_chunks([](Blorb &) {}), "No Z-code header info.\n\n", 0},
        {"release 65535, checksum 0",
         with_chunks([&](Blorb &b) { b.chunk("IFhd", bbt::ifhd(65535, plain, 0)); }),
         "Release 65535.\nSerial number 840726.\nChecksum 0.\n\n", 0},
        {"serial bytes written raw, checksum lower-case hex",
         with_chunks([&](Blorb &b) { b.chunk("IFhd", bbt::ifhd(0, raw, 0xABCD)); }),
         "Release 0.\nSerial number A\0\nB\xff\r.\nChecksum abcd.\n\n"s, 0},
        {"no leading zeros in the checksum",
         with_chunks([&](Blorb &b) { b.chunk("IFhd", bbt::ifhd(32768, plain, 0x00F0, 64)); }),
         "Release 32768.\nSerial number 840726.\nChecksum f0.\n\n", 0},
    });
}

TEST(ToolHints, WindowSize) {
    run_cases("-w", {
        {"no Reso", with_chunks([](Blorb &) {}), "No window size data.\n\n", 0},
        {"values of 2^31 and more print negative", with_chunks([](Blorb &b) {
             // The six values are the standard, minimum and maximum sizes, each as width then
             // height. Printed as signed 32-bit numbers, 0x80000000 becomes -2147483648,
             // 0xFFFFFFFF becomes -1 and 0xFFFFFFFE becomes -2, while 0x7FFFFFFF is the largest
             // that stays positive.
             b.chunk("Reso", bbt::reso({0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0, 1, 0xFFFFFFFEu}));
         }),
         "Window size: standard -2147483648 by -1; min 2147483647 by 0; max 1 by -2.\n\n", 0},
        {"the later Reso gives the sizes", with_chunks([](Blorb &b) {
             // All twelve numbers in the two chunks differ, so a size left over from the first
             // chunk, or two sizes swapped, would show.
             b.chunk("Reso", bbt::reso({1, 2, 3, 4, 5, 6}));
             b.chunk("Reso", bbt::reso({600, 400, 320, 200, 1280, 960}));
         }),
         "Window size: standard 600 by 400; min 320 by 200; max 1280 by 960.\n\n", 0},
    });
}

TEST(ToolHints, Palette) {
    // Wraps raw bytes as the chunk's data, so rows can give lengths that do not form whole
    // colours. The inner lambda refers to data only while with_chunks runs.
    auto plte = [](const Bytes &data) { return with_chunks([&](Blorb &b) { b.chunk("Plte", data); }); };
    // 256 colours in 770 bytes: the two bytes left over are ignored.
    Bytes full;
    // The expected line grows in the same loop as the bytes, so the two cannot drift apart. For c
    // = 200 the bytes are 200, 55, 100 and the text is " (200,55,100)".
    std::string full_line = "Preferred color palette (R,G,B):";
    for (int c = 0; c < 256; c++) {
        full.insert(full.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(255 - c),
                                 static_cast<uint8_t>(c / 2)});
        full_line += " (" + std::to_string(c) + "," + std::to_string(255 - c) + "," +
                     std::to_string(c / 2) + ")";
    }
    // 770 / 3 is 256 with 2 left over, so the count still fits. One more byte makes 257 colours,
    // which the 771-byte row expects to be refused.
    full.insert(full.end(), {9, 9});
    // Shared by the refused forms: a single byte that is neither 16 nor 32, and data that yields
    // no whole colour or more than 256. The row cut short expects another message, because there 4
    // of the 6 data bytes are gone and reading fails before the format matters.
    const std::string bad = "Cannot load palette data: bad format in Blorb file\n\n";
    run_cases("-p", {
        {"no Plte", with_chunks([](Blorb &) {}), "No palette/color depth data.\n\n", 0},
        {"red and blue", plte(bbt::plte({{255, 0, 0}, {0, 0, 255}})),
         "Preferred color palette (R,G,B): (255,0,0) (0,0,255)\n\n", 0},
        {"one colour, bytes above 127 unsigned", plte(bbt::plte({{200, 128, 10}})),
         "Preferred color palette (R,G,B): (200,128,10)\n\n", 0},
        {"remainder byte ignored", plte(Bytes{1, 2, 3, 4, 5, 6, 7}),
         "Preferred color palette (R,G,B): (1,2,3) (4,5,6)\n\n", 0},
        {"256 colours", plte(full), full_line + "\n\n", 0},
        {"depth 16", plte(Bytes{16}), "Preferred color depth: 16 bits per pixel.\n\n", 0},
        {"depth 32", plte(Bytes{32}), "Preferred color depth: 32 bits per pixel.\n\n", 0},
        {"depth 8", plte(Bytes{8}), bad, 1},
        {"771 bytes: 257 colours", plte(Bytes(771, 1)), bad, 1},
        {"no colour at all", plte(Bytes{}), bad, 1},
        {"two bytes", plte(Bytes{1, 2}), bad, 1},
        {"the later Plte is the one decoded", with_chunks([](Blorb &b) {
             // The first chunk would be refused if it were decoded, so a clean result with status
             // 0 shows that the earlier chunk has no effect at all.
             b.chunk("Plte", Bytes{8});
             b.chunk("Plte", Bytes{16});
         }),
         "Preferred color depth: 16 bits per pixel.\n\n", 0},
        {"cut short by the end of the file", truncated(plte(bbt::plte({{1, 2, 3}, {4, 5, 6}})), 4),
         "Cannot load palette data: cannot read from file\n\n", 1},
    });
}

TEST(ToolHints, PaletteFailureLeavesTheOtherSections) {
    Bytes file = with_chunks([](Blorb &b) {
        b.chunk("RelN", bbt::reln(4));
        // One byte that is neither 16 nor 32, so the palette section fails while the chunks on
        // both sides of it are good.
        b.chunk("Plte", Bytes{24});
        b.chunk("AUTH", bbt::text("me"));
    });
    // The sections come out as release, palette, extras although the letters are given as x, p, n.
    // The failure message goes to standard output, the extras after it are still printed, and the
    // exit status stays 1 even though the last section succeeded.
    expect_report(file, "-xpn",
                  "Release number: 4\n\n"
                  "Cannot load palette data: bad format in Blorb file\n\n"
                  "No copyright chunk.\nAuthor chunk: me\nNo annotation chunk.\n\n",
                  1);
}

TEST(ToolHints, Extras) {
    Bytes cut_author;
    {
        Blorb b;
        b.chunk("(c) ", bbt::text("2026"));
        b.chunk("ANNO", bbt::text("note"));
        // The author chunk has to be the last one added so that the cut falls inside it: 12 of its
        // 18 bytes remain. The report prints it between the other two, so the annotation line in
        // the expected text shows that the report goes on after the failure.
        b.chunk("AUTH", bbt::text("a long author name"));
        cut_author = truncated(b.build(), 6);
    }
    Bytes odd;
    {
        Blorb b;
        // A visible pad byte makes the mistake show: text read one byte too far would print as
        // "abc!" instead of "abc".
        b.pad_value = '!';
        b.chunk("AUTH", bbt::text("abc")); // odd length: its pad byte is not text
        b.chunk("ANNO", bbt::text("x"));
        odd = b.build();
    }
    run_cases("-x", {
        {"no text chunks", with_chunks([](Blorb &) {}),
         "No copyright chunk.\nNo author chunk.\nNo annotation chunk.\n\n", 0},
        {"all three, printed in fixed order", with_chunks([](Blorb &b) {
             // Added in the reverse of the printed order, so a report that followed the file's
             // order would fail.
             b.chunk("ANNO", bbt::text("Notes"));
             b.chunk("AUTH", bbt::text("Someone"));
             b.chunk("(c) ", bbt::text("Copyright 2026"));
         }),
         "Copyright chunk: Copyright 2026\nAuthor chunk: Someone\nAnnotation chunk: Notes\n\n", 0},
        {"empty text", with_chunks([](Blorb &b) { b.chunk("AUTH", Bytes{}); }),
         "No copyright chunk.\nAuthor chunk: \nNo annotation chunk.\n\n", 0},
        {"text ending in a line end", with_chunks([](Blorb &b) {
             // The report adds its own line end without looking at the text, so "line\n" is
             // followed by an empty line, and "last\n" by one more on top of the blank line that
             // closes the section.
             b.chunk("(c) ", bbt::text("line\n"));
             b.chunk("ANNO", bbt::text("last\n"));
         }),
         "Copyright chunk: line\n\nNo author chunk.\nAnnotation chunk: last\n\n\n", 0},
        {"raw bytes, zero byte included", with_chunks([](Blorb &b) {
             // Zero bytes in the middle and at the end check that the text is written by its
             // length. The bytes 0xFF, '\r' and '\n' must also arrive as they are.
             b.chunk("ANNO", Bytes{'a', 0, 'b', 0xFF, '\r', '\n', 0});
         }),
         "No copyright chunk.\nNo author chunk.\nAnnotation chunk: a\0b\xff\r\n\0\n\n"s, 0},
        {"only the first ANNO", with_chunks([](Blorb &b) {
             // Here the first chunk counts, unlike "RelN", "Reso" and "Plte", where these tests
             // expect the later one to be used.
             b.chunk("ANNO", bbt::text("first"));
             b.chunk("ANNO", bbt::text("second"));
         }),
         "No copyright chunk.\nNo author chunk.\nAnnotation chunk: first\n\n", 0},
        {"type match is exact", with_chunks([](Blorb &b) {
             // One differs from "(c) " only in its last character, the other from "AUTH" only in
             // case, so a match on a prefix or one that ignores case would be caught.
             b.chunk("(c)_", bbt::text("no"));
             b.chunk("auth", bbt::text("no"));
         }),
         "No copyright chunk.\nNo author chunk.\nNo annotation chunk.\n\n", 0},
        {"pad byte of an odd text", odd,
         "No copyright chunk.\nAuthor chunk: abc\nAnnotation chunk: x\n\n", 0},
        {"text cut short by the end of the file", cut_author,
         "Copyright chunk: 2026\nCannot load author chunk: cannot read from file\n"
         "Annotation chunk: note\n\n",
         1},
    });
}

// ---------------------------------------------------------------------------
// Annotations of the resource list.

TEST(ToolHints, ScalingRatios) {
    // scale holds the picture number and then three numerator and denominator pairs: standard,
    // minimum, maximum.
    struct Ratio {
        bbt::Scale scale;
        const char *shown; // the annotation, "" for none
    };
    // The standard ratio is shown even for 0/0, as "nan", while a minimum or maximum of 0/0 is
    // left out; 0/1 is shown as 0 and 5/0 as "inf". Numbers carry six significant digits: 999999
    // stays as it is but 1000000 becomes "1e+06", and 1/10000 prints "0.0001" where 1/100000
    // prints "1e-05".
    const std::vector<Ratio> ratios = {
        {{1, 1, 1, 0, 0, 0, 0}, " (std = 1)"},
        {{2, 0, 0, 0, 0, 2, 1}, " (std = nan, max = 2)"},
        {{3, 1, 0, 0, 1, 0, 0}, " (std = inf, min = 0)"},
        {{4, 0, 1, 5, 0, 7, 0}, " (std = 0, min = inf, max = inf)"},
        {{5, 0xFFFFFFFFu, 1, 1, 100000, 1, 3}, " (std = 4.29497e+09, min = 1e-05, max = 0.333333)"},
        {{6, 3, 2, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, " (std = 1.5, min = 2.32831e-10, max = 1)"},
        {{7, 999999, 1, 1, 10000, 1000000, 1}, " (std = 999999, min = 0.0001, max = 1e+06)"},
        {{8, 0, 0, 0, 0, 0, 0}, " (std = nan)"},
        {{9, 2, 3, 0, 1, 0, 0}, " (std = 0.666667, min = 0)"},
    };
    Blorb b;
    std::vector<bbt::Res> refs;
    std::vector<bbt::Scale> scales;
    // The value chunk() returns is what ties the index entry to the chunk just added, so the entry
    // and its chunk are made in one step.
    for (const Ratio &r : ratios) {
        refs.push_back({"Pict", r.scale.picture, b.chunk("PNG ", Bytes(3, 1))});
        scales.push_back(r.scale);
    }
    refs.push_back({"Pict", 10, b.chunk("PNG ", Bytes(3, 1))}); // named in no "Reso" entry
    scales.push_back({77, 1, 1, 1, 1, 1, 1});                     // a picture the index lacks
    b.index(refs);
    b.chunk("Reso", bbt::reso({1, 1, 1, 1, 1, 1}, scales));

    std::string list = "List of resources:\n";
    // Chunk numbers equal picture numbers here because the index takes chunk 0 and the pictures
    // follow it in order, the first as chunk 1.
    for (size_t k = 0; k < ratios.size(); k++)
        list += "Usage 'Pict' number " + std::to_string(k + 1) + ": chunk " +
                std::to_string(k + 1) + ratios[k].shown + "\n";
    list += "Usage 'Pict' number 10: chunk 10\n\n";
    expect_report(b.build(), "-r", list);
}

TEST(ToolHints, RepeatCounts) {
    // The hint keeps the low byte of the count: 256 repeats forever, 257 once.
    const uint32_t counts[] = {0, 1, 2, 255, 256, 257, 0x12345600u};
    // Matches counts entry by entry. A low byte of 0 shows "infinite" and any other value shows
    // "1", so 2 and 255 give "1" as well, and 0x12345600 is infinite because its low byte is 0.
    const char *shown[] = {"infinite", "1", "1", "1", "infinite", "1", "infinite"};
    Blorb b;
    std::vector<bbt::Res> refs;
    std::vector<bbt::Repeat> repeats;
    for (int k = 0; k < 7; k++) {
        // Even k adds a plain chunk and odd k a "FORM" container, so the annotation is checked on
        // sounds stored either way.
        int c = k % 2 ? b.form("AIFF", Bytes(6, 0)) : b.chunk("OGGV", Bytes(5, 0));
        refs.push_back({"Snd ", k + 1, c});
        repeats.push_back({k + 1, counts[k]});
    }
    // Sound 8 has no "Loop" entry, so its line must end without an annotation.
    refs.push_back({"Snd ", 8, b.chunk("OGGV", Bytes(2, 0))});
    b.index(refs);
    b.chunk("Loop", bbt::loop(repeats));

    std::string list = "List of resources:\n";
    for (int k = 0; k < 7; k++)
        list += "Usage 'Snd ' number " + std::to_string(k + 1) + ": chunk " +
                std::to_string(k + 1) + " (repeats = " + shown[k] + ")\n";
    list += "Usage 'Snd ' number 8: chunk 8\n\n";
    expect_report(b.build(), "-r", list);
}

TEST(ToolHints, HintTablesReplacedOrKept) {
    // Each later "Reso"/"Loop" names other resources at the same slot 0, so
    // a stale tie would read the new table's slot.
    Bytes replaced;
    {
        Blorb b;
        int p1 = b.chunk("PNG ", Bytes(4, 0)), p2 = b.chunk("PNG ", Bytes(4, 0));
        int s1 = b.chunk("OGGV", Bytes(4, 0)), s2 = b.chunk("OGGV", Bytes(4, 0));
        b.index({{"Pict", 1, p1}, {"Pict", 2, p2}, {"Snd ", 1, s1}, {"Snd ", 2, s2}});
        // Slot 0 ties picture 1 to 1/2, then the later table puts picture 2 with 3/1 there. If the
        // old tie survived, picture 1 would show "std = 3"; it must show nothing. The "Loop" pair
        // checks the same with sounds 1 and 2.
        b.chunk("Reso", bbt::reso({1, 1, 1, 1, 1, 1}, {{1, 1, 2, 0, 0, 0, 0}}));
        b.chunk("Loop", bbt::loop({{1, 0}}));
        b.chunk("Reso", bbt::reso({2, 2, 2, 2, 2, 2}, {{2, 3, 1, 0, 0, 0, 0}}));
        b.chunk("Loop", bbt::loop({{2, 5}}));
        replaced = b.build();
    }
    expect_report(replaced, "-rw",
                  "List of resources:\n"
                  "Usage 'Pict' number 1: chunk 1\n"
                  "Usage 'Pict' number 2: chunk 2 (std = 3)\n"
                  "Usage 'Snd ' number 1: chunk 3\n"
                  "Usage 'Snd ' number 2: chunk 4 (repeats = 1)\n"
                  "\n"
                  "Window size: standard 2 by 2; min 2 by 2; max 2 by 2.\n\n");

    // A later table with no entries keeps the earlier ties.
    Bytes kept;
    {
        Blorb b;
        int p1 = b.chunk("PNG ", Bytes(4, 0)), s1 = b.chunk("OGGV", Bytes(4, 0));
        b.index({{"Pict", 1, p1}, {"Snd ", 1, s1}});
        b.chunk("Reso", bbt::reso({1, 1, 1, 1, 1, 1}, {{1, 1, 2, 0, 0, 0, 0}}));
        b.chunk("Loop", bbt::loop({{1, 0}}));
        // A scaling entry is seven 4-byte numbers, 28 bytes, so 27 bytes after the 24-byte header
        // hold none. The 7 bytes of the "Loop" chunk below likewise fall one short of its 8-byte
        // entry.
        b.chunk("Reso", Bytes(24 + 27, 0)); // header and a partial entry
        b.chunk("Loop", Bytes(7, 0));
        kept = b.build();
    }
    // The two parts of "Reso" behave differently: the ratio 1/2 from the first chunk is still
    // shown, while the window sizes are already the zeros of the second.
    expect_report(kept, "-rw",
                  "List of resources:\n"
                  "Usage 'Pict' number 1: chunk 1 (std = 0.5)\n"
                  "Usage 'Snd ' number 1: chunk 2 (repeats = infinite)\n"
                  "\n"
                  "Window size: standard 0 by 0; min 0 by 0; max 0 by 0.\n\n");
}

TEST(ToolHints, AnnotationFollowsTheKindOfHint) {
    // Chunk 1 is both picture 1 and sound 1 but named only in "Loop"; chunk
    // 2 is both picture 2 and sound 2 but named only in "Reso".  Both get
    // slot 1, and slot 1 of the other table belongs to someone else, so the
    // kind of the hint must be checked.
    Blorb b;
    int both1 = b.chunk("DATA", Bytes(4, 0));
    int both2 = b.chunk("DATA", Bytes(4, 0));
    int pict9 = b.chunk("PNG ", Bytes(4, 0));
    int snd9 = b.chunk("OGGV", Bytes(4, 0));
    // The list prints usages in the order of the index, not sorted by usage or number, so this
    // order fixes the order of the expected lines.
    b.index({{"Pict", 1, both1}, {"Snd ", 1, both1}, {"Pict", 2, both2}, {"Snd ", 2, both2},
             {"Pict", 9, pict9}, {"Snd ", 9, snd9}});
    // Slot 1 is picture 2 with 5/1 in "Reso" and sound 1 with count 0 in "Loop". Without a check
    // of the kind, picture 1 would borrow "std = 5" and sound 2 would borrow "repeats = infinite".
    b.chunk("Reso", bbt::reso({1, 1, 1, 1, 1, 1}, {{9, 1, 4, 0, 0, 0, 0}, {2, 5, 1, 0, 0, 0, 0}}));
    b.chunk("Loop", bbt::loop({{9, 3}, {1, 0}}));
    expect_report(b.build(), "-r",
         "List of resources:\n"
         "Usage 'Pict' number 1: chunk 1\n"
         "Usage 'Snd ' number 1: chunk 1 (repeats = infinite)\n"
         "Usage 'Pict' number 2: chunk 2 (std = 5)\n"
         "Usage 'Snd ' number 2: chunk 2\n"
         "Usage 'Pict' number 9: chunk 3 (std = 0.25)\n"
         "Usage 'Snd ' number 9: chunk 4 (repeats = 1)\n"
         "\n");
}

TEST(ToolHints, AnnotationsBelongToTheChunk) {
    // Two pictures share a chunk that "Reso" names through one of them; an
    // Exec and an unknown usage on the same chunk get no annotation, and
    // none on a sound's chunk either.
    Blorb shared;
    int pic = shared.chunk("PNG ", Bytes(4, 0));
    shared.index({{"Pict", 1, pic}, {"Pict", 2, pic}, {"Exec", 0, pic}, {"Data", 3, pic}});
    // Only picture 2 is named, yet both pictures must show 1/2 as 0.5, because the hint is tied to
    // the chunk they share.
    shared.chunk("Reso", bbt::reso({1, 1, 1, 1, 1, 1}, {{2, 1, 2, 0, 0, 0, 0}}));

    // A sound's chunk that "Loop" names also carries other usages: only the
    // sound shows the repeat count.
    Blorb looped;
    int snd = looped.chunk("OGGV", Bytes(4, 0));
    looped.index({{"Exec", 0, snd}, {"Snd ", 1, snd}, {"Data", 1, snd}});
    // It has no scaling entries and is there for the window size line that -w prints.
    looped.chunk("Reso", bbt::reso({1, 1, 1, 1, 1, 1}));
    looped.chunk("Loop", bbt::loop({{1, 0}}));

    // Hints placed before the index tie nothing.
    Blorb early;
    int p = early.chunk("PNG ", Bytes(4, 0));
    int s = early.chunk("OGGV", Bytes(4, 0));
    // The sizes of 8 must still be reported: a "Reso" ahead of the index loses its ties to
    // pictures but not its window sizes.
    early.chunk("Reso", bbt::reso({8, 8, 8, 8, 8, 8}, {{1, 1, 1, 0, 0, 0, 0}}));
    early.chunk("Loop", bbt::loop({{1, 0}}));
    // With -1 the index goes behind the chunks already added instead of to the front, so the
    // picture is listed as chunk 0 and the sound as chunk 1.
    early.index({{"Pict", 1, p}, {"Snd ", 1, s}}, -1);

    run_cases("-rw", {
        {"shared chunk", shared.build(),
         "List of resources:\n"
         "Usage 'Pict' number 1: chunk 1 (std = 0.5)\n"
         "Usage 'Pict' number 2: chunk 1 (std = 0.5)\n"
         "Usage 'Exec' number 0: chunk 1\n"
         "Usage 'Data' number 3: chunk 1\n"
         "\n"
         "Window size: standard 1 by 1; min 1 by 1; max 1 by 1.\n\n",
         0},
        {"sound chunk with other usages", looped.build(),
         "List of resources:\n"
         "Usage 'Exec' number 0: chunk 1\n"
         "Usage 'Snd ' number 1: chunk 1 (repeats = infinite)\n"
         "Usage 'Data' number 1: chunk 1\n"
         "\n"
         "Window size: standard 1 by 1; min 1 by 1; max 1 by 1.\n\n",
         0},
        {"hints before the index", early.build(),
         "List of resources:\n"
         "Usage 'Pict' number 1: chunk 0\n"
         "Usage 'Snd ' number 1: chunk 1\n"
         "\n"
         "Window size: standard 8 by 8; min 8 by 8; max 8 by 8.\n\n",
         0},
    });
}

// ---------------------------------------------------------------------------
// -A and -As.

namespace {

// Everything -A prints for the generated sample, after the reading line.
const std::string kSampleAll =
    "1 'Exec' resources (numbered from 0 to 0)\n"
    "1 'Snd ' resources (numbered from 3 to 3)\n"
    "2 'Pict' resources (numbered from 1 to 2)\n"
    "\n"
    "List of resources:\n"
    "Usage 'Exec' number 0: chunk 1\n"
    "Usage 'Pict' number 1: chunk 2 (std = 1, min = 0.5, max = 2)\n"
    "Usage 'Pict' number 2: chunk 3 (std = 0.666667)\n"
    "Usage 'Snd ' number 3: chunk 4 (repeats = infinite)\n"
    "\n"
    "List of chunks:\n"
    "Chunk 0: type 'RIdx', starts at 12, length 52.\n"
    "Chunk 1: type 'ZCOD', starts at 72, length 512.\n"
    "Chunk 2: type 'PNG ', starts at 592, length 49.\n"
    "Chunk 3: type 'JPEG', starts at 650, length 63.\n"
    "Chunk 4: type 'FORM', starts at 722, length 58.\n"
    "Chunk 5: type 'IFhd', starts at 780, length 13.\n"
    "Chunk 6: type 'RelN', starts at 802, length 2.\n"
    "Chunk 7: type 'Reso', starts at 812, length 80.\n"
    "Chunk 8: type 'Loop', starts at 900, length 8.\n"
    "Chunk 9: type 'Plte', starts at 916, length 6.\n"
    "Chunk 10: type '(c) ', starts at 930, length 35.\n"
    "Chunk 11: type 'AUTH', starts at 974, length 20.\n"
    "Chunk 12: type 'ANNO', starts at 1002, length 41.\n"
    "\n"
    "Release number: 3\n"
    "\n"
    "Release 3.\n"
    "Serial number 261222.\n"
    "Checksum beef.\n"
    "\n"
    "Window size: standard 600 by 400; min 320 by 200; max 1280 by 960.\n"
    "\n"
    "Preferred color palette (R,G,B): (255,0,0) (0,0,255)\n"
    "\n"
    "Copyright chunk: Copyright 2026 The blorbmap authors\n"
    "Author chunk: The blorbmap authors\n"
    "Annotation chunk: A sample collection built by the project.\n"
    "\n";

} // namespace

TEST(ToolHints, AllSectionsOnTheSample) {
    // The reading line repeats the path as it was given, so it is built from the same macro that
    // is passed to the tool.
    const std::string reading = "Reading \""s + BLORB_SAMPLE_PATH + "\"...\n\n";
    // The tool runs in an empty folder of its own, which makes any file it wrote by mistake
    // visible to the check at the end.
    bbt::TempDir dir;
    bbt::ToolRun run = bbt::run_tool({"-A", BLORB_SAMPLE_PATH}, dir.path());
    EXPECT_EQ(run.out, reading + kSampleAll);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(bbt::names_in(dir.path()).empty()) << "-A must not split out";
}

TEST(ToolHints, AllWithSplitAddsOnlyTheSplitSection) {
    // The split-out stands between the resource list and the chunk list,
    // whatever order the letters come in.
    const std::string reading = "Reading \""s + BLORB_SAMPLE_PATH + "\"...\n\n";
    // The place where the split section must appear. The assertion comes first because substr()
    // throws when its start is past the end of the string, as npos would be.
    const size_t at = kSampleAll.find("List of chunks:");
    ASSERT_NE(at, std::string::npos);
    const std::string expected = reading + kSampleAll.substr(0, at) +
                                 "Writing resources to individual files...\n\n" +
                                 kSampleAll.substr(at);
    // The second form spells the sections out as single letters, spreads them over two groups and
    // puts the file name first; it must give the same output as -As.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-As", BLORB_SAMPLE_PATH},
          std::vector<std::string>{BLORB_SAMPLE_PATH, "-xpwzn", "-csru"}}) {
        SCOPED_TRACE(args[0]);
        bbt::TempDir dir;
        bbt::ToolRun run = bbt::run_tool(args, dir.path());
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        // Each name ends in the first letter of the usage and the resource number, so 'Exec' 0,
        // 'Pict' 1 and 2 and 'Snd ' 3 give these four. Comparing the whole list also rules out
        // extra files, such as one for a chunk that is not a resource.
        EXPECT_EQ(bbt::names_in(dir.path()), (std::vector<std::string>{"chu_E0", "chu_P1", "chu_P2", "chu_S3"}));
        // 3 + 60 bytes make the 63 listed for chunk 3. That length is odd, so the comparison also
        // fails if the pad byte after the data is written out.
        Bytes jpeg = bbt::cat({Bytes{0xFF, 0xD8, 0xFF}, Bytes(60, 3)});
        EXPECT_EQ(bbt::read_file(dir.file("chu_P2")), jpeg);
    }
}
