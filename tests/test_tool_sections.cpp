// blorbinfo --metadata and --contents: each section's whole text on small
// collections that show one case each (a full record, no record, a record
// that cannot be parsed, every content format and fact, descriptions,
// mismatched and unreadable content), with status and standard error.
#include <gtest/gtest.h>

#include "testutil.h"

using bbt::Bytes;

namespace {

// Every run expected in this file starts with this line and a blank one, so the tests put it in
// front of the sections they spell out.
std::string reading(const std::string &name) { return "Reading \"" + name + "\"...\n\n"; }

// Runs the tool on the collection, written as c.blb in a fresh folder.
bbt::ToolRun run_on(const Bytes &collection, const std::vector<std::string> &args) {
    // The tool gets this folder as its path and the bare name c.blb, so the expected text holds
    // that name and no temporary path.
    bbt::TempDir dir;
    bbt::write_file(dir.file("c.blb"), collection);
    // The options are copied because the file's name has to follow them: {"--metadata"} becomes
    // --metadata c.blb.
    std::vector<std::string> all = args;
    all.push_back("c.blb");
    return bbt::run_tool(all, dir.path());
}

// Writes v high byte first. Both bytes must already exist, as nothing is appended and no range is
// checked. 0x84F8 at 0x1C puts 84 at 0x1C and F8 at 0x1D.
void put16(Bytes &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// A Z-code story of size bytes: version, release, serial, checksum, and
// the length field to match.
Bytes zcode(uint8_t version, uint16_t release, const char serial[6], uint16_t checksum,
            size_t size = 512) {
    // The size must reach past 0x1D, the last header byte written below; whatever is not set stays
    // zero.
    Bytes b(size, 0);
    b[0] = version;
    put16(b, 2, release);
    // Six characters are copied without a terminator, so the serial must have at least that many.
    std::memcpy(&b[0x12], serial, 6);
    // The length field counts in units that grow with the version: 512 bytes in version 5 are 128
    // units of 4, and 1024 bytes in version 8 are 128 units of 8.
    const unsigned scale = version <= 3 ? 2 : version <= 5 ? 4 : 8;
    put16(b, 0x1A, static_cast<uint16_t>(size / scale));
    // The checksum is stored as given, not summed from the bytes, so a test can choose the value
    // that ends the expected IFID.
    put16(b, 0x1C, checksum);
    return b;
}

// A signature and an IHDR chunk with no image data after it: 8 + 4 + 4 + 13 + 4 = 33 bytes, the
// size the contents lines show. The 13 bytes are width, height and five one-byte fields; the CRC
// is left zero.
Bytes png(uint32_t w, uint32_t h) {
    return bbt::cat({Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, bbt::be32(13),
                     bbt::text("IHDR"), bbt::be32(w), bbt::be32(h), Bytes{8, 6, 0, 0, 0},
                     bbt::be32(0)});
}

Bytes jpeg(uint16_t w, uint16_t h) {
    // The start marker and the JFIF segment fill the first 20 bytes. The frame header FF C0 stands
    // at 20, its length at 22 and the sample precision at 24; the end marker closes the 41 bytes.
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
               0xFF, 0xC0, 0x00, 0x11, 0x08, 0, 0, 0, 0, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1,
               0xFF, 0xD9};
    // A JPEG frame header holds the height before the width. Adding or removing bytes in front of
    // it would move both offsets.
    put16(b, 25, h);
    put16(b, 27, w);
    return b;
}

// Ogg stores its numbers low byte first, so bbt::be32 does not serve for it.
Bytes le32(uint32_t v) {
    return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)};
}

// Builds a page around one packet. The granule goes out as two halves, low one first, which makes
// a 64-bit little-endian number. The packet's length is written as a single segment size, so it
// must stay under 255; 255 would mean that the packet goes on. The checksum field is zero.
Bytes ogg_page(uint8_t type, uint64_t granule, uint32_t seq, const Bytes &packet) {
    return bbt::cat({bbt::text("OggS"), Bytes{0, type}, le32(static_cast<uint32_t>(granule)),
                     le32(static_cast<uint32_t>(granule >> 32)), le32(0x1234), le32(seq), le32(0),
                     Bytes{1, static_cast<uint8_t>(packet.size())}, packet});
}

// An Ogg Vorbis stream: identification page (channels, rate), a last page
// whose granule position is the length in samples.
Bytes ogg(uint8_t channels, uint32_t rate, uint64_t samples) {
    const Bytes id = bbt::cat({Bytes{1, 'v', 'o', 'r', 'b', 'i', 's'}, le32(0), Bytes{channels},
                               le32(rate), le32(0), le32(128000), le32(0), Bytes{0xB8, 1}});
    // Type 2 marks the first page and 4 the last. Each page has 28 bytes in front of its packet,
    // so the stream takes 28 + 30 + 28 + 10 = 96 bytes, as the contents test expects.
    return bbt::cat({ogg_page(2, 0, 0, id), ogg_page(4, samples, 1, Bytes(10, 0x55))});
}

// A nested AIFF form's inner bytes (after "AIFF"): COMM and SSND.
Bytes aiff_inner(uint16_t channels, uint32_t frames, uint16_t bits) {
    // The last ten bytes are the sample rate as an 80-bit float. Exponent 0x400D less the bias
    // 0x3FFF is 14 and the mantissa starts with 0xAC44 (44100), which gives 44100 / 2 = 22050 Hz.
    Bytes comm = bbt::cat({bbt::text("COMM"), bbt::be32(18), Bytes{0, 0}, bbt::be32(frames),
                           Bytes{0, 0}, Bytes{0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}});
    // Offset 8 is just past the chunk's type and length. The channels sit there, the frame count
    // at 10 and the sample size at 14.
    put16(comm, 8, channels);
    put16(comm, 14, bits);
    // COMM takes 26 bytes and SSND 20; the form's own 12 make the 58 of the contents test. The
    // frame count shown there is the one in COMM, as four data bytes cannot hold 25 frames of 16
    // bits.
    return bbt::cat({comm, bbt::text("SSND"), bbt::be32(8 + 4), bbt::be32(0), bbt::be32(0), Bytes(4, 0)});
}

// One entry for rdes(). The usage needs its full four characters, with the trailing space of "Snd
// ", because it is written without padding or a length.
struct Desc {
    const char *usage;
    int32_t number;
    std::string text;
};

// Writes the count, then the entries with no padding between them. Text lengths are in bytes, so a
// dash of three UTF-8 bytes counts as three. The entry "Pict", 1, "one" takes 4 + 4 + 4 + 3 = 15
// bytes.
Bytes rdes(const std::vector<Desc> &entries) {
    Bytes b = bbt::be32(static_cast<uint32_t>(entries.size()));
    for (const Desc &d : entries)
        b = bbt::cat({b, bbt::text(d.usage), bbt::be32(static_cast<uint32_t>(d.number)),
                      bbt::be32(static_cast<uint32_t>(d.text.size())), bbt::text(d.text)});
    return b;
}

// UTF-16 big-endian of an ASCII text.
Bytes snam(const std::string &ascii) {
    Bytes b;
    // A zero high byte is right for ASCII alone. "Cave" becomes 00 43 00 61 00 76 00 65.
    for (char c : ascii) {
        b.push_back(0);
        b.push_back(static_cast<uint8_t>(c));
    }
    return b;
}

// The author and the description hold line breaks and runs of spaces that the tool must fold into
// single spaces, while the br element must start a new, indented line and the amp entity must come
// out as an ampersand.
const char *const kRecord =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ifindex version=\"1.0\" xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\">\n"
    " <story>\n"
    "  <identification>\n"
    "   <ifid>E9FD3D87-DD2F-4005-B332-23557780B64E</ifid>\n"
    "   <ifid>ZCODE-9-060321-84F8</ifid>\n"
    "   <format>zcode</format>\n"
    "  </identification>\n"
    "  <bibliographic>\n"
    "   <title>Adventure</title>\n"
    "   <author>Will Crowther   and\n      Don Woods</author>\n"
    "   <headline>A Modern Playing Edition</headline>\n"
    "   <firstpublished>1977</firstpublished>\n"
    "   <genre>Fantasy</genre>\n"
    "   <group>Mainframe Games</group>\n"
    "   <language>en-US</language>\n"
    "   <description>Well! You are standing &amp; looking.<br/>The original\n   game.</description>\n"
    "  </bibliographic>\n"
    "  <cover><format>png</format><height>960</height><width>960</width>"
    "<description>A brick building</description></cover>\n"
    " </story>\n"
    "</ifindex>\n";

} // namespace

TEST(ToolMetadata, FullRecordShowsEveryFieldItHas) {
    bbt::Blorb b;
    // Release, serial and checksum give ZCODE-9-060321-84F8, the second IFID of the record. It is
    // expected once, marked as also in the metadata.
    const int exec = b.chunk("ZCOD", zcode(5, 9, "060321", 0x84F8));
    const int pic = b.chunk("PNG ", png(960, 960));
    // The index takes the numbers that chunk() returned, so the resources have to be added before
    // it.
    b.index({{"Exec", 0, exec}, {"Pict", 1, pic}});
    // Fspc holds the number of the cover picture, here 'Pict' 1. The record and the picture agree
    // on 960 by 960.
    b.chunk("Fspc", bbt::be32(1));
    b.chunk("IFmd", bbt::text(kRecord));
    // The record has a title of its own, so this name must not show up in the output.
    b.chunk("SNam", snam("Not the title"));
    bbt::expect_run(run_on(b.build(), {"--metadata"}), 0,
                    reading("c.blb") +
                        "Metadata:\n"
                        "IFID: E9FD3D87-DD2F-4005-B332-23557780B64E (from the metadata)\n"
                        "IFID: ZCODE-9-060321-84F8 (also in the metadata)\n"
                        "Format: zcode\n"
                        "Title: Adventure\n"
                        "Author: Will Crowther and Don Woods\n"
                        "Headline: A Modern Playing Edition\n"
                        "First published: 1977\n"
                        "Genre: Fantasy\n"
                        "Group: Mainframe Games\n"
                        "Language: en-US\n"
                        "Description: Well! You are standing & looking.\n"
                        "  The original game.\n"
                        "Cover: picture 1\n"
                        "Cover format: png\n"
                        "Cover width: 960\n"
                        "Cover height: 960\n"
                        "Cover description: A brick building\n"
                        "\n");
}

TEST(ToolMetadata, WithoutARecordEachValueSaysWhereItCameFrom) {
    // Each collection is built by a lambda called on the spot. The section text leaves out the
    // heading and the closing blank line, which the loop below adds.
    const struct {
        const char *name;
        Bytes collection;
        std::string section;
    } cases[] = {
        {"Z-code story and a story name",
         [] {
             bbt::Blorb b;
             const int exec = b.chunk("ZCOD", zcode(5, 9, "060321", 0x84F8));
             b.index({{"Exec", 0, exec}});
             b.chunk("SNam", snam("Cave"));
             return b.build();
         }(),
         "IFID: ZCODE-9-060321-84F8 (from the executable's header)\n"
         "Format: zcode (from the executable)\n"
         "Title: Cave (from the SNam chunk)\n"},
        {"story carrying a UUID marker",
         [] {
             // The marker's 45 bytes run from 600 to 645, past the default size of 512, hence the
             // 1024.
             Bytes story = zcode(8, 2, "120721", 0x1111, 1024);
             // The marker is in small letters and the expected IFID in capitals. It also takes
             // precedence: no line is expected for ZCODE-2-120721-1111, which the header would
             // give.
             const std::string marker = "UUID://1974a053-7db0-4103-93a1-767c1382c0b7//";
             std::memcpy(&story[600], marker.data(), marker.size());
             bbt::Blorb b;
             const int exec = b.chunk("ZCOD", story);
             b.index({{"Exec", 0, exec}});
             return b.build();
         }(),
         "IFID: 1974A053-7DB0-4103-93A1-767C1382C0B7 (from the executable's UUID marker)\n"
         "Format: zcode (from the executable)\n"},
        {"story header only",
         [] {
             bbt::Blorb b;
             // There is no executable here, so the IFhd chunk tells which story the file goes
             // with, and both lines name that source.
             b.chunk("IFhd", bbt::ifhd(7, "040205", 0x6630));
             return b.build();
         }(),
         "IFID: ZCODE-7-040205-6630 (the IFID of the story this file accompanies)\n"
         "Format: zcode (from the story header)\n"},
        {"Glulx story header only",
         [] {
             Bytes head(128, 0);
             std::memcpy(&head[0], "Glul", 4);
             head[5] = 3, head[6] = 1, head[7] = 2;
             head[32] = 0x9F, head[33] = 0x97, head[34] = 0xCA, head[35] = 0x68;
             std::memcpy(&head[36], "Info", 4);
             // The low byte of the two-byte release at 52, just before the serial. With the
             // checksum at 32 this gives GLULX-3-150815-9F97CA68.
             head[53] = 3;
             std::memcpy(&head[54], "150815", 6);
             bbt::Blorb b;
             b.chunk("IFhd", head);
             return b.build();
         }(),
         "IFID: GLULX-3-150815-9F97CA68 (the IFID of the story this file accompanies)\n"
         "Format: glulx (from the story header)\n"},
        {"another story format", 
         [] {
             bbt::Blorb b;
             // This IFID is not put together from header fields: it is TADS3 and the MD5 digest of
             // the chunk's data.
             const int exec = b.chunk("TAD3", bbt::text("T3-image"));
             b.index({{"Exec", 0, exec}});
             // The index has no picture 5, yet the cover line is expected with status 0: the
             // number is shown as Fspc gives it.
             b.chunk("Fspc", bbt::be32(5));
             return b.build();
         }(),
         // printf 'T3-image' | md5sum gives the digest.
         "IFID: TADS3-BC5F552B32646235113CD00C25BF064A (from the executable)\n"
         "Format: tads3 (from the executable)\n"
         "Cover: picture 5\n"},
        {"nothing at all", bbt::Blorb().build(), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bbt::expect_run(run_on(c.collection, {"--metadata"}), 0,
                        reading("c.blb") + "Metadata:\n" + c.section + "\n");
    }
}

TEST(ToolMetadata, RecordThatCannotBeParsedFailsOnlyItsOwnLine) {
    bbt::Blorb b;
    const int exec = b.chunk("ZCOD", zcode(5, 9, "060321", 0x84F8));
    b.index({{"Exec", 0, exec}});
    // The text stops inside the title element, so the XML is not well formed and even the part of
    // the title that is there goes unused.
    b.chunk("IFmd", bbt::text("<ifindex version=\"1.0\"><story><bibliographic><title>Cut"));
    b.chunk("Fspc", bbt::cat({bbt::be32(1), Bytes{0}}));  // 5 bytes: no cover either
    b.chunk("AUTH", bbt::text("Someone"));
    // The two Cannot lines make the status 1, though the other values and the contents still come,
    // with the IFID taken from the executable as if there were no record. The checksum is in
    // capitals in the IFID and in small letters in the contents.
    bbt::expect_run(run_on(b.build(), {"-x", "--metadata", "--contents"}), 1,
                    reading("c.blb") +
                        "No copyright chunk.\nAuthor chunk: Someone\nNo annotation chunk.\n\n"
                        "Metadata:\n"
                        "Cannot read metadata: bad format in Blorb file\n"
                        "IFID: ZCODE-9-060321-84F8 (from the executable's header)\n"
                        "Format: zcode (from the executable)\n"
                        "Cannot read cover: bad format in Blorb file\n"
                        "\n"
                        "Contents:\n"
                        "'Exec' 0: chunk 1, Z-code version 5, release 9, serial 060321, checksum 84f8, "
                        "512 bytes\n"
                        "\n");
}

TEST(ToolMetadata, StoryNameCutShortByTheEndOfTheFileIsAFailureLine) {
    // The map takes a last chunk whose data the file does not hold whole;
    // only reading it fails.
    bbt::Blorb b;
    const int exec = b.chunk("ZCOD", zcode(5, 9, "060321", 0x84F8));
    b.index({{"Exec", 0, exec}});
    b.chunk("Fspc", bbt::be32(2));
    // This chunk has to be added last, so that the cut below falls into it. Its 17 characters take
    // 34 bytes.
    b.chunk("SNam", snam("A long story name"));
    Bytes file = b.build();
    // 24 of the 34 bytes remain. As 34 is even, no pad byte absorbs part of the cut.
    file.resize(file.size() - 10);
    // The failure line stands where the title would, and the cover after it is still shown.
    bbt::expect_run(run_on(file, {"--metadata"}), 1,
                    reading("c.blb") +
                        "Metadata:\n"
                        "IFID: ZCODE-9-060321-84F8 (from the executable's header)\n"
                        "Format: zcode (from the executable)\n"
                        "Cannot read story name: cannot read from file\n"
                        "Cover: picture 2\n"
                        "\n");
}

TEST(ToolContents, OneLinePerIndexEntryWithFormatFactsSizeAndDescription) {
    bbt::Blorb b;
    Bytes glulx(256, 0);
    // A Glulx header has its version at 4 and its checksum at 32, and ends at 36. Release and
    // serial come from the block that begins there with "Info".
    std::memcpy(&glulx[0], "Glul", 4);
    glulx[4] = 0, glulx[5] = 3, glulx[6] = 1, glulx[7] = 2;  // version 3.1.2
    glulx[32] = 0x12, glulx[33] = 0x34, glulx[34] = 0xAB, glulx[35] = 0xCD;  // checksum
    std::memcpy(&glulx[36], "Info", 4);
    glulx[53] = 3;                         // release 3
    std::memcpy(&glulx[54], "150815", 6);  // serial
    const int exec = b.chunk("GLUL", glulx);
    const int p1 = b.chunk("PNG ", png(960, 720));
    const int p2 = b.chunk("JPEG", jpeg(320, 200));
    const int p3 = b.chunk("Rect", bbt::cat({bbt::be32(100), bbt::be32(50)}));
    const int p4 = b.chunk("PNG ", jpeg(16, 8));  // a JPEG in a PNG chunk
    const int s1 = b.chunk("OGGV", ogg(2, 44100, 88200));
    // The size shown for a form counts its 12 header bytes as well as the inner ones.
    const int s2 = b.form("AIFF", aiff_inner(1, 25, 16));
    const int d1 = b.chunk("TEXT", bbt::text("hello"));
    const int d2 = b.chunk("BINA", Bytes{1, 2, 3});
    // The index calls this a picture, but neither its type nor its bytes are a known format. That
    // gives "unknown content", not a failure.
    const int x1 = b.chunk("XYZW", Bytes(7, 0xEE));
    // Index order, not number order; two entries share the first picture.
    b.index({{"Exec", 0, exec}, {"Pict", 10, p1}, {"Pict", 1, p1}, {"Pict", 2, p2},
             {"Pict", 3, p3}, {"Pict", 4, p4}, {"Snd ", 5, s1}, {"Snd ", 6, s2},
             {"Data", 1, d1}, {"Data", 2, d2}, {"Pict", 9, x1}});
    // Descriptions go by usage and number, not by chunk: 'Pict' 10 shares its chunk with 'Pict' 1
    // and still gets none. Of the two texts for 'Pict' 1 the first stands.
    b.chunk("RDes", rdes({{"Pict", 1, "A brick building \xe2\x80\x94 at dusk"},
                          {"Snd ", 5, "Birds"},
                          {"Pict", 1, "a second text for the same picture"}}));
    // A mismatched chunk type and unknown content leave the status 0. For the JPEG in a PNG chunk
    // the bytes decide the format shown, and the chunk type is reported beside it.
    bbt::expect_run(run_on(b.build(), {"--contents"}), 0,
                    reading("c.blb") +
                        "Contents:\n"
                        "'Exec' 0: chunk 1, Glulx version 3.1.2, release 3, serial 150815, checksum 1234abcd, "
                        "256 bytes\n"
                        "'Pict' 10: chunk 2, PNG 960 by 720, 33 bytes\n"
                        "'Pict' 1: chunk 2, PNG 960 by 720, 33 bytes: \"A brick building \xe2\x80\x94 at dusk\"\n"
                        "'Pict' 2: chunk 3, JPEG 320 by 200, 41 bytes\n"
                        "'Pict' 3: chunk 4, Rect 100 by 50, 8 bytes\n"
                        "'Pict' 4: chunk 5, JPEG 16 by 8, does not match its chunk type 'PNG ', 41 bytes\n"
                        "'Snd ' 5: chunk 6, Ogg Vorbis, 2 channels, 44100 Hz, 88200 frames, 96 bytes: \"Birds\"\n"
                        "'Snd ' 6: chunk 7, AIFF, 1 channel, 22050 Hz, 16 bits, 25 frames, 58 bytes\n"
                        "'Data' 1: chunk 8, text, 5 bytes\n"
                        "'Data' 2: chunk 9, binary, 3 bytes\n"
                        "'Pict' 9: chunk 10, unknown content, 7 bytes\n"
                        "\n");
}

TEST(ToolContents, UnreadableContentAndDescriptionsPrintCannotLines) {
    bbt::Blorb b;
    const int good = b.chunk("PNG ", png(2, 3));
    Bytes cut = png(2, 3);
    // The 20 bytes hold the signature, the chunk's length and type, and the width; the height is
    // missing.
    cut.resize(20);  // the signature, then the header cut short
    const int bad = b.chunk("PNG ", cut);
    b.index({{"Pict", 1, good}, {"Pict", 2, bad}});
    Bytes broken = rdes({{"Pict", 1, "one"}});
    // The extra byte spoils the whole chunk: the sound entry "one" is not shown beside 'Pict' 1
    // either.
    broken.push_back('!');  // one byte more than its entries
    b.chunk("RDes", broken);
    // Each failure costs its own line and sets the status to 1; the good picture is listed all the
    // same.
    bbt::expect_run(run_on(b.build(), {"--contents"}), 1,
                    reading("c.blb") +
                        "Contents:\n"
                        "Cannot read descriptions: bad format in Blorb file\n"
                        "'Pict' 1: chunk 1, PNG 2 by 3, 33 bytes\n"
                        "Cannot read 'Pict' 2 in chunk 2: bad format in Blorb file\n"
                        "\n");
}

TEST(ToolContents, CollectionWithoutResourcesShowsTheHeadingOnly) {
    bbt::Blorb b;
    b.chunk("AUTH", bbt::text("x"));
    // A list with no entries is not an error, so the status is 0.
    bbt::expect_run(run_on(b.build(), {"--contents"}), 0, reading("c.blb") + "Contents:\n\n");
}
