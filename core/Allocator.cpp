#include "core/Allocator.h"

#include <cstdlib> // tells __GLIBC__

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mavolin {

bool keepFreedMemoryForReuse() {
#if defined(__GLIBC__)
    // The padding left at the top of a heap when it is trimmed. Unlike a
    // trim threshold it leaves glibc's own choice of what to map apart alone.
    constexpr int kFreeMemoryKept = 16 << 20;
    return mallopt(M_TOP_PAD, kFreeMemoryKept) == 1;
#else
    return false;
#endif
}

} // namespace mavolin
