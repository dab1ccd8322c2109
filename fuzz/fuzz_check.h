// FUZZ_CHECK for the fuzz targets: any broken promise ends the run at once,
// in every build, so that the fuzzer reports it like a crash.
#ifndef BLORBMAP_FUZZ_CHECK_H
#define BLORBMAP_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

#endif
