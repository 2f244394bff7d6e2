// The capture-capability probe and the format catalogue: the listing reader
// on texts, the report's number format, and both tool runs against stub
// v4l2-ctl scripts put first on PATH.
#include "device/video_device.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace camstream {
namespace {

// --- The listing reader ---------------------------------------------------

struct ListingCase {
  // Becomes the last part of the test's name, so gtest needs it unique and made of letters, digits
  // or underscores.
  std::string name;
  std::string listing;
  std::string expected;  // the report, or the error text when `fails`
  bool fails = false;
};

// Failing cases print their name, not a byte dump.
void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.name; }

const char* const kTooLong = "reading v4l2-ctl output: line longer than 65535 bytes";

// A size line of 1x1 padded with blanks to `length` bytes.
std::string sizeLineOfLength(std::size_t length) {
  // The text itself is 20 bytes, so `length` must be at least that or resize() would cut it. No
  // line ending is added, so each case picks its own.
  std::string line = "\t\tSize: Discrete 1x1";
  line.resize(length, ' ');
  return line;
}

std::vector<ListingCase> listingCases() {
  // A std::string rather than a literal, so that the `+` chains below have a string operand to
  // start from.
  const std::string header = "\t[0]: 'MJPG' (Motion-JPEG, compressed)\n";
  // What `header` and a single 1x1 size without intervals give. The length and line-ending cases
  // share it, because padding and ending must leave no mark on the report.
  const std::string oneByOne = "Format: MJPG\n  Size: 1x1\n    FPS: []\n";
  // The listing has no nesting marks, so most rows check which format or size a line is credited
  // to. In the stepwise row the 15 fps interval follows a line that ended the run, so only 30 is
  // reported. After the rejected code 'Y U V', size 2x2 still goes to MJPG. The limit counts a
  // carriage return but not the newline: 65535 bytes plus "\r\n" make 65536 and fail, while 65534
  // plus "\r\n" make 65535 and pass.
  return {
      {"SeveralSizesInARowAndAHeaderRightAfterAnInterval",
       "ioctl: VIDIOC_ENUM_FMT\n"
       "\tType: Video Capture\n"
       "\n" +
           header +
           "\t\tSize: Discrete 1920x1080\n"
           "\t\t\tInterval: Discrete 0.017s (60.000 fps)\n"
           "\t\t\tInterval: Discrete 0.033s (30.000 fps)\n"
           "\t\tSize: Discrete 1280x720\n"
           "\t\t\tInterval: Discrete 0.033s (30.000 fps)\n"
           "\t[1]: 'YUYV' (YUYV 4:2:2)\n"
           "\t\tSize: Discrete 640x480\n"
           "\t\t\tInterval: Discrete 0.133s (7.500 fps)\n",
       "Format: MJPG\n  Size: 1920x1080\n    FPS: [60 30]\n  Size: 1280x720\n    FPS: [30]\n"
       "Format: YUYV\n  Size: 640x480\n    FPS: [7.5]\n"},
      {"SizeWithoutIntervals",
       header + "\t\tSize: Discrete 320x240\n\t\tSize: Discrete 160x120\n" +
           "\t\t\tInterval: Discrete 0.100s (10.000 fps)\n",
       "Format: MJPG\n  Size: 320x240\n    FPS: []\n  Size: 160x120\n    FPS: [10]\n"},
      {"StepwiseAndContinuousLinesAreIgnoredAndEndARun",
       "\t[0]: 'YUYV' (YUYV 4:2:2)\n"
       "\t\tSize: Stepwise 16x16 - 1920x1080 with step 16/16\n"
       "\t\t\tInterval: Discrete 0.033s (30.000 fps)\n"
       "\t\tSize: Discrete 640x480\n"
       "\t\t\tInterval: Discrete 0.033s (30.000 fps)\n"
       "\t\t\tInterval: Stepwise 0.033s - 1.000s with step 0.033s (1.000-30.000 fps)\n"
       "\t\t\tInterval: Discrete 0.067s (15.000 fps)\n"
       "\t\tSize: Continuous 1x1 - 100x100\n"
       "\t\t\tInterval: Continuous 0.033s - 1.000s (1.000-30.000 fps)\n",
       "Format: YUYV\n  Size: 640x480\n    FPS: [30]\n"},
      {"CodeWithABlankStartsNoFormat",
       header + "\t\tSize: Discrete 1x1\n\t[1]: 'Y U V' (odd)\n\t\tSize: Discrete 2x2\n",
       "Format: MJPG\n  Size: 1x1\n    FPS: []\n  Size: 2x2\n    FPS: []\n"},
      {"LineEndingARunIsBothHeaderAndSize",
       header + "\t\tSize: Discrete 1x1\n\t\t\tInterval: Discrete 1.000s (1.000 fps)\n" +
           "\t[1]: 'H264' Size: Discrete 2x2\n\t\t\tInterval: Discrete 0.500s (2.000 fps)\n",
       "Format: MJPG\n  Size: 1x1\n    FPS: [1]\nFormat: H264\n  Size: 2x2\n    FPS: [2]\n"},
      {"CRLF",
       "\t[0]: 'MJPG'\r\n\t\tSize: Discrete 1920x1080\r\n\t\t\tInterval: Discrete 0.033s (30.000 fps)\r\n"
       "\t\t\tInterval: Discrete 0.133s (7.500 fps)\r\n",
       "Format: MJPG\n  Size: 1920x1080\n    FPS: [30 7.5]\n"},
      {"CodeBytesAreTakenAsTheyAreNotAsUTF8", "\t[0]: '\xff\xe9X' (raw)\n\t\tSize: Discrete 1x1\n",
       "Format: \xff\xe9X\n  Size: 1x1\n    FPS: []\n"},
      {"OversizedDimensionsClampToTheLargestInt64",
       header + "\t\tSize: Discrete 99999999999999999999x9223372036854775806\n" +
           "\t\tSize: Discrete 9223372036854775808x00000000000000000000000042\n",
       "Format: MJPG\n  Size: 9223372036854775807x9223372036854775806\n    FPS: []\n"
       "  Size: 9223372036854775807x42\n    FPS: []\n"},
      {"RateBeyondDoubleRangeIsInfinity",
       header + "\t\tSize: Discrete 1x1\n\t\t\tInterval: Discrete 0.000s (1" + std::string(400, '0') +
           ".0 fps)\n",
       "Format: MJPG\n  Size: 1x1\n    FPS: [+Inf]\n"},
      {"EmptyOutput", "", ""},
      {"SizeBeforeAnyHeaderIsSkipped",
       "\t\tSize: Discrete 9x9\n\t\t\tInterval: Discrete 1.000s (1.000 fps)\n" + header +
           "\t\tSize: Discrete 1x1\n",
       oneByOne},
      {"LastLineWithoutNewlineCounts", header + "\t\tSize: Discrete 1x1", oneByOne},
      {"LineOf65535BytesIsRead", header + sizeLineOfLength(65535) + "\n", oneByOne},
      {"LineOf65536BytesFails", header + sizeLineOfLength(65536) + "\n", kTooLong, true},
      {"CarriageReturnCountsTowardsTheLimit", header + sizeLineOfLength(65535) + "\r\n", kTooLong, true},
      {"LineOf65534BytesPlusCRLFIsRead", header + sizeLineOfLength(65534) + "\r\n", oneByOne},
      {"UnterminatedLastLineOf65535BytesIsRead", header + sizeLineOfLength(65535), oneByOne},
      {"UnterminatedLastLineOf65536BytesFails", header + sizeLineOfLength(65536), kTooLong, true},
  };
}

class Listing : public testing::TestWithParam<ListingCase> {};

TEST_P(Listing, GivesTheExpectedReport) {
  // Reader and report are checked together: the catalogue is compared in its rendered form, so a
  // change to the report's layout fails these cases too.
  Result<std::vector<FormatInfo>> catalogue = parseV4L2FormatListing(GetParam().listing);
  if (GetParam().fails) {
    // gtest evaluates the streamed message only when the assertion fails, so value() is reached
    // only on a result that holds one. The error() call in the other branch relies on the same.
    ASSERT_FALSE(catalogue.ok()) << renderFormatReport(catalogue.value());
    EXPECT_EQ(catalogue.error().text(), GetParam().expected);
  } else {
    ASSERT_TRUE(catalogue.ok()) << catalogue.error().text();
    EXPECT_EQ(renderFormatReport(catalogue.value()), GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Listing, testing::ValuesIn(listingCases()),
                         [](const testing::TestParamInfo<ListingCase>& info) { return info.param.name; });

// --- The report -----------------------------------------------------------

TEST(FormatRates, ShortestDigitsThatReadBackWithExponentsOnlyAtTheExtremes) {
  // The rows pin both switches to exponent form: 999999 stays plain and 1e6 does not, 0.0001 stays
  // plain and 1e-05 does not. The sum 0.1 + 0.2 needs all 17 digits, since a shorter text would
  // read back as a different double.
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::vector<double> rates;
    const char* text;
  } cases[] = {
      {{60, 30}, "[60 30]"},
      {{}, "[]"},
      {{7.5}, "[7.5]"},
      {{1e6}, "[1e+06]"},
      {{999999}, "[999999]"},
      {{123456}, "[123456]"},
      {{1234567}, "[1.234567e+06]"},
      {{100000}, "[100000]"},
      {{1.5e300}, "[1.5e+300]"},
      {{1e21}, "[1e+21]"},
      {{0.0001}, "[0.0001]"},
      {{0.00012}, "[0.00012]"},
      {{1e-05}, "[1e-05]"},
      {{0.033}, "[0.033]"},
      {{0.1 + 0.2}, "[0.30000000000000004]"},
      {{5e-324}, "[5e-324]"},
      {{std::numeric_limits<double>::max()}, "[1.7976931348623157e+308]"},
      {{0.0, -0.0}, "[0 -0]"},
      {{-2.5}, "[-2.5]"},
      {{inf, -inf, std::nan("")}, "[+Inf -Inf NaN]"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRates(c.rates), c.text);
}

TEST(PrintFormatReport, WritesTheReportAndFlushesIt) {
  std::vector<FormatInfo> catalogue{{"MJPG", {{1920, 1080, {60, 30}}}}};
  // The file has no name to clean up and vanishes when closed. setvbuf() must come before any
  // other operation on the stream.
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // A buffer far larger than the report: only an explicit flush gets it out.
  ASSERT_EQ(std::setvbuf(out, nullptr, _IOFBF, 1 << 20), 0);
  printFormatReport(catalogue, out);

  char written[256] = {};
  // Reads through the descriptor, past the stream's own buffer, so it sees only what was really
  // written out. The explicit offset 0 matters because writing left the file position at the end.
  // A failed read gives an empty string and so a failed comparison.
  ssize_t got = ::pread(fileno(out), written, sizeof written - 1, 0);
  EXPECT_EQ(std::string(written, got > 0 ? static_cast<std::size_t>(got) : 0),
            "Format: MJPG\n  Size: 1920x1080\n    FPS: [60 30]\n");
  // Must stay after the read: closing flushes too and would hide a missing flush.
  std::fclose(out);
}

// --- Runs of the tool -----------------------------------------------------

// A temporary directory that is all of PATH but /usr/bin and /bin, where a
// test installs its own v4l2-ctl script.
class StubTool : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "camstream-vdev-XXXXXX").string();
    // mkdtemp() replaces the X's in place, which is why it gets the string's own buffer and why
    // `pattern` holds the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Copied before usePath() runs, because setenv() may invalidate the pointer getenv() returned.
    if (const char* path = std::getenv("PATH")) savedPath_ = path;
    // The stub's directory comes first so that it wins over a v4l2-ctl installed on the machine.
    usePath(dir_ + ":/usr/bin:/bin");
  }

  void TearDown() override {
    // A PATH that was unset is unset again, not left empty. The environment belongs to the whole
    // process, so later tests would otherwise inherit the stub's PATH.
    if (savedPath_) {
      ::setenv("PATH", savedPath_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    std::filesystem::remove_all(dir_);
  }

  static void usePath(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

  // Installs a v4l2-ctl that records its arguments, one a line, then runs `body`.
  void installTool(const std::string& body) {
    // Calling this again in one test replaces the earlier script, as the path is the same and
    // opening it truncates it.
    std::string path = dir_ + "/v4l2-ctl";
    {
      // The inner scope closes the file before anyone runs it: the text is flushed by then, and
      // Linux refuses to execute a file that is still open for writing.
      std::ofstream script(path);
      // The arguments are recorded before `body` runs, so they are kept even when it exits early.
      // Quoting "$@" keeps an argument with blanks on one line, and `>` leaves only the latest
      // run's arguments.
      script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir_ << "/args'\n" << body << "\n";
    }
    // A failure here returns from installTool() only; the calling test goes on.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  // Gives an empty string when the stub has not run, since there is no file to read then.
  [[nodiscard]] std::string recordedArgs() const {
    std::ifstream file(dir_ + "/args");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  [[nodiscard]] const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  // Empty when PATH was not set at all, which differs from set but empty.
  std::optional<std::string> savedPath_;
};

struct ProbeCase {
  const char* name;
  const char* body;
  // Looked at only when `error` is nullptr.
  bool capture;
  const char* error;  // nullptr when the probe succeeds
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

// StubTool is already a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class Probe : public StubTool, public testing::WithParamInterface<ProbeCase> {};

TEST_P(Probe, AnswersFromTheToolsReport) {
  installTool(GetParam().body);
  Result<bool> capture = checkVideoCaptureDevice("/dev/video0");
  if (GetParam().error != nullptr) {
    ASSERT_FALSE(capture.ok());
    EXPECT_EQ(capture.error().text(), GetParam().error);
  } else {
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    EXPECT_EQ(capture.value(), GetParam().capture);
  }
}

// The split row passes only if both streams land in one text in the order written. The last two
// rows print the phrase and still expect an error: a bad ending outweighs what the tool said. `$$`
// is the script's own PID, so it kills itself.
INSTANTIATE_TEST_SUITE_P(
    Reports, Probe,
    testing::Values(ProbeCase{"OnStdout", "echo '\tCapabilities : Video Capture'", true, nullptr},
                    ProbeCase{"OnStderrOnly", "echo 'Device Caps: Video Capture' >&2", true, nullptr},
                    ProbeCase{"SplitAcrossBothStreamsInArrivalOrder", "printf 'Video '; printf 'Capture' >&2",
                              true, nullptr},
                    ProbeCase{"InsideALongerPhrase", "echo 'Type: Video Capture Multiplanar'", true, nullptr},
                    ProbeCase{"LowerCaseOnly", "echo 'video capture'; echo 'VIDEO CAPTURE'", false, nullptr},
                    ProbeCase{"EmptyReport", "", false, nullptr},
                    ProbeCase{"ExitStatus", "echo 'Video Capture'; exit 3", false,
                              "failed to execute v4l2-ctl: exit status 3"},
                    ProbeCase{"KilledBySignal", "echo 'Video Capture'; kill -KILL $$", false,
                              "failed to execute v4l2-ctl: signal: killed"}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

TEST_F(StubTool, ProbePassesExactlyTheThreeArguments) {
  installTool("echo 'Video Capture'");
  // The blank and the star would be split or expanded if a shell handled the command; the name
  // must arrive as one untouched argument.
  Result<bool> capture = checkVideoCaptureDevice("/dev/my video*");
  ASSERT_TRUE(capture.ok()) << capture.error().text();
  EXPECT_EQ(recordedArgs(), "--device\n/dev/my video*\n--all\n");
}

TEST_F(StubTool, ProbeWithoutTheToolFailsWithTheLaunchFailureAsCause) {
  usePath(dir());  // an empty directory: no v4l2-ctl anywhere
  Result<bool> capture = checkVideoCaptureDevice("/dev/video0");
  ASSERT_FALSE(capture.ok());
  // rfind() with position 0 can match only at the start, so this tests for a prefix. The rest of
  // the message is checked through the cause below.
  EXPECT_EQ(capture.error().text().rfind("failed to execute v4l2-ctl: ", 0), 0u) << capture.error().text();
  ASSERT_NE(capture.error().cause(), nullptr);
  EXPECT_EQ(capture.error().cause()->text(), "exec: \"v4l2-ctl\": executable file not found in $PATH");
  // Asked of the outer error, not of its cause: wrapping must not hide the error code from
  // callers.
  EXPECT_TRUE(capture.error().is(ENOENT));
}

TEST_F(StubTool, ProbeKeepsTheToolsLastLineForTheTrace) {
  // Trailing lines that are empty or blank are passed over and the chosen line is trimmed, giving
  // "last words". Control bytes such as escape (octal 033) and delete (177) turn into "?". Of 300
  // zeros, 200 remain, followed by "...". The line is kept whether the tool succeeds or fails.
  struct Case {
    const char* body;
    std::string lastLine;
  } cases[] = {
      {"echo 'Driver Info:'; echo 'Cannot open device /dev/video0, exiting.' >&2; exit 1",
       "Cannot open device /dev/video0, exiting."},
      {"printf 'first\\n\\tlast words \\r\\n\\n   \\n'", "last words"},
      {"printf 'a\\033[31mred\\177'", "a?[31mred?"},
      {"printf '%0300d' 0; exit 2", std::string(200, '0') + "..."},
      {"exit 1", ""},
  };
  for (const Case& c : cases) {
    installTool(c.body);
    ProbeRun probe = probeVideoCaptureDevice("/dev/video0");
    EXPECT_EQ(probe.lastOutputLine, c.lastLine) << c.body;
  }
}

TEST_F(StubTool, ProbeTraceNamesTheDeviceAndTheCommandAsAShellTakesIt) {
  installTool("exit 1");
  // The quote in the name forces the longest form of quoting: close the quoted part, add an
  // escaped quote, open it again. The first line of the trace shows the name as it is.
  ProbeRun probe = probeVideoCaptureDevice("/dev/it's here");
  EXPECT_EQ(probe.trace(),
            "probing /dev/it's here:\n"
            "    command: v4l2-ctl --device '/dev/it'\\''s here' --all\n"
            "    last line of its output: (none)\n");
  ASSERT_FALSE(probe.capture.ok());
  EXPECT_EQ(probe.capture.error().text(), "failed to execute v4l2-ctl: exit status 1");
}

TEST_F(StubTool, CatalogueReadsOnlyTheToolsStandardOutput) {
  // The header on stderr would start a format of its own if it were read.
  installTool(
      "printf '\\t[0]: '\"'MJPG'\"' (Motion-JPEG, compressed)\\n'\n"
      "echo \"[1]: 'ERR'\" >&2\n"
      "printf '\\t\\tSize: Discrete 1920x1080\\n\\t\\t\\tInterval: Discrete 0.033s (30.000 fps)\\n'");
  // Had stderr been merged in, as the probe does, the size would have been listed under ERR
  // instead of MJPG.
  Result<std::vector<FormatInfo>> catalogue = getV4L2FormatInfo("/dev/video7");
  ASSERT_TRUE(catalogue.ok()) << catalogue.error().text();
  EXPECT_EQ(renderFormatReport(catalogue.value()), "Format: MJPG\n  Size: 1920x1080\n    FPS: [30]\n");
  EXPECT_EQ(recordedArgs(), "--list-formats-ext\n-d\n/dev/video7\n");
}

TEST_F(StubTool, CatalogueReturnsAToolFailureUnchanged) {
  installTool("printf \"\\t[0]: 'MJPG'\\n\"; exit 1");
  Result<std::vector<FormatInfo>> catalogue = getV4L2FormatInfo("/dev/video0");
  ASSERT_FALSE(catalogue.ok());
  // No "failed to execute v4l2-ctl: " prefix here, unlike the probe's errors. The header printed
  // before the exit does not come back as a partial catalogue.
  EXPECT_EQ(catalogue.error().text(), "exit status 1");
}

}  // namespace
}  // namespace camstream
