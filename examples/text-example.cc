// Draws outlined text, a line and a circle on the matrix, shows it for a few
// seconds and exits.
//
//   text-example [--led-... flags] [-f font.bdf] [-t text] [-d seconds]
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "font-dir.h"
#include "graphics.h"
#include "led-matrix.h"

// The font that comes with the library.
#define EXAMPLE_FONT PXWALL_FONT_DIR "/6x13.bdf"

using rgb_matrix::Color;
using rgb_matrix::Font;
using rgb_matrix::FrameCanvas;
using rgb_matrix::RGBMatrix;

namespace {

void PrintUsage(FILE *out, const char *program) {
  fprintf(out,
          "usage: %s [--led-... flags] [-f font.bdf] [-t text] [-d seconds]\n"
          "  -f  BDF font (default %s)\n"
          "  -t  text to show (default \"Hello\")\n"
          "  -d  seconds to show it, 1..3600 (default 5)\n",
          program, EXAMPLE_FONT);
  rgb_matrix::PrintMatrixFlags(out);
}

}  // namespace

int main(int argc, char *argv[]) {
  RGBMatrix::Options options;
  rgb_matrix::RuntimeOptions runtime;
  // Takes the --led- flags out of argv, leaving ours for getopt.
  if (!rgb_matrix::ParseOptionsFromFlags(&argc, &argv, &options, &runtime)) {
    PrintUsage(stderr, argv[0]);
    return 1;
  }

  const char *font_file = EXAMPLE_FONT;
  const char *text = "Hello";
  long seconds = 5;
  static const struct option kLongOptions[] = {{"help", no_argument, nullptr, 'h'},
                                               {nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "f:t:d:h", kLongOptions, nullptr)) != -1) {
    switch (opt) {
      case 'f':
        font_file = optarg;
        break;
      case 't':
        text = optarg;
        break;
      case 'd': {
        char *end;
        seconds = strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || seconds < 1 || seconds > 3600) {
          fprintf(stderr, "%s: -d must be a number of seconds 1..3600, not '%s'\n", argv[0],
                  optarg);
          PrintUsage(stderr, argv[0]);
          return 1;
        }
        break;
      }
      case 'h':
        PrintUsage(stdout, argv[0]);
        return 0;
      default:  // getopt has said what was wrong.
        PrintUsage(stderr, argv[0]);
        return 1;
    }
  }
  if (optind < argc) {
    fprintf(stderr, "%s: unexpected argument '%s'\n", argv[0], argv[optind]);
    PrintUsage(stderr, argv[0]);
    return 1;
  }

  // A file that opens but holds no font has no height: nothing to draw with.
  Font font;
  if (!font.LoadFont(font_file) || font.height() < 0) {
    fprintf(stderr, "Cannot load font %s\n", font_file);
    return 1;
  }
  std::unique_ptr<Font> outline(font.CreateOutlineFont());

  std::unique_ptr<RGBMatrix> matrix(RGBMatrix::CreateFromOptions(options, runtime));
  if (matrix == nullptr) return 1;

  FrameCanvas *canvas = matrix->CreateFrameCanvas();
  const int w = canvas->width(), h = canvas->height();
  rgb_matrix::DrawCircle(canvas, w / 2, h / 2, (w < h ? w : h) / 2 - 1, Color(0, 0, 255));
  rgb_matrix::DrawLine(canvas, 0, h - 1, w - 1, 0, Color(0, 255, 0));
  // The outline goes first, one pixel to the left, so the text covers its
  // inside; its glyphs advance 2 pixels more, which the spacing takes back.
  const int x = 2, y = (h - font.height()) / 2 + font.baseline();
  const Color outline_color(128, 0, 0);
  rgb_matrix::DrawText(canvas, *outline, x - 1, y, outline_color, nullptr, text, -2);
  rgb_matrix::DrawText(canvas, font, x, y, Color(255, 255, 0), text);
  matrix->SwapOnVSync(canvas);

  sleep(static_cast<unsigned>(seconds));
  return 0;
}
