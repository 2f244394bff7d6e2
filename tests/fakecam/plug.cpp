// The camera's node coming and going. Outside FAKECAM_NODE_DIR the entries exist in this process's
// mind only, and a lookup makes a node appear once its time has come. Inside it they are real
// files (the node an empty regular file, the link a symbolic link to it), made and removed as udev
// would, so that inotify sees them and every process that uses the directory sees the same camera:
// the first process to look there writes down when the camera first appears (.fakecam-camera),
// and one thread per process makes the nodes it has to make appear on time.
#include "plug.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <set>
#include <vector>

#include "device.hpp"
#include "libc.hpp"

namespace fakecam {
namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: one clock for every process

// In the node directory: when the camera first appears (CLOCK_MONOTONIC nanoseconds, 0 for at
// once), written by the first process that looks; and the mark of the process that then made it.
constexpr std::string_view kFirstLook = ".fakecam-camera";
constexpr std::string_view kAppeared = ".fakecam-appeared";

struct Job {
  Clock::time_point at;
  std::string node;
  bool first = false;  // the first appearance: made by one process only
};

struct Camera {
  NodeNames names;
  bool begun = false;
  std::set<std::string> present;  // the entries outside the node directory that exist now
  std::string current;            // the node made last
  std::vector<Job> jobs;          // nodes to make, when their time comes
  uint32_t unplugs = 0;           // unplug=SECONDS events made
};

struct Timer {
  std::condition_variable changed;
  pid_t pid = 0;  // the process whose thread it is; 0 for none
};

// Never destroyed: lookups may come during exit.
Camera& camera() {
  static auto* instance = new Camera;
  return *instance;
}

Timer& timer() {
  static auto* instance = new Timer;
  return *instance;
}

bool inNodeDir(const NodeNames& names, const std::string& path) {
  if (names.nodeDir.empty() || path.empty()) return false;
  const std::string dir = absolutePath(AT_FDCWD, names.nodeDir);
  const std::string full = absolutePath(AT_FDCWD, path);
  if (dir == "/") return full.size() > 1;
  return full.size() > dir.size() && full.compare(0, dir.size(), dir) == 0 && full[dir.size()] == '/';
}

bool samePath(const std::string& a, const std::string& b) {
  return absolutePath(AT_FDCWD, a) == absolutePath(AT_FDCWD, b);
}

std::string inDirectory(const NodeNames& names, std::string_view name) {
  return absolutePath(AT_FDCWD, names.nodeDir) + "/" + std::string(name);
}

// The directories from the node directory down to `path`'s, made where missing.
void makeParents(const NodeNames& names, const std::string& path) {
  const std::string dir = absolutePath(AT_FDCWD, names.nodeDir);
  const std::string full = absolutePath(AT_FDCWD, path);
  ::mkdir(dir.c_str(), 0755);
  for (size_t slash = full.find('/', dir.size() + 1); slash != std::string::npos;
       slash = full.find('/', slash + 1)) {
    ::mkdir(full.substr(0, slash).c_str(), 0755);
  }
}

// Creates `path` unless it exists: true for the one process that did.
bool claim(const std::string& path) {
  const int fd = libc::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  libc::close(fd);
  return true;
}

void cannotWrite(const NodeNames& names, const std::string& path) {
  warnOnce("fakecam: FAKECAM_NODE_DIR=" + names.nodeDir + ": cannot create " + path + ": " +
           std::strerror(errno) + "\n");
}

// The first look's record: true, with `at` written, for the first process to look; false, with
// `at` read, for every other.
bool firstLook(const NodeNames& names, uint64_t& at) {
  makeParents(names, inDirectory(names, kFirstLook));
  const std::string record = inDirectory(names, kFirstLook);
  // Once the record is there, a later process only reads it: a draft of its own would be one
  // more entry in the directory that a watcher of it (the service, with inotify) sees change.
  struct stat existing {};
  const bool recorded = libc::lstat(record.c_str(), &existing) == 0;
  // Written aside and linked into place, so that nobody reads it half written.
  const std::string draft = record + "." + std::to_string(getpid());
  const std::string text = std::to_string(at);
  const int fd = recorded ? -1 : libc::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 && !recorded) cannotWrite(names, draft);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t written = libc::write(fd, text.data(), text.size());
    libc::close(fd);
    const bool first = ::link(draft.c_str(), record.c_str()) == 0;
    ::unlink(draft.c_str());
    if (first) return true;
  }
  char buffer[32];
  const int in = libc::open(record.c_str(), O_RDONLY | O_CLOEXEC, 0);
  ssize_t n = in >= 0 ? libc::read(in, buffer, sizeof buffer) : -1;
  if (in >= 0) libc::close(in);
  at = 0;
  if (n > 0) std::from_chars(buffer, buffer + n, at);
  return false;
}

bool exists(const Camera& camera, const std::string& node) {
  if (node.empty()) return false;
  if (!inNodeDir(camera.names, node)) return camera.present.count(node) != 0;
  struct stat st {};
  return libc::lstat(node.c_str(), &st) == 0;
}

// The link, made as udev makes it: aside, then renamed into place.
void makeLink(const Camera& camera, const std::string& node) {
  const std::string& link = camera.names.byId;
  if (!inNodeDir(camera.names, link)) return;  // emulated: it leads to whichever node exists
  makeParents(camera.names, link);
  const std::string draft = link + ".fakecam-tmp";
  ::unlink(draft.c_str());
  if (::symlink(absolutePath(AT_FDCWD, node).c_str(), draft.c_str()) == 0)
    ::rename(draft.c_str(), link.c_str());
}

void makeNode(Camera& camera, const std::string& node) {
  if (inNodeDir(camera.names, node)) {
    makeParents(camera.names, node);
    const int fd = libc::open(node.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) cannotWrite(camera.names, node);
    if (fd >= 0) libc::close(fd);
  } else {
    camera.present.insert(node);
  }
  camera.current = node;
  if (!camera.names.byId.empty()) makeLink(camera, node);
}

// The link goes first, as udev removes it before the kernel removes the node.
void removeNode(Camera& camera, const std::string& node) {
  if (!camera.names.byId.empty() && inNodeDir(camera.names, camera.names.byId)) {
    ::unlink(camera.names.byId.c_str());
  }
  if (inNodeDir(camera.names, node)) {
    ::unlink(node.c_str());
  } else {
    camera.present.erase(node);
  }
}

std::string linkTarget(const Camera& camera) {
  for (const std::string* node : {&camera.current, &camera.names.device, &camera.names.replugAs}) {
    if (exists(camera, *node)) return *node;
  }
  return "";
}

void applyDue(Camera& camera) {
  const auto now = Clock::now();
  for (size_t i = 0; i < camera.jobs.size();) {
    if (camera.jobs[i].at > now) {
      ++i;
      continue;
    }
    const Job job = camera.jobs[i];
    camera.jobs.erase(camera.jobs.begin() + static_cast<std::ptrdiff_t>(i));
    if (job.first && inNodeDir(camera.names, job.node) && !claim(inDirectory(camera.names, kAppeared)))
      continue;
    makeNode(camera, job.node);
  }
}

void* timerThread(void*) {
  pthread_setname_np(pthread_self(), "fakecam-plug");
  std::unique_lock lock(stateMutex());
  for (;;) {
    try {
      Camera& current = camera();
      applyDue(current);
      if (current.jobs.empty()) {
        timer().changed.wait(lock);
      } else {
        auto next = std::min_element(current.jobs.begin(), current.jobs.end(),
                                     [](const Job& a, const Job& b) { return a.at < b.at; });
        timer().changed.wait_until(lock, next->at);
      }
    } catch (const std::exception&) {
      // Out of memory for a path: the lookups still make the node appear, late.
      timer().changed.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  return nullptr;
}

// Real files appear on time, whether anybody looks or not (inotify watchers do not); the entries
// of this process's mind need no thread, the lookups make them.
void wake(const Camera& camera) {
  if (camera.names.nodeDir.empty() || camera.jobs.empty()) return;
  Timer& clock = timer();
  if (clock.pid != getpid()) {
    installForkHandlers();
    // The host program's signals are not for this thread.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    const int error = pthread_create(&thread, &attributes, timerThread, nullptr);
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error == 0) clock.pid = getpid();
  }
  clock.changed.notify_all();
}

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

Clock::time_point timePoint(uint64_t nanoseconds) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

// The camera as first plugged in: at once, or at FAKECAM_APPEAR_AFTER's time. In the node
// directory the first process to look there says which, for all.
void begin(Camera& camera, const NodeNames& names) {
  camera = Camera{};
  camera.names = names;
  camera.begun = true;
  std::optional<uint64_t> appear = appearTime(names);
  if (inNodeDir(names, names.device)) {
    uint64_t at = appear.value_or(0);
    const bool first = firstLook(names, at);
    appear = at != 0 ? std::optional(at) : std::nullopt;
    if (!appear && !first) return;  // the first made it
  }
  if (appear) {
    camera.jobs.push_back({timePoint(*appear), names.device, true});
  } else {
    makeNode(camera, names.device);
  }
}

Camera& cameraFor(const NodeNames& names) {
  Camera& current = camera();
  if (!current.begun || current.names.key != names.key) {
    begin(current, names);
    wake(current);
  }
  return current;
}

}  // namespace

Lookup lookUp(const NodeNames& names, int dirfd, const char* path) {
  Lookup found;
  const bool link = !names.byId.empty() && isDevicePath(dirfd, path, names.byId);
  std::string node;
  if (!link) {
    if (isDevicePath(dirfd, path, names.device)) {
      node = names.device;
    } else if (!names.replugAs.empty() && isDevicePath(dirfd, path, names.replugAs)) {
      node = names.replugAs;
    } else {
      return found;
    }
  }
  std::lock_guard lock(stateMutex());
  Camera& current = cameraFor(names);
  applyDue(current);
  if (link) {
    found.kind = Lookup::Kind::Link;
    found.node = linkTarget(current);
    found.real = inNodeDir(names, names.byId) && (found.node.empty() || inNodeDir(names, found.node));
  } else {
    found.kind = Lookup::Kind::Node;
    found.real = inNodeDir(names, node);
    if (exists(current, node)) found.node = node;
  }
  return found;
}

bool plugOut(const NodeNames& names, const std::string& node, const FrameEvent& event) {
  Camera& current = cameraFor(names);
  if (current.unplugs >= event.times) return false;
  ++current.unplugs;
  removeNode(current, node);
  std::string next = node;
  if (!names.replugAs.empty()) {
    if (samePath(node, names.device)) {
      next = names.replugAs;
    } else if (samePath(node, names.replugAs)) {
      next = names.device;
    }
  }
  current.jobs.push_back({Clock::now() + seconds(event.seconds), next, false});
  wake(current);
  return true;
}

void plugChildAfterFork() {
  new (&timer().changed) std::condition_variable;
  timer().pid = 0;
}

}  // namespace fakecam
