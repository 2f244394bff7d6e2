// Where frames keep their bytes: the blocks of freed frames serve the next ones, and no more are
// kept than frames can be alive at once. Every case runs on a thread of its own, whose blocks
// are its own and start out empty.
#include "capture/frame_storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "delivery/frame_queue.hpp"

namespace camstream {
namespace {

constexpr std::size_t kFrameBytes = 250000;

template <typename Body>
void onFreshThread(Body body) {
  std::thread(body).join();
}

std::size_t keptBlocks() { return frame_storage::keptBlocks().size(); }

Frame filled(std::size_t bytes, std::uint8_t value) {
  Frame frame(bytes);
  std::memset(frame.data(), value, bytes);
  return frame;
}

TEST(FrameStorage, AFreedFramesBlockServesTheNextFramesOfItsStream) {
  onFreshThread([] {
    const std::uint8_t* first = nullptr;
    {
      Frame frame = filled(kFrameBytes, 1);
      first = frame.data();
    }
    EXPECT_EQ(keptBlocks(), 1U);
    // Frames of one stream differ in size by a few percent.
    for (std::size_t bytes : {kFrameBytes, kFrameBytes - 20000, kFrameBytes + 25000}) {
      Frame frame = filled(bytes, 2);
      EXPECT_EQ(frame.data(), first) << bytes << " bytes";
      EXPECT_EQ(keptBlocks(), 0U);
      EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](std::uint8_t byte) { return byte == 2; }));
    }
    // One much bigger than any kept block gets a block of its own.
    Frame big = filled(2 * kFrameBytes, 3);
    EXPECT_NE(big.data(), first);
    EXPECT_EQ(keptBlocks(), 1U);
    // Like a driver's mapped buffers, so that copying one into the other runs at full speed.
    for (const std::uint8_t* bytes : {first, std::as_const(big).data()})
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % 4096, 0U) << "a block's bytes start a page";
  });
}

TEST(FrameStorage, FramesNeverHoldMoreBlocksThanWereAliveAtOnce) {
  onFreshThread([] {
    // A queue that fills behind a busy viewer and is then drained, again and again: after the
    // first time, every frame takes a block that a frame before it left.
    for (int round = 0; round < 3; ++round) {
      std::vector<Frame> alive;
      for (std::size_t i = 0; i < frame_storage::kKeptBlocks; ++i) {
        alive.push_back(filled(kFrameBytes, static_cast<std::uint8_t>(i)));
      }
      EXPECT_EQ(keptBlocks(), 0U) << "round " << round;
    }
    EXPECT_EQ(keptBlocks(), frame_storage::kKeptBlocks);

    // More alive than are kept: the blocks beyond go back to the allocator when freed.
    {
      std::vector<Frame> alive;
      for (std::size_t i = 0; i < frame_storage::kKeptBlocks + 3; ++i)
        alive.push_back(filled(kFrameBytes, 1));
    }
    EXPECT_EQ(keptBlocks(), frame_storage::kKeptBlocks);
  });
}

TEST(FrameStorage, AFrameTakesTheSmallestBlockItFits) {
  onFreshThread([] {
    const std::uint8_t* small = nullptr;
    const std::uint8_t* large = nullptr;
    {
      Frame a = filled(kFrameBytes, 1);
      Frame b = filled(4 * kFrameBytes, 1);
      small = a.data();
      large = b.data();
    }
    Frame next = filled(kFrameBytes, 2);
    EXPECT_EQ(next.data(), small);  // the large block stays for a large frame
    Frame nextLarge = filled(3 * kFrameBytes, 2);
    EXPECT_EQ(nextLarge.data(), large);
  });
}

TEST(FrameStorage, SmallFramesAndEmptyOnesKeepNothing) {
  onFreshThread([] {
    { Frame frame = filled(frame_storage::kKeptFrom - 1, 1); }
    { Frame frame; }
    EXPECT_EQ(keptBlocks(), 0U);
  });
}

}  // namespace
}  // namespace camstream
