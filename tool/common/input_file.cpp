// Opening the tools' input files; see input_file.h.

#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace blorbtool {

const char *InputRefusal::text() const {
    switch (kind) {
    case kNotRegular: return "not a regular file";
    case kFolder: return "is a folder";
    // strerror may reuse its buffer, so the text should be used or copied before the next strerror
    // call.
    case kSystem: return std::strerror(err);
    default: return "";
    }
}

bool open_input_file(const char *path, const InputPolicy &policy, InputFile *in,
                     InputRefusal *why) {
    *why = InputRefusal{};
    // Returns false, so that each failing path can fill in *why and leave in one statement; *in
    // stays untouched on all of them.
    auto refuse = [&](InputRefusal::Kind kind, int err) {
        why->kind = kind;
        why->err = err;
        return false;
    };
    struct stat st {};
    // A name that cannot be looked at is left to the open to explain.
    if (policy.look_first && stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return refuse(InputRefusal::kNotRegular, 0);
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return refuse(InputRefusal::kSystem, errno);
    InputRefusal::Kind kind = InputRefusal::kNone;
    int err = 0;
    // The flags are kept so that F_SETFL below drops O_NONBLOCK alone. The fstat asks the
    // descriptor, since the name may lead to another file by now.
    const int flags = fcntl(fd, F_GETFL);
    const bool looked = flags >= 0 && fstat(fd, &st) == 0;
    // When fcntl or fstat failed, st can't be relied on: both type tests are skipped and the last
    // branch takes errno.
    if (looked && S_ISDIR(st.st_mode) && !policy.open_folders) kind = InputRefusal::kFolder;
    else if (looked && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) kind = InputRefusal::kNotRegular;
    else if (!looked || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) kind = InputRefusal::kSystem, err = errno;
    FILE *file = kind == InputRefusal::kNone ? fdopen(fd, "rb") : nullptr;
    if (!file) {
        // errno is saved before close, which may change it.
        if (kind == InputRefusal::kNone) kind = InputRefusal::kSystem, err = errno;
        close(fd);
        return refuse(kind, err);
    }
    in->file = file;
    // A folder let through by the policy gets size 0, whatever st_size says.
    in->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    in->dev = st.st_dev;
    in->ino = st.st_ino;
    return true;
}

} // namespace blorbtool
