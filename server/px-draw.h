/* Drawing into the wall's picture, shared by the protocol's parsers: the
 * line-by-line one (px.c) and those of runs of pixel lines (px-lines.h). */
#ifndef PXWALL_PX_DRAW_H
#define PXWALL_PX_DRAW_H

#include <stdint.h>

#include "net.h"
#include "px-picture.h"
#include "px.h"

/* Adds to a count that only the calling thread writes, and any reads. */
#define PX_ADD(count, n) \
  __atomic_store_n(&(count), __atomic_load_n(&(count), __ATOMIC_RELAXED) + (n), __ATOMIC_RELAXED)

/* The painter of the connection's loop, looked at (px_painter_look). */
static inline __attribute__((always_inline)) px_painter *px_painter_of(const net_client *client) {
  px_painter *painter = ((const px_counts *)client->loop->data)->painter;
  px_painter_look(painter, client->loop);
  return painter;
}

/* Each channel of `colour` over that of `old`: old + (new - old) * alpha / 255,
 * rounded to the nearest. Apart, so that loops that draw keep their values in
 * registers. */
static __attribute__((noinline, unused)) uint32_t px_blend(uint32_t old, uint32_t colour,
                                                           unsigned alpha) {
  uint32_t blended = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const uint32_t o = (old >> shift) & 0xff, n = (colour >> shift) & 0xff;
    blended |= ((o * (255 - alpha) + n * alpha + 127) / 255) << shift;
  }
  return blended;
}

/* The blend of `colour` with `alpha` over the newest colour at `pixel`,
 * whichever loop drew it; renews the painter's stamp first where that
 * colour is newer than it. Apart, as px_blend. */
static __attribute__((noinline, unused)) uint32_t px_blend_over(px_painter *painter, size_t pixel,
                                                                uint32_t colour, unsigned alpha) {
  return px_blend(px_picture_read(painter, pixel), colour, alpha);
}

/* Draws a pixel at (x, y) of the painter's layer, `cells` and `owners`, of
 * width x height, if that is on it, in the stamp *stamp (the painter's,
 * which a blend may renew), and makes `owner` its owner. Alpha below 0xff
 * blends over the pixel if `blend` (alpha 0 leaving pixel and owner as they
 * are), and is ignored without. The picture's globals come as arguments, so
 * that a loop over pixels keeps them in registers: a store into the picture
 * could change them as far as the compiler knows. */
static inline __attribute__((always_inline)) void px_draw(px_painter *painter, px_cell *cells,
                                                          uint16_t *owners, uint32_t width,
                                                          uint32_t height, int blend,
                                                          px_cell *stamp, uint32_t x, uint32_t y,
                                                          uint32_t colour, unsigned alpha,
                                                          uint16_t owner) {
  if (x >= width || y >= height) return;
  const uint32_t pixel = y * width + x;
  if (alpha != 0xff && blend) {
    /* Drawing nothing takes nothing: a player must not own the wall by
     * covering it with pixels nobody sees. */
    if (alpha == 0) return;
    colour = px_blend_over(painter, pixel, colour, alpha);
    *stamp = painter->stamp;
  }
  px_cell_put(&cells[pixel], *stamp, colour);
  __atomic_store_n(&owners[pixel], owner, __ATOMIC_RELAXED);
}

/* What a loop over pixels draws with, taken from the globals once per run:
 * a store into the picture could change them as far as the compiler knows. */
typedef struct px_canvas {
  px_painter *painter;
  px_cell *cells;
  uint16_t *owners;
  px_cell stamp;
  uint32_t width, height;
  int blend;
  uint32_t offset_x, offset_y;
  uint16_t owner; /* The connection's player's index. */
} px_canvas;

static inline __attribute__((always_inline)) px_canvas px_canvas_of(net_client *client) {
  const px_offset *offset = &client->offset;
  px_painter *painter = px_painter_of(client);
  const px_canvas canvas = {painter,         painter->cells,    painter->owners, painter->stamp,
                            px_server.width, px_server.height,  px_server.alpha, offset->x,
                            offset->y,       client->peer.owner};
  return canvas;
}

/* Draws a pixel at (x, y) plus the connection's offset, as px_draw. */
static inline __attribute__((always_inline)) void px_canvas_draw(px_canvas *canvas, uint32_t x,
                                                                 uint32_t y, uint32_t colour,
                                                                 unsigned alpha) {
  px_draw(canvas->painter, canvas->cells, canvas->owners, canvas->width, canvas->height,
          canvas->blend, &canvas->stamp, x + canvas->offset_x, y + canvas->offset_y, colour, alpha,
          canvas->owner);
}

#endif /* PXWALL_PX_DRAW_H */
