// Files the tools write, whole or not at all.
//
// An AtomicFile writes into a new temporary file in the destination's folder
// and only a complete, flushed temporary is renamed over the destination's
// name.  Until then whatever stands under the name is left
// exactly as it was; when anything fails, or the caller changes its mind,
// the temporary is removed again.  A hard link under the name is replaced as
// a name: the file it points to is never opened, let alone written.
//
// Use:
//     blorbtool::AtomicFile out;
//     const char *why = nullptr;
//     if (!out.open("chu_P1", collection, &why)) { report why; }
//     FILE *s = out.stream();            // or write to out.fd()
//     ... write; on a write error or a veto: out.abandon() ...
//     ... the bytes may be read back through out.fd() (pread) ...
//     if (!out.commit(&why)) { report why; }  // the name is then as it was
//
// Durability: a durable file (the default; blorbpack's builds and edits) is
// synced to disk before the rename, and its folder after it, so that after
// a power cut the name holds either the old file or the whole new one.  A
// file that is not durable (the split-out's and the extract's, derived from
// a collection left untouched and made again at will) is only renamed: the
// name holds the old file or the new one for every process, and what a
// power cut leaves is the file system's affair.
//
// The destructor abandons a file that was neither committed nor abandoned,
// and remove_temporaries_on_signals() makes SIGINT, SIGTERM and SIGHUP
// remove every temporary not yet committed before the process ends.
//
// One AtomicFile is used by one thread at a time; several may be open at
// once (up to kMaxPendingFiles, for the signal cleanup's sake).
#ifndef BLORBTOOL_ATOMIC_FILE_H
#define BLORBTOOL_ATOMIC_FILE_H

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace blorbtool {

// Whether a file is synced before and after its rename; see above.
enum class Durability { kDurable, kRenameOnly };

class AtomicFile {
public:
    // How many AtomicFiles may be open at the same time in one process.
    static constexpr int kMaxPendingFiles = 32;

    AtomicFile() = default;
    ~AtomicFile() { abandon(); }
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    // Looks at what stands under path and, when it may be replaced, creates
    // the temporary beside it (a hidden name made of the destination's name
    // and random letters, opened O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, for
    // reading and writing).  Returns true when the temporary is open.
    // Otherwise returns false with nothing created, everything left as it
    // was, and *why set to the text for a failure line:
    //   "is a symbolic link"            a link, dangling or not, is never followed
    //   "is the collection being read"  the same file as avoid's (device and
    //                                   inode), when avoid is not null
    //   "not a regular file"            a named pipe, a device or a socket
    //   "Is a directory"                a directory (the system's text)
    //   the system's text               any other failure, for instance a
    //                                   regular file this user may not write
    //                                   ("Permission denied") or a folder
    //                                   where no file can be made
    // Nothing under the name is opened (so nothing can block or be
    // truncated): it is looked at with lstat, and whether this user may
    // write a regular file there is asked of the system (faccessat).  The
    // new file gets the existing file's permission bits, or 0666 less the
    // umask.
    // Calling open on an AtomicFile already open abandons that one first.
    bool open(const char *path, FILE *avoid, const char **why,
              Durability durability = Durability::kDurable);
    // The same for the name base (one component, no slash) in the folder
    // open as dir: every step is relative to it.  dir stays the caller's,
    // and must stay open until this file is committed or abandoned.
    bool open_at(int dir, const char *base, FILE *avoid, const char **why,
                 Durability durability = Durability::kDurable);

    bool is_open() const { return fd_ >= 0; }
    // The temporary's descriptor (read and write), -1 when none is open.
    int fd() const { return fd_; }
    // A binary stdio stream over fd(), made on the first call and owned by
    // this object (never fclose it); null when none is open or fdopen fails.
    FILE *stream();
    // What stood under the name when open looked (lstat), or null when the
    // name was free: a caller may refuse more files than open does (compare
    // st_dev and st_ino) and then abandon.
    const struct stat *replaced() const { return had_file_ ? &old_ : nullptr; }

    // Flushes the stream, syncs the file to disk (durable files only),
    // closes it and renames it over the destination, then syncs the folder
    // (durable files only).  Returns true when the
    // destination now holds the new file.  On any failure (a write error
    // left on the stream, a full disk found by the sync, the rename) the
    // temporary is removed, the name keeps what it had, *why is the system's
    // text and errno is set.  Either way the object is closed afterwards.
    bool commit(const char **why);
    // Removes the temporary, leaving the name as it was; harmless when
    // nothing is open.  errno is kept.
    void abandon();

    // For the tests: observer, when not null, is told each durability
    // step as it is taken: "fsync file", "rename", "fsync folder".
    using StepObserver = void (*)(const char *step, void *context);
    static void observe_steps(StepObserver observer, void *context);

private:
    bool open_in(FILE *avoid, const char **why);
    void close_all();
    int dir_ = -1;       // the destination's folder
    bool owns_dir_ = true;  // false: the caller's (open_at)
    int fd_ = -1;        // the temporary
    FILE *stream_ = nullptr;
    int slot_ = -1;      // its entry among the files the signal cleanup removes
    std::string base_;   // the destination's last component
    std::string temp_;   // the temporary's name in dir_
    bool had_file_ = false;
    Durability durability_ = Durability::kDurable;
    struct stat old_ {};
};

// Makes SIGINT, SIGTERM and SIGHUP remove every temporary of an AtomicFile
// not yet committed or abandoned, then end the process by that same signal
// (so the shell sees the usual status).  A signal that was ignored when this
// is called stays ignored.  Call it once, early in main.
void remove_temporaries_on_signals();

// Removes every temporary of an AtomicFile not yet committed or abandoned,
// at once; for a process about to end without unwinding.  Async-signal-safe.
void remove_pending_temporaries();

// Makes a process that cannot go on for want of memory end as a program
// that ran out of it, never by an abort: when an exception cannot even be
// made (the runtime's reserve for them was never allocated) or a bad_alloc
// finds no handler, the temporaries are removed, say() prints the
// program's own line, and the process exits with status 1.  Any other
// exception without a handler still aborts.  Call it first thing in main.
void end_quietly_without_memory(void (*say)());

} // namespace blorbtool

#endif
