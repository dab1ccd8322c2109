/* A C99 program using the library: builds the map of a collection and
 * checks a few facts of it.  Exits 0 when they hold. */
#include <stdio.h>
#include <string.h>

#include "blorbmap.h"

int main(int argc, char **argv) {
    FILE *file;
    bb_map_record *map = NULL;
    bb_error_code err;
    bb_load_result res;
    int32_t count = 0;
    int failed = 0;

    if (strcmp(bb_err_to_string(BB_E_FORMAT), "bad format in Blorb file") != 0) failed = 1;
    if (strcmp(bb_id_to_string(BB_ID_Snd), "Snd ") != 0) failed = 1;
    {
        /* The writer from C: a collection of one text resource. */
        bb_writer *w = NULL;
        FILE *out = tmpfile();
        if (!out || bb_writer_create(&w) != BB_OK) return 1;
        if (bb_writer_add_resource(w, BB_ID_Data, 1, BB_ID_TEXT, "hi", 2) != BB_OK) failed = 1;
        if (bb_writer_write(w, out) != BB_OK || ftell(out) != 12 + 8 + 16 + 8 + 2) failed = 1;
        if (strcmp(bb_writer_message(w), "") != 0) failed = 1;
        bb_writer_destroy(w);
        fclose(out);
    }
    if (argc < 2) return failed;

    file = fopen(argv[1], "rb");
    if (!file) return 1;
    err = bb_create_map(file, &map);
    if (err != BB_OK) {
        printf("Cannot create map: %s\n", bb_err_to_string(err));
        fclose(file);
        return 1;
    }
    bb_count_resources(map, BB_ID_Pict, &count, NULL, NULL);
    printf("%d resources, %d pictures\n", (int)map->resource_count, (int)count);
    if (map->resource_count < 1) failed = 1;
    if (bb_load_resource(map, BB_LOAD_MEMORY, &res, BB_ID_Exec, 0) != BB_OK) failed = 1;
    if (bb_destroy_map(map) != BB_OK) failed = 1;
    fclose(file);
    return failed;
}
