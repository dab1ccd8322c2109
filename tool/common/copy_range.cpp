// Copying a range of a file; see copy_range.h.

#include "copy_range.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace blorbtool {

bool write_all(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

CopyResult copy_range(int from, uint64_t pos, uint64_t length, int to) {
    // 1 MiB: large resources copy at the speed of cat; a static buffer, so
    // that copying needs no allocation that could fail.
    static char buffer[1 << 20];
    CopyResult r;
    uint64_t left = length;
    while (left > 0) {
        const size_t want = left < sizeof buffer ? static_cast<size_t>(left) : sizeof buffer;
        // An offset past what off_t holds is past the end of any file.
        if (pos > static_cast<uint64_t>(INT64_MAX) - want) {
            r.outcome = CopyResult::kSourceShort;
            return r;
        }
        const ssize_t got = pread(from, buffer, want, static_cast<off_t>(pos));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            r.outcome = CopyResult::kSourceShort;
            return r;
        }
        const size_t n = static_cast<size_t>(got);
        if (!write_all(to, buffer, n)) {
            r.outcome = CopyResult::kWriteFailed;
            r.err = errno;
            return r;
        }
        r.copied += n;
        pos += n;
        left -= n;
    }
    return r;
}

} // namespace blorbtool
