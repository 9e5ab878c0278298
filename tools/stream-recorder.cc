// pxrecord: writes a frame stream file from PNG images or from a built-in
// animation, for pxplay or any program that replays streams. Needs no
// hardware: frames are drawn off-screen and serialized.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <math.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "framestream.h"
#include "led-matrix.h"
#include "number-arg.h"

using rgb_matrix::FileStreamIO;
using rgb_matrix::FrameCanvas;
using rgb_matrix::RGBMatrix;
using rgb_matrix::RuntimeOptions;
using rgb_matrix::StreamWriter;

namespace {

// Larger images are refused rather than decoded into gigabytes of memory.
constexpr uint32_t kMaxImageSide = 16384;
constexpr long kMaxHoldMillis = 4294967;  // The stream keeps microseconds in 32 bits.

void PrintUsage(FILE *out, const char *progname, const RGBMatrix::Options &options,
                const RuntimeOptions &runtime) {
  fprintf(out,
          "usage: %s -o <stream-file> [-t <ms>] [--led-... flags] <image.png>...\n"
          "       %s -o <stream-file> [-t <ms>] [--led-... flags] --demo=<frames>\n"
          "Writes a frame stream for a matrix of the geometry the --led- flags\n"
          "describe; replay it with pxplay and the same flags.\n"
          "\t-o, --output=<file>       : Stream file to write (replaced if it exists).\n"
          "\t-t, --hold=<ms>           : Time each frame is shown, in milliseconds\n"
          "\t                            (default 100, at most %ld).\n"
          "\t-d, --demo=<frames>       : Record that many frames of a built-in\n"
          "\t                            animation instead of images.\n"
          "Each PNG image becomes one frame, in the order given. It is scaled to\n"
          "the whole canvas by nearest neighbour, without keeping its aspect ratio;\n"
          "transparent parts are shown black.\n\n",
          progname, progname, kMaxHoldMillis);
  rgb_matrix::PrintMatrixFlags(out, options, runtime);
}

// The stream file, written so that a file already there is replaced only by
// a whole recording: the frames go to a temporary file beside it, which takes
// its place on Commit. What is not a regular file (a device, a pipe) cannot
// be replaced that way and is written directly.
class OutputFile {
 public:
  OutputFile() {}
  ~OutputFile() { Discard(); }

  // Returns a descriptor to write the stream to, or -1 after a message.
  int Open(const char *path);
  // Puts the stream written to `fd` in place of the file. Returns false
  // after a message; the file is then left as it was.
  bool Commit(int fd);

 private:
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  void Discard();

  const char *path_ = nullptr;  // As the user named it, for messages.
  std::string target_;          // The file to replace; a symbolic link's target.
  std::string temporary_;       // Empty when writing directly.
};

int OutputFile::Open(const char *path) {
  path_ = path;
  char *resolved = realpath(path, nullptr);
  target_ = resolved != nullptr ? resolved : path;
  free(resolved);
  struct stat existing;
  const bool exists = stat(target_.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    const int fd = open(target_.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) fprintf(stderr, "%s: %s\n", path_, strerror(errno));
    return fd;
  }
  temporary_ = target_ + ".XXXXXX";
  const int fd = mkstemp(&temporary_[0]);
  if (fd < 0) {
    fprintf(stderr, "%s: cannot make a new file beside it: %s\n", path_, strerror(errno));
    temporary_.clear();
    return -1;
  }
  // mkstemp makes a private file; the stream gets the replaced file's mode
  // and owner, or the mode a newly created file would have.
  mode_t mode = existing.st_mode & 07777;
  if (!exists) {
    const mode_t umask_bits = umask(0);
    umask(umask_bits);
    mode = 0644 & ~umask_bits;
  }
  if (fchmod(fd, mode) != 0 ||
      (exists && geteuid() == 0 && fchown(fd, existing.st_uid, existing.st_gid) != 0)) {
    fprintf(stderr, "%s: %s\n", temporary_.c_str(), strerror(errno));
    close(fd);
    Discard();
    return -1;
  }
  return fd;
}

bool OutputFile::Commit(int fd) {
  if (temporary_.empty()) return true;
  // Flushed first, so that a crash cannot leave an empty file in its place.
  if (fsync(fd) != 0 || rename(temporary_.c_str(), target_.c_str()) != 0) {
    fprintf(stderr, "%s: %s\n", path_, strerror(errno));
    Discard();
    return false;
  }
  temporary_.clear();
  return true;
}

void OutputFile::Discard() {
  if (temporary_.empty()) return;
  unlink(temporary_.c_str());
  temporary_.clear();
}

// Decodes a PNG file into 8-bit RGB rows.
class RgbImage {
 public:
  bool Load(const char *filename) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, filename)) {
      fprintf(stderr, "%s: %s\n", filename, image.message);
      return false;
    }
    if (image.width > kMaxImageSide || image.height > kMaxImageSide) {
      fprintf(stderr, "%s: %ux%u is too large (at most %u pixels a side)\n", filename, image.width,
              image.height, kMaxImageSide);
      png_image_free(&image);
      return false;
    }
    image.format = PNG_FORMAT_RGB;
    pixels_.resize(PNG_IMAGE_SIZE(image));
    png_color black = {0, 0, 0};
    if (!png_image_finish_read(&image, &black, pixels_.data(), 0, nullptr)) {
      fprintf(stderr, "%s: %s\n", filename, image.message);
      png_image_free(&image);
      return false;
    }
    width_ = image.width;
    height_ = image.height;
    return true;
  }

  // Draws the image scaled onto the whole of `canvas`.
  void DrawScaled(FrameCanvas *canvas) const {
    const int w = canvas->width();
    const int h = canvas->height();
    for (int y = 0; y < h; ++y) {
      const uint32_t src_y = static_cast<uint64_t>(y) * height_ / h;
      for (int x = 0; x < w; ++x) {
        const uint32_t src_x = static_cast<uint64_t>(x) * width_ / w;
        const uint8_t *p = &pixels_[(static_cast<size_t>(src_y) * width_ + src_x) * 3];
        canvas->SetPixel(x, y, p[0], p[1], p[2]);
      }
    }
  }

 private:
  std::vector<uint8_t> pixels_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

// Frame `n` of `count` of a rainbow that turns once around the canvas centre.
void DrawDemoFrame(FrameCanvas *canvas, int n, int count) {
  const float cx = (canvas->width() - 1) / 2.0f;
  const float cy = (canvas->height() - 1) / 2.0f;
  const float turn = static_cast<float>(n) / count;
  for (int y = 0; y < canvas->height(); ++y) {
    for (int x = 0; x < canvas->width(); ++x) {
      float hue = atan2f(y - cy, x - cx) / (2 * static_cast<float>(M_PI)) + turn;
      hue = (hue - floorf(hue)) * 6;
      const int sector = static_cast<int>(hue) % 6;
      const uint8_t rise = static_cast<uint8_t>(255 * (hue - floorf(hue)));
      const uint8_t fall = 255 - rise;
      const uint8_t rgb[6][3] = {{255, rise, 0}, {fall, 255, 0}, {0, 255, rise},
                                 {0, fall, 255}, {rise, 0, 255}, {255, 0, fall}};
      canvas->SetPixel(x, y, rgb[sector][0], rgb[sector][1], rgb[sector][2]);
    }
  }
}

}  // namespace

int main(int argc, char *argv[]) {
  RGBMatrix::Options options;
  RuntimeOptions runtime;
  runtime.do_gpio_init = false;  // Frames are only drawn and serialized.
  runtime.daemon = -1;
  runtime.drop_privileges = -1;
  if (!rgb_matrix::ParseOptionsFromFlags(&argc, &argv, &options, &runtime)) {
    PrintUsage(stderr, argv[0], options, runtime);
    return 1;
  }

  const char *output = nullptr;
  long hold_ms = 100;
  long demo_frames = 0;
  static const struct option kLongOptions[] = {{"output", required_argument, nullptr, 'o'},
                                               {"hold", required_argument, nullptr, 't'},
                                               {"demo", required_argument, nullptr, 'd'},
                                               {"help", no_argument, nullptr, 'h'},
                                               {nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "o:t:d:h", kLongOptions, nullptr)) != -1) {
    switch (opt) {
      case 'o':
        output = optarg;
        break;
      case 't':
        if (arg_parse_number(optarg, 1, kMaxHoldMillis, &hold_ms) != 0) {
          fprintf(stderr, "Invalid hold time '%s' (1..%ld ms)\n", optarg, kMaxHoldMillis);
          PrintUsage(stderr, argv[0], options, runtime);
          return 1;
        }
        break;
      case 'd':
        if (arg_parse_number(optarg, 1, 100000, &demo_frames) != 0) {
          fprintf(stderr, "Invalid number of demo frames '%s' (1..100000)\n", optarg);
          PrintUsage(stderr, argv[0], options, runtime);
          return 1;
        }
        break;
      case 'h':
        PrintUsage(stdout, argv[0], options, runtime);
        return 0;
      default:  // getopt has said what was wrong.
        PrintUsage(stderr, argv[0], options, runtime);
        return 1;
    }
  }
  const int image_count = argc - optind;
  const char *wrong = nullptr;  // What is wrong with the command line.
  if (output == nullptr) {
    wrong = "No stream file to write: give -o <file>";
  } else if (demo_frames > 0 && image_count > 0) {
    wrong = "Record either images or --demo, not both";
  } else if (demo_frames == 0 && image_count == 0) {
    wrong = "Nothing to record: give PNG images or --demo=<frames>";
  }
  if (wrong != nullptr) {
    fprintf(stderr, "%s\n", wrong);
    PrintUsage(stderr, argv[0], options, runtime);
    return 1;
  }

  RGBMatrix *matrix = RGBMatrix::CreateFromOptions(options, runtime);
  if (matrix == nullptr) return 1;
  FrameCanvas *frame = matrix->CreateFrameCanvas();

  OutputFile output_file;
  const int fd = output_file.Open(output);
  if (fd < 0) {
    delete matrix;
    return 1;
  }
  FileStreamIO stream(fd);
  StreamWriter writer(&stream);
  const uint32_t hold_time_us = static_cast<uint32_t>(hold_ms) * 1000;

  const int frame_count = demo_frames > 0 ? demo_frames : image_count;
  int status = 0;
  RgbImage image;
  for (int i = 0; i < frame_count; ++i) {
    if (demo_frames > 0) {
      DrawDemoFrame(frame, i, frame_count);
    } else {
      if (!image.Load(argv[optind + i])) {
        status = 1;
        break;
      }
      image.DrawScaled(frame);
    }
    if (!writer.Stream(*frame, hold_time_us)) {
      fprintf(stderr, "%s: %s\n", output, strerror(errno));
      status = 1;
      break;
    }
  }
  // A stream cut short would replay as if it were complete, so only a whole
  // one replaces the file.
  if (status == 0 && output_file.Commit(fd)) {
    fprintf(stderr, "Wrote %d frames of %dx%d to %s\n", frame_count, frame->width(),
            frame->height(), output);
  } else {
    status = 1;
  }
  delete matrix;
  return status;
}
