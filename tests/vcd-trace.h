// Signal traces of the emulated GPIO lines, read back from the emulator's
// VCD recording, for checks of signal order that light and store counts
// cannot show.
#ifndef PXWALL_TESTS_VCD_TRACE_H
#define PXWALL_TESTS_VCD_TRACE_H

#include <stdint.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator.h"

namespace rgb_matrix {

// The levels of the GPIO lines from emulated time `nanos` on.
struct TraceStep {
  uint64_t nanos;
  uint32_t levels;
};

// The steps of a VCD file written by the emulator, the first holding the
// levels when the recording began. Only the first GPIO bank is recorded, one
// character per line from '!' (GPIO 0) on. Empty if the file is unreadable.
inline std::vector<TraceStep> ReadVcdTrace(const std::string &path) {
  std::ifstream in(path);
  std::vector<TraceStep> steps;
  std::string line;
  TraceStep step = {0, 0};
  bool in_dump = false, first_time = true;
  while (std::getline(in, line)) {
    if (line == "$enddefinitions $end") {
      in_dump = true;
    } else if (!in_dump || line.empty()) {
      continue;
    } else if (line[0] == '#') {
      if (!first_time) steps.push_back(step);
      first_time = false;
      step.nanos = strtoull(line.c_str() + 1, nullptr, 10);
    } else if ((line[0] == '0' || line[0] == '1') && line.size() == 2) {
      const uint32_t bit = uint32_t{1} << (line[1] - '!');
      step.levels = (line[0] == '1') ? (step.levels | bit) : (step.levels & ~bit);
    }
  }
  if (!first_time) steps.push_back(step);
  return steps;
}

// Runs `action` while the emulator records the GPIO lines and returns the
// trace; the case fails if the recording cannot start or reads back empty.
inline std::vector<TraceStep> TraceOf(const std::function<void()> &action) {
  const std::string path = emulator::RootFolder() + "/trace.vcd";
  if (!emulator::StartVcd(path, emulator::NowNanos(), ~uint64_t{0})) {
    ADD_FAILURE() << "cannot record the GPIO lines to " << path;
    return {};
  }
  action();
  emulator::StopVcd();
  std::vector<TraceStep> trace = ReadVcdTrace(path);
  EXPECT_FALSE(trace.empty()) << "no steps in " << path;
  return trace;
}

}  // namespace rgb_matrix

#endif  // PXWALL_TESTS_VCD_TRACE_H
