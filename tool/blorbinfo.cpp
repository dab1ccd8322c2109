// blorbinfo: print reports about a Blorb resource collection.
//
// Everything goes to standard output, messages included.  The exit status is
// 0 for a file processed without a failure line (or a usage text that was
// asked for), 1 when the file cannot be opened or any step printed a
// "Cannot ..." line, and 2 for a usage text caused by a faulty command line.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

#include "blorbmap.h"
#include "outfile.h"

// Turns letter options into a set of report sections and runs them over one Blorb file. main fills
// these flags from the command line, then passes the open file to analyze_file, which builds a
// map, calls a section function for every flag that is set, and destroys the map. The sections
// share that map and read it one after another, so it has to exist before the first and outlive
// the last. They return nothing: a step that fails prints its line and sets the shared failures
// flag, which main turns into the exit status after all the work is done.
static int opt_byusage = 0;
static int opt_resources = 0;
static int opt_split = 0;
static int opt_chunks = 0;
static int opt_release = 0;
static int opt_zheader = 0;
static int opt_resolution = 0;
static int opt_palette = 0;
static int opt_extras = 0;

// Set by every failure line, so that the exit status can tell.
static int failures = 0;

static void print_usage(const char *progname) {
    std::printf("usage: %s [ -urscnzwpxA ] filename\n", progname);
    std::printf("  -u: count resources by usage\n");
    std::printf("  -r: list resources (the default)\n");
    std::printf("  -s: split out resources into separate files\n");
    std::printf("  -c: list chunks\n");
    std::printf("  -n: show release number\n");
    std::printf("  -z: show z-code header info\n");
    std::printf("  -w: show window resolution hints\n");
    std::printf("  -p: show palette hints\n");
    std::printf("  -x: show extras (author, annotation, copyright)\n");
    std::printf("  -A: all of the above (except -s)\n");
}

// ---------------------------------------------------------------------------
// Resource reports.

static void show_byusage(bb_map_record *map) {
    static const uint32_t usages[3] = {BB_ID_Exec, BB_ID_Snd, BB_ID_Pict};
    for (uint32_t usage : usages) {
        int32_t count = 0, lowest = 0, highest = 0;
        bb_error_code err = bb_count_resources(map, usage, &count, &lowest, &highest);
        if (err != BB_OK) {
            std::printf("Cannot count '%s' resources: %s\n", bb_id_to_string(usage),
                        bb_err_to_string(err));
            // The zero case has its own branch below because lowest and highest describe no
            // resource when the count is 0.
            failures = 1;
        } else if (count == 0) {
            std::printf("No '%s' resources\n", bb_id_to_string(usage));
        } else {
            std::printf("%d '%s' resources (numbered from %d to %d)\n", count,
                        bb_id_to_string(usage), lowest, highest);
        }
    }
    std::printf("\n");
}

// Prints label and a ratio of two unsigned terms through %g.  0/0 has no
// value: it prints as "nan", never with the sign the platform may give it.
static void print_ratio(const char *label, uint32_t num, uint32_t den) {
    // With IEEE doubles a nonzero num over 0 gives infinity, which %g prints as "inf", so 0/0 is
    // the one case that needs handling. The terms are converted before dividing, so 3 and 2 print
    // 1.5, not 1.
    if (num == 0 && den == 0)
        std::printf("%snan", label);
    else
        std::printf("%s%g", label, static_cast<double>(num) / static_cast<double>(den));
}

// Prints one line per resource in map order, built from several printf calls: the common part, an
// optional hint in brackets, then the newline. A picture or sound without a hint gets no brackets.
static void show_resources(bb_map_record *map) {
    std::printf("List of resources:\n");
    for (int32_t i = 0; i < map->resource_count; i++) {
        const bb_resource_entry *res = &map->resources[i];
        std::printf("Usage '%s' number %d: chunk %d", bb_id_to_string(res->usage), res->number,
                    res->chunk);
        if (res->usage == BB_ID_Pict) {
            const bb_picture_hint *hint = bb_chunk_picture_hint(map, res->chunk);
            if (hint) {
                print_ratio(" (std = ", hint->std_num, hint->std_den);
                // A minimum or maximum of 0/0 counts as not given and is left out, while one zero
                // term is still printed. With std 1/1, min 1/2 and max 0/0 the line ends in " (std
                // = 1, min = 0.5)".
                if (hint->min_num != 0 || hint->min_den != 0)
                    print_ratio(", min = ", hint->min_num, hint->min_den);
                if (hint->max_num != 0 || hint->max_den != 0)
                    print_ratio(", max = ", hint->max_num, hint->max_den);
                std::printf(")");
            }
        } else if (res->usage == BB_ID_Snd) {
            const unsigned char *hint = bb_chunk_sound_hint(map, res->chunk);
            // Just zero against nonzero matters here: any nonzero byte prints as "1".
            if (hint) std::printf(" (repeats = %s)", *hint == 0 ? "infinite" : "1");
        }
        std::printf("\n");
    }
    std::printf("\n");
}

// The first character of a split-out file name: the usage's first byte when
// it is an ASCII letter or digit, otherwise "_", so that a name can never
// hold a separator, a dot, a zero byte or a byte outside ASCII.
static char file_name_char(uint32_t usage) {
    // The top byte of the 32-bit usage is its first character: 0x50696374 ('Pict') gives 0x50,
    // 'P'. Explicit ranges are used since isalnum would depend on the locale.
    const unsigned char c = static_cast<unsigned char>(usage >> 24);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return static_cast<char>(c);
    return '_';
}

// Copies length bytes from the collection's current position into out.
// Returns 0 on success, 1 when the collection ends or fails first, 2 when
// writing fails (errno tells why).
static int copy_bytes(FILE *in, FILE *out, uint32_t length) {
    // Static, so the 256 KiB stay off the stack; calls share it and must not overlap.
    static unsigned char buffer[256 * 1024];
    uint32_t remaining = length;
    // A length of 600000 takes three rounds of 262144, 262144 and 75712 bytes. A length of 0 reads
    // nothing and succeeds. Since got never exceeds want, and want never exceeds remaining, the
    // subtraction cannot wrap.
    while (remaining > 0) {
        const size_t want = remaining < sizeof buffer ? remaining : sizeof buffer;
        const size_t got = std::fread(buffer, 1, want, in);
        // Bytes that did arrive are written before the short read is reported below, so a
        // truncated collection still leaves its readable part in the output.
        if (got > 0 && std::fwrite(buffer, 1, got, out) != got) return 2;
        remaining -= static_cast<uint32_t>(got);
        if (got < want) return 1;
    }
    return 0;
}

// Writes one file per resource, in map order. Each failure is printed, recorded in failures and
// confined to its own resource; the loop then carries on with the next.
static void split_resources(bb_map_record *map) {
    std::printf("Writing resources to individual files...\n\n");
    for (int32_t i = 0; i < map->resource_count; i++) {
        const bb_resource_entry *res = &map->resources[i];
        char name[64];
        // Picture number 3 becomes "chu_P3". The longest result, with an 11-character negative
        // number, is 16 characters plus the terminating zero, well within 64.
        std::snprintf(name, sizeof name, "chu_%c%d", file_name_char(res->usage), res->number);

        bb_load_result loc;
        // BB_LOAD_FILEPOS yields a position and a length instead of the chunk's bytes, so
        // copy_bytes can stream a large resource through its fixed buffer.
        bb_error_code err = bb_load_chunk_by_number(map, BB_LOAD_FILEPOS, &loc, res->chunk);
        if (err != BB_OK) {
            std::printf("Cannot load chunk: %s\n", bb_err_to_string(err));
            failures = 1;
            continue;
        }
        // copy_bytes reads from wherever the stream stands, so the seek must be repeated for each
        // resource. A failed seek is remembered here and reported further down as a read error.
        const bool positioned =
            fseeko(map->file, static_cast<off_t>(loc.data.startpos), SEEK_SET) == 0;

        const char *why = nullptr;
        FILE *out = open_split_file(name, map->file, &why);
        if (!out) {
            // The text comes from open_split_file through why, which must therefore be set
            // whenever it returns null.
            std::printf("Cannot write file %s: %s\n", name, why);
            failures = 1;
            continue;
        }
        // copy_bytes already writes whole 256 KiB blocks: without a stream
        // buffer each one is a single write instead of a 4 KiB and a 252 KiB
        // piece, which made large resources copy markedly slower than cp.
        std::setvbuf(out, nullptr, _IONBF, 0);
        int outcome = positioned ? copy_bytes(map->file, out, loc.length) : 1;
        // Saved before fclose, which may change errno. The value is used only when outcome is 2.
        int write_errno = errno;
        // Closing can be the first moment a write error shows, so it turns a success or a read
        // failure into a write failure. If copy_bytes already returned 2, its earlier reason is
        // kept.
        if (std::fclose(out) != 0 && outcome != 2) {
            outcome = 2;
            write_errno = errno;
        }
        if (outcome == 1) {
            std::printf("Cannot write file %s: %s\n", name, bb_err_to_string(BB_E_READ));
            failures = 1;
        } else if (outcome == 2) {
            std::printf("Cannot write file %s: %s\n", name, std::strerror(write_errno));
            failures = 1;
        }
    }
}

// ---------------------------------------------------------------------------
// Chunk list.

static void show_chunks(bb_map_record *map) {
    std::printf("List of chunks:\n");
    for (int32_t i = 0; i < map->chunk_count; i++) {
        const bb_chunk_entry *chunk = &map->chunks[i];
        std::printf("Chunk %d: type '%s', starts at %d, length %d.\n", i,
                    bb_id_to_string(chunk->type), static_cast<int32_t>(chunk->start_pos),
                    static_cast<int32_t>(chunk->length));
    }
    std::printf("\n");
}

// ---------------------------------------------------------------------------
// Hint and extras reports.

static void show_release(bb_map_record *map) {
    std::printf("Release number: %d\n\n", static_cast<int>(bb_get_release_num(map)));
}

// A missing header is an ordinary answer, not a failure, so the exit status is unaffected.
static void show_zheader(bb_map_record *map) {
    const bb_zheader_info *head = bb_get_zheader(map);
    if (!head) {
        std::printf("No Z-code header info.\n");
    } else {
        std::printf("Release %d.\nSerial number ", static_cast<int>(head->release));
        // Goes through the array byte by byte, so the serial needs no terminating zero.
        for (unsigned char c : head->serial) std::putchar(c);
        // Printed in hexadecimal without padding: 0x0a3f appears as "a3f".
        std::printf(".\nChecksum %x.\n", static_cast<unsigned>(head->checksum));
    }
    std::printf("\n");
}

static void show_resolution(bb_map_record *map) {
    const bb_resolution_info *win = bb_get_resolution(map);
    if (!win) {
        std::printf("No window size data.\n");
    } else {
        std::printf("Window size: standard %d by %d; min %d by %d; max %d by %d.\n",
                    static_cast<int32_t>(win->std_width), static_cast<int32_t>(win->std_height),
                    static_cast<int32_t>(win->min_width), static_cast<int32_t>(win->min_height),
                    static_cast<int32_t>(win->max_width), static_cast<int32_t>(win->max_height));
    }
    std::printf("\n");
}

// Separates three outcomes: an error, which counts as a failure; success with a null pal, meaning
// the collection has no such data; and data, where is_direct decides whether info holds a depth or
// a colour count.
static void show_palette(bb_map_record *map) {
    bb_palette_info *pal = nullptr;
    bb_error_code err = bb_get_palette(map, &pal);
    if (err != BB_OK) {
        std::printf("Cannot load palette data: %s\n", bb_err_to_string(err));
        failures = 1;
    } else if (!pal) {
        std::printf("No palette/color depth data.\n");
    } else if (pal->is_direct) {
        std::printf("Preferred color depth: %d bits per pixel.\n", pal->info.depth);
    } else {
        std::printf("Preferred color palette (R,G,B):");
        for (int32_t c = 0; c < pal->info.color_count; c++)
            std::printf(" (%d,%d,%d)", pal->colors[c].red, pal->colors[c].green,
                        pal->colors[c].blue);
        std::printf("\n");
    }
    std::printf("\n");
}

static void show_extras(bb_map_record *map) {
    static const struct {
        uint32_t type;
        const char *label;
        const char *missing;
        // Used directly as a printf format, so every entry must contain exactly one %s and no
        // other conversion.
        const char *failed;
    } texts[3] = {
        {BB_ID_Copyright, "Copyright chunk: ", "No copyright chunk.\n",
         "Cannot load copyright chunk: %s\n"},
        {BB_ID_AUTH, "Author chunk: ", "No author chunk.\n", "Cannot load author chunk: %s\n"},
        {BB_ID_ANNO, "Annotation chunk: ", "No annotation chunk.\n",
         "Cannot load annotation chunk: %s\n"},
    };
    for (const auto &text : texts) {
        bb_load_result res;
        // Makes one request per type, with index 0, so at most one chunk of each type is printed.
        bb_error_code err = bb_load_chunk_by_type(map, BB_LOAD_MEMORY, &res, text.type, 0);
        if (err == BB_OK) {
            std::fputs(text.label, stdout);
            // The text is written by length, as chunk data need not end in a zero byte; an empty
            // chunk leaves just the label.
            if (res.length > 0) std::fwrite(res.data.ptr, 1, res.length, stdout);
            std::printf("\n");
        } else if (err == BB_E_NOTFOUND) {
            std::fputs(text.missing, stdout);
        } else {
            std::printf(text.failed, bb_err_to_string(err));
            failures = 1;
        }
    }
    std::printf("\n");
}

// ---------------------------------------------------------------------------
// Driver.

static void analyze_file(FILE *file) {
    bb_map_record *map = nullptr;
    bb_error_code err = bb_create_map(file, &map);
    if (err != BB_OK) {
        std::printf("Cannot create map: %s\n", bb_err_to_string(err));
        failures = 1;
        return;
    }
    if (opt_byusage) show_byusage(map);
    if (opt_resources) show_resources(map);
    if (opt_split) split_resources(map);
    if (opt_chunks) show_chunks(map);
    if (opt_release) show_release(map);
    if (opt_zheader) show_zheader(map);
    if (opt_resolution) show_resolution(map);
    if (opt_palette) show_palette(map);
    if (opt_extras) show_extras(map);

    err = bb_destroy_map(map);
    if (err != BB_OK) {
        std::printf("Cannot destroy map: %s\n", bb_err_to_string(err));
        failures = 1;
    }
}

int main(int argc, char **argv) {
    const char *filename = nullptr;
    int usage_asked = 0;    // -h or -?
    int usage_needed = 0;   // unknown letter or a second file name
    int section_seen = 0;

    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (arg[0] != '-') {
            if (!filename)
                filename = arg;
            else
                usage_needed = 1;
            continue;
        }
        // Letters may be grouped, as in "-uc". A lone "-" has no letters and changes nothing.
        // Parsing continues after an unknown letter, so every bad one is named before the usage
        // text.
        for (const char *p = arg + 1; *p; p++) {
            switch (*p) {
            case 'u': opt_byusage = 1; section_seen = 1; break;
            case 'r': opt_resources = 1; section_seen = 1; break;
            case 's': opt_split = 1; section_seen = 1; break;
            case 'c': opt_chunks = 1; section_seen = 1; break;
            case 'n': opt_release = 1; section_seen = 1; break;
            case 'z': opt_zheader = 1; section_seen = 1; break;
            case 'w': opt_resolution = 1; section_seen = 1; break;
            case 'p': opt_palette = 1; section_seen = 1; break;
            case 'x': opt_extras = 1; section_seen = 1; break;
            case 'A':
                // Leaves opt_split alone, because that section creates files; "-As" asks for both.
                opt_byusage = opt_resources = opt_chunks = opt_release = 1;
                opt_zheader = opt_resolution = opt_palette = opt_extras = 1;
                section_seen = 1;
                break;
            case 'h':
            case '?': usage_asked = 1; break;
            default:
                std::printf("unknown option: -%c\n", *p);
                usage_needed = 1;
                break;
            }
        }
    }
    if (!section_seen) opt_resources = 1;

    // Asking for help prevents processing even when a file is named. "-h" alone exits with 0,
    // "-hq" with 2 because of the unknown letter, and a missing file name without "-h" also with
    // 2.
    if (!filename || usage_asked || usage_needed) {
        print_usage(argv[0] ? argv[0] : "blorbinfo");
        return (usage_asked && !usage_needed) ? 0 : 2;
    }

    // Binary mode keeps bytes and offsets exact where text mode would translate line endings.
    FILE *file = std::fopen(filename, "rb");
    if (!file) {
        std::printf("Unable to open file.\n");
        return 1;
    }
    std::printf("Reading \"%s\"...\n\n", filename);
    analyze_file(file);
    std::fclose(file);
    return failures ? 1 : 0;
}
