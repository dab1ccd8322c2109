// blorbmap: the story's metadata record, read on first use.
#include "blorbmap.h"
#include "internal.h"

void bbi_release_metadata_cache(bb_map_record *map) {
    (void)map; // nothing is cached yet
}
