// PNG pictures of the wall's light, optionally with the panels where they
// physically hang.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <png.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "png-snapshot.h"

#include "emulator.h"

namespace rgb_matrix {
namespace emulator {
namespace {

// The 8-bit sRGB values of on-times exposed to a full scale. Value k + 1
// begins at the least on-time whose sRGB encoding rounds to it, so that an
// LED takes a few comparisons instead of a power; most are dark and take
// one.
class SrgbValues {
 public:
  explicit SrgbValues(uint64_t full_scale) {
    for (int k = 0; k < 255; ++k) {
      const double srgb = (k + 0.5) / 255;
      const double linear = srgb <= 0.04045 ? srgb / 12.92 : pow((srgb + 0.055) / 1.055, 2.4);
      starts_[k] = static_cast<uint64_t>(ceil(linear * static_cast<double>(full_scale)));
    }
  }
  uint8_t operator()(uint64_t on) const {
    if (on < starts_[0]) return 0;
    return static_cast<uint8_t>(std::upper_bound(starts_, starts_ + 255, on) - starts_);
  }

 private:
  uint64_t starts_[255];
};

void AppendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto *out = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void FlushNothing(png_structp) {}

bool Encode(int width, int height, const std::vector<uint8_t> &rgb, std::vector<uint8_t> *out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  out->clear();
  png_set_write_fn(png, out, AppendBytes, FlushNothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  // The fastest compression: pictures of a wall are mostly dark, and the live
  // view makes many a second.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(&rgb[static_cast<size_t>(y) * width * 3]));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

namespace internal {

bool EncodePng(const LightImage &image, const Arrangement *arrangement, std::vector<uint8_t> *png) {
  if (image.width <= 0 || image.height <= 0) {
    fprintf(stderr, "PNG: no wall to show\n");
    return false;
  }
  // Exposure as an eye adapts: the brightest channel of the picture is full
  // scale, the rest in proportion of on-time.
  uint64_t brightest = 0;
  for (const Light &led : image.leds) {
    brightest = std::max({brightest, led.red, led.green, led.blue});
  }
  const SrgbValues encode(brightest > 0 ? brightest : 1);

  const WallSetup setup = wall();
  Arrangement plain;
  plain.width = image.width;
  plain.height = image.height;
  if (arrangement != nullptr && (setup.panel_cols * setup.chain_length != image.width ||
                                 setup.panel_rows * setup.parallel != image.height)) {
    fprintf(stderr, "PNG: the picture is not of the wall as it is wired\n");
    return false;
  }
  const Arrangement &placed = arrangement != nullptr ? *arrangement : plain;

  std::vector<uint8_t> rgb(static_cast<size_t>(placed.width) * placed.height * 3, 0);
  auto put = [&](int wx, int wy, int ex, int ey) {
    if (wx < 0 || wy < 0 || wx >= placed.width || wy >= placed.height) return;
    const Light &led = image.at(ex, ey);
    uint8_t *out = &rgb[(static_cast<size_t>(wy) * placed.width + wx) * 3];
    out[0] = encode(led.red);
    out[1] = encode(led.green);
    out[2] = encode(led.blue);
  };
  if (arrangement == nullptr) {
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) put(x, y, x, y);
    }
  } else {
    const int cols = setup.panel_cols, rows = setup.panel_rows;
    for (const Arrangement::Panel &p : arrangement->panels) {
      if (p.chain < 0 || p.chain >= setup.parallel || p.index < 0 ||
          p.index >= setup.chain_length) {
        continue;
      }
      // Panel 0 is next to the Pi and shows the last columns clocked in.
      const int first_x = (setup.chain_length - 1 - p.index) * cols;
      for (int v = 0; v < rows; ++v) {
        for (int u = 0; u < cols; ++u) {
          const int ex = first_x + u, ey = p.chain * rows + v;
          switch (p.rotation) {
            case 0:
              put(p.x + u, p.y + v, ex, ey);
              break;
            case 90:
              put(p.x + rows - 1 - v, p.y + u, ex, ey);
              break;
            case 180:
              put(p.x + cols - 1 - u, p.y + rows - 1 - v, ex, ey);
              break;
            case 270:
              put(p.x + v, p.y + cols - 1 - u, ex, ey);
              break;
          }
        }
      }
    }
  }
  if (!Encode(placed.width, placed.height, rgb, png)) {
    fprintf(stderr, "PNG: cannot encode\n");
    return false;
  }
  return true;
}

}  // namespace internal

bool WritePng(const LightImage &image, const std::string &path,
              const std::string &arrangement_path) {
  internal::Arrangement arrangement;
  std::string error;
  if (!arrangement_path.empty() &&
      !internal::ReadArrangement(arrangement_path, &arrangement, &error)) {
    fprintf(stderr, "arrangement %s: %s\n", arrangement_path.c_str(), error.c_str());
    return false;
  }
  std::vector<uint8_t> png;
  if (!internal::EncodePng(image, arrangement_path.empty() ? nullptr : &arrangement, &png)) {
    return false;
  }
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    fprintf(stderr, "PNG %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  const bool written = fwrite(png.data(), 1, png.size(), f) == png.size();
  if (fclose(f) != 0 || !written) {
    fprintf(stderr, "PNG %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

}  // namespace emulator
}  // namespace rgb_matrix
