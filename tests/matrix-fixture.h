// A small matrix on the emulated wall, created the way programs create one
// but keeping root (tests must not drop the test process's privileges).
#ifndef PXWALL_TESTS_MATRIX_FIXTURE_H
#define PXWALL_TESTS_MATRIX_FIXTURE_H

#include "led-matrix.h"

namespace rgb_matrix {

// One 32 x 16 panel: eight double rows, so a refresh takes little time.
inline RGBMatrix::Options SmallPanelOptions() {
  RGBMatrix::Options options;
  options.rows = 16;
  options.cols = 32;
  return options;
}

inline RuntimeOptions KeepRootRuntime(int daemon = 0) {
  RuntimeOptions runtime;
  runtime.gpio_slowdown = 0;
  runtime.daemon = daemon;
  runtime.drop_privileges = 0;
  return runtime;
}

}  // namespace rgb_matrix

#endif  // PXWALL_TESTS_MATRIX_FIXTURE_H
