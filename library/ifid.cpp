// blorbmap: the story's IFID, read on first use.
#include "blorbmap.h"
#include "internal.h"

void bbi_release_ifid_cache(bb_map_record *map) {
    (void)map; // nothing is cached yet
}
