// Micro-benchmarks of the per-frame paths: the frame queue hand-off to a consumer that already
// waits on another thread, the part write path against a sink that discards, and the reader of
// v4l2-ctl's format listing.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <thread>

#include "frame_queue.hpp"
#include "stream.hpp"
#include "video_device.hpp"

namespace camstream {
namespace {

// Ping-pong over two queues: each iteration is two hand-offs, each to a thread that is already
// parked in pop(), which is the capture task's situation at any frame rate a viewer keeps up with.
void BM_FrameQueueHandOffToWaitingConsumer(benchmark::State& state) {
  FrameQueue toConsumer(8), back(8);
  std::thread consumer([&] {
    while (std::optional<Frame> frame = toConsumer.pop()) back.push(std::move(*frame));
    back.close();
  });
  Frame frame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    toConsumer.push(std::move(frame));
    frame = std::move(*back.pop());
  }
  toConsumer.close();
  consumer.join();
  state.SetItemsProcessed(2 * state.iterations());
  state.SetLabel("items = hand-offs");
}
BENCHMARK(BM_FrameQueueHandOffToWaitingConsumer)->Arg(250000)->UseRealTime();

// Counts bytes and drops them, as a socket that never pushes back would.
class DiscardingSink final : public ByteSink {
 public:
  Status write(std::span<const ConstBuffer> pieces) override {
    for (const ConstBuffer& piece : pieces) bytes += piece.size();
    benchmark::DoNotOptimize(bytes);
    return {};
  }
  std::size_t bytes = 0;
};

void BM_PartWritePath(benchmark::State& state) {
  DiscardingSink sink;
  const PartHeader header{{"Content-Type", "image/jpeg"}};
  MultipartWriter writer(sink, std::string(60, 'a'), header);
  const Frame frame(static_cast<std::size_t>(state.range(0)), 0x55);
  for (auto _ : state) {
    Status started = writer.createPart();
    Status written = writer.writeFrame(frame);
    benchmark::DoNotOptimize(started);
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("items = parts");
}
BENCHMARK(BM_PartWritePath)->Arg(250000);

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
