/* Draws outlined text, a line and a circle on the matrix through the C
 * binding, shows it for a few seconds and exits.
 *
 *   c-example [--led-... flags] [font.bdf [text [seconds]]]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "font-dir.h"
#include "panelc.h"

/* The font that comes with the library. */
#define EXAMPLE_FONT PXWALL_FONT_DIR "/6x13.bdf"

static void print_usage(FILE *out, const char *program) {
  fprintf(out,
          "usage: %s [--led-... flags] [font.bdf [text [seconds 1..3600]]]\n"
          "  font.bdf  BDF font (default %s)\n"
          "  text      text to show (default \"Hello\")\n"
          "  seconds   seconds to show it (default 5)\n",
          program, EXAMPLE_FONT);
  led_matrix_print_flags(out);
}

int main(int argc, char **argv) {
  /* Asked for before the matrix exists: help needs no hardware. */
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      print_usage(stdout, argv[0]);
      return 0;
    }
  }

  struct RGBLedMatrixOptions options = {0};
  /* Takes the --led- flags out of argv; what is left is ours. */
  struct RGBLedMatrix *matrix = led_matrix_create_from_options(&options, &argc, &argv);
  if (matrix == NULL) return 1;

  int first = 1;
  if (first < argc && strcmp(argv[first], "--") == 0) {
    ++first;
  } else if (first < argc && argv[first][0] == '-') {
    fprintf(stderr, "%s: unknown option '%s'\n", argv[0], argv[first]);
    print_usage(stderr, argv[0]);
    led_matrix_delete(matrix);
    return 1;
  }
  if (argc - first > 3) {
    fprintf(stderr, "%s: too many arguments, from '%s' on\n", argv[0], argv[first + 3]);
    print_usage(stderr, argv[0]);
    led_matrix_delete(matrix);
    return 1;
  }
  const char *font_file = argc > first ? argv[first] : EXAMPLE_FONT;
  const char *text = argc > first + 1 ? argv[first + 1] : "Hello";
  long seconds = 5;
  if (argc > first + 2) {
    char *end;
    seconds = strtol(argv[first + 2], &end, 10);
    if (end == argv[first + 2] || *end != '\0') seconds = 0;
  }
  if (seconds < 1 || seconds > 3600) {
    fprintf(stderr, "%s: seconds must be a number 1..3600, not '%s'\n", argv[0], argv[first + 2]);
    print_usage(stderr, argv[0]);
    led_matrix_delete(matrix);
    return 1;
  }

  struct LedFont *font = load_font(font_file);
  if (height_font(font) < 0) {
    fprintf(stderr, "Cannot load font %s\n", font_file);
    delete_font(font);
    led_matrix_delete(matrix);
    return 1;
  }
  struct LedFont *outline = create_outline_font(font);

  struct LedCanvas *canvas = led_matrix_create_offscreen_canvas(matrix);
  int w, h;
  led_canvas_get_size(canvas, &w, &h);
  draw_circle(canvas, w / 2, h / 2, (w < h ? w : h) / 2 - 1, 0, 0, 255);
  draw_line(canvas, 0, h - 1, w - 1, 0, 0, 255, 0);
  /* The outline goes first, one pixel to the left, so the text covers its
   * inside; its glyphs advance 2 pixels more, which the spacing takes back. */
  const int x = 2, y = (h - height_font(font)) / 2 + baseline_font(font);
  draw_text(canvas, outline, x - 1, y, 128, 0, 0, text, -2);
  draw_text(canvas, font, x, y, 255, 255, 0, text, 0);
  led_matrix_swap_on_vsync(matrix, canvas);

  sleep((unsigned)seconds);
  led_matrix_delete(matrix);
  delete_font(outline);
  delete_font(font);
  return 0;
}
