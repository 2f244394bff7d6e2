// The packaged service streams under the confinement of its systemd unit.
//
// No systemd runs as PID 1 here, so the test process rebuilds the unit's
// main settings itself, the way systemd's executor applies them, before it
// starts the service: PrivateTmp= (a private directory bind-mounted on
// /tmp), ProtectHome=yes (empty, inaccessible homes), ProtectSystem=strict
// (every mount read-only but /dev and the private /tmp), then the identity of
// DynamicUser=yes with SupplementaryGroups=video, an empty
// CapabilityBoundingSet= and NoNewPrivileges=yes, and last the seccomp
// filter of SystemCallFilter=@system-service ~@privileged @resources with
// RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6, its groups expanded by
// systemd-analyze itself. The device cgroup of DevicePolicy= needs systemd;
// the package tests read it back from the unit instead.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "service_process.hpp"
#include "stream_viewer.hpp"
#include "test_process.hpp"
#include "unit_file.hpp"

namespace camstream::testing {
namespace {

using e2e::ServiceProcess;
using e2e::StreamViewer;

// systemd picks DynamicUser= identities from 61184-65519 (systemd.exec(5)).
constexpr uid_t kDynamicUser = 61234;
const std::string kConfined = "/tmp/camstream-confined";  // where the harness looks, once /tmp is private

// What /proc/PID/status says about one field ("Uid:", "CapEff:", ...).
std::string statusField(pid_t pid, const std::string& field) {
  std::stringstream status(readWholeFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) {
      std::string value = line.substr(field.size());
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      return value;
    }
  return "";
}

class ConfinedService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "rebuilding the unit's sandbox needs root, as systemd has";
    group* video = ::getgrnam("video");
    ASSERT_NE(video, nullptr) << "no video group";
    videoGroup_ = video->gr_gid;
    ASSERT_NO_FATAL_FAILURE(preparePrivateTmp());
    ASSERT_NO_FATAL_FAILURE(enterMountNamespace());
    std::set<std::string> allowed;
    ASSERT_NO_FATAL_FAILURE(allowedSystemCalls(allowed));  // before the filter binds systemd-analyze too
    ASSERT_NO_FATAL_FAILURE(becomeDynamicUser());
    ASSERT_NO_FATAL_FAILURE(filterSystemCalls(allowed));
  }

  // The private /tmp, filled with the packaged service and the emulator while
  // it is still an ordinary directory. A root process outside the namespace
  // removes it once this test process has ended.
  void preparePrivateTmp() {
    char pattern[] = "/tmp/camstream-private-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    privateRoot_ = pattern;
    removeWhenDone(privateRoot_);
    for (const char* inner : {"/tmp", "/var-tmp"}) {
      ASSERT_EQ(::mkdir((privateRoot_ + inner).c_str(), 0), 0);
      ASSERT_EQ(::chmod((privateRoot_ + inner).c_str(), 01777), 0);  // as a fresh /tmp is
    }
    std::string staged = privateRoot_ + "/tmp" + kConfined.substr(4);
    Finished unpacked = runToEnd({"dpkg-deb", "-x", PACKAGE_FILE, staged}, 60s);
    ASSERT_EQ(unpacked.status, 0) << unpacked.errors;
    Finished copied = runToEnd({"cp", BUILT_FAKECAM, staged + "/libfakecam.so"}, 30s);
    ASSERT_EQ(copied.status, 0) << copied.errors;
  }

  static void removeWhenDone(const std::string& path) {
    int done[2];
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    pid_t cleaner = ::fork();
    ASSERT_GE(cleaner, 0);
    if (cleaner == 0) {
      ::close(done[1]);
      char byte;
      while (::read(done[0], &byte, 1) > 0) {
      }  // end of file: the test process is gone
      ::execlp("rm", "rm", "-rf", "--", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(done[0]);  // the write end stays open, unused, until this process ends
  }

  void enterMountNamespace() {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    // PrivateTmp=yes; /tmp last, as it hides the private directories' source.
    if (::access("/var/tmp", F_OK) == 0) bindOnto(privateRoot_ + "/var-tmp", "/var/tmp");
    bindOnto(privateRoot_ + "/tmp", "/tmp");
    // ProtectHome=yes: empty and inaccessible.
    for (const char* home : {"/home", "/root", "/run/user"}) {
      if (::access(home, F_OK) != 0) continue;
      ASSERT_EQ(::mount("tmpfs", home, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=000"), 0)
          << home << ": " << std::strerror(errno);
    }
    // ProtectSystem=strict: all read-only but the API file systems' /dev and
    // the private temporary directories.
    setReadOnly("/", true);
    for (const char* writable : {"/dev", "/tmp", "/var/tmp"})
      if (::access(writable, F_OK) == 0) setReadOnly(writable, false);
  }

  static void bindOnto(const std::string& from, const char* to) {
    ASSERT_EQ(::mount(from.c_str(), to, nullptr, MS_BIND | MS_REC, nullptr), 0)
        << to << ": " << std::strerror(errno);
  }

  static void setReadOnly(const char* path, bool readOnly) {
    mount_attr attributes{};
    (readOnly ? attributes.attr_set : attributes.attr_clr) = MOUNT_ATTR_RDONLY;
    ASSERT_EQ(::mount_setattr(AT_FDCWD, path, AT_RECURSIVE, &attributes, sizeof attributes), 0)
        << path << ": " << std::strerror(errno);
  }

  void becomeDynamicUser() {
    // CapabilityBoundingSet= (empty): no capability can ever come back.
    for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability) >= 0; ++capability)
      ASSERT_EQ(::prctl(PR_CAPBSET_DROP, capability), 0) << capability;
    ASSERT_EQ(::setgroups(1, &videoGroup_), 0);
    ASSERT_EQ(::setresgid(kDynamicUser, kDynamicUser, kDynamicUser), 0);
    ASSERT_EQ(::setresuid(kDynamicUser, kDynamicUser, kDynamicUser), 0);  // drops every capability
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ::umask(0077);
  }

  // The system calls of @system-service less those of @privileged and
  // @resources, as systemd-analyze lists the groups ("@name" then indented
  // members, which may be groups themselves).
  static void allowedSystemCalls(std::set<std::string>& allowed) {
    Finished listing = runToEnd({"systemd-analyze", "syscall-filter"}, 30s);
    ASSERT_EQ(listing.status, 0) << listing.errors;
    std::map<std::string, std::vector<std::string>> groups;
    std::string group;
    std::stringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("@", 0) == 0) group = line.substr(0, line.find(' '));
      std::size_t start = line.find_first_not_of(' ');
      if (line.rfind("    ", 0) == 0 && !group.empty() && line[start] != '#')
        groups[group].push_back(line.substr(start, line.find(' ', start) - start));
    }
    std::function<void(const std::string&, std::set<std::string>&)> expand =
        [&](const std::string& name, std::set<std::string>& into) {
          for (const std::string& member : groups[name])
            member[0] == '@' ? expand(member, into) : void(into.insert(member));
        };
    std::set<std::string> denied;
    expand("@system-service", allowed);
    expand("@privileged", denied);
    expand("@resources", denied);
    ASSERT_GT(allowed.size(), 100u) << listing.output;
    for (const std::string& name : denied) allowed.erase(name);
  }

  // Everything else fails with EPERM (SystemCallErrorNumber=EPERM); socket(2)
  // works only for local sockets (the notify socket), IPv4 and IPv6.
  static void filterSystemCalls(const std::set<std::string>& allowed) {
    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ERRNO(EPERM));
    ASSERT_NE(filter, nullptr);
    for (const std::string& name : allowed) {
      int number = ::seccomp_syscall_resolve_name(name.c_str());
      if (number == __NR_SCMP_ERROR || name == "socket") continue;  // unknown to this architecture
      EXPECT_EQ(::seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0), 0) << name;
    }
    for (scmp_datum_t family : {AF_UNIX, AF_INET, AF_INET6})
      EXPECT_EQ(::seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_EQ, family)),
                0);
    EXPECT_EQ(::seccomp_load(filter), 0);
    ::seccomp_release(filter);
  }

  gid_t videoGroup_ = 0;
  std::string privateRoot_;
};

TEST_F(ConfinedService, StreamsAsADynamicUserInTheVideoGroup) {
  // The sandbox is really there.
  struct statvfs usr {};
  ASSERT_EQ(::statvfs("/usr", &usr), 0);
  EXPECT_TRUE(usr.f_flag & ST_RDONLY) << "/usr is writable";
  EXPECT_EQ(::access("/root/.", R_OK), -1) << "/root is readable";
  EXPECT_EQ(::access((kConfined + "/usr/bin/camstream").c_str(), X_OK), 0);
  EXPECT_EQ(::socket(AF_NETLINK, SOCK_DGRAM, 0), -1) << "AF_NETLINK sockets are allowed";
  EXPECT_EQ(::socket(AF_PACKET, SOCK_DGRAM, 0), -1) << "AF_PACKET sockets are allowed";
  EXPECT_EQ(::setpriority(PRIO_PROCESS, 0, 5), -1) << "@resources calls are allowed";

  ServiceProcess service;
  ASSERT_TRUE(service.waitForPort(20s)) << service.stderrText();
  EXPECT_TRUE(service.waitForStderr("starting server on port :9090")) << service.stderrText();
  EXPECT_NE(service.stdoutText().find("Format: MJPG"), std::string::npos) << "v4l2-ctl did not run";

  const std::string uid = std::to_string(kDynamicUser);
  EXPECT_EQ(statusField(service.pid(), "Uid:"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(statusField(service.pid(), "Groups:"), std::to_string(videoGroup_));
  EXPECT_EQ(statusField(service.pid(), "NoNewPrivs:"), "1");
  EXPECT_EQ(statusField(service.pid(), "CapEff:"), "0000000000000000");
  EXPECT_EQ(statusField(service.pid(), "CapBnd:"), "0000000000000000");

  StreamViewer viewer;
  ASSERT_TRUE(viewer.get());
  auto head = viewer.readHead(10s);
  ASSERT_TRUE(head) << service.stderrText();
  EXPECT_NE(head->statusLine.find(" 200 "), std::string::npos) << head->statusLine;
  std::uint64_t lastSeq = 0;
  for (int part = 0; part < 10; ++part) {
    auto frame = viewer.nextPart(10s);
    ASSERT_TRUE(frame) << service.stderrText();
    EXPECT_EQ(frame->body.substr(0, 2), "\xff\xd8");
    if (part > 0) {
      EXPECT_GT(frame->seq, lastSeq);
    }
    lastSeq = frame->seq;
  }
}

// Two cameras on one machine: two instances of the packaged template unit at
// once, each started as systemd would start it, with the options of its own
// file, on its own emulated device and its own port.
TEST_F(ConfinedService, TwoInstancesOfTheTemplateServeTwoCameras) {
  const std::string unit = readWholeFile(kConfined + "/lib/systemd/system/camstream@.service");
  ASSERT_EQ(unitSetting(unit, "ExecStart"), "/usr/bin/camstream $CAMSTREAM_OPTIONS") << unit;
  const std::string environmentFile = unitSetting(unit, "EnvironmentFile");
  ASSERT_EQ(environmentFile, "/etc/camstream/%i.conf") << unit;
  ScratchDirectory etc("camstream-etc");  // stands in for /, which is read-only here
  ASSERT_EQ(runToEnd({"mkdir", "-p", etc.path() + "/etc/camstream"}, 10s).status, 0);

  struct Instance {
    std::string name;
    std::string device;
    std::uint16_t port;
  };
  const Instance instances[] = {{"garage", "/dev/v4l/by-id/usb-Garage_Cam-video-index0", 8081},
                                {"porch", "/dev/v4l/by-id/usb-Porch_Cam-video-index0", 8082}};
  std::vector<std::unique_ptr<ServiceProcess>> services;
  for (const Instance& instance : instances) {
    std::string file = etc.path() + environmentFile;
    file.replace(file.find("%i"), 2, instance.name);
    std::ofstream(file) << "# " << instance.name << "\nCAMSTREAM_OPTIONS=\"--device " << instance.device
                        << " --listen :" << instance.port << " --size 640x480\"\n";
    services.push_back(std::make_unique<ServiceProcess>(ServiceProcess::Options{
        .env = {{"FAKECAM_DEVICE", instance.device}},
        .args = wordsOf(environmentValue(readWholeFile(file), "CAMSTREAM_OPTIONS"))}));
  }
  for (std::size_t i = 0; i < services.size(); ++i) {
    const Instance& instance = instances[i];
    ServiceProcess& service = *services[i];
    SCOPED_TRACE(instance.name);
    ASSERT_TRUE(service.waitForPort("127.0.0.1", instance.port, 20s)) << service.stderrText();
    EXPECT_NE(service.stderrText().find("device [" + instance.device + "] opened\n"), std::string::npos)
        << service.stderrText();
    EXPECT_NE(service.stderrText().find("Current format: Motion-JPEG [640x480]"), std::string::npos);
    EXPECT_NE(service.stderrText().find("starting server on port :" + std::to_string(instance.port)),
              std::string::npos);
    EXPECT_EQ(statusField(service.pid(), "CapEff:"), "0000000000000000");
    StreamViewer viewer(instance.port);
    ASSERT_TRUE(viewer.get());
    ASSERT_TRUE(viewer.readHead(10s)) << service.stderrText();
    auto frame = viewer.nextPart(10s);
    ASSERT_TRUE(frame) << service.stderrText();
    EXPECT_EQ(frame->body.substr(0, 2), "\xff\xd8");
  }
  // Both are still serving: neither took the other's camera or port.
  for (const auto& service : services) EXPECT_FALSE(service->waitForExit(0ms).has_value());
}

}  // namespace
}  // namespace camstream::testing
