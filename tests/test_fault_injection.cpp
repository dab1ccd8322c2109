// Exhaustive fault injection over one rich collection that reaches every
// allocation, seek and read the library makes: the k-th allocation, seek or
// read fails, for k = 1, 2, ... until a run needs no failure.  Every failing
// run must return the code of that step (BB_E_NOMEM for an allocation,
// BB_E_READ for a seek or a read), leave the map location NULL when creation
// fails, keep what it promises about its outputs, and leak nothing; and the
// same call without a fault must succeed afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "testhooks.h"
#include "testutil.h"

namespace {

using bbt::Bytes;

const char kSerial[6] = {'0', '9', '1', '2', '3', '1'};

// Every chunk kind with a handler (twice where a later one replaces an
// earlier record or table), a nested form, odd and zero lengths, a colour
// palette and the three text kinds; 19 chunks, so the chunk table grows twice.
Bytes rich_collection() {
    bbt::Blorb b;
    int exec = b.chunk("ZCOD", Bytes(40, 1));
    int p1 = b.chunk("PNG ", Bytes(33, 2));
    int p2 = b.chunk("JPEG", Bytes(20, 3));
    int s1 = b.form("AIFF", Bytes(12, 4));
    int s2 = b.chunk("OGGV", Bytes(9, 5));
    int empty = b.chunk("TEXT", Bytes{});
    b.index({{"Exec", 0, exec}, {"Pict", 1, p1}, {"Pict", 2, p2}, {"Snd ", 3, s1},
             {"Snd ", 4, s2}, {"Data", 5, empty}});
    b.chunk("IFhd", bbt::ifhd(1, kSerial, 0x1111));
    b.chunk("IFhd", bbt::ifhd(2, kSerial, 0x2222, 20));
    b.chunk("RelN", bbt::reln(9));
    b.chunk("Reso", bbt::reso({640, 480, 320, 240, 1280, 960}, {{1, 1, 2, 1, 4, 2, 1}}));
    b.chunk("Reso", bbt::reso({800, 600, 400, 300, 1600, 1200}, {{2, 3, 4, 0, 0, 0, 0}}));
    b.chunk("Loop", bbt::loop({{3, 2}}));
    b.chunk("Loop", bbt::loop({{4, 0}}));
    b.chunk("Plte", bbt::plte({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}));
    b.chunk("(c) ", bbt::text("(c) 2026 someone"));
    b.chunk("AUTH", bbt::text("first author"));
    b.chunk("AUTH", bbt::text("second author"));
    b.chunk("ANNO", bbt::text("notes"));
    return b.build();
}

// The same shape with a colour depth instead of a colour table.
Bytes depth_palette_collection() {
    bbt::Blorb b;
    int pic = b.chunk("PNG ", Bytes(8, 2));
    b.index({{"Pict", 1, pic}});
    b.chunk("Plte", Bytes{32});
    return b.build();
}

using bbt::Fault;
using bbt::Injector;

std::string fault_name(const testing::TestParamInfo<Fault> &info) {
    switch (info.param) {
    case Fault::Alloc: return "Allocation";
    case Fault::Seek: return "Seek";
    case Fault::Read: return "Read";
    }
    return "Unknown";
}

// A generous bound, so that a loop that passes it has stopped noticing that
// its faults fire.  The most steps here are creation's reads: the unbuffered
// stream serves a byte per read, and creation fetches the whole 574-byte
// collection through its window of chunk headers and the handled chunks once
// more (805 reads).
const long kMaxSteps = 4000;

int loaded_chunks(const bb_map_record *map) {
    int n = 0;
    for (int32_t i = 0; i < map->chunk_count; i++) n += map->chunks[i].loaded != nullptr;
    return n;
}

class FaultInjection : public testing::TestWithParam<Fault> {
protected:
    void SetUp() override {
        bb_test_fail_alloc_at(0);
        start_blocks_ = bb_test_live_blocks();
    }
    void TearDown() override {
        bb_test_fail_alloc_at(0);
        EXPECT_EQ(bb_test_live_blocks(), start_blocks_) << "blocks left after the test";
    }

    // Runs op on a fresh live map of bytes with the k-th fault armed, for
    // every k until a run needs no fault.  after_failure checks what the
    // failed call left.  Returns the number of faults injected.
    // alloc_first: the operation allocates before it touches the stream.
    long on_live_map(const Bytes &bytes, const std::function<bb_error_code(bb_map_record *)> &op,
                     const std::function<void(bb_map_record *)> &after_failure,
                     bool alloc_first = false) {
        for (long k = 1; k <= kMaxSteps; k++) {
            bbt::FaultStream stream(bytes);
            bb_map_record *map = nullptr;
            EXPECT_EQ(bb_create_map(stream.fp, &map), BB_OK);
            if (!map) return -1;
            const long blocks = bb_test_live_blocks();
            const int cached = loaded_chunks(map);

            Injector inject{GetParam(), stream};
            inject.arm(k);
            const long seeks_before = stream.seeks;
            const bb_error_code err = op(map);
            const bool fired = inject.fired(k);
            if (!fired) {
                EXPECT_EQ(err, BB_OK) << "run " << k << " needed no fault";
                EXPECT_EQ(bb_destroy_map(map), BB_OK);
                return k - 1;
            }
            EXPECT_EQ(err, inject.code()) << "fault " << k;
            if (alloc_first && GetParam() == Fault::Alloc) {
                EXPECT_EQ(stream.seeks, seeks_before) << "fault " << k << " moved the stream";
            }
            after_failure(map);
            // Only a chunk copy that was read completely may stay behind.
            EXPECT_EQ(bb_test_live_blocks(), blocks + (loaded_chunks(map) - cached))
                << "fault " << k << " left a block";
            // Without a fault the same call succeeds on the same map.
            EXPECT_EQ(op(map), BB_OK) << "retry after fault " << k;
            EXPECT_EQ(bb_destroy_map(map), BB_OK);
            EXPECT_EQ(bb_test_live_blocks(), start_blocks_) << "fault " << k;
        }
        ADD_FAILURE() << "no run without a fault within " << kMaxSteps << " steps";
        return -1;
    }

    long start_blocks_ = 0;
};

// A load result filled with a marker, to prove a failed load left it alone.
bb_load_result marked() {
    bb_load_result r;
    std::memset(&r, 0x5A, sizeof r);
    return r;
}

TEST_P(FaultInjection, CreationFailsWithTheStepsCodeAndReleasesEverything) {
    for (const Bytes &bytes : {rich_collection(), depth_palette_collection()}) {
        // A clean run first: how many steps of this kind creation takes.
        long clean_steps = 0;
        {
            bbt::FaultStream stream(bytes);
            bb_test_fail_alloc_at(0);
            bb_map_record *map = nullptr;
            ASSERT_EQ(bb_create_map(stream.fp, &map), BB_OK);
            clean_steps = GetParam() == Fault::Alloc  ? bb_test_alloc_calls()
                          : GetParam() == Fault::Seek ? stream.seeks
                                                      : stream.reads;
            ASSERT_EQ(bb_destroy_map(map), BB_OK);
        }
        ASSERT_GT(clean_steps, 0);

        long injected = 0;
        for (long k = 1; k <= kMaxSteps; k++) {
            bbt::FaultStream stream(bytes);
            Injector inject{GetParam(), stream};
            inject.arm(k);
            char marker_byte = 0;
            bb_map_record *map = reinterpret_cast<bb_map_record *>(&marker_byte);
            const bb_error_code err = bb_create_map(stream.fp, &map);
            if (!inject.fired(k)) {
                ASSERT_EQ(err, BB_OK) << "run " << k << " needed no fault";
                ASSERT_NE(map, nullptr);
                EXPECT_EQ(bb_destroy_map(map), BB_OK);
                break;
            }
            injected++;
            EXPECT_EQ(err, inject.code()) << "fault " << k;
            EXPECT_EQ(map, nullptr) << "fault " << k;
            EXPECT_EQ(bb_test_live_blocks(), start_blocks_) << "fault " << k << " leaked";
        }
        // Every step of the clean run was failed once, and nothing else.
        EXPECT_EQ(injected, clean_steps);
    }
}

TEST_P(FaultInjection, MemoryLoadOfEveryChunkFailsCleanly) {
    const Bytes bytes = rich_collection();
    int32_t chunk_count = 0;
    {
        bbt::FaultStream stream(bytes);
        bb_map_record *map = nullptr;
        ASSERT_EQ(bb_create_map(stream.fp, &map), BB_OK);
        chunk_count = map->chunk_count;
        ASSERT_EQ(bb_destroy_map(map), BB_OK);
    }
    ASSERT_EQ(chunk_count, 19);

    long injected = 0;
    for (int32_t i = 0; i < chunk_count; i++) {
        bb_load_result res = marked();
        const long n = on_live_map(
            bytes,
            [&](bb_map_record *map) {
                res = marked();
                return bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &res, i);
            },
            [&](bb_map_record *map) {
                const bb_load_result untouched = marked();
                EXPECT_EQ(std::memcmp(&res, &untouched, sizeof res), 0) << "chunk " << i;
                EXPECT_EQ(map->chunks[i].loaded, nullptr) << "chunk " << i;
            },
            true);
        ASSERT_GE(n, 0) << "chunk " << i;
        injected += n;
    }
    // Each chunk's load allocates, seeks and (unless the chunk is empty) reads.
    EXPECT_GE(injected, chunk_count - 1);
}

TEST_P(FaultInjection, PaletteFailsCleanlyAndIsBuiltOnTheNextCall) {
    for (const Bytes &bytes : {rich_collection(), depth_palette_collection()}) {
        bb_palette_info *pal = nullptr;
        const long n = on_live_map(
            bytes,
            [&](bb_map_record *map) {
                pal = reinterpret_cast<bb_palette_info *>(&pal);
                const bb_error_code err = bb_get_palette(map, &pal);
                if (err == BB_OK) {
                    EXPECT_NE(pal, nullptr);
                    EXPECT_EQ(pal, map->palette);
                }
                return err;
            },
            [&](bb_map_record *map) {
                EXPECT_EQ(pal, nullptr);
                EXPECT_EQ(map->palette, nullptr);
            });
        EXPECT_GE(n, 1);
    }
}

TEST_P(FaultInjection, TextChunksByTypeFailCleanly) {
    const Bytes bytes = rich_collection();
    struct Text {
        uint32_t type;
        int32_t occurrence;
        const char *content;
    };
    const Text texts[] = {{BB_ID_Copyright, 0, "(c) 2026 someone"},
                          {BB_ID_AUTH, 0, "first author"},
                          {BB_ID_AUTH, 1, "second author"},
                          {BB_ID_ANNO, 0, "notes"}};
    for (const Text &t : texts) {
        bb_load_result res = marked();
        const long n = on_live_map(
            bytes,
            [&](bb_map_record *map) {
                res = marked();
                const bb_error_code err =
                    bb_load_chunk_by_type(map, BB_LOAD_MEMORY, &res, t.type, t.occurrence);
                if (err == BB_OK) {
                    EXPECT_EQ(std::string(static_cast<const char *>(res.data.ptr), res.length),
                              t.content);
                }
                return err;
            },
            [&](bb_map_record *map) {
                const bb_load_result untouched = marked();
                EXPECT_EQ(std::memcmp(&res, &untouched, sizeof res), 0) << t.content;
                EXPECT_EQ(loaded_chunks(map), 0) << t.content;
            },
            true);
        // One allocation and one seek; the unbuffered stream hands the data
        // over a byte at a time, so a read fault can hit any of its bytes.
        if (GetParam() == Fault::Read)
            EXPECT_EQ(n, static_cast<long>(std::strlen(t.content))) << t.content;
        else
            EXPECT_EQ(n, 1) << t.content;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, FaultInjection,
                         testing::Values(Fault::Alloc, Fault::Seek, Fault::Read), fault_name);

} // namespace
