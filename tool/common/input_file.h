// Opening a file the tools read, without waiting: a named pipe with no
// writer, or a device, must never hang a run, and only a regular file (or,
// where a program asks for it, a folder, which then fails as its reads do)
// is taken.  Symbolic links are followed: a name given on the command line
// or in a blurb may pass through them.
#ifndef BLORBTOOL_INPUT_FILE_H
#define BLORBTOOL_INPUT_FILE_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

namespace blorbtool {

struct InputFile {
    FILE *file = nullptr;  // the caller closes it
    uint64_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Why a file was not opened.
struct InputRefusal {
    enum Kind { kNone, kSystem, kNotRegular, kFolder } kind = kNone;
    int err = 0;  // with kSystem: the system's errno
    // "not a regular file", "is a folder" or the system's text.
    const char *text() const;
};

// Where the two programs differ.  blorbinfo opens a folder (whose reads
// then fail, with the map's failure line) and looks at a name before
// opening it (a device is then never opened at all, a socket is "not a
// regular file"); blorbpack refuses a folder and lets the open speak for a
// socket ("No such device or address").
struct InputPolicy {
    bool open_folders = false;
    bool look_first = false;
};

// Opens path for reading (binary, close-on-exec, never as a controlling
// terminal).  The open does not block, whatever took the name meanwhile,
// and the descriptor is made blocking again once fstat shows a regular
// file (or a folder the policy takes).  Returns false with *why filled in
// otherwise.
bool open_input_file(const char *path, const InputPolicy &policy, InputFile *in,
                     InputRefusal *why);

} // namespace blorbtool

#endif
