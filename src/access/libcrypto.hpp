// The few digests the accounts need, from OpenSSL's libcrypto, which is loaded the first time one
// is asked for. Without --users nothing asks, and the process never maps the library: it would
// cost over a megabyte of resident memory (its relocations alone) for nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace camstream::crypto {

using Digest = std::array<std::uint8_t, 32>;

// Loads the library, if it is not yet (once, from any thread); the failure says why it cannot
// be. The functions below load it themselves; without it they fail closed.
Status load();

Digest sha256(std::string_view bytes);
Digest hmacSha256(std::span<const std::uint8_t> key, std::string_view bytes);
// Whether the two ranges are equal, in a time that does not depend on where they differ.
bool equalInConstantTime(const void* a, const void* b, std::size_t size);

}  // namespace camstream::crypto
