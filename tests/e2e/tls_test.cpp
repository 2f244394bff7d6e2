// HTTPS in the real binary (--tls-cert, --tls-key) under the emulated camera, against a
// certificate authority each test makes afresh with the openssl command: curl, ffmpeg and
// headless Chromium and Firefox get the frames, byte for byte where the client lets us look, in
// both modes; a certificate read again on SIGHUP serves the connections that come after while a
// viewer keeps every frame, and one that cannot be read leaves the old one serving; plain HTTP and
// garbage on the port are answered in clear or closed, and a handshake that never ends is closed
// at the request-head deadline; a certificate or key it will not take ends it with status 64
// before the device is opened; and it speaks TLS 1.2 and 1.3 only, with the intermediate ciphers
// and ALPN http/1.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "access/accounts.hpp"
#include "fakecam_frame.hpp"
#include "frame_record.hpp"
#include "headless_browser.hpp"
#include "service_process.hpp"
#include "stream_viewer.hpp"
#include "test_account.hpp"
#include "test_process.hpp"

namespace camstream::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

// ---------------------------------------------------------------- the test's own authority

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Runs `openssl` with `arguments`; a failure of the test when it does not succeed.
bool openssl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  testing::Finished run = testing::runToEnd(argv, 30s);
  if (run.status == 0) return true;
  ADD_FAILURE() << joined(argv) << ":\n" << run.output << run.errors;
  return false;
}

// A certificate and its private key, as PEM files.
struct Issued {
  std::string certificate;
  std::string key;
};

enum class KeyType { Ec, Rsa };

// A certificate authority made in `directory`, and the server certificates it signs: for
// 127.0.0.1 and localhost, a day or two long.
class TestAuthority {
 public:
  explicit TestAuthority(const std::string& directory)
      : directory_(directory), certificate_(directory + "/authority.pem"), key_(directory + "/authority.key") {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             key_, "-out", certificate_, "-days", "2", "-subj", "/CN=camstream test authority", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    std::ofstream(directory_ + "/server.ext") << "basicConstraints = critical, CA:FALSE\n"
                                                 "keyUsage = critical, digitalSignature, keyEncipherment\n"
                                                 "extendedKeyUsage = serverAuth\n"
                                                 "subjectAltName = IP:127.0.0.1, DNS:localhost\n";
  }

  // A new key of `type` and a certificate for it with the common name "camstream NAME" and
  // `serial`, in NAME.pem and NAME.key.
  Issued issue(const std::string& name, int serial, KeyType type = KeyType::Ec) const {
    const Issued issued{directory_ + "/" + name + ".pem", directory_ + "/" + name + ".key"};
    const std::string request = directory_ + "/" + name + ".csr";
    std::vector<std::string> newKey = type == KeyType::Ec
                                          ? std::vector<std::string>{"-newkey", "ec", "-pkeyopt",
                                                                     "ec_paramgen_curve:prime256v1"}
                                          : std::vector<std::string>{"-newkey", "rsa:2048"};
    std::vector<std::string> arguments{"req", "-new"};
    arguments.insert(arguments.end(), newKey.begin(), newKey.end());
    arguments.insert(arguments.end(),
                     {"-nodes", "-keyout", issued.key, "-out", request, "-subj", "/CN=camstream " + name});
    if (openssl(arguments))
      openssl({"x509", "-req", "-in", request, "-CA", certificate_, "-CAkey", key_, "-set_serial",
               std::to_string(serial), "-days", "2", "-extfile", directory_ + "/server.ext", "-out",
               issued.certificate});
    return issued;
  }

  // The base64 SHA-256 of the SubjectPublicKeyInfo of `issued`'s key: what Chromium pins.
  std::string pin(const Issued& issued) const {
    const std::string spki = issued.key + ".spki", digest = spki + ".sha256", text = digest + ".base64";
    if (!openssl({"pkey", "-in", issued.key, "-pubout", "-outform", "DER", "-out", spki}) ||
        !openssl({"dgst", "-sha256", "-binary", "-out", digest, spki}) ||
        !openssl({"base64", "-A", "-in", digest, "-out", text}))
      return "";
    std::string pin = readFile(text);
    while (!pin.empty() && std::isspace(static_cast<unsigned char>(pin.back()))) pin.pop_back();
    return pin;
  }

  const std::string& certificate() const { return certificate_; }

 private:
  std::string directory_;
  std::string certificate_;
  std::string key_;
};

// Puts `text` in place of `path` at once, the way a deploy hook renames a new file over the old.
void replaceFile(const std::string& path, const std::string& text) {
  writeFile(path + ".new", text);
  std::filesystem::rename(path + ".new", path);
}

// The service with a certificate of the test's authority (common name "camstream first", an
// ECDSA key), under the emulator with a frame record.
class TlsTest : public ::testing::Test {
 protected:
  // Starts the service with `args` and the served certificate and key.
  void start(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--tls-cert", served_.certificate, "--tls-key", served_.key});
    service_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{.env = record_.serviceEnv(), .args = args});
    ASSERT_TRUE(service_->waitForPort()) << service_->stderrText();
  }
  std::string usersPath() const { return scratch_.path() + "/users"; }
  void writeUsers() const { writeFile(usersPath(), "alice:" + aliceHash() + "\n"); }

  testing::ScratchDirectory scratch_{"camstream-tls"};
  TestAuthority authority_{scratch_.path()};
  Issued first_ = authority_.issue("first", 1001);
  // What the service is told to read: copies, so that a test can put another certificate there.
  Issued served_ = [this] {
    const Issued served{scratch_.path() + "/served.pem", scratch_.path() + "/served.key"};
    writeFile(served.certificate, readFile(first_.certificate));
    writeFile(served.key, readFile(first_.key));
    return served;
  }();
  FrameRecord record_;
  std::unique_ptr<ServiceProcess> service_;
};

// ---------------------------------------------------------------- what clients see

// The complete parts of a multipart body whose response head is `head` (the last one, cut off by
// the end, left out); a part's header is its header lines with the empty line after them.
std::vector<Part> partsOf(const std::string& head, const std::string& body) {
  std::vector<Part> parts;
  const auto named = head.find("boundary=");
  if (named == std::string::npos) return parts;
  const std::string boundary = head.substr(named + 9, head.find("\r\n", named) - named - 9);
  const std::string first = "--" + boundary + "\r\n";
  const std::string next = "\r\n--" + boundary + "\r\n";
  if (!body.starts_with(first)) return parts;
  for (std::size_t at = first.size();;) {
    const std::size_t headerEnd = body.find("\r\n\r\n", at);
    if (headerEnd == std::string::npos) break;
    const std::size_t end = body.find(next, headerEnd + 4);
    if (end == std::string::npos) break;
    Part part;
    part.header = body.substr(at, headerEnd + 4 - at);
    part.body = body.substr(headerEnd + 4, end - headerEnd - 4);
    auto stamp =
        fakecam::parseFrameStamp({reinterpret_cast<const std::uint8_t*>(part.body.data()), part.body.size()});
    if (stamp) {
      part.seq = stamp->seq;
      part.monoNs = stamp->monoNs;
    }
    parts.push_back(std::move(part));
    at = end + next.size();
  }
  return parts;
}

// What curl received from `url` with `arguments` within `seconds`.
struct CurlRun {
  std::optional<int> status;
  std::string head;
  std::string body;
  std::string errors;
};
CurlRun curl(const std::string& directory, const std::vector<std::string>& arguments, const std::string& url,
             const std::string& seconds = "2") {
  const std::string out = directory + "/curl.out";
  ::unlink(out.c_str());
  ::unlink((out + ".head").c_str());
  std::vector<std::string> argv = {"curl", "-sS", "-m", seconds, "-D", out + ".head", "-o", out};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(url);
  testing::Finished run = testing::runToEnd(argv, 30s);
  return {run.status, readFile(out + ".head"), readFile(out), run.errors};
}

// A TLS handshake by `openssl s_client` with the service (the input at its end at once, so that it
// ends after the handshake), verifying against `authority` for 127.0.0.1.
struct Handshake {
  bool succeeded = false;
  std::string output;  // what it printed, on both outputs
};
Handshake handshake(const std::string& authority, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"openssl",    "s_client", "-connect",  "127.0.0.1:9090",
                                   "-CAfile",    authority,  "-verify_ip", "127.0.0.1",
                                   "-verify_return_error"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Without the system's settings (Debian's ask for TLS 1.2 at least): the client offers what it
  // is told, so that a refusal is the server's.
  testing::Finished run = testing::runToEnd(argv, 20s, {.env = {{"OPENSSL_CONF", "/dev/null"}}});
  return {run.status == 0, run.output + run.errors};
}

// The first certificate in `openssl s_client -showcerts` output, as a PEM file holds it.
std::string servedCertificate(const std::string& output) {
  const std::string end = "-----END CERTIFICATE-----";
  const auto from = output.find("-----BEGIN CERTIFICATE-----");
  const auto to = output.find(end, from);
  if (from == std::string::npos || to == std::string::npos) return "";
  return output.substr(from, to + end.size() - from) + "\n";
}

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (const auto deadline = Clock::now() + limit; !done();) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// ---------------------------------------------------------------- curl, ffmpeg

struct Mode {
  const char* name;
  std::vector<std::string> args;
  bool account = false;  // with --users and curl -u
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

class CurlOverTls : public TlsTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(CurlOverTls, GetsEveryFrameByteForByteInOrder) {
  const Mode& mode = GetParam();
  std::vector<std::string> args = mode.args;
  std::vector<std::string> arguments = {"--cacert", authority_.certificate()};
  if (mode.account) {
    writeUsers();
    args.insert(args.end(), {"--users", usersPath()});
    arguments.insert(arguments.end(), {"-u", "alice:secret"});
  }
  start(args);
  const bool broadcast = std::ranges::find(args, "--broadcast") != args.end();
  const bool partLength = std::ranges::find(args, "--part-length") != args.end();
  const std::string log = service_->stderrText();
  const auto said = log.find(" tls: HTTPS with the certificate of " + served_.certificate + "\n");
  ASSERT_NE(said, std::string::npos) << log;
  EXPECT_LT(said, log.find(" starting server on port :9090\n")) << log;

  CurlRun run = curl(service_->directory(), arguments, "https://127.0.0.1:9090/stream");
  EXPECT_EQ(run.status, 28) << "curl never sees the end of the stream: it stops at its time limit\n"
                            << run.errors;
  EXPECT_THAT(run.head, StartsWith("HTTP/1.1 200 OK\r\n"));
  const std::vector<Part> parts = partsOf(run.head, run.body);
  ASSERT_GE(parts.size(), 20u) << run.head << run.errors;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE("part " + std::to_string(i) + ", seq " + std::to_string(parts[i].seq));
    EXPECT_EQ(parts[i].header, "Content-Type: image/jpeg\r\n" +
                                   (partLength ? "Content-Length: " + std::to_string(parts[i].body.size()) + "\r\n"
                                               : std::string()) +
                                   "\r\n");
    EXPECT_TRUE(record_.isCapturedFrame(parts[i])) << "not byte for byte the camera's frame";
    if (i == 0) continue;
    // Each frame to its one viewer; a broadcast viewer that keeps up gets them in order at least.
    if (broadcast) {
      EXPECT_GT(parts[i].seq, parts[i - 1].seq);
    } else {
      EXPECT_EQ(parts[i].seq, parts[i - 1].seq + 1) << "a frame went missing";
    }
  }

  if (broadcast) {
    CurlRun snapshot = curl(service_->directory(), arguments, "https://127.0.0.1:9090/snapshot", "10");
    EXPECT_EQ(snapshot.status, 0) << snapshot.errors;
    EXPECT_THAT(snapshot.head, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(snapshot.head, HasSubstr("\r\nContent-Length: " + std::to_string(snapshot.body.size()) + "\r\n"));
    auto stamp = fakecam::parseFrameStamp(
        {reinterpret_cast<const std::uint8_t*>(snapshot.body.data()), snapshot.body.size()});
    ASSERT_TRUE(stamp) << "the snapshot is not one of the camera's frames";
    EXPECT_TRUE(record_.isCapturedFrame(stamp->seq, snapshot.body)) << "snapshot seq " << stamp->seq;
  }
  if (mode.account) {
    CurlRun refused =
        curl(service_->directory(), {"--cacert", authority_.certificate()}, "https://127.0.0.1:9090/stream");
    EXPECT_EQ(refused.status, 0) << refused.errors;
    EXPECT_THAT(refused.head, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_THAT(refused.head,
                HasSubstr("\r\nWWW-Authenticate: Basic realm=\"camstream\", charset=\"UTF-8\"\r\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CurlOverTls,
                         ::testing::Values(Mode{"Default", {}}, Mode{"PartLength", {"--part-length"}},
                                           Mode{"Account", {}, true}, Mode{"Broadcast", {"--broadcast"}},
                                           Mode{"BroadcastPartLength", {"--broadcast", "--part-length"}},
                                           Mode{"BroadcastAccount", {"--broadcast"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsTest, FfmpegWithTheCredentialsInItsUrlDecodesTheStream) {
  writeUsers();
  start({"--users", usersPath()});
  testing::Finished decoded = testing::runToEnd(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-tls_verify", "1", "-ca_file",
       authority_.certificate(), "-i", "https://alice:secret@127.0.0.1:9090/stream", "-frames:v", "30", "-f",
       "null", "-"},
      30s);
  EXPECT_EQ(decoded.status, 0) << decoded.errors;
  EXPECT_EQ(decoded.errors, "");
}

// ---------------------------------------------------------------- browsers

struct ServiceMode {
  std::string name;
  std::vector<std::string> arguments;
};

void PrintTo(const ServiceMode& mode, std::ostream* out) { *out << mode.name; }

class TlsInBrowser : public TlsTest,
                     public ::testing::WithParamInterface<std::tuple<BrowserKind, ServiceMode>> {};

TEST_P(TlsInBrowser, ShowsTheMovingPicture) {
  const auto& [kind, mode] = GetParam();
  auto [browser, failure] =
      launchBrowser(kind, 20s, {.spkiSha256 = authority_.pin(served_), .caFile = authority_.certificate()});
  ASSERT_TRUE(browser) << failure;
  start(mode.arguments);
  const std::string page = scratch_.path() + "/page.html";
  std::ofstream(page) << "<!doctype html><body style=\"margin:0;background:#808080\">"
                         "<img style=\"display:block\" src=\"https://127.0.0.1:9090/stream\"></body>";
  ASSERT_TRUE(browser->open("file://" + page, 10s)) << browser->log();

  // A browser on a loaded two-core machine can take seconds to draw its first frame.
  auto first = browser->viewUntil([](const PageView& view) { return view.frame.has_value(); }, 15s);
  ASSERT_TRUE(first) << browser->log();
  ASSERT_TRUE(first->frame) << "no readable picture over HTTPS\n" << service_->stderrText();
  const std::uint32_t shown = *first->frame;
  auto later = browser->viewUntil([&](const PageView& view) { return view.frame > shown + 5; }, 10s);
  ASSERT_TRUE(later) << browser->log();
  ASSERT_TRUE(later->frame) << "the picture went away";
  EXPECT_GT(*later->frame, shown + 5) << "the picture moves";
}

// In a suite of the name the one-browser-at-a-time lock is given to (see CMakeLists.txt).
INSTANTIATE_TEST_SUITE_P(EveryBrowser, TlsInBrowser,
                         ::testing::Combine(::testing::ValuesIn(headlessBrowsers()),
                                            ::testing::Values(ServiceMode{"Default", {}},
                                                              ServiceMode{"Broadcast", {"--broadcast"}})),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "OverHttps" + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------- a new certificate

TEST_F(TlsTest, ACertificateReadAgainOnSighupServesNewConnectionsWhileAViewerKeepsEveryFrame) {
  // The second certificate with an RSA key where the first had an ECDSA one, as a renewal that
  // changes the key's type brings.
  const Issued second = authority_.issue("second", 1002, KeyType::Rsa);
  start({"--size", "640x480"});
  const std::string served = readFile(first_.certificate);
  ASSERT_EQ(servedCertificate(handshake(authority_.certificate(), {"-showcerts"}).output), served);

  const std::string out = scratch_.path() + "/viewer.out";
  testing::TestProcess viewer({"curl", "-sS", "-N", "--cacert", authority_.certificate(), "-m", "60", "-D",
                               out + ".head", "-o", out, "https://127.0.0.1:9090/stream"});
  ASSERT_TRUE(viewer.started()) << viewer.describe();
  const auto received = [&] { return partsOf(readFile(out + ".head"), readFile(out)); };
  // Until the viewer has a part of frame `seq` or a later one, for at most 10 s.
  const auto viewerReaches = [&](std::uint64_t seq) {
    return eventually(
        [&] {
          std::vector<Part> parts = received();
          return !parts.empty() && parts.back().seq >= seq;
        },
        10s);
  };
  ASSERT_TRUE(viewerReaches(1)) << viewer.describe();

  const auto signal = [&] { ASSERT_EQ(::kill(service_->pid(), SIGHUP), 0); };
  replaceFile(served_.certificate, readFile(second.certificate));
  replaceFile(served_.key, readFile(second.key));
  signal();
  ASSERT_TRUE(service_->waitForStderr(" tls: certificate reloaded from " + served_.certificate + "\n", 5s))
      << service_->stderrText();
  std::uint64_t reloadedAt = record_.newestSeq().value_or(0);
  Handshake after = handshake(authority_.certificate(), {"-showcerts"});
  EXPECT_TRUE(after.succeeded) << after.output;
  EXPECT_EQ(servedCertificate(after.output), readFile(second.certificate)) << after.output;
  EXPECT_THAT(after.output, HasSubstr("CN = camstream second"));

  // Files it cannot take: it says so, and the second certificate goes on serving.
  struct Broken {
    const char* what;
    std::string certificate;
    std::string key;
  };
  const Broken broken[] = {
      {"a certificate file of nonsense", "not a certificate\n", readFile(second.key)},
      {"the first certificate with the second key", readFile(first_.certificate), readFile(second.key)},
      {"an empty key file", readFile(second.certificate), ""},
  };
  const std::string refused = " tls: certificate not reloaded, the one in use stays: ";
  for (std::size_t i = 0; i < std::size(broken); ++i) {
    SCOPED_TRACE(broken[i].what);
    replaceFile(served_.certificate, broken[i].certificate);
    replaceFile(served_.key, broken[i].key);
    signal();
    ASSERT_TRUE(eventually([&] { return occurrences(service_->stderrText(), refused) == i + 1; }, 5s))
        << service_->stderrText();
    Handshake still = handshake(authority_.certificate(), {"-showcerts"});
    EXPECT_TRUE(still.succeeded) << still.output;
    EXPECT_EQ(servedCertificate(still.output), readFile(second.certificate)) << still.output;
  }
  const std::string log = service_->stderrText();
  EXPECT_EQ(occurrences(log, " tls: certificate reloaded from "), 1u) << log;
  for (auto at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1))
    EXPECT_GT(log.find('\n', at), at + refused.size()) << "a reason each time";
  EXPECT_THAT(log, Not(HasSubstr("PRIVATE KEY")));

  // The viewer from before the first signal goes on, every frame byte for byte and none missing.
  reloadedAt = std::max(reloadedAt, record_.newestSeq().value_or(0));
  ASSERT_TRUE(viewerReaches(reloadedAt + 15)) << "the viewer stopped getting frames\n" << viewer.describe();
  EXPECT_TRUE(viewer.running()) << viewer.describe();
  viewer.kill();
  const std::vector<Part> parts = received();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_TRUE(record_.isCapturedFrame(parts[i])) << "seq " << parts[i].seq;
    if (i > 0) {
      EXPECT_EQ(parts[i].seq, parts[i - 1].seq + 1) << "a frame went missing";
    }
  }
}

// ---------------------------------------------------------------- what is not TLS

TEST_F(TlsTest, APlainRequestIsAnsweredInClearAndGarbageIsClosedWhileTheServiceGoesOn) {
  start();
  struct Case {
    const char* what;
    std::string bytes;
    bool answered;  // with the 400 in clear, else closed without one
  };
  const Case cases[] = {
      {"a GET of the stream", "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:9090\r\n\r\n", true},
      {"a HEAD in HTTP/1.0", "HEAD /snapshot HTTP/1.0\r\n\r\n", true},
      {"zero bytes", std::string(64, '\0'), false},
      {"binary noise", "\xff\xfe\xfd\x00\x13\x37garbage\r\n\r\n"s, false},
      {"a handshake record of nonsense", "\x16\x03\x01\x00\x10"s + std::string(16, '\xee'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamViewer client;
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.bytes));
    const std::string answer = client.readUntilClose(5s);
    EXPECT_TRUE(client.closedByPeer()) << "still open after 5 s";
    if (c.answered) {
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
      EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
      EXPECT_THAT(answer, EndsWith("\r\n\r\n400 Bad Request: this port speaks HTTPS\n"));
    } else {
      EXPECT_THAT(answer, Not(HasSubstr("HTTP/")));
    }
  }
  EXPECT_FALSE(service_->waitForExit(0ms)) << service_->stderrText();
  CurlRun run = curl(service_->directory(), {"--cacert", authority_.certificate()},
                     "https://127.0.0.1:9090/stream", "1");
  EXPECT_GE(partsOf(run.head, run.body).size(), 5u) << run.errors;
}

TEST_F(TlsTest, AHandshakeThatNeverFinishesIsClosedAtTheRequestHeadDeadline) {
  start();
  // The start of a ClientHello: the record's header, the handshake's header, the version and the
  // random, and then nothing.
  std::string hello = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s;
  hello += std::string(32, '\x5a');
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"a record header only", "\x16\x03\x01\x02\x00"s},
      {"a ClientHello cut short", hello},
  };
  struct Outcome {
    bool closed = false;
    std::chrono::milliseconds after{};
  };
  std::array<Outcome, std::size(cases)> outcomes;
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    clients.emplace_back([&, i] {
      StreamViewer client;
      const auto sent = Clock::now();
      if (!client.send(cases[i].bytes)) return;
      client.readUntilClose(20s);
      outcomes[i] = {client.closedByPeer(),
                     std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent)};
    });
  }
  // Meanwhile the others are served.
  CurlRun run = curl(service_->directory(), {"--cacert", authority_.certificate()},
                     "https://127.0.0.1:9090/stream", "1");
  EXPECT_GE(partsOf(run.head, run.body).size(), 5u) << run.errors;
  for (std::thread& client : clients) client.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(outcomes[i].closed) << "still open after 20 s";
    EXPECT_GE(outcomes[i].after, 9s) << "closed before the deadline";
    EXPECT_LE(outcomes[i].after, 13s) << "closed well after the deadline";
  }
  EXPECT_FALSE(service_->waitForExit(0ms)) << service_->stderrText();
}

// ---------------------------------------------------------------- what it will not start with

TEST_F(TlsTest, ACertificateOrKeyItWillNotTakeEndsItWithStatus64BeforeTheDeviceIsOpened) {
  const Issued other = authority_.issue("other", 1003);
  const std::string nonsense = scratch_.path() + "/nonsense.pem";
  writeFile(nonsense, "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  const std::string missing = scratch_.path() + "/missing.pem";
  const std::string together = "camstream: --tls-cert and --tls-key go together; see camstream --help\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string starts;          // how the one line on standard error begins
    std::string names = {};      // a file the line names
  };
  const Case cases[] = {
      {"a certificate without a key", {"--tls-cert", first_.certificate}, together},
      {"a key without a certificate", {"--tls-key", first_.key}, together},
      {"a missing certificate", {"--tls-cert", missing, "--tls-key", first_.key}, "camstream: --tls-cert: ", missing},
      {"a missing key", {"--tls-cert", first_.certificate, "--tls-key", missing}, "camstream: --tls-key: ", missing},
      {"a certificate of nonsense", {"--tls-cert", nonsense, "--tls-key", first_.key}, "camstream: --tls-cert: ",
       nonsense},
      {"a certificate for a key", {"--tls-cert", first_.certificate, "--tls-key", first_.certificate},
       "camstream: --tls-key: ", first_.certificate},
      {"a key that does not match the certificate", {"--tls-cert", first_.certificate, "--tls-key", other.key},
       "camstream: --tls-key: "},
  };
  // A line of the keys' base64, which no message may show.
  const auto secretLine = [](const std::string& key) {
    const std::string text = readFile(key);
    const auto second = text.find('\n') + 1;
    return text.substr(second, text.find('\n', second) - second);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string opens = scratch_.path() + "/opens";
    ServiceProcess service({.env = {{"FAKECAM_OPEN_LOG", opens}}, .args = c.args});
    std::optional<ExitStatus> status = service.waitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 64);
    const std::string errors = service.stderrText();
    EXPECT_THAT(errors, StartsWith(c.starts));
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
    if (!c.names.empty()) {
      EXPECT_THAT(errors, HasSubstr(c.names));
    }
    EXPECT_THAT(errors, Not(HasSubstr(secretLine(first_.key))));
    EXPECT_THAT(errors, Not(HasSubstr(secretLine(other.key))));
    EXPECT_EQ(service.stdoutText(), "");
    EXPECT_EQ(readFile(opens), "") << "the device was opened";
    ::unlink(opens.c_str());
  }
}

// ---------------------------------------------------------------- protocols

TEST_F(TlsTest, SpeaksOnlyTls12And13WithTheIntermediateCiphersAndAlpnHttp11) {
  start();
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    bool connects;
    std::string shows = {};
  };
  // The refused offers at security level 0, so that it is not the client that leaves them out.
  const Case cases[] = {
      {"TLS 1.0", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
      {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
      {"TLS 1.2", {"-tls1_2"}, true, "Protocol  : TLSv1.2\n"},
      {"TLS 1.3", {"-tls1_3"}, true, "New, TLSv1.3, Cipher is "},
      {"AES-CBC with SHA-1", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA@SECLEVEL=0"}, false},
      {"AES-CBC with SHA-256", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256@SECLEVEL=0"}, false},
      {"AES-GCM", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, true,
       "Cipher is ECDHE-ECDSA-AES128-GCM-SHA256\n"},
      {"ChaCha20-Poly1305", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, true,
       "Cipher is ECDHE-ECDSA-CHACHA20-POLY1305\n"},
      {"ALPN http/1.1", {"-alpn", "http/1.1"}, true, "ALPN protocol: http/1.1\n"},
      {"ALPN h2 before http/1.1", {"-alpn", "h2,http/1.1"}, true, "ALPN protocol: http/1.1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handshake made = handshake(authority_.certificate(), c.arguments);
    EXPECT_EQ(made.succeeded, c.connects) << made.output;
    if (c.connects) {
      EXPECT_THAT(made.output, HasSubstr("Verify return code: 0 (ok)"));
      EXPECT_THAT(made.output, HasSubstr(c.shows));
    } else {
      EXPECT_THAT(made.output, HasSubstr("Cipher is (NONE)"));
      EXPECT_THAT(made.output, HasSubstr("alert")) << "the server refuses, with an alert";
    }
  }
}

// libssl is mapped only for a certificate, and without one SIGHUP ends the service as ever.
TEST_F(TlsTest, WithoutACertificateLibsslIsNotMappedAndSighupEndsTheService) {
  start();
  EXPECT_THAT(readFile("/proc/" + std::to_string(service_->pid()) + "/maps"), HasSubstr("/libssl.so.3"));
  service_.reset();

  ServiceProcess plain({.env = record_.serviceEnv()});
  ASSERT_TRUE(plain.waitForPort()) << plain.stderrText();
  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  ASSERT_TRUE(viewer.readHead(10s));
  ASSERT_TRUE(viewer.nextPart(5s)) << plain.stderrText();
  EXPECT_THAT(readFile("/proc/" + std::to_string(plain.pid()) + "/maps"), Not(HasSubstr("/libssl.so")));
  EXPECT_THAT(plain.stderrText(), Not(HasSubstr(" tls: ")));
  ASSERT_EQ(::kill(plain.pid(), SIGHUP), 0);
  std::optional<ExitStatus> status = plain.waitForExit(5s);
  ASSERT_TRUE(status) << "still running after SIGHUP";
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->code, SIGHUP);
}

}  // namespace
}  // namespace camstream::e2e
