// Pixel mapper configuration strings, as a user types them into
// --led-pixel-mapper, applied to a matrix without GPIO.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "led-matrix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string config(reinterpret_cast<const char *>(data), size);  // Stops at a NUL.
  rgb_matrix::RGBMatrix::Options options;
  options.rows = 16;
  options.cols = 32;
  options.chain_length = 4;
  options.parallel = 2;
  options.pixel_mapper_config = config.c_str();
  rgb_matrix::RuntimeOptions runtime;
  runtime.do_gpio_init = false;
  runtime.drop_privileges = 0;
  rgb_matrix::RGBMatrix *matrix = rgb_matrix::RGBMatrix::CreateFromOptions(options, runtime);
  if (matrix != nullptr) {
    // Every visible pixel must be settable, wherever the map sends it.
    for (int y = 0; y < matrix->height(); ++y) {
      for (int x = 0; x < matrix->width(); ++x) matrix->SetPixel(x, y, 255, 128, 1);
    }
    delete matrix;
  }
  return 0;
}
