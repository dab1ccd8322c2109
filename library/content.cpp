// blorbmap: facts of each chunk's content, read on first use.
#include "blorbmap.h"
#include "internal.h"

void bbi_release_content_cache(bb_map_record *map) {
    (void)map; // nothing is cached yet
}
