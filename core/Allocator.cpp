#include "core/Allocator.h"

#include <cstdlib> // tells __GLIBC__

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mavolin {

void keepFreedMemoryForReuse() {
#if defined(__GLIBC__)
    constexpr int kLargestReusedBlock = 16 << 20;
    constexpr int kFreeMemoryKept = 32 << 20;
    mallopt(M_MMAP_THRESHOLD, kLargestReusedBlock);
    mallopt(M_TRIM_THRESHOLD, kFreeMemoryKept);
#endif
}

} // namespace mavolin
