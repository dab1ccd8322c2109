// The tools' whole-or-nothing output files (tool/outfile.h): what stands
// under the name before commit, after commit, after a failure, a veto or a
// signal, and that no temporary is ever left behind.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "atomic_file.h"
#include "testutil.h"

namespace {

using bbt::Bytes;
using blorbtool::AtomicFile;

// Writes bytes to out's stream; true when all went.
bool put(AtomicFile &out, const std::string &bytes) {
    FILE *s = out.stream();
    return s && std::fwrite(bytes.data(), 1, bytes.size(), s) == bytes.size();
}

// Runs body in a child process and returns its wait status.
int in_child(const std::function<int()> &body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

} // namespace

TEST(AtomicFile, NameChangesOnlyOnCommit) {
    bbt::TempDir dir;
    const std::string name = dir.file("out");
    bbt::write_file(name, bbt::text("old bytes"));
    ASSERT_EQ(chmod(name.c_str(), 0604), 0);
    {
        AtomicFile out;
        const char *why = nullptr;
        ASSERT_TRUE(out.open(name.c_str(), nullptr, &why)) << why;
        ASSERT_NE(out.replaced(), nullptr);
        EXPECT_TRUE(S_ISREG(out.replaced()->st_mode));
        ASSERT_TRUE(put(out, "new"));
        ASSERT_EQ(std::fflush(out.stream()), 0);
        // Before the commit: the old file is still there, beside one
        // hidden temporary that can be read back through the descriptor.
        EXPECT_EQ(bbt::read_file(name), bbt::text("old bytes"));
        const auto names = bbt::names_in(dir.path());
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0].rfind(".out.", 0), 0u) << names[0];
        char back[4] = {};
        EXPECT_EQ(pread(out.fd(), back, 3, 0), 3);
        EXPECT_EQ(std::string(back), "new");
        ASSERT_TRUE(out.commit(&why)) << why;
        EXPECT_FALSE(out.is_open());
    }
    EXPECT_EQ(bbt::read_file(name), bbt::text("new"));
    EXPECT_EQ(bbt::names_in(dir.path()), std::vector<std::string>{"out"});
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
}

TEST(AtomicFile, NewFileGetsTheUmaskedMode) {
    bbt::TempDir dir;
    const mode_t old_mask = umask(027);
    AtomicFile out;
    const char *why = nullptr;
    const bool opened = out.open(dir.file("fresh").c_str(), nullptr, &why);
    umask(old_mask);
    ASSERT_TRUE(opened) << why;
    EXPECT_EQ(out.replaced(), nullptr);
    ASSERT_TRUE(put(out, "x"));
    ASSERT_TRUE(out.commit(&why)) << why;
    struct stat st {};
    ASSERT_EQ(stat(dir.file("fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(AtomicFile, AbandonAndDestructorLeaveTheNameAsItWas) {
    // A veto (abandon), an object that goes without a commit, and a commit
    // after a write error each leave the old file and no temporary; a name
    // that was free stays free.
    for (const bool existed : {true, false}) {
        for (int way = 0; way < 3; way++) {
            SCOPED_TRACE(std::to_string(existed) + " " + std::to_string(way));
            bbt::TempDir dir;
            const std::string name = dir.file("out");
            if (existed) bbt::write_file(name, bbt::text("kept"));
            const auto before = bbt::names_in(dir.path());
            {
                AtomicFile out;
                const char *why = nullptr;
                ASSERT_TRUE(out.open(name.c_str(), nullptr, &why)) << why;
                ASSERT_TRUE(put(out, "discarded"));
                if (way == 0) out.abandon();
                if (way == 2) {
                    close(out.fd());  // the stream's flush then fails
                    const char *failed = nullptr;
                    EXPECT_FALSE(out.commit(&failed));
                    ASSERT_NE(failed, nullptr);
                    EXPECT_STREQ(failed, std::strerror(EBADF));
                }
            }
            EXPECT_EQ(bbt::names_in(dir.path()), before);
            if (existed) {
                EXPECT_EQ(bbt::read_file(name), bbt::text("kept"));
            }
        }
    }
}

TEST(AtomicFile, FullDiskLeavesTheOldFile) {
    // A file-size limit stands in for a full disk: the write fails with
    // "File too large", the caller abandons, and the old file is whole.
    bbt::TempDir dir;
    const std::string name = dir.file("out");
    bbt::write_file(name, Bytes(5000, 'o'));
    const int status = in_child([&] {
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = 4096;
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
        signal(SIGXFSZ, SIG_IGN);
        AtomicFile out;
        const char *why = nullptr;
        if (!out.open(name.c_str(), nullptr, &why)) return 11;
        std::setvbuf(out.stream(), nullptr, _IONBF, 0);
        if (put(out, std::string(8192, 'n'))) return 12;
        if (errno != EFBIG) return 13;
        out.abandon();
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(bbt::read_file(name), Bytes(5000, 'o'));
    EXPECT_EQ(bbt::names_in(dir.path()), std::vector<std::string>{"out"});
}

TEST(AtomicFile, RefusesWhatMustNotBeReplaced) {
    bbt::TempDir dir, other;
    bbt::write_file(other.file("target"), bbt::text("target"));
    ASSERT_EQ(symlink(other.file("target").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    bbt::write_file(dir.file("read"), bbt::text("being read"));
    FILE *reading = std::fopen(dir.file("read").c_str(), "rb");
    ASSERT_NE(reading, nullptr);
    const struct {
        std::string path;
        const char *why;
    } cases[] = {
        {dir.file("link"), "is a symbolic link"},
        {dir.file("pipe"), "not a regular file"},
        {dir.file("folder"), "Is a directory"},
        {dir.file("read"), "is the collection being read"},
        {dir.file("missing/out"), "No such file or directory"},
        {dir.file("folder/"), "Is a directory"},
    };
    const auto before = bbt::names_in(dir.path());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        AtomicFile out;
        const char *why = nullptr;
        EXPECT_FALSE(out.open(c.path.c_str(), reading, &why));
        ASSERT_NE(why, nullptr);
        EXPECT_STREQ(why, c.why);
        EXPECT_FALSE(out.is_open());
    }
    std::fclose(reading);
    EXPECT_EQ(bbt::names_in(dir.path()), before);
    EXPECT_TRUE(bbt::names_in(dir.file("folder")).empty());
    EXPECT_EQ(bbt::read_file(other.file("target")), bbt::text("target"));
}

TEST(AtomicFile, FileTheUserMayNotWriteIsRefused) {
    // Run as an unprivileged user where the tests run as root, since root
    // may write any file.
    bbt::TempDir dir;
    const std::string name = dir.file("locked");
    bbt::write_file(name, bbt::text("locked"));
    ASSERT_EQ(chmod(name.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const int status = in_child([&] {
        if (geteuid() == 0) {
            const passwd *nobody = getpwnam("nobody");
            if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) return 20;
        }
        AtomicFile out;
        const char *why = nullptr;
        if (out.open(name.c_str(), nullptr, &why)) return 21;
        if (write(pipefd[1], why, std::strlen(why)) < 0) return 22;
        return 0;
    });
    close(pipefd[1]);
    const std::string why = bbt::slurp_fd(pipefd[0]);
    close(pipefd[0]);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(why, "Permission denied");
    EXPECT_EQ(bbt::read_file(name), bbt::text("locked"));
    EXPECT_EQ(bbt::names_in(dir.path()), std::vector<std::string>{"locked"});
}

TEST(AtomicFile, SignalRemovesTheTemporaries) {
    // Two files open when SIGTERM arrives: both temporaries go, the old file
    // stays, and the process ends by the signal.  An ignored signal stays
    // ignored.
    bbt::TempDir dir;
    bbt::write_file(dir.file("a"), bbt::text("old a"));
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        const int status = in_child([&] {
            // A shell's background job starts with SIGINT ignored.
            signal(sig, SIG_DFL);
            blorbtool::remove_temporaries_on_signals();
            AtomicFile a, b;
            const char *why = nullptr;
            if (!a.open(dir.file("a").c_str(), nullptr, &why)) return 30;
            if (!b.open(dir.file("b").c_str(), nullptr, &why)) return 31;
            if (!put(a, "new a") || std::fflush(a.stream()) != 0) return 32;
            raise(sig);
            return 33;
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(bbt::names_in(dir.path()), std::vector<std::string>{"a"});
        EXPECT_EQ(bbt::read_file(dir.file("a")), bbt::text("old a"));
    }
    const int status = in_child([&] {
        signal(SIGTERM, SIG_IGN);
        blorbtool::remove_temporaries_on_signals();
        AtomicFile a;
        const char *why = nullptr;
        if (!a.open(dir.file("a").c_str(), nullptr, &why)) return 40;
        raise(SIGTERM);
        return 0;  // the destructor removes the temporary
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(bbt::names_in(dir.path()), std::vector<std::string>{"a"});
}
