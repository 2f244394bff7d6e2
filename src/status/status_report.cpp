// /state: the service's counters, viewers and camera as one JSON document, built with Boost.JSON
// only when asked for.
#include "status/status_report.hpp"

// Boost.JSON as a header-only library: its definitions live in this one unit of the program.
#include <boost/json/src.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "status/service_counters.hpp"
#include "status/viewer_status.hpp"

namespace camstream::status {

namespace json = boost::json;

std::string fourCC(std::uint32_t code) {
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) text.push_back(static_cast<char>((code >> shift) & 0xff));
  return text;
}

namespace {

template <typename T>
json::value orNull(const std::optional<T>& value) {
  if (!value) return nullptr;
  return json::value_from(*value);
}

// "2027-01-03T01:23:45.678Z"
std::string utcTimestamp(std::chrono::system_clock::time_point at) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[96];  // room for any year the int holds, as the compiler checks
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
  return text;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

json::object cameraObject(const StatusSources& sources, ServiceCounters& counted, Clock::time_point now) {
  const CameraFacts facts = sources.camera ? sources.camera() : CameraFacts{};
  json::object camera;
  camera["device"] = facts.device;
  camera["driver"] = orNull(facts.driver);
  camera["card"] = orNull(facts.card);
  camera["format"] = orNull(facts.format);
  camera["width"] = orNull(facts.width);
  camera["height"] = orNull(facts.height);
  camera["fps_asked"] = facts.fpsAsked;
  camera["fps_measured"] = counted.captureRate.perSecond(now);
  camera["fps_window_seconds"] = RateWindow::kSeconds;
  camera["frames"] = json::object{{"captured", counted.framesCaptured},
                                  {"empty", counted.framesEmpty},
                                  {"broken", counted.framesBroken},
                                  {"dropped", counted.framesDropped},
                                  {"unencoded", counted.framesUnencoded}};
  camera["newest_frame_age_seconds"] =
      counted.newestFrameAt == Clock::time_point{} ? json::value(nullptr) : json::value(secondsBetween(counted.newestFrameAt, now));
  camera["state"] = orNull(facts.state);
  return camera;
}

// A viewer, and the loop that serves it.
struct ViewerRow {
  const ViewerFacts* facts;
  std::size_t loop;  // 0: the first
};

// Every viewer of every loop that answered, oldest first.
std::vector<ViewerRow> viewerRows(const std::vector<ViewerFacts>& own, const FurtherLoops& further) {
  std::vector<ViewerRow> rows;
  std::size_t total = own.size();
  for (const std::optional<std::vector<ViewerFacts>>& told : further.viewers) total += told ? told->size() : 0;
  rows.reserve(total);
  for (const ViewerFacts& viewer : own) rows.push_back({&viewer, 0});
  for (std::size_t loop = 0; loop < further.viewers.size(); ++loop) {
    if (!further.viewers[loop]) continue;
    for (const ViewerFacts& viewer : *further.viewers[loop]) rows.push_back({&viewer, loop + 1});
  }
  // Each loop's list is oldest first already; only loops need merging.
  if (!further.viewers.empty())
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ViewerRow& a, const ViewerRow& b) { return a.facts->since < b.facts->since; });
  return rows;
}

// With further loops, the streams on each loop, the first first; null for a loop that did not
// answer.
json::array streamsPerLoop(std::size_t own, const FurtherLoops& further, const json::storage_ptr& memory) {
  json::array counts(memory);
  counts.emplace_back(own);
  for (const std::optional<std::vector<ViewerFacts>>& told : further.viewers) {
    if (told)
      counts.emplace_back(told->size());
    else
      counts.emplace_back(nullptr);
  }
  return counts;
}

// Each entry is made in the document's own memory: with a thousand viewers, allocating and
// copying every one of them would be most of the answer's time, and the loop waits for it.
json::object viewersObject(const FurtherLoops& further, const json::storage_ptr& memory) {
  const std::vector<ViewerFacts> own = viewersOfThisLoop();
  const std::vector<ViewerRow> rows = viewerRows(own, further);
  const bool spread = !further.viewers.empty();
  json::array each(memory);
  each.reserve(rows.size());
  for (const ViewerRow& row : rows) {
    const ViewerFacts& viewer = *row.facts;
    json::object& entry = each.emplace_back(json::object(memory)).get_object();
    entry.reserve(7);
    entry.emplace("address", viewer.address);
    entry.emplace("since", utcTimestamp(viewer.since));
    entry.emplace("frames_sent", viewer.framesSent);
    entry.emplace("frames_skipped", viewer.framesSkipped);
    entry.emplace("bytes", viewer.bytes);
    if (viewer.unsentBytes)
      entry.emplace("unsent_bytes", *viewer.unsentBytes);
    else
      entry.emplace("unsent_bytes", nullptr);
    if (spread) entry.emplace("loop", row.loop);
  }
  json::object list(memory);
  list.emplace("count", rows.size());
  list.emplace("each", std::move(each));
  if (spread) list.emplace("per_loop", streamsPerLoop(own.size(), further, memory));
  return list;
}

json::object controlObject(const CameraControl& control) {
  json::array flags;
  for (const std::string& flag : control.flags) flags.emplace_back(flag);
  json::array menu;
  for (const auto& [index, name] : control.menu) menu.push_back(json::object{{"index", index}, {"name", name}});
  return json::object{{"name", control.name},     {"type", control.type},       {"value", control.value},
                      {"minimum", control.minimum}, {"maximum", control.maximum}, {"step", control.step},
                      {"default", control.defaultValue}, {"flags", std::move(flags)}, {"menu", std::move(menu)}};
}

json::array controlsArray(const StatusSources& sources) {
  json::array controls;
  if (!sources.controls) return controls;
  for (const CameraControl& control : sources.controls()) controls.push_back(controlObject(control));
  return controls;
}

}  // namespace

std::string stateDocument(const StatusSources& sources, const FurtherLoops& further) {
  const Clock::time_point now = Clock::now();
  ServiceCounters counted = counters;
  counted.add(further.counted);
  json::monotonic_resource memory;
  const json::storage_ptr storage(&memory);
  json::object state(storage);
  state["version"] = sources.version;
  state["uptime_seconds"] = secondsBetween(sources.startedAt, now);
  state["mode"] = sources.broadcast ? "broadcast" : "dealt";
  state["camera"] = cameraObject(sources, counted, now);
  state["viewers"] = viewersObject(further, storage);
  state["controls"] = controlsArray(sources);
  std::string text = json::serialize(state);
  text.push_back('\n');
  return text;
}

}  // namespace camstream::status
