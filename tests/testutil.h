// Shared test helpers: temporary folders, files, a stream that fails on
// demand, a loop that fails every step of a call in turn, and running the
// built blorbinfo.
#ifndef BLORBMAP_TESTS_TESTUTIL_H
#define BLORBMAP_TESTS_TESTUTIL_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "blorbmap.h"
#include "blorbwriter.h"
#include "testhooks.h"

namespace bbt {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
public:
    TempDir() {
        std::string base = std::filesystem::temp_directory_path().string() + "/blorbmap-XXXXXX";
        std::vector<char> buf(base.begin(), base.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) std::abort();
        path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// An in-memory, unbuffered read stream whose k-th seek or k-th read fails.
// Each fseeko is one seek here.  glibc reads an unbuffered custom stream one
// byte per call, so the k-th read is the k-th byte fetched since the stream
// was opened (a 12-byte fread is 12 reads), not the k-th fread.
struct FaultStream {
    Bytes data;
    uint64_t pos = 0;
    long seeks = 0;          // seeks done so far
    long reads = 0;          // reads done so far
    uint64_t served = 0;     // bytes handed out by those reads
    long fail_seek_at = 0;   // 1-based; 0: never fail
    long fail_read_at = 0;
    FILE *fp = nullptr;

    explicit FaultStream(Bytes bytes) : data(std::move(bytes)) {
        cookie_io_functions_t io;
        io.read = &FaultStream::do_read;
        io.write = nullptr;
        io.seek = &FaultStream::do_seek;
        io.close = nullptr;
        fp = fopencookie(this, "rb", io);
        if (!fp) std::abort();
        setvbuf(fp, nullptr, _IONBF, 0);
    }
    ~FaultStream() {
        if (fp) fclose(fp);
    }
    FaultStream(const FaultStream &) = delete;
    FaultStream &operator=(const FaultStream &) = delete;

private:
    static ssize_t do_read(void *cookie, char *buf, size_t size) {
        FaultStream *s = static_cast<FaultStream *>(cookie);
        s->reads++;
        if (s->fail_read_at > 0 && s->reads == s->fail_read_at) {
            errno = EIO;
            return -1;
        }
        if (s->pos >= s->data.size()) return 0;
        size_t n = static_cast<size_t>(s->data.size() - s->pos);
        if (n > size) n = size;
        std::memcpy(buf, s->data.data() + s->pos, n);
        s->pos += n;
        s->served += n;
        return static_cast<ssize_t>(n);
    }
    static int do_seek(void *cookie, off64_t *offset, int whence) {
        FaultStream *s = static_cast<FaultStream *>(cookie);
        s->seeks++;
        if (s->fail_seek_at > 0 && s->seeks == s->fail_seek_at) {
            errno = EIO;
            return -1;
        }
        int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(s->pos)
                                                                    : static_cast<int64_t>(s->data.size());
        int64_t target = base + *offset;
        if (target < 0) {
            errno = EINVAL;
            return -1;
        }
        s->pos = static_cast<uint64_t>(target);
        *offset = target;
        return 0;
    }
};

// The step of a run that a fault hits.
enum class Fault { Alloc, Seek, Read };

// Arms the k-th fault of one kind from now on, and tells afterwards whether
// the call reached it.
struct Injector {
    Fault kind;
    FaultStream &stream;
    long base = 0;

    void arm(long k) {
        switch (kind) {
        case Fault::Alloc: bb_test_fail_alloc_at(k); break;
        case Fault::Seek:
            base = stream.seeks;
            stream.fail_seek_at = base + k;
            break;
        case Fault::Read:
            base = stream.reads;
            stream.fail_read_at = base + k;
            break;
        }
    }
    // Whether the k-th fault was reached (and so injected); disarms.
    bool fired(long k) {
        long done = 0;
        switch (kind) {
        case Fault::Alloc: done = bb_test_alloc_calls(); break;
        case Fault::Seek: done = stream.seeks - base; break;
        case Fault::Read: done = stream.reads - base; break;
        }
        bb_test_fail_alloc_at(0);
        stream.fail_seek_at = 0;
        stream.fail_read_at = 0;
        return done >= k;
    }
    bb_error_code code() const { return kind == Fault::Alloc ? BB_E_NOMEM : BB_E_READ; }
};

// How fault_loop steps through the faults of one kind.
struct FaultLoopOptions {
    long max_k = 5000; // the last fault tried; a loop that gets there never ran clean
    // Read faults fail single bytes (see FaultStream).  With a stride above
    // 1, every read among the first read_head and the last read_tail of a
    // clean run is failed, and every read_stride-th one between.
    long read_head = 0;
    long read_tail = 0;
    long read_stride = 1;
};

// For each kind of fault and k = 1, 2, ...: a fresh map of bytes, the k-th
// fault of the kind armed, op run.  Every run that meets its fault returns
// that fault's code and succeeds when tried again on the same map; the first
// run that meets none succeeds and ends the kind; nothing leaks.
inline void fault_loop(const Bytes &bytes, const std::function<bb_error_code(bb_map_record *)> &op,
                       const FaultLoopOptions &options = {}) {
    bb_test_fail_alloc_at(0);
    const long start_blocks = bb_test_live_blocks();
    for (Fault kind : {Fault::Alloc, Fault::Seek, Fault::Read}) {
        // A clean run: how many reads it takes, to place the sampled faults.
        long clean_reads = 0;
        if (options.read_stride > 1) {
            FaultStream s(bytes);
            bb_map_record *map = nullptr;
            ASSERT_EQ(bb_create_map(s.fp, &map), BB_OK);
            const long before = s.reads;
            EXPECT_EQ(op(map), BB_OK);
            clean_reads = s.reads - before;
            EXPECT_EQ(bb_destroy_map(map), BB_OK);
        }
        int injected = 0;
        bool finished = false;
        for (long k = 1; k <= options.max_k && !finished;) {
            FaultStream s(bytes);
            bb_map_record *map = nullptr;
            ASSERT_EQ(bb_create_map(s.fp, &map), BB_OK);
            Injector inject{kind, s};
            inject.arm(k);
            const bb_error_code err = op(map);
            if (!inject.fired(k)) {
                EXPECT_EQ(err, BB_OK) << "run " << k << " needed no fault";
                finished = true;
            } else {
                injected++;
                EXPECT_EQ(err, inject.code()) << "fault " << k;
                EXPECT_EQ(op(map), BB_OK) << "retry after fault " << k;
            }
            EXPECT_EQ(bb_destroy_map(map), BB_OK);
            if (kind == Fault::Read && k > options.read_head && k < clean_reads - options.read_tail)
                k += options.read_stride;
            else
                k++;
        }
        EXPECT_TRUE(finished);
        EXPECT_GT(injected, 0);
        EXPECT_EQ(bb_test_live_blocks(), start_blocks);
    }
}

// A read stream over a file of `size` bytes that holds the given pieces at
// their offsets and zeros everywhere else.  Only the pieces are kept, so it
// reaches offsets past 4 GiB on every host: no file, no sparse-file support
// and no memory for the gaps.  Counts the bytes its reads hand out.
struct SparseStream {
    uint64_t size;
    std::vector<std::pair<uint64_t, Bytes>> pieces;
    uint64_t pos = 0;
    uint64_t served = 0;
    FILE *fp = nullptr;

    SparseStream(uint64_t file_size, std::vector<std::pair<uint64_t, Bytes>> parts)
        : size(file_size), pieces(std::move(parts)) {
        cookie_io_functions_t io;
        io.read = &SparseStream::do_read;
        io.write = nullptr;
        io.seek = &SparseStream::do_seek;
        io.close = nullptr;
        fp = fopencookie(this, "rb", io);
        if (!fp) std::abort();
    }
    ~SparseStream() {
        if (fp) fclose(fp);
    }
    SparseStream(const SparseStream &) = delete;
    SparseStream &operator=(const SparseStream &) = delete;

private:
    static ssize_t do_read(void *cookie, char *buf, size_t want) {
        SparseStream *s = static_cast<SparseStream *>(cookie);
        if (s->pos >= s->size) return 0;
        const uint64_t n = std::min<uint64_t>(want, s->size - s->pos);
        std::memset(buf, 0, static_cast<size_t>(n));
        for (const auto &piece : s->pieces) {
            const uint64_t from = std::max(piece.first, s->pos);
            const uint64_t to = std::min<uint64_t>(piece.first + piece.second.size(), s->pos + n);
            if (from < to)
                std::memcpy(buf + (from - s->pos), piece.second.data() + (from - piece.first),
                            static_cast<size_t>(to - from));
        }
        s->pos += n;
        s->served += n;
        return static_cast<ssize_t>(n);
    }
    static int do_seek(void *cookie, off64_t *offset, int whence) {
        SparseStream *s = static_cast<SparseStream *>(cookie);
        const int64_t base = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? static_cast<int64_t>(s->pos)
                                                  : static_cast<int64_t>(s->size);
        const int64_t target = base + *offset;
        if (target < 0) {
            errno = EINVAL;
            return -1;
        }
        s->pos = static_cast<uint64_t>(target);
        *offset = target;
        return 0;
    }
};

// Writes a sparse file of the given size with the given pieces written at
// their offsets.  Returns false (and removes the file) when the file system
// cannot hold it without spending real space.
inline bool make_sparse(const std::string &path, uint64_t size,
                        const std::vector<std::pair<uint64_t, Bytes>> &pieces) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (const auto &piece : pieces) {
        if (!ok) break;
        ok = pwrite(fd, piece.second.data(), piece.second.size(),
                    static_cast<off_t>(piece.first)) == static_cast<ssize_t>(piece.second.size());
    }
    struct stat st;
    ok = ok && fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == size &&
         static_cast<uint64_t>(st.st_blocks) * 512 < (16u << 20);
    close(fd);
    if (!ok) unlink(path.c_str());
    return ok;
}

// What a run of the tool gave.
struct ToolRun {
    std::string out;
    std::string err;
    int status = -1; // exit status, or -1 when it did not exit normally
};

inline std::string slurp_fd(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

// Limits put on one run of the tool.
struct RunLimits {
    // Seconds after which a run still going is killed (it then reports
    // status -1); 0: no limit.  For runs that must not hang.
    unsigned seconds = 0;
    // The largest file the run may write (RLIMIT_FSIZE), with SIGXFSZ
    // ignored, so that a write past it fails with "File too large" and
    // keeps the bytes below it; negative: no limit.
    long long file_size = -1;
    // The largest address space the run may take (RLIMIT_AS), so that
    // allocations past it fail; negative: no limit.
    long long address_space = -1;
    // With file_size: leave SIGXFSZ as the shell would (ending the run)
    // instead of ignoring it, for a program that must ignore it itself.
    bool sigxfsz_default = false;
};

// Runs program with args (argv[0] is argv0) in folder cwd (the current one
// when empty), under limits, with input on its standard input (an empty
// one when input is empty).
inline ToolRun run_program(const std::string &program, const std::vector<std::string> &args,
                           const std::string &cwd, const std::string &argv0,
                           const RunLimits &limits, const std::string &input = "") {
    ToolRun run;
    std::string inname = std::filesystem::temp_directory_path().string() + "/bbin-XXXXXX";
    std::vector<char> ib(inname.begin(), inname.end());
    ib.push_back('\0');
    int infd = mkstemp(ib.data());
    if (infd < 0 || write(infd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        std::abort();
    unlink(ib.data());
    lseek(infd, 0, SEEK_SET);
    std::string outname = std::filesystem::temp_directory_path().string() + "/bbout-XXXXXX";
    std::string errname = std::filesystem::temp_directory_path().string() + "/bberr-XXXXXX";
    std::vector<char> ob(outname.begin(), outname.end()), eb(errname.begin(), errname.end());
    ob.push_back('\0');
    eb.push_back('\0');
    int outfd = mkstemp(ob.data());
    int errfd = mkstemp(eb.data());
    if (outfd < 0 || errfd < 0) std::abort();
    unlink(ob.data());
    unlink(eb.data());

    pid_t pid = fork();
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        dup2(infd, 0);
        dup2(outfd, 1);
        dup2(errfd, 2);
        if (limits.file_size >= 0) {
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(limits.file_size);
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(127);
            // An ignored signal stays ignored across exec.
            signal(SIGXFSZ, limits.sigxfsz_default ? SIG_DFL : SIG_IGN);
        }
        if (limits.address_space >= 0) {
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(limits.address_space);
            if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(127);
        }
        if (limits.seconds > 0) alarm(limits.seconds); // a pending alarm survives exec
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(argv0.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    lseek(outfd, 0, SEEK_SET);
    lseek(errfd, 0, SEEK_SET);
    run.out = slurp_fd(outfd);
    run.err = slurp_fd(errfd);
    close(infd);
    close(outfd);
    close(errfd);
    return run;
}

// Runs the built blorbinfo with args (argv[0] is argv0, the tool's path by
// default) in folder cwd (the current one when empty), under limits.
inline ToolRun run_tool(const std::vector<std::string> &args, const std::string &cwd = "",
                        const std::string &argv0 = BLORBINFO_PATH, const RunLimits &limits = {}) {
    return run_program(BLORBINFO_PATH, args, cwd, argv0, limits);
}

// A run of the tool printed exactly out, exited with status and wrote
// nothing to standard error.
inline void expect_run(const ToolRun &run, int status, const std::string &out) {
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(run.err, "");
}

// The outcome of one bb_check_collection: its code and report (freed when
// the object goes).
struct Checked {
    bb_error_code err = BB_E_BUILD;
    bb_check_report *report = nullptr;
    Checked() = default;
    Checked(const Checked &) = delete;
    Checked &operator=(const Checked &) = delete;
    ~Checked() { bb_free_check_report(report); }
    // "R9 error", one string per finding.
    std::multiset<std::string> rules() const {
        std::multiset<std::string> out;
        for (int32_t i = 0; report && i < report->count; i++)
            out.insert(std::string(report->findings[i].rule) + " " +
                       bb_severity_name(report->findings[i].severity));
        return out;
    }
    // Each finding as "R12 error entry 5", in report order, its place one of
    // "file@OFFSET" (no chunk, entry or field), "chunk K", "entry E" or
    // "field PATH line L".  Against the bytes checked, each place must also
    // hold its offset and what it names: a chunk's header position and type,
    // an entry's position in the first "RIdx", its usage, number and chunk,
    // a field's "IFmd" chunk (the first).
    std::vector<std::string> places(const Bytes &bytes) const {
        // The top-level chunks as a plain walk finds them.
        std::vector<std::pair<uint64_t, uint32_t>> chunks;  // start, type
        auto be = [&bytes](uint64_t at) {
            return at + 4 <= bytes.size() ? id(reinterpret_cast<const char *>(&bytes[at])) : 0u;
        };
        for (uint64_t at = 12; at + 8 <= bytes.size();) {
            chunks.push_back({at, be(at)});
            const uint64_t len = be(at + 4);
            at += 8 + len + (len & 1);
        }
        auto first = [&chunks](uint32_t type) -> int {
            for (size_t k = 0; k < chunks.size(); k++)
                if (chunks[k].second == type) return static_cast<int>(k);
            return -1;
        };
        std::vector<std::string> out;
        for (int32_t i = 0; report && i < report->count; i++) {
            const bb_finding &f = report->findings[i];
            std::string s = std::string(f.rule) + " " + bb_severity_name(f.severity) + " ";
            if (f.field) {
                s += std::string("field ") + f.field + " line " + std::to_string(f.line);
                const int k = first(id("IFmd"));
                EXPECT_EQ(f.chunk, k) << s;
                if (k >= 0) {
                    EXPECT_EQ(f.offset, chunks[static_cast<size_t>(k)].first) << s;
                }
                EXPECT_EQ(f.entry, -1) << s;
            } else if (f.entry >= 0) {
                s += "entry " + std::to_string(f.entry);
                const int k = first(id("RIdx"));
                EXPECT_GE(k, 0) << s;
                if (k < 0) continue;
                const uint64_t at = chunks[static_cast<size_t>(k)].first + 12 + 12 * uint64_t(f.entry);
                EXPECT_EQ(f.offset, at) << s;
                EXPECT_EQ(f.has_resource, 1) << s;
                EXPECT_EQ(f.usage, be(at)) << s;
                EXPECT_EQ(static_cast<uint32_t>(f.number), be(at + 4)) << s;
                int named = -1;
                for (size_t c = 0; c < chunks.size(); c++)
                    if (chunks[c].first == be(at + 8)) named = static_cast<int>(c);
                EXPECT_EQ(f.chunk, named) << s;
            } else if (f.chunk >= 0) {
                // A finding inside a chunk (a marker in a story) says how far in.
                s += "chunk " + std::to_string(f.chunk);
                EXPECT_LT(static_cast<size_t>(f.chunk), chunks.size()) << s;
                if (static_cast<size_t>(f.chunk) < chunks.size()) {
                    const uint64_t start = chunks[static_cast<size_t>(f.chunk)].first;
                    EXPECT_GE(f.offset, start) << s;
                    if (f.offset > start) s += "+" + std::to_string(f.offset - start);
                    EXPECT_EQ(f.chunk_type, chunks[static_cast<size_t>(f.chunk)].second) << s;
                }
            } else {
                s += "file@" + std::to_string(f.offset);
            }
            if (f.chunk < 0) {
                EXPECT_EQ(f.chunk_type, 0u) << s;
            }
            out.push_back(s);
        }
        return out;
    }
    // Every finding with all its places, for failure messages.
    std::string dump() const {
        std::string s;
        for (int32_t i = 0; report && i < report->count; i++) {
            const bb_finding &f = report->findings[i];
            s += std::string(bb_severity_name(f.severity)) + " " + f.rule + " @" +
                 std::to_string(f.offset) + " chunk " + std::to_string(f.chunk) + " entry " +
                 std::to_string(f.entry) + " " + (f.field ? f.field : "-") + " line " +
                 std::to_string(f.line) + ": " + f.message + "\n";
        }
        return s;
    }
};

// A collection over a FaultStream whose map must be created and destroyed
// cleanly (both are expected to give BB_OK); the stream counts every seek
// and read the calls under test make.
class Collection {
public:
    explicit Collection(const Bytes &bytes) : stream_(bytes) {
        EXPECT_EQ(bb_create_map(stream_.fp, &map_), BB_OK);
    }
    ~Collection() {
        if (map_) {
            EXPECT_EQ(bb_destroy_map(map_), BB_OK);
        }
    }
    Collection(const Collection &) = delete;
    Collection &operator=(const Collection &) = delete;
    bb_map_record *map() const { return map_; }
    FaultStream &stream() { return stream_; }

private:
    FaultStream stream_;
    bb_map_record *map_ = nullptr;
};

// A map created from bytes over a FaultStream, destroyed before its stream;
// code is what creation returned (map stays NULL when it failed).
struct StreamMap {
    FaultStream stream;
    bb_map_record *map = nullptr;
    bb_error_code code = BB_E_BUILD;

    // lenient: made by bb_create_map_lenient.
    explicit StreamMap(const Bytes &bytes, bool lenient = false) : stream(bytes) {
        code = (lenient ? bb_create_map_lenient : bb_create_map)(stream.fp, &map);
    }
    ~StreamMap() {
        if (map) bb_destroy_map(map);
    }
    StreamMap(const StreamMap &) = delete;
    StreamMap &operator=(const StreamMap &) = delete;
};

// A collection written to a file of its own folder, opened and mapped
// (lenient: as a rewrite maps it, bb_create_map_lenient); map stays NULL
// when creation fails.  Both go when the object goes.
struct MappedFile {
    TempDir dir;
    FILE *file = nullptr;
    bb_map_record *map = nullptr;

    explicit MappedFile(const Bytes &bytes, bool lenient = false) {
        const std::string path = dir.file("c.blb");
        write_file(path, bytes);
        file = std::fopen(path.c_str(), "rb");
        if (file && (lenient ? bb_create_map_lenient : bb_create_map)(file, &map) != BB_OK) map = nullptr;
    }
    ~MappedFile() {
        if (map) bb_destroy_map(map);
        if (file) std::fclose(file);
    }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;
};

// The folder of real collections beside the project, or "" when absent.
inline std::string realdata_dir() {
    std::error_code ec;
    if (std::filesystem::is_directory(BLORB_REALDATA_DIR, ec)) return BLORB_REALDATA_DIR;
    return "";
}

} // namespace bbt

#endif
