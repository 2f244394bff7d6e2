// The commands that look after a users file, run as the real binary: --hash-password from a pipe
// and from a terminal (a pseudo-terminal, driven by Python's pty support), --new-key creating and
// appending to a users file and refusing one it would not serve with. No camera is needed: they
// never touch a device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "access/accounts.hpp"
#include "service_process.hpp"
#include "test_process.hpp"

namespace camstream::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// camstream with `arguments`, its standard input the file `input`.
testing::Finished runWithInput(const std::string& input, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$CAMSTREAM_INPUT\"",
                                   CAMSTREAM_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return testing::runToEnd(argv, 30s, {.env = {{"CAMSTREAM_INPUT", input}}});
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

TEST(HashPasswordCommand, ThePasswordOnStandardInputBecomesAHashThatVerifiesIt) {
  struct Case {
    std::string input;
    std::string password;
  };
  const Case cases[] = {
      {"correct horse\n", "correct horse"},
      {"correct horse\r\n", "correct horse"},
      {"correct horse", "correct horse"},      // no newline at the end
      {"first line\nsecond\n", "first line"},  // the first line only
      {"p\xc3\xa4ssw\xc3\xb6rd:with:colons\n", "p\xc3\xa4ssw\xc3\xb6rd:with:colons"},
  };
  testing::ScratchDirectory scratch;
  const std::string input = scratch.path() + "/input";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    writeFile(input, c.input);
    testing::Finished run = runWithInput(input, {"--hash-password"});
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");  // no prompt when standard input is no terminal
    ASSERT_THAT(run.output, MatchesRegex("\\$y\\$[./0-9A-Za-z]+\\$[./0-9A-Za-z]+\\$[./0-9A-Za-z]{43}\n"));
    const std::string hash = run.output.substr(0, run.output.size() - 1);
    EXPECT_TRUE(verifyPassword(c.password, hash));
    EXPECT_FALSE(verifyPassword(c.password + "x", hash));
    // What it prints is a line a users file takes.
    writeFile(scratch.path() + "/users", "alice:" + hash + "\n");
    Result<Users> users = readUsers(scratch.path() + "/users");
    EXPECT_TRUE(users.ok()) << users.error().text();
  }
  struct Refused {
    std::string input;
    const char* line;
  };
  const Refused refusals[] = {
      {"", "camstream: no password given; nothing was hashed\n"},
      {"\n", "camstream: no password given; nothing was hashed\n"},
      {"tab\there\n", "camstream: the password holds a control character, which HTTP Basic cannot carry\n"},
      {std::string(600, 'x') + "\n", "camstream: the password is longer than 511 bytes\n"},
      {std::string(5000, 'x') + "\n", "camstream: the password is longer than 511 bytes\n"},
  };
  for (const Refused& r : refusals) {
    SCOPED_TRACE(::testing::PrintToString(r.input));
    writeFile(input, r.input);
    testing::Finished run = runWithInput(input, {"--hash-password"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, r.line);
  }
}

// Runs camstream --hash-password on a pseudo-terminal and answers its prompts; prints what the
// terminal showed (JSON), how the program ended, and whether echo is on again afterwards.
constexpr const char* kTerminalDriver = R"(
import json, os, select, signal, subprocess, sys, termios, time
binary, mode = sys.argv[1], sys.argv[2]
answers = {'same': ['correct horse', 'correct horse'], 'differ': ['correct horse', 'wrong horse'],
           'interrupt': []}[mode]
master, slave = os.openpty()
child = subprocess.Popen([binary, '--hash-password'], stdin=slave, stdout=slave, stderr=slave)
shown = b''
deadline = time.monotonic() + 20
def read_until(text):
    global shown
    while text not in shown and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try: shown += os.read(master, 4096)
            except OSError: return
for prompt, answer in zip([b'Password: ', b'Again: '], answers):
    read_until(prompt)
    os.write(master, answer.encode() + b'\n')
if mode == 'interrupt':
    read_until(b'Password: ')
    time.sleep(0.2)  # echo is off once the prompt is out and the program waits
    echo_while_asking = termios.tcgetattr(slave)[3] & termios.ECHO
    child.send_signal(signal.SIGINT)
try: status = child.wait(timeout=max(1, deadline - time.monotonic()))
except subprocess.TimeoutExpired:
    child.kill(); status = 'killed'
while True:
    ready, _, _ = select.select([master], [], [], 0.2)
    if not ready: break
    try: chunk = os.read(master, 4096)
    except OSError: break
    if not chunk: break
    shown += chunk
echo = termios.tcgetattr(slave)[3] & termios.ECHO
print(json.dumps({'shown': shown.decode('utf-8', 'replace'), 'status': status, 'echo': bool(echo),
                  'echo_while_asking': bool(echo_while_asking) if mode == 'interrupt' else None}))
)";

struct TerminalRun {
  std::string shown;
  std::string status;
  std::string echo;
  std::string echoWhileAsking;
};

TerminalRun onTerminal(const std::string& mode) {
  testing::Finished run = testing::runToEnd({"python3", "-c", kTerminalDriver, CAMSTREAM_BINARY, mode}, 40s);
  EXPECT_EQ(run.status, 0) << run.errors;
  // Each field of the one JSON line, as text: enough to compare, without a JSON parser.
  auto field = [&run](const std::string& name) {
    std::smatch match;
    const std::regex pattern("\"" + name + "\": (\"(?:[^\"\\\\]|\\\\.)*\"|[^,}]+)");
    return std::regex_search(run.output, match, pattern) ? match[1].str() : "missing in " + run.output;
  };
  return {field("shown"), field("status"), field("echo"), field("echo_while_asking")};
}

TEST(HashPasswordCommand, FromATerminalItAsksTwiceWithoutEchoAndPutsTheTerminalBack) {
  ASSERT_TRUE(testing::onPath("python3")) << "python3 is not installed (make test installs it)";
  TerminalRun same = onTerminal("same");
  EXPECT_EQ(same.status, "0") << same.shown;
  EXPECT_EQ(same.echo, "true");
  // The prompts and the newlines after each answer show; the password never does.
  EXPECT_THAT(same.shown,
              MatchesRegex("\"Password: (\\\\r)?\\\\nAgain: (\\\\r)?\\\\n\\$y\\$[^\\\\]+\\\\r\\\\n\""));
  EXPECT_THAT(same.shown, Not(HasSubstr("horse")));
  std::smatch hash;
  ASSERT_TRUE(std::regex_search(same.shown, hash, std::regex("\\$y\\$[./0-9A-Za-z$]+")));
  EXPECT_TRUE(verifyPassword("correct horse", hash.str()));

  TerminalRun differ = onTerminal("differ");
  EXPECT_EQ(differ.status, "1");
  EXPECT_EQ(differ.echo, "true");
  EXPECT_THAT(differ.shown, HasSubstr("camstream: the two passwords differ; nothing was hashed"));
  EXPECT_THAT(differ.shown, Not(HasSubstr("$y$")));

  // Interrupted while asking: echo was off, and is on again once the signal has ended it.
  TerminalRun interrupted = onTerminal("interrupt");
  EXPECT_EQ(interrupted.echoWhileAsking, "false");
  EXPECT_EQ(interrupted.status, "-2");  // Python's way of telling "ended by SIGINT"
  EXPECT_EQ(interrupted.echo, "true");
}

TEST(NewKeyCommand, AddsEachKeyToTheUsersFileAndPrintsItOnce) {
  testing::ScratchDirectory scratch;
  const std::string path = scratch.path() + "/users";
  std::vector<std::pair<std::string, std::string>> added;  // name, key
  for (const char* name : {"dashboard", "Home Assistant"}) {
    SCOPED_TRACE(name);
    testing::Finished run = testing::runToEnd({CAMSTREAM_BINARY, "--users", path, "--new-key", name}, 30s);
    ASSERT_EQ(run.status, 0) << run.errors;
    ASSERT_THAT(run.output, MatchesRegex("[0-9a-f]{32}\n"));
    const std::string key = run.output.substr(0, 32);
    EXPECT_EQ(run.errors, "camstream: key \"" + std::string(name) + "\" added to " + path +
                              "; it is shown this once only: delete its line to revoke it\n");
    added.emplace_back(name, key);
  }
  // Made with mode 0600; the file holds the digests only.
  struct ::stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  const std::string text = readFile(path);
  EXPECT_EQ(text, keyLine(added[0].first, added[0].second) + keyLine(added[1].first, added[1].second));
  Result<Users> users = readUsers(path);
  ASSERT_TRUE(users.ok()) << users.error().text();
  for (const auto& [name, key] : added) {
    EXPECT_EQ(findKey(*users, key), name);
    EXPECT_THAT(text, Not(HasSubstr(key)));
  }

  // A file whose last line has no newline gets the key on a line of its own.
  const std::string account = "alice:" + hashPassword("x").value();
  writeFile(path, "# cameras\n" + account);
  testing::Finished run = testing::runToEnd({CAMSTREAM_BINARY, "--users=" + path, "--new-key=printer"}, 30s);
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(readFile(path), "# cameras\n" + account + "\n" + keyLine("printer", run.output.substr(0, 32)));
  users = readUsers(path);
  ASSERT_TRUE(users.ok()) << users.error().text();
  EXPECT_EQ(users->accounts.size(), 1u);
  EXPECT_EQ(findKey(*users, run.output.substr(0, 32)), "printer");
}

TEST(NewKeyCommand, AFileTheServiceWouldRefuseOrANameInUseIsLeftAsItWas) {
  testing::ScratchDirectory scratch;
  const std::string path = scratch.path() + "/users";
  const std::string good = "alice:" + hashPassword("x").value() + "\n";
  struct Case {
    std::string text;
    mode_t mode;
    std::string name;
    std::string line;  // standard error, "PATH" standing for the file's path
  };
  const Case cases[] = {
      {good, 0600, "alice", "camstream: PATH has the name \"alice\" already; nothing was added"},
      {good, 0660, "dashboard",
       "camstream: PATH: others than its owner may write it (mode 0660): chmod go-w PATH"},
      {good + "bob:hunter2\n", 0600, "dashboard",
       "camstream: PATH:2: a plain-text password, not a hash: make one with camstream --hash-password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    writeFile(path, c.text, c.mode);
    testing::Finished run = testing::runToEnd({CAMSTREAM_BINARY, "--users", path, "--new-key", c.name}, 30s);
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, std::regex_replace(c.line, std::regex("PATH"), path) + "\n");
    EXPECT_EQ(readFile(path), c.text);
  }
  testing::Finished run = testing::runToEnd({CAMSTREAM_BINARY, "--new-key", "dashboard"}, 30s);
  EXPECT_EQ(run.status, 64);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors,
            "camstream: --new-key: needs --users FILE, the file to add the key to; see camstream --help\n");

  // A directory that cannot hold the file: nothing printed, no key lost.
  run =
      testing::runToEnd({CAMSTREAM_BINARY, "--users", scratch.path() + "/none/users", "--new-key", "x"}, 30s);
  EXPECT_EQ(run.status, 64);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, "camstream: " + scratch.path() + "/none/users: No such file or directory\n");
}

}  // namespace
}  // namespace camstream::e2e
