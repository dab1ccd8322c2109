// Hooks compiled into the test build of the library only (BLORBMAP_TESTING).
#ifndef BLORBMAP_TESTHOOKS_H
#define BLORBMAP_TESTHOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Makes the k-th allocation from now fail (k >= 1); 0 turns failing off.
// Either way the allocation counter starts again from 0.
void bb_test_fail_alloc_at(long k);
// Allocations attempted since the last bb_test_fail_alloc_at.
long bb_test_alloc_calls(void);
// Blocks the library holds right now.
long bb_test_live_blocks(void);
// Makes the self-test fail (1) or behave normally (0).
void bb_test_fail_selftest(int fail);
// The library's lib_inited flag.
uint32_t bb_test_lib_inited(void);

#ifdef __cplusplus
}
#endif

#endif
