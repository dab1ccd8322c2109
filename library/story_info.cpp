// blorbmap: the cover, resource descriptions and story name, read on first use.
#include "blorbmap.h"
#include "internal.h"

void bbi_release_story_info_cache(bb_map_record *map) {
    (void)map; // nothing is cached yet
}
