// The Debian package as a user gets it: what it installs, what it depends
// on, what lintian says of it, and its systemd unit read back by systemd's
// own tools in a throw-away root (no systemd runs as PID 1 here).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "test_process.hpp"

namespace camstream::testing {
namespace {

// Checks the built package from the outside, through the output and exit status of dpkg-deb, man,
// readelf, lintian, systemd-analyze and systemctl. The fixture unpacks the package into a scratch
// root, and the tests based on it inspect that tree or point the tools at it with --root, so
// nothing has to be installed on the host. Tests that need the host's units around the packaged
// ones call addHostUnits() before running the tool. The lintian test needs no unpacked tree and
// works on the package file alone.
const std::string kPackage = PACKAGE_FILE;
const std::string kUnit = "camstream.service";
// The service and an instance of the template unit, which share their confinement.
const std::vector<std::string> kUnits = {kUnit, "camstream@garage.service"};

// Splits at runs of whitespace, so no word is ever empty; callers may look at word.back() without
// a check.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::stringstream stream(text);
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// The package unpacked into a throw-away root, next to the host's own
// systemd units, which the unit's dependencies (sysinit.target, ...) need.
class InstalledPackage : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a test may add stubs, control files or host
  // units to the tree without disturbing another. The path is checked first because with an empty
  // one root() + "/usr/lib/systemd/system" would name the host's own directory. A failed assertion
  // here keeps the test body from running.
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    Finished unpacked = runToEnd({"dpkg-deb", "-x", kPackage, root()}, 60s);
    ASSERT_EQ(unpacked.status, 0) << unpacked.errors;
  }

  void addHostUnits() {
    // The package ships its units under /lib/systemd/system, so the host's copies go to a
    // directory of their own beside them. The "/." in the copy's source takes the directory's
    // contents rather than nesting the directory itself.
    std::string vendorUnits = root() + "/usr/lib/systemd/system";
    ASSERT_EQ(runToEnd({"mkdir", "-p", vendorUnits}, 10s).status, 0);
    Finished copied = runToEnd({"cp", "-a", "/lib/systemd/system/.", vendorUnits}, 60s);
    ASSERT_EQ(copied.status, 0) << copied.errors;
  }

  const std::string& root() const { return root_.path(); }

  // What systemd-analyze security says of the unit's sandbox, setting by setting.
  void expectConfined(const std::string& unit);

  // Takes the subcommand first and its options after it; the tool's name is put in front here.
  Finished analyze(std::vector<std::string> args) {
    args.insert(args.begin(), "systemd-analyze");
    // systemd-analyze verify looks the unit's Documentation= up with man(1).
    return runToEnd(std::move(args), 60s, {.env = {{"MANPATH", root() + "/usr/share/man"}}});
  }

 private:
  ScratchDirectory root_;
};

TEST_F(InstalledPackage, InstallsTheServiceItsUnitAndItsDocumentation) {
  struct Installed {
    const char* path;
    mode_t mode;
  };
  const Installed files[] = {
      {"/usr/bin/camstream", 0755},
      {"/lib/systemd/system/camstream.service", 0644},
      {"/lib/systemd/system/camstream@.service", 0644},
      {"/etc/default/camstream", 0644},
      {"/usr/share/man/man8/camstream.8.gz", 0644},
      {"/usr/share/doc/camstream/copyright", 0644},
      {"/usr/share/doc/camstream/changelog.gz", 0644},
  };
  for (const Installed& file : files) {
    struct stat status {};
    ASSERT_EQ(::stat((root() + file.path).c_str(), &status), 0) << file.path;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << file.path;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a binary with
    // mode 04755 would not pass for 0755.
    EXPECT_EQ(status.st_mode & 07777, file.mode) << file.path;
  }
}

TEST_F(InstalledPackage, ManualRendersWithoutWarnings) {
  // MANWIDTH fixes the line length, so the rendered text does not depend on the terminal the tests
  // run in.
  Finished page = runToEnd({"man", "--warnings", "-l", root() + "/usr/share/man/man8/camstream.8.gz"}, 30s,
                           {.env = {{"MANWIDTH", "80"}, {"MAN_KEEP_FORMATTING", ""}}});
  ASSERT_EQ(page.status, 0) << page.errors;
  // Formatting warnings arrive on standard error, so the page must leave it empty as well as exit
  // with 0.
  EXPECT_EQ(page.errors, "");
  // The newlines on both sides make a heading count only as a whole unindented line, not as words
  // inside a paragraph.
  for (const char* section :
       {"NAME", "FIXED SETTINGS", "THE STREAM", "SEVERAL VIEWERS", "LOG LINES", "EXIT STATUS"})
    EXPECT_NE(page.output.find(std::string("\n") + section + "\n"), std::string::npos) << section;
  EXPECT_NE(page.output.find("http://HOST:9090/stream"), std::string::npos);
}

TEST_F(InstalledPackage, DependsOnEveryLibraryTheServiceLoadsAndOnV4l2Ctl) {
  Finished control = runToEnd({"dpkg-deb", "--field", kPackage, "Depends"}, 30s);
  ASSERT_EQ(control.status, 0) << control.errors;
  // The leading ", " lets the first dependency be found by the same ", NAME" search as the later
  // ones.
  std::string depends = ", " + control.output;
  EXPECT_NE(depends.find(", v4l-utils"), std::string::npos) << depends;

  Finished dynamic = runToEnd({"readelf", "--dynamic", root() + "/usr/bin/camstream"}, 30s);
  ASSERT_EQ(dynamic.status, 0) << dynamic.errors;
  // Captures the name in brackets: "(NEEDED) Shared library: [libc.so.6]" yields libc.so.6.
  std::regex needed(R"(\(NEEDED\).*\[([^\]]+)\])");
  int libraries = 0;
  for (std::sregex_iterator match(dynamic.output.begin(), dynamic.output.end(), needed), end; match != end;
       ++match, ++libraries) {
    std::string library = (*match)[1];
    // The dynamic section gives bare file names, so the pattern accepts any directory before the
    // name.
    Finished owner = runToEnd({"dpkg-query", "--search", "*/" + library}, 30s);
    ASSERT_EQ(owner.status, 0) << library << ": " << owner.errors;
    bool declared = false;
    for (const std::string& word : wordsOf(owner.output)) {
      if (word.back() != ':') continue;  // "PACKAGE:ARCH:" before each path
      std::string package = word.substr(0, word.find(':'));
      // The name must end at a blank or a comma. For "libc6:amd64:" the package is libc6, which
      // matches ", libc6 (>= 2.34)" but not ", libc6-dev".
      declared = declared || depends.find(", " + package + " ") != std::string::npos ||
                 depends.find(", " + package + ",") != std::string::npos;
    }
    EXPECT_TRUE(declared) << library << " comes from " << owner.output << " which Depends lacks: " << depends;
  }
  // Without a minimum, a listing in which the pattern matched nothing would skip the loop and
  // pass.
  EXPECT_GE(libraries, 3) << dynamic.output;
}

TEST(Package, IsLintianClean) {
  Finished lintian = runToEnd({"lintian", "--fail-on", "error,warning", kPackage}, 170s);
  EXPECT_EQ(lintian.status, 0) << lintian.output << lintian.errors;
  // Looks for error and warning tags at the start of a line, as a second check beside the exit
  // status.
  std::regex tag(R"((^|\n)[EW]: )");
  EXPECT_FALSE(std::regex_search(lintian.output, tag)) << lintian.output;
}

TEST_F(InstalledPackage, UnitVerifies) {
  addHostUnits();
  for (const std::string& unit : kUnits) {
    Finished verify = analyze({"verify", "--root=" + root(), unit});
    EXPECT_EQ(verify.status, 0) << unit;
    // Unknown or misspelt settings are only warned about: nothing may be said.
    EXPECT_EQ(verify.output + verify.errors, "") << unit;
  }
}

TEST_F(InstalledPackage, UnitExposureIsBelowTwo) {
  for (const std::string& unit : kUnits) {
    // With --offline=yes the tool rates the unit files under the root instead of asking a running
    // service manager.
    Finished security = analyze({"security", "--offline=yes", "--root=" + root(), unit});
    ASSERT_EQ(security.status, 0) << security.errors;
    std::smatch level;
    // The unit name becomes part of a pattern, so its dot is escaped: camstream.service turns into
    // camstream\.service. A line ending in "camstream.service: 1.4" then captures "1.4", which is
    // below the limit of 2.0.
    std::regex overall("Overall exposure level for " +
                       std::regex_replace(unit, std::regex(R"(\.)"), R"(\.)") + R"(: ([0-9]+\.[0-9]))");
    ASSERT_TRUE(std::regex_search(security.output, level, overall)) << security.output;
    EXPECT_LT(std::stod(level[1]), 2.0) << security.output;
  }
}

TEST_F(InstalledPackage, UnitConfinesTheService) {
  for (const std::string& unit : kUnits) {
    SCOPED_TRACE(unit);
    expectConfined(unit);
  }
}

void InstalledPackage::expectConfined(const std::string& unit) {
  Finished security = analyze({"security", "--offline=yes", "--json=short", "--root=" + root(), unit});
  ASSERT_EQ(security.status, 0) << security.errors;
  std::map<std::string, std::pair<bool, std::string>> settings;  // name: (set, description)
  // Relies on the fields coming in exactly this order. An entry whose "set" is neither true nor
  // false does not match and stays out of the map. The delimiter "re" is needed because the
  // pattern itself contains )".
  std::regex entry(
      R"re(\{"set":(true|false),"name":"([^"]*)","json_field":"[^"]*","description":"([^"]*)")re");
  for (std::sregex_iterator match(security.output.begin(), security.output.end(), entry), end; match != end;
       ++match)
    settings[(*match)[2]] = {(*match)[1] == "true", (*match)[3]};
  // For a name with "~", true means that the unit shuts out that address family, call group,
  // capability or namespace type.
  for (const char* name :
       {"User=/DynamicUser=", "NoNewPrivileges=", "ProtectSystem=", "ProtectHome=", "PrivateTmp=",
        "RestrictAddressFamilies=~AF_PACKET", "RestrictAddressFamilies=~AF_NETLINK",
        "SystemCallFilter=~@privileged", "SystemCallFilter=~@mount", "CapabilityBoundingSet=~CAP_SYS_ADMIN",
        "ProtectKernelTunables=", "ProtectControlGroups=", "RestrictNamespaces=~user",
        "MemoryDenyWriteExecute="}) {
    // Must come before the lookup below: operator[] would insert a missing name as false, making
    // an absent setting look like one that is merely off.
    ASSERT_TRUE(settings.count(name)) << name << " is not in\n" << security.output;
    EXPECT_TRUE(settings[name].first) << name << ": " << settings[name].second;
  }
  // The device list is closed: V4L2 nodes, which --device chooses among, and, for
  // ProtectClock=, the clock for reading.
  EXPECT_NE(settings["DeviceAllow="].second.find("char-rtc:r char-video4linux:rw"), std::string::npos)
      << settings["DeviceAllow="].second;
  // One thread serves everything, so a handful of tasks is all it ever needs.
  const std::string unit = readWholeFile(root() + "/lib/systemd/system/" + kUnit);
  EXPECT_NE(unit.find("\nTasksMax=16\n"), std::string::npos) << unit;
}

// Each unit reads its options file and passes its options on; a bad option
// (exit status 64) is not worth a restart.
TEST_F(InstalledPackage, UnitsStartCamstreamWithTheOptionsOfTheirFile) {
  // The "-" lets camstream.service start without its file. The template has no "-", so an instance
  // whose file is missing fails to start.
  const std::pair<const char*, const char*> units[] = {
      {"camstream.service", "EnvironmentFile=-/etc/default/camstream\n"},
      {"camstream@.service", "EnvironmentFile=/etc/camstream/%i.conf\n"},
  };
  for (const auto& [unit, environmentFile] : units) {
    SCOPED_TRACE(unit);
    std::string text = readWholeFile(root() + "/lib/systemd/system/" + unit);
    // Matching from newline to newline requires the whole line, so a commented-out or longer
    // setting does not count.
    for (const char* line : {environmentFile, "ExecStart=/usr/bin/camstream $CAMSTREAM_OPTIONS\n",
                             "RestartPreventExitStatus=64\n"})
      EXPECT_NE(text.find(std::string("\n") + line), std::string::npos) << line << " is not in\n" << text;
  }
}

// The defaults file keeps a local edit through upgrades, and its commented-out
// line shows every option of the packaged binary's --help with its default.
TEST_F(InstalledPackage, DefaultsFileIsAConffileWithEveryOptionAtItsDefault) {
  Finished conffiles = runToEnd({"dpkg-deb", "--info", kPackage, "conffiles"}, 30s);
  ASSERT_EQ(conffiles.status, 0) << conffiles.errors;
  EXPECT_EQ(conffiles.output, "/etc/default/camstream\n");

  // Runs the unpacked binary directly on the host, so the libraries it loads must be present
  // there.
  Finished help = runToEnd({root() + "/usr/bin/camstream", "--help"}, 30s);
  ASSERT_EQ(help.status, 0) << help.errors;
  std::string defaults = readWholeFile(root() + "/etc/default/camstream");
  std::smatch commented;
  ASSERT_TRUE(std::regex_search(defaults, commented, std::regex("\n#CAMSTREAM_OPTIONS=\"([^\"]*)\"\n")))
      << defaults;
  // Padding with blanks lets the first and last words match as whole words too; a default of 80 is
  // not found in 8080.
  const std::string shown = " " + commented[1].str() + " ";
  // Matches a whole help line: two blanks, the option, its value's placeholder, a text and ";
  // default VALUE". A line like "  --size WxH  frame size; default 640x480" gives --size and
  // 640x480. Other help lines are skipped.
  std::regex option(R"(  (--[a-z]+) \S+ +.*; default (\S+))");
  int options = 0;
  std::stringstream lines(help.output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, option)) continue;
    ++options;
    EXPECT_NE(shown.find(" " + match[1].str() + " " + match[2].str() + " "), std::string::npos)
        << match[1] << " " << match[2] << " is not in " << shown;
  }
  EXPECT_EQ(options, 5) << help.output;
  // Five options with one value each make ten words. As the five pairs were looked for above, this
  // count rules out anything extra in the commented line.
  EXPECT_EQ(wordsOf(shown).size(), 10u) << shown;
}

TEST_F(InstalledPackage, EnablingTheUnitStartsItAtBoot) {
  addHostUnits();
  Finished enable = runToEnd({"systemctl", "--root=" + root(), "enable", kUnit}, 60s);
  ASSERT_EQ(enable.status, 0) << enable.errors;
  // readlink() writes no terminating zero. The zeroed buffer and the limit of 255 bytes leave one
  // in place for the comparison.
  char target[256] = {};
  std::string wants = root() + "/etc/systemd/system/multi-user.target.wants/" + kUnit;
  ASSERT_GT(::readlink(wants.c_str(), target, sizeof target - 1), 0) << wants;
  // The link holds the path as the installed system will see it, without the scratch root in
  // front.
  EXPECT_STREQ(target, "/lib/systemd/system/camstream.service");
}

// The maintainer scripts, run against stand-ins for deb-systemd-helper and
// friends that only write down how they were called.
TEST_F(InstalledPackage, MaintainerScriptsEnableAndForgetTheUnit) {
  std::string control = root() + "/DEBIAN", stubs = root() + "/stubs", calls = root() + "/calls";
  ASSERT_EQ(runToEnd({"dpkg-deb", "--control", kPackage, control}, 30s).status, 0);
  ASSERT_EQ(::mkdir(stubs.c_str(), 0755), 0);
  for (const char* helper : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
    std::string stub = stubs + "/" + helper;
    // A call such as "deb-systemd-helper enable camstream.service" appends exactly that line to
    // the calls file. The temporary stream closes at the end of the statement, so the stub is
    // complete before a script runs it.
    std::ofstream(stub) << "#!/bin/sh\necho \"" << helper << " $*\" >> '" << calls << "'\n";
    ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
  }
  struct Case {
    const char* script;
    const char* action;
    const char* call;
  };
  const Case cases[] = {
      {"postinst", "configure", "deb-systemd-helper enable camstream.service"},
      {"postrm", "remove", "deb-systemd-helper mask camstream.service"},
      {"postrm", "purge", "deb-systemd-helper purge camstream.service"},
  };
  for (const Case& c : cases) {
    ::unlink(calls.c_str());
    // Given to sh as an argument, a script has its #! line read as a comment, so -e is passed here
    // to stop at the first failing command. The stubs come first in PATH and hide the real
    // helpers, while ordinary tools are still found after them.
    Finished run = runToEnd({"sh", "-e", control + "/" + c.script, c.action}, 30s,
                            {.env = {{"PATH", stubs + ":/usr/sbin:/usr/bin:/sbin:/bin"}}});
    EXPECT_EQ(run.status, 0) << c.script << " " << c.action << ": " << run.errors;
    std::string made = readWholeFile(calls);
    // Further calls by the script are allowed; the newline only makes sure that the expected one
    // has no extra arguments.
    EXPECT_NE(made.find(std::string(c.call) + "\n"), std::string::npos)
        << c.script << " " << c.action << ":\n"
        << made;
  }
}

}  // namespace
}  // namespace camstream::testing
