// Accounts and keys: users files with hashes made by the real mkpasswd and by hashPassword,
// every refusal with its "FILE:LINE:" text, verification of each hash kind, the dummy hash, keys
// from newKey to findKey and revoked again, and the HTTP Basic header.
#include "access/accounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_process.hpp"

namespace camstream {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr const char* kPassword = "correct horse";

// What Debian's mkpasswd (the whois package) writes for `password`, by its -m method.
std::string mkpasswd(const std::string& method, const std::string& password,
                     std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"mkpasswd", "-m", method};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(password);
  testing::Finished run = testing::runToEnd(argv, std::chrono::seconds(30));
  EXPECT_EQ(run.status, 0) << "mkpasswd -m " << method << ": " << run.errors;
  std::string hash = run.output;
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  return hash;
}

// One hash of kPassword of every kind taken, made once for the whole program: each costs
// milliseconds.
struct GoodHashes {
  std::map<std::string, std::string> byKind;
};

const GoodHashes& goodHashes() {
  static const GoodHashes hashes = [] {
    GoodHashes made;
    EXPECT_TRUE(testing::onPath("mkpasswd")) << "mkpasswd is not installed (Debian's whois package)";
    made.byKind["yescrypt"] = mkpasswd("yescrypt", kPassword);
    made.byKind["bcrypt $2b$"] = mkpasswd("bcrypt", kPassword);
    made.byKind["bcrypt $2a$"] = mkpasswd("bcrypt-a", kPassword);
    // What Apache's htpasswd -B and PHP write: the same algorithm as $2b$ under another name.
    std::string y = made.byKind["bcrypt $2b$"];
    made.byKind["bcrypt $2y$"] = y.replace(0, 4, "$2y$");
    made.byKind["sha512-crypt"] = mkpasswd("sha512crypt", kPassword);
    made.byKind["sha512-crypt rounds"] = mkpasswd("sha512crypt", kPassword, {"-R", "7000"});
    Result<std::string> own = hashPassword(kPassword);
    EXPECT_TRUE(own.ok()) << own.error().text();
    made.byKind["hashPassword"] = own.ok() ? own.value() : "";
    return made;
  }();
  return hashes;
}

// A users file in a scratch directory, written with the mode given.
class UsersFile {
 public:
  explicit UsersFile(const std::string& text, mode_t mode = 0600) { write(text, mode); }
  void write(const std::string& text, mode_t mode = 0600) const {
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << text;
    ::chmod(path().c_str(), mode);
  }
  std::string path() const { return directory_.path() + "/users"; }

 private:
  testing::ScratchDirectory directory_{"camstream-users"};
};

TEST(UsersFile, GoodFilesGiveEveryAccountAndKeyInOrder) {
  const GoodHashes& hashes = goodHashes();
  const std::string digest(64, 'a');
  for (const auto& [kind, hash] : hashes.byKind) {
    SCOPED_TRACE(kind + " " + hash);
    UsersFile file("# cameras\n\n  # indented comment\n\t\nalice:" + hash + "\n");
    Result<Users> users = readUsers(file.path());
    ASSERT_TRUE(users.ok()) << users.error().text();
    ASSERT_EQ(users->accounts.size(), 1u);
    EXPECT_EQ(users->accounts[0].name, "alice");
    EXPECT_EQ(users->accounts[0].hash, hash);
    EXPECT_TRUE(users->keys.empty());
  }
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> accounts;
    std::vector<std::string> keys;
  };
  const std::string yes = hashes.byKind.at("yescrypt");
  const Case cases[] = {
      {"empty: nobody gets in", "", {}, {}},
      {"only comments", "# nobody yet\n#\n", {}, {}},
      {"every kind, CRLF line ends, no final newline",
       "a:" + yes + "\r\nb:" + hashes.byKind.at("bcrypt $2b$") + "\r\nc:" + hashes.byKind.at("sha512-crypt"),
       {"a", "b", "c"},
       {}},
      {"names with blanks and punctuation",
       "Jo Smith:" + yes + "\nkitchen-cam_2.local@home:" + yes + "\n",
       {"Jo Smith", "kitchen-cam_2.local@home"},
       {}},
      {"accounts and keys",
       "alice:" + yes + "\ndashboard:key-sha256:" + digest + "\nbob:" + yes + "\n",
       {"alice", "bob"},
       {"dashboard"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UsersFile file(c.text);
    Result<Users> users = readUsers(file.path());
    ASSERT_TRUE(users.ok()) << users.error().text();
    std::vector<std::string> accounts, keys;
    for (const Account& account : users->accounts) accounts.push_back(account.name);
    for (const AccessKey& key : users->keys) keys.push_back(key.name);
    EXPECT_EQ(accounts, c.accounts);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(UsersFile, EachBadLineIsRefusedWithFileLineAndReason) {
  const std::string yes = goodHashes().byKind.at("yescrypt");
  const std::string bcrypt = goodHashes().byKind.at("bcrypt $2b$");
  const std::string advice = ": make one with camstream --hash-password";
  struct Case {
    std::string line;  // line 3, after a comment and a good account
    std::string reason;
  };
  const Case cases[] = {
      {"hunter2", "no colon: each line is NAME:HASH"},
      {":" + yes, "an empty name"},
      {"al\tice:" + yes, "the name holds the byte 0x09, which is not printable ASCII"},
      {"j\xc3\xb6rg:" + yes, "the name holds the byte 0xc3, which is not printable ASCII"},
      {"alice:" + yes, "the name \"alice\" is on line 2 already"},
      {"alice:key-sha256:" + std::string(64, '0'), "the name \"alice\" is on line 2 already"},
      {"bob:hunter2", "a plain-text password, not a hash" + advice},
      {"bob:", "no hash after the name" + advice},
      {"bob:" + mkpasswd("descrypt", kPassword), "a DES hash, which is weak" + advice},
      {"bob:" + mkpasswd("bsdicrypt", kPassword), "a BSDi DES hash (_), which is weak" + advice},
      {"bob:" + mkpasswd("md5crypt", kPassword), "an MD5 hash ($1$), which is weak" + advice},
      {"bob:" + mkpasswd("sunmd5", kPassword), "a SunMD5 hash ($md5), which is weak" + advice},
      {"bob:" + mkpasswd("nt", kPassword), "an NT hash ($3$), which is weak" + advice},
      {"bob:" + std::string(bcrypt).replace(0, 4, "$2x$"),
       "a bcrypt hash of the flawed $2x$ kind, which is weak" + advice},
      {"bob:" + mkpasswd("sha256crypt", kPassword),
       "a sha256-crypt hash ($5$), which camstream does not take: only yescrypt, bcrypt and sha512-crypt" +
           advice},
      {"bob:" + mkpasswd("scrypt", kPassword),
       "an scrypt hash ($7$), which camstream does not take: only yescrypt, bcrypt and sha512-crypt" +
           advice},
      {"bob:" + mkpasswd("gost-yescrypt", kPassword),
       "a gost-yescrypt hash ($gy$), which camstream does not take: only yescrypt, bcrypt and sha512-crypt" +
           advice},
      {"bob:$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA", "a hash of an unknown kind" + advice},
      {"bob:!" + yes, "a locked or disabled hash ('!' or '*'): delete the line to take the account out"},
      {"bob:" + yes.substr(0, yes.size() - 1), "a malformed yescrypt hash" + advice},
      {"bob:" + yes + " ", "a malformed yescrypt hash" + advice},
      {"bob:" + std::string(bcrypt).replace(4, 2, "03"), "a malformed bcrypt hash" + advice},
      {"bob:" + mkpasswd("sha512crypt", kPassword).insert(3, "rounds=999$"),
       "a malformed sha512-crypt hash" + advice},
      {"dashboard:key-sha256:" + std::string(64, 'A'), "a key line's digest is not 64 lowercase hex digits"},
      {"dashboard:key-sha256:" + std::string(63, 'a'), "a key line's digest is not 64 lowercase hex digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    UsersFile file("# accounts\nalice:" + yes + "\n" + c.line + "\nzoe:" + yes + "\n");
    Result<Users> users = readUsers(file.path());
    ASSERT_FALSE(users.ok());
    EXPECT_EQ(users.error().text(), file.path() + ":3: " + c.reason);
  }
  // What stood where a hash belongs never shows in the error, since it may be a password.
  UsersFile plain("carol:Tr0ub4dor&3\n");
  Result<Users> users = readUsers(plain.path());
  ASSERT_FALSE(users.ok());
  EXPECT_THAT(users.error().text(), Not(HasSubstr("Tr0ub4dor")));
}

TEST(UsersFile, AFileOthersMayWriteOrThatIsNoFileIsRefusedAsAWhole) {
  const std::string good = "alice:" + goodHashes().byKind.at("yescrypt") + "\n";
  UsersFile file(good);
  EXPECT_TRUE(readUsers(file.path()).ok());
  struct Case {
    mode_t mode;
    const char* shown;
  };
  for (const Case c : {Case{0602, "0602"}, Case{0620, "0620"}, Case{0666, "0666"}}) {
    file.write(good, c.mode);
    Result<Users> users = readUsers(file.path());
    ASSERT_FALSE(users.ok()) << c.shown;
    EXPECT_EQ(users.error().text(), file.path() + ": others than its owner may write it (mode " + c.shown +
                                        "): chmod go-w " + file.path());
  }
  // Readable by all is not refused: a stolen hash of default cost holds out, and a key's digest
  // tells nothing of the key.
  file.write(good, 0644);
  EXPECT_TRUE(readUsers(file.path()).ok());

  testing::ScratchDirectory directory;
  const std::string missing = directory.path() + "/missing";
  Result<Users> users = readUsers(missing);
  ASSERT_FALSE(users.ok());
  EXPECT_EQ(users.error().text(), missing + ": No such file or directory");
  EXPECT_TRUE(users.error().is(ENOENT));

  users = readUsers(directory.path());
  ASSERT_FALSE(users.ok());
  EXPECT_EQ(users.error().text(), directory.path() + ": not a regular file");

  // A FIFO in the file's place is refused at once, not waited on.
  const std::string fifo = directory.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  users = readUsers(fifo);
  ASSERT_FALSE(users.ok());
  EXPECT_EQ(users.error().text(), fifo + ": not a regular file");

  file.write(std::string(1 << 20, '#') + "\n");
  users = readUsers(file.path());
  ASSERT_FALSE(users.ok());
  EXPECT_EQ(users.error().text(), file.path() + ": larger than 1 MiB");

  // Owned by another user, who could rewrite it: only possible to set up as root.
  if (::geteuid() == 0) {
    file.write(good);
    ASSERT_EQ(::chown(file.path().c_str(), 65534, 65534), 0);
    users = readUsers(file.path());
    ASSERT_FALSE(users.ok());
    EXPECT_EQ(users.error().text(),
              file.path() +
                  ": owned by uid 65534, neither root nor this process's user (uid 0), who may rewrite it");
  }
}

TEST(Passwords, EachKindVerifiesItsOwnPasswordOnly) {
  for (const auto& [kind, hash] : goodHashes().byKind) {
    SCOPED_TRACE(kind + " " + hash);
    EXPECT_TRUE(verifyPassword(kPassword, hash));
    for (const std::string& wrong :
         {std::string(""), std::string("correct horsE"), std::string("correct hors"),
          std::string("correct horse "), std::string("correct horse\0x", 15)})
      EXPECT_FALSE(verifyPassword(wrong, hash)) << ::testing::PrintToString(wrong);
    // The hash's own last character changed: crypt computes the right result, which differs.
    std::string altered = hash;
    altered.back() = altered.back() == 'a' ? 'b' : 'a';
    EXPECT_FALSE(verifyPassword(kPassword, altered));
  }
  // A hash of a kind that is refused verifies nothing, even its own password.
  for (const char* method : {"descrypt", "md5crypt", "sha256crypt"}) {
    const std::string weak = mkpasswd(method, kPassword);
    EXPECT_FALSE(verifyPassword(kPassword, weak)) << weak;
  }
  EXPECT_FALSE(verifyPassword("", ""));
}

// The verifying pool runs several at once: each has its own crypt_data (ThreadSanitizer watches).
TEST(Passwords, SeveralThreadsVerifyAtOnce) {
  std::vector<std::string> hashes;
  for (const auto& [kind, hash] : goodHashes().byKind) hashes.push_back(hash);
  std::vector<int> right(hashes.size()), wrong(hashes.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < hashes.size(); ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        right[i] += verifyPassword(kPassword, hashes[i]) ? 1 : 0;
        wrong[i] += verifyPassword("wrong horse", hashes[i]) ? 1 : 0;
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(right[i], 3) << hashes[i];
    EXPECT_EQ(wrong[i], 0) << hashes[i];
  }
}

// The parameters field of a yescrypt hash, "$y$PARAMS$SALT$HASH": the cost.
std::string yescryptCost(const std::string& hash) {
  if (!hash.starts_with("$y$")) return "not yescrypt: " + hash;
  return hash.substr(3, hash.find('$', 3) - 3);
}

TEST(Passwords, HashPasswordMakesDefaultCostYescryptWithAFreshSalt) {
  Result<std::string> first = hashPassword("pässwörd");
  Result<std::string> second = hashPassword("pässwörd");
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_NE(first.value(), second.value());
  // The default cost is the one mkpasswd uses too.
  EXPECT_EQ(yescryptCost(first.value()), yescryptCost(goodHashes().byKind.at("yescrypt")));
  EXPECT_TRUE(verifyPassword("pässwörd", first.value()));
  EXPECT_TRUE(verifyPassword("pässwörd", second.value()));
  EXPECT_FALSE(verifyPassword("passwort", first.value()));

  Result<std::string> withNul = hashPassword(std::string("ab\0cd", 5));
  ASSERT_FALSE(withNul.ok());
  EXPECT_EQ(withNul.error().text(), "the password holds a NUL byte");
  Result<std::string> tooLong = hashPassword(std::string(600, 'x'));
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().text(), "the password is longer than 511 bytes");
}

TEST(Passwords, DummyHashIsOneDefaultCostYescryptThatVerifiesNothing) {
  // Asked for by several threads at once, it is made once.
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &dummyHash(); });
  for (std::thread& thread : threads) thread.join();
  for (const std::string* each : seen) EXPECT_EQ(each, seen[0]);

  const std::string& dummy = dummyHash();
  // An unknown name costs what a wrong password costs: the same kind and cost as a real hash.
  EXPECT_EQ(yescryptCost(dummy), yescryptCost(hashPassword("x").value()));
  UsersFile file("nobody:" + dummy + "\n");
  EXPECT_TRUE(readUsers(file.path()).ok());
  for (const char* guess : {"", "password", "admin", "correct horse"})
    EXPECT_FALSE(verifyPassword(guess, dummy));
}

TEST(Keys, NewKeyToKeyLineToUsersFileToFindKeyAndRevokedAgain) {
  const std::string dashboard = newKey(), printer = newKey();
  EXPECT_THAT(dashboard, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(dashboard, printer);
  const std::string line = keyLine("dashboard", dashboard);
  EXPECT_THAT(line, MatchesRegex("dashboard:key-sha256:[0-9a-f]{64}\n"));
  EXPECT_THAT(line, Not(HasSubstr(dashboard)));  // the file holds the digest only

  const std::string account = "alice:" + goodHashes().byKind.at("yescrypt") + "\n";
  UsersFile file(account + line + keyLine("printer", printer));
  Result<Users> users = readUsers(file.path());
  ASSERT_TRUE(users.ok()) << users.error().text();
  EXPECT_EQ(findKey(*users, dashboard), "dashboard");
  EXPECT_EQ(findKey(*users, printer), "printer");
  std::string wrong = dashboard;
  wrong[5] = wrong[5] == '0' ? '1' : '0';
  for (const std::string& other :
       {wrong, dashboard.substr(1), dashboard + "0", std::string(), std::string("alice")})
    EXPECT_EQ(findKey(*users, other), std::nullopt) << other;

  // Deleting its line revokes it; the other key stays.
  file.write(account + keyLine("printer", printer));
  users = readUsers(file.path());
  ASSERT_TRUE(users.ok()) << users.error().text();
  EXPECT_EQ(findKey(*users, dashboard), std::nullopt);
  EXPECT_EQ(findKey(*users, printer), "printer");

  // The digest is SHA-256 of the key's text (FIPS 180-2's "abc"), so a line can be made by hand
  // with sha256sum for a key of one's own choosing.
  const KeyDigest abc = keyDigest("abc");
  EXPECT_EQ(keyLine("k", "abc"),
            "k:key-sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
  EXPECT_EQ(abc[0], 0xba);
  EXPECT_EQ(abc[31], 0xad);
}

std::string base64(std::string_view bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(size));
  return encoded;
}

TEST(BasicAuthorization, HeaderValuesAndTheCredentialsTheyCarry) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> expected;  // name, password
  };
  using Pair = std::pair<std::string, std::string>;
  const std::string longPassword(756, 'p');
  const std::string longest = "Basic   " + base64("alice:" + longPassword);
  ASSERT_EQ(longest.size(), 1024u);
  const Case cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", Pair{"alice", "secret"}},
      {"basic YWxpY2U6c2VjcmV0", Pair{"alice", "secret"}},
      {"BASIC YWxpY2U6c2VjcmV0", Pair{"alice", "secret"}},
      {"Basic   YWxpY2U6c2VjcmV0", Pair{"alice", "secret"}},
      {"Basic \tYWxpY2U6c2VjcmV0", Pair{"alice", "secret"}},
      {"Basic YWxpY2U6", Pair{"alice", ""}},               // an empty password
      {"Basic OnNlY3JldA==", Pair{"", "secret"}},          // an empty name: no account has it
      {"Basic YWxpY2U6cGE6c3M=", Pair{"alice", "pa:ss"}},  // the first colon splits
      {"Basic asO2cmc6cMOkc3N3w7ZyZA==", Pair{"j\xc3\xb6rg", "p\xc3\xa4ssw\xc3\xb6rd"}},  // UTF-8 kept
      {"Basic YWxpY2U6c2VjcmU=", Pair{"alice", "secre"}},
      {longest, Pair{"alice", longPassword}},
      {"Basic    " + base64("alice:" + longPassword), std::nullopt},  // 1025 bytes: over 1 KiB
      {"Bearer YWxpY2U6c2VjcmV0", std::nullopt},
      {"Digest username=\"alice\", realm=\"camstream\"", std::nullopt},
      {"Basi YWxpY2U6c2VjcmV0", std::nullopt},
      {"BasicYWxpY2U6c2VjcmV0", std::nullopt},
      {"Basic", std::nullopt},
      {"Basic ", std::nullopt},
      {" Basic YWxpY2U6c2VjcmV0", std::nullopt},
      {"Basic YWxpY2U=", std::nullopt},           // "alice": no colon
      {"Basic YWxpY2U6c2VjcmV0=", std::nullopt},  // not a multiple of four
      {"Basic YWxpY2U6c2VjcmU", std::nullopt},    // padding left out
      {"Basic YWxpY2U6c2VjcmV=", std::nullopt},   // padded bits not zero
      {"Basic YWxpY2U6c2VjcmU/", Pair{"alice", "secre?"}},
      {"Basic YWxpY2U6c2VjcmU_", std::nullopt},      // the URL alphabet
      {"Basic YWxp Y2U6c2VjcmV0", std::nullopt},     // a blank inside
      {"Basic YWxpY2U6c2VjcmV0 ", std::nullopt},     // a blank after
      {"Basic YW=pY2U6c2VjcmV0", std::nullopt},      // padding inside
      {"Basic YWxpY2U6c2UAY3JldA==", std::nullopt},  // a NUL in the password
      {"Basic YWwBaWNlOng=", std::nullopt},          // a control character in the name
      {std::string("Basic YWxpY2U6c2VjcmV0\0", 23), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.header));
    std::optional<BasicCredentials> credentials = parseBasicAuthorization(c.header);
    ASSERT_EQ(credentials.has_value(), c.expected.has_value());
    if (!credentials) continue;
    EXPECT_EQ(credentials->name, c.expected->first);
    EXPECT_EQ(credentials->password, c.expected->second);
  }
}

}  // namespace
}  // namespace camstream
