// blorbinfo's split-out (-s): every resource copied into a file of its own
// in the current folder, named chu_ and the usage's first letter and the
// number.  Each file is written whole or not at all (a temporary beside
// the name, renamed over it).  The report only gathers; this step, handed
// to it through the selection, is the one that writes files.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/types.h>
#include <vector>

#include "atomic_file.h"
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

// Copies length bytes from the collection's current position into out and
// counts them in *copied.  Returns 0 on success, 1 when the collection ends
// or fails first, 2 when writing fails (errno tells why).
int copy_bytes(FILE *in, FILE *out, uint32_t length, uint64_t *copied) {
    static unsigned char buffer[256 * 1024];
    uint32_t remaining = length;
    while (remaining > 0) {
        const size_t want = remaining < sizeof buffer ? remaining : sizeof buffer;
        const size_t got = std::fread(buffer, 1, want, in);
        if (got > 0 && std::fwrite(buffer, 1, got, out) != got) return 2;
        *copied += got;
        remaining -= static_cast<uint32_t>(got);
        if (got < want) return 1;
    }
    return 0;
}

void write_split_file(Report &r, bb_map_record *map, SplitFile &f, const bb_load_result &loc, const char *name) {
    const bool positioned =
        fseeko(map->file, static_cast<off_t>(loc.data.startpos), SEEK_SET) == 0;
    const char *why = nullptr;
    blorbtool::AtomicFile file;
    FILE *out = file.open(name, map->file, &why) ? file.stream() : nullptr;
    if (!out) {
        if (file.is_open()) why = std::strerror(errno);  // fdopen failed
        file.abandon();
        f.failure = fail(r, "Cannot write file " + f.name + ": " + why);
        return;
    }
    f.created = true;
    // copy_bytes already writes whole 256 KiB blocks: without a stream
    // buffer each one is a single write instead of a 4 KiB and a 252 KiB
    // piece, which made large resources copy markedly slower than cp.
    std::setvbuf(out, nullptr, _IONBF, 0);
    const int outcome = positioned ? copy_bytes(map->file, out, loc.length, &f.written) : 1;
    const int write_errno = errno;
    if (outcome == 1) {
        file.abandon();
        f.failure = fail(r, "Cannot write file " + f.name + ": " +
                                      bb_err_to_string(BB_E_READ));
    } else if (outcome == 2) {
        file.abandon();
        f.failure =
            fail(r, "Cannot write file " + f.name + ": " + std::strerror(write_errno));
    } else if (!file.commit(&why)) {
        f.failure = fail(r, "Cannot write file " + f.name + ": " + why);
    }
}


} // namespace

void split_out(Report &r, bb_map_record *map) {
    std::vector<SplitFile> files;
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

        // Written whole or not at all: into a temporary beside the name,
        // renamed over it once complete.  Any failure leaves the name as it
        // was (an exception abandons the file on its way out).
        try {
            write_split_file(r, map, f, loc, name);
        } catch (const std::bad_alloc &) {
            f.failure = fail(r, "Cannot write file " + std::string(name) + ": " + bb_err_to_string(BB_E_NOMEM));
        }
        files.push_back(f);
    }
    r.split = std::move(files);
}


} // namespace blorbinfo
