// FAKECAM_BOUNDARY_BYTES: CR LF "--" inside a frame's entropy-coded data,
// where the bytes of a real camera's JPEG can hold them by chance.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace fakecam {

// A copy of the baseline JPEG `jpeg` (one interleaved Huffman scan, no
// restart markers) that decodes to exactly the same picture and holds
// kBoundaryBytes in its entropy-coded data: in a padding block of the last
// MCU row, below or right of the picture, which decoders decode and drop.
// An error when the picture fills its MCUs (no such block) or the JPEG is
// not one this reads.
camstream::Result<std::vector<uint8_t>> hideBoundaryBytes(std::span<const uint8_t> jpeg);

}  // namespace fakecam
