// Memory for small objects that come and go in crowds, such as connections that wait for their
// first bytes: thousands of them may be opened at once and closed at once. From the C library's
// heap their memory would stay with the process after they close, pinned by the longer-lived
// allocations between them. Here they take their room from chunks of their own, and a chunk goes
// back to the system as soon as the last object in it is gone.
//
// Not thread-safe: one loop's thread allocates and frees.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace camstream {

class ChunkArena {
 public:
  static constexpr std::size_t kChunkBytes = 64 * 1024;

  ChunkArena() = default;
  ChunkArena(const ChunkArena&) = delete;
  ChunkArena& operator=(const ChunkArena&) = delete;
  // Every object must have been freed by then.
  ~ChunkArena() {
    if (current_ != nullptr && current_->live == 0) release(current_);
  }

  void* allocate(std::size_t bytes, std::size_t alignment) {
    const std::size_t size = roundUp(bytes, kAlignment);
    if (alignment > kAlignment || size > kChunkBytes - sizeof(Chunk)) return ::operator new(bytes);
    if (current_ == nullptr || current_->used + size > kChunkBytes) current_ = newChunk();
    void* object = reinterpret_cast<std::byte*>(current_) + current_->used;
    current_->used += size;
    ++current_->live;
    return object;
  }

  void deallocate(void* object, std::size_t bytes, std::size_t alignment) noexcept {
    if (alignment > kAlignment || roundUp(bytes, kAlignment) > kChunkBytes - sizeof(Chunk)) {
      ::operator delete(object);
      return;
    }
    Chunk* chunk = chunkOf(object);
    if (--chunk->live > 0) return;
    if (chunk == current_) {
      chunk->used = sizeof(Chunk);  // empty again: start over in it
      return;
    }
    release(chunk);
  }

 private:
  static constexpr std::size_t kAlignment = alignof(std::max_align_t);

  struct alignas(kAlignment) Chunk {
    std::size_t used;
    std::size_t live;
  };

  static std::size_t roundUp(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

  // Chunks are aligned to their size, so an object finds its chunk by masking its address.
  static Chunk* chunkOf(void* object) {
    return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(object) & ~(kChunkBytes - 1));
  }

  static Chunk* newChunk() {
    // Twice the size, then the unaligned ends go back.
    void* mapped = ::mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kChunkBytes - 1) & ~(kChunkBytes - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::uintptr_t end = start + 2 * kChunkBytes;
    if (end > aligned + kChunkBytes) ::munmap(reinterpret_cast<void*>(aligned + kChunkBytes), end - aligned - kChunkBytes);
    return new (reinterpret_cast<void*>(aligned)) Chunk{sizeof(Chunk), 0};
  }

  static void release(Chunk* chunk) { ::munmap(chunk, kChunkBytes); }

  Chunk* current_ = nullptr;
};

// The standard allocator interface over a ChunkArena, for containers and Asio's handlers.
template <typename T>
class ChunkAllocator {
 public:
  using value_type = T;

  explicit ChunkAllocator(ChunkArena& arena) noexcept : arena_(&arena) {}
  template <typename U>
  ChunkAllocator(const ChunkAllocator<U>& other) noexcept : arena_(other.arena()) {}  // NOLINT

  T* allocate(std::size_t count) { return static_cast<T*>(arena_->allocate(count * sizeof(T), alignof(T))); }
  void deallocate(T* object, std::size_t count) noexcept { arena_->deallocate(object, count * sizeof(T), alignof(T)); }

  [[nodiscard]] ChunkArena* arena() const noexcept { return arena_; }
  template <typename U>
  bool operator==(const ChunkAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  ChunkArena* arena_;
};

}  // namespace camstream
