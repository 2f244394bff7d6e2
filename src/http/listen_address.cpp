// The listener's address as people write it: ":9090" for every local
// address, "127.0.0.1:9090", "[::1]:8080" or "camera.local:9090". Splitting
// is apart from resolving, so the command line can be checked without a
// resolver, and the listener resolves once, when it binds.
#include "http/listen_address.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace camstream {
namespace {

using boost::asio::ip::tcp;

Result<std::uint16_t> parsePort(std::string_view text) {
  unsigned number = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || failure != std::errc() || end != text.data() + text.size() || number > 65535)
    return Error("port \"" + std::string(text) + "\" is not a number from 0 to 65535");
  return static_cast<std::uint16_t>(number);
}

bool isIPv4(const std::string& host) {
  boost::system::error_code failure;
  boost::asio::ip::make_address_v4(host, failure);
  return !failure;
}

bool isIPv6(const std::string& host) {
  boost::system::error_code failure;
  boost::asio::ip::make_address_v6(host, failure);
  return !failure;
}

// RFC 1123 section 2.1: labels of letters, digits and inner hyphens, at most
// 63 characters each and 253 in all.
bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = std::min(host.find('.', start), host.size());
    std::string_view label = host.substr(start, end - start);
    bool wellFormed =
        !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
        std::all_of(label.begin(), label.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        });
    // A trailing dot is the fully qualified form ("camera.example.").
    if (!wellFormed && !(label.empty() && end == host.size() && start > 0)) return false;
    start = end + 1;
  }
  return true;
}

// What is wrong with `host` as written outside brackets; empty when nothing is.
std::string unbracketedHostProblem(const std::string& host) {
  if (host.empty() || isIPv4(host)) return "";
  if (host.find(':') != std::string::npos)
    return isIPv6(host) ? "IPv6 address \"" + host + "\" needs brackets"
                        : "\"" + host + "\" is not an address";
  // All digits and dots is meant as IPv4: the resolver would read "10.1" as 10.0.0.1.
  if (host.find_first_not_of("0123456789.") == std::string::npos)
    return "\"" + host + "\" is not an IPv4 address";
  if (!isHostName(host)) return "\"" + host + "\" is not a host name";
  return "";
}

Result<ListenAddress> splitListenAddress(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("expected [HOST]:PORT");
  Result<std::uint16_t> port = parsePort(address.substr(colon + 1));
  if (!port) return port.error();
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!isIPv6(host)) return Error("\"" + host + "\" is not an IPv6 address");
    return ListenAddress{host, port.value()};
  }
  if (std::string problem = unbracketedHostProblem(host); !problem.empty()) return Error(problem);
  return ListenAddress{host, port.value()};
}

// "Every local address": the IPv6 wildcard, whose socket takes IPv4 too
// (IPV6_V6ONLY is off by default on Linux), unless this machine has no IPv6
// (ipv6.disable=1), where only the IPv4 wildcard can be bound.
tcp::endpoint wildcard(std::uint16_t port) {
  int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return {tcp::v4(), port};
  ::close(probe);
  return {tcp::v6(), port};
}

Result<std::vector<tcp::endpoint>> resolveHostName(const ListenAddress& address) {
  boost::asio::io_context context;
  tcp::resolver resolver(context);
  boost::system::error_code failure;
  auto results = resolver.resolve(address.host, std::to_string(address.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, failure);
  if (failure) return Error("resolve \"" + address.host + "\": " + failure.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results)
    if (std::find(endpoints.begin(), endpoints.end(), entry.endpoint()) == endpoints.end())
      endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) return Error("resolve \"" + address.host + "\": no address");
  return endpoints;
}

}  // namespace

// HOST is empty, an IPv4 literal, an IPv6 literal in brackets or a host
// name; PORT is decimal, and 0 lets the kernel pick one.
Result<ListenAddress> parseListenAddress(std::string_view address) {
  Result<ListenAddress> parsed = splitListenAddress(address);
  if (!parsed) return parsed.error().flatten("invalid listen address \"" + std::string(address) + "\": %s");
  return parsed;
}

// One endpoint for the wildcard or a literal; every distinct address the
// resolver gives for a host name (a listener binds them all), in its order.
Result<std::vector<tcp::endpoint>> resolveListenAddress(std::string_view address) {
  Result<ListenAddress> parsed = parseListenAddress(address);
  if (!parsed) return parsed.error();
  const ListenAddress& listen = parsed.value();
  if (listen.host.empty()) return std::vector<tcp::endpoint>{wildcard(listen.port)};
  boost::system::error_code notLiteral;
  boost::asio::ip::address literal = boost::asio::ip::make_address(listen.host, notLiteral);
  if (!notLiteral) return std::vector<tcp::endpoint>{{literal, listen.port}};
  Result<std::vector<tcp::endpoint>> resolved = resolveHostName(listen);
  if (!resolved) return resolved.error().wrap("listen address \"" + std::string(address) + "\": %w");
  return resolved;
}

}  // namespace camstream
