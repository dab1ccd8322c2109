// Chunk loading (by number, by type, unloading, the in-memory cache) and the
// resource index (the "RIdx" handler, lookups, counting).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "blorbmap.h"
#include "testhooks.h"
#include "testutil.h"

namespace {

using bbt::Blorb;
using bbt::Bytes;
using bbt::Res;

// Every test starts with allocation faults off and must give back every block
// the library took.
class LeakChecked : public ::testing::Test {
protected:
    // The fault counter is cleared before the baseline is taken, so that a fault armed by an
    // earlier test cannot hit the allocations of this one.
    void SetUp() override {
        bb_test_fail_alloc_at(0);
        live_ = bb_test_live_blocks();
    }
    // GoogleTest calls this after the test body has returned, when its local maps and streams are
    // already destroyed. A block still counted here was therefore not given back by the library. A
    // test that creates its map by hand has to destroy it before it ends.
    void TearDown() override {
        bb_test_fail_alloc_at(0);
        EXPECT_EQ(bb_test_live_blocks(), live_) << "the library still holds blocks";
    }
    // The number of live blocks before the test body ran. The end is compared with this baseline
    // and not with zero, so one leaking test does not make all later ones fail.
    long live_ = 0;
};

// Two empty fixtures with the same leak check. TEST_F takes the suite name from the class, so
// chunk loading and the index can be filtered and reported apart.
class ChunkLoad : public LeakChecked {};
class ResourceIndex : public LeakChecked {};

// A map over a FaultStream, destroyed before its stream.
using Opened = bbt::StreamMap;

// Creates a map of bytes and destroys it again; returns the creation code.
// A failed creation must hand out no map.
bb_error_code create_code(const Bytes &bytes) {
    bbt::FaultStream s(bytes);
    // The pointer starts out non-null on purpose. A failing creation that simply left the caller's
    // pointer alone would go unnoticed if it began as null. The dummy only lends its address and
    // is never used as a map.
    static int dummy;
    bb_map_record *map = reinterpret_cast<bb_map_record *>(&dummy);
    bb_error_code err = bb_create_map(s.fp, &map);
    if (err == BB_OK) {
        EXPECT_NE(map, nullptr);
        EXPECT_EQ(bb_destroy_map(map), BB_OK);
    } else {
        EXPECT_EQ(map, nullptr);
    }
    return err;
}

// Allocations made by a creation of bytes (successful or not).
long creation_allocs(const Bytes &bytes) {
    // Arming with 0 switches the faults off and also restarts the count that bb_test_alloc_calls
    // reports, so the result covers this one creation and nothing before it. The tests below use
    // the same call whenever they want to count from zero.
    bb_test_fail_alloc_at(0);
    create_code(bytes);
    return bb_test_alloc_calls();
}

// A load result filled with markers, so that untouched fields can be told.
int marker_target;
// Values no chunk in these tests can produce: the chunk numbers here stay in the hundreds, and the
// markers are around 1.5 and 2.8 thousand million. A field that still holds its marker was not
// written.
constexpr int32_t kChunkMarker = 0x5A5A5A5A;
constexpr uint32_t kLengthMarker = 0xA5A5A5A5u;

// Each load under test should start from a fresh marked result. The data field is read as ptr
// after a memory load and as startpos after a file-position load, so the marker goes in through
// ptr and is compared through ptr as well.
bb_load_result marked() {
    bb_load_result r;
    r.chunk = kChunkMarker;
    r.data.ptr = &marker_target;
    r.length = kLengthMarker;
    return r;
}

// Used after every kind of failed load: a result must be either filled in completely or left
// completely alone. Checking all three fields catches a load that writes the chunk number or
// length first and only then finds that it cannot read the data.
void expect_untouched(const bb_load_result &r) {
    EXPECT_EQ(r.chunk, kChunkMarker);
    EXPECT_EQ(r.data.ptr, &marker_target);
    EXPECT_EQ(r.length, kLengthMarker);
}

// The caller must keep from + n within the size of b, because the iterators are not checked.
// Asking for n = 0 gives an empty vector, which the empty chunk case relies on.
Bytes slice(const Bytes &b, size_t from, size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Only valid for the result of a successful memory load, where data.ptr is a real block of at
// least length bytes. After a file-position load the same field holds an offset. A length of 0
// yields empty bytes without reading through the pointer.
Bytes block_bytes(const bb_load_result &r) {
    const uint8_t *p = static_cast<const uint8_t *>(r.data.ptr);
    return Bytes(p, p + r.length);
}

// Checks every property of a built index: the sorted references are a
// permutation of the entries in (unsigned usage, signed number) order, the
// entries name valid chunks in non-decreasing order (unless any_order: a
// lenient map's), and every entry is found by a lookup that reports the
// chunk of an entry with its key.
void expect_index_consistent(bb_map_record *map, bool any_order = false) {
    // An index without entries must own no arrays at all, so both pointers have to be null. The
    // checks below would have nothing to look at, hence the early return.
    const int32_t n = map->resource_count;
    if (n == 0) {
        EXPECT_EQ(map->resources, nullptr);
        EXPECT_EQ(map->sorted_resources, nullptr);
        return;
    }
    // The ASSERT macros leave only this helper, not the test that called it. They guard the steps
    // that would otherwise index outside an array, while plain EXPECTs let the remaining checks go
    // on.
    ASSERT_GT(n, 0);
    ASSERT_NE(map->resources, nullptr);
    ASSERT_NE(map->sorted_resources, nullptr);

    // Permutation check: the pointer difference turns each sorted reference back into an entry
    // number, which must lie in 0 to n - 1, and its slot is counted. With n references, every slot
    // at exactly 1 means that none was lost and none was listed twice.
    std::vector<int> seen(static_cast<size_t>(n), 0);
    for (int32_t i = 0; i < n; i++) {
        const std::ptrdiff_t k = map->sorted_resources[i] - map->resources;
        ASSERT_GE(k, 0);
        ASSERT_LT(k, n);
        seen[static_cast<size_t>(k)]++;
    }
    for (int32_t i = 0; i < n; i++) EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << "entry " << i;

    for (int32_t i = 1; i < n; i++) {
        const bb_resource_entry *a = map->sorted_resources[i - 1];
        const bb_resource_entry *b = map->sorted_resources[i];
        // Pairs compare by usage first and by number second, and the types of the fields make the
        // usage unsigned and the number signed. Less-or-equal is needed because an index may hold
        // the same key more than once.
        EXPECT_LE(std::make_pair(a->usage, a->number), std::make_pair(b->usage, b->number))
            << "sorted position " << i;
    }

    // The chunk is part of the tuple because duplicate keys can sit on different chunks. A lookup
    // may then answer with any of them, so the check below asks whether the reported chunk belongs
    // to some entry with that key, not whether it is the chunk of entry i.
    std::set<std::tuple<uint32_t, int32_t, int32_t>> held;
    for (int32_t i = 0; i < n; i++) {
        const bb_resource_entry &e = map->resources[i];
        ASSERT_GE(e.chunk, 0);
        ASSERT_LT(e.chunk, map->chunk_count);
        // Neighbours may be equal, since several resources can share one chunk. Only a step back
        // to a lower chunk number breaks the order.
        if (i > 0 && !any_order) {
            EXPECT_LE(map->resources[i - 1].chunk, e.chunk) << "entry " << i;
        }
        held.insert(std::make_tuple(e.usage, e.number, e.chunk));
    }
    for (int32_t i = 0; i < n; i++) {
        const bb_resource_entry &e = map->resources[i];
        // Looking up without loading keeps this check cheap even for thousands of entries, and
        // lets it prove as well that the data pointer stays unwritten in that mode.
        bb_load_result r = marked();
        ASSERT_EQ(bb_load_resource(map, BB_LOAD_NONE, &r, e.usage, e.number), BB_OK)
            << "entry " << i << " usage 0x" << std::hex << e.usage << std::dec << " number "
            << e.number;
        EXPECT_EQ(held.count(std::make_tuple(e.usage, e.number, r.chunk)), 1u) << "entry " << i;
        EXPECT_EQ(r.length, map->chunks[r.chunk].length);
        EXPECT_EQ(r.data.ptr, &marker_target);
    }
}

// ---------------------------------------------------------------------------
// Chunk loading by number.

// Chunks: 0 "TEXT" (5 bytes, odd, padded), 1 nested "FORM", 2 "EMPT" (empty),
// 3 "DATA" (100 bytes).
struct LoadFixture {
    // The h_ values are handles given out by the builder, not chunk numbers. Tests translate them
    // with position() for the place in the chunk table and with start_of() for the file offset, so
    // they do not depend on where an index chunk is put.
    Blorb b;
    Bytes text = bbt::text("hello");
    Bytes inner = Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Bytes data;
    int h_text, h_form, h_empty, h_data;
    LoadFixture() {
        // The values wrap modulo 256, for example i = 37 gives 259 and is stored as 3. As 7 is
        // odd, the 100 bytes are all different, so data read from a shifted offset cannot compare
        // equal. The pad value 0xEE makes a pad byte that slips into the data visible too.
        for (int i = 0; i < 100; i++) data.push_back(static_cast<uint8_t>(i * 7));
        b.pad_value = 0xEE;
        h_text = b.chunk("TEXT", text);
        h_form = b.form("AIFF", inner);
        h_empty = b.chunk("EMPT", Bytes());
        h_data = b.chunk("DATA", data);
    }
};

TEST_F(ChunkLoad, OutOfRangeIndexFailsAndTouchesNothing) {
    LoadFixture f;
    Opened o(f.b.build());
    ASSERT_EQ(o.code, BB_OK);
    ASSERT_EQ(o.map->chunk_count, 4);
    // The counters are read after the creation, which does its own seeking and reading. The later
    // comparison therefore covers only the refused calls.
    const long seeks = o.stream.seeks, reads = o.stream.reads;
    bb_test_fail_alloc_at(0);

    // With four chunks the valid numbers are 0 to 3, so -1 and 4 are the nearest misses on either
    // side. The two extremes catch a range check that does arithmetic on the number before
    // comparing it.
    for (int32_t index : {-1, 4, 5, INT32_MIN, INT32_MAX}) {
        for (int32_t mode : {BB_LOAD_NONE, BB_LOAD_MEMORY, BB_LOAD_FILEPOS}) {
            SCOPED_TRACE("index " + std::to_string(index) + " mode " + std::to_string(mode));
            bb_load_result r = marked();
            EXPECT_EQ(bb_load_chunk_by_number(o.map, mode, &r, index), BB_E_NOTFOUND);
            expect_untouched(r);
        }
        EXPECT_EQ(bb_unload_chunk(o.map, index), BB_E_NOTFOUND) << "index " << index;
    }
    EXPECT_EQ(o.stream.seeks, seeks);
    EXPECT_EQ(o.stream.reads, reads);
    EXPECT_EQ(bb_test_alloc_calls(), 0);
    // Refused calls must not have loaded some other chunk by accident either.
    for (int32_t i = 0; i < o.map->chunk_count; i++) EXPECT_EQ(o.map->chunks[i].loaded, nullptr);
}

TEST_F(ChunkLoad, LocateOnlyModesSetChunkAndLengthWithoutIo) {
    LoadFixture f;
    Opened o(f.b.build());
    ASSERT_EQ(o.code, BB_OK);
    const int data_chunk = f.b.position(f.h_data);

    // Once with the chunk on file only, once with it cached: neither time may
    // the data field be written.
    for (bool cached : {false, true}) {
        if (cached) {
            bb_load_result m;
            ASSERT_EQ(bb_load_chunk_by_number(o.map, BB_LOAD_MEMORY, &m, data_chunk), BB_OK);
        }
        // Null in the first round and the address of the cached block in the second. Either way
        // the value must be the same after each call, so these modes neither load a chunk nor drop
        // one.
        void *const copy = o.map->chunks[data_chunk].loaded;
        // Mode values that ask for neither memory nor a file position are not an error. The call
        // succeeds and only reports which chunk it is and how long it is.
        for (int32_t mode : {0, 3, -1, INT32_MIN, INT32_MAX}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + (cached ? " cached" : " on file"));
            const long seeks = o.stream.seeks, reads = o.stream.reads;
            bb_test_fail_alloc_at(0);
            bb_load_result r = marked();
            EXPECT_EQ(bb_load_chunk_by_number(o.map, mode, &r, data_chunk), BB_OK);
            EXPECT_EQ(r.chunk, data_chunk);
            EXPECT_EQ(r.length, 100u);
            EXPECT_EQ(r.data.ptr, &marker_target);
            EXPECT_EQ(o.stream.seeks, seeks);
            EXPECT_EQ(o.stream.reads, reads);
            EXPECT_EQ(bb_test_alloc_calls(), 0);
            EXPECT_EQ(o.map->chunks[data_chunk].loaded, copy);
        }
    }
}

TEST_F(ChunkLoad, FileposAndMemoryDelimitTheData) {
    LoadFixture f;
    const Bytes file = f.b.build();
    Opened o(file);
    ASSERT_EQ(o.code, BB_OK);

    // One row for each shape of chunk. An ordinary chunk's data begins 8 bytes after its start,
    // behind the type and the length, while a nested form is delivered from its very first byte.
    struct Case {
        const char *name;
        int handle;
        uint32_t data_offset; // from the chunk's start
        Bytes expect;         // the chunk's data as a load must deliver it
    };
    // The nested form as it stands in the file. Its length field is 14, the 4 bytes of the form
    // type plus 10 of content, and with the 8 header bytes in front the load must deliver 8 + 14 =
    // 22 bytes.
    const Bytes form_bytes =
        bbt::cat({bbt::be32(bbt::id("FORM")), bbt::be32(14), bbt::be32(bbt::id("AIFF")), f.inner});
    const std::vector<Case> cases = {
        {"odd chunk, pad byte excluded", f.h_text, 8, f.text},
        {"nested form, header included", f.h_form, 0, form_bytes},
        {"empty chunk", f.h_empty, 8, Bytes()},
        {"plain chunk", f.h_data, 8, f.data},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int k = f.b.position(c.handle);
        const uint32_t start = f.b.start_of(c.handle);
        ASSERT_EQ(o.map->chunks[k].start_pos, start);

        // The file-position load comes first because it must leave the chunk unloaded. After the
        // memory load further down, the check for a null loaded pointer could no longer hold.
        const long seeks = o.stream.seeks, reads = o.stream.reads;
        bb_load_result r = marked();
        ASSERT_EQ(bb_load_chunk_by_number(o.map, BB_LOAD_FILEPOS, &r, k), BB_OK);
        EXPECT_EQ(r.chunk, k);
        EXPECT_EQ(r.data.startpos, start + c.data_offset);
        EXPECT_EQ(r.length, c.expect.size());
        // Cutting the file at the reported position and length must give the same bytes the memory
        // load returns. This ties both modes to one expected value, so a wrong offset cannot hide
        // behind a correct length.
        EXPECT_EQ(slice(file, r.data.startpos, r.length), c.expect);
        EXPECT_EQ(o.stream.seeks, seeks);
        EXPECT_EQ(o.stream.reads, reads);
        EXPECT_EQ(o.map->chunks[k].loaded, nullptr);

        bb_load_result m = marked();
        ASSERT_EQ(bb_load_chunk_by_number(o.map, BB_LOAD_MEMORY, &m, k), BB_OK);
        EXPECT_EQ(m.chunk, k);
        EXPECT_EQ(m.length, c.expect.size());
        ASSERT_NE(m.data.ptr, nullptr);
        // The caller gets the map's own cached block, not a copy. The pointer is therefore good
        // only until the chunk is unloaded or the map destroyed, and the caller must not free it.
        EXPECT_EQ(m.data.ptr, o.map->chunks[k].loaded);
        EXPECT_EQ(block_bytes(m), c.expect);
    }
}

TEST_F(ChunkLoad, ZeroLengthChunkGetsARealBlock) {
    LoadFixture f;
    Opened o(f.b.build());
    ASSERT_EQ(o.code, BB_OK);
    const int k = f.b.position(f.h_empty);
    // Taken before the load, so that the count shows exactly one new block for the empty chunk and
    // shows it gone after the unload. If no block were kept for length 0, a null pointer could not
    // be told from a chunk that is not loaded.
    const long before = bb_test_live_blocks();

    bb_load_result r = marked();
    ASSERT_EQ(bb_load_chunk_by_number(o.map, BB_LOAD_MEMORY, &r, k), BB_OK);
    EXPECT_EQ(r.chunk, k);
    EXPECT_EQ(r.length, 0u);
    EXPECT_NE(r.data.ptr, nullptr);
    EXPECT_EQ(o.map->chunks[k].loaded, r.data.ptr);
    EXPECT_EQ(bb_test_live_blocks(), before + 1);

    // Cached like any other chunk.
    const long reads = o.stream.reads, seeks = o.stream.seeks;
    bb_load_result again = marked();
    ASSERT_EQ(bb_load_chunk_by_number(o.map, BB_LOAD_MEMORY, &again, k), BB_OK);
    EXPECT_EQ(again.data.ptr, r.data.ptr);
    EXPECT_EQ(o.stream.reads, reads);
    EXPECT_EQ(o.stream.seeks, seeks);

    EXPECT_EQ(bb_unload_chunk(o.map, k), BB_OK);
    EXPECT_EQ(o.map->chunks[k].loaded, nullptr);
    EXPECT_EQ(bb_test_live_blocks(), before);
}

// The cached copy survives the file being moved away and shortened; only an
// unload makes the next load read again.
TEST_F(ChunkLoad, MemoryCacheOutlivesTheFileUntilUnloaded) {
    LoadFixture f;
    bbt::TempDir dir;
    const std::string path = dir.file("a.blb");
    bbt::write_file(path, f.b.build());
    FILE *fp = std::fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    // This has to come before any other operation on the stream. With buffering on, stdio could
    // answer the last load from bytes it read before the file was shortened, and the expected read
    // error would not appear.
    setvbuf(fp, nullptr, _IONBF, 0); // no stdio buffer to answer for the file
    bb_map_record *map = nullptr;
    ASSERT_EQ(bb_create_map(fp, &map), BB_OK);
    const int k = f.b.position(f.h_data);

    bb_load_result first = marked();
    ASSERT_EQ(bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &first, k), BB_OK);
    EXPECT_EQ(block_bytes(first), f.data);

    ASSERT_EQ(std::rename(path.c_str(), dir.file("moved.blb").c_str()), 0);
    // Only the 12 bytes of the container header remain, so every chunk's data is gone from the
    // file. The open stream still refers to the renamed file, and so sees the new length.
    ASSERT_EQ(truncate(dir.file("moved.blb").c_str(), 12), 0);
    ASSERT_EQ(std::fseek(fp, 0, SEEK_END), 0); // the stream moved by its user

    // Success here can only come from the cache: the file no longer holds the data and the stream
    // stands somewhere else. The pointer must be the same as before, not just the content.
    bb_load_result second = marked();
    EXPECT_EQ(bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &second, k), BB_OK);
    EXPECT_EQ(second.data.ptr, first.data.ptr);
    EXPECT_EQ(second.length, 100u);
    EXPECT_EQ(block_bytes(second), f.data);

    // A file-position load leaves the copy in place.
    bb_load_result pos = marked();
    // The position comes from the chunk table, so it is still reported although the file now ends
    // before it. Nothing checks the file at this point.
    EXPECT_EQ(bb_load_chunk_by_number(map, BB_LOAD_FILEPOS, &pos, k), BB_OK);
    EXPECT_EQ(pos.data.startpos, f.b.start_of(f.h_data) + 8);
    EXPECT_EQ(map->chunks[k].loaded, first.data.ptr);

    // After unloading, the load goes to the now shortened file and fails.
    EXPECT_EQ(bb_unload_chunk(map, k), BB_OK);
    EXPECT_EQ(map->chunks[k].loaded, nullptr);
    bb_load_result third = marked();
    EXPECT_EQ(bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &third, k), BB_E_READ);
    expect_untouched(third);
    EXPECT_EQ(map->chunks[k].loaded, nullptr);

    // The map goes first, and the stream is closed by the test that opened it, because destroying
    // a map does not close the caller's stream.
    EXPECT_EQ(bb_destroy_map(map), BB_OK);
    std::fclose(fp);
}

TEST_F(ChunkLoad, UnloadThenLoadReadsAgain) {
    LoadFixture f;
    Opened o(f.b.build());
    ASSERT_EQ(o.code, BB_OK);
    const int k = f.b.position(f.h_data);

    // Unloading what is not loaded is fine, twice over.
    EXPECT_EQ(bb_unload_chunk(o.map, k), BB_OK);
    EXPECT_EQ(bb_unload_chunk(o.map, k), BB_OK);

    bb_load_result r = marked();
    ASSERT_EQ(bb_load_chunk_by_number(o.map, BB_LOAD_MEMORY, &r, k), BB_OK);
    const long reads = o.stream.reads;
    EXPECT_EQ(bb_unload_chunk(o.map, k), BB_OK);
    EXPECT_EQ(o.map->chunks[k].loaded, nullptr);
    EXPECT_EQ(bb_unload_chunk(o.map, k), BB_OK);

    // Change the bytes under the stream: a fresh read must see them.
    const size_t at = f.b.start_of(f.h_data) + 8;
    // The first data byte was 0 (0 * 7). Seeing 0xC3 afterwards proves that the load fetched the
    // file again and did not return remains of the released block.
    o.stream.data[at] = 0xC3;
    bb_load_result again = marked();
    ASSERT_EQ(bb_load_chunk_by_number(o.map, BB_LOAD_MEMORY, &again, k), BB_OK);
    EXPECT_GT(o.stream.reads, reads);
    ASSERT_EQ(again.length, 100u);
    EXPECT_EQ(static_cast<const uint8_t *>(again.data.ptr)[0], 0xC3);
    EXPECT_EQ(o.map->chunks[k].loaded, again.data.ptr);
}

TEST_F(ChunkLoad, TruncatedLastChunkFailsOnlyInMemory) {
    LoadFixture f;
    Bytes file = f.b.build();
    // "DATA" is the last chunk and has an even length, so no pad byte follows it. Taking 40 bytes
    // off the end leaves 60 of its 100 data bytes. Creation still succeeds because all headers are
    // intact.
    file.resize(file.size() - 40); // the header of "DATA" stays, its data is cut
    Opened o(file);
    ASSERT_EQ(o.code, BB_OK);
    const int k = f.b.position(f.h_data);
    const long before = bb_test_live_blocks();

    bb_load_result r = marked();
    // The length in the header still says 100, so the load takes a block, runs into the end of the
    // file, and must release the block again. No partial copy may stay in the cache, or the next
    // load would return it as complete.
    EXPECT_EQ(bb_load_chunk_by_number(o.map, BB_LOAD_MEMORY, &r, k), BB_E_READ);
    expect_untouched(r);
    EXPECT_EQ(o.map->chunks[k].loaded, nullptr);
    EXPECT_EQ(bb_test_live_blocks(), before);

    r = marked();
    // Without reading data there is nothing to fail. The result repeats what the header claims, so
    // a caller of this mode or of the file-position mode must expect its own read to come up
    // short.
    EXPECT_EQ(bb_load_chunk_by_number(o.map, BB_LOAD_NONE, &r, k), BB_OK);
    EXPECT_EQ(r.chunk, k);
    EXPECT_EQ(r.length, 100u);
    EXPECT_EQ(r.data.ptr, &marker_target);

    r = marked();
    EXPECT_EQ(bb_load_chunk_by_number(o.map, BB_LOAD_FILEPOS, &r, k), BB_OK);
    EXPECT_EQ(r.chunk, k);
    EXPECT_EQ(r.length, 100u);
    EXPECT_EQ(r.data.startpos, f.b.start_of(f.h_data) + 8);
}

TEST_F(ChunkLoad, AllocationFailureLeavesStreamAndCacheAlone) {
    LoadFixture f;
    Opened o(f.b.build());
    ASSERT_EQ(o.code, BB_OK);
    const int k = f.b.position(f.h_data);
    const long seeks = o.stream.seeks, reads = o.stream.reads;
    const long before = bb_test_live_blocks();

    // Makes the very next library allocation fail, and only that one: the second load at the end
    // succeeds without the fault being switched off. It is armed after the creation, so it hits
    // the block for the chunk's data.
    bb_test_fail_alloc_at(1);
    bb_load_result r = marked();
    EXPECT_EQ(bb_load_chunk_by_number(o.map, BB_LOAD_MEMORY, &r, k), BB_E_NOMEM);
    expect_untouched(r);
    EXPECT_EQ(o.map->chunks[k].loaded, nullptr);
    // Unchanged counters mean the block is requested before the stream is moved. With the opposite
    // order, a failed allocation would leave the caller's stream at another position for nothing.
    EXPECT_EQ(o.stream.seeks, seeks);
    EXPECT_EQ(o.stream.reads, reads);
    EXPECT_EQ(bb_test_live_blocks(), before);

    // The next load starts over and succeeds.
    ASSERT_EQ(bb_load_chunk_by_number(o.map, BB_LOAD_MEMORY, &r, k), BB_OK);
    EXPECT_EQ(block_bytes(r), f.data);
}

TEST_F(ChunkLoad, SeekOrReadFailureReleasesTheBlock) {
    for (bool fail_seek : {true, false}) {
        SCOPED_TRACE(fail_seek ? "seek fails" : "read fails");
        LoadFixture f;
        Opened o(f.b.build());
        ASSERT_EQ(o.code, BB_OK);
        const int k = f.b.position(f.h_data);
        const long before = bb_test_live_blocks();
        // The counters already include the creation's own operations, so the current value plus 1
        // names the first seek or read of the load that follows.
        if (fail_seek)
            o.stream.fail_seek_at = o.stream.seeks + 1;
        else
            o.stream.fail_read_at = o.stream.reads + 1;

        bb_load_result r = marked();
        EXPECT_EQ(bb_load_chunk_by_number(o.map, BB_LOAD_MEMORY, &r, k), BB_E_READ);
        expect_untouched(r);
        EXPECT_EQ(o.map->chunks[k].loaded, nullptr);
        EXPECT_EQ(bb_test_live_blocks(), before);
        // The counter standing exactly at the failed operation shows that the load gave up there,
        // without trying a further seek or read.
        if (fail_seek)
            EXPECT_EQ(o.stream.seeks, o.stream.fail_seek_at);
        else
            EXPECT_EQ(o.stream.reads, o.stream.fail_read_at);

        // Nothing stuck: the next attempt reads the data.
        ASSERT_EQ(bb_load_chunk_by_number(o.map, BB_LOAD_MEMORY, &r, k), BB_OK);
        EXPECT_EQ(block_bytes(r), f.data);
    }
}

// ---------------------------------------------------------------------------
// Chunk loading by type.

TEST_F(ChunkLoad, ByTypeCountsOccurrencesInFileOrderAndMatchesExactly) {
    Blorb b;
    // The two "AUTH" chunks are separated by another type, so an occurrence counter that stops at
    // the first different type, or that counts chunks of all types, would miss the second one.
    const int copy = b.chunk("(c) ", bbt::text("2024 me"));
    const int a1 = b.chunk("AUTH", bbt::text("first"));
    b.chunk("ANNO", bbt::text("note"));
    const int a2 = b.chunk("AUTH", bbt::text("second"));
    Opened o(b.build());
    ASSERT_EQ(o.code, BB_OK);

    struct Case {
        uint32_t type;
        int32_t occurrence;
        // A handle from the builder, turned into a chunk number by position(). A negative value
        // stands for a lookup that must fail and leave the result alone.
        int handle; // -1: BB_E_NOTFOUND
        const char *text;
    };
    const std::vector<Case> cases = {
        {BB_ID_AUTH, 0, a1, "first"},
        {BB_ID_AUTH, 1, a2, "second"},
        {BB_ID_AUTH, 2, -1, nullptr},
        {BB_ID_AUTH, -1, -1, nullptr},
        {BB_ID_AUTH, INT32_MIN, -1, nullptr},
        {BB_ID_Copyright, 0, copy, "2024 me"},
        {BB_ID('(', 'c', ')', 0), 0, -1, nullptr},   // without its blank
        {BB_ID(' ', '(', 'c', ')'), 0, -1, nullptr}, // blank in the wrong place
        {BB_ID('a', 'u', 't', 'h'), 0, -1, nullptr}, // case counts
        {BB_ID('R', 'I', 'd', 'x'), 0, -1, nullptr}, // no such chunk at all
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(bb_id_to_string(c.type)) + " #" + std::to_string(c.occurrence));
        bb_load_result r = marked();
        // Occurrences count from 0, so with two "AUTH" chunks the numbers 0 and 1 are found and 2
        // is not. Negative numbers are simply not found, and must not be taken as counting from
        // the end.
        const bb_error_code err = bb_load_chunk_by_type(o.map, BB_LOAD_MEMORY, &r, c.type,
                                                        c.occurrence);
        if (c.handle < 0) {
            EXPECT_EQ(err, BB_E_NOTFOUND);
            expect_untouched(r);
        } else {
            ASSERT_EQ(err, BB_OK);
            EXPECT_EQ(r.chunk, b.position(c.handle));
            EXPECT_EQ(block_bytes(r), bbt::text(c.text));
        }
    }

    // The mode is passed through.
    bb_load_result r = marked();
    ASSERT_EQ(bb_load_chunk_by_type(o.map, BB_LOAD_FILEPOS, &r, BB_ID_AUTH, 1), BB_OK);
    EXPECT_EQ(r.data.startpos, b.start_of(a2) + 8);
    EXPECT_EQ(r.length, 6u);
}

TEST_F(ChunkLoad, ByTypeReportsUnreadableChunkNotAsMissing) {
    Blorb b;
    b.chunk("AUTH", bbt::text("readable"));
    b.chunk("ANNO", Bytes(50, 'x'));
    Bytes file = b.build();
    // The last 10 of the 50 data bytes of "ANNO" are cut off. The chunk is still in the table, so
    // the lookup by type succeeds and it is the load behind it that fails.
    file.resize(file.size() - 10);
    Opened o(file);
    ASSERT_EQ(o.code, BB_OK);

    bb_load_result r = marked();
    EXPECT_EQ(bb_load_chunk_by_type(o.map, BB_LOAD_MEMORY, &r, BB_ID_ANNO, 0), BB_E_READ);
    expect_untouched(r);

    // The other way a found chunk can fail to load. Both causes must reach the caller as they are:
    // if they came back as not found, a caller would take a damaged file or a lack of memory for
    // an absent optional chunk.
    bb_test_fail_alloc_at(1);
    EXPECT_EQ(bb_load_chunk_by_type(o.map, BB_LOAD_MEMORY, &r, BB_ID_AUTH, 0), BB_E_NOMEM);
    expect_untouched(r);
}

// ---------------------------------------------------------------------------
// The "RIdx" chunk: lengths and counts.

// A collection of a raw "RIdx" chunk of the given payload followed by one
// "DATA" chunk.
Bytes with_raw_index(const Bytes &payload) {
    Blorb b;
    b.chunk("RIdx", payload);
    b.chunk("DATA", bbt::text("data"));
    return b.build();
}

TEST_F(ResourceIndex, LengthMustMatchTheCount) {
    // The rule under test: with entries, the length must be exactly 4 + 12 * count, so 16 for one
    // and 28 for two. With a count of 0 any length from 4 up is accepted and the rest ignored.
    // Below 4 there is no complete count to read.
    struct Case {
        const char *name;
        uint32_t count;
        size_t length; // of the chunk; below 4 the count field is cut short
        bb_error_code expect;
    };
    const std::vector<Case> cases = {
        {"empty chunk", 0, 0, BB_E_FORMAT},
        {"three bytes", 0, 3, BB_E_FORMAT},
        {"count 0 alone", 0, 4, BB_OK},
        {"count 0 with 16 more bytes", 0, 20, BB_OK},
        {"count 0 with an odd tail", 0, 7, BB_OK},
        {"count 1 in 12 bytes", 1, 12, BB_E_FORMAT},
        {"count 1 in 15 bytes", 1, 15, BB_E_FORMAT},
        {"count 1 in 16 bytes", 1, 16, BB_OK},
        {"count 1 in 20 bytes", 1, 20, BB_E_FORMAT},
        {"count 1 in 28 bytes", 1, 28, BB_E_FORMAT},
        {"count 2 in 16 bytes", 2, 16, BB_E_FORMAT},
        {"count 2 in 28 bytes", 2, 28, BB_OK},
        // 4 + 12 * count past 2^32: the low 32 bits come to 0, 12, 24, 0xFFFFFFF8.
        {"count 0x15555555", 0x15555555u, 16, BB_E_FORMAT},
        {"count 0x15555556, 12 bytes mod 2^32", 0x15555556u, 12, BB_E_FORMAT},
        {"count 0x15555557, 24 bytes mod 2^32", 0x15555557u, 24, BB_E_FORMAT},
        {"count 0xFFFFFFFF", 0xFFFFFFFFu, 16, BB_E_FORMAT},
        {"count 0x80000000", 0x80000000u, 28, BB_E_FORMAT},
    };

    // What a creation allocates when the index is accepted empty: a rejected
    // index must allocate no more than that (no arrays).
    const long empty_allocs = creation_allocs(with_raw_index(bbt::be32(0)));

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The data chunk's header follows the padded index chunk.
        const uint32_t data_start = static_cast<uint32_t>(12 + 8 + c.length + (c.length & 1));
        Bytes payload;
        if (c.length < 4) {
            payload.assign(c.length, 0);
        } else {
            payload = bbt::be32(c.count);
            int32_t n = 0;
            // Fills in as many complete entries as fit, whatever the count says. A length of 28
            // takes two, and a length of 20 takes one and leaves 4 bytes to fill. As all these
            // entries are valid, a rejection can only come from the mismatch between count and
            // length.
            while (payload.size() + 12 <= c.length) {
                bbt::put32(payload, BB_ID_Pict);
                bbt::put32(payload, static_cast<uint32_t>(n++));
                bbt::put32(payload, data_start);
            }
            payload.resize(c.length, 0xEE);
        }
        const Bytes file = with_raw_index(payload);

        // Restarts the allocation count, so that the figure read after the creation belongs to
        // this case alone.
        bb_test_fail_alloc_at(0);
        Opened o(file);
        EXPECT_EQ(o.code, c.expect);
        const long allocs = bb_test_alloc_calls();
        if (c.expect != BB_OK) {
            EXPECT_EQ(o.map, nullptr);
            // A huge count must be turned down before anything is sized by it. Had the arrays been
            // allocated first, the number of allocations would exceed that of the empty index.
            EXPECT_LE(allocs, empty_allocs);
            continue;
        }
        ASSERT_NE(o.map, nullptr);
        EXPECT_EQ(o.map->resource_count, static_cast<int32_t>(c.count));
        EXPECT_EQ(o.map->chunks[0].loaded, nullptr) << "the index chunk stays loaded";
        expect_index_consistent(o.map);
        // Every entry written above points at the header of "DATA", which is chunk 1 behind the
        // index.
        for (int32_t i = 0; i < o.map->resource_count; i++) EXPECT_EQ(o.map->resources[i].chunk, 1);
        if (c.count == 0) {
            EXPECT_EQ(allocs, empty_allocs);
        }
    }
}

// ---------------------------------------------------------------------------
// The "RIdx" chunk: start positions.

// Chunks in the table: 0 "RIdx", 1 "PNG " (9 bytes, so a pad byte follows),
// 2 "RelN", 3 nested "FORM", 4 "PNG ".  A target names a table position plus
// a byte offset; position 5 is the container's end, -1 an absolute offset.
struct Target {
    int position;
    // Signed and 64 bits wide, so that it can hold both -1, the byte before a chunk, and
    // 0xFFFFFFFF as an absolute offset. The sum is cut to 32 bits only when the entry is written.
    int64_t offset;
};

Bytes with_targets(const std::vector<Target> &targets) {
    std::vector<uint32_t> starts(targets.size(), 0);
    // The index comes first in the file, so the chunk positions depend on its size, and its
    // entries need those positions. The first pass writes zeros to learn the layout, the second
    // the real values. With one target the index takes 8 + 16 bytes from 12, which puts the first
    // "PNG " at 36.
    for (int pass = 0; pass < 2; pass++) {
        Blorb b;
        std::vector<int> handles;
        handles.push_back(b.chunk("PNG ", Bytes(9, 1)));
        handles.push_back(b.chunk("RelN", bbt::reln(7)));
        handles.push_back(b.form("PICT", Bytes(6, 2)));
        handles.push_back(b.chunk("PNG ", Bytes(10, 3)));
        std::vector<Res> refs;
        for (size_t i = 0; i < targets.size(); i++)
            refs.push_back(Res::at("Pict", static_cast<int32_t>(i), starts[i]));
        const int index = b.index(refs);
        // The index is created last but placed at the front of the file. Inserting its handle at
        // the beginning makes the list follow the table positions that a Target names.
        handles.insert(handles.begin(), index);
        if (pass == 1) return b.build();
        // The index's size is fixed by the number of entries, so the chunk
        // positions of this pass hold for the next one too.
        for (size_t i = 0; i < targets.size(); i++) {
            const Target &t = targets[i];
            int64_t base = 0;
            if (t.position >= 0 && t.position < 5)
                base = b.start_of(handles[static_cast<size_t>(t.position)]);
            else if (t.position == 5)
                base = b.natural_length() + 8;
            // Example with a single target {2, -1}: "PNG " at 36 has 8 header and 9 data bytes,
            // its pad byte lies at 53 and "RelN" starts at 54. The entry gets 53, the pad byte.
            starts[i] = static_cast<uint32_t>(base + t.offset);
        }
    }
    return Bytes();
}

// The strict map takes the starts in file order only; the lenient one in
// any order, each still on a chunk's header.
TEST_F(ResourceIndex, StartPositionsMustNameChunkHeadersInOrder) {
    // Leniency concerns the order only. Rows with lenient_reads set are refused by the strict map
    // and read by the lenient one, and the remaining rows must give the same code for both. The
    // rows that go backwards to a bad offset make sure the lenient search still demands an exact
    // match with a chunk's start.
    struct Case {
        const char *name;
        std::vector<Target> targets;
        bb_error_code expect;
        std::vector<int32_t> chunks; // on BB_OK, the chunk of each entry
        bool lenient_reads = false;  // the lenient map reads it, as chunks gives
    };
    const std::vector<Case> cases = {
        {"every chunk in order", {{1, 0}, {2, 0}, {3, 0}, {4, 0}}, BB_OK, {1, 2, 3, 4}},
        {"two entries on one chunk", {{1, 0}, {1, 0}, {4, 0}}, BB_OK, {1, 1, 4}},
        {"the index chunk itself", {{0, 0}, {1, 0}}, BB_OK, {0, 1}},
        {"a hint chunk", {{2, 0}}, BB_OK, {2}},
        {"a nested form at its header", {{3, 0}}, BB_OK, {3}},
        {"skipping chunks", {{4, 0}}, BB_OK, {4}},
        {"backwards", {{4, 0}, {1, 0}}, BB_E_FORMAT, {4, 1}, true},
        {"backwards after a repeat", {{2, 0}, {2, 0}, {1, 0}}, BB_E_FORMAT, {2, 2, 1}, true},
        {"every chunk backwards", {{4, 0}, {3, 0}, {2, 0}, {1, 0}, {0, 0}}, BB_E_FORMAT, {4, 3, 2, 1, 0}, true},
        {"backwards, then forwards past where it was", {{3, 0}, {1, 0}, {4, 0}, {2, 0}}, BB_E_FORMAT,
         {3, 1, 4, 2}, true},
        {"backwards to the first chunk", {{1, 0}, {4, 0}, {0, 0}}, BB_E_FORMAT, {1, 4, 0}, true},
        {"backwards onto a pad byte", {{4, 0}, {2, -1}}, BB_E_FORMAT, {}},
        {"backwards into a chunk header", {{4, 0}, {1, 4}}, BB_E_FORMAT, {}},
        {"backwards into a nested form's header", {{4, 0}, {3, 8}}, BB_E_FORMAT, {}},
        {"backwards to the container header", {{4, 0}, {-1, 0}}, BB_E_FORMAT, {}},
        {"at the data, 8 bytes in", {{1, 8}}, BB_E_FORMAT, {}},
        {"inside a nested form's header", {{3, 8}}, BB_E_FORMAT, {}},
        {"inside a chunk header", {{4, 4}}, BB_E_FORMAT, {}},
        {"on the pad byte between chunks", {{2, -1}}, BB_E_FORMAT, {}},
        {"zero, the container header", {{-1, 0}}, BB_E_FORMAT, {}},
        {"the container's end", {{5, 0}}, BB_E_FORMAT, {}},
        {"far beyond the last chunk", {{-1, 0xFFFFFFFFll}}, BB_E_FORMAT, {}},
        {"a good entry then one beyond", {{1, 0}, {5, 2}}, BB_E_FORMAT, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool lenient : {false, true}) {
            SCOPED_TRACE(lenient ? "lenient" : "strict");
            Opened o(with_targets(c.targets), lenient);
            // Only the combination of a lenient map and a row marked for it turns the expected
            // error into success. For such a row the chunks column holds the lenient map's answer.
            const bb_error_code expect = lenient && c.lenient_reads ? BB_OK : c.expect;
            ASSERT_EQ(o.code, expect);
            if (expect != BB_OK) {
                EXPECT_EQ(o.map, nullptr);
                continue;
            }
            // In the index's order, each on its chunk.
            ASSERT_EQ(o.map->resource_count, static_cast<int32_t>(c.chunks.size()));
            for (size_t i = 0; i < c.chunks.size(); i++) {
                const bb_resource_entry &e = o.map->resources[i];
                EXPECT_EQ(e.chunk, c.chunks[i]) << "entry " << i;
                // Entry i was written with number i, so this shows that the entries stay in the
                // order of the file even when their chunks go backwards.
                EXPECT_EQ(e.number, static_cast<int32_t>(i));
            }
            expect_index_consistent(o.map, lenient);
        }
    }
}

// Start positions of 2^31 and beyond compare as unsigned offsets: a signed
// comparison would put them before every chunk.  The chunks, over a stream
// that fakes the 2 GiB between them so that this runs on every host: 0
// "RIdx" at 12, 1 "DATA" of 2^31 bytes (never served but as zeros), 2 "PNG "
// holding "hello" past 2^31, 3 "TEXT" holding "abc" after it.  A target is
// a chunk plus a byte offset.
TEST_F(ResourceIndex, StartPositionsPast2GiBCompareUnsigned) {
    struct Case {
        const char *name;
        std::vector<std::pair<int, uint32_t>> targets;
        bb_error_code expect;
        std::vector<int32_t> chunks; // on BB_OK, the chunk of each entry
    };
    const std::vector<Case> cases = {
        {"a chunk past 2^31", {{2, 0}}, BB_OK, {2}},
        {"entries on both sides of 2^31", {{1, 0}, {2, 0}, {3, 0}}, BB_OK, {1, 2, 3}},
        {"the index, then the last chunk", {{0, 0}, {3, 0}}, BB_OK, {0, 3}},
        {"past 2^31, then back before it", {{2, 0}, {1, 0}}, BB_E_FORMAT, {}},
        {"inside a chunk header past 2^31", {{2, 2}}, BB_E_FORMAT, {}},
        {"past the last chunk", {{3, 12}}, BB_E_FORMAT, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t n = c.targets.size();
        // The index takes 8 + 4 + 12n bytes from offset 12, so "DATA" starts at 24 + 12n and its
        // data at 32 + 12n. The "PNG " chunk follows 2^31 bytes later and occupies 8 + 5 + 1 = 14.
        // For n = 1 the starts are 12, 36, 2147483692 and 2147483706. The sums are 64-bit because
        // n is.
        const uint64_t starts[4] = {12, 24 + 12 * n, 32 + 12 * n + 0x80000000u,
                                    32 + 12 * n + 0x80000000u + 14};
        // "TEXT" takes 8 header bytes, 3 of data and 1 of padding. The target {3, 12} therefore
        // lands exactly on this end of the file, where no chunk starts.
        const uint64_t total = starts[3] + 8 + 4;
        Bytes index = bbt::be32(static_cast<uint32_t>(n));
        for (size_t k = 0; k < c.targets.size(); k++) {
            bbt::put32(index, BB_ID_Pict);
            bbt::put32(index, static_cast<uint32_t>(k));
            bbt::put32(index, static_cast<uint32_t>(starts[c.targets[k].first] + c.targets[k].second));
        }
        const Bytes head = bbt::cat({bbt::text("FORM"), bbt::be32(static_cast<uint32_t>(total - 8)),
                                     bbt::text("IFRS"), bbt::text("RIdx"),
                                     bbt::be32(static_cast<uint32_t>(index.size())), index,
                                     bbt::text("DATA"), bbt::be32(0x80000000u)});
        // Confirms the arithmetic above against the bytes really assembled: the head must end
        // where the 2 GiB of data begin, or every later start would be off.
        ASSERT_EQ(head.size(), starts[1] + 8);
        // Only the listed pieces exist in memory, each at its offset. The map sees a stream of the
        // full length and can step from one header to the next without a real file of that size.
        bbt::SparseStream stream(
            total, {{0, head},
                    {starts[2], bbt::cat({bbt::text("PNG "), bbt::be32(5), bbt::text("hello"), Bytes{0}})},
                    {starts[3], bbt::cat({bbt::text("TEXT"), bbt::be32(3), bbt::text("abc"), Bytes{0}})}});
        bb_map_record *map = reinterpret_cast<bb_map_record *>(&marker_target);
        const bb_error_code err = bb_create_map(stream.fp, &map);
        ASSERT_EQ(err, c.expect) << bb_err_to_string(err);
        if (err != BB_OK) {
            EXPECT_EQ(map, nullptr);
            continue;
        }
        ASSERT_EQ(map->chunk_count, 4);
        EXPECT_EQ(map->chunks[2].start_pos, starts[2]);
        ASSERT_EQ(map->resource_count, static_cast<int32_t>(c.chunks.size()));
        for (size_t k = 0; k < c.chunks.size(); k++) {
            SCOPED_TRACE("entry " + std::to_string(k));
            EXPECT_EQ(map->resources[k].chunk, c.chunks[k]);
            bb_load_result r = marked();
            ASSERT_EQ(bb_load_resource(map, BB_LOAD_FILEPOS, &r, BB_ID_Pict, static_cast<int32_t>(k)),
                      BB_OK);
            // The reported position has to survive above 2^31 as well, which a signed step
            // anywhere on the way would spoil.
            EXPECT_EQ(r.data.startpos, starts[c.chunks[k]] + 8);
            if (c.chunks[k] < 2) continue; // the index and the 2 GiB chunk are not loaded here
            ASSERT_EQ(bb_load_resource(map, BB_LOAD_MEMORY, &r, BB_ID_Pict, static_cast<int32_t>(k)),
                      BB_OK);
            EXPECT_EQ(block_bytes(r), bbt::text(c.chunks[k] == 2 ? "hello" : "abc"));
        }
        expect_index_consistent(map);
        // The map is destroyed while its stream still exists, since the stream is local to this
        // round of the loop.
        EXPECT_EQ(bb_destroy_map(map), BB_OK);
    }
}

TEST_F(ResourceIndex, OnlyOneIndexChunkAnywhere) {
    {
        SCOPED_TRACE("index as the last chunk, naming itself");
        Blorb b;
        const int pic = b.chunk("PNG ", Bytes(4, 1));
        const int snd = b.chunk("OGGV", Bytes(4, 2));
        // The index's own handle is the next one handed out.
        const int self = snd + 1;
        ASSERT_EQ(b.index({{"Pict", 1, pic}, {"Snd ", 2, snd}, {"Data", 3, self}}, -1), self);
        Opened o(b.build());
        ASSERT_EQ(o.code, BB_OK);
        ASSERT_EQ(o.map->resource_count, 3);
        EXPECT_EQ(o.map->chunks[2].type, BB_ID_RIdx);
        // The index chunk was read to build the entries, but that temporary copy must not remain
        // in the cache, not even when the index lists itself as a resource.
        EXPECT_EQ(o.map->chunks[2].loaded, nullptr);
        expect_index_consistent(o.map);
        bb_load_result r = marked();
        ASSERT_EQ(bb_load_resource(o.map, BB_LOAD_NONE, &r, BB_ID('D', 'a', 't', 'a'), 3), BB_OK);
        EXPECT_EQ(r.chunk, 2);
    }
    {
        SCOPED_TRACE("second index after one of count 0");
        Blorb b;
        // An index without entries still counts as the one allowed index. A check that only asks
        // whether resources were already read would let the second one through.
        b.chunk("RIdx", bbt::be32(0));
        const int pic = b.chunk("PNG ", Bytes(4, 1));
        b.index({{"Pict", 1, pic}}, -1);
        EXPECT_EQ(create_code(b.build()), BB_E_FORMAT);
    }
    {
        SCOPED_TRACE("second index after a full one");
        Blorb b;
        const int pic = b.chunk("PNG ", Bytes(4, 1));
        b.index({{"Pict", 1, pic}});
        b.index({{"Pict", 2, pic}}, -1);
        EXPECT_EQ(create_code(b.build()), BB_E_FORMAT);
    }
    {
        // The second index lies past the end of the file: it is refused
        // before anything tries to read it.
        SCOPED_TRACE("second index cut off by the file's end");
        Blorb b;
        const int pic = b.chunk("PNG ", Bytes(4, 1));
        b.index({{"Pict", 1, pic}});
        b.chunk("RIdx", Bytes(40, 0));
        Bytes file = b.build();
        // Leaves 10 of the second index's 40 bytes. Had the creation tried to read them, the
        // result would be a read error, so the format error shows which check comes first.
        file.resize(file.size() - 30);
        EXPECT_EQ(create_code(file), BB_E_FORMAT);
    }
}

// ---------------------------------------------------------------------------
// Order, lookups and counts.

TEST_F(ResourceIndex, SortedOrderCoversTheWholeSignedAndUnsignedRange) {
    const uint32_t high_usage = 0x80414243u; // first byte 0x80
    // The keys are unsorted and meet every boundary: usages on both sides of 0x80000000, which a
    // signed comparison would order wrongly, and the extreme numbers, whose difference overflows
    // in a comparison done by subtraction.
    const std::vector<std::pair<uint32_t, int32_t>> keys = {
        {BB_ID_Pict, 5},         {BB_ID_Snd, 0},           {BB_ID_Pict, INT32_MAX},
        {high_usage, -7},        {BB_ID_Pict, -1},         {0xFFFFFFFFu, INT32_MIN},
        {BB_ID_Pict, INT32_MIN}, {BB_ID_Exec, 0},          {0xFFFFFFFFu, INT32_MAX},
        {BB_ID_Pict, 0},         {high_usage, INT32_MAX},  {0u, 0},
        {BB_ID_Snd, INT32_MIN},  {0x7FFFFFFFu, -1},        {0x80000000u, 1},
    };
    Blorb b;
    std::vector<Res> refs;
    for (size_t i = 0; i < keys.size(); i++) {
        // Each key gets a chunk of its own with a different length, i + 1 bytes, so a lookup that
        // lands on the wrong entry also reports the wrong length.
        const int h = b.chunk("DATA", Bytes(i + 1, static_cast<uint8_t>(i)));
        refs.push_back(Res(keys[i].first, keys[i].second, h));
    }
    b.index(refs);
    Opened o(b.build());
    ASSERT_EQ(o.code, BB_OK);
    ASSERT_EQ(o.map->resource_count, static_cast<int32_t>(keys.size()));

    // resources keep the file's order; each names the chunk after the index.
    for (size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(o.map->resources[i].usage, keys[i].first) << i;
        EXPECT_EQ(o.map->resources[i].number, keys[i].second) << i;
        EXPECT_EQ(o.map->resources[i].chunk, static_cast<int32_t>(i + 1)) << i;
    }
    expect_index_consistent(o.map);

    // The full sorted sequence, written out.
    std::vector<std::pair<uint32_t, int32_t>> expect = keys;
    // Pairs of an unsigned and a signed value sort in exactly the order the index promises. The
    // keys are all distinct, so there is only one correct sequence to compare with.
    std::sort(expect.begin(), expect.end());
    for (size_t i = 0; i < expect.size(); i++) {
        EXPECT_EQ(o.map->sorted_resources[i]->usage, expect[i].first) << i;
        EXPECT_EQ(o.map->sorted_resources[i]->number, expect[i].second) << i;
    }

    // Keys next to the held ones are missing, and a miss touches nothing.
    const std::vector<std::pair<uint32_t, int32_t>> missing = {
        {BB_ID_Pict, 1},          {BB_ID_Pict, INT32_MIN + 1}, {BB_ID_Pict, INT32_MAX - 1},
        {high_usage, 7},          {high_usage, INT32_MIN},     {0xFFFFFFFFu, 0},
        {0xFFFFFFFEu, INT32_MAX}, {BB_ID_Exec, -1},            {1u, 0},
    };
    // These misses ask for a memory load, so unchanged counters also show that the search is
    // decided from the index alone, before the stream is involved.
    const long seeks = o.stream.seeks, reads = o.stream.reads;
    for (const auto &k : missing) {
        bb_load_result r = marked();
        EXPECT_EQ(bb_load_resource(o.map, BB_LOAD_MEMORY, &r, k.first, k.second), BB_E_NOTFOUND)
            << std::hex << k.first << std::dec << " " << k.second;
        expect_untouched(r);
    }
    EXPECT_EQ(o.stream.seeks, seeks);
    EXPECT_EQ(o.stream.reads, reads);
}

// An index already in order is taken as it is and any other is sorted: the
// orders one step away from sorted at either end, and equal neighbours.
TEST_F(ResourceIndex, SortedWhetherOrNotTheFileWasInOrder) {
    using Keys = std::vector<std::pair<uint32_t, int32_t>>;
    // Each row has the same few keys in another file order. The chunks are always created in the
    // order of the row, so their start positions rise and only the order of the keys varies. A
    // check for sortedness that skips the first or the last pair fails on the swapped rows.
    const struct {
        const char *name;
        Keys keys;
    } cases[] = {
        {"InOrder", {{BB_ID_Exec, 0}, {BB_ID_Pict, -3}, {BB_ID_Pict, 1}, {BB_ID_Pict, 2}, {BB_ID_Snd, 3}}},
        {"FirstPairSwapped", {{BB_ID_Pict, -3}, {BB_ID_Exec, 0}, {BB_ID_Pict, 1}, {BB_ID_Pict, 2}, {BB_ID_Snd, 3}}},
        {"LastPairSwapped", {{BB_ID_Exec, 0}, {BB_ID_Pict, -3}, {BB_ID_Pict, 1}, {BB_ID_Snd, 3}, {BB_ID_Pict, 2}}},
        {"NumbersSwapped", {{BB_ID_Exec, 0}, {BB_ID_Pict, 1}, {BB_ID_Pict, -3}, {BB_ID_Pict, 2}, {BB_ID_Snd, 3}}},
        {"EqualNeighbours", {{BB_ID_Exec, 0}, {BB_ID_Pict, 1}, {BB_ID_Pict, 1}, {BB_ID_Pict, 2}, {BB_ID_Snd, 3}}},
        {"Descending", {{BB_ID_Snd, 3}, {BB_ID_Pict, 2}, {BB_ID_Pict, 1}, {BB_ID_Pict, -3}, {BB_ID_Exec, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Blorb b;
        std::vector<Res> refs;
        for (size_t i = 0; i < c.keys.size(); i++)
            refs.push_back(Res(c.keys[i].first, c.keys[i].second, b.chunk("DATA", Bytes(i + 1, 0))));
        b.index(refs);
        Opened o(b.build());
        ASSERT_EQ(o.code, BB_OK);
        expect_index_consistent(o.map);
        for (size_t i = 0; i < c.keys.size(); i++) {
            bb_load_result r = marked();
            ASSERT_EQ(bb_load_resource(o.map, BB_LOAD_NONE, &r, c.keys[i].first, c.keys[i].second), BB_OK) << i;
            // Equal keys may give either chunk; distinct ones their own.
            if (std::count(c.keys.begin(), c.keys.end(), c.keys[i]) == 1) {
                EXPECT_EQ(r.chunk, static_cast<int32_t>(i + 1)) << i;
            }
        }
    }
}

TEST_F(ResourceIndex, CountsByUsage) {
    Blorb b;
    // The entries below are grouped by chunk, c1 then c2 then c3, because a strict map wants the
    // start positions in rising order. Usages and numbers are mixed inside that order, so the
    // counts cannot rely on neighbouring entries in the file.
    const int c1 = b.chunk("DATA", Bytes(2, 1));
    const int c2 = b.chunk("DATA", Bytes(2, 2));
    const int c3 = b.chunk("DATA", Bytes(2, 3));
    b.index({{"Pict", 0, c1},
             {"Snd ", -3, c1},
             {"Pict", 5, c2},
             {"Pict", -1, c2},
             {"Snd ", -5, c2},
             {"Exec", 9, c3},
             {"Exec", 9, c3},
             {"Data", INT32_MIN, c3},
             {"Data", INT32_MAX, c3}});
    Opened o(b.build());
    ASSERT_EQ(o.code, BB_OK);

    struct Case {
        uint32_t usage;
        // What the call must report. "Pict" holds 0, 5 and -1, which gives a count of 3, a lowest
        // of -1 and a highest of 5. A usage without entries gives 0 for all three.
        int32_t count, lowest, highest;
    };
    const std::vector<Case> cases = {
        {BB_ID_Pict, 3, -1, 5},
        {BB_ID_Snd, 2, -5, -3}, // all negative: the extremes do not start at 0
        {BB_ID_Exec, 2, 9, 9},  // duplicates each count
        {BB_ID('D', 'a', 't', 'a'), 2, INT32_MIN, INT32_MAX},
        {BB_ID('p', 'i', 'c', 't'), 0, 0, 0},
        {BB_ID('N', 'o', 'n', 'e'), 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(bb_id_to_string(c.usage));
        // Starting at 77 shows that the outputs are really written, including the zeros for an
        // unknown usage.
        int32_t count = 77, lowest = 77, highest = 77;
        EXPECT_EQ(bb_count_resources(o.map, c.usage, &count, &lowest, &highest), BB_OK);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(lowest, c.lowest);
        EXPECT_EQ(highest, c.highest);
        // Each output on its own.
        int32_t only = 77;
        EXPECT_EQ(bb_count_resources(o.map, c.usage, nullptr, nullptr, &only), BB_OK);
        EXPECT_EQ(only, c.highest);
        only = 77;
        EXPECT_EQ(bb_count_resources(o.map, c.usage, nullptr, &only, nullptr), BB_OK);
        EXPECT_EQ(only, c.lowest);
        EXPECT_EQ(bb_count_resources(o.map, c.usage, nullptr, nullptr, nullptr), BB_OK);
    }

    // Both duplicates are accepted; a lookup lands on their chunk.
    bb_load_result r = marked();
    ASSERT_EQ(bb_load_resource(o.map, BB_LOAD_NONE, &r, BB_ID_Exec, 9), BB_OK);
    EXPECT_EQ(r.chunk, b.position(c3));
    expect_index_consistent(o.map);
}

TEST_F(ResourceIndex, DuplicatesOnDifferentChunksAreBothKept) {
    Blorb b;
    // The chunks differ in length, 3 and 5 bytes, so the test can tell which duplicate was found.
    const int c1 = b.chunk("DATA", Bytes(3, 1));
    const int c2 = b.chunk("DATA", Bytes(5, 2));
    b.index({{"Pict", 7, c1}, {"Pict", 7, c2}});
    Opened o(b.build());
    ASSERT_EQ(o.code, BB_OK);
    ASSERT_EQ(o.map->resource_count, 2);
    int32_t count = 0, lowest = 0, highest = 0;
    EXPECT_EQ(bb_count_resources(o.map, BB_ID_Pict, &count, &lowest, &highest), BB_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(lowest, 7);
    EXPECT_EQ(highest, 7);
    bb_load_result r = marked();
    ASSERT_EQ(bb_load_resource(o.map, BB_LOAD_MEMORY, &r, BB_ID_Pict, 7), BB_OK);
    // Which of two equal keys a lookup returns is left open, so either chunk passes. What must
    // hold is that chunk, length and data all belong to the same one.
    EXPECT_TRUE(r.chunk == b.position(c1) || r.chunk == b.position(c2)) << r.chunk;
    EXPECT_EQ(r.length, r.chunk == b.position(c1) ? 3u : 5u);
    EXPECT_EQ(r.data.ptr, o.map->chunks[r.chunk].loaded);
}

TEST_F(ResourceIndex, NoIndexMeansNothingFound) {
    // A file without an index and one with an empty index have to look the same to callers: no
    // arrays, zero counts and every lookup not found. Neither is an error.
    for (bool empty_index : {false, true}) {
        SCOPED_TRACE(empty_index ? "index of count 0" : "no index chunk");
        Blorb b;
        if (empty_index) b.chunk("RIdx", bbt::be32(0));
        b.chunk("PNG ", Bytes(4, 1));
        Opened o(b.build());
        ASSERT_EQ(o.code, BB_OK);
        EXPECT_EQ(o.map->resource_count, 0);
        EXPECT_EQ(o.map->resources, nullptr);
        EXPECT_EQ(o.map->sorted_resources, nullptr);
        for (int32_t i = 0; i < o.map->chunk_count; i++) EXPECT_EQ(o.map->chunks[i].loaded, nullptr);

        int32_t count = 9, lowest = 9, highest = 9;
        EXPECT_EQ(bb_count_resources(o.map, BB_ID_Pict, &count, &lowest, &highest), BB_OK);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(lowest, 0);
        EXPECT_EQ(highest, 0);
        EXPECT_EQ(bb_count_resources(o.map, BB_ID_Pict, nullptr, nullptr, nullptr), BB_OK);

        const long seeks = o.stream.seeks, reads = o.stream.reads;
        for (int32_t number : {0, 1, -1, INT32_MIN, INT32_MAX}) {
            bb_load_result r = marked();
            EXPECT_EQ(bb_load_resource(o.map, BB_LOAD_MEMORY, &r, BB_ID_Pict, number),
                      BB_E_NOTFOUND);
            expect_untouched(r);
        }
        EXPECT_EQ(o.stream.seeks, seeks);
        EXPECT_EQ(o.stream.reads, reads);
    }
}

TEST_F(ResourceIndex, LookupPassesTheModeOnToTheChunk) {
    Blorb b;
    const int pic = b.chunk("PNG ", Bytes(8, 1));
    const int big = b.chunk("JPEG", Bytes(200, 2));
    b.index({{"Pict", 1, pic}, {"Pict", 2, big}});
    Bytes file = b.build();
    // Removes 50 of the 200 data bytes of "JPEG", the last chunk. Its header still states 200, so
    // locating it works and only reading it can fail.
    file.resize(file.size() - 50); // "JPEG" is cut short
    Opened o(file);
    ASSERT_EQ(o.code, BB_OK);
    const int k = b.position(big);

    const long seeks = o.stream.seeks, reads = o.stream.reads;
    bb_test_fail_alloc_at(0);
    bb_load_result r = marked();
    ASSERT_EQ(bb_load_resource(o.map, BB_LOAD_NONE, &r, BB_ID_Pict, 2), BB_OK);
    EXPECT_EQ(r.chunk, k);
    EXPECT_EQ(r.length, 200u);
    EXPECT_EQ(r.data.ptr, &marker_target);
    EXPECT_EQ(o.stream.seeks, seeks);
    EXPECT_EQ(o.stream.reads, reads);
    EXPECT_EQ(bb_test_alloc_calls(), 0);

    r = marked();
    ASSERT_EQ(bb_load_resource(o.map, BB_LOAD_FILEPOS, &r, BB_ID_Pict, 2), BB_OK);
    EXPECT_EQ(r.data.startpos, b.start_of(big) + 8);

    r = marked();
    // The entry exists, so the caller must see the read error of the chunk and not a missing
    // resource.
    EXPECT_EQ(bb_load_resource(o.map, BB_LOAD_MEMORY, &r, BB_ID_Pict, 2), BB_E_READ);
    expect_untouched(r);
    EXPECT_EQ(o.map->chunks[k].loaded, nullptr);

    r = marked();
    // One unreadable chunk does not affect the rest: the resource stored before the cut still
    // loads from the same map.
    ASSERT_EQ(bb_load_resource(o.map, BB_LOAD_MEMORY, &r, BB_ID_Pict, 1), BB_OK);
    EXPECT_EQ(block_bytes(r), Bytes(8, 1));
}

// ---------------------------------------------------------------------------
// Faults while the index is built.

Bytes indexed_collection() {
    Blorb b;
    const int a = b.chunk("PNG ", Bytes(6, 1));
    const int c = b.chunk("OGGV", Bytes(9, 2));
    // The keys are out of order, as "Snd " 3 stands before "Pict" 2, so the index has to be sorted
    // during creation. Two entries share the second chunk.
    b.index({{"Pict", 1, a}, {"Snd ", 3, c}, {"Pict", 2, c}});
    return b.build();
}

// Fails each allocation of a creation in turn, the index chunk's copy and
// both index arrays among them, until a creation gets through.
TEST_F(ResourceIndex, EveryAllocationFailureIsCleanNoMemory) {
    const Bytes file = indexed_collection();
    const long total = creation_allocs(file);
    // Those of the same chunks with an empty index: the index adds its two
    // arrays on top.
    Blorb plain;
    // The same 40 bytes of index chunk as in the real file, but all zero, which reads as a count
    // of 0 with 36 ignored bytes. Chunk count and sizes match, so the difference in allocations is
    // due to the entries alone.
    plain.chunk("RIdx", Bytes(4 + 36, 0));
    plain.chunk("PNG ", Bytes(6, 1));
    plain.chunk("OGGV", Bytes(9, 2));
    const long without_arrays = creation_allocs(plain.build()); // count 0
    EXPECT_EQ(total, without_arrays + 2);

    long k = 1;
    for (;; k++) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        // The k-th round fails the k-th allocation. This bound ends the loop if creation never
        // gets through, instead of letting it run forever.
        ASSERT_LE(k, total + 1);
        const long before = bb_test_live_blocks();
        bbt::FaultStream s(file);
        bb_map_record *map = reinterpret_cast<bb_map_record *>(&marker_target);
        // Armed directly before the creation and switched off directly after it, so that the fault
        // cannot reach the destruction or the checks.
        bb_test_fail_alloc_at(k);
        const bb_error_code err = bb_create_map(s.fp, &map);
        bb_test_fail_alloc_at(0);
        if (err == BB_OK) {
            EXPECT_EQ(map->resource_count, 3);
            bb_destroy_map(map);
            break;
        }
        EXPECT_EQ(err, BB_E_NOMEM);
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(bb_test_live_blocks(), before);
    }
    // The creation first succeeds when the fault lies one past its last allocation. An earlier
    // success would mean that some failed allocation was ignored.
    EXPECT_EQ(k, total + 1);
}

// The same for the stream: each seek, then each read, fails once.
TEST_F(ResourceIndex, EveryStreamFailureIsCleanReadError) {
    const Bytes file = indexed_collection();
    for (bool seeks : {true, false}) {
        long failed = 0;
        // Every round uses a new stream whose counters start over, so k always names the k-th
        // operation of the creation. The loop ends with the first k that the creation never
        // reaches.
        for (long k = 1;; k++) {
            SCOPED_TRACE(std::string(seeks ? "seek " : "read ") + std::to_string(k) + " fails");
            // A read fault can hit any byte creation fetches: at most the
            // file once for the headers and once more for the index data.
            ASSERT_LT(k, 2 * static_cast<long>(file.size()) + 100);
            const long before = bb_test_live_blocks();
            bbt::FaultStream s(file);
            if (seeks)
                s.fail_seek_at = k;
            else
                s.fail_read_at = k;
            bb_map_record *map = reinterpret_cast<bb_map_record *>(&marker_target);
            const bb_error_code err = bb_create_map(s.fp, &map);
            if (err == BB_OK) {
                EXPECT_EQ(map->resource_count, 3);
                bb_destroy_map(map);
                break;
            }
            failed++;
            EXPECT_EQ(err, BB_E_READ);
            EXPECT_EQ(map, nullptr);
            EXPECT_EQ(bb_test_live_blocks(), before);
        }
        // Seeks: to the container header, the two that measure the stream,
        // to the window of chunk headers and to the index data.  Reads:
        // every byte of the container header and of the window (the whole
        // file past its header) and of the index.
        EXPECT_GE(failed, seeks ? 5 : static_cast<long>(file.size()));
    }
}

// ---------------------------------------------------------------------------
// A big index.

TEST_F(ResourceIndex, TenThousandEntriesAreAllFoundInOrder) {
    const int chunks = 800;
    const int entries = 10000;
    const uint32_t usages[] = {BB_ID_Pict, BB_ID_Snd, BB_ID_Exec, 0x80000000u, 0xFFFFFFFFu, 0u};

    Blorb b;
    std::vector<int> handles;
    // The lengths cycle through 0 to 4, which mixes empty, odd and even chunks. The start
    // positions are therefore not evenly spaced and cannot be calculated from the chunk number.
    for (int i = 0; i < chunks; i++)
        handles.push_back(b.chunk("DATA", Bytes(static_cast<size_t>(i % 5), 0)));
    std::vector<Res> refs;
    // A fixed seed with unsigned arithmetic, which wraps by definition, so each run and each host
    // builds the same index and a failure can be repeated.
    uint32_t x = 12345;
    auto next = [&x]() {
        x = x * 1103515245u + 12345u;
        return x;
    };
    for (int i = 0; i < entries; i++) {
        // The low bits of a generator of this kind repeat after a short period, so the choice of
        // usage is taken from the upper half.
        const uint32_t usage = usages[(next() >> 16) % 6];
        const uint32_t r = next();
        // A quarter of the numbers come from a small range, which makes
        // duplicates; the rest spread over the whole signed range.
        const int32_t number = (r >> 30) == 0 ? static_cast<int32_t>((r >> 8) % 40) - 20
                                              : static_cast<int32_t>(next());
        // Spreads the entries evenly and in rising order over the chunks, as a strict map
        // requires: entries 0 to 12 go to the first chunk, entry 13 to the second, and entry 9999
        // to the last, number 799.
        refs.push_back(Res(usage, number, handles[static_cast<size_t>(i * chunks / entries)]));
    }
    b.index(refs);
    Opened o(b.build());
    ASSERT_EQ(o.code, BB_OK);
    ASSERT_EQ(o.map->resource_count, entries);

    std::set<std::pair<uint32_t, int32_t>> distinct;
    std::map<uint32_t, std::vector<int32_t>> by_usage;
    for (int i = 0; i < entries; i++) {
        const bb_resource_entry &e = o.map->resources[i];
        ASSERT_EQ(e.usage, refs[static_cast<size_t>(i)].usage) << i;
        ASSERT_EQ(e.number, refs[static_cast<size_t>(i)].number) << i;
        // The reference still holds the builder's handle, and position() turns it into the place
        // in the chunk table, which takes the index chunk into account.
        ASSERT_EQ(e.chunk, b.position(refs[static_cast<size_t>(i)].chunk)) << i;
        distinct.insert(std::make_pair(e.usage, e.number));
        by_usage[e.usage].push_back(e.number);
    }
    // Makes sure that the random data really contains repeated keys, as otherwise the test would
    // no longer cover them.
    ASSERT_LT(distinct.size(), static_cast<size_t>(entries)) << "the fixture should hold duplicates";
    expect_index_consistent(o.map);

    // The expected values come from a plain scan over the entries of each usage, independent of
    // the sorted references that the library keeps.
    for (const auto &u : by_usage) {
        int32_t count = 0, lowest = 0, highest = 0;
        EXPECT_EQ(bb_count_resources(o.map, u.first, &count, &lowest, &highest), BB_OK);
        EXPECT_EQ(count, static_cast<int32_t>(u.second.size()));
        EXPECT_EQ(lowest, *std::min_element(u.second.begin(), u.second.end()));
        EXPECT_EQ(highest, *std::max_element(u.second.begin(), u.second.end()));
    }
    // Keys between the held ones are missing.
    for (int i = 0; i < 200; i++) {
        const uint32_t usage = usages[i % 6];
        const int32_t number = static_cast<int32_t>(next());
        // A random number may happen to be a held key, which would rightly be found, so such a key
        // is skipped.
        if (distinct.count(std::make_pair(usage, number))) continue;
        bb_load_result r = marked();
        EXPECT_EQ(bb_load_resource(o.map, BB_LOAD_NONE, &r, usage, number), BB_E_NOTFOUND);
    }
}

} // namespace
