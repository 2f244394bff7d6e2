// The fixed-size, NUL-padded text fields of V4L2's structures (a driver's name, a control's name),
// read as strings by the camera and by its controls alike.
#pragma once

#include <linux/types.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace camstream {

template <std::size_t N>
std::string fieldText(const char (&field)[N]) {
  return std::string(field, ::strnlen(field, N));
}

template <std::size_t N>
std::string fieldText(const __u8 (&field)[N]) {
  const char* text = reinterpret_cast<const char*>(field);
  return std::string(text, ::strnlen(text, N));
}

}  // namespace camstream
