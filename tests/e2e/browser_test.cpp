// A real browser shows the stream live: the picture moves, and while the
// camera pauses the page shows the last frame that was sent, not the one
// before it (browsers draw a part only once the next delimiter has arrived).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fakecam_frame.hpp"
#include "headless_browser.hpp"
#include "service_process.hpp"

namespace camstream::e2e {
namespace {

std::optional<std::uint64_t> lastRecordedSeq(const std::string& path) {
  auto entries = readRecord(path);
  if (entries.empty()) return std::nullopt;
  return entries.back().seq;
}

std::optional<std::uint64_t> shownSeq(HeadlessBrowser& browser) {
  auto shot = browser.screenshot(10s);
  if (!shot) return std::nullopt;
  auto seq = fakecam::strip::readStrip(shot->pixels.data(), shot->width, shot->height,
                                       static_cast<std::size_t>(shot->width) * 3);
  if (!seq) return std::nullopt;
  return *seq;
}

TEST(Browser, ShowsTheLastFrameSentWhileTheCameraPauses) {
  std::string chromium = HeadlessBrowser::findChromium();
  ASSERT_FALSE(chromium.empty()) << "chromium is not installed (make test installs it)";

  // Frame 120 comes 3 s late: frames up to 119 flow at 30 fps, then nothing.
  constexpr std::uint64_t kPausedAt = 120;
  std::string record = "/tmp/browser-record-" + std::to_string(::getpid());
  ServiceProcess service({.env = {{"FAKECAM_EVENTS", std::to_string(kPausedAt) + ":stall=3"},
                                  {"FAKECAM_RECORD", record},
                                  {"FAKECAM_ONLY", "camstream"}}});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();

  std::string page = service.directory() + "/page.html";
  std::ofstream(page) << "<!doctype html><body style=\"margin:0;background:#808080\">"
                         "<img style=\"display:block\" src=\"http://127.0.0.1:9090/stream\"></body>";
  HeadlessBrowser browser(chromium, "file://" + page);
  ASSERT_TRUE(browser.attach(20s)) << browser.log();

  // Wait until the camera has delivered the last frame before the pause.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::optional<std::uint64_t> before;
  while (lastRecordedSeq(record).value_or(0) + 1 < kPausedAt) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the camera never reached the pause";
    if (!before && lastRecordedSeq(record).value_or(0) > 40) before = shownSeq(browser);
    std::this_thread::sleep_for(20ms);
  }
  // Inside the 3 s pause, the page must come to show frame 119; a slow machine may take a while
  // to draw it, so look until it does or the pause is over.
  std::optional<std::uint64_t> during;
  while (lastRecordedSeq(record).value_or(0) < kPausedAt && during != kPausedAt - 1) {
    during = shownSeq(browser);
    std::this_thread::sleep_for(50ms);
  }
  ::unlink(record.c_str());
  ASSERT_TRUE(before.has_value()) << "no readable picture before the pause";
  ASSERT_TRUE(during.has_value()) << "no readable picture during the pause";
  EXPECT_LT(*before, kPausedAt - 1) << "the picture moves";
  EXPECT_EQ(*during, kPausedAt - 1) << "the page shows the last frame sent";
}

}  // namespace
}  // namespace camstream::e2e
