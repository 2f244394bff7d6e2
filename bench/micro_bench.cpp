// Micro-benchmarks of the per-frame paths: the frame queue hand-off to a consumer coroutine that
// already waits on the same loop, the part write path against a sink that discards, the copy of
// a frame out of a mapped buffer, and the reader of v4l2-ctl's format listing.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <exception>
#include <string>

#include "delivery/frame_queue.hpp"
#include "delivery/stream.hpp"
#include "device/video_device.hpp"

namespace camstream {
namespace {

namespace asio = boost::asio;

// Starts `task` on `loop`; an exception that ends it marks the benchmark as failed rather than
// reporting the time of a run that did not happen.
void spawn(asio::io_context& loop, benchmark::State& state, asio::awaitable<void> task) {
  asio::co_spawn(loop, std::move(task), [&state](const std::exception_ptr& thrown) {
    if (thrown) state.SkipWithError("a coroutine of the benchmark threw");
  });
}

// Sends every frame it gets back on `back`, until `toConsumer` is closed.
asio::awaitable<void> echoFrames(FrameQueue& toConsumer, FrameQueue& back) {
  while (std::optional<Frame> frame = co_await toConsumer.pop()) (void)co_await back.push(std::move(*frame));
  back.close();
}

// Each iteration pushes the frame to the echoing consumer and waits in pop() for it to come back.
asio::awaitable<void> pingPong(benchmark::State& state, FrameQueue& toConsumer, FrameQueue& back,
                               Frame frame) {
  for (auto _ : state) {
    (void)co_await toConsumer.push(std::move(frame));
    std::optional<Frame> returned = co_await back.pop();
    if (!returned) {
      state.SkipWithError("the frame did not come back");
      break;
    }
    frame = std::move(*returned);
  }
  toConsumer.close();
}

// Ping-pong over two queues: each iteration is two hand-offs, each to a coroutine that is
// already suspended in pop(), which is the capture task's situation at any frame rate a viewer
// keeps up with. A hand-off is a post to the loop and a resume, so this is the loop's round trip.
void BM_FrameQueueHandOffToWaitingConsumer(benchmark::State& state) {
  asio::io_context loop;
  FrameQueue toConsumer(8), back(8);
  spawn(loop, state, echoFrames(toConsumer, back));
  spawn(loop, state, pingPong(state, toConsumer, back, Frame(static_cast<std::size_t>(state.range(0)))));
  loop.run();
  state.SetItemsProcessed(2 * state.iterations());
  state.SetLabel("items = hand-offs");
}
BENCHMARK(BM_FrameQueueHandOffToWaitingConsumer)->Arg(250000);

// Counts bytes and drops them, as a socket that never pushes back would.
class DiscardingSink final : public ResponseWriter {
 public:
  void setHeader(std::string_view /*name*/, std::string_view /*value*/) override {}
  asio::awaitable<Status> writeHeader(boost::beast::http::status /*status*/) override {
    co_return Status::success();
  }
  asio::awaitable<Status> write(std::span<const ConstBuffer> pieces) override {
    for (const ConstBuffer& piece : pieces) bytes += piece.size();
    benchmark::DoNotOptimize(bytes);
    co_return Status::success();
  }
  std::size_t bytes = 0;
};

asio::awaitable<void> writeParts(benchmark::State& state, MultipartWriter& writer, const Frame& frame) {
  for (auto _ : state) {
    MultipartWriter::Outcome written = co_await writer.writePart(frame);
    benchmark::DoNotOptimize(written);
  }
}

void BM_PartWritePath(benchmark::State& state) {
  asio::io_context loop;
  DiscardingSink sink;
  const PartHeader header{{"Content-Type", "image/jpeg"}};
  MultipartWriter writer(sink, std::string(60, 'a'), header);
  const Frame frame(static_cast<std::size_t>(state.range(0)), 0x55);
  spawn(loop, state, writeParts(state, writer, frame));
  loop.run();
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("items = parts");
}
BENCHMARK(BM_PartWritePath)->Arg(250000);

// The capture's copy: a new frame of exactly the used bytes, filled from a page-aligned mapping
// as a driver's buffer is, then freed. Where the frame's block puts its bytes relative to a page
// decides the copy's speed (4K aliasing), so this watches the frame storage as much as memcpy.
void BM_FrameCopyFromMappedBuffer(benchmark::State& state) {
  const auto used = static_cast<std::size_t>(state.range(0));
  void* mapping = ::mmap(nullptr, used, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    state.SkipWithError("mmap failed");
    return;
  }
  std::memset(mapping, 0x55, used);
  for (auto _ : state) {
    Frame frame(used);
    std::memcpy(frame.data(), mapping, used);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  ::munmap(mapping, used);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(used));
}
BENCHMARK(BM_FrameCopyFromMappedBuffer)->Arg(250000);

// A listing of the shape v4l2-ctl --list-formats-ext prints, `formats` formats of 40 sizes with
// 6 rates each.
std::string syntheticListing(int formats) {
  static constexpr std::array<const char*, 6> kIntervals = {"0.017s (60.000 fps)", "0.033s (30.000 fps)",
                                                            "0.040s (25.000 fps)", "0.050s (20.000 fps)",
                                                            "0.067s (15.000 fps)", "0.100s (10.000 fps)"};
  std::string text = "ioctl: VIDIOC_ENUM_FMT\n\tType: Video Capture\n\n";
  for (int format = 0; format < formats; ++format) {
    text += "\t[" + std::to_string(format) + "]: 'MJPG' (Motion-JPEG, compressed)\n";
    for (int size = 0; size < 40; ++size) {
      text += "\t\tSize: Discrete " + std::to_string(160 + 32 * size) + "x" +
              std::to_string(120 + 18 * size) + "\n";
      for (const char* interval : kIntervals)
        text += std::string("\t\t\tInterval: Discrete ") + interval + "\n";
    }
    text += "\n";
  }
  return text;
}

void BM_ListingReader(benchmark::State& state) {
  const std::string listing = syntheticListing(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Result<std::vector<FormatInfo>> catalogue = parseV4L2FormatListing(listing);
    if (!catalogue.ok()) state.SkipWithError("the listing did not parse");
    benchmark::DoNotOptimize(catalogue);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(listing.size()));
}
BENCHMARK(BM_ListingReader)->Arg(4)->Arg(64);

}  // namespace
}  // namespace camstream

BENCHMARK_MAIN();
