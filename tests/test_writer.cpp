// The collection writer: what it writes (layout, bytes, what the map reads
// back, what the check says), the rules it refuses, a writer made from a
// map (edits, mends, the real collections), and failures at every step.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "contentwriter.h"
#include "testutil.h"

using bbt::Bytes;
using bbt::id;

namespace {

// A write stream into memory whose k-th write fails (unbuffered: each
// fwrite is one write here, or more for a large one).
struct Sink {
    // Bytes accepted so far, in write order. The stream is unbuffered, so this is current as soon
    // as a library call returns, with no flush needed before a test reads it.
    Bytes data;
    // Counts attempted writes, the failed one included. After a run, a value below fail_at means
    // the planned failure was not reached.
    long writes = 0;
    long fail_at = 0;  // 1-based; 0: never
    FILE *fp = nullptr;
    // Opens a stream whose cookie is this object, so the object must stay at one address while fp
    // is open. That is why copying is deleted below. With buffering on, several fwrite calls could
    // merge into one write and a failure would surface later than the call that caused it.
    Sink() {
        cookie_io_functions_t io{};
        io.write = &Sink::do_write;
        fp = fopencookie(this, "wb", io);
        if (!fp) std::abort();
        setvbuf(fp, nullptr, _IONBF, 0);
    }
    ~Sink() {
        if (fp) fclose(fp);
    }
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;

private:
    // The counter is raised before the comparison, so fail_at 1 hits the first write and 0 matches
    // none. The comparison is for equality: one write fails, its bytes are not stored, and later
    // writes succeed again.
    static ssize_t do_write(void *cookie, const char *buf, size_t size) {
        Sink *s = static_cast<Sink *>(cookie);
        if (++s->writes == s->fail_at) {
            errno = ENOSPC;
            return -1;
        }
        s->data.insert(s->data.end(), buf, buf + size);
        return static_cast<ssize_t>(size);
    }
};

// A stream over bytes, for maps and stream ranges.
struct Mem {
    // Owned stream on a temporary file, which the system deletes when it is closed. A map or
    // writer that reads from fp has to be done with it before this object goes.
    FILE *fp;
    explicit Mem(const Bytes &b) : fp(tmpfile()) {
        // The size test comes first so that empty input does not reach fwrite with what may be a
        // null data pointer. A short write aborts, since a test on truncated input would give
        // misleading results.
        if (!fp || (b.size() && std::fwrite(b.data(), 1, b.size(), fp) != b.size())) std::abort();
        // The flush moves the bytes to the file and the rewind puts the position at 0, so a reader
        // starts at the first byte.
        std::fflush(fp);
        std::rewind(fp);
    }
    ~Mem() { std::fclose(fp); }
    Mem(const Mem &) = delete;
    Mem &operator=(const Mem &) = delete;
};

// Owns one writer and destroys it at the end of the scope, also when a failed ASSERT leaves the
// test early. The default constructor makes an empty writer; the other one takes over a writer
// made elsewhere, which the caller must then not destroy.
struct WriterPtr {
    bb_writer *w = nullptr;
    WriterPtr() { EXPECT_EQ(bb_writer_create(&w), BB_OK); }
    explicit WriterPtr(bb_writer *given) : w(given) {}
    ~WriterPtr() { bb_writer_destroy(w); }
    WriterPtr(const WriterPtr &) = delete;
    WriterPtr &operator=(const WriterPtr &) = delete;
    // Lets the owner be passed straight to the bb_writer calls. The pointer is lent and ends with
    // this object.
    operator bb_writer *() const { return w; }
};

// Writes the writer to memory; the code, with the bytes in *out.
bb_error_code write_out(bb_writer *w, Bytes *out) {
    // No failure is planned in this sink. Its bytes are handed out whatever the code is, so a
    // caller can also see that a refused write produced nothing.
    Sink sink;
    const bb_error_code err = bb_writer_write(w, sink.fp);
    *out = sink.data;
    return err;
}

// Two lower-case digits for each byte, so that "xyz" gives 78797a. The buffer of 4 has room for
// the two digits and the terminating zero.
std::string hex(const unsigned char *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Takes the code's bytes from the highest to the lowest, which is their order in the file. Codes
// padded with a space keep it, so sound 3 appears as "Snd  3" with two spaces in the texts
// searched for below.
std::string code_text(uint32_t c) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((c >> shift) & 0xFF);
    return s;
}

// Everything a reader gets from a collection, as text: the resources with
// their bytes and hints, the hint chunks, the story information and every
// chunk that holds no resource (the index aside), in file order.
std::string records(const Bytes &file) {
    // The text holds no offsets or chunk numbers. Two files whose chunks lie at different places
    // therefore compare equal as long as a reader gets the same content in the same order.
    Mem m(file);
    bb_map_record *map = nullptr;
    const bb_error_code err = bb_create_map(m.fp, &map);
    // A text instead of a test failure, so that the caller decides. The corpus test looks for the
    // prefix "no map" at the start.
    if (err != BB_OK) return std::string("no map: ") + bb_err_to_string(err);
    std::ostringstream o;
    // One flag for each chunk, indexed by chunk number. The last loop uses it to skip chunks that
    // were already reported through the index.
    std::vector<bool> is_resource(static_cast<size_t>(map->chunk_count), false);
    for (int32_t i = 0; i < map->resource_count; i++) {
        const bb_resource_entry *r = map->sorted_resources[i];
        // Marked before the load, so a resource that cannot be read is reported once here and not
        // a second time among the other chunks.
        is_resource[static_cast<size_t>(r->chunk)] = true;
        bb_load_result res;
        o << code_text(r->usage) << " " << r->number << ": ";
        if (bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &res, r->chunk) != BB_OK) {
            o << "unreadable\n";
            continue;
        }
        o << code_text(map->chunks[r->chunk].type) << " " << res.length << " "
          << hex(static_cast<unsigned char *>(res.data.ptr), res.length);
        if (bb_picture_hint *h = bb_chunk_picture_hint(map, r->chunk))
            o << " scale " << h->std_num << "/" << h->std_den << " " << h->min_num << "/" << h->min_den << " "
              << h->max_num << "/" << h->max_den;
        // The cast makes the count print as a number; an unsigned char would go into the stream as
        // a raw character.
        if (unsigned char *h = bb_chunk_sound_hint(map, r->chunk)) o << " repeat " << int(*h);
        o << "\n";
        bb_unload_chunk(map, r->chunk);
    }
    o << "release " << bb_get_release_num(map) << "\n";
    // The serial is shown in hex because it is 6 bytes without a terminator. For story() this line
    // reads "header 7 313233343536 48879", where 48879 is 0xBEEF.
    if (bb_zheader_info *z = bb_get_zheader(map))
        o << "header " << z->release << " " << hex(z->serial, 6) << " " << z->checksum << "\n";
    if (bb_resolution_info *r = bb_get_resolution(map))
        o << "window " << r->std_width << "x" << r->std_height << " " << r->min_width << "x" << r->min_height << " "
          << r->max_width << "x" << r->max_height << "\n";
    bb_palette_info *pal = nullptr;
    // A direct palette has a depth and no colour list, so the loop is skipped for it. For a list,
    // the number after is_direct comes out as the colour count: two colours give "palette 0 2"
    // followed by both triples.
    if (bb_get_palette(map, &pal) == BB_OK && pal) {
        o << "palette " << pal->is_direct << " " << pal->info.depth;
        for (int32_t i = 0; !pal->is_direct && i < pal->info.color_count; i++)
            o << " " << int(pal->colors[i].red) << "," << int(pal->colors[i].green) << "," << int(pal->colors[i].blue);
        o << "\n";
    }
    int32_t cover = 0;
    if (bb_get_cover(map, &cover) == BB_OK) o << "cover " << cover << "\n";
    const bb_description *list = nullptr;
    int32_t count = 0;
    if (bb_get_descriptions(map, &list, &count) == BB_OK)
        for (int32_t i = 0; i < count; i++)
            o << "description " << code_text(list[i].usage) << " " << list[i].number << " " << list[i].text << "\n";
    const char *name = nullptr;
    if (bb_get_story_name(map, &name) == BB_OK) o << "name " << name << "\n";
    const bb_metadata *md = nullptr;
    if (bb_get_metadata(map, &md) == BB_OK)
        o << "metadata " << md->field_count << " " << (md->title ? md->title : "-") << "\n";
    const char *ifid = nullptr;
    if (bb_get_ifid(map, &ifid, nullptr) == BB_OK) o << "ifid " << ifid << "\n";
    // Hint chunks are dumped here as raw bytes as well, besides their decoded form above, so a
    // difference that the decoding would hide still shows. The index is left out because it holds
    // chunk positions, which may differ between files with equal content.
    for (int32_t k = 0; k < map->chunk_count; k++) {
        if (is_resource[static_cast<size_t>(k)] || map->chunks[k].type == BB_ID_RIdx) continue;
        bb_load_result res;
        o << "chunk " << code_text(map->chunks[k].type) << " ";
        if (bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &res, k) == BB_OK)
            o << hex(static_cast<unsigned char *>(res.data.ptr), res.length);
        o << "\n";
        bb_unload_chunk(map, k);
    }
    // The stream already holds copies of the texts read through the map, so the result does not
    // depend on the map any more.
    bb_destroy_map(map);
    return o.str();
}

// The check's errors, one per line ("" for none).
std::string check_errors(const Bytes &file) {
    // Findings of lower severity are left out. A check that cannot run gives a text of its own, so
    // comparing with "" fails then too. Each line starts with the rule's name, and the corpus test
    // filters on its first letter.
    Mem m(file);
    bb_check_report *report = nullptr;
    if (bb_check_collection(m.fp, nullptr, &report) != BB_OK) return "check failed";
    std::string s;
    for (int32_t i = 0; i < report->count; i++)
        if (report->findings[i].severity == BB_SEVERITY_ERROR)
            s += std::string(report->findings[i].rule) + " " + report->findings[i].message + "\n";
    bb_free_check_report(report);
    return s;
}

// The record has to agree with the collections it goes into: format zcode with a Z-code story,
// cover picture 1, and a 120 by 120 PNG, the size everything() uses for that picture. Changing one
// side alone gives the checks something to report. Callers pass sizeof minus 1 to drop the
// terminating zero.
const char kMetadata[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ifindex version=\"1.0\" xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\">\n"
    "<story><identification><ifid>0A1B2C3D-1111-2222-3333-444455556666</ifid><format>zcode</format>"
    "</identification><bibliographic><title>Lamps</title><author>A. Writer</author></bibliographic>"
    "<cover><format>png</format><height>120</height><width>120</width></cover>"
    "<zcode><coverpicture>1</coverpicture></zcode></story></ifindex>\n";

// A 512-byte Z-code story with release 7, serial "123456" and checksum 0xBEEF. The story header
// tests expect exactly these three values back.
Bytes story() { return bbt::zcode(3, 7, "123456", 0x100, 0xBEEF, 512); }

// Overwrites the first sample's name, which starts at byte 20 of a MOD file after the 20-byte
// title. The name "SND3" refers to sound resource 3, so a collection that holds song(3) needs a
// sound 3 as well.
Bytes song(int sample) {
    Bytes b = bbt::module31("M.K.");
    const std::string name = "SND" + std::to_string(sample);
    std::copy(name.begin(), name.end(), b.begin() + 20);
    return b;
}

// The length after FORM counts the 4 bytes of "AIFF" and the inner chunks, but not the 8 bytes of
// "FORM" and the length itself.
Bytes aiff() {
    const Bytes inner = bbt::aiff_inner(1, 10, 8, 8000);
    return bbt::cat({bbt::text("FORM"), bbt::be32(static_cast<uint32_t>(4 + inner.size())), bbt::text("AIFF"), inner});
}

using Step = std::function<bb_error_code(bb_writer *)>;

// The calls that fill a writer with every kind of chunk the typed calls
// make, one resource from a stream (a JPEG of jpeg_length bytes).
std::vector<Step> everything(FILE *stream, uint32_t jpeg_length) {
    // Static because the steps returned below hold references to these bytes and run after this
    // function has returned. As locals they would be gone by then.
    static const Bytes png = bbt::png(120, 120), rect = bbt::rect(10, 20), snd = aiff(),
                       ogg = bbt::ogg_vorbis(2, 44100, 4410), sng = song(3), z = story();
    const auto res = [](uint32_t usage, int32_t n, uint32_t type, const Bytes &b) -> Step {
        // Usage, number and type are copied into the step, while the bytes are held by reference.
        // Whatever is passed as b must therefore outlive the list of steps.
        return [=, &b](bb_writer *w) {
            return bb_writer_add_resource(w, usage, n, type, b.data(), static_cast<uint32_t>(b.size()));
        };
    };
    // The order matters, because the chunks stand in the file in call order. The content is linked
    // too: the song names sound 3, the header is made from the Z-code story, and the cover, hints
    // and descriptions refer to pictures and sounds added here. The 3-byte TEXT needs a pad byte,
    // and the BINA shows that a null pointer with length 0 is accepted.
    return {
        res(BB_ID_Exec, 0, BB_ID_ZCOD, z),
        [](bb_writer *w) { return bb_writer_set_story_header_from_exec(w); },
        res(BB_ID_Pict, 1, BB_ID_PNG, png),
        [=](bb_writer *w) { return bb_writer_add_resource_from_file(w, BB_ID_Pict, 2, BB_ID_JPEG, stream, 0, jpeg_length); },
        res(BB_ID_Pict, 3, BB_ID_Rect, rect),
        res(BB_ID_Snd, 3, BB_ID_FORM, snd),
        res(BB_ID_Snd, 4, BB_ID_OGGV, ogg),
        res(BB_ID_Snd, 5, BB_ID_SONG, sng),
        [](bb_writer *w) { return bb_writer_add_resource(w, BB_ID_Data, 1, BB_ID_TEXT, "odd", 3); },
        [](bb_writer *w) { return bb_writer_add_resource(w, BB_ID_Data, 2, BB_ID_BINA, nullptr, 0); },
        [](bb_writer *w) { return bb_writer_set_release(w, 7); },
        [](bb_writer *w) {
            // Standard size, then minimum, then maximum. A maximum of 0x0 sets no limit; otherwise
            // 640x480 would lie outside it.
            const bb_resolution_info win{640, 480, 320, 240, 0, 0};
            return bb_writer_set_window(w, &win);
        },
        [](bb_writer *w) {
            // Ratios in the order standard, minimum, maximum: 1/2, at least 1/4, and 0/0 for no
            // upper limit. records() prints them as "scale 1/2 1/4 0/0".
            const bb_picture_hint hint{1, 2, 1, 4, 0, 0};
            return bb_writer_set_picture_scaling(w, 1, &hint);
        },
        [](bb_writer *w) { return bb_writer_set_sound_repeat(w, 3, 0); },
        [](bb_writer *w) { return bb_writer_set_sound_repeat(w, 4, 1); },
        [](bb_writer *w) {
            const bb_color colors[2] = {{1, 2, 3}, {250, 251, 252}};
            return bb_writer_set_palette_colors(w, colors, 2);
        },
        [](bb_writer *w) { return bb_writer_set_cover(w, 1); },
        [](bb_writer *w) { return bb_writer_set_description(w, BB_ID_Pict, 1, "A lamp, lit"); },
        [](bb_writer *w) { return bb_writer_set_description(w, BB_ID_Snd, 4, "Rain on a roof \xE2\x98\x94"); },
        [](bb_writer *w) { return bb_writer_set_story_name(w, "Lamps \xC3\xA9\xF0\x9F\x92\xA1"); },
        [](bb_writer *w) { return bb_writer_set_author(w, "A. Writer"); },
        [](bb_writer *w) { return bb_writer_set_copyright(w, "2026 A. Writer"); },
        [](bb_writer *w) { return bb_writer_add_annotation(w, "first"); },
        [](bb_writer *w) { return bb_writer_add_annotation(w, "second"); },
        [](bb_writer *w) { return bb_writer_set_metadata(w, kMetadata, sizeof kMetadata - 1); },
        [](bb_writer *w) {
            const int32_t pal[2] = {1, 3};
            return bb_writer_set_adaptive_palette(w, pal, 2);
        },
        [](bb_writer *w) { return bb_writer_add_chunk(w, BB_ID('X', 'T', 'R', 'A'), "xyz", 3); },
    };
}

// The stream must hold exactly the bytes of in_stream, whose size becomes the length of picture 2.
// A failed ASSERT leaves only this function: the calling test goes on with a partly filled writer
// and fails at its later comparisons.
void fill_everything(bb_writer *w, FILE *stream, const Bytes &in_stream) {
    for (const Step &step : everything(stream, static_cast<uint32_t>(in_stream.size())))
        ASSERT_EQ(step(w), BB_OK) << bb_writer_message(w);
}

// ---------------------------------------------------------------------------
// What is written.

TEST(Writer, WritesTheLayoutByteForByte) {
    // A small collection, against the test writer's bytes for the same
    // chunks: index first, chunks in call order, pad bytes, file order.
    WriterPtr w;
    const Bytes png = bbt::png(4, 4);
    const Bytes z = story();
    ASSERT_EQ(bb_writer_add_resource(w, BB_ID_Pict, 5, BB_ID_PNG, png.data(), static_cast<uint32_t>(png.size())), BB_OK);
    ASSERT_EQ(bb_writer_add_resource(w, BB_ID_Data, 9, BB_ID_TEXT, "abc", 3), BB_OK);
    ASSERT_EQ(bb_writer_set_author(w, "Me"), BB_OK);
    ASSERT_EQ(bb_writer_add_resource(w, BB_ID_Exec, 0, BB_ID_ZCOD, z.data(), 512), BB_OK);
    ASSERT_EQ(bb_writer_set_release(w, 3), BB_OK);
    Bytes got;
    ASSERT_EQ(write_out(w, &got), BB_OK);

    bbt::Blorb b;
    // chunk() returns the number by which the index refers to that chunk.
    const int p = b.chunk("PNG ", png), t = b.chunk("TEXT", bbt::text("abc"));
    b.chunk("AUTH", bbt::text("Me"));
    const int e = b.chunk("ZCOD", z);
    b.chunk("RelN", bbt::reln(3));
    // The index entries follow the order in which the resources were added, not their usage or
    // number: Pict 5, Data 9, then Exec 0. The author and release chunks have no entry.
    b.index({{"Pict", 5, p}, {"Data", 9, t}, {"Exec", 0, e}});
    EXPECT_EQ(got, b.build());
    EXPECT_EQ(check_errors(got), "");

    // The same calls give the same bytes, and so does writing again.
    Bytes again;
    // Writing does not use the writer up: a second write has to start from the same state and not
    // append to, or depend on, the first.
    ASSERT_EQ(write_out(w, &again), BB_OK);
    EXPECT_EQ(again, got);
}

TEST(Writer, EveryChunkReadsBackAndChecksClean) {
    bbt::TempDir dir;
    const Bytes jpeg = bbt::jpeg(30, 40);
    // Declared before the writer and so destroyed after it. The JPEG's bytes are read from this
    // stream during the write, so it has to stay open until then.
    Mem stream(jpeg);
    WriterPtr w;
    fill_everything(w, stream.fp, jpeg);
    Bytes got;
    ASSERT_EQ(write_out(w, &got), BB_OK) << bb_writer_message(w);
    EXPECT_EQ(check_errors(got), "");
    const std::string r = records(got);
    EXPECT_NE(r.find("Pict 1: PNG "), std::string::npos) << r;
    // Compares all bytes of the picture that came from the stream, where the lines around it
    // mostly look at labels and hints.
    EXPECT_NE(r.find("Pict 2: JPEG " + std::to_string(jpeg.size()) + " " + hex(jpeg.data(), jpeg.size())),
              std::string::npos);
    EXPECT_NE(r.find(" scale 1/2 1/4 0/0\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Snd  3: FORM"), std::string::npos);
    EXPECT_NE(r.find(" repeat 0\n"), std::string::npos);
    EXPECT_NE(r.find(" repeat 1\n"), std::string::npos);
    EXPECT_NE(r.find("release 7\n"), std::string::npos);
    EXPECT_NE(r.find("header 7 313233343536 48879\n"), std::string::npos) << r;
    EXPECT_NE(r.find("window 640x480 320x240 0x0\n"), std::string::npos);
    EXPECT_NE(r.find("palette 0 2 1,2,3 250,251,252\n"), std::string::npos);
    EXPECT_NE(r.find("cover 1\n"), std::string::npos);
    EXPECT_NE(r.find("description Pict 1 A lamp, lit\n"), std::string::npos);
    EXPECT_NE(r.find("description Snd  4 Rain on a roof \xE2\x98\x94\n"), std::string::npos);
    EXPECT_NE(r.find("name Lamps \xC3\xA9\xF0\x9F\x92\xA1\n"), std::string::npos) << r;
    EXPECT_NE(r.find("metadata"), std::string::npos);
    EXPECT_NE(r.find("ifid 0A1B2C3D-1111-2222-3333-444455556666\n"), std::string::npos);
    // AUTH is no resource, so it appears in the dump of the remaining chunks as hex; 9 is the
    // length of "A. Writer" without its terminating zero.
    EXPECT_NE(r.find("chunk AUTH " + hex(reinterpret_cast<const unsigned char *>("A. Writer"), 9)), std::string::npos);
    // Two 4-byte big-endian picture numbers, 1 and 3.
    EXPECT_NE(r.find("chunk APal 0000000100000003\n"), std::string::npos);
    EXPECT_NE(r.find("chunk XTRA 78797a\n"), std::string::npos);
    // Two annotations, in call order.
    EXPECT_NE(r.find("chunk ANNO 6669727374\nchunk ANNO 7365636f6e64\n"), std::string::npos);

    // A writer made from that map writes the same bytes.
    Mem again(got);
    bb_map_record *map = nullptr;
    ASSERT_EQ(bb_create_map(again.fp, &map), BB_OK);
    bb_writer *from = nullptr;
    ASSERT_EQ(bb_writer_create_from_map(map, &from), BB_OK);
    WriterPtr hold(from);
    // Starts at -1 so that a call which leaves the count untouched is not taken for "no mends".
    int32_t mends = -1;
    ASSERT_EQ(bb_writer_get_mends(from, nullptr, &mends), BB_OK);
    EXPECT_EQ(mends, 0);
    Bytes rewritten;
    ASSERT_EQ(write_out(from, &rewritten), BB_OK) << bb_writer_message(from);
    EXPECT_EQ(rewritten, got);
    bb_destroy_map(map);
}

TEST(Writer, TypedCallsReplaceTheirChunkWhereItStands) {
    WriterPtr w;
    ASSERT_EQ(bb_writer_set_author(w, "First"), BB_OK);
    ASSERT_EQ(bb_writer_set_release(w, 1), BB_OK);
    ASSERT_EQ(bb_writer_add_chunk(w, BB_ID_AUTH, "Raw", 3), BB_OK);  // replaces "First"
    // The depth is set here and again after the second release, so the calls for the two chunks
    // interleave. The expected file still has AUTH, RelN, Plte, the order in which each chunk
    // first came up, with the last value given for each.
    ASSERT_EQ(bb_writer_set_palette_depth(w, 16), BB_OK);
    ASSERT_EQ(bb_writer_set_release(w, 2), BB_OK);
    ASSERT_EQ(bb_writer_set_palette_depth(w, 32), BB_OK);
    Bytes got;
    ASSERT_EQ(write_out(w, &got), BB_OK);
    bbt::Blorb b;
    b.chunk("AUTH", bbt::text("Raw"));
    b.chunk("RelN", bbt::reln(2));
    b.chunk("Plte", Bytes{32});
    // An index without entries is still written: 8 bytes of chunk header and a 4-byte count of 0.
    b.index({});
    EXPECT_EQ(got, b.build());

    // A removal that finds nothing is reported instead of passing silently, and its message names
    // the chunk type.
    EXPECT_EQ(bb_writer_remove_chunks(w, BB_ID_Plte), BB_OK);
    EXPECT_EQ(bb_writer_remove_chunks(w, BB_ID_Plte), BB_E_NOTFOUND);
    EXPECT_STREQ(bb_writer_message(w), "Plte: the writer holds no such chunk");
    EXPECT_EQ(bb_writer_remove_resource(w, BB_ID_Pict, 1), BB_E_NOTFOUND);
}

TEST(Writer, StoryHeaderFromAStoryWithoutIncludingIt) {
    const Bytes g = bbt::glulx(0x00030103, 0x1000, 0xCAFEF00D, true, 4, "250101", 256);
    const Bytes z = story();
    // The lengths sit on both sides of each limit. A Z-code story needs its first 64 bytes and
    // gives a 13-byte header; a Glulx story needs its first 128 bytes, which become the header
    // unchanged.
    struct Case {
        const Bytes *story;
        uint32_t length;
        bb_error_code want;
        size_t header_length;
    } cases[] = {{&z, 512, BB_OK, 13}, {&z, 64, BB_OK, 13}, {&z, 63, BB_E_FORMAT, 0},
                 {&g, 256, BB_OK, 128}, {&g, 127, BB_E_FORMAT, 0}};
    for (const Case &c : cases) {
        WriterPtr w;
        EXPECT_EQ(bb_writer_set_story_header_from_story(w, c.story->data(), c.length), c.want);
        if (c.want != BB_OK) continue;
        Bytes got;
        ASSERT_EQ(write_out(w, &got), BB_OK);
        // 12 bytes of FORM header, 12 of empty index, 8 of chunk header, then the content and a
        // pad byte if it is odd: 46 bytes for Z-code and 160 for Glulx. The exact size also shows
        // that the story itself was not included.
        ASSERT_EQ(got.size(), 12 + 12 + 8 + c.header_length + (c.header_length & 1));
        const Bytes want = c.header_length == 13 ? bbt::ifhd(7, "123456", 0xBEEF) : Bytes(g.begin(), g.begin() + 128);
        // The content starts at byte 32, which is 12 + 12 + 8.
        EXPECT_EQ(Bytes(got.begin() + 32, got.begin() + 32 + static_cast<long>(c.header_length)), want);
        EXPECT_EQ(check_errors(got), "");
    }
}

// ---------------------------------------------------------------------------
// What the check before writing refuses.

TEST(Writer, RefusesWhatBreaksTheRulesAndWritesNothing) {
    const Bytes png = bbt::png(8, 8), z = story();
    // The result is dropped on purpose of the cases below: these additions are accepted one by
    // one, and the problem is found when the collection is checked as a whole.
    const auto add = [](bb_writer *w, uint32_t usage, int32_t n, uint32_t type, const Bytes &b) {
        return bb_writer_add_resource(w, usage, n, type, b.data(), static_cast<uint32_t>(b.size()));
    };
    struct Case {
        const char *what;
        // Fills an empty writer so that the check has the expected problem to report first.
        // Further problems may follow it, which is why the loop asks for at least one and compares
        // the first.
        std::function<void(bb_writer *)> fill;
        const char *message;  // the first problem
    };
    const std::vector<Case> cases = {
        {"twice", [&](bb_writer *w) { add(w, BB_ID_Pict, 3, BB_ID_PNG, png); add(w, BB_ID_Pict, 3, BB_ID_PNG, png); },
         "Pict 3: given twice: one usage and number name one resource"},
        {"exec numbered 1", [&](bb_writer *w) { add(w, BB_ID_Exec, 1, BB_ID_ZCOD, z); },
         "Exec 1: an executable must be numbered 0"},
        {"wrong usage", [&](bb_writer *w) { add(w, BB_ID_Snd, 2, BB_ID_PNG, png); },
         "Snd  2: a 'PNG ' chunk cannot hold a 'Snd ' resource"},
        {"optional as resource", [&](bb_writer *w) { add(w, BB_ID('X', 'X', 'X', 'X'), 2, BB_ID_Fspc, Bytes(4, 0)); },
         "XXXX 2: a 'Fspc' chunk is no resource"},
        {"no signature", [&](bb_writer *w) { add(w, BB_ID_Pict, 1, BB_ID_PNG, bbt::text("not a picture")); },
         "Pict 1: the bytes do not start as a 'PNG ' chunk's content must"},
        {"jpeg as png", [&](bb_writer *w) { add(w, BB_ID_Pict, 1, BB_ID_PNG, bbt::jpeg(2, 2)); },
         "Pict 1: the bytes do not start as a 'PNG ' chunk's content must"},
        {"rect size", [&](bb_writer *w) { add(w, BB_ID_Pict, 1, BB_ID_Rect, Bytes(6, 0)); },
         "Pict 1: a 'Rect' is 8 bytes (width and height), not 6"},
        {"form length", [&](bb_writer *w) { add(w, BB_ID_Snd, 1, BB_ID_FORM, bbt::cat({bbt::text("FORM"), bbt::be32(9), bbt::text("AIFF")})); },
         "Snd  1: the bytes are no nested FORM whose length gives its 12 bytes"},
        {"song sample", [&](bb_writer *w) { add(w, BB_ID_Snd, 5, BB_ID_SONG, song(9)); },
         "Snd  5: song sample 1 is sound 9, which the collection does not hold"},
        {"scaling without window", [&](bb_writer *w) {
             // The picture is present, so the missing window is what gets reported. The scaling
             // call itself can succeed without a window, since that may still be set later.
             add(w, BB_ID_Pict, 1, BB_ID_PNG, png);
             const bb_picture_hint h{1, 1, 0, 0, 0, 0};
             bb_writer_set_picture_scaling(w, 1, &h);
         }, "Reso: picture scaling needs the window sizes, and none were given"},
        {"scaling a missing picture", [&](bb_writer *w) {
             const bb_resolution_info win{10, 10, 0, 0, 0, 0};
             bb_writer_set_window(w, &win);
             const bb_picture_hint h{1, 1, 0, 0, 0, 0};
             bb_writer_set_picture_scaling(w, 4, &h);
         }, "Pict 4: scaling is given for a picture the collection does not hold"},
        {"scaling twice", [&](bb_writer *w) {
             add(w, BB_ID_Pict, 1, BB_ID_PNG, png);
             // Two whole entries for picture 1, the second with ratio 1/2. The raw chunk gets past
             // the call because its size is right; the repeated number is seen when the collection
             // is checked.
             const Bytes reso = bbt::reso({10, 10, 0, 0, 0, 0}, {{1, 1, 1, 0, 0, 0, 0}, {1, 2, 1, 0, 0, 0, 0}});
             bb_writer_add_chunk(w, BB_ID_Reso, reso.data(), static_cast<uint32_t>(reso.size()));
         }, "Pict 1: scaling is given twice"},
        {"repeat a missing sound", [&](bb_writer *w) { bb_writer_set_sound_repeat(w, 3, 1); },
         "Snd  3: a repeat count is given for a sound the collection does not hold"},
        {"cover missing", [&](bb_writer *w) { bb_writer_set_cover(w, 1); },
         "Fspc: the cover is picture 1, which the collection does not hold"},
        {"cover a rect", [&](bb_writer *w) { add(w, BB_ID_Pict, 1, BB_ID_Rect, bbt::rect(1, 1)); bb_writer_set_cover(w, 1); },
         "Fspc: the cover is picture 1, a 'Rect' placeholder with no image"},
        {"raw palette", [&](bb_writer *w) { bb_writer_add_chunk(w, BB_ID_Plte, "ab", 2); },
         "Plte: 2 bytes are neither a colour depth nor 1 to 256 colours"},
        {"raw depth", [&](bb_writer *w) { bb_writer_add_chunk(w, BB_ID_Plte, "\x08", 1); },
         "Plte: a colour depth must be 16 or 32, not 8"},
        {"raw release", [&](bb_writer *w) { bb_writer_add_chunk(w, BB_ID_RelN, "\x01", 1); },
         "RelN: a release number is 2 bytes, not 1"},
        {"raw metadata", [&](bb_writer *w) { bb_writer_add_chunk(w, BB_ID_IFmd, "<a>", 3); },
         "IFmd: the record is not well-formed XML, or no <ifindex> holding a <story>"},
        {"metadata of another format", [&](bb_writer *w) {
             // The executable is Glulx while kMetadata says zcode. Both are acceptable alone and
             // conflict only together.
             add(w, BB_ID_Exec, 0, BB_ID_GLUL, bbt::glulx(0x00030103, 0x1000, 1, false));
             bb_writer_set_metadata(w, kMetadata, sizeof kMetadata - 1);
         }, "IFmd: the record says zcode, but the executable is a 'GLUL' chunk"},
        {"header from no executable", [&](bb_writer *w) { bb_writer_set_story_header_from_exec(w); },
         "IFhd: a story header is made from a Z-code or Glulx executable, and the collection holds none"},
        {"header of another story", [&](bb_writer *w) {
             add(w, BB_ID_Exec, 0, BB_ID_ZCOD, z);
             // Serial and checksum equal those of story(), and the release is 8 instead of 7, so a
             // single differing field has to be enough.
             const bb_zheader_info h{8, {'1', '2', '3', '4', '5', '6'}, 0xBEEF};
             bb_writer_set_story_header(w, &h);
         }, "IFhd: the release, serial and checksum differ from the Z-code executable's"},
        {"raw cover twice", [&](bb_writer *w) {
             // An APal is a list of 4-byte picture numbers, so its size must be a multiple of 4,
             // and 3 bytes cannot be split that way.
             add(w, BB_ID_Pict, 1, BB_ID_PNG, png);
             bb_writer_add_chunk(w, BB_ID_APal, "\0\0\0", 3);
         }, "APal: 3 bytes are not 4 for each picture number"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriterPtr w;
        c.fill(w);
        const bb_writer_problem *list = nullptr;
        int32_t count = 0;
        EXPECT_EQ(bb_writer_validate(w, &list, &count), BB_E_FORMAT);
        // An ASSERT, because the next line reads list[0].
        ASSERT_GE(count, 1);
        EXPECT_STREQ(list[0].message, c.message);
        EXPECT_STREQ(bb_writer_message(w), c.message);
        // Validating and writing must agree. The empty sink shows that the check is finished
        // before the first byte goes out, so a refused collection leaves no partial file behind.
        Sink sink;
        EXPECT_EQ(bb_writer_write(w, sink.fp), BB_E_FORMAT);
        EXPECT_TRUE(sink.data.empty());
    }
}

TEST(Writer, ListsEveryProblemNamedByItsItem) {
    WriterPtr w;
    const Bytes png = bbt::png(8, 8);
    // Three faults at once: bytes without a PNG signature, a second resource with the same usage
    // and number, and a cover naming picture 7, which does not exist yet.
    bb_writer_add_resource(w, BB_ID_Pict, 1, BB_ID_PNG, "xx", 2);
    bb_writer_add_resource(w, BB_ID_Pict, 1, BB_ID_PNG, png.data(), static_cast<uint32_t>(png.size()));
    bb_writer_set_cover(w, 7);
    const bb_writer_problem *list = nullptr;
    int32_t count = 0;
    ASSERT_EQ(bb_writer_validate(w, &list, &count), BB_E_FORMAT);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(list[0].has_resource, 1);
    EXPECT_EQ(list[0].usage, BB_ID_Pict);
    EXPECT_EQ(list[0].number, 1);
    EXPECT_STREQ(list[0].message, "Pict 1: given twice: one usage and number name one resource");
    EXPECT_STREQ(list[1].message, "Pict 1: the bytes do not start as a 'PNG ' chunk's content must");
    // A problem of a hint chunk has no usage and number; it is identified by its chunk type. The
    // two before it belong to a resource and set has_resource to 1.
    EXPECT_EQ(list[2].has_resource, 0);
    EXPECT_EQ(list[2].chunk_type, BB_ID_Fspc);
    // Mended, the same writer validates.
    ASSERT_EQ(bb_writer_remove_resource(w, BB_ID_Pict, 1), BB_OK);
    // A single removal above took out both resources called Pict 1, or the duplicate would still
    // be reported. Adding picture 7 then satisfies the cover that was set earlier and has stayed
    // in the writer.
    ASSERT_EQ(bb_writer_add_resource(w, BB_ID_Pict, 7, BB_ID_PNG, png.data(), static_cast<uint32_t>(png.size())), BB_OK);
    EXPECT_EQ(bb_writer_validate(w, &list, &count), BB_OK);
    // A successful check also clears the earlier results: the count goes back to 0 and the message
    // to an empty text.
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(bb_writer_message(w), "");
}

TEST(Writer, CallsRefuseValuesTheFormatCannotHold) {
    // A standard width of 0; a standard width of 100 below the minimum of 200; and 100 above the
    // maximum of 50. The zeros in the limits set no bound.
    const bb_resolution_info zero{0, 10, 0, 0, 0, 0}, outside{100, 100, 200, 0, 0, 0}, above{100, 100, 0, 0, 50, 0};
    // The minimum ratio is 0/2. A ratio is either 0/0, meaning no limit, or has two non-zero
    // halves.
    const bb_picture_hint half{1, 1, 0, 2, 0, 0};
    // A single colour, although one case passes a count of 257: the count has to be refused before
    // the array is read.
    const bb_color c{0, 0, 0};
    struct Case {
        std::function<bb_error_code(bb_writer *)> call;
        const char *message;
    };
    // Unlike the rules above, these can be judged from one call's arguments alone, so the call
    // itself returns the error and no validation is needed to see it.
    const std::vector<Case> cases = {
        {[&](bb_writer *w) { return bb_writer_set_window(w, &zero); },
         "Reso: the standard window is 0x10, and both sides must be non-zero"},
        {[&](bb_writer *w) { return bb_writer_set_window(w, &outside); },
         "Reso: the standard window 100x100 lies outside its limits 200x0 to 0x0"},
        {[&](bb_writer *w) { return bb_writer_set_window(w, &above); },
         "Reso: the standard window 100x100 lies outside its limits 0x0 to 50x0"},
        {[&](bb_writer *w) { return bb_writer_set_picture_scaling(w, 2, &half); },
         "Pict 2: a scaling ratio has one half 0 (0/0 is no limit; n/0 and 0/n mean nothing)"},
        {[&](bb_writer *w) { return bb_writer_set_palette_depth(w, 24); }, "Plte: a colour depth must be 16 or 32, not 24"},
        {[&](bb_writer *w) { return bb_writer_set_palette_colors(w, &c, 0); }, "Plte: a palette holds 1 to 256 colours, not 0"},
        {[&](bb_writer *w) { return bb_writer_set_palette_colors(w, &c, 257); }, "Plte: a palette holds 1 to 256 colours, not 257"},
        {[&](bb_writer *w) { return bb_writer_set_author(w, "tab\there"); },
         "AUTH: the text holds a character outside printable ASCII (0x20 to 0x7E)"},
        {[&](bb_writer *w) { return bb_writer_set_copyright(w, "\xC2\xA9 2026"); },
         "(c) : the text holds a character outside printable ASCII (0x20 to 0x7E)"},
        {[&](bb_writer *w) { return bb_writer_set_story_name(w, "bad \xC3"); }, "SNam: the story name is not well-formed UTF-8"},
        {[&](bb_writer *w) { return bb_writer_set_description(w, BB_ID_Pict, 1, "\xED\xA0\x80"); },
         "Pict 1: the description is not well-formed UTF-8"},
        {[&](bb_writer *w) { return bb_writer_set_metadata(w, "<ifindex/>", 10); },
         "IFmd: the record is not well-formed XML, or no <ifindex> holding a <story>"},
        {[&](bb_writer *w) { return bb_writer_set_adaptive_palette(w, nullptr, -1); }, "APal: -1 pictures cannot be listed"},
        {[&](bb_writer *w) { return bb_writer_add_chunk(w, BB_ID_RIdx, "", 0); },
         "RIdx: the writer makes the resource index itself"},
        {[&](bb_writer *w) { return bb_writer_add_chunk(w, BB_ID_Reso, "abc", 3); },
         "Reso: the 3 bytes do not hold whole entries"},
        {[&](bb_writer *w) { return bb_writer_add_resource(w, BB_ID_Snd, 1, BB_ID_FORM, "FORM", 4); },
         "Snd  1: a nested FORM of 4 bytes cannot hold its own 8-byte header"},
    };
    for (const Case &k : cases) {
        WriterPtr w;
        EXPECT_EQ(k.call(w), BB_E_FORMAT) << k.message;
        EXPECT_STREQ(bb_writer_message(w), k.message);
        // Nothing was added.
        Bytes got;
        ASSERT_EQ(write_out(w, &got), BB_OK);
        // 12 bytes of FORM header and 12 of empty index, the size of a file written from a writer
        // that holds nothing.
        EXPECT_EQ(got.size(), 24u);
    }
    // A null writer is an error for a call that edits it, while destroying null succeeds, as
    // WriterPtr and FromMap rely on when creation failed.
    EXPECT_EQ(bb_writer_set_release(nullptr, 1), BB_E_BADMAP);
    EXPECT_EQ(bb_writer_destroy(nullptr), BB_OK);
}

TEST(Writer, RefusesACollectionPastFourGiB) {
    // Two ranges of 3 GiB of a sparse stream, never read whole: the check
    // reads their first bytes only.
    const uint64_t size = UINT64_C(3) << 30;
    // The stream holds 3 GiB, which still fits the 32-bit length parameter. The text at offset 0
    // is its only given content.
    bbt::SparseStream s(size, {{0, bbt::text("some text")}});
    WriterPtr w;
    ASSERT_EQ(bb_writer_add_resource_from_file(w, BB_ID_Data, 1, BB_ID_BINA, s.fp, 0, static_cast<uint32_t>(size)), BB_OK);
    ASSERT_EQ(bb_writer_add_resource_from_file(w, BB_ID_Data, 2, BB_ID_BINA, s.fp, 0, static_cast<uint32_t>(size)), BB_OK);
    // The same length from offset 1 ends one byte past the stream, which gives the first of the
    // two problems. The call accepts it; the stream's size is looked at during validation.
    ASSERT_EQ(bb_writer_add_resource_from_file(w, BB_ID_Data, 3, BB_ID_BINA, s.fp, 1, static_cast<uint32_t>(size)), BB_OK);
    const bb_writer_problem *list = nullptr;
    int32_t count = 0;
    ASSERT_EQ(bb_writer_validate(w, &list, &count), BB_E_FORMAT);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(list[0].message, "Data 3: the stream does not hold the 3221225472 bytes at offset 1");
    // Three times 3221225472 is 9663676416. The other 84 bytes are the FORM header (12), the index
    // (8 + 4 + 3 entries of 12 = 48) and three chunk headers of 8. The range that does not fit its
    // stream is counted too.
    EXPECT_STREQ(list[1].message, "the collection: 9663676500 bytes are past the 4 GiB (2^32 - 1 bytes) a collection can hold");
    // Less than 1 MiB was served for ranges of 9 GiB in total, so the check did not read the
    // content through.
    EXPECT_LT(s.served, 1u << 20);
}

TEST(Writer, CopiesAStreamRangeOnceWhileWriting) {
    // 64 MiB of a sparse stream: read once while written, besides the
    // check's look at its first bytes; the output gets every byte.
    const uint32_t size = 64u << 20;
    // The range starts at 100 and ends with the stream. "PK" are its first bytes and "end" its
    // last three, since 100 + size - 3 is size + 97.
    bbt::SparseStream s(size + 100, {{100, bbt::text("PK")}, {size + 97, bbt::text("end")}});
    WriterPtr w;
    ASSERT_EQ(bb_writer_add_resource_from_file(w, BB_ID_Data, 1, BB_ID_BINA, s.fp, 100, size), BB_OK);
    // Keeps a total and the last bytes instead of the 64 MiB of output.
    struct Counter {
        uint64_t bytes = 0;
        std::string last;
    } counter;
    cookie_io_functions_t io{};
    io.write = [](void *cookie, const char *buf, size_t n) -> ssize_t {
        Counter *c = static_cast<Counter *>(cookie);
        c->bytes += n;
        // Appends the new bytes and keeps the last 16 of the result. With 16 held and 4096
        // arriving, the text starts again at 4096 + 16 - 16 = 4096. While there are 16 or fewer in
        // total, it starts at 0 and nothing is cut.
        c->last = (c->last + std::string(buf, n)).substr(c->last.size() + n > 16 ? c->last.size() + n - 16 : 0);
        return static_cast<ssize_t>(n);
    };
    FILE *out = fopencookie(&counter, "wb", io);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(bb_writer_write(w, out), BB_OK);
    // This stream is buffered, unlike Sink's. Closing it passes on whatever is still held back, so
    // the counter is complete only after this line.
    fclose(out);
    // FORM header 12, index chunk header 8, its count and one entry 4 + 12 = 16, the resource's
    // chunk header 8, then the content. The size is even, so there is no pad byte.
    EXPECT_EQ(counter.bytes, 12 + 8 + 16 + 8 + uint64_t{size});
    EXPECT_EQ(counter.last.substr(counter.last.size() - 3), "end");
    // The bound leaves 1 MiB for the check's look at the start. A second pass over the range would
    // serve about 128 MiB and fail here.
    EXPECT_LT(s.served, uint64_t{size} + (1u << 20));
}

TEST(Writer, AStreamThatFailsWhileWritingIsNamed) {
    const Bytes jpeg = bbt::jpeg(30, 40);
    bbt::FaultStream s(jpeg);
    WriterPtr w;
    ASSERT_EQ(bb_writer_add_resource_from_file(w, BB_ID_Pict, 2, BB_ID_JPEG, s.fp, 0,
                                               static_cast<uint32_t>(jpeg.size())), BB_OK);
    ASSERT_EQ(bb_writer_validate(w, nullptr, nullptr), BB_OK);
    // The check reads the head again first; fail the copy's last byte.
    const long reads_before = s.reads;
    Bytes got;
    ASSERT_EQ(write_out(w, &got), BB_OK);
    // A clean write measures how many reads one write takes, so the test need not know how the
    // copy is divided. If the count went from 10 to 14, a write takes 4 reads, and the last read
    // of the next write is number 18.
    const long per_write = s.reads - reads_before;
    s.fail_read_at = s.reads + per_write;
    EXPECT_EQ(write_out(w, &got), BB_E_READ);
    EXPECT_STREQ(bb_writer_message(w), "Pict 2: its stream could not be read");
    // Read failures are switched off before the seek failure is armed, so the next error can only
    // come from the seek. Validation alone meets it, because it has to position the stream too.
    s.fail_read_at = 0;
    s.fail_seek_at = s.seeks + 1;
    EXPECT_EQ(bb_writer_validate(w, nullptr, nullptr), BB_E_READ);
    EXPECT_STREQ(bb_writer_message(w), "Pict 2: its stream could not be read");
    // A hint chunk is read when added, and only what the stream holds.
    s.fail_seek_at = 0;
    // The whole length counted from offset 10 runs 10 bytes past the end. The call itself fails
    // here, unlike a resource range, whose size is judged at validation.
    EXPECT_EQ(bb_writer_add_chunk_from_file(w, BB_ID_RDes, s.fp, 10, static_cast<uint32_t>(jpeg.size())), BB_E_READ);
    EXPECT_EQ(bb_writer_message(w), "RDes: the stream does not hold its " + std::to_string(jpeg.size()) +
                                        " bytes at offset 10");
}

// ---------------------------------------------------------------------------
// A writer made from a map.

struct FromMap {
    // Must stay the first member: members are destroyed in reverse order, and the stream has to
    // outlast the map that reads from it. Since Mem cannot be copied, neither can this type, so
    // writer and map have one owner.
    Mem mem;
    bb_map_record *map = nullptr;
    bb_writer *w = nullptr;
    // A constructor cannot use ASSERT, which returns from the function. Failures are recorded
    // here, w stays null when the map was not made, and the tests check m.w before they use it.
    explicit FromMap(const Bytes &b) : mem(b) {
        EXPECT_EQ(bb_create_map(mem.fp, &map), BB_OK);
        if (map) {
            EXPECT_EQ(bb_writer_create_from_map(map, &w), BB_OK);
        }
    }
    // The writer goes before the map it was made from, and the stream closes last, with the member
    // mem.
    ~FromMap() {
        bb_writer_destroy(w);
        if (map) bb_destroy_map(map);
    }
    // Copies the list into texts of the form "kind message", such as "4 Data 1: a second entry
    // ...". The first character is thus the kind, which the mend test compares.
    std::vector<std::string> mends() const {
        const bb_writer_mend *list = nullptr;
        int32_t count = 0;
        bb_writer_get_mends(w, &list, &count);
        std::vector<std::string> out;
        for (int32_t i = 0; i < count; i++) out.push_back(std::to_string(list[i].kind) + " " + list[i].message);
        return out;
    }
};

TEST(WriterFromMap, EditsKeepEverythingElse) {
    const Bytes png = bbt::png(120, 120), jpeg = bbt::jpeg(200, 200);
    bbt::Blorb b;
    const int e = b.chunk("ZCOD", story());
    const int p1 = b.chunk("PNG ", png), p2 = b.chunk("PNG ", png);
    b.chunk("Fspc", bbt::be32(1));
    // Picture 1 has limits 1/2 and 2/1, picture 2 has none. Removing picture 1 must take out its
    // entry and leave the window sizes and the other entry as they were.
    b.chunk("Reso", bbt::reso({600, 400, 0, 0, 0, 0}, {{1, 1, 1, 1, 2, 2, 1}, {2, 1, 1, 0, 0, 0, 0}}));
    b.chunk("RDes", bbt::rdes({{"Pict", 1, "one"}, {"Pict", 2, "two"}}));
    b.chunk("ANNO", bbt::text("kept"));
    b.index({{"Exec", 0, e}, {"Pict", 1, p1}, {"Pict", 2, p2}});
    FromMap m(b.build());
    ASSERT_NE(m.w, nullptr);
    // Drop picture 1 (its cover, scaling and description go with it), add
    // a JPEG cover as picture 3, describe it: what is new follows what was
    // there.
    ASSERT_EQ(bb_writer_remove_resource(m.w, BB_ID_Pict, 1), BB_OK);
    ASSERT_EQ(bb_writer_add_resource(m.w, BB_ID_Pict, 3, BB_ID_JPEG, jpeg.data(), static_cast<uint32_t>(jpeg.size())), BB_OK);
    // The old cover chunk went with picture 1, so this makes a new one. It stands at the end,
    // after the new JPEG, and not where the old one stood.
    ASSERT_EQ(bb_writer_set_cover(m.w, 3), BB_OK);
    ASSERT_EQ(bb_writer_set_description(m.w, BB_ID_Pict, 3, "three"), BB_OK);
    // Picture 2 already has a description, so the new text takes its place in the list. Picture
    // 3's text was set earlier but is new, and so comes after it.
    ASSERT_EQ(bb_writer_set_description(m.w, BB_ID_Pict, 2, "deux"), BB_OK);
    Bytes got;
    ASSERT_EQ(write_out(m.w, &got), BB_OK) << bb_writer_message(m.w);
    EXPECT_EQ(check_errors(got), "");

    bbt::Blorb want;
    const int we = want.chunk("ZCOD", story());
    const int wp2 = want.chunk("PNG ", png);
    want.chunk("Reso", bbt::reso({600, 400, 0, 0, 0, 0}, {{2, 1, 1, 0, 0, 0, 0}}));
    want.chunk("RDes", bbt::rdes({{"Pict", 2, "deux"}, {"Pict", 3, "three"}}));
    want.chunk("ANNO", bbt::text("kept"));
    const int wp3 = want.chunk("JPEG", jpeg);
    want.chunk("Fspc", bbt::be32(3));
    want.index({{"Exec", 0, we}, {"Pict", 2, wp2}, {"Pict", 3, wp3}});
    // Compared as text first, so that a difference can be read in the failure output; the next
    // line then requires equal bytes, layout included.
    EXPECT_EQ(records(got), records(want.build()));
    EXPECT_EQ(got, want.build());
}

TEST(WriterFromMap, HintsOfTwoResourcesInOneChunkAreRefused) {
    // Two pictures share a chunk; a reader ties scaling to the chunk, so
    // only one of them may be scaled.
    bbt::Blorb b;
    const int p = b.chunk("PNG ", bbt::png(8, 8));
    b.chunk("Reso", bbt::reso({10, 10, 0, 0, 0, 0}, {{1, 1, 1, 0, 0, 0, 0}}));
    b.index({{"Pict", 1, p}, {"Pict", 2, p}});
    FromMap m(b.build());
    ASSERT_NE(m.w, nullptr);
    Bytes got;
    // Sharing a chunk is allowed in itself. With picture 1 alone scaled, the file is written back
    // byte for byte, both entries naming the same chunk.
    ASSERT_EQ(write_out(m.w, &got), BB_OK) << bb_writer_message(m.w);
    EXPECT_EQ(got, b.build());
    const bb_picture_hint h{2, 1, 0, 0, 0, 0};
    // The call accepts the hint, because its values are fine. The conflict with picture 1 shows
    // when the collection is checked before the write.
    ASSERT_EQ(bb_writer_set_picture_scaling(m.w, 2, &h), BB_OK);
    EXPECT_EQ(write_out(m.w, &got), BB_E_FORMAT);
    EXPECT_STREQ(bb_writer_message(m.w), "Pict 2: shares its chunk with picture 1, and both are scaled");
}

TEST(WriterFromMap, MendsWhatBreaksTheRulesAndSaysSo) {
    const Bytes png = bbt::png(8, 8);
    struct Case {
        const char *what;
        std::function<Bytes()> make;
        std::vector<std::string> mends;
    };
    const std::vector<Case> cases = {
        {"pad byte", [&] {
             bbt::Blorb b;
             // Three bytes, so a pad byte follows. The chunk starts at 36: 12 bytes of FORM
             // header, then an index of 8 + 4 + 12.
             const int t = b.chunk("TEXT", bbt::text("odd"));
             b.index({{"Data", 1, t}});
             b.pad_value = 0x41;
             return b.build();
         }, {"1 'TEXT' at 36: the pad byte was 0x41; written as 0"}},
        {"form length and trailing bytes", [&] {
             bbt::Blorb b;
             // Two bytes need no pad. The FORM ends at 36 + 8 + 2 = 46, and the 5 trailing bytes
             // make the file 51 long.
             const int t = b.chunk("TEXT", bbt::text("ab"));
             b.index({{"Data", 1, t}});
             b.trailing = Bytes(5, 0xEE);
             return b.build();
         }, {"2 the FORM length gives 46 bytes, but the file holds 51: the written form holds its chunks exactly"}},
        {"duplicate entry", [&] {
             bbt::Blorb b;
             const int t1 = b.chunk("TEXT", bbt::text("ab")), t2 = b.chunk("TEXT", bbt::text("cd"));
             // The repeated entry points at t2, not t1. The first entry wins, and t2 stays in the
             // file because Data 2 names it as well.
             b.index({{"Data", 1, t1}, {"Data", 2, t2}, {"Data", 1, t2}});
             return b.build();
         }, {"4 Data 1: a second entry of the same usage and number; dropped"}},
        {"entry naming no resource", [&] {
             bbt::Blorb b;
             const int a = b.chunk("AUTH", bbt::text("Me"));
             b.index({{"Pict", 1, a}});
             return b.build();
         }, {"5 Pict 1: the entry names a 'AUTH' chunk, which holds no resource; dropped"}},
        {"unindexed chunk", [&] {
             bbt::Blorb b;
             const int t = b.chunk("TEXT", bbt::text("ab"));
             // Follows the TEXT chunk, which runs from 36 to 46, hence the offset in the message.
             // It is left out because a resource chunk without an entry has no usage or number to
             // be written under.
             b.chunk("PNG ", png);
             b.index({{"Data", 1, t}});
             return b.build();
         }, {"6 'PNG ' at 46: a resource chunk no entry names; left out"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes original = c.make();
        FromMap m(original);
        ASSERT_NE(m.w, nullptr);
        // The whole list is compared, so an extra mend fails the case as much as a missing one.
        EXPECT_EQ(m.mends(), c.mends);
        Bytes got;
        ASSERT_EQ(write_out(m.w, &got), BB_OK) << bb_writer_message(m.w);
        EXPECT_EQ(check_errors(got), "");
        // What a reader gets is what it got before, less what was dropped.
        if (c.mends[0][0] < '4') {
            // The first two cases correct bytes that carry no content. The kinds from 4 upwards
            // drop an entry or a chunk, so there the records differ by design and are not
            // compared.
            EXPECT_EQ(records(got), records(original));
        }
        // The mended file needs no mends.
        FromMap again(got);
        ASSERT_NE(again.w, nullptr);
        EXPECT_TRUE(again.mends().empty());
    }
}

// Every real collection: map, writer from the map, write, then the same
// records; byte for byte where no mend was needed; and no error of the
// check that the original does not have already.
TEST(WriterFromMap, RealCollectionsRoundTrip) {
    const std::string dir = BLORB_REALDATA_DIR;
    // The folder may be absent on a machine. The test then counts as skipped, not as passed.
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no real collections at " << dir;
    int seen = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".blb" && ext != ".zblorb" && ext != ".gblorb") continue;
        SCOPED_TRACE(entry.path().filename().string());
        seen++;
        const Bytes original = bbt::read_file(entry.path().string());
        FromMap m(original);
        ASSERT_NE(m.w, nullptr);
        Bytes got;
        ASSERT_EQ(write_out(m.w, &got), BB_OK) << bb_writer_message(m.w);
        EXPECT_EQ(records(got), records(original));
        // Compared with the original's own errors and not with "", since a real file may already
        // contain some that the writer carries over.
        EXPECT_EQ(check_errors(got), check_errors(original));
        if (m.mends().empty()) {
            // A plain truth test, because EXPECT_EQ would print both collections in the failure
            // message.
            EXPECT_TRUE(got == original);
        }
        for (const std::string &s : m.mends()) std::printf("  mend: %s\n", s.c_str());
    }
    // A folder that exists but holds no matching file fails here instead of passing without having
    // tested anything.
    EXPECT_GT(seen, 0);
}

// Every fixture of the seed corpus that maps: the writer either refuses it,
// naming why, or writes a file that maps again and in which the check finds
// no error but the metadata record's own.
TEST(WriterFromMap, EveryFixtureOfTheCorpus) {
    int written = 0, refused = 0;
    for (const auto &entry : std::filesystem::directory_iterator(BLORB_CORPUS_DIR)) {
        SCOPED_TRACE(entry.path().filename().string());
        const Bytes original = bbt::read_file(entry.path().string());
        Mem mem(original);
        bb_map_record *map = nullptr;
        // Fixtures that do not map are outside this test; they are passed over and counted in
        // neither total.
        if (bb_create_map(mem.fp, &map) != BB_OK) continue;
        bb_writer *w = nullptr;
        ASSERT_EQ(bb_writer_create_from_map(map, &w), BB_OK);
        Bytes got;
        const bb_error_code err = write_out(w, &got);
        if (err == BB_E_FORMAT) {
            refused++;
            // A refusal must come before the first byte and leave a message that gives the reason.
            EXPECT_TRUE(got.empty());
            EXPECT_NE(std::string(bb_writer_message(w)), "");
        } else {
            EXPECT_EQ(err, BB_OK) << bb_writer_message(w);
            written++;
            std::string errors = check_errors(got), others;
            std::istringstream lines(errors);
            // Drops the findings whose rule name starts with M. The rest are gathered so that a
            // failure prints them.
            for (std::string line; std::getline(lines, line);)
                if (line[0] != 'M') others += line + "\n";
            EXPECT_EQ(others, "");
            // Searching backwards from position 0 can match only at the very start, so this asks
            // whether the text begins with "no map", without being misled by the same words
            // further on.
            EXPECT_EQ(records(got).rfind("no map", 0), std::string::npos);
        }
        bb_writer_destroy(w);
        bb_destroy_map(map);
    }
    // The lower bounds make sure both branches ran; a changed corpus could otherwise leave one of
    // them untested.
    EXPECT_GT(written, 20);
    EXPECT_GT(refused, 0);
}

// ---------------------------------------------------------------------------
// Failures at every step.

Bytes small_collection() {
    // Small, yet it takes the writer through many of its steps: an executable, a picture with
    // scaling, description and cover, an odd-sized text with its pad byte, a repeat chunk without
    // entries, and metadata. It needs no mends, so the written bytes must equal these, which the
    // write failure test relies on.
    bbt::Blorb b;
    const int e = b.chunk("ZCOD", story());
    const int p = b.chunk("PNG ", bbt::png(4, 4));
    const int t = b.chunk("TEXT", bbt::text("odd"));
    b.chunk("Reso", bbt::reso({600, 400, 0, 0, 0, 0}, {{1, 1, 1, 1, 2, 2, 1}}));
    b.chunk("Loop", bbt::loop({}));
    b.chunk("RDes", bbt::rdes({{"Pict", 1, "one"}}));
    b.chunk("Fspc", bbt::be32(1));
    b.chunk("IFmd", bbt::text(kMetadata));
    b.index({{"Exec", 0, e}, {"Pict", 1, p}, {"Data", 2, t}});
    return b.build();
}

TEST(WriterFaults, AllocationSeekAndReadFailuresFromAMap) {
    const Bytes bytes = small_collection();
    Bytes clean;
    {
        // A run without faults gives the bytes to compare with. Its own scope releases the writer
        // and the map before the faults start.
        FromMap m(bytes);
        ASSERT_EQ(write_out(m.w, &clean), BB_OK) << bb_writer_message(m.w);
    }
    bbt::FaultLoopOptions options;
    options.read_head = 200;
    options.read_tail = 50;
    options.read_stride = 37;
    // The callback gets a map and returns the error code it ran into. It has to release its own
    // writer on each path, since it is called again for further faults.
    bbt::fault_loop(
        bytes,
        [&](bb_map_record *map) {
            bb_writer *w = nullptr;
            bb_error_code err = bb_writer_create_from_map(map, &w);
            if (err != BB_OK) {
                // A failed creation must leave the pointer null: there is nothing to destroy, and
                // this early return would lose a writer that was half made.
                EXPECT_EQ(w, nullptr);
                return err;
            }
            Bytes got;
            err = write_out(w, &got);
            if (err == BB_OK) {
                // With a fault planted, success is acceptable only if the output is unaffected. A
                // fault that was swallowed and changed the file would show here.
                EXPECT_EQ(got, clean);
            }
            bb_writer_destroy(w);
            return err;
        },
        options);
}

TEST(WriterFaults, AllocationFailuresInEveryCall) {
    const Bytes jpeg = bbt::jpeg(30, 40);
    Mem stream(jpeg);
    const std::vector<Step> script = everything(stream.fp, static_cast<uint32_t>(jpeg.size()));
    Bytes clean;
    {
        WriterPtr w;
        fill_everything(w, stream.fp, jpeg);
        ASSERT_EQ(write_out(w, &clean), BB_OK);
    }
    // The whole script and the write, with the k-th allocation failing: the
    // call that meets it fails with BB_E_NOMEM and changes nothing, so that
    // trying it again gives the same bytes in the end.
    bb_test_fail_alloc_at(0);
    // The count of live library blocks before the first round, taken with fault injection off.
    // After the loop it must be back at this value, or some failure path kept memory.
    const long start_blocks = bb_test_live_blocks();
    bool finished = false;
    int injected = 0;
    // Each round runs the same script with the failure one allocation later, until a round ends
    // before its failure is reached. The bound of 5000 stops the loop if that does not happen, and
    // the check on finished then fails.
    for (long k = 1; k < 5000 && !finished; k++) {
        bool fired = false;
        bb_writer *w = nullptr;
        bb_test_fail_alloc_at(k);
        bb_error_code err = bb_writer_create(&w);
        if (err != BB_OK) {
            EXPECT_EQ(err, BB_E_NOMEM);
            fired = true;
            // The planned allocation failure happens once, so the second attempt must succeed and
            // the round continues with a fresh writer.
            ASSERT_EQ(bb_writer_create(&w), BB_OK);
        }
        for (size_t i = 0; i < script.size(); i++) {
            err = script[i](w);
            // One retry is allowed per round. A second BB_E_NOMEM is not retried and fails the
            // expectation below, as does an error of another kind.
            if (err == BB_E_NOMEM && !fired) {
                fired = true;
                err = script[i](w);
            }
            EXPECT_EQ(err, BB_OK) << "step " << i << " with fault " << k << ": " << bb_writer_message(w);
        }
        Bytes got;
        err = write_out(w, &got);
        if (err == BB_E_NOMEM && !fired) {
            fired = true;
            // The repeated write replaces whatever the failed one left in got, so the comparison
            // sees the output of one complete write.
            err = write_out(w, &got);
        }
        EXPECT_EQ(err, BB_OK) << "write with fault " << k;
        EXPECT_EQ(got, clean) << "fault " << k;
        // Covers a failure that was reached without a call returning BB_E_NOMEM. If k is 40 and
        // the round made 35 allocations, it was not reached: fired stays false and the loop ends.
        fired = fired || bb_test_alloc_calls() >= k;
        // Switched off before the writer is destroyed, so a failure that is still pending cannot
        // carry over into the clean-up.
        bb_test_fail_alloc_at(0);
        bb_writer_destroy(w);
        if (fired) injected++;
        else finished = true;
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(injected, 30);
    EXPECT_EQ(bb_test_live_blocks(), start_blocks);
}

TEST(WriterFaults, WriteFailuresAtEveryStep) {
    const Bytes bytes = small_collection();
    // Taken before the inner scope opens and compared after it closes, so the map and the writer
    // made inside must be fully released as well.
    const long start_blocks = bb_test_live_blocks();
    {
        FromMap m(bytes);
        ASSERT_NE(m.w, nullptr);
        bool finished = false;
        int failed = 0;
        for (long k = 1; k < 1000 && !finished; k++) {
            Sink sink;
            sink.fail_at = k;
            // The same writer serves each round, so a failed write must leave it fit to write
            // again. The last round proves it with the complete and unchanged bytes.
            const bb_error_code err = bb_writer_write(m.w, sink.fp);
            // The sink counts attempts, so fewer than k means the planned failure lay beyond the
            // end of the output. This round is an ordinary write and the last one.
            if (sink.writes < k) {
                EXPECT_EQ(err, BB_OK);
                EXPECT_EQ(sink.data, bytes);
                finished = true;
            } else {
                EXPECT_EQ(err, BB_E_WRITE) << "write " << k;
                EXPECT_STREQ(bb_writer_message(m.w), "the collection: a write to the output failed");
                failed++;
            }
        }
        EXPECT_TRUE(finished);
        // Guards against a loop that ends almost at once, for example if the output reached the
        // sink in a few large writes and left most steps without a failure.
        EXPECT_GT(failed, 10);
    }
    EXPECT_EQ(bb_test_live_blocks(), start_blocks);
}

} // namespace
