// blorbpack's inputs: opening the files a blurb names or a collection
// without waiting on a pipe, reading small ones whole, and deciding what
// chunk type the bytes of a resource get from what they hold.
#ifndef BLORBPACK_INPUT_FILES_H
#define BLORBPACK_INPUT_FILES_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "blorbmap.h"
#include "blurb.h"
#include "input_file.h"

namespace blorbpack {

// An input file opened for reading: a regular file (links followed, as a
// design system's absolute names may pass through them), never a folder, a
// pipe or a device, which the open does not wait on.
using Input = blorbtool::InputFile;

// Opens path; false with *why ("No such file or directory", "not a regular
// file", "is a folder") on failure.  The caller closes in->file.
bool open_input(const std::string &path, Input *in, std::string *why);

// A collection opened and mapped.  The map is released before the stream
// it was read from.
struct Collection {
    Input in;
    std::unique_ptr<FILE, int (*)(FILE *)> file{nullptr, std::fclose};
    std::unique_ptr<bb_map_record, bb_error_code (*)(bb_map_record *)> map{nullptr, bb_destroy_map};
};

// Opens path and maps it; on failure says "blorbpack: cannot read PATH:
// WHY" on standard error and returns false.  map_failure_tail follows WHY
// when the file opened but its map could not be made, and a second line
// says what the file is when it is a story file, a record or a zip archive.
// lenient: mapped for a rewrite (an edit, a mend, an extract), which mends
// an index out of file order and a FORM length past the end
// (bb_create_map_lenient).
bool open_collection(const std::string &path, Collection *c, const char *map_failure_tail = "",
                     bool lenient = false);

// The picture, sound and data numbers a collection already holds, which
// an edit's named resources must not take.
TakenNumbers taken_numbers(const bb_map_record &map);

// Says on standard error what file (at path) is when it is a story file, a
// record or a zip archive rather than a collection; nothing otherwise.
void say_what_it_is(const std::string &path, FILE *file);

// Reads the whole of an open stream of at most limit bytes into *out; false
// with *why when it is larger or a read fails.
bool read_all(FILE *file, uint64_t limit, std::string *out, std::string *why);

// What a resource command's bytes become: the chunk type the content gives
// for the command's kind and options (a picture: "PNG " or "JPEG"; a
// sound: "FORM" for AIFF, "OGGV", "MOD " for the four module formats,
// "SONG" with song; a story: "ZCOD" by its version byte or "GLUL" by its
// magic; data: "FORM" for a nested form, "TEXT" with text, else "BINA"),
// or the type the command names.  length bytes of file from offset.
// Returns 0 with *why when the content does not fit the command, and the
// facts read in *facts (may be NULL).
uint32_t chunk_type_for(const Command &command, FILE *file, uint64_t offset, uint32_t length,
                        bb_content_info *facts, std::string *why);

// The text of a type code with its blanks ("Snd ").
std::string type_name(uint32_t type);

} // namespace blorbpack

#endif
