// blorbinfo's split-out (-s): every resource copied into a file of its own
// in the current folder, named chu_ and the usage's first letter and the
// number.  Each file appears under its name only once its bytes are all
// written (a temporary beside the name, renamed over it); a resource cut
// short by the end of the collection keeps the bytes the collection has.  The report only gathers; this step, handed
// to it through the selection, is the one that writes files.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/types.h>
#include <vector>

#include "atomic_file.h"
#include "copy_range.h"
#include "split_out.h"

namespace blorbinfo {
namespace {

// Records a failure line of the split-out; returns its text for the record.
std::string fail(Report &r, std::string message) {
    r.errors.push_back(Failure{"split", message});
    return message;
}

// The first character of a split-out file name: the usage's first byte when
// it is an ASCII letter or digit, otherwise "_", so that a name can never
// hold a separator, a dot, a zero byte or a byte outside ASCII.
char file_name_char(uint32_t usage) {
    const unsigned char c = static_cast<unsigned char>(usage >> 24);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return static_cast<char>(c);
    return '_';
}

// folder: the current folder, opened once for all files, or -1 when it
// could not be (each file then opens it by name, and says why it cannot).
void write_split_file(Report &r, bb_map_record *map, SplitFile &f, const bb_load_result &loc,
                      const char *name, int folder) {
    const char *why = nullptr;
    blorbtool::AtomicFile file;
    // Derived from a collection left untouched: renamed whole, not synced.
    const blorbtool::Durability rename_only = blorbtool::Durability::kRenameOnly;
    const bool opened = folder >= 0 ? file.open_at(folder, name, map->file, &why, rename_only)
                                    : file.open(name, map->file, &why, rename_only);
    if (!opened) {
        f.failure = fail(r, "Cannot write file " + f.name + ": " + why);
        return;
    }
    f.created = true;
    const blorbtool::CopyResult copy =
        blorbtool::copy_range(fileno(map->file), loc.data.startpos, loc.length, file.fd());
    f.written = copy.copied;
    if (copy.outcome == blorbtool::CopyResult::kWriteFailed) {
        file.abandon();
        f.failure = fail(r, "Cannot write file " + f.name + ": " + std::strerror(copy.err));
        return;
    }
    // A collection that ends (or cannot be read) inside the resource: the
    // file keeps every byte there is of it, and the line says it is short.
    if (!file.commit(&why))
        f.failure = fail(r, "Cannot write file " + f.name + ": " + why);
    else if (copy.outcome == blorbtool::CopyResult::kSourceShort)
        f.failure = fail(r, "Cannot write file " + f.name + ": " + bb_err_to_string(BB_E_READ));
}

} // namespace

void split_out(Report &r, bb_map_record *map) {
    std::vector<SplitFile> files;
    class Folder {
      public:
        Folder() = default;
        Folder(const Folder &) = delete;
        Folder &operator=(const Folder &) = delete;
        ~Folder() {
            if (fd_ >= 0) close(fd_);
        }
        int fd() const { return fd_; }

      private:
        int fd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } folder;
    for (int32_t i = 0; i < map->resource_count; i++) {
        const bb_resource_entry &res = map->resources[i];
        SplitFile f;
        f.usage = res.usage;
        f.number = res.number;
        f.chunk = res.chunk;
        char name[64];
        std::snprintf(name, sizeof name, "chu_%c%d", file_name_char(res.usage), res.number);
        f.name = name;

        bb_load_result loc;
        bb_error_code err = bb_load_chunk_by_number(map, BB_LOAD_FILEPOS, &loc, res.chunk);
        if (err != BB_OK) {
            f.failure = fail(r, "Cannot load chunk: " + std::string(bb_err_to_string(err)));
            files.push_back(f);
            continue;
        }
        f.located = true;
        f.size = loc.length;

        // Into a temporary beside the name, renamed over it once written.
        // A failure to write leaves the name as it was (an exception
        // abandons the file on its way out).
        try {
            write_split_file(r, map, f, loc, name, folder.fd());
        } catch (const std::bad_alloc &) {
            f.failure = fail(r, "Cannot write file " + std::string(name) + ": " + bb_err_to_string(BB_E_NOMEM));
        }
        files.push_back(f);
    }
    r.split = std::move(files);
}


} // namespace blorbinfo
