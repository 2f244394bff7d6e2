// How long the service waits for a peer and how much a peer may make it hold. Each bound is far
// beyond what a client that behaves ever meets, and each one keeps a single host on the network
// from deciding how much of the machine the service takes.
#pragma once

#include <chrono>
#include <cstddef>

namespace camstream::limits {

// A connection that sends nothing is closed. Browsers, ffmpeg, VLC and Home Assistant send their
// request within milliseconds of connecting; ten seconds still leave a phone on a poor link room,
// and close what a port scanner or a half-open connection leaves behind far sooner than nginx's
// 60 s (a camera has few clients, and none of them keeps a spare connection open for later).
inline constexpr std::chrono::seconds kIdleTimeout{10};

// The request head must be complete within this time of its first byte: a real client sends its
// few hundred bytes at once, a slowloris sends a byte now and then to keep a connection open.
inline constexpr std::chrono::seconds kRequestHeadTimeout{10};

// Request line and header fields together. Every client we measured sends under 1 KiB for a
// stream (Chromium, Firefox, ffmpeg, VLC, GStreamer, aiohttp as Home Assistant uses it); 8 KiB is
// what nginx and Beast allow by default and leaves room for cookies of the host name. A longer
// head is answered 431.
inline constexpr std::size_t kRequestHeadLimit = 8 * 1024;

// A write that makes no progress at all for this long ends the viewer's stream as a write error
// does. A slow viewer that keeps taking bytes is never cut; one that stopped reading (a suspended
// laptop, a tab in the background of a stingy browser, a peer that vanished without a FIN) gives
// back its frame, descriptor and socket buffers. TCP's own retransmission timeout would take
// about 15 minutes to notice a peer that is gone.
inline constexpr std::chrono::seconds kStalledWriteTimeout{30};

// Bytes a viewer's socket may hold that the kernel has not sent yet (TCP_NOTSENT_LOWAT): this
// much, or, when each frame goes to one viewer, one whole part if frames are larger. A viewer that stops reading then holds about
// one frame in the kernel instead of megabytes of old ones, and a slow one waits for its socket
// in our own write, where the frame dealing sees it; one that keeps up still gets each frame in
// a single write. On loopback and on a 20 ms link, 1080p at 30 fps keeps its full rate.
inline constexpr std::size_t kUnsentBytesLimit = 128 * 1024;

// Connections open at once, unless --max-connections says otherwise: far more viewers than a
// camera's uplink can feed at its frame rate, and few enough that their descriptors, buffers and
// socket memory stay within a small service's share of the machine.
inline constexpr std::size_t kDefaultMaxConnections = 4096;

// Descriptors beyond the connections: the listeners, the camera, the logger, the loop's own,
// and a v4l2-ctl child's pipes.
inline constexpr std::size_t kReservedDescriptors = 64;

// A cap that is reached is logged at most this often, so that a flood cannot flood the log.
inline constexpr std::chrono::minutes kCapLogInterval{1};

// The oldest frame /snapshot serves: anything older shows a camera that has stopped as if it
// were live.
inline constexpr std::chrono::seconds kSnapshotMaxAge{5};

}  // namespace camstream::limits
