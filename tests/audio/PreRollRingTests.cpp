#include "audio/PreRollRing.h"
#include "audio/StereoMixer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

// Every allocation of the process is counted, so that a test can show that
// keeping audio allocates nothing. GCC takes the replaced pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

using namespace mavolin;

namespace {

constexpr std::uint64_t second = StereoMixer::sampleRate;

// Keeps everything it is given: the left channel counts up from 0, the right down from -1.
struct Collected final : AudioBlockSink {
    std::vector<float> left, right;
    void append(const PcmBuffer& block) override {
        left.insert(left.end(), block.floatChannelData(0), block.floatChannelData(0) + block.frameLength());
        right.insert(right.end(), block.floatChannelData(1), block.floatChannelData(1) + block.frameLength());
    }
};

// Feeds frames numbered from `next` on, in blocks of the sizes given (over and over).
class Numbered {
public:
    explicit Numbered(std::uint32_t largest)
        : block_(PcmBuffer::make(StereoMixer::stereoFormat(), largest)) {}
    void feed(PreRollRing& ring, std::uint64_t frames, const std::vector<std::uint32_t>& sizes) {
        for (std::size_t i = 0; frames > 0; ++i) {
            const auto n =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(sizes[i % sizes.size()], frames));
            block_->setFrameLength(n);
            for (std::uint32_t f = 0; f < n; ++f) {
                block_->floatChannelData(0)[f] = float(next);
                block_->floatChannelData(1)[f] = -float(next) - 1;
                ++next;
            }
            ring.append(*block_);
            frames -= n;
        }
    }
    std::uint64_t next = 0;

private:
    std::shared_ptr<PcmBuffer> block_;
};

// Whether `got` holds the frames numbered [from, from + count), in order, on both sides.
::testing::AssertionResult holdsFrames(const Collected& got, std::uint64_t from, std::uint64_t count) {
    if (got.left.size() != count || got.right.size() != count)
        return ::testing::AssertionFailure() << got.left.size() << " frames, not " << count;
    for (std::uint64_t i = 0; i < count; ++i)
        if (got.left[i] != float(from + i) || got.right[i] != -float(from + i) - 1)
            return ::testing::AssertionFailure()
                   << "frame " << i << " is " << got.left[i] << ", not " << from + i;
    return ::testing::AssertionSuccess();
}

} // namespace

// Minutes of blocks of odd sizes: the ring allocates nothing, wraps hundreds
// of times, and gives exactly its newest second, oldest first.
TEST(PreRollRing, KeepsTheNewestSecondsInFlatMemoryAcrossManyWraps) {
    auto ring = PreRollRing::make(1);
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->capacityFrames(), second);
    Numbered source(2048);
    const std::vector<std::uint32_t> sizes{256, 1024, 480, 2048, 7};
    const long before = allocations.load();
    source.feed(*ring, 5 * 60 * second + 12345, sizes);
    ring->appendSilence(0);
    EXPECT_EQ(allocations.load() - before, 0) << "keeping allocated";
    EXPECT_EQ(ring->heldFrames(), second);
    EXPECT_DOUBLE_EQ(ring->heldSeconds(), 1.0);

    Collected file;
    ring->copyTo(file);
    EXPECT_TRUE(holdsFrames(file, source.next - second, second));
}

// A monitor that ran for less than the ring holds hands over only what it
// heard; silence the capture missed counts as heard, and a block longer than
// the ring leaves its end.
TEST(PreRollRing, HoldsOnlyWhatCameWhenItRanForLess) {
    struct Case {
        const char* what;
        std::uint64_t frames;
        std::uint32_t block;
        std::uint64_t silence;
        std::uint64_t held;
    };
    for (const Case& c :
         {Case{"nothing", 0, 480, 0, 0}, Case{"a third of a second", second / 3, 480, 0, second / 3},
          Case{"then silence", second / 2, 480, second / 4, second * 3 / 4},
          Case{"one long block", second * 3 / 2, 72000, 0, second}}) {
        SCOPED_TRACE(c.what);
        auto ring = PreRollRing::make(1);
        ASSERT_TRUE(ring);
        Numbered source(c.block);
        source.feed(*ring, c.frames, {c.block});
        ring->appendSilence(c.silence);
        EXPECT_EQ(ring->heldFrames(), c.held);
        EXPECT_DOUBLE_EQ(ring->heldSeconds(), double(c.held) / second);
        Collected file;
        ring->copyTo(file);
        ASSERT_EQ(file.left.size(), c.held);
        const std::uint64_t heard = c.held - c.silence;
        Collected sound;
        sound.left.assign(file.left.begin(), file.left.begin() + std::ptrdiff_t(heard));
        sound.right.assign(file.right.begin(), file.right.begin() + std::ptrdiff_t(heard));
        EXPECT_TRUE(holdsFrames(sound, c.frames - heard, heard));
    }
}

// A changed length keeps as much of the newest audio as the new ring holds.
TEST(PreRollRing, ANewLengthKeepsTheNewestFrames) {
    auto longer = PreRollRing::make(2);
    auto shorter = PreRollRing::make(1);
    ASSERT_TRUE(longer && shorter);
    Numbered source(1000);
    source.feed(*longer, second * 5 / 2, {1000});
    longer->copyTo(*shorter);
    Collected file;
    shorter->copyTo(file);
    EXPECT_TRUE(holdsFrames(file, source.next - second, second));

    auto again = PreRollRing::make(3);
    ASSERT_TRUE(again);
    longer->copyTo(*again);
    EXPECT_EQ(again->heldFrames(), 2 * second);
}
