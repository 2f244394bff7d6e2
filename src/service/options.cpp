// The command line, read with CLI11. Each option's default comes from
// Options itself, so the help cannot drift from what runs; each value is
// checked here, before start-up touches the device or runs v4l2-ctl.
#include "service/options.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/accounts.hpp"
#include "capture/encoder_pool.hpp"
#include "capture/jpeg_encoder.hpp"
#include "http/listen_address.hpp"

namespace camstream {
namespace {

// Far beyond any camera's sensor; the driver picks the nearest size it has anyway.
constexpr std::uint32_t kMaxSide = 65535;
constexpr std::uint32_t kMaxFPS = 1000;
// VB2_MAX_FRAME: videobuf2, under every V4L2 driver, never holds more.
constexpr std::uint32_t kMaxBuffers = 32;
// Far more than the cores of a camera's machine: a loop per core is what a broadcast can use.
constexpr std::size_t kMaxLoops = 64;
// Each connection holds a descriptor and a few KiB; beyond a million neither is likely to be there.
constexpr std::uint64_t kMaxConnections = 1000000;

// Plain decimal only: CLI11's own conversion would also take "0x10" and " 5".
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t number = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

std::optional<std::uint64_t> inRange(std::string_view text, std::uint64_t low, std::uint64_t high) {
  std::optional<std::uint64_t> number = decimal(text);
  if (!number || *number < low || *number > high) return std::nullopt;
  return number;
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

struct PictureSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

std::optional<PictureSize> parsePictureSize(std::string_view text) {
  std::size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  std::optional<std::uint64_t> width = inRange(text.substr(0, x), 1, kMaxSide);
  std::optional<std::uint64_t> height = inRange(text.substr(x + 1), 1, kMaxSide);
  if (!width || !height) return std::nullopt;
  return PictureSize{static_cast<std::int64_t>(*width), static_cast<std::int64_t>(*height)};
}

// CLI11 checks: an empty text accepts the value, any other text is the
// reason it is refused, which CLI11 puts after the option's name. The empty
// description keeps CLI11 from adding its own words to the help.
CLI::Validator check(std::function<std::string(const std::string&)> reason) {
  return CLI::Validator([reason = std::move(reason)](std::string& value) { return reason(value); }, "");
}

CLI::Validator wholeNumber(std::uint64_t low, std::uint64_t high) {
  return check([low, high](const std::string& value) {
    if (inRange(value, low, high)) return std::string();
    return inQuotes(value) + " is not a whole number from " + std::to_string(low) + " to " +
           std::to_string(high);
  });
}

CLI::Validator pictureSize() {
  return check([](const std::string& value) {
    if (parsePictureSize(value)) return std::string();
    return inQuotes(value) + " is not WIDTHxHEIGHT with each side from 1 to " + std::to_string(kMaxSide);
  });
}

// CLI11 hands an option the next argument whatever it is, as getopt does:
// "--device --fps 5" would open a device named "--fps".
CLI::Validator path() {
  return check([](const std::string& value) {
    if (value.empty()) return std::string("the path is empty");
    if (value.front() == '-') return inQuotes(value) + " is an option, not a path";
    return std::string();
  });
}

// What a users file can hold as a name: the key's line must read back as this name.
CLI::Validator keyName() {
  return check([](const std::string& value) {
    if (value.empty()) return std::string("the name is empty");
    if (value.front() == '-') return inQuotes(value) + " is an option, not a name";
    if (!validName(value))
      return inQuotes(value) + " is not a name: printable ASCII other than ':', not '#' first";
    return std::string();
  });
}

// "*", or scheme://host[:port] as a browser sends it in Origin: no path, no blanks, no CR or LF
// that could end up in a header of ours.
CLI::Validator origin() {
  return check([](const std::string& value) {
    if (value == "*") return std::string();
    const std::size_t scheme = value.find("://");
    const bool plain = std::all_of(value.begin(), value.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
    if (scheme == std::string::npos || scheme == 0 || !plain || value.size() == scheme + 3 ||
        value.find('/', scheme + 3) != std::string::npos)
      return inQuotes(value) + " is not an origin such as https://dashboard.example:8123, or *";
    return std::string();
  });
}

// NAME=VALUE; whether the camera has NAME, and takes VALUE, only the camera can say.
CLI::Validator controlSetting() {
  return check([](const std::string& value) {
    const std::size_t equals = value.find('=');
    if (!value.empty() && value.front() == '-') return inQuotes(value) + " is an option, not NAME=VALUE";
    if (equals == std::string::npos || equals == 0 || equals + 1 == value.size())
      return inQuotes(value) + " is not NAME=VALUE, such as brightness=140 (v4l2-ctl --list-ctrls names them)";
    return std::string();
  });
}

// A port of 0 would make the kernel pick one that nobody can know in advance.
CLI::Validator listenAddress() {
  return check([](const std::string& value) {
    Result<ListenAddress> address = parseListenAddress(value);
    if (!address) return address.error().text();
    if (address.value().port == 0) return "port 0 in " + inQuotes(value) + ": choose one from 1 to 65535";
    return std::string();
  });
}

CLI::Validator pixelFormat() {
  return check([](const std::string& value) {
    if (fourccOfName(value)) return std::string();
    return inQuotes(value) + " is not one of MJPG, YUYV, UYVY, NV12, YU12, I420, RGB3, BGR3";
  });
}

std::string withDefault(const std::string& meaning, const std::string& value) {
  return meaning + "; default " + value;
}

std::string sizeText(const Options& options) {
  return std::to_string(options.width) + "x" + std::to_string(options.height);
}

// What the options write before it becomes a CommandLine.
struct Parsed {
  std::string size;
  std::string usersFile;
  std::string allowOrigin;
  std::string tlsCert;
  std::string tlsKey;
  bool hashPassword = false;
  std::string newKeyName;
  std::string format = "MJPG";
  unsigned encoders = 0;
};

// Every option writes into `options`, or into `parsed` for --size, which becomes
// the width and height once the whole line has been read, and for the commands.
void describeOptions(CLI::App& app, Options& options, Parsed& parsed) {
  const Options defaults;
  app.set_help_flag("-h,--help", "print this help and exit");
  app.set_version_flag("--version", std::string("camstream ") + CAMSTREAM_VERSION,
                       "print the version and exit");
  // The last of repeated options counts, so a later one overrides an earlier default.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.get_formatter()->column_width(24);
  app.add_option("--device", options.devName,
                 withDefault("V4L2 capture device, any path (/dev/v4l/by-id/...)", defaults.devName))
      ->type_name("PATH")
      ->check(path());
  app.add_option("--size", parsed.size,
                 withDefault("picture size to ask for, the driver may pick the nearest", sizeText(defaults)))
      ->type_name("WIDTHxHEIGHT")
      ->check(pictureSize());
  app.add_option(
         "--fps", options.fps,
         withDefault("frame rate to ask for, 1.." + std::to_string(kMaxFPS), std::to_string(defaults.fps)))
      ->type_name("N")
      ->check(wholeNumber(1, kMaxFPS));
  app.add_option(
         "--buffers", options.bufferCount,
         withDefault("capture buffers, 1.." + std::to_string(kMaxBuffers) + ", and frames that may wait",
                     std::to_string(defaults.bufferCount)))
      ->type_name("N")
      ->check(wholeNumber(1, kMaxBuffers));
  app.add_option(
         "--listen", options.port,
         withDefault(":PORT every address (IPv6 and IPv4), 127.0.0.1:PORT or [::1]:PORT one, "
                     "NAME:PORT every address NAME resolves to",
                     defaults.port))
      ->type_name("[HOST]:PORT")
      ->check(listenAddress());
  app.add_option("--max-connections", options.maxConnections,
                 withDefault("connections open at once, 1.." + std::to_string(kMaxConnections) +
                                 "; beyond, the oldest that sent nothing, or the newest, is closed",
                             std::to_string(defaults.maxConnections)))
      ->type_name("N")
      ->check(wholeNumber(1, kMaxConnections));
  app.add_flag("--broadcast", options.broadcast,
               "every frame to every viewer, and the newest one at /snapshot; "
               "default off: each frame to one viewer");
  app.add_option("--loops", options.loops,
                 withDefault("with --broadcast: event loops, 1.." + std::to_string(kMaxLoops) +
                                 ", each on a thread of its own; viewers go to the one with the fewest",
                             std::to_string(defaults.loops)))
      ->type_name("N")
      ->check(wholeNumber(1, kMaxLoops));
  app.add_flag("--part-length", options.partLength,
               "a Content-Length line in every part's header; default off");
  app.add_flag("--persistent", options.persistent,
               "never end for the camera's sake: while it is away (unplugged, failing, not there yet) viewers "
               "get a placeholder once a second, and its frames resume in the same responses once it is back; "
               "default off: a camera failure ends camstream");
  app.add_flag("--drop-broken", options.dropBroken,
               "drop frames that are not a whole JPEG (cut short after a USB error), counted in the log; "
               "default off: every frame as the camera made it");
  app.add_option("--control", options.controls,
                 "set the camera's V4L2 control NAME (as v4l2-ctl --list-ctrls names it) to VALUE, a number "
                 "or a menu entry, whenever it is opened; repeatable; default none: the camera's own settings")
      ->type_name("NAME=VALUE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(controlSetting());
  app.add_flag("--status", options.status,
               "also serve /state (JSON) and /metrics (Prometheus), behind --users when that is on; "
               "default off: /stream (and /snapshot) only");
  app.add_option("--format", parsed.format,
                 withDefault("pixel format to ask for: MJPG is passed on as the camera makes it; YUYV, UYVY, NV12, "
                             "YU12 (I420), RGB3, BGR3 are encoded to JPEG",
                             "MJPG"))
      ->type_name("FOURCC")
      ->check(pixelFormat());
  app.add_option("--quality", options.quality,
                 withDefault("JPEG quality of encoded raw formats, 1..100", std::to_string(defaults.quality)))
      ->type_name("N")
      ->check(wholeNumber(1, 100));
  app.add_option("--encoders", parsed.encoders,
                 "encoder threads for raw formats, 1.." + std::to_string(kMaxEncoders) +
                     "; default one per " + std::to_string(static_cast<int>(kPixelsPerEncoder / 1e6)) +
                     " million pixels a second, at most the cores but one")
      ->type_name("N")
      ->check(wholeNumber(1, kMaxEncoders));
  // Lets the tests make the encoders slower than the camera; not for use.
  app.add_option("--slow-encoders", options.slowEncodersMs)->group("")->check(wholeNumber(0, 10000));
  app.add_option("--users", parsed.usersFile,
                 "accounts (NAME:HASH a line) and keys every request must show one of; "
                 "default none: anyone may watch")
      ->type_name("FILE")
      ->check(path());
  app.add_option("--allow-origin", parsed.allowOrigin,
                 "pages of ORIGIN (https://dashboard.example:8123) may read the stream and snapshot "
                 "from scripts; * for any page, but not with --users; default none")
      ->type_name("ORIGIN")
      ->check(origin());
  app.add_option("--tls-cert", parsed.tlsCert,
                 "HTTPS with this PEM certificate chain, read again on SIGHUP; needs --tls-key; "
                 "default none: plain HTTP")
      ->type_name("FILE")
      ->check(path());
  app.add_option("--tls-key", parsed.tlsKey, "the certificate's PEM private key")
      ->type_name("FILE")
      ->check(path());
  app.add_flag("--hash-password", parsed.hashPassword,
               "read a password from standard input, print its hash for a users file, and exit");
  app.add_option("--new-key", parsed.newKeyName,
                 "add a key named NAME to the --users FILE, print it once, and exit")
      ->type_name("NAME")
      ->check(keyName());
  app.footer("The stream is at http://HOST:PORT/stream (https:// with --tls-cert). Exit status 64: a bad command "
             "line, users file or certificate.");
}

// What the value of each option that takes one is, for the line that says it is missing (CLI11's
// own, "--fps: 1 required N missing", reads like a riddle).
std::string valueWanted(const std::string& option, const std::string& typeName) {
  const auto number = [](std::uint64_t low, std::uint64_t high) {
    return "N, a whole number from " + std::to_string(low) + " to " + std::to_string(high);
  };
  const std::map<std::string, std::string> wanted = {
      {"--device", "PATH, the V4L2 capture device such as /dev/video0"},
      {"--size", "WIDTHxHEIGHT, each side from 1 to " + std::to_string(kMaxSide) + ", such as 1280x720"},
      {"--fps", number(1, kMaxFPS)},
      {"--buffers", number(1, kMaxBuffers)},
      {"--listen", "[HOST]:PORT, such as :9180 or 127.0.0.1:9180"},
      {"--max-connections", number(1, kMaxConnections)},
      {"--users", "FILE, the users file"},
      {"--allow-origin", "ORIGIN, such as https://dashboard.example:8123, or *"},
      {"--tls-cert", "FILE, the certificate chain in PEM"},
      {"--tls-key", "FILE, the private key in PEM"},
      {"--new-key", "NAME, the new key's name"},
      {"--control", "NAME=VALUE, such as brightness=140 (v4l2-ctl --list-ctrls names them)"},
  };
  auto found = wanted.find(option);
  return found != wanted.end() ? found->second : typeName;
}

// An option that takes a value was the last argument, or had nothing after "=".
CLI::ValidationError missingValue(const CLI::App& app, const CLI::ArgumentMismatch& mismatch) {
  const std::string what = mismatch.what();
  const std::string option = what.substr(0, what.find(':'));
  const CLI::Option* described = app.get_option_no_throw(option);
  if (described == nullptr || described->get_type_size() == 0) throw mismatch;
  return CLI::ValidationError(option, "a value is missing: " + valueWanted(option, described->get_type_name()));
}

constexpr const char* kSummary = "camstream serves a V4L2 Motion-JPEG camera as a live HTTP stream.";

// CLI11's own wording for arguments that no option took, listed in the order given: CLI11 2.1
// keeps them in that order but joins them last first.
std::string unexpectedArguments(const std::vector<std::string>& extras) {
  std::string text = extras.size() > 1 ? "The following arguments were not expected:"
                                       : "The following argument was not expected:";
  for (const std::string& extra : extras) text += " " + extra;
  return text;
}

// Throws CLI11's ParseError for a bad command line.
CommandLine parseOrThrow(std::span<const std::string> arguments) {
  CommandLine commandLine;
  Parsed parsed;
  parsed.size = sizeText(commandLine.options);
  CLI::App app(kSummary, "camstream");
  describeOptions(app, commandLine.options, parsed);
  try {
    // CLI11 takes the arguments last first.
    app.parse(std::vector<std::string>(arguments.rbegin(), arguments.rend()));
  } catch (const CLI::CallForHelp&) {
    std::string help = app.help();
    if (!help.ends_with('\n')) help += '\n';  // CLI11 ends with the footer, without a newline
    commandLine.printOnly = help;
    return commandLine;
  } catch (const CLI::CallForVersion& version) {
    commandLine.printOnly = std::string(version.what()) + "\n";
    return commandLine;
  } catch (const CLI::ArgumentMismatch& mismatch) {
    throw missingValue(app, mismatch);
  } catch (const CLI::ExtrasError&) {
    std::vector<std::string> extras = app.remaining();
    if (extras.empty()) throw;
    throw CLI::ExtrasError(unexpectedArguments(extras), CLI::ExitCodes::ExtrasError);
  }
  // Checked by pictureSize() already.
  std::optional<PictureSize> picture = parsePictureSize(parsed.size);
  commandLine.options.width = picture->width;
  commandLine.options.height = picture->height;
  if (app.count("--users") > 0) commandLine.options.usersFile = parsed.usersFile;
  commandLine.options.format = *fourccOfName(parsed.format);  // checked by pixelFormat()
  if (app.count("--encoders") > 0) commandLine.options.encoders = parsed.encoders;
  if (app.count("--allow-origin") > 0) {
    // A page of any origin reading what credentials let it read is what CORS exists to prevent.
    if (parsed.allowOrigin == "*" && commandLine.options.usersFile)
      throw CLI::ValidationError("--allow-origin", "\"*\" lets any page read the stream with a viewer's "
                                 "credentials: name the origin with --users");
    commandLine.options.allowOrigin = parsed.allowOrigin;
  }
  // Each frame to one viewer is one queue on one loop: further loops would only wait.
  if (commandLine.options.loops > 1 && !commandLine.options.broadcast)
    throw CLI::ValidationError("--loops", "more than one loop needs --broadcast");
  if ((app.count("--tls-cert") > 0) != (app.count("--tls-key") > 0))
    throw CLI::ValidationError("--tls-cert and --tls-key go together");
  if (app.count("--tls-cert") > 0) commandLine.options.tls = TlsFiles{parsed.tlsCert, parsed.tlsKey};
  if (parsed.hashPassword) commandLine.command = Command::HashPassword;
  if (app.count("--new-key") > 0) {
    if (parsed.hashPassword) throw CLI::ExcludesError("--hash-password", "--new-key");
    if (!commandLine.options.usersFile)
      throw CLI::ValidationError("--new-key", "needs --users FILE, the file to add the key to");
    commandLine.command = Command::NewKey;
    commandLine.newKeyName = parsed.newKeyName;
  }
  return commandLine;
}

Error usageError(const std::string& reason) {
  return Error("camstream: " + reason + "; see camstream --help");
}

}  // namespace

Result<CommandLine> parseCommandLine(std::span<const std::string> arguments) {
  try {
    return parseOrThrow(arguments);
  } catch (const CLI::ParseError& failure) {
    return usageError(failure.what());
  } catch (const std::exception& failure) {
    return usageError(failure.what());
  }
}

}  // namespace camstream
