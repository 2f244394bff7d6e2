// The emulated camera's frame record; see frame_record.hpp.
#include "frame_record.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "service_process.hpp"

namespace camstream::e2e {

// mkstemp replaces the Xs in the array itself, so pattern holds the real name afterwards. Only the
// name is needed, hence the immediate close.
FrameRecord::FrameRecord() {
  char pattern[] = "/tmp/camstream-record-XXXXXX";
  if (int fd = ::mkstemp(pattern); fd >= 0) ::close(fd);
  path_ = pattern;
}

FrameRecord::~FrameRecord() { ::unlink(path_.c_str()); }

std::map<std::string, std::string> FrameRecord::serviceEnv(std::map<std::string, std::string> env) const {
  // The record path replaces any value the caller passed, whereas emplace keeps a FAKECAM_ONLY
  // that is already there.
  env["FAKECAM_RECORD"] = path_;
  env.emplace("FAKECAM_ONLY", "camstream");
  return env;
}

std::vector<fakecam::RecordLine> FrameRecord::lines() const {
  std::vector<fakecam::RecordLine> all = readRecord(path_);
  // Keyed by sequence number, so reading the file again overwrites entries instead of duplicating
  // them.
  for (const fakecam::RecordLine& line : all) read_[line.seq] = line;
  return all;
}

std::optional<std::uint64_t> FrameRecord::newestSeq() const {
  std::vector<fakecam::RecordLine> all = lines();
  if (all.empty()) return std::nullopt;
  return all.back().seq;
}

bool FrameRecord::holds(std::uint64_t seq) const {
  std::optional<std::uint64_t> newest = newestSeq();
  // Compares with the newest number only, so it relies on numbers rising in capture order.
  return newest && *newest >= seq;
}

bool FrameRecord::isCapturedFrame(std::uint64_t seq, const std::string& body) const {
  // The file is read again only for a frame not seen before.
  if (!read_.contains(seq)) (void)lines();
  auto found = read_.find(seq);
  if (found == read_.end()) return false;
  const fakecam::RecordLine& line = found->second;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
  // The cheap checks come first; the checksum is computed only when flags and size match.
  return line.flags == "ok" && line.bytes == body.size() &&
         line.crc32 == fakecam::crc32({bytes, body.size()});
}

std::optional<Part> readUntilSeq(StreamViewer& viewer, std::uint64_t seq, int limit) {
  for (int i = 0; i < limit; ++i) {
    std::optional<Part> part = viewer.nextPart(5s);
    // An empty part also ends the search at once.
    if (!part || part->seq >= seq) return part;
  }
  return std::nullopt;
}

std::uint64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace camstream::e2e
