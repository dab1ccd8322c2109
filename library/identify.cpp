// What bytes outside any collection hold: the content reading of
// content.cpp offered to callers that have a file but no map.

#include "internal.h"

extern "C" bb_error_code bb_identify_content(FILE *file, uint64_t offset, uint32_t length,
                                             uint32_t chunk_type, bb_content_info *info) {
    return bbi_identify_content(file, offset, length, chunk_type, info);
}
