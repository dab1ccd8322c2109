// blorbinfo never aborts for want of memory: the tool's own code (gather
// and both presentations, compiled into this program) is run with its k-th
// C++ allocation failing, for every k, and with the library's k-th
// allocation failing.  Each run must end normally with a "cannot allocate
// memory" line where the failure happened, exit status 1, a JSON document
// that still parses, and nothing of the library's left allocated.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include <nlohmann/json.hpp>

#include "report.h"
#include "contentwriter.h"
#include "testutil.h"

namespace {

// The allocation to fail, counted from when it was armed; 0: none.
long g_fail_at = 0;
long g_calls = 0;
bool g_failed = false;
// The library's allocation to fail (its own hook counts them).
long g_library_fail_at = 0;

void *allocate(size_t n) {
    if (g_fail_at > 0 && ++g_calls == g_fail_at) {
        g_failed = true;
        throw std::bad_alloc();
    }
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

} // namespace

// Every operator new of this program goes through the counter; the nothrow
// forms and the aligned ones fall back on these in libstdc++ or are not
// used by the tool.
void *operator new(size_t n) { return allocate(n); }
void *operator new[](size_t n) { return allocate(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }

namespace {

using bbt::Bytes;

// A collection with something for every section: a story, pictures and a
// sound with descriptions, hints, a palette, the three texts, a metadata
// record, a story name and a cover; and a few findings for the check.
Bytes busy_collection() {
    bbt::Blorb b;
    const int exec = b.chunk("ZCOD", bbt::zcode(5, 9, "060321", 0x100, 0x84F8));
    const int p1 = b.chunk("PNG ", bbt::png(64, 48));
    const int p2 = b.chunk("JPEG", bbt::jpeg(32, 16));
    const int snd = b.chunk("OGGV", Bytes(9, 5));
    b.index({{"Exec", 0, exec}, {"Pict", 1, p1}, {"Pict", 2, p2}, {"Snd ", 3, snd}});
    b.chunk("RelN", bbt::reln(9));
    b.chunk("Reso", bbt::reso({640, 480, 320, 240, 1280, 960}, {{1, 1, 2, 1, 4, 2, 1}}));
    b.chunk("Loop", bbt::loop({{3, 0}}));
    b.chunk("Plte", bbt::plte({{1, 2, 3}, {4, 5, 6}}));
    b.chunk("(c) ", bbt::text("(c) 2026 someone with a long enough name to need the heap"));
    b.chunk("AUTH", bbt::text("An author whose name is longer than a short string"));
    b.chunk("ANNO", bbt::text("Notes \xff\xfe not UTF-8, so the JSON converts them"));
    b.chunk("RDes", bbt::rdes({{"Pict", 1, "A picture of a lamp, described at length"},
                               {"Snd ", 3, "A sound of dripping water, described at length"}}));
    b.chunk("Fspc", bbt::be32(1));
    b.chunk("SNam", bbt::utf16({'A', 'd', 'v', 'e', 'n', 't', 'u', 'r', 'e', ' ', 'n', 'a', 'm',
                                'e', ' ', 'l', 'o', 'n', 'g'}));
    b.chunk("IFmd",
            bbt::text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<ifindex version=\"1.0\" "
                      "xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\">\n"
                      "<story><identification><ifid>E9FD3D87-DD2F-4005-B332-23557780B64E</ifid>"
                      "<format>zcode</format></identification>\n"
                      "<bibliographic><title>Adventure, a title of some length</title>"
                      "<author>Will Crowther and Don Woods</author>"
                      "<description>Well! You are standing &amp; looking.<br/>The original "
                      "game.</description></bibliographic>\n"
                      "<cover><format>png</format><height>48</height><width>64</width></cover>"
                      "</story></ifindex>\n"));
    return b.build();
}

// What one run gave: its standard output and exit status.
struct Outcome {
    std::string out;
    int status = 0;
};

// Runs blorbinfo's run() as its main does, standard output sent to a
// temporary file.  An exception that leaves it is status -1: blorbinfo
// would abort there.
Outcome run_once(const std::string &path, const blorbinfo::Selection &sel, bool json) {
    Outcome o;
    FILE *capture = std::tmpfile();
    EXPECT_NE(capture, nullptr);
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(fileno(capture), 1);
    try {
        o.status = blorbinfo::run(path.c_str(), sel, json);
    } catch (...) {
        o.status = -1;
    }
    g_fail_at = 0;
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::rewind(capture);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, capture)) > 0) o.out.append(buf, n);
    std::fclose(capture);
    return o;
}

blorbinfo::Selection everything() {
    blorbinfo::Selection sel;
    sel.byusage = sel.resources = sel.chunks = sel.release = sel.zheader = true;
    sel.resolution = sel.palette = sel.extras = sel.metadata = sel.contents = sel.check = true;
    return sel;
}

void expect_failure_shown(const Outcome &o, bool json) {
    ASSERT_NE(o.status, -1) << "an exception escaped";
    EXPECT_EQ(o.status, 1);
    const std::string nomem = "cannot allocate memory";
    EXPECT_NE(o.out.find(nomem), std::string::npos) << o.out;
    if (json) {
        // The document still parses, and its errors list says it.
        const auto doc = nlohmann::json::parse(o.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << o.out;
        ASSERT_TRUE(doc.contains("errors"));
        EXPECT_NE(doc["errors"].dump().find(nomem), std::string::npos) << o.out;
    }
    EXPECT_EQ(bb_test_live_blocks(), 0);
}

// Runs the fault loop: fail(k) arms the k-th allocation, fired() says
// whether it was reached; for every k until a run no longer reaches it.
// Returns the number of allocations seen.
long fault_loop(const std::string &path, const blorbinfo::Selection &sel, bool json,
                const std::function<void(long)> &fail, const std::function<bool()> &fired) {
    const Outcome clean = run_once(path, sel, json);
    EXPECT_EQ(clean.status, 0) << clean.out;
    for (long k = 1;; k++) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        fail(k);
        const Outcome o = run_once(path, sel, json);
        const bool reached = fired();
        fail(0);
        if (!reached) {
            // Past the last allocation: the run is the clean one.
            EXPECT_EQ(o.out, clean.out);
            EXPECT_EQ(o.status, clean.status);
            return k - 1;
        }
        expect_failure_shown(o, json);
        if (::testing::Test::HasFailure() || k > 200000) return k;
    }
}

} // namespace

TEST(ToolMemory, EveryFailedAllocationOfTheToolIsAFailureLine) {
    // The tool's own allocations (strings, vectors, the JSON library), in
    // both presentations, with and without the split-out (run in the
    // collection's folder; it must never leave a temporary).
    bbt::TempDir dir;
    const std::string path = dir.file("c.blb");
    bbt::write_file(path, busy_collection());
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    for (const bool json : {false, true}) {
        for (const bool split : {false, true}) {
            SCOPED_TRACE(std::string(json ? "json" : "text") + (split ? ", split" : ""));
            blorbinfo::Selection sel = everything();
            sel.split = split;
            const long seen = fault_loop(
                path, sel, json,
                [](long k) {
                    g_calls = 0;
                    g_failed = false;
                    g_fail_at = k;
                },
                [] { return g_failed; });
            EXPECT_GT(seen, 50) << "too few allocations for the loop to mean anything";
            for (const std::string &name : bbt::names_in(dir.path()))
                EXPECT_TRUE(name == "c.blb" || name.rfind("chu_", 0) == 0) << name;
        }
    }
    ASSERT_EQ(chdir("/"), 0);
}

TEST(ToolMemory, EveryFailedAllocationOfTheLibraryIsAFailureLine) {
    bbt::TempDir dir;
    const std::string path = dir.file("c.blb");
    bbt::write_file(path, busy_collection());
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        const long seen = fault_loop(
            path, everything(), json,
            [](long k) {
                g_library_fail_at = k;
                bb_test_fail_alloc_at(k);
            },
            [] { return bb_test_alloc_calls() >= g_library_fail_at; });
        EXPECT_GT(seen, 20);
    }
}

// The tool to run: BLORBINFO_UNDER_TEST when set (to try another build).
const char *tool_path() {
    const char *other = std::getenv("BLORBINFO_UNDER_TEST");
    return other ? other : BLORBINFO_PATH;
}

TEST(ToolMemory, RunsUnderAnAddressSpaceLimitEndInFailureLines) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    // A sparse annotation of 300 MiB, read by blorbinfo with 512 MiB of
    // address space: room for the library to load it but not for a second
    // copy of it.  Whatever the library makes of it, the run ends normally
    // with a failure line for that text, status 1, in both modes.
    bbt::TempDir dir;
    bbt::Blorb b;
    const int exec = b.chunk("ZCOD", bbt::zcode(5, 9, "060321", 0x100, 0x84F8));
    b.index({{"Exec", 0, exec}});
    const Bytes head = b.build();
    const uint32_t claimed = 300u << 20;
    const uint64_t total = head.size() + 8 + uint64_t{claimed};
    const Bytes file = bbt::cat({bbt::text("FORM"), bbt::be32(static_cast<uint32_t>(total - 8)),
                                 Bytes(head.begin() + 8, head.end()), bbt::text("ANNO"),
                                 bbt::be32(claimed)});
    bbt::write_file(dir.file("big.blb"), file);
    ASSERT_EQ(truncate(dir.file("big.blb").c_str(), static_cast<off_t>(total)), 0);
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        int outpipe[2];
        ASSERT_EQ(pipe(outpipe), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(outpipe[1], 1);
            close(outpipe[0]);
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = rlim_t{512} << 20;
            if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(127);
            if (json)
                execl(tool_path(), "blorbinfo", "--json", dir.file("big.blb").c_str(), nullptr);
            else
                execl(tool_path(), "blorbinfo", "-x", dir.file("big.blb").c_str(), nullptr);
            _exit(127);
        }
        close(outpipe[1]);
        const std::string out = bbt::slurp_fd(outpipe[0]);
        close(outpipe[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(out.find("Cannot load annotation chunk: "), std::string::npos) << out;
        if (json) {
            EXPECT_FALSE(nlohmann::json::parse(out, nullptr, false).is_discarded());
        }
    }
#endif
}
