// Running a test body in a process of its own, for checks that need fresh
// process-wide state: the detected Pi model, the register mappings, the
// output-enable pulser and row setter the panel driver makes on its first Start.
#ifndef PXWALL_TESTS_FRESH_PROCESS_H
#define PXWALL_TESTS_FRESH_PROCESS_H

#include <stdio.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "emulator.h"

namespace rgb_matrix {

// A forked child would inherit the parent's process-wide state, so death
// tests re-run the test binary instead.
inline void UseFreshChildren() {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
}

// The child of a death test reports nothing itself; this writes the failed
// expectations to stderr, which the parent shows.
inline void PrintChildFailures() {
  const ::testing::TestResult *result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    const ::testing::TestPartResult &part = result->GetTestPartResult(i);
    if (part.failed()) {
      fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
              part.message());
    }
  }
}

// Runs `body` in a child of the style set. The case fails if an expectation
// inside fails, the body ends the process, or its stderr does not match
// `stderr_regex` (then the failures are shown as the child's stderr). The
// child ends with _exit, past the exit handlers, so it makes the emulated
// Pi's outputs whole itself and waits for its keeper.
inline void InChild(const std::function<void()> &body, const char *stderr_regex) {
  EXPECT_EXIT(
      {
        body();
        emulator::FinishOutputs();
        fflush(stdout);
        if (::testing::Test::HasFailure()) {
          PrintChildFailures();
          _exit(1);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), stderr_regex);
}

// Runs `body` in a fresh process (see InChild).
inline void InFreshProcess(const std::function<void()> &body, const char *stderr_regex = "") {
  UseFreshChildren();
  InChild(body, stderr_regex);
}

// For a case whose process has not started the emulated machine (nor any
// thread): its forked child starts a fresh one from the environment, and
// the case's own set-up (folders, files) is not made again in the child.
inline void UseForkedChildren() {
  GTEST_FLAG_SET(death_test_style, "fast");
}

inline void InForkedChild(const std::function<void()> &body, const char *stderr_regex = "") {
  UseForkedChildren();
  InChild(body, stderr_regex);
}

}  // namespace rgb_matrix

#endif  // PXWALL_TESTS_FRESH_PROCESS_H
