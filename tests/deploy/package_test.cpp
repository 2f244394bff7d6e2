// The Debian package as a user gets it: what it installs, what it depends
// on, what lintian says of it, and its systemd unit read back by systemd's
// own tools in a throw-away root (no systemd runs as PID 1 here).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "http/peer_limits.hpp"
#include "test_process.hpp"
#include "unit_file.hpp"

namespace camstream::testing {
namespace {

const std::string kPackage = PACKAGE_FILE;
const std::string kRelayPackage = RELAY_PACKAGE_FILE;
const std::string kUnit = "camstream.service";
// The service and an instance of the template unit, which share their confinement.
const std::vector<std::string> kUnits = {kUnit, "camstream@garage.service"};
const std::string kRelayUnit = "camstream-relay.service";

// Both packages unpacked into a throw-away root, next to the host's own
// systemd units, which the units' dependencies (sysinit.target, ...) need.
class InstalledPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    for (const std::string& package : {kPackage, kRelayPackage}) {
      Finished unpacked = runToEnd({"dpkg-deb", "-x", package, root()}, 60s);
      ASSERT_EQ(unpacked.status, 0) << unpacked.errors;
    }
  }

  // What the units need from other packages: the host's units and, for the
  // relay's bridge, the ffmpeg of its Depends.
  void addHostUnits() {
    std::string vendorUnits = root() + "/usr/lib/systemd/system";
    ASSERT_EQ(runToEnd({"mkdir", "-p", vendorUnits}, 10s).status, 0);
    Finished copied = runToEnd({"cp", "-a", "/lib/systemd/system/.", vendorUnits}, 60s);
    ASSERT_EQ(copied.status, 0) << copied.errors;
    copied = runToEnd({"cp", "/usr/bin/ffmpeg", root() + "/usr/bin/ffmpeg"}, 30s);
    ASSERT_EQ(copied.status, 0) << copied.errors;
  }

  const std::string& root() const { return root_.path(); }

  // Runs SCRIPT ACTION of `package`'s control files with DPKG_ROOT set; its
  // output is what the stand-ins wrote down, one call a line.
  Finished runMaintainerScript(const std::string& package, const std::string& script,
                               const std::string& action) {
    const std::string control = root() + "/DEBIAN", stubs = root() + "/stubs", calls = root() + "/calls";
    runToEnd({"rm", "-rf", control, calls}, 10s);
    // What the relay's Depends would have put there: nginx-common's
    // directories, and the users that systemd-tmpfiles looks up in the root.
    runToEnd({"mkdir", "-p", root() + "/etc/nginx/modules-enabled", root() + "/etc/nginx/sites-enabled"},
             10s);
    runToEnd({"cp", "/etc/passwd", "/etc/group", root() + "/etc/"}, 10s);
    Finished unpacked = runToEnd({"dpkg-deb", "--control", package, control}, 30s);
    if (unpacked.status != 0) return unpacked;
    ::mkdir(stubs.c_str(), 0755);
    for (const char* helper : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
      std::string stub = stubs + "/" + helper;
      std::ofstream(stub) << "#!/bin/sh\necho \"" << helper << " $*\" >> '" << calls << "'\n";
      ::chmod(stub.c_str(), 0755);
    }
    Finished run =
        runToEnd({"sh", "-e", control + "/" + script, action}, 30s,
                 {.env = {{"PATH", stubs + ":/usr/sbin:/usr/bin:/sbin:/bin"}, {"DPKG_ROOT", root()}}});
    run.output = readWholeFile(calls);
    return run;
  }

  // What systemd-analyze security says of the unit's sandbox, setting by
  // setting (name: whether it is set, and its description), after checking
  // the settings that every unit of the project has.
  using Settings = std::map<std::string, std::pair<bool, std::string>>;
  Settings expectConfined(const std::string& unit);

  // Takes the subcommand first and its options after it; the tool's name is put in front here.
  Finished analyze(std::vector<std::string> args) {
    args.insert(args.begin(), "systemd-analyze");
    // systemd-analyze verify looks the unit's Documentation= up with man(1).
    return runToEnd(std::move(args), 60s, {.env = {{"MANPATH", root() + "/usr/share/man"}}});
  }

 private:
  ScratchDirectory root_;
};

TEST_F(InstalledPackage, InstallsTheServicesTheirUnitsAndTheirDocumentation) {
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
      {"/lib/systemd/system/camstream-relay.service.d/camstream.conf", 0644},
      {"/lib/systemd/system/camstream-relay.service", 0644},
      {"/usr/libexec/camstream-relay/camstream-relay-bridge", 0755},
      {"/etc/default/camstream-relay", 0644},
      {"/etc/camstream-relay/nginx-rtmp.conf", 0644},
      {"/etc/camstream-relay/nginx-http.conf", 0644},
      {"/usr/lib/tmpfiles.d/camstream-relay.conf", 0644},
      {"/usr/share/camstream-relay/www/index.html", 0644},
      {"/usr/share/doc/camstream-relay/copyright", 0644},
      {"/usr/share/doc/camstream-relay/changelog.gz", 0644},
  };
  for (const Installed& file : files) {
    struct stat status {};
    ASSERT_EQ(::stat((root() + file.path).c_str(), &status), 0) << file.path;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << file.path;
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

TEST(Package, BothAreLintianClean) {
  Finished lintian = runToEnd({"lintian", "--fail-on", "error,warning", kPackage, kRelayPackage}, 170s);
  EXPECT_EQ(lintian.status, 0) << lintian.output << lintian.errors;
  std::regex tag(R"((^|\n)[EW]: )");
  EXPECT_FALSE(std::regex_search(lintian.output, tag)) << lintian.output;
}

TEST_F(InstalledPackage, UnitsVerify) {
  addHostUnits();
  for (const std::string& unit : {kUnits[0], kUnits[1], kRelayUnit}) {
    Finished verify = analyze({"verify", "--root=" + root(), unit});
    EXPECT_EQ(verify.status, 0) << unit;
    // Unknown or misspelt settings are only warned about: nothing may be said.
    EXPECT_EQ(verify.output + verify.errors, "") << unit;
  }
}

// The relay's ffmpeg reaches further than camstream (no device, but any
// address for its two connections and more tasks), so its bound is higher.
TEST_F(InstalledPackage, UnitExposureIsLow) {
  const std::pair<std::string, double> bounds[] = {{kUnits[0], 2.0}, {kUnits[1], 2.0}, {kRelayUnit, 3.0}};
  for (const auto& [unit, bound] : bounds) {
    Finished security = analyze({"security", "--offline=yes", "--root=" + root(), unit});
    ASSERT_EQ(security.status, 0) << security.errors;
    std::smatch level;
    std::regex overall("Overall exposure level for " +
                       std::regex_replace(unit, std::regex(R"(\.)"), R"(\.)") + R"(: ([0-9]+\.[0-9]))");
    ASSERT_TRUE(std::regex_search(security.output, level, overall)) << security.output;
    EXPECT_LT(std::stod(level[1]), bound) << security.output;
  }
}

TEST_F(InstalledPackage, UnitsConfineTheirService) {
  for (const std::string& unit : kUnits) {
    SCOPED_TRACE(unit);
    auto settings = expectConfined(unit);
    // The device list is closed: V4L2 nodes, which --device chooses among, and, for
    // ProtectClock=, the clock for reading.
    EXPECT_NE(settings["DeviceAllow="].second.find("char-rtc:r char-video4linux:rw"), std::string::npos)
        << settings["DeviceAllow="].second;
  }
  // A thread per loop, 16 loops at most without a drop-in, and a handful of tasks beside them.
  const std::string unit = readWholeFile(root() + "/lib/systemd/system/" + kUnit);
  EXPECT_NE(unit.find("\nTasksMax=40\n"), std::string::npos) << unit;
  // The descriptors the default connection limit needs, and no more; and a memory bound.
  const std::string descriptors =
      std::to_string(limits::kDefaultMaxConnections + limits::kReservedDescriptors);
  EXPECT_NE(unit.find("\nLimitNOFILE=" + descriptors + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nMemoryMax="), std::string::npos) << unit;

  // The relay's ffmpeg needs no device and no group: none, and a user namespace.
  auto relay = expectConfined(kRelayUnit);
  for (const char* name : {"PrivateDevices=", "PrivateUsers="}) EXPECT_TRUE(relay[name].first) << name;
}

InstalledPackage::Settings InstalledPackage::expectConfined(const std::string& unit) {
  Finished security = analyze({"security", "--offline=yes", "--json=short", "--root=" + root(), unit});
  EXPECT_EQ(security.status, 0) << security.errors;
  Settings settings;
  std::regex entry(
      R"re(\{"set":(true|false),"name":"([^"]*)","json_field":"[^"]*","description":"([^"]*)")re");
  for (std::sregex_iterator match(security.output.begin(), security.output.end(), entry), end; match != end;
       ++match)
    settings[(*match)[2]] = {(*match)[1] == "true", (*match)[3]};
  for (const char* name :
       {"User=/DynamicUser=", "NoNewPrivileges=", "ProtectSystem=", "ProtectHome=", "PrivateTmp=",
        "RestrictAddressFamilies=~AF_PACKET", "RestrictAddressFamilies=~AF_NETLINK",
        "SystemCallFilter=~@privileged", "SystemCallFilter=~@mount", "CapabilityBoundingSet=~CAP_SYS_ADMIN",
        "ProtectKernelTunables=", "ProtectControlGroups=", "RestrictNamespaces=~user",
        "MemoryDenyWriteExecute="}) {
    EXPECT_TRUE(settings.count(name)) << name << " is not in\n" << security.output;
    EXPECT_TRUE(settings[name].first) << name << ": " << settings[name].second;
  }
  return settings;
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

  Finished help = runToEnd({root() + "/usr/bin/camstream", "--help"}, 30s);
  ASSERT_EQ(help.status, 0) << help.errors;
  std::string defaults = readWholeFile(root() + "/etc/default/camstream");
  std::smatch commented;
  ASSERT_TRUE(std::regex_search(defaults, commented, std::regex("\n#CAMSTREAM_OPTIONS=\"([^\"]*)\"\n")))
      << defaults;
  const std::string shown = " " + commented[1].str() + " ";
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
  EXPECT_EQ(options, 8) << help.output;
  EXPECT_EQ(wordsOf(shown).size(), 16u) << shown;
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

// The relay may run on a machine without a camera: it needs nginx, its RTMP
// module and ffmpeg there, and camstream nowhere but in Suggests.
TEST(Package, RelayDependsOnItsEngineNotOnCamstreamAndKeepsItsSettings) {
  const std::pair<const char*, const char*> fields[] = {
      {"Depends", "nginx, libnginx-mod-rtmp, ffmpeg\n"},
      {"Pre-Depends", "\n"},  // absent: an empty line
      {"Recommends", "\n"},
      {"Suggests", "camstream (= " PROJECT_VERSION ")\n"},
  };
  for (const auto& [field, value] : fields) {
    Finished control = runToEnd({"dpkg-deb", "--field", kRelayPackage, field}, 30s);
    ASSERT_EQ(control.status, 0) << control.errors;
    EXPECT_EQ(control.output, value) << field;
  }
  Finished conffiles = runToEnd({"dpkg-deb", "--info", kRelayPackage, "conffiles"}, 30s);
  ASSERT_EQ(conffiles.status, 0) << conffiles.errors;
  EXPECT_EQ(conffiles.output,
            "/etc/default/camstream-relay\n/etc/camstream-relay/nginx-rtmp.conf\n/etc/camstream-relay/"
            "nginx-http.conf\n");
}

// The relay's unit names no camstream: only camstream's package binds the two,
// with a drop-in, so the relay alone verifies on a machine without camstream,
// and beside it starts and stops with camstream.
TEST_F(InstalledPackage, RelayIsBoundToCamstreamOnlyWhereBothAreInstalled) {
  const std::string unit = readWholeFile(root() + "/lib/systemd/system/" + kRelayUnit);
  for (const char* key : {"BindsTo", "Requires", "Requisite", "Wants", "After", "PartOf"})
    EXPECT_EQ(unitSetting(unit, key).find("camstream.service"), std::string::npos) << key << "=";
  const std::string dropIn = "lib/systemd/system/camstream-relay.service.d/camstream.conf";
  const std::pair<const std::string&, bool> owners[] = {{kPackage, true}, {kRelayPackage, false}};
  for (const auto& [package, owns] : owners) {
    Finished contents = runToEnd({"dpkg-deb", "--contents", package}, 30s);
    ASSERT_EQ(contents.status, 0) << contents.errors;
    EXPECT_EQ(contents.output.find(" ./" + dropIn + "\n") != std::string::npos, owns) << package;
  }
  const std::string binding = readWholeFile(root() + "/" + dropIn);
  EXPECT_EQ(unitSetting(binding, "BindsTo"), "camstream.service") << binding;
  EXPECT_EQ(unitSetting(binding, "After"), "camstream.service") << binding;

  // A relay machine: the relay's package alone.
  ScratchDirectory relayOnly;
  ASSERT_EQ(runToEnd({"dpkg-deb", "-x", kRelayPackage, relayOnly.path()}, 60s).status, 0);
  const std::string vendorUnits = relayOnly.path() + "/usr/lib/systemd/system";
  ASSERT_EQ(runToEnd({"mkdir", "-p", vendorUnits}, 10s).status, 0);
  ASSERT_EQ(runToEnd({"cp", "-a", "/lib/systemd/system/.", vendorUnits}, 60s).status, 0);
  Finished verify = analyze({"verify", "--root=" + relayOnly.path(), kRelayUnit});
  EXPECT_EQ(verify.status, 0) << verify.output << verify.errors;
  EXPECT_EQ(verify.errors.find("camstream.service"), std::string::npos) << verify.errors;
}

// The relay's pieces name each other: the unit its settings file, the
// settings camstream's default address and the RTMP application, the RTMP
// side the directory that tmpfiles.d makes and the HTTP side serves, and the
// page the playlist that comes out.
TEST_F(InstalledPackage, RelayFilesAgreeOnWhereEverythingIs) {
  const std::string unit = readWholeFile(root() + "/lib/systemd/system/" + kRelayUnit);
  ASSERT_EQ(unitSetting(unit, "EnvironmentFile"), "/etc/default/camstream-relay");
  const std::string defaults = readWholeFile(root() + "/etc/default/camstream-relay");
  const std::string source = environmentValue(defaults, "CAMSTREAM_RELAY_SOURCE");
  const std::string target = environmentValue(defaults, "CAMSTREAM_RELAY_TARGET");
  const std::string bridge = unitSetting(unit, "ExecStart");
  EXPECT_EQ(bridge, "/usr/libexec/camstream-relay/camstream-relay-bridge");
  EXPECT_EQ(::access((root() + bridge).c_str(), X_OK), 0) << bridge;
  // The script's own defaults are those of the settings file, so that it runs by hand as the unit runs it.
  const std::string script = readWholeFile(root() + bridge);
  for (const std::string& setting : {"CAMSTREAM_RELAY_SOURCE:-" + source, "CAMSTREAM_RELAY_TARGET:-" + target,
                                     "CAMSTREAM_RELAY_FPS:-" + environmentValue(defaults, "CAMSTREAM_RELAY_FPS")})
    EXPECT_NE(script.find("${" + setting + "}"), std::string::npos) << setting << " is not in\n" << script;

  // camstream at its default address (--listen :9090) on this machine.
  EXPECT_NE(readWholeFile(root() + "/etc/default/camstream").find("--listen :9090"), std::string::npos);
  EXPECT_EQ(source, "http://127.0.0.1:9090/stream");

  const std::string rtmp = readWholeFile(root() + "/etc/camstream-relay/nginx-rtmp.conf");
  const std::string http = readWholeFile(root() + "/etc/camstream-relay/nginx-http.conf");
  std::smatch published, hlsPath, hlsLocation, pageRoot;
  ASSERT_TRUE(std::regex_match(target, published, std::regex(R"(rtmp://127\.0\.0\.1:(\d+)/(\w+)/(\w+))")))
      << target;
  EXPECT_NE(rtmp.find("listen " + published[1].str() + ";"), std::string::npos) << rtmp;
  EXPECT_NE(rtmp.find("application " + published[2].str() + " {"), std::string::npos) << rtmp;

  ASSERT_TRUE(std::regex_search(rtmp, hlsPath, std::regex(R"(\n\s*hls_path (\S+);)"))) << rtmp;
  const std::string segments = hlsPath[1];
  const std::string tmpfiles = readWholeFile(root() + "/usr/lib/tmpfiles.d/camstream-relay.conf");
  EXPECT_NE(tmpfiles.find("\nd " + segments.substr(0, segments.rfind('/')) + " 0755 www-data www-data -\n"),
            std::string::npos)
      << tmpfiles;
  ASSERT_TRUE(std::regex_search(http, hlsLocation, std::regex(R"(location (/\w+/) \{\s*root (\S+);)")))
      << http;
  EXPECT_EQ(hlsLocation[2].str() + hlsLocation[1].str(), segments + "/");

  ASSERT_TRUE(std::regex_search(http, pageRoot, std::regex(R"(\n    root (\S+);)"))) << http;
  const std::string page = readWholeFile(root() + pageRoot[1].str() + "/index.html");
  const std::string playlist = hlsLocation[1].str().substr(1) + published[3].str() + ".m3u8";
  EXPECT_NE(page.find("src=\"" + playlist + "\""), std::string::npos) << playlist << " is not in\n" << page;
}

// cmake --install under a prefix of its own: the configuration still goes
// where nginx and systemd look, and names the page and the bridge where the
// prefix put them.
TEST(Install, RelayConfigurationNamesThePrefixItWasInstalledUnder) {
  ScratchDirectory destination;
  const std::string prefix = "/opt/camstream-test", root = destination.path();
  Finished installed =
      runToEnd({CMAKE_COMMAND, "--install", BUILD_DIR, "--component", "relay", "--prefix", prefix}, 60s,
               {.env = {{"DESTDIR", root}}});
  ASSERT_EQ(installed.status, 0) << installed.output << installed.errors;

  std::smatch pageRoot;
  const std::string http = readWholeFile(root + "/etc/camstream-relay/nginx-http.conf");
  ASSERT_TRUE(std::regex_search(http, pageRoot, std::regex(R"(\n    root (\S+);)"))) << http;
  EXPECT_EQ(pageRoot[1].str(), prefix + "/share/camstream-relay/www");
  EXPECT_EQ(::access((root + pageRoot[1].str() + "/index.html").c_str(), R_OK), 0) << pageRoot[1];

  const std::string bridge =
      unitSetting(readWholeFile(root + "/lib/systemd/system/camstream-relay.service"), "ExecStart");
  EXPECT_EQ(bridge, prefix + "/libexec/camstream-relay/camstream-relay-bridge");
  EXPECT_EQ(::access((root + bridge).c_str(), X_OK), 0) << bridge;
  EXPECT_EQ(::access((root + "/etc/default/camstream-relay").c_str(), R_OK), 0);
}

// The maintainer scripts, run against stand-ins for deb-systemd-helper and
// friends that only write down how they were called, with DPKG_ROOT at the
// throw-away root.
TEST_F(InstalledPackage, MaintainerScriptsEnableAndForgetTheUnits) {
  struct Case {
    const std::string& package;
    const char* script;
    const char* action;
    const char* call;
  };
  const Case cases[] = {
      {kPackage, "postinst", "configure", "deb-systemd-helper enable camstream.service"},
      {kPackage, "postrm", "remove", "deb-systemd-helper mask camstream.service"},
      {kPackage, "postrm", "purge", "deb-systemd-helper purge camstream.service"},
      {kRelayPackage, "postinst", "configure", "deb-systemd-helper enable camstream-relay.service"},
      {kRelayPackage, "postrm", "remove", "deb-systemd-helper mask camstream-relay.service"},
      {kRelayPackage, "postrm", "purge", "deb-systemd-helper purge camstream-relay.service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package + " " + c.script + " " + c.action);
    Finished run = runMaintainerScript(c.package, c.script, c.action);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_NE(run.output.find(std::string(c.call) + "\n"), std::string::npos) << run.output;
  }
}

// A first installation links the relay's nginx configuration into the places
// where Debian's nginx.conf includes files, nginx accepts it there, and a
// removal takes it out again; systemd-tmpfiles makes the segments' directory
// for nginx's workers.
TEST_F(InstalledPackage, RelayPackageLinksItsNginxConfigurationInAndOut) {
  ASSERT_EQ(::geteuid(), 0u) << "nginx -t in a mount namespace of its own needs root";
  const std::string rtmpLink = root() + "/etc/nginx/modules-enabled/60-camstream-relay.conf";
  const std::string httpLink = root() + "/etc/nginx/sites-enabled/camstream-relay";

  Finished installed = runMaintainerScript(kRelayPackage, "postinst", "configure");
  ASSERT_EQ(installed.status, 0) << installed.errors;
  struct Link {
    const std::string& path;
    const char* target;
  };
  for (const Link& link : {Link{rtmpLink, "/etc/camstream-relay/nginx-rtmp.conf"},
                           Link{httpLink, "/etc/camstream-relay/nginx-http.conf"}}) {
    char resolved[PATH_MAX] = {};
    ASSERT_NE(::realpath(link.path.c_str(), resolved), nullptr) << link.path;
    EXPECT_EQ(std::string(resolved), root() + link.target);
  }
  struct stat segments {};
  ASSERT_EQ(::stat((root() + "/run/camstream-relay").c_str(), &segments), 0) << installed.errors;
  EXPECT_TRUE(S_ISDIR(segments.st_mode));
  passwd* workers = ::getpwnam("www-data");  // nginx.conf's user
  ASSERT_NE(workers, nullptr);
  EXPECT_EQ(segments.st_uid, workers->pw_uid);

  // nginx -t with the includes of Debian's nginx.conf, pointed at the root.
  const std::string conf = root() + "/nginx-test.conf";
  std::ofstream(conf) << "pid " << root() << "/nginx.pid;\n"
                      << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                      << "include " << root() << "/etc/nginx/modules-enabled/*.conf;\n"
                      << "events {}\n"
                      << "http {\n  include /etc/nginx/mime.types;\n  access_log off;\n"
                      << "  client_body_temp_path " << root() << "/body;\n  proxy_temp_path " << root()
                      << "/proxy;\n  fastcgi_temp_path " << root() << "/fastcgi;\n  uwsgi_temp_path "
                      << root() << "/uwsgi;\n  scgi_temp_path " << root() << "/scgi;\n"
                      << "  include " << root() << "/etc/nginx/sites-enabled/*;\n}\n";
  // nginx makes hls_path's directory as it reads the configuration, even
  // with -t: in a mount namespace, under a /run of its own, as at boot.
  Finished check =
      runToEnd({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                "mount -t tmpfs tmpfs /run && mkdir /run/camstream-relay && exec /usr/sbin/nginx -t -p '" +
                    root() + "/' -c '" + conf + "' -e '" + root() + "/error.log'"},
               30s);
  EXPECT_EQ(check.status, 0) << check.output << check.errors;

  Finished removed = runMaintainerScript(kRelayPackage, "postrm", "remove");
  ASSERT_EQ(removed.status, 0) << removed.errors;
  for (const std::string& link : {rtmpLink, httpLink}) EXPECT_NE(::access(link.c_str(), F_OK), 0) << link;
}

}  // namespace
}  // namespace camstream::testing
