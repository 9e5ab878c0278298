/* The display loop: picture in, frames out. */
#include "display.h"

#include <err.h>
#include <panelc.h>
#include <stddef.h>
#include <stdlib.h>

#include "overlay.h"
#include "px-picture.h"
#include "px.h"

/* Written by the display thread only. */
static uint64_t px_frames;

uint64_t px_frames_handed(void) {
  return __atomic_load_n(&px_frames, __ATOMIC_RELAXED);
}

void *myThreadFun(void *arg) {
  px_display *display = arg;
  struct LedCanvas *offscreen = display->offscreen;
  /* The picture merged for the next frame: the display thread's own. */
  uint32_t *picture = malloc(px_layers.size * sizeof(uint32_t));
  if (picture == NULL) err(1, "no memory for the display's picture");
  while (!__atomic_load_n(&display->stopping, __ATOMIC_RELAXED)) {
    px_picture_merge(picture);
    led_canvas_draw_picture(offscreen, picture, (int)px_server.width, (int)px_server.height);
    const overlay *layer = __atomic_load_n(&display->overlay, __ATOMIC_ACQUIRE);
    if (layer != NULL) overlay_draw(layer, offscreen);
    offscreen = led_matrix_swap_on_vsync(display->matrix, offscreen);
    __atomic_store_n(&px_frames, px_frames + 1, __ATOMIC_RELAXED);
  }
  free(picture);
  return NULL;
}
