// The capture-capability probe and the format catalogue, both read from the
// external v4l2-ctl tool, and the catalogue's report on standard output.
#include "device/video_device.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include "device/child_process.hpp"

namespace camstream {
namespace {

constexpr const char* kTool = "v4l2-ctl";

// --- Reading the listing --------------------------------------------------

Error tooLongLine() {
  return Error("reading v4l2-ctl output: line longer than " + std::to_string(kMaxListingLine) + " bytes");
}

// Lines split at LF; a CR right before the LF goes, a last line without LF
// still counts. The length limit applies to what precedes the LF, CR included.
Result<std::vector<std::string_view>> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (line.size() > kMaxListingLine) return tooLongLine();
    if (newline == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(newline + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
}

// Latin-1, so that every byte is one character whatever the tool prints (a
// driver's format description need not be valid UTF-8). The classes are
// spelled out: a digit is ASCII 0-9 and a code character anything but
// ASCII white space (tab, LF, FF, CR, blank).
RE2::Options latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

const RE2& formatHeaderPattern() {
  static const RE2 pattern(R"(\[([0-9]+)\]: '([^\t\n\f\r ]+)')", latin1());
  return pattern;
}

const RE2& sizePattern() {
  static const RE2 pattern(R"(Size: Discrete ([0-9]+)x([0-9]+))", latin1());
  return pattern;
}

const RE2& intervalPattern() {
  static const RE2 pattern(R"(Interval: Discrete ([0-9]+\.[0-9]+)s \(([0-9]+\.[0-9]+) fps\))", latin1());
  return pattern;
}

// A string of decimal digits; one too large for 64 bits is taken as the
// largest value rather than refused.
std::int64_t parseDimension(std::string_view digits) {
  std::int64_t value = 0;
  auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (failure == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  return value;
}

// A decimal like "30.000"; beyond the range of a double it becomes +Inf
// (strtod's HUGE_VAL). Read in the "C" locale, so that a locale with a
// decimal comma cannot cut "7.500" down to 7.
double parseRate(std::string_view decimal) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string text(decimal);
  if (cLocale == locale_t{}) return std::strtod(text.c_str(), nullptr);
  return strtod_l(text.c_str(), nullptr, cLocale);
}

// Walks the lines once. The format being filled in is the last one of the
// catalogue: a header appends a new one, a size joins the last.
class ListingReader {
 public:
  explicit ListingReader(std::vector<std::string_view> lines) : lines_(std::move(lines)) {}

  std::vector<FormatInfo> read() && {
    while (next_ < lines_.size()) {
      std::string_view line = lines_[next_++];
      startFormatAt(line);
      readSizeAt(line);
    }
    return std::move(catalogue_);
  }

 private:
  void startFormatAt(std::string_view line) {
    re2::StringPiece index;
    re2::StringPiece code;
    if (!RE2::PartialMatch(line, formatHeaderPattern(), &index, &code)) return;
    catalogue_.push_back(FormatInfo{std::string(code), {}});
  }

  // A size line takes the run of interval lines below it. The line that ends
  // the run is left for the main loop, so a size or header line there still
  // counts as one.
  void readSizeAt(std::string_view line) {
    re2::StringPiece width;
    re2::StringPiece height;
    if (!RE2::PartialMatch(line, sizePattern(), &width, &height)) return;
    SizeInfo size{parseDimension(width), parseDimension(height), {}};
    re2::StringPiece seconds;
    re2::StringPiece rate;
    while (next_ < lines_.size() && RE2::PartialMatch(lines_[next_], intervalPattern(), &seconds, &rate)) {
      size.FPS.push_back(parseRate(rate));
      ++next_;
    }
    // A size before any format header belongs to nothing and is dropped.
    if (!catalogue_.empty()) catalogue_.back().Sizes.push_back(std::move(size));
  }

  std::vector<std::string_view> lines_;
  std::size_t next_ = 0;
  std::vector<FormatInfo> catalogue_;
};

// --- The probe's trace ------------------------------------------------------

// A word that a POSIX shell takes as it is; any other is single-quoted.
std::string shellWord(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || std::string_view("_-./:=@%+,").find(static_cast<char>(c)) != std::string_view::npos;
  });
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string shellCommand(const std::string& program, const std::vector<std::string>& args) {
  std::string command = shellWord(program);
  for (const std::string& arg : args) command += " " + shellWord(arg);
  return command;
}

// A tool ends with its reason ("Cannot open device /dev/video0, exiting."),
// but the line goes to a terminal or the journal: control bytes become '?',
// and a line past kMaxShownLine bytes is cut.
constexpr std::size_t kMaxShownLine = 200;

std::string lastLineOf(std::string_view output) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!output.empty() && blank(output.back())) output.remove_suffix(1);
  std::size_t newline = output.rfind('\n');
  std::string_view line = newline == std::string_view::npos ? output : output.substr(newline + 1);
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  std::string shown;
  for (char c : line.substr(0, kMaxShownLine)) {
    const auto byte = static_cast<unsigned char>(c);
    shown += byte < 0x20 || byte == 0x7f ? '?' : c;
  }
  if (line.size() > kMaxShownLine) shown += "...";
  return shown;
}

// --- The report -----------------------------------------------------------

// Digits and point for a number whose shortest digits are `digits` and whose
// decimal exponent is `exponent`, without an exponent part.
std::string fixedNotation(const std::string& digits, int exponent) {
  if (exponent < 0) return "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  auto integerDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integerDigits) return digits + std::string(integerDigits - digits.size(), '0');
  return digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
}

// The shortest text that reads back as `value`, in exponent form (e+06,
// e-05) only below 0.0001 or from one million up; "+Inf", "-Inf", "NaN".
std::string formatRate(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  auto [end, failure] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));  // "-1.5e+300"
  std::size_t e = scientific.find('e');
  int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  if (exponent < -4 || exponent >= 6) return std::string(scientific);

  bool negative = scientific.front() == '-';
  std::string digits;
  for (char c : scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  return (negative ? "-" : "") + fixedNotation(digits, exponent);
}

}  // namespace

Result<bool> checkVideoCaptureDevice(const std::string& path) { return probeVideoCaptureDevice(path).capture; }

ProbeRun probeVideoCaptureDevice(const std::string& path) {
  const std::vector<std::string> args{"--device", path, "--all"};
  ChildRun run = runChild(kTool, args, ChildStderr::WithStdout);
  ProbeRun probe{path, shellCommand(kTool, args), lastLineOf(run.output)};
  if (!run.ending.ok())
    probe.capture = run.ending.error().wrap("failed to execute v4l2-ctl: %w");
  else
    probe.capture = run.output.find("Video Capture") != std::string::npos;
  return probe;
}

std::string ProbeRun::trace() const {
  std::string text = "probing " + device + ":\n";
  text += "    command: " + command + "\n";
  text += "    last line of its output: " + (lastOutputLine.empty() ? "(none)" : lastOutputLine) + "\n";
  return text;
}

Result<std::vector<FormatInfo>> getV4L2FormatInfo(const std::string& path) {
  Result<std::string> listing =
      runAndCapture(kTool, {"--list-formats-ext", "-d", path}, ChildStderr::Discarded);
  if (!listing.ok()) return listing.error();
  return parseV4L2FormatListing(listing.value());
}

Result<std::vector<FormatInfo>> parseV4L2FormatListing(std::string_view listing) {
  Result<std::vector<std::string_view>> lines = splitLines(listing);
  if (!lines.ok()) return lines.error();
  return ListingReader(std::move(lines).value()).read();
}

std::string formatRates(const std::vector<double>& rates) {
  std::string text = "[";
  for (std::size_t i = 0; i < rates.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text += formatRate(rates[i]);
  }
  return text + "]";
}

std::string renderFormatReport(const std::vector<FormatInfo>& catalogue) {
  std::string report;
  for (const FormatInfo& format : catalogue) {
    report += "Format: " + format.Format + "\n";
    for (const SizeInfo& size : format.Sizes) {
      report += "  Size: " + std::to_string(size.Width) + "x" + std::to_string(size.Height) + "\n";
      report += "    FPS: " + formatRates(size.FPS) + "\n";
    }
  }
  return report;
}

void printFormatReport(const std::vector<FormatInfo>& catalogue, std::FILE* out) {
  std::string report = renderFormatReport(catalogue);
  std::fwrite(report.data(), 1, report.size(), out);
  std::fflush(out);
}

}  // namespace camstream
