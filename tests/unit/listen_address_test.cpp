// "[HOST]:PORT": how it splits, what it resolves to, and that the wildcard's
// endpoint takes connections over IPv4 and IPv6 alike. Host names come only
// from /etc/hosts ("localhost"): a test never asks a name server.
#include "http/listen_address.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

namespace camstream {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using ::testing::Contains;
using ::testing::ElementsAre;

// The host comes back without its brackets, and an address with nothing before the colon gives an
// empty host. A zone such as %lo and a trailing dot stay in the host as written. Ports 0 and 65535
// are the two ends of the accepted range.
TEST(ListenAddress, SplitsHostAndPort) {
  struct Case {
    const char* address;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {":9090", "", 9090},
      {":0", "", 0},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"[::1]:8080", "::1", 8080},
      {"[::]:80", "::", 80},
      {"[fe80::1%lo]:80", "fe80::1%lo", 80},
      {"localhost:80", "localhost", 80},
      {"camera-2.example.:80", "camera-2.example.", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Result<ListenAddress> parsed = parseListenAddress(c.address);
    // The lines below read through parsed, so a refused address has to end the test here; the
    // trace names the row that failed.
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(ListenAddress, RefusesWhatNoListenerCouldUse) {
  // One character over the limit, and made of a letter that is valid in a host name, so only the
  // length can cause the refusal.
  const std::string longLabel(64, 'a');  // RFC 1035 allows 63
  // The fields are std::string, not const char*, because the last row is concatenated at run time
  // and the row must own the result.
  struct Case {
    std::string address;
    std::string reason;
  } cases[] = {
      {"", "expected [HOST]:PORT"},
      {"9090", "expected [HOST]:PORT"},
      {":", "port \"\" is not a number from 0 to 65535"},
      {":65536", "port \"65536\" is not a number from 0 to 65535"},
      {":-1", "port \"-1\" is not a number from 0 to 65535"},
      {": 80", "port \" 80\" is not a number from 0 to 65535"},
      {"::1:80", "IPv6 address \"::1\" needs brackets"},
      {"a:b:80", "\"a:b\" is not an address"},
      {"[::1:80", "\"[::1\" is not an address"},
      {"[127.0.0.1]:80", "\"127.0.0.1\" is not an IPv6 address"},
      {"1.2.3.256:80", "\"1.2.3.256\" is not an IPv4 address"},
      {"10.1:80", "\"10.1\" is not an IPv4 address"},
      {"my_camera:80", "\"my_camera\" is not a host name"},
      {"-camera:80", "\"-camera\" is not a host name"},
      {"camera..local:80", "\"camera..local\" is not a host name"},
      {".camera:80", "\".camera\" is not a host name"},
      {longLabel + ".camera:80", "\"" + longLabel + ".camera\" is not a host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Result<ListenAddress> parsed = parseListenAddress(c.address);
    ASSERT_FALSE(parsed.ok());
    // The whole message is compared, so rewording either part fails the test. For "::1:80" the
    // reason quotes "::1", which shows that the last colon separates the port.
    EXPECT_EQ(parsed.error().text(), "invalid listen address \"" + c.address + "\": " + c.reason);
  }
}

TEST(ListenAddress, ResolvesLiteralsToThemselvesAndNamesFromTheHostsFile) {
  Result<std::vector<tcp::endpoint>> v4 = resolveListenAddress("127.0.0.1:9090");
  ASSERT_TRUE(v4.ok()) << v4.error().text();
  // ElementsAre allows exactly one endpoint, so a literal must not yield extra or repeated ones.
  EXPECT_THAT(v4.value(), ElementsAre(tcp::endpoint(make_address("127.0.0.1"), 9090)));

  Result<std::vector<tcp::endpoint>> v6 = resolveListenAddress("[::1]:8080");
  ASSERT_TRUE(v6.ok()) << v6.error().text();
  EXPECT_THAT(v6.value(), ElementsAre(tcp::endpoint(make_address("::1"), 8080)));

  Result<std::vector<tcp::endpoint>> name = resolveListenAddress("localhost:8081");
  ASSERT_TRUE(name.ok()) << name.error().text();
  // Contains, because the hosts file may also map localhost to ::1, and the order of the entries
  // is not fixed.
  EXPECT_THAT(name.value(), Contains(tcp::endpoint(make_address("127.0.0.1"), 8081)));
}

TEST(ListenAddress, ResolvingRefusesWhatSplittingRefuses) {
  // The text must match the one from parseListenAddress, so a malformed address is reported as
  // such and not as a failed lookup.
  Result<std::vector<tcp::endpoint>> resolved = resolveListenAddress("::1:80");
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error().text(),
            "invalid listen address \"::1:80\": IPv6 address \"::1\" needs brackets");
}

// Connects to `address` on `port` and reports whether that worked.
bool connects(boost::asio::io_context& context, const char* address, std::uint16_t port) {
  tcp::socket socket(context);
  boost::system::error_code failure;
  // This overload blocks and reports through failure instead of throwing, so the context never has
  // to run. The socket closes on return.
  socket.connect({make_address(address), port}, failure);
  return !failure;
}

TEST(ListenAddress, TheWildcardTakesIPv4AndIPv6Connections) {
  Result<std::vector<tcp::endpoint>> resolved = resolveListenAddress(":0");
  ASSERT_TRUE(resolved.ok()) << resolved.error().text();
  // Guards front() below, which is undefined on an empty vector.
  ASSERT_EQ(resolved->size(), 1u);
  const tcp::endpoint& wildcard = resolved->front();
  EXPECT_TRUE(wildcard.address().is_unspecified()) << wildcard;

  boost::asio::io_context context;
  tcp::acceptor acceptor(context);
  boost::system::error_code failure;
  // Taking the protocol from the endpoint keeps the socket's family in step with the address that
  // bind gets.
  acceptor.open(wildcard.protocol(), failure);
  ASSERT_FALSE(failure) << failure.message();
  acceptor.bind(wildcard, failure);
  ASSERT_FALSE(failure) << failure.message();
  // Nothing calls accept: the system completes the connections and holds them in this queue, which
  // has room for the two made below.
  acceptor.listen(8, failure);
  ASSERT_FALSE(failure) << failure.message();
  // Port 0 lets the system pick a free port at bind, so the number must be read from the acceptor;
  // wildcard still says 0.
  const std::uint16_t port = acceptor.local_endpoint().port();
  // With an IPv6 wildcard this passes only if the socket also takes IPv4. The test sets no v6_only
  // option, so the system default decides.
  EXPECT_TRUE(connects(context, "127.0.0.1", port));
  if (wildcard.address().is_v6()) {
    EXPECT_TRUE(connects(context, "::1", port));
  }
}

}  // namespace
}  // namespace camstream
