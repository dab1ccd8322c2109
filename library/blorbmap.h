/*
 * blorbmap: read the resource map of a Blorb collection.
 *
 * A Blorb collection is an IFF file: an outer "FORM" of type "IFRS" holding
 * chunks (the story file, pictures, sounds, hint chunks and a resource index
 * "RIdx").  This library is handed an open, seekable stream, checks the
 * container, builds a table of its chunks and a sorted resource index,
 * decodes the hint chunks and loads chunk data on request.  It opens and
 * closes no file and prints nothing: every operation that can fail returns a
 * bb_error_code.
 *
 * Ownership, in one paragraph: the caller owns the stream and closes it after
 * bb_destroy_map.  The library owns the map and everything reached from it
 * (chunk table, cached chunk data, resource arrays, hint records, palette).
 * Every pointer the library hands out is borrowed: valid until bb_destroy_map,
 * or for a cached chunk copy until bb_unload_chunk on that chunk.  Callers
 * read map fields but never write or free anything reached from the map.
 * They may seek in and read from map->file; the library seeks before every
 * read of its own.
 *
 * Results are written only on success; an output that may be absent (NULL)
 * is skipped, and an output that may be left empty is set to NULL first.
 *
 * The declarations are plain C99, so C programs can link the library:
 * `pkg-config --cflags --libs blorbmap`, or find_package(blorbmap) and the
 * target blorbmap::blorbmap (the shared library libblorbmap.so.1;
 * blorbmap::blorbmap_static is the archive).  Only the functions marked
 * BB_API are exported from the shared library.
 *
 * None of the operations below validates the map it is given except
 * bb_destroy_map: pass a live map from bb_create_map.  Pointer arguments
 * are required unless a comment says they may be NULL.
 *
 * Parameters that take one of the enums below are declared int32_t (C++
 * callers pass them so, and the type cannot change within 1.x); each
 * comment names the enum the value comes from.
 *
 * The contract: within a major version, operations, fields and values are
 * only added, never changed or removed, and a program built against an
 * older 1.x header runs with a newer 1.x library (SONAME libblorbmap.so.1).
 */
#ifndef BLORBMAP_H
#define BLORBMAP_H

#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32) || defined(__CYGWIN__)
#define BB_API
#elif defined(__GNUC__)
#define BB_API __attribute__((visibility("default")))
#else
#define BB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header (added in 1.3).  A program compiled against it
 * sees these; bb_version() tells the library it runs with, which may be a
 * later release of the same major version. */
#define BB_VERSION_MAJOR 1
#define BB_VERSION_MINOR 3
#define BB_VERSION_PATCH 0
#define BB_VERSION_STRING "1.3.0"

/* bb_version: the version of the library running, "MAJOR.MINOR.PATCH"
 * (BB_VERSION_STRING as the library was built).  Never NULL, never fails;
 * the text is static.  Added in 1.3. */
BB_API const char *bb_version(void);

/* A type code: four ASCII characters, the first in the most significant
 * byte, compared as one 32-bit value (so case and blanks count). */
#define BB_ID(a, b, c, d)                                                   \
    (((uint32_t)(unsigned char)(a) << 24) | ((uint32_t)(unsigned char)(b) << 16) | \
     ((uint32_t)(unsigned char)(c) << 8) | (uint32_t)(unsigned char)(d))

#define BB_ID_FORM 0x464F524DU /* "FORM" container and nested forms */
#define BB_ID_IFRS 0x49465253U /* "IFRS" form type of a collection */
#define BB_ID_RIdx 0x52496478U /* "RIdx" resource index */
#define BB_ID_IFhd 0x49466864U /* "IFhd" story header */
#define BB_ID_RelN 0x52656C4EU /* "RelN" release number */
#define BB_ID_Reso 0x5265736FU /* "Reso" window sizes and picture scaling */
#define BB_ID_Loop 0x4C6F6F70U /* "Loop" sound repeats */
#define BB_ID_Plte 0x506C7465U /* "Plte" palette */
#define BB_ID_Pict 0x50696374U /* "Pict" usage: picture */
#define BB_ID_Snd  0x536E6420U /* "Snd " usage: sound */
#define BB_ID_Exec 0x45786563U /* "Exec" usage: executable story */
#define BB_ID_Copyright 0x28632920U /* "(c) " copyright text */
#define BB_ID_AUTH 0x41555448U /* "AUTH" author text */
#define BB_ID_ANNO 0x414E4E4FU /* "ANNO" annotation text */
#define BB_ID_Data 0x44617461U /* "Data" usage: data for the story */
#define BB_ID_Fspc 0x46737063U /* "Fspc" frontispiece: the cover picture's number */
#define BB_ID_RDes 0x52446573U /* "RDes" text descriptions of resources */
#define BB_ID_IFmd 0x49466D64U /* "IFmd" the story's metadata record (XML) */
#define BB_ID_SNam 0x534E616DU /* "SNam" story name, UTF-16 (superseded by "IFmd") */
#define BB_ID_APal 0x4150616CU /* "APal" adaptive palette */
#define BB_ID_ZCOD 0x5A434F44U /* "ZCOD" Z-code story */
#define BB_ID_GLUL 0x474C554CU /* "GLUL" Glulx story */
#define BB_ID_PNG  0x504E4720U /* "PNG " picture */
#define BB_ID_JPEG 0x4A504547U /* "JPEG" picture */
#define BB_ID_Rect 0x52656374U /* "Rect" placeholder picture: a size only */
#define BB_ID_OGGV 0x4F474756U /* "OGGV" Ogg Vorbis sound */
#define BB_ID_MOD  0x4D4F4420U /* "MOD " tracker module sound */
#define BB_ID_SONG 0x534F4E47U /* "SONG" module without samples of its own */
#define BB_ID_AIFF 0x41494646U /* "AIFF" form type of a sampled sound */
#define BB_ID_TEXT 0x54455854U /* "TEXT" text data */
#define BB_ID_BINA 0x42494E41U /* "BINA" binary data */

/* Result codes.  bb_err_to_string gives the message of each. */
typedef enum bb_error_code {
    BB_OK = 0,          /* "ok" */
    BB_E_BUILD = 1,     /* "library compiled wrong": the self-test failed */
    BB_E_NOMEM = 2,     /* "cannot allocate memory" */
    BB_E_READ = 3,      /* "cannot read from file": a seek failed or a read came up short */
    BB_E_BADMAP = 4,    /* "map structure is bad": not a live map */
    BB_E_FORMAT = 5,    /* "bad format in Blorb file" */
    BB_E_NOTFOUND = 6,  /* "data not found": no such chunk, resource or index */
    BB_E_TOOLARGE = 7,  /* "chunk too large to read": longer than BB_READ_LIMIT (added in 1.2) */
    BB_E_WRITE = 8      /* "cannot write to file": a write or flush failed (added in 1.2) */
} bb_error_code;

/* How a chunk is loaded; passed to the loaders as a plain int32_t (their
 * method parameter). */
typedef enum bb_load_mode {
    BB_LOAD_NONE = 0,    /* locate only; data left untouched */
    BB_LOAD_MEMORY = 1,  /* data.ptr: in-memory copy, cached in the chunk entry, owned by the map */
    BB_LOAD_FILEPOS = 2  /* data.startpos: file offset of the chunk's data */
} bb_load_mode;

/* One chunk of the container, in file order. */
typedef struct bb_chunk_entry {
    uint32_t type;       /* chunk type code */
    uint32_t length;     /* data bytes; for a nested "FORM" the stored length + 8 */
    uint32_t start_pos;  /* file offset of the 8-byte chunk header */
    uint32_t data_pos;   /* start_pos + 8; for a nested "FORM" start_pos itself */
    void *loaded;        /* in-memory copy of the data, or NULL */
    int32_t hint_index;  /* slot in picture_hints or sound_hints, or -1 */
    /* Which hint table set hint_index: 0 for none, otherwise the serial of
     * that table, matching map->picture_hints_serial or
     * map->sound_hints_serial while that table is the current one. */
    uint32_t hint_table;
} bb_chunk_entry;

/* One entry of the resource index, in the order of the "RIdx" chunk. */
typedef struct bb_resource_entry {
    uint32_t usage;  /* usage type code: "Pict", "Snd ", "Exec" or any other */
    int32_t number;  /* resource number, compared as a signed value */
    int32_t chunk;   /* index into chunks of the chunk holding the resource */
} bb_resource_entry;

/* Decoded "IFhd" chunk. */
typedef struct bb_zheader_info {
    uint16_t release;
    unsigned char serial[6]; /* six bytes, not terminated */
    uint16_t checksum;
} bb_zheader_info;

/* Decoded window sizes of the "Reso" chunk, in pixels. */
typedef struct bb_resolution_info {
    uint32_t std_width, std_height;
    uint32_t min_width, min_height;
    uint32_t max_width, max_height;
} bb_resolution_info;

/* Scaling ratios of one picture, each numerator over denominator, exactly
 * as stored (not reduced; a zero denominator is kept). */
typedef struct bb_picture_hint {
    uint32_t std_num, std_den;
    uint32_t min_num, min_den;
    uint32_t max_num, max_den;
} bb_picture_hint;

typedef struct bb_color {
    unsigned char red, green, blue;
} bb_color;

/* Decoded "Plte" chunk. */
typedef struct bb_palette_info {
    int32_t is_direct; /* 1: a colour depth is given; 0: a colour table */
    union {
        int32_t depth;       /* bits per pixel (16 or 32) when is_direct is 1 */
        int32_t color_count; /* number of colours (1 to 256) when is_direct is 0 */
    } info;
    bb_color *colors;  /* color_count colours when is_direct is 0, else NULL */
} bb_palette_info;

/* What a load hands back.  Which member of data is set depends on the mode. */
typedef struct bb_load_result {
    int32_t chunk;        /* index of the chunk that was loaded */
    union {
        void *ptr;         /* BB_LOAD_MEMORY: the cached copy, owned by the map */
        uint32_t startpos; /* BB_LOAD_FILEPOS: the chunk's data_pos */
    } data;               /* BB_LOAD_NONE: left as it was */
    uint32_t length;      /* the chunk's length */
} bb_load_result;

/* The map of one collection.  The fields up to picture_hints keep this
 * order and meaning for good; fields after them were added later.
 * Whose fields are whose: a caller may read the fields marked [read] (and
 * never writes any field, nor frees what one points to); the fields marked
 * [library] are the library's own bookkeeping, whose values may mean
 * something else in a later release: a caller neither reads nor relies on
 * them.  In the chunk entries, type, length, start_pos, data_pos and loaded
 * are a caller's to read; hint_index and hint_table are the library's (a
 * chunk's hints come from bb_chunk_picture_hint and bb_chunk_sound_hint). */
typedef struct bb_map_record {
    uint32_t check_tag;      /* [library] 0xB7012BED while the map is live */
    FILE *file;              /* [read] the caller's stream */
    int32_t chunk_count;     /* [read] */
    bb_chunk_entry *chunks;  /* [read] chunk table in file order; never NULL in a live map */
    int32_t resource_count;  /* [read] */
    bb_resource_entry *resources;          /* [read] index in "RIdx" order, or NULL */
    bb_resource_entry **sorted_resources;  /* [read] the same, sorted by usage then number, or NULL */
    bb_zheader_info *story_header;         /* [read] or NULL (bb_get_zheader gives it too) */
    uint32_t release_number;               /* [read] a 16-bit value; 0 without "RelN" */
    bb_resolution_info *window_hints;      /* [read] or NULL (bb_get_resolution gives it too) */
    int32_t palette_chunk;                 /* [read] index of the "Plte" chunk, or -1 */
    bb_palette_info *palette;              /* [read] built by the first bb_get_palette, or NULL */
    unsigned char *sound_hints;            /* [read] repeat count (mod 256) per "Loop" entry, or NULL */
    bb_picture_hint *picture_hints;        /* [read] ratios per "Reso" entry, or NULL */
    /* Added fields: the sizes of the two hint tables ([read]) and the serial
     * of the table each field holds (0 while it holds none), so that a
     * chunk's hint_index is only ever read through the table that set it
     * ([library]). */
    int32_t picture_hint_count;            /* [read] entries of picture_hints */
    int32_t sound_hint_count;              /* [read] entries of sound_hints */
    uint32_t picture_hints_serial;         /* [library] */
    uint32_t sound_hints_serial;           /* [library] */
    uint32_t last_hint_serial;             /* [library] */
    /* Added in 1.1: what the library reads on first use (content facts,
     * cover, descriptions, metadata, IFID) and keeps.  [library]: callers
     * never read, write or free it. */
    struct bb_map_cache *cache;
} bb_map_record;

#define BB_MAP_TAG 0xB7012BEDU

/* bb_err_to_string: the constant message of a result code (code: a
 * bb_error_code; "ok" for BB_OK, the texts beside bb_error_code), "unknown
 * error" for any other value
 * (negative ones included).  Never NULL, never fails; the text is
 * static and is never freed or changed. */
BB_API const char *bb_err_to_string(int32_t code);

/* bb_id_to_string: the four characters of a type code, most significant
 * first, as a terminated text; bytes are copied as they are (a blank stays
 * a blank, as in "Snd "), and a zero byte in the code ends the text early.
 * Never NULL, never fails.  Returns a static buffer of the library that
 * every call overwrites: use one result per print call (two in one printf
 * both show the later code), copy a text that must survive, and never free
 * it.  Not reentrant. */
BB_API const char *bb_id_to_string(uint32_t id);

/* bb_create_map: build the map of the collection in file.
 * file: open, seekable, binary stream, read from offset 0; kept in
 * map->file for all later reads, never closed by the library.  *newmap is
 * set to NULL first and receives the map only on BB_OK.  The first call in
 * a process runs the library's self-test.  After the header the stream's
 * size is measured once, by a seek to its end; every later load holds the
 * chunks to it (a stream that reports a size under 12 bytes, as a device
 * may, is taken as of unknown size and its loads are simply tried).
 * Returns BB_OK; BB_E_BUILD (self-test failed); BB_E_READ (a seek failed, the
 * file is shorter than its 12-byte header, a chunk header cannot be read, a
 * read fails among the chunk headers, which are fetched in blocks of up to
 * 64 KiB together with the small chunks' data between them, or an index or
 * hint chunk cannot be read whole); BB_E_FORMAT (not a "FORM" of
 * type "IFRS", a chunk running past the container, a chunk whose header or
 * data would start at 4 GiB or beyond, a second or malformed "RIdx", an
 * "IFhd" of 12 bytes or less, a "RelN" of other than 2 bytes, a "Reso"
 * under 24 bytes, or a "Reso" or "Loop" entry whose resource's chunk
 * already has a hint); BB_E_NOMEM.
 * On failure *newmap stays NULL and nothing stays allocated.  On success
 * the index and hints are decoded and no chunk is held in memory.  Either
 * way the stream stands wherever the last read left it; the scan clears the
 * stream's error and end-of-file flags before each block it reads.  The caller owns
 * the map until it gives it back with bb_destroy_map, and closes the stream
 * after that (or at once when creation failed). */
BB_API bb_error_code bb_create_map(FILE *file, bb_map_record **newmap);

/* bb_create_map_lenient (added in 1.3): the map of a collection about to be
 * written anew (mended, edited or taken apart), which also reads two faults
 * bb_create_map refuses, and no others:
 *  - index entries in any order, not only in file order (each must still
 *    name the start of a chunk); resources keeps the index's order and
 *    sorted_resources is sorted as always;
 *  - a FORM length that runs past the end of the stream while the chunks
 *    are whole up to that end: the scan stops at the stream's end (a pad
 *    byte missing there is passed over).  A chunk whose header or data the
 *    end cuts short is refused with the code bb_create_map gives it.
 * Everything else (arguments, codes, the hints, ownership, what it reads)
 * is as for bb_create_map, and a collection bb_create_map reads gives the
 * same map.  A reader that must say what breaks the format (a check, a
 * listing) uses bb_create_map; bb_writer_create_from_map and bb_mend_create
 * mend both faults. */
BB_API bb_error_code bb_create_map_lenient(FILE *file, bb_map_record **newmap);

/* bb_destroy_map: release the map and everything it owns: chunk table,
 * cached chunk copies, resource arrays, hint records and palette.  The
 * stream is neither closed nor moved.  Returns BB_OK, or BB_E_BADMAP (and
 * touches nothing) when map is NULL, has no chunk table or its check_tag is
 * not BB_MAP_TAG.  After BB_OK the record and every pointer the library
 * handed out from it are gone: never use or destroy the map again. */
BB_API bb_error_code bb_destroy_map(bb_map_record *map);

/* bb_load_chunk_by_number: reach chunk chunknum (0 to chunk_count - 1).
 * method is a bb_load_mode.  On BB_OK res->chunk and res->length (the
 * chunk's length) are set, and res->data by mode: BB_LOAD_MEMORY sets
 * data.ptr to the chunk's copy of exactly length bytes, no terminator (read
 * on first use, then cached: no I/O until bb_unload_chunk; a zero-length
 * chunk still gets a non-NULL pointer); BB_LOAD_FILEPOS sets data.startpos
 * to the data's file offset (data_pos); BB_LOAD_NONE and any other value
 * leave data as it was.  A nested "FORM" chunk's data is the whole form,
 * header included.  Only a memory load of an uncached chunk allocates,
 * seeks and reads, and it leaves the stream just past what it read.
 * Returns BB_OK; BB_E_NOTFOUND (index out of range); BB_E_NOMEM or BB_E_READ
 * (memory mode; BB_E_READ before anything is allocated when the chunk runs
 * past the end of the stream as measured by bb_create_map, so a length near
 * 4 GiB in a short file is a read error in 32-bit memory too).  On failure
 * *res is untouched and nothing is cached.
 * data.ptr belongs to the map: never free it; it is valid until
 * bb_unload_chunk on this chunk or bb_destroy_map. */
BB_API bb_error_code bb_load_chunk_by_number(bb_map_record *map, int32_t method,
                                             bb_load_result *res, int32_t chunknum);

/* bb_load_chunk_by_type: as bb_load_chunk_by_number (method: a
 * bb_load_mode) for the count-th chunk (from 0, in file order) whose type equals chunktype exactly (all 32 bits:
 * case and blanks count).  Returns BB_E_NOTFOUND (res untouched, no I/O)
 * when there are not that many, or for a negative count; otherwise the code
 * of the load, so a chunk that exists but cannot be read gives BB_E_READ or
 * BB_E_NOMEM, never BB_E_NOTFOUND.  Ownership as for
 * bb_load_chunk_by_number. */
BB_API bb_error_code bb_load_chunk_by_type(bb_map_record *map, int32_t method,
                                           bb_load_result *res, uint32_t chunktype,
                                           int32_t count);

/* bb_unload_chunk: release the cached copy of a chunk, if it has one.  Any
 * pointer from an earlier memory load of it is invalid afterwards; the next
 * memory load reads the file again.  Returns BB_OK (also when nothing was
 * cached) or BB_E_NOTFOUND (index out of range; nothing changed). */
BB_API bb_error_code bb_unload_chunk(bb_map_record *map, int32_t chunknum);

/* bb_load_resource: find the resource (usage, resnum) by binary search and
 * load its chunk as bb_load_chunk_by_number does with method (a
 * bb_load_mode); on BB_OK
 * res->chunk is the chunk that holds the resource.  Returns BB_E_NOTFOUND
 * (res and file untouched) when the index has no such entry, otherwise the
 * code of the load (BB_OK, BB_E_NOMEM, BB_E_READ), with *res untouched on
 * failure.  With several entries of the same usage and number, one of them
 * is used.  Ownership as for bb_load_chunk_by_number. */
BB_API bb_error_code bb_load_resource(bb_map_record *map, int32_t method,
                                      bb_load_result *res, uint32_t usage,
                                      int32_t resnum);

/* bb_count_resources: count the resources of one usage and give their lowest
 * and highest numbers (signed; all 0 when there are none).  Entries that
 * share a usage and number are each counted.  Each output may be NULL and is
 * then skipped.  Always returns BB_OK; allocates nothing, reads no file. */
BB_API bb_error_code bb_count_resources(bb_map_record *map, uint32_t usage,
                                        int32_t *num, int32_t *min, int32_t *max);

/* bb_get_release_num: the "RelN" release number (of the last such chunk), 0
 * when there is none; a stored 0 looks the same.  Never fails, no I/O. */
BB_API uint16_t bb_get_release_num(bb_map_record *map);

/* bb_get_zheader: the decoded "IFhd" chunk (the last one), or NULL when
 * there is none.  Never fails, no I/O.  Borrowed from the map until
 * bb_destroy_map: never free or change it. */
BB_API bb_zheader_info *bb_get_zheader(bb_map_record *map);

/* bb_get_resolution: the window sizes of the last "Reso" chunk, or NULL when
 * there is none.  Never fails, no I/O.  Borrowed from the map until
 * bb_destroy_map: never free or change it. */
BB_API bb_resolution_info *bb_get_resolution(bb_map_record *map);

/* bb_get_palette: decode the last "Plte" chunk on first use and keep it in
 * map->palette.  *res (when res is not NULL) is set to NULL first; on BB_OK
 * it receives the palette, or NULL when the collection has none.  With res
 * NULL the palette is still decoded and checked.  Later calls hand out the
 * same record without I/O.  Returns BB_OK; BB_E_FORMAT (a 1-byte chunk
 * whose depth is not 16 or 32, or a colour table of 0 or more than 256
 * colours); BB_E_NOMEM; BB_E_READ.  A failure leaves *res NULL and
 * map->palette NULL and keeps nothing but the chunk's cached copy (once
 * read); the next call tries again.  The record and its colors belong to
 * the map until bb_destroy_map: never free or change them. */
BB_API bb_error_code bb_get_palette(bb_map_record *map, bb_palette_info **res);

/* bb_load_resource_pict: bb_load_resource for ("Pict", resnum) (method: a
 * bb_load_mode), with res
 * filled and owned as there; *hint (when hint is not NULL) is set to NULL
 * first and, on BB_OK, to the scaling hint of the picture's chunk from the
 * current picture table (bb_chunk_picture_hint), NULL when it has none.
 * Returns the code of bb_load_resource; on failure *hint stays NULL.  The
 * hint is borrowed from the map until bb_destroy_map. */
BB_API bb_error_code bb_load_resource_pict(bb_map_record *map, int32_t method,
                                           bb_load_result *res, int32_t resnum,
                                           bb_picture_hint **hint);

/* bb_load_resource_snd: bb_load_resource for ("Snd ", resnum) (method: a
 * bb_load_mode), with res
 * filled and owned as there; *hint (when hint is not NULL) is set to NULL
 * first and, on BB_OK, to the sound chunk's repeat byte from the current
 * sound table (the low byte of the stored count; 0: forever), NULL when it
 * has none.  Returns the code of bb_load_resource; on failure *hint stays
 * NULL.  The byte is borrowed from the map until bb_destroy_map. */
BB_API bb_error_code bb_load_resource_snd(bb_map_record *map, int32_t method,
                                          bb_load_result *res, int32_t resnum,
                                          unsigned char **hint);

/* bb_chunk_picture_hint: the scaling hint of chunk chunknum, or NULL when it
 * has none, the index is out of range, or its hint_index was set by a sound
 * table or by a picture table that a later "Reso" chunk replaced.  Never
 * reads outside the table.  Never fails, no I/O; the record is borrowed from
 * the map until bb_destroy_map. */
BB_API bb_picture_hint *bb_chunk_picture_hint(bb_map_record *map, int32_t chunknum);

/* bb_chunk_sound_hint: the repeat byte of chunk chunknum (0: forever) under
 * the same rules, for the current sound table; NULL when it has none.
 * Borrowed from the map until bb_destroy_map. */
BB_API unsigned char *bb_chunk_sound_hint(bb_map_record *map, int32_t chunknum);


/* ------------------------------------------------------------------------
 * What a collection is (added in 1.1).  Everything below is read on first
 * use and cached in the map; bb_create_map reads none of it.  A malformed
 * chunk only makes the call that reads it fail.  Every record and text
 * handed out is borrowed from the map until bb_destroy_map: never free or
 * change it.  Texts are UTF-8 and terminated by a zero byte.
 * ------------------------------------------------------------------------ */

/* What the bytes of a chunk are: bb_content_info.format. */
typedef enum bb_content_format {
    BB_CONTENT_UNKNOWN = 0,    /* nothing recognised */
    BB_CONTENT_PNG = 1,
    BB_CONTENT_JPEG = 2,
    BB_CONTENT_RECT = 3,       /* "Rect" placeholder: a size and no image */
    BB_CONTENT_GIF = 4,
    BB_CONTENT_AIFF = 5,       /* nested form "AIFF" (or "AIFC": see form_type) */
    BB_CONTENT_OGG_VORBIS = 6,
    BB_CONTENT_MOD = 7,        /* ProTracker-style module, 31 or 15 samples */
    BB_CONTENT_S3M = 8,        /* Scream Tracker 3 module */
    BB_CONTENT_XM = 9,         /* FastTracker 2 module */
    BB_CONTENT_IT = 10,        /* Impulse Tracker module */
    BB_CONTENT_SONG = 11,      /* "SONG" module whose samples are other sounds */
    BB_CONTENT_WAV = 12,
    BB_CONTENT_MIDI = 13,
    BB_CONTENT_MP3 = 14,
    BB_CONTENT_ZCODE = 15,
    BB_CONTENT_GLULX = 16,
    BB_CONTENT_TEXT = 17,      /* "TEXT" data */
    BB_CONTENT_BINARY = 18,    /* "BINA" data */
    BB_CONTENT_FORM = 19,      /* any other nested form: see form_type */
    BB_CONTENT_STORY = 20      /* another story format, known by its chunk type only */
} bb_content_format;

/* bb_content_info.signature: does the content start as its chunk type says? */
#define BB_SIGNATURE_NONE (-1)  /* the chunk type promises no signature */
#define BB_SIGNATURE_MISMATCH 0 /* it promises one and the bytes lack it */
#define BB_SIGNATURE_MATCH 1    /* it promises one and the bytes carry it */

/* bb_content_info.facts: which of the optional fields are set. */
#define BB_FACT_SIZE 0x01u      /* width, height */
#define BB_FACT_CHANNELS 0x02u  /* channels */
#define BB_FACT_RATE 0x04u      /* sample_rate */
#define BB_FACT_FRAMES 0x08u    /* frames */
#define BB_FACT_BITS 0x10u      /* sample_bits */
#define BB_FACT_VERSION 0x20u   /* story_version */
#define BB_FACT_RELEASE 0x40u   /* story_release */
#define BB_FACT_SERIAL 0x80u    /* story_serial */
#define BB_FACT_CHECKSUM 0x100u /* story_checksum */
#define BB_FACT_LENGTH 0x200u   /* story_length */

/* What one chunk holds, read from its first bytes (and, where a format puts
 * what is needed at the end, as Ogg does with its length, its last bytes).
 * Facts by format, each where the header gives it: PNG, JPEG, GIF, Rect:
 * size.  AIFF: channels, frames, bits and rate.  Ogg Vorbis: channels, rate
 * and frames (the last page's granule position).  WAV: channels, rate, bits
 * and frames.  MOD, XM, SONG: channels.  Z-code: version, release, serial,
 * checksum and length.  Glulx: version, checksum and length (EXTSTART),
 * with release and serial where an "Info" block follows the header.
 * Fields whose fact bit is clear are 0. */
typedef struct bb_content_info {
    int32_t format;          /* a bb_content_format */
    uint32_t form_type;      /* a nested "FORM": its form type; otherwise 0 */
    int32_t signature;       /* BB_SIGNATURE_NONE, _MISMATCH or _MATCH */
    uint32_t facts;          /* BB_FACT_ bits: which fields below are set */
    uint32_t width, height;  /* pictures, in pixels */
    uint32_t channels;       /* sounds */
    uint32_t sample_rate;    /* sounds: samples per second, rounded down */
    uint64_t frames;         /* sounds: length in sample frames */
    uint32_t sample_bits;    /* sounds: bits per sample */
    uint32_t story_version;  /* Z-code: 1 to 8; Glulx: the 32-bit version word */
    uint32_t story_release;
    unsigned char story_serial[6]; /* six bytes, not terminated */
    uint32_t story_checksum;
    uint32_t story_length;   /* the story's length as its header gives it, in bytes */
} bb_content_info;

/* bb_get_content_info: what chunk chunknum holds.  *info is set to NULL
 * first and, on BB_OK, to the record (read on first use, then cached).
 * Returns BB_OK (also for unknown content or a missing signature, which the
 * record tells); BB_E_NOTFOUND (index out of range); BB_E_FORMAT (the
 * content carries a signature but the header that must follow it is cut
 * short or broken); BB_E_READ; BB_E_NOMEM.  A failure is not cached.
 * Reads at most the chunk's first 4 KiB, a few segment or chunk headers
 * past them (the JPEG marker walk, the AIFF and WAV chunk walks) and, for
 * Ogg, its last 8 KiB; never the whole of a large chunk.  The first bytes
 * of a chunk of up to 32 KiB come with the next 64 KiB of the file, kept by
 * the map for the chunks that follow, so that a run of small chunks costs
 * one read per 64 KiB rather than one per chunk.
 * format is what the bytes are; where they match nothing, what the chunk
 * type says ("TEXT", "BINA", another story type; a "MOD " chunk laid out as
 * a 15-sample module), else BB_CONTENT_UNKNOWN.  "Rect", "SONG" and nested
 * forms are taken by their type.  Z-code, having no signature but its
 * version byte, and an MP3 frame sync are recognised only in chunks of
 * their own type.  signature is NONE for the types that promise no
 * signature, a nested form included (form_type tells its kind); "PNG ",
 * "JPEG", "GIF ", "OGGV", "MOD " (any of its four module formats), "WAV ",
 * "MIDI", "MP3 ", "ZCOD" and "GLUL" promise their format's. */
BB_API bb_error_code bb_get_content_info(bb_map_record *map, int32_t chunknum,
                                         const bb_content_info **info);

/* bb_read_content_info: the same answers as bb_get_content_info, copied
 * into the caller's *info instead of kept by the map: for a caller that
 * reads every chunk once (a listing of a million resources), the map then
 * holds no record per chunk.  A record bb_get_content_info already kept is
 * copied; nothing read here is kept.  *info is zeroed first and filled on
 * BB_OK.  Returns the codes of bb_get_content_info.  Added in 1.3. */
BB_API bb_error_code bb_read_content_info(bb_map_record *map, int32_t chunknum,
                                          bb_content_info *info);

/* bb_content_format_name (format: a bb_content_format): a short constant
 * name of that format ("PNG", "JPEG", "Ogg Vorbis", "Z-code", ...),
 * "unknown" for any other value.  Never NULL, never fails. */
BB_API const char *bb_content_format_name(int32_t format);

/* bb_get_cover: the picture number of the first "Fspc" chunk.  Returns
 * BB_OK; BB_E_NOTFOUND (no "Fspc"); BB_E_FORMAT (not 4 bytes long);
 * BB_E_READ; BB_E_NOMEM.  *picture is written only on BB_OK. */
BB_API bb_error_code bb_get_cover(bb_map_record *map, int32_t *picture);

/* One entry of an "RDes" chunk. */
typedef struct bb_description {
    uint32_t usage;
    int32_t number;
    uint32_t length;   /* bytes of text, the terminating zero not counted */
    const char *text;  /* UTF-8 as stored, followed by a zero byte */
} bb_description;

/* bb_get_descriptions: every entry of every "RDes" chunk, in file order.
 * *list is set to NULL and *count to 0 first.  Returns BB_OK (a collection
 * without "RDes" gives count 0, list NULL); BB_E_FORMAT (an "RDes" under 4
 * bytes or whose entries do not fill it exactly); BB_E_TOOLARGE (the "RDes"
 * chunks together longer than BB_READ_LIMIT); BB_E_READ; BB_E_NOMEM.
 * Each chunk is read whole, into a block released again at once; a failure
 * keeps nothing, so the next call reads again. */
BB_API bb_error_code bb_get_descriptions(bb_map_record *map, const bb_description **list,
                                         int32_t *count);

/* bb_get_description: the first description of (usage, number).  *desc is
 * set to NULL first.  Returns BB_OK; BB_E_NOTFOUND (none); otherwise the
 * code of bb_get_descriptions. */
BB_API bb_error_code bb_get_description(bb_map_record *map, uint32_t usage, int32_t number,
                                        const bb_description **desc);

/* bb_get_story_name: the first "SNam" chunk, decoded from UTF-16 big-endian
 * to UTF-8: an odd last byte is ignored, a byte-order mark at the start
 * dropped, an unpaired surrogate becomes U+FFFD and a U+0000 ends the name
 * (an empty chunk gives "").  *name is set to NULL first.  Returns BB_OK;
 * BB_E_NOTFOUND; BB_E_TOOLARGE (longer than BB_READ_LIMIT); BB_E_READ;
 * BB_E_NOMEM. */
BB_API bb_error_code bb_get_story_name(bb_map_record *map, const char **name);

/* One element of the metadata record, in document order.  Elements are
 * known by their local names in the iFiction namespace
 * ("http://babel.ifarchive.org/protocol/iFiction/") or in none; an element
 * of any other namespace is no field, nor is anything inside it.  A <br/>
 * is a paragraph break in the text of a <description>, a space in any other
 * field's, never a field of its own. */
typedef struct bb_metadata_field {
    int32_t story;     /* which <story> (0 for the first) */
    const char *path;  /* element names below <story>, joined by "/":
                        * "identification/ifid", "bibliographic/title";
                        * never empty */
    const char *text;  /* the content with entities decoded, runs of
                        * whitespace (blank, tab, CR, LF) as one space, none
                        * leading or trailing; a description's paragraphs
                        * split at <br/> joined by "\n", empty ones
                        * dropped; NULL for an
                        * element that holds elements other than <br/> */
    const char *raw;   /* the content exactly as written between the tags
                        * ("" for an empty element); never NULL */
    uint32_t line;     /* line of the start tag in the XML, from 1 */
} bb_metadata_field;

/* The first "IFmd" chunk's record.  Fields of the first <story>, each the
 * text of the first element of its path (identification/format,
 * bibliographic/title, ..., bibliographic/firstpublished,
 * bibliographic/seriesnumber, cover/format, ...); a field the record lacks,
 * or whose first element holds elements, is NULL (a list: count 0 and
 * NULL); the entries of a list are never NULL. */
typedef struct bb_metadata {
    const char *version;      /* the version attribute of <ifindex>, or NULL */
    int32_t story_count;      /* the <story> elements in <ifindex>: 1 or more */
    int32_t ifid_count;
    const char **ifids;       /* the text of every <ifid> of identification,
                               * not upper-cased */
    const char *format;
    const char *title, *author, *headline, *first_published, *genre, *group;
    const char *series, *series_number, *language, *forgiveness;
    int32_t description_count;
    const char **description; /* its paragraphs, split at <br/>, none empty */
    int32_t has_cover;        /* 1 when the first story has a <cover>, else 0 */
    const char *cover_format, *cover_width, *cover_height, *cover_description;
    int32_t field_count;
    const bb_metadata_field *fields; /* every element of every story */
} bb_metadata;

/* bb_get_metadata: the first "IFmd" chunk, parsed (read whole into the
 * parser's own buffer, then released; the chunk's own cached copy is not
 * made or touched).  The text is read as UTF-8 whatever its XML declaration
 * says; a byte-order mark at its start is allowed, and zero bytes at its end
 * are ignored.  *md is set to NULL first and receives the record on BB_OK
 * (read on first use, then cached; a BB_E_FORMAT or BB_E_TOOLARGE is kept
 * the same way, so later calls and bb_get_ifid give it without reading
 * again; BB_E_READ and BB_E_NOMEM are not kept).  Returns BB_OK;
 * BB_E_NOTFOUND (no "IFmd"); BB_E_TOOLARGE (longer than BB_READ_LIMIT);
 * BB_E_FORMAT (not well-formed XML, a document type declaration, which no
 * record needs and whose entities could grow a small chunk into a huge text,
 * a root that is not <ifindex> or holds no <story>, elements nested more
 * than 64 deep, <ifindex> counted, or the paths and raw contents of the
 * fields together longer than eight times the record and 64 KiB: each
 * element keeps its own path and raw content, which hold those of the
 * elements inside it, so nesting multiplies what a record costs, while real
 * records nest six deep and take two to three times their length);
 * BB_E_READ; BB_E_NOMEM. */
BB_API bb_error_code bb_get_metadata(bb_map_record *map, const bb_metadata **md);

/* Where the story's IFID came from: the source output of bb_get_ifid. */
typedef enum bb_ifid_source {
    BB_IFID_FROM_METADATA = 1,     /* the first <ifid> of a record of version 1.0 or later */
    BB_IFID_FROM_MARKER = 2,       /* a "UUID://...//" marker in the executable */
    BB_IFID_FROM_EXECUTABLE = 3,   /* made from the executable's header (Z-code, Glulx, Hugo) */
    BB_IFID_FROM_STORY_HEADER = 4, /* made from "IFhd" (no executable) */
    /* Added in 1.2: */
    BB_IFID_FROM_DIGEST = 5,       /* made from the MD5 of the whole executable */
    /* Added in 1.3: */
    BB_IFID_FROM_ACCOMPANIED_STORY = 6, /* no executable: the IFID of the story the
                                         * collection accompanies, made from "IFhd"
                                         * (in place of BB_IFID_FROM_STORY_HEADER,
                                         * which is no longer given) */
    BB_IFID_FROM_HIDDEN_UUID = 7,  /* the UUID a Hugo story hides (each byte stored + 20) */
    BB_IFID_FROM_EMBEDDED_RECORD = 8, /* an <ifid> of the record ADRIFT 5 embeds */
    BB_IFID_FROM_GAMEINFO = 9,     /* the IFID key of a TADS story's GameInfo.txt */
    BB_IFID_FROM_HTML = 10         /* an HTML story's ifiction:ifid meta tag or
                                    * tw-storydata ifid attribute */
} bb_ifid_source;

/* bb_get_ifid: the story's IFID, upper-cased, and where it came from, by
 * the first of these rules that gives one:
 * 1. The first <ifid> of the metadata record when its version attribute is
 *    1.0 or later (digits of value 1 or more, optionally "." and digits); a
 *    record that cannot be parsed (BB_E_FORMAT) or is too large to read
 *    (BB_E_TOOLARGE), has another or no version, or has no non-empty first
 *    <ifid> counts as absent.
 * 2. The executable: the chunk of ("Exec", 0), else of the index's first
 *    "Exec" entry, read as bb_identify_story_at reads it with its chunk
 *    type (the best of the IFIDs listed at bb_story_id, so a bare story and
 *    the same story wrapped get the same one).  In short: a "ZCOD" story of
 *    at least its 64-byte header: unless its serial (header bytes 0x12 to
 *    0x17) starts with 8, 9 or 00 to 05, the first "UUID://<IFID>//" marker
 *    lying wholly in its first 64 KiB (the memory a story reaches as bytes),
 *    the IFID being 8 to 63 digits, letters or hyphens; else "ZCODE-"
 *    release "-" serial (each character other than a letter or digit as
 *    "-"), then "-" and the checksum as 4 hex digits when the serial starts
 *    with 0 to 7 or 9 and is not 000000 or 999999.  A "GLUL" story of at
 *    least 36 bytes: the first marker anywhere in it; else "GLULX-" release
 *    "-" serial when its bytes 36 to 39 are "Info" (release at 52, serial at
 *    54), otherwise "GLULX-" and EXTSTART (at 12) as 8 hex digits; then "-"
 *    and the checksum (at 32) in hex without leading zeros ("0" for 0).  A
 *    "HUGO" story of at least 11 bytes: the UUID it hides
 *    (BB_IFID_FROM_HIDDEN_UUID), else "HUGO-" version (byte 0, decimal) "-"
 *    bytes 1 and 2 (2 hex digits each, joined by "-") "-" the serial (bytes 3
 *    to 10, non-alphanumerics as "-").  A "TAD3" or "TAD2" story: its
 *    GameInfo's IFID (BB_IFID_FROM_GAMEINFO), else "TADS3-" or "TADS2-" and
 *    the MD5.  An "ADRI" story of at least 12 bytes: version 5's embedded
 *    record's first <ifid> (BB_IFID_FROM_EMBEDDED_RECORD), else "ADRIFT-",
 *    the version's letters and digits (bytes 8 to 11 under the key: "4.00"
 *    gives "400"), "-" and the MD5.  "ALAN": the first marker anywhere,
 *    else "ALAN-" and the MD5; "ADVS" "ADVSYS-", "LEVE" "LEVEL9-" and the
 *    MD5; "AGT " "AGT-" version and signature from its game header; "MAGS"
 *    "MAGNETIC-1" to "-7" for the known games, else "MAGNETIC-" and the MD5;
 *    "EXEC" its kind ("MZ-", "ELF-", ...) and the MD5; any other type but
 *    "FORM" a marker, else the bare MD5.  The MD5 forms are
 *    BB_IFID_FROM_DIGEST, the made ones BB_IFID_FROM_EXECUTABLE.  The
 *    executable is read in blocks, never held whole.  A nested "FORM", or a
 *    story shorter than these headers, gives none: BB_E_NOTFOUND, without
 *    looking at "IFhd".
 * 3. With no "Exec" entry: the last "IFhd" (the one bb_get_zheader gives),
 *    the header of the story the collection accompanies
 *    (BB_IFID_FROM_ACCOMPANIED_STORY): one of 36 bytes or more that starts
 *    with "Glul" holds a Glulx story's first bytes and gives its "GLULX-"
 *    form; any other the "ZCODE-" form of its release, serial and checksum.
 * Hex digits are upper case, numbers decimal without leading zeros.  *ifid
 * is set to NULL first and, on BB_OK, receives the IFID; *source (source
 * may be NULL) a bb_ifid_source.  The answer, none included, is kept: later
 * calls do no I/O.  Returns BB_OK; BB_E_NOTFOUND (none can be found or
 * made); BB_E_READ and BB_E_NOMEM (also from reading the metadata record;
 * not kept, the next call tries again). */
BB_API bb_error_code bb_get_ifid(bb_map_record *map, const char **ifid, int32_t *source);

/* bb_ifid_source_name (source: a bb_ifid_source): "the metadata", "the
 * executable's UUID marker", "the executable's header", "the story header",
 * "the executable's MD5", "the story this collection accompanies", "the
 * executable's hidden UUID", "the executable's embedded record", "the
 * executable's GameInfo", "the story's HTML markers" for the ten sources in
 * order, "unknown" for any other value.  Never NULL, never fails; the text
 * is static. */
BB_API const char *bb_ifid_source_name(int32_t source);

/* ------------------------------------------------------------------------
 * Checking a collection against the format's rules (added in 1.1).  The
 * check needs no map: it walks the stream on its own and tolerantly, so it
 * also reports on files that bb_create_map refuses, and it names every
 * problem it finds instead of stopping at the first.  It reads the chunk
 * headers, small prefixes of the chunks whose content a rule looks at, the
 * index and hint chunks, the first 64 KiB of each optional chunk and "TEXT"
 * data resource, the whole first "IFmd" (up to 16 MiB) and, when the
 * record gives IFIDs to compare with, the executable's "UUID://" marker (the
 * first 64 KiB of a Z-code story, the first 16 MiB of any other).
 * ------------------------------------------------------------------------ */

/* bb_finding.severity */
#define BB_SEVERITY_ERROR 1   /* the format says must, must not, illegal */
#define BB_SEVERITY_WARNING 2 /* should, should not, at most one; deprecated */
#define BB_SEVERITY_NOTE 3    /* legal, but worth knowing */

/* One problem the check found.  Where it is: chunk (with chunk_type and
 * offset, the chunk's header position) when it concerns one chunk; entry
 * (with usage and number, has_resource 1) when it concerns an index entry or
 * a resource; field (with line) when it concerns a metadata element; none of
 * them (chunk and entry -1, field NULL) when it concerns the whole file.
 * offset is always the file position the finding is about (0 for the whole
 * file), and the findings come sorted by it. */
typedef struct bb_finding {
    int32_t severity;     /* BB_SEVERITY_ERROR, _WARNING or _NOTE */
    const char *rule;     /* the rule's id: "R1" to "R28", "C1" to "C26", "M1" to "M19", "M2b",
                           * "S1" to "S6" (a bare story) */
    int32_t chunk;        /* chunk number in file order (from 0), or -1 */
    uint32_t chunk_type;  /* that chunk's type; 0 when chunk is -1 */
    uint64_t offset;      /* file position the finding is about */
    int32_t entry;        /* index entry (from 0, in "RIdx" order), or -1 */
    int32_t has_resource; /* 1: usage and number name a resource */
    uint32_t usage;
    int32_t number;
    const char *field;    /* metadata element path ("bibliographic/title"), or NULL */
    uint32_t line;        /* XML line of that element (from 1), or 0 */
    const char *message;  /* what is wrong, in English, one line, no final stop */
} bb_finding;

/* What bb_check_collection found.  errors + warnings + notes == count. */
typedef struct bb_check_report {
    int32_t count;
    bb_finding *findings; /* count findings sorted by offset, or NULL when none */
    int32_t errors, warnings, notes;
} bb_check_report;

/* bb_check_collection: check the collection in file against the rules.
 * file: open, seekable, binary stream; read from wherever the check needs
 * (it seeks before every read and leaves the position anywhere), never
 * closed.  file_name: the file's name, used only for the suffix rule (R28);
 * may be NULL, and then that rule is passed over.  *report is set to NULL
 * first and receives the report only on BB_OK.
 * Returns BB_OK whatever the file holds (a file that is no Blorb at all
 * gives findings, not a failure); BB_E_READ when the stream's size cannot be
 * found or a seek or read fails inside it; BB_E_NOMEM.  On failure nothing
 * stays allocated.  The report, its findings and their texts belong to the
 * caller, who gives them back with bb_free_check_report (and never frees
 * any part of it alone); rule texts are constant. */
BB_API bb_error_code bb_check_collection(FILE *file, const char *file_name,
                                         bb_check_report **report);

/* bb_free_check_report: release a report from bb_check_collection with
 * everything it holds.  NULL is passed over.  Always returns BB_OK. */
BB_API bb_error_code bb_free_check_report(bb_check_report *report);

/* bb_finding_shape: the shape of the message of finding index of report
 * (added in 1.3): the template it was made from, with each value filled
 * into it (a number, a name, a quoted text; a run of them together) given
 * as one U+2026 HORIZONTAL ELLIPSIS (its three bytes in UTF-8): findings of
 * one rule with equal shapes say one thing of different places or values,
 * and a reader can take them as one group; the shape is no guess from the
 * message's words.  NULL when report is NULL or index is outside 0 to count - 1;
 * never fails otherwise.  The text belongs to the report. */
BB_API const char *bb_finding_shape(const bb_check_report *report, int32_t index);

/* The family of rules a finding's rule belongs to: what bb_rule_family
 * answers (added in 1.3). */
typedef enum bb_family {
    BB_FAMILY_UNKNOWN = 0,   /* no rule id of the check */
    BB_FAMILY_STRUCTURE = 1, /* the container, the index, the chunks and their content */
    BB_FAMILY_LAYOUT = 2,    /* the optional chunks' layouts and the resource numbers */
    BB_FAMILY_METADATA = 3,  /* the metadata record */
    BB_FAMILY_STORY = 4      /* a bare story file (bb_check_story) */
} bb_family;

/* bb_rule_family: the family of a rule id as bb_finding.rule gives it
 * (rule may be NULL: BB_FAMILY_UNKNOWN, as for any text that is no rule id
 * of the check).  Callers tell the families apart by this, never by the
 * id's spelling, which may change.  Never fails, no I/O.  Added in 1.3. */
BB_API bb_family bb_rule_family(const char *rule);

/* bb_severity_name (severity: a BB_SEVERITY_ value): "error", "warning",
 * "note", or "unknown" for any other value.  Never NULL, never fails; the text is constant. */
BB_API const char *bb_severity_name(int32_t severity);

/* ------------------------------------------------------------------------
 * How much the readers take in (added in 1.2).  The readers that hold a
 * chunk whole to decode it (bb_get_metadata, bb_get_story_name,
 * bb_get_descriptions over all "RDes" chunks together, and
 * bb_get_text_chunk) take in at most BB_READ_LIMIT bytes, the most of a
 * record bb_check_collection reads; a longer chunk fails the call with
 * BB_E_TOOLARGE before anything is allocated or read, and the map and every
 * other call go on working.  No real collection comes near it.  The loaders
 * (bb_load_chunk_by_number and its kin) load whatever is asked for.
 * ------------------------------------------------------------------------ */

#define BB_READ_LIMIT 16777216u /* 16 MiB */

/* bb_get_text_chunk: the first chunk of type chunktype, for the text chunks
 * ("AUTH", "(c) ", "ANNO") whose bytes are shown as stored.  *text is set to
 * NULL and *length to 0 first; on BB_OK *text is the chunk's memory copy
 * (exactly *length bytes, no terminator), the same one
 * bb_load_chunk_by_type makes and owned as there: valid until
 * bb_unload_chunk on that chunk or bb_destroy_map.  Returns BB_OK;
 * BB_E_NOTFOUND (no such chunk); BB_E_TOOLARGE (longer than BB_READ_LIMIT;
 * nothing allocated or read); BB_E_READ; BB_E_NOMEM. */
BB_API bb_error_code bb_get_text_chunk(bb_map_record *map, uint32_t chunktype, const char **text,
                                       uint32_t *length);

/* ------------------------------------------------------------------------
 * Writing a collection (added in 1.2).  A writer record is filled by calls
 * and then written in one pass, front to back, to a stream (a pipe will
 * do: it never seeks in it).  Nothing reaches the stream before every rule
 * below has been checked, so a refused collection writes no byte.
 *
 * What is written: "FORM", its length, "IFRS", the "RIdx" chunk, then the
 * writer's chunks in its order, each followed by a zero pad byte when its
 * length is odd.  The index lists one entry per resource, in the order of
 * the chunks that hold them.  The same calls give the same bytes.
 *
 * The writer's order: a new writer keeps its chunks in the order of the
 * calls that added them.  A typed call for a chunk the collection holds
 * at most once (release number, story header, "Plte", cover, story name,
 * author, copyright, metadata, "APal") replaces that chunk where it
 * stands, or adds it after the others.  The window sizes and every
 * picture's scaling share one "Reso", the repeats one "Loop": the calls
 * edit its entries where it stands, or add it after the others.  A
 * description replaces the resource's description where it stands, or
 * joins the first "RDes".  A writer made from a map holds that
 * collection's chunks in file order, and its additions follow them.
 *
 * Bytes come from memory (copied by the call: the caller's block may go at
 * once) or from a range of an open, seekable stream, read only when the
 * collection is checked and written, so that a story of a gigabyte is
 * copied through a small buffer and never held whole.  Such a stream (and
 * the map and stream of bb_writer_create_from_map) must stay open, and
 * its range unchanged, until the writer is destroyed.  The writer seeks in
 * those streams and leaves them anywhere.
 *
 * A call that fails changes nothing and says why in bb_writer_message.
 * Every record and text the writer hands out is borrowed from it until the
 * next call on it or bb_writer_destroy.  Pointer arguments are required
 * unless a comment says they may be NULL; a NULL writer gives BB_E_BADMAP.
 * ------------------------------------------------------------------------ */

typedef struct bb_writer bb_writer;  /* opaque: made, filled and destroyed by the calls below */

/* bb_writer_create: a new, empty writer (no chunk but the index it makes).
 * *out is set to NULL first and receives the writer on BB_OK.  Returns
 * BB_OK or BB_E_NOMEM.  The caller gives it back with bb_writer_destroy. */
BB_API bb_error_code bb_writer_create(bb_writer **out);

/* bb_writer_create_from_map: a writer holding every chunk of the map's
 * collection in file order and its resources as its index gives them,
 * bytes still read from map->file (the writer reads the map; it never
 * changes it).  A typed call then replaces the chunk it concerns where it
 * stands.  The old "RIdx" is dropped (a new one is written), and what the
 * collection does against the rules is mended where it can be, each mend
 * listed by bb_writer_get_mends: a non-zero pad byte becomes zero, a FORM
 * length that misses the file's end is made right and bytes after the form
 * are left behind, the index is written first (where the collection had
 * none, or had it elsewhere) and in file order, a second entry of the same
 * usage and number is dropped, an entry naming a chunk that is no resource
 * is dropped, and a resource chunk no entry names is left out.  The index
 * out of file order, and a FORM length past the stream's end, come from a
 * map made by bb_create_map_lenient (bb_create_map refuses both).
 * *out is set to NULL first.  Returns BB_OK; BB_E_BADMAP (not a live map);
 * BB_E_READ (a pad byte, the stream's size, or a hint chunk or cover read
 * now cannot be read); BB_E_NOMEM.  A hint chunk whose entries do not fill
 * it is kept as it is, and refused by the check. */
BB_API bb_error_code bb_writer_create_from_map(bb_map_record *map, bb_writer **out);

/* bb_writer_create_from_map_keeping (added in 1.3): as
 * bb_writer_create_from_map, but a resource chunk no entry names is kept
 * where it stands, as a chunk that holds no resource (which resource it is
 * cannot be told), and listed as a mend of kind BB_MEND_UNINDEXED all the
 * same: for an edit, which changes only what it names.  Arguments and
 * codes as bb_writer_create_from_map. */
BB_API bb_error_code bb_writer_create_from_map_keeping(bb_map_record *map, bb_writer **out);

/* bb_writer_destroy: release the writer and everything it holds.  The
 * streams and map it read from are neither closed nor changed.  NULL is
 * passed over.  Always returns BB_OK. */
BB_API bb_error_code bb_writer_destroy(bb_writer *w);

/* bb_writer_message: why the last failing call on the writer failed, one
 * stable English sentence that names the item first ("Pict 3: the bytes do
 * not start as a 'PNG ' chunk's content must", "Plte: a colour depth must
 * be 16 or 32, not 24"), or "" when the last call succeeded.  Never NULL; valid until the next call
 * on the writer. */
BB_API const char *bb_writer_message(const bb_writer *w);

/* Resources.  usage is any type code ("Pict", "Snd ", "Data", "Exec" or
 * another); chunk_type the chunk's type ("PNG ", "OGGV", "ZCOD", ...).  For
 * a chunk of type "FORM" the bytes are the whole nested form, its own
 * 8-byte header included, and are written as they are.  A resource added
 * with a usage and number the writer already holds is kept, and refused
 * by the check at write time; remove the old one first to replace it.
 * Both calls return BB_OK, BB_E_FORMAT (chunk_type "RIdx", or a "FORM" of
 * fewer than 8 bytes), BB_E_NOMEM; the bytes are checked at write time.
 *
 * bb_writer_add_resource: length bytes at data (NULL when length is 0),
 * copied now. */
BB_API bb_error_code bb_writer_add_resource(bb_writer *w, uint32_t usage, int32_t number,
                                            uint32_t chunk_type, const void *data,
                                            uint32_t length);

/* bb_writer_add_resource_from_file: length bytes of file from offset,
 * read when the collection is checked and written. */
BB_API bb_error_code bb_writer_add_resource_from_file(bb_writer *w, uint32_t usage,
                                                      int32_t number, uint32_t chunk_type,
                                                      FILE *file, uint64_t offset,
                                                      uint32_t length);

/* bb_writer_replace_resource, bb_writer_replace_resource_from_file (added
 * in 1.3): new bytes for (usage, number), as the add calls take them, put
 * where the resource's chunk stands, so that every other chunk keeps its
 * place; its scaling, repeats, description and the cover naming it stay.
 * (Its chunk shared with another entry stays for that entry, and the new
 * one goes just before it.)  With no such resource, the bytes are added as
 * bb_writer_add_resource adds them.  Codes as for the add calls. */
BB_API bb_error_code bb_writer_replace_resource(bb_writer *w, uint32_t usage, int32_t number,
                                                uint32_t chunk_type, const void *data,
                                                uint32_t length);
BB_API bb_error_code bb_writer_replace_resource_from_file(bb_writer *w, uint32_t usage,
                                                          int32_t number, uint32_t chunk_type,
                                                          FILE *file, uint64_t offset,
                                                          uint32_t length);

/* bb_writer_remove_resource: drop every index entry of (usage, number),
 * and each chunk no other entry names.  The scaling, repeat and
 * description entries of the resource go with it, and so does the cover
 * when it names this picture.  Returns BB_OK or BB_E_NOTFOUND (no such
 * resource; nothing changed). */
BB_API bb_error_code bb_writer_remove_resource(bb_writer *w, uint32_t usage, int32_t number);

/* The optional chunks.  Each returns BB_OK, BB_E_NOMEM, or BB_E_FORMAT for
 * a value the format cannot hold (named in the comment); nothing is
 * changed on failure.  What depends on other chunks (a cover that must be
 * a picture, a scaled picture that must exist) is checked at write time. */

/* bb_writer_set_release: the "RelN" release number. */
BB_API bb_error_code bb_writer_set_release(bb_writer *w, uint16_t release);

/* bb_writer_set_story_header: an "IFhd" of 13 bytes from the given
 * release, serial and checksum, its initial PC 0: the Z-code header of a
 * collection that carries no executable.  */
BB_API bb_error_code bb_writer_set_story_header(bb_writer *w, const bb_zheader_info *header);

/* bb_writer_set_story_header_from_story: the "IFhd" made from a story's
 * first length bytes (at least 64 of a Z-code story, 128 of a Glulx one,
 * which starts "Glul"): 13 bytes of release, serial, checksum and PC 0 for
 * Z-code, the first 128 bytes for Glulx.  BB_E_FORMAT: too few bytes, or
 * a first byte that is no Z-code version (1 to 8). */
BB_API bb_error_code bb_writer_set_story_header_from_story(bb_writer *w, const void *story,
                                                           uint32_t length);

/* bb_writer_set_story_header_from_exec: the "IFhd" made, at write time,
 * from the executable ("Exec" 0, else the first "Exec") as from_story
 * makes it; the check refuses a collection whose executable is not Z-code
 * or Glulx, or is missing. */
BB_API bb_error_code bb_writer_set_story_header_from_exec(bb_writer *w);

/* bb_writer_set_window: the window sizes of "Reso" (standard, minimum,
 * maximum; 0 for no limit).  BB_E_FORMAT: a zero standard width or height,
 * or a non-zero minimum above the standard or maximum below it. */
BB_API bb_error_code bb_writer_set_window(bb_writer *w, const bb_resolution_info *win);

/* bb_writer_set_picture_scaling: the "Reso" entry of picture number, or
 * with hint NULL none (BB_OK also when it had none).  BB_E_FORMAT: a ratio
 * with exactly one half 0.  A "Reso" with entries needs the window sizes:
 * the check refuses scaling without them. */
BB_API bb_error_code bb_writer_set_picture_scaling(bb_writer *w, int32_t picture,
                                                   const bb_picture_hint *hint);

/* bb_writer_set_sound_repeat: the "Loop" entry of sound number: 0 plays
 * it for ever, 1 once, n > 1 n times.  bb_writer_clear_sound_repeat drops
 * the entry (BB_OK also when there was none). */
BB_API bb_error_code bb_writer_set_sound_repeat(bb_writer *w, int32_t sound, uint32_t repeats);
BB_API bb_error_code bb_writer_clear_sound_repeat(bb_writer *w, int32_t sound);

/* bb_writer_set_palette_depth: a "Plte" of one byte.  BB_E_FORMAT: depth
 * other than 16 or 32. */
BB_API bb_error_code bb_writer_set_palette_depth(bb_writer *w, int32_t depth);

/* bb_writer_set_palette_colors: a "Plte" of count colours.  BB_E_FORMAT:
 * count outside 1 to 256. */
BB_API bb_error_code bb_writer_set_palette_colors(bb_writer *w, const bb_color *colors,
                                                  int32_t count);

/* bb_writer_set_cover: the "Fspc" cover picture's number; the check
 * refuses a number that is no picture, or a "Rect" one. */
BB_API bb_error_code bb_writer_set_cover(bb_writer *w, int32_t picture);

/* bb_writer_set_description: the "RDes" text of (usage, number), UTF-8
 * without its terminating zero, or with text NULL none (BB_OK also when it
 * had none).  BB_E_FORMAT: text that is not well-formed UTF-8. */
BB_API bb_error_code bb_writer_set_description(bb_writer *w, uint32_t usage, int32_t number,
                                               const char *text);

/* bb_writer_set_story_name: the "SNam" story name, given as terminated
 * UTF-8 and written as UTF-16 big-endian without byte-order mark or
 * terminator.  BB_E_FORMAT: not well-formed UTF-8. */
BB_API bb_error_code bb_writer_set_story_name(bb_writer *w, const char *name);

/* bb_writer_set_author, bb_writer_set_copyright: the "AUTH" and "(c) "
 * texts; bb_writer_add_annotation adds one more "ANNO".  Terminated text
 * written without the zero.  BB_E_FORMAT: a character outside printable
 * ASCII (0x20 to 0x7E). */
BB_API bb_error_code bb_writer_set_author(bb_writer *w, const char *text);
BB_API bb_error_code bb_writer_set_copyright(bb_writer *w, const char *text);
BB_API bb_error_code bb_writer_add_annotation(bb_writer *w, const char *text);

/* bb_writer_set_metadata: the "IFmd" record, length bytes of XML copied
 * now.  BB_E_FORMAT: a record bb_get_metadata would refuse. */
BB_API bb_error_code bb_writer_set_metadata(bb_writer *w, const void *xml, uint32_t length);

/* bb_writer_update_record_cover (added in 1.3): make the record's <cover>
 * agree with the cover: its format, height and width set from the picture
 * "Fspc" names when that is a PNG or JPEG whose header gives its size
 * (the <cover> added when missing), the <cover> removed when the writer
 * has no "Fspc", and everything else of the record kept byte for byte (as
 * bb_record_edit_set_cover edits it).  A <coverpicture> of the story's
 * format section is set to the number "Fspc" gives, or removed with it (as
 * bb_record_edit_set_cover_picture edits it).  A record that does not
 * parse, or a cover whose size cannot be read, is left as it is (but for
 * its <coverpicture>).  *changed (may be NULL) is 0 when the record stays
 * as it was, else the sum of 1 (the <cover> changed) and 2 (the
 * <coverpicture> changed).  Returns BB_OK; BB_E_READ (the
 * record's stream range cannot be read); BB_E_NOMEM. */
BB_API bb_error_code bb_writer_update_record_cover(bb_writer *w, int32_t *changed);

/* bb_writer_set_adaptive_palette: an "APal" listing count picture numbers
 * (count 0: an empty one, which is legal).  BB_E_FORMAT: count negative. */
BB_API bb_error_code bb_writer_set_adaptive_palette(bb_writer *w, const int32_t *pictures,
                                                    int32_t count);

/* bb_writer_add_chunk, bb_writer_add_chunk_from_file: one more chunk of
 * any type that is no resource, its bytes as for the resource calls.  A
 * chunk of a type the typed calls make is held like theirs: it replaces
 * the one the writer holds, a later typed call replaces it, and the check
 * applies their rules to it; a "Reso", "Loop" or "RDes" is decoded at once
 * (the stream form reads it now, and the cover "Fspc" too).  BB_E_FORMAT: type "RIdx" or "FORM", or
 * a "Reso", "Loop" or "RDes" whose entries do not fill it; BB_E_READ. */
BB_API bb_error_code bb_writer_add_chunk(bb_writer *w, uint32_t type, const void *data,
                                         uint32_t length);
BB_API bb_error_code bb_writer_add_chunk_from_file(bb_writer *w, uint32_t type, FILE *file,
                                                   uint64_t offset, uint32_t length);

/* bb_writer_add_resource_as_stored, bb_writer_add_chunk_as_stored (added
 * in 1.3): as the _from_file calls, but the bytes are kept as they are
 * stored, for a collection taken apart and put together again as it was,
 * broken content included.  The check does not look into them: no
 * signature, header, size, entry or layout rule of their type is applied
 * (a resource's usage and number still are, and a nested "FORM" must
 * still be one whose length gives its bytes, since its header is the
 * chunk's).  Such a chunk is never decoded: a hint chunk kept so is not
 * edited by the typed calls, and one of them replaces it as they replace
 * a chunk of their type.  The collection check still reports what the
 * bytes break.  Returns as the _from_file calls. */
BB_API bb_error_code bb_writer_add_resource_as_stored(bb_writer *w, uint32_t usage,
                                                      int32_t number, uint32_t chunk_type,
                                                      FILE *file, uint64_t offset,
                                                      uint32_t length);
BB_API bb_error_code bb_writer_add_chunk_as_stored(bb_writer *w, uint32_t type, FILE *file,
                                                   uint64_t offset, uint32_t length);

/* bb_writer_replace_resource_as_stored (added in 1.3): bytes kept as they
 * are stored, as bb_writer_add_resource_as_stored keeps them, put where the
 * resource's chunk stands, as bb_writer_replace_resource puts them: every
 * other chunk keeps its place, and the resource's scaling, repeats,
 * description and the cover naming it stay.  With no such resource, the
 * bytes are added as bb_writer_add_resource_as_stored adds them. */
BB_API bb_error_code bb_writer_replace_resource_as_stored(bb_writer *w, uint32_t usage,
                                                          int32_t number, uint32_t chunk_type,
                                                          FILE *file, uint64_t offset,
                                                          uint32_t length);

/* bb_writer_remove_chunks: drop every chunk of this type that is no
 * resource (all of "ANNO", the whole "Reso" with its window and scaling,
 * ...).  Returns BB_OK or BB_E_NOTFOUND (none; nothing changed). */
BB_API bb_error_code bb_writer_remove_chunks(bb_writer *w, uint32_t type);

/* What bb_writer_create_from_map changed: bb_writer_mend.kind. */
typedef enum bb_mend_kind {
    BB_MEND_PAD_BYTE = 1,        /* a non-zero pad byte written as zero */
    BB_MEND_FORM_LENGTH = 2,     /* the FORM length did not give the file's size */
    BB_MEND_INDEX_ORDER = 3,     /* index entries not in file order, written in it */
    BB_MEND_DUPLICATE_ENTRY = 4, /* a second entry of one usage and number, dropped */
    BB_MEND_NOT_RESOURCE = 5,    /* an entry naming a chunk that is no resource, dropped */
    BB_MEND_UNINDEXED = 6,       /* a resource chunk no entry names, left out (or
                                    kept: bb_writer_create_from_map_keeping) */
    BB_MEND_INDEX = 7            /* the index missing, not first, or longer than its entries */
} bb_mend_kind;

/* One mend.  chunk, chunk_type and offset are the chunk's in the original
 * file (chunk -1 and offset 0 for the whole file); usage and number the
 * entry's where has_entry is 1. */
typedef struct bb_writer_mend {
    int32_t kind;         /* a bb_mend_kind */
    int32_t chunk;        /* chunk number in the map (from 0), or -1 */
    uint32_t chunk_type;  /* that chunk's type, or 0 */
    uint64_t offset;      /* that chunk's header position in the original file */
    int32_t has_entry;    /* 1: usage and number name an index entry */
    uint32_t usage;
    int32_t number;
    const char *message;  /* what was changed, one English line, no final stop */
} bb_writer_mend;

/* bb_writer_get_mends: the mends of a writer made from a map, in file
 * order (count 0 and NULL for a collection that needed none, or a writer
 * made by bb_writer_create).  Never fails: returns BB_OK, or BB_E_BADMAP
 * for a NULL writer. */
BB_API bb_error_code bb_writer_get_mends(const bb_writer *w, const bb_writer_mend **list,
                                         int32_t *count);

/* One problem the check before writing found, named by the item it
 * concerns: a resource (has_resource 1, usage and number) or a chunk
 * (chunk_type; 0 for the collection as a whole). */
typedef struct bb_writer_problem {
    int32_t has_resource;
    uint32_t usage;
    int32_t number;
    uint32_t chunk_type;
    const char *message;  /* one stable English sentence naming the item first */
} bb_writer_problem;

/* bb_writer_validate: check everything the writer holds, reading each
 * stream range's first bytes, without writing.  The rules: a usage and
 * number given twice, an "Exec" not numbered 0, a chunk type that does
 * not fit its usage ("Pict": "PNG ", "JPEG", "Rect", "GIF "; "Snd ": a
 * "FORM" of "AIFF" (or "AIFC"), "OGGV", "MOD ", "SONG", "WAV ", "MIDI",
 * "MP3 "; "Data": "TEXT", "BINA", "FORM"; "Exec": the story types; any
 * other usage: any type but the optional chunks'), an optional chunk type
 * named as a resource, bytes without the signature their chunk type
 * promises (through the library's content identification, as
 * bb_get_content_info reads them), a nested FORM whose length does not
 * give its bytes, a "Rect" other than 8 bytes, a "SONG" sample that is no
 * AIFF sound, a stream range the stream does not hold, a palette, window,
 * scaling, release number, cover or "APal" the layout rules forbid, a
 * second "Fspc", "Reso" or "Loop", a cover that is no picture or a "Rect",
 * scaling or repeats given twice or for no such resource, a story header
 * that does not match the executable, a metadata record that does not
 * parse (or names another story format than the executable's), a total
 * past 2^32 - 1 bytes.  The record's own content rules (a missing title,
 * a badly spaced description) are the record's: it is written as given.
 * *list and *count (either may be NULL) receive every problem found, in
 * the writer's order.  Returns BB_OK (no problem); BB_E_FORMAT (problems:
 * bb_writer_message gives the first); BB_E_READ (a stream range cannot be
 * read); BB_E_NOMEM. */
BB_API bb_error_code bb_writer_validate(bb_writer *w, const bb_writer_problem **list,
                                        int32_t *count);

/* bb_writer_write: validate, then write the collection to out from its
 * current position, front to back, and flush it.  The writer is checked
 * once per change: when bb_writer_validate (or an earlier write) has
 * checked it since the last call that changed it, that check's answer
 * stands and its streams are not read again to check them.  Returns BB_OK;
 * BB_E_FORMAT (the check found problems; nothing written; the list as
 * bb_writer_validate gives it); BB_E_READ (a stream range cannot be read
 * whole); BB_E_WRITE (a write or the flush failed); BB_E_NOMEM.  On BB_E_READ or BB_E_WRITE part of the
 * collection may have reached out: write to a temporary file and rename
 * it into place when whole.  The writer stays as it was and can write
 * again. */
BB_API bb_error_code bb_writer_write(bb_writer *w, FILE *out);

/* ------------------------------------------------------------------------
 * Editing a metadata record (added in 1.3): an iFiction record held as
 * bytes and changed only inside the elements a call names.  Every byte
 * outside them (other stories, format-specific sections, elements and
 * namespaces the library does not know, comments, the layout) stays as it
 * was.  The first <story> is the one edited (the white space mend reaches them all).  An element that is absent is
 * inserted after the last element of its section, with that element's
 * indentation and line end; a section that is absent after the story's
 * last section.  Values are plain UTF-8 text, escaped with &amp; &lt; &gt;
 * and nothing else, and checked against the record's rules first: a call
 * that fails changes nothing and says why in bb_record_edit_message.
 * ------------------------------------------------------------------------ */

typedef struct bb_record_edit bb_record_edit;  /* opaque: made, edited and destroyed by the calls below */

/* bb_record_edit_open: a record to edit, from length bytes of XML (copied).
 * *out is set to NULL first.  Returns BB_OK; BB_E_FORMAT (not well-formed
 * XML, a document type declaration, or no <ifindex> root holding a
 * <story>); BB_E_NOMEM. */
BB_API bb_error_code bb_record_edit_open(const void *xml, uint32_t length, bb_record_edit **out);

/* bb_record_edit_create: a new record of one story: its IFID, the story format
 * the executable's chunk type exec_type means ("ZCOD": zcode, "GLUL":
 * glulx, ...), title "An Interactive Fiction" and author "Anonymous".
 * Returns BB_OK; BB_E_FORMAT (ifid is no IFID, or exec_type is no story
 * type); BB_E_NOMEM. */
BB_API bb_error_code bb_record_edit_create(const char *ifid, uint32_t exec_type, bb_record_edit **out);

/* bb_record_edit_destroy: release the record.  NULL is passed over. */
BB_API bb_error_code bb_record_edit_destroy(bb_record_edit *r);

/* bb_record_edit_bytes: the record's current bytes, borrowed until the next
 * call on it or bb_record_edit_destroy. */
BB_API bb_error_code bb_record_edit_bytes(const bb_record_edit *r, const char **xml, uint32_t *length);

/* bb_record_edit_message: why the last failing call failed, one English line
 * naming the element first, or "".  Never NULL. */
BB_API const char *bb_record_edit_message(const bb_record_edit *r);

/* bb_record_edit_set_field: the text of one field of the first story: "title",
 * "author", "headline", "description", "genre", "firstpublished",
 * "language", "group", "series", "seriesnumber", "forgiveness" (in
 * <bibliographic>), "url" or "authoremail" (in <contacts>).  BB_E_FORMAT:
 * another name, or a value the rules refuse (empty, not UTF-8, a control
 * character, white space other than single inner spaces, a language that
 * is no ISO 639 code, a date neither YYYY nor YYYY-MM-DD, a series number
 * that is no whole number or stands without a series, a forgiveness other
 * than Merciful, Polite, Tough, Nasty or Cruel, a url that is no absolute
 * http or https address, an authoremail that is not bare addresses
 * separated by commas); BB_E_NOMEM. */
BB_API bb_error_code bb_record_edit_set_field(bb_record_edit *r, const char *field, const char *value);

/* bb_record_edit_set_format: the <format> of the first story's
 * <identification>.  BB_E_FORMAT: no story format a record may name. */
BB_API bb_error_code bb_record_edit_set_format(bb_record_edit *r, const char *format);

/* bb_record_edit_set_cover: the first story's <cover>: format ("png" or "jpg"),
 * height and width (positive) set, other children (a description) kept;
 * with format NULL the <cover> is removed (BB_OK also when it had none).
 * *changed (may be NULL) tells whether a byte changed.  BB_E_FORMAT: a
 * format other than png or jpg, or a side of 0. */
BB_API bb_error_code bb_record_edit_set_cover(bb_record_edit *r, const char *format, uint32_t width,
                                         uint32_t height, int32_t *changed);

/* bb_record_edit_set_cover_picture (added in 1.3): the first story's
 * <coverpicture> in its <zcode> or <glulx> section, the number of the
 * picture that is the cover, set to number, or removed when number is
 * negative (the collection has no cover).  A record without one is left as
 * it is: the element is never added.  *changed (may be NULL) tells whether
 * a byte changed. */
BB_API bb_error_code bb_record_edit_set_cover_picture(bb_record_edit *r, int32_t number, int32_t *changed);

/* bb_record_edit_mend_spacing: the white space of every story's bibliographic
 * texts made as the rules ask without guessing: a field
 * without markup has its runs of white space made single spaces and its
 * ends trimmed, a description its ends trimmed.  *mended (may be NULL)
 * receives how many fields changed. */
BB_API bb_error_code bb_record_edit_mend_spacing(bb_record_edit *r, int32_t *mended);

/* ------------------------------------------------------------------------
 * Mending a collection (added in 1.3): a writer holding the collection
 * with every fault mended that can be mended without guessing, and the
 * list of what was mended and what was left.  Mended: pad bytes, the FORM
 * length, the index (missing, not first, out of file order, a second
 * entry of one usage and number, an entry naming no resource), a story
 * header that disagrees with the story (made again from it), scaling,
 * repeat and description entries of resources that do not exist, the
 * record's white space (M8), its <cover> where it disagrees with the cover
 * picture (M10, M11), and a <format> that contradicts the story (M2).
 * Never invented: a value; never dropped: a resource, a chunk or the
 * story.  A resource chunk no entry names is kept where it stands and
 * listed as left.
 * ------------------------------------------------------------------------ */

typedef struct bb_mend bb_mend;  /* opaque */

/* One mend, or one fault left as it is. */
typedef struct bb_mend_entry {
    const char *rule;     /* the check's rule id ("R4", "M8"), or "writer" for a
                             rule only the writer keeps (scaling of no picture) */
    int32_t mended;       /* 1: mended in the writer; 0: left as it is */
    const char *message;  /* one English line, no final stop */
} bb_mend_entry;

/* bb_mend_create: the mend of the map's collection (made by
 * bb_create_map_lenient, an index out of file order and a FORM length past
 * the stream's end are mended too).  The map and its
 * stream must stay open while the mend's writer is used.  *out is set to
 * NULL first.  Returns BB_OK; BB_E_BADMAP (not a live map); BB_E_READ;
 * BB_E_NOMEM. */
BB_API bb_error_code bb_mend_create(bb_map_record *map, bb_mend **out);

/* bb_mend_writer: the writer holding the mended collection, owned by the
 * mend (write it with bb_writer_write; never destroy it). */
BB_API bb_writer *bb_mend_writer(bb_mend *m);

/* bb_mend_list: every mend and fault left, in the order they were found
 * (count 0 when the collection needed none).  Borrowed until
 * bb_mend_destroy. */
BB_API bb_error_code bb_mend_list(const bb_mend *m, const bb_mend_entry **list, int32_t *count);

/* bb_mend_destroy: release the mend and its writer.  NULL is passed over. */
BB_API bb_error_code bb_mend_destroy(bb_mend *m);

/* bb_writer_mend_rule (added in 1.3): the check's rule id that a mend of
 * bb_writer_get_mends answers ("R4" a pad byte, "R2" the FORM length, "R14"
 * the index's order, "R12" a second entry, "R13" an entry naming no
 * resource, "R16" a chunk no entry names; for the index itself "R8" when the
 * collection had none, else "R7" when it was not first, else "R9"), as
 * bb_mend_list gives it; "writer" for a kind this library does not know.
 * map is the map the writer was made from.  Never NULL; the text is
 * static. */
BB_API const char *bb_writer_mend_rule(const bb_map_record *map, const bb_writer_mend *mend);

/* ------------------------------------------------------------------------
 * What bytes outside a collection are (added in 1.2), for a caller about
 * to put a file into one: the same reading as bb_get_content_info gives a
 * chunk, without a map.
 * ------------------------------------------------------------------------ */

/* bb_identify_content: what length bytes of file from offset hold, read
 * as bb_get_content_info reads the data of a chunk of type chunk_type (0
 * for none: the bytes alone decide, so Z-code, which has no signature but
 * its version byte, is recognised only with chunk_type "ZCOD"; a nested
 * form is the whole form, its 8-byte header included).  Reads at most the
 * first 4 KiB, a few segment or chunk headers past them and, for Ogg, the
 * last 8 KiB of the range.  *info is written only on BB_OK.  Returns
 * BB_OK (also for bytes that match nothing: format BB_CONTENT_UNKNOWN);
 * BB_E_FORMAT (a signature whose header is cut short or broken); BB_E_READ
 * (a seek fails, or the file ends inside the range's first bytes).  Nothing
 * is allocated; the stream is left anywhere. */
BB_API bb_error_code bb_identify_content(FILE *file, uint64_t offset, uint32_t length,
                                         uint32_t chunk_type, bb_content_info *info);

/* ------------------------------------------------------------------------
 * Story files, bare or wrapped (added in 1.3).  A story file is recognised
 * from its bytes by the claims of the story formats (the file name's
 * suffix only orders the tries), and its IFIDs, header facts and the
 * bibliographic data it carries are read through the same code that reads
 * a collection's executable, so one set of rules serves both.
 * ------------------------------------------------------------------------ */

/* The story formats, in the order of the record's format names. */
typedef enum bb_story_format {
    BB_STORY_UNKNOWN = 0,   /* no format claims the bytes */
    BB_STORY_ZCODE = 1,
    BB_STORY_GLULX = 2,
    BB_STORY_TADS2 = 3,
    BB_STORY_TADS3 = 4,
    BB_STORY_HUGO = 5,
    BB_STORY_ALAN = 6,
    BB_STORY_ADRIFT = 7,
    BB_STORY_LEVEL9 = 8,
    BB_STORY_AGT = 9,
    BB_STORY_MAGSCROLLS = 10,
    BB_STORY_ADVSYS = 11,
    BB_STORY_HTML = 12,
    BB_STORY_EXECUTABLE = 13
} bb_story_format;

/* bb_story_format_name: the record's name of a format ("zcode", "glulx",
 * "tads2", ..., "executable"), "unknown" for BB_STORY_UNKNOWN and any other
 * value.  Never NULL, never fails; the text is static. */
BB_API const char *bb_story_format_name(int32_t format);

/* bb_story_format_of_chunk: the format an executable chunk type names
 * ("ZCOD", "GLUL", "TAD2", "TAD3", "HUGO", "ALAN", "ADRI", "LEVE", "AGT ",
 * "MAGS", "ADVS", "EXEC"), BB_STORY_UNKNOWN for any other type.  Never
 * fails.  bb_story_chunk_of_format is the other way round (0 for html,
 * which has no chunk type, and for BB_STORY_UNKNOWN). */
BB_API int32_t bb_story_format_of_chunk(uint32_t chunk_type);
BB_API uint32_t bb_story_chunk_of_format(int32_t format);

/* One IFID of a story: its text (upper case, 8 to 63 of 0-9 A-Z and "-",
 * or a bare or prefixed MD5) and a bb_ifid_source. */
typedef struct bb_story_ifid {
    const char *ifid;
    int32_t source;
} bb_story_ifid;

/* bb_story_id.facts: which header facts are set. */
#define BB_STORY_FACT_RELEASE 0x01u      /* release */
#define BB_STORY_FACT_SERIAL 0x02u       /* serial, serial_length */
#define BB_STORY_FACT_CHECKSUM 0x04u     /* checksum */
#define BB_STORY_FACT_LENGTH 0x08u       /* story_length */
#define BB_STORY_FACT_MEMORY 0x10u       /* memory_size, stack_size */

/* What a story file is.  Header facts by format, each where its header
 * gives it: Z-code: release (0x02), serial (0x12, 6 bytes), checksum
 * (0x1C), length (the word at 0x1A times 2, 4 or 8 by version; 0 when the
 * header gives none).  Glulx: checksum (32), length (EXTSTART, at 12),
 * memory (ENDMEM at 16, stack size at 20), and release and serial (6 bytes)
 * where an "Info" block follows the header.  Hugo: serial (bytes 3 to 10).
 * AGT: release (the game header's version).  Fields whose fact bit is
 * clear are 0.  version is the format's version as text where it has one:
 * Z-code "1" to "8", Glulx "3.1.3", TADS 2 "v2.5.0" (as stored), TADS 3
 * "1" or "2", Hugo "3.1", Alan "3.0" or "2.8.7", ADRIFT "4.00", AGT
 * "05050", Magnetic Scrolls "0" to "4"; NULL otherwise.  kind names an
 * executable's kind ("MZ", "ELF", "JAVA", "AMIGA", "SCRIPT", "MACHO"),
 * NULL for every other format.
 * ifids: every IFID the rules give, best first: Z-code: the "UUID://"
 * marker (first 64 KiB, unless the serial starts 8, 9 or 00 to 05), then
 * the "ZCODE-" form; Glulx: the marker (anywhere), then the "GLULX-" form
 * (the checksum in hex without leading zeros); TADS 3 and TADS 2: the
 * GameInfo IFIDs, then "TADS3-" or "TADS2-" and the MD5; Hugo: the
 * hidden UUID, then the "HUGO-" form; Alan: the marker, then "ALAN-" and
 * the MD5; ADRIFT: version 5's embedded record's <ifid>s, then "ADRIFT-",
 * the version's digits, "-" and the MD5; Level 9: "LEVEL9-" and the MD5;
 * AGT: "AGT-" version (5 digits) "-" signature (8 hex digits) where the
 * game header lies in the file, else the MD5; Magnetic Scrolls:
 * "MAGNETIC-1" to "-7" by the table of known games, else "MAGNETIC-" and
 * the MD5; AdvSys: "ADVSYS-" and the MD5; HTML: the ifiction:ifid meta
 * tag, a marker, the tw-storydata ifid, then "HTML-" and the MD5; an
 * executable: kind "-" and the MD5 (the bare MD5 when it has no known
 * kind); any other file: a marker, then the bare MD5.  None repeats.
 * carried: what the story says of itself, as the fields a record gives
 * (identification/ifid, identification/format, bibliographic/title, ...):
 * ADRIFT 5's embedded record as it stands; a TADS 3 or TADS 2 GameInfo
 * mapped onto the record's fields (Name as title, Byline without "by " and
 * addresses as author, Desc as the description, Version, ReleaseDate and
 * PresentationProfile under "tads3/" or "tads2/"); for a marker, a hidden UUID or an
 * HTML story's IFID, a record of that IFID and the format (with the
 * "zcode/" or "glulx/" header facts for those formats); NULL when the story
 * carries nothing. */
typedef struct bb_story_id {
    int32_t format;          /* a bb_story_format */
    int32_t certain;         /* 1: the format's signature was seen; 0: the format
                              * has none and its layout was taken (Z-code, Hugo,
                              * Alan 2, Level 9), or it was given by a chunk type */
    const char *version;     /* or NULL */
    const char *kind;        /* or NULL */
    uint32_t facts;          /* BB_STORY_FACT_ bits */
    uint32_t release;
    unsigned char serial[8]; /* serial_length bytes as stored, not terminated */
    uint32_t serial_length;
    uint32_t checksum;
    uint32_t story_length;   /* the length the header gives, in bytes */
    uint32_t memory_size;    /* Glulx: ENDMEM */
    uint32_t stack_size;     /* Glulx */
    uint64_t size;           /* bytes of the story */
    int32_t ifid_count;
    const bb_story_ifid *ifids;  /* ifid_count IFIDs, best first, or NULL */
    const bb_metadata *carried;  /* or NULL */
} bb_story_id;

/* bb_identify_story: what the whole of file is, read from offset 0 to its
 * end (its size measured by a seek to the end).  name_hint (may be NULL)
 * is the file's name; only its suffix is used, to offer the file first to
 * the formats whose suffix it has (".z5", ".ulx", ".gam", ".t3", ".hex",
 * ".acd", ".a3c", ".taf", ".l9", ".sna", ".dat", ".agx", ".mag", ".html",
 * ".htm", ".exe").  Formats with a signature are tried before those
 * recognised by layout alone, each group in the order likely, then the
 * rest, each by popularity (zcode, tads2, glulx, tads3, hugo, alan,
 * adrift, agt, magscrolls, level9, advsys, html, executable); the first
 * claim wins.  Reads the first 4 KiB, the few block headers a format's
 * rules walk (TADS 3), the marker scans above and, for the MD5 forms, the
 * whole file in one pass (streamed, never held whole).
 * *out is set to NULL first and receives the record on BB_OK, owned by the
 * caller until bb_free_story_id.  Returns BB_OK (also for bytes no format
 * claims: format BB_STORY_UNKNOWN, with the IFIDs of any other file);
 * BB_E_FORMAT (a collection, "FORM" of type "IFRS": use bb_create_map; a
 * zip archive, which holds files rather than being one); BB_E_READ (a
 * seek or read fails, or the size cannot be measured); BB_E_NOMEM.  The
 * stream is left anywhere. */
BB_API bb_error_code bb_identify_story(FILE *file, const char *name_hint, bb_story_id **out);

/* bb_identify_story_at: the same for length bytes of file from offset.
 * chunk_type 0 lets the bytes decide, as bb_identify_story does (a
 * collection or zip is then BB_E_FORMAT); any other value names the format
 * as a collection's executable chunk type does, and the bytes are read by
 * that format's rules whether or not they carry its signature (certain is
 * then 0; a type no format has gives BB_STORY_UNKNOWN and the IFIDs of any
 * other file).  A story shorter than the header its rules need (Z-code 64
 * bytes, Glulx 36, Hugo 11, ADRIFT 12) gets no IFID (ifid_count 0).  This
 * is the reading bb_get_ifid gives of the executable.  Codes and
 * ownership as for bb_identify_story. */
BB_API bb_error_code bb_identify_story_at(FILE *file, uint64_t offset, uint64_t length,
                                          uint32_t chunk_type, const char *name_hint,
                                          bb_story_id **out);

/* bb_free_story_id: release a record from bb_identify_story or
 * bb_identify_story_at with everything it holds.  NULL is passed over.
 * Always returns BB_OK. */
BB_API bb_error_code bb_free_story_id(bb_story_id *id);

/* What a file is, by its content: bb_classify_file's answer. */
typedef enum bb_file_kind {
    BB_FILE_UNKNOWN = 0,    /* neither a collection, a story file nor a record */
    BB_FILE_COLLECTION = 1, /* "FORM" at 0 and "IFRS" at 8 */
    BB_FILE_STORY = 2,      /* a story format claims it */
    BB_FILE_RECORD = 3,     /* XML whose root is <ifindex> in the iFiction namespace */
    BB_FILE_ZIP = 4         /* a zip archive: refused, it holds files */
} bb_file_kind;

/* bb_classify_file: what the file is, from its first bytes: a collection
 * by its container, a zip archive by its signature, a record by its root
 * element (read with the XML parser from the first 64 KiB), a story by the
 * formats' claims as bb_identify_story makes them (name_hint, which may be
 * NULL, orders them).  *kind is written only on BB_OK; *format (may be
 * NULL) receives the bb_story_format for BB_FILE_STORY, else
 * BB_STORY_UNKNOWN.  Reads at most the first 64 KiB.  Returns BB_OK,
 * BB_E_READ or BB_E_NOMEM. */
BB_API bb_error_code bb_classify_file(FILE *file, const char *name_hint, int32_t *kind,
                                      int32_t *format);

/* bb_read_record: a free-standing iFiction record (an ".iFiction" file):
 * the whole of file, parsed as bb_get_metadata parses a collection's
 * "IFmd" (the same codes, BB_E_TOOLARGE past BB_READ_LIMIT), and its root
 * must be <ifindex> in the iFiction namespace (BB_E_FORMAT otherwise).
 * *out is set to NULL first and receives the record on BB_OK, owned by the
 * caller until bb_free_record (NULL is passed over; always BB_OK). */
BB_API bb_error_code bb_read_record(FILE *file, bb_metadata **out);
BB_API bb_error_code bb_free_record(bb_metadata *md);

/* bb_check_story: check a bare story file against what its format lets one
 * check, as findings of rules "S1" to "S6" in a report shaped and owned as
 * bb_check_collection's (free it with bb_free_check_report):
 *   S1 (error)   no story format claims the file;
 *   S2 (note)    the format keeps nothing to check (any but Z-code 3 and
 *                later and Glulx), or an executable, which is not checked;
 *   S3 (error)   Z-code: the file is shorter than the length its header
 *                gives; (note) longer, the rest being padding;
 *   S4 (error)   Z-code 3 and later: the sum of the bytes from 0x40 to the
 *                header's length, modulo 65536, is not the header's checksum;
 *   S5 (error)   Glulx: the file is shorter than EXTSTART, or EXTSTART is
 *                under the 36-byte header or no multiple of 256;
 *   S6 (error)   Glulx: the sum of the 32-bit words up to EXTSTART, the
 *                checksum word counted as 0, is not the checksum.
 * Each finding concerns the whole file (chunk and entry -1, offset the
 * header field's position or 0).  file_name (may be NULL) orders the
 * formats' claims.  Reads what identification reads and, for the sums, the
 * story up to its header's length, streamed.  Returns BB_OK whatever the
 * file holds; BB_E_READ; BB_E_NOMEM; *report is set to NULL first. */
BB_API bb_error_code bb_check_story(FILE *file, const char *file_name, bb_check_report **report);

/* bb_check_record: check a free-standing record (the whole of file) by
 * the metadata rules that need no collection (M1, M3 to M9, M14 to M16,
 * M18), on every <story> it holds; each finding's field names its story
 * ("story[2]/bibliographic/title", from 1) and its line.  And:
 *   M19 (error)  a <releases><attached> section, which only a record a
 *                story file carries may hold.
 * A record that is not well-formed, or whose root is no iFiction
 * <ifindex> holding a <story>, is one M1 error; one longer than
 * BB_READ_LIMIT one M1 warning.  Returns BB_OK whatever the file holds;
 * BB_E_READ; BB_E_NOMEM; *report is set to NULL first and owned as
 * bb_check_collection's. */
BB_API bb_error_code bb_check_record(FILE *file, bb_check_report **report);

#ifdef __cplusplus
}
#endif

#endif /* BLORBMAP_H */
