// A small matrix on the emulated wall, created the way programs create one
// but keeping root (tests must not drop the test process's privileges).
#ifndef PXWALL_TESTS_MATRIX_FIXTURE_H
#define PXWALL_TESTS_MATRIX_FIXTURE_H

#include <memory>

#include "led-matrix.h"

namespace rgb_matrix {

// One 32 x 16 panel: eight double rows, so a refresh takes little time.
inline RGBMatrix::Options SmallPanelOptions() {
  RGBMatrix::Options options;
  options.rows = 16;
  options.cols = 32;
  return options;
}

// The pixel server's wall: 64 x 32 panels, two parallel chains of six,
// with the given pixel mappers (null for none).
inline RGBMatrix::Options WallOptions(const char *pixel_mapper_config) {
  RGBMatrix::Options options;
  options.rows = 32;
  options.cols = 64;
  options.chain_length = 6;
  options.parallel = 2;
  options.pixel_mapper_config = pixel_mapper_config;
  return options;
}

inline RuntimeOptions KeepRootRuntime(int daemon = 0) {
  RuntimeOptions runtime;
  runtime.gpio_slowdown = 0;
  runtime.daemon = daemon;
  runtime.drop_privileges = 0;
  return runtime;
}

// A matrix that never touches the hardware and has no refresh thread.
inline std::unique_ptr<RGBMatrix> NoGpioMatrix(const RGBMatrix::Options &options) {
  RuntimeOptions runtime = KeepRootRuntime();
  runtime.do_gpio_init = false;
  return std::unique_ptr<RGBMatrix>(RGBMatrix::CreateFromOptions(options, runtime));
}

}  // namespace rgb_matrix

#endif  // PXWALL_TESTS_MATRIX_FIXTURE_H
