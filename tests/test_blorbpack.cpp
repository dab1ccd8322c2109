// blorbpack, run as a program: a table of blurb cases (one row per command
// form and per error, each with the bytes written or the messages given),
// round trips through --extract, edits, the command line, and writing that
// leaves the output as it was on every failure.  Every collection written
// here also passes blorbinfo --check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "blurb.h"
#include "contentwriter.h"
#include "extract.h"
#include "testutil.h"

namespace {

using bbt::Bytes;

// Runs blorbpack as a child process in the folder cwd, so the relative names in args and in the
// expected messages are those of the test's own folder. The input is what a blurb named "-" is
// read from. Mind the order of the last two parameters: input comes before limits here, but
// run_program takes the limits first.
bbt::ToolRun pack(const std::vector<std::string> &args, const std::string &cwd,
                  const std::string &input = "", const bbt::RunLimits &limits = {}) {
    return bbt::run_program(BLORBPACK_PATH, args, cwd, "blorbpack", limits, input);
}

// blorbinfo --check finds no error in the collection at path.
void expect_checks_clean(const std::string &path) {
    // Exit status 0 means no errors, not no warnings. Rows of the blurb table that expect a
    // warning about a 'SONG' sound or a small cover still pass through here.
    const bbt::ToolRun run = bbt::run_tool({"--check", path});
    EXPECT_EQ(run.status, 0) << path << "\n" << run.out;
}

// What blorbpack says of a collection it wrote at path: the record's errors
// and every warning of the check, in the check's order.
std::string said_of(const std::string &path) {
    // The expected text is worked out from the library's own check of the bytes written, so a test
    // using this helper follows the check's findings instead of repeating their wording. The
    // vector has to live until the stream is closed, because fmemopen reads straight from its
    // buffer.
    const Bytes bytes = bbt::read_file(path);
    // fmemopen takes a non-const pointer whatever the mode; with "rb" the stream only reads, so
    // casting the const away changes nothing in the bytes.
    FILE *f = fmemopen(const_cast<uint8_t *>(bytes.data()), bytes.size(), "rb");
    bb_check_report *report = nullptr;
    EXPECT_EQ(bb_check_collection(f, path.c_str(), &report), BB_OK);
    std::fclose(f);
    // Two strings are filled in one pass so that the errors come out before the warnings, however
    // the report mixes them, while each group keeps the report's order. A finding of any other
    // severity adds nothing.
    std::string errors, warnings;
    // The EXPECT above does not end the function when the check fails, so report may still be null
    // here; the loop then runs zero times and the result is an empty string.
    for (int32_t i = 0; report && i < report->count; i++) {
        const bb_finding &x = report->findings[i];
        if (x.severity == BB_SEVERITY_ERROR)
            errors += std::string("blorbpack: warning: the metadata record breaks rule ") + x.rule + ": " + x.message + "\n";
        else if (x.severity == BB_SEVERITY_WARNING)
            warnings += std::string("blorbpack: warning: the collection written: warning ") + x.rule + ": " + x.message + "\n";
    }
    // The report is released only after the strings are complete, because x in the loop refers
    // into its findings.
    bb_free_check_report(report);
    return errors + warnings;
}

// A run that wrote path: its status, standard output, and what it said.
void expect_wrote(const bbt::ToolRun &run, const std::string &out, const std::string &path) {
    // For runs given --quiet: without it blorbpack adds a line saying what it wrote, and the
    // comparison of run.err with said_of alone would not hold. Tests that run without --quiet
    // append that line to said_of themselves.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, said_of(path));
}

// The files of the table's rows.
const Bytes kPng = bbt::png(4, 4);
// Unlike kPng in both sides, 8 wide and 2 high, so a test can tell from a record's height and
// width which picture it describes. Both files are 45 bytes: 8 of signature, 25 of IHDR and 12 of
// IEND. That odd length means their chunks need a pad byte.
const Bytes kPng2 = bbt::png(8, 2);
const Bytes kJpeg = bbt::jpeg(2, 2);
// Kept apart from the form around it so that the next constant can compute the length. It holds a
// COMM chunk of 26 bytes (8 of header, 18 of body) and an SSND chunk of 32 (8 and 24), 58 in all.
const Bytes kAiffInner = bbt::aiff_inner(1, 100, 8, 22050);
// The FORM length counts the four bytes of the form type and the inner chunks, not the 8 bytes
// before them: 4 + 58 = 62, in a file of 70 bytes.
const Bytes kAiff = bbt::cat({bbt::text("FORM"), bbt::be32(static_cast<uint32_t>(4 + kAiffInner.size())),
                              bbt::text("AIFF"), kAiffInner});
const Bytes kOgg = bbt::ogg_vorbis(2, 44100, 1000);
// 1148 bytes long (1084 and a 64-byte tail). ExtractFolder relies on this being more than its
// file-size limit of 1100 while kZcode, at 1024, stays under it.
const Bytes kMod = bbt::module31("M.K.");
// Release 7, serial 260101 and checksum BEEF are what the IFID ZCODE-7-260101-BEEF in kRecord is
// made of, and what the IFhd chunks in the rows repeat. The length word 0x100 counts units of 4
// bytes in version 5, which gives the 1024 bytes of the file. Change one of these and the record
// and the header chunks must change too.
const Bytes kZcode = bbt::zcode(5, 7, "260101", 0x100, 0xBEEF, 1024);
const Bytes kGlulx = bbt::glulx(0x00030103, 256, 0x11223344, false);
// Several tests make their expected record by replacing an exact piece of this text, such as
// "<title>T</title><author>A</author>" or "</bibliographic>", so its spelling and the lack of
// space between elements are part of what they check.
const std::string kRecord =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ifindex version=\"1.0\" xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\">\n"
    "<story><identification><ifid>ZCODE-7-260101-BEEF</ifid><format>zcode</format>"
    "</identification><bibliographic><title>T</title><author>A</author></bibliographic>"
    "</story></ifindex>\n";

// The same with the cover section a record needs in a collection with a cover.
const std::string kRecordWithCover = [] {
    // The lambda runs while the file's globals are being initialised. It may read kRecord because
    // that is defined above it in the same file; moved higher up, it would copy a string not yet
    // built.
    std::string r = kRecord;
    // png, 4 and 4 are the format and sides of kPng, the cover these tests use. Height stands
    // before width, and later rows replace the pair as one string, so the order matters to them.
    r.insert(r.find("</story>"), "<cover><format>png</format><height>4</height><width>4</width></cover>");
    return r;
}();

// A song whose last (31st) sample record names sound n.
Bytes song_naming(int n) {
    Bytes b = bbt::module31("M.K.");
    const std::string name = "SND" + std::to_string(n);
    // Sample records are 30 bytes each after a 20-byte title, so the 31st, with index 30, starts
    // at 20 + 30 * 30 = 920. "SND3" fills bytes 920 to 923, well before the song length at 950.
    std::copy(name.begin(), name.end(), b.begin() + 20 + 30 * 30);
    return b;
}

// Built on the first call and shared after it. The names serve twice: each row's folder is filled
// with these files, and when the run is over a name that is neither here nor one of the test's own
// counts as litter. In form.iff the length 8 covers the type TEST and the four bytes after it.
const std::map<std::string, Bytes> &files() {
    static const std::map<std::string, Bytes> kFiles = {
        {"a.png", kPng},      {"b.png", kPng2},     {"c.jpg", kJpeg},
        {"s.aiff", kAiff},    {"s.ogg", kOgg},      {"s.mod", kMod},
        {"story.z5", kZcode}, {"story.ulx", kGlulx}, {"m.iFiction", bbt::text(kRecord)},
        {"notes.txt", bbt::text("line one\nline two\n")},
        {"raw.bin", Bytes{1, 2, 3}},
        {"form.iff", bbt::cat({bbt::text("FORM"), bbt::be32(8), bbt::text("TESTabcd")})},
        {"bad.xml", bbt::text("<ifindex")},
        {"song3.mod", song_naming(3)},
        {"song9.mod", song_naming(9)},
    };
    return kFiles;
}

// The expected collection of a row: chunks in order, the index of every
// resource in file order placed first.
struct Expect {
    // Chunks go to the Blorb as a row describes them, and the number chunk() returns is kept with
    // usage and number in refs. The index is made from refs only in build(), so a row may still
    // add chunks, or reorder refs, until then.
    bbt::Blorb blorb;
    std::vector<bbt::Res> refs;
    void resource(const char *usage, int32_t number, const char *type, const Bytes &data) {
        // Adding the chunk and its reference in one step keeps refs in file order, which is the
        // order the index is expected in. The row for an index out of file order gets its fault by
        // swapping two entries of refs afterwards.
        refs.emplace_back(usage, number, blorb.chunk(type, data));
    }
    // A nested form: its file holds the whole form, the 8-byte header first.
    void form(const char *usage, int32_t number, const Bytes &whole) {
        // chunk() writes a type and length of its own, so the 8 bytes at the front of the whole
        // form are dropped first; kept, they would stand in the file twice. Of the 70 bytes of
        // kAiff, 62 are passed on, starting with "AIFF".
        refs.emplace_back(usage, number, blorb.chunk("FORM", Bytes(whole.begin() + 8, whole.end())));
    }
    Bytes build() {
        blorb.index(refs);
        return blorb.build();
    }
};

// One blurb and what must come of it. With chunks set, the run has to exit 0 and write exactly
// those bytes. With chunks null, it has to exit 1 and write nothing; an empty err then asks only
// for a message that starts with "b.blurb:1: ", for messages whose wording the table does not fix.
struct Row {
    const char *name;
    std::string blurb;
    std::function<void(Expect &)> chunks;  // the bytes expected, or null for a refusal
    std::string out;                       // standard output
    std::string err;                       // standard error ("@DIR@": the row's folder), but
                                           // for the line saying what was written
};

// In the expected collections the chunks follow the lines of the blurb. A chunk gathered from
// several lines has one place: RDes and Loop stand where their first entry is given, Reso where
// the resolution line is. That is why some rows below add such a chunk between two resources.
std::vector<Row> rows() {
    using E = Expect;
    return {
        {"a release number alone: an index and the number", "release 1\n",
         [](E &e) { e.blorb.chunk("RelN", bbt::reln(1)); }, "", ""},
        {"author, copyright, release",
         "author \"Anne\"\ncopyright \"2026 Anne\"\nrelease 3\n",
         [](E &e) {
             // No resource is named, so the index of this collection is empty, and the three
             // chunks stand in the order of their lines.
             e.blorb.chunk("AUTH", bbt::text("Anne"));
             e.blorb.chunk("(c) ", bbt::text("2026 Anne"));
             e.blorb.chunk("RelN", bbt::reln(3));
         },
         "", ""},
        {"storyfile include, Z-code by its version byte", "storyfile \"story.z5\" include\n",
         [](E &e) { e.resource("Exec", 0, "ZCOD", kZcode); }, "", ""},
        {"storyfile include, Glulx by its magic", "storyfile \"story.ulx\" include\n",
         [](E &e) { e.resource("Exec", 0, "GLUL", kGlulx); }, "", ""},
        {"storyfile outside: IFhd from its header", "storyfile \"story.z5\"\n",
         [](E &e) { e.blorb.chunk("IFhd", bbt::ifhd(7, "260101", 0xBEEF)); }, "", ""},
        {"ifiction include", "ifiction \"m.iFiction\" include\n",
         [](E &e) { e.blorb.chunk("IFmd", bbt::text(kRecord)); }, "", ""},
        {"metadata include, the older spelling", "metadata \"m.iFiction\" include\n",
         [](E &e) { e.blorb.chunk("IFmd", bbt::text(kRecord)); }, "", ""},
        {"a picture with its description", "picture 3 \"c.jpg\" \"A street map of the town\"\n",
         [](E &e) {
             e.resource("Pict", 3, "JPEG", kJpeg);
             e.blorb.chunk("RDes", bbt::rdes({{"Pict", 3, "A street map of the town"}}));
         },
         "", ""},
        {"descriptions on picture lines and a description line share one RDes",
         "picture 1 \"a.png\" \"A door\"\nsound 3 \"s.ogg\"\ndescription sound 3 \"A bell\"\n"
         "picture 2 \"b.png\" \"A key\" scale 1/2\nresolution 640x480\n",
         [](E &e) {
             // RDes comes right after picture 1, whose line holds the first description, although
             // its other entries belong to a sound and a picture further down. Within it the
             // entries keep the order of the lines: picture 1, sound 3, picture 2.
             e.resource("Pict", 1, "PNG ", kPng);
             e.blorb.chunk("RDes", bbt::rdes({{"Pict", 1, "A door"}, {"Snd ", 3, "A bell"},
                                              {"Pict", 2, "A key"}}));
             e.resource("Snd ", 3, "OGGV", kOgg);
             e.resource("Pict", 2, "PNG ", kPng2);
             // An entry is the picture's number and three ratios: standard, minimum and maximum.
             // "scale 1/2" alone fills all three with 1/2, giving {2, 1, 2, 1, 2, 1, 2}. The four
             // zeros in the window stand for the minimum and maximum sizes the resolution line did
             // not give.
             e.blorb.chunk("Reso", bbt::reso({640, 480, 0, 0, 0, 0}, {{2, 1, 2, 1, 2, 1, 2}}));
         },
         "", ""},
        {"a Reso kept raw whose layout the map cannot read: the collection would not map, so is refused",
         "chunk \"Reso\" \"raw.bin\" raw\n", nullptr, "",
         "blorbpack: the collection written breaks rule C9: length 3 is not 24 plus 28 bytes for each entry\n"},
        {"a description line after the picture's own", "picture 1 \"a.png\" \"A door\"\n"
         "description picture 1 \"Another\"\n", nullptr, "",
         "b.blurb:2: the description of picture 1 is given twice (first on line 1)\n"},
        {"variable, the older spelling of placeholder",
         "variable [IFID] = \"0A1B2C3D-0000-0000-0000-000000000000\"\nrelease 2\n",
         [](E &e) { e.blorb.chunk("RelN", bbt::reln(2)); }, "",
         "b.blurb:1: note: 1 line about releasing passed over: they make no part of the "
         "collection\n"},
        {"a song whose 31st sample is an AIFF sound", "sound 3 \"s.aiff\"\nsound 4 \"song3.mod\" song\n",
         [](E &e) {
             // Sound 3 has to be in the collection because the song's last sample is named SND3.
             // The row near the end of the table with song9.mod shows the refusal when the sound
             // named is missing.
             e.form("Snd ", 3, kAiff);
             e.resource("Snd ", 4, "SONG", song_naming(3));
         },
         "", "blorbpack: warning: the collection written: warning R17: 'SONG' sounds are deprecated\n"},
        {"pictures by content, not name", "picture 1 \"a.png\"\npicture 5 \"c.jpg\"\n",
         [](E &e) {
             e.resource("Pict", 1, "PNG ", kPng);
             e.resource("Pict", 5, "JPEG", kJpeg);
         },
         "", ""},
        {"sounds: AIFF, Ogg, module; music", "sound 3 \"s.aiff\"\nsound 4 \"s.ogg\"\nsound 5 \"s.mod\" music\n",
         [](E &e) {
             e.form("Snd ", 3, kAiff);
             e.resource("Snd ", 4, "OGGV", kOgg);
             e.resource("Snd ", 5, "MOD ", kMod);
         },
         "", ""},
        {"song", "sound 3 \"s.mod\" song\n", [](E &e) { e.resource("Snd ", 3, "SONG", kMod); }, "",
         "blorbpack: warning: the collection written: warning R17: 'SONG' sounds are deprecated\n"},
        {"repeat: a Loop where the first entry is",
         "sound 3 \"s.aiff\" repeat forever\nsound 4 \"s.ogg\" repeat 2\n",
         [](E &e) {
             // The Loop chunk holds the entry for sound 4 although that sound's own chunk follows
             // it. "forever" is stored as 0 and "repeat 2" as 2; the 2 is written as asked and
             // only draws the C19 warning.
             e.form("Snd ", 3, kAiff);
             e.blorb.chunk("Loop", bbt::loop({{3, 0}, {4, 2}}));
             e.resource("Snd ", 4, "OGGV", kOgg);
         },
         "", "blorbpack: warning: the collection written: warning C19: sound 4: value 2 is neither 0 (repeat forever) nor 1 (play once)\n"},
        {"scale and resolution: one Reso where the resolution line is",
         "picture 1 \"a.png\" scale 1/2\nresolution 640x480 min 320x200 max 1280x960\n"
         "picture 2 \"b.png\" scale 1/1 min 1/4 max 0/0\n",
         [](E &e) {
             // The Reso chunk lies between the pictures, at the resolution line, yet covers the
             // picture on the line after it. That one's entry, {2, 1, 1, 1, 4, 0, 0}, reads as
             // picture 2, standard 1/1, minimum 1/4 and maximum 0/0.
             e.resource("Pict", 1, "PNG ", kPng);
             e.blorb.chunk("Reso", bbt::reso({640, 480, 320, 200, 1280, 960},
                                             {{1, 1, 2, 1, 2, 1, 2}, {2, 1, 1, 1, 4, 0, 0}}));
             e.resource("Pict", 2, "PNG ", kPng2);
         },
         "", ""},
        {"resolution alone: no limits", "resolution 800x600\n",
         [](E &e) { e.blorb.chunk("Reso", bbt::reso({800, 600, 0, 0, 0, 0})); }, "", ""},
        {"cover naming its picture", "picture 3 \"a.png\"\ncover \"a.png\"\n",
         [](E &e) {
             // The cover line names a file already given as picture 3, so no second copy of it is
             // stored; the Fspc chunk holds just the number 3.
             e.resource("Pict", 3, "PNG ", kPng);
             e.blorb.chunk("Fspc", bbt::be32(3));
         },
         "",
         "blorbpack: warning: the collection written: warning M12: the cover picture is 4x4: a side under 120 pixels\n"
         "blorbpack: warning: the collection written: warning M12: the cover picture has an alpha channel (colour type 6): a cover is opaque\n"},
        {"cover alone becomes picture 1", "cover \"a.png\"\n",
         [](E &e) {
             // No picture line is given, so the cover line itself adds the resource: first the
             // picture's chunk, numbered 1, and then the Fspc chunk that points at it.
             e.resource("Pict", 1, "PNG ", kPng);
             e.blorb.chunk("Fspc", bbt::be32(1));
         },
         "",
         "blorbpack: warning: the collection written: warning M12: the cover picture is 4x4: a side under 120 pixels\n"
         "blorbpack: warning: the collection written: warning M12: the cover picture has an alpha channel (colour type 6): a cover is opaque\n"},
        {"palette 16 bit", "picture 1 \"a.png\"\npalette 16 bit\n",
         [](E &e) {
             e.resource("Pict", 1, "PNG ", kPng);
             e.blorb.chunk("Plte", Bytes{16});
         },
         "", ""},
        {"palette of colours over two lines", "picture 1 \"a.png\"\npalette {\n FF0000 00ff00 }\n",
         [](E &e) {
             e.resource("Pict", 1, "PNG ", kPng);
             e.blorb.chunk("Plte", bbt::plte({{255, 0, 0}, {0, 255, 0}}));
         },
         "", ""},
        {"names numbered and printed as constants",
         "picture flag \"a.png\"\npicture 1 \"b.png\"\nsound creak \"s.ogg\"\n",
         [](E &e) {
             // "flag" becomes 2, not 1, although its line comes first: the next line claims 1
             // outright, so numbers that are given have to be known before names receive theirs.
             // The chunks still follow the lines, picture 2 before picture 1.
             e.resource("Pict", 2, "PNG ", kPng);
             e.resource("Pict", 1, "PNG ", kPng2);
             e.resource("Snd ", 3, "OGGV", kOgg);
         },
         "Constant PICTURE_flag = 2;\nConstant SOUND_creak = 3;\n", ""},
        {"release-only lines: one note", "website \"Standard\"\nrelease to \"/tmp\"\nrelease 2\n",
         [](E &e) { e.blorb.chunk("RelN", bbt::reln(2)); }, "",
         "b.blurb:1: note: 2 lines about releasing passed over: they make no part of the "
         "collection\n"},
        // This tool's extensions.
        {"data: text, binary, form",
         "data 1 \"notes.txt\" text\ndata 2 \"raw.bin\"\ndata 3 \"form.iff\"\ndata 4 \"form.iff\" binary\n",
         [](E &e) {
             // Four ways a data line picks its chunk type: "text" gives TEXT, no word gives BINA,
             // a file that is itself an IFF form is nested as a FORM, and "binary" keeps that same
             // file as plain bytes.
             e.resource("Data", 1, "TEXT", bbt::text("line one\nline two\n"));
             e.resource("Data", 2, "BINA", Bytes{1, 2, 3});
             // The payload is written out here without the 8 bytes of type and length, so the
             // reference is added directly instead of through form(), which would cut 8 bytes off
             // it.
             e.refs.emplace_back("Data", 3, e.blorb.chunk("FORM", bbt::text("TESTabcd")));
             e.resource("Data", 4, "BINA", files().at("form.iff"));
         },
         "", ""},
        {"rect", "rect 2 100x50\n", [](E &e) { e.resource("Pict", 2, "Rect", bbt::rect(100, 50)); }, "", ""},
        {"description, storyname, annotation, adaptive palette, chunk",
         "picture 1 \"a.png\"\ndescription picture 1 \"A door\"\nstoryname \"Zo\xC3\xAB\"\n"
         "annotation \"n1\"\nadaptive palette 1\nchunk \"XTRA\" \"raw.bin\"\n",
         [](E &e) {
             e.resource("Pict", 1, "PNG ", kPng);
             e.blorb.chunk("RDes", bbt::rdes({{"Pict", 1, "A door"}}));
             // The blurb spells the last letter as the two UTF-8 bytes C3 AB; in the chunk it is
             // the single UTF-16 unit 0x00EB, so the name takes 6 bytes.
             e.blorb.chunk("SNam", bbt::utf16({'Z', 'o', 0xEB}));
             e.blorb.chunk("ANNO", bbt::text("n1"));
             e.blorb.chunk("APal", bbt::be32(1));
             e.blorb.chunk("XTRA", Bytes{1, 2, 3});
         },
         "",
         "blorbpack: warning: the collection written: warning C26: picture 1 is of colour type 6, not a palette image, beside an adaptive palette\n"
         "blorbpack: warning: the collection written: warning C22: the story name \"Zo\xC3\xAB\" is in the deprecated 'SNam': the title belongs in the 'IFmd' "
         "record\n"},
        // Warnings of one rule and shape are one line, as the check's text
        // groups them.
        {"three truecolour pictures beside an adaptive palette",
         "picture 1 \"a.png\"\npicture 2 \"a.png\"\npicture 3 \"a.png\"\nadaptive palette 1 2 3\n",
         [](E &e) {
             e.resource("Pict", 1, "PNG ", kPng);
             e.resource("Pict", 2, "PNG ", kPng);
             e.resource("Pict", 3, "PNG ", kPng);
             // One 32-bit picture number for each picture the palette line lists, 12 bytes here.
             // All three pictures draw the same warning, which is expected once with the range
             // 1-3.
             e.blorb.chunk("APal", bbt::cat({bbt::be32(1), bbt::be32(2), bbt::be32(3)}));
         },
         "",
         "blorbpack: warning: the collection written: warning C26: 'Pict' 1-3 (3 findings): picture \xE2\x80\xA6 "
         "is of colour type \xE2\x80\xA6, not a palette image, beside an adaptive palette\n"},
        {"a story type named", "storyfile \"raw.bin\" include type \"TAD3\"\n",
         [](E &e) { e.resource("Exec", 0, "TAD3", Bytes{1, 2, 3}); }, "", ""},
        {"remove a resource given earlier", "picture 1 \"a.png\"\npicture 2 \"b.png\"\nremove picture 1\n",
         [](E &e) { e.resource("Pict", 2, "PNG ", kPng2); }, "", ""},
        // Refusals: every problem at once, nothing written.
        {"missing file", "picture 1 \"nothing.png\"\n", nullptr, "",
         "b.blurb:1: cannot read picture \"nothing.png\": No such file or directory\n"},
        {"a picture file holding no picture", "picture 1 \"s.ogg\"\n", nullptr, "",
         "b.blurb:1: picture \"s.ogg\" holds no picture (PNG or JPEG) but Ogg Vorbis content\n"},
        {"a sound file holding no sound", "sound 3 \"a.png\"\n", nullptr, "",
         "b.blurb:1: sound \"a.png\" holds no sound (AIFF, Ogg Vorbis or a module) but PNG content\n"},
        {"music that is no module", "sound 3 \"s.ogg\" music\n", nullptr, "",
         "b.blurb:1: sound \"s.ogg\" music names a module (MOD, S3M, XM or IT), and it holds Ogg "
         "Vorbis content\n"},
        {"a story that is neither", "storyfile \"notes.txt\" include\n", nullptr, "",
         "b.blurb:1: story file \"notes.txt\" holds neither a Z-code nor a Glulx story; name "
         "another story type with type \"TAD3\" and the like\n"},
        {"id given twice", "picture 1 \"a.png\"\npicture 1 \"b.png\"\n", nullptr, "",
         "b.blurb:2: picture 1 is given twice (first on line 1)\n"},
        {"cover that is not a picture", "cover \"s.aiff\"\n", nullptr, "",
         "b.blurb:1: cover \"s.aiff\" holds no picture (PNG or JPEG) but AIFF content\n"},
        {"cover whose picture 1 is another file", "picture 1 \"b.png\"\ncover \"a.png\"\n", nullptr, "",
         "b.blurb:2: the cover is none of the pictures, and picture 1, which a cover becomes by "
         "custom, is another file; the line picture 2 \"a.png\" makes the cover a picture of its "
         "own\n"},
        {"cover whose picture 1 a name took, picture 2 taken too",
         "picture map \"b.png\"\ncover \"a.png\"\npicture 2 \"c.jpg\"\n", nullptr, "",
         "b.blurb:2: the cover is none of the pictures, and picture 1, which a cover becomes by "
         "custom, is another file; the line picture 3 \"a.png\" makes the cover a picture of its "
         "own\n"},
        {"the line the cover's message proposes",
         "picture map \"b.png\"\ncover \"a.png\"\npicture 2 \"c.jpg\"\npicture 3 \"a.png\"\n",
         [](E &e) {
             // The Fspc chunk stands at the cover line and already says 3, while the picture with
             // that number is added two lines later. The number is therefore settled over the
             // whole blurb before the chunks are written.
             e.resource("Pict", 1, "PNG ", kPng2);
             e.blorb.chunk("Fspc", bbt::be32(3));
             e.resource("Pict", 2, "JPEG", kJpeg);
             e.resource("Pict", 3, "PNG ", kPng);
         },
         "Constant PICTURE_map = 1;\n",
         "blorbpack: warning: the collection written: warning M12: the cover picture is 4x4: a side under 120 pixels\n"
         "blorbpack: warning: the collection written: warning M12: the cover picture has an alpha channel (colour type 6): a cover is opaque\n"},
        {"one missing file on several lines: one error",
         "picture 1 \"Cover.png\" scale 1/2\nresolution 10x10\ncover \"Cover.png\"\n"
         "description picture 1 \"x\"\ndata 2 \"Cover.png\"\n",
         nullptr, "",
         "b.blurb:1: cannot read picture \"Cover.png\": No such file or directory (also named on "
         "lines 3 and 5)\n"},
        {"one missing file as two pictures, the second scaled",
         "picture 1 \"x.png\"\npicture 2 \"x.png\" scale 1/2\nresolution 10x10\n", nullptr, "",
         "b.blurb:1: cannot read picture \"x.png\": No such file or directory (also named on line "
         "2)\n"},
        {"one missing file on two lines", "cover \"Cover.png\"\npicture 1 \"Cover.png\"\n", nullptr, "",
         "b.blurb:1: cannot read cover \"Cover.png\": No such file or directory (also named on "
         "line 2)\n"},
        {"two missing files: two errors", "picture 1 \"x.png\"\npicture 2 \"y.png\"\n", nullptr, "",
         "b.blurb:1: cannot read picture \"x.png\": No such file or directory\n"
         "b.blurb:2: cannot read picture \"y.png\": No such file or directory\n"},
        {"a name of another system: drive letter and backslashes",
         "cover \"C:\\Users\\Anne\\Cover.png\"\n", nullptr, "",
         "b.blurb:1: cannot read cover \"C:\\Users\\Anne\\Cover.png\": No such file or directory; "
         "it was looked for as @DIR@/C:\\Users\\Anne\\Cover.png, and the name looks like another "
         "system's (a drive letter and backslashes): name the file as this system does, with / "
         "between folders\n"},
        {"a name of another system: backslashes", "picture 1 \"pics\\a.png\"\n", nullptr, "",
         "b.blurb:1: cannot read picture \"pics\\a.png\": No such file or directory; it was looked "
         "for as @DIR@/pics\\a.png, and the name looks like another system's (backslashes): name "
         "the file as this system does, with / between folders\n"},
        {"a name of another system: a drive letter", "picture 1 \"D:/art/a.png\"\n", nullptr, "",
         "b.blurb:1: cannot read picture \"D:/art/a.png\": No such file or directory; it was looked "
         "for as @DIR@/D:/art/a.png, and the name looks like another system's (a drive letter): "
         "name the file as this system does, with / between folders\n"},
        {"a colon without a drive letter is this system's", "picture 1 \"ab:/a.png\"\n", nullptr, "",
         "b.blurb:1: cannot read picture \"ab:/a.png\": No such file or directory\n"},
        {"a name that names nothing: no second error", "remove picture map\n", nullptr, "",
         "b.blurb:1: no picture is named map\n"},
        {"scaling a name that names nothing: no second error",
         "resolution 10x10\nscale door 1/2\nrepeat bell 2\n", nullptr, "",
         "b.blurb:2: no picture is named door\nb.blurb:3: no sound is named bell\n"},
        {"a song whose 31st sample the collection does not hold", "sound 4 \"song9.mod\" song\n",
         nullptr, "", "b.blurb:1: Snd  4: song sample 31 is sound 9, which the collection does not hold\n"},
        // A blurb that only releases describes no collection.
        {"nothing but lines about releasing", "! Release.blurb\nwebsite \"Standard\"\n\nsolution\n",
         nullptr, "",
         "b.blurb: nothing to write: the blurb holds only lines about releasing (2, from line 2), "
         "which make no part of a collection\n"},
        {"an empty blurb", "", nullptr, "",
         "b.blurb: nothing to write: the blurb holds no command, only comments and blank lines\n"},
        {"only comments and blank lines", "! nothing yet\n\n   \n", nullptr, "",
         "b.blurb: nothing to write: the blurb holds no command, only comments and blank lines\n"},
        {"only lines about releasing and an error in one", "website \"Standard\"\ntitle\n", nullptr, "",
         "b.blurb:1: note: 1 line about releasing passed over: they make no part of the collection\n"
         "b.blurb:2: unknown command \"title\"\n"},
        {"scaling without resolution", "picture 1 \"a.png\" scale 1/2\n", nullptr, "",
         "b.blurb:1: scaling needs a resolution line: the window sizes and the pictures' scaling "
         "share one chunk, and its window must be given\n"},
        {"a record that does not parse", "ifiction \"bad.xml\" include\n", nullptr, "", ""},
        {"every problem at once", "title\npicture 1 \"nothing.png\"\nsound 3 \"a.png\"\nrelease 1\n",
         nullptr, "",
         "b.blurb:1: unknown command \"title\"\n"
         "b.blurb:2: cannot read picture \"nothing.png\": No such file or directory\n"
         "b.blurb:3: sound \"a.png\" holds no sound (AIFF, Ogg Vorbis or a module) but PNG content\n"},
        {"author outside ASCII", "author \"Zo\xC3\xAB\"\n", nullptr, "", ""},
        {"nothing to remove", "remove sound 3\n", nullptr, "", "b.blurb:1: there is no sound 3 to remove\n"},
    };
}

// Each row gets a folder of its own holding the shared files and its blurb, runs the tool once
// plainly and once with --quiet, and compares status, both streams and the bytes written.
// SCOPED_TRACE puts the row's name into the message of a failure.
TEST(Blorbpack, BlurbTable) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        bbt::TempDir dir;
        for (const auto &f : files()) bbt::write_file(dir.file(f.first), f.second);
        bbt::write_file(dir.file("b.blurb"), bbt::text(row.blurb));
        std::string err = row.err;
        // Works on a copy of the row's text, since the rows are const. canonical() resolves
        // symbolic links in the folder's name, so the expected message holds the resolved path
        // that the tool prints for a file it looked for.
        for (size_t at; (at = err.find("@DIR@")) != std::string::npos;)
            err.replace(at, 5, std::filesystem::canonical(dir.path()).string());
        const bbt::ToolRun run = pack({"b.blurb", "out.blb"}, dir.path());
        if (row.chunks) {
            // The expected file is built by the test's own writer from the row, not by the
            // library's, so the two are compared as independent results.
            Expect e;
            row.chunks(e);
            const Bytes expected = e.build();
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, row.out);
            // The line saying what was written: its name, size and resources.
            const size_t n = e.refs.size();
            // refs holds one entry for each resource, so its size is the count the tool should
            // print, with the singular for exactly one and the plural for none as well as for
            // many.
            EXPECT_EQ(run.err, err + "blorbpack: wrote out.blb (" + std::to_string(expected.size()) +
                                   " bytes, " + std::to_string(n) + (n == 1 ? " resource)\n" : " resources)\n"));
            EXPECT_EQ(bbt::read_file(dir.file("out.blb")), expected);
            expect_checks_clean(dir.file("out.blb"));
            // --quiet leaves it out, and only it.
            const bbt::ToolRun quiet = pack({"--quiet", "b.blurb", "quiet.blb"}, dir.path());
            EXPECT_EQ(quiet.status, 0);
            EXPECT_EQ(quiet.out, row.out);
            EXPECT_EQ(quiet.err, err);
            // Quiet changes what is said and not what is written: the second file has to equal the
            // same expected bytes as the first.
            EXPECT_EQ(bbt::read_file(dir.file("quiet.blb")), expected);
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            // Rows without a message text only need one that names the line.
            if (row.err.empty())
                EXPECT_EQ(run.err.rfind("b.blurb:1: ", 0), 0u) << run.err;
            else
                EXPECT_EQ(run.err, err);
            std::error_code ec;
            // The overload taking an error_code is used so that a failing look at the file system
            // shows up as a failed expectation and not as an exception out of the test.
            EXPECT_FALSE(std::filesystem::exists(dir.file("out.blb"), ec));
            // --quiet silences no problem.
            EXPECT_EQ(pack({"--quiet", "b.blurb", "out.blb"}, dir.path()).err, run.err);
        }
        // Nothing but the inputs and what was asked for is left in the folder.
        for (const std::string &name : bbt::names_in(dir.path()))
            EXPECT_TRUE(files().count(name) || name == "b.blurb" || name == "out.blb" ||
                        name == "quiet.blb")
                << name;
    }
}

// Relative names are read against the blurb's folder, standard input's
// against the current one, absolute names as they are.
TEST(Blorbpack, FileNamesAndStandardInput) {
    // The same two pictures are reached by three kinds of name and must give the same file. The
    // picture a.png lies only in sub, so each run succeeds or fails by which folder its name is
    // read against.
    bbt::TempDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    bbt::write_file(dir.file("sub/a.png"), kPng);
    bbt::write_file(dir.file("c.jpg"), kJpeg);
    bbt::write_file(dir.file("sub/b.blurb"),
                    bbt::text("picture 1 \"a.png\"\npicture 2 \"" + dir.file("c.jpg") + "\"\n"));
    Expect e;
    e.resource("Pict", 1, "PNG ", kPng);
    e.resource("Pict", 2, "JPEG", kJpeg);
    const Bytes expected = e.build();
    const bbt::ToolRun sub = pack({"sub/b.blurb", "out.blb"}, dir.path());
    EXPECT_EQ(sub.status, 0);
    EXPECT_EQ(sub.out, "");
    EXPECT_EQ(sub.err, "blorbpack: wrote out.blb (" + std::to_string(expected.size()) + " bytes, 2 resources)\n");
    EXPECT_EQ(bbt::read_file(dir.file("out.blb")), expected);

    // The blurb comes from standard input and has no folder, so here the picture has to be named
    // sub/a.png, as seen from the current folder.
    const bbt::ToolRun run = pack({"--quiet", "-", "in.blb"}, dir.path(), "picture 1 \"sub/a.png\"\npicture 2 \"c.jpg\"\n");
    bbt::expect_run(run, 0, "");
    EXPECT_EQ(bbt::read_file(dir.file("in.blb")), expected);
    // a.png is found through sub/b.blurb but not from here, as the current folder holds no such
    // file. Messages about a blurb from standard input use <stdin> in place of its name.
    const bbt::ToolRun bad = pack({"-", "bad.blb"}, dir.path(), "picture 1 \"a.png\"\n");
    EXPECT_EQ(bad.err, "<stdin>:1: cannot read picture \"a.png\": No such file or directory\n");
    EXPECT_EQ(bad.status, 1);
}

TEST(Blorbpack, CommandLine) {
    bbt::TempDir dir;
    const std::string usage =
        "usage: blorbpack BLURB OUTPUT\n"
        "       blorbpack --extract COLLECTION FOLDER\n"
        "       blorbpack --edit COLLECTION BLURB [OUTPUT]\n"
        "       blorbpack --mend [--dry-run] COLLECTION [OUTPUT]\n"
        "       blorbpack --get WHAT COLLECTION OUTPUT\n"
        "       blorbpack --wrap STORY [--cover PICTURE] [--metadata RECORD] OUTPUT\n"
        "       blorbpack --help | --version\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The folder holds none of the files these lines name, and still no message is about a missing
    // file: the arguments are judged before anything is opened. Number 99999999999 is among them
    // because it lies past 2147483647, the largest that a resource's 32-bit number can hold.
    const std::vector<Case> faulty = {
        {{}, "blorbpack: a blurb and an output are needed\n"},
        {{"b.blurb"}, "blorbpack: a blurb and an output are needed\n"},
        {{"a", "b", "c"}, "blorbpack: a blurb and an output are needed\n"},
        {{"-x", "a", "b"}, "blorbpack: unknown option -x\n"},
        {{"b.blurb", "-"}, "blorbpack: the output is a file, not standard output\n"},
        {{"--extract", "c.blb"}, "blorbpack: --extract takes a collection and a folder\n"},
        {{"--edit", "c.blb"}, "blorbpack: --edit takes a collection, a blurb and perhaps an output\n"},
        {{"--edit", "--extract", "a", "b"}, "blorbpack: --extract and --edit do not go together\n"},
        {{"--extract", "-", "f"}, "blorbpack: a collection is read from a file, not standard input\n"},
        {{"--mend"}, "blorbpack: --mend takes a collection and perhaps an output\n"},
        {{"--mend", "a", "b", "c"}, "blorbpack: --mend takes a collection and perhaps an output\n"},
        {{"--mend", "--edit", "a", "b"}, "blorbpack: --mend goes with neither --extract nor --edit\n"},
        {{"--dry-run", "a", "b"}, "blorbpack: --dry-run goes only with --mend\n"},
        {{"--mend", "-"}, "blorbpack: a collection is read from a file, not standard input\n"},
        {{"--mend", "c.blb", "-"}, "blorbpack: the output is a file, not standard output\n"},
        {{"--get", "story", "c.blb"}, "blorbpack: --get takes what to get, a collection and an output\n"},
        {{"--get", "Pict", "c.blb", "o"}, "blorbpack: --get names nothing it can fetch: Pict\n"},
        {{"--get", "Pict:x", "c.blb", "o"}, "blorbpack: --get names nothing it can fetch: Pict:x\n"},
        {{"--get", "Pict:99999999999", "c.blb", "o"},
         "blorbpack: --get names nothing it can fetch: Pict:99999999999\n"},
        {{"--get", "Plte:1", "c.blb", "o"}, "blorbpack: --get names nothing it can fetch: Plte:1\n"},
        {{"--get", "story", "-", "o"}, "blorbpack: a collection is read from a file, not standard input\n"},
        {{"--get", "--wrap", "story", "c.blb", "o"},
         "blorbpack: one of --extract, --edit, --mend, --get and --wrap at a time\n"},
        {{"--wrap", "s.z5"}, "blorbpack: --wrap takes a story file and an output\n"},
        {{"--wrap", "s.z5", "-"}, "blorbpack: the output is a file, not standard output\n"},
        {{"--wrap", "-", "o"}, "blorbpack: the files wrapped are read from files, not standard input\n"},
        {{"--wrap", "s.z5", "o", "--cover"}, "blorbpack: --cover needs a file\n"},
        {{"--wrap", "s.z5", "o", "--metadata", "a", "--metadata", "b"},
         "blorbpack: --metadata is given twice\n"},
        {{"b.blurb", "o", "--cover", "c.png"}, "blorbpack: --cover and --metadata go with --wrap\n"},
    };
    for (const Case &c : faulty) {
        const bbt::ToolRun run = pack(c.args, dir.path());
        // Status 2 marks a wrong command line, apart from the 1 that the other tests expect when a
        // well-formed command fails at its work. The message and the whole usage text both go to
        // standard error, leaving standard output empty.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err + usage);
    }
    const bbt::ToolRun help = pack({"--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    // rfind(usage, 0) looks at position 0 only, so this asks that the help begin with the same
    // usage text the errors print, whatever follows it.
    EXPECT_EQ(help.out.rfind(usage, 0), 0u);
    EXPECT_NE(help.out.find("  --extract: "), std::string::npos);
    EXPECT_NE(help.out.find("  --mend: "), std::string::npos);
    EXPECT_NE(help.out.find("  --quiet: "), std::string::npos);
    EXPECT_NE(help.out.find("  --get: "), std::string::npos);
    EXPECT_NE(help.out.find("  --wrap: "), std::string::npos);
    // BLORBMAP_VERSION has to be a string literal: the compiler joins it with the literals on
    // either side.
    bbt::expect_run(pack({"--version"}, dir.path()), 0, "blorbpack (blorbmap) " BLORBMAP_VERSION "\n");
    // "--" ends the options: a blurb named "-b".
    bbt::write_file(dir.file("-b"), bbt::text("release 1\n"));
    const bbt::ToolRun dashed = pack({"--", "-b", "out.blb"}, dir.path());
    EXPECT_EQ(dashed.status, 0);
    // 12 bytes of header, an empty index of 12 and a release number of 10.
    EXPECT_EQ(dashed.err, "blorbpack: wrote out.blb (34 bytes, 0 resources)\n");
    EXPECT_TRUE(std::filesystem::exists(dir.file("out.blb")));
    // A missing blurb is a failure of the work, not of the command line, hence status 1 and no
    // usage text.
    const bbt::ToolRun missing = pack({"none.blurb", "out2.blb"}, dir.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "blorbpack: cannot read none.blurb: No such file or directory\n");
}

// A collection with every kind of chunk the tool writes, in an order no
// default would give, as the library's writer mends nothing in it.
Bytes every_chunk_collection() {
    // Used where a test needs a collection that comes through an extract and a rebuild unchanged.
    // The header chunk and the record agree with kZcode and kPng, and refs is filled in file
    // order; an entry out of order or a record that disagrees would bring in mends or errors that
    // those tests do not expect.
    Expect e;
    e.blorb.chunk("AUTH", bbt::text("Anne"));
    e.resource("Exec", 0, "ZCOD", kZcode);
    e.blorb.chunk("IFhd", bbt::ifhd(7, "260101", 0xBEEF));
    e.resource("Pict", 1, "PNG ", kPng);
    // Picture 2's entry stands before picture 1's, and before the chunk of picture 2 itself, so a
    // rebuild that sorted the entries or moved the chunk would not match byte for byte.
    e.blorb.chunk("Reso", bbt::reso({640, 480, 0, 0, 0, 0}, {{2, 1, 2, 1, 2, 1, 2}, {1, 1, 1, 1, 3, 2, 1}}));
    e.resource("Pict", 2, "JPEG", kJpeg);
    e.resource("Pict", 7, "Rect", bbt::rect(10, 20));
    e.form("Snd ", 3, kAiff);
    // Sound 4 is listed before sound 3, and the chunk stands ahead of sound 4's own, which again
    // pins both the order of entries and the place of the chunk.
    e.blorb.chunk("Loop", bbt::loop({{4, 0}, {3, 5}}));
    e.resource("Snd ", 4, "OGGV", kOgg);
    e.resource("Snd ", 5, "MOD ", kMod);
    e.resource("Data", 1, "TEXT", bbt::text("hello\n"));
    e.resource("Data", 2, "BINA", Bytes{9, 8, 7});
    e.refs.emplace_back("Data", 3, e.blorb.chunk("FORM", bbt::text("TESTabcd")));
    e.blorb.chunk("Fspc", bbt::be32(1));
    e.blorb.chunk("RDes", bbt::rdes({{"Pict", 2, "a jar"}, {"Exec", 0, "the game"}}));
    e.blorb.chunk("Plte", bbt::plte({{1, 2, 3}}));
    // 40000 is more than 32767, so the release number survives only when its 16 bits are read as
    // unsigned.
    e.blorb.chunk("RelN", bbt::reln(40000));
    e.blorb.chunk("(c) ", bbt::text("2026"));
    e.blorb.chunk("ANNO", bbt::text("one"));
    // The quotation marks inside the text have to be written in the blurb in a way that the reader
    // turns back into the same bytes.
    e.blorb.chunk("ANNO", bbt::text("two \"quoted\""));
    e.blorb.chunk("SNam", bbt::utf16({'Z', 'o'}));
    e.blorb.chunk("APal", bbt::be32(1));
    e.blorb.chunk("IFmd", bbt::text(kRecordWithCover));
    e.blorb.chunk("XTRA", Bytes{1});
    return e.build();
}

// Extracts path into dir/out and builds it again into dir/again.blb; the
// output of the extract.
std::string round_trip(const bbt::TempDir &dir, const std::string &path) {
    // Meant to be called once for a folder: --extract refuses a folder that is not empty, and
    // "out" is full after the first call. The rebuild goes through expect_wrote, so a warning the
    // check gives on the new file is expected and not a failure.
    const bbt::ToolRun ex = pack({"--extract", path, "out"}, dir.path());
    EXPECT_EQ(ex.status, 0) << ex.err;
    EXPECT_EQ(ex.err, "");
    const bbt::ToolRun build = pack({"--quiet", "out/collection.blurb", "again.blb"}, dir.path());
    expect_wrote(build, "", dir.file("again.blb"));
    return ex.out;
}

TEST(Blorbpack, ExtractRebuildsByteForByte) {
    bbt::TempDir dir;
    const Bytes original = every_chunk_collection();
    bbt::write_file(dir.file("c.blb"), original);
    expect_checks_clean(dir.file("c.blb"));
    EXPECT_EQ(round_trip(dir, "c.blb"), "out: 15 files, rebuilt by blorbpack out/collection.blurb OUTPUT\n");
    EXPECT_EQ(bbt::read_file(dir.file("again.blb")), original);
    // Named by usage, number and content.
    for (const char *name : {"story.z5", "pict-1.png", "pict-2.jpg", "snd-3.aiff", "snd-4.ogg", "snd-5.mod",
                             "data-1.txt", "data-2.bin", "data-3.iff", "metadata.iFiction"})
        EXPECT_TRUE(std::filesystem::exists(dir.file(std::string("out/") + name))) << name;
    // The sound is nested in the collection as a FORM; its file has to be the whole form again,
    // the 8 bytes of type and length included, as in kAiff.
    EXPECT_EQ(bbt::read_file(dir.file("out/snd-3.aiff")), kAiff);
    EXPECT_EQ(bbt::read_file(dir.file("out/metadata.iFiction")), bbt::text(kRecordWithCover));
}

TEST(Blorbpack, ExtractMendsAndSaysSo) {
    bbt::Blorb b;
    // kPng has 45 bytes, an odd number, so this chunk is followed by a pad byte. The value 0x55
    // set below lands there and is one of the faults the extract has to mend, next to the double
    // index entry and the JPEG that no entry names.
    const int pict = b.chunk("PNG ", kPng);
    const int exec = b.chunk("ZCOD", kZcode);
    b.chunk("JPEG", kJpeg); // named by no entry
    b.index({{"Pict", 1, pict}, {"Pict", 1, pict}, {"Exec", 0, exec}});
    b.pad_value = 0x55;
    bbt::TempDir dir;
    bbt::write_file(dir.file("c.blb"), b.build());
    const std::string out = round_trip(dir, "c.blb");
    // What is left after the mends: picture 1 is listed once and the unnamed JPEG is gone. An
    // extract leaves such a chunk out, where --edit and --mend keep it in place.
    Expect e;
    e.resource("Pict", 1, "PNG ", kPng);
    e.resource("Exec", 0, "ZCOD", kZcode);
    EXPECT_EQ(bbt::read_file(dir.file("again.blb")), e.build());
    expect_checks_clean(dir.file("again.blb"));
    // Each change is listed, on standard output and in the blurb.
    const std::string blurb = [&] {
        const Bytes b = bbt::read_file(dir.file("out/collection.blurb"));
        return std::string(b.begin(), b.end());
    }();
    size_t mends = 0;
    for (size_t at = 0; (at = out.find("mended: ", at)) != std::string::npos; at++) mends++;
    EXPECT_GE(mends, 3u) << out;
    // Walks over the changes printed and looks for each one, cut at the end of its line, as a
    // comment in the blurb. Stepping at by one moves past the match just handled, so the search
    // goes on to the next.
    for (size_t at = 0, line = 0; (at = out.find("mended: ", at)) != std::string::npos; at++, line++) {
        const std::string change = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(blurb.find("! " + change + "\n"), std::string::npos) << change;
    }
}

TEST(Blorbpack, RealCollectionsRoundTrip) {
    const std::string real = bbt::realdata_dir();
    if (real.empty()) GTEST_SKIP() << "no real collections beside the project";
    for (const auto &entry : std::filesystem::directory_iterator(real)) {
        const std::string path = entry.path().string();
        // Text files beside the collections are passed over by their last three characters. The
        // length test comes first so that the subtraction in substr cannot go below zero.
        if (path.size() < 4 || path.substr(path.size() - 3) == ".md") continue;
        SCOPED_TRACE(path);
        bbt::TempDir dir;
        const bbt::ToolRun ex = pack({"--extract", path, "out"}, dir.path());
        EXPECT_EQ(ex.status, 0) << ex.err;
        EXPECT_EQ(ex.err, "");
        // No real collection breaks a rule the writer mends.
        EXPECT_EQ(ex.out.find("mended: "), std::string::npos) << ex.out;
        const bbt::ToolRun build = pack({"out/collection.blurb", "again.blb"}, dir.path());
        EXPECT_EQ(build.status, 0) << build.err;
        EXPECT_EQ(bbt::read_file(dir.file("again.blb")), bbt::read_file(path));
        // A record's own faults are said, and kept as they were, and the
        // check's warnings; then what was written, as the library reads the
        // original.
        const Bytes original = bbt::read_file(path);
        bbt::MappedFile mapped(original);
        ASSERT_NE(mapped.map, nullptr);
        const int32_t n = mapped.map->resource_count;
        const std::string wrote = "blorbpack: wrote again.blb (" + std::to_string(original.size()) +
                                  " bytes, " + std::to_string(n) + (n == 1 ? " resource)\n" : " resources)\n");
        // said_of is given the original's path: the rebuilt file was found equal to it just above,
        // so the check says the same of both. This run is made without --quiet, which is why the
        // line saying what was written is added.
        EXPECT_EQ(build.err, said_of(path) + wrote);
        EXPECT_EQ(build.err.find("the collection written breaks"), std::string::npos) << build.err;
    }
}

std::string text_of(const Bytes &b) { return std::string(b.begin(), b.end()); }

// A collection the format's rules refuse, and what its extract writes: a
// line that keeps its bytes, and the change said when something cannot
// stand (none: it rebuilds byte for byte).
struct BrokenRow {
    const char *name;
    std::function<void(Expect &)> chunks;
    std::string line;    // a line collection.blurb holds
    std::string change;  // "mended: ..." printed and kept as a comment, or ""
    bool same_chunks = false;  // with a change, the rebuild still holds every chunk byte for byte
};

// The chunks of a collection but its index, type and bytes, as the extract
// reads them.
std::vector<std::pair<uint32_t, Bytes>> chunks_but_index(const Bytes &file) {
    // The second argument asks for the reading that the extract uses, which also takes the row
    // whose FORM length runs past the file's end. A plain reading is used elsewhere for files the
    // tool has just written.
    bbt::MappedFile mf(file, true);
    std::vector<std::pair<uint32_t, Bytes>> out;
    EXPECT_NE(mf.map, nullptr);
    for (int32_t k = 0; mf.map && k < mf.map->chunk_count; k++) {
        // The index is passed over because a rebuild makes its own: where a mend reorders its
        // entries the index bytes differ even though the other chunks are untouched.
        if (mf.map->chunks[k].type == BB_ID_RIdx) continue;
        bb_load_result res{};
        EXPECT_EQ(bb_load_chunk_by_number(mf.map, BB_LOAD_MEMORY, &res, k), BB_OK);
        const uint8_t *p = static_cast<const uint8_t *>(res.data.ptr);
        // The bytes are copied out here, because the map that owns them goes away with mf when the
        // function returns.
        out.emplace_back(mf.map->chunks[k].type, Bytes(p, p + res.length));
    }
    return out;
}

std::vector<BrokenRow> broken_rows() {
    using E = Expect;
    // Twenty bytes are the 8 of the signature, the length and type of IHDR, and the width; the
    // height is missing. The rows capture this by value, since their functions are called after
    // broken_rows() has returned.
    const Bytes cut_png(kPng.begin(), kPng.begin() + 20);
    // Ten bytes stop short of the serial number at 0x12 and of the length and checksum after it,
    // so neither the header chunk nor an IFID can be drawn from them.
    const Bytes cut_story(kZcode.begin(), kZcode.begin() + 10);
    return {
        {"a chunk type with a zero byte", [](E &e) { e.blorb.chunk(0x00414243, Bytes{1, 2}); },
         "chunk 0x00414243 \"chunk-1.bin\"\n", ""},
        {"a chunk type that is not UTF-8", [](E &e) { e.blorb.chunk(0xFF414243, Bytes{1}); },
         "chunk 0xFF414243 \"chunk-1.bin\"\n", ""},
        {"an unprintable chunk type", [](E &e) { e.blorb.chunk(0x41420743, Bytes{1}); },
         "chunk 0x41420743 \"chunk-1.bin\"\n", ""},
        {"a chunk type holding a quote", [](E &e) { e.blorb.chunk("A\"BC", Bytes{1}); },
         "chunk 0x41224243 \"chunk-1.bin\"\n", ""},
        {"a picture whose header is cut short",
         [cut_png](E &e) { e.resource("Pict", 1, "PNG ", cut_png); },
         "picture 1 \"pict-1.png\" type \"PNG \" raw\n", ""},
        {"a sound whose bytes do not start as its type's must",
         [](E &e) { e.resource("Snd ", 3, "OGGV", bbt::text("not a sound")); },
         "sound 3 \"snd-3.ogg\" type \"OGGV\" raw\n", ""},
        {"a story whose header is cut short",
         [cut_story](E &e) { e.resource("Exec", 0, "ZCOD", cut_story); },
         "storyfile \"story.zcode\" include type \"ZCOD\" raw\n", ""},
        {"scaling for a picture the collection does not hold",
         [](E &e) { e.blorb.chunk("Reso", bbt::reso({640, 480, 0, 0, 0, 0}, {{7, 1, 1, 1, 1, 1, 1}})); },
         "chunk \"Reso\" \"chunk-1.bin\" raw\n", ""},
        {"a Loop of 7 bytes", [](E &e) { e.blorb.chunk("Loop", Bytes(7, 0)); },
         "chunk \"Loop\" \"chunk-1.bin\" raw\n", ""},
        {"a cover naming no picture", [](E &e) { e.blorb.chunk("Fspc", bbt::be32(4)); },
         "chunk \"Fspc\" \"chunk-1.bin\" raw\n", ""},
        {"a Plte of 2 bytes", [](E &e) { e.blorb.chunk("Plte", Bytes{1, 2}); },
         "chunk \"Plte\" \"chunk-1.bin\" raw\n", ""},
        {"an RDes whose entries do not fill it", [](E &e) { e.blorb.chunk("RDes", Bytes{0, 0, 0, 5}); },
         "chunk \"RDes\" \"chunk-1.bin\" raw\n", ""},
        {"a story header that is not the story's",
         [](E &e) {
             // The header chunk says release 1, serial 000000 and checksum 0, where the story has
             // 7, 260101 and BEEF, so it cannot be made from the story again and is kept as raw
             // bytes. The 2 in chunk-2.bin is its place in the file, counting the index as 0 and
             // the story as 1.
             e.resource("Exec", 0, "ZCOD", kZcode);
             e.blorb.chunk("IFhd", bbt::ifhd(1, "000000", 0));
         },
         "chunk \"IFhd\" \"chunk-2.bin\" raw\n", ""},
        {"a usage of unprintable bytes: said by its number",
         [](E &e) {
             e.blorb.chunk("AUTH", bbt::text("Anne"));
             // The bytes are 01, FF, 'g' and 'h', which is the number 0x01FF6768 in the message.
             // The escape \xFF ends there because g is no hexadecimal digit; a letter from a to f
             // in its place would be taken into the escape.
             e.resource("\x01\xFFgh", 1, "BINA", Bytes{1});
         },
         "author \"Anne\"\n", "mended: 0x01FF6768 1: a usage the language cannot say; left out\n"},
        {"a second author",
         [](E &e) {
             e.blorb.chunk("AUTH", bbt::text("Anne"));
             // The message places this chunk at 36: the file header takes 12 bytes, the empty
             // index 12 (8 of header and its count), and the first author 12 (8 and "Anne").
             e.blorb.chunk("AUTH", bbt::text("Bea"));
         },
         "author \"Anne\"\n", "mended: a second AUTH chunk (at 36), which a collection holds once, left out\n"},
        {"an index out of file order",
         [](E &e) {
             e.resource("Pict", 1, "PNG ", kPng);
             e.resource("Pict", 2, "JPEG", kJpeg);
             // Only the references are swapped, not the chunks, so the index lists picture 2 first
             // while the file still holds picture 1 first. The chunks themselves come back
             // unchanged, hence the true at the end of the row.
             std::swap(e.refs[0], e.refs[1]);
         },
         "picture 1 \"pict-1.png\"\npicture 2 \"pict-2.jpg\"\n",
         "mended: the index did not list its entries in file order; written in it\n", true},
        {"a FORM length past the file's end",
         [](E &e) {
             e.resource("Exec", 0, "ZCOD", kZcode);
             // The length is stored without the first 8 bytes of the file, which is why the
             // message speaks of 100008. The row's text stops before the real size, so that the
             // number need not be repeated here.
             e.blorb.set_length(100000);
         },
         "storyfile \"story.z5\" include\n", "mended: the FORM length gives 100008 bytes, but the file holds ", true},
    };
}

TEST(Blorbpack, BrokenCollectionsExtractToBlurbsThatRebuild) {
    for (const BrokenRow &row : broken_rows()) {
        SCOPED_TRACE(row.name);
        bbt::TempDir dir;
        Expect e;
        row.chunks(e);
        const Bytes original = e.build();
        bbt::write_file(dir.file("c.blb"), original);
        const bbt::ToolRun ex = pack({"--extract", "c.blb", "out"}, dir.path());
        ASSERT_EQ(ex.status, 0) << ex.err;
        EXPECT_EQ(ex.err, "");
        const std::string blurb = text_of(bbt::read_file(dir.file("out/collection.blurb")));
        EXPECT_NE(blurb.find(row.line), std::string::npos) << blurb;
        // Text the reader takes whole, its comments too.
        blorbpack::Blurb read;
        // The parser is called in the test itself, apart from the program, so a blurb that the
        // program wrote but cannot read shows its text here before the rebuild is tried.
        std::vector<blorbpack::Diagnostic> diags;
        EXPECT_TRUE(blorbpack::read_blurb(blurb.data(), blurb.size(), "b", "", &read, &diags)) << blurb;
        if (row.change.empty()) {
            EXPECT_EQ(ex.out.find("mended: "), std::string::npos) << ex.out;
        } else {
            EXPECT_NE(ex.out.find(row.change), std::string::npos) << ex.out;
            // The change may be only the beginning of the line, as in the FORM length row, so it
            // is looked for as a piece of text right after the comment sign.
            EXPECT_NE(blurb.find("! " + row.change), std::string::npos) << blurb;
        }
        const bbt::ToolRun build = pack({"--quiet", "out/collection.blurb", "again.blb"}, dir.path());
        ASSERT_EQ(build.status, 0) << build.err;
        // What broke a rule comes back as it was.
        if (row.change.empty()) {
            // Holds for the rows without a change, where the raw lines of the blurb have to give
            // back even the faulty bytes exactly.
            EXPECT_EQ(bbt::read_file(dir.file("again.blb")), original);
        }
        if (row.same_chunks) {
            // For a mend that touches only the index or the length, the other chunks have to be
            // the same in type, bytes and order, and the file then passes the check that the
            // original was built to fail.
            EXPECT_EQ(chunks_but_index(bbt::read_file(dir.file("again.blb"))), chunks_but_index(original));
            expect_checks_clean(dir.file("again.blb"));
        }
    }
}

// Runs every extract that succeeds over the real files, the sample and the
// fuzz corpus, and rebuilds it: the rebuild succeeds, and holds the chunks
// the extract kept, in order, byte for byte.
TEST(Blorbpack, EveryExtractRebuildsWithTheChunksItKept) {
    std::vector<std::string> inputs;
    for (const std::string &folder : {bbt::realdata_dir(), std::string(BLORB_CORPUS_DIR),
                                     std::string(BLORB_CRASHERS_DIR)}) {
        if (folder.empty() || !std::filesystem::is_directory(folder)) continue;
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            if (entry.is_regular_file() && entry.path().extension() != ".md")
                inputs.push_back(entry.path().string());
    }
    inputs.push_back(BLORB_SAMPLE_PATH);
    // A directory_iterator gives names in no fixed order; sorting makes the inputs run in the same
    // order each time, so a failure shows at the same point again.
    std::sort(inputs.begin(), inputs.end());
    // Copies one chunk out of a map and lets it go again, so a map with many chunks does not hold
    // all of them loaded. It reports a failed load by returning false, and the callers assert on
    // that.
    auto chunk = [](bb_map_record *map, int32_t n, uint32_t *type, Bytes *bytes) {
        bb_load_result res{};
        if (bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &res, n) != BB_OK) return false;
        *type = map->chunks[n].type;
        const auto *p = static_cast<const unsigned char *>(res.data.ptr);
        bytes->assign(p, p + res.length);
        bb_unload_chunk(map, n);
        return true;
    };
    size_t rebuilt = 0;
    for (const std::string &path : inputs) {
        SCOPED_TRACE(path);
        bbt::TempDir dir;
        // An input that cannot be extracted is left out, since the corpus may hold files that are
        // no collections at all. The count tested at the end keeps the test from passing when it
        // has left out the lot.
        if (pack({"--extract", path, "out"}, dir.path()).status != 0) continue;
        const bbt::ToolRun build = pack({"--quiet", "out/collection.blurb", "again.blb"}, dir.path());
        ASSERT_EQ(build.status, 0) << build.err;
        rebuilt++;
        // The original as the extract read it; the rebuild as any reader.
        bbt::MappedFile original(bbt::read_file(path), true);
        bbt::MappedFile again(bbt::read_file(dir.file("again.blb")));
        ASSERT_NE(original.map, nullptr);
        ASSERT_NE(again.map, nullptr);
        // Plans the same extract in the test itself. kept lists the numbers of the original's
        // chunks in the order they are written, which is what the comparison below needs and the
        // program does not print.
        blorbpack::ExtractPlan plan;
        std::string why;
        ASSERT_TRUE(blorbpack::plan_extract(original.map, &plan, &why)) << why;
        EXPECT_EQ(text_of(bbt::read_file(dir.file("out/collection.blurb"))), plan.blurb);
        // One more than the chunks kept, for the index that the rebuild makes itself. It is chunk
        // 0 of the new file, so entry i of kept is found there as chunk i + 1.
        ASSERT_EQ(static_cast<size_t>(again.map->chunk_count), plan.kept.size() + 1);
        for (size_t i = 0; i < plan.kept.size(); i++) {
            uint32_t want_type = 0, got_type = 0;
            Bytes want, got;
            ASSERT_TRUE(chunk(original.map, plan.kept[i], &want_type, &want));
            ASSERT_TRUE(chunk(again.map, static_cast<int32_t>(i + 1), &got_type, &got));
            EXPECT_EQ(got_type, want_type) << "chunk " << i + 1;
            EXPECT_EQ(got, want) << "chunk " << i + 1;
        }
    }
    EXPECT_GT(rebuilt, 0u);
}

// Takes the kinds of target folder in turn: empty, full, a symbolic link, and one where the
// writing stops halfway.
TEST(Blorbpack, ExtractFolder) {
    bbt::TempDir dir;
    bbt::write_file(dir.file("c.blb"), every_chunk_collection());
    std::filesystem::create_directory(dir.file("empty"));
    std::filesystem::create_directory(dir.file("full"));
    bbt::write_file(dir.file("full/x"), Bytes{1});
    EXPECT_EQ(pack({"--extract", "c.blb", "empty"}, dir.path()).status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("empty/collection.blurb")));
    const bbt::ToolRun full = pack({"--extract", "c.blb", "full"}, dir.path());
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "blorbpack: cannot extract into full: is not empty\n");
    EXPECT_EQ(bbt::names_in(dir.file("full")), std::vector<std::string>{"x"});
    // By now "empty" holds the first extract, yet the message expected is about the link: the link
    // is refused for what it is, before the contents of its target matter.
    symlink("empty", dir.file("link").c_str());
    EXPECT_EQ(pack({"--extract", "c.blb", "link"}, dir.path()).err,
              "blorbpack: cannot extract into link: is a symbolic link\n");
    // A file-size limit halfway: the files finished before it stay whole,
    // the one it stopped leaves no temporary, and collection.blurb, written
    // last, is missing.
    bbt::RunLimits limits;
    limits.file_size = 1100; // the story and the pictures fit, the module does not
    const bbt::ToolRun cut = pack({"--extract", "c.blb", "cut"}, dir.path(), "", limits);
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("File too large"), std::string::npos) << cut.err;
    EXPECT_EQ(bbt::read_file(dir.file("cut/story.z5")), kZcode);
    EXPECT_EQ(bbt::read_file(dir.file("cut/pict-1.png")), kPng);
    for (const std::string &name : bbt::names_in(dir.file("cut"))) {
        // A temporary file would have a name that starts with a dot; none may stay behind. The
        // blurb must be missing too, since its presence would make a folder with files lacking
        // look like a complete extract.
        EXPECT_NE(name[0], '.') << name;
        EXPECT_NE(name, "collection.blurb");
        EXPECT_NE(name, "snd-5.mod");
    }
    // Not a collection.
    bbt::write_file(dir.file("no.blb"), bbt::text("not a collection"));
    EXPECT_EQ(pack({"--extract", "no.blb", "x"}, dir.path()).err,
              "blorbpack: cannot read no.blb: bad format in Blorb file\n");
}

TEST(Blorbpack, Edit) {
    bbt::TempDir dir;
    for (const auto &f : files()) bbt::write_file(dir.file(f.first), f.second);
    bbt::write_file(dir.file("make.blurb"),
                    bbt::text("storyfile \"story.z5\" include\npicture 1 \"a.png\"\ncover \"a.png\"\n"
                              "picture 2 \"c.jpg\"\ndescription picture 1 \"old\"\n"));
    ASSERT_EQ(pack({"make.blurb", "c.blb"}, dir.path()).status, 0);
    // Kept so that three later steps can be held against it: the edit written to another file, the
    // empty edit, and the collection itself.
    const Bytes before = bbt::read_file(dir.file("c.blb"));

    // To another file: the collection stays as it was.
    bbt::write_file(dir.file("drop.blurb"), bbt::text("remove picture 2\nauthor \"Anne\"\n"));
    const bbt::ToolRun drop = pack({"--edit", "c.blb", "drop.blurb", "d.blb"}, dir.path());
    EXPECT_EQ(drop.status, 0);
    EXPECT_EQ(bbt::read_file(dir.file("c.blb")), before);
    {
        Expect e;
        // The story, picture 1, the cover and the description keep their order, the JPEG of
        // picture 2 is gone, and the author, new to the collection, is added at the end.
        e.resource("Exec", 0, "ZCOD", kZcode);
        e.resource("Pict", 1, "PNG ", kPng);
        e.blorb.chunk("Fspc", bbt::be32(1));
        e.blorb.chunk("RDes", bbt::rdes({{"Pict", 1, "old"}}));
        e.blorb.chunk("AUTH", bbt::text("Anne"));
        const Bytes expected = e.build();
        EXPECT_EQ(bbt::read_file(dir.file("d.blb")), expected);
        EXPECT_EQ(drop.err, said_of(dir.file("d.blb")) + "blorbpack: wrote d.blb (" +
                                std::to_string(expected.size()) + " bytes, 2 resources)\n");
    }
    // A collection keeps no names: a name in an edit names nothing, said once.
    bbt::write_file(dir.file("named.blurb"), bbt::text("remove picture map\n"));
    const bbt::ToolRun named = pack({"--edit", "c.blb", "named.blurb", "n.blb"}, dir.path());
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err, "named.blurb:1: no picture is named map\n");
    // An edit with nothing in it writes the collection again.
    bbt::write_file(dir.file("empty.blurb"), bbt::text("! nothing\nwebsite \"Standard\"\n"));
    const bbt::ToolRun empty = pack({"--quiet", "--edit", "c.blb", "empty.blurb", "e.blb"}, dir.path());
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.err, "empty.blurb:2: note: 1 line about releasing passed over: they make no part "
                         "of the collection\n" +
                             said_of(dir.file("e.blb")));
    // An edit that changes nothing has to give back the same bytes, so the writer may not reorder
    // or normalise anything on the way.
    EXPECT_EQ(bbt::read_file(dir.file("e.blb")), before);
    // A cover for a collection without one whose pictures 1 and 2 are
    // other files: the fix proposed passes over the collection's numbers.
    bbt::write_file(dir.file("two.blurb"), bbt::text("picture 1 \"a.png\"\npicture 2 \"c.jpg\"\n"));
    ASSERT_EQ(pack({"--quiet", "two.blurb", "two.blb"}, dir.path()).status, 0);
    bbt::write_file(dir.file("cover2.blurb"), bbt::text("cover \"b.png\"\n"));
    const bbt::ToolRun cover2 = pack({"--edit", "two.blb", "cover2.blurb", "t.blb"}, dir.path());
    EXPECT_EQ(cover2.status, 1);
    // Picture 1 is a.png, not b.png, and 2 is taken as well, so 3 is the first number free. Those
    // numbers come from the collection being edited, as the blurb of the edit names no picture
    // itself.
    EXPECT_EQ(cover2.err, "cover2.blurb:1: the cover is none of the pictures, and picture 1, which a "
                          "cover becomes by custom, is another file; the line picture 3 \"b.png\" "
                          "makes the cover a picture of its own\n");
    // A picture given again with its description on its line: the old
    // description goes with the old picture.
    bbt::write_file(dir.file("described.blurb"), bbt::text("picture 1 \"b.png\" \"new\"\n"));
    // Written to r.blb, so c.blb still has the old description when the edit in place below checks
    // that it is kept.
    ASSERT_EQ(pack({"--quiet", "--edit", "c.blb", "described.blurb", "r.blb"}, dir.path()).status, 0);
    {
        bbt::MappedFile replaced(bbt::read_file(dir.file("r.blb")));
        ASSERT_NE(replaced.map, nullptr);
        const bb_description *desc = nullptr;
        ASSERT_EQ(bb_get_description(replaced.map, BB_ID_Pict, 1, &desc), BB_OK);
        EXPECT_STREQ(desc->text, "new");
    }
    // In place: a new cover replaces the cover's picture, which keeps its
    // description and stays the cover; a name gets a number the collection
    // does not use.
    bbt::write_file(dir.file("cover.blurb"), bbt::text("cover \"b.png\"\nsound bell \"s.ogg\"\n"));
    // With no output named, the collection is written back onto itself. The constant goes to
    // standard output even with --quiet, because it is the result that a game's source needs and
    // not a remark.
    expect_wrote(pack({"--edit", "--quiet", "c.blb", "cover.blurb"}, dir.path()), "Constant SOUND_bell = 3;\n",
                 dir.file("c.blb"));
    bbt::MappedFile edited(bbt::read_file(dir.file("c.blb")));
    ASSERT_NE(edited.map, nullptr);
    bb_load_result res{};
    ASSERT_EQ(bb_load_resource(edited.map, BB_LOAD_MEMORY, &res, BB_ID_Pict, 1), BB_OK);
    EXPECT_EQ(Bytes(static_cast<uint8_t *>(res.data.ptr), static_cast<uint8_t *>(res.data.ptr) + res.length), kPng2);
    int32_t cover = 0;
    EXPECT_EQ(bb_get_cover(edited.map, &cover), BB_OK);
    // The number in the cover chunk is still 1: it is the picture behind the number that was
    // replaced, not the cover's choice of number.
    EXPECT_EQ(cover, 1);
    const bb_description *desc = nullptr;
    ASSERT_EQ(bb_get_description(edited.map, BB_ID_Pict, 1, &desc), BB_OK);
    EXPECT_STREQ(desc->text, "old");
    // BB_LOAD_NONE asks for no data; the call only shows that sound 3 is in the index.
    EXPECT_EQ(bb_load_resource(edited.map, BB_LOAD_NONE, &res, BB_ID_Snd, 3), BB_OK);
    expect_checks_clean(dir.file("c.blb"));

    // A refused edit in place leaves the collection as it was.
    const Bytes edited_bytes = bbt::read_file(dir.file("c.blb"));
    bbt::write_file(dir.file("bad.blurb"), bbt::text("picture 9 \"s.ogg\"\n"));
    const bbt::ToolRun bad = pack({"--edit", "c.blb", "bad.blurb"}, dir.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "bad.blurb:1: picture \"s.ogg\" holds no picture (PNG or JPEG) but Ogg Vorbis content\n");
    EXPECT_EQ(bbt::read_file(dir.file("c.blb")), edited_bytes);
}

// Writing is whole or not at all: a file-size limit in the middle leaves
// the output as it was and no temporary file.
TEST(Blorbpack, FailedWriteLeavesOutputAsItWas) {
    // The output already exists with known text, and the collection to be written, over 100000
    // bytes, cannot fit the limit of 50000. The write therefore has to fail somewhere in the
    // middle.
    bbt::TempDir dir;
    bbt::write_file(dir.file("big.bin"), Bytes(100000, 0x42));
    bbt::write_file(dir.file("b.blurb"), bbt::text("data 1 \"big.bin\"\n"));
    bbt::write_file(dir.file("out.blb"), bbt::text("the old output"));
    bbt::RunLimits limits;
    limits.file_size = 50000;
    // Also where the limit's signal is not ignored, as in a shell.
    for (bool shell_like : {false, true}) {
        // Going past the limit raises SIGXFSZ, whose default action kills the process. Only when
        // the signal is ignored or handled does the write return the error "File too large". Both
        // settings must end in status 1 with that message.
        limits.sigxfsz_default = shell_like;
        const bbt::ToolRun run = pack({"b.blurb", "out.blb"}, dir.path(), "", limits);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
        EXPECT_EQ(bbt::read_file(dir.file("out.blb")), bbt::text("the old output"));
        EXPECT_EQ(bbt::names_in(dir.path()), (std::vector<std::string>{"b.blurb", "big.bin", "out.blb"}));
    }
    // The output is never one of the inputs, nor a link followed.
    EXPECT_EQ(pack({"b.blurb", "big.bin"}, dir.path()).err,
              "blorbpack: cannot write big.bin: it is one of the files the blurb reads\n");
    // The link points to a name that does not exist. Following it would create a file called
    // elsewhere, so the refusal has to come from looking at the link itself.
    symlink("elsewhere", dir.file("link.blb").c_str());
    EXPECT_EQ(pack({"b.blurb", "link.blb"}, dir.path()).err,
              "blorbpack: cannot write link.blb: is a symbolic link\n");
}

// The output is never the blurb, a file it reads or the collection being
// edited, by any name (a hard link is the same file); each refusal leaves
// every file as it was.
TEST(Blorbpack, OutputIsNeverAnInput) {
    bbt::TempDir dir;
    bbt::write_file(dir.file("raw.bin"), Bytes{1, 2, 3});
    bbt::write_file(dir.file("r.blurb"), bbt::text("data 1 \"raw.bin\"\n"));
    ASSERT_EQ(pack({"r.blurb", "c.blb"}, dir.path()).status, 0);
    // Hard links give one file two names that have nothing in common as text, so comparing paths
    // would not find them; the tool has to recognise the file itself.
    ASSERT_EQ(link(dir.file("r.blurb").c_str(), dir.file("r2.blurb").c_str()), 0);
    ASSERT_EQ(link(dir.file("c.blb").c_str(), dir.file("c2.blb").c_str()), 0);
    ASSERT_EQ(link(dir.file("raw.bin").c_str(), dir.file("raw2.bin").c_str()), 0);
    // Takes the names and the contents of the whole folder. Comparing two of these maps therefore
    // finds a changed file, a missing one and a temporary one left behind.
    const auto before = [&] {
        std::map<std::string, Bytes> all;
        for (const std::string &name : bbt::names_in(dir.path())) all[name] = bbt::read_file(dir.file(name));
        return all;
    };
    const auto files_before = before();
    struct Case {
        std::vector<std::string> args;
        std::string input, err;
    };
    // Shared by the rows where the output is the blurb, under its own name or its second one. The
    // messages name the output as it was typed, so the name is put in by each row.
    const std::string blurb_is = ": it is the blurb being read\n";
    const Case cases[] = {
        {{"r.blurb", "r.blurb"}, "", "blorbpack: cannot write r.blurb" + blurb_is},
        {{"r.blurb", "r2.blurb"}, "", "blorbpack: cannot write r2.blurb" + blurb_is},
        {{"--edit", "c.blb", "r.blurb", "r.blurb"}, "", "blorbpack: cannot write r.blurb" + blurb_is},
        {{"--edit", "c.blb", "r.blurb", "r2.blurb"}, "", "blorbpack: cannot write r2.blurb" + blurb_is},
        {{"--edit", "c.blb", "r.blurb", "c2.blb"}, "", "blorbpack: cannot write c2.blb: is the collection being read\n"},
        {{"r.blurb", "raw2.bin"}, "", "blorbpack: cannot write raw2.bin: it is one of the files the blurb reads\n"},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const bbt::ToolRun run = pack(c.args, dir.path(), c.input);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(before(), files_before);
    }
    // A blurb on standard input redirected from the output's file.
    const pid_t pid = fork();
    // The child opens r.blurb as its own descriptor 0 and then becomes blorbpack, with r2.blurb,
    // the same file, as the output. The tool is given no name for its input here and can only
    // compare the open file with the output.
    if (pid == 0) {
        const int fd = open(dir.file("r.blurb").c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0 || chdir(dir.path().c_str()) != 0) _exit(127);
        const int null = open("/dev/null", O_WRONLY);
        // Standard error goes to /dev/null, so the expected refusal does not appear among the
        // test's own messages.
        dup2(null, 2);
        execl(BLORBPACK_PATH, "blorbpack", "-", "r2.blurb", static_cast<char *>(nullptr));
        // Reached only when exec fails. _exit ends the child at once without running the test
        // program's own clean-up a second time, and 127 is told apart from the 1 that is expected
        // below.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(before(), files_before);
}

// Standard output that fails at its last flush (a full disk): the constant
// lines it should carry are lost, so nothing is written.  With nothing for
// it to carry, the collection is written.
TEST(Blorbpack, StandardOutputFull) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full on this system";
    bbt::TempDir dir;
    bbt::write_file(dir.file("a.png"), kPng);
    bbt::write_file(dir.file("named.blurb"), bbt::text("picture door \"a.png\"\n"));
    bbt::write_file(dir.file("plain.blurb"), bbt::text("picture 1 \"a.png\"\n"));
    auto full = [&](const std::string &blurb, const std::string &output) {
        // A shell is used to send standard output to the device. The words after the script become
        // $0, $1 and $2, so the names need no quoting of their own, and exec puts the tool in the
        // shell's place, so the status seen is the tool's.
        return bbt::run_program("/bin/sh", {"-c", "exec \"$0\" --quiet \"$1\" \"$2\" >/dev/full",
                                            BLORBPACK_PATH, blurb, output},
                                dir.path(), "sh", {});
    };
    const bbt::ToolRun named = full("named.blurb", "out.blb");
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err, "blorbpack: cannot write standard output: No space left on device\n");
    // No out.blb among the names: a collection whose constants were lost must not look finished.
    // The second blurb gives its picture a plain number, has no constants to print, and so
    // succeeds on the same device.
    EXPECT_EQ(bbt::names_in(dir.path()), (std::vector<std::string>{"a.png", "named.blurb", "plain.blurb"}));
    const bbt::ToolRun plain = full("plain.blurb", "out.blb");
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    EXPECT_TRUE(std::filesystem::exists(dir.file("out.blb")));
    // The output itself cannot be a device.
    const bbt::ToolRun device = pack({"plain.blurb", "/dev/full"}, dir.path());
    EXPECT_EQ(device.status, 1);
    EXPECT_EQ(device.err, "blorbpack: cannot write /dev/full: not a regular file\n");
}

// Memory running out is said, not an abort: a blurb of 60 MiB read with
// less address space than its text needs twice over.  (AddressSanitizer
// reserves far more address space than any limit leaves, so the sanitized
// build passes this over.)
TEST(Blorbpack, MemoryRunningOut) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitized build cannot run under an address-space limit";
#else
    bbt::TempDir dir;
    // Sixty MiB of line ends make a blurb without a command. With enough memory it would be
    // refused too, also with status 1, so it is the message below that shows what stopped the run.
    bbt::write_file(dir.file("b.blurb"), Bytes(60u << 20, '\n'));
    bbt::RunLimits limits;
    // 96 MiB leaves room for one copy of the 60 MiB text but not for two, which would need 120
    // before counting the program itself.
    limits.address_space = 96ll << 20;
    const bbt::ToolRun run = pack({"b.blurb", "out.blb"}, dir.path(), "", limits);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot allocate memory"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.blb")));
#endif
}

// A named pipe as an input is refused at once rather than waited on.
TEST(Blorbpack, PipeIsNotWaitedOn) {
    bbt::TempDir dir;
    // Opening a named pipe for reading normally blocks until something opens it for writing, and
    // nothing here does. The time limit set below ends the run if the tool should wait, so the
    // test fails and does not hang.
    ASSERT_EQ(mkfifo(dir.file("pipe.png").c_str(), 0600), 0);
    bbt::write_file(dir.file("b.blurb"), bbt::text("picture 1 \"pipe.png\"\n"));
    bbt::RunLimits limits;
    limits.seconds = 20;
    const bbt::ToolRun run = pack({"b.blurb", "out.blb"}, dir.path(), "", limits);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "b.blurb:1: cannot read picture \"pipe.png\": not a regular file\n");
}

// Past 4 GiB: said on the line that passes it (sparse files, so no space
// is spent).
TEST(Blorbpack, CollectionPastFourGiB) {
    bbt::TempDir dir;
    // Each picture is 2147483664 bytes, so the first still fits below 2^32 and the second passes
    // it. The size in the message adds up as 2 * 2147483664 = 4294967328, and 64 more: 12 of file
    // header, 36 of index with two entries, and 8 for each chunk's header.
    const uint64_t size = (uint64_t{1} << 31) + 16;
    if (!bbt::make_sparse(dir.file("a.png"), size, {{0, kPng}}) ||
        !bbt::make_sparse(dir.file("b.png"), size, {{0, kPng}}))
        GTEST_SKIP() << "the file system does not keep sparse files";
    bbt::write_file(dir.file("b.blurb"), bbt::text("picture 1 \"a.png\"\npicture 2 \"b.png\"\n"));
    const bbt::ToolRun run = pack({"b.blurb", "out.blb"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "b.blurb:2: the collection would pass 4 GiB here (4294967392 bytes so far)\n");
}

} // namespace

namespace {

// The chunks of a collection in file order: type and bytes.
std::vector<std::pair<std::string, Bytes>> chunks_of(const std::string &path) {
    // Reads with the plain map, as another program would, and includes the index, so the position
    // in the result is the chunk's number in the file. Tests that compare two results start at 1
    // because the offsets inside the index may differ.
    bbt::MappedFile mf(bbt::read_file(path));
    std::vector<std::pair<std::string, Bytes>> out;
    EXPECT_NE(mf.map, nullptr) << path;
    for (int32_t k = 0; mf.map && k < mf.map->chunk_count; k++) {
        bb_load_result res{};
        EXPECT_EQ(bb_load_chunk_by_number(mf.map, BB_LOAD_MEMORY, &res, k), BB_OK);
        const uint8_t *p = static_cast<const uint8_t *>(res.data.ptr);
        out.emplace_back(bb_id_to_string(mf.map->chunks[k].type), Bytes(p, p + res.length));
    }
    return out;
}

// Gives the text of the first IFmd chunk, or an empty string when there is none;
// RealCollectionsEdited uses the empty result to tell that a collection has no record.
std::string record_of(const std::string &path) {
    for (const auto &c : chunks_of(path))
        if (c.first == "IFmd") return std::string(c.second.begin(), c.second.end());
    return "";
}

} // namespace

// An edit changes only what it names: every other chunk keeps its bytes and
// its place, a replaced resource its place, a new one goes at the end; the
// record's <cover> follows the cover in the same write.  A chunk no entry
// names is kept where it stands too; what the edit mends on the way (an
// index out of file order, a FORM length past the end) it says as --mend
// says it, with the rule.
TEST(Blorbpack, EditChangesOnlyWhatItNames) {
    bbt::TempDir dir;
    for (const auto &f : files()) bbt::write_file(dir.file(f.first), f.second);
    bbt::write_file(dir.file("cover.iFiction"), bbt::text(kRecordWithCover));
    bbt::write_file(dir.file("make.blurb"),
                    bbt::text("storyfile \"story.z5\" include\npicture 1 \"a.png\"\ncover \"a.png\"\n"
                              "ifiction \"cover.iFiction\" include\npicture 2 \"c.jpg\"\nauthor \"Anne\"\n"));
    ASSERT_EQ(pack({"make.blurb", "c.blb"}, dir.path()).status, 0);
    const auto before = chunks_of(dir.file("c.blb"));
    // The rows below change chunks by position, so the order matters: 2 is picture 1, 3 the cover
    // chunk, 4 the record, 5 picture 2 and 6 the author.
    ASSERT_EQ(before.size(), 7u);  // RIdx ZCOD PNG Fspc IFmd JPEG AUTH
    const Bytes made = bbt::read_file(dir.file("c.blb"));
    const std::string end_of_made = std::to_string(made.size());
    auto set_length = [](Bytes &b, uint64_t length) {
        // Bytes 4 to 7 of the file are the FORM length, most significant byte first: k = 0 takes
        // the value shifted by 24, k = 3 the value as it is.
        for (int k = 0; k < 4; k++) b[4 + static_cast<size_t>(k)] = static_cast<uint8_t>(length >> (24 - 8 * k));
    };
    // The collection each row edits: the one made, or these faults of it.
    struct Start {
        std::function<void(Bytes &)> fault;  // null: the one made
        std::string said;                    // what the edit then says first
        bool orphan;                         // an unnamed "PNG " chunk (kPng2) ends it
    };
    // The rows hold pointers to these starts, so they are named variables that live as long as the
    // table and not temporaries inside it.
    const Start as_made{nullptr, "", false};
    // Appends a whole chunk that the index does not mention: 8 bytes of header, the 45 of kPng2
    // and a pad byte, 54 in all. The FORM length is then set again, so this chunk is the only
    // fault. It begins where the made file ended, which is the place the message names.
    const Start orphan{[&](Bytes &b) {
                           b.insert(b.end(), {'P', 'N', 'G', ' '});
                           bbt::put32(b, static_cast<uint32_t>(kPng2.size()));
                           b.insert(b.end(), kPng2.begin(), kPng2.end());
                           if (kPng2.size() & 1) b.push_back(0);
                           set_length(b, b.size() - 8);
                       },
                       "c.blb: not mended R16: 'PNG ' at " + end_of_made +
                           ": a resource chunk no entry names; kept where it stands, as which resource it is "
                           "cannot be told\n",
                       true};
    // The index lists the story first: its first two entries swapped.
    const Start swapped{[](Bytes &b) { std::swap_ranges(b.begin() + 24, b.begin() + 36, b.begin() + 36); },
                        "c.blb: mended R14: the index did not list its entries in file order; written in it\n",
                        false};
    // The stored length leaves out the first 8 bytes of the file, so 100 too many there is a
    // claimed size of made.size() + 100 in the message.
    const Start too_long{[&](Bytes &b) { set_length(b, b.size() - 8 + 100); },
                         "c.blb: mended R2: the FORM length gives " + std::to_string(made.size() + 100) +
                             " bytes, but the file holds " + end_of_made +
                             ": the written form holds its chunks exactly\n",
                         false};
    struct Row {
        const char *name, *blurb;
        // The chunks expected: before's, with these changes.
        std::function<void(std::vector<std::pair<std::string, Bytes>> &)> change;
        const Start *start = nullptr;  // the one made
    };
    // Changes one piece of the record. A piece that is not in kRecordWithCover makes replace()
    // throw, so a misspelt row fails loudly instead of expecting an unchanged record.
    auto record = [](const std::string &from, const std::string &to) {
        std::string r = kRecordWithCover;
        r.replace(r.find(from), from.size(), to);
        return bbt::text(r);
    };
    const std::vector<Row> rows = {
        {"the cover's picture replaced: its place kept, the record's size follows", "picture 1 \"b.png\"\n",
         [&](auto &c) {
             // The replaced picture stays chunk 2. The record turns from 4 by 4 to height 2 and
             // width 8, the sides of kPng2, though the blurb never mentions the record.
             c[2].second = kPng2;
             c[4].second = record("<height>4</height><width>4</width>", "<height>2</height><width>8</width>");
         }},
        {"another picture made the cover: the record's format follows", "picture 2 \"c.jpg\"\ncover \"c.jpg\"\n",
         [&](auto &c) {
             c[3].second = bbt::be32(2);
             c[4].second = record("<format>png</format><height>4</height><width>4</width>",
                                  "<format>jpg</format><height>2</height><width>2</width>");
         }},
        {"the cover removed: so is the record's <cover>", "remove picture 1\n",
         [&](auto &c) {
             // The record is changed before the erase, which removes the picture and the cover
             // chunk at 2 and 3 and moves what follows two places forward.
             c[4].second = bbt::text(kRecord);
             c.erase(c.begin() + 2, c.begin() + 4);
         }},
        {"a picture that is not the cover replaced: the record stays", "picture 2 \"b.png\"\n",
         [&](auto &c) { c[5] = {"PNG ", kPng2}; }},
        {"the cover's picture replaced by bytes kept as stored: its place, the cover and the record follow",
         "picture 1 \"b.png\" type \"PNG \" raw\n",
         [&](auto &c) {
             c[2].second = kPng2;
             c[4].second = record("<height>4</height><width>4</width>", "<height>2</height><width>8</width>");
         }},
        {"another picture replaced by bytes kept as stored: its place kept", "picture 2 \"b.png\" type \"PNG \" raw\n",
         [&](auto &c) { c[5] = {"PNG ", kPng2}; }},
        {"a new resource goes at the end", "picture 7 \"b.png\"\nauthor \"Bob\"\n",
         [&](auto &c) {
             // The author exists already and is changed where it stands; only the picture with the
             // unused number 7 is added at the end.
             c[6].second = bbt::text("Bob");
             c.push_back({"PNG ", kPng2});
         }},
        {"a chunk no entry names stays where it stands", "author \"Bob\"\n",
         [&](auto &c) { c[6].second = bbt::text("Bob"); }, &orphan},
        {"a chunk no entry names stays, a new resource goes after it", "picture 7 \"c.jpg\"\n",
         [&](auto &c) { c.push_back({"JPEG", kJpeg}); }, &orphan},
        {"a chunk no entry names stays when a resource before it goes", "remove picture 2\n",
         [&](auto &c) { c.erase(c.begin() + 5); }, &orphan},
        {"an index out of file order: written in it", "author \"Bob\"\n",
         [&](auto &c) { c[6].second = bbt::text("Bob"); }, &swapped},
        {"a FORM length past the end: made right", "author \"Bob\"\n",
         [&](auto &c) { c[6].second = bbt::text("Bob"); }, &too_long},
        {"nothing mended: nothing said", "author \"Bob\"\n",
         [&](auto &c) { c[6].second = bbt::text("Bob"); }, &as_made},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Start &start = row.start ? *row.start : as_made;
        Bytes collection = made;
        if (start.fault) start.fault(collection);
        bbt::write_file(dir.file("c.blb"), collection);
        bbt::write_file(dir.file("e.blurb"), bbt::text(row.blurb));
        const bbt::ToolRun run = pack({"--edit", "--quiet", "c.blb", "e.blurb", "out.blb"}, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, start.said + said_of(dir.file("out.blb")));
        // The unnamed chunk is added before the row's own change is applied, so that a new
        // resource pushed by the row is expected after it, as in the file.
        auto want = before;
        if (start.orphan) want.push_back({"PNG ", kPng2});
        row.change(want);
        // RIdx is made anew: compared through the map's reading of it.
        const auto got = chunks_of(dir.file("out.blb"));
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 1; k < got.size(); k++) {
            EXPECT_EQ(got[k].first, want[k].first) << k;
            EXPECT_EQ(got[k].second, want[k].second) << k << " " << got[k].first;
        }
        EXPECT_EQ(got[0].first, "RIdx");
        // The record agrees with the cover.
        const bbt::ToolRun check = bbt::run_tool({"--check", dir.file("out.blb")});
        // M10 and M11 are the rules by which --mend makes or corrects the record's <cover>;
        // neither may be found after an edit, since the edit is to bring the record along by
        // itself.
        EXPECT_EQ(check.out.find("M11"), std::string::npos) << check.out;
        EXPECT_EQ(check.out.find("M10"), std::string::npos) << check.out;
    }
}

// The format section's <coverpicture> follows the cover in an edit too: set
// to the new cover's number, removed with the cover.
TEST(Blorbpack, EditCoverPictureFollowsTheCover) {
    bbt::TempDir dir;
    for (const auto &f : files()) bbt::write_file(dir.file(f.first), f.second);
    std::string rec = kRecordWithCover;
    // Puts a format section ahead of the cover section, with the number 1 that the cover has at
    // the start. The tests expect it to become 2, or the element to vanish and leave <zcode>
    // empty.
    rec.insert(rec.find("<cover>"), "<zcode><coverpicture>1</coverpicture></zcode>");
    bbt::write_file(dir.file("cover.iFiction"), bbt::text(rec));
    bbt::write_file(dir.file("make.blurb"),
                    bbt::text("storyfile \"story.z5\" include\npicture 1 \"a.png\"\ncover \"a.png\"\n"
                              "ifiction \"cover.iFiction\" include\npicture 2 \"c.jpg\"\n"));
    ASSERT_EQ(pack({"make.blurb", "c.blb"}, dir.path()).status, 0);
    const struct {
        const char *blurb, *want;
    } rows[] = {
        {"picture 2 \"c.jpg\"\ncover \"c.jpg\"\n", "<zcode><coverpicture>2</coverpicture></zcode>"},
        {"remove picture 1\n", "<zcode></zcode>"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.blurb);
        bbt::write_file(dir.file("e.blurb"), bbt::text(row.blurb));
        // Writes to out.blb, so c.blb stays the starting point for both rows.
        const bbt::ToolRun run = pack({"--edit", "c.blb", "e.blurb", "out.blb"}, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("M13"), std::string::npos) << run.err;
        bbt::MappedFile out(bbt::read_file(dir.file("out.blb")));
        ASSERT_NE(out.map, nullptr);
        bb_load_result res{};
        ASSERT_EQ(bb_load_chunk_by_type(out.map, BB_LOAD_MEMORY, &res, BB_ID_IFmd, 0), BB_OK);
        // The text is copied into a string before the chunk is unloaded, so the search and a
        // failure message do not depend on the map's memory.
        const std::string xml(static_cast<const char *>(res.data.ptr), res.length);
        EXPECT_NE(xml.find(row.want), std::string::npos) << xml;
        bb_unload_chunk(out.map, res.chunk);
    }
}

// A file that is no collection, given where one is needed: the map's line as
// before, then what the file is, when it is a story file, a record or a zip.
TEST(Blorbpack, CollectionModesSayWhatAFileIs) {
    bbt::TempDir dir;
    for (const auto &f : files()) bbt::write_file(dir.file(f.first), f.second);
    bbt::write_file(dir.file("e.blurb"), bbt::text("author \"X\"\n"));
    bbt::write_file(dir.file("a.zip"), bbt::text(std::string("PK\x03\x04", 4) + std::string(40, 'x')));
    // A Z-code story whose layout its format claims: high memory, the first
    // instruction and static memory inside the file, past the header.
    Bytes z = kZcode;
    // These are the low bytes of the three 16-bit words at 0x04, 0x06 and 0x0E, whose high bytes
    // are zero in kZcode. All three become 0x0040, or 64, the first byte after the 64-byte header.
    // With the zeros that kZcode has there, the layout would not be one of a story.
    z[0x05] = z[0x07] = z[0x0F] = 0x40;
    bbt::write_file(dir.file("story.z5"), z);
    const std::string cannot = "blorbpack: cannot read story.z5: bad format in Blorb file";
    // Comes after the map's own message, as a second line. The row with notes.txt has no such
    // line, since its content is none of the kinds the tool can name.
    const std::string story = "blorbpack: story.z5 is a zcode story file, not a collection (blorbpack --wrap makes one of it)\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"--get", "cover", "story.z5", "out.png"}, cannot + "\n" + story},
        {{"--extract", "story.z5", "parts"}, cannot + "\n" + story},
        {{"--mend", "story.z5", "out.blb"}, cannot + "; nothing can be mended\n" + story},
        {{"--edit", "story.ulx", "e.blurb", "out.blb"},
         "blorbpack: cannot read story.ulx: bad format in Blorb file\n"
         "blorbpack: story.ulx is a glulx story file, not a collection (blorbpack --wrap makes one of it)\n"},
        {{"--edit", "m.iFiction", "e.blurb", "out.blb"},
         "blorbpack: cannot read m.iFiction: bad format in Blorb file\n"
         "blorbpack: m.iFiction is an iFiction record, not a collection (blorbpack --wrap STORY --metadata m.iFiction "
         "makes one with it)\n"},
        {{"--mend", "a.zip", "out.blb"},
         "blorbpack: cannot read a.zip: bad format in Blorb file; nothing can be mended\n"
         "blorbpack: a.zip is a zip archive, not a collection\n"},
        {{"--mend", "notes.txt", "out.blb"}, "blorbpack: cannot read notes.txt: bad format in Blorb file; nothing can be mended\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.args[0] + " " + row.args[row.args.size() - 2]);
        const bbt::ToolRun run = pack(row.args, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, row.err);
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.blb")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.png")));
    }
}

TEST(Blorbpack, RecordLines) {
    bbt::TempDir dir;
    for (const auto &f : files()) bbt::write_file(dir.file(f.first), f.second);
    bbt::write_file(dir.file("make.blurb"), bbt::text("storyfile \"story.z5\" include\nifiction \"m.iFiction\" include\n"));
    ASSERT_EQ(pack({"make.blurb", "c.blb"}, dir.path()).status, 0);
    const Bytes original = bbt::read_file(dir.file("c.blb"));
    // One set of record lines, run either as an edit of c.blb or as a blurb of its own. When err
    // is empty, the expected record is kRecord with the text from replaced by to; when it is not,
    // the row is a refusal and the other two are not used.
    struct Row {
        const char *name;
        std::string blurb;
        bool edit;           // --edit c.blb, else a build
        std::string err;     // "" : written
        std::string from, to;  // the record expected: kRecord with one change
    };
    const std::vector<Row> rows = {
        {"title and author edited in place", "record title \"Fish & Chips\"\nrecord author \"B\"\n", true, "",
         "<title>T</title><author>A</author>", "<title>Fish &amp; Chips</title><author>B</author>"},
        {"a field inserted, a series number after its series whatever the order",
         "record seriesnumber \"3\"\nrecord series \"S\"\n", true, "", "<author>A</author>",
         "<author>A</author><series>S</series><seriesnumber>3</seriesnumber>"},
        {"contacts made", "record url \"http://a.org/\"\n", true, "", "</bibliographic>",
         "</bibliographic><contacts><url>http://a.org/</url></contacts>"},
        {"the record an ifiction line gives is the one edited",
         "storyfile \"story.z5\" include\nifiction \"m.iFiction\" include\nrecord genre \"Horror\"\n", false, "",
         "<author>A</author>", "<author>A</author><genre>Horror</genre>"},
        {"every bad value said at once, nothing written",
         "record title \" T\"\nrecord language \"english\"\nrecord forgiveness \"Easy\"\n", true,
         "e.blurb:1: <title>: \" T\" starts or ends with white space\n"
         "e.blurb:2: <language>: \"english\" is no language code (2 or 3 letters, then perhaps - and a country "
         "code)\n"
         "e.blurb:3: <forgiveness>: \"Easy\" is not one of Merciful, Polite, Tough, Nasty, Cruel\n",
         "", ""},
        {"a series number without a series", "record seriesnumber \"3\"\n", true,
         "e.blurb:1: <seriesnumber>: \"3\" needs a series: give record series too\n", "", ""},
        {"no story, no record: refused", "picture 1 \"a.png\"\nrecord title \"T\"\n", false,
         "e.blurb:2: a record is made with the story's IFID, and the collection has no story (give storyfile "
         "... include, or ifiction ... include)\n",
         "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        bbt::write_file(dir.file("c.blb"), original);
        bbt::write_file(dir.file("e.blurb"), bbt::text(row.blurb));
        // Takes away the result of the row before, so a run that writes nothing cannot pass on an
        // old file.
        std::filesystem::remove(dir.file("out.blb"));
        const bbt::ToolRun run = row.edit ? pack({"--edit", "--quiet", "c.blb", "e.blurb", "out.blb"}, dir.path())
                                          : pack({"--quiet", "e.blurb", "out.blb"}, dir.path());
        if (!row.err.empty()) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, row.err);
            EXPECT_FALSE(std::filesystem::exists(dir.file("out.blb")));
            continue;
        }
        expect_wrote(run, "", dir.file("out.blb"));
        std::string want = kRecord;
        // from has to be found in kRecord: with a position of npos, replace() throws. Rows that
        // insert a field name a neighbouring piece of text and give it back with the new field
        // beside it.
        want.replace(want.find(row.from), row.from.size(), row.to);
        EXPECT_EQ(record_of(dir.file("out.blb")), want);
        // Nothing but the record changed.
        auto a = chunks_of(dir.file("c.blb")), b = chunks_of(dir.file("out.blb"));
        // This also serves the row that builds from a blurb: its lines give the same story and
        // record as make.blurb, so c.blb has the same chunks except for the record.
        ASSERT_EQ(a.size(), b.size());
        for (size_t k = 1; k < a.size(); k++)
            if (a[k].first != "IFmd") {
                EXPECT_EQ(a[k], b[k]);
            }
    }
    // A record made for the story: its IFID, its format, the defaults, the
    // cover.
    bbt::write_file(dir.file("n.blurb"), bbt::text("storyfile \"story.z5\" include\npicture 1 \"a.png\"\n"
                                                   "cover \"a.png\"\nrecord headline \"H\"\n"));
    // No ifiction line is given here, so the record is made from nothing but the story, the cover
    // and the one field named. Title and author, which nobody gave, get the placeholders expected
    // below.
    ASSERT_EQ(pack({"n.blurb", "n.blb"}, dir.path()).status, 0);
    const std::string made = record_of(dir.file("n.blb"));
    for (const char *part : {"<ifid>ZCODE-7-260101-BEEF</ifid>", "<format>zcode</format>",
                             "<title>An Interactive Fiction</title>", "<author>Anonymous</author>",
                             "<headline>H</headline>", "<format>png</format>", "<height>4</height>",
                             "<width>4</width>"})
        EXPECT_NE(made.find(part), std::string::npos) << part << "\n" << made;
    const bbt::ToolRun check = bbt::run_tool({"--check", dir.file("n.blb")});
    EXPECT_NE(check.out.find("\n0 errors"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find(" M10:"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find(" M11:"), std::string::npos) << check.out;
}

// --mend: a table of faults, each mended (or kept) and said with its rule;
// --dry-run says the same and writes nothing; the check then finds none of
// the mended faults again.
TEST(Blorbpack, Mend) {
    const std::string ns = "xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\"";
    // Builds a record around the fields a row wants to spoil. The IFID and the default format
    // agree with kZcode, so the fault in such a row is only the one its arguments bring in. The
    // last argument lets a row claim another story format.
    auto record = [&](const std::string &bib, const std::string &more = "", const char *format = "zcode") {
        return bbt::text("<ifindex version=\"1.0\" " + ns + "><story><identification><ifid>ZCODE-7-260101-BEEF</ifid>"
                         "<format>" + format + "</format></identification><bibliographic>" + bib +
                         "</bibliographic>" + more + "</story></ifindex>");
    };
    const Bytes clean_record = record("<title>T</title><author>A</author>");
    // make builds the faulty collection, and said lists pieces of the messages, each looked for
    // after the file's name. If the first piece starts with "nothing", the file has to stay as it
    // was; otherwise it has to change. gone is a rule the check must no longer report.
    struct Row {
        const char *name;
        std::function<void(bbt::Blorb &)> make;
        std::vector<std::string> said;  // lines expected on standard error, after "c.blb: "
        const char *gone;               // a rule the check no longer finds, or null
    };
    auto story = [](bbt::Blorb &b) { return b.chunk("ZCOD", kZcode); };
    const std::vector<Row> rows = {
        {"a pad byte",
         [&](bbt::Blorb &b) {
             const int x = story(b);
             // Three bytes of text make the chunk odd and so give it a pad byte, which pad_value
             // then sets to something other than zero.
             b.chunk("AUTH", bbt::text("odd"));
             b.pad_value = 0x55;
             b.index({{"Exec", 0, x}});
         },
         {"mended R4: "}, "R4"},
        {"the FORM length",
         [&](bbt::Blorb &b) {
             b.index({{"Exec", 0, story(b)}});
             b.trailing = Bytes(40, 7);
         },
         {"mended R2: "}, "R2"},
        {"a second entry of one usage and number",
         [&](bbt::Blorb &b) {
             const int p = b.chunk("PNG ", kPng);
             b.index({{"Pict", 1, p}, {"Pict", 1, p}});
         },
         {"mended R12: "}, "R12"},
        {"a story header that disagrees with the story",
         [&](bbt::Blorb &b) {
             const int x = story(b);
             // Release 9, serial 991231 and checksum 1234 against the story's 7, 260101 and BEEF.
             // Here the chunk is made again from the story, while an extract keeps such a header
             // as raw bytes.
             b.chunk("IFhd", bbt::ifhd(9, "991231", 0x1234));
             b.index({{"Exec", 0, x}});
         },
         {"mended R25: IFhd: made again from the story's own header"}, "R25"},
        {"a description of no resource",
         [&](bbt::Blorb &b) {
             const int p = b.chunk("PNG ", kPng);
             // Two descriptions, of which only the one for picture 9 points at nothing. The chunk
             // as a whole stays; the mend drops the single entry.
             b.chunk("RDes", bbt::rdes({{"Pict", 1, "kept"}, {"Pict", 9, "gone"}}));
             b.index({{"Pict", 1, p}});
         },
         {"mended C7: RDes: the description of 'Pict' 9, which the index does not hold, dropped"}, "C7"},
        {"scaling and repeats of no resource",
         [&](bbt::Blorb &b) {
             const int x = story(b);
             // The story is the only resource, so both the scaling entry and the repeat entry are
             // left without one. The messages say "writer" where others give a rule, so gone is
             // null in this row.
             b.chunk("Reso", bbt::reso({640, 480, 0, 0, 0, 0}, {{4, 1, 1, 1, 1, 1, 1}}));
             b.chunk("Loop", bbt::loop({{5, 0}}));
             b.index({{"Exec", 0, x}});
         },
         {"mended writer: Reso: the scaling entry of 'Pict' 4, which the index does not hold, dropped",
          "mended writer: Loop: the repeat entry of 'Snd ' 5, which the index does not hold, dropped"},
         nullptr},
        {"white space in the record",
         [&](bbt::Blorb &b) {
             const int x = story(b);
             // The title has a line break, leading and trailing blanks and a double blank inside,
             // the description a leading blank: two fields, as the message counts them.
             b.chunk("IFmd", record("<title>\n  T  x </title><author>A</author><description> D.</description>"));
             b.index({{"Exec", 0, x}});
         },
         {"mended M8: IFmd: the white space of 2 bibliographic fields mended (runs made one space, the ends "
          "trimmed)"},
         "M8"},
        {"a stale cover in the record",
         [&](bbt::Blorb &b) {
             const int x = story(b);
             const int p = b.chunk("PNG ", kPng2);
             b.chunk("Fspc", bbt::be32(1));
             // The cover is kPng2, a PNG 8 wide and 2 high, so format, height and width in this
             // record are all wrong at once.
             b.chunk("IFmd", record("<title>T</title><author>A</author>",
                                    "<cover><format>jpg</format><height>960</height><width>960</width></cover>"));
             b.index({{"Exec", 0, x}, {"Pict", 1, p}});
         },
         {"mended M11: IFmd: the record's <cover> made to agree with the cover picture"}, "M11"},
        {"a stale cover picture in the record's format section",
         [&](bbt::Blorb &b) {
             const int x = story(b);
             const int p = b.chunk("PNG ", kPng2);
             b.chunk("Fspc", bbt::be32(1));
             // The <cover> section is right here, with height 2 and width 8. Only <coverpicture>
             // is stale, as it says 4 while the cover chunk says 1, so the row shows M13 apart
             // from M11.
             b.chunk("IFmd", record("<title>T</title><author>A</author>",
                                    "<zcode><coverpicture>4</coverpicture></zcode>"
                                    "<cover><format>png</format><height>2</height><width>8</width></cover>"));
             b.index({{"Exec", 0, x}, {"Pict", 1, p}});
         },
         {"mended M13: IFmd: the record's <coverpicture> made to agree with the cover picture"}, "M13"},
        {"no cover in the record",
         [&](bbt::Blorb &b) {
             const int x = story(b);
             const int p = b.chunk("PNG ", kPng2);
             b.chunk("Fspc", bbt::be32(1));
             b.chunk("IFmd", clean_record);
             b.index({{"Exec", 0, x}, {"Pict", 1, p}});
         },
         {"mended M10: IFmd: the record's <cover> made from the cover picture"}, "M10"},
        {"a format that contradicts the story",
         [&](bbt::Blorb &b) {
             const int x = story(b);
             b.chunk("IFmd", record("<title>T</title><author>A</author>", "", "glulx"));
             b.index({{"Exec", 0, x}});
         },
         {"mended M2: IFmd: the story format set to zcode, as the executable's chunk type 'ZCOD' says"}, "M2"},
        {"an index out of file order",
         [&](bbt::Blorb &b) {
             const int p1 = b.chunk("PNG ", kPng);
             const int p2 = b.chunk("JPEG", kJpeg);
             // The chunks are stored as picture 1, then picture 2, and the index lists them the
             // other way round.
             b.index({{"Pict", 2, p2}, {"Pict", 1, p1}});
         },
         {"mended R14: the index did not list its entries in file order; written in it"}, "R14"},
        {"a FORM length past the file's end, every chunk whole",
         [&](bbt::Blorb &b) {
             b.index({{"Exec", 0, story(b)}});
             b.chunk("AUTH", bbt::text("odd"));
             b.set_length(b.natural_length() + 100);
         },
         {"mended R2: the FORM length gives "}, "R2"},
        {"a FORM length past the file's end, the last pad byte missing",
         [&](bbt::Blorb &b) {
             b.index({{"Exec", 0, story(b)}});
             b.chunk("AUTH", bbt::text("odd"));
             b.set_length(b.natural_length() + 100);
             // Takes one byte off the end. The last chunk holds three bytes of text, so that byte
             // is its pad and no content is lost; the mend supplies it again next to correcting
             // the length.
             b.cut = 1;
         },
         {"mended R2: the FORM length gives ", "mended R4: 'AUTH' at "}, "R2"},
        {"a resource chunk no entry names: kept, and said",
         [&](bbt::Blorb &b) {
             const int x = story(b);
             b.chunk("JPEG", kJpeg);
             b.index({{"Exec", 0, x}});
             // The extra bytes after the form are something that can be mended, so the file is
             // written and the unnamed picture is kept in it. The next row has the same unnamed
             // picture without them, and there nothing is written.
             b.trailing = Bytes(2, 0);
         },
         {"mended R2: ", "not mended R16: 'JPEG' at "}, nullptr},
        {"only a chunk no entry names: nothing could be mended, nothing written",
         [&](bbt::Blorb &b) {
             const int x = story(b);
             b.chunk("JPEG", kJpeg);
             b.index({{"Exec", 0, x}});
         },
         {"nothing could be mended", "not mended R16: 'JPEG' at "}, nullptr},
        {"nothing to mend",
         [&](bbt::Blorb &b) {
             const int x = story(b);
             b.chunk("IFmd", clean_record);
             b.index({{"Exec", 0, x}});
         },
         {"nothing to mend"}, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        bbt::TempDir dir;
        bbt::Blorb b;
        row.make(b);
        const Bytes original = b.build();
        bbt::write_file(dir.file("c.blb"), original);
        // The dry run comes first, and the file and the folder's names are compared afterwards, so
        // the real run below starts from an untouched original.
        const bbt::ToolRun dry = pack({"--mend", "--dry-run", "c.blb"}, dir.path());
        EXPECT_EQ(dry.status, 0) << dry.err;
        EXPECT_EQ(bbt::read_file(dir.file("c.blb")), original);
        EXPECT_EQ(bbt::names_in(dir.path()), std::vector<std::string>{"c.blb"});
        const bbt::ToolRun run = pack({"--mend", "c.blb"}, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        // The dry run's text has to be the beginning of the real run's: the same changes in the
        // same words, after which the real run may say what it wrote.
        EXPECT_EQ(run.err.rfind(dry.err, 0), 0u) << run.err << "\n---\n" << dry.err;
        for (const std::string &line : row.said)
            EXPECT_NE(run.err.find("c.blb: " + line), std::string::npos) << line << "\n" << run.err;
        const bool nothing = row.said.front().rfind("nothing", 0) == 0;
        if (nothing) {
            EXPECT_EQ(bbt::read_file(dir.file("c.blb")), original);
        } else {
            EXPECT_NE(bbt::read_file(dir.file("c.blb")), original);
        }
        const bbt::ToolRun check = bbt::run_tool({"--check", dir.file("c.blb")});
        if (row.gone) {
            // The blank before the rule and the colon after it keep a search for R2 from matching
            // R12 or R25.
            EXPECT_EQ(check.out.find(std::string(" ") + row.gone + ":"), std::string::npos) << check.out;
        }
        // Nothing of the content went: every resource is still there.
        bbt::MappedFile before(original, true), after(bbt::read_file(dir.file("c.blb")));
        ASSERT_NE(before.map, nullptr);
        ASSERT_NE(after.map, nullptr);
        // Goes by the original's index, so a double entry is looked up twice and found both times.
        // Only the presence of each resource is asked for, not its data.
        for (int32_t i = 0; before.map && i < before.map->resource_count; i++) {
            bb_load_result res{};
            EXPECT_EQ(bb_load_resource(after.map, BB_LOAD_NONE, &res, before.map->resources[i].usage,
                                       before.map->resources[i].number),
                      BB_OK);
        }
    }
    // Nothing can be written: exit 1, nothing written.
    bbt::TempDir dir;
    bbt::write_file(dir.file("no.blb"), bbt::text("not a collection"));
    const bbt::ToolRun bad = pack({"--mend", "no.blb", "out.blb"}, dir.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "blorbpack: cannot read no.blb: bad format in Blorb file; nothing can be mended\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.blb")));
    // A FORM length past the end with a chunk the end cuts short: not read.
    bbt::Blorb cut;
    cut.index({{"Exec", 0, cut.chunk("ZCOD", kZcode)}});
    cut.set_length(cut.natural_length() + 100);
    // Ten bytes are more than a pad: the story is the last chunk and of even length, so its data
    // is cut. A chunk that cannot be completed makes the collection unreadable, unlike the row
    // above where only the pad was missing.
    cut.cut = 10;
    bbt::write_file(dir.file("cut.blb"), cut.build());
    const bbt::ToolRun refused = pack({"--mend", "cut.blb", "out.blb"}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "blorbpack: cannot read cut.blb: cannot read from file; nothing can be mended\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.blb")));
}

// The real collections: the cover of each replaced, and a record field of
// each edited.  blorbinfo -c before and after differs only where the edit
// says; an edited collection taken apart rebuilds byte for byte.
TEST(Blorbpack, RealCollectionsEdited) {
    const std::string real = bbt::realdata_dir();
    if (real.empty()) GTEST_SKIP() << "no real collections beside the project";
    size_t covers = 0, records = 0;
    for (const auto &entry : std::filesystem::directory_iterator(real)) {
        const std::string path = entry.path().string();
        if (entry.path().extension() == ".md") continue;
        SCOPED_TRACE(path);
        bbt::TempDir dir;
        // 300 by 200 and of colour type 2, which has no alpha channel, so the new picture brings
        // neither of the two M12 warnings that the small test pictures draw as covers.
        bbt::write_file(dir.file("new.png"), bbt::png(300, 200, 8, 2));
        const auto before = chunks_of(path);
        bbt::MappedFile mf(bbt::read_file(path));
        ASSERT_NE(mf.map, nullptr);
        int32_t cover = -1;
        const bool has_record = !record_of(path).empty();
        // A collection without a cover skips this part but can still take part in the record edit
        // further down; the two counters show at the end that both parts have run at least once.
        if (bb_get_cover(mf.map, &cover) == BB_OK && cover >= 0) {
            covers++;
            bbt::write_file(dir.file("e.blurb"), bbt::text("picture " + std::to_string(cover) + " \"new.png\"\n"));
            const bbt::ToolRun run = pack({"--edit", "--quiet", path, "e.blurb", "out.blb"}, dir.path());
            expect_wrote(run, "", dir.file("out.blb"));
            // blorbinfo -c: one line per chunk, the same types in the same
            // order; the cover's length, the record, and the places after
            // them are all that may differ.
            const std::string a = bbt::run_tool({"-c", path}).out, b = bbt::run_tool({"-c", dir.file("out.blb")}).out;
            // Splits at line ends and keeps the lines without them. Text after the last line end
            // would be left out.
            auto lines = [](const std::string &s) {
                std::vector<std::string> out;
                for (size_t at = 0, nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1)
                    out.push_back(s.substr(at, nl - at));
                return out;
            };
            const auto la = lines(a), lb = lines(b);
            ASSERT_EQ(la.size(), lb.size()) << a << b;
            const auto after = chunks_of(dir.file("out.blb"));
            // The new picture is found by its bytes and not by its number, since the cover's place
            // in the file differs from one collection to the next. The assertion after the loop
            // catches the case where it was not written at all.
            size_t replaced = 0;
            while (replaced < after.size() && after[replaced].second != bbt::png(300, 200, 8, 2)) replaced++;
            ASSERT_LT(replaced, after.size());
            // The colon belongs to the search text: without it "Chunk 1" would also match the
            // lines of chunks 10 to 19.
            const std::string replaced_line = "Chunk " + std::to_string(replaced) + ":";
            for (size_t i = 1; i < la.size(); i++) {
                if (la[i].rfind(replaced_line, 0) == 0) continue;  // the new picture, of its own type
                // Compares a line up to 12 characters from "type '": the 6 of that text, the 4 of
                // the type, the closing quote and one more. What comes later on the line, the
                // length and the place, may change when the new picture has another size.
                const size_t ta = la[i].find("type '"), tb = lb[i].find("type '");
                EXPECT_EQ(la[i].substr(0, ta == std::string::npos ? la[i].size() : ta + 12),
                          lb[i].substr(0, tb == std::string::npos ? lb[i].size() : tb + 12));
            }
            ASSERT_EQ(before.size(), after.size());
            for (size_t k = 1; k < before.size(); k++) {
                if (before[k].first == "IFmd" || k == replaced) continue;
                EXPECT_EQ(before[k], after[k]) << k << " " << before[k].first;
            }
            // The record says what the cover now is.
            const std::string record = record_of(dir.file("out.blb"));
            // Three separate searches for the new format, width and height as the text of an
            // element. They do not fix the order or spacing of a record that an author wrote by
            // hand.
            if (has_record) {
                EXPECT_NE(record.find(">png<"), std::string::npos) << record;
                EXPECT_NE(record.find(">300<"), std::string::npos) << record;
                EXPECT_NE(record.find(">200<"), std::string::npos) << record;
            }
            const bbt::ToolRun check = bbt::run_tool({"--check", dir.file("out.blb")});
            EXPECT_EQ(check.out.find(" M11:"), std::string::npos) << check.out;
        }
        if (!has_record) continue;
        records++;
        bbt::write_file(dir.file("t.blurb"), bbt::text("record title \"A New Title\"\n"));
        const bbt::ToolRun run = pack({"--edit", "--quiet", path, "t.blurb", "titled.blb"}, dir.path());
        expect_wrote(run, "", dir.file("titled.blb"));
        const auto titled = chunks_of(dir.file("titled.blb"));
        // A changed title must leave the number of chunks alone. The index and the record are then
        // left out of the comparison, the index because a longer or shorter record moves the
        // chunks after it.
        ASSERT_EQ(before.size(), titled.size());
        for (size_t k = 1; k < before.size(); k++)
            if (before[k].first != "IFmd") {
                EXPECT_EQ(before[k], titled[k]) << k;
            }
        EXPECT_NE(record_of(dir.file("titled.blb")).find("<title>A New Title</title>"), std::string::npos);
        // Taken apart and built again: the same bytes.
        EXPECT_EQ(pack({"--extract", "titled.blb", "parts"}, dir.path()).status, 0);
        EXPECT_EQ(pack({"--quiet", "parts/collection.blurb", "again.blb"}, dir.path()).status, 0);
        EXPECT_EQ(bbt::read_file(dir.file("again.blb")), bbt::read_file(dir.file("titled.blb")));
    }
    EXPECT_GT(covers, 0u);
    EXPECT_GT(records, 0u);
}

namespace {

// The bytes of one chunk's data as the map loads them.
Bytes loaded_bytes(bb_map_record *map, int32_t chunk) {
    bb_load_result res{};
    EXPECT_EQ(bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &res, chunk), BB_OK);
    const auto *p = static_cast<const uint8_t *>(res.data.ptr);
    // Copied before the chunk is unloaded, as the pointer belongs to the map.
    Bytes b(p, p + res.length);
    bb_unload_chunk(map, chunk);
    return b;
}

// What --get calls a resource: "Pict:3", "Snd :3" as "Snd:3".
std::string get_name(uint32_t usage, int32_t number) {
    // Takes the four characters out of the number from the top byte down: 0x50696374 gives P, i,
    // c, t. Only the sound usage loses its trailing blank; other codes keep their four characters.
    std::string code;
    for (int shift = 24; shift >= 0; shift -= 8) code += static_cast<char>((usage >> shift) & 0xFF);
    if (code == "Snd ") code = "Snd";
    return code + ":" + std::to_string(number);
}

// Every resource of the collection at path, and its story, cover and
// record, fetched by --get: each the bytes the map loads.
void expect_every_resource_got(const std::string &path) {
    // The file stays open until the map is destroyed at the end, because the chunks are loaded
    // from it as the loop goes on. A failed ASSERT in here ends this helper only, and the calling
    // test goes on.
    FILE *file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    bb_map_record *map = nullptr;
    ASSERT_EQ(bb_create_map(file, &map), BB_OK);
    bbt::TempDir dir;
    struct Want {
        std::string what;
        int32_t chunk;
    };
    std::vector<Want> wants;
    // First each entry of the index under its own name, then the words story, cover and metadata
    // where the collection has them. The words are paired with the chunk the library itself finds,
    // so both ways of asking are compared with the map.
    for (int32_t i = 0; i < map->resource_count; i++)
        wants.push_back({get_name(map->resources[i].usage, map->resources[i].number), map->resources[i].chunk});
    bb_load_result res{};
    if (bb_load_resource(map, BB_LOAD_NONE, &res, BB_ID_Exec, 0) == BB_OK) wants.push_back({"story", res.chunk});
    int32_t cover = 0;
    // Two steps, because the cover chunk holds only a number: the picture with that number has to
    // be in the index as well before there is something to fetch.
    if (bb_get_cover(map, &cover) == BB_OK &&
        bb_load_resource(map, BB_LOAD_NONE, &res, BB_ID_Pict, cover) == BB_OK)
        wants.push_back({"cover", res.chunk});
    if (bb_load_chunk_by_type(map, BB_LOAD_NONE, &res, BB_ID_IFmd, 0) == BB_OK)
        wants.push_back({"metadata", res.chunk});
    std::set<std::string> seen;
    for (const Want &w : wants) {
        if (!seen.insert(w.what).second) continue;  // an index that names one twice: its first
        SCOPED_TRACE(w.what);
        const bbt::ToolRun run = pack({"--get", w.what, path, "out", "--quiet"}, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // The same name "out" is used for all of them, so this also shows that an existing file is
        // replaced as a whole, with a shorter resource leaving no tail of a longer one.
        EXPECT_EQ(bbt::read_file(dir.file("out")), loaded_bytes(map, w.chunk));
        // Standard output, when it is no terminal, takes the same bytes.
        const bbt::ToolRun piped = pack({"--get", w.what, path, "-"}, dir.path());
        // --get accepts "-" as its output, while the forms that write a collection refuse it.
        EXPECT_EQ(piped.status, 0);
        const Bytes expected = loaded_bytes(map, w.chunk);
        EXPECT_EQ(Bytes(piped.out.begin(), piped.out.end()), expected);
    }
    bb_destroy_map(map);
    std::fclose(file);
}

} // namespace

TEST(Blorbpack, GetEachResource) {
    bbt::TempDir dir;
    bbt::write_file(dir.file("c.blb"), every_chunk_collection());
    expect_every_resource_got(dir.file("c.blb"));
    // The words for the usages name the same resources.
    for (const auto &pair : std::vector<std::pair<std::string, std::string>>{
             {"picture:2", "Pict:2"}, {"sound:4", "Snd:4"}, {"data:1", "Data:1"}, {"story:0", "Exec:0"},
             {"Snd :3", "sound:3"}}) {
        SCOPED_TRACE(pair.first);
        EXPECT_EQ(pack({"--get", pair.first, "c.blb", "a"}, dir.path()).status, 0);
        EXPECT_EQ(pack({"--get", pair.second, "c.blb", "b"}, dir.path()).status, 0);
        EXPECT_EQ(bbt::read_file(dir.file("a")), bbt::read_file(dir.file("b")));
    }
    const bbt::ToolRun said = pack({"--get", "cover", "c.blb", "cover.png"}, dir.path());
    // A line for a single fetched item gives its size, 45 bytes for kPng, and no count of
    // resources as there is for a collection.
    EXPECT_EQ(said.err, "blorbpack: wrote cover.png (" + std::to_string(kPng.size()) + " bytes)\n");
}

TEST(Blorbpack, GetNothingWritesNothing) {
    bbt::TempDir dir;
    Expect bare;
    // One picture and nothing else, so that the story, the cover, the record and the other numbers
    // asked for below are all missing.
    bare.resource("Pict", 1, "PNG ", kPng);
    bbt::write_file(dir.file("c.blb"), bare.build());
    bbt::write_file(dir.file("kept"), bbt::text("as it was"));
    bbt::write_file(dir.file("notes.txt"), bbt::text("no collection"));
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--get", "story", "c.blb", "kept"}, "blorbpack: no story in c.blb\n"},
        {{"--get", "cover", "c.blb", "kept"}, "blorbpack: no cover in c.blb\n"},
        {{"--get", "metadata", "c.blb", "kept"}, "blorbpack: no metadata in c.blb\n"},
        {{"--get", "Pict:2", "c.blb", "kept"}, "blorbpack: no picture 2 in c.blb\n"},
        {{"--get", "Snd:-1", "c.blb", "kept"}, "blorbpack: no sound -1 in c.blb\n"},
        {{"--get", "Exec:0", "c.blb", "kept"}, "blorbpack: no 'Exec' 0 in c.blb\n"},
        {{"--get", "story", "none.blb", "kept"}, "blorbpack: cannot read none.blb: No such file or directory\n"},
        {{"--get", "story", "notes.txt", "kept"}, "blorbpack: cannot read notes.txt: bad format in Blorb file\n"},
        {{"--get", "Pict:1", "c.blb", "c.blb"}, "blorbpack: cannot write c.blb: is the collection being read\n"},
        {{"--get", "Pict:1", "c.blb", "link.blb"}, "blorbpack: cannot write link.blb: is the collection being read\n"},
    };
    // A second name for the collection. Writing there would overwrite the file being read, so it
    // is refused in the same words as the collection's own name.
    ASSERT_EQ(link(dir.file("c.blb").c_str(), dir.file("link.blb").c_str()), 0);
    const Bytes collection = bbt::read_file(dir.file("c.blb"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        const bbt::ToolRun run = pack(c.args, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(bbt::read_file(dir.file("kept")), bbt::text("as it was"));
        EXPECT_EQ(bbt::read_file(dir.file("c.blb")), collection);
    }
    std::set<std::string> expected = {"c.blb", "kept", "link.blb", "notes.txt"};
    // Going through a set puts the expected names in sorted order for the comparison. No "out" and
    // no temporary may be among them.
    EXPECT_EQ(bbt::names_in(dir.path()), std::vector<std::string>(expected.begin(), expected.end()));
}

TEST(Blorbpack, GetFromRealCollections) {
    const std::string real = bbt::realdata_dir();
    if (real.empty()) GTEST_SKIP() << "no real collections beside the project";
    for (const auto &entry : std::filesystem::directory_iterator(real)) {
        const std::string path = entry.path().string();
        if (entry.path().extension() == ".md") continue;
        SCOPED_TRACE(path);
        expect_every_resource_got(path);
    }
}

namespace {

// A Z-code 5 story its layout rules claim (see test_tool_story.cpp).
Bytes claimed_zcode() {
    // The length word is 1024 / 4 = 256. High memory starts at 0x0200 = 512, the first instruction
    // at 0x0210 = 528 and static memory at 0x0180 = 384, all past the 64-byte header and inside
    // the 1024 bytes.
    Bytes b = bbt::zcode(5, 3, "260101", 1024 / 4, 0, 1024);
    b[0x04] = 0x02;
    b[0x06] = 0x02;
    b[0x07] = 0x10;
    b[0x0E] = 0x01;
    b[0x0F] = 0x80;
    return b;
}

// A format string with two gaps, filled in this order by wrap_record: the story format and the
// cover section, which may be empty. The IFID is not of the ZCODE form, so a result that shows it
// can only have come from the record.
const char kWrapRecord[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ifindex version=\"1.0\" xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\">\n"
    "<story><identification><ifid>0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0</ifid><format>%s</format>"
    "</identification><bibliographic><title>T</title><author>A</author></bibliographic>%s</story>\n"
    "</ifindex>\n";

Bytes wrap_record(const std::string &format, const std::string &cover = "") {
    char buf[1024];
    // snprintf cuts off whatever does not fit in the buffer. The template and the longest cover
    // section used below stay well under 1024 bytes; a longer section would need a larger buffer.
    std::snprintf(buf, sizeof buf, kWrapRecord, format.c_str(), cover.c_str());
    return bbt::text(buf);
}

// What a file says of its story: the format's name and the best IFID, as
// the library reads a bare story or a collection's executable.
std::pair<std::string, std::string> story_of(const std::string &path, bool collection) {
    FILE *file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr);
    if (!file) return {};
    std::pair<std::string, std::string> said;
    if (collection) {
        bb_map_record *map = nullptr;
        EXPECT_EQ(bb_create_map(file, &map), BB_OK);
        const bb_metadata *md = nullptr;
        bb_load_result res{};
        // In a collection the record's format goes first, and the executable's chunk type is asked
        // only when there is no record or it names no format. The texts are copied into strings
        // here, before the map is destroyed.
        if (bb_get_metadata(map, &md) == BB_OK && md->format) said.first = md->format;
        else if (bb_load_resource(map, BB_LOAD_NONE, &res, BB_ID_Exec, 0) == BB_OK)
            said.first = bb_story_format_name(bb_story_format_of_chunk(map->chunks[res.chunk].type));
        const char *ifid = nullptr;
        if (bb_get_ifid(map, &ifid, nullptr) == BB_OK) said.second = ifid;
        bb_destroy_map(map);
    } else {
        bb_story_id *id = nullptr;
        EXPECT_EQ(bb_identify_story(file, path.c_str(), &id), BB_OK);
        said.first = bb_story_format_name(id->format);
        // Only the first IFID is taken, and a story without one leaves the second half of the pair
        // empty, as a collection without an IFID does.
        if (id->ifid_count > 0) said.second = id->ifids[0].ifid;
        bb_free_story_id(id);
    }
    std::fclose(file);
    return said;
}

} // namespace

TEST(Blorbpack, WrapTable) {
    bbt::TempDir dir;
    bbt::write_file(dir.file("s.z5"), claimed_zcode());
    bbt::write_file(dir.file("g.ulx"), kGlulx);
    bbt::write_file(dir.file("c.png"), kPng);
    bbt::write_file(dir.file("c.jpg"), kJpeg);
    bbt::write_file(dir.file("z.ifiction"), wrap_record("zcode"));
    bbt::write_file(dir.file("g.ifiction"), wrap_record("glulx"));
    bbt::write_file(dir.file("zc.ifiction"),
                    wrap_record("zcode", "<cover><format>png</format><height>4</height><width>4</width></cover>"));
    bbt::write_file(dir.file("zc8.ifiction"),
                    wrap_record("zcode", "<cover><format>jpg</format><height>8</height><width>4</width></cover>"));
    bbt::write_file(dir.file("notes.txt"), bbt::text("neither"));
    bbt::write_file(dir.file("archive.zip"), bbt::cat({bbt::text("PK"), Bytes{3, 4}, Bytes(26, 0)}));
    bbt::write_file(dir.file("s.html"), bbt::text("<!DOCTYPE html>\n<html><body>A story</body></html>\n"));
    // A finished collection holding the same story, for the case where --wrap is given something
    // that needs no wrapping.
    Expect inner;
    inner.resource("Exec", 0, "ZCOD", claimed_zcode());
    bbt::write_file(dir.file("w.zblorb"), inner.build());
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string err;      // the whole of standard error, or its start with a trailing "..."
        // The refused cases have -1 here, which is never compared: the loop goes on to the next
        // case before it opens an output.
        int resources;        // of the collection written
    } cases[] = {
        {"a story alone", {"--wrap", "s.z5", "o.zblorb"}, 0, "blorbpack: wrote o.zblorb (...", 1},
        {"a Glulx story with a cover", {"--wrap", "g.ulx", "--cover", "c.png", "o.gblorb"}, 0, "", 2},
        {"with a record", {"--wrap", "s.z5", "--metadata", "z.ifiction", "o.zblorb"}, 0, "", 1},
        {"with a record and its cover", {"--wrap", "s.z5", "--cover", "c.png", "--metadata", "zc.ifiction", "o.zblorb"},
         0, "", 2},
        {"a record of another format", {"--wrap", "s.z5", "--metadata", "g.ifiction", "o.zblorb"}, 1,
         "blorbpack: the record g.ifiction gives the format \"glulx\", and the story is zcode\n", -1},
        {"a record's cover not given", {"--wrap", "s.z5", "--metadata", "zc.ifiction", "o.zblorb"}, 1,
         "blorbpack: the record zc.ifiction describes a cover, and no --cover is given\n", -1},
        {"a record's cover of another format and size",
         {"--wrap", "s.z5", "--cover", "c.png", "--metadata", "zc8.ifiction", "o.zblorb"}, 1,
         "blorbpack: the record zc8.ifiction gives the cover's format as \"jpg\", and c.png is PNG\n"
         "blorbpack: the record zc8.ifiction gives the cover's height as 8, and c.png is 4 pixels\n", -1},
        {"a cover that is no picture", {"--wrap", "s.z5", "--cover", "notes.txt", "o.zblorb"}, 1,
         "blorbpack: cover \"notes.txt\" holds no picture (PNG or JPEG) but nothing this tool recognises\n", -1},
        {"no story file", {"--wrap", "notes.txt", "o.zblorb"}, 1,
         "blorbpack: notes.txt is no story file: no story format claims it\n", -1},
        {"a zip archive", {"--wrap", "archive.zip", "o.zblorb"}, 1,
         "blorbpack: archive.zip is a zip archive, which holds files: unpack it and wrap the story inside\n", -1},
        {"a collection", {"--wrap", "w.zblorb", "o.zblorb"}, 1,
         "blorbpack: w.zblorb is a collection already (--edit changes one)\n", -1},
        {"a record as the story", {"--wrap", "z.ifiction", "o.zblorb"}, 1,
         "blorbpack: z.ifiction is a metadata record, not a story file\n", -1},
        {"an HTML story, which no chunk type holds", {"--wrap", "s.html", "o.zblorb"}, 1,
         "blorbpack: s.html is an html story, which no chunk type of a collection names\n", -1},
        {"the output is the story", {"--wrap", "s.z5", "s.z5"}, 1,
         "blorbpack: cannot write s.z5: it is one of the files being wrapped\n", -1},
        {"the output is the cover by another name", {"--wrap", "s.z5", "--cover", "c.png", "cover-link.png"}, 1,
         "blorbpack: cannot write cover-link.png: it is one of the files being wrapped\n", -1},
        {"a story that cannot be read", {"--wrap", "none.z5", "o.zblorb"}, 1,
         "blorbpack: cannot read none.z5: No such file or directory\n", -1},
    };
    ASSERT_EQ(link(dir.file("c.png").c_str(), dir.file("cover-link.png").c_str()), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.file("o.zblorb"));
        std::filesystem::remove(dir.file("o.gblorb"));
        // Read again in each round, because one case names the story itself as the output and it
        // has to come through unchanged.
        const Bytes story = bbt::read_file(dir.file("s.z5"));
        // A case that should succeed and lists no message is run with --quiet put in front of its
        // arguments; the others run exactly as written. The lambda is called on the spot to give
        // that changed copy.
        const bbt::ToolRun run = pack(c.status == 0 && c.err.empty() ? [&] {
            std::vector<std::string> a = c.args;
            a.insert(a.begin(), "--quiet");
            return a;
        }() : c.args, dir.path());
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.err.size() > 3 && c.err.compare(c.err.size() - 3, 3, "...") == 0) {
            // Everything before the three dots has to stand at the start of standard error. This
            // lets the case leave out the size, which follows the opening bracket.
            EXPECT_EQ(run.err.rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << run.err;
        } else if (c.status == 0) {
            // Quiet: at most the check's warnings on what was written (a
            // small cover with an alpha channel).
            std::istringstream lines(run.err);
            for (std::string line; std::getline(lines, line);)
                EXPECT_EQ(line.rfind("blorbpack: warning: the collection written: warning M12: ", 0), 0u) << line;
        } else {
            EXPECT_EQ(run.err, c.err);
        }
        EXPECT_EQ(bbt::read_file(dir.file("s.z5")), story);
        // In each case the output is the last argument, whatever options come before it.
        const std::string out = dir.file(c.args.back());
        if (c.status != 0) {
            EXPECT_FALSE(std::filesystem::exists(dir.file("o.zblorb")));
            continue;
        }
        expect_checks_clean(out);
        FILE *file = std::fopen(out.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        bb_map_record *map = nullptr;
        ASSERT_EQ(bb_create_map(file, &map), BB_OK);
        EXPECT_EQ(map->resource_count, c.resources);
        const bb_metadata *md = nullptr;
        // What the collection should hold is read off the arguments: a record only with
        // --metadata, a cover only with --cover. Without the option the library has to answer that
        // there is none.
        const bool record = std::find(c.args.begin(), c.args.end(), "--metadata") != c.args.end();
        EXPECT_EQ(bb_get_metadata(map, &md), record ? BB_OK : BB_E_NOTFOUND);
        int32_t cover = 0;
        const bool covered = std::find(c.args.begin(), c.args.end(), "--cover") != c.args.end();
        EXPECT_EQ(bb_get_cover(map, &cover), covered ? BB_OK : BB_E_NOTFOUND);
        bb_destroy_map(map);
        std::fclose(file);
    }
}

// Wrapping a bare story and reading the collection gives the format and
// the IFID the bare story has (a record's own IFID, when one is given,
// goes first); for the real story files of every format too.
TEST(Blorbpack, WrappedStoryReadsAsTheBareOne) {
    bbt::TempDir dir;
    std::vector<std::string> stories;
    bbt::write_file(dir.file("s.z5"), claimed_zcode());
    bbt::write_file(dir.file("g.ulx"), kGlulx);
    stories = {dir.file("s.z5"), dir.file("g.ulx")};
    // The real story files lie in a folder beside the real collections. When it is missing the
    // test says so and goes on with the two stories built above, instead of skipping.
    const std::string shared = std::string(BLORB_REALDATA_DIR) + "/../stories";
    std::error_code ec;
    if (std::filesystem::is_directory(shared, ec)) {
        for (const auto &e : std::filesystem::directory_iterator(shared))
            if (e.is_regular_file() && e.path().extension() != ".md") stories.push_back(e.path().string());
    } else {
        std::cout << "note: no story files at " << shared << "\n";
    }
    for (const std::string &story : stories) {
        SCOPED_TRACE(story);
        const std::string out = dir.file("w.blorb");
        std::filesystem::remove(out);
        const bbt::ToolRun run = pack({"--wrap", story, out, "--quiet"}, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        // Compares both halves of the pair at once: the format's name and the first IFID, read
        // once through the map and once from the bare file.
        EXPECT_EQ(story_of(out, true), story_of(story, false));
    }
    // A record's IFID is the collection's, its format the story's.
    bbt::write_file(dir.file("r.ifiction"), wrap_record("zcode"));
    // The record's IFID differs from the one that the story's own header would give, so the
    // comparison below shows which of the two is put first.
    ASSERT_EQ(pack({"--wrap", "s.z5", "--metadata", "r.ifiction", "w2.blorb", "--quiet"}, dir.path()).status, 0);
    EXPECT_EQ(story_of(dir.file("w2.blorb"), true),
              std::make_pair(std::string("zcode"), std::string("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")));
}
