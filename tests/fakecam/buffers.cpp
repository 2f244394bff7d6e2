// The emulated device's MMAP buffer queue, with the checks, states and flags
// of the kernel's videobuf2 core (vb2_ioctl_* and vb2_core_*), so clients
// and v4l2-compliance see what a uvcvideo camera would show them.
#include <asm/ioctls.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "device.hpp"
#include "fakecam_frame.hpp"
#include "libc.hpp"
#include "queue.hpp"

namespace fakecam {
namespace {

// VB2_MAX_FRAME.
constexpr uint32_t kMaxBuffers = 32;
// Queues without a DMA engine behind them can orphan their buffers: freeing
// them while still mapped is fine, the memory lives until the last munmap.
constexpr uint32_t kBufferCapabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
// uvcvideo stamps buffers with the monotonic clock at the start of exposure.
constexpr uint32_t kTimestampFlags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;

struct Mapping {
  size_t length;
  std::shared_ptr<Buffer> buffer;
};

std::map<uintptr_t, Mapping>& mappings() {
  static auto* table = new std::map<uintptr_t, Mapping>;
  return *table;
}
std::atomic<size_t> mappingCount{0};

uint32_t pageAligned(uint32_t bytes) {
  const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// vb2_queue_is_busy: another handle owns the queue.
bool ownedByAnother(const Call& call) {
  return call.device.owner != nullptr && call.device.owner != &call.handle;
}

// What every buffer report (QUERYBUF, QBUF, DQBUF) fills in.
void describe(const Buffer& buffer, v4l2_buffer& out) {
  out = {};
  out.index = buffer.index;
  out.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  out.memory = V4L2_MEMORY_MMAP;
  out.m.offset = buffer.offset;
  out.length = buffer.length;
  out.bytesused = buffer.bytesused;
  out.field = V4L2_FIELD_NONE;
  out.sequence = buffer.sequence;
  out.timestamp.tv_sec = static_cast<time_t>(buffer.monoNs / 1000000000);
  out.timestamp.tv_usec = static_cast<suseconds_t>(buffer.monoNs % 1000000000 / 1000);
  out.flags = kTimestampFlags;
  if (buffer.mappings > 0) out.flags |= V4L2_BUF_FLAG_MAPPED;
  switch (buffer.state) {
    case BufferState::Queued:
    case BufferState::Filling:
      out.flags |= V4L2_BUF_FLAG_QUEUED;
      break;
    case BufferState::Done:
      out.flags |= V4L2_BUF_FLAG_DONE | (buffer.error ? V4L2_BUF_FLAG_ERROR : 0);
      break;
    case BufferState::Dequeued:
      break;
  }
}

// The checks vb2_queue_or_prepare_buf makes of a buffer named by the client.
int checkBuffer(const Call& call, const v4l2_buffer& buffer) {
  if (buffer.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
  if (buffer.index >= call.device.buffers.size()) return EINVAL;
  if (buffer.memory != V4L2_MEMORY_MMAP) return EINVAL;
  // This queue has no media request support.
  if ((buffer.flags & V4L2_BUF_FLAG_REQUEST_FD) != 0) return EBADR;
  return 0;
}

int allocate(Device& device, uint32_t count, uint32_t length) {
  for (uint32_t i = 0; i < count; ++i) {
    const auto index = static_cast<uint32_t>(device.buffers.size());
    const uint32_t offset =
        device.buffers.empty() ? 0 : device.buffers.back()->offset + device.buffers.back()->length;
    auto buffer = std::make_shared<Buffer>(index, length, offset);
    if (!buffer->valid()) return ENOMEM;
    device.buffers.push_back(std::move(buffer));
  }
  return 0;
}

void freeBuffers(Device& device) {
  device.buffers.clear();
  device.queued.clear();
  device.done.clear();
}

// Takes `count` readiness bytes out of the handle's pipe. Never more than
// are there: the client's end may be blocking, and a read that waited
// here would wait with the lock held.
void takeReadiness(const Handle& handle, size_t count) {
  int available = 0;
  if (libc::ioctl(handle.readFd, FIONREAD, &available) != 0 || available <= 0) return;
  char sink[kMaxBuffers];
  count = std::min({count, static_cast<size_t>(available), sizeof sink});
  [[maybe_unused]] ssize_t taken = libc::read(handle.readFd, sink, count);
}

// Ends streaming and gives every buffer back to the application, as
// __vb2_queue_cancel does, whether or not the queue was streaming.
void cancelQueue(Device& device, std::unique_lock<std::mutex>& lock) {
  stopProducer(device, lock);
  device.streaming = false;
  // The buffers that were never dequeued take their readiness bytes along.
  if (device.owner != nullptr) takeReadiness(*device.owner, device.done.size());
  device.queued.clear();
  device.done.clear();
  for (auto& buffer : device.buffers) buffer->state = BufferState::Dequeued;
}

void record(Handle& handle, const Buffer& buffer) {
  if (handle.settings.recordPath.empty()) return;
  RecordLine line;
  line.seq = buffer.sequence;
  line.bytes = buffer.bytesused;
  line.crc32 = buffer.crc32;
  line.monoNs = buffer.monoNs;
  line.flags = buffer.recordFlags;
  std::string text = formatRecordLine(line) + "\n";
  // Open for as long as the handle: a program at its descriptor limit must not lose lines.
  if (handle.recordFd < 0) {
    handle.recordFd =
        libc::open(handle.settings.recordPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (handle.recordFd < 0) return;
  // One write per line: O_APPEND keeps lines whole even with several writers.
  [[maybe_unused]] ssize_t written = libc::write(handle.recordFd, text.data(), text.size());
}

bool nonBlocking(const Handle& handle) {
  int flags = libc::fcntl(handle.readFd, F_GETFL, nullptr);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// A blocking VIDIOC_DQBUF waits, unlocked, on the handle's own descriptor
// like the kernel waits on the queue: a signal ends the wait with EINTR.
// The timeout only lets it notice STREAMOFF from another thread.
int waitForDone(Call& call) {
  const int fd = call.handle.readFd;
  call.lock.unlock();
  pollfd watch{fd, POLLIN, 0};
  int ready = poll(&watch, 1, 50);
  int error = ready < 0 ? errno : 0;
  call.lock.lock();
  return error == EINTR ? EINTR : 0;
}

}  // namespace

Buffer::Buffer(uint32_t index, uint32_t length, uint32_t offset)
    : index(index), length(length), offset(offset) {
  memfd = memfd_create("fakecam-buffer", MFD_CLOEXEC);
  if (memfd < 0) return;
  if (ftruncate(memfd, length) != 0) return;
  void* mapped = libc::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (mapped != MAP_FAILED) data = static_cast<uint8_t*>(mapped);
}

Buffer::~Buffer() {
  if (data != nullptr) libc::munmap(data, length);
  if (memfd >= 0) libc::close(memfd);
}

int requestBuffers(Call& call, v4l2_requestbuffers& request) {
  request.capabilities = kBufferCapabilities;
  request.flags = 0;
  std::fill(std::begin(request.reserved), std::end(request.reserved), 0);
  if (request.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || request.memory != V4L2_MEMORY_MMAP) return EINVAL;
  if (ownedByAnother(call) || call.device.streaming) return EBUSY;
  Device& device = call.device;
  freeBuffers(device);
  device.owner = nullptr;
  if (request.count == 0) return 0;
  const Settings& settings = call.handle.settings;
  const uint32_t count = settings.buffers.value_or(std::clamp(request.count, 1U, kMaxBuffers));
  if (int error = allocate(device, count, pageAligned(imageSize(device.mode, settings.frameBytes)))) {
    freeBuffers(device);
    return error;
  }
  request.count = count;
  device.owner = &call.handle;
  return 0;
}

int createBuffers(Call& call, v4l2_create_buffers& request) {
  Device& device = call.device;
  request.capabilities = kBufferCapabilities;
  request.flags = 0;
  request.index = static_cast<uint32_t>(device.buffers.size());
  std::fill(std::begin(request.reserved), std::end(request.reserved), 0);
  if (request.format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || request.memory != V4L2_MEMORY_MMAP) return EINVAL;
  if (ownedByAnother(call)) return EBUSY;
  if (request.count == 0) return 0;
  // uvcvideo's queue_setup: the requested size must hold a frame of the
  // current format.
  const uint32_t needed = imageSize(device.mode, call.handle.settings.frameBytes);
  if (request.format.fmt.pix.sizeimage < needed) return EINVAL;
  const auto room = static_cast<uint32_t>(kMaxBuffers - device.buffers.size());
  if (room == 0) return ENOBUFS;
  const uint32_t count = std::min(request.count, room);
  if (int error = allocate(device, count, pageAligned(request.format.fmt.pix.sizeimage))) {
    device.buffers.resize(request.index);
    return error;
  }
  request.count = count;
  device.owner = &call.handle;
  return 0;
}

int queryBuffer(Call& call, v4l2_buffer& buffer) {
  if (buffer.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
  if (buffer.index >= call.device.buffers.size()) return EINVAL;
  describe(*call.device.buffers[buffer.index], buffer);
  return 0;
}

int queueBuffer(Call& call, v4l2_buffer& buffer) {
  if (ownedByAnother(call)) return EBUSY;
  if (int error = checkBuffer(call, buffer)) return error;
  Buffer& slot = *call.device.buffers[buffer.index];
  if (slot.state != BufferState::Dequeued) return EINVAL;  // "buffer already queued"
  slot.state = BufferState::Queued;
  slot.bytesused = 0;
  call.device.queued.push_back(slot.index);
  // Only a producer that waits for a buffer needs to hear of it. One that waits for its next frame
  // time would wake for nothing at every QBUF, as no driver's capture does.
  if (call.device.producerWantsBuffer) call.device.changed.notify_all();
  describe(slot, buffer);
  return 0;
}

int dequeueBuffer(Call& call, v4l2_buffer& buffer) {
  Device& device = call.device;
  if (ownedByAnother(call)) return EBUSY;
  if (buffer.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
  for (;;) {
    if (device.unplugged) return ENODEV;
    if (!device.streaming) return EINVAL;  // "streaming off, will not wait for buffers"
    if (!device.done.empty()) break;
    if (nonBlocking(call.handle)) return EAGAIN;
    if (int error = waitForDone(call)) return error;
  }
  Buffer& slot = *device.buffers[device.done.front()];
  // FAKECAM_EVENTS seq:eio=K: the calls fail while the frame waits, its readiness byte kept.
  if (slot.eioBefore > 0) {
    --slot.eioBefore;
    return EIO;
  }
  device.done.pop_front();
  takeReadiness(call.handle, 1);
  describe(slot, buffer);
  // vb2_dqbuf: "After calling the VIDIOC_DQBUF V4L2_BUF_FLAG_DONE must be cleared."
  buffer.flags &= ~V4L2_BUF_FLAG_DONE;
  slot.state = BufferState::Dequeued;
  record(call.handle, slot);
  return 0;
}

int streamOn(Call& call, uint32_t type) {
  Device& device = call.device;
  if (type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
  if (ownedByAnother(call)) return EBUSY;
  if (device.streaming) return 0;
  if (device.buffers.empty()) return EINVAL;  // "no buffers have been allocated"
  const Settings& settings = call.handle.settings;
  device.plan = StreamPlan{.mode = device.mode,
                           .fps = settings.fps,
                           .frameBytes = settings.frameBytes,
                           .boundaryBytesEvery = settings.boundaryBytesEvery,
                           .events = settings.events,
                           .names = settings.names,
                           .controlsPath = settings.controlsPath,
                           .record = !settings.recordPath.empty()};
  device.sequence = 0;
  device.streaming = true;
  if (int error = startProducer(device)) {
    device.streaming = false;
    return error;
  }
  return 0;
}

int streamOff(Call& call, uint32_t type) {
  if (type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
  if (ownedByAnother(call)) return EBUSY;
  cancelQueue(call.device, call.lock);
  return 0;
}

void releaseQueue(Device& device, std::unique_lock<std::mutex>& lock) {
  cancelQueue(device, lock);
  freeBuffers(device);
  device.owner = nullptr;
}

void* mapBuffer(Handle& handle, void* addr, size_t length, int prot, int flags, off_t offset, int& error) {
  // vb2_mmap: a capture buffer must be mapped shared and readable, at the
  // offset QUERYBUF gave, and no longer than the buffer.
  error = EINVAL;
  if ((flags & MAP_SHARED) == 0 || (prot & PROT_READ) == 0 || length == 0) return MAP_FAILED;
  auto& buffers = handle.device->buffers;
  auto found = std::find_if(buffers.begin(), buffers.end(), [&](const auto& buffer) {
    return buffer->offset == static_cast<uint64_t>(offset);
  });
  if (found == buffers.end() || length > (*found)->length) return MAP_FAILED;
  // uvcvideo's buffers come from vb2-vmalloc, whose mmap inserts every page of the buffer at
  // once (remap_vmalloc_range): the whole buffer counts in the mapper's RSS from the start, not
  // only the pages it reads.
  void* mapped = libc::mmap(addr, length, prot, flags | MAP_POPULATE, (*found)->memfd, 0);
  if (mapped == MAP_FAILED) {
    error = errno;
    return MAP_FAILED;
  }
  forgetMappings(mapped, length);  // a MAP_FIXED mapping replaced whatever was there
  ++(*found)->mappings;
  mappings()[reinterpret_cast<uintptr_t>(mapped)] = Mapping{length, *found};
  mappingCount.fetch_add(1, std::memory_order_release);
  error = 0;
  return mapped;
}

void* deviceMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  std::shared_ptr<Handle> handle = handleFor(fd);
  if (!handle) return libc::mmap(addr, length, prot, flags, fd, offset);
  std::unique_lock lock(stateMutex());
  int error = 0;
  void* mapped = MAP_FAILED;
  if (handle->device->unplugged || handle->settings.caps == CapsVariant::NoStreaming) {
    error = ENODEV;
  } else if (const FaultRule* rule = handle->settings.faultFor("mmap");
             rule != nullptr && rule->firesOn(++handle->calls["mmap"])) {
    error = rule->errnum;
  } else {
    mapped = mapBuffer(*handle, addr, length, prot, flags, offset, error);
  }
  if (mapped == MAP_FAILED) errno = error;
  return mapped;
}

void noteMunmap(void* addr, size_t length) {
  if (!anyMappings()) return;
  std::lock_guard lock(stateMutex());
  forgetMappings(addr, length);
}

bool anyMappings() { return mappingCount.load(std::memory_order_acquire) != 0; }

void forgetMappings(void* addr, size_t length) {
  const auto from = reinterpret_cast<uintptr_t>(addr);
  auto& table = mappings();
  for (auto at = table.lower_bound(from); at != table.end() && at->first < from + length;) {
    --at->second.buffer->mappings;
    at = table.erase(at);
    mappingCount.fetch_sub(1, std::memory_order_release);
  }
}

}  // namespace fakecam
