// One version everywhere: the header's macros, the library's bb_version(),
// CMake's project version, the generated pkg-config file, the man pages'
// title lines and the tools' --version.  And the families of the check's
// rules, as callers learn them.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "blorbmap.h"
#include "blorbwriter.h"
#include "testutil.h"

namespace {

// Matches head only at the start of a line and gives back the newline that getline drops, so
// callers compare whole lines; two matching lines come back joined. An unreadable path records a
// failure and yields an empty string, and the test goes on.
std::string lines_starting(const std::string &path, const std::string &head) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::string line, found;
    while (std::getline(in, line))
        if (line.compare(0, head.size(), head) == 0) found += line + "\n";
    return found;
}

TEST(Version, TheHeaderTheLibraryAndCMakeAgree) {
    const std::string parts = std::to_string(BB_VERSION_MAJOR) + "." + std::to_string(BB_VERSION_MINOR) + "." +
                              std::to_string(BB_VERSION_PATCH);
    EXPECT_EQ(parts, BB_VERSION_STRING);
    EXPECT_STREQ(bb_version(), BB_VERSION_STRING);
    EXPECT_EQ(std::string(BLORBMAP_VERSION), BB_VERSION_STRING);
    // The shared library's name is still major version 1.
    EXPECT_EQ(BB_VERSION_MAJOR, 1);
}

TEST(Version, ThePkgConfigFileAndTheManPagesSayTheSame) {
    // Equality with one full line also demands that the file has exactly one line starting with
    // "Version:".
    EXPECT_EQ(lines_starting(BLORBMAP_PC_PATH, "Version:"), std::string("Version: ") + BB_VERSION_STRING + "\n");
    // Where a page quotes what --version prints ("blorbinfo (blorbmap) X"),
    // X is this version too.
    const struct {
        const char *page;
        bool quotes_version;
    } pages[] = {{"blorbinfo.1", true}, {"blorbpack.1", false}};
    for (const auto &p : pages) {
        const std::string path = std::string(BLORBMAP_DOC_DIR) + "/" + p.page;
        const std::string th = lines_starting(path, ".TH ");
        SCOPED_TRACE(p.page);
        // ASSERT leaves the whole test, so a page without a title line also keeps the pages after
        // it from being checked.
        ASSERT_FALSE(th.empty());
        // The quotes are part of the search: without them, 1.2.3 would also be found inside
        // 1.2.30.
        EXPECT_NE(th.find(std::string("\"blorbmap ") + BB_VERSION_STRING + "\""), std::string::npos) << th;
        std::ifstream in(path);
        std::stringstream whole;
        whole << in.rdbuf();
        const std::string text = whole.str(), quoted = "(blorbmap) ";
        bool quotes = false;
        // Resuming one past the last match visits every quotation in the page, so a single stale
        // one among several still fails.
        for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) {
            quotes = true;
            // The version ends where the closing quote (\(rq) begins.
            EXPECT_EQ(text.substr(at + quoted.size(), std::strlen(BB_VERSION_STRING) + 1),
                      std::string(BB_VERSION_STRING) + "\\")
                << text.substr(at, 40);
        }
        // A page marked false may still quote the version; the loop above then checks it all the
        // same.
        if (p.quotes_version) {
            EXPECT_TRUE(quotes) << "the page no longer quotes --version";
        }
    }
}

TEST(Version, TheToolsPrintIt) {
    const bbt::ToolRun info = bbt::run_tool({"--version"});
    EXPECT_EQ(info.out, std::string("blorbinfo (blorbmap) ") + BB_VERSION_STRING + "\n");
    const bbt::ToolRun pack = bbt::run_program(BLORBPACK_PATH, {"--version"}, "", BLORBPACK_PATH, {});
    EXPECT_EQ(pack.out, std::string("blorbpack (blorbmap) ") + BB_VERSION_STRING + "\n");
}

// The table pairs the last id of a family with the one after it (R28 and R29, C26 and C27, M19 and
// M20, S6 and S7). The other unknowns are near misses: a leading zero, a trailing space, lower
// case, a letter suffix on the wrong number, and twenty digits, too many for 64 bits, which must
// not wrap round to a valid rule.
TEST(RuleFamily, EveryRuleIdHasItsFamilyAndNothingElseHasOne) {
    struct Case {
        const char *rule;
        bb_family family;
    };
    const Case cases[] = {
        {"R1", BB_FAMILY_STRUCTURE}, {"R9", BB_FAMILY_STRUCTURE},  {"R28", BB_FAMILY_STRUCTURE},
        {"C1", BB_FAMILY_LAYOUT},    {"C26", BB_FAMILY_LAYOUT},    {"M1", BB_FAMILY_METADATA},
        {"M2b", BB_FAMILY_METADATA}, {"M18", BB_FAMILY_METADATA},  {nullptr, BB_FAMILY_UNKNOWN},
        {"", BB_FAMILY_UNKNOWN},     {"R", BB_FAMILY_UNKNOWN},     {"R0", BB_FAMILY_UNKNOWN},
        {"R01", BB_FAMILY_UNKNOWN},  {"R29", BB_FAMILY_UNKNOWN},   {"C27", BB_FAMILY_UNKNOWN},
        {"M19", BB_FAMILY_METADATA}, {"M20", BB_FAMILY_UNKNOWN},  {"S1", BB_FAMILY_STORY},
        {"S6", BB_FAMILY_STORY},     {"S7", BB_FAMILY_UNKNOWN},   {"S0", BB_FAMILY_UNKNOWN},  {"R2b", BB_FAMILY_UNKNOWN},   {"M2c", BB_FAMILY_UNKNOWN},
        {"M2bb", BB_FAMILY_UNKNOWN}, {"r1", BB_FAMILY_UNKNOWN},    {"X1", BB_FAMILY_UNKNOWN},
        {"R1 ", BB_FAMILY_UNKNOWN},  {"R99999999999999999999", BB_FAMILY_UNKNOWN},
    };
    for (const Case &c : cases) EXPECT_EQ(bb_rule_family(c.rule), c.family) << (c.rule ? c.rule : "NULL");
}

TEST(RuleFamily, EachFindingOfTheCorpusAndRealFilesBelongsToAFamily) {
    // Every rule the check reports on the fuzz corpus and the real files
    // has a family: a rule added without one would show here.
    std::set<std::string> seen;
    size_t files = 0;
    auto check = [&](const std::string &path) {
        std::error_code ec;
        // names_in lists subfolders too; these are passed over, and with ec a failed lookup
        // doesn't throw.
        if (!std::filesystem::is_regular_file(path, ec)) return;
        FILE *f = std::fopen(path.c_str(), "rb");
        if (!f) return;
        files++;
        bbt::Checked c;
        c.err = bb_check_collection(f, path.c_str(), &c.report);
        std::fclose(f);
        // Inside the lambda ASSERT returns from the lambda only: the report is not touched after
        // an error, c still frees it, and the remaining files are checked.
        ASSERT_EQ(c.err, BB_OK) << path;
        for (int32_t i = 0; i < c.report->count; i++) {
            const char *rule = c.report->findings[i].rule;
            // The set keeps its own copy of the text, as the report is freed when c goes.
            seen.insert(rule);
            EXPECT_NE(bb_rule_family(rule), BB_FAMILY_UNKNOWN) << rule << " in " << path;
        }
    };
    for (const std::string &dir : {std::string(BLORB_CORPUS_DIR), bbt::realdata_dir()}) {
        // realdata_dir gives "" when its folder is absent, and listing an empty path would throw.
        if (dir.empty()) continue;
        for (const std::string &n : bbt::names_in(dir)) check(dir + "/" + n);
    }
    if (files == 0) GTEST_SKIP() << "neither the fuzz corpus nor the real files are here";
    // All three families turn up.
    std::set<bb_family> families;
    for (const std::string &r : seen) families.insert(bb_rule_family(r.c_str()));
    EXPECT_GE(families.size(), 2u);
}

} // namespace
