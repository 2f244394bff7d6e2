// The emulated camera as the real v4l-utils see it: v4l2-ctl's report,
// catalogue and capture, and v4l2-compliance's verdict.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

#include "fakecam_frame.hpp"
#include "run_program.hpp"

namespace fakecam {
namespace {

using std::chrono::seconds;
using testing::runProgram;

// One directory per test, removed afterwards.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    // mkdtemp() replaces the X's in place, so it needs a writable string of its own.
    std::string pattern = (std::filesystem::temp_directory_path() / "fakecam-tools-XXXXXX").string();
    // An empty path marks failure. The test asserts on it, and the destructor then has nothing to
    // remove.
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~ScratchDirectory() {
    // The overload with an error code does not report failures by throwing, which would end the
    // program if it happened in a destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector; the caller notices through its frame
  // count.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(V4l2Ctl, AllDescribesAMotionJpegCaptureDevice) {
  auto run = runProgram({"v4l2-ctl", "--device", "/dev/video0", "--all"}, {}, seconds(20));
  ASSERT_TRUE(run.started) << "v4l2-ctl (package v4l-utils) is missing";
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_NE(run.output.find("Video Capture"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Bus info         : usb-fakecam-1"), std::string::npos) << run.output;
  // The texts include v4l2-ctl's own column padding, so they match its layout as well as the
  // values.
  EXPECT_NE(run.output.find("Width/Height      : 1920/1080"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Pixel Format      : 'MJPG' (Motion-JPEG)"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Frames per second: 30.000 (30/1)"), std::string::npos) << run.output;
}

// The listing, read with the line shapes a catalogue reader relies on.
using Catalogue = std::map<std::string, std::vector<std::pair<std::string, std::vector<std::string>>>>;

Catalogue parseListing(const std::string& text) {
  const std::regex header(R"(\[(\d+)\]: '(\S+)')");
  const std::regex size(R"(Size: Discrete (\d+x\d+))");
  const std::regex interval(R"(Interval: Discrete (\d+\.\d+)s \((\d+\.\d+) fps\))");
  Catalogue catalogue;
  std::string format;
  std::istringstream lines(text);
  std::smatch match;
  // The listing is nested by line order: a format line such as "[0]: 'MJPG'" sets the current
  // format, a size line adds an entry to it, and an interval line adds to the latest size.
  // "Interval: Discrete 0.033s (30.000 fps)" is stored as "0.033s 30.000". Lines of another shape
  // are skipped.
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, match, header)) {
      format = match[2];
    } else if (std::regex_search(line, match, size)) {
      catalogue[format].push_back({match[1], {}});
    } else if (std::regex_search(line, match, interval) && !catalogue[format].empty()) {
      catalogue[format].back().second.push_back(std::string(match[1]) + "s " + std::string(match[2]));
    }
  }
  return catalogue;
}

TEST(V4l2Ctl, ListsTheCatalogueWithDiscreteSizesAndIntervals) {
  auto run = runProgram({"v4l2-ctl", "--list-formats-ext", "-d", "/dev/video0"}, {}, seconds(20));
  ASSERT_TRUE(run.started);
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  // The intervals are printed rounded to milliseconds: 1/30 s as 0.033 and 1/15 s as 0.067.
  const std::vector<std::string> fullAndHalf{"0.033s 30.000", "0.067s 15.000"};
  // Sizes and intervals are vectors, so their order counts: YUYV must list 640x480 first, MJPG
  // last. The order of the two formats does not matter in a map.
  Catalogue expected{
      {"MJPG", {{"1920x1080", fullAndHalf}, {"1280x720", fullAndHalf}, {"640x480", fullAndHalf}}},
      {"YUYV", {{"640x480", fullAndHalf}, {"1280x720", {"0.100s 10.000"}}, {"1920x1080", {"0.200s 5.000"}}}},
  };
  EXPECT_EQ(parseListing(run.output), expected) << run.output;
}

TEST(V4l2Ctl, StreamMmapCapturesDecodableStampedFrames) {
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string file = scratch.path() + "/capture.mjpg";
  auto run = runProgram(
      {"v4l2-ctl", "-d", "/dev/video0", "--stream-mmap", "--stream-count=60", "--stream-to=" + file}, {},
      seconds(30));
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const std::vector<uint8_t> bytes = readFile(file);
  const auto frames = splitFrames(bytes);
  ASSERT_EQ(frames.size(), 60U);

  tjhandle decoder = tjInitDecompress();
  ASSERT_NE(decoder, nullptr);
  // One tightly packed RGB picture, 1920 * 1080 * 3 = 6220800 bytes, reused for each frame.
  std::vector<uint8_t> rgb(1920 * 1080 * 3);
  std::optional<FrameStamp> previous;
  for (const auto& frame : frames) {
    auto stamp = parseFrameStamp(frame);
    ASSERT_TRUE(stamp.has_value());
    if (previous) {
      // Greater, not greater by one: frames may be dropped while v4l2-ctl writes its file, but
      // none may repeat or go backwards.
      EXPECT_GT(stamp->seq, previous->seq);
      EXPECT_GT(stamp->monoNs, previous->monoNs);
    }
    previous = stamp;
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    ASSERT_EQ(
        tjDecompressHeader3(decoder, frame.data(), frame.size(), &width, &height, &subsampling, &colourspace),
        0)
        << "frame " << stamp->seq << ": " << tjGetErrorStr2(decoder);
    // These two checks also guard the buffer, since the decoder writes as many rows and columns as
    // it is told.
    ASSERT_EQ(width, 1920);
    ASSERT_EQ(height, 1080);
    // A pitch of 0 means rows without padding, 1920 * 3 bytes each, which is the stride given to
    // readStrip() below.
    ASSERT_EQ(tjDecompress2(decoder, frame.data(), frame.size(), rgb.data(), width, 0, height, TJPF_RGB, 0),
              0)
        << "frame " << stamp->seq << ": " << tjGetErrorStr2(decoder);
    // The number drawn in the picture must equal the one in the stamp, so pixels and stamp belong
    // to the same frame.
    EXPECT_EQ(strip::readStrip(rgb.data(), width, height, size_t{1920} * 3), stamp->seq);
  }
  tjDestroy(decoder);
}

TEST(V4l2Compliance, StreamingSuitePassesWithoutFailures) {
  auto run = runProgram({"v4l2-compliance", "-d", "/dev/video0", "-s"}, {}, seconds(60));
  ASSERT_TRUE(run.started) << "v4l2-compliance (package v4l-utils) is missing";
  // Checked before the totals, because a run that was cut short may not have printed them.
  ASSERT_FALSE(run.timedOut) << run.output;
  std::smatch totals;
  ASSERT_TRUE(std::regex_search(
      run.output, totals,
      std::regex(R"(Total for .*: (\d+), Succeeded: (\d+), Failed: (\d+), Warnings: (\d+))")))
      << run.output;
  std::cout << totals[0] << "\n";
  // Group 3 is the failures; groups 1 and 2, total and succeeded, must agree. Warnings are printed
  // with the line above but do not fail the test.
  EXPECT_EQ(totals[3], "0") << run.output;
  EXPECT_EQ(totals[1], totals[2]) << run.output;
  EXPECT_EQ(run.exitStatus, 0) << run.output;
}

}  // namespace
}  // namespace fakecam
