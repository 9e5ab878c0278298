/* The figures a wall reached, as pxwall's start-up line and pxpanel tell
 * them: the refresh rate, the bit depth, the frames taken up a second, and
 * the refresh rate limit and dithering where they are set. */
#ifndef PXWALL_COMMON_WALL_FIGURES_H
#define PXWALL_COMMON_WALL_FIGURES_H

#include <panelc.h>
#include <stdio.h>
#include <time.h>

/* How long a program waits at most for the wall's first figures: the
 * library measures over 100 ms of the wall's clock, which an emulated wall
 * in a sanitizer build takes seconds of real time for. */
#define WALL_FIGURES_WAIT_MS 5000

/* Waits until `matrix` has measured its first figures, for at most
 * WALL_FIGURES_WAIT_MS; returns 0 if it has not by then. */
static inline int wall_await_figures(struct RGBLedMatrix *matrix) {
  const struct timespec pause = {0, 10 * 1000 * 1000};
  for (int waited_ms = 0; led_matrix_get_refresh_rate(matrix) <= 0; waited_ms += 10) {
    if (waited_ms >= WALL_FIGURES_WAIT_MS) return 0;
    nanosleep(&pause, NULL);
  }
  return 1;
}

/* Writes the figures of `matrix` into `text` (at most `size` bytes, cut to
 * fit), e.g. "refresh 109.9 Hz, 11 PWM bits, 109.9 frames a second". */
static inline void wall_figures_text(struct RGBLedMatrix *matrix, char *text, size_t size) {
  const double hz = led_matrix_get_refresh_rate(matrix);
  int used;
  if (hz > 0) {
    used = snprintf(text, size, "refresh %.1f Hz, %d PWM bits, %.1f frames a second", hz,
                    led_matrix_get_pwm_bits(matrix), led_matrix_get_frame_rate(matrix));
  } else {
    used = snprintf(text, size, "refresh not measured yet, %d PWM bits",
                    led_matrix_get_pwm_bits(matrix));
  }
  const int limit = led_matrix_get_limit_refresh_rate_hz(matrix);
  if (limit > 0 && used >= 0 && (size_t)used < size) {
    used += snprintf(text + used, size - (size_t)used, ", refresh limit %d Hz", limit);
  }
  const int dithered = led_matrix_get_pwm_dither_bits(matrix);
  if (dithered > 0 && used >= 0 && (size_t)used < size) {
    snprintf(text + used, size - (size_t)used, ", %d PWM bit%s dithered", dithered,
             dithered == 1 ? "" : "s");
  }
}

#endif /* PXWALL_COMMON_WALL_FIGURES_H */
