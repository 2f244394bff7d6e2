// A frame decoded the way the emulator's tests look at it: libturbojpeg into RGB.
#pragma once

#include <turbojpeg.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fakecam {

struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  uint8_t* at(int x, int y) { return &pixels[(static_cast<size_t>(y) * width + x) * 3]; }
};

// The picture of `jpeg`; empty (0x0) when libturbojpeg fails, which it does
// on a warning too (extraneous bytes, a scan that breaks off).
inline Rgb decode(std::span<const uint8_t> jpeg) {
  Rgb image;
  tjhandle decoder = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &image.width, &image.height, &subsampling,
                          &colourspace) == 0) {
    image.pixels.resize(static_cast<size_t>(image.width) * image.height * 3);
    if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), image.pixels.data(), image.width, 0, image.height,
                      TJPF_RGB, 0) != 0) {
      image = {};
    }
  }
  tjDestroy(decoder);
  return image;
}

}  // namespace fakecam
