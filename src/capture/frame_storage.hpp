// Where frames keep their bytes.
//
// A frame is a few hundred KiB: as big as the blocks glibc's malloc maps on their own or takes
// from the top of the heap. When frames pile up in the queue behind a busy viewer and are then
// freed one after the other, the heap's top grows past the trim threshold and malloc gives it
// back to the kernel; the next copies take it back again. Each round costs a page fault for
// every 4 KiB the copy touches and, for the trim, a TLB flush on every core the process ran on:
// at the throughput ceiling on a busy machine, 13,000 faults a second and a tenth more CPU per
// frame than a streamer whose frames never wait. So the block of a freed frame is kept for the
// next one; small blocks (test frames, headers) go straight to operator new.
//
// The blocks kept are few and only ever those of frames freed before, and a new frame takes a
// kept block whenever one is big enough: frames hold no more blocks than the most frames that
// were ever alive at once, and no more than kKeptBlocks lie idle. Each thread keeps its own, so
// no lock is needed.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace camstream {

namespace frame_storage {

// From this size on, blocks are kept.
inline constexpr std::size_t kKeptFrom = 64 * 1024;
// As many frames as can be alive at once by default: the 8 the queue holds, the one a viewer is
// writing and the one the capture waits to push. A viewer that drains them frees them all.
inline constexpr std::size_t kKeptBlocks = 10;

// A block's bytes start on a page boundary, as a driver's mapped buffers do. memcpy between two
// addresses that lie a few bytes apart modulo a page (4K aliasing: what malloc's own 16-byte
// chunk header gives) takes twice as long with cold caches as between page-aligned ones, and a
// frame copy is the bulk of the capture's work.
inline constexpr std::size_t kPage = 4096;

// A block's size sits just in front of its bytes, so that a frame given a bigger block than it
// asked for gives it back whole; the page the head shares with malloc's own header is the one
// page a block costs beyond its bytes.
struct BlockHead {
  std::size_t bytes;
  void* allocation;  // what operator new gave
};

// A new block for `bytes`, its head filled in.
inline BlockHead* newBlock(std::size_t bytes) {
  void* allocation = ::operator new(sizeof(BlockHead) + kPage - 1 + bytes);
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(allocation) + sizeof(BlockHead);
  auto* block = reinterpret_cast<BlockHead*>((first + kPage - 1) / kPage * kPage) - 1;
  block->bytes = bytes;
  block->allocation = allocation;
  return block;
}

inline void deleteBlock(BlockHead* block) { ::operator delete(block->allocation); }

// Under AddressSanitizer a kept block is out of bounds until a frame takes it again, so that a
// frame used after it was freed is still caught.
inline void markKept([[maybe_unused]] BlockHead* block) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(block + 1, block->bytes);
#endif
}
inline void markTaken([[maybe_unused]] BlockHead* block) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(block + 1, block->bytes);
#endif
}

// One thread's kept blocks.
class KeptBlocks {
 public:
  KeptBlocks() = default;
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;
  ~KeptBlocks() {
    for (std::size_t i = 0; i < count_; ++i) release(blocks_[i]);
    count_ = 0;
    gone() = true;
  }

  // The smallest kept block of at least `bytes`, or null.
  BlockHead* take(std::size_t bytes) {
    std::size_t best = count_;
    for (std::size_t i = 0; i < count_; ++i) {
      if (blocks_[i]->bytes >= bytes && (best == count_ || blocks_[i]->bytes < blocks_[best]->bytes))
        best = i;
    }
    if (best == count_) return nullptr;
    BlockHead* block = blocks_[best];
    blocks_[best] = blocks_[--count_];
    markTaken(block);
    return block;
  }

  // Keeps `block`; when full, the smallest of them all goes back to the allocator.
  void keep(BlockHead* block) {
    markKept(block);
    if (count_ < kKeptBlocks) {
      blocks_[count_++] = block;
      return;
    }
    auto smallest =
        std::min_element(blocks_.begin(), blocks_.end(),
                         [](const BlockHead* a, const BlockHead* b) { return a->bytes < b->bytes; });
    if ((*smallest)->bytes < block->bytes) std::swap(*smallest, block);
    release(block);
  }

  [[nodiscard]] std::size_t size() const { return count_; }

  static void release(BlockHead* block) {
    markTaken(block);
    deleteBlock(block);
  }

  // Whether this thread's blocks have been given back at its exit: frames freed after that (by
  // static objects, say) go straight to the allocator. Trivially destructible, so still there.
  static bool& gone() {
    thread_local bool isGone = false;
    return isGone;
  }

 private:
  std::array<BlockHead*, kKeptBlocks> blocks_{};
  std::size_t count_ = 0;
};

inline KeptBlocks& keptBlocks() {
  thread_local KeptBlocks blocks;
  return blocks;
}

// The block size for a frame of `bytes`: an eighth more, in whole pages, so that the frames of
// one stream, which differ by a few percent, fit one another's blocks. Untouched pages cost no
// memory.
constexpr std::size_t blockSizeFor(std::size_t bytes) {
  const std::size_t roomy = bytes + bytes / 8;
  return (roomy + kPage - 1) / kPage * kPage;
}

inline void* allocate(std::size_t bytes) {
  if (bytes < kKeptFrom) return ::operator new(bytes);
  BlockHead* block = KeptBlocks::gone() ? nullptr : keptBlocks().take(bytes);
  if (block == nullptr) block = newBlock(blockSizeFor(bytes));
  return block + 1;
}

inline void deallocate(void* data, std::size_t bytes) noexcept {
  if (bytes < kKeptFrom) return ::operator delete(data);
  BlockHead* block = static_cast<BlockHead*>(data) - 1;
  if (KeptBlocks::gone()) return KeptBlocks::release(block);
  keptBlocks().keep(block);
}

}  // namespace frame_storage

// The allocator of frames: std::allocator, but with the blocks above.
template <typename T>
struct FrameAllocator {
  using value_type = T;
  FrameAllocator() noexcept = default;
  template <typename U>
  explicit(false) FrameAllocator(const FrameAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / 2 / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(frame_storage::allocate(n * sizeof(T)));
  }
  void deallocate(T* data, std::size_t n) noexcept { frame_storage::deallocate(data, n * sizeof(T)); }

  // A frame of n bytes (Frame(n), resize(n)) leaves them as they are, to be copied into at once:
  // filling them first would double the cost of every frame.
  template <typename U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    std::construct_at(at, std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const FrameAllocator<U>&) const noexcept {
    return true;  // stateless: any one frees what another allocated
  }
};

}  // namespace camstream
