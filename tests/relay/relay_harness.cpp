// nginx, the bridge and the HLS viewers of the relay tests; see relay_harness.hpp.
#include "relay_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fakecam_frame.hpp"
#include "service_process.hpp"
#include "stream_viewer.hpp"
#include "unit_file.hpp"

namespace camstream::relay {
namespace {

// `text` with every `from` replaced by `to`; `from` must be there, or the
// shipped file has changed under the test.
std::string moved(std::string text, const std::string& from, const std::string& to) {
  if (text.find(from) == std::string::npos) throw std::runtime_error(from + " is not in the shipped file");
  // The search resumes after the text just inserted, so a `to` that contains `from` is not
  // replaced again: with "a" becoming "aa", the next search starts at 2, not at 0.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // The flush pushes buffered text out before the check, so a full disk shows here and not
  // silently in the destructor. A file that could not be opened fails the same test, because the
  // stream keeps its error state.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// Sleeps up to `pause`, in short steps, while `stopping` is not set.
void pauseUnlessStopping(const std::atomic<bool>& stopping, std::chrono::milliseconds pause) {
  // The flag is looked at between steps of at most 20 ms, so a thread that joins this one waits
  // about one step and not the whole pause.
  for (auto until = Clock::now() + pause; !stopping && Clock::now() < until;)
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(20ms, pause));
}

}  // namespace

std::string shippedFile(const std::string& name) { return std::string(RELAY_DEPLOY_DIR) + "/" + name; }

std::uint64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The seconds are widened before the multiplication, so that the product is computed in 64 bits:
  // 2 s and 5 ns give 2'000'000'005. The clock does not follow changes of the wall clock, so
  // differences between two readings hold.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

// ---------------------------------------------------------------- nginx

Nginx::Nginx() {
  const std::string& prefix = prefix_.path();
  if (prefix.empty()) throw std::runtime_error("no scratch directory for nginx");
  // Both directories must be there before nginx starts: the fragments' run paths and the temp
  // paths written below lie under them.
  for (const char* inner : {"/run", "/temp"}) ::mkdir((prefix + inner).c_str(), 0755);
  writeFile(prefix + "/nginx-rtmp.conf", moved(testing::readWholeFile(shippedFile("nginx-rtmp.conf")),
                                               "/run/camstream-relay", prefix + "/run"));
  // The inner call redirects the run directory and the outer one fills in the web directory's
  // placeholder. Each throws if its text is absent, so a renamed path or placeholder stops the
  // test here.
  writeFile(prefix + "/nginx-http.conf", moved(moved(testing::readWholeFile(shippedFile("nginx-http.conf.in")),
                                                     "/run/camstream-relay", prefix + "/run"),
                                               "@CAMSTREAM_RELAY_WWW_DIR@", shippedFile("www")));
  // What Debian's nginx.conf gives the fragments: the RTMP module loaded, the
  // rtmp block at the top level, the server in http {} with the MIME types.
  // In the foreground, with every file it writes in the prefix; a master
  // that is root would hand the workers to "nobody", who may not write there.
  std::string conf = "daemon off;\nmaster_process on;\nworker_processes 1;\n";
  if (::geteuid() == 0) conf += "user root root;\n";
  conf += "pid " + prefix + "/nginx.pid;\n";
  conf += "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n";
  conf += "include " + prefix + "/nginx-rtmp.conf;\n";
  conf += "events { worker_connections 1024; }\n";
  conf += "http {\n  include /etc/nginx/mime.types;\n  access_log off;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string("  ") + temp + "_temp_path " + prefix + "/temp/" + temp + ";\n";
  conf += "  include " + prefix + "/nginx-http.conf;\n}\n";
  writeFile(prefix + "/nginx.conf", conf);
  // nginx starts only once all three configuration files are written. `-e` names the log from the
  // very start, so that errors in reading the configuration also land in the file that describe()
  // shows.
  process_.emplace(std::vector<std::string>{"/usr/sbin/nginx", "-p", prefix + "/", "-c",
                                            prefix + "/nginx.conf", "-e", prefix + "/error.log"});
}

Nginx::~Nginx() {
  // SIGQUIT: the master ends its workers and then itself; the process
  // object's SIGKILL is for one that does not.
  if (process_ && process_->running()) {
    ::kill(process_->pid(), SIGQUIT);
    process_->waitForExit(5s);
  }
}

// Both listeners have to accept a connection: the HTTP port alone would not show that a bridge can
// already publish over RTMP.
bool Nginx::waitUntilServing(std::chrono::milliseconds limit) {
  return process_->waitUntil(
      [] { return e2e::canConnect("127.0.0.1", kHttpPort) && e2e::canConnect("127.0.0.1", kRtmpPort); },
      limit);
}

std::vector<pid_t> Nginx::pids() const {
  std::vector<pid_t> pids{process_->pid()};
  const std::string master = std::to_string(process_->pid());
  // The kernel lists the direct children of the master's main thread here, separated by blanks.
  // The result is a snapshot with the master first; a worker started later is not in it.
  std::stringstream children(testing::readWholeFile("/proc/" + master + "/task/" + master + "/children"));
  for (pid_t child; children >> child;) pids.push_back(child);
  return pids;
}

std::string Nginx::describe() const {
  return process_->describe() + "\nerror.log:\n" + testing::readWholeFile(prefix_.path() + "/error.log");
}

// ---------------------------------------------------------------- the bridge and the system

std::vector<std::string> bridgeCommand() {
  // The command is taken from the unit so that the tests notice when the service starts to run
  // something else. Only a lone placeholder is accepted; an added argument makes this throw, since
  // the tests would otherwise run the script without it.
  const std::string unit = testing::readWholeFile(shippedFile("camstream-relay.service.in"));
  std::vector<std::string> command = testing::commandLine(testing::unitSetting(unit, "ExecStart"), {});
  if (command != std::vector<std::string>{"@CAMSTREAM_RELAY_BRIDGE@"})
    throw std::runtime_error("the unit's ExecStart= is not the bridge script alone");
  return {shippedFile("camstream-relay-bridge")};
}

testing::ProcessOptions bridgeOptions(const std::map<std::string, std::string>& changes) {
  const std::string defaults = testing::readWholeFile(shippedFile("camstream-relay.default"));
  testing::ProcessOptions options;
  for (const char* name : {"CAMSTREAM_RELAY_SOURCE", "CAMSTREAM_RELAY_FPS", "CAMSTREAM_RELAY_TARGET"}) {
    options.env[name] = testing::environmentValue(defaults, name);
    // An empty value counts as absent, so each of these three settings must have a value in the
    // shipped defaults, even one that `changes` is about to replace.
    if (options.env[name].empty()) throw std::runtime_error(std::string(name) + " is not in the settings file");
  }
  // Applied after the defaults, so a caller's value wins. It may also add a name that is not among
  // the three, as the bridge tests do with CAMSTREAM_RELAY_CREDENTIALS.
  for (const auto& [name, value] : changes) options.env[name] = value;
  options.withoutInherited.push_back("CAMSTREAM_RELAY_*");
  return options;
}

std::chrono::milliseconds bridgeRestartPause() {
  const std::string pause =
      testing::unitSetting(testing::readWholeFile(shippedFile("camstream-relay.service.in")), "RestartSec");
  if (pause.empty() || pause.back() != 's')
    throw std::runtime_error("RestartSec=" + pause + " is not in seconds");
  // stod stops at the unit, so "2.5s" becomes 2.5 and then 2500 ms; multiplying before the cast
  // keeps the fraction.
  return std::chrono::milliseconds(static_cast<long>(std::stod(pause) * 1000));
}

// The result is the user and system time used since the process began, so a load over an interval
// is the difference of two calls. Text that cannot be parsed gives 0.
double cpuSeconds(pid_t pid) {
  // Fields 14 and 15 of /proc/PID/stat (proc(5)), counted after the
  // command name, which may hold blanks but ends at the last ')'.
  std::string stat = testing::readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  // Skipping the ')' and the blank after it makes field[0] the third field of proc(5). Field 14 is
  // therefore field[11] and field 15 is field[12], which is why at least 13 words are needed. With
  // 100 ticks a second, 250 and 50 ticks give 3 s.
  std::stringstream fields(stat.substr(end + 2));
  std::vector<std::string> field;
  for (std::string word; fields >> word;) field.push_back(word);
  if (field.size() < 13) return 0;
  return static_cast<double>(std::stoull(field[11]) + std::stoull(field[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Counts connections whose local end has this port. A connection over loopback appears in the
// table once for each end, and matching the local port alone counts it once, at the server's end.
// The IPv6 table is read too, because a dual-stack listener's IPv4 connections appear there.
int establishedConnections(std::uint16_t port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::stringstream lines(testing::readWholeFile(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::stringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      std::size_t colon = local.rfind(':');
      // The kernel writes state and port in hexadecimal: 01 is an established connection, and port
      // 9090 appears as 2382. Listening and closing sockets have other states and are left out.
      if (colon != std::string::npos && state == "01" &&
          std::stoul(local.substr(colon + 1), nullptr, 16) == port)
        ++count;
    }
  }
  return count;
}

// ---------------------------------------------------------------- HTTP and HLS

HttpResponse httpGet(std::uint16_t port, const std::string& target, std::chrono::milliseconds limit) {
  HttpResponse response;
  e2e::StreamViewer connection(port);
  // The request asks the server to close the connection because the body is read up to the close,
  // without looking at a Content-Length. `limit` is given to the head and to the body separately,
  // so a call can take longer than one `limit`.
  if (!connection.connected() || !connection.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                  std::to_string(port) + "\r\nConnection: close\r\n\r\n"))
    return response;
  auto head = connection.readHead(limit);
  if (!head) return response;
  std::stringstream status(head->statusLine);
  std::string version;
  status >> version >> response.status;
  response.headers = head->headers;
  response.body = connection.readUntilClose(limit);
  return response;
}

std::optional<Playlist> parsePlaylist(const std::string& text) {
  std::stringstream lines(text);
  std::string line;
  // Only the beginning of the first line is compared, so a carriage return at its end does no
  // harm. Anything else, such as an error page or an empty body, gives nullopt.
  if (!std::getline(lines, line) || line.rfind("#EXTM3U", 0) != 0) return std::nullopt;
  Playlist playlist;
  const std::string sequenceTag = "#EXT-X-MEDIA-SEQUENCE:";
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(sequenceTag, 0) == 0)
      playlist.mediaSequence = std::stoull(line.substr(sequenceTag.size()));
    // A line that is neither empty nor a tag or comment is a segment's URI. Their order matters:
    // segment i has the number mediaSequence + i, so with a sequence of 12 the second URI is
    // number 13.
    if (!line.empty() && line[0] != '#') playlist.segments.push_back(line);
  }
  return playlist;
}

// The thread may run before the constructor returns, so every member that run() uses has to be
// declared before thread_ in the class.
SegmentFetcher::SegmentFetcher() : thread_([this] { run(); }) {}

SegmentFetcher::~SegmentFetcher() { stop(); }

// The flag must be set before the join, or run() would never end. A second call finds nothing to
// join, so the destructor may follow an explicit stop(). A request in progress is finished or
// timed out first.
void SegmentFetcher::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

SegmentFetcher::Log SegmentFetcher::log() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so that a caller can go through it while run() still appends.
  return log_;
}

void SegmentFetcher::note(const std::string& problem) {
  std::lock_guard lock(mutex_);
  log_.problems.push_back(problem);
}

void SegmentFetcher::run() {
  // Empty until the first good playlist, which sets it to that playlist's last segment: a sequence
  // of 10 with three segments starts at 12. It survives failed playlists, so segments lost
  // meanwhile are still noticed.
  std::optional<std::uint64_t> next;  // the number of the segment to fetch next
  while (!stopping_) {
    HttpResponse answer = httpGet(kHttpPort, kPlaylistPath);
    auto playlist = parsePlaylist(answer.body);
    // A fetcher started before the playlist exists logs a problem here for each try, so a test
    // that expects none must first wait until the playlist is served.
    if (answer.status != 200 || answer.headers["content-type"] != "application/vnd.apple.mpegurl" ||
        answer.headers["cache-control"] != "no-cache" || !playlist || playlist->segments.empty()) {
      note("playlist: status " + std::to_string(answer.status) + ", type " + answer.headers["content-type"] +
           ", cache-control " + answer.headers["cache-control"] + ":\n" + answer.body);
      pauseUnlessStopping(stopping_, 200ms);
      continue;
    }
    // A player starts at the live edge.
    if (!next) next = playlist->mediaSequence + playlist->segments.size() - 1;
    for (std::size_t i = 0; i < playlist->segments.size() && !stopping_; ++i) {
      std::uint64_t number = playlist->mediaSequence + i;
      // Successive playlists overlap, and this skips what was already handled. If 13 is due and
      // the playlist begins at 15, the note says that 13 to 14 were missed, and fetching goes on
      // with 15.
      if (number < *next) continue;
      if (number != *next)
        note("segments " + std::to_string(*next) + " to " + std::to_string(number - 1) + " were missed");
      HttpResponse segment = httpGet(kHttpPort, "/hls/" + playlist->segments[i]);
      const std::string& body = segment.body;
      // MPEG-TS: 188-byte packets, each beginning with the sync byte 0x47.
      bool transportStream = !body.empty() && body.size() % 188 == 0;
      // The flag is also the loop's condition, so the check ends at the first packet with a wrong
      // first byte.
      for (std::size_t at = 0; transportStream && at < body.size(); at += 188)
        transportStream = body[at] == 0x47;
      if (segment.status != 200 || segment.headers["content-type"] != "video/mp2t" || !transportStream) {
        note(playlist->segments[i] + ": status " + std::to_string(segment.status) + ", type " +
             segment.headers["content-type"] + ", " + std::to_string(body.size()) + " bytes");
      } else {
        // The lock covers only the append, never a request, so log() does not wait for the
        // network. The time is taken when the whole segment has arrived.
        std::lock_guard lock(mutex_);
        log_.segments.push_back({number, Clock::now()});
      }
      // Advances after a bad segment too, so that it is noted once and not fetched again.
      next = number + 1;
    }
    // Players read the playlist again at most every target duration (1 s
    // here); more often only makes the test see new segments sooner.
    pauseUnlessStopping(stopping_, 250ms);
  }
}

std::vector<std::map<std::string, std::string>> streamsOf(const std::string& file) {
  testing::Finished probe = testing::runToEnd(
      {"ffprobe", "-v", "error", "-count_packets", "-show_entries",
       "stream=codec_type,codec_name,r_frame_rate,avg_frame_rate,nb_read_packets", "-of", "default", file},
      30s);
  std::vector<std::map<std::string, std::string>> streams;
  bool inProgram = false;  // an MPEG-TS program lists its streams once more
  std::stringstream lines(probe.output);
  for (std::string line; std::getline(lines, line);) {
    if (line == "[PROGRAM]" || line == "[/PROGRAM]") inProgram = line == "[PROGRAM]";
    if (inProgram) continue;
    // Each section opens a new map that the key=value lines after it fill, such as
    // "codec_name=h264". Lines before the first section, and those without '=', are dropped.
    if (line == "[STREAM]") streams.emplace_back();
    std::size_t equals = line.find('=');
    if (!streams.empty() && equals != std::string::npos) streams.back()[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return streams;
}

std::size_t audioPackets(const std::string& file) {
  testing::Finished probe = testing::runToEnd(
      {"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "packet=stream_index", "-of", "csv", file},
      30s);
  // ffprobe prints one line for each packet, so the newlines are the count; empty output gives 0.
  return static_cast<std::size_t>(std::count(probe.output.begin(), probe.output.end(), '\n'));
}

std::optional<double> statedFrameRate(const std::string& file) {
  // The trace_headers filter prints the fields of the stream's headers without decoding a picture.
  // It writes them to ffmpeg's log on stderr, hence the search in `errors`.
  testing::Finished trace = testing::runToEnd({"ffmpeg", "-hide_banner", "-nostdin", "-i", file, "-map", "0:v",
                                               "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"},
                                              30s);
  // Lines such as "[trace_headers @ 0x...] 152  time_scale  0000...111100 = 60".
  auto field = [&](const std::string& name) -> std::optional<double> {
    // The blanks on both sides keep a longer name that contains this one from matching. The first
    // occurrence is used, and stod reads the number after " = " up to the end of its digits.
    std::size_t at = trace.errors.find(" " + name + " ");
    std::size_t equals = at == std::string::npos ? at : trace.errors.find(" = ", at);
    if (equals == std::string::npos) return std::nullopt;
    return std::stod(trace.errors.substr(equals + 3));
  };
  auto ticks = field("num_units_in_tick"), scale = field("time_scale");
  // A stream may leave its timing out, and then it states no rate; a tick of 0 would divide by
  // zero.
  if (!ticks || !scale || *ticks == 0) return std::nullopt;
  // A time_scale of 60 with 1 unit in a tick gives 60 / 2 = 30 frames a second.
  return *scale / (2 * *ticks);  // a frame is two ticks, one a field
}

// ---------------------------------------------------------------- decoding viewer

Decoder::Decoder(const std::string& url, int width) : width_(width) {
  const std::string fifo = directory_.path() + "/frames";
  if (directory_.path().empty() || ::mkfifo(fifo.c_str(), 0600) != 0)
    throw std::runtime_error("cannot make the FIFO " + fifo);
  // Opened before ffmpeg runs: without a writer yet, reads find nothing and
  // poll waits, and ffmpeg's open for writing finds a reader at once.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the FIFO " + fifo);
  // The thread takes over the descriptor and closes it when read() ends; nothing else may close
  // it.
  reader_ = std::thread([this, fd] { read(fd); });
  const int band = fakecam::strip::kBandUnits * fakecam::strip::unit(width);
  // The crop leaves only the band with the frame number, so each picture is exactly the width ×
  // band × 3 bytes that read() cuts the stream into; the filter, the pixel format and read() must
  // change together. Passthrough keeps ffmpeg from repeating or dropping frames to even out the
  // rate, which would falsify the numbers seen. A start index of -1 begins at the newest segment,
  // and -y is needed because the FIFO already exists.
  process_.emplace(std::vector<std::string>{"ffmpeg",
                                            "-hide_banner",
                                            "-nostdin",
                                            "-nostats",
                                            "-loglevel",
                                            "error",
                                            "-live_start_index",
                                            "-1",
                                            "-analyzeduration",
                                            "1000000",
                                            "-i",
                                            url,
                                            "-an",
                                            "-vf",
                                            "crop=iw:" + std::to_string(band) + ":0:0",
                                            "-pix_fmt",
                                            "rgb24",
                                            "-fps_mode",
                                            "passthrough",
                                            "-f",
                                            "rawvideo",
                                            "-y",
                                            fifo});
}

Decoder::~Decoder() { stop(); }

void Decoder::stop() {
  // Killing ffmpeg closes the FIFO's writing end, which ends the reader at once; the flag ends it
  // when ffmpeg never opened the FIFO. Frames already read stay available.
  if (process_) process_->kill();
  stopping_ = true;
  if (reader_.joinable()) reader_.join();
}

std::vector<Decoder::Frame> Decoder::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::string Decoder::describe() const { return process_ ? process_->describe() : "not started"; }

void Decoder::read(int fd) {
  const int band = fakecam::strip::kBandUnits * fakecam::strip::unit(width_);
  const std::size_t frameBytes = static_cast<std::size_t>(width_) * static_cast<std::size_t>(band) * 3;
  std::string pending;
  char chunk[65536];
  while (!stopping_) {
    pollfd readable{fd, POLLIN, 0};
    // The 50 ms timeout lets the loop look at stopping_ even when no data comes. A timeout and an
    // interrupted poll are both simply tried again.
    if (::poll(&readable, 1, 50) <= 0) continue;
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) break;  // ffmpeg has ended
    if (got < 0) continue;
    pending.append(chunk, static_cast<std::size_t>(got));
    // Reads do not end at picture boundaries, so the rest stays in `pending`. With pictures of
    // 76,800 bytes, a first read of 65,536 completes none; a second one makes 131,072, which gives
    // one picture and leaves 54,272 bytes.
    while (pending.size() >= frameBytes) {
      // The time is that of cutting the picture out of the buffer, so pictures that arrive in one
      // read get nearly the same time. The strip must be read before the erase below, as it is
      // read in place.
      Frame frame{fakecam::strip::readStrip(reinterpret_cast<const std::uint8_t*>(pending.data()), width_,
                                            band, static_cast<std::size_t>(width_) * 3),
                  monotonicNs()};
      pending.erase(0, frameBytes);
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
    }
  }
  ::close(fd);
}

}  // namespace camstream::relay
