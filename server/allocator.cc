/*
 * Raises glibc's mmap and trim thresholds process-wide, unless the GLIBC_TUNABLES environment
 * variable is present.
 */
#include "server/allocator.h"

#include <malloc.h>

#include <cstdlib>

namespace kdx::server {

void TuneAllocator() {
  if (std::getenv("GLIBC_TUNABLES")) return;
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace kdx::server
