// The camera's node coming and going: which of its paths (FAKECAM_DEVICE, FAKECAM_REPLUG_AS, the
// FAKECAM_BY_ID link) exist now, a node that appears late (FAKECAM_APPEAR_AFTER) or comes back
// after an unplug=SECONDS, and, inside FAKECAM_NODE_DIR, real files standing for them.
#pragma once

#include <string>

#include "settings.hpp"

namespace fakecam {

// What a path names among the camera's entries, and where it leads now.
struct Lookup {
  enum class Kind { Other, Node, Link };
  Kind kind = Kind::Other;
  std::string node;   // the node to serve (for the link: the one it leads to); empty while none is there
  bool real = false;  // the entry, and the node behind a link, are real files in the node directory
};

// Which of the camera's entries `path` (relative to `dirfd`) is; Kind::Other for every other path.
Lookup lookUp(const NodeNames& names, int dirfd, const char* path);

// An unplug=SECONDS of the device at `node`, made with stateMutex() held: the node (and the link)
// go now and the node comes back SECONDS later, under FAKECAM_REPLUG_AS when given. False, and
// nothing done, once this process has made the event's TIMES unplugs.
bool plugOut(const NodeNames& names, const std::string& node, const FrameEvent& event);

// In a child after fork: the thread that makes nodes appear stayed in the parent.
void plugChildAfterFork();

}  // namespace fakecam
