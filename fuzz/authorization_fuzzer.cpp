// Fuzz target for the HTTP Basic Authorization header parser.
//
// First byte even: the rest is a header value as a client may send it. Whatever it is, the parse
// must not fail the process; when it yields credentials, the value must be exactly "Basic" in
// some case, blanks, and OpenSSL's base64 of "name:password" (so there is one encoding of each
// pair), within 1 KiB, the name without a colon and neither with a control character.
// First byte odd: the rest is "name:password" as a client would encode it; the header made of it
// must parse back to the split at its first colon, unless it holds no colon, a control character,
// or makes a header over 1 KiB.
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "access/accounts.hpp"

namespace {

void require(bool condition, const char* what, std::string_view detail = {}) {
  if (condition) return;
  std::fprintf(stderr, "authorization_fuzzer: %s [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

std::string base64(std::string_view bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(size));
  return encoded;
}

bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

void checkAnyHeader(std::string_view header) {
  const std::optional<camstream::BasicCredentials> parsed = camstream::parseBasicAuthorization(header);
  if (!parsed) return;
  require(header.size() <= 1024, "took a header over 1 KiB", header);
  require(parsed->name.find(':') == std::string::npos, "a colon in the name", header);
  require(!hasControl(parsed->name) && !hasControl(parsed->password), "a control character taken", header);
  std::size_t blanks = 5;
  while (blanks < header.size() && (header[blanks] == ' ' || header[blanks] == '\t')) ++blanks;
  require(blanks > 5, "no blank after the scheme", header);
  std::string scheme(header.substr(0, 5));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  require(scheme == "basic", "another scheme taken", header);
  require(header.substr(blanks) == base64(parsed->name + ":" + parsed->password), "not the one encoding",
          header);
}

void checkEncodedPair(std::string_view pair) {
  const std::string header = "Basic " + base64(pair);
  const std::optional<camstream::BasicCredentials> parsed = camstream::parseBasicAuthorization(header);
  const std::size_t colon = pair.find(':');
  const bool valid = colon != std::string_view::npos && !hasControl(pair) && header.size() <= 1024;
  require(parsed.has_value() == valid, valid ? "refused a valid pair" : "took an invalid pair", pair);
  if (!parsed) return;
  require(parsed->name == pair.substr(0, colon), "wrong name", pair);
  require(parsed->password == pair.substr(colon + 1), "wrong password", pair);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    checkAnyHeader(rest);
  } else {
    checkEncodedPair(rest);
  }
  return 0;
}
