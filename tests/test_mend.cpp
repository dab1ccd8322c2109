// The mend as a property over every real collection and every seed of the
// fuzz corpus: what it says it mended the check does not find again, no
// resource goes, and a second mend finds nothing more to mend.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal.h"
#include "testutil.h"

namespace {

using bbt::Bytes;

// The rules whose every finding a mend answers.
const std::set<std::string> kWhole = {"R2", "R4", "R7", "R8", "R9", "R12", "R13", "R14", "R25", "C7", "M2", "M10", "M11"};

// Matches on the message wording, since M8 covers more than spacing: the first text must match in
// full, while rfind with position 0 accepts only messages that begin with the second. Rewording
// either message in the checker would make this quietly return false.
bool is_spacing(const bb_finding &f) {
    return std::string(f.rule) == "M8" && (std::string(f.message) == "starts or ends with whitespace" ||
                                           std::string(f.message).rfind("whitespace other than single spaces", 0) == 0);
}

// Owns the report for the object's lifetime, so findings read from it must not outlive the object.
// It must not be copied either, because both destructors would free the same report.
struct Checked {
    bb_check_report *report = nullptr;
    explicit Checked(const Bytes &bytes) {
        FILE *f = fmemopen(const_cast<uint8_t *>(bytes.data()), bytes.size(), "rb");
        EXPECT_EQ(bb_check_collection(f, nullptr, &report), BB_OK);
        std::fclose(f);
    }
    ~Checked() { bb_free_check_report(report); }
};

// The mend of bytes: what it said, and the collection it writes (empty when
// the writer refuses it).
struct Mended {
    // One entry per listed item, in list order, so a rule can appear several times with different
    // flags.
    std::vector<std::pair<std::string, bool>> said;  // rule, mended
    Bytes written;
    // Tells a collection the lenient map refused from one the writer refused; written is empty in
    // both cases.
    bool mapped = false;
};

Mended mend(const Bytes &bytes) {
    Mended out;
    // Through a file and the lenient map, as the tool reads one.
    bbt::TempDir dir;
    bbt::write_file(dir.file("c.blb"), bytes);
    FILE *f = std::fopen(dir.file("c.blb").c_str(), "rb");
    bb_map_record *map = nullptr;
    // A refusal here is not a test failure, as a fuzz seed may be too broken to map; the caller
    // skips it.
    if (bb_create_map_lenient(f, &map) != BB_OK) {
        std::fclose(f);
        return out;
    }
    out.mapped = true;
    bb_mend *m = nullptr;
    EXPECT_EQ(bb_mend_create(map, &m), BB_OK);
    if (m) {
        const bb_mend_entry *list = nullptr;
        int32_t count = 0;
        EXPECT_EQ(bb_mend_list(m, &list, &count), BB_OK);
        for (int32_t i = 0; i < count; i++) {
            EXPECT_NE(list[i].message, nullptr);
            // The rule is copied into a std::string, so it stays valid after the mend is
            // destroyed.
            out.said.emplace_back(list[i].rule, list[i].mended != 0);
        }
        char *buf = nullptr;
        size_t size = 0;
        FILE *o = open_memstream(&buf, &size);
        if (bb_writer_write(bb_mend_writer(m), o) == BB_OK) {
            // buf and size are only up to date after a flush or close of the memory stream.
            std::fflush(o);
            out.written.assign(reinterpret_cast<uint8_t *>(buf), reinterpret_cast<uint8_t *>(buf) + size);
        }
        // The stream must be closed before its buffer is freed.
        std::fclose(o);
        std::free(buf);
        bb_mend_destroy(m);
    }
    // Released in reverse order of creation: mend, then map, then the file beneath it.
    bb_destroy_map(map);
    std::fclose(f);
    return out;
}

// A missing directory gives an empty list instead of an exception. Subdirectories are not
// descended into, and the order is unspecified.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() != ".md") out.push_back(e.path().string());
    return out;
}

TEST(Mend, MendedFindingsDoNotComeBack) {
    std::vector<std::string> paths = files_in(bbt::realdata_dir());
    const std::vector<std::string> corpus = files_in(BLORB_CORPUS_DIR);
    paths.insert(paths.end(), corpus.begin(), corpus.end());
    if (paths.empty()) GTEST_SKIP() << "no real collections and no corpus";
    size_t mapped = 0, written = 0, mends = 0;
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        const Bytes before = bbt::read_file(path);
        const Mended m = mend(before);
        if (!m.mapped) continue;
        mapped++;
        if (m.written.empty()) continue;
        written++;
        std::set<std::string> mended;
        // One mended entry is enough: R2 mended and R2 not mended still puts R2 in the set.
        for (const auto &s : m.said)
            if (s.second) mended.insert(s.first);
        mends += mended.size();
        const Checked after(m.written);
        ASSERT_NE(after.report, nullptr);
        for (int32_t i = 0; i < after.report->count; i++) {
            const bb_finding &f = after.report->findings[i];
            // Rules outside kWhole may be mended in one place and still be found in another, so
            // they are not held to this.
            if (mended.count(f.rule) && kWhole.count(f.rule)) ADD_FAILURE() << f.rule << ": " << f.message;
            if (mended.count("M8") && is_spacing(f)) ADD_FAILURE() << f.rule << ": " << f.message;
            const std::string field = f.field ? f.field : "";
            // The suffix is 13 characters long; the size test comes first because a shorter field
            // would make size() - 13 wrap around.
            if (mended.count("M13") && std::string(f.rule) == "M13" && field.size() >= 13 &&
                field.compare(field.size() - 13, 13, "/coverpicture") == 0)
                ADD_FAILURE() << f.rule << ": " << f.message;
        }
        // No resource goes.
        bbt::MappedFile a(before, true), b(m.written);
        ASSERT_NE(b.map, nullptr);
        for (int32_t i = 0; a.map && i < a.map->resource_count; i++) {
            const bb_resource_entry &r = a.map->resources[i];
            bb_load_result res{};
            // Only what could be loaded before the mend is required after it.
            if (bb_load_resource(a.map, BB_LOAD_NONE, &res, r.usage, r.number) != BB_OK) continue;
            if (!bbi_resource_type(a.map->chunks[res.chunk].type)) continue;
            EXPECT_EQ(bb_load_resource(b.map, BB_LOAD_NONE, &res, r.usage, r.number), BB_OK)
                << bb_id_to_string(r.usage) << " " << r.number;
        }
        // Mended once is mended for good.
        const Mended again = mend(m.written);
        // Findings may still be listed the second time, but none as mended, and the bytes must
        // come out identical.
        for (const auto &s : again.said) EXPECT_FALSE(s.second) << "mended again: " << s.first;
        EXPECT_EQ(again.written, m.written);
    }
    // Without these counts the test would pass even if every file had been skipped.
    EXPECT_GT(mapped, 0u);
    EXPECT_GT(written, 0u);
    EXPECT_GT(mends, 0u);
}

} // namespace
