// The split-out's safe open: one open(2) that neither follows a link in the
// last component nor blocks nor truncates, then checks on the descriptor
// itself, so that nothing can be swapped in between a check and the write.

#include "outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The text for an open that failed with err.  The name is looked at again
// only to choose the words; whether to write was decided by the open.
const char *open_failure_text(const char *name, int err) {
    struct stat st {};
    if (lstat(name, &st) == 0) {
        // O_NOFOLLOW on a link gives ELOOP; a pipe without a reader gives
        // ENXIO under O_NONBLOCK, and so does a socket (some systems say
        // EOPNOTSUPP).
        if (S_ISLNK(st.st_mode) && err == ELOOP) return "is a symbolic link";
        if ((S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ||
             S_ISBLK(st.st_mode)) &&
            (err == ENXIO || err == EOPNOTSUPP || err == ENODEV))
            return "not a regular file";
    }
    return std::strerror(err);
}

// Why the opened file must not be written, or null when it may.
const char *refusal(int fd, FILE *collection) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    // A stream with no descriptor behind it is no file of this system, so it
    // cannot be the one just opened.
    const int coll_fd = collection ? fileno(collection) : -1;
    if (coll_fd >= 0) {
        struct stat cst {};
        if (fstat(coll_fd, &cst) != 0) return std::strerror(errno);
        if (cst.st_dev == st.st_dev && cst.st_ino == st.st_ino)
            return "is the collection being read";
    }
    return nullptr;
}

} // namespace

FILE *open_split_file(const char *name, FILE *collection, const char **why) {
    // No O_TRUNC: the file is emptied only once it is known to be ours.
    const int fd = open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        0666);
    if (fd < 0) {
        *why = open_failure_text(name, errno);
        return nullptr;
    }
    const char *refused = refusal(fd, collection);
    if (!refused) {
        // Regular files never block, but the copy must see plain blocking
        // writes all the same.
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ftruncate(fd, 0) != 0)
            refused = std::strerror(errno);
    }
    if (!refused) {
        FILE *out = fdopen(fd, "wb");
        if (out) return out;
        refused = std::strerror(errno);
    }
    close(fd);
    *why = refused;
    return nullptr;
}
