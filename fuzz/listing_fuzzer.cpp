// Fuzz target for the --list-formats-ext reader and its report: any bytes the tool (or a driver
// behind it) might print must give either the too-long-line error or a catalogue whose report
// has exactly one line per format, two per size, and nothing a pattern could not have matched.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/video_device.hpp"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "listing_fuzzer: %s\n", what);
  std::abort();
}

bool hasLineLongerThanLimit(std::string_view text) {
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    if (text.substr(0, newline).size() > camstream::kMaxListingLine) return true;
    if (newline == std::string_view::npos) return false;
    text.remove_prefix(newline + 1);
  }
  return false;
}

std::size_t countLines(const std::string& report) {
  std::size_t lines = 0;
  for (char c : report) lines += c == '\n' ? 1 : 0;
  return lines;
}

void checkCatalogue(const std::vector<camstream::FormatInfo>& catalogue) {
  std::size_t expectedLines = 0;
  for (const camstream::FormatInfo& format : catalogue) {
    require(!format.Format.empty(), "a format code is empty");
    require(format.Format.find_first_of(" \t\r\n\f") == std::string::npos, "a format code holds white space");
    expectedLines += 1 + 2 * format.Sizes.size();
    for (const camstream::SizeInfo& size : format.Sizes) {
      require(size.Width >= 0 && size.Height >= 0, "a size is negative: the pattern admits digits only");
      for (double rate : size.FPS) require(rate >= 0, "a rate is negative or NaN");
    }
  }
  require(countLines(camstream::renderFormatReport(catalogue)) == expectedLines, "report line count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  auto catalogue = camstream::parseV4L2FormatListing(listing);
  require(catalogue.ok() != hasLineLongerThanLimit(listing), "failed exactly when a line is too long");
  if (catalogue.ok()) checkCatalogue(catalogue.value());
  return 0;
}
