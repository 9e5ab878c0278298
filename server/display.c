/* The display loop: picture in, frames out. */
#include "display.h"

#include <panelc.h>
#include <stddef.h>

#include "overlay.h"
#include "px.h"

/* Written by the display thread only. */
static uint64_t px_frames;

uint64_t px_frames_handed(void) {
  return __atomic_load_n(&px_frames, __ATOMIC_RELAXED);
}

void *myThreadFun(void *arg) {
  px_display *display = arg;
  struct LedCanvas *offscreen = display->offscreen;
  while (!__atomic_load_n(&display->stopping, __ATOMIC_RELAXED)) {
    led_canvas_draw_picture(offscreen, px_server.picture, (int)px_server.width,
                            (int)px_server.height);
    const overlay *layer = __atomic_load_n(&display->overlay, __ATOMIC_ACQUIRE);
    if (layer != NULL) overlay_draw(layer, offscreen);
    offscreen = led_matrix_swap_on_vsync(display->matrix, offscreen);
    __atomic_store_n(&px_frames, px_frames + 1, __ATOMIC_RELAXED);
  }
  return NULL;
}
