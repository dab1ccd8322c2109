// Benchmarks of the resource map library:
//   BM_CreateMap      bb_create_map + bb_destroy_map of a collection whose
//                     index names every one of its N chunks (fitted to O(N));
//   BM_LookupResource bb_load_resource with BB_LOAD_NONE and random keys in
//                     an index of N resources (fitted to O(log N));
//   BM_LookupResourceCached  the same with 8 keys over and over, so the
//                     probed entries stay in the CPU caches.
//
// The collections are written once per size into a temporary folder (under
// $TMPDIR, else /tmp), which is removed when the program ends.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "blorbwriter.h"

namespace {

namespace fs = std::filesystem;

struct Key {
    uint32_t usage;
    int32_t number;
};

// One generated collection on disk, with the keys of its index.
struct Collection {
    std::string path;
    std::vector<Key> keys;
};

fs::path &temp_dir() {
    static fs::path dir;
    return dir;
}

bool make_temp_dir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/blorbmap-bench-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return false;
    temp_dir() = buf.data();
    return true;
}

void store32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Writes a collection of one "RIdx" chunk followed by n picture and sound
// chunks of 3 data bytes each (so every chunk carries a pad byte).  The
// index names each chunk once, alternating "Pict" and "Snd ", with the
// numbers 1..n shuffled, so the index has to be sorted for real.
bool write_collection(const std::string &path, uint32_t n, std::vector<Key> &keys) {
    const uint64_t ridx_len = 4 + 12ull * n;
    const uint64_t first_chunk = 12 + 8 + ridx_len;  // ridx_len is even
    const uint64_t chunk_size = 8 + 3 + 1;
    const uint64_t total = first_chunk + chunk_size * n;
    if (total > UINT32_MAX) return false;

    std::vector<uint32_t> numbers(n);
    std::iota(numbers.begin(), numbers.end(), 1u);
    std::mt19937 rng(12345u + n);
    std::shuffle(numbers.begin(), numbers.end(), rng);

    std::vector<uint8_t> bytes(static_cast<size_t>(total), 0);
    uint8_t *p = bytes.data();
    store32(p, bbt::id("FORM"));
    store32(p + 4, static_cast<uint32_t>(total - 8));
    store32(p + 8, bbt::id("IFRS"));
    store32(p + 12, bbt::id("RIdx"));
    store32(p + 16, static_cast<uint32_t>(ridx_len));
    store32(p + 20, n);

    keys.clear();
    keys.reserve(n);
    const uint32_t pict = bbt::id("Pict"), snd = bbt::id("Snd ");
    for (uint32_t i = 0; i < n; i++) {
        const uint64_t start = first_chunk + chunk_size * i;
        const uint32_t usage = (i % 2 == 0) ? pict : snd;
        uint8_t *entry = p + 24 + 12ull * i;
        store32(entry, usage);
        store32(entry + 4, numbers[i]);
        store32(entry + 8, static_cast<uint32_t>(start));
        uint8_t *chunk = p + start;
        store32(chunk, usage == pict ? bbt::id("PNG ") : bbt::id("OGGV"));
        store32(chunk + 4, 3);
        chunk[8] = 1;
        chunk[9] = 2;
        chunk[10] = 3;
        keys.push_back({usage, static_cast<int32_t>(numbers[i])});
    }

    FILE *out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return std::fclose(out) == 0 && written;
}

// The collection of n chunks, written on first use.  Null when it cannot be
// written.
const Collection *collection(uint32_t n) {
    static std::map<uint32_t, std::unique_ptr<Collection>> cache;
    auto found = cache.find(n);
    if (found != cache.end()) return found->second.get();
    auto made = std::make_unique<Collection>();
    made->path = (temp_dir() / ("chunks-" + std::to_string(n) + ".blb")).string();
    if (!write_collection(made->path, n, made->keys)) made.reset();
    return (cache[n] = std::move(made)).get();
}

// Opens the collection and builds its map, checking that the library saw
// every chunk and every index entry.  Returns an error text or null.
const char *open_map(const Collection &c, uint32_t n, FILE **file, bb_map_record **map) {
    *map = nullptr;
    *file = std::fopen(c.path.c_str(), "rb");
    if (!*file) return "cannot open the collection";
    if (bb_create_map(*file, map) != BB_OK) return "bb_create_map failed";
    if ((*map)->chunk_count != static_cast<int32_t>(n) + 1 ||
        (*map)->resource_count != static_cast<int32_t>(n))
        return "the map does not hold every chunk and resource";
    return nullptr;
}

void close_map(FILE *file, bb_map_record *map) {
    if (map) bb_destroy_map(map);
    if (file) std::fclose(file);
}

// The collection of state.range(0) chunks, opened with its map built; on
// failure the benchmark is skipped with the reason and null comes back.
const Collection *open_for(benchmark::State &state, FILE **file, bb_map_record **map) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    *file = nullptr;
    *map = nullptr;
    const Collection *c = collection(n);
    if (!c) {
        state.SkipWithError("cannot write the collection");
        return nullptr;
    }
    if (const char *why = open_map(*c, n, file, map)) {
        close_map(*file, *map);
        state.SkipWithError(why);
        return nullptr;
    }
    return c;
}

void BM_CreateMap(benchmark::State &state) {
    FILE *file = nullptr;
    bb_map_record *map = nullptr;
    if (!open_for(state, &file, &map)) return;
    bb_destroy_map(map);

    for (auto _ : state) {
        if (bb_create_map(file, &map) != BB_OK) {
            state.SkipWithError("bb_create_map failed");
            break;
        }
        benchmark::DoNotOptimize(map->resource_count);
        bb_destroy_map(map);
    }
    std::fclose(file);
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CreateMap)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Looks up keys drawn at random from the index of n resources.  With
// key_count 2^16 the probes spread over the whole index, so at large n most
// of them miss the CPU caches; with a handful of keys the probed entries stay
// cached and the time shows the number of probes alone.
void lookup(benchmark::State &state, size_t key_count) {
    FILE *file = nullptr;
    bb_map_record *map = nullptr;
    const Collection *c = open_for(state, &file, &map);
    if (!c) return;

    // Random keys drawn in advance, so the loop times only the lookups.
    std::vector<Key> keys(key_count);
    std::mt19937 rng(777u);
    std::uniform_int_distribution<size_t> pick(0, c->keys.size() - 1);
    for (Key &k : keys) k = c->keys[pick(rng)];

    size_t i = 0;
    bb_load_result res;
    res.chunk = -1;
    res.length = 0;
    for (auto _ : state) {
        const Key &k = keys[i++ & (key_count - 1)];
        if (bb_load_resource(map, BB_LOAD_NONE, &res, k.usage, k.number) != BB_OK) {
            state.SkipWithError("a resource of the index was not found");
            break;
        }
        benchmark::DoNotOptimize(res.chunk);
    }
    close_map(file, map);
    state.SetComplexityN(state.range(0));
}

void BM_LookupResource(benchmark::State &state) { lookup(state, 1u << 16); }
BENCHMARK(BM_LookupResource)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Complexity(benchmark::oLogN);

void BM_LookupResourceCached(benchmark::State &state) { lookup(state, 8); }
BENCHMARK(BM_LookupResourceCached)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Complexity(benchmark::oLogN);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!make_temp_dir()) {
        std::printf("Cannot create a temporary folder for the collections.\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(temp_dir(), ignored);
    return 0;
}
