#include "core/Allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace mavolin {
namespace {

long residentPages() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident;
}

// A block the size of a capture stream's conversion buffers, freed as the
// stream stops, stays with the process for the next start instead of going
// back to the system (whose fresh pages the next start would fault in again).
TEST(Allocator, AFreedCaptureSizedBlockStaysForTheNextStart) {
    keepFreedMemoryForReuse();
    constexpr std::size_t kBlock = 8u << 20;
    const long pageSize = sysconf(_SC_PAGESIZE);
    auto* block = static_cast<char*>(std::malloc(kBlock));
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, kBlock); // resident for real
    asm volatile("" : : "g"(block) : "memory"); // and not optimised away
    const long before = residentPages();
    std::free(block);
    const long after = residentPages();
    EXPECT_GT(after, before - static_cast<long>(kBlock) / 2 / pageSize)
        << "the freed block went back to the system";
}

} // namespace
} // namespace mavolin
