// Runs a program under the emulated camera for a test: LD_PRELOAD set to
// the library, standard output and error captured together, every wait
// bounded and a program that overstays killed by its PID.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "test_process.hpp"

namespace fakecam::testing {

struct ProgramRun {
  bool started = false;
  bool timedOut = false;
  int exitStatus = -1;  // the exit status, or -1 when it ended by a signal
  std::string output;   // standard output and standard error, interleaved
};

// Runs `argv` (argv[0] found on PATH) in `directory` with the emulator
// preloaded and `extraEnv` ("NAME=value") added to a clean FAKECAM_ set.
inline ProgramRun runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                             std::chrono::seconds timeout, const std::string& directory = ".") {
  camstream::testing::ProcessOptions options{.directory = directory,
                                             .withoutInherited = {"LD_PRELOAD", "FAKECAM_*"},
                                             .errorsToOutput = true,
                                             .ownProcessGroup = false};
  options.env["LD_PRELOAD"] = FAKECAM_LIBRARY;
  for (const std::string& entry : extraEnv) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) options.env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  camstream::testing::TestProcess program(argv, std::move(options));
  ProgramRun run;
  run.started = program.started();
  if (!run.started) return run;
  std::optional<int> status = program.waitForExit(timeout);
  run.timedOut = !status;
  program.kill();
  run.exitStatus = status.value_or(-1);
  run.output = program.output();
  return run;
}

}  // namespace fakecam::testing
