// Copying a range of one file into another, as both programs do for the
// resources they write out (blorbinfo's split-out, blorbpack's extract).
#ifndef BLORBTOOL_COPY_RANGE_H
#define BLORBTOOL_COPY_RANGE_H

#include <cstddef>
#include <cstdint>

namespace blorbtool {

struct CopyResult {
    enum Outcome {
        kDone,        // all length bytes copied
        kSourceShort, // the source ended, or a read failed, first
        kWriteFailed, // a write failed: err says why
    } outcome = kDone;
    uint64_t copied = 0;  // bytes written to the destination
    int err = 0;
};

// Copies length bytes of the file open as from, starting at pos, to the
// end of what was written to to so far.  Reads by position (pread), so the
// source's own offset and any stdio stream over it are left alone.  Every
// byte the source holds of the range is written before a short source is
// reported.  Not for use from two threads at once (one buffer).
CopyResult copy_range(int from, uint64_t pos, uint64_t length, int to);

// Writes size bytes of data to fd whole; false with errno set otherwise.
bool write_all(int fd, const void *data, size_t size);

} // namespace blorbtool

#endif
