// Malformed and hostile requests against the real binary: each must get a clean 4xx answer or
// a close (or, where the request is valid HTTP after all, the stream), and afterwards a normal
// viewer must still get byte-exact frames from the same process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load_support.hpp"

namespace camstream::load {
namespace {

using ::testing::StartsWith;

enum class Expect {
  ClientError,  // a whole 4xx answer
  ClientErrorOrClose,
  Stream,  // a valid request after all: the 200 stream head, and nothing else answered
};

struct HostileCase {
  const char* name;
  std::string bytes;
  Expect expect;
};

std::string repeated(const std::string& piece, int times) {
  std::string text;
  text.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

std::string manyHeaders(int count) {
  std::string request = "GET /stream HTTP/1.1\r\n";
  for (int i = 0; i < count; ++i) request += "X-H" + std::to_string(i) + ": v\r\n";
  return request + "\r\n";
}

std::vector<HostileCase> hostileCases() {
  return {
      {"garbage bytes", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http at all\r\n\r\n",
       Expect::ClientErrorOrClose},
      {"NUL in the request line", std::string("GET /str\0eam HTTP/1.1\r\n\r\n", 26), Expect::ClientError},
      {"NUL in a header", std::string("GET /stream HTTP/1.1\r\nX: a\0b\r\n\r\n", 33), Expect::ClientError},
      {"1 MiB header line", "GET /stream HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       Expect::ClientErrorOrClose},
      {"10,000 headers", manyHeaders(10000), Expect::ClientErrorOrClose},
      {"bad method", "G(T /stream HTTP/1.1\r\n\r\n", Expect::ClientError},
      {"unknown but valid method", "BREW /stream HTTP/1.1\r\n\r\n", Expect::Stream},
      {"absolute-form target", "GET http://camera:9090/stream HTTP/1.1\r\nHost: camera\r\n\r\n",
       Expect::Stream},
      {"absolute-form elsewhere", "GET http://camera:9090/other HTTP/1.1\r\n\r\n", Expect::ClientError},
      {"asterisk-form", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", Expect::ClientError},
      {"authority-form", "CONNECT camera:9090 HTTP/1.1\r\n\r\n", Expect::ClientError},
      {"percent-encoded path", "GET /%73tream HTTP/1.1\r\n\r\n", Expect::ClientError},
      {"dot-segment path", "GET /x/../stream HTTP/1.1\r\n\r\n", Expect::ClientError},
      {"encoded dot segments", "GET /%2e%2e/stream HTTP/1.1\r\n\r\n", Expect::ClientError},
      {"pipelined behind /stream",
       "GET /stream HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\nGET /stream HTTP/1.1\r\n\r\n", Expect::Stream},
      {"HTTP/1.0", "GET /stream HTTP/1.0\r\n\r\n", Expect::Stream},
      {"HTTP/0.9", "GET /stream\r\n\r\n", Expect::ClientError},
      {"unknown version", "GET /stream HTTP/2.7\r\n\r\n", Expect::ClientError},
      {"body on GET", "GET /stream HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world", Expect::Stream},
      {"huge Content-Length on GET", "GET /x HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       Expect::ClientError},
      {"conflicting lengths", "GET /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       Expect::ClientError},
      {"bad chunked body", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       Expect::ClientError},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", Expect::ClientErrorOrClose},
      {"obsolete line folding", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", Expect::ClientError},
      {"request line of spaces", repeated(" ", 70000) + "\r\n\r\n", Expect::ClientErrorOrClose},
  };
}

// A whole response with a Content-Length: a 404 keeps an HTTP/1.1 connection open for the next
// request, so its end is not a close.
bool isCompleteResponse(const std::string& bytes) {
  auto headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  auto length = bytes.find("Content-Length: ");
  if (length == std::string::npos || length > headEnd) return false;
  return bytes.size() >= headEnd + 4 + std::stoul(bytes.substr(length + 16));
}

bool isClientErrorLine(const std::string& bytes) {
  return bytes.size() >= 12 && bytes.rfind("HTTP/1.1 4", 0) == 0;
}

class HostileRequests : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.process().waitForPort()) << service_.process().stderrText(); }
  RecordedService service_;
};

TEST_F(HostileRequests, EachGetsAClean4xxOrACloseAndNobodyElseNotices) {
  StreamViewer bystander;  // watches throughout: nobody's request may disturb it
  ASSERT_TRUE(bystander.get());
  ASSERT_TRUE(bystander.readHead());
  for (const HostileCase& hostile : hostileCases()) {
    SCOPED_TRACE(hostile.name);
    RawConnection connection;
    ASSERT_TRUE(connection.connected());
    (void)connection.sendAll(hostile.bytes);  // the server may refuse before it has read it all
    RawConnection::Answer answer = hostile.expect == Expect::ClientError
                                       ? connection.read(10s, 1 << 16, isCompleteResponse)
                                   : hostile.expect == Expect::Stream ? connection.read(2s, 1 << 16)
                                                                      : connection.read(10s, 1 << 16);
    switch (hostile.expect) {
      case Expect::ClientError:
        EXPECT_TRUE(isClientErrorLine(answer.bytes)) << answer.bytes.substr(0, 100);
        EXPECT_TRUE(answer.closed || isCompleteResponse(answer.bytes));
        break;
      case Expect::ClientErrorOrClose:
        EXPECT_TRUE(answer.closed);
        if (!answer.bytes.empty()) {
          EXPECT_TRUE(isClientErrorLine(answer.bytes)) << answer.bytes.substr(0, 100);
        }
        break;
      case Expect::Stream:
        EXPECT_THAT(answer.bytes, StartsWith("HTTP/1.1 200 OK\r\n"));
        // A request behind the stream is never answered: one status line only.
        EXPECT_EQ(answer.bytes.find("HTTP/1.1", 1), std::string::npos);
        break;
    }
    auto part = bystander.nextPart(10s);
    ASSERT_TRUE(part) << service_.process().stderrText();
    EXPECT_TRUE(service_.isCapturedFrame(*part));
  }
  EXPECT_FALSE(service_.process().waitForExit(0ms).has_value());
  bystander.close();
  service_.expectViewerGetsExactFrames();
}

}  // namespace
}  // namespace camstream::load
