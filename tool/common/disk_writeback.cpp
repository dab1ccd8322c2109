// Early writeback; see writeback.h.

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "disk_writeback.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace blorbpack {

namespace {

constexpr uint64_t kStretch = uint64_t{8} << 20;

struct Cookie {
    int fd;
    uint64_t pos;
    uint64_t end;      // the furthest byte written
    uint64_t started;  // writeback started below this
};

ssize_t cookie_read(void *c, char *buf, size_t size) {
    auto *k = static_cast<Cookie *>(c);
    const ssize_t n = pread(k->fd, buf, size, static_cast<off_t>(k->pos));
    if (n > 0) k->pos += static_cast<uint64_t>(n);
    return n;
}

// All of it or a failure: stdio takes a short count from a stream of this
// kind as an error, with errno as the write left it.
ssize_t cookie_write(void *c, const char *buf, size_t size) {
    auto *k = static_cast<Cookie *>(c);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(k->fd, buf + done, size - done, static_cast<off_t>(k->pos));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
        k->pos += static_cast<uint64_t>(n);
    }
    if (k->pos > k->end) {
        k->end = k->pos;
        start_writeback(k->fd, k->end, &k->started);
    }
    return static_cast<ssize_t>(size);
}

int cookie_seek(void *c, off64_t *offset, int whence) {
    auto *k = static_cast<Cookie *>(c);
    int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<int64_t>(k->pos);
    else if (whence == SEEK_END) base = static_cast<int64_t>(k->end);
    else if (whence != SEEK_SET) return -1;
    if (*offset < -base) {
        errno = EINVAL;
        return -1;
    }
    k->pos = static_cast<uint64_t>(base + *offset);
    *offset = static_cast<off64_t>(k->pos);
    return 0;
}

int cookie_close(void *c) {
    std::free(c);
    return 0;
}

} // namespace

void start_writeback(int fd, uint64_t written, uint64_t *started) {
#ifdef SYNC_FILE_RANGE_WRITE
    while (written - *started >= kStretch) {
        sync_file_range(fd, static_cast<off_t>(*started), static_cast<off_t>(kStretch),
                        SYNC_FILE_RANGE_WRITE);
        // The stretch before is waited for, so that no more than two are
        // ever in flight and the dirty pages stay few.
        if (*started >= kStretch)
            sync_file_range(fd, static_cast<off_t>(*started - kStretch), static_cast<off_t>(kStretch),
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                SYNC_FILE_RANGE_WAIT_AFTER);
        *started += kStretch;
    }
#else
    (void)fd;
    (void)written;
    (void)started;
#endif
}

FILE *open_writeback_stream(int fd) {
    auto *k = static_cast<Cookie *>(std::malloc(sizeof(Cookie)));
    if (!k) return nullptr;
    const off_t end = lseek(fd, 0, SEEK_END);
    *k = Cookie{fd, 0, end > 0 ? static_cast<uint64_t>(end) : 0, 0};
    cookie_io_functions_t io{cookie_read, cookie_write, cookie_seek, cookie_close};
    FILE *f = fopencookie(k, "w+", io);
    if (!f) std::free(k);
    return f;
}

} // namespace blorbpack
