// The stream endpoint: every frame of the frame queue as one part of a never-ending
// multipart/x-mixed-replace response.
#pragma once

#include <string>

#include "base/error.hpp"
#include "delivery/frame_broadcast.hpp"
#include "delivery/frame_queue.hpp"
#include "delivery/multipart_writer.hpp"
#include "http/http_server.hpp"

namespace camstream {

// The frames of the started camera; set once at start-up, before the listener accepts.
inline FrameQueue* frames = nullptr;

// 30 random bytes from getrandom(2) as 60 lowercase hex digits.
Result<std::string> newBoundary();

// The handler of the stream route: takes frames from `frames` until a write to the viewer
// fails or the queue is closed and drained. A viewer that stops reading suspends only this
// coroutine, with the one frame it is writing.
boost::asio::awaitable<void> serveVideoStream(ResponseWriter& response, const Request& request);

class BroadcastLoops;

// How a stream route other than the default one takes its frames and lays out its parts.
struct StreamMode {
  // Every frame to every viewer from this broadcast, instead of each frame to one viewer from
  // `frames`.
  FrameBroadcast* broadcast = nullptr;
  MultipartWriter::Layout layout;
  // With a broadcast: its viewers spread over these loops. None: all on the broadcast's.
  BroadcastLoops* loops = nullptr;
};

// The stream route for `mode`; serveVideoStream for the default one.
Handler streamHandler(StreamMode mode);

// The still-image route of a broadcast: the newest frame as one JPEG, waiting for the first one
// for up to 5 seconds, then 503.
Handler snapshotHandler(FrameBroadcast& broadcast);

}  // namespace camstream
