// /metrics: the counters in the Prometheus text exposition format (version 0.0.4), written here:
// the format is a few lines per family, and the counters stay plain integers of each loop.
#include <charconv>
#include <cmath>
#include <string_view>

#include "status/service_counters.hpp"
#include "status/status_report.hpp"
#include "status/viewer_status.hpp"

namespace camstream::status {

namespace {

// A sample value: integers as such, others in the shortest form that reads back the same.
std::string number(double value) {
  // Non-finite values go first because std::to_chars would spell them "nan" and "inf", while the
  // format writes NaN, +Inf and -Inf.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  // Fixed notation (0.0005, not 5e-04): bucket bounds are read as label text, and Prometheus's own
  // clients write them this way.
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  if (ec == std::errc()) return std::string(text, end);
  // Fixed notation of a very large or very small value does not fit in 32 characters: 1e300 would
  // need 301 digits. The plain overload may choose the exponent form, here "1e+300", which fits.
  const auto [wide, failed] = std::to_chars(text, text + sizeof text, value);
  return failed == std::errc() ? std::string(text, wide) : "NaN";
}
// Keeps counters exact, since a double loses whole numbers above 2^53. An int argument would be
// ambiguous between the two overloads, so callers pass exactly std::uint64_t or double.
std::string number(std::uint64_t value) { return std::to_string(value); }

// Collects the text in call order and checks nothing: a family's header must come before its
// samples, and its samples must stay together. Help texts and labels are appended as given, so a
// caller escapes label values first.
class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  void sample(std::string_view name, std::string_view labels, const std::string& value) {
    text_.append(name);
    if (!labels.empty()) text_.append("{").append(labels).append("}");
    text_.append(" ").append(value).append("\n");
  }
  template <typename Value>
  void single(std::string_view name, std::string_view type, std::string_view help, Value value) {
    family(name, type, help);
    sample(name, {}, number(value));
  }
  // Turns the per-bucket counts into the cumulative ones the format wants: counts of 2, 3 and 1
  // under two bounds come out as 2, 5 and +Inf 6.
  template <std::size_t Buckets>
  void histogram(const std::string& name, std::string_view help, const Histogram<Buckets>& histogram) {
    family(name, "histogram", help);
    std::uint64_t cumulative = 0;
    // Runs one past the bounds, because counts has an extra last entry for values above them all;
    // upperBounds has none there, hence the test before it is read.
    for (std::size_t bucket = 0; bucket <= Buckets; ++bucket) {
      cumulative += histogram.counts[bucket];
      const std::string bound = bucket < Buckets ? number(histogram.upperBounds[bucket]) : "+Inf";
      sample(name + "_bucket", "le=\"" + bound + "\"", number(cumulative));
    }
    sample(name + "_sum", {}, number(histogram.sum));
    // Equals the +Inf bucket, as observe() and add() raise the bucket counts and the total
    // together.
    sample(name + "_count", {}, number(histogram.count));
  }
  // Moves the text out, so it comes last; the object is not meant to be written to afterwards.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Label values as the format escapes them.
std::string labelValue(std::string_view value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\\' || c == '"') escaped.push_back('\\');
    // A raw line break would end the sample in the middle of its label, so it becomes a backslash
    // and an n, and the character itself is not copied.
    if (c == '\n') {
      escaped.append("\\n");
      continue;
    }
    escaped.push_back(c);
  }
  return escaped;
}

// The counters are not const because perSecond() moves the rate window on to the current second;
// the caller passes its own copy.
void captureFamilies(Exposition& out, ServiceCounters& counted, Clock::time_point now) {
  out.single("camstream_frames_captured_total", "counter", "Buffers the camera's driver handed over.",
             counted.framesCaptured);
  out.single("camstream_frames_empty_total", "counter", "Buffers that carried no usable image.", counted.framesEmpty);
  out.single("camstream_frames_broken_total", "counter", "Frames that were not a whole JPEG.", counted.framesBroken);
  out.single("camstream_frames_dropped_total", "counter",
             "Frames that went to no viewer (broken ones with --drop-broken, in a broadcast those nobody watched).",
             counted.framesDropped);
  out.single("camstream_frames_unencoded_total", "counter",
             "Raw frames (--format) dropped because every encoder was busy.", counted.framesUnencoded);
  out.single("camstream_capture_fps", "gauge", "Frames captured per second over the last 5 whole seconds.",
             counted.captureRate.perSecond(now));
  // The epoch stands for no frame yet; without this test the age would be the clock's whole
  // running time.
  const double age = counted.newestFrameAt == Clock::time_point{}
                         ? std::nan("")
                         : std::chrono::duration<double>(now - counted.newestFrameAt).count();
  out.single("camstream_newest_frame_age_seconds", "gauge",
             "Seconds since the newest non-empty frame was captured (NaN before the first).", age);
}

// Viewers on every loop that answered.
std::uint64_t streamsRunning(const FurtherLoops& further) {
  // The calling thread's own list is read directly, so this must run on the first loop. A loop
  // that did not answer adds 0: 3 here, 2 told and one silent make 5.
  std::uint64_t running = viewers.count;
  for (const std::optional<std::vector<ViewerFacts>>& told : further.viewers) running += told ? told->size() : 0;
  return running;
}

void deliveryFamilies(Exposition& out, const ServiceCounters& counted, const FurtherLoops& further) {
  out.single("camstream_frames_sent_total", "counter", "Parts begun for viewers (placeholder pictures included).",
             counted.framesSent);
  out.single("camstream_frames_skipped_total", "counter",
             "Frames a broadcast viewer skipped because it was still writing an older one.", counted.framesSkipped);
  out.single("camstream_bytes_sent_total", "counter", "Frame bytes of the parts begun for viewers.",
             counted.bytesSent);
  out.single("camstream_viewers", "gauge", "Streams running now.", streamsRunning(further));
  if (further.viewers.empty()) return;
  out.single("camstream_loops_unanswered", "gauge",
             "Further loops (--loops) that did not answer this scrape within 1 s: their viewers are missing, "
             "their counts are those they told last.",
             static_cast<std::uint64_t>(further.unanswered()));
}

void listenerFamilies(Exposition& out, const ServiceCounters& counted) {
  out.single("camstream_connections_accepted_total", "counter", "Connections the listener accepted.",
             counted.connectionsAccepted);
  // The header is written once for three samples; single() would repeat it for each reason.
  out.family("camstream_connections_refused_total", "counter",
             "Connections closed before their request: at the limit (limit), to make room at the limit "
             "(displaced), for want of memory (shortage).");
  // In the order of Refusal, whose values index connectionsRefused. A new enumerator needs its
  // word here, or its label would be empty.
  static constexpr std::array<std::string_view, static_cast<std::size_t>(Refusal::Count)> kReasons{
      "limit", "displaced", "shortage"};
  for (std::size_t reason = 0; reason < kReasons.size(); ++reason)
    out.sample("camstream_connections_refused_total", "reason=\"" + std::string(kReasons[reason]) + "\"",
               number(counted.connectionsRefused[reason]));
  out.single("camstream_auth_refusals_total", "counter", "Requests the --users gate refused.", counted.authRefusals);
}

}  // namespace

std::string metricsText(const StatusSources& sources, const FurtherLoops& further) {
  // Read once, so that uptime, rate and frame age refer to the same moment.
  const Clock::time_point now = Clock::now();
  // A copy, since adding the further loops' totals to the thread's own counters would count them
  // again at every scrape.
  ServiceCounters counted = counters;
  counted.add(further.counted);
  Exposition out;
  out.family("camstream_build_info", "gauge", "The version and the viewer mode, as labels.");
  // The value is a constant 1, the information being in the labels. The version is escaped as it
  // may hold any text; the mode is one of two fixed words.
  out.sample("camstream_build_info",
             "version=\"" + labelValue(sources.version) + "\",mode=\"" + (sources.broadcast ? "broadcast" : "dealt") + "\"",
             "1");
  out.single("camstream_uptime_seconds", "gauge", "Seconds since start-up.",
             std::chrono::duration<double>(now - sources.startedAt).count());
  captureFamilies(out, counted, now);
  deliveryFamilies(out, counted, further);
  listenerFamilies(out, counted);
  // Only parts whose capture time is still known are observed, so the count can be lower than the
  // frames sent, for instance by the placeholder pictures.
  out.histogram("camstream_first_byte_seconds", "From a frame's capture to the write that sent its first byte.",
                counted.firstByteSeconds);
  // Empty buffers are not observed but broken frames are: 100 captured with 4 empty give a count
  // of 96.
  out.histogram("camstream_frame_bytes", "Sizes of the frames captured, in bytes.", counted.frameBytes);
  return out.take();
}

}  // namespace camstream::status
