#include "core/Allocator.h"

#include <gtest/gtest.h>

#include <cstdlib> // tells __GLIBC__

namespace mavolin {
namespace {

#if defined(__GLIBC__)
// The program's allocator is glibc's: the setting must reach it (a build
// that compiled it out would pay fresh pages on every capture start again).
TEST(Allocator, GlibcTakesTheSetting) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer brings an allocator of its own";
#endif
    EXPECT_TRUE(keepFreedMemoryForReuse());
}
#endif

} // namespace
} // namespace mavolin
