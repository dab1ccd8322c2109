// How much the readers that hold a chunk whole take in: up to BB_READ_LIMIT
// bytes of a metadata record, story name, the descriptions or a text chunk,
// and past it BB_E_TOOLARGE before anything is read, while the loaders still
// load what they are asked for.  The large chunks live in streams and files
// whose bytes are mostly holes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "testhooks.h"
#include "testutil.h"

using bbt::Bytes;

namespace {

const uint32_t kLimit = BB_READ_LIMIT;

// A chunk of the layout: its type, length and first bytes (zeros follow).
struct Big {
    const char *type;
    uint32_t length;
    Bytes head;
};

// A small collection (a Z-code story in its index) followed by the given
// chunks, as the pieces of a sparse file and its size.
struct Layout {
    uint64_t size = 0;
    std::vector<std::pair<uint64_t, Bytes>> pieces;
    std::vector<uint64_t> data_at; // where each big chunk's data starts

    explicit Layout(const std::vector<Big> &chunks) {
        bbt::Blorb b;
        Bytes story(64, 0);
        story[0] = 5;
        story[3] = 9; // release 9
        const int exec = b.chunk("ZCOD", story);
        b.index({{"Exec", 0, exec}});
        Bytes start = b.build();
        uint64_t at = start.size();
        for (const Big &c : chunks) {
            pieces.push_back({at, bbt::cat({bbt::text(c.type), bbt::be32(c.length), c.head})});
            data_at.push_back(at + 8);
            at += 8 + static_cast<uint64_t>(c.length) + (c.length & 1);
        }
        size = at;
        const Bytes form_length = bbt::be32(static_cast<uint32_t>(size - 8));
        std::copy(form_length.begin(), form_length.end(), start.begin() + 4);
        pieces.insert(pieces.begin(), {0, start});
    }
};

// An "RDes" chunk of length bytes holding one description that fills it.
Big descriptions(uint32_t length) {
    return {"RDes", length, bbt::cat({bbt::be32(1), bbt::text("Pict"), bbt::be32(1), bbt::be32(length - 16)})};
}

const std::string kRecord =
    "<ifindex version=\"1.0\" xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\"><story>"
    "<identification><ifid>FROM-THE-RECORD</ifid></identification>"
    "<bibliographic><title>Held</title></bibliographic></story></ifindex>";

// One reader: the chunk it reads, its call, and what it gives at the limit.
struct Reader {
    const char *name;
    std::function<Big(uint32_t length)> chunk;
    std::function<bb_error_code(bb_map_record *)> read;        // on a refusal, checks its outputs too
    std::function<void(bb_map_record *, uint32_t length)> at_limit; // what a read of length bytes gave
};

std::vector<Reader> readers() {
    const auto text_reader = [](const char *type) {
        return Reader{
            type,
            [type](uint32_t n) { return Big{type, n, bbt::text("Someone")}; },
            [type](bb_map_record *map) {
                const char *text = "marker";
                uint32_t length = 7;
                const bb_error_code err = bb_get_text_chunk(map, bbt::id(type), &text, &length);
                if (err != BB_OK) {
                    EXPECT_EQ(text, nullptr);
                    EXPECT_EQ(length, 0u);
                }
                return err;
            },
            [type](bb_map_record *map, uint32_t n) {
                const char *text = nullptr;
                uint32_t length = 0;
                ASSERT_EQ(bb_get_text_chunk(map, bbt::id(type), &text, &length), BB_OK);
                EXPECT_EQ(length, n);
                EXPECT_EQ(std::string(text, 7), "Someone");
                EXPECT_EQ(text[n - 1], '\0');
            }};
    };
    return {
        {"metadata",
         [](uint32_t n) { return Big{"IFmd", n, bbt::text(kRecord)}; },
         [](bb_map_record *map) {
             const bb_metadata marker{};
             const bb_metadata *md = &marker;
             const bb_error_code err = bb_get_metadata(map, &md);
             if (err != BB_OK) {
                 EXPECT_EQ(md, nullptr);
             }
             return err;
         },
         [](bb_map_record *map, uint32_t) {
             const bb_metadata *md = nullptr;
             ASSERT_EQ(bb_get_metadata(map, &md), BB_OK);
             ASSERT_NE(md->title, nullptr);
             EXPECT_STREQ(md->title, "Held");
         }},
        {"story name",
         [](uint32_t n) { return Big{"SNam", n, Bytes{0, 'N', 0, 'm'}}; },
         [](bb_map_record *map) {
             const char *name = "marker";
             const bb_error_code err = bb_get_story_name(map, &name);
             if (err != BB_OK) {
                 EXPECT_EQ(name, nullptr);
             }
             return err;
         },
         [](bb_map_record *map, uint32_t) {
             const char *name = nullptr;
             ASSERT_EQ(bb_get_story_name(map, &name), BB_OK);
             EXPECT_STREQ(name, "Nm");
         }},
        {"descriptions",
         descriptions,
         [](bb_map_record *map) {
             const bb_description *list = reinterpret_cast<const bb_description *>(map);
             int32_t count = 5;
             const bb_error_code err = bb_get_descriptions(map, &list, &count);
             if (err != BB_OK) {
                 EXPECT_EQ(list, nullptr);
                 EXPECT_EQ(count, 0);
             }
             return err;
         },
         [](bb_map_record *map, uint32_t n) {
             const bb_description *list = nullptr;
             int32_t count = 0;
             ASSERT_EQ(bb_get_descriptions(map, &list, &count), BB_OK);
             ASSERT_EQ(count, 1);
             EXPECT_EQ(list[0].length, n - 16);
         }},
        text_reader("AUTH"),
        text_reader("(c) "),
        text_reader("ANNO"),
    };
}

// At the limit each reader reads its chunk; one byte more and it refuses
// without reading a byte, every time, and the rest of the map works on:
// the IFID, the chunk's own load.
TEST(ReadLimit, ReadersTakeInUpToTheLimitAndRefuseMore) {
    for (const Reader &r : readers()) {
        for (const uint32_t length : {kLimit, kLimit + 1}) {
            SCOPED_TRACE(std::string(r.name) + " of " + std::to_string(length) + " bytes");
            const Big chunk = r.chunk(length);
            const Layout layout({chunk});
            bbt::SparseStream stream(layout.size, layout.pieces);
            bb_map_record *map = nullptr;
            ASSERT_EQ(bb_create_map(stream.fp, &map), BB_OK);
            if (length == kLimit) {
                r.at_limit(map, length);
            } else {
                const uint64_t served = stream.served;
                EXPECT_EQ(r.read(map), BB_E_TOOLARGE);
                EXPECT_EQ(r.read(map), BB_E_TOOLARGE);
                EXPECT_EQ(stream.served, served);
                const char *ifid = nullptr;
                ASSERT_EQ(bb_get_ifid(map, &ifid, nullptr), BB_OK);
                EXPECT_STREQ(ifid, "ZCODE-9-------");
                // The loader loads it all the same.
                bb_load_result res;
                ASSERT_EQ(bb_load_chunk_by_type(map, BB_LOAD_MEMORY, &res, bbt::id(chunk.type), 0), BB_OK);
                EXPECT_EQ(res.length, length);
                EXPECT_EQ(std::memcmp(res.data.ptr, chunk.head.data(), chunk.head.size()), 0);
                EXPECT_EQ(r.read(map), BB_E_TOOLARGE);
            }
            EXPECT_EQ(bb_destroy_map(map), BB_OK);
        }
    }
}

// The check reads a record as the map does: one of exactly the limit is
// read and checked, one byte more is a warning that it is too large to
// check, named at its chunk, and nothing of it is read.
TEST(ReadLimit, TheCheckTakesARecordUpToTheLimit) {
    for (const uint32_t length : {kLimit, kLimit + 1}) {
        SCOPED_TRACE("a record of " + std::to_string(length) + " bytes");
        const Layout layout({{"IFmd", length, bbt::text(kRecord)}});
        bbt::SparseStream stream(layout.size, layout.pieces);
        bbt::Checked c;
        c.err = bb_check_collection(stream.fp, "big.zblorb", &c.report);
        ASSERT_EQ(c.err, BB_OK);
        int too_large = 0, field_findings = 0;
        for (int32_t i = 0; i < c.report->count; i++) {
            const bb_finding &f = c.report->findings[i];
            if (std::strstr(f.message, "too large to check")) {
                too_large++;
                EXPECT_STREQ(f.rule, "M1");
                EXPECT_EQ(f.severity, BB_SEVERITY_WARNING);
                EXPECT_EQ(f.chunk, 2);
                EXPECT_NE(std::strstr(f.message, std::to_string(length).c_str()), nullptr) << f.message;
            }
            if (f.field) field_findings++;
        }
        if (length == kLimit) {
            EXPECT_EQ(too_large, 0);
            // The record was read: its missing author is found in its field.
            EXPECT_GT(field_findings, 0);
        } else {
            EXPECT_EQ(too_large, 1);
            EXPECT_EQ(field_findings, 0);
        }
    }
}

// The descriptions of every "RDes" chunk are kept together, so the limit is
// on all of them: two chunks that each fit but not together are refused.
TEST(ReadLimit, DescriptionsCountEveryChunk) {
    const struct {
        const char *name;
        std::vector<Big> chunks;
        bb_error_code want;
    } cases[] = {
        {"two filling the limit", {descriptions(kLimit / 2), descriptions(kLimit / 2)}, BB_OK},
        {"two one byte past it", {descriptions(kLimit / 2), descriptions(kLimit / 2 + 1)}, BB_E_TOOLARGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Layout layout(c.chunks);
        bbt::SparseStream stream(layout.size, layout.pieces);
        bb_map_record *map = nullptr;
        ASSERT_EQ(bb_create_map(stream.fp, &map), BB_OK);
        const uint64_t served = stream.served;
        const bb_description *list = nullptr;
        int32_t count = 0;
        EXPECT_EQ(bb_get_descriptions(map, &list, &count), c.want);
        EXPECT_EQ(count, c.want == BB_OK ? 2 : 0);
        if (c.want != BB_OK) {
            EXPECT_EQ(stream.served, served);
        }
        EXPECT_EQ(bb_destroy_map(map), BB_OK);
    }
}

// The tool over a sparse file of 3.9 GiB whose text, record, name and
// descriptions are each far past the limit: each section prints its failure
// line with the library's words, the rest of the report is whole, and the
// run ends with status 1 instead of running out of memory.
TEST(ReadLimit, TheToolPrintsEachSectionsFailureLine) {
    const uint32_t quarter = 0x3E000000u; // 992 MiB: four of them make 3.9 GiB
    const Layout layout({{"IFmd", quarter, bbt::text(kRecord)},
                         {"SNam", quarter, Bytes{0, 'N'}},
                         descriptions(quarter),
                         {"ANNO", quarter, bbt::text("note")}});
    bbt::TempDir dir;
    const std::string path = dir.file("big.blb");
    if (!bbt::make_sparse(path, layout.size, layout.pieces))
        GTEST_SKIP() << "the file system refuses a sparse file of 3.9 GiB";

    bbt::RunLimits limits;
    limits.seconds = 60;
    const bbt::ToolRun extras = bbt::run_tool({"-x", "big.blb"}, dir.path(), BLORBINFO_PATH, limits);
    EXPECT_EQ(extras.out, "Reading \"big.blb\"...\n\nNo copyright chunk.\nNo author chunk.\n"
                          "Cannot load annotation chunk: chunk too large to read\n\n");
    EXPECT_EQ(extras.status, 1);

    const bbt::ToolRun metadata = bbt::run_tool({"--metadata", "big.blb"}, dir.path(), BLORBINFO_PATH, limits);
    EXPECT_NE(metadata.out.find("Cannot read metadata: chunk too large to read\n"), std::string::npos)
        << metadata.out;
    EXPECT_NE(metadata.out.find("Cannot read story name: chunk too large to read\n"), std::string::npos)
        << metadata.out;
    EXPECT_NE(metadata.out.find("IFID: ZCODE-9------- (from the executable's header)\n"), std::string::npos)
        << metadata.out;
    EXPECT_EQ(metadata.status, 1);

    const bbt::ToolRun contents = bbt::run_tool({"--contents", "big.blb"}, dir.path(), BLORBINFO_PATH, limits);
    EXPECT_NE(contents.out.find("Cannot read descriptions: chunk too large to read\n"), std::string::npos)
        << contents.out;
    EXPECT_EQ(contents.status, 1);
}

} // namespace

// ---------------------------------------------------------------------------
// Chunks whose length runs past the end of the file.

namespace {

// A 24-byte collection whose one chunk of type type claims almost 4 GiB.
Bytes claims_4gib(const char *type) {
    return bbt::cat({bbt::text("FORM"), bbt::be32(0xFFFFFF0Cu), bbt::text("IFRS"), bbt::text(type),
                     bbt::be32(0xFFFFFF00u), bbt::text("tiny")});
}

// An in-memory stream that tells no size: a seek to its end lands at 0, as
// on a device.
struct SizelessStream {
    Bytes data;
    uint64_t pos = 0;
    FILE *fp = nullptr;
    explicit SizelessStream(Bytes bytes) : data(std::move(bytes)) {
        cookie_io_functions_t io{};
        io.read = [](void *c, char *buf, size_t size) -> ssize_t {
            SizelessStream *s = static_cast<SizelessStream *>(c);
            if (s->pos >= s->data.size()) return 0;
            const size_t n = std::min<size_t>(size, static_cast<size_t>(s->data.size() - s->pos));
            std::memcpy(buf, s->data.data() + s->pos, n);
            s->pos += n;
            return static_cast<ssize_t>(n);
        };
        io.seek = [](void *c, off64_t *offset, int whence) -> int {
            SizelessStream *s = static_cast<SizelessStream *>(c);
            const int64_t base = whence == SEEK_CUR ? static_cast<int64_t>(s->pos) : 0;
            if (whence == SEEK_END) *offset = 0;
            if (base + *offset < 0) return -1;
            s->pos = static_cast<uint64_t>(base + *offset);
            *offset = static_cast<off64_t>(s->pos);
            return 0;
        };
        fp = fopencookie(this, "rb", io);
        if (!fp) std::abort();
    }
    ~SizelessStream() { std::fclose(fp); }
    SizelessStream(const SizelessStream &) = delete;
    SizelessStream &operator=(const SizelessStream &) = delete;
};

} // namespace

// A 24-byte file whose chunk claims about 4 GiB: every load of it, and every
// reader, gives the read error without asking for memory (which in 32-bit
// memory would fail first and say "cannot allocate memory").
TEST(PastTheEnd, AChunkClaiming4GiBInATinyFileIsAReadErrorBeforeAnyAllocation) {
    const struct {
        const char *type;
        std::function<bb_error_code(bb_map_record *)> read;
    } cases[] = {
        {"ANNO", [](bb_map_record *map) {
             bb_load_result res;
             return bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &res, 0);
         }},
        {"ANNO", [](bb_map_record *map) {
             const char *text = nullptr;
             uint32_t length = 0;
             return bb_get_text_chunk(map, BB_ID_ANNO, &text, &length);
         }},
        {"IFmd", [](bb_map_record *map) {
             const bb_metadata *md = nullptr;
             return bb_get_metadata(map, &md);
         }},
        {"SNam", [](bb_map_record *map) {
             const char *name = nullptr;
             return bb_get_story_name(map, &name);
         }},
        {"RDes", [](bb_map_record *map) {
             const bb_description *list = nullptr;
             int32_t count = 0;
             return bb_get_descriptions(map, &list, &count);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        const Bytes file = claims_4gib(c.type);
        ASSERT_EQ(file.size(), 24u);
        bbt::StreamMap o(file);
        ASSERT_EQ(o.code, BB_OK);
        // The readers' cache records are made first; then nothing more.
        EXPECT_EQ(c.read(o.map), BB_E_READ);
        bb_test_fail_alloc_at(0);
        EXPECT_EQ(c.read(o.map), BB_E_READ);
        EXPECT_EQ(bb_test_alloc_calls(), 0);
        EXPECT_EQ(o.map->chunks[0].loaded, nullptr);
    }
}

// An index or hint chunk past the end fails creation with the read error
// before its block is asked for: as many allocations as for a chunk of the
// same length that creation does not read.
TEST(PastTheEnd, AnIndexPastTheEndFailsCreationBeforeItsBlock) {
    for (const char *type : {"RIdx", "Reso", "Loop"}) {
        SCOPED_TRACE(type);
        bbt::FaultStream plain(claims_4gib("XXXX"));
        bb_map_record *map = nullptr;
        bb_test_fail_alloc_at(0);
        ASSERT_EQ(bb_create_map(plain.fp, &map), BB_OK);
        const long plain_allocations = bb_test_alloc_calls();
        bb_destroy_map(map);

        const long live = bb_test_live_blocks();
        bbt::FaultStream handled(claims_4gib(type));
        bb_test_fail_alloc_at(0);
        EXPECT_EQ(bb_create_map(handled.fp, &map), BB_E_READ);
        EXPECT_EQ(bb_test_alloc_calls(), plain_allocations);
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(bb_test_live_blocks(), live);
    }
}

// The boundary: a chunk that ends exactly at the end of the file loads, one
// byte longer does not.  A stream that tells no size (a seek to its end
// finds 0) is read as before: the load is tried, and a chunk that is there
// loads.
TEST(PastTheEnd, TheLastByteCountsAndASizelessStreamIsReadAsBefore) {
    bbt::Blorb b;
    b.chunk("AUTH", bbt::text("Someone"));
    Bytes whole = b.build();
    ASSERT_EQ(whole.size(), 12u + 8 + 8); // "Someone" and its pad byte
    Bytes cut = whole;
    cut.pop_back(); // the pad byte: the chunk still ends inside the file
    Bytes short_by_one = cut;
    short_by_one.pop_back();
    const struct {
        const char *name;
        Bytes file;
        bb_error_code want;
    } cases[] = {
        {"padded", whole, BB_OK},
        {"ending at the last byte", cut, BB_OK},
        {"one byte short", short_by_one, BB_E_READ},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bbt::StreamMap o(c.file);
        ASSERT_EQ(o.code, BB_OK);
        const char *text = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(bb_get_text_chunk(o.map, BB_ID_AUTH, &text, &length), c.want);
        if (c.want == BB_OK) {
            EXPECT_EQ(std::string(text, length), "Someone");
        }
    }

    SizelessStream stream(cut);
    bb_map_record *map = nullptr;
    ASSERT_EQ(bb_create_map(stream.fp, &map), BB_OK);
    const char *text = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(bb_get_text_chunk(map, BB_ID_AUTH, &text, &length), BB_OK);
    EXPECT_EQ(std::string(text, length), "Someone");
    EXPECT_EQ(bb_destroy_map(map), BB_OK);
}

// Every allocation, seek and read of the text reader fails in turn: the
// failure's own code, nothing held, and the next call reads the text.
TEST(TextChunk, EveryFaultIsItsOwnCode) {
    bbt::Blorb b;
    b.chunk("ANNO", bbt::text("A note"));
    b.chunk("AUTH", bbt::text("Someone"));
    bbt::fault_loop(b.build(), [](bb_map_record *map) {
        const char *text = nullptr;
        uint32_t length = 0;
        const bb_error_code err = bb_get_text_chunk(map, BB_ID_AUTH, &text, &length);
        if (err == BB_OK) {
            EXPECT_EQ(std::string(text, length), "Someone");
        }
        return err;
    });
}
