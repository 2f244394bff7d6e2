// camstream: serves a V4L2 Motion-JPEG camera as a live multipart HTTP stream.
//
// The start-up sequence, run once in a fixed order: probe the device, open
// and configure it, print its format catalogue, log what was opened, start
// capture, publish the frame queue and serve "/stream" for the rest of the
// process's life. The settings come from the command line, each with its
// default (service/options.hpp); every failure ends the process.
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <sysexits.h>

#include "http/awaitable.hpp"  // ahead of Asio's other headers: see there

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access/access.hpp"
#include "access/account_commands.hpp"
#include "capture/camera.hpp"
#include "capture/camera_controls.hpp"
#include "capture/camera_supervisor.hpp"
#include "capture/encoder_pool.hpp"
#include "capture/jpeg_encoder.hpp"
#include "base/cancellation.hpp"
#include "http/http_server.hpp"
#include "base/log.hpp"
#include "base/open_files.hpp"
#include "service/options.hpp"
#include "base/panic.hpp"
#include "base/startup_code.hpp"
#include "http/peer_limits.hpp"
#include "device/pixel_format.hpp"
#include "capture/placeholder.hpp"
#include "service/service_health.hpp"
#include "service/service_notify.hpp"
#include "status/status_report.hpp"
#include "status/status_routes.hpp"
#include "delivery/broadcast_loops.hpp"
#include "delivery/stream.hpp"
#include "http/loop_pool.hpp"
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

// The trace after the panic line names the device, the command and the tool's last words, which
// is what a person acts on (a missing camera, a permission).
void probeDevice(const Options& options) {
  ProbeRun probe = probeVideoCaptureDevice(options.devName);
  if (!probe.capture.ok()) panic(probe.capture.error().text(), probe.trace());
  if (!probe.capture.value()) panic("target device is not a capture-able device", probe.trace());
}

std::vector<CameraOption> cameraOptions(const Options& options) {
  v4l2_pix_format format{};
  format.width = static_cast<std::uint32_t>(options.width);
  format.height = static_cast<std::uint32_t>(options.height);
  format.pixelformat = options.format == Options::kMotionJpeg ? getFormatType(pixelFormatName) : options.format;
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

// --control, after the format is set and before streaming: what the camera refuses ends the
// process (status 1) with one line that names the control and what it takes, since the camera
// itself would clamp a value it cannot take without a word. A camera that fails while its
// controls are set (unplugged) is the error returned. Nothing to do without --control.
Result<std::string> setControls(Camera& camera, const Options& options) {
  if (options.controls.empty()) return std::string();
  std::vector<ControlSetting> settings;
  for (const std::string& given : options.controls) {
    Result<ControlSetting> setting = parseControlSetting(given);
    if (!setting) log::fatal("--control " + setting.error().text());
    settings.push_back(std::move(setting).value());
  }
  Result<std::vector<CameraControl>> set = camera.applyControls(settings);
  if (!set && isControlRefusal(set.error())) log::fatal("--control " + set.error().text());
  if (!set) return set.error().wrap("--control %w");
  return "controls set: " + describeSet(set.value());
}

void logControlsSet(const std::string& line) {
  if (!line.empty()) log::line(line);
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

// With a raw --format: the encoders for what the driver granted, or an error that says why its
// frames cannot be served. None when the driver grants Motion-JPEG after all: that is served as
// it is, and the log says so.
Result<std::shared_ptr<EncoderPool>> encodersFor(const Options& options, const Camera& camera,
                                                 const boost::asio::any_io_executor& loop) {
  const v4l2_pix_format& granted = camera.grantedFormat();
  const std::string asked = fourccName(options.format);
  const std::string size = std::to_string(granted.width) + "x" + std::to_string(granted.height);
  if (granted.pixelformat == V4L2_PIX_FMT_MJPEG) {
    log::line("format: the driver grants MJPG " + size + ", not " + asked + ": its JPEGs are served as they are");
    return std::shared_ptr<EncoderPool>();
  }
  Result<RawLayout> layout = rawLayoutOf(granted);
  if (!layout) return layout.error().wrap("format " + asked + ": %w");
  EncoderSettings settings{layout.value(), options.quality, 1, std::chrono::milliseconds(options.slowEncodersMs)};
  settings.threads = options.encoders.value_or(
      defaultEncoderThreads(granted.width, granted.height, options.fps, std::thread::hardware_concurrency()));
  Result<std::shared_ptr<EncoderPool>> pool = EncoderPool::start(loop, settings);
  if (!pool) return pool.error().wrap("format " + asked + ": %w");
  const std::string instead = granted.pixelformat == options.format ? "" : ", not " + asked;
  log::line("format: the driver grants " + fourccName(granted.pixelformat) + " " + size + instead + " (" +
            std::to_string(layout->bytesPerLine) + " bytes per line), encoded to JPEG at quality " +
            std::to_string(options.quality) + " on " + std::to_string(settings.threads) + " encoder thread" +
            (settings.threads == 1 ? "" : "s"));
  return pool;
}

// The encoders are made once, for the first camera, and kept for every camera opened after it.
Status encodeRawFormat(const Options& options, Camera& camera, const boost::asio::any_io_executor& loop) {
  if (options.format == Options::kMotionJpeg) return Status::success();
  static std::optional<std::shared_ptr<EncoderPool>> encoders;
  if (!encoders || (*encoders && (*encoders)->settings().layout.fourcc != camera.grantedFormat().pixelformat)) {
    Result<std::shared_ptr<EncoderPool>> made = encodersFor(options, camera, loop);
    if (!made) return made.error();
    encoders = std::move(made).value();
  }
  if (*encoders) camera.encodeWith(*encoders);
  return Status::success();
}

// With --persistent: probes and opens the camera, and the first time reports it as the start-up
// does; the error says why it cannot be now, and nothing ends the process.
Result<std::unique_ptr<Camera>> bringUpCamera(const Options& options, bool& reported,
                                             const boost::asio::any_io_executor& loop) {
  // A node that is not there says so itself, rather than through the probe's failure.
  struct ::stat node {};
  if (::stat(options.devName.c_str(), &node) != 0)
    return Error::fromErrno(errno).wrap("stat " + options.devName + ": %w");
  Result<bool> capture = checkVideoCaptureDevice(options.devName);
  if (!capture.ok()) return capture.error();
  if (!capture.value()) return Error("target device is not a capture-able device");
  Result<std::unique_ptr<Camera>> camera = Camera::open(options.devName, cameraOptions(options));
  if (!camera.ok()) return camera.error().wrap("failed to open device: %w");
  Result<std::string> controls = setControls(*camera.value(), options);
  if (!controls.ok()) return controls.error();
  if (!reported) {
    Result<std::vector<FormatInfo>> catalogue = getV4L2FormatInfo(options.devName);
    if (!catalogue.ok()) return catalogue.error();
    printFormatReport(catalogue.value(), stdout);
    logDeviceReport(options, *camera.value());
    reported = true;
  }
  logControlsSet(controls.value());
  if (Status encoding = encodeRawFormat(options, *camera.value(), loop); !encoding) return encoding.error();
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

  // The open camera's controls as the device reports them now; none while it is away or when the
  // device cannot list them (/state still answers).
  std::vector<CameraControl> controls() const {
    const Camera* open = supervisor ? supervisor->camera() : camera.get();
    if (open == nullptr) return {};
    Result<std::vector<CameraControl>> listed = open->controls();
    return listed.ok() ? std::move(listed.value()) : std::vector<CameraControl>();
  }

  // What /state tells of the camera.
  status::CameraFacts facts(const Options& options) const {
    status::CameraFacts facts;
    facts.device = options.devName;
    facts.fpsAsked = options.fps;
    const Camera* open = supervisor ? supervisor->camera() : camera.get();
    if (supervisor) facts.state = supervisor->state();
    if (open == nullptr) return facts;
    facts.driver = open->driver();
    facts.card = open->card();
    facts.format = status::fourCC(open->grantedFormat().pixelformat);
    facts.width = open->grantedFormat().width;
    facts.height = open->grantedFormat().height;
    return facts;
  }
};

// What --status serves from: the supply and the options live as long as the process.
std::shared_ptr<const status::StatusSources> statusSources(const Options& options, const FrameSupply& supply,
                                                           std::chrono::steady_clock::time_point startedAt) {
  auto sources = std::make_shared<status::StatusSources>();
  sources->version = CAMSTREAM_VERSION;
  sources->startedAt = startedAt;
  sources->broadcast = options.broadcast;
  sources->camera = [&options, &supply] { return supply.facts(options); };
  sources->controls = [&supply] { return supply.controls(); };
  return sources;
}

void supplyFromTheCamera(FrameSupply& supply, const Options& options, boost::asio::io_context& loop) {
  probeDevice(options);
  supply.camera = openCamera(options);
  Result<std::string> controls = setControls(*supply.camera, options);
  if (!controls.ok()) log::fatal(controls.error().text());
  printCatalogue(options);
  logDeviceReport(options, *supply.camera);
  logControlsSet(controls.value());
  if (Status encoding = encodeRawFormat(options, *supply.camera, loop.get_executor()); !encoding)
    log::fatal(encoding.error().text());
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
      [&options, &loop, reported = false]() mutable { return bringUpCamera(options, reported, loop.get_executor()); }, *supply.viewersQueue,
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

// The routes: the stream, as the options lay it out, and with --broadcast the snapshot.
// With --status also /state and /metrics.
void addRoutes(HttpServer& server, const Options& options, FrameBroadcast* broadcast, BroadcastLoops* loops,
               const std::shared_ptr<const status::StatusSources>& statusSources) {
  StreamMode mode;
  mode.broadcast = broadcast;
  mode.layout.partLength = options.partLength;
  mode.loops = loops;
  server.handle(streamPath, streamHandler(mode));
  if (broadcast != nullptr) server.handle(snapshotPath, snapshotHandler(*broadcast));
  if (statusSources) addStatusRoutes(server, statusSources);
}

// With further loops, /state and /metrics ask each of them for its viewers and counts too.
std::shared_ptr<const status::StatusSources> askingEveryLoop(const std::shared_ptr<const status::StatusSources>& sources,
                                                             const LoopPool* pool) {
  if (!sources || pool == nullptr) return sources;
  std::vector<boost::asio::any_io_executor> loops;
  for (std::size_t index = 0; index < pool->size(); ++index) loops.push_back(pool->executor(index));
  auto asking = std::make_shared<status::StatusSources>(*sources);
  asking->furtherLoops = std::make_shared<status::LoopSnapshots>(std::move(loops));
  return asking;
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

// What the routes serve: the frames, and with --status what the service tells of itself.
struct Served {
  FrameBroadcast* broadcast = nullptr;
  std::shared_ptr<const status::StatusSources> status;
};

// Serves until the listener fails: the listener, every connection and the capture task run on
// this thread's loop.
[[noreturn]] void serve(boost::asio::io_context& loop, const Options& options, std::size_t maxConnections,
                        Guards guards, const Served& served, ServiceHealth& health) {
  HttpServer server(loop.get_executor());
  server.limitConnections(maxConnections);
  if (options.allowOrigin) server.allowOrigin(*options.allowOrigin, guards.gate != nullptr);
  if (guards.gate) server.guard(std::move(guards.gate));
  std::optional<CertificateReload> reload;
  if (guards.certificate) {
    server.serveTls(std::move(guards.certificate));
    reload.emplace(loop, server, *options.tls);
  }
  // With --loops N, N - 1 further loops, each on a thread of its own, share the broadcast's
  // viewers; this thread's loop keeps the listener, every connection's bounds and the capture.
  std::unique_ptr<LoopPool> pool;
  std::optional<BroadcastLoops> spread;
  if (served.broadcast != nullptr && options.loops > 1) {
    Result<std::unique_ptr<LoopPool>> started = LoopPool::start(options.loops - 1);
    if (!started) log::fatal(started.error().text());
    pool = std::move(started).value();
    spread.emplace(*served.broadcast, loop.get_executor(), *pool);
  }
  addRoutes(server, options, served.broadcast, spread ? &*spread : nullptr, askingEveryLoop(served.status, pool.get()));
  if (Result<std::uint16_t> listening = server.listen(options.port); !listening)
    log::fatal(listening.error().text());
  health.listening();
  startAccepting(loop, server);
  // Start-up is over: its code need not stay resident. A failure leaves it mapped, which costs
  // memory only.
  (void)releaseStartupCode();
  loop.run();
  log::fatal("server stopped");
}

}  // namespace
}  // namespace camstream

static int runService(int argc, char** argv) {
  using namespace camstream;
  const auto startedAt = std::chrono::steady_clock::now();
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
  Served served{options.broadcast ? &supply.broadcast : nullptr,
                options.status ? statusSources(options, supply, startedAt) : nullptr};
  serve(loop, options, maxConnections, Guards{std::move(gate), std::move(certificate)}, served, health);
}

int main(int argc, char** argv) {
  // An exception that a completion handler let through comes out of the event loop here: it ends
  // the process with a fatal line that says what it was, not with std::terminate's abort.
  try {
    return runService(argc, argv);
  } catch (const std::exception& failure) {
    camstream::log::fatal(std::string("unexpected exception: ") + failure.what());
  } catch (...) {
    camstream::log::fatal("unexpected exception");
  }
}
