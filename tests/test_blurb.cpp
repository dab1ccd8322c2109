// The blurb reader: one row per command form and per error, each giving the
// commands read (in a compact form written out below) or the messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blurb.h"

namespace {

using blorbpack::Blurb;
using blorbpack::Command;
using blorbpack::Diagnostic;
using blorbpack::Kind;

// Writes the pair as stored, without reducing it or turning it into a quotient, so that 0/0, which
// a max may hold, stays apart from 1/1.
std::string ratio(const blorbpack::Ratio &r) {
    return std::to_string(r.num) + "/" + std::to_string(r.den);
}

// Shortens the call for the rows below. The expected texts show the result: a printable type comes
// as its four bare characters (TAD3), another as 0x and eight upper-case digits (0xFF0A0B0C). The
// blorbpack:: in front is needed, since the plain name would find this one-argument function
// itself.
std::string type_text(uint32_t t) { return blorbpack::type_text(t, false); }

// One command as "kind fields", enough to tell every form apart.
std::string show(const Command &c) {
    // The id as a number, whatever way the blurb wrote it. A name shows the number it was given by
    // number_resources, and 0 if nothing gave it one, as in the row where "scale door 1/2" has no
    // picture named door.
    const std::string n = std::to_string(c.id.number);
    std::string s;
    // Cases that return have written the whole command. Those that break go on to the shared tail,
    // which adds the type and raw. A new kind that can carry either must break or write them
    // itself, or two different commands would show alike.
    switch (c.kind) {
    case Kind::Author: return "author[" + c.text + "]";
    case Kind::Copyright: return "copyright[" + c.text + "]";
    case Kind::StoryName: return "storyname[" + c.text + "]";
    case Kind::Annotation: return "annotation[" + c.text + "]";
    case Kind::Release: return "release " + std::to_string(c.number);
    case Kind::IFiction: return "ifiction " + c.file;
    // Writes its own type and raw and does not use the tail. A type of 0 means that none was
    // given, which is unambiguous because the reader refuses 0x00000000 as a type.
    case Kind::StoryInclude:
        return "story " + c.file + (c.type ? " type " + type_text(c.type) : std::string()) +
               (c.raw ? " raw" : "");
    case Kind::StoryOutside: return "story-outside " + c.file;
    case Kind::Cover: return "cover " + c.file;
    case Kind::PaletteDepth: return "palette " + std::to_string(c.number);
    case Kind::PaletteColours:
        // Starts with the same word as PaletteDepth, but the two stay apart: a depth is one bare
        // number ("palette 16"), a colour is three decimals with commas (102030 shows as
        // 16,32,48).
        s = "palette";
        for (const auto &col : c.colours)
            s += " " + std::to_string(col.red) + "," + std::to_string(col.green) + "," +
                 std::to_string(col.blue);
        return s;
    // The three sizes are printed whether or not the line gave them. A min or max left out shows
    // as 0x0, so "resolution 640x480 max 800x600" gives "640x480 0x0 800x600".
    case Kind::Resolution:
        return "resolution " + std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
               std::to_string(c.min_width) + "x" + std::to_string(c.min_height) + " " +
               std::to_string(c.max_width) + "x" + std::to_string(c.max_height);
    case Kind::Picture:
    case Kind::Scale:
        // A scale line names a picture without bringing a file, so the file name is written for
        // Picture alone. The optional fields below are read the same way for both kinds.
        s = (c.kind == Kind::Picture ? "picture " + n + " " + c.file : "scale " + n);
        // Tests the flag and not the text, because an empty description is different from none: a
        // picture line ending in "" shows as [], one without a description shows no brackets.
        if (c.has_description) s += " [" + c.description + "]";
        // The three ratios are shown together even if the line wrote one. The reader fills in the
        // rest: "scale 1/2" gives 1/2 1/2 1/2, while "scale min 1/4" gives 1/1 1/4 1/1.
        if (c.has_scale)
            s += " scale " + ratio(c.scale_std) + " " + ratio(c.scale_min) + " " +
                 ratio(c.scale_max);
        break;
    case Kind::Sound:
    case Kind::Repeat:
        s = (c.kind == Kind::Sound ? "sound " + n + " " + c.file : "repeat " + n);
        // The flag is needed because 0 is a real value of the count: "repeat forever" is stored as
        // 0. Testing the number would make a sound that repeats forever look like one with no
        // repeat at all.
        if (c.has_repeat) s += " repeat " + std::to_string(c.number);
        if (c.music) s += " music";
        if (c.song) s += " song";
        break;
    case Kind::Data:
        s = "data " + n + " " + c.file;
        if (c.text_data) s += " text";
        if (c.binary_data) s += " binary";
        break;
    case Kind::Rect:
        return "rect " + n + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
    // The usage is printed as the plain value of its enumerator, so the expected texts depend on
    // those values: 1 for a picture, 2 for a sound, 4 for the story file and, in remove lines, 5
    // for a chunk. Renumbering the enumerators changes the rows. The story file has no id and
    // shows 0.
    case Kind::Description:
        return "description " + std::to_string(static_cast<int>(c.usage)) + " " + n + " [" +
               c.text + "]";
    case Kind::AdaptivePalette:
        s = "apal";
        for (uint32_t v : c.numbers) s += " " + std::to_string(v);
        return s;
    case Kind::Remove:
        // The type is written just when there is one, as for "remove chunk "ANNO"", which gives
        // "remove 5 0 ANNO". Removing a picture leaves it out.
        return "remove " + std::to_string(static_cast<int>(c.usage)) + " " + n +
               (c.type ? " " + type_text(c.type) : std::string());
    case Kind::Chunk: return "chunk " + type_text(c.type) + " " + c.file + (c.raw ? " raw" : "");
    case Kind::Record: return "record " + c.field + "[" + c.text + "]";
    }
    // Tail for the kinds that left the switch by break. The order is fixed here and not taken from
    // the line: "raw type "TEXT"" and "type "TEXT" raw" both show as " type TEXT raw". A type
    // ending in a space keeps it, which is why "PNG " is followed by two spaces before raw.
    if (c.type) s += " type " + type_text(c.type);
    if (c.raw) s += " raw";
    return s;
}

// Reads and numbers text as "b.blurb" in folder "/f": the commands, one per
// line, then the messages, one per line.
std::string read(const std::string &text) {
    Blurb blurb;
    std::vector<Diagnostic> diags;
    // Numbering runs only if the whole text was read without error. A text with a reading error
    // therefore yields no numbering messages, and its names stay without numbers. The {} says that
    // no numbers are taken beforehand.
    if (blorbpack::read_blurb(text.data(), text.size(), "b.blurb", "/f", &blurb, &diags))
        blorbpack::number_resources(&blurb, {}, &diags);
    // Called after numbering, so that its note about release lines is added behind any message
    // already there. It does not depend on whether the reading worked.
    blorbpack::release_only_note(blurb, &diags);
    std::string s;
    // The commands are printed even after an error, which lets a row check that reading went on
    // past the bad line: "author "ok"" between two faulty lines still gives author[ok].
    for (const Command &c : blurb.commands) s += show(c) + "\n";
    for (const Diagnostic &d : diags) s += blorbpack::format_diagnostic(d) + "\n";
    return s;
}

// One row of a table. The text is a std::string because a row may hold a zero byte: "release
// 1\0\n" is built with its length of 11, where a plain C string would end after the 1. The name
// appears in the output when the row fails.
struct Case {
    const char *name;
    std::string text;
    std::string expected;
};

// Two tests share this table, so a row must both read and be numbered without error; a text that
// fails belongs in the Errors table. A note is allowed, as in the variable row. The last row sits
// on the line limit: 8 bytes up to and including the opening quote, 2048 letters and the closing
// quote make 2057, and 8182 spaces bring it to 10239.
std::vector<Case> command_forms() {
    return {
        {"empty file", "", ""},
        {"blanks and comments", "  \t\n! a comment\n   ! another\n\n", ""},
        {"author", "author \"Anne Author\"\n", "author[Anne Author]\n"},
        {"copyright", "copyright \"2026 A. Author\"", "copyright[2026 A. Author]\n"},
        {"release", "release 42\n", "release 42\n"},
        {"release above the language's numbers", "release 65535\n", "release 65535\n"},
        {"ifiction include", "ifiction \"meta.iFiction\" include\n", "ifiction /f/meta.iFiction\n"},
        {"metadata include, the older spelling", "metadata \"meta.iFiction\" include\n",
         "ifiction /f/meta.iFiction\n"},
        {"variable, the older spelling of placeholder",
         "variable [IFID] = \"0A1B2C3D-0000-0000-0000-000000000000\"\nrelease 1\n",
         "release 1\nb.blurb:1: note: 1 line about releasing passed over: they make no part of the "
         "collection\n"},
        {"absolute name kept", "ifiction \"/abs/m.xml\" include\n", "ifiction /abs/m.xml\n"},
        {"storyfile include", "storyfile \"s.z5\" include\n", "story /f/s.z5\n"},
        {"storyfile include type", "storyfile \"s.t3\" include type \"TAD3\"\n",
         "story /f/s.t3 type TAD3\n"},
        {"storyfile outside", "storyfile \"s.z5\"\n", "story-outside /f/s.z5\n"},
        {"storyfile leafname makes no command", "storyfile leafname \"Story.zblorb\"\n", ""},
        {"picture by number", "picture 7 \"a.png\"\n", "picture 7 /f/a.png\n"},
        {"picture without id", "picture \"a.png\"\n", "picture 1 /f/a.png\n"},
        {"picture scale fixed", "picture 2 \"a.png\" scale 1/2\n",
         "picture 2 /f/a.png scale 1/2 1/2 1/2\n"},
        {"picture scale min", "picture 2 \"a.png\" scale min 1/4\n",
         "picture 2 /f/a.png scale 1/1 1/4 1/1\n"},
        {"picture scale max", "picture 2 \"a.png\" scale max 3/1\n",
         "picture 2 /f/a.png scale 1/1 1/1 3/1\n"},
        {"picture scale all three", "picture 2 \"a.png\" scale 2/3 min 1/3 max 0/0\n",
         "picture 2 /f/a.png scale 2/3 1/3 0/0\n"},
        {"picture with type", "picture 3 \"a.gif\" type \"GIF \"\n",
         "picture 3 /f/a.gif type GIF \n"},
        {"picture with its description", "picture 3 \"Map.jpg\" \"A street map of Paris\"\n",
         "picture 3 /f/Map.jpg [A street map of Paris]\n"},
        {"picture with an empty description", "picture 3 \"Map.jpg\" \"\"\n",
         "picture 3 /f/Map.jpg []\n"},
        {"picture with description, scale and type",
         "picture m \"Map.jpg\" \"A map\" scale 1/2 type \"JPEG\"\n",
         "picture 1 /f/Map.jpg [A map] scale 1/2 1/2 1/2 type JPEG\n"},
        {"two description lines for one picture: the later one counts",
         "picture 1 \"a.png\"\ndescription picture 1 \"x\"\ndescription picture 1 \"y\"\n",
         "picture 1 /f/a.png\ndescription 1 1 [x]\ndescription 1 1 [y]\n"},
        {"descriptions of two pictures", "picture 1 \"a.png\" \"x\"\ndescription picture 2 \"y\"\n",
         "picture 1 /f/a.png [x]\ndescription 1 2 [y]\n"},
        {"picture number 32767", "picture 32767 \"a.png\"\n", "picture 32767 /f/a.png\n"},
        {"a name of exactly 20 characters", "picture abcdefghijklmnopqrst \"a.png\"\n",
         "picture 1 /f/a.png\n"},
        {"256 colours", [] {
             // The largest palette allowed; the Errors table has the same with one colour more.
             // The line is 9 + 256 * 7 + 2 = 1803 bytes, well below the line limit, so that only
             // the number of colours is put to the test.
             std::string s = "palette {";
             for (int i = 0; i < 256; i++) s += " 0000FF";
             return s + " }\n";
         }(),
         [] {
             // The expected text is built in step with the input above: 0000FF is red 0, green 0,
             // blue 255, repeated 256 times.
             std::string s = "palette";
             for (int i = 0; i < 256; i++) s += " 0,0,255";
             return s + "\n";
         }()},
        {"sound", "sound 3 \"s.aiff\"\n", "sound 3 /f/s.aiff\n"},
        {"sound repeat", "sound 4 \"s.aiff\" repeat 2\n", "sound 4 /f/s.aiff repeat 2\n"},
        {"sound repeat forever", "sound 4 \"s.aiff\" repeat forever\n",
         "sound 4 /f/s.aiff repeat 0\n"},
        {"sound music", "sound 5 \"m.mod\" music\n", "sound 5 /f/m.mod music\n"},
        {"sound song", "sound 5 \"m.mod\" song\n", "sound 5 /f/m.mod song\n"},
        {"sound repeat and music", "sound 5 \"m.mod\" music repeat 3\n",
         "sound 5 /f/m.mod repeat 3 music\n"},
        {"cover", "cover \"c.png\"\n", "cover /f/c.png\n"},
        {"palette 16 bit", "palette 16 bit\n", "palette 16\n"},
        {"palette 32 bit", "palette 32 bit\n", "palette 32\n"},
        {"palette colours", "palette { FF0000 00ff00 0000Ff }\n",
         "palette 255,0,0 0,255,0 0,0,255\n"},
        {"palette braces touching", "palette {102030}\n", "palette 16,32,48\n"},
        {"palette over several lines (2001)", "palette {\n  FF0000\n! red\n\n  00FF00 }\nrelease 1\n",
         "palette 255,0,0 0,255,0\nrelease 1\n"},
        {"resolution", "resolution 640x480\n", "resolution 640x480 0x0 0x0\n"},
        {"resolution min max", "resolution 640x480 min 320x200 max 1280X960\n",
         "resolution 640x480 320x200 1280x960\n"},
        {"resolution max only", "resolution 640x480 max 800x600\n",
         "resolution 640x480 0x0 800x600\n"},
        // This tool's extensions.
        {"data", "data 1 \"d.bin\"\n", "data 1 /f/d.bin\n"},
        {"data text", "data 2 \"d.txt\" text\n", "data 2 /f/d.txt text\n"},
        {"data binary", "data 2 \"d.iff\" binary\n", "data 2 /f/d.iff binary\n"},
        {"rect", "rect 4 100x50\n", "rect 4 100x50\n"},
        {"scale line", "scale 2 1/2\n", "scale 2 scale 1/2 1/2 1/2\n"},
        {"repeat line", "repeat 3 forever\n", "repeat 3 repeat 0\n"},
        {"description", "description picture 1 \"A red door\"\n", "description 1 1 [A red door]\n"},
        {"description of the story", "description storyfile \"The game\"\n",
         "description 4 0 [The game]\n"},
        {"storyname", "storyname \"Zo\xC3\xAB\"\n", "storyname[Zo\xC3\xAB]\n"},
        {"annotation", "annotation \"a note\"\n", "annotation[a note]\n"},
        {"adaptive palette", "adaptive palette 1 2 30\n", "apal 1 2 30\n"},
        {"adaptive palette empty", "adaptive palette\n", "apal\n"},
        {"remove picture", "remove picture 3\n", "remove 1 3\n"},
        {"remove storyfile", "remove storyfile\n", "remove 4 0\n"},
        {"remove chunk", "remove chunk \"ANNO\"\n", "remove 5 0 ANNO\n"},
        {"chunk", "chunk \"XTRA\" \"x.bin\"\n", "chunk XTRA /f/x.bin\n"},
        {"chunk of a type by its number", "chunk 0x00414243 \"x.bin\"\n", "chunk 0x00414243 /f/x.bin\n"},
        {"chunk type by its number, printable", "chunk 0x41424344 \"x.bin\"\n", "chunk ABCD /f/x.bin\n"},
        {"chunk raw", "chunk 0xFF0a0B0c \"x.bin\" raw\n", "chunk 0xFF0A0B0C /f/x.bin raw\n"},
        {"picture raw", "picture 1 \"a.png\" type \"PNG \" raw\n", "picture 1 /f/a.png type PNG  raw\n"},
        {"sound raw, type by its number", "sound 3 \"s.ogg\" type 0x4F474756 raw\n",
         "sound 3 /f/s.ogg type OGGV raw\n"},
        {"data raw", "data 2 \"d.bin\" raw type \"TEXT\"\n", "data 2 /f/d.bin type TEXT raw\n"},
        {"storyfile include raw", "storyfile \"s.z5\" include type \"ZCOD\" raw\n",
         "story /f/s.z5 type ZCOD raw\n"},
        {"remove chunk by its number", "remove chunk 0x00000001\n", "remove 5 0 0x00000001\n"},
        {"record title", "record title \"Zork & Co\"\n", "record title[Zork & Co]\n"},
        {"record contacts field", "record authoremail \"a@b.org\"\n", "record authoremail[a@b.org]\n"},
        // Lexical form.
        {"CR line ends", "release 1\rrelease 2\r", "release 1\nrelease 2\n"},
        {"CR LF and LF CR line ends", "release 1\r\nrelease 2\n\rrelease 3", "release 1\nrelease 2\nrelease 3\n"},
        {"byte-order mark read past", "\xEF\xBB\xBFrelease 1\n", "release 1\n"},
        {"tabs between words", "picture\t2\t\"a.png\"\n", "picture 2 /f/a.png\n"},
        {"line of exactly 10239 bytes", "author \"" + std::string(2048, 'a') + "\"" +
                                            std::string(10239 - 2057, ' ') + "\n",
         "author[" + std::string(2048, 'a') + "]\n"},
    };
}

// EXPECT_EQ lets the remaining rows run after one fails, and the row's name tells which it was.
TEST(BlurbReader, CommandForms) {
    for (const Case &c : command_forms()) EXPECT_EQ(read(c.text), c.expected) << c.name;
}

// Each command written back as a line (as --extract writes them) reads as
// the same command.
TEST(BlurbReader, CommandsWrittenBackReadAsThemselves) {
    // Takes the rows as a source of commands, so a new form added to the table is checked here
    // too. A row that gives no command, such as the empty file, passes through the inner loop
    // without a check.
    for (const Case &c : command_forms()) {
        Blurb blurb;
        std::vector<Diagnostic> diags;
        // The reading has to succeed before its commands are used, hence ASSERT, which ends the
        // whole test at the first row that fails.
        ASSERT_TRUE(blorbpack::read_blurb(c.text.data(), c.text.size(), "b.blurb", "/f", &blurb, &diags))
            << c.name;
        // Numbering comes before the commands are written back, so that each has its final number
        // when blurb_line sees it, as a blurb taken from a real collection would.
        ASSERT_TRUE(blorbpack::number_resources(&blurb, {}, &diags)) << c.name;
        for (const Command &command : blurb.commands) {
            const std::string line = blorbpack::blurb_line(command);
            Blurb again;
            // Reads with the same folder as before. File names in the command already start with a
            // slash, and the reader keeps an absolute name as it is, so "/f/a.png" does not become
            // "/f//f/a.png".
            ASSERT_TRUE(blorbpack::read_blurb(line.data(), line.size(), "g", "/f", &again, &diags))
                << c.name << ": " << line;
            // One command must give exactly one command back. This also protects the next line,
            // which takes the first element. A palette written over several lines in its row has
            // to come back as one command too.
            ASSERT_EQ(again.commands.size(), 1u) << c.name << ": " << line;
            // A copy, because its number is overwritten before the comparison. The blurb it comes
            // from was read but not put through number_resources, so a name in it has no number of
            // its own yet.
            Command back = again.commands[0];
            back.id.number = command.id.number; // a name is numbered by its blurb
            // Compares the two shown texts rather than the structs, so it covers exactly what show
            // prints. A field added to Command is checked here once show writes it.
            EXPECT_EQ(show(back), show(command)) << c.name << ": " << line;
        }
    }
}

// How names and missing ids get their numbers: pictures from 1, sounds from 3, data from 1, in the
// order of the lines, passing over numbers in use.
TEST(BlurbReader, Numbering) {
    // In the first row flag gets 1; the picture without an id cannot have 2, which a later line
    // claims, and gets 3. Sounds start at 3: creak gets 3, 4 is written out, bell gets 5. So the
    // written numbers must be known before the first name is numbered. A rect draws on the picture
    // numbers, while pictures and sounds keep separate names, so x may be one of each.
    const std::vector<Case> cases = {
        {"names from 1 and 3, skipping numbers written later",
         "picture flag \"f.png\"\npicture \"g.png\"\npicture 2 \"h.png\"\n"
         "sound creak \"c.aiff\"\nsound 4 \"d.aiff\"\nsound bell \"b.aiff\"\n",
         "picture 1 /f/f.png\npicture 3 /f/g.png\npicture 2 /f/h.png\nsound 3 /f/c.aiff\n"
         "sound 4 /f/d.aiff\nsound 5 /f/b.aiff\n"},
        {"rect shares the picture numbers", "rect r 1x1\npicture 1 \"a.png\"\n",
         "rect 2 1x1\npicture 1 /f/a.png\n"},
        {"names used by later lines", "picture door \"d.png\"\nscale door 1/2\n"
                                      "sound bell \"b.aiff\"\nrepeat bell 2\n"
                                      "description sound bell \"ding\"\nremove picture door\n",
         "picture 1 /f/d.png\nscale 1 scale 1/2 1/2 1/2\nsound 3 /f/b.aiff\nrepeat 3 repeat 2\n"
         "description 2 3 [ding]\nremove 1 1\n"},
        {"the same name for a picture and a sound", "picture x \"a.png\"\nsound x \"b.aiff\"\n",
         "picture 1 /f/a.png\nsound 3 /f/b.aiff\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(read(c.text), c.expected) << c.name;

    // Done without read(), which passes no taken numbers and gives back text, while the checks
    // below need the Blurb itself.
    Blurb blurb;
    std::vector<Diagnostic> diags;
    const std::string text = "picture flag \"f.png\"\nsound creak \"c.aiff\"\npicture 9 \"n.png\"\n"
                             "data notes \"n.txt\" text\n";
    ASSERT_TRUE(blorbpack::read_blurb(text.data(), text.size(), "b", "", &blurb, &diags));
    // Numbers the collection being edited already uses are skipped too.
    blorbpack::TakenNumbers taken;
    taken.pictures = {1, 2};
    taken.sounds = {3};
    ASSERT_TRUE(blorbpack::number_resources(&blurb, taken, &diags));
    // With 1 and 2 taken, flag becomes 3; with 3 taken, creak becomes 4; notes gets the first data
    // number, 1. The picture written as 9 has no name and so gives no constant.
    EXPECT_EQ(blorbpack::constant_lines(blurb),
              "Constant PICTURE_flag = 3;\nConstant SOUND_creak = 4;\nConstant DATA_notes = 1;\n");
    EXPECT_EQ(blurb.commands[0].file, "f.png"); // no folder: as written
}

// Lines that steer a release are accepted but make no command, and are summed up in one note
// instead of one each. Some share their first word with real commands: "release to" beside
// "release 3", and "ifiction public" or a bare "ifiction" beside "ifiction ... include".
TEST(BlurbReader, ReleaseOnlyLinesGiveOneNote) {
    // The shape of a design system's own blurb file.
    const std::string text =
        "! Release.blurb\n"
        "storyfile leafname \"Story.gblorb\"\n"
        "project folder \"/home/a/Story.inform\"\n"
        "release to \"/home/a/Story.materials/Release\"\n"
        "template path \"/home/a/Templates\"\n"
        "placeholder [IFID] = \"0A1B2C3D-0000-0000-0000-000000000000\"\n"
        "css\n"
        "website \"Standard\"\n"
        "solution public\n"
        "ifiction public\n"
        "ifiction\n"
        "source public\n"
        "release file \"a.txt\" from \"/x\"\n"
        "release source \"b.txt\" using \"c\" from \"/y\"\n"
        "base64 \"/s.gblorb\" to \"s.js\"\n"
        "interpreter \"Parchment\" \"j\"\n"
        "status \"/a\" \"/b\"\n"
        "status alternative ||Link|| \"x\"\n"
        "auxiliary \"/m.pdf\" \"The manual\"\n"
        "release 3\n";
    EXPECT_EQ(read(text),
              "release 3\n"
              "b.blurb:3: note: 17 lines about releasing passed over: they make no part of the "
              "collection\n");
}

// Exact messages, with their line numbers. Most rows break one rule; the texts are compared whole,
// so a reworded message must be changed here as well.
TEST(BlurbReader, Errors) {
    // Several numbers are chosen to look valid if cut to fewer bits: 4294967297 is 2^32 + 1 and
    // would become 1, 18446744073709551617 is 2^64 + 1 and would too, and 4294967296 would become
    // 0, a repeat forever. The limits are passed by one: 2049 letters in a string, 21 in a name,
    // and a line of 10 + 10230 = 10240 bytes. In the last three rows reading succeeds and
    // numbering fails, so their commands are shown ahead of the message.
    const std::vector<Case> cases = {
        {"unknown command", "title \"x\"\n", "b.blurb:1: unknown command \"title\"\n"},
        {"a type number of seven digits", "chunk 0x0041424 \"x.bin\"\n",
         "b.blurb:1: \"0x0041424\" is no chunk type: 0x and eight hexadecimal digits, not all 0\n"},
        {"a type number that is no number", "chunk 0x0041424G \"x.bin\"\n",
         "b.blurb:1: \"0x0041424G\" is no chunk type: 0x and eight hexadecimal digits, not all 0\n"},
        {"a type number with a sign", "chunk 0x-0414243 \"x.bin\"\n",
         "b.blurb:1: \"0x-0414243\" is no chunk type: 0x and eight hexadecimal digits, not all 0\n"},
        {"type 0", "picture 1 \"a.png\" type 0x00000000\n",
         "b.blurb:1: \"0x00000000\" is no chunk type: 0x and eight hexadecimal digits, not all 0\n"},
        {"raw without a type", "picture 1 \"a.png\" raw\n",
         "b.blurb:1: raw keeps the bytes as stored, and needs their chunk type: type \"TYPE\" before raw\n"},
        {"raw storyfile without a type", "storyfile \"s.z5\" include raw\n",
         "b.blurb:1: raw keeps the bytes as stored, and needs their chunk type: type \"TYPE\" before raw\n"},
        {"raw given twice", "chunk \"XTRA\" \"x.bin\" raw raw\n", "b.blurb:1: unexpected \"raw\"\n"},
        {"record field unknown", "record ifid \"x\"\n",
         "b.blurb:1: expected a record field (title, author, headline, description, genre, "
         "firstpublished, language, group, series, seriesnumber, forgiveness, url, authoremail)\n"},
        {"record value missing", "record title\n", "b.blurb:1: expected the field's text in double quotes\n"},
        {"a line starting with a string", "\"x\"\n", "b.blurb:1: a line starts with a command word\n"},
        {"string without its end", "author \"x\n",
         "b.blurb:1: a string has no closing quote\n"},
        {"string too long", "author \"" + std::string(2049, 'a') + "\"\n",
         "b.blurb:1: a string is longer than 2048 bytes\n"},
        {"line too long", "author \"a\"" + std::string(10230, ' ') + "\nrelease 1\n",
         "release 1\nb.blurb:1: line is longer than 10239 bytes\n"},
        {"zero byte", std::string("release 1\0\n", 11), "b.blurb:1: line holds a zero byte\n"},
        {"not UTF-8", "author \"\xC3\x28\"\n", "b.blurb:1: line is not UTF-8 text\n"},
        {"surrogate in UTF-8", "author \"\xED\xA0\x80\"\n", "b.blurb:1: line is not UTF-8 text\n"},
        {"number too large", "picture 32768 \"a.png\"\n",
         "b.blurb:1: \"32768\" is no id: a number from 0 to 32767 or a name of up to 20 "
         "letters, digits and underscores\n"},
        {"number past 64 bits", "picture 18446744073709551617 \"a.png\"\n",
         "b.blurb:1: \"18446744073709551617\" is no id: a number from 0 to 32767 or a name of up to "
         "20 letters, digits and underscores\n"},
        {"number past 32 bits in ten digits", "picture 4294967297 \"a.png\"\n",
         "b.blurb:1: \"4294967297\" is no id: a number from 0 to 32767 or a name of up to 20 "
         "letters, digits and underscores\n"},
        {"release past 32 bits", "release 4294967298\n",
         "b.blurb:1: expected a release number from 0 to 65535\n"},
        {"release one past 16 bits", "release 65536\n",
         "b.blurb:1: expected a release number from 0 to 65535\n"},
        {"window size past 32 bits", "resolution 4294967297x1\n",
         "b.blurb:1: expected a window size such as 640x480\n"},
        {"ratio past 64 bits", "picture 1 \"a.png\" scale 1/18446744073709551617\n",
         "b.blurb:1: expected a ratio such as 1/2 (0/0, or both numbers positive, up to 32767)\n"},
        {"repeat count past 32 bits", "repeat 3 4294967296\n",
         "b.blurb:1: expected a repeat count (0 to 32767) or forever\n"},
        {"adaptive palette number past 32 bits", "adaptive palette 1 4294967297\n",
         "b.blurb:1: \"4294967297\" is no picture number\n"},
        {"metadata without include", "metadata \"m.iFiction\"\n",
         "b.blurb:1: expected include after the record's file name\n"},
        {"a sound has no description on its line", "sound 3 \"s.aiff\" \"A bell\"\n",
         "b.blurb:1: unexpected \"A bell\"\n"},
        {"a picture's description after its scale", "picture 1 \"a.png\" scale 1/2 \"x\"\n",
         "b.blurb:1: unexpected \"x\"\n"},
        {"a picture with two descriptions", "picture 1 \"a.png\" \"x\" \"y\"\n",
         "b.blurb:1: unexpected \"y\"\n"},
        {"a description line after the picture's own",
         "picture 3 \"Map.jpg\" \"A map\"\ndescription picture 3 \"Another\"\n",
         "picture 3 /f/Map.jpg [A map]\ndescription 1 3 [Another]\n"
         "b.blurb:2: the description of picture 3 is given twice (first on line 1)\n"},
        {"a description line before the picture's own, by name",
         "description picture map \"Another\"\npicture map \"Map.jpg\" \"A map\"\n",
         "description 1 1 [Another]\npicture 1 /f/Map.jpg [A map]\n"
         "b.blurb:2: the description of picture map is given twice (first on line 1)\n"},
        {"name too long", "picture abcdefghijklmnopqrstu \"a.png\"\n",
         "b.blurb:1: \"abcdefghijklmnopqrstu\" is no id: a number from 0 to 32767 or a name of "
         "up to 20 letters, digits and underscores\n"},
        {"file name missing", "picture 1\n", "b.blurb:1: expected a file name in double quotes\n"},
        {"empty file name", "cover \"\"\n", "b.blurb:1: the file name is empty\n"},
        {"half-zero ratio", "picture 1 \"a.png\" scale 0/2\n",
         "b.blurb:1: expected a ratio such as 1/2 (0/0, or both numbers positive, up to 32767)\n"},
        {"scale without ratio", "picture 1 \"a.png\" scale\n",
         "b.blurb:1: scale needs a ratio, a min or a max\n"},
        {"scale parts out of order", "picture 1 \"a.png\" scale max 1/2 min 1/3\n",
         "b.blurb:1: unexpected \"min\"\n"},
        {"repeat without count", "sound 3 \"a.aiff\" repeat\n",
         "b.blurb:1: expected a repeat count (0 to 32767) or forever\n"},
        {"music and song", "sound 3 \"a.mod\" music song\n", "b.blurb:1: unexpected \"song\"\n"},
        {"palette depth", "palette 24 bit\n",
         "b.blurb:1: expected palette 16 bit, palette 32 bit or palette { colours }\n"},
        {"palette depth without bit", "palette 16\n",
         "b.blurb:1: expected palette 16 bit or palette 32 bit\n"},
        {"bad colour", "palette { FF00 }\n",
         "b.blurb:1: \"FF00\" is no colour: six hexadecimal digits, RRGGBB\n"},
        {"empty palette", "palette { }\n", "b.blurb:1: a palette needs 1 to 256 colours\n"},
        {"257 colours", [] {
             // One colour above the limit. The line has 9 + 257 * 7 + 2 = 1810 bytes, so the
             // message comes from the count of colours and not from the length of the line.
             std::string s = "palette {";
             for (int i = 0; i < 257; i++) s += " 000000";
             return s + " }\n";
         }(),
         "b.blurb:1: a palette holds at most 256 colours\n"},
        {"palette never closed", "palette {\n FF0000\n",
         "b.blurb:1: the palette's closing brace is missing\n"},
        {"resolution without size", "resolution\n",
         "b.blurb:1: expected a window size such as 640x480\n"},
        {"resolution bad min", "resolution 640x480 min 1x\n",
         "b.blurb:1: expected a window size after min\n"},
        {"release not a number", "release x\n",
         "b.blurb:1: expected a release number from 0 to 65535\n"},
        {"chunk type too short", "chunk \"AB\" \"x\"\n",
         "b.blurb:1: \"AB\" is no chunk type: four printable ASCII characters\n"},
        {"type given twice", "picture 1 \"a\" type \"PNG \" type \"PNG \"\n",
         "b.blurb:1: type is given twice\n"},
        {"trailing words", "author \"a\" \"b\"\n", "b.blurb:1: unexpected \"b\"\n"},
        {"scale line without picture", "scale 1/2\n",
         "b.blurb:1: \"1/2\" is no id: a number from 0 to 32767 or a name of up to 20 letters, "
         "digits and underscores\n"},
        {"description without usage", "description 1 \"x\"\n",
         "b.blurb:1: expected picture, sound, data or storyfile\n"},
        {"every problem reported at once", "title\nrelease x\nauthor \"ok\"\ncover\n",
         "author[ok]\nb.blurb:1: unknown command \"title\"\n"
         "b.blurb:2: expected a release number from 0 to 65535\n"
         "b.blurb:4: expected a picture file name in double quotes\n"},
        // Numbering.
        {"number given twice", "picture 1 \"a.png\"\nrect 1 2x2\n",
         "picture 1 /f/a.png\nrect 1 2x2\nb.blurb:2: picture 1 is given twice (first on line 1)\n"},
        {"name given twice", "sound bell \"a.aiff\"\nsound bell \"b.aiff\"\n",
         "sound 3 /f/a.aiff\nsound 3 /f/b.aiff\n"
         "b.blurb:2: sound bell is given twice (first on line 1)\n"},
        {"a name that names nothing", "scale door 1/2\n",
         "scale 0 scale 1/2 1/2 1/2\nb.blurb:1: no picture is named door\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(read(c.text), c.expected) << c.name;
}

// The numbers run out: the highest id is 32767, and a name must then be refused rather than given
// a larger or a repeated number.
TEST(BlurbReader, NoFreeNumberLeft) {
    std::string text;
    for (int i = 1; i <= 32767; i++) text += "picture " + std::to_string(i) + " \"p\"\n";
    text += "picture last \"p\"\n";
    Blurb blurb;
    std::vector<Diagnostic> diags;
    // Reading must succeed, since the text is well formed and "last" is a proper name. The failure
    // has to come from number_resources alone.
    ASSERT_TRUE(blorbpack::read_blurb(text.data(), text.size(), "b", "", &blurb, &diags));
    EXPECT_FALSE(blorbpack::number_resources(&blurb, {}, &diags));
    // Checks the count first, because the next line reads diags[0]. It also shows that the full
    // set of written numbers causes no message of its own.
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(blorbpack::format_diagnostic(diags[0]), "b:32768: no free picture number is left");
}

} // namespace
