// Through the camera's trouble with --persistent: the camera unplugged and plugged in again (as
// the same node, and as another one behind the same /dev/v4l/by-id/ link), missing at start-up,
// failing with EIO and stalling. A viewer's one response carries frames, then the placeholder
// once a second, then frames of the new stream; the log tells each change once; /snapshot says
// 503 while there is no picture; a node that will not open is tried once a second and told once.
// Without --persistent an I/O error still ends the process as it always did. --drop-broken keeps frames that are not a whole JPEG from the viewers, and
// without it they pass through byte for byte. Real clients too: a browser page and ffmpeg across
// a gap.
//
// The camera's node (and link) are real files in a scratch directory (FAKECAM_NODE_DIR), so the
// service's inotify watch of that directory sees them go and come.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "decoded_picture.hpp"
#include "fakecam_frame.hpp"
#include "frame_record.hpp"
#include "headless_browser.hpp"
#include "log_messages.hpp"
#include "service_process.hpp"
#include "stream_viewer.hpp"
#include "test_process.hpp"

namespace camstream::e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The service's default size, and so the placeholder's.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The camera goes away at its frame 60 (two seconds of frames first) in the cases of a gap.
constexpr std::uint64_t kTroubleAt = 60;

// ---------------------------------------------------------------- the camera's directory

// A fresh directory holding the camera's node, and for a by-id case the link to it, which points
// to another node after the replug.
class CameraDirectory {
 public:
  explicit CameraDirectory(bool byId = false) : byId_(byId) {}

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> env{{"FAKECAM_NODE_DIR", scratch_.path()},
                                           {"FAKECAM_DEVICE", scratch_.path() + "/video0"}};
    if (byId_) {
      env["FAKECAM_REPLUG_AS"] = scratch_.path() + "/video1";
      env["FAKECAM_BY_ID"] = link();
    }
    return env;
  }
  // What the service is told to open.
  std::string device() const { return byId_ ? link() : scratch_.path() + "/video0"; }
  // The node the by-id link names now, as udev would have it.
  std::string linkTarget() const {
    char target[4096];
    const ssize_t length = ::readlink(link().c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
  }
  std::vector<std::string> deviceArgs() const { return {"--device", device()}; }

 private:
  std::string link() const { return scratch_.path() + "/by-id/usb-fakecam-video-index0"; }

  bool byId_;
  testing::ScratchDirectory scratch_{"camstream-persistent"};
};

std::map<std::string, std::string> merged(std::map<std::string, std::string> env,
                                          const std::map<std::string, std::string>& more) {
  for (const auto& [key, value] : more) env[key] = value;
  return env;
}

std::vector<std::string> joined(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// ---------------------------------------------------------------- the placeholder

int luma(const std::uint8_t* pixel) { return (pixel[0] * 77 + pixel[1] * 150 + pixel[2] * 29) >> 8; }

// Whether the top-left width x height of an RGB picture is the no-camera picture: nearly all of
// it the dark grey ground, with some bright text on it. A camera frame has colour bars, a ramp
// and a black band; the test pages' ground is mid-grey.
::testing::AssertionResult showsPlaceholder(const std::uint8_t* rgb, std::size_t stride, int width, int height) {
  std::size_t ground = 0, bright = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int value = luma(rgb + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 3);
      if (value >= 38 && value <= 58) ++ground;
      if (value >= 200) ++bright;
    }
  }
  const double all = static_cast<double>(width) * height;
  if (ground >= 0.8 * all && bright >= 0.002 * all && bright <= 0.2 * all) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not the placeholder: " << 100.0 * ground / all << " % dark grey ground, "
                                       << 100.0 * bright / all << " % bright";
}

// Whether a part's body is the placeholder JPEG: no camera stamp, a clean decode at the
// configured size, the picture above.
::testing::AssertionResult isPlaceholderJpeg(const std::string& body, int width = kWidth, int height = kHeight) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  if (fakecam::parseFrameStamp(bytes)) return ::testing::AssertionFailure() << "a camera frame";
  const fakecam::Rgb picture = fakecam::decode(bytes);
  if (picture.width != width || picture.height != height)
    return ::testing::AssertionFailure() << "decodes to " << picture.width << "x" << picture.height << " ("
                                         << body.size() << " bytes)";
  return showsPlaceholder(picture.pixels.data(), static_cast<std::size_t>(width) * 3, width, height);
}

// ---------------------------------------------------------------- what a viewer receives

struct Arrival {
  Part part;
  Clock::time_point at;
  bool placeholder;  // no camera stamp: checked to be the placeholder by checkPlaceholders
};

// Consecutive arrivals of one kind.
struct PartRun {
  bool placeholder;
  std::vector<Arrival> parts;
};

std::vector<PartRun> runsOf(const std::vector<Arrival>& arrivals) {
  std::vector<PartRun> runs;
  for (const Arrival& arrival : arrivals) {
    if (runs.empty() || runs.back().placeholder != arrival.placeholder) runs.push_back({arrival.placeholder, {}});
    runs.back().parts.push_back(arrival);
  }
  return runs;
}

// "frames, placeholders, frames"
std::string shapeOf(const std::vector<PartRun>& runs) {
  std::string shape;
  for (const PartRun& run : runs) shape += std::string(shape.empty() ? "" : ", ") + (run.placeholder ? "placeholders" : "frames");
  return shape;
}

std::string describe(const std::vector<Arrival>& arrivals) {
  std::string text;
  for (const PartRun& run : runsOf(arrivals)) {
    text += run.placeholder ? " [" + std::to_string(run.parts.size()) + " placeholders]"
                            : " [frames " + std::to_string(run.parts.front().part.seq) + ".." +
                                  std::to_string(run.parts.back().part.seq) + "]";
  }
  return text;
}

// Reads parts until `enough` holds, a part does not come within 3 s (placeholders come every
// second), or `limit` passes. `each` sees the arrivals so far after every part.
using ArrivalsCheck = std::function<bool(const std::vector<Arrival>&)>;
std::vector<Arrival> readArrivals(StreamViewer& viewer, const ArrivalsCheck& enough, std::chrono::milliseconds limit,
                                  const std::function<void(const std::vector<Arrival>&)>& each = {}) {
  std::vector<Arrival> arrivals;
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline && !enough(arrivals);) {
    std::optional<Part> part = viewer.nextPart(3s);
    if (!part) break;
    const bool stamped = fakecam::parseFrameStamp(
                             {reinterpret_cast<const std::uint8_t*>(part->body.data()), part->body.size()})
                             .has_value();
    arrivals.push_back({std::move(*part), Clock::now(), !stamped});
    if (each) each(arrivals);
  }
  return arrivals;
}

// Whether the last run is frames and holds at least `count` of them.
ArrivalsCheck framesAtTheEnd(std::size_t count, std::size_t runs) {
  return [=](const std::vector<Arrival>& arrivals) {
    const std::vector<PartRun> seen = runsOf(arrivals);
    return seen.size() >= runs && !seen.back().placeholder && seen.back().parts.size() >= count;
  };
}

// Every placeholder part is the same JPEG, the placeholder, in a part of its own that says
// image/jpeg, and they come about once a second.
void checkPlaceholders(const std::vector<PartRun>& runs, const std::string& boundary) {
  for (const PartRun& run : runs) {
    if (!run.placeholder) continue;
    ASSERT_TRUE(isPlaceholderJpeg(run.parts.front().part.body));
    for (std::size_t i = 0; i < run.parts.size(); ++i) {
      const Arrival& arrival = run.parts[i];
      EXPECT_EQ(arrival.part.body, run.parts.front().part.body) << "placeholder " << i;
      EXPECT_THAT(arrival.part.header, ::testing::EndsWith("--" + boundary + "\r\nContent-Type: image/jpeg\r\n\r\n"))
          << "placeholder " << i;
      if (i == 0) continue;
      const auto interval = arrival.at - run.parts[i - 1].at;
      EXPECT_GE(interval, 600ms) << "placeholder " << i;
      EXPECT_LE(interval, 1600ms) << "placeholder " << i;
    }
  }
}

// Whether each part of a run of frames is byte for byte a whole frame the camera handed out, in
// capture order. The record names a frame by its number and time: numbers start again with every
// stream.
::testing::AssertionResult recordedInOrder(const PartRun& run, const std::vector<fakecam::RecordLine>& record) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, fakecam::RecordLine> lines;
  for (const fakecam::RecordLine& line : record) lines[{line.seq, line.monoNs}] = line;
  for (std::size_t i = 0; i < run.parts.size(); ++i) {
    const Part& part = run.parts[i].part;
    auto found = lines.find({part.seq, part.monoNs});
    if (found == lines.end())
      return ::testing::AssertionFailure() << "frame " << part.seq << " (part " << i << ") is not in the record";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(part.body.data());
    if (found->second.flags != "ok" || found->second.bytes != part.body.size() ||
        found->second.crc32 != fakecam::crc32({bytes, part.body.size()}))
      return ::testing::AssertionFailure() << "frame " << part.seq << " is not the one the camera handed out";
    if (i > 0 && part.seq <= run.parts[i - 1].part.seq)
      return ::testing::AssertionFailure() << "frame " << run.parts[i - 1].part.seq << " is followed by " << part.seq;
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- the log

// The log's messages without their time stamps.
std::vector<std::string> messages(const std::string& log) { return logMessages(log); }

std::vector<std::string> messagesStartingWith(const std::string& log, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& message : messages(log))
    if (message.starts_with(prefix)) found.push_back(message);
  return found;
}

// Where the first message that starts with `prefix` is in the log; -1 when none does.
int indexOf(const std::vector<std::string>& lines, const std::string& prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with(prefix)) return static_cast<int>(i);
  return -1;
}

// ---------------------------------------------------------------- /snapshot

struct Answer {
  ResponseHead head;
  std::string body;
};

// GET /snapshot, its head within `limit`.
std::optional<Answer> snapshot(std::chrono::milliseconds limit) {
  StreamViewer viewer;
  if (!viewer.get("/snapshot")) return std::nullopt;
  std::optional<ResponseHead> head = viewer.readHead(limit);
  if (!head) return std::nullopt;
  Answer answer{*head, ""};
  if (auto length = head->headers.find("content-length"); length != head->headers.end())
    answer.body = viewer.readBytes(std::stoul(length->second), 5s);
  return answer;
}

// No picture while the camera is away: 503 at once (not after the 5 s a snapshot waits for a
// frame), and when to ask again.
void expectNoPicture(const char* when) {
  std::optional<Answer> answer = snapshot(2s);
  ASSERT_TRUE(answer) << "no answer within 2 s " << when;
  EXPECT_EQ(answer->head.statusLine, "HTTP/1.1 503 Service Unavailable") << when;
  EXPECT_EQ(answer->head.headers["retry-after"], "1") << when;
}

// ---------------------------------------------------------------- unplug and replug

struct ModeCase {
  const char* name;
  bool broadcast;
};

void PrintTo(const ModeCase& mode, std::ostream* out) { *out << mode.name; }

std::vector<std::string> modeArgs(const ModeCase& mode) {
  return mode.broadcast ? std::vector<std::string>{"--persistent", "--broadcast"}
                        : std::vector<std::string>{"--persistent"};
}

const ModeCase kModes[] = {{"Queue", false}, {"Broadcast", true}};

struct ReplugCase {
  const char* name;
  ModeCase mode;
  bool byId;  // --device is the by-id link, and the camera comes back as another node behind it
};

void PrintTo(const ReplugCase& c, std::ostream* out) { *out << c.name; }

class AcrossAnUnplug : public ::testing::TestWithParam<ReplugCase> {};

TEST_P(AcrossAnUnplug, OneResponseCarriesFramesThenPlaceholdersThenTheNewStream) {
  const ReplugCase& c = GetParam();
  CameraDirectory camera(c.byId);
  FrameRecord record;
  ServiceProcess service(
      {.env = record.serviceEnv(merged(camera.env(), {{"FAKECAM_EVENTS", std::to_string(kTroubleAt) + ":unplug=5"}})),
       .args = joined(modeArgs(c.mode), camera.deviceArgs())});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();

  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead());
  std::optional<Answer> after;
  const std::vector<Arrival> arrivals = readArrivals(viewer, framesAtTheEnd(15, 3), 20s, [&](const auto& so) {
    if (!c.mode.broadcast) return;
    const std::vector<PartRun> runs = runsOf(so);
    if (runs.size() == 2 && runs.back().parts.size() == 1) expectNoPicture("during the gap");
    if (runs.size() == 3 && runs.back().parts.size() == 1) after = snapshot(5s);
  });
  const std::vector<PartRun> runs = runsOf(arrivals);
  ASSERT_EQ(shapeOf(runs), "frames, placeholders, frames") << describe(arrivals) << "\n" << service.stderrText();
  EXPECT_FALSE(viewer.closedByPeer());

  const PartRun& before = runs[0];
  const PartRun& gap = runs[1];
  const PartRun& back = runs[2];
  EXPECT_EQ(before.parts.back().part.seq, kTroubleAt - 1) << "the last frame before the unplug";
  EXPECT_LT(back.parts.front().part.seq, 5u) << "the frames after it are a new stream's";
  EXPECT_GT(back.parts.front().part.monoNs, before.parts.back().part.monoNs + 4'500'000'000);
  const std::vector<fakecam::RecordLine> lines = record.lines();
  EXPECT_TRUE(recordedInOrder(before, lines));
  EXPECT_TRUE(recordedInOrder(back, lines));
  EXPECT_GE(gap.parts.size(), 4u) << "five seconds, a placeholder a second";
  EXPECT_LE(gap.parts.size(), 7u);
  checkPlaceholders(runs, viewer.boundary());
  EXPECT_LE(back.parts.front().at - before.parts.back().at, 7s) << "back long after the camera";
  if (c.byId) {
    EXPECT_THAT(camera.linkTarget(), ::testing::EndsWith("/video1")) << "the camera came back as another node";
  }

  const std::string log = service.stderrText();
  const std::vector<std::string> lost = messagesStartingWith(log, "camera lost: ");
  ASSERT_EQ(lost.size(), 1u) << log;
  EXPECT_THAT(lost[0], HasSubstr("No such device"));
  EXPECT_THAT(lost[0], ::testing::EndsWith("; serving a placeholder until it is back"));
  const std::vector<std::string> returned = messagesStartingWith(log, "camera back after ");
  ASSERT_EQ(returned.size(), 1u) << log;
  EXPECT_THAT(returned[0], ::testing::MatchesRegex("camera back after [0-9]+\\.[0-9] s")) << "nothing changed";

  if (c.mode.broadcast) {
    ASSERT_TRUE(after) << "no snapshot after the camera came back";
    EXPECT_EQ(after->head.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(after->head.headers["content-type"], "image/jpeg");
    auto stamp = fakecam::parseFrameStamp(
        {reinterpret_cast<const std::uint8_t*>(after->body.data()), after->body.size()});
    ASSERT_TRUE(stamp) << "not a camera frame";
    EXPECT_GE(stamp->monoNs, back.parts.front().part.monoNs) << "a frame of the new stream";
  }
}

INSTANTIATE_TEST_SUITE_P(Persistent, AcrossAnUnplug,
                         ::testing::Values(ReplugCase{"QueueNode", kModes[0], false},
                                           ReplugCase{"BroadcastNode", kModes[1], false},
                                           ReplugCase{"QueueByIdLink", kModes[0], true},
                                           ReplugCase{"BroadcastByIdLink", kModes[1], true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- start-up without a camera

class WithoutACameraAtStart : public ::testing::TestWithParam<ModeCase> {};

TEST_P(WithoutACameraAtStart, ServesPlaceholdersFromTheFirstSecondThenTheCamera) {
  CameraDirectory camera;
  FrameRecord record;
  const Clock::time_point started = Clock::now();
  ServiceProcess service({.env = record.serviceEnv(merged(camera.env(), {{"FAKECAM_APPEAR_AFTER", "3"}})),
                          .args = joined(modeArgs(GetParam()), camera.deviceArgs())});
  ASSERT_TRUE(service.waitForPort(2s)) << "the listener is up at once\n" << service.stderrText();
  if (GetParam().broadcast) expectNoPicture("before the camera is there");

  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead(2s));
  const Clock::time_point asked = Clock::now();
  const std::vector<Arrival> arrivals = readArrivals(viewer, framesAtTheEnd(10, 2), 15s);
  const std::vector<PartRun> runs = runsOf(arrivals);
  ASSERT_EQ(shapeOf(runs), "placeholders, frames") << describe(arrivals) << "\n" << service.stderrText();
  EXPECT_LE(runs[0].parts.front().at - asked, 1500ms) << "the first placeholder";
  EXPECT_GE(runs[0].parts.size(), 1u);
  checkPlaceholders(runs, viewer.boundary());
  EXPECT_LT(runs[1].parts.front().part.seq, 10u);
  EXPECT_TRUE(recordedInOrder(runs[1], record.lines()));
  EXPECT_LE(runs[1].parts.front().at - started, 6s) << "live long after the camera appeared";

  const std::vector<std::string> lines = messages(service.stderrText());
  const int absent = indexOf(lines, "camera not available: ");
  const int server = indexOf(lines, "starting server on port :9090");
  const int there = indexOf(lines, "camera there after ");
  ASSERT_GE(absent, 0) << service.stderrText();
  EXPECT_THAT(lines[absent], HasSubstr("No such file or directory"));
  EXPECT_THAT(lines[absent], ::testing::EndsWith("; serving a placeholder until it is there"));
  EXPECT_GT(there, server) << service.stderrText();
  EXPECT_GT(indexOf(lines, "device capture started (buffer size set "), there) << service.stderrText();
  EXPECT_EQ(messagesStartingWith(service.stderrText(), "camera not available: ").size(), 1u);
  EXPECT_EQ(messagesStartingWith(service.stderrText(), "camera there after ").size(), 1u);
  EXPECT_EQ(messagesStartingWith(service.stderrText(), "camera lost: ").size(), 0u);
  if (GetParam().broadcast) {
    std::optional<Answer> answer = snapshot(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->head.statusLine, "HTTP/1.1 200 OK");
  }
}

INSTANTIATE_TEST_SUITE_P(Persistent, WithoutACameraAtStart, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// A camera whose node is there but will not open: looked for every second, told once.
TEST(PersistentRetries, TellTheReasonOnce) {
  CameraDirectory camera;
  testing::ScratchDirectory scratch{"camstream-persistent-opens"};
  const std::string opens = scratch.path() + "/opens";
  const Clock::time_point started = Clock::now();
  ServiceProcess service({.env = merged(camera.env(), {{"FAKECAM_FAIL", "open:EBUSY:always"},
                                                       {"FAKECAM_ONLY", "camstream"},
                                                       {"FAKECAM_OPEN_LOG", opens}}),
                          .args = joined({"--persistent"}, camera.deviceArgs())});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead());
  const std::vector<Arrival> arrivals =
      readArrivals(viewer, [](const std::vector<Arrival>& so) { return so.size() >= 4; }, 8s);
  const std::vector<PartRun> runs = runsOf(arrivals);
  ASSERT_EQ(shapeOf(runs), "placeholders") << describe(arrivals) << "\n" << service.stderrText();
  EXPECT_EQ(runs[0].parts.size(), 4u);
  checkPlaceholders(runs, viewer.boundary());
  // Each try probes the node (v4l2-ctl opens it) before camstream's own open fails: the record
  // of opens counts the tries.
  const std::string opened = readFile(opens);
  const auto tries = std::count(opened.begin(), opened.end(), '\n');
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_GE(tries, 3) << "the camera was not tried again";
  EXPECT_LE(static_cast<double>(tries), seconds + 2) << "tried more often than once a second, in " << seconds << " s";
  const std::vector<std::string> told = messagesStartingWith(service.stderrText(), "camera not available: ");
  ASSERT_EQ(told.size(), 1u) << service.stderrText();
  EXPECT_THAT(told[0], HasSubstr("Device or resource busy"));
  EXPECT_EQ(messagesStartingWith(service.stderrText(), "camera ").size(), 1u) << service.stderrText();
}

// ---------------------------------------------------------------- capture failures

// The camera's failure at its frame 60 (every stream's: each STREAMON counts from 0 again), and
// the error the service reports for it.
struct FailureCase {
  const char* name;
  const char* event;
  const char* reason;
  // When the placeholder follows the last frame: an error at once, a stall once 2 s have passed.
  std::chrono::milliseconds noticedFrom, noticedBy;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

const FailureCase kFailures[] = {
    {"Eio", "eio=1", "device: capture: dequeue buffer: Input/output error", 0ms, 1000ms},
    {"EioBurst", "eio=5", "device: capture: dequeue buffer: Input/output error", 0ms, 1000ms},
    {"Stall", "stall=5", "device: capture: no frame for 2 s", 1800ms, 3000ms},
};

std::map<std::string, std::string> failureEnv(const FailureCase& c) {
  return {{"FAKECAM_EVENTS", std::to_string(kTroubleAt) + ":" + c.event}};
}

class PersistentThrough : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PersistentThrough, ReopensTheCameraAndFramesResume) {
  const FailureCase& c = GetParam();
  CameraDirectory camera;
  FrameRecord record;
  ServiceProcess service({.env = record.serviceEnv(merged(camera.env(), failureEnv(c))),
                          .args = joined({"--persistent"}, camera.deviceArgs())});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead());
  const std::vector<Arrival> arrivals = readArrivals(viewer, framesAtTheEnd(10, 3), 15s);
  const std::vector<PartRun> runs = runsOf(arrivals);
  ASSERT_EQ(shapeOf(runs), "frames, placeholders, frames") << describe(arrivals) << "\n" << service.stderrText();
  // The failing stream ends with the frame before the trouble; the next one starts again at 0.
  EXPECT_EQ(runs[0].parts.back().part.seq, kTroubleAt - 1);
  EXPECT_EQ(runs[2].parts.front().part.seq, 0u);
  EXPECT_TRUE(recordedInOrder(runs[0], record.lines()));
  EXPECT_TRUE(recordedInOrder(runs[2], record.lines()));
  checkPlaceholders(runs, viewer.boundary());
  const auto noticed = runs[1].parts.front().at - runs[0].parts.back().at;
  EXPECT_GE(noticed, c.noticedFrom);
  EXPECT_LE(noticed, c.noticedBy);

  const std::string log = service.stderrText();
  EXPECT_THAT(messagesStartingWith(log, "camera lost: "),
              ::testing::ElementsAre(std::string("camera lost: ") + c.reason + "; serving a placeholder until it is back"))
      << log;
  EXPECT_EQ(messagesStartingWith(log, "camera back after ").size(), 1u) << log;
  EXPECT_FALSE(service.waitForExit(0ms));
}

INSTANTIATE_TEST_SUITE_P(Persistent, PersistentThrough, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Without --persistent, as before: an I/O error ends the process with status 1 and its reason.
// (A stall is no failure there: the stream waits for the camera, see browser_test.cpp.)
TEST(DefaultMode, AnIoErrorEndsTheProcessWithStatusOne) {
  FrameRecord record;
  ServiceProcess service({.env = record.serviceEnv(failureEnv(kFailures[1]))});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead());
  // Read on: a viewer that stops reading holds the camera back, and frame 60 would never come.
  const std::vector<Arrival> arrivals = readArrivals(viewer, [](const auto&) { return false; }, 10s);
  EXPECT_EQ(shapeOf(runsOf(arrivals)), "frames") << describe(arrivals);
  EXPECT_TRUE(viewer.closedByPeer());
  std::optional<ExitStatus> status = service.waitForExit(5s);
  ASSERT_TRUE(status) << service.stderrText();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  const std::vector<std::string> lines = messages(service.stderrText());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), std::string("stream capture: ") + kFailures[1].reason);
  EXPECT_EQ(indexOf(lines, "camera "), -1) << service.stderrText();
}

// ---------------------------------------------------------------- broken frames

// Frames 20, 30, 40... cut to half their bytes, without EOI.
constexpr std::uint64_t kFirstCut = 20;
constexpr std::uint64_t kCutEvery = 10;

bool isCut(std::uint64_t seq) { return seq >= kFirstCut && (seq - kFirstCut) % kCutEvery == 0; }

struct BrokenCase {
  const char* name;
  std::vector<std::string> args;
  bool dropped;
};

void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

class BrokenFrames : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenFrames, AreDroppedOnlyWhenAsked) {
  const BrokenCase& c = GetParam();
  FrameRecord record;
  ServiceProcess service({.env = record.serviceEnv({{"FAKECAM_EVENTS", std::to_string(kFirstCut) + ":truncate-every=" +
                                                                          std::to_string(kCutEvery)}}),
                          .args = c.args});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead());
  std::vector<Part> parts;
  while (parts.size() < 75) {
    std::optional<Part> part = viewer.nextPart(5s);
    ASSERT_TRUE(part) << "part " << parts.size() << "\n" << service.stderrText();
    parts.push_back(std::move(*part));
  }
  std::map<std::uint64_t, fakecam::RecordLine> lines;
  for (const fakecam::RecordLine& line : record.lines()) lines[line.seq] = line;
  int cutSeen = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    SCOPED_TRACE("part " + std::to_string(i) + ", frame " + std::to_string(part.seq));
    ASSERT_TRUE(lines.contains(part.seq));
    const fakecam::RecordLine& line = lines[part.seq];
    EXPECT_EQ(line.flags, isCut(part.seq) ? "truncated" : "ok");
    EXPECT_EQ(part.body.size(), line.bytes);
    EXPECT_EQ(fakecam::crc32({reinterpret_cast<const std::uint8_t*>(part.body.data()), part.body.size()}), line.crc32);
    cutSeen += isCut(part.seq) ? 1 : 0;
    if (i == 0) continue;
    // One viewer takes every frame that is passed on, in order.
    for (std::uint64_t between = parts[i - 1].seq + 1; between < part.seq; ++between)
      EXPECT_TRUE(c.dropped && isCut(between)) << "frame " << between << " went missing";
  }
  const std::vector<std::string> told = messagesStartingWith(service.stderrText(), "dropping frames");
  if (c.dropped) {
    EXPECT_EQ(cutSeen, 0);
    EXPECT_GE(parts.back().seq, kFirstCut + 5 * kCutEvery) << "five frames dropped at least";
    EXPECT_THAT(told, ::testing::ElementsAre("dropping frames that are not a whole JPEG: 1 so far "
                                             "(told at most once a minute)"));
  } else {
    EXPECT_GE(cutSeen, 5);
    EXPECT_THAT(told, ::testing::IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Persistent, BrokenFrames,
                         ::testing::Values(BrokenCase{"Dropped", {"--drop-broken"}, true},
                                           BrokenCase{"DroppedWhilePersistent", {"--drop-broken", "--persistent"}, true},
                                           BrokenCase{"PassedThrough", {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A camera that is reopened (after an EIO) goes on cutting frames: the count goes on and is still
// told at most once a minute.
TEST(PersistentBrokenFrames, AreToldOnceAMinuteAcrossAReopen) {
  CameraDirectory camera;
  FrameRecord record;
  ServiceProcess service(
      {.env = record.serviceEnv(merged(camera.env(), {{"FAKECAM_EVENTS", std::to_string(kFirstCut) + ":truncate-every=" +
                                                                             std::to_string(kCutEvery) + ",45:eio=1"}})),
       .args = joined({"--persistent", "--drop-broken"}, camera.deviceArgs())});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead());
  // The first stream cuts frames 20, 30 and 40 and fails at 45; the second one is read past its
  // first cut frame.
  const std::vector<Arrival> arrivals = readArrivals(viewer, framesAtTheEnd(25, 3), 15s);
  const std::vector<PartRun> runs = runsOf(arrivals);
  ASSERT_EQ(shapeOf(runs), "frames, placeholders, frames") << describe(arrivals) << "\n" << service.stderrText();
  EXPECT_THAT(messagesStartingWith(service.stderrText(), "dropping frames"),
              ::testing::ElementsAre("dropping frames that are not a whole JPEG: 1 so far (told at most once a minute)"))
      << service.stderrText();
}

// ---------------------------------------------------------------- real clients

// ffmpeg decodes its way across a gap: 2 s of frames, 5 placeholders, then the new stream, and
// ends without a word.
TEST(PersistentFfmpeg, DecodesAcrossAGapWithoutError) {
  CameraDirectory camera;
  FrameRecord record;
  ServiceProcess service(
      {.env = record.serviceEnv(merged(camera.env(), {{"FAKECAM_EVENTS", std::to_string(kTroubleAt) + ":unplug=5"}})),
       .args = joined({"--persistent"}, camera.deviceArgs())});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  const Clock::time_point started = Clock::now();
  testing::Finished ffmpeg = testing::runToEnd(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", "http://127.0.0.1:9090/stream",
       "-fps_mode", "passthrough", "-frames:v", "120", "-f", "null", "-"},
      40s);
  EXPECT_EQ(ffmpeg.status, 0) << ffmpeg.errors;
  EXPECT_EQ(ffmpeg.errors, "");
  EXPECT_GE(Clock::now() - started, 5s) << "ffmpeg ended before the gap was over";
  EXPECT_EQ(messagesStartingWith(service.stderrText(), "camera back after ").size(), 1u) << service.stderrText();
}

// A page with one <img> of the stream: the live picture, the placeholder while the camera is
// away, and the live picture again, all without a reload. Frame 90 comes three seconds after the
// browser starts reading (the camera waits for its one viewer), and the camera is away for 5 s.
class PersistentPage : public ::testing::TestWithParam<BrowserKind> {};

TEST_P(PersistentPage, ShowsThePlaceholderThenTheCameraAgain) {
  // The browser first: it can take seconds to start on a loaded machine.
  auto [browser, failure] = launchBrowser(GetParam(), 20s);
  ASSERT_TRUE(browser) << failure;
  CameraDirectory camera;
  FrameRecord record;
  ServiceProcess service({.env = record.serviceEnv(merged(camera.env(), {{"FAKECAM_EVENTS", "90:unplug=5"}})),
                          .args = joined({"--persistent"}, camera.deviceArgs())});
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  testing::ScratchDirectory scratch{"camstream-persistent-page"};
  const std::string page = scratch.path() + "/page.html";
  std::ofstream(page) << "<!doctype html><body style=\"margin:0;background:#808080\">"
                         "<img style=\"display:block\" src=\"http://127.0.0.1:9090/stream\"></body>";
  ASSERT_TRUE(browser->open("file://" + page, 10s)) << browser->log();

  // Chromium's headless viewport may be shorter than the picture: what shows of it.
  const auto placeholderShows = [](const PageView& view) {
    return view.picture.width >= kWidth && view.picture.height >= kHeight / 2 &&
           showsPlaceholder(view.picture.pixels.data(), static_cast<std::size_t>(view.picture.width) * 3, kWidth,
                            std::min(kHeight, view.picture.height));
  };
  std::string shown;
  auto away = browser->viewUntil(
      [&](const PageView& view) {
        shown += view.frame ? " " + std::to_string(*view.frame) : placeholderShows(view) ? " placeholder" : " other";
        return placeholderShows(view);
      },
      15s);
  ASSERT_TRUE(away) << browser->log();
  ASSERT_TRUE(placeholderShows(*away)) << "the page showed" << shown << "\n" << service.stderrText();
  // Placeholders first, then the frames that follow them.
  auto live = browser->viewUntil([](const PageView& view) { return view.frame.has_value(); }, 12s);
  ASSERT_TRUE(live) << browser->log();
  ASSERT_TRUE(live->frame) << "no live picture after the placeholder\n" << service.stderrText();
  EXPECT_EQ(messagesStartingWith(service.stderrText(), "camera back after ").size(), 1u) << service.stderrText();
}

// Under EveryBrowser/, so that one browser runs at a time (see CMakeLists.txt).
INSTANTIATE_TEST_SUITE_P(EveryBrowser, PersistentPage, ::testing::ValuesIn(headlessBrowsers()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace camstream::e2e
