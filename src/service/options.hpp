// The service's settings and the command line that chooses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "http/peer_limits.hpp"

namespace camstream {

// The certificate chain and private key of HTTPS, as PEM files.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

// The defaults are the service as it runs unattended: /dev/video0 at 1920x1080 and 30 fps with 8
// buffers, on port 9090, each frame to one viewer. Every option only adds to that.
struct Options {
  std::string devName = "/dev/video0";
  std::int64_t width = 1920;
  std::int64_t height = 1080;
  std::uint32_t fps = 30;
  // Capture buffers to request; also the frame queue's capacity.
  std::uint32_t bufferCount = 8;
  // The listen address, "[HOST]:PORT"; the start-up log calls it the port.
  std::string port = ":9090";
  // Every frame to every viewer, and the /snapshot route, instead of each frame to one viewer.
  bool broadcast = false;
  // With a broadcast: event loops that share its viewers, each on a thread of its own; the
  // listener, the capture and the sweeps stay on the first.
  std::size_t loops = 1;
  // "Content-Length: N" in the header of every part.
  bool partLength = false;
  // Connections open at once; beyond, the oldest that has sent nothing, or the new one, closes.
  std::size_t maxConnections = limits::kDefaultMaxConnections;
  // The accounts and keys every request must show one of; none: anyone may watch.
  std::optional<std::string> usersFile;
  // The origin whose pages may read the responses from scripts (CORS); none by default.
  std::optional<std::string> allowOrigin;
  // HTTPS instead of plain HTTP; none by default.
  std::optional<TlsFiles> tls;
  // The camera's trouble never ends the process: viewers get a placeholder until it is back.
  bool persistent = false;
  // Frames that are not a whole JPEG are dropped instead of passed on.
  bool dropBroken = false;
  // --control NAME=VALUE, in the order given: the camera's V4L2 controls to set, each time it is
  // opened; none by default, which leaves every control as the camera has it.
  std::vector<std::string> controls;
  // /state and /metrics beside the stream.
  bool status = false;
  // The pixel format asked of the driver, a FourCC: Motion-JPEG is passed on as it is, a raw
  // format (YUYV, NV12...) is encoded to JPEG at `quality` on `encoders` threads.
  std::uint32_t format = kMotionJpeg;
  int quality = 80;
  // None: chosen from the picture size, the frame rate and the cores.
  std::optional<unsigned> encoders;
  // For tests only, and hidden from the help: every encode takes this much longer.
  std::uint32_t slowEncodersMs = 0;

  static constexpr std::uint32_t kMotionJpeg = 'M' | ('J' << 8) | ('P' << 16) | (static_cast<std::uint32_t>('G') << 24);
};

// What the process is to do: serve, or one of the commands that look after a users file.
enum class Command {
  Serve,
  HashPassword,  // --hash-password: runHashPassword()
  NewKey,        // --new-key NAME: runNewKey(*options.usersFile, newKeyName)
};

// What the command line asks for: to run `command` with `options`, or only to
// print `printOnly` (the help or the version) and exit with status 0.
struct CommandLine {
  Options options;
  std::optional<std::string> printOnly;
  Command command = Command::Serve;
  // With Command::NewKey: the key's name; options.usersFile is then set.
  std::string newKeyName;
};

// The arguments after the program name. The error's text is the one line
// for standard error: the option, its value and a pointer to --help.
Result<CommandLine> parseCommandLine(std::span<const std::string> arguments);

}  // namespace camstream
