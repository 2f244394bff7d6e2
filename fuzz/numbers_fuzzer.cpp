// Fuzz target for the number handling of the catalogue: the "%v" rendering of rate lists and
// the decimal conversions of sizes and rates read from a listing.
//
// First byte even: the rest is a list of raw doubles for formatRates, and every printed value
// must read back as exactly the same double, in exponent form exactly when it is below 0.0001 or
// from one million up. First byte odd: the rest becomes the digits of a width, a height and a
// rate inside a real listing line, and the catalogue must hold the same numbers as an independent
// conversion (widths saturate at the largest signed 64-bit value, rates go through strtod).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "device/video_device.hpp"

namespace {

void require(bool condition, const char* what, const std::string& detail = {}) {
  if (condition) return;
  std::fprintf(stderr, "numbers_fuzzer: %s %s\n", what, detail.c_str());
  std::abort();
}

bool sameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void checkRendered(double value, const std::string& text) {
  if (std::isnan(value)) return require(text == "NaN", "NaN prints as", text);
  if (std::isinf(value)) return require(text == (value > 0 ? "+Inf" : "-Inf"), "infinity prints as", text);
  require(sameDouble(std::strtod(text.c_str(), nullptr), value), "does not read back:", text);
  const double magnitude = std::fabs(value);
  const bool exponentForm = magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e6);
  require((text.find('e') != std::string::npos) == exponentForm, "wrong notation:", text);
}

void checkRateList(const std::uint8_t* data, std::size_t size) {
  std::vector<double> rates(size / sizeof(double));
  if (!rates.empty()) std::memcpy(rates.data(), data, rates.size() * sizeof(double));
  const std::string text = camstream::formatRates(rates);
  require(text.size() >= 2 && text.front() == '[' && text.back() == ']', "not bracketed:", text);
  std::string_view inner(text.data() + 1, text.size() - 2);
  for (double rate : rates) {
    std::size_t blank = inner.find(' ');
    checkRendered(rate, std::string(inner.substr(0, blank)));
    inner.remove_prefix(blank == std::string_view::npos ? inner.size() : blank + 1);
  }
  require(inner.empty(), "more values printed than given:", text);
}

// Decimal digits to int64, saturating: what a listing's width may become.
std::int64_t saturatingDecimal(const std::string& digits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char digit : digits) {
    const int d = digit - '0';
    if (value > (kMax - d) / 10) return kMax;
    value = value * 10 + d;
  }
  return value;
}

// The bytes become up to four runs of digits, split at bytes with the top bit set.
std::vector<std::string> digitRuns(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> runs(1);
  for (std::size_t i = 0; i < size && runs.size() <= 4; ++i) {
    if ((data[i] & 0x80) != 0) {
      runs.emplace_back();
    } else {
      runs.back().push_back(static_cast<char>('0' + data[i] % 10));
    }
  }
  runs.resize(4);
  for (std::string& run : runs) {
    if (run.empty()) run = "0";
  }
  return runs;
}

void checkListingNumbers(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> runs = digitRuns(data, size);
  const std::string rate = runs[2] + "." + runs[3];
  const std::string listing = "\t[0]: 'MJPG' (Motion-JPEG, compressed)\n\t\tSize: Discrete " + runs[0] + "x" +
                              runs[1] + "\n\t\t\tInterval: Discrete 0.033s (" + rate + " fps)\n";
  auto catalogue = camstream::parseV4L2FormatListing(listing);
  if (!catalogue.ok()) return require(listing.size() > camstream::kMaxListingLine, "refused", listing);
  require(catalogue.value().size() == 1 && catalogue.value()[0].Sizes.size() == 1, "shape", listing);
  const camstream::SizeInfo& found = catalogue.value()[0].Sizes[0];
  require(found.Width == saturatingDecimal(runs[0]), "width", runs[0]);
  require(found.Height == saturatingDecimal(runs[1]), "height", runs[1]);
  require(found.FPS.size() == 1 && sameDouble(found.FPS[0], std::strtod(rate.c_str(), nullptr)), "rate",
          rate);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    checkRateList(data + 1, size - 1);
  } else {
    checkListingNumbers(data + 1, size - 1);
  }
  return 0;
}
