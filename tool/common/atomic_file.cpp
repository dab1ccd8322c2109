// Whole-or-nothing output files: a temporary in the destination's folder,
// renamed over the name once it is complete and on disk.  Every step works
// on the folder's descriptor, so the temporary, the look at the old name and
// the rename all happen in the same folder even if a path component is
// swapped meanwhile; the rename replaces names only and follows no link.

#include "atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <random>
#include <typeinfo>

namespace blorbtool {
namespace {

// The temporaries the signal cleanup removes.  A slot is claimed (kClaimed)
// while its name is filled in, then marked kPending; the handler only reads
// pending slots and calls unlinkat, which may be called from a handler.
enum SlotState : int { kFree = 0, kClaimed = 1, kPending = 2 };
struct PendingSlot {
    std::atomic<int> state{kFree};
    int dir = -1;
    char name[NAME_MAX + 1] = {};
};
PendingSlot g_pending[AtomicFile::kMaxPendingFiles];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

// Claims a free slot for a temporary in dir, or returns -1 when all are
// taken.  Its name is set by name_slot before each try to create a file.
int claim_slot(int dir) {
    for (int i = 0; i < AtomicFile::kMaxPendingFiles; i++) {
        int expected = kFree;
        if (!g_pending[i].state.compare_exchange_strong(expected, kClaimed)) continue;
        g_pending[i].dir = dir;
        return i;
    }
    return -1;
}

// Gives slot the name about to be created.  It is pending (removed by the
// handler) already before the file exists, so that no moment is left in
// which a signal would leave the file behind; the random name makes it
// certain that the handler cannot remove anyone else's file.
void name_slot(int slot, const std::string &name) {
    g_pending[slot].state.store(kClaimed);
    std::memcpy(g_pending[slot].name, name.c_str(), name.size() + 1);
    g_pending[slot].state.store(kPending);
}

void release_slot(int slot) {
    if (slot >= 0) g_pending[slot].state.store(kFree);
}

void remove_pending_and_die(int sig) {
    remove_pending_temporaries();
    // The handler was installed with SA_RESETHAND: the signal now ends the
    // process as it would have without us.
    raise(sig);
}

AtomicFile::StepObserver g_observer = nullptr;
void *g_observer_context = nullptr;

void step(const char *what) {
    if (g_observer) g_observer(what, g_observer_context);
}

#ifndef __EMSCRIPTEN__
void (*g_say_out_of_memory)() = nullptr;

[[noreturn]] void end_for_want_of_memory() {
    // No exception at all: the runtime could not allocate the one thrown.
    // Its type is asked without rethrowing it, which would need memory.
    const std::type_info *type = abi::__cxa_current_exception_type();
    if (type && *type != typeid(std::bad_alloc) && *type != typeid(std::bad_array_new_length))
        std::abort();
    remove_pending_temporaries();
    if (g_say_out_of_memory) g_say_out_of_memory();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
}
#endif

// Count letters and digits no other process can guess.
std::string random_letters(size_t count) {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[32];
    if (count > sizeof bytes) count = sizeof bytes;
    if (getrandom(bytes, count, 0) != static_cast<ssize_t>(count)) {
        std::random_device device;
        for (size_t i = 0; i < count; i++) bytes[i] = static_cast<unsigned char>(device());
    }
    std::string s;
    // 62 letters: the small bias of the modulo costs no safety, the name is
    // opened with O_EXCL and only has to be hard to guess.
    for (size_t i = 0; i < count; i++) s += kAlphabet[bytes[i] % 62];
    return s;
}

// The temporary's name for base: hidden, the destination's name (cut so the
// whole fits a name) and random letters.
std::string temporary_name(const std::string &base) {
    const size_t room = NAME_MAX - 1 - 1 - 12 - 4;  // ".", ".", letters, ".tmp"
    return "." + base.substr(0, room) + "." + random_letters(12) + ".tmp";
}

} // namespace

bool AtomicFile::open(const char *path, FILE *avoid, const char **why, Durability durability) {
    abandon();
    durability_ = durability;
    const char *slash = std::strrchr(path, '/');
    const std::string folder =
        !slash ? std::string(".") : slash == path ? std::string("/") : std::string(path, slash);
    base_ = slash ? slash + 1 : path;
    if (base_.empty() || base_ == "." || base_ == "..") {
        *why = std::strerror(EISDIR);
        return false;
    }
    dir_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    owns_dir_ = true;
    if (dir_ < 0) {
        *why = std::strerror(errno);
        return false;
    }
    return open_in(avoid, why);
}

bool AtomicFile::open_at(int dir, const char *base, FILE *avoid, const char **why,
                         Durability durability) {
    abandon();
    durability_ = durability;
    base_ = base;
    if (base_.empty() || base_ == "." || base_ == ".." || base_.find('/') != std::string::npos) {
        *why = std::strerror(EINVAL);
        return false;
    }
    // The caller's descriptor, borrowed: one folder opened once for many
    // files costs no open and close of its own per file.
    dir_ = dir;
    owns_dir_ = false;
    return open_in(avoid, why);
}

// The rest of open, once dir_ and base_ are set.
bool AtomicFile::open_in(FILE *avoid, const char **why) {
    // What stands under the name now.  Only a regular file this user may
    // write, and that is not the file being read, may be replaced.
    const char *refused = nullptr;
    had_file_ = fstatat(dir_, base_.c_str(), &old_, AT_SYMLINK_NOFOLLOW) == 0;
    if (!had_file_) {
        if (errno != ENOENT) refused = std::strerror(errno);
    } else if (S_ISLNK(old_.st_mode)) {
        refused = "is a symbolic link";
    } else if (S_ISDIR(old_.st_mode)) {
        refused = std::strerror(EISDIR);
    } else if (!S_ISREG(old_.st_mode)) {
        refused = "not a regular file";
    } else if (faccessat(dir_, base_.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        refused = std::strerror(errno);
    }
    const int avoid_fd = avoid ? fileno(avoid) : -1;
    if (!refused && had_file_ && avoid_fd >= 0) {
        // A stream with no descriptor behind it is no file of this system,
        // so it cannot be the one under the name.
        struct stat st {};
        if (fstat(avoid_fd, &st) != 0)
            refused = std::strerror(errno);
        else if (st.st_dev == old_.st_dev && st.st_ino == old_.st_ino)
            refused = "is the collection being read";
    }
    if (refused) {
        close_all();
        *why = refused;
        return false;
    }

    // A fresh name; O_EXCL makes sure it is ours, O_NOFOLLOW that no link
    // planted under it is followed.  A clash with an existing name is tried
    // again with other letters.
    slot_ = claim_slot(dir_);
    if (slot_ < 0) {
        close_all();
        *why = std::strerror(EMFILE);
        return false;
    }
    for (int attempt = 0; attempt < 16 && fd_ < 0; attempt++) {
        temp_ = temporary_name(base_);
        name_slot(slot_, temp_);
        fd_ = openat(dir_, temp_.c_str(),
                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        const int err = errno;
        release_slot(slot_);
        slot_ = -1;
        close_all();
        *why = std::strerror(err);
        return false;
    }
    if (had_file_ && fchmod(fd_, old_.st_mode & 0777) != 0) {
        const int err = errno;
        abandon();
        *why = std::strerror(err);
        return false;
    }
    return true;
}

// cppcheck-suppress unusedFunction ; the tools write through fd(), the tests through this
FILE *AtomicFile::stream() {
    if (!stream_ && fd_ >= 0) stream_ = fdopen(fd_, "w+b");
    return stream_;
}

bool AtomicFile::commit(const char **why) {
    if (fd_ < 0) {
        *why = std::strerror(EBADF);
        return false;
    }
    int err = 0;
    errno = 0;
    if (stream_ && std::fflush(stream_) != 0) err = errno ? errno : EIO;
    // An error the stream met earlier: the caller saw its reason then.
    if (!err && stream_ && std::ferror(stream_)) err = EIO;
    // The sync is where a full disk that delayed its blocks shows; so may the
    // close, on network file systems.
    const bool durable = durability_ == Durability::kDurable;
    if (!err && durable) {
        step("fsync file");
        if (fsync(fd_) != 0) err = errno;
    }
    const int closed = stream_ ? std::fclose(stream_) : ::close(fd_);
    stream_ = nullptr;
    fd_ = -1;
    if (!err && closed != 0) err = errno;
    if (!err) {
        step("rename");
        if (renameat(dir_, temp_.c_str(), dir_, base_.c_str()) != 0) err = errno;
    }
    if (err) {
        abandon();
        *why = std::strerror(err);
        errno = err;
        return false;
    }
    // The name now holds the new file; syncing the folder makes the rename
    // itself last.  A folder that cannot be synced changes nothing of that.
    if (durable) {
        step("fsync folder");
        fsync(dir_);
    }
    release_slot(slot_);
    slot_ = -1;
    close_all();
    return true;
}

void AtomicFile::abandon() {
    const int saved = errno;
    if (stream_) std::fclose(stream_);
    else if (fd_ >= 0) ::close(fd_);
    stream_ = nullptr;
    fd_ = -1;
    if (slot_ >= 0) {
        unlinkat(dir_, temp_.c_str(), 0);
        release_slot(slot_);
        slot_ = -1;
    }
    close_all();
    errno = saved;
}

void AtomicFile::close_all() {
    if (dir_ >= 0 && owns_dir_) ::close(dir_);
    dir_ = -1;
    owns_dir_ = true;
}

// cppcheck-suppress unusedFunction ; a hook for the tests alone
void AtomicFile::observe_steps(StepObserver observer, void *context) {
    g_observer = observer;
    g_observer_context = context;
}

void remove_pending_temporaries() {
    const int saved = errno;
    for (PendingSlot &slot : g_pending)
        if (slot.state.load() == kPending) unlinkat(slot.dir, slot.name, 0);
    errno = saved;
}

void end_quietly_without_memory(void (*say)()) {
#ifdef __EMSCRIPTEN__
    // The wasm runtime has no way to ask what is being thrown, and its
    // memory grows rather than running out under a process limit.
    (void)say;
#else
    g_say_out_of_memory = say;
    std::set_terminate(end_for_want_of_memory);
#endif
}

void remove_temporaries_on_signals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction act {};
        act.sa_handler = remove_pending_and_die;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESETHAND;
        sigaction(sig, &act, nullptr);
    }
}

} // namespace blorbtool
