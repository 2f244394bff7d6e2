// What the external v4l2-ctl tool tells about a device node: whether it is a
// video-capture device, and its catalogue of formats, sizes and frame rates.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace camstream {

// One discrete frame size of a format and the frame rates offered at it.
struct SizeInfo {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::vector<double> FPS;  // frames per second, in listing order
};

// One pixel format as the tool names it ("MJPG", "YUYV") and its sizes.
struct FormatInfo {
  std::string Format;
  std::vector<SizeInfo> Sizes;  // in listing order
};

// Runs `v4l2-ctl --device PATH --all` and answers whether its report
// (standard output and standard error together) contains "Video Capture".
// A tool that cannot start, exits non-zero or dies of a signal gives
// "failed to execute v4l2-ctl: %w" with that failure as the cause.
Result<bool> checkVideoCaptureDevice(const std::string& path);

// The probe with what a person needs when it fails: which device, the exact
// command, and the tool's own last words (its errors are on that line).
struct ProbeRun {
  std::string device;
  std::string command;          // as typed in a shell: v4l2-ctl --device /dev/video0 --all
  std::string lastOutputLine;   // the last line that is not blank, printable; "" when there is none
  Result<bool> capture = false;  // what checkVideoCaptureDevice answers

  // Indented lines for the abort that follows a failed or negative probe.
  [[nodiscard]] std::string trace() const;
};
ProbeRun probeVideoCaptureDevice(const std::string& path);

// Runs `v4l2-ctl --list-formats-ext -d PATH` and reads its standard output
// into the catalogue. A failure of the tool is returned unchanged.
Result<std::vector<FormatInfo>> getV4L2FormatInfo(const std::string& path);

// Reads a --list-formats-ext listing. Fails, keeping nothing, when a line is
// longer than the reader takes (kMaxListingLine bytes before its newline).
Result<std::vector<FormatInfo>> parseV4L2FormatListing(std::string_view listing);
inline constexpr std::size_t kMaxListingLine = 65535;

// A list of rates the way the report prints it: "[60 30]", "[]", "[1e+06]".
std::string formatRates(const std::vector<double>& rates);

// The report: "Format: F", "  Size: WxH", "    FPS: [...]" lines.
std::string renderFormatReport(const std::vector<FormatInfo>& catalogue);

// Writes the report to `out` and flushes it: standard output may be a pipe
// to a journal, and the service never ends on its own to flush it later.
void printFormatReport(const std::vector<FormatInfo>& catalogue, std::FILE* out);

}  // namespace camstream
