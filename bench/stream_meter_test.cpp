// The benchmark viewer's parser: parts end at the JPEG's EOI wherever the reads split the stream,
// and each part carries the stamp and the arrival time of the read that completed it. And the
// share of the frames each viewer got.
#include "stream_meter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace camstream::bench {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

const std::string kBoundary(60, 'b');

std::string segment(unsigned char marker, const std::string& payload) {
  const std::size_t length = payload.size() + 2;
  return std::string("\xff") + static_cast<char>(marker) + static_cast<char>(length >> 8) +
         static_cast<char>(length & 0xff) + payload;
}

// A frame shaped like the emulator's: stamp, zero padding, tables holding 0xFF 0xD9, scan data
// with stuffed bytes and restart markers, EOI, then `trailingZeros`.
std::string frame(int seq, std::size_t trailingZeros = 0) {
  return std::string("\xff\xd8") + segment(0xFE, "fakecam seq=" + std::to_string(seq) + " mono_ns=1000") +
         segment(0xFE, std::string(300, '\0')) + segment(0xDB, std::string("\x01\xff\xd9\x02", 4)) +
         segment(0xDA, std::string("\x01\x02", 2)) +
         std::string("\x12\xff\x00\x34\xff\xd0\x56\xff\xff\xd9", 10) + std::string(trailingZeros, '\0');
}

std::string stream() {
  return "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=" + kBoundary +
         "\r\nConnection: close\r\n\r\n--" + kBoundary + "\r\nContent-Type: image/jpeg\r\n\r\n" +
         frame(7, 2) + "\r\n--" + kBoundary + "\r\nContent-Type: image/jpeg\r\n\r\n" + frame(8);
}

TEST(MultipartParser, EndsEachPartAtItsEOIHoweverTheReadsSplitIt) {
  const std::string bytes = stream();
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}, bytes.size()}) {
    MultipartParser parser;
    std::vector<PartSample> parts;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      const std::size_t size = std::min(chunk, bytes.size() - at);
      ASSERT_TRUE(
          parser.feed(reinterpret_cast<const std::uint8_t*>(bytes.data() + at), size, at + size, parts))
          << parser.error() << " (reads of " << chunk << ")";
    }
    // The arrival time here is the offset just past the read: the read that held the EOI, and for
    // the first byte the read that held the SOI.
    const auto readEnding = [&](std::size_t end) { return std::min(bytes.size(), (end + chunk - 1) / chunk * chunk); };
    const std::size_t firstAt = bytes.find(frame(7, 2)), secondAt = bytes.rfind(frame(8));
    EXPECT_THAT(parts, ElementsAre(Field(&PartSample::seq, 7), Field(&PartSample::seq, 8))) << chunk;
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].arrivedNs, readEnding(firstAt + frame(7).size())) << chunk;
    EXPECT_EQ(parts[1].arrivedNs, bytes.size()) << chunk;
    EXPECT_EQ(parts[0].firstByteNs, readEnding(firstAt + 1)) << chunk;
    EXPECT_EQ(parts[1].firstByteNs, readEnding(secondAt + 1)) << chunk;
    EXPECT_EQ(parts[0].captureNs, 1000u);
  }
}

TEST(MultipartParser, RefusesWhatIsNotAStreamOfStampedJPEGs) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=" + kBoundary + "\r\n\r\n--" +
      kBoundary + "\r\nContent-Type: image/jpeg\r\n\r\n";
  for (const std::string& bytes : {std::string("HTTP/1.1 404 Not Found\r\n\r\n"), head + "not a jpeg",
                                   head + "\xff\xd8" + segment(0xFE, "no stamp") + std::string("\xff\xd9", 2),
                                   head + frame(1) + "\r\n--" + std::string(60, 'x') + "\r\n\r\n"}) {
    MultipartParser parser;
    std::vector<PartSample> parts;
    EXPECT_FALSE(parser.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 1, parts))
        << bytes.substr(0, 40);
    EXPECT_FALSE(parser.error().empty());
  }
}

// The service's no-camera picture between the camera's frames: a JPEG of its own, JFIF first and no
// stamp, that a parser told so takes as a placeholder and every other refuses.
TEST(MultipartParser, TakesAnUnstampedPictureAsAPlaceholderOnlyWhenToldTo) {
  const std::string part = "\r\n--" + kBoundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: 40\r\n\r\n";
  const std::string placeholder = std::string("\xff\xd8") + segment(0xE0, std::string("JFIF\0\x01\x01", 7)) +
                                  segment(0xDA, std::string("\x01\x02", 2)) + std::string("\x12\xff\x00\xff\xd9", 5);
  const std::string bytes = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=" + kBoundary +
                            "\r\n\r\n--" + kBoundary + "\r\nContent-Type: image/jpeg\r\n\r\n" + frame(4) + part +
                            placeholder + part + placeholder + part + frame(0);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  MultipartParser accepting(true);
  std::vector<PartSample> parts;
  ASSERT_TRUE(accepting.feed(data, bytes.size(), 5, parts)) << accepting.error();
  EXPECT_THAT(parts, ElementsAre(Field(&PartSample::placeholder, false), Field(&PartSample::placeholder, true),
                                 Field(&PartSample::placeholder, true), Field(&PartSample::placeholder, false)));
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].seq, 4u);
  EXPECT_EQ(parts[1].captureNs, 0u);
  EXPECT_EQ(parts[2].arrivedNs, 5u);
  EXPECT_EQ(parts[3].seq, 0u);
  EXPECT_EQ(parts[3].captureNs, 1000u);
  MultipartParser strict;
  parts.clear();
  EXPECT_FALSE(strict.feed(data, bytes.size(), 5, parts));
  EXPECT_THAT(strict.error(), ::testing::HasSubstr("without the emulator's stamp"));
}

// Frame numbers `from`..`to` to `viewer`, but for those in `skipped`.
std::vector<PartSample> partsFor(std::size_t viewer, std::uint64_t from, std::uint64_t to,
                                 const std::vector<std::uint64_t>& skipped = {}) {
  std::vector<PartSample> parts;
  for (std::uint64_t seq = from; seq <= to; ++seq) {
    if (std::find(skipped.begin(), skipped.end(), seq) == skipped.end())
      parts.push_back({.seq = seq, .viewer = viewer});
  }
  return parts;
}

struct SharesCase {
  const char* what;
  std::vector<std::vector<PartSample>> parts;  // of every viewer
  std::size_t viewers;
  std::vector<double> shares;
};

TEST(ViewerShares, CountsEachViewerOverTheFramesEveryViewerWasReadThrough) {
  const SharesCase cases[] = {
      {"windows that start and end apart", {partsFor(0, 10, 20), partsFor(1, 12, 22)}, 2, {1.0, 1.0}},
      {"skipped frames inside the stretch",
       {partsFor(0, 10, 20), partsFor(1, 12, 22, {13, 20, 21})},
       2,
       {1.0, 7.0 / 9.0}},
      {"a viewer without a frame", {partsFor(0, 10, 20)}, 2, {1.0, 0.0}},
      {"frames dealt in turn",
       {partsFor(0, 1, 1), partsFor(0, 3, 3), partsFor(1, 2, 2), partsFor(1, 4, 4)},
       2,
       {0.5, 0.5}},
      {"no stretch in common", {partsFor(0, 1, 2), partsFor(1, 5, 6)}, 2, {}},
  };
  for (const SharesCase& test : cases) {
    std::vector<PartSample> samples;
    for (const std::vector<PartSample>& parts : test.parts)
      samples.insert(samples.end(), parts.begin(), parts.end());
    EXPECT_EQ(viewerShares(samples, test.viewers), test.shares) << test.what;
  }
}

}  // namespace
}  // namespace camstream::bench
