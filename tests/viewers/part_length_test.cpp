// ffmpeg's multipart reader (mpjpeg) on frames that hold CR LF "--" in their
// compressed data, as a camera's JPEG may by chance (the emulated camera's
// FAKECAM_BOUNDARY_BYTES puts them into every frame). By default the reader
// ends a part at the first CR LF "--": it hands the decoder a picture cut
// short, then finds no part header after the "--" and takes that for the end
// of the input. It reads every frame when it matches the whole boundary
// (-strict_mime_boundary 1) or when every part tells its length (camstream
// --part-length).
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "service_process.hpp"
#include "test_process.hpp"

namespace camstream::testing {
namespace {

using e2e::ServiceProcess;

constexpr const char* kStreamUrl = "http://127.0.0.1:9090/stream";
constexpr std::size_t kWantedFrames = 30;
// What ffmpeg 5.1 says when its reader cuts a part at the bytes: the JPEG
// decoder, given the part up to them, misses the end of the picture; the
// reader then finds no part header where it expects one.
constexpr const char* kPictureCutShort = "EOI missing";
constexpr const char* kNoPartHeader = "Invalid data found when processing input";

struct ReaderCase {
  const char* name;
  std::vector<std::string> serviceArgs;
  std::vector<std::string> readerOptions;  // ffmpeg's options for its input
  bool readsEveryFrame;
};

void PrintTo(const ReaderCase& row, std::ostream* out) { *out << row.name; }

const std::vector<ReaderCase>& cases() {
  static const std::vector<ReaderCase> table{
      {"DefaultReaderStopsAtTheFirstFrame", {}, {}, false},
      {"StrictBoundary", {}, {"-strict_mime_boundary", "1"}, true},
      {"PartLength", {"--part-length"}, {}, true},
  };
  return table;
}

// The checksum of every picture ffmpeg decoded: framemd5 prints one line per
// picture, its checksum last.
std::vector<std::string> pictureChecksums(const std::string& framemd5) {
  std::vector<std::string> checksums;
  std::stringstream lines(framemd5);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') checksums.push_back(line.substr(line.rfind(',') + 1));
  }
  return checksums;
}

bool mentions(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

class FfmpegReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(FfmpegReader, OnFramesThatHoldCrLfDashDash) {
  const ReaderCase& row = GetParam();
  ServiceProcess service({.env = {{"FAKECAM_BOUNDARY_BYTES", "every"}}, .args = row.serviceArgs});
  ASSERT_TRUE(service.waitForPort(20s)) << service.stderrText();

  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning"};
  argv.insert(argv.end(), row.readerOptions.begin(), row.readerOptions.end());
  argv.insert(argv.end(),
              {"-i", kStreamUrl, "-frames:v", std::to_string(kWantedFrames), "-f", "framemd5", "-"});
  TestProcess ffmpeg(argv);
  ASSERT_TRUE(ffmpeg.started());
  // Either way ffmpeg ends with 0: a part without a header after it is the end of its input.
  ASSERT_EQ(ffmpeg.waitForExit(60s), 0) << ffmpeg.describe();
  const std::vector<std::string> checksums = pictureChecksums(ffmpeg.output());
  const std::string messages = ffmpeg.errors();
  EXPECT_FALSE(mentions(service.stderrText(), "fakecam:")) << service.stderrText();

  if (row.readsEveryFrame) {
    EXPECT_EQ(checksums.size(), kWantedFrames) << ffmpeg.describe();
    EXPECT_EQ(std::set<std::string>(checksums.begin(), checksums.end()).size(), checksums.size())
        << "a picture was decoded twice";
    EXPECT_FALSE(mentions(messages, kPictureCutShort)) << messages;
    EXPECT_FALSE(mentions(messages, kNoPartHeader)) << messages;
  } else {
    EXPECT_EQ(checksums.size(), 1U) << "one picture, cut short, and no more\n" << ffmpeg.describe();
    EXPECT_TRUE(mentions(messages, kPictureCutShort)) << messages;
    EXPECT_TRUE(mentions(messages, kNoPartHeader)) << messages;
  }
}

INSTANTIATE_TEST_SUITE_P(BoundaryBytes, FfmpegReader, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

}  // namespace
}  // namespace camstream::testing
