// Writing large files at the speed of the page cache although they are
// synced: the kernel is asked to start writing each stretch to disk as soon
// as it is written (and to finish the one before), so that the final fsync
// finds little left to do, instead of all of it.
#ifndef BLORBTOOL_DISK_WRITEBACK_H
#define BLORBTOOL_DISK_WRITEBACK_H

#include <cstdint>
#include <cstdio>

namespace blorbpack {

// Tells the kernel that the bytes of fd below written have been written:
// once a stretch of 8 MiB beyond *started is complete, its writeback is
// started, and the stretch before it waited for.  *started begins at 0.
// Only a hint: failures are ignored (the final fsync reports them).
void start_writeback(int fd, uint64_t written, uint64_t *started);

// A stdio stream over fd for reading, writing and seeking (the library's
// writer writes through it, its check reads back through it), which starts
// writeback as above while the file grows.  The descriptor stays the
// caller's: closing the stream leaves it open.  Null when the stream cannot
// be made.
FILE *open_writeback_stream(int fd);

} // namespace blorbpack

#endif
