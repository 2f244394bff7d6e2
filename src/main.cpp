// camstream: serves a V4L2 Motion-JPEG camera as a live multipart HTTP stream.
//
// The start-up sequence, run once in a fixed order: probe the device, open
// and configure it, print its format catalogue, log what was opened, start
// capture, publish the frame queue and serve "/stream" for the rest of the
// process's life. Every setting is compiled in; every failure ends the process.
#include <linux/videodev2.h>

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <cstdio>
#include <memory>
#include <string>

#include "camera.hpp"
#include "cancellation.hpp"
#include "http_server.hpp"
#include "log.hpp"
#include "open_files.hpp"
#include "panic.hpp"
#include "pixel_format.hpp"
#include "stream.hpp"
#include "video_device.hpp"

namespace camstream {
namespace {

// The compiled-in settings.
constexpr const char* devName = "/dev/video0";
constexpr std::int64_t width = 1920;
constexpr std::int64_t height = 1080;
constexpr std::uint32_t fps = 30;
constexpr const char* pixelFormatName = "mjpeg";
constexpr std::uint32_t bufferCount = 8;
constexpr const char* port = ":9090";
constexpr const char* streamPath = "/stream";

void probeDevice() {
  Result<bool> capture = checkVideoCaptureDevice(devName);
  if (!capture.ok()) panic(capture.error().text());
  if (!capture.value()) panic("target device is not a capture-able device");
}

std::unique_ptr<Camera> openCamera() {
  v4l2_pix_format format{};
  format.width = static_cast<std::uint32_t>(width);
  format.height = static_cast<std::uint32_t>(height);
  format.pixelformat = getFormatType(pixelFormatName);
  Result<std::unique_ptr<Camera>> camera =
      Camera::open(devName, {withIOMethod(IOMethod::MemoryMapped), withPixFormat(format), withFPS(fps),
                             withBufferCount(bufferCount)});
  if (!camera.ok()) log::fatal("failed to open device: " + camera.error().text());
  return std::move(camera).value();
}

void printCatalogue() {
  Result<std::vector<FormatInfo>> catalogue = getV4L2FormatInfo(devName);
  if (!catalogue.ok()) log::fatal(catalogue.error().text());
  printFormatReport(catalogue.value(), stdout);
}

void logDeviceReport(const Camera& camera) {
  log::line(std::string("device [") + devName + "] opened\n");
  log::line("device info: " + camera.capabilityReport());
  Result<v4l2_pix_format> format = camera.currentFormat();
  if (!format.ok()) log::fatal("unable to get format: " + format.error().text());
  log::line("Current format: " + renderPixFormat(format.value()));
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

// The listener, every connection and the capture task all run on this one thread's loop.
[[noreturn]] void serve(boost::asio::io_context& loop) {
  HttpServer server(loop.get_executor());
  server.handle(streamPath, serveVideoStream);
  if (Result<std::uint16_t> listening = server.listen(port); !listening) log::fatal(listening.error().text());
  boost::asio::co_spawn(loop, server.serve(), [](const std::exception_ptr& thrown, const Status& served) {
    if (thrown) log::fatal("server stopped by an exception");
    log::fatal(served.ok() ? "server stopped" : served.error().text());
  });
  loop.run();
  log::fatal("server stopped");
}

}  // namespace
}  // namespace camstream

int main() {
  using namespace camstream;
  // Before anything opens a descriptor: every viewer holds one for as long as it watches.
  if (Status raised = raiseOpenFilesLimit(); !raised)
    log::line("open-files limit stays: " + raised.error().text());
  probeDevice();
  std::unique_ptr<Camera> camera = openCamera();
  printCatalogue();
  logDeviceReport(*camera);
  // One thread runs everything from here on, so the loop need not prepare for others.
  boost::asio::io_context loop(1);
  startCapture(*camera, loop);
  frames = &camera->frames();
  log::line("device capture started (buffer size set " + std::to_string(camera->bufferCount()) + ")");
  log::line(std::string("starting server on port ") + port);
  serve(loop);
}
