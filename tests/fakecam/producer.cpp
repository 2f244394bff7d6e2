// The emulated camera's sensor: one thread per streaming device that, at
// the frame rate, takes the oldest queued buffer, fills it with the next
// frame and marks it done. It never drops a frame: with no buffer queued
// it waits for one, so sequence numbers have no gaps, and keeps to its
// frame cadence afterwards. FAKECAM_EVENTS act on the frame they name.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>

#include "controls.hpp"
#include "libc.hpp"
#include "picture.hpp"
#include "plug.hpp"
#include "queue.hpp"

namespace fakecam {
namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the buffers' clock

uint64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000U + static_cast<uint64_t>(now.tv_nsec);
}

Clock::duration framePeriod(const StreamPlan& plan) {
  using std::chrono::nanoseconds;
  if (plan.fps) return *plan.fps == 0 ? Clock::duration::zero() : nanoseconds(1000000000LL / *plan.fps);
  return nanoseconds(1000000000LL * plan.mode.interval.numerator / plan.mode.interval.denominator);
}

const FrameEvent* eventAt(const StreamPlan& plan, uint64_t seq, FrameEvent::Kind kind) {
  for (const FrameEvent& event : plan.events) {
    if (event.seq == seq && event.kind == kind) return &event;
  }
  return nullptr;
}

// What a truncate=BYTES or truncate-every=N event leaves of frame `seq`'s `used` bytes (`used`
// itself for a frame they spare): never its EOI, and never more than it had.
size_t truncatedLength(const StreamPlan& plan, uint64_t seq, std::span<const uint8_t> frame) {
  std::optional<size_t> kept;
  for (const FrameEvent& event : plan.events) {
    if (event.kind == FrameEvent::Kind::Truncate && event.seq == seq) {
      kept = std::min<size_t>(kept.value_or(SIZE_MAX), event.count);
    } else if (event.kind == FrameEvent::Kind::TruncateEvery && seq >= event.seq &&
               (seq - event.seq) % event.count == 0) {
      kept = std::min(kept.value_or(SIZE_MAX), frame.size() / 2);
    }
  }
  if (!kept) return frame.size();
  // Up to where the last EOI begins (padding may follow it), so that the frame has none.
  size_t end = frame.size();
  for (size_t at = frame.size(); at >= 2; --at) {
    if (frame[at - 2] == 0xFF && frame[at - 1] == 0xD9) {
      end = at - 2;
      break;
    }
  }
  return std::min(*kept, end);
}

// The due time of the frame after one due at `due`: one period on, and
// never in the past, so a producer that waited for a buffer keeps its
// cadence instead of catching up in a burst.
Clock::time_point nextDue(Clock::time_point due, Clock::duration period) {
  const auto now = Clock::now();
  if (period == Clock::duration::zero()) return now;
  due += period;
  while (due < now) due += period;
  return due;
}

// Fills the oldest queued buffer with frame `seq`. Drops the lock while it
// draws and encodes; the buffer is the producer's (state Filling) meanwhile.
void fillNext(Device& device, const StreamPlan& plan, FrameMaker& maker, uint32_t seq,
              std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<Buffer> buffer = device.buffers[device.queued.front()];
  device.queued.pop_front();
  buffer->state = BufferState::Filling;
  device.sequence = seq + 1;
  const uint64_t drawn = monotonicNs();
  const bool empty = eventAt(plan, seq, FrameEvent::Kind::Empty) != nullptr;
  const bool error = eventAt(plan, seq, FrameEvent::Kind::Error) != nullptr;
  const bool overstate = eventAt(plan, seq, FrameEvent::Kind::Overstate) != nullptr;
  const int32_t brightness = currentBrightness(plan.controlsPath);
  lock.unlock();
  // Stamped once drawn and encoded: the moment the frame is complete, as a
  // driver stamps a buffer when it is done. A stamp taken before the 1080p
  // encode (about 5 ms) would count the emulator's own work as latency.
  uint64_t now = drawn;
  size_t used = 0;
  if (!empty && maker.prepare(seq, drawn, brightness)) {
    now = monotonicNs();
    used = maker.finish(seq, now, std::span(buffer->data, buffer->length));
  }
  if (const auto& problem = maker.boundaryBytesProblem()) {
    warnOnce("fakecam: FAKECAM_BOUNDARY_BYTES: " + problem->text() + "; frames go without them\n");
  }
  if (const auto wanted = plan.frameBytes; wanted && used > *wanted) {
    warnOnce("fakecam: FAKECAM_FRAME_BYTES=" + std::to_string(*wanted) + " is smaller than a frame (" +
             std::to_string(used) + " bytes): such frames keep their own size\n");
  }
  const size_t kept = used == 0 ? 0 : truncatedLength(plan, seq, std::span(buffer->data, used));
  // Of the bytes there are: an overstated count reaches beyond the buffer.
  const uint32_t crc = plan.record ? crc32(std::span<const uint8_t>(buffer->data, overstate ? buffer->length : kept)) : 0;
  lock.lock();
  buffer->crc32 = crc;
  const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  buffer->bytesused = overstate ? buffer->length + page : static_cast<uint32_t>(kept);
  buffer->sequence = seq;
  buffer->monoNs = now;
  buffer->error = error || (used == 0 && !empty);
  const FrameEvent* eio = eventAt(plan, seq, FrameEvent::Kind::Eio);
  buffer->eioBefore = eio != nullptr ? eio->count : 0;
  buffer->recordFlags = buffer->error ? "error" : empty ? "empty" : kept < used ? "truncated" : "ok";
  buffer->state = BufferState::Done;
  device.done.push_back(buffer->index);
  if (device.owner != nullptr && device.owner->writeFd >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t written = libc::write(device.owner->writeFd, &byte, 1);
  }
}

void produce(Device& device) {
  std::unique_lock lock(stateMutex());
  const StreamPlan plan = device.plan;
  lock.unlock();
  FrameMaker maker(plan.mode, plan.frameBytes, plan.fps == 0U, plan.boundaryBytesEvery);
  const Clock::duration period = framePeriod(plan);
  lock.lock();
  auto due = Clock::now() + period;
  const auto stopping = [&] { return device.stopping; };
  while (!device.stopping) {
    const uint32_t seq = device.sequence;
    if (const FrameEvent* stall = eventAt(plan, seq, FrameEvent::Kind::Stall)) {
      due += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stall->seconds));
    }
    if (device.changed.wait_until(lock, due, stopping)) break;
    if (const FrameEvent* unplug = eventAt(plan, seq, FrameEvent::Kind::Unplug)) {
      // An unplug=SECONDS past its TIMES lets the frame come as any other.
      if (!unplug->comesBack || plugOut(plan.names, device.path, *unplug)) {
        device.returns = unplug->comesBack;
        // The camera that comes back is plugged in afresh, its controls at their defaults.
        if (unplug->comesBack) resetControls(plan.controlsPath);
        unplugDevice(device);
        break;
      }
    }
    device.producerWantsBuffer = true;
    device.changed.wait(lock, [&] { return device.stopping || !device.queued.empty(); });
    device.producerWantsBuffer = false;
    if (device.stopping) break;
    fillNext(device, plan, maker, seq, lock);
    due = nextDue(due, period);
  }
}

void* producerThread(void* arg) {
  pthread_setname_np(pthread_self(), "fakecam-frames");
  try {
    produce(*static_cast<Device*>(arg));
  } catch (const std::exception&) {
    // Out of memory for a picture: the camera stops delivering, as a
    // wedged one would; the client's poll times out.
  }
  return nullptr;
}

}  // namespace

int startProducer(Device& device) {
  device.stopping = false;
  // The host program's signals are not for this thread: start it with all
  // of them blocked so process-directed signals reach the program's own.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int error = pthread_create(&device.producer, nullptr, producerThread, &device);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) return error == EAGAIN ? ENOMEM : error;
  device.producerPid = getpid();
  return 0;
}

void stopProducer(Device& device, std::unique_lock<std::mutex>& lock) {
  if (device.producerPid == 0) return;
  if (device.producerPid != getpid()) {  // a child after fork: that thread stayed in the parent
    device.producerPid = 0;
    return;
  }
  device.stopping = true;
  device.changed.notify_all();
  const pthread_t thread = device.producer;
  device.producerPid = 0;
  lock.unlock();
  pthread_join(thread, nullptr);
  lock.lock();
  device.stopping = false;
}

void unplugDevice(Device& device) {
  device.unplugged = true;
  for (Handle* handle : device.handles) {
    if (handle->writeFd >= 0) libc::close(handle->writeFd);
    handle->writeFd = -1;
  }
  device.changed.notify_all();
}

}  // namespace fakecam
