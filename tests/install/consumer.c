/* Built against an installed copy of the library through pkg-config: opens a
 * collection and prints its resource count. */
#include <stdio.h>

#include <blorbmap.h>

int main(int argc, char **argv) {
    FILE *file;
    bb_map_record *map = NULL;
    bb_error_code err;

    if (argc != 2) {
        printf("usage: %s collection\n", argv[0]);
        return 2;
    }
    file = fopen(argv[1], "rb");
    if (!file) {
        printf("Unable to open file.\n");
        return 1;
    }
    err = bb_create_map(file, &map);
    if (err != BB_OK) {
        printf("Cannot create map: %s\n", bb_err_to_string(err));
        fclose(file);
        return 1;
    }
    printf("resources: %d\n", (int)map->resource_count);
    err = bb_destroy_map(map);
    fclose(file);
    return err == BB_OK ? 0 : 1;
}
