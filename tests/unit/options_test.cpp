// The command line: every valid form of each option, every kind of bad
// input and the one line it is refused with, and the help and version texts.
#include "service/options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

namespace camstream {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Takes a vector so that a braced list at the call, or a table row's arguments, can be passed as
// it stands. The list holds no program name: its first element is already the first option or
// stray word.
Result<CommandLine> parse(const std::vector<std::string>& arguments) { return parseCommandLine(arguments); }

// Every --control counts, in the order given: a later one may need an earlier one (manual
// exposure before an exposure time), and the last of one name wins when they are set in turn.
TEST(Options, ControlsAreKeptInTheOrderGiven) {
  // Both spellings of the option are mixed, with --fps in between, to show that neither the
  // spelling nor a neighbour disturbs the order. In --control=exposure_time_absolute=300 the first
  // '=' ends the option's name and the second belongs to the value, so the entry kept is
  // exposure_time_absolute=300.
  Result<CommandLine> parsed = parse({"--control", "auto_exposure=1", "--fps", "15", "--control=exposure_time_absolute=300",
                                      "--control", "brightness=-5", "--control", "auto_exposure=Manual Mode"});
  // ASSERT rather than EXPECT: the lines below read the parsed value, which exists only after a
  // successful parse, so the test has to stop here on an error.
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  // Comparing the whole vector checks order, count and text together. auto_exposure stands in it
  // twice, so a parser that merged equal names would fail here, and so would one that cut "Manual
  // Mode" at its blank.
  EXPECT_EQ(parsed->options.controls, (std::vector<std::string>{"auto_exposure=1", "exposure_time_absolute=300",
                                                                "brightness=-5", "auto_exposure=Manual Mode"}));
  EXPECT_EQ(parsed->options.fps, 15u);
  // Without --control the list is simply empty; that is a valid command line, not an error.
  Result<CommandLine> none = parse({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->options.controls.empty());
}

// The defaults are written out as literals here. The tables further down build their expected
// values from a default-constructed Options, so they would follow a changed default without
// failing; this test is what notices it. The help test repeats many of the same defaults as text,
// so a deliberate change has to be made there as well.
TEST(Options, NoArgumentsGiveTheFormerCompiledInSettings) {
  Result<CommandLine> parsed = parse({});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const Options& options = parsed->options;
  EXPECT_EQ(options.devName, "/dev/video0");
  EXPECT_EQ(options.width, 1920);
  EXPECT_EQ(options.height, 1080);
  EXPECT_EQ(options.fps, 30u);
  EXPECT_EQ(options.bufferCount, 8u);
  EXPECT_EQ(options.port, ":9090");
  EXPECT_FALSE(options.broadcast);
  EXPECT_FALSE(options.partLength);
  EXPECT_FALSE(options.status);
  // Unset is a state of its own and differs from an empty path, which the parser refuses with "the
  // path is empty".
  EXPECT_FALSE(options.usersFile.has_value());
  EXPECT_EQ(options.maxConnections, 4096u);
  EXPECT_FALSE(options.allowOrigin.has_value());
  // The format is kept as a packed 32-bit code, not as text; the next test shows how the four
  // characters are put together.
  EXPECT_EQ(options.format, Options::kMotionJpeg);
  EXPECT_EQ(options.quality, 80);
  // No value means that no number was asked for. Zero could not be typed to say so, because
  // --encoders accepts 1 to 8.
  EXPECT_FALSE(options.encoders.has_value());
  EXPECT_EQ(options.slowEncodersMs, 0u);
  // An empty command line is complete in itself: there is no text to print instead of running, and
  // the command is to serve.
  EXPECT_FALSE(parsed->printOnly.has_value());
  EXPECT_EQ(parsed->command, Command::Serve);
}

// --format takes the FourCC of a format camstream passes on or encodes (I420 is YU12's other
// name); --quality and --encoders their ranges.
TEST(Options, RawFormatsQualityAndEncoders) {
  // One command line and the three settings it leads to. A row that doesn't mention --quality
  // expects the default 80, and one that doesn't mention --encoders expects no value, so the rows
  // also show that choosing a format leaves the other two alone.
  struct Case {
    std::vector<std::string> arguments;
    const char* fourcc;
    int quality;
    std::optional<unsigned> encoders;
  };
  // The accepted ends of both ranges are covered: quality 1 and 100, encoders 1 and 8. The values
  // just outside them are in the table of refused input. I420 is the row whose result differs from
  // what was typed: it is stored under the code of YU12, so later code has one name to deal with.
  const Case cases[] = {
      {{"--format", "MJPG"}, "MJPG", 80, std::nullopt},
      {{"--format", "YUYV"}, "YUYV", 80, std::nullopt},
      {{"--format=UYVY"}, "UYVY", 80, std::nullopt},
      {{"--format", "NV12", "--quality", "1"}, "NV12", 1, std::nullopt},
      {{"--format", "I420", "--quality", "100"}, "YU12", 100, std::nullopt},
      {{"--format", "YU12", "--encoders", "1"}, "YU12", 80, 1u},
      {{"--format", "RGB3", "--encoders", "8"}, "RGB3", 80, 8u},
      {{"--format", "BGR3"}, "BGR3", 80, std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the arguments to each failure message inside this pass of the loop; without it a
    // failure would show the line of the check but not which row was being tried.
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    Result<CommandLine> parsed = parse(c.arguments);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    const std::string fourcc(c.fourcc);
    // The first character goes into the lowest byte, as V4L2 builds its format codes. For "YUYV"
    // the bytes are 0x59, 0x55, 0x59 and 0x56, which gives 0x56595559. Each character is widened
    // to 32 bits before its shift, so that the top one cannot run into the sign bit of an int.
    EXPECT_EQ(parsed->options.format, std::uint32_t(fourcc[0]) | std::uint32_t(fourcc[1]) << 8 |
                                          std::uint32_t(fourcc[2]) << 16 | std::uint32_t(fourcc[3]) << 24);
    EXPECT_EQ(parsed->options.quality, c.quality);
    // Two optionals are equal when both are empty or both hold the same number, so this also fails
    // if the parser fills in a number nobody asked for.
    EXPECT_EQ(parsed->options.encoders, c.encoders);
  }
}

// What one valid command line sets; every other setting keeps its default.
struct ValidCase {
  std::vector<std::string> arguments;
  // A complete set of settings, not just the changed one, so that a side effect on another
  // compared setting shows up too.
  Options expected;
};

// Starts from the defaults and applies one change, so a row names just what its arguments should
// alter: with fps set to 15, the width stays 1920 and the port ":9090". The parameter is a plain
// function pointer, which a lambda converts to only if it captures nothing; the changes therefore
// have to use constants.
Options with(void (*change)(Options&)) {
  Options options;
  change(options);
  return options;
}

TEST(Options, EachValidFormSetsItsSetting) {
  // Options with a value appear both as two arguments and joined by '=', since both have to give
  // the same result. Numeric rows sit on the limits, such as 1 and 1000 for --fps or 1 and 32 for
  // --buffers. Rows whose change is empty, such as --loops=1 or --broadcast=false, spell out a
  // default and must leave everything as it was.
  const ValidCase cases[] = {
      {{"--device", "/dev/video2"}, with([](Options& o) { o.devName = "/dev/video2"; })},
      {{"--device=/dev/v4l/by-id/usb-Cam_123-video-index0"},
       with([](Options& o) { o.devName = "/dev/v4l/by-id/usb-Cam_123-video-index0"; })},
      {{"--device", "relative/node"}, with([](Options& o) { o.devName = "relative/node"; })},
      {{"--size", "640x480"}, with([](Options& o) { o.width = 640, o.height = 480; })},
      {{"--size=1x65535"}, with([](Options& o) { o.width = 1, o.height = 65535; })},
      {{"--fps", "15"}, with([](Options& o) { o.fps = 15; })},
      {{"--fps", "1"}, with([](Options& o) { o.fps = 1; })},
      {{"--fps=1000"}, with([](Options& o) { o.fps = 1000; })},
      {{"--buffers", "1"}, with([](Options& o) { o.bufferCount = 1; })},
      {{"--buffers", "32"}, with([](Options& o) { o.bufferCount = 32; })},
      {{"--listen", ":8080"}, with([](Options& o) { o.port = ":8080"; })},
      {{"--max-connections", "100"}, with([](Options& o) { o.maxConnections = 100; })},
      {{"--broadcast", "--loops", "4"}, with([](Options& o) { o.broadcast = true, o.loops = 4; })},
      {{"--loops=1"}, with([](Options&) {})},
      {{"--allow-origin", "https://dash.example:8123"},
       with([](Options& o) { o.allowOrigin = "https://dash.example:8123"; })},
      {{"--allow-origin=*"}, with([](Options& o) { o.allowOrigin = "*"; })},
      {{"--listen", "127.0.0.1:9090"}, with([](Options& o) { o.port = "127.0.0.1:9090"; })},
      {{"--listen", "[::1]:8080"}, with([](Options& o) { o.port = "[::1]:8080"; })},
      {{"--listen", "[::]:65535"}, with([](Options& o) { o.port = "[::]:65535"; })},
      {{"--listen=camera.local:1"}, with([](Options& o) { o.port = "camera.local:1"; })},
      {{"--broadcast"}, with([](Options& o) { o.broadcast = true; })},
      {{"--part-length"}, with([](Options& o) { o.partLength = true; })},
      {{"--status"}, with([](Options& o) { o.status = true; })},
      {{"--status", "--broadcast"}, with([](Options& o) { o.status = o.broadcast = true; })},
      {{"--part-length", "--broadcast"}, with([](Options& o) { o.broadcast = o.partLength = true; })},
      {{"--broadcast", "--broadcast"}, with([](Options& o) { o.broadcast = true; })},
      // CLI11 takes a flag's value as a truth value, so a switch can also be spelled out.
      {{"--broadcast=true"}, with([](Options& o) { o.broadcast = true; })},
      {{"--broadcast=false"}, with([](Options&) {})},
      {{"--part-length=1"}, with([](Options& o) { o.partLength = true; })},
      {{"--part-length=0"}, with([](Options&) {})},
      // The last of a repeated option counts, so a later one overrides an earlier default.
      {{"--fps", "10", "--fps", "20"}, with([](Options& o) { o.fps = 20; })},
      {{"--users", "/etc/camstream/users"}, with([](Options& o) { o.usersFile = "/etc/camstream/users"; })},
      {{"--users=users"}, with([](Options& o) { o.usersFile = "users"; })},
      {{"--device", "/dev/video1", "--size", "1280x720", "--fps", "10", "--buffers", "4", "--listen",
        ":8081"},
       with([](Options& o) {
         // Five options in one line, each with a value other than its default, so that a value
         // stored in the wrong setting, or one option undoing another, would be noticed.
         o.devName = "/dev/video1", o.width = 1280, o.height = 720, o.fps = 10, o.bufferCount = 4;
         o.port = ":8081";
       })},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    Result<CommandLine> parsed = parse(c.arguments);
    // Stops the whole test, not just this row: rows after one that fails to parse are not tried in
    // that run.
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    const Options& options = parsed->options;
    // Options is compared field by field, which makes a failure name the setting that differs. A
    // setting takes part in the check through a line of its own here, so a new one needs its line
    // as well as its row in the table.
    EXPECT_EQ(options.devName, c.expected.devName);
    EXPECT_EQ(options.width, c.expected.width);
    EXPECT_EQ(options.height, c.expected.height);
    EXPECT_EQ(options.fps, c.expected.fps);
    EXPECT_EQ(options.bufferCount, c.expected.bufferCount);
    EXPECT_EQ(options.port, c.expected.port);
    EXPECT_EQ(options.broadcast, c.expected.broadcast);
    EXPECT_EQ(options.partLength, c.expected.partLength);
    EXPECT_EQ(options.status, c.expected.status);
    EXPECT_EQ(options.usersFile, c.expected.usersFile);
    EXPECT_EQ(options.maxConnections, c.expected.maxConnections);
    EXPECT_EQ(options.allowOrigin, c.expected.allowOrigin);
    // None of these rows asks for help, the version or a users-file command, so each has to remain
    // an ordinary request to serve.
    EXPECT_FALSE(parsed->printOnly.has_value());
    EXPECT_EQ(parsed->command, Command::Serve);
  }
}

// The commands that look after a users file instead of serving.
TEST(Options, HashPasswordAndNewKeyAreCommandsOfTheirOwn) {
  // What a row should yield: the command chosen, the name for a new key, which stays empty for the
  // other commands, and the users file, if one was given.
  struct Case {
    std::vector<std::string> arguments;
    Command command;
    const char* newKeyName;
    std::optional<std::string> usersFile;
  };
  // --hash-password works with or without --users, while --new-key is always paired with it here
  // because it is refused alone. The two options may come in either order, and a key's name may
  // contain a blank. The last row spells the switch out as false, which has to leave the command
  // at Serve just as if the switch were absent.
  const Case cases[] = {
      {{"--hash-password"}, Command::HashPassword, "", std::nullopt},
      {{"--hash-password", "--users", "u"}, Command::HashPassword, "", "u"},
      {{"--users", "u", "--new-key", "dashboard"}, Command::NewKey, "dashboard", "u"},
      {{"--new-key=Home Assistant", "--users=/etc/camstream/users"}, Command::NewKey, "Home Assistant",
       "/etc/camstream/users"},
      {{"--hash-password=false"}, Command::Serve, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    Result<CommandLine> parsed = parse(c.arguments);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed->command, c.command);
    EXPECT_EQ(parsed->newKeyName, c.newKeyName);
    // The path is kept for these commands just as it is for serving, even for --hash-password,
    // which can do without one.
    EXPECT_EQ(parsed->options.usersFile, c.usersFile);
  }
}

// A refused command line and the part of its message that varies. The tests using it add the same
// beginning and end around the reason, so a row holds just the middle.
struct InvalidCase {
  std::vector<std::string> arguments;
  const char* reason;  // the line is "camstream: REASON; see camstream --help"
};

TEST(Options, BadInputIsRefusedWithOneLineNamingOptionAndValue) {
  // Number rows lie just outside the limits accepted above, such as 0 and 1001 for --fps. The
  // twenty nines exceed even 64 bits and must get the ordinary range message instead of wrapping
  // round to a small number. "0x10" is no number here, as hexadecimal is not read, whereas "0x480"
  // for --size splits at the 'x' into 0 by 480 and fails on its width. Other rows refuse
  // combinations whose parts are valid alone: several loops without --broadcast, "*" together with
  // --users, or both users-file commands at once.
  const InvalidCase cases[] = {
      {{"--bogus"}, "The following argument was not expected: --bogus"},
      {{"/dev/video2"}, "The following argument was not expected: /dev/video2"},
      {{"--fps", "15", "extra"}, "The following argument was not expected: extra"},
      // Several stray arguments are listed in the order given, "--" among them.
      {{"--", "--fps", "5"}, "The following arguments were not expected: -- --fps 5"},
      {{"one", "--fps", "5", "two", "three"}, "The following arguments were not expected: one two three"},
      {{"--bogus", "x"}, "The following arguments were not expected: --bogus x"},
      {{"--max-connections", "0"}, "--max-connections: \"0\" is not a whole number from 1 to 1000000"},
      {{"--broadcast", "--loops", "0"}, "--loops: \"0\" is not a whole number from 1 to 64"},
      {{"--broadcast", "--loops", "65"}, "--loops: \"65\" is not a whole number from 1 to 64"},
      {{"--loops", "2"}, "--loops: more than one loop needs --broadcast"},
      {{"--allow-origin", "https://x/y"},
       "--allow-origin: \"https://x/y\" is not an origin such as https://dashboard.example:8123, or *"},
      {{"--allow-origin", "dash.example"},
       "--allow-origin: \"dash.example\" is not an origin such as https://dashboard.example:8123, or *"},
      {{"--users", "u", "--allow-origin", "*"},
       "--allow-origin: \"*\" lets any page read the stream with a viewer's credentials: name the origin with "
       "--users"},
      {{"--device", "--fps", "15"}, "--device: \"--fps\" is an option, not a path"},
      {{"--device", ""}, "--device: the path is empty"},
      {{"--fps", "0"}, "--fps: \"0\" is not a whole number from 1 to 1000"},
      {{"--format", "GREY"}, "--format: \"GREY\" is not one of MJPG, YUYV, UYVY, NV12, YU12, I420, RGB3, BGR3"},
      {{"--format", "yuyv"}, "--format: \"yuyv\" is not one of MJPG, YUYV, UYVY, NV12, YU12, I420, RGB3, BGR3"},
      {{"--quality", "0"}, "--quality: \"0\" is not a whole number from 1 to 100"},
      {{"--quality", "101"}, "--quality: \"101\" is not a whole number from 1 to 100"},
      {{"--encoders", "0"}, "--encoders: \"0\" is not a whole number from 1 to 8"},
      {{"--encoders", "9"}, "--encoders: \"9\" is not a whole number from 1 to 8"},
      {{"--fps", "1001"}, "--fps: \"1001\" is not a whole number from 1 to 1000"},
      {{"--fps", "fast"}, "--fps: \"fast\" is not a whole number from 1 to 1000"},
      {{"--fps", "0x10"}, "--fps: \"0x10\" is not a whole number from 1 to 1000"},
      {{"--fps", "-5"}, "--fps: \"-5\" is not a whole number from 1 to 1000"},
      {{"--fps", "99999999999999999999"},
       "--fps: \"99999999999999999999\" is not a whole number from 1 to 1000"},
      {{"--buffers", "0"}, "--buffers: \"0\" is not a whole number from 1 to 32"},
      {{"--buffers", "33"}, "--buffers: \"33\" is not a whole number from 1 to 32"},
      {{"--size", "0x480"}, "--size: \"0x480\" is not WIDTHxHEIGHT with each side from 1 to 65535"},
      {{"--size", "640x0"}, "--size: \"640x0\" is not WIDTHxHEIGHT with each side from 1 to 65535"},
      {{"--size", "640"}, "--size: \"640\" is not WIDTHxHEIGHT with each side from 1 to 65535"},
      {{"--size", "640X480"}, "--size: \"640X480\" is not WIDTHxHEIGHT with each side from 1 to 65535"},
      {{"--size", "65536x480"}, "--size: \"65536x480\" is not WIDTHxHEIGHT with each side from 1 to 65535"},
      {{"--size", "640x480x3"}, "--size: \"640x480x3\" is not WIDTHxHEIGHT with each side from 1 to 65535"},
      {{"--listen", ":65536"},
       "--listen: invalid listen address \":65536\": port \"65536\" is not a number from 0 to 65535"},
      {{"--listen", ":0"}, "--listen: port 0 in \":0\": choose one from 1 to 65535"},
      {{"--listen", "9090"}, "--listen: invalid listen address \"9090\": expected [HOST]:PORT"},
      {{"--listen", "::1:8080"},
       "--listen: invalid listen address \"::1:8080\": IPv6 address \"::1\" needs brackets"},
      {{"--listen", "[camera]:80"},
       "--listen: invalid listen address \"[camera]:80\": \"camera\" is not an IPv6 address"},
      {{"--listen", "300.1.2.3:80"},
       "--listen: invalid listen address \"300.1.2.3:80\": \"300.1.2.3\" is not an IPv4 address"},
      {{"--listen", "my_camera:80"},
       "--listen: invalid listen address \"my_camera:80\": \"my_camera\" is not a host name"},
      // A value after "=" must be a truth value; a word after a switch is a stray argument.
      {{"--broadcast=maybe"}, "Could not convert: --broadcast = maybe"},
      {{"--part-length=maybe"}, "Could not convert: --part-length = maybe"},
      {{"--broadcast", "maybe"}, "The following argument was not expected: maybe"},
      {{"--users", ""}, "--users: the path is empty"},
      {{"--users", "--broadcast"}, "--users: \"--broadcast\" is an option, not a path"},
      {{"--new-key", "dashboard"}, "--new-key: needs --users FILE, the file to add the key to"},
      {{"--users", "u", "--new-key", ""}, "--new-key: the name is empty"},
      {{"--users", "u", "--new-key", "--fps"}, "--new-key: \"--fps\" is an option, not a name"},
      {{"--users", "u", "--new-key", "a:b"},
       "--new-key: \"a:b\" is not a name: printable ASCII other than ':', not '#' first"},
      {{"--users", "u", "--new-key", "#tag"},
       "--new-key: \"#tag\" is not a name: printable ASCII other than ':', not '#' first"},
      {{"--users", "u", "--new-key", "caf\xc3\xa9"},
       "--new-key: \"caf\xc3\xa9\" is not a name: printable ASCII other than ':', not '#' first"},
      {{"--users", "u", "--hash-password", "--new-key", "x"}, "--hash-password excludes --new-key"},
      {{"--control", "brightness"},
       "--control: \"brightness\" is not NAME=VALUE, such as brightness=140 (v4l2-ctl --list-ctrls names them)"},
      {{"--control", "=5"}, "--control: \"=5\" is not NAME=VALUE, such as brightness=140 (v4l2-ctl --list-ctrls names them)"},
      {{"--control", "brightness="},
       "--control: \"brightness=\" is not NAME=VALUE, such as brightness=140 (v4l2-ctl --list-ctrls names them)"},
      {{"--control", "--fps=5"}, "--control: \"--fps=5\" is an option, not NAME=VALUE"},
      {{"--control"}, "--control: a value is missing: NAME=VALUE, such as brightness=140 (v4l2-ctl --list-ctrls names them)"},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    Result<CommandLine> parsed = parse(c.arguments);
    // An error exists only when parsing failed, so the test has to stop here before the text is
    // read from a successful result.
    ASSERT_FALSE(parsed.ok());
    // The full text is compared, so the beginning, the reason and the hint at the end are all
    // fixed. For --fps 0 it reads: camstream: --fps: "0" is not a whole number from 1 to 1000; see
    // camstream --help. The leading std::string is needed because two plain character pointers
    // cannot be added.
    EXPECT_EQ(parsed.error().text(), std::string("camstream: ") + c.reason + "; see camstream --help");
  }
}

// A value is missing when the option ends the command line or nothing follows its '='. That
// differs from an empty argument of its own: "--device=" is a missing value, while "--device"
// followed by "" is an empty path with a different message. An option followed by another option
// is not missing its value either; the next word is taken as the value and then refused.
TEST(Options, AMissingValueSaysWhatTheValueIs) {
  // Each reason names the option, the placeholder for its value and what may stand there, so the
  // user can correct the line without opening the help.
  const InvalidCase cases[] = {
      {{"--device"}, "--device: a value is missing: PATH, the V4L2 capture device such as /dev/video0"},
      {{"--device="}, "--device: a value is missing: PATH, the V4L2 capture device such as /dev/video0"},
      {{"--size"}, "--size: a value is missing: WIDTHxHEIGHT, each side from 1 to 65535, such as 1280x720"},
      {{"--fps"}, "--fps: a value is missing: N, a whole number from 1 to 1000"},
      {{"--size", "640x480", "--fps"}, "--fps: a value is missing: N, a whole number from 1 to 1000"},
      {{"--fps="}, "--fps: a value is missing: N, a whole number from 1 to 1000"},
      {{"--buffers"}, "--buffers: a value is missing: N, a whole number from 1 to 32"},
      {{"--listen"}, "--listen: a value is missing: [HOST]:PORT, such as :9180 or 127.0.0.1:9180"},
      {{"--max-connections"}, "--max-connections: a value is missing: N, a whole number from 1 to 1000000"},
      {{"--users"}, "--users: a value is missing: FILE, the users file"},
      {{"--allow-origin"}, "--allow-origin: a value is missing: ORIGIN, such as https://dashboard.example:8123, or *"},
      {{"--tls-cert"}, "--tls-cert: a value is missing: FILE, the certificate chain in PEM"},
      {{"--tls-key"}, "--tls-key: a value is missing: FILE, the private key in PEM"},
      {{"--new-key"}, "--new-key: a value is missing: NAME, the new key's name"},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    Result<CommandLine> parsed = parse(c.arguments);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text(), std::string("camstream: ") + c.reason + "; see camstream --help");
  }
}

// An option added later gets the same clear line: every option the help shows with a value.
TEST(Options, NoOptionOfTheHelpLeavesCLI11sWordingForAMissingValue) {
  // The help text serves as the list of options, so one added to the help is tested here without
  // being entered in a table.
  Result<CommandLine> parsed = parse({"--help"});
  ASSERT_TRUE(parsed.ok() && parsed->printOnly.has_value());
  std::istringstream help(*parsed->printOnly);
  std::size_t options = 0;
  for (std::string line; std::getline(help, line);) {
    std::smatch match;
    // Matches an indented line with a long option, one blank and a placeholder that starts with a
    // capital or '['. "  --size WIDTHxHEIGHT" gives "--size" as the first group, and '[' is there
    // for "[HOST]:PORT". A switch has no placeholder directly after its name, so its line is
    // passed over, as are lines of plain description.
    if (!std::regex_search(line, match, std::regex(R"(^ +(--[a-z-]+) ([A-Z\[][^ ]*))"))) continue;
    ++options;
    // The name is passed as the sole argument, without its placeholder, so nothing is left to
    // serve as its value.
    Result<CommandLine> refused = parse({match[1].str()});
    ASSERT_FALSE(refused.ok()) << match[1];
    EXPECT_THAT(refused.error().text(), HasSubstr(match[1].str() + ": a value is missing: ")) << match[1];
    // The word "required" would show that the library's own message came through in place of the
    // project's.
    EXPECT_THAT(refused.error().text(), testing::Not(HasSubstr("required")));
  }
  // Guards against a test that passes without checking anything: if the layout of the help changed
  // and the pattern matched no line, the loop would finish with no failure. It is a lower bound,
  // so adding options doesn't break it.
  EXPECT_GE(options, 11u) << "the help's options with a value, as this test reads them";
}

TEST(Options, HelpListsEveryOptionWithItsDefault) {
  for (const char* flag : {"--help", "-h"}) {
    // A valid --fps 5 comes before the flag to show that the help still appears and that it prints
    // the defaults, not the values just given: the text looked for below remains "default 30".
    Result<CommandLine> parsed = parse({"--fps", "5", flag});
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    ASSERT_TRUE(parsed->printOnly.has_value());
    const std::string& help = *parsed->printOnly;
    EXPECT_THAT(help, HasSubstr("Usage: camstream [OPTIONS]"));
    // The fragments are looked up one by one, so their order and the wording between them are free
    // to change. Those that give a default mostly include the line's end, which makes the value
    // exact: "default 8\n" is not satisfied by a line ending in "default 80".
    for (const char* line :
         {"--device PATH ", "; default /dev/video0\n", "--size WIDTHxHEIGHT ", "; default 1920x1080\n",
          "--fps N ", "1..1000; default 30\n", "--buffers N ", "1..32, and frames that may wait; default 8\n",
          "--listen [HOST]:PORT ", "; default :9090\n", "--control NAME=VALUE ", "--broadcast ", "; default off: each frame to one viewer\n",
          "--part-length ", "; default off\n", "--users FILE ", "; default none: anyone may watch\n",
          "--hash-password ", "--new-key NAME ", "--max-connections N ", "; default 4096\n",
          "--allow-origin ORIGIN ", "--status ", "; default off: /stream (and /snapshot) only\n", "--loops N ",
          "1..64, each on a thread of its own", "; default 1\n", "--format FOURCC ", "; default MJPG\n", "--quality N ",
          "1..100; default 80\n", "--encoders N ", "--help ", "--version "})
      EXPECT_THAT(help, HasSubstr(line));
    EXPECT_THAT(help, Not(HasSubstr("--slow-encoders")));  // the tests' switch, not for use
    EXPECT_TRUE(help.ends_with("\n"));
  }
}

TEST(Options, VersionIsTheProjectVersion) {
  Result<CommandLine> parsed = parse({"--version"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  // Comparing the optional directly with the text also covers the unset case, because an empty
  // optional equals no string. The expected text is built from PROJECT_VERSION, so a new version
  // number needs no change here.
  EXPECT_EQ(parsed->printOnly, std::string("camstream ") + PROJECT_VERSION + "\n");
}

}  // namespace
}  // namespace camstream
