// The map record, the result-code and type-code texts, map creation (the
// container check, the chunk scan, the initialisation pass) and destruction,
// with every failure path of creation: self-test, allocation, seek and read,
// and failing chunk handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "testhooks.h"
#include "testutil.h"

namespace {

using bbt::Bytes;
using bbt::be32;
using bbt::cat;
using bbt::id;
using bbt::text;

// Stored in the map location before a creation that must fail: the failure
// has to replace it with NULL.
char marker_byte;
bb_map_record *const kMarker = reinterpret_cast<bb_map_record *>(&marker_byte);

// "FORM", the container length L and a form type.
Bytes container(uint32_t length, const char *form_type = "IFRS") {
    return cat({text("FORM"), be32(length), text(form_type)});
}

// An 8-byte chunk header.
Bytes header(const char *type, uint32_t length) { return cat({text(type), be32(length)}); }

Bytes fill(size_t n, uint8_t value = 0xAB) { return Bytes(n, value); }

// Rewrites the container length L of a built file: it then claims `extra`
// bytes beyond what the file holds.
void claim_more(Bytes &file, uint32_t extra) {
    const uint32_t l = static_cast<uint32_t>(file.size() - 8 + extra);
    file[4] = static_cast<uint8_t>(l >> 24);
    file[5] = static_cast<uint8_t>(l >> 16);
    file[6] = static_cast<uint8_t>(l >> 8);
    file[7] = static_cast<uint8_t>(l);
}

struct Entry {
    uint32_t type, start_pos, data_pos, length;
};

// Checks the whole chunk table of a live map against the expected entries,
// including the fields every fresh entry must have.
void expect_table(const bb_map_record *map, const std::vector<Entry> &want) {
    ASSERT_NE(map->chunks, nullptr);
    ASSERT_EQ(map->chunk_count, static_cast<int32_t>(want.size()));
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        const bb_chunk_entry &e = map->chunks[i];
        EXPECT_EQ(e.type, want[i].type);
        EXPECT_EQ(e.start_pos, want[i].start_pos);
        EXPECT_EQ(e.data_pos, want[i].data_pos);
        EXPECT_EQ(e.length, want[i].length);
        EXPECT_EQ(e.loaded, nullptr);
        EXPECT_EQ(e.hint_index, -1);
    }
}

// Creates a map over fp (lenient: with bb_create_map_lenient): the code is
// want, and then the table is chunks or, when creation fails, the map
// location NULL; nothing stays held.
void expect_creation(FILE *fp, bb_error_code want, const std::vector<Entry> &chunks, bool lenient = false) {
    const long live = bb_test_live_blocks();
    bb_map_record *map = kMarker;
    const bb_error_code err = (lenient ? bb_create_map_lenient : bb_create_map)(fp, &map);
    EXPECT_EQ(err, want) << bb_err_to_string(err);
    if (err == BB_OK) {
        ASSERT_NE(map, nullptr);
        expect_table(map, chunks);
        EXPECT_EQ(bb_destroy_map(map), BB_OK);
    } else {
        EXPECT_EQ(map, nullptr);
    }
    EXPECT_EQ(bb_test_live_blocks(), live);
}

// A collection file in a temporary folder, opened for binary reading.
struct DiskFile {
    bbt::TempDir dir;
    FILE *fp = nullptr;
    explicit DiskFile(const Bytes &bytes) {
        bbt::write_file(dir.file("c.blb"), bytes);
        fp = std::fopen(dir.file("c.blb").c_str(), "rb");
        if (!fp) std::abort();
    }
    ~DiskFile() { std::fclose(fp); }
};

// Collections whose handlers attach something of every kind to the map: the
// index, story header, release, window sizes, picture and sound hint tables,
// a palette chunk, a nested form and enough plain chunks to grow the table.
// extra() lets a test append chunks after all of that.
struct RichCollection {
    bbt::Blorb b;
    int exec, pict, snd;
    RichCollection() {
        exec = b.chunk("ZCOD", fill(33));
        pict = b.chunk("PNG ", fill(10));
        snd = b.form("AIFF", fill(7));
        b.index({{"Exec", 0, exec}, {"Pict", 1, pict}, {"Snd ", 3, snd}});
        b.chunk("IFhd", bbt::ifhd(7, "123456", 0xBEEF));
        b.chunk("RelN", bbt::reln(42));
        b.chunk("Reso", bbt::reso({640, 480, 320, 240, 1280, 960}, {{1, 1, 1, 1, 2, 2, 1}}));
        b.chunk("Loop", bbt::loop({{3, 5}}));
        b.chunk("Plte", bbt::plte({{255, 0, 0}, {0, 0, 255}}));
        for (int k = 0; k < 8; k++) b.chunk("TEXT", fill(static_cast<size_t>(k)));
    }
};

// ---------------------------------------------------------------------------
// Texts of result codes and type codes.

TEST(ErrToString, KnownCodesAndEverythingElse) {
    const struct {
        int32_t code;
        const char *text;
    } cases[] = {
        {0, "ok"},
        {1, "library compiled wrong"},
        {2, "cannot allocate memory"},
        {3, "cannot read from file"},
        {4, "map structure is bad"},
        {5, "bad format in Blorb file"},
        {6, "data not found"},
        {7, "chunk too large to read"},
        {8, "cannot write to file"},
        {9, "unknown error"},
        {1000, "unknown error"},
        {-1, "unknown error"},
        {INT32_MIN, "unknown error"},
        {INT32_MAX, "unknown error"},
    };
    for (const auto &c : cases) {
        const char *got = bb_err_to_string(c.code);
        ASSERT_NE(got, nullptr) << c.code;
        EXPECT_STREQ(got, c.text) << c.code;
    }
}

TEST(IdToString, BytesCopiedAsTheyAre) {
    const struct {
        uint32_t code;
        const char *text;
    } cases[] = {
        {0x536E6420u, "Snd "},        // trailing blank kept
        {0x28632920u, "(c) "},
        {0x52496478u, "RIdx"},        // case kept
        {0x41420044u, "AB"},          // zero third byte ends the text
        {0x00414243u, ""},            // zero first byte: empty text
        {0xFF7F0180u, "\xFF\x7F\x01\x80"}, // high and control bytes unfiltered
    };
    for (const auto &c : cases) {
        const char *got = bb_id_to_string(c.code);
        EXPECT_STREQ(got, c.text) << std::hex << c.code;
        // The terminator after the fourth byte is always written, so a code
        // without a zero byte still ends after four characters.
        EXPECT_EQ(got[4], '\0');
    }
}

TEST(IdToString, EveryCallOverwritesTheSameBuffer) {
    const char *first = bb_id_to_string(id("Pict"));
    const char *second = bb_id_to_string(id("Exec"));
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "Exec");

    // Two results in one print both show whichever call ran last (argument
    // order is unspecified); one result per print is right.
    char both[32];
    std::snprintf(both, sizeof both, "%s/%s", bb_id_to_string(id("Pict")),
                  bb_id_to_string(id("Snd ")));
    const std::string a = bb_id_to_string(id("Pict"));
    const std::string b = bb_id_to_string(id("Snd "));
    EXPECT_TRUE(std::string(both) == "Pict/Pict" || std::string(both) == "Snd /Snd ") << both;
    EXPECT_EQ(a + "/" + b, "Pict/Snd ");
}

// ---------------------------------------------------------------------------
// Container check and chunk scan.

// What the lenient map makes of a file it reads otherwise than the strict
// one: a container whose length runs past the stream's end ends there when
// the chunks up to it are whole.
struct LenientScan {
    bool differs;
    bb_error_code want;
    std::vector<Entry> chunks;
};

struct ScanCase {
    const char *name;
    Bytes file;
    bb_error_code want;
    std::vector<Entry> chunks; // the table, when want is BB_OK
    LenientScan lenient = {false, BB_OK, {}};  // otherwise as the strict map
};

TEST(ChunkScan, ContainerAndChunkFraming) {
    const uint32_t DATA = id("DATA"), TEXT = id("TEXT");
    const std::vector<ScanCase> cases = {
        {"empty file", {}, BB_E_READ, {}},
        {"eleven bytes", cat({text("FORM"), be32(4), text("IFR")}), BB_E_READ, {}},
        {"RIFF instead of FORM", cat({text("RIFF"), be32(4), text("IFRS")}), BB_E_FORMAT, {}},
        {"lower-case form", cat({text("form"), be32(4), text("IFRS")}), BB_E_FORMAT, {}},
        {"FORM of type AIFF", container(4, "AIFF"), BB_E_FORMAT, {}},
        {"FORM of type IFRs", container(4, "IFRs"), BB_E_FORMAT, {}},
        {"L = 4: form type only", container(4), BB_OK, {}},
        // The scan starts at 12, at or past the total length: the chunk that
        // follows in the file is not part of the container.
        {"L = 0", cat({container(0), header("DATA", 0)}), BB_OK, {}},
        {"L = 1", cat({container(1), header("DATA", 0)}), BB_OK, {}},
        {"L = 2", cat({container(2), header("DATA", 0)}), BB_OK, {}},
        {"L = 3", cat({container(3), header("DATA", 0)}), BB_OK, {}},
        {"L = 4, a chunk after the container",
         cat({container(4), header("DATA", 2), fill(2)}), BB_OK, {}},
        {"even last chunk ends at the total length",
         cat({container(4 + 12), header("TEXT", 4), fill(4)}), BB_OK, {{TEXT, 12, 20, 4}}},
        {"odd chunk padded, then another",
         cat({container(4 + 12 + 10), header("DATA", 3), fill(3), fill(1, 0),
              header("TEXT", 2), fill(2)}),
         BB_OK, {{DATA, 12, 20, 3}, {TEXT, 24, 32, 2}}},
        {"pad byte of any value", cat({container(4 + 12), header("DATA", 3), fill(4, 0xFF)}),
         BB_OK, {{DATA, 12, 20, 3}}},
        {"odd last chunk, L counts the pad",
         cat({container(4 + 12), header("DATA", 3), fill(4)}), BB_OK, {{DATA, 12, 20, 3}}},
        {"odd last chunk, L one short of the pad",
         cat({container(4 + 11), header("DATA", 3), fill(4)}), BB_E_FORMAT, {}},
        {"pad counted in L but missing from the file",
         cat({container(4 + 12), header("DATA", 3), fill(3)}), BB_OK, {{DATA, 12, 20, 3}}},
        {"odd L = 5, header only", container(5), BB_E_READ, {}, {true, BB_OK, {}}},
        {"odd L = 5, an empty chunk follows", cat({container(5), header("DATA", 0)}),
         BB_E_FORMAT, {}},
        {"odd L one past the chunks, file ends there",
         cat({container(4 + 12 + 1), header("TEXT", 4), fill(4)}), BB_E_READ, {},
         {true, BB_OK, {{TEXT, 12, 20, 4}}}},
        {"odd L one past the chunks, more bytes follow",
         cat({container(4 + 12 + 1), header("TEXT", 4), fill(4), header("DATA", 0)}),
         BB_E_FORMAT, {}},
        {"L larger than the file", cat({container(4 + 12 + 100), header("TEXT", 4), fill(4)}),
         BB_E_READ, {}, {true, BB_OK, {{TEXT, 12, 20, 4}}}},
        {"L larger than the file, two whole chunks",
         cat({container(4 + 24 + 100), header("DATA", 3), fill(4), header("TEXT", 4), fill(4)}),
         BB_E_READ, {}, {true, BB_OK, {{DATA, 12, 20, 3}, {TEXT, 24, 32, 4}}}},
        {"L larger than the file, whose end takes the last pad byte",
         cat({container(4 + 12 + 100), header("DATA", 3), fill(3)}), BB_E_READ, {},
         {true, BB_OK, {{DATA, 12, 20, 3}}}},
        // The end cuts a chunk short: refused by both maps.
        {"L larger than the file, whose end cuts a chunk's data",
         cat({container(4 + 8 + 100 + 50), header("TEXT", 100), fill(10)}), BB_E_READ, {}},
        {"L larger than the file, whose end cuts a chunk after a whole one",
         cat({container(4 + 12 + 108 + 50), header("TEXT", 4), fill(4), header("DATA", 100), fill(10)}),
         BB_E_READ, {}},
        {"L larger than the file, whose end cuts a header",
         cat({container(4 + 12 + 100), header("TEXT", 4), fill(4), text("DA")}), BB_E_READ, {}},
        {"L larger than the file, a chunk running past L",
         cat({container(4 + 12 + 100), header("TEXT", 4), fill(4), header("DATA", 200), fill(4)}),
         BB_E_FORMAT, {}},
        {"file ends inside the last chunk's data",
         cat({container(4 + 8 + 100), header("TEXT", 100), fill(10)}), BB_OK,
         {{TEXT, 12, 20, 100}}},
        {"file ends inside a chunk header",
         cat({container(4 + 8 + 4), text("TEXT"), fill(2)}), BB_E_READ, {}},
        {"bytes after the total length ignored",
         cat({container(4 + 12), header("TEXT", 4), fill(4), header("FORM", 0xFFFFFFFFu),
              fill(5)}),
         BB_OK, {{TEXT, 12, 20, 4}}},
        {"L = 6: header read past the container end", cat({container(6), header("DATA", 0)}),
         BB_E_FORMAT, {}},
        {"L = 6: file ends inside that header", cat({container(6), text("DATA")}), BB_E_READ,
         {}},
        // Lengths near 2^32.  With 32-bit sums these would wrap to an offset
        // at or before the chunk itself.
        {"length 0xFFFFFFFF", cat({container(12), header("DATA", 0xFFFFFFFFu)}), BB_E_FORMAT,
         {}},
        {"length 0xFFFFFFFE", cat({container(12), header("DATA", 0xFFFFFFFEu)}), BB_E_FORMAT,
         {}},
        {"length 0xFFFFFFF8", cat({container(12), header("DATA", 0xFFFFFFF8u)}), BB_E_FORMAT,
         {}},
        {"length whose end is 2^32 (wraps to 0)",
         cat({container(12), header("DATA", 0xFFFFFFECu)}), BB_E_FORMAT, {}},
        {"length whose end wraps to 8", cat({container(12), header("DATA", 0xFFFFFFF4u)}),
         BB_E_FORMAT, {}},
        {"length whose end wraps back to the first chunk",
         cat({container(20), header("AAAA", 0), header("BBBB", 0xFFFFFFF0u)}), BB_E_FORMAT,
         {}},
        {"nested FORM whose length passes 2^32",
         cat({container(0xFFFFFFFFu), header("FORM", 0xFFFFFFF8u)}), BB_E_FORMAT, {}},
        // Container lengths near 2^32: the total L + 8 does not wrap either.
        {"L = 0xFFFFFFFC, 12-byte file", container(0xFFFFFFFCu), BB_E_READ, {}, {true, BB_OK, {}}},
        {"L = 0xFFFFFFF8, 12-byte file", container(0xFFFFFFF8u), BB_E_READ, {}, {true, BB_OK, {}}},
        {"L = 0xFFFFFFFF, 12-byte file", container(0xFFFFFFFFu), BB_E_READ, {}, {true, BB_OK, {}}},
        {"last chunk ends exactly at 2^32",
         cat({container(0xFFFFFFF8u), header("DATA", 0xFFFFFFECu)}), BB_OK,
         {{DATA, 12, 20, 0xFFFFFFECu}}},
        {"odd last chunk whose pad ends at 2^32",
         cat({container(0xFFFFFFF8u), header("DATA", 0xFFFFFFEBu)}), BB_OK,
         {{DATA, 12, 20, 0xFFFFFFEBu}}},
        {"odd last chunk whose pad passes an odd total",
         cat({container(0xFFFFFFF7u), header("DATA", 0xFFFFFFEBu)}), BB_E_FORMAT, {}},
    };

    for (const ScanCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool lenient : {false, true}) {
            SCOPED_TRACE(lenient ? "lenient" : "strict");
            bbt::FaultStream stream(c.file);
            // A scan that ran round in circles would end here with BB_E_READ
            // instead of hanging.
            stream.fail_seek_at = 1000;
            if (lenient && c.lenient.differs)
                expect_creation(stream.fp, c.lenient.want, c.lenient.chunks, true);
            else
                expect_creation(stream.fp, c.want, c.chunks, lenient);
        }
    }
}

// Positions near 4 GiB, over a stream that fakes them (zeros between the
// pieces it holds), so that these run on every host.  Chunk 0 "DATA" at 12
// is long enough to put chunk 1 near 2^32.  A chunk's header must start
// below 2^32, and its data too unless it is a nested form (whose data starts
// at its header); the scan refuses the rest before reading them, and reads
// only the headers in between.
TEST(ChunkScan, PositionsNear4GiB) {
    const uint32_t DATA = id("DATA"), FORM = id("FORM");
    struct BigCase {
        const char *name;
        uint32_t first_length;   // chunk 1 starts at 20 + first_length
        const char *second_type; // chunk 1 has length 0; nullptr: the file ends there
        bb_error_code want;
        std::vector<Entry> chunks;
    };
    const std::vector<BigCase> cases = {
        {"data starting at 2^32 - 2", 0xFFFFFFE2u, "DATA", BB_OK,
         {{DATA, 12, 20, 0xFFFFFFE2u}, {DATA, 0xFFFFFFF6u, 0xFFFFFFFEu, 0}}},
        {"data that would start at 2^32", 0xFFFFFFE4u, "DATA", BB_E_FORMAT, {}},
        {"data that would start at 2^32 + 6", 0xFFFFFFEAu, "DATA", BB_E_FORMAT, {}},
        {"a nested form from 2^32 - 2 to 2^32 + 6", 0xFFFFFFEAu, "FORM", BB_OK,
         {{DATA, 12, 20, 0xFFFFFFEAu}, {FORM, 0xFFFFFFFEu, 0xFFFFFFFEu, 8}}},
        {"a nested form starting at 2^32", 0xFFFFFFECu, "FORM", BB_E_FORMAT, {}},
        {"a chunk starting at 2^32", 0xFFFFFFECu, "DATA", BB_E_FORMAT, {}},
        // Refused by its position, not by the read that would fail.
        {"a chunk starting at 2^32, past the end of the file", 0xFFFFFFECu, nullptr,
         BB_E_FORMAT, {}},
    };
    for (const BigCase &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t second_at = 20 + static_cast<uint64_t>(c.first_length);
        // The container ends where chunk 1 does (FORM and DATA of length 0
        // both span 8 bytes), or as near as L reaches: at 2^32 + 7.
        const uint64_t total = second_at + 8;
        const uint32_t l = static_cast<uint32_t>(std::min<uint64_t>(total - 8, UINT32_MAX));
        std::vector<std::pair<uint64_t, Bytes>> pieces = {
            {0, cat({container(l), header("DATA", c.first_length)})}};
        if (c.second_type) pieces.push_back({second_at, header(c.second_type, 0)});
        bbt::SparseStream stream(c.second_type ? total : second_at, pieces);
        expect_creation(stream.fp, c.want, c.chunks);
        // Two windows of chunk headers (and the stream's buffering), not the
        // 4 GiB between them.
        EXPECT_LT(stream.served, 64u * 1024);
    }
}

// A nested "FORM" is one chunk covering the whole sub-form, header included;
// a near miss such as "FORm" is an ordinary chunk.
TEST(ChunkScan, NestedFormCoversItsOwnHeader) {
    const Bytes file = cat({container(4 + 12 + 18 + 14 + 10),
                            header("DATA", 3), fill(3), fill(1, 0),            // at 12
                            header("FORM", 9), text("AIFF"), fill(5), fill(1), // at 24
                            header("FORm", 6), fill(6),                        // at 42
                            header("TEXT", 2), fill(2)});                      // at 56
    ASSERT_EQ(file.size(), 12u + 12 + 18 + 14 + 10);
    DiskFile disk(file);
    bb_map_record *map = nullptr;
    ASSERT_EQ(bb_create_map(disk.fp, &map), BB_OK);
    expect_table(map, {{id("DATA"), 12, 20, 3},
                       {id("FORM"), 24, 24, 9 + 8},
                       {id("FORm"), 42, 50, 6},
                       {id("TEXT"), 56, 64, 2}});

    // The data of the nested form is the sub-form itself, from its "FORM".
    bb_load_result res;
    ASSERT_EQ(bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &res, 1), BB_OK);
    const Bytes sub(static_cast<const uint8_t *>(res.data.ptr),
                    static_cast<const uint8_t *>(res.data.ptr) + res.length);
    EXPECT_EQ(sub, cat({header("FORM", 9), text("AIFF"), fill(5)}));
    EXPECT_EQ(bb_destroy_map(map), BB_OK);
}

// The scan accepts a chunk whose data the file does not hold; only a load of
// that chunk finds out.
TEST(ChunkScan, TruncatedLastChunkFailsOnlyWhenLoaded) {
    DiskFile disk(cat({container(4 + 12 + 108), header("TEXT", 4), fill(4),
                       header("DATA", 100), fill(10)}));
    bb_map_record *map = nullptr;
    ASSERT_EQ(bb_create_map(disk.fp, &map), BB_OK);
    ASSERT_EQ(map->chunk_count, 2);
    bb_load_result res;
    EXPECT_EQ(bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &res, 0), BB_OK);
    EXPECT_EQ(bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &res, 1), BB_E_READ);
    EXPECT_EQ(map->chunks[1].loaded, nullptr);
    EXPECT_EQ(bb_destroy_map(map), BB_OK);
}

// The table starts with 8 places and doubles when full: one allocation for
// the table, one for the window of chunk headers (none when there is no
// chunk), one per doubling, one for the map record.
TEST(ChunkScan, TableGrowsByDoubling) {
    const struct {
        int chunks;
        long doublings;
    } cases[] = {{0, 0}, {1, 0}, {8, 0}, {9, 1}, {16, 1}, {17, 2}, {33, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.chunks) + " chunks");
        Bytes body;
        std::vector<Entry> want;
        uint32_t pos = 12;
        for (int k = 0; k < c.chunks; k++) {
            char type[16]; // four characters for k < 1000
            std::snprintf(type, sizeof type, "D%03d", k);
            const uint32_t length = static_cast<uint32_t>(k % 4);
            want.push_back({id(type), pos, pos + 8, length});
            body = cat({body, header(type, length), fill(length + (length & 1))});
            pos += 8 + length + (length & 1);
        }
        DiskFile disk(cat({container(pos - 8), body}));
        const long live = bb_test_live_blocks();
        bb_test_fail_alloc_at(0);
        bb_map_record *map = nullptr;
        ASSERT_EQ(bb_create_map(disk.fp, &map), BB_OK);
        EXPECT_EQ(bb_test_alloc_calls(), (c.chunks > 0 ? 3 : 2) + c.doublings);
        expect_table(map, want);
        EXPECT_EQ(bb_destroy_map(map), BB_OK);
        EXPECT_EQ(bb_test_live_blocks(), live);
    }
}

// The stream calls creation makes before the scan: the seek to offset 0,
// then the two that measure the stream's size (a seek to its end and the
// position read back, which an unbuffered stream asks its seek for).
const long kSeeksBeforeScan = 3;

// The scan reads the chunk headers through windows: one seek and one read
// serve every header inside a window, a header outside it starts the next
// window.  A window asks for 4 KiB at first and after a chunk of more than
// 32 KiB, else for 64 KiB; never past the container's end.  So a scan of
// small chunks seeks once per window, and a scan of large chunks fetches
// little more than their headers.
TEST(ChunkScan, HeadersAreReadThroughWindows) {
    struct WindowCase {
        const char *name;
        std::vector<size_t> lengths; // of the chunks, in file order
        long seeks;                  // creation's, the ones before the scan included
        uint64_t max_served;         // bytes creation may fetch at most
    };
    const std::vector<WindowCase> cases = {
        {"one chunk", {5}, kSeeksBeforeScan + 1, 12 + 14},
        {"300 small chunks in one window", std::vector<size_t>(300, 3), kSeeksBeforeScan + 1, 12 + 300 * 12},
        // 600 empty chunks: the first window (4096 bytes from 12) holds 512
        // headers; the next one starts at the 513th header.
        {"a run of headers longer than the first window", std::vector<size_t>(600, 0), kSeeksBeforeScan + 2,
         12 + 600 * 8},
        // Chunks 0 to 3 have headers at 12, 22, 1032 and 3042, all in the
        // first window; chunk 4's header at 6052 starts the second one.
        {"chunks growing from 1 to 4001 bytes", {1, 1001, 2001, 3001, 4001}, kSeeksBeforeScan + 2,
         12 + 4096 + 4010},
        // Each chunk is too large to share a window: a window of 4 KiB
        // per header, not the 200 KB between them.
        {"chunks of 40000 bytes", std::vector<size_t>(5, 40000), kSeeksBeforeScan + 5, 12 + 5 * 4096},
        // 6000 chunks of 12 bytes: the first window holds 341 headers, the
        // second (64 KiB from 4104) 5461, the third the rest.  The windows
        // overlap by the 4 bytes of the header each one cut.
        {"small chunks past the first window", std::vector<size_t>(6000, 4), kSeeksBeforeScan + 3,
         12 + 6000 * 12 + 2 * 4},
        // The small chunks after a large one share a window again.
        {"small chunks after a large one", {3, 3, 100000, 3, 3, 3}, kSeeksBeforeScan + 2, 12 + 2 * 4096},
    };
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(c.name);
        bbt::Blorb b;
        std::vector<Entry> want;
        uint32_t pos = 12;
        for (size_t length : c.lengths) {
            b.chunk("DATA", fill(length));
            want.push_back({id("DATA"), pos, pos + 8, static_cast<uint32_t>(length)});
            pos += static_cast<uint32_t>(8 + length + (length & 1));
        }
        bbt::FaultStream stream(b.build());
        bb_map_record *map = nullptr;
        ASSERT_EQ(bb_create_map(stream.fp, &map), BB_OK);
        expect_table(map, want);
        EXPECT_EQ(stream.seeks, c.seeks);
        EXPECT_LE(stream.served, c.max_served);
        EXPECT_EQ(bb_destroy_map(map), BB_OK);
    }
}

// ---------------------------------------------------------------------------
// The fresh map record.

TEST(FreshMap, FieldsHoldTheirInitialValues) {
    bbt::Blorb b;
    b.chunk("ZCOD", fill(20));
    b.chunk("TEXT", fill(3));
    DiskFile disk(b.build());
    bb_map_record *map = nullptr;
    ASSERT_EQ(bb_create_map(disk.fp, &map), BB_OK);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->check_tag, 0xB7012BEDu);
    EXPECT_EQ(map->file, disk.fp);
    expect_table(map, {{id("ZCOD"), 12, 20, 20}, {id("TEXT"), 40, 48, 3}});
    EXPECT_EQ(map->resource_count, 0);
    EXPECT_EQ(map->resources, nullptr);
    EXPECT_EQ(map->sorted_resources, nullptr);
    EXPECT_EQ(map->story_header, nullptr);
    EXPECT_EQ(map->release_number, 0u);
    EXPECT_EQ(map->window_hints, nullptr);
    EXPECT_EQ(map->palette_chunk, -1);
    EXPECT_EQ(map->palette, nullptr);
    EXPECT_EQ(map->sound_hints, nullptr);
    EXPECT_EQ(map->picture_hints, nullptr);
    EXPECT_EQ(map->picture_hint_count, 0);
    EXPECT_EQ(map->sound_hint_count, 0);
    EXPECT_EQ(map->picture_hints_serial, 0u);
    EXPECT_EQ(map->sound_hints_serial, 0u);
    EXPECT_EQ(map->last_hint_serial, 0u);
    EXPECT_EQ(bb_destroy_map(map), BB_OK);
}

TEST(FreshMap, PaletteChunkIsTheLastPlte) {
    bbt::Blorb b;
    b.chunk("ZCOD", fill(2));
    b.chunk("Plte", bbt::plte({{1, 2, 3}}));
    b.chunk("PLTE", fill(3)); // another case: not a palette chunk
    b.chunk("Plte", Bytes{16});
    b.chunk("TEXT", fill(1));
    DiskFile disk(b.build());
    bb_map_record *map = nullptr;
    ASSERT_EQ(bb_create_map(disk.fp, &map), BB_OK);
    EXPECT_EQ(map->palette_chunk, 3);
    // Only located: the palette is built on the first request, not here.
    EXPECT_EQ(map->palette, nullptr);
    for (int32_t i = 0; i < map->chunk_count; i++) EXPECT_EQ(map->chunks[i].loaded, nullptr);
    EXPECT_EQ(bb_destroy_map(map), BB_OK);
}

// ---------------------------------------------------------------------------
// Destruction.

TEST(DestroyMap, RefusesWhatIsNotALiveMap) {
    EXPECT_EQ(bb_destroy_map(nullptr), BB_E_BADMAP);

    RichCollection rich;
    DiskFile disk(rich.b.build());
    bb_map_record *map = nullptr;
    ASSERT_EQ(bb_create_map(disk.fp, &map), BB_OK);
    const long live = bb_test_live_blocks();
    bb_chunk_entry *const chunks = map->chunks;
    const int32_t count = map->chunk_count;

    map->check_tag = 0xB7012BEEu;
    EXPECT_EQ(bb_destroy_map(map), BB_E_BADMAP);
    EXPECT_EQ(bb_test_live_blocks(), live);
    EXPECT_EQ(map->chunks, chunks);
    EXPECT_EQ(map->chunk_count, count);
    EXPECT_EQ(map->file, disk.fp);
    EXPECT_NE(map->resources, nullptr);
    map->check_tag = 0;
    EXPECT_EQ(bb_destroy_map(map), BB_E_BADMAP);
    EXPECT_EQ(bb_test_live_blocks(), live);
    map->check_tag = BB_MAP_TAG;

    map->chunks = nullptr;
    EXPECT_EQ(bb_destroy_map(map), BB_E_BADMAP);
    EXPECT_EQ(bb_test_live_blocks(), live);
    EXPECT_EQ(map->check_tag, BB_MAP_TAG);
    EXPECT_NE(map->resources, nullptr);
    map->chunks = chunks;

    // Put right again, it is a live map that destroys normally.
    EXPECT_EQ(bb_destroy_map(map), BB_OK);
}

// Everything hung on the map goes with it: cached chunk copies, the index,
// the hint records and a built palette.  The stream stays open where it was.
TEST(DestroyMap, ReleasesEverythingItOwnsAndLeavesTheStream) {
    const long before = bb_test_live_blocks();
    RichCollection rich;
    DiskFile disk(rich.b.build());
    bb_map_record *map = nullptr;
    ASSERT_EQ(bb_create_map(disk.fp, &map), BB_OK);
    ASSERT_NE(map->resources, nullptr);
    ASSERT_NE(map->story_header, nullptr);
    ASSERT_NE(map->window_hints, nullptr);
    ASSERT_NE(map->picture_hints, nullptr);
    ASSERT_NE(map->sound_hints, nullptr);
    bb_palette_info *palette = nullptr;
    ASSERT_EQ(bb_get_palette(map, &palette), BB_OK);
    ASSERT_NE(palette, nullptr);
    ASSERT_NE(palette->colors, nullptr);
    bb_load_result res;
    for (int32_t i = 0; i < map->chunk_count; i++)
        ASSERT_EQ(bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &res, i), BB_OK);
    EXPECT_GT(bb_test_live_blocks(), before + map->chunk_count);

    ASSERT_EQ(std::fseek(disk.fp, 8, SEEK_SET), 0);
    EXPECT_EQ(bb_destroy_map(map), BB_OK);
    EXPECT_EQ(bb_test_live_blocks(), before);
    EXPECT_EQ(std::ftell(disk.fp), 8);
    unsigned char rest[8];
    ASSERT_EQ(std::fread(rest, 1, 8, disk.fp), 8u);
    EXPECT_EQ(Bytes(rest, rest + 8), text("IFRSRIdx"));
}

// ---------------------------------------------------------------------------
// The self-test.
//
// It runs only while lib_inited is 0, and any map created earlier in this
// process has set the flag for good, so a test in the same process cannot
// honestly see a failing self-test.  A "fast" death test forks and inherits
// the flag as well.  The "threadsafe" death-test style starts the test
// program anew and runs just this test in the child, so the child's library
// state is that of a fresh process whatever ran before in the parent.  The
// child reports its first mismatch on standard error and exits with 1.

std::string self_test_in_fresh_process() {
    if (bb_test_lib_inited() != 0) return "lib_inited was already set in the child";
    RichCollection rich;
    const Bytes file = rich.b.build();
    const long live = bb_test_live_blocks();

    bb_test_fail_selftest(1);
    for (int attempt = 0; attempt < 2; attempt++) {
        // A failing self-test is repeated by the next creation.
        bbt::FaultStream stream(file);
        bb_map_record *map = kMarker;
        bb_test_fail_alloc_at(0);
        const bb_error_code err = bb_create_map(stream.fp, &map);
        if (err != BB_E_BUILD) return std::string("failing self-test gave ") + bb_err_to_string(err);
        if (map != nullptr) return "map location not NULL after BB_E_BUILD";
        if (bb_test_alloc_calls() != 0) return "allocation attempted after BB_E_BUILD";
        if (bb_test_live_blocks() != live) return "blocks held after BB_E_BUILD";
        if (stream.seeks != 0 || stream.reads != 0) return "stream touched after BB_E_BUILD";
        if (bb_test_lib_inited() != 0) return "lib_inited set by a failing self-test";
    }

    bb_test_fail_selftest(0);
    {
        bbt::FaultStream stream(file);
        bb_map_record *map = nullptr;
        if (bb_create_map(stream.fp, &map) != BB_OK) return "creation failed after the self-test passed";
        if (bb_test_lib_inited() != 1) return "lib_inited not 1 after a passing self-test";
        bb_destroy_map(map);
    }

    // Once passed, the self-test is not run again.
    bb_test_fail_selftest(1);
    {
        bbt::FaultStream stream(file);
        bb_map_record *map = nullptr;
        const bb_error_code err = bb_create_map(stream.fp, &map);
        bb_test_fail_selftest(0);
        if (err != BB_OK) return "self-test ran again after it had passed";
        bb_destroy_map(map);
    }
    if (bb_test_live_blocks() != live) return "blocks left after the maps were destroyed";
    return "";
}

TEST(SelfTest, FailsCleanlyAndIsRepeatedUntilItPasses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string why = self_test_in_fresh_process();
            std::fprintf(stderr, "%s\n", why.empty() ? "self-test checks passed" : why.c_str());
            std::fflush(stderr);
            _exit(why.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "self-test checks passed");
}

// ---------------------------------------------------------------------------
// Allocation failures.

// With 17 plain chunks creation allocates five times: the table, the window
// of chunk headers, the table's growth at the 9th and at the 17th chunk
// header, and the map record.  The seek count shows how far the scan had
// come when each failure hit: all 17 headers lie in one window.
TEST(CreateMapNoMem, EachAllocationOfTheScan) {
    bbt::Blorb b;
    for (int k = 0; k < 17; k++) b.chunk("DATA", fill(static_cast<size_t>(k % 3)));
    const Bytes file = b.build();
    const struct {
        long fail_at;
        const char *which;
        long seeks; // those before the scan plus the windows read
    } cases[] = {
        {1, "table creation", kSeeksBeforeScan},
        {2, "window, before its first read", kSeeksBeforeScan},
        {3, "growth at the 9th chunk", kSeeksBeforeScan + 1},
        {4, "growth at the 17th chunk", kSeeksBeforeScan + 1},
        {5, "map record", kSeeksBeforeScan + 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.which);
        const long live = bb_test_live_blocks();
        bbt::FaultStream stream(file);
        bb_map_record *map = kMarker;
        bb_test_fail_alloc_at(c.fail_at);
        EXPECT_EQ(bb_create_map(stream.fp, &map), BB_E_NOMEM);
        EXPECT_EQ(bb_test_alloc_calls(), c.fail_at);
        bb_test_fail_alloc_at(0);
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(stream.seeks, c.seeks);
        EXPECT_EQ(bb_test_live_blocks(), live);
    }
    // There is no sixth allocation to fail.
    bbt::FaultStream stream(file);
    bb_map_record *map = nullptr;
    bb_test_fail_alloc_at(6);
    EXPECT_EQ(bb_create_map(stream.fp, &map), BB_OK);
    bb_test_fail_alloc_at(0);
    EXPECT_EQ(bb_destroy_map(map), BB_OK);
}

// Every allocation of a creation whose handlers attach data, failed in turn:
// BB_E_NOMEM each time and nothing left behind, including what the handlers
// had already hung on the map.
TEST(CreateMapNoMem, EveryAllocationOfARichCollection) {
    RichCollection rich;
    const Bytes file = rich.b.build();
    const long live = bb_test_live_blocks();

    long total = 0;
    {
        bbt::FaultStream stream(file);
        bb_map_record *map = nullptr;
        bb_test_fail_alloc_at(0);
        ASSERT_EQ(bb_create_map(stream.fp, &map), BB_OK);
        total = bb_test_alloc_calls();
        ASSERT_EQ(bb_destroy_map(map), BB_OK);
    }
    ASSERT_GT(total, 4); // table, growth, record and the handlers' blocks

    for (long k = 1; k <= total + 1; k++) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        bbt::FaultStream stream(file);
        bb_map_record *map = kMarker;
        bb_test_fail_alloc_at(k);
        const bb_error_code err = bb_create_map(stream.fp, &map);
        bb_test_fail_alloc_at(0);
        if (k <= total) {
            EXPECT_EQ(err, BB_E_NOMEM) << bb_err_to_string(err);
            EXPECT_EQ(map, nullptr);
        } else {
            ASSERT_EQ(err, BB_OK);
            EXPECT_EQ(bb_destroy_map(map), BB_OK);
        }
        EXPECT_EQ(bb_test_live_blocks(), live);
    }
}

// ---------------------------------------------------------------------------
// Seek and read failures.

// Builds and destroys the map of file once without faults, counting the
// seeks and reads that creation makes.
void count_clean_io(const Bytes &file, long *seeks, long *reads) {
    bbt::FaultStream stream(file);
    bb_map_record *map = nullptr;
    ASSERT_EQ(bb_create_map(stream.fp, &map), BB_OK);
    *seeks = stream.seeks;
    *reads = stream.reads;
    ASSERT_EQ(bb_destroy_map(map), BB_OK);
}

// Creation of plain chunks: the seek to 0, the 12-byte header read, the
// seek to the first window of chunk headers and its read, and the seek and
// read of the next window, which the third chunk's header starts because the
// second chunk's data passes the end of the first window.  FaultStream counts
// its reads in the pieces the stream asks for, so the failing read is named
// by its number rather than by the fread it belongs to; every one of them is
// failed in turn.
TEST(CreateMapReadFault, EachSeekAndReadOfTheScan) {
    bbt::Blorb b;
    b.chunk("AAAA", fill(4));
    b.chunk("BBBB", fill(4100));
    b.chunk("CCCC", fill(2));
    const Bytes file = b.build();

    // A clean run: how far each piece of the file is reached.
    long clean_seeks = 0, clean_reads = 0;
    ASSERT_NO_FATAL_FAILURE(count_clean_io(file, &clean_seeks, &clean_reads));
    ASSERT_EQ(clean_seeks, kSeeksBeforeScan + 2); // and two windows

    struct Fault {
        std::string which;
        long seek_at, read_at;
    };
    std::vector<Fault> faults = {
        {"seek to 0", 1, 0},
        {"seek to the end", 2, 0},
        {"position at the end", 3, 0},
        {"seek to the first window", 4, 0},
        {"seek to the second window", 5, 0},
    };
    for (long k = 1; k <= clean_reads; k++)
        faults.push_back({"read " + std::to_string(k) + " of " + std::to_string(clean_reads), 0, k});

    for (const Fault &f : faults) {
        SCOPED_TRACE(f.which);
        const long live = bb_test_live_blocks();
        bbt::FaultStream stream(file);
        stream.fail_seek_at = f.seek_at;
        stream.fail_read_at = f.read_at;
        bb_map_record *map = kMarker;
        const bb_error_code err = bb_create_map(stream.fp, &map);
        EXPECT_EQ(err, BB_E_READ) << bb_err_to_string(err);
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(bb_test_live_blocks(), live);
        if (f.seek_at == 1) {
            EXPECT_EQ(stream.reads, 0); // nothing read after a failed seek
        }
        if (f.seek_at > 1) {
            EXPECT_EQ(stream.seeks, f.seek_at); // nothing tried after it either
        }
    }
}

// Every seek and every read of a creation that also loads chunk data in its
// handlers, failed in turn.
TEST(CreateMapReadFault, EverySeekAndReadOfARichCollection) {
    RichCollection rich;
    const Bytes file = rich.b.build();
    const long live = bb_test_live_blocks();

    long clean_seeks = 0, clean_reads = 0;
    ASSERT_NO_FATAL_FAILURE(count_clean_io(file, &clean_seeks, &clean_reads));
    // Those before the scan, one window for every chunk header (the file is
    // under 4 KiB), and the data of the five handled chunks.
    ASSERT_LT(file.size(), 4096u);
    ASSERT_EQ(clean_seeks, kSeeksBeforeScan + 1 + 5);

    for (int seek = 1; seek >= 0; seek--) {
        const long total = seek ? clean_seeks : clean_reads;
        for (long k = 1; k <= total; k++) {
            SCOPED_TRACE(std::string(seek ? "seek " : "read ") + std::to_string(k));
            bbt::FaultStream stream(file);
            (seek ? stream.fail_seek_at : stream.fail_read_at) = k;
            bb_map_record *map = kMarker;
            const bb_error_code err = bb_create_map(stream.fp, &map);
            EXPECT_EQ(err, BB_E_READ) << bb_err_to_string(err);
            EXPECT_EQ(map, nullptr);
            EXPECT_EQ(bb_test_live_blocks(), live);
        }
    }
}

// ---------------------------------------------------------------------------
// Failing handlers in the initialisation pass.

TEST(CreateMapHandlerFault, CodeReturnedAndHalfBuiltMapReleased) {
    struct HandlerCase {
        const char *name;
        Bytes file;
        bb_error_code want;
    };
    std::vector<HandlerCase> cases;
    {
        // The handlers before the second index have attached the index, story
        // header, window sizes and both hint tables.  The pass must stop at
        // the second index: the story header after it, whose data the file
        // lacks, would fail with BB_E_READ if it were visited.
        RichCollection rich;
        rich.b.index({{"Pict", 1, rich.pict}}, -1);
        Bytes file = rich.b.build();
        file = cat({file, header("IFhd", 13)});
        claim_more(file, 14);
        cases.push_back({"second RIdx", file, BB_E_FORMAT});
    }
    {
        // The index chunk's data is cut off by the end of the file; the
        // chunks before it have attached a story header and window sizes.
        bbt::Blorb b;
        b.chunk("ZCOD", fill(4));
        b.chunk("IFhd", bbt::ifhd(7, "123456", 0xBEEF));
        b.chunk("Reso", bbt::reso({640, 480, 320, 240, 1280, 960}));
        Bytes file = b.build();
        file = cat({file, header("RIdx", 16), be32(1), text("Exec")});
        claim_more(file, 8);
        cases.push_back({"RIdx whose load fails", file, BB_E_READ});
    }
    {
        // A count that does not fit the chunk's length.
        bbt::Blorb b;
        b.chunk("ZCOD", fill(4));
        b.chunk("RIdx", cat({be32(2), text("Exec"), be32(0), be32(12)}));
        cases.push_back({"RIdx count not matching its length", b.build(), BB_E_FORMAT});
    }
    {
        // Too short a story header; its copy is still loaded when the
        // handler fails and goes with the half-built map.
        RichCollection rich;
        rich.b.chunk("IFhd", fill(12));
        cases.push_back({"IFhd of 12 bytes", rich.b.build(), BB_E_FORMAT});
    }

    for (const HandlerCase &c : cases) {
        SCOPED_TRACE(c.name);
        const long live = bb_test_live_blocks();
        bbt::FaultStream stream(c.file);
        bb_map_record *map = kMarker;
        const bb_error_code err = bb_create_map(stream.fp, &map);
        EXPECT_EQ(err, c.want) << bb_err_to_string(err);
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(bb_test_live_blocks(), live);
    }
}

} // namespace
