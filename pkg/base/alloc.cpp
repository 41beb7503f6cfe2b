#include "pkg/base/alloc.h"

#include <malloc.h>

namespace vestrion::base {

namespace {
constexpr int kArenaMax = 2;
}  // namespace

void TuneAllocator() {
  // A failure leaves glibc's default, which works, only with more memory kept.
  (void)::mallopt(M_ARENA_MAX, kArenaMax);
}

void ReleaseFreeMemory() {
  (void)::malloc_trim(0);
}

}  // namespace vestrion::base
