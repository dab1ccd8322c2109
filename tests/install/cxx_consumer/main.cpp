// Built against an installed copy of the library through find_package: opens
// a collection and prints its resource count.  It also asks for the
// metadata record and the IFID, so that the static link must resolve the XML
// parser and the MD5 library the package names as the archive's dependencies.
#include <cstdio>
#include <memory>

#include <blorbmap.h>

namespace {
struct CloseFile {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::printf("usage: %s collection\n", argv[0]);
        return 2;
    }
    std::unique_ptr<std::FILE, CloseFile> file(std::fopen(argv[1], "rb"));
    if (!file) {
        std::printf("Unable to open file.\n");
        return 1;
    }
    bb_map_record *map = nullptr;
    bb_error_code err = bb_create_map(file.get(), &map);
    if (err != BB_OK) {
        std::printf("Cannot create map: %s\n", bb_err_to_string(err));
        return 1;
    }
    const bb_metadata *md = nullptr;
    err = bb_get_metadata(map, &md);
    if (err != BB_OK && err != BB_E_NOTFOUND) {
        std::printf("Cannot read metadata: %s\n", bb_err_to_string(err));
        bb_destroy_map(map);
        return 1;
    }
    const char *ifid = nullptr;
    err = bb_get_ifid(map, &ifid, nullptr);
    if (err != BB_OK && err != BB_E_NOTFOUND) {
        std::printf("Cannot read IFID: %s\n", bb_err_to_string(err));
        bb_destroy_map(map);
        return 1;
    }
    std::printf("resources: %d\n", static_cast<int>(map->resource_count));
    return bb_destroy_map(map) == BB_OK ? 0 : 1;
}
