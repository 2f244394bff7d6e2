// Accounts and keys; see accounts.hpp.
#include "access/accounts.hpp"

#include <crypt.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "access/libcrypto.hpp"
#include "base/panic.hpp"

namespace camstream {
namespace {

// The file is read whole on the server's loop; ten thousand accounts fit well below this.
constexpr std::size_t kLargestFile = 1 << 20;
// An Authorization header beyond this is no browser's or player's.
constexpr std::size_t kLongestHeader = 1024;
constexpr std::string_view kKeyTag = "key-sha256:";
constexpr const char* kHashAdvice = ": make one with camstream --hash-password";

bool blank(char c) { return c == ' ' || c == '\t'; }
bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// crypt(3)'s base64 alphabet.
bool cryptBase64(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '/';
  });
}

bool decimalIn(std::string_view text, unsigned long low, unsigned long high) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value >= low && value <= high;
}

// "$y$PARAMS$SALT$HASH", the hash 256 bits.
bool wellFormedYescrypt(std::string_view hash) {
  std::string_view rest = hash.substr(3);
  std::string_view fields[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? rest.find('$') : rest.size();
    if (end == std::string_view::npos) return false;
    fields[i] = rest.substr(0, end);
    rest.remove_prefix(i < 2 ? end + 1 : end);
  }
  return !fields[0].empty() && cryptBase64(fields[0]) && !fields[1].empty() && cryptBase64(fields[1]) &&
         fields[2].size() == 43 && cryptBase64(fields[2]);
}

// "$2b$NN$" and 22 characters of salt, 31 of hash; NN the cost, 4 to 31.
bool wellFormedBcrypt(std::string_view hash) {
  if (hash.size() != 60 || hash[6] != '$' || hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9')
    return false;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  return cost >= 4 && cost <= 31 && cryptBase64(hash.substr(7));
}

// "$6$[rounds=N$]SALT$HASH", the salt up to 16 characters, the hash 512 bits.
bool wellFormedSha512(std::string_view hash) {
  std::string_view rest = hash.substr(3);
  if (rest.starts_with("rounds=")) {
    const std::size_t end = rest.find('$');
    if (end == std::string_view::npos || !decimalIn(rest.substr(7, end - 7), 1000, 999999999)) return false;
    rest.remove_prefix(end + 1);
  }
  const std::size_t end = rest.find('$');
  if (end == std::string_view::npos || end == 0 || end > 16) return false;
  return cryptBase64(rest.substr(0, end)) && rest.size() - end - 1 == 86 && cryptBase64(rest.substr(end + 1));
}

struct KnownKind {
  std::string_view prefix;
  const char* kind;
  bool weak;
};

// Kinds libxcrypt knows that are refused, by their prefix.
constexpr KnownKind kRefusedKinds[] = {
    {"$1$", "an MD5 hash ($1$)", true},
    {"$md5", "a SunMD5 hash ($md5)", true},
    {"$3$", "an NT hash ($3$)", true},
    {"$sha1$", "a sha1-crypt hash ($sha1$)", true},
    {"$2x$", "a bcrypt hash of the flawed $2x$ kind", true},
    {"$2$", "a bcrypt hash of the first $2$ kind", true},
    {"$5$", "a sha256-crypt hash ($5$)", false},
    {"$7$", "an scrypt hash ($7$)", false},
    {"$gy$", "a gost-yescrypt hash ($gy$)", false},
};

// Why `hash` is not taken; nullopt when it is a well-formed hash of a kind that is. The reason
// never quotes the hash: a line whose "hash" is a password must not put it in a log.
std::optional<std::string> hashProblem(std::string_view hash) {
  if (hash.starts_with("$y$")) {
    if (wellFormedYescrypt(hash)) return std::nullopt;
    return std::string("a malformed yescrypt hash") + kHashAdvice;
  }
  if (hash.starts_with("$2b$") || hash.starts_with("$2y$") || hash.starts_with("$2a$")) {
    if (wellFormedBcrypt(hash)) return std::nullopt;
    return std::string("a malformed bcrypt hash") + kHashAdvice;
  }
  if (hash.starts_with("$6$")) {
    if (wellFormedSha512(hash)) return std::nullopt;
    return std::string("a malformed sha512-crypt hash") + kHashAdvice;
  }
  const char* const takes = ", which camstream does not take: only yescrypt, bcrypt and sha512-crypt";
  for (const KnownKind& known : kRefusedKinds)
    if (hash.starts_with(known.prefix))
      return std::string(known.kind) + (known.weak ? ", which is weak" : takes) + kHashAdvice;
  if (hash.empty()) return std::string("no hash after the name") + kHashAdvice;
  if (hash.size() == 20 && hash[0] == '_' && cryptBase64(hash.substr(1)))
    return std::string("a BSDi DES hash (_), which is weak") + kHashAdvice;
  if (hash.size() == 13 && cryptBase64(hash)) return std::string("a DES hash, which is weak") + kHashAdvice;
  if (hash[0] == '!' || hash[0] == '*')
    return std::string("a locked or disabled hash ('!' or '*'): delete the line to take the account out");
  if (hash[0] == '$') return std::string("a hash of an unknown kind") + kHashAdvice;
  return std::string("a plain-text password, not a hash") + kHashAdvice;
}

std::optional<KeyDigest> parseHexDigest(std::string_view hex) {
  KeyDigest digest{};
  if (hex.size() != 2 * digest.size()) return std::nullopt;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    int value = 0;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    digest[i / 2] = static_cast<std::uint8_t>(digest[i / 2] << 4 | value);
  }
  return digest;
}

std::string hexOf(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return hex;
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why the file must not be trusted with accounts; nullopt when it may. Anyone but its owner who
// may write it could add an account or a key: the other users, and the members of its group, so
// a group write is refused as well (the file never needs it: its owner edits it, and --new-key
// runs as the owner). Its owner must be root or this process's own user, for the same reason.
std::optional<std::string> trustProblem(const std::string& path, const struct ::stat& status) {
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "others than its owner may write it (mode " + octal(status.st_mode) + "): chmod go-w " + path;
  if (status.st_uid != 0 && status.st_uid != ::geteuid())
    return "owned by uid " + std::to_string(status.st_uid) + ", neither root nor this process's user (uid " +
           std::to_string(::geteuid()) + "), who may rewrite it";
  return std::nullopt;
}

void fillRandom(std::uint8_t* bytes, std::size_t size) {
  for (std::size_t filled = 0; filled < size;) {
    const ssize_t got = ::getrandom(bytes + filled, size - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (errno != EINTR) {
      panic("getrandom: " + Error::fromErrno(errno).text());
    }
  }
}

}  // namespace

bool validName(std::string_view name) {
  if (name.empty()) return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != ':'; }))
    return false;
  const std::size_t first = name.find_first_not_of(" \t");
  return first != std::string_view::npos && name[first] != '#';
}

namespace accounts_detail {

// The users file's text, read as readUsers reads it; `path` names it in the errors.
Result<Users> parseUsers(const std::string& path, std::string_view text) {
  Users users;
  std::unordered_map<std::string, std::size_t> lineOf;  // name -> the line that gave it
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;

    const std::string where = path + ":" + std::to_string(number) + ": ";
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error(where + "no colon: each line is NAME:HASH");
    const std::string_view name = line.substr(0, colon);
    if (name.empty()) return Error(where + "an empty name");
    for (unsigned char c : name)
      if (c < 0x20 || c >= 0x7f) {
        char shown[8];
        std::snprintf(shown, sizeof shown, "0x%02x", c);
        return Error(where + "the name holds the byte " + shown + ", which is not printable ASCII");
      }
    const auto [previous, added] = lineOf.emplace(std::string(name), number);
    if (!added)
      return Error(where + "the name \"" + std::string(name) + "\" is on line " +
                   std::to_string(previous->second) + " already");

    const std::string_view value = line.substr(colon + 1);
    if (value.starts_with(kKeyTag)) {
      const std::optional<KeyDigest> digest = parseHexDigest(value.substr(kKeyTag.size()));
      if (!digest) return Error(where + "a key line's digest is not 64 lowercase hex digits");
      users.keys.push_back(AccessKey{std::string(name), *digest});
      continue;
    }
    if (std::optional<std::string> problem = hashProblem(value)) return Error(where + *problem);
    users.accounts.push_back(Account{std::string(name), std::string(value)});
  }
  return users;
}

// Checks the open file `fd` as readUsers does and reads it whole.
Result<std::string> readTrusted(const std::string& path, int fd) {
  struct ::stat status {};
  if (::fstat(fd, &status) != 0) return Error::fromErrno(errno).wrap(path + ": %w");
  if (std::optional<std::string> problem = trustProblem(path, status)) return Error(path + ": " + *problem);
  if (static_cast<std::uint64_t>(status.st_size) > kLargestFile) return Error(path + ": larger than 1 MiB");
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::fromErrno(errno).wrap(path + ": %w");
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kLargestFile) return Error(path + ": larger than 1 MiB");
  }
  return text;
}

}  // namespace accounts_detail

Result<Users> readUsers(const std::string& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold start-up; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error::fromErrno(errno).wrap(path + ": %w");
  Result<std::string> text = accounts_detail::readTrusted(path, fd);
  ::close(fd);
  if (!text) return text.error();
  return accounts_detail::parseUsers(path, text.value());
}

bool verifyPassword(std::string_view password, const std::string& hash) {
  if (hashProblem(hash) || password.find('\0') != std::string_view::npos) return false;
  // 32 KiB: on the heap, whatever the stack of the calling thread. Zeroed, as crypt_rn asks.
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* computed = ::crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof *data);
  ::explicit_bzero(phrase.data(), phrase.size());
  // The length of a well-formed hash is no secret: only its bytes are compared in constant time.
  const bool matches = computed != nullptr && computed[0] != '*' && std::strlen(computed) == hash.size() &&
                       crypto::equalInConstantTime(computed, hash.data(), hash.size());
  ::explicit_bzero(data.get(), sizeof *data);
  return matches;
}

const std::string& dummyHash() {
  static const std::string hash = [] {
    Result<std::string> made = hashPassword(newKey());
    if (made) return std::move(made).value();
    // libxcrypt could not make one (it always can): one made the same way, of a password
    // thrown away at once.
    return std::string("$y$j9T$fAgxfJ8ZG/jYArYOTe.ly0$biPIdMfgvRwuNcIASo0rP.i01eGc4vwYD2ennVoKO8/");
  }();
  return hash;
}

Result<std::string> hashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return Error("the password holds a NUL byte");
  if (password.size() >= CRYPT_MAX_PASSPHRASE_SIZE)
    return Error("the password is longer than " + std::to_string(CRYPT_MAX_PASSPHRASE_SIZE - 1) + " bytes");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No entropy given: libxcrypt takes the salt from getrandom itself; count 0 is its default cost.
  if (::crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr)
    return Error::fromErrno(errno).wrap("failed to make a yescrypt salt: %w");
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  errno = 0;
  const char* computed = ::crypt_rn(phrase.c_str(), setting, data.get(), sizeof *data);
  const int failure = errno;
  ::explicit_bzero(phrase.data(), phrase.size());
  if (computed == nullptr || computed[0] == '*')
    return Error::fromErrno(failure != 0 ? failure : EINVAL).wrap("failed to hash the password: %w");
  std::string hash(computed);
  ::explicit_bzero(data.get(), sizeof *data);
  return hash;
}

std::string newKey() {
  std::uint8_t bits[16];
  fillRandom(bits, sizeof bits);
  return hexOf(bits, sizeof bits);
}

KeyDigest keyDigest(std::string_view key) {
  return crypto::sha256(key);
}

std::optional<std::string> findKey(const Users& users, std::string_view key) {
  const KeyDigest digest = keyDigest(key);
  const AccessKey* found = nullptr;
  for (const AccessKey& candidate : users.keys) {
    const bool same = crypto::equalInConstantTime(candidate.digest.data(), digest.data(), digest.size());
    if (same && found == nullptr) found = &candidate;
  }
  if (found == nullptr) return std::nullopt;
  return found->name;
}

std::string keyLine(std::string_view name, std::string_view key) {
  const KeyDigest digest = keyDigest(key);
  return std::string(name) + ":" + std::string(kKeyTag) + hexOf(digest.data(), digest.size()) + "\n";
}

namespace {

// The standard alphabet; padding required, and the bits it pads must be zero, so that each
// text has one encoding only.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    const std::size_t padding = !last ? 0 : text[at + 3] != '=' ? 0 : text[at + 2] != '=' ? 1 : 2;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      int value = 0;
      if (i < 4 - padding) {
        value = sextet(text[at + i]);
        if (value < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    const char decoded[3] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8 & 0xff),
                             static_cast<char>(group & 0xff)};
    if ((padding == 1 && decoded[2] != 0) || (padding == 2 && decoded[1] != 0)) return std::nullopt;
    bytes.append(decoded, 3 - padding);
  }
  return bytes;
}

}  // namespace

std::optional<BasicCredentials> parseBasicAuthorization(std::string_view headerValue) {
  if (headerValue.size() > kLongestHeader) return std::nullopt;
  constexpr std::string_view kScheme = "basic";
  if (headerValue.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = headerValue[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return std::nullopt;
  }
  std::size_t at = kScheme.size();
  if (!blank(headerValue[at])) return std::nullopt;
  while (at < headerValue.size() && blank(headerValue[at])) ++at;
  std::optional<std::string> decoded = decodeBase64(headerValue.substr(at));
  if (!decoded) return std::nullopt;
  // RFC 7617: neither the user-id nor the password holds a control character.
  if (std::any_of(decoded->begin(), decoded->end(),
                  [](char c) { return control(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  BasicCredentials credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
  ::explicit_bzero(decoded->data(), decoded->size());
  return credentials;
}

}  // namespace camstream
