/* The display loop: picture in, frames out. */
#include "display.h"

#include <panelc.h>
#include <stddef.h>

#include "px.h"

void *myThreadFun(void *arg) {
  px_display *display = arg;
  struct LedCanvas *offscreen = display->offscreen;
  for (;;) {
    led_canvas_draw_picture(offscreen, px_picture, (int)px_width, (int)px_height);
    offscreen = led_matrix_swap_on_vsync(display->matrix, offscreen);
  }
  return NULL;
}
