// Replays saved fuzz inputs through the fuzz target without libFuzzer, so
// that CTest runs the corpus and every kept crasher on each build.
//
//   fuzz_replay [--optional] PATH...
//
// A PATH is a file or a folder whose files are all replayed (in name order,
// not descending into sub-folders).  After --optional, a PATH that does not
// exist is passed over instead of failing the run.  A broken check in the
// target aborts the program, so a failure names the input just announced.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

static bool replay_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::printf("cannot read %s\n", path.string().c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("replaying %s (%zu bytes)\n", path.string().c_str(), bytes.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return true;
}

int main(int argc, char **argv) {
    bool optional = false;
    long replayed = 0, missing = 0;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--optional") {
            optional = true;
            continue;
        }
        std::error_code ec;
        const fs::path path(arg);
        if (fs::is_directory(path, ec)) {
            std::vector<fs::path> files;
            for (const fs::directory_entry &e : fs::directory_iterator(path, ec))
                if (e.is_regular_file(ec)) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const fs::path &f : files) {
                if (!replay_file(f)) missing++;
                replayed++;
            }
        } else if (fs::is_regular_file(path, ec)) {
            if (!replay_file(path)) missing++;
            replayed++;
        } else if (optional) {
            std::printf("passing over %s: not there\n", arg.c_str());
        } else {
            std::printf("no such input: %s\n", arg.c_str());
            missing++;
        }
    }
    std::printf("%ld inputs replayed, %ld unreadable\n", replayed, missing);
    return missing == 0 && replayed > 0 ? 0 : 1;
}
