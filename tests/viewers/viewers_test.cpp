// Real viewers play the stream: browsers, ffmpeg, GStreamer, VLC and
// OpenCV, each against the service under the emulated camera. Every frame
// of the emulated camera carries its frame number in its picture, so decoded
// frames that differ from each other prove a live, moving stream and not one
// picture shown again and again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "headless_browser.hpp"
#include "service_process.hpp"
#include "test_process.hpp"

namespace camstream::testing {
namespace {

using e2e::ServiceProcess;

constexpr const char* kStreamUrl = "http://127.0.0.1:9090/stream";
constexpr int kWantedFrames = 30;

class RealViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    ASSERT_TRUE(service_.waitForPort(20s)) << service_.stderrText();
  }
  ServiceProcess service_;
  ScratchDirectory scratch_;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::size_t distinctCount(const std::vector<std::string>& items) {
  return std::set<std::string>(items.begin(), items.end()).size();
}

// The decoded frames a viewer wrote as files into `directory`, oldest first.
std::vector<std::string> frameFiles(const std::string& directory, std::size_t count) {
  std::vector<std::string> contents;
  for (const std::string& name : filesIn(directory)) {
    if (contents.size() == count) break;
    contents.push_back(readWholeFile(directory + "/" + name));
  }
  return contents;
}

// Width and height from a PNG's IHDR chunk (RFC 2083 section 4.1.1).
std::pair<std::uint32_t, std::uint32_t> pngSize(const std::string& png) {
  static const std::string kSignature = "\x89PNG\r\n\x1a\n";
  if (png.size() < 24 || png.compare(0, 8, kSignature) != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  return {be32(16), be32(20)};
}

// Every browser, in a page that shows the stream in an <img>.
class RealBrowser : public RealViewer, public ::testing::WithParamInterface<e2e::BrowserKind> {};

TEST_P(RealBrowser, ShowsTheMovingPictureInAnImgElement) {
  auto [browser, failure] = e2e::launchBrowser(GetParam(), 30s);
  ASSERT_TRUE(browser) << failure;
  std::string page = scratch_.path() + "/page.html";
  std::ofstream(page) << "<!doctype html><body style=\"margin:0\"><img style=\"display:block\" src=\""
                      << kStreamUrl << "\"></body>";
  ASSERT_TRUE(browser->open("file://" + page, 10s)) << browser->log();

  // The first view that shows a frame, then views until one shows a later frame: how soon
  // depends on the machine.
  auto first = browser->viewUntil([](const e2e::PageView& view) { return view.frame.has_value(); }, 10s);
  ASSERT_TRUE(first) << browser->log();
  ASSERT_TRUE(first->frame) << "the page never showed a frame";
  auto second = browser->viewUntil(
      [&](const e2e::PageView& view) { return view.frame.value_or(0) > *first->frame; }, 10s);
  ASSERT_TRUE(second) << browser->log();

  ASSERT_EQ(first->picture.pixels.size(), second->picture.pixels.size());
  EXPECT_NE(first->picture.pixels, second->picture.pixels) << "the picture does not move";
  // The difference is the stream's own: a later frame of the camera.
  ASSERT_TRUE(second->frame) << "the second screenshot shows no frame";
  EXPECT_GT(*second->frame, *first->frame);
}

INSTANTIATE_TEST_SUITE_P(EveryBrowser, RealBrowser, ::testing::ValuesIn(e2e::headlessBrowsers()),
                         [](const auto& info) { return info.param.name; });

TEST_F(RealViewer, FfmpegDecodesFrames) {
  // framemd5 prints one line per decoded picture: its size and checksum.
  TestProcess ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-strict_mime_boundary",
                        "1", "-i", kStreamUrl, "-frames:v", std::to_string(kWantedFrames), "-f", "framemd5",
                        "-"});
  ASSERT_TRUE(ffmpeg.started());
  ASSERT_EQ(ffmpeg.waitForExit(60s), 0) << ffmpeg.describe();

  std::vector<std::string> checksums;
  std::string dimensions;
  for (const std::string& line : linesOf(ffmpeg.output())) {
    if (line.rfind("#dimensions", 0) == 0) dimensions = line;
    if (line.empty() || line[0] == '#') continue;
    checksums.push_back(line.substr(line.rfind(',') + 1));
  }
  EXPECT_NE(dimensions.find("1920x1080"), std::string::npos) << dimensions;
  EXPECT_EQ(checksums.size(), static_cast<std::size_t>(kWantedFrames)) << ffmpeg.output();
  EXPECT_EQ(distinctCount(checksums), checksums.size()) << "a picture was decoded twice";
}

TEST_F(RealViewer, GStreamerDecodesFrames) {
  // Each decoded picture, scaled down, becomes a file of raw RGB. identity
  // sends end-of-stream after its count (the last buffer does not pass).
  const std::string frames = scratch_.path() + "/frame-%05d.rgb";
  TestProcess gst({"gst-launch-1.0",
                     "-q",
                     "souphttpsrc",
                     std::string("location=") + kStreamUrl,
                     "!",
                     "multipartdemux",
                     "!",
                     "jpegdec",
                     "!",
                     "identity",
                     "eos-after=" + std::to_string(kWantedFrames + 1),
                     "!",
                     "videoscale",
                     "!",
                     "videoconvert",
                     "!",
                     "video/x-raw,format=RGB,width=160,height=90",
                     "!",
                     "multifilesink",
                     "location=" + frames});
  ASSERT_TRUE(gst.started());
  ASSERT_EQ(gst.waitForExit(60s), 0) << gst.describe();

  std::vector<std::string> pictures = frameFiles(scratch_.path(), kWantedFrames + 1);
  ASSERT_GE(pictures.size(), static_cast<std::size_t>(kWantedFrames)) << gst.describe();
  for (const std::string& picture : pictures) EXPECT_EQ(picture.size(), 160u * 90u * 3u);
  EXPECT_EQ(distinctCount(pictures), pictures.size()) << "a picture was decoded twice";
}

TEST_F(RealViewer, VlcDecodesFrames) {
  // VLC refuses to run as root, so it runs as nobody. Its scene filter saves
  // every picture it displays as a PNG. VLC's video output shows the first
  // picture again while its clock settles after the burst of frames that
  // waited in the queue, so what counts is the number of different pictures.
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0777), 0);
  TestProcess vlc(
      {"cvlc",           "--intf",        "dummy",          "--no-audio", "--vout",         "vdummy",
       "--video-filter", "scene",         "--scene-format", "png",        "--scene-ratio",  "1",
       "--scene-width",  "160",           "--scene-height", "90",         "--scene-prefix", "frame-",
       "--scene-path",   scratch_.path(), kStreamUrl},
      {.env = {{"HOME", scratch_.path()}}, .user = kNobody});
  ASSERT_TRUE(vlc.started());
  // The newest file may still be being written: only the ones before it count.
  auto completePictures = [&] {
    std::vector<std::string> pictures = frameFiles(scratch_.path(), SIZE_MAX);
    if (!pictures.empty()) pictures.pop_back();
    return pictures;
  };
  bool enough = vlc.waitUntil([&] { return distinctCount(completePictures()) >= kWantedFrames; }, 60s);
  vlc.kill();
  ASSERT_TRUE(enough) << vlc.describe();

  for (const std::string& picture : completePictures())
    EXPECT_EQ(pngSize(picture), std::make_pair(160u, 90u));
}

TEST_F(RealViewer, OpenCvDecodesFrames) {
  TestProcess opencv({"/usr/bin/python3", OPENCV_VIEWER, kStreamUrl, std::to_string(kWantedFrames)});
  ASSERT_TRUE(opencv.started());
  ASSERT_EQ(opencv.waitForExit(60s), 0) << opencv.describe();

  std::vector<std::string> frames = linesOf(opencv.output());
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kWantedFrames)) << opencv.describe();
  for (const std::string& frame : frames) EXPECT_EQ(frame.rfind("frame 1920x1080 ", 0), 0u) << frame;
  EXPECT_EQ(distinctCount(frames), frames.size()) << "a picture was decoded twice";
}

}  // namespace
}  // namespace camstream::testing
