// The whole tool on the real collections beside the project: "blorbinfo -As"
// must print exactly what an independent walk of each file predicts, and
// every split-out file must hold that resource's bytes from the collection.
// The walk below reads the file itself and never calls the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testutil.h"

using bbt::Bytes;

namespace {

// The caller must have checked that pos + 4 bytes exist, since nothing here tests the bounds. Each
// byte is widened before its shift because a byte of 0x80 or more, promoted to int, would shift
// into the sign bit. Bytes 00 00 01 02 give 258.
uint32_t be32_at(const Bytes &b, uint64_t pos) {
    return (static_cast<uint32_t>(b[pos]) << 24) | (static_cast<uint32_t>(b[pos + 1]) << 16) |
           (static_cast<uint32_t>(b[pos + 2]) << 8) | static_cast<uint32_t>(b[pos + 3]);
}

// The attribute lets the compiler check arguments against the format string. Text past 511
// characters is cut off, which the short report lines and file names built here don't reach.
__attribute__((format(printf, 1, 2))) std::string format(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// The four characters of a type code, up to a zero byte.
std::string code_text(uint32_t code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>((code >> shift) & 0xFF);
        if (c == '\0') break;
        s += c;
    }
    return s;
}

// One chunk as the tool is expected to report it; its place in Walk::chunks is its chunk number. A
// nested form stored at 66 with length 10 becomes start 66, data_pos 66, length 18, because its
// header counts as part of its data.
struct WalkedChunk {
    uint32_t type;
    uint32_t start;    // offset of the 8-byte header
    uint64_t data_pos; // the header for a nested form, else start + 8
    uint64_t length;   // stored length, + 8 for a nested form
};

// One index entry. The entry's stored start offset has already been turned into chunk, a position
// in Walk::chunks.
struct WalkedResource {
    uint32_t usage;
    int32_t number;
    int chunk;
};

struct Walk {
    std::vector<WalkedChunk> chunks;
    std::vector<WalkedResource> resources;
};

// Walks the container and decodes its index; fails the test on anything
// the real files are known not to hold.
void walk_file(const Bytes &file, Walk *walk) {
    ASSERT_GE(file.size(), 12u);
    ASSERT_EQ(be32_at(file, 0), bbt::id("FORM"));
    ASSERT_EQ(be32_at(file, 8), bbt::id("IFRS"));
    // The stored length leaves out the first 8 bytes. Adding in 64 bits keeps a length near 2^32
    // from wrapping. Bytes after the container's end are tolerated and ignored.
    const uint64_t total = uint64_t{be32_at(file, 4)} + 8;
    ASSERT_LE(total, file.size());

    std::map<uint32_t, int> by_start;
    uint64_t pos = 12;
    while (pos < total) {
        // This must come before the two header reads, which have no bounds check of their own.
        ASSERT_LE(pos + 8, total) << "chunk header at " << pos;
        WalkedChunk c;
        c.type = be32_at(file, pos);
        const uint64_t stored = be32_at(file, pos + 4);
        c.start = static_cast<uint32_t>(pos);
        const bool form = c.type == bbt::id("FORM");
        c.data_pos = form ? pos : pos + 8;
        c.length = form ? stored + 8 : stored;
        // Chunks start at even offsets, so an odd end is rounded up: a chunk at 12 with 3 stored
        // bytes ends at 23 and the next starts at 24.
        uint64_t next = pos + 8 + stored;
        next += next & 1;
        // Passing this check puts the chunk's data inside the file, which the index reads below
        // and the slicing in expected_files depend on.
        ASSERT_LE(next, total) << "chunk at " << pos << " runs past the container";
        by_start[c.start] = static_cast<int>(walk->chunks.size());
        walk->chunks.push_back(c);
        pos = next;
    }

    int index_chunks = 0;
    // The index is decoded in a second pass because its entries may name chunks that lie after it,
    // and by_start must be complete first.
    for (const WalkedChunk &c : walk->chunks) {
        if (c.type != bbt::id("RIdx")) continue;
        index_chunks++;
        ASSERT_GE(c.length, 4u);
        const uint32_t count = be32_at(file, c.data_pos);
        // A zero count is accepted whatever the chunk's length, so the exact size check applies to
        // non-empty indexes alone.
        if (count == 0) continue;
        // A count and then 12 bytes per entry: two entries need 28 bytes. The 64-bit product keeps
        // a huge count from wrapping to a small size.
        ASSERT_EQ(c.length, 4 + 12 * uint64_t{count});
        for (uint32_t i = 0; i < count; i++) {
            const uint64_t at = c.data_pos + 4 + 12 * uint64_t{i};
            const uint32_t start = be32_at(file, at + 8);
            auto found = by_start.find(start);
            ASSERT_NE(found, by_start.end()) << "index entry " << i << " names no chunk start";
            walk->resources.push_back({be32_at(file, at), static_cast<int32_t>(be32_at(file, at + 4)),
                                       found->second});
        }
    }
    // No index at all is also accepted and leaves the resource list empty.
    ASSERT_LE(index_chunks, 1);
}

std::string expected_counts(const Walk &walk) {
    std::string out;
    // Resources with other usages are missing from these counts but still appear in the resource
    // list.
    for (const char *usage : {"Exec", "Snd ", "Pict"}) {
        int32_t count = 0, lowest = 0, highest = 0;
        for (const WalkedResource &r : walk.resources) {
            if (r.usage != bbt::id(usage)) continue;
            // The first match seeds both bounds. Without that, numbers 3 and 7 would be reported
            // as 0 to 7.
            if (count++ == 0) lowest = highest = r.number;
            lowest = std::min(lowest, r.number);
            highest = std::max(highest, r.number);
        }
        out += count == 0 ? format("No '%s' resources\n", usage)
                          : format("%d '%s' resources (numbered from %d to %d)\n", count, usage,
                                   lowest, highest);
    }
    return out + "\n";
}

// Lines carry no scaling or repeat details, which holds because the test first asserts that no
// "Reso" or "Loop" chunk is present.
std::string expected_resources(const Walk &walk) {
    std::string out = "List of resources:\n";
    for (const WalkedResource &r : walk.resources)
        out += format("Usage '%s' number %d: chunk %d\n", code_text(r.usage).c_str(), r.number,
                      r.chunk);
    return out + "\n";
}

std::string expected_chunks(const Walk &walk) {
    std::string out = "List of chunks:\n";
    for (size_t i = 0; i < walk.chunks.size(); i++) {
        const WalkedChunk &c = walk.chunks[i];
        // Offsets and lengths are expected as signed 32-bit numbers, so a length of 0x80000000
        // appears as -2147483648.
        out += format("Chunk %d: type '%s', starts at %d, length %d.\n", static_cast<int>(i),
                      code_text(c.type).c_str(), static_cast<int32_t>(c.start),
                      static_cast<int32_t>(static_cast<uint32_t>(c.length)));
    }
    return out + "\n";
}

// What each split-out file must hold, by name; a later resource with the
// same name replaces the earlier file.
std::map<std::string, Bytes> expected_files(const Bytes &file, const Walk &walk) {
    std::map<std::string, Bytes> files;
    for (const WalkedResource &r : walk.resources) {
        const char first = static_cast<char>(r.usage >> 24);
        const bool plain = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') ||
                           (first >= '0' && first <= '9');
        // 'Pict' number 7 becomes "chu_P7". A first character that is no ASCII letter or digit
        // becomes '_'.
        const std::string name = format("chu_%c%d", plain ? first : '_', r.number);
        const WalkedChunk &c = walk.chunks[static_cast<size_t>(r.chunk)];
        const auto begin = file.begin() + static_cast<std::ptrdiff_t>(c.data_pos);
        files[name] = Bytes(begin, begin + static_cast<std::ptrdiff_t>(c.length));
    }
    return files;
}

// Directory order is unspecified, so the paths are sorted to give a stable order of runs.
// Subfolders are not entered.
std::vector<std::string> collections(const std::string &dir) {
    std::vector<std::string> paths;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() != ".md") paths.push_back(e.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

} // namespace

TEST(RealData, EveryFileAgreesWithAnIndependentWalk) {
    const std::string dir = bbt::realdata_dir();
    // A missing folder skips the test, while a folder without collections fails it below.
    if (dir.empty()) GTEST_SKIP() << "no real collections at " << BLORB_REALDATA_DIR;
    const std::vector<std::string> paths = collections(dir);
    ASSERT_FALSE(paths.empty()) << "no collection files in " << dir;

    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        const Bytes file = bbt::read_file(path);
        Walk walk;
        // A failed ASSERT inside walk_file merely returns from that helper; this wrapper stops the
        // test before a half-filled walk is used.
        ASSERT_NO_FATAL_FAILURE(walk_file(file, &walk));
        // The hint and text sections below expect their "none" lines.
        for (const WalkedChunk &c : walk.chunks)
            for (const char *type : {"IFhd", "RelN", "Reso", "Loop", "Plte", "(c) ", "AUTH", "ANNO"})
                ASSERT_NE(c.type, bbt::id(type)) << "this check expects no " << type << " chunk";

        // A new folder per collection, so the listing below cannot pick up files from an earlier
        // run.
        bbt::TempDir out_dir;
        bbt::ToolRun run = bbt::run_tool({"-As", path}, out_dir.path());
        const std::string expected =
            "Reading \"" + path + "\"...\n\n" + expected_counts(walk) + expected_resources(walk) +
            "Writing resources to individual files...\n\n" + expected_chunks(walk) +
            "Release number: 0\n\n"
            "No Z-code header info.\n\n"
            "No window size data.\n\n"
            "No palette/color depth data.\n\n"
            "No copyright chunk.\nNo author chunk.\nNo annotation chunk.\n\n";
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(run.out.find("Cannot"), std::string::npos);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");

        const std::map<std::string, Bytes> want = expected_files(file, walk);
        std::vector<std::string> written;
        for (const auto &e : std::filesystem::directory_iterator(out_dir.path()))
            written.push_back(e.path().filename().string());
        std::sort(written.begin(), written.end());
        std::vector<std::string> names;
        for (const auto &w : want) names.push_back(w.first);
        // Both lists are sorted, the map by its keys, so this catches missing files as well as
        // extra ones.
        EXPECT_EQ(written, names);
        for (const auto &w : want)
            EXPECT_TRUE(bbt::read_file(out_dir.file(w.first)) == w.second)
                << w.first << " differs from the resource's bytes (" << w.second.size() << " expected)";
    }
}
