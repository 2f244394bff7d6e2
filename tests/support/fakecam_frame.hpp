// What the emulated camera (libfakecam.so) puts into its frames, and helpers
// that let tests read it back.
//
// Every frame the emulator hands out through VIDIOC_DQBUF is one of:
//
//  * Motion-JPEG (the default): a complete baseline JPEG, 4:2:0, that
//    browsers, ffmpeg and libjpeg decode. Directly after SOI comes a COM
//    segment whose text is exactly
//        "fakecam seq=<decimal> mono_ns=<decimal>"
//    where seq is the V4L2 sequence number of the buffer and mono_ns the
//    buffer's timestamp (CLOCK_MONOTONIC, nanoseconds). With
//    FAKECAM_FRAME_BYTES=N the frame is padded to exactly N bytes with
//    further COM segments of zero bytes after that first one (or, when
//    fewer than 4 bytes are missing, with zero bytes after EOI). With
//    FAKECAM_BOUNDARY_BYTES the chosen frames hold kBoundaryBytes (CR LF
//    "--", how a multipart delimiter starts) in their entropy-coded data, in
//    a padding block of the last MCU row that decoders drop: the picture
//    decodes exactly as without them. Only pictures whose height (or width)
//    is not a multiple of 16 have such a block: 1920x1080, not 1280x720 or
//    640x480.
//  * YUYV 4:2:2 (when a client selects it): the same picture, raw, full
//    range BT.601, without any COM segment. With FAKECAM_FORMATS the camera
//    is a capture card that also gives UYVY, NV12, YU12, RGB3 and BGR3 (see
//    Picture::pack), all of them raw; camstream encodes such frames itself
//    and puts the buffer's sequence and timestamp into its own COM segment,
//    "camstream seq=<decimal> mono_ns=<decimal>" (mono_ns in whole
//    microseconds, as struct timeval carries it), which the helpers below
//    read as they read the emulator's.
//
// The picture: a black band across the top holding the frame-number strip
// (below), colour bars, a grey ramp, a vertical bar that moves by width/120
// pixels per frame, and, in a black area at the bottom, the format, the
// frame number and the capture time in seconds as large text for people.
//
// Frame-number strip (geometry for a frame of width W):
//   unit B = (W / 40) rounded down to an even number (48 px at 1920, 32 px at
//   1280, 16 px at 640). The band y in [0, 3B) is black across the frame and
//   holds two rows of B x B blocks: row 0 at y in [B/2, 3B/2), row 1 right
//   below it at y in [3B/2, 5B/2). Block k (k = 0..39) of a row lies at
//   x in [kB, (k+1)B):
//     k = 0          black (quiet zone)
//     k = 1, 2, 3    start marker: white, white, black
//     k = 4 .. 35    32 data bits, most significant bit first, white = 1
//     k = 36, 37, 38 stop marker: black, white, white
//     k = 39         black (quiet zone)
//   Row 0 carries the value, row 1 its bitwise complement, so a reader can
//   tell a real strip from a pattern that happens to look like one.
//   The value is the frame's sequence number (modulo 2^32). At a normal
//   frame rate every frame is drawn and encoded afresh. With FAKECAM_FPS=0
//   ("as fast as buffers come back") the emulator cycles through a ring of
//   kRingFrames pictures encoded once and rewrites only the COM segment, so
//   the strip and the text then show seq % kRingFrames while the COM segment
//   still carries the true seq.
//
// Record file (FAKECAM_RECORD=path): one line per frame handed out by
// VIDIOC_DQBUF, appended as it is handed out:
//   "seq=<n> bytes=<n> crc32=<8 lower-case hex> mono_ns=<n> flags=<ok|error|empty|truncated>"
// bytes is the buffer's bytesused and crc32 the CRC-32 (as zlib's crc32) of
// exactly those bytes. flags: error for V4L2_BUF_FLAG_ERROR, empty for
// bytesused 0, truncated for a JPEG cut short (FAKECAM_EVENTS truncate=,
// truncate-every=: its first bytes only, without EOI), ok for a whole frame.
// The VIDIOC_DQBUF calls that fail (an eio= burst) hand out nothing and
// leave no line: the frame they held back comes after them, seq unchanged.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fakecam {

inline constexpr std::string_view kCommentPrefix = "fakecam seq=";
// The stamp camstream writes into the JPEGs it encodes from raw frames.
inline constexpr std::string_view kEncodedCommentPrefix = "camstream seq=";
inline constexpr int kRingFrames = 16;
inline constexpr std::string_view kBoundaryBytes = "\r\n--";

// ---------------------------------------------------------------- CRC-32

namespace detail {
inline constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
inline constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

inline bool parseDecimal(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Takes "key=" off the front of `text` and the value up to the next blank.
inline bool takeField(std::string_view& text, std::string_view key, std::string_view& value) {
  if (text.substr(0, key.size()) != key) return false;
  text.remove_prefix(key.size());
  auto blank = text.find(' ');
  value = text.substr(0, blank);
  text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
  return true;
}
}  // namespace detail

// CRC-32 with the IEEE polynomial, the same value zlib's crc32() gives.
inline uint32_t crc32(std::span<const uint8_t> bytes) {
  uint32_t c = 0xFFFFFFFFU;
  for (uint8_t b : bytes) c = detail::kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

// ---------------------------------------------------------------- COM segment

struct FrameStamp {
  uint64_t seq = 0;
  uint64_t monoNs = 0;
  bool operator==(const FrameStamp&) const = default;
};

inline std::string frameCommentText(uint64_t seq, uint64_t monoNs) {
  return std::string(kCommentPrefix) + std::to_string(seq) + " mono_ns=" + std::to_string(monoNs);
}

// Parses exactly "fakecam seq=<decimal> mono_ns=<decimal>" (or camstream's own).
inline std::optional<FrameStamp> parseCommentText(std::string_view text) {
  FrameStamp stamp;
  std::string_view seq;
  std::string_view mono;
  const std::string_view prefix = text.starts_with(kEncodedCommentPrefix) ? kEncodedCommentPrefix : kCommentPrefix;
  if (!detail::takeField(text, prefix, seq) || !detail::takeField(text, "mono_ns=", mono) ||
      !text.empty() || !detail::parseDecimal(seq, stamp.seq) || !detail::parseDecimal(mono, stamp.monoNs)) {
    return std::nullopt;
  }
  return stamp;
}

// The stamp of a frame: the COM segment that directly follows SOI.
inline std::optional<FrameStamp> parseFrameStamp(std::span<const uint8_t> jpeg) {
  if (jpeg.size() < 6 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[2] != 0xFF || jpeg[3] != 0xFE) {
    return std::nullopt;
  }
  size_t length = (size_t{jpeg[4]} << 8) | jpeg[5];
  if (length < 2 || 4 + length > jpeg.size()) return std::nullopt;
  return parseCommentText({reinterpret_cast<const char*>(jpeg.data() + 6), length - 2});
}

// Splits a concatenation of the emulator's JPEG frames (v4l2-ctl
// --stream-to output, the bodies of a multipart stream...) at each SOI that
// is followed by the emulator's COM segment. Bytes before the first such SOI
// are dropped.
inline std::vector<std::span<const uint8_t>> splitFrames(std::span<const uint8_t> bytes) {
  const std::array<uint8_t, 4> head{0xFF, 0xD8, 0xFF, 0xFE};
  auto startsWith = [&](size_t at, std::string_view prefix) {
    return at + 6 + prefix.size() <= bytes.size() &&
           std::string_view(reinterpret_cast<const char*>(bytes.data() + at + 6), prefix.size()) == prefix;
  };
  auto startsFrame = [&](size_t at) {
    if (at + 6 > bytes.size()) return false;
    for (size_t i = 0; i < head.size(); ++i) {
      if (bytes[at + i] != head[i]) return false;
    }
    return startsWith(at, kCommentPrefix) || startsWith(at, kEncodedCommentPrefix);
  };
  std::vector<size_t> starts;
  for (size_t at = 0; at + 1 < bytes.size(); ++at) {
    if (bytes[at] == 0xFF && startsFrame(at)) starts.push_back(at);
  }
  std::vector<std::span<const uint8_t>> frames;
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
    frames.push_back(bytes.subspan(starts[i], end - starts[i]));
  }
  return frames;
}

// ---------------------------------------------------------------- record file

struct RecordLine {
  uint64_t seq = 0;
  uint64_t bytes = 0;
  uint32_t crc32 = 0;
  uint64_t monoNs = 0;
  std::string flags;  // "ok", "error", "empty" or "truncated"
  bool operator==(const RecordLine&) const = default;
};

inline std::string formatRecordLine(const RecordLine& line) {
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", line.crc32);
  return "seq=" + std::to_string(line.seq) + " bytes=" + std::to_string(line.bytes) + " crc32=" + crc +
         " mono_ns=" + std::to_string(line.monoNs) + " flags=" + line.flags;
}

inline std::optional<RecordLine> parseRecordLine(std::string_view text) {
  RecordLine line;
  std::string_view seq, bytes, crc, mono, flags;
  if (!detail::takeField(text, "seq=", seq) || !detail::takeField(text, "bytes=", bytes) ||
      !detail::takeField(text, "crc32=", crc) || !detail::takeField(text, "mono_ns=", mono) ||
      !detail::takeField(text, "flags=", flags) || !text.empty()) {
    return std::nullopt;
  }
  auto [end, ec] = std::from_chars(crc.data(), crc.data() + crc.size(), line.crc32, 16);
  if (crc.size() != 8 || ec != std::errc() || end != crc.data() + crc.size()) return std::nullopt;
  if (!detail::parseDecimal(seq, line.seq) || !detail::parseDecimal(bytes, line.bytes) ||
      !detail::parseDecimal(mono, line.monoNs)) {
    return std::nullopt;
  }
  if (flags != "ok" && flags != "error" && flags != "empty" && flags != "truncated") return std::nullopt;
  line.flags = std::string(flags);
  return line;
}

// All lines of a record file; nullopt when any line is malformed.
inline std::optional<std::vector<RecordLine>> parseRecord(std::string_view text) {
  std::vector<RecordLine> lines;
  while (!text.empty()) {
    auto newline = text.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;  // a torn last line
    auto line = parseRecordLine(text.substr(0, newline));
    if (!line) return std::nullopt;
    lines.push_back(*line);
    text.remove_prefix(newline + 1);
  }
  return lines;
}

// ---------------------------------------------------------------- strip

namespace strip {
inline constexpr int kBlocks = 40;
inline constexpr int kFirstDataBlock = 4;
inline constexpr int kDataBits = 32;
inline constexpr int kBandUnits = 3;  // the black band is 3 units tall

inline constexpr int unit(int frameWidth) { return (frameWidth / kBlocks) & ~1; }

// Whether block k of the strip is white for `value`.
inline constexpr bool blockIsWhite(int k, uint32_t value) {
  if (k == 1 || k == 2 || k == 37 || k == 38) return true;
  if (k >= kFirstDataBlock && k < kFirstDataBlock + kDataBits) {
    return ((value >> (kDataBits - 1 - (k - kFirstDataBlock))) & 1U) != 0;
  }
  return false;
}

namespace detail {
struct Image {
  const uint8_t* rgb;
  int width;
  int height;
  size_t stride;
  int luma(int x, int y) const {
    const uint8_t* p = rgb + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3;
    return (p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8;
  }
  bool white(int x, int y) const { return luma(x, y) >= 128; }
};

// Samples the 40 block centres of the row `y`, block 1 starting at `x1`
// with unit `u`; every sample must be clearly black or clearly white and the
// markers and quiet zones must be where they belong.
inline std::optional<uint32_t> sampleRow(const Image& image, int y, double x1, double u) {
  uint32_t value = 0;
  for (int k = 0; k < kBlocks; ++k) {
    int x = static_cast<int>(x1 + (k - 1 + 0.5) * u);
    if (x < 0 || x >= image.width) return std::nullopt;
    int luma = image.luma(x, y);
    if (luma > 85 && luma < 170) return std::nullopt;
    bool isWhite = luma >= 170;
    if (k >= kFirstDataBlock && k < kFirstDataBlock + kDataBits) {
      value = (value << 1) | (isWhite ? 1U : 0U);
    } else if (isWhite != blockIsWhite(k, 0)) {
      return std::nullopt;
    }
  }
  return value;
}

// Tries a start marker whose white run begins at (x1, y) and is `run` px long.
inline std::optional<uint32_t> tryCandidate(const Image& image, int y, int x1, int run) {
  double u = run / 2.0;
  // The stop marker's white pair ends 38 units after x1: find that edge to
  // measure the unit over the whole strip rather than over two blocks.
  int from = static_cast<int>(x1 + 37.5 * u);
  int limit = std::min(image.width, static_cast<int>(x1 + 39.0 * u) + 2);
  int end = -1;
  for (int x = std::max(from, 0); x < limit; ++x) {
    if (!image.white(x, y)) {
      end = x;
      break;
    }
  }
  if (end < 0) return std::nullopt;
  u = (end - x1) / 38.0;
  // Rows are scanned from the top, so `y` is at the top of row 0: sample
  // the middle of row 0 and of row 1, which must hold the complement.
  const int middle = y + static_cast<int>(u / 2);
  const int below = y + static_cast<int>(1.5 * u);
  if (below >= image.height) return std::nullopt;
  auto value = sampleRow(image, middle, x1, u);
  if (!value || sampleRow(image, below, x1, u) != static_cast<uint32_t>(~*value)) return std::nullopt;
  return value;
}
}  // namespace detail

// Reads the strip's value from an RGB picture (3 bytes per pixel, rows
// `stride` bytes apart) that shows a frame anywhere, at any scale that
// leaves a unit of at least 4 px: a decoded frame, or a screenshot of a page
// that shows the stream. Scans the rows from the top for a start marker,
// measures the unit between start and stop marker and samples the block
// centres of both rows; returns nullopt when no complete, clean strip whose
// second row is the complement of the first is found.
inline std::optional<uint32_t> readStrip(const uint8_t* rgb, int width, int height, size_t stride) {
  detail::Image image{rgb, width, height, stride};
  for (int y = 0; y < height; ++y) {
    int x = 1;
    while (x < width) {
      if (!image.white(x, y) || image.white(x - 1, y)) {
        ++x;
        continue;
      }
      int runEnd = x;
      while (runEnd < width && image.white(runEnd, y)) ++runEnd;
      if (runEnd - x >= 8) {
        if (auto value = detail::tryCandidate(image, y, x, runEnd - x)) return value;
      }
      x = runEnd;
    }
  }
  return std::nullopt;
}
}  // namespace strip

}  // namespace fakecam
