// Raw formats end to end (--format): the emulated camera as a capture card that gives YUYV, UYVY,
// NV12, YU12, RGB3 and BGR3, the real service encoding them, and every part decoded again by
// libjpeg-turbo and held against the picture the emulator drew for that frame. Also: encoders
// slower than the camera, a format the driver does not grant, one that cannot be encoded, and
// the default mode that starts no encoder.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame_record.hpp"
#include "load_support.hpp"
#include "picture.hpp"
#include "service_process.hpp"
#include "stream_viewer.hpp"

namespace camstream::e2e {
namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool kRssIsMeaningful = true;
#else
constexpr bool kRssIsMeaningful = false;  // sanitizer runtimes keep freed memory by design
#endif

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;
const std::string kCard = "MJPG,YUYV,UYVY,NV12,YU12,RGB3,BGR3,GREY";

std::uint32_t fourcc(const std::string& name) {
  return std::uint32_t(name[0]) | std::uint32_t(name[1]) << 8 | std::uint32_t(name[2]) << 16 |
         std::uint32_t(name[3]) << 24;
}

// Peak signal-to-noise ratio of `decoded` against `source`, planes of `width` x `rows`, `source`
// rows repeated `repeat` times (4:2:0 chroma held against 4:2:2), leaving out rows [skipFrom,
// skipTo) of the decoded plane.
double psnr(const std::uint8_t* decoded, int decodedStride, const std::uint8_t* source, int sourceStride, int width,
            int rows, int repeat, std::pair<int, int> skip) {
  double squares = 0;
  std::size_t count = 0;
  for (int y = 0; y < rows; ++y) {
    if (y >= skip.first && y < skip.second) continue;
    for (int x = 0; x < width; ++x) {
      const double d = double(decoded[y * decodedStride + x]) - source[(y / repeat) * sourceStride + x];
      squares += d * d;
      ++count;
    }
  }
  const double mse = squares / double(count);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Quality {
  double luma = 0;
  double chroma = 0;
  bool decoded = false;
};

// The part decoded to its YCbCr planes (no upsampling, no colour conversion) and held against
// the emulator's picture of frame `seq` in `format`, but for the line that shows the time it was
// drawn, which no stamp tells.
Quality compareWithSource(const std::string& jpeg, const std::string& format, std::uint64_t seq) {
  Quality quality;
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(decoder, bytes, jpeg.size(), &width, &height, &subsampling, &colourspace) != 0 ||
      width != int(kWidth) || height != int(kHeight)) {
    tjDestroy(decoder);
    return quality;
  }
  std::vector<std::uint8_t> planes[3];
  unsigned char* pointers[3];
  int strides[3];
  for (int i = 0; i < 3; ++i) {
    strides[i] = tjPlaneWidth(i, width, subsampling);
    planes[i].resize(tjPlaneSizeYUV(i, width, 0, height, subsampling));
    pointers[i] = planes[i].data();
  }
  quality.decoded = tjDecompressToYUVPlanes(decoder, bytes, jpeg.size(), pointers, width, strides, height, 0) == 0;
  tjDestroy(decoder);
  if (!quality.decoded) return quality;

  fakecam::Picture source(kWidth, kHeight);
  source.draw(fourcc(format), static_cast<std::uint32_t>(seq), 0);
  const auto [from, to] = fakecam::Picture::timeTextRows(kHeight);
  quality.luma = psnr(planes[0].data(), strides[0], source.plane(0), source.stride(0), width, height, 1,
                      {int(from), int(to)});
  // 4:2:2 chroma has every row, 4:2:0 every other one: the emulator's chroma is 4:2:0.
  const int chromaRows = tjPlaneHeight(1, height, subsampling);
  const int repeat = chromaRows == height ? 2 : 1;
  const std::pair<int, int> chromaSkip{int(from) * chromaRows / height, (int(to) * chromaRows + height - 1) / height};
  quality.chroma = std::min(psnr(planes[1].data(), strides[1], source.plane(1), source.stride(1), width / 2,
                                 chromaRows, repeat, chromaSkip),
                            psnr(planes[2].data(), strides[2], source.plane(2), source.stride(2), width / 2,
                                 chromaRows, repeat, chromaSkip));
  return quality;
}

class RawService {
 public:
  explicit RawService(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env.emplace("FAKECAM_FORMATS", kCard);  // unless the test names its own
    service_ = std::make_unique<ServiceProcess>(ServiceProcess::Options{.env = record_.serviceEnv(env), .args = args});
  }
  ServiceProcess& operator*() { return *service_; }
  ServiceProcess* operator->() { return service_.get(); }
  const FrameRecord& record() const { return record_; }

 private:
  FrameRecord record_;
  std::unique_ptr<ServiceProcess> service_;
};

std::vector<std::string> rawArgs(const std::string& format, std::vector<std::string> more = {}) {
  std::vector<std::string> args{"--format", format, "--size", std::to_string(kWidth) + "x" + std::to_string(kHeight)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

struct FormatCase {
  std::string asked;    // --format
  std::string granted;  // what the card gives for it (I420 is YU12's other name)
  std::string sampling;
  friend void PrintTo(const FormatCase& format, std::ostream* out) { *out << format.asked; }
};

class EveryRawFormat : public ::testing::TestWithParam<FormatCase> {};

// Twelve parts of each format: each decodes to the emulator's picture of the frame its stamp
// names (PSNR >= 35 dB at the default quality 80), the stamps come in capture order and are
// those the camera gave the buffers, and the start-up log says what is encoded how.
TEST_P(EveryRawFormat, PartsDecodeToTheCamerasPictureInCaptureOrder) {
  const FormatCase& format = GetParam();
  RawService service(rawArgs(format.asked));
  ASSERT_TRUE(service->waitForPort()) << service->stderrText();
  EXPECT_NE(service->stderrText().find("format: the driver grants " + format.granted + " 640x480 ("),
            std::string::npos)
      << service->stderrText();
  EXPECT_NE(service->stderrText().find("encoded to JPEG at quality 80 on 1 encoder thread"), std::string::npos);
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead());
  std::optional<std::uint64_t> last;
  for (int i = 0; i < 12; ++i) {
    std::optional<Part> part = viewer.nextPart();
    ASSERT_TRUE(part) << "part " << i << "\n" << service->stderrText();
    ASSERT_EQ(part->body.substr(6, 14), "camstream seq=") << "part " << i << " carries no stamp";
    if (last) {
      EXPECT_GT(part->seq, *last) << "out of capture order";
    }
    last = part->seq;
    // The stamp is the buffer's: its sequence and its timestamp (a timeval: whole microseconds).
    for (const fakecam::RecordLine& line : service.record().lines()) {
      if (line.seq == part->seq) {
        EXPECT_EQ(part->monoNs, line.monoNs / 1000 * 1000) << "frame " << part->seq;
      }
    }
    const Quality quality = compareWithSource(part->body, format.granted, part->seq);
    ASSERT_TRUE(quality.decoded) << "part " << i;
    EXPECT_GE(quality.luma, 35) << "frame " << part->seq << " luma";
    EXPECT_GE(quality.chroma, 35) << "frame " << part->seq << " chroma";
    // And not the picture of the frame before: the moving bar and the strip tell them apart.
    if (i == 0) {
      EXPECT_LT(compareWithSource(part->body, format.granted, part->seq + 1).luma, 30);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Card, EveryRawFormat,
                         ::testing::Values(FormatCase{"YUYV", "YUYV", "4:2:2"}, FormatCase{"UYVY", "UYVY", "4:2:2"},
                                           FormatCase{"NV12", "NV12", "4:2:0"}, FormatCase{"YU12", "YU12", "4:2:0"},
                                           FormatCase{"I420", "YU12", "4:2:0"}, FormatCase{"RGB3", "RGB3", "4:2:0"},
                                           FormatCase{"BGR3", "BGR3", "4:2:0"}),
                         [](const auto& info) { return info.param.asked; });

// Downstream of the encoders nothing changes: with --broadcast two viewers both get the encoded
// frames, with their part lengths, and /snapshot answers with one of them.
TEST(RawFormat, BroadcastPartLengthsAndSnapshotServeEncodedFrames) {
  RawService service(rawArgs("NV12", {"--broadcast", "--part-length"}));
  ASSERT_TRUE(service->waitForPort()) << service->stderrText();
  StreamViewer first, second;
  ASSERT_TRUE(first.get() && second.get());
  ASSERT_TRUE(first.readHead() && second.readHead());
  for (StreamViewer* viewer : {&first, &second}) {
    for (int i = 0; i < 5; ++i) {
      std::optional<Part> part = viewer->nextPart();
      ASSERT_TRUE(part);
      EXPECT_NE(part->header.find("Content-Length: " + std::to_string(part->body.size()) + "\r\n"), std::string::npos)
          << part->header;
      EXPECT_GE(compareWithSource(part->body, "NV12", part->seq).luma, 35);
    }
  }
  StreamViewer snapshot;
  ASSERT_TRUE(snapshot.get("/snapshot"));
  std::optional<ResponseHead> head = snapshot.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->statusLine, "HTTP/1.1 200 OK");
  const std::string body = snapshot.readBytes(std::stoul(head->headers["content-length"]));
  std::optional<fakecam::FrameStamp> stamp =
      fakecam::parseFrameStamp(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  ASSERT_TRUE(stamp);
  EXPECT_GE(compareWithSource(body, "NV12", stamp->seq).luma, 35);
}

// Encoders ten times slower than the camera (the test switch --slow-encoders: 300 ms an encode
// against a frame every 33 ms): frames are dropped and counted in the log, the ones that come
// are still in capture order, capture goes on (the camera is never held up), and the service's
// memory stays where it was.
TEST(RawFormat, SlowEncodersDropFramesAndStayBounded) {
  RawService service(rawArgs("YUYV", {"--encoders", "1", "--slow-encoders", "300"}));
  ASSERT_TRUE(service->waitForPort()) << service->stderrText();
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead());
  std::vector<std::uint64_t> seqs;
  long rssAfterFirst = 0;
  for (int i = 0; i < 12; ++i) {
    std::optional<Part> part = viewer.nextPart(5s);
    ASSERT_TRUE(part) << service->stderrText();
    seqs.push_back(part->seq);
    if (i == 1) rssAfterFirst = load::usageOf(service->pid()).value_or(load::ProcessUsage{}).rssKiB;
  }
  const long rssAtEnd = load::usageOf(service->pid()).value_or(load::ProcessUsage{}).rssKiB;
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_GT(seqs[i], seqs[i - 1]) << "out of capture order";
  // About one frame in nine comes through; every frame was captured.
  EXPECT_GE(seqs.back() - seqs.front(), 5 * (seqs.size() - 1)) << "the camera was held up by the encoders";
  const std::optional<std::uint64_t> newest = service.record().newestSeq();
  ASSERT_TRUE(newest);
  EXPECT_GE(*newest, seqs.back());
  EXPECT_TRUE(service->waitForStderr("encoders behind the camera: ", 2s)) << service->stderrText();
  EXPECT_NE(service->stderrText().find("raw frames dropped so far (told at most once a minute)"), std::string::npos);
  if (kRssIsMeaningful) {
    // A backlog of 3 s of 640x480 YUYV would be 55 MiB; the pool keeps a few frames.
    EXPECT_LT(rssAtEnd - rssAfterFirst, 4 * 1024) << "RSS grew from " << rssAfterFirst << " to " << rssAtEnd << " KiB";
  }
}

// The webcam of the default catalogue has no NV12: its driver grants Motion-JPEG, which the log
// says and which is served as it is, byte for byte, without loading the encoder.
TEST(RawFormat, AFormatTheDriverDoesNotGrantServesWhatItGrants) {
  FrameRecord record;
  ServiceProcess service(ServiceProcess::Options{.env = record.serviceEnv(), .args = {"--format", "NV12"}});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  EXPECT_NE(service.stderrText().find("format: the driver grants MJPG 1920x1080, not NV12: its JPEGs are served as "
                                      "they are"),
            std::string::npos)
      << service.stderrText();
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead());
  std::optional<Part> part = viewer.nextPart();
  ASSERT_TRUE(part);
  EXPECT_TRUE(record.isCapturedFrame(*part));
}

// A card without the format asked for grants its first one; when that is a raw format camstream
// encodes, it is encoded, and the log says which format that is instead.
TEST(RawFormat, ARawFormatInsteadOfTheOneAskedForIsEncoded) {
  RawService service({"--format", "NV12", "--size", "640x480"}, {{"FAKECAM_FORMATS", "UYVY"}});
  ASSERT_TRUE(service->waitForPort()) << service->stderrText();
  EXPECT_NE(service->stderrText().find("format: the driver grants UYVY 640x480, not NV12 (1280 bytes per line)"),
            std::string::npos)
      << service->stderrText();
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead());
  std::optional<Part> part = viewer.nextPart();
  ASSERT_TRUE(part);
  EXPECT_GE(compareWithSource(part->body, "UYVY", part->seq).luma, 35);
}

// The card grants GREY whatever is asked: a raw format camstream cannot encode ends start-up with
// status 1 and a line that says so, before the port opens.
TEST(RawFormat, ARawFormatThatCannotBeEncodedEndsStartUp) {
  ServiceProcess service(ServiceProcess::Options{.env = {{"FAKECAM_FORMATS", "GREY"}}, .args = {"--format", "YUYV"}});
  std::optional<ExitStatus> status = service.waitForExit(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(service.stderrText().find("format YUYV: the driver grants GREY, which camstream cannot encode to JPEG"),
            std::string::npos)
      << service.stderrText();
  EXPECT_FALSE(canConnect("127.0.0.1", 9090));
}

// Without --format the default pass-through starts no encoder thread (the emulator itself maps
// TurboJPEG into every process it is preloaded in, so the library's mapping tells nothing here);
// with --encoders 3 there are exactly three more threads.
TEST(RawFormat, TheDefaultModeStartsNoEncoders) {
  int threadsByDefault = 0;
  {
    RawService service({});
    ASSERT_TRUE(service->waitForPort()) << service->stderrText();
    StreamViewer viewer;
    ASSERT_TRUE(viewer.get());
    ASSERT_TRUE(viewer.readHead());
    std::optional<Part> part = viewer.nextPart();
    ASSERT_TRUE(part);
    EXPECT_TRUE(service.record().isCapturedFrame(*part));
    EXPECT_EQ(service->stderrText().find("format: the driver grants"), std::string::npos);
    threadsByDefault = load::usageOf(service->pid()).value_or(load::ProcessUsage{}).threads;
  }
  RawService service(rawArgs("YUYV", {"--encoders", "3"}));
  ASSERT_TRUE(service->waitForPort()) << service->stderrText();
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead());
  ASSERT_TRUE(viewer.nextPart());
  EXPECT_EQ(load::usageOf(service->pid()).value_or(load::ProcessUsage{}).threads, threadsByDefault + 3);
}

// --persistent: the camera unplugged and back, the encoded frames resume in the same response.
TEST(RawFormat, PersistentModeResumesEncodedFramesAfterAnUnplug) {
  RawService service(rawArgs("YUYV", {"--persistent"}), {{"FAKECAM_EVENTS", "20:unplug=1"}});
  ASSERT_TRUE(service->waitForPort()) << service->stderrText();
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead());
  bool sawPlaceholder = false;
  int afterReplug = 0;
  for (int i = 0; i < 200 && afterReplug < 3; ++i) {
    std::optional<Part> part = viewer.nextPart(5s);
    ASSERT_TRUE(part) << service->stderrText();
    if (part->body.substr(6, 14) != "camstream seq=") {
      sawPlaceholder = true;
      continue;
    }
    EXPECT_GE(compareWithSource(part->body, "YUYV", part->seq).luma, 35);
    if (sawPlaceholder) ++afterReplug;
  }
  EXPECT_TRUE(sawPlaceholder) << service->stderrText();
  EXPECT_EQ(afterReplug, 3) << service->stderrText();
}

}  // namespace
}  // namespace camstream::e2e
