// The picture viewers are sent while there is no camera: a dark grey JPEG that says so in large
// letters, drawn once with a built-in bitmap font and encoded with libjpeg-turbo's TurboJPEG
// (libturbojpeg.so.0, loaded for the picture and unloaded again).
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.hpp"

namespace camstream {

// The largest side the placeholder is made for: a picture of 8192x8192 takes 96 MiB of planes
// while it is encoded.
inline constexpr int kPlaceholderMaxSide = 8192;

// A baseline JPEG (YCbCr 4:2:0, quality 80) of exactly `width` x `height` reading "camera
// unavailable" over a smaller "waiting for the camera to come back", centred. The text shrinks
// to what the picture holds, the two lines together, then the second line goes, and a picture
// too small for even the first line at its smallest is plain grey. Sides from 1 to kPlaceholderMaxSide; others, a
// missing libturbojpeg.so.0 and a failure of the encoder give an error. It takes about 5 ms at
// 1920x1080 (a JPEG of some 60 KB), 20 ms at 3840x2160.
Result<std::vector<std::uint8_t>> makePlaceholderJpeg(int width, int height);

}  // namespace camstream
