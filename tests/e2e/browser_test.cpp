// Real browsers show the stream live: the picture moves, and while the camera pauses the page
// shows the last frame that was sent, not the one before it. Chromium draws a part only once the
// header block of the next part has arrived, Firefox once the next delimiter line has (its very
// first part it draws as the bytes come), so the service sends what follows a frame together with
// it. Every browser runs in every mode of the service.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <tuple>

#include "headless_browser.hpp"
#include "service_process.hpp"
#include "test_process.hpp"

namespace camstream::e2e {
namespace {

// A way of running the service: the arguments of its command line.
struct ServiceMode {
  std::string name;
  std::vector<std::string> arguments;
};

void PrintTo(const ServiceMode& mode, std::ostream* out) { *out << mode.name; }

const std::vector<ServiceMode> kServiceModes = {
    {"Default", {}},
    {"Broadcast", {"--broadcast"}},
};

std::optional<std::uint64_t> lastRecordedSeq(const std::string& path) {
  auto entries = readRecord(path);
  if (entries.empty()) return std::nullopt;
  return entries.back().seq;
}

class BrowserWhilePaused : public ::testing::TestWithParam<std::tuple<BrowserKind, ServiceMode>> {
 protected:
  // Frame 300 comes 3 s late: frames up to 299 flow at 30 fps, then nothing. Ten seconds of
  // moving picture first: a browser on a loaded two-core machine can take four seconds to draw
  // its first frame.
  static constexpr std::uint64_t kPausedAt = 300;

  bool cameraHasPaused() const { return lastRecordedSeq(record_).value_or(0) + 1 >= kPausedAt; }
  bool pauseIsOver() const { return lastRecordedSeq(record_).value_or(0) >= kPausedAt; }

  ::camstream::testing::ScratchDirectory scratch_{"camstream-browser"};
  std::string record_ = scratch_.path() + "/record";
  std::string page_ = scratch_.path() + "/page.html";
};

TEST_P(BrowserWhilePaused, ShowsTheLastFrameSent) {
  const auto& [kind, mode] = GetParam();
  // The browser first: a service that captures whether anyone watches or not must not reach
  // the pause while the browser is still starting.
  auto [browser, failure] = launchBrowser(kind, 20s);
  ASSERT_TRUE(browser) << failure;

  ServiceProcess service({.env = {{"FAKECAM_EVENTS", std::to_string(kPausedAt) + ":stall=3"},
                                  {"FAKECAM_RECORD", record_},
                                  {"FAKECAM_ONLY", "camstream"}},
                          .args = mode.arguments});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  std::ofstream(page_) << "<!doctype html><body style=\"margin:0;background:#808080\">"
                          "<img style=\"display:block\" src=\"http://127.0.0.1:9090/stream\"></body>";
  ASSERT_TRUE(browser->open("file://" + page_, 10s)) << browser->log();

  auto before = browser->viewUntil([](const PageView& view) { return view.frame.has_value(); }, 10s);
  ASSERT_TRUE(before) << browser->log();
  ASSERT_TRUE(before->frame) << "no readable picture before the pause";
  EXPECT_LT(*before->frame, kPausedAt - 1) << "the picture moves";

  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cameraHasPaused()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the camera never reached the pause";
    std::this_thread::sleep_for(20ms);
  }
  // Inside the 3 s pause, the page must come to show the last frame before it; a slow machine may take a while
  // to draw it, so look until it does or the pause is over.
  std::string shown;
  auto during = browser->viewUntil(
      [&](const PageView& view) {
        shown += " " + (view.frame ? std::to_string(*view.frame) : "none");
        return view.frame == kPausedAt - 1 || pauseIsOver();
      },
      10s);
  ASSERT_TRUE(during) << browser->log();
  ASSERT_TRUE(during->frame) << "no readable picture during the pause";
  EXPECT_EQ(*during->frame, kPausedAt - 1) << "the page shows the last frame sent; it showed" << shown;
}

INSTANTIATE_TEST_SUITE_P(EveryBrowser, BrowserWhilePaused,
                         ::testing::Combine(::testing::ValuesIn(headlessBrowsers()),
                                            ::testing::ValuesIn(kServiceModes)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace camstream::e2e
