// camstream: serves a V4L2 Motion-JPEG camera as a live multipart HTTP stream.
#include "log.hpp"

int main() {
  camstream::log::line("camstream: not built yet");
  return 0;
}
