// camstream: serves a V4L2 Motion-JPEG camera as a live multipart HTTP stream.
//
// The start-up sequence, run once in a fixed order: probe the device, open
// and configure it, print its format catalogue, log what was opened, start
// capture, publish the frame queue and serve "/stream" for the rest of the
// process's life. The settings come from the command line, each defaulting to
// the value that used to be compiled in; every failure ends the process.
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <sysexits.h>

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/access.hpp"
#include "access/account_commands.hpp"
#include "capture/camera.hpp"
#include "capture/camera_supervisor.hpp"
#include "base/cancellation.hpp"
#include "http/http_server.hpp"
#include "base/log.hpp"
#include "base/open_files.hpp"
#include "service/options.hpp"
#include "base/panic.hpp"
#include "http/peer_limits.hpp"
#include "device/pixel_format.hpp"
#include "capture/placeholder.hpp"
#include "service/service_health.hpp"
#include "service/service_notify.hpp"
#include "delivery/stream.hpp"
#include "http/tls.hpp"
#include "device/video_device.hpp"

namespace camstream {
namespace {

// What no option changes.
constexpr const char* pixelFormatName = "mjpeg";
constexpr const char* streamPath = "/stream";
constexpr const char* snapshotPath = "/snapshot";

// Raises the open-files limit to what `wanted` connections need beside the service's own
// descriptors; returns how many connections the limit allows.
std::size_t allowConnections(std::size_t wanted) {
  Result<std::uint64_t> allowed = raiseOpenFilesLimit(wanted + limits::kReservedDescriptors);
  if (!allowed) {
    log::line("open-files limit stays: " + allowed.error().text());
    return wanted;
  }
  if (allowed.value() >= wanted + limits::kReservedDescriptors) return wanted;
  const std::size_t fitting =
      allowed.value() > 2 * limits::kReservedDescriptors ? allowed.value() - limits::kReservedDescriptors : allowed.value() / 2;
  log::line("open-files limit of " + std::to_string(allowed.value()) + " allows " + std::to_string(fitting) +
            " connections, not " + std::to_string(wanted));
  return fitting;
}

// With --users, who may watch; none without.
std::shared_ptr<AccessGate> openGate(const Options& options) {
  if (!options.usersFile) return nullptr;
  Result<std::shared_ptr<BasicAccess>> gate = BasicAccess::open(*options.usersFile);
  if (!gate) {
    std::fprintf(stderr, "camstream: --users: %s\n", gate.error().text().c_str());
    std::exit(EX_USAGE);
  }
  return std::move(gate).value();
}

// With --tls-cert, the certificate HTTPS begins with; none without.
std::shared_ptr<const tls::Context> loadCertificate(const Options& options) {
  if (!options.tls) return nullptr;
  Result<std::shared_ptr<const tls::Context>> context = tls::Context::load(options.tls->certificate, options.tls->key);
  if (!context) {
    std::fprintf(stderr, "camstream: %s\n", context.error().text().c_str());
    std::exit(EX_USAGE);
  }
  return std::move(context).value();
}

// Reads the certificate and its key again on every SIGHUP, as a renewal's deploy hook sends, and
// serves new connections with them; the viewers watching go on with the old one. Files that
// cannot be taken leave the certificate in use.
class CertificateReload {
 public:
  CertificateReload(boost::asio::io_context& loop, HttpServer& server, TlsFiles files)
      : hangups_(loop, SIGHUP), server_(server), files_(std::move(files)) {
    awaitHangup();
  }

 private:
  void awaitHangup() {
    hangups_.async_wait([this](const boost::system::error_code& ec, int /*signal*/) {
      if (ec) return;
      reload();
      awaitHangup();
    });
  }
  void reload() {
    Result<std::shared_ptr<const tls::Context>> context = tls::Context::load(files_.certificate, files_.key);
    if (!context) {
      log::line("tls: certificate not reloaded, the one in use stays: " + context.error().text());
      return;
    }
    server_.serveTls(std::move(context).value());
    log::line("tls: certificate reloaded from " + files_.certificate);
  }

  boost::asio::signal_set hangups_;
  HttpServer& server_;
  const TlsFiles files_;
};

void probeDevice(const Options& options) {
  Result<bool> capture = checkVideoCaptureDevice(options.devName);
  if (!capture.ok()) panic(capture.error().text());
  if (!capture.value()) panic("target device is not a capture-able device");
}

std::vector<CameraOption> cameraOptions(const Options& options) {
  v4l2_pix_format format{};
  format.width = static_cast<std::uint32_t>(options.width);
  format.height = static_cast<std::uint32_t>(options.height);
  format.pixelformat = getFormatType(pixelFormatName);
  std::vector<CameraOption> settings{withIOMethod(IOMethod::MemoryMapped), withPixFormat(format),
                                     withFPS(options.fps), withBufferCount(options.bufferCount)};
  // One tally for every camera the process opens.
  static const std::shared_ptr<BrokenFrameTally> broken = std::make_shared<BrokenFrameTally>();
  if (options.dropBroken) settings.push_back(withBrokenFramesDropped(broken));
  return settings;
}

std::unique_ptr<Camera> openCamera(const Options& options) {
  Result<std::unique_ptr<Camera>> camera = Camera::open(options.devName, cameraOptions(options));
  if (!camera.ok()) log::fatal("failed to open device: " + camera.error().text());
  return std::move(camera).value();
}

void printCatalogue(const Options& options) {
  Result<std::vector<FormatInfo>> catalogue = getV4L2FormatInfo(options.devName);
  if (!catalogue.ok()) log::fatal(catalogue.error().text());
  printFormatReport(catalogue.value(), stdout);
}

void logDeviceReport(const Options& options, const Camera& camera) {
  log::line("device [" + options.devName + "] opened\n");
  log::line("device info: " + camera.capabilityReport());
  log::line("Current format: " + renderPixFormat(camera.currentFormat()));
}

// With --persistent: probes and opens the camera, and the first time reports it as the start-up
// does; the error says why it cannot be now, and nothing ends the process.
Result<std::unique_ptr<Camera>> bringUpCamera(const Options& options, bool& reported) {
  // A node that is not there says so itself, rather than through the probe's failure.
  struct ::stat node {};
  if (::stat(options.devName.c_str(), &node) != 0)
    return Error::fromErrno(errno).wrap("stat " + options.devName + ": %w");
  Result<bool> capture = checkVideoCaptureDevice(options.devName);
  if (!capture.ok()) return capture.error();
  if (!capture.value()) return Error("target device is not a capture-able device");
  Result<std::unique_ptr<Camera>> camera = Camera::open(options.devName, cameraOptions(options));
  if (!camera.ok()) return camera.error().wrap("failed to open device: %w");
  if (!reported) {
    Result<std::vector<FormatInfo>> catalogue = getV4L2FormatInfo(options.devName);
    if (!catalogue.ok()) return catalogue.error();
    printFormatReport(catalogue.value(), stdout);
    logDeviceReport(options, *camera.value());
    reported = true;
  }
  return camera;
}

// The placeholder viewers get while the camera is away, of the size asked for (or the largest
// that is made: a viewer takes a part of another size as well).
Frame placeholderFrame(const Options& options) {
  const auto side = [](std::int64_t asked) { return static_cast<int>(std::min<std::int64_t>(asked, kPlaceholderMaxSide)); };
  Result<std::vector<std::uint8_t>> picture = makePlaceholderJpeg(side(options.width), side(options.height));
  if (!picture.ok()) log::fatal("placeholder picture: " + picture.error().text());
  return Frame(picture.value().begin(), picture.value().end());
}

void startCapture(Camera& camera, boost::asio::io_context& loop) {
  // Capture runs for the life of the process: nobody ever cancels this handle.
  auto cancellation = std::make_shared<Cancellation>();
  // A camera that fails while streaming (unplugged, say) cannot come back by
  // itself: end the process so that its supervisor restarts it.
  Status started = camera.start(loop.get_executor(), cancellation,
                                [](const Error& failure) { log::fatal("stream capture: " + failure.text()); });
  if (!started.ok()) log::fatal("stream capture: " + started.error().text());
}

// Where the viewers' frames come from: the camera, or with --persistent the supervisor that
// outlives every camera it opens, with the viewers' queue that outlives them too.
struct FrameSupply {
  FrameBroadcast broadcast;
  std::unique_ptr<Camera> camera;
  std::unique_ptr<FrameQueue> viewersQueue;
  std::unique_ptr<CameraSupervisor> supervisor;

  // What systemd is told of it.
  ServiceHealth::Probe probe(const Options& options) const {
    ServiceHealth::Probe probe;
    if (supervisor) {
      probe.framesCaptured = [this] { return supervisor->framesCaptured(); };
      probe.cameraTrouble = [this]() -> std::optional<std::string> {
        if (supervisor->streaming()) return std::nullopt;
        return supervisor->state();
      };
      probe.loopIsWork = true;
    } else {
      probe.framesCaptured = [this] { return camera->framesCaptured(); };
      probe.cameraTrouble = [] { return std::optional<std::string>(); };
    }
    if (!options.broadcast) probe.heldBackByViewers = [] { return frames->size() >= frames->capacity(); };
    return probe;
  }
};

void supplyFromTheCamera(FrameSupply& supply, const Options& options, boost::asio::io_context& loop) {
  probeDevice(options);
  supply.camera = openCamera(options);
  printCatalogue(options);
  logDeviceReport(options, *supply.camera);
  if (options.broadcast) supply.camera->broadcastTo(supply.broadcast);
  startCapture(*supply.camera, loop);
  frames = &supply.camera->frames();
  log::line("device capture started (buffer size set " + std::to_string(supply.camera->bufferCount()) + ")");
}

void supplyPersistently(FrameSupply& supply, const Options& options, boost::asio::io_context& loop) {
  supply.viewersQueue = std::make_unique<FrameQueue>(options.bufferCount);
  frames = supply.viewersQueue.get();
  supply.supervisor = std::make_unique<CameraSupervisor>(
      loop.get_executor(), options.devName,
      [&options, reported = false]() mutable { return bringUpCamera(options, reported); }, *supply.viewersQueue,
      options.broadcast ? &supply.broadcast : nullptr, placeholderFrame(options));
  supply.supervisor->start();
}

// systemd's notify socket, if it gave one; a malformed one is told and left alone.
ServiceNotifier notifierFromEnvironment() {
  Result<ServiceNotifier> notifier = ServiceNotifier::fromEnvironment();
  if (notifier.ok()) return std::move(notifier).value();
  log::line("systemd notification off: " + notifier.error().text());
  return ServiceNotifier();
}

// The listener, every connection and the capture task all run on this one thread's loop.
// The routes: the stream, as the options lay it out, and with --broadcast the snapshot.
void addRoutes(HttpServer& server, const Options& options, FrameBroadcast* broadcast) {
  StreamMode mode;
  mode.broadcast = broadcast;
  mode.layout.partLength = options.partLength;
  server.handle(streamPath, streamHandler(mode));
  if (broadcast != nullptr) server.handle(snapshotPath, snapshotHandler(*broadcast));
}

// The accept loop, whose end ends the process. g++ 12 follows the coroutine frame's memory
// through Asio's recycling allocator and warns of a mismatched delete that is not there (the
// sanitizer builds turn the warning off everywhere for the same reason).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void startAccepting(boost::asio::io_context& loop, HttpServer& server) {
  boost::asio::co_spawn(loop, server.serve(), [](const std::exception_ptr& thrown, const Status& served) {
    if (thrown) log::fatal("server stopped by an exception");
    log::fatal(served.ok() ? "server stopped" : served.error().text());
  });
}
#pragma GCC diagnostic pop

// What serve() puts in front of the routes: who may watch, and the certificate of HTTPS.
struct Guards {
  std::shared_ptr<AccessGate> gate;
  std::shared_ptr<const tls::Context> certificate;
};

[[noreturn]] void serve(boost::asio::io_context& loop, const Options& options, std::size_t maxConnections,
                        Guards guards, FrameBroadcast* broadcast, ServiceHealth& health) {
  HttpServer server(loop.get_executor());
  server.limitConnections(maxConnections);
  if (options.allowOrigin) server.allowOrigin(*options.allowOrigin, guards.gate != nullptr);
  if (guards.gate) server.guard(std::move(guards.gate));
  std::optional<CertificateReload> reload;
  if (guards.certificate) {
    server.serveTls(std::move(guards.certificate));
    reload.emplace(loop, server, *options.tls);
  }
  addRoutes(server, options, broadcast);
  if (Result<std::uint16_t> listening = server.listen(options.port); !listening)
    log::fatal(listening.error().text());
  health.listening();
  startAccepting(loop, server);
  loop.run();
  log::fatal("server stopped");
}

}  // namespace
}  // namespace camstream

int main(int argc, char** argv) {
  using namespace camstream;
  // A reader of standard error that has gone must not end the service: the write fails instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Before anything else: a bad command line must leave the device and standard output alone.
  Result<CommandLine> commandLine = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!commandLine) {
    std::fprintf(stderr, "%s\n", commandLine.error().text().c_str());
    return EX_USAGE;
  }
  if (commandLine->printOnly) {
    std::fputs(commandLine->printOnly->c_str(), stdout);
    return 0;
  }
  // Before any thread starts: it takes systemd's variables out of the environment.
  ServiceNotifier notifier = notifierFromEnvironment();
  if (commandLine->command == Command::HashPassword) return runHashPassword();
  if (commandLine->command == Command::NewKey)
    return runNewKey(*commandLine->options.usersFile, commandLine->newKeyName);
  const Options& options = commandLine->options;
  // Before the device is touched: a users file or certificate that cannot be taken is a bad
  // command line.
  std::shared_ptr<AccessGate> gate = openGate(options);
  std::shared_ptr<const tls::Context> certificate = loadCertificate(options);
  // Before anything opens a descriptor: every viewer holds one for as long as it watches.
  const std::size_t maxConnections = allowConnections(options.maxConnections);
  // One thread runs everything from here on, so the loop need not prepare for others.
  boost::asio::io_context loop(1);
  // Lives as long as the process: the capture task and every viewer use it.
  FrameSupply supply;
  if (options.persistent)
    supplyPersistently(supply, options, loop);
  else
    supplyFromTheCamera(supply, options, loop);
  ServiceHealth health(loop.get_executor(), std::move(notifier), supply.probe(options));
  if (certificate) log::line("tls: HTTPS with the certificate of " + options.tls->certificate);
  log::line("starting server on port " + options.port);
  serve(loop, options, maxConnections, Guards{std::move(gate), std::move(certificate)},
        options.broadcast ? &supply.broadcast : nullptr, health);
}
