// The encoder pool; see encoder_pool.hpp.
#include "capture/encoder_pool.hpp"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "status/service_counters.hpp"

namespace camstream {

namespace {
// Carries raw frames from the loop's thread to encoder threads and the JPEGs back to an outlet.
// take() copies a frame into a Job and puts it in waiting_; runEncoder() pulls it, encodes it
// without the lock, files it in finished_ and posts handOnFinished(), which offers the JPEGs in
// ticket order. mutex_ guards the queues, the counts and stopping_, while outlet_, ready_ and
// heldRelease_ belong to the loop and go without it. A Job is in one side's hands at a time, so
// its buffers are filled and read unlocked.
constexpr std::chrono::minutes kDropTellInterval{1};
constexpr std::uint8_t kComMarker = 0xFE;
// A COM segment's length field counts itself and at most 65533 bytes of text.
constexpr std::size_t kComHeader = 4;
}  // namespace

// For example, 1920x1080 at 30 fps is 62,208,000 pixels a second, 1.56 encoders' worth, so 2 are
// wanted; 4 cores leave 3 to spare and the answer is 2. One core, or a count of 0, still gives 1,
// which also keeps the clamp's upper bound from falling below its lower one.
unsigned defaultEncoderThreads(std::uint32_t width, std::uint32_t height, std::uint32_t fps, unsigned cores) {
  const double pixelsPerSecond = static_cast<double>(width) * height * fps;
  const auto wanted = static_cast<unsigned>(std::ceil(pixelsPerSecond / kPixelsPerEncoder));
  const unsigned spare = cores > 1 ? cores - 1 : 1;
  return std::clamp(wanted, 1U, std::min(spare, kMaxEncoders));
}

// The queue is captured by reference and must outlive the outlet; the executor is copied. Binding
// the handler to `loop` brings waitForRoom()'s callback back to where the pool's unlocked fields
// may be touched.
FrameOutlet outletTo(FrameQueue& queue, const boost::asio::any_io_executor& loop) {
  return FrameOutlet{
      [] { return true; },
      nullptr,
      [&queue](Frame& frame) { return queue.offer(frame); },
      [&queue, loop](std::function<void(bool)> handler) { queue.whenRoom(boost::asio::bind_executor(loop, std::move(handler))); },
  };
}

// Publishing moves the frame out and reports true, so ready_ stays empty with this outlet and no
// driver buffer is held back.
FrameOutlet outletTo(FrameBroadcast& broadcast) {
  return FrameOutlet{
      [&broadcast] { return broadcast.wanted(); },
      [&broadcast] { broadcast.skipped(); },
      [&broadcast](Frame& frame) {
        broadcast.publish(std::move(frame));
        return true;
      },
      [](const std::function<void(bool)>& handler) { handler(true); },
  };
}

Result<std::shared_ptr<EncoderPool>> EncoderPool::start(const boost::asio::any_io_executor& loop,
                                                        EncoderSettings settings) {
  if (settings.threads == 0 || settings.threads > kMaxEncoders)
    return Error("encoders: " + std::to_string(settings.threads) + " threads, not 1.." + std::to_string(kMaxEncoders));
  Result<std::shared_ptr<const TurboJpeg>> library = loadTurboJpeg();
  if (!library) return library.error().wrap("encoders: %w");
  // Every handle is made before the first thread starts, so a failure here returns with nothing to
  // stop.
  std::vector<std::unique_ptr<JpegEncoder>> encoders;
  for (unsigned i = 0; i < settings.threads; ++i) {
    Result<std::unique_ptr<JpegEncoder>> encoder = JpegEncoder::create(library.value(), settings.layout, settings.quality);
    if (!encoder) return encoder.error().wrap("encoders: %w");
    encoders.push_back(std::move(encoder).value());
  }
  // The pool must be owned by a shared_ptr from the start: the wakes posted by the encoders rely
  // on weak_from_this().
  std::shared_ptr<EncoderPool> pool(new EncoderPool(loop, settings));
  try {
    for (std::unique_ptr<JpegEncoder>& encoder : encoders) {
      // The thread gets a plain pointer: a shared one would keep the pool alive, and the
      // destructor that stops the threads would not run.
      pool->threads_.emplace_back([self = pool.get(), mine = std::move(encoder)] { self->runEncoder(*mine); });
    }
  } catch (const std::system_error& failure) {
    pool->stopEncoders();
    return Error::withErrno(std::string("encoders: cannot start a thread: ") + failure.what(), failure.code().value());
  }
  return pool;
}

EncoderPool::EncoderPool(boost::asio::any_io_executor loop, EncoderSettings settings)
    : loop_(std::move(loop)), settings_(settings) {}

EncoderPool::~EncoderPool() { stopEncoders(); }

void EncoderPool::stopEncoders() noexcept {
  {
    // Setting the flag under the lock keeps an encoder that has just found nothing to do from
    // missing the notification and sleeping on through the join.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

EncoderCounts EncoderPool::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

// ---- the encoders' side ---------------------------------------------------------------------------

void EncoderPool::runEncoder(JpegEncoder& encoder) {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    // Checked before the queue: frames still waiting at the stop are left unencoded.
    if (stopping_) return;
    Job* job = waiting_.front();
    waiting_.pop_front();
    // Drawn under the same lock as the pop, so tickets follow capture order. A frame dropped while
    // waiting has no ticket yet and leaves no gap for handOnFinished() to get stuck at.
    const std::uint64_t ticket = nextTicket_++;
    lock.unlock();
    encode(encoder, *job);
    lock.lock();
    finished_.emplace(ticket, job);
    // The loop looks at every finished job in order; one wake per job, a wake that finds
    // nothing new costs nothing.
    boost::asio::post(loop_, [weak = weak_from_this()] {
      if (std::shared_ptr<EncoderPool> self = weak.lock()) self->handOnFinished();
    });
  }
}

// No exception leaves an encoder thread: a job that cannot be done is handed on as not encoded.
void EncoderPool::encode(JpegEncoder& encoder, Job& job) const {
  job.encoded = false;
  try {
    if (settings_.slowdown.count() > 0) std::this_thread::sleep_for(settings_.slowdown);
    if (!job.whole) return;
    Result<std::span<const std::uint8_t>> jpeg = encoder.encodeStaged(job.staged.data());
    if (!jpeg) return;
    // The result is a view into the encoder's own buffer, which its next encode overwrites, hence
    // the copy.
    job.jpeg.assign(jpeg.value().begin(), jpeg.value().end());
    job.encoded = true;
  } catch (...) {  // out of memory for the JPEG's copy
  }
}

// ---- the loop's side ------------------------------------------------------------------------------

void EncoderPool::feed(FrameOutlet outlet) {
  outlet_ = std::move(outlet);
  ready_.clear();
  heldRelease_ = nullptr;
  waitingForRoom_ = false;
}

EncoderPool::Job* EncoderPool::jobForNextFrame() {
  std::lock_guard lock(mutex_);
  ++counts_.taken;
  if (!idle_.empty()) {
    Job* job = idle_.back();
    idle_.pop_back();
    return job;
  }
  // With 2 threads the cap is 2 + 2 * 2 = 6 jobs. At either limit the oldest waiting job is taken
  // back and its picture overwritten by the new one, so the newer frame survives.
  if (waiting_.size() >= kWaitingFrames || jobs_.size() >= kWaitingFrames + 2 * settings_.threads) {
    ++counts_.dropped;
    ++status::counters.framesUnencoded;
    if (waiting_.empty()) return nullptr;  // every job is being encoded or handed on: this frame goes
    Job* oldest = waiting_.front();
    waiting_.pop_front();
    return oldest;
  }
  // Jobs sit behind unique_ptr, so the raw pointers in the queues stay valid when this vector
  // grows.
  jobs_.push_back(std::make_unique<Job>());
  return jobs_.back().get();
}

void EncoderPool::take(std::span<const std::uint8_t> raw, CaptureStamp stamp, std::function<void()> release) {
  if (!outlet_ || !outlet_->wanted()) {
    if (outlet_ && outlet_->skipped) {
      outlet_->skipped();
      ++status::counters.framesDropped;  // a broadcast's frame that nobody watched, as without encoding
    }
    return release();
  }
  Job* job = jobForNextFrame();
  if (job != nullptr) {
    // The job is ours alone until it waits: no encoder sees it before. A frame short of its
    // picture is not read; it goes to an encoder all the same, to keep its place in the order.
    job->whole = raw.size() >= settings_.layout.frameBytes();
    job->staged.resize(JpegEncoder::stagedBytes(settings_.layout));
    if (job->whole) JpegEncoder::stage(settings_.layout, raw, job->staged.data());
    job->stamp = stamp;
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(job);
    }
    work_.notify_one();
  }
  tellDrops();
  // The picture is copied by now, so holding the release protects no data; it only keeps the
  // driver short of a buffer until the backlog has gone.
  if (ready_.empty()) return release();
  heldRelease_ = std::move(release);
}

void EncoderPool::handOnFinished() {
  for (;;) {
    Job* job = nullptr;
    {
      std::lock_guard lock(mutex_);
      // If ticket 5 is finished while 4 is still being encoded, this finds nothing and returns;
      // the wake for 4 then hands on both. A failed job uses up its ticket too, so it does not
      // block those behind it.
      auto next = finished_.find(nextToHandOn_);
      if (next == finished_.end()) return;
      job = next->second;
      finished_.erase(next);
      ++nextToHandOn_;
      if (job->encoded) ++counts_.encoded; else ++counts_.failed;
    }
    std::optional<Frame> frame;
    if (job->encoded) {
      // A 28-byte text gives a length field of 30, bytes 0x00 0x1E, and makes the frame 32 bytes
      // longer than the JPEG. The copy below skips the JPEG's own first two bytes, since SOI is
      // already written.
      const std::string text = captureStampText(job->stamp);
      // SOI, the COM segment, then the rest of the JPEG as TurboJPEG wrote it.
      frame.emplace(job->jpeg.size() + kComHeader + text.size());
      std::uint8_t* at = frame->data();
      *at++ = 0xFF;
      *at++ = 0xD8;
      *at++ = 0xFF;
      *at++ = kComMarker;
      *at++ = static_cast<std::uint8_t>((text.size() + 2) >> 8);
      *at++ = static_cast<std::uint8_t>((text.size() + 2) & 0xFF);
      std::copy(text.begin(), text.end(), at);
      std::memcpy(at + text.size(), job->jpeg.data() + 2, job->jpeg.size() - 2);
    }
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(job);
    }
    if (frame) handOn(std::move(*frame));
  }
}

void EncoderPool::handOn(Frame frame) {
  if (!outlet_) return;
  // With older frames in ready_ the outlet is not even asked, or this one could overtake them.
  if (ready_.empty() && outlet_->offer(frame)) return;
  ready_.push_back(std::move(frame));
  waitForRoom();
}

void EncoderPool::waitForRoom() {
  // One request for room is outstanding at a time; its handler drains everything that has gathered
  // by then.
  if (waitingForRoom_ || !outlet_) return;
  waitingForRoom_ = true;
  outlet_->whenRoom([weak = weak_from_this()](bool open) {
    std::shared_ptr<EncoderPool> self = weak.lock();
    if (!self) return;
    self->waitingForRoom_ = false;
    if (!open) {
      self->ready_.clear();
    } else {
      while (!self->ready_.empty() && self->outlet_ && self->outlet_->offer(self->ready_.front()))
        self->ready_.pop_front();
    }
    if (!self->ready_.empty()) return self->waitForRoom();
    // Reached with ready_ empty, also after a closed outlet, so the driver buffer goes back either
    // way. The field is emptied before the call, in case the release leads back into take().
    if (std::function<void()> release = std::exchange(self->heldRelease_, nullptr)) release();
  });
}

void EncoderPool::tellDrops() {
  const std::uint64_t dropped = counts().dropped;
  if (dropped == droppedTold_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first drop is told at once. Later ones wait for the first take() after the interval, and
  // that line gives the running total.
  if (droppedToldAt_ && now - *droppedToldAt_ < kDropTellInterval) return;
  droppedToldAt_ = now;
  droppedTold_ = dropped;
  log::line("encoders behind the camera: " + std::to_string(dropped) +
            " raw frames dropped so far (told at most once a minute)");
}

}  // namespace camstream
