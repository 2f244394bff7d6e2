// Connections that hold the service without watching: ones that never send a byte, and ones that
// send the start of a request head and then nothing, as a port scanner, a half-open peer or a
// slowloris attack leaves them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace camstream::bench {

// The first `sent` bytes of a `total`-byte GET /stream request head padded with header fields
// (the head's blank line would come only at the end).
std::string partialRequestHead(std::size_t total, std::size_t sent);

class FloodClients {
 public:
  FloodClients() = default;
  ~FloodClients();  // closes every connection
  FloodClients(const FloodClients&) = delete;
  FloodClients& operator=(const FloodClients&) = delete;

  // Opens one more connection to 127.0.0.1:9090 and sends it `firstBytes`, as much as its socket
  // takes at once; false with error() when the connection cannot be made. A service that answers
  // and closes while the bytes go out is not an error: that is what a cap does.
  bool open(std::string_view firstBytes);
  // How many of the connections the service has closed or reset so far.
  [[nodiscard]] std::size_t closedByPeer() const;
  // Closes them all: a FIN each, or a RST where an answer arrived that was never read.
  void closeAll();

  [[nodiscard]] std::size_t size() const { return fds_.size(); }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::vector<int> fds_;
  std::string error_;
};

}  // namespace camstream::bench
