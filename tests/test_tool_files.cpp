// The files the tools write, as the programs write them: which steps make
// a file durable (blorbpack's builds and edits sync the file, rename it and
// sync the folder; the split-out and the extract only rename), the extract's
// folder held by one descriptor, what an interrupted extract leaves, and no
// memory limit ending a run in an abort.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "atomic_file.h"
#include "copy_range.h"
#include "pack.h"
#include "testutil.h"

namespace {

using bbt::Bytes;
using blorbtool::AtomicFile;

bbt::ToolRun pack(const std::vector<std::string> &args, const std::string &cwd,
                  const bbt::RunLimits &limits = {}) {
    return bbt::run_program(BLORBPACK_PATH, args, cwd, "blorbpack", limits);
}

// A collection of a story and count data resources of distinct bytes.
Bytes small_collection(int count) {
    bbt::Blorb b;
    std::vector<bbt::Res> refs;
    for (int n = 1; n <= count; n++)
        refs.emplace_back("Data", n, b.chunk("BINA", Bytes(100 + static_cast<size_t>(n), static_cast<uint8_t>(n))));
    b.index(refs);
    return b.build();
}

// The durability steps AtomicFile takes while body runs, in order.
std::vector<std::string> steps_of(const std::function<void()> &body) {
    std::vector<std::string> steps;
    AtomicFile::observe_steps(
        [](const char *step, void *context) {
            static_cast<std::vector<std::string> *>(context)->push_back(step);
        },
        &steps);
    body();
    AtomicFile::observe_steps(nullptr, nullptr);
    return steps;
}

} // namespace

TEST(ToolFiles, BuildsAndEditsSyncFileRenameThenSyncFolder) {
    bbt::TempDir dir;
    bbt::write_file(dir.file("raw.bin"), Bytes{1, 2, 3});
    bbt::write_file(dir.file("b.blurb"), bbt::text("data 1 \"raw.bin\"\n"));
    bbt::write_file(dir.file("e.blurb"), bbt::text("author \"Anne\"\n"));
    const std::vector<std::string> durable = {"fsync file", "rename", "fsync folder"};
    int status = -1;
    EXPECT_EQ(steps_of([&] { status = blorbpack::build(dir.file("b.blurb"), "", dir.file("c.blb")); }),
              durable);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(steps_of([&] {
                  status = blorbpack::build(dir.file("e.blurb"), dir.file("c.blb"), dir.file("d.blb"));
              }),
              durable);
    EXPECT_EQ(status, 0);
    // In place.
    EXPECT_EQ(steps_of([&] { status = blorbpack::build(dir.file("e.blurb"), dir.file("c.blb"), ""); }),
              durable);
    EXPECT_EQ(status, 0);
}

TEST(ToolFiles, ExtractOnlyRenames) {
    bbt::TempDir dir;
    bbt::write_file(dir.file("c.blb"), small_collection(3));
    int status = -1;
    const auto steps = steps_of([&] { status = blorbpack::extract(dir.file("c.blb"), dir.file("out")); });
    EXPECT_EQ(status, 0);
    // Three resources and collection.blurb.
    EXPECT_EQ(steps, std::vector<std::string>(4, "rename"));
}

namespace {

// The system calls of a run that make files durable or rename them, in
// order ("fsync", "rename"), through strace; empty with *skip set when
// strace cannot trace here.
std::vector<std::string> traced_calls(const std::string &program, const std::vector<std::string> &args,
                                      const std::string &cwd, std::string *skip) {
    std::vector<std::string> calls;
    if (access("/usr/bin/strace", X_OK) != 0) {
        *skip = "strace is not installed";
        return calls;
    }
    bbt::TempDir trace_dir;
    const std::string log = trace_dir.file("log");
    std::vector<std::string> all = {"-f", "-qq", "-o", log, "-e",
                                    "trace=fsync,fdatasync,sync,syncfs,sync_file_range,msync,rename,"
                                    "renameat,renameat2",
                                    "--", program};
    all.insert(all.end(), args.begin(), args.end());
    const bbt::ToolRun run = bbt::run_program("/usr/bin/strace", all, cwd, "strace", {});
    std::ifstream in(log);
    if (!in) {
        *skip = "strace could not trace: " + run.err;
        return calls;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string pid, call;
        words >> pid >> call;
        call = call.substr(0, call.find('('));
        if (call.rfind("rename", 0) == 0) calls.push_back("rename");
        else if (call == "sync_file_range") continue; // a hint to start writing, no sync
        else if (!call.empty()) calls.push_back(call);
    }
    return calls;
}

} // namespace

// What the programs ask of the system, whatever path in them does it.
TEST(ToolFiles, TracedSyncsAreOnlyThoseOfBuildsAndEdits) {
    bbt::TempDir dir;
    bbt::write_file(dir.file("c.blb"), small_collection(3));
    bbt::write_file(dir.file("e.blurb"), bbt::text("author \"Anne\"\n"));
    std::string skip;
    const auto split = traced_calls(BLORBINFO_PATH, {"-s", "c.blb"}, dir.path(), &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(split, std::vector<std::string>(3, "rename"));
    EXPECT_EQ(traced_calls(BLORBPACK_PATH, {"--extract", "c.blb", "out"}, dir.path(), &skip),
              std::vector<std::string>(4, "rename"));
    const std::vector<std::string> durable = {"fsync", "rename", "fsync"};
    EXPECT_EQ(traced_calls(BLORBPACK_PATH, {"out/collection.blurb", "again.blb"}, dir.path(), &skip), durable);
    EXPECT_EQ(traced_calls(BLORBPACK_PATH, {"--edit", "again.blb", "e.blurb"}, dir.path(), &skip), durable);
}

// The folder is opened once: swapped for a link to another folder after the
// first file, it still receives every file, and the link's target none.
TEST(ToolFiles, ExtractKeepsToTheFolderItOpened) {
    bbt::TempDir dir;
    bbt::write_file(dir.file("c.blb"), small_collection(4));
    ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0755), 0);
    struct Swap {
        const bbt::TempDir *dir;
        bool done;
    } swap{&dir, false};
    AtomicFile::observe_steps(
        [](const char *step, void *context) {
            auto *s = static_cast<Swap *>(context);
            if (s->done || std::string(step) != "rename") return;
            s->done = true;
            // Swapped before the first file takes its name.
            if (rename(s->dir->file("out").c_str(), s->dir->file("moved").c_str()) != 0 ||
                symlink("elsewhere", s->dir->file("out").c_str()) != 0)
                std::abort();
        },
        &swap);
    const int status = blorbpack::extract(dir.file("c.blb"), dir.file("out"));
    AtomicFile::observe_steps(nullptr, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(swap.done);
    EXPECT_EQ(bbt::names_in(dir.file("elsewhere")), std::vector<std::string>{});
    EXPECT_EQ(bbt::names_in(dir.file("moved")),
              (std::vector<std::string>{"collection.blurb", "data-1.bin", "data-2.bin", "data-3.bin",
                                        "data-4.bin"}));
}

// A folder given through a link is refused however its name is spelt.
TEST(ToolFiles, ExtractRefusesALinkByAnySpelling) {
    bbt::TempDir dir;
    bbt::write_file(dir.file("c.blb"), small_collection(1));
    ASSERT_EQ(mkdir(dir.file("target").c_str(), 0755), 0);
    ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
    for (const std::string name : {"link", "link/", "link//", "link/.", "link/./"}) {
        SCOPED_TRACE(name);
        const bbt::ToolRun run = pack({"--extract", "c.blb", name}, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "blorbpack: cannot extract into " + name + ": is a symbolic link\n");
        EXPECT_EQ(bbt::names_in(dir.file("target")), std::vector<std::string>{});
    }
    // A folder named with a slash is still taken.
    EXPECT_EQ(pack({"--extract", "c.blb", "target/"}, dir.path()).status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("target/collection.blurb")));
}

// Interrupted, an extract keeps the files it finished, leaves no temporary
// and no collection.blurb: the same as a full disk (see Blorbpack.ExtractFolder).
TEST(ToolFiles, InterruptedExtractKeepsFinishedFilesOnly) {
    bbt::TempDir dir;
    bbt::write_file(dir.file("c.blb"), small_collection(4));
    const pid_t pid = fork();
    if (pid == 0) {
        blorbtool::remove_temporaries_on_signals();
        static int renames = 0;
        AtomicFile::observe_steps(
            [](const char *step, void *) {
                // The third file is complete in its temporary, not yet named.
                if (std::string(step) == "rename" && ++renames == 3) raise(SIGTERM);
            },
            nullptr);
        blorbpack::extract(dir.file("c.blb"), dir.file("out"));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(bbt::names_in(dir.file("out")), (std::vector<std::string>{"data-1.bin", "data-2.bin"}));
    EXPECT_EQ(bbt::read_file(dir.file("out/data-2.bin")), Bytes(102, 2));
}

// The one range copy: every byte the source has, then what stopped it.
TEST(ToolFiles, CopyRangeSaysWhatStoppedIt) {
    bbt::TempDir dir;
    Bytes source(3u << 20);
    for (size_t i = 0; i < source.size(); i++) source[i] = static_cast<uint8_t>(i * 13 % 251);
    bbt::write_file(dir.file("src"), source);
    const int from = open(dir.file("src").c_str(), O_RDONLY);
    const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(from, 0);
    ASSERT_GE(folder, 0);
    struct Case {
        const char *name;
        int from;
        uint64_t pos, length;
        bool writable;
        blorbtool::CopyResult::Outcome outcome;
        uint64_t copied;
    };
    const uint64_t size = source.size();
    const Case cases[] = {
        {"whole, across buffers", from, 5, size - 10, true, blorbtool::CopyResult::kDone, size - 10},
        {"ends inside", from, 1000, size, true, blorbtool::CopyResult::kSourceShort, size - 1000},
        {"begins at the end", from, size, 7, true, blorbtool::CopyResult::kSourceShort, 0},
        {"begins far past the end", from, uint64_t{1} << 62, 7, true, blorbtool::CopyResult::kSourceShort, 0},
        {"nothing asked", from, 0, 0, true, blorbtool::CopyResult::kDone, 0},
        {"a read that fails", folder, 0, 10, true, blorbtool::CopyResult::kSourceShort, 0},
        {"a write that fails", from, 0, 10, false, blorbtool::CopyResult::kWriteFailed, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file("out");
        unlink(out.c_str());
        const int to = open(out.c_str(), (c.writable ? O_WRONLY : O_RDONLY) | O_CREAT, 0644);
        ASSERT_GE(to, 0);
        const blorbtool::CopyResult r = blorbtool::copy_range(c.from, c.pos, c.length, to);
        close(to);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.copied, c.copied);
        if (c.outcome == blorbtool::CopyResult::kWriteFailed) {
            EXPECT_EQ(r.err, EBADF);
        }
        const uint64_t begin = std::min(c.pos, size);
        EXPECT_EQ(bbt::read_file(out), Bytes(source.begin() + static_cast<long>(begin),
                                             source.begin() + static_cast<long>(begin + c.copied)));
    }
    close(from);
    close(folder);
}

// No address-space limit ends a run in an abort: from the lowest limit at
// which the program starts at all, upwards until it runs through, every
// run exits with a status of its own (1 for memory it could not have) and
// never prints the runtime's "terminate called".  (AddressSanitizer
// reserves more address space than any such limit leaves.)
TEST(ToolFiles, NoMemoryLimitEndsInAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitized build cannot run under an address-space limit";
#else
    bbt::TempDir dir;
    bbt::write_file(dir.file("c.blb"), bbt::read_file(BLORB_SAMPLE_PATH));
    bbt::write_file(dir.file("p.blb"), small_collection(3));
    bbt::write_file(dir.file("e.blurb"), bbt::text("author \"Anne\"\n"));
    struct Mode {
        const char *program;
        std::vector<std::string> args;
    };
    const std::vector<Mode> modes = {
        {BLORBINFO_PATH, {"c.blb"}},
        {BLORBINFO_PATH, {"-A", "--metadata", "--contents", "c.blb"}},
        {BLORBINFO_PATH, {"--json", "c.blb"}},
        {BLORBINFO_PATH, {"--check", "c.blb"}},
        {BLORBINFO_PATH, {"-s", "c.blb"}},
        {BLORBPACK_PATH, {"--extract", "c.blb", "out"}},
        {BLORBPACK_PATH, {"out/collection.blurb", "again.blb"}},
        {BLORBPACK_PATH, {"--edit", "p.blb", "e.blurb", "edited.blb"}},
    };
    // Below that, the system cannot even load it: the loader's status 127,
    // or a signal, with nothing printed, while the program is mapped.
    auto started = [](const bbt::ToolRun &run) {
        return !(run.status == -1 && run.out.empty() && run.err.empty()) && run.status != 127 && run.err.find("error while loading shared libraries") == std::string::npos &&
               run.err.find("cannot allocate TLS") == std::string::npos;
    };
    // The extract must have run once for the build to have its blurb.
    ASSERT_EQ(pack({"--extract", "p.blb", "out"}, dir.path()).status, 0);
    for (const Mode &mode : modes) {
        std::string shown = mode.program;
        for (const std::string &a : mode.args) shown += " " + a;
        SCOPED_TRACE(shown);
        bbt::RunLimits limits;
        limits.seconds = 20;
        auto run_at = [&](long long kib) {
            // Each run on a fresh folder, as the extract needs an empty one.
            std::filesystem::remove_all(dir.file("out.new"));
            std::vector<std::string> args = mode.args;
            if (args[0] == "--extract") args[2] = "out.new";
            limits.address_space = kib < 0 ? -1 : kib << 10;
            return bbt::run_program(mode.program, args, dir.path(), mode.program, limits);
        };
        // What it does with all the memory it wants.
        limits.address_space = -1;
        const bbt::ToolRun free_run = run_at(-1);
        // The lowest limit at which the program starts, to 64 KiB; from just
        // below it, in steps of 4 KiB.
        long long kib = 1024;
        while (kib < (1 << 20) && !started(run_at(kib))) kib += 64;
        ASSERT_LT(kib, 1 << 20) << "never started";
        kib = std::max(1024ll, kib - 64);
        int steps = 0, ran_through = 0;
        bool begun = false;
        for (; kib < (1 << 20) && ran_through < 4; kib += 4, steps++) {
            const bbt::ToolRun run = run_at(kib);
            if (!begun && !started(run)) continue;
            begun = true;
            const std::string said = run.out + run.err;
            const bool signalled = run.status == -1;
            const bool terminated = said.find("terminate called") != std::string::npos;
            // Another status than without a limit says what it could not have.
            const bool short_of_memory = said.find("allocate") != std::string::npos;
            const bool unexplained = run.status != free_run.status && !(run.status == 1 && short_of_memory);
            EXPECT_FALSE(signalled) << "ended by a signal at " << kib << " KiB\n" << said;
            EXPECT_FALSE(terminated) << kib << " KiB\n" << said;
            EXPECT_FALSE(unexplained) << kib << " KiB\n" << said;
            if (signalled || terminated || unexplained) break;
            if (run.status == free_run.status && !short_of_memory) ran_through++;
        }
        EXPECT_EQ(ran_through, 4) << "no limit let it run through";
        std::printf("%s: %d limits tried\n", shown.c_str(), steps);
    }
#endif
}
