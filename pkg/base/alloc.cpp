#include "pkg/base/alloc.h"

#include <malloc.h>

namespace vestrion::base {

namespace {
constexpr int kArenaMax = 2;
constexpr int kKeepBytes = 16 << 20;
}  // namespace

void TuneAllocator() {
  // Failures leave glibc's defaults, which work, only less well.
  (void)::mallopt(M_ARENA_MAX, kArenaMax);
  (void)::mallopt(M_MMAP_THRESHOLD, kKeepBytes);
  (void)::mallopt(M_TRIM_THRESHOLD, kKeepBytes);
}

}  // namespace vestrion::base
