// OpenSSL's libcrypto, loaded when first needed; see libcrypto.hpp.
#include "access/libcrypto.hpp"

#include <openssl/evp.h>

#include <mutex>
#include <string>

#include "base/shared_library.hpp"

namespace camstream::crypto {
namespace {

// The library's soname: the ABI these declarations are for (Debian's libssl3).
constexpr const char* kLibrary = "libcrypto.so.3";

struct Functions {
  const EVP_MD* (*sha256)() = nullptr;
  int (*digest)(const void*, size_t, unsigned char*, unsigned int*, const EVP_MD*, ENGINE*) = nullptr;
  unsigned char* (*hmac)(const EVP_MD*, const void*, int, const unsigned char*, size_t, unsigned char*,
                         unsigned int*) = nullptr;
  int (*memcmp)(const void*, const void*, size_t) = nullptr;
};

Functions functions;
std::once_flag loading;
Status loaded = Error("libcrypto not loaded");

Status loadNow() {
  using shared_library::find;
  Result<void*> opened = shared_library::open(kLibrary);
  if (!opened) return opened.error();
  void* library = opened.value();
  Functions found;
  if (!find(library, "EVP_sha256", found.sha256) || !find(library, "EVP_Digest", found.digest) ||
      !find(library, "HMAC", found.hmac) || !find(library, "CRYPTO_memcmp", found.memcmp))
    return shared_library::lacking(kLibrary);
  functions = found;  // the library stays loaded for the life of the process
  return Status::success();
}

}  // namespace

Status load() {
  std::call_once(loading, [] { loaded = loadNow(); });
  return loaded;
}

// Every function loads the library first; should it be missing, digests are zeros and nothing
// compares equal, so that whatever they guard fails closed.
Digest sha256(std::string_view bytes) {
  Digest digest{};
  if (!load()) return digest;
  unsigned size = 0;
  functions.digest(bytes.data(), bytes.size(), digest.data(), &size, functions.sha256(), nullptr);
  return digest;
}

Digest hmacSha256(std::span<const std::uint8_t> key, std::string_view bytes) {
  Digest digest{};
  if (!load()) return digest;
  unsigned size = 0;
  functions.hmac(functions.sha256(), key.data(), static_cast<int>(key.size()),
                 reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data(), &size);
  return digest;
}

bool equalInConstantTime(const void* a, const void* b, std::size_t size) {
  return load() && functions.memcmp(a, b, size) == 0;
}

}  // namespace camstream::crypto
