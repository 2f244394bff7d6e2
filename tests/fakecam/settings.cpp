// The emulator's switches: parsing the FAKECAM_* environment variables into
// Settings, with one clear complaint per malformed value.
#include "settings.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "base/error.hpp"
#include "ioctl_names.hpp"
#include "libc.hpp"

namespace fakecam {
namespace {

using camstream::Error;
using camstream::Result;

// Folds an unset variable and one set to empty text into the same empty view, so callers treat
// both as "not given". The view points into the environment itself: copy it into a std::string
// before anything sets or unsets that variable.
std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The whole line is what warnOnce() remembers, so a variable that gets a second, different bad
// value is reported again, while rereading the same bad value stays silent.
void complainOnce(std::string_view name, std::string_view value, const Error& why) {
  warnOnce("fakecam: bad " + std::string(name) + "=" + std::string(value) + ": " + why.text() + "\n");
}

// Gives at least one part: empty text yields one empty part, and "a,,b" yields "a", "" and "b".
// The parts are views into `text`, whose storage must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// from_chars takes no blank, sign or "0x" prefix, and the check on `end` refuses trailing text, so
// "12x", " 12" and "-1" all fail. A number too large for 64 bits fails through `ec`. Both limits
// are inclusive.
Result<uint64_t> parseUnsigned(std::string_view text, uint64_t min, uint64_t max) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Error("\"" + std::string(text) + "\" is not a whole number");
  }
  if (value < min || value > max) {
    return Error("must be between " + std::to_string(min) + " and " + std::to_string(max));
  }
  return value;
}

Result<double> parseSeconds(std::string_view text, std::string_view what = "stall") {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Written as !(value >= 0) because from_chars also accepts "nan", for which every comparison is
  // false; value < 0 would let it through. "inf" is stopped by the upper limit.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(value >= 0) ||
      value > 3600) {
    return Error(std::string(what) + " needs a number of seconds from 0 to 3600, not \"" + std::string(text) +
                 "\"");
  }
  return value;
}

// An errno by name (EINVAL) or by number (22).
Result<int> parseErrno(std::string_view text) {
  // A leading digit settles that the text is a number, so "22x" is reported as a bad number and
  // not as an unknown name.
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    auto number = parseUnsigned(text, 1, 4095);
    if (!number) return number.error();
    return static_cast<int>(number.value());
  }
  // Finds the number by trying each one, since the C library only maps numbers to names. Numbers
  // without a name give null and are skipped. An alias such as EWOULDBLOCK is not found; EAGAIN is
  // the spelling that matches.
  for (int errnum = 1; errnum < 4096; ++errnum) {
    const char* name = strerrorname_np(errnum);
    if (name != nullptr && text == name) return errnum;
  }
  return Error("unknown errno name \"" + std::string(text) + "\"");
}

// "s_fmt:EINVAL:after=1" becomes op "s_fmt", errnum 22, mode After and after 1. Without a third
// part the rule keeps its default mode, Always.
Result<FaultRule> parseFaultRule(std::string_view text) {
  auto parts = split(text, ':');
  if (parts.size() < 2 || parts.size() > 3) return Error("a rule is op:ERRNO[:once|:always|:after=N]");
  FaultRule rule;
  rule.op = std::string(parts[0]);
  // Checked while parsing so that a misspelt operation brings a complaint; otherwise it would
  // become a rule that matches no call and a test would pass for the wrong reason.
  if (!isKnownOperation(rule.op) && !isIoctlName(rule.op)) {
    return Error("unknown operation \"" + rule.op + "\"");
  }
  auto errnum = parseErrno(parts[1]);
  if (!errnum) return errnum.error();
  rule.errnum = errnum.value();
  if (parts.size() == 3) {
    std::string_view mode = parts[2];
    if (mode == "once") {
      rule.mode = FaultRule::Mode::Once;
    } else if (mode == "always") {
      rule.mode = FaultRule::Mode::Always;
    } else if (mode.substr(0, 6) == "after=") {
      // after=0 is accepted and works like always, because firesOn() then asks for call > 0 and
      // calls count from 1.
      auto after = parseUnsigned(mode.substr(6), 0, UINT32_MAX);
      if (!after) return after.error();
      rule.mode = FaultRule::Mode::After;
      rule.after = after.value();
    } else {
      return Error("unknown mode \"" + std::string(mode) + "\"");
    }
  }
  return rule;
}

// unplug=SECONDS[:TIMES]
Result<FrameEvent> parseReplug(std::string_view text, FrameEvent event) {
  // For "0.5:2" the seconds are 0.5 and the times 2. For "1" there is no colon, substr() takes the
  // whole text and `times` keeps its default of 1. The sequence number is already in `event`.
  auto colon = text.find(':');
  auto seconds = parseSeconds(text.substr(0, colon), "unplug");
  if (!seconds) return seconds.error();
  event.kind = FrameEvent::Kind::Unplug;
  event.comesBack = true;
  event.seconds = seconds.value();
  if (colon != std::string_view::npos) {
    auto times = parseUnsigned(text.substr(colon + 1), 1, 1000);
    // Wraps the reason so that the complaint tells which of the two numbers is wrong: "1:0" gives
    // "unplug=SECONDS:TIMES: TIMES must be between 1 and 1000".
    if (!times) return Error("unplug=SECONDS:TIMES: TIMES " + times.error().text());
    event.times = static_cast<uint32_t>(times.value());
  }
  return event;
}

// A count after "name=" in an event: K, BYTES or N.
Result<FrameEvent> parseCounted(std::string_view text, FrameEvent event, FrameEvent::Kind kind, uint64_t min,
                                uint64_t max) {
  auto count = parseUnsigned(text, min, max);
  if (!count) return count.error();
  event.kind = kind;
  // The narrowing loses nothing as long as `max` fits in 32 bits, which holds for each caller
  // here; a new caller has to keep to it.
  event.count = static_cast<uint32_t>(count.value());
  return event;
}

// Cuts at the first colon only, so the kind may hold another: "2:unplug=0.5:2" gives sequence
// number 2 and kind "unplug=0.5:2", which parseReplug() takes apart further.
Result<FrameEvent> parseFrameEvent(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return Error(
        "an event is seq:error|empty|stall=SECONDS|unplug|unplug=SECONDS[:TIMES]|overstate|eio=K|"
        "truncate=BYTES|truncate-every=N");
  auto seq = parseUnsigned(text.substr(0, colon), 0, UINT32_MAX);
  if (!seq) return seq.error();
  FrameEvent event;
  event.seq = seq.value();
  std::string_view kind = text.substr(colon + 1);
  if (kind == "error") {
    event.kind = FrameEvent::Kind::Error;
  } else if (kind == "empty") {
    event.kind = FrameEvent::Kind::Empty;
  } else if (kind == "unplug") {
    // Without "=" the event leaves comesBack false, which sets it apart from unplug=SECONDS
    // although both have the kind Unplug.
    event.kind = FrameEvent::Kind::Unplug;
  } else if (kind == "overstate") {
    event.kind = FrameEvent::Kind::Overstate;
  } else if (kind.substr(0, 6) == "stall=") {
    auto seconds = parseSeconds(kind.substr(6));
    if (!seconds) return seconds.error();
    event.kind = FrameEvent::Kind::Stall;
    event.seconds = seconds.value();
  } else if (kind.substr(0, 7) == "unplug=") {
    return parseReplug(kind.substr(7), event);
  } else if (kind.substr(0, 4) == "eio=") {
    return parseCounted(kind.substr(4), event, FrameEvent::Kind::Eio, 1, 1000000);
  } else if (kind.substr(0, 9) == "truncate=") {
    // Zero bytes is a valid length here, unlike the other counts. The prefix includes the "=", so
    // "truncate-every=3" does not match it and goes on to the next test.
    return parseCounted(kind.substr(9), event, FrameEvent::Kind::Truncate, 0, 64U << 20);
  } else if (kind.substr(0, 15) == "truncate-every=") {
    return parseCounted(kind.substr(15), event, FrameEvent::Kind::TruncateEvery, 1, UINT32_MAX);
  } else {
    return Error("unknown event \"" + std::string(kind) + "\"");
  }
  return event;
}

// All or nothing: the first bad item discards the items before it, and readInto() then leaves the
// default list. A stray comma makes an empty item, which both item parsers refuse.
template <typename T, typename Parse>
Result<std::vector<T>> parseList(std::string_view text, Parse parse) {
  std::vector<T> items;
  // split() would give one empty part here, and the item parser would refuse it.
  if (text.empty()) return items;
  for (std::string_view part : split(text, ',')) {
    auto item = parse(part);
    if (!item) return item.error();
    items.push_back(std::move(item.value()));
  }
  return items;
}

Result<std::optional<uint32_t>> parseBoundaryBytes(std::string_view text) {
  if (text == "every") return std::optional<uint32_t>(1);
  auto every = parseUnsigned(text, 1, UINT32_MAX);
  // Replaces parseUnsigned()'s own reason, which would not mention that the word "every" is
  // accepted too. Zero is refused because no sequence number can be a multiple picked out by it.
  if (!every) return Error("expected every or a frame count from 1 to " + std::to_string(UINT32_MAX));
  return std::optional<uint32_t>(static_cast<uint32_t>(every.value()));
}

Result<CapsVariant> parseCaps(std::string_view text) {
  if (text == "capture") return CapsVariant::Capture;
  if (text == "output") return CapsVariant::Output;
  if (text == "nostreaming") return CapsVariant::NoStreaming;
  if (text == "none") return CapsVariant::None;
  if (text == "metadata") return CapsVariant::Metadata;
  return Error("expected capture, output, nostreaming, none or metadata");
}

// Reads `name` with `parse` into `target` when it is set; complains and
// leaves the default otherwise.
template <typename T, typename Parse>
void readInto(const char* name, T& target, Parse parse) {
  std::string_view text = environment(name);
  if (text.empty()) return;
  auto parsed = parse(text);
  if (parsed) {
    target = std::move(parsed.value());
  } else {
    complainOnce(name, text, parsed.error());
  }
}

// /proc/self/comm and the basename of /proc/self/exe: either may name the
// program (comm is cut to 15 characters).
bool programIs(std::string_view name) {
  char buffer[4096];
  int fd = libc::open("/proc/self/comm", O_RDONLY | O_CLOEXEC, 0);
  if (fd >= 0) {
    ssize_t n = libc::read(fd, buffer, sizeof buffer - 1);
    libc::close(fd);
    std::string_view comm(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    if (!comm.empty() && comm.back() == '\n') comm.remove_suffix(1);
    // Only a match ends the search. A name longer than 15 characters cannot equal the shortened
    // comm, so it has to be tried against the executable's name below.
    if (comm == name) return true;
  }
  // readlink() writes no terminating zero, so the length it returns is the only mark of where the
  // path ends.
  ssize_t n = libc::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return false;
  std::string_view exe(buffer, static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  return exe.substr(slash == std::string_view::npos ? 0 : slash + 1) == name;
}

// CLOCK_MONOTONIC is the same clock for every process on the machine, which lets a time computed
// here be handed to a child process as plain text and still mean the same moment.
uint64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000U + static_cast<uint64_t>(now.tv_nsec);
}

// See appearTime(): run as the library loads, before the program's main() and its threads, the
// one time this library touches the environment.
__attribute__((constructor)) void fixAppearance() {
  const char* after = std::getenv("FAKECAM_APPEAR_AFTER");
  // A FAKECAM_APPEAR_AT already present was fixed by a parent process. Replacing it would make the
  // camera appear later for each child than for its parent.
  if (after == nullptr || std::getenv("FAKECAM_APPEAR_AT") != nullptr) return;
  auto seconds = parseSeconds(after, "FAKECAM_APPEAR_AFTER");
  if (!seconds) return;  // reported at the first look
  // With the clock at 5000000000 ns and a value of "1", the stored time is 6000000000.
  const uint64_t at = monotonicNs() + static_cast<uint64_t>(seconds.value() * 1e9);
  setenv("FAKECAM_APPEAR_AT", std::to_string(at).c_str(), 1);
}

}  // namespace

// 64 bytes hold any name comm can give, which is at most 15 characters and a newline. "?" stands
// in when comm cannot be opened, and a failed read gives an empty name.
std::string programName() {
  char buffer[64];
  int fd = libc::open("/proc/self/comm", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return "?";
  ssize_t n = libc::read(fd, buffer, sizeof buffer);
  libc::close(fd);
  std::string name(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// With after=1, call 1 passes and calls 2, 3 and so on fail. Once fails call 1 alone. Always
// leaves the switch and reaches the final return.
bool FaultRule::firesOn(uint64_t call) const {
  switch (mode) {
    case Mode::Once:
      return call == 1;
    case Mode::After:
      return call > after;
    case Mode::Always:
      break;
  }
  return true;
}

// The first rule in the order written wins, so a second rule for the same operation has no effect.
// The pointer leads into `faults` and is valid only while this Settings and its list stay
// unchanged.
const FaultRule* Settings::faultFor(std::string_view op) const {
  for (const FaultRule& rule : faults) {
    if (rule.op == op) return &rule;
  }
  return nullptr;
}

// Settings are read at every open, so the same complaint would otherwise
// come again and again. The lock covers the bookkeeping only, never the
// write, so a fork() in another thread cannot leave it held for long.
void warnOnce(const std::string& text) {
  static std::mutex mutex;
  static auto* said = new std::set<std::string>;  // never destroyed: opens may come during exit
  {
    std::lock_guard lock(mutex);
    // The text is noted before it is written, so of two threads with the same complaint only one
    // gets past this line.
    if (!said->insert(text).second) return;
  }
  libc::write(2, text.data(), text.size());
}

bool isKnownOperation(std::string_view op) { return op == "stat" || op == "open" || op == "mmap"; }

NodeNames nodeNames() {
  NodeNames names;
  std::string_view device = environment("FAKECAM_DEVICE");
  if (!device.empty()) names.device = std::string(device);
  names.replugAs = std::string(environment("FAKECAM_REPLUG_AS"));
  names.byId = std::string(environment("FAKECAM_BY_ID"));
  names.nodeDir = std::string(environment("FAKECAM_NODE_DIR"));
  names.appearAfter = std::string(environment("FAKECAM_APPEAR_AFTER"));
  names.appearAt = std::string(environment("FAKECAM_APPEAR_AT"));
  // The newline after each part keeps different settings apart: "a" then "" gives "a\n\n", while
  // "" then "a" gives "\na\n". `device` is the text as given, so an unset variable and the default
  // path spelt out make different keys. appearAt is left out.
  for (std::string_view part : {device, std::string_view(names.replugAs), std::string_view(names.byId),
                                std::string_view(names.nodeDir), std::string_view(names.appearAfter),
                                environment("FAKECAM_EVENTS")}) {
    names.key.append(part).push_back('\n');
  }
  return names;
}

std::optional<uint64_t> appearTime(const NodeNames& names) {
  if (names.appearAfter.empty()) return std::nullopt;
  auto seconds = parseSeconds(names.appearAfter, "FAKECAM_APPEAR_AFTER");
  if (!seconds) {
    complainOnce("FAKECAM_APPEAR_AFTER", names.appearAfter, seconds.error());
    return std::nullopt;
  }
  // A missing or unreadable FAKECAM_APPEAR_AT is passed over without complaint and the delay
  // counts from this call. Each further call would then give a later time, so a caller that needs
  // one fixed moment has to keep the first answer.
  if (auto at = parseUnsigned(names.appearAt, 1, UINT64_MAX)) return at.value();
  return monotonicNs() + static_cast<uint64_t>(seconds.value() * 1e9);
}

// The order matters: what is read before the FAKECAM_ONLY check applies to every program, and what
// is read after it only to the program named. A new switch belongs on one side or the other
// accordingly.
Settings readSettings() {
  Settings settings;
  settings.names = nodeNames();
  settings.devicePath = settings.names.device;
  readInto("FAKECAM_FPS", settings.fps, [](std::string_view text) -> Result<std::optional<unsigned>> {
    // Zero is a real setting here, so the target is an optional: an unset variable must stay
    // distinguishable from "0".
    auto fps = parseUnsigned(text, 0, 1000);
    if (!fps) return fps.error();
    return std::optional<unsigned>(static_cast<unsigned>(fps.value()));
  });
  readInto("FAKECAM_FRAME_BYTES", settings.frameBytes,
           [](std::string_view text) -> Result<std::optional<uint32_t>> {
             auto bytes = parseUnsigned(text, 1, 64U << 20);
             if (!bytes) return bytes.error();
             return std::optional<uint32_t>(static_cast<uint32_t>(bytes.value()));
           });
  readInto("FAKECAM_BOUNDARY_BYTES", settings.boundaryBytesEvery, parseBoundaryBytes);
  settings.recordPath = std::string(environment("FAKECAM_RECORD"));
  settings.openLogPath = std::string(environment("FAKECAM_OPEN_LOG"));
  settings.trace = environment("FAKECAM_TRACE") == "1";
  settings.controlsPath = std::string(environment("FAKECAM_CONTROLS"));

  std::string_view only = environment("FAKECAM_ONLY");
  // Returning early leaves buffers, caps, faults, eintrEvery and events at their defaults, and
  // malformed values among them go unreported in this program.
  if (!only.empty() && !programIs(only)) return settings;

  readInto("FAKECAM_BUFFERS", settings.buffers, [](std::string_view text) -> Result<std::optional<uint32_t>> {
    // VB2_MAX_FRAME: the kernel's videobuf2 never holds more than 32 buffers.
    auto count = parseUnsigned(text, 1, 32);
    if (!count) return count.error();
    return std::optional<uint32_t>(static_cast<uint32_t>(count.value()));
  });
  readInto("FAKECAM_CAPS", settings.caps, parseCaps);
  readInto("FAKECAM_FAIL", settings.faults,
           [](std::string_view text) { return parseList<FaultRule>(text, parseFaultRule); });
  // Kept only when rules were accepted, so a malformed FAKECAM_FAIL leaves the same empty text as
  // an unset one.
  if (!settings.faults.empty()) settings.faultText = std::string(environment("FAKECAM_FAIL"));
  // Zero is the default that stands for no interruptions, so it is refused as a given value; the
  // smallest period is 1.
  readInto("FAKECAM_EINTR", settings.eintrEvery,
           [](std::string_view text) { return parseUnsigned(text, 1, UINT32_MAX); });
  readInto("FAKECAM_EVENTS", settings.events,
           [](std::string_view text) { return parseList<FrameEvent>(text, parseFrameEvent); });
  return settings;
}

}  // namespace fakecam
