/* Draws outlined text, a line and a circle on the matrix through the C
 * binding, shows it for a few seconds and exits.
 *
 *   c-example [--led-... flags] [font.bdf [text [seconds]]]
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "panelc.h"

int main(int argc, char **argv) {
  struct RGBLedMatrixOptions options = {0};
  /* Takes the --led- flags out of argv; what is left is ours. */
  struct RGBLedMatrix *matrix = led_matrix_create_from_options(&options, &argc, &argv);
  if (matrix == NULL) return 1;

  const char *font_file = argc > 1 ? argv[1] : PXWALL_EXAMPLE_FONT;
  const char *text = argc > 2 ? argv[2] : "Hello";
  const int seconds = argc > 3 ? atoi(argv[3]) : 5;
  if (seconds < 1 || seconds > 3600) {
    fprintf(stderr, "usage: %s [--led-... flags] [font.bdf [text [seconds 1..3600]]]\n", argv[0]);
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

  sleep(seconds);
  led_matrix_delete(matrix);
  delete_font(outline);
  delete_font(font);
  return 0;
}
