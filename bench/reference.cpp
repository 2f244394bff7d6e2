// The least any MJPEG streamer must do per frame, as a yardstick for camstream under the same
// emulated camera and viewers: wait for the camera's descriptor, dequeue a buffer, copy its used
// bytes into a fresh allocation, requeue it, and send one 94-byte part header plus the frame to a
// viewer's TCP socket. One thread, no queue, no parser: viewers are served round robin, so several
// viewers share the frame rate as they do with camstream. With --handoff a second thread sends,
// fed through a bounded queue: what a capture task apart from the connections costs by itself.
// With --threads every viewer has a sending thread of its own and each frame goes to the one that
// has waited longest: what that shape costs as the viewers grow in number.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace {

// A fixed 60-digit boundary: drawing a random one is a once-per-request cost.
constexpr char kBoundary[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";
constexpr unsigned kBufferCount = 8;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "reference: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int xioctl(int fd, unsigned long request, void* argument) {
  int result;
  do result = ::ioctl(fd, request, argument);
  while (result < 0 && errno == EINTR);
  return result;
}

struct Mapping {
  const std::uint8_t* data;
  std::size_t length;
};

int openCamera(std::vector<Mapping>& mappings) {
  int fd = ::open("/dev/video0", O_RDWR | O_NONBLOCK);
  if (fd < 0) die("open /dev/video0");
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = 1920;
  format.fmt.pix.height = 1080;
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
  if (xioctl(fd, VIDIOC_S_FMT, &format) < 0) die("VIDIOC_S_FMT");
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parm.parm.capture.timeperframe = {1, 30};
  if (xioctl(fd, VIDIOC_S_PARM, &parm) < 0) die("VIDIOC_S_PARM");
  v4l2_requestbuffers request{};
  request.count = kBufferCount;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (xioctl(fd, VIDIOC_REQBUFS, &request) < 0) die("VIDIOC_REQBUFS");
  for (unsigned index = 0; index < request.count; ++index) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    if (xioctl(fd, VIDIOC_QUERYBUF, &buffer) < 0) die("VIDIOC_QUERYBUF");
    void* data = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buffer.m.offset);
    if (data == MAP_FAILED) die("mmap");
    mappings.push_back({static_cast<const std::uint8_t*>(data), buffer.length});
    if (xioctl(fd, VIDIOC_QBUF, &buffer) < 0) die("VIDIOC_QBUF");
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(fd, VIDIOC_STREAMON, &type) < 0) die("VIDIOC_STREAMON");
  return fd;
}

int listenOn9090() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) die("socket");
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9090);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) die("bind");
  if (::listen(fd, SOMAXCONN) < 0) die("listen");
  return fd;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads the request head (its content does not matter) and answers with the response head.
bool admitViewer(int fd) {
  std::string head;
  char chunk[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || head.size() > 65536) return false;
    head.append(chunk, static_cast<std::size_t>(got));
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const std::string response =
      std::string("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=") + kBoundary +
      "\r\nConnection: close\r\n\r\n";
  return sendAll(fd, response.data(), response.size());
}

// The whole of the header block and the frame, in as few sendmsg calls as the kernel allows.
bool sendPart(int fd, const std::string& header, const std::uint8_t* frame, std::size_t size) {
  iovec pieces[2] = {{const_cast<char*>(header.data()), header.size()},
                     {const_cast<std::uint8_t*>(frame), size}};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = 2;
  std::size_t left = header.size() + size;
  while (left > 0) {
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    left -= static_cast<std::size_t>(sent);
    for (std::size_t done = static_cast<std::size_t>(sent); done > 0;) {  // skip what left
      std::size_t step = std::min(done, message.msg_iov->iov_len);
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + step;
      message.msg_iov->iov_len -= step;
      done -= step;
      if (message.msg_iov->iov_len == 0) {
        ++message.msg_iov;
        --message.msg_iovlen;
      }
    }
  }
  return true;
}

// Viewers in round-robin order; shared with the sender thread in hand-off mode.
class Viewers {
 public:
  void add(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    ++count_;
  }
  // Counts the viewer being sent to as well.
  bool empty() const {
    std::lock_guard lock(mutex_);
    return count_ == 0;
  }
  // Sends one part to the next viewer; one that fails is dropped, and with it the part.
  void send(const std::string& header, const std::uint8_t* frame, std::size_t size) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      if (fds_.empty()) return;
      fd = fds_.front();
      fds_.pop_front();
    }
    const bool sent = sendPart(fd, header, frame, size);
    std::lock_guard lock(mutex_);
    if (sent) {
      fds_.push_back(fd);
    } else {
      ::close(fd);
      --count_;
    }
  }

 private:
  mutable std::mutex mutex_;
  std::deque<int> fds_;
  std::size_t count_ = 0;
};

struct Part {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
};

// --handoff: the frames go from the capturing thread to a sending thread through a bounded queue,
// as in any streamer with a capture task apart from its connections, with no other work added.
class Mailbox {
 public:
  void put(Part part) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [&] { return parts_.size() < kBufferCount; });
    parts_.push_back(std::move(part));
    lock.unlock();
    notEmpty_.notify_one();
  }
  Part take() {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [&] { return !parts_.empty(); });
    Part part = std::move(parts_.front());
    parts_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return part;
  }

 private:
  std::mutex mutex_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<Part> parts_;
};

// --threads: viewers' threads line up for frames; the capture hands each frame to the front of the
// line, waiting while nobody is in it.
class Line {
 public:
  struct Seat {
    std::binary_semaphore ready{0};
    Part part;
  };
  void put(Part part) {
    std::unique_lock lock(mutex_);
    someoneWaits_.wait(lock, [&] { return !waiting_.empty(); });
    Seat* seat = waiting_.front();
    waiting_.pop_front();
    seat->part = std::move(part);
    lock.unlock();
    seat->ready.release();
  }
  Part take(Seat& seat) {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(&seat);
    }
    someoneWaits_.notify_one();
    seat.ready.acquire();
    return std::move(seat.part);
  }
  // Viewers with a thread, waiting or sending.
  void join() { ++viewers_; }
  void leave() { --viewers_; }
  bool empty() const { return viewers_ == 0; }

 private:
  std::mutex mutex_;
  std::condition_variable someoneWaits_;
  std::deque<Seat*> waiting_;
  std::atomic<std::size_t> viewers_{0};
};

// A viewer's own thread in --threads mode: sends whatever frame it is handed until a send fails.
void serveOnOwnThread(Line& line, int fd, const std::string& header) {
  line.join();
  std::thread([&line, &header, fd] {
    ::pthread_setname_np(::pthread_self(), "viewer");
    Line::Seat seat;
    for (;;) {
      Part part = line.take(seat);
      if (!sendPart(fd, header, part.bytes.get(), part.size)) break;
    }
    ::close(fd);
    line.leave();
  }).detach();
}

// The next filled buffer's used bytes in a fresh allocation, the buffer already requeued; an
// empty part for a buffer without an image or when none was ready.
Part captureOne(int camera, const std::vector<Mapping>& mappings) {
  v4l2_buffer buffer{};
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  if (xioctl(camera, VIDIOC_DQBUF, &buffer) < 0) {
    if (errno == EAGAIN) return {};
    die("VIDIOC_DQBUF");
  }
  const bool known = buffer.index < mappings.size();
  const std::size_t used = known ? std::min<std::size_t>(buffer.bytesused, mappings[buffer.index].length) : 0;
  Part part;
  if ((buffer.flags & V4L2_BUF_FLAG_ERROR) == 0 && used > 0) {
    part.bytes.reset(new std::uint8_t[used]);  // default-initialised: no zero fill before the copy
    std::memcpy(part.bytes.get(), mappings[buffer.index].data, used);
    part.size = used;
  }
  if (xioctl(camera, VIDIOC_QBUF, &buffer) < 0) die("VIDIOC_QBUF");
  return part;
}

}  // namespace

int main(int argc, char** argv) {
  const bool handOff = argc > 1 && std::strcmp(argv[1], "--handoff") == 0;
  const bool ownThreads = argc > 1 && std::strcmp(argv[1], "--threads") == 0;
  std::vector<Mapping> mappings;
  const int camera = openCamera(mappings);
  const int listener = listenOn9090();
  const std::string header = std::string("\r\n--") + kBoundary + "\r\nContent-Type: image/jpeg\r\n\r\n";
  Viewers viewers;
  Mailbox mailbox;
  Line line;
  if (handOff) {
    std::thread([&] {
      ::pthread_setname_np(::pthread_self(), "sender");
      for (;;) {
        Part part = mailbox.take();
        viewers.send(header, part.bytes.get(), part.size);
      }
    }).detach();
  }
  for (;;) {
    // With nobody to send to, the camera is left alone, as camstream's full queue leaves it.
    const bool watching = ownThreads ? !line.empty() : !viewers.empty();
    pollfd watched[2] = {{listener, POLLIN, 0}, {camera, POLLIN, 0}};
    if (::poll(watched, watching ? 2 : 1, -1) < 0 && errno != EINTR) die("poll");
    if (watched[0].revents & POLLIN) {
      // Every viewer that is waiting: one per frame would take seconds to admit a crowd.
      for (int viewer; (viewer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        if (!admitViewer(viewer))
          ::close(viewer);
        else if (ownThreads)
          serveOnOwnThread(line, viewer, header);
        else
          viewers.add(viewer);
      }
    }
    if (!watching || !(watched[1].revents & POLLIN)) continue;
    Part part = captureOne(camera, mappings);
    if (part.size == 0) continue;
    if (handOff)
      mailbox.put(std::move(part));
    else if (ownThreads)
      line.put(std::move(part));
    else
      viewers.send(header, part.bytes.get(), part.size);
  }
}
