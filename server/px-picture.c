/* The picture in layers, one per loop, over a base (px-picture.h). */
#include "px-picture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PX_CELL_STAMP (~PX_CELL_COLOUR)

static px_cell px_fixed_wall_cells[192 * 128];
static uint32_t px_fixed_wall_base[192 * 128];
px_picture px_layers = {px_fixed_wall_cells, 1, 0, px_fixed_wall_base, 192 * 128, 0, 0, {{0}}};

/* What no painter's stamp equals before it is first renewed: no clock's. */
#define PX_STAMP_NONE UINT64_MAX

/* Whether cell `a`, which holds a drawing, is newer than `b`: by the
 * difference of their stamps, as far as PX_STAMP_BITS bits count, so that a
 * clock that has wrapped still tells (no cell grows old enough to be taken
 * for a newer one: it folds into the base first). */
static inline int px_newer(px_cell a, px_cell b) {
  return (int64_t)((a & PX_CELL_STAMP) - (b & PX_CELL_STAMP)) > 0;
}

/* The newest cell at `pixel` in any layer, 0 where none holds one; its layer
 * in *layer. Each cell is loaded before the base is, as px_fold empties them:
 * the colour of one folded since is in the base. */
static inline px_cell px_newest(size_t pixel, unsigned *layer) {
  px_cell newest = 0;
  for (unsigned i = 0; i < px_layers.layers; i++) {
    const px_cell cell = px_cell_load_acquire(&px_layers.cells[i * px_layers.size + pixel]);
    if (cell != 0 && (newest == 0 || px_newer(cell, newest))) {
      newest = cell;
      *layer = i;
    }
  }
  return newest;
}

void px_painter_renew(px_painter *painter) {
  uint64_t taken;
  /* A stamp whose bits are all 0 would make a black cell look empty. */
  do {
    taken = __atomic_add_fetch(&px_layers.clock, 1, __ATOMIC_RELAXED);
  } while ((taken & ((UINT64_C(1) << PX_STAMP_BITS) - 1)) == 0);
  painter->stamp = taken * PX_STAMP_ONE;
  if (!painter->used) {
    painter->used = 1;
    __atomic_fetch_or(&px_layers.used, UINT64_C(1) << painter->layer, __ATOMIC_RELAXED);
  }
}

/* Points every painter at its layer: its own, or the only one. */
static void px_point_painters(void) {
  for (unsigned i = 0; i < NET_MAX_LOOPS; i++) {
    px_painter *painter = &px_layers.painters[i];
    painter->layer = i < px_layers.layers ? i : 0;
    painter->cells = &px_layers.cells[painter->layer * px_layers.size];
  }
}

/* Gives the picture `layers` empty layers over `base`, freeing what it had;
 * 0 when there is no memory for them. */
static int px_use(uint32_t *base, size_t size, unsigned layers) {
  px_layers.used = 0;
  for (unsigned i = 0; i < NET_MAX_LOOPS; i++) px_layers.painters[i].used = 0;
  px_cell *cells = size == sizeof(px_fixed_wall_base) / sizeof(uint32_t) && layers == 1
                       ? px_fixed_wall_cells
                       : calloc(size * layers, sizeof(px_cell));
  if (cells == NULL) return 0;
  if (cells == px_fixed_wall_cells) memset(cells, 0, sizeof(px_fixed_wall_cells));
  if (px_layers.cells != px_fixed_wall_cells && px_layers.cells != cells) free(px_layers.cells);
  if (px_layers.base != px_fixed_wall_base && px_layers.base != base) free(px_layers.base);
  px_layers.cells = cells;
  px_layers.base = base;
  px_layers.size = size;
  px_layers.layers = layers;
  px_point_painters();
  return 1;
}

int px_picture_make(size_t size) {
  uint32_t *base = size == sizeof(px_fixed_wall_base) / sizeof(uint32_t)
                       ? px_fixed_wall_base
                       : calloc(size, sizeof(uint32_t));
  if (base == NULL || !px_use(base, size, 1)) {
    if (base != px_fixed_wall_base) free(base);
    fprintf(stderr, "pxwall: no memory for a picture of %zu pixels\n", size);
    return 0;
  }
  memset(base, 0, size * sizeof(uint32_t));
  return 1;
}

int px_picture_add_loop(unsigned loop) {
  px_painter *painter = &px_layers.painters[loop];
  /* Renewed at its first draw. */
  painter->stamp = PX_STAMP_NONE;
  __atomic_store_n(&painter->bytes_seen, UINT64_MAX, __ATOMIC_RELAXED);
  const unsigned wanted = loop + 1;
  if (px_layers.loops < wanted) px_layers.loops = wanted;
  const int fit = px_layers.size * sizeof(px_cell) * wanted <= PX_LAYERS_MAX_BYTES;
  /* Only where each loop gets one: a layer shared would not keep a loop's
   * stamps in order. */
  if (px_layers.layers >= wanted || (!fit && px_layers.layers == 1)) {
    px_point_painters();
    return 1;
  }
  uint32_t *base = malloc(px_layers.size * sizeof(uint32_t));
  if (base == NULL) {
    fprintf(stderr, "pxwall: no memory for the picture's layers\n");
    return 0;
  }
  px_picture_get(base);
  if (!px_use(base, px_layers.size, fit ? wanted : 1)) {
    free(base);
    fprintf(stderr, "pxwall: no memory for the picture's layers\n");
    return 0;
  }
  return 1;
}

uint32_t px_picture_read(px_painter *painter, size_t pixel) {
  unsigned layer = 0;
  const px_cell newest = px_newest(pixel, &layer);
  if (newest == 0) return __atomic_load_n(&px_layers.base[pixel], __ATOMIC_RELAXED);
  if (painter != NULL && layer != painter->layer && px_newer(newest, painter->stamp)) {
    px_painter_renew(painter);
  }
  return (uint32_t)(newest & PX_CELL_COLOUR);
}

void px_picture_get(uint32_t *picture) {
  for (size_t pixel = 0; pixel < px_layers.size; pixel++) {
    picture[pixel] = px_picture_read(NULL, pixel);
  }
}

/* Folds what the layers hold at `pixel` into the base where any of it has
 * grown old (`now` less its stamp PX_STAMP_OLD or more): the newest colour
 * there into the base if that is old, and every old cell out of its layer,
 * unless its loop has drawn there since. Rare: a cell grows old only where
 * no loop has drawn for PX_STAMP_OLD stamps. */
static __attribute__((noinline)) void px_fold(size_t pixel, px_cell now) {
  unsigned layer = 0;
  const px_cell newest = px_newest(pixel, &layer);
  if (newest == 0) return;
  if ((int64_t)(now - (newest & PX_CELL_STAMP)) >= (int64_t)(PX_STAMP_OLD * PX_STAMP_ONE)) {
    /* Before its cell empties, so that a reader that finds it empty finds
     * its colour in the base. */
    __atomic_store_n(&px_layers.base[pixel], (uint32_t)(newest & PX_CELL_COLOUR), __ATOMIC_RELEASE);
  }
  for (unsigned i = 0; i < px_layers.layers; i++) {
    px_cell *at = &px_layers.cells[i * px_layers.size + pixel];
    px_cell cell = px_cell_load(at);
    const int old =
        (int64_t)(now - (cell & PX_CELL_STAMP)) >= (int64_t)(PX_STAMP_OLD * PX_STAMP_ONE);
    /* The newest only where it went into the base. */
    if (cell != 0 && old) {
      __atomic_compare_exchange_n(at, &cell, 0, 0, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
    }
  }
}

void px_picture_merge(uint32_t *picture) {
  for (unsigned i = 0; i < px_layers.loops; i++) {
    __atomic_store_n(&px_layers.painters[i].bytes_seen, UINT64_MAX, __ATOMIC_RELAXED);
  }
  const px_cell now = __atomic_load_n(&px_layers.clock, __ATOMIC_RELAXED) * PX_STAMP_ONE;
  const int64_t old = (int64_t)(PX_STAMP_OLD * PX_STAMP_ONE);
  const uint32_t *const base = px_layers.base;
  const size_t size = px_layers.size;
  /* Only the layers drawn into: with few connections, most are empty. */
  const px_cell *drawn[NET_MAX_LOOPS];
  unsigned layers = 0;
  const uint64_t used = __atomic_load_n(&px_layers.used, __ATOMIC_RELAXED);
  for (unsigned i = 0; i < px_layers.layers; i++) {
    if (used >> i & 1) drawn[layers++] = &px_layers.cells[i * size];
  }
  for (size_t pixel = 0; pixel < size; pixel++) {
    /* The newest is the youngest, without a branch on the cells. */
    px_cell newest = 0;
    int64_t youngest = INT64_MAX;
    int any_old = 0;
    for (unsigned i = 0; i < layers; i++) {
      const px_cell cell = px_cell_load(&drawn[i][pixel]);
      const int64_t age = cell != 0 ? (int64_t)(now - (cell & PX_CELL_STAMP)) : INT64_MAX;
      any_old |= cell != 0 && age >= old;
      newest = age < youngest ? cell : newest;
      youngest = age < youngest ? age : youngest;
    }
    picture[pixel] = newest != 0 ? (uint32_t)(newest & PX_CELL_COLOUR)
                                 : __atomic_load_n(&base[pixel], __ATOMIC_RELAXED);
    if (any_old) px_fold(pixel, now);
  }
}

void px_picture_set(const uint32_t *picture) {
  for (size_t pixel = 0; pixel < px_layers.size; pixel++) {
    __atomic_store_n(&px_layers.base[pixel], picture[pixel], __ATOMIC_RELAXED);
  }
  for (size_t cell = 0; cell < px_layers.size * px_layers.layers; cell++) {
    px_cell_store(&px_layers.cells[cell], 0);
  }
}
