// The service's standard error when nobody can read it: closed at start, a pipe whose reader
// has gone (`camstream 2>&1 | head -n 5`), a full device. Log lines then fail to be written, and
// the service must go on serving as if they had been.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string>

#include "service_process.hpp"
#include "stream_viewer.hpp"
#include "test_process.hpp"

namespace camstream::e2e {
namespace {

using ::testing::HasSubstr;

enum class Stderr {
  File,               // read afterwards: shows that the steps below do provoke log lines
  Closed,             // descriptor 2 closed at start
  PipeWithoutReader,  // its reader is gone before the service writes its first line
  PipeReaderLeaves,   // the reader takes the start-up lines and goes, as `| head -n 5` does
  FullDevice,         // /dev/full: every write fails with ENOSPC
};

struct StderrCase {
  const char* name;
  Stderr kind;
};

void PrintTo(const StderrCase& c, std::ostream* out) { *out << c.name; }

// Frames the camera hands out empty, each of which the viewer that takes it logs as skipped.
constexpr std::uint64_t kEmptyFrames[] = {30, 32, 34};
constexpr std::uint64_t kLastEmpty = kEmptyFrames[std::size(kEmptyFrames) - 1];

std::string emptyFrameEvents() {
  std::string events;
  for (std::uint64_t seq : kEmptyFrames) events += (events.empty() ? "" : ",") + std::to_string(seq) + ":empty";
  return events;
}

std::size_t countOf(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

// Reads what the service wrote to the pipe until `text` is among it, or 10 s pass.
std::string readPipeUntil(int fd, const std::string& text) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seen.find(text) == std::string::npos) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    seen.append(chunk, static_cast<std::size_t>(got));
  }
  return seen;
}

class UnreadStderr : public ::testing::TestWithParam<StderrCase> {
 protected:
  void TearDown() override {
    for (int fd : {readEnd_, writeEnd_})
      if (fd >= 0) ::close(fd);
  }

  // The descriptor the service gets as standard error; nullopt: its own file.
  std::optional<int> prepare(Stderr kind) {
    switch (kind) {
      case Stderr::File:
        return std::nullopt;
      case Stderr::Closed:
        return testing::kClosedDescriptor;
      case Stderr::PipeWithoutReader:
      case Stderr::PipeReaderLeaves: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
        readEnd_ = ends[0];
        writeEnd_ = ends[1];
        if (kind == Stderr::PipeWithoutReader) closeReader();
        return writeEnd_;
      }
      case Stderr::FullDevice:
        writeEnd_ = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        return writeEnd_;
    }
    return std::nullopt;
  }

  void closeReader() {
    ::close(readEnd_);
    readEnd_ = -1;
  }

  int readEnd_ = -1;
  int writeEnd_ = -1;
};

TEST_P(UnreadStderr, LogLinesThatCannotBeWrittenDoNotStopTheService) {
  const Stderr kind = GetParam().kind;
  std::optional<int> errorDescriptor = prepare(kind);
  ASSERT_TRUE(kind == Stderr::File || errorDescriptor.has_value()) << std::strerror(errno);
  ServiceProcess service({.env = {{"FAKECAM_EVENTS", emptyFrameEvents()}, {"FAKECAM_ONLY", "camstream"}},
                          .args = {"--size", "640x480"},
                          .errorDescriptor = errorDescriptor});
  // The service's copy is all it needs; the test keeps only the reader, if any.
  if (writeEnd_ >= 0) {
    ::close(writeEnd_);
    writeEnd_ = -1;
  }
  ASSERT_TRUE(service.waitForPort()) << service.stderrText();
  if (kind == Stderr::PipeReaderLeaves) {
    EXPECT_THAT(readPipeUntil(readEnd_, "starting server on port"), HasSubstr("starting server on port"));
    closeReader();
  }

  // A viewer that takes the empty frames (a log line each), then resets its connection while
  // frames flow, so that a write to it fails.
  StreamViewer leaving;
  ASSERT_TRUE(leaving.get());
  ASSERT_TRUE(leaving.readHead(10s));
  std::optional<Part> part;
  do {
    part = leaving.nextPart(10s);
    ASSERT_TRUE(part) << service.stderrText();
  } while (part->seq <= kLastEmpty);
  leaving.reset();

  // A later viewer is served, and the process is still the one that started.
  StreamViewer later;
  ASSERT_TRUE(later.get());
  ASSERT_TRUE(later.readHead(10s)) << service.stderrText();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(later.nextPart(10s)) << "part " << i << "\n" << service.stderrText();
  EXPECT_EQ(service.waitForExit(0ms), std::nullopt);

  if (kind == Stderr::File) {
    EXPECT_EQ(countOf(service.stderrText(), "skipping empty frame\n"), std::size(kEmptyFrames))
        << service.stderrText();
  }
}

INSTANTIATE_TEST_SUITE_P(StandardError, UnreadStderr,
                         ::testing::Values(StderrCase{"File", Stderr::File}, StderrCase{"Closed", Stderr::Closed},
                                           StderrCase{"PipeWithoutReader", Stderr::PipeWithoutReader},
                                           StderrCase{"PipeReaderLeaves", Stderr::PipeReaderLeaves},
                                           StderrCase{"FullDevice", Stderr::FullDevice}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace camstream::e2e
