// Accounts and keys: the users file, password hashes, access keys and the HTTP Basic header.
//
// A users file holds one "name:hash" a line, the hash in crypt(3) form, or "name:key-sha256:HEX"
// for a key, which is stored as the SHA-256 of its text only. Nothing here touches the network:
// the server asks these functions, on threads of its choosing, since a password verification
// costs milliseconds by design.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace camstream {

// A key line's digest: SHA-256 of the key's text.
using KeyDigest = std::array<std::uint8_t, 32>;

struct Account {
  std::string name;
  std::string hash;  // crypt(3) form: yescrypt, bcrypt or sha512-crypt
};

struct AccessKey {
  std::string name;
  KeyDigest digest;
};

struct Users {
  std::vector<Account> accounts;
  std::vector<AccessKey> keys;
};

// Reads the users file at `path`: one "name:hash" a line, '#' comments (the first character that
// is not a blank is '#') and blank lines skipped; a key line is "name:key-sha256:<64 lowercase hex
// digits>". Names are unique across accounts and keys. The error's text is "PATH:LINE: reason",
// or "PATH: reason" for the file as a whole: a file that anyone but its owner may write, a
// malformed line, a plain-text password, or a hash of a kind that is weak or unknown (only
// yescrypt "$y$", bcrypt "$2b$" "$2y$" "$2a$" and sha512-crypt "$6$" are taken). A password never
// appears in an error. A file with no accounts and no keys is valid: it lets nobody in.
Result<Users> readUsers(const std::string& path);

// Whether `password` matches `hash`, computed with crypt_rn into a crypt_data of this call's own
// (thread-safe; costs milliseconds by design) and compared in constant time. False for a hash
// that readUsers would refuse and for a password holding a NUL byte.
bool verifyPassword(std::string_view password, const std::string& hash);

// A valid yescrypt hash, of default cost, of a random password nobody knows, made once
// (thread-safe): verifying an unknown name against it costs what a wrong password costs.
const std::string& dummyHash();

// A new yescrypt hash of `password`, of the library's default cost and with a random salt.
Result<std::string> hashPassword(std::string_view password);

// A new key: 128 random bits (getrandom) as 32 lowercase hex digits.
std::string newKey();
KeyDigest keyDigest(std::string_view key);
// The name whose key `key` is; every digest is compared, each in constant time, so the time
// taken tells nothing of which or how much matched. nullopt if none.
std::optional<std::string> findKey(const Users& users, std::string_view key);
// The users file's line for a key: "name:key-sha256:HEX\n".
std::string keyLine(std::string_view name, std::string_view key);

// Whether `name` may name an account or a key: not empty, printable ASCII other than ':', and not
// read as a comment (its first character that is not a blank is not '#').
bool validName(std::string_view name);

// The credentials of an Authorization header value (RFC 7617): scheme "Basic" in any case, one or
// more blanks, then base64 (standard alphabet, padding required, nothing else inside or after) of
// "name:password", split at the first colon. nullopt for anything else: another scheme, bad
// base64, no colon, a control character (NUL among them) in what it decodes to, or a header value
// over 1 KiB.
struct BasicCredentials {
  std::string name;
  std::string password;
};
std::optional<BasicCredentials> parseBasicAuthorization(std::string_view headerValue);

// The two halves of readUsers, for a caller that holds the file open already (--new-key).
namespace accounts_detail {
// Checks the open file `fd` (its kind, mode, owner and size) and reads it whole.
Result<std::string> readTrusted(const std::string& path, int fd);
// Parses a users file's text; `path` names it in the errors.
Result<Users> parseUsers(const std::string& path, std::string_view text);
}  // namespace accounts_detail

}  // namespace camstream
