/* The picture in layers, one per loop and the operator's, over a base
 * (px-picture.h). */
#include "px-picture.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PX_CELL_STAMP (~PX_CELL_COLOUR)
#define PX_FIXED_WALL_SIZE (192 * 128)

static px_cell px_fixed_wall_cells[PX_FIXED_WALL_SIZE];
static uint16_t px_fixed_wall_owners[PX_FIXED_WALL_SIZE];
static uint32_t px_fixed_wall_base[PX_FIXED_WALL_SIZE];
static uint16_t px_fixed_wall_base_owners[PX_FIXED_WALL_SIZE];
px_picture px_layers = {px_fixed_wall_cells,       px_fixed_wall_owners, 1,   0, px_fixed_wall_base,
                        px_fixed_wall_base_owners, PX_FIXED_WALL_SIZE,   {0}, 0, {{0}}};

/* One operator's writer at a time: they share their painter. */
static pthread_mutex_t px_operator_lock = PTHREAD_MUTEX_INITIALIZER;

/* What no painter's stamp equals before it is first renewed: no clock's. */
#define PX_STAMP_NONE UINT64_MAX

/* Whether cell `a`, which holds a drawing, is newer than `b`: by the
 * difference of their stamps, as far as PX_STAMP_BITS bits count, so that a
 * clock that has wrapped still tells (no cell grows old enough to be taken
 * for a newer one: it folds into the base first). */
static inline int px_newer(px_cell a, px_cell b) {
  return (int64_t)((a & PX_CELL_STAMP) - (b & PX_CELL_STAMP)) > 0;
}

/* The places of the layers drawn into, in `drawn`; how many. Most are
 * empty with few connections, and a reader need not look at those. */
static inline unsigned px_layers_drawn(unsigned *drawn) {
  unsigned count = 0;
  for (unsigned word = 0; word < sizeof(px_layers.used) / sizeof(px_layers.used[0]); word++) {
    /* Acquire: what was drawn into a layer is drawn after its bit was set. */
    uint64_t bits = __atomic_load_n(&px_layers.used[word], __ATOMIC_ACQUIRE);
    for (; bits != 0; bits &= bits - 1) {
      const unsigned layer = word * 64 + (unsigned)__builtin_ctzll(bits);
      if (layer < px_layers.layers) drawn[count++] = layer;
    }
  }
  return count;
}

/* The newest cell at `pixel` in any layer, 0 where none holds one; its layer
 * in *layer. Each cell is loaded before the base is, as px_fold empties them:
 * the colour of one folded since is in the base. */
static inline px_cell px_newest(size_t pixel, unsigned *layer) {
  unsigned drawn[NET_MAX_LOOPS + 1];
  const unsigned layers = px_layers_drawn(drawn);
  px_cell newest = 0;
  for (unsigned i = 0; i < layers; i++) {
    const px_cell cell = px_cell_load_acquire(&px_layers.cells[drawn[i] * px_layers.size + pixel]);
    if (cell != 0 && (newest == 0 || px_newer(cell, newest))) {
      newest = cell;
      *layer = drawn[i];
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
    __atomic_fetch_or(&px_layers.used[painter->layer / 64], UINT64_C(1) << painter->layer % 64,
                      __ATOMIC_RELEASE);
  }
}

/* Points every painter at its layer: its own, or the only one. */
static void px_point_painters(void) {
  for (unsigned i = 0; i <= PX_OPERATOR; i++) {
    px_painter *painter = &px_layers.painters[i];
    painter->layer = px_layers.layers == 1 ? 0 : i == PX_OPERATOR ? px_layers.layers - 1 : i;
    painter->cells = &px_layers.cells[painter->layer * px_layers.size];
    painter->owners = &px_layers.owners[painter->layer * px_layers.size];
  }
}

/* Frees what `at` points to unless it is `fixed` or `kept`. */
static void px_free_unless(void *at, const void *fixed, const void *kept) {
  if (at != fixed && at != kept) free(at);
}

/* Gives the picture `layers` empty layers over `base` and `base_owners`,
 * freeing what it had; 0 when there is no memory for them. */
static int px_use(uint32_t *base, uint16_t *base_owners, size_t size, unsigned layers) {
  memset(px_layers.used, 0, sizeof(px_layers.used));
  for (unsigned i = 0; i <= PX_OPERATOR; i++) px_layers.painters[i].used = 0;
  const int fixed = size == PX_FIXED_WALL_SIZE && layers == 1;
  px_cell *cells = fixed ? px_fixed_wall_cells : calloc(size * layers, sizeof(px_cell));
  uint16_t *owners = fixed ? px_fixed_wall_owners : calloc(size * layers, sizeof(uint16_t));
  if (cells == NULL || owners == NULL) {
    px_free_unless(cells, px_fixed_wall_cells, NULL);
    px_free_unless(owners, px_fixed_wall_owners, NULL);
    return 0;
  }
  if (fixed) {
    memset(cells, 0, sizeof(px_fixed_wall_cells));
    memset(owners, 0, sizeof(px_fixed_wall_owners));
  }
  px_free_unless(px_layers.cells, px_fixed_wall_cells, cells);
  px_free_unless(px_layers.owners, px_fixed_wall_owners, owners);
  px_free_unless(px_layers.base, px_fixed_wall_base, base);
  px_free_unless(px_layers.base_owners, px_fixed_wall_base_owners, base_owners);
  px_layers.cells = cells;
  px_layers.owners = owners;
  px_layers.base = base;
  px_layers.base_owners = base_owners;
  px_layers.size = size;
  px_layers.layers = layers;
  px_point_painters();
  return 1;
}

int px_picture_make(size_t size) {
  const int fixed = size == PX_FIXED_WALL_SIZE;
  uint32_t *base = fixed ? px_fixed_wall_base : calloc(size, sizeof(uint32_t));
  uint16_t *base_owners = fixed ? px_fixed_wall_base_owners : calloc(size, sizeof(uint16_t));
  if (base == NULL || base_owners == NULL || !px_use(base, base_owners, size, 1)) {
    px_free_unless(base, px_fixed_wall_base, NULL);
    px_free_unless(base_owners, px_fixed_wall_base_owners, NULL);
    fprintf(stderr, "pxwall: no memory for a picture of %zu pixels\n", size);
    return 0;
  }
  memset(base, 0, size * sizeof(uint32_t));
  memset(base_owners, 0, size * sizeof(uint16_t));
  return 1;
}

int px_picture_add_loop(unsigned loop) {
  px_painter *painter = &px_layers.painters[loop];
  /* Renewed at its first draw. */
  painter->stamp = PX_STAMP_NONE;
  __atomic_store_n(&painter->bytes_seen, UINT64_MAX, __ATOMIC_RELAXED);
  if (px_layers.loops < loop + 1) px_layers.loops = loop + 1;
  /* The loops' and the operator's. */
  const unsigned wanted = px_layers.loops + 1;
  const int fit =
      px_layers.size * (sizeof(px_cell) + sizeof(uint16_t)) * wanted <= PX_LAYERS_MAX_BYTES;
  /* Only where each loop gets one: a layer shared would not keep a loop's
   * stamps in order. */
  if (px_layers.layers >= wanted || (!fit && px_layers.layers == 1)) {
    px_point_painters();
    return 1;
  }
  uint32_t *base = malloc(px_layers.size * sizeof(uint32_t));
  uint16_t *base_owners = malloc(px_layers.size * sizeof(uint16_t));
  if (base != NULL && base_owners != NULL) {
    for (size_t pixel = 0; pixel < px_layers.size; pixel++) {
      base[pixel] = px_picture_read(NULL, pixel);
      base_owners[pixel] = px_picture_owner(pixel);
    }
    if (px_use(base, base_owners, px_layers.size, fit ? wanted : 1)) return 1;
  }
  free(base);
  free(base_owners);
  fprintf(stderr, "pxwall: no memory for the picture's layers\n");
  return 0;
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

uint16_t px_picture_owner(size_t pixel) {
  unsigned layer = 0;
  if (px_newest(pixel, &layer) == 0) {
    return __atomic_load_n(&px_layers.base_owners[pixel], __ATOMIC_RELAXED);
  }
  return __atomic_load_n(&px_layers.owners[layer * px_layers.size + pixel], __ATOMIC_RELAXED);
}

/* Makes `*at` 0 where it is `owner`. */
static void px_unown_at(uint16_t *at, uint16_t owner) {
  uint16_t expected = owner;
  __atomic_compare_exchange_n(at, &expected, 0, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

void px_picture_unown(size_t pixel, uint16_t owner) {
  for (unsigned i = 0; i < px_layers.layers; i++) {
    px_unown_at(&px_layers.owners[i * px_layers.size + pixel], owner);
  }
  px_unown_at(&px_layers.base_owners[pixel], owner);
}

/* Folds what the layers hold at `pixel` into the base where any of it has
 * grown old (`now` less its stamp PX_STAMP_OLD or more): the newest colour
 * there and its owner into the base if that is old, and every old cell out
 * of its layer, unless its loop has drawn there since. Rare: a cell grows old
 * only where no loop has drawn for PX_STAMP_OLD stamps. */
static __attribute__((noinline)) void px_fold(size_t pixel, px_cell now) {
  unsigned layer = 0;
  const px_cell newest = px_newest(pixel, &layer);
  if (newest == 0) return;
  if ((int64_t)(now - (newest & PX_CELL_STAMP)) >= (int64_t)(PX_STAMP_OLD * PX_STAMP_ONE)) {
    /* Before its cell empties, so that a reader that finds it empty finds
     * its colour and owner in the base. */
    __atomic_store_n(
        &px_layers.base_owners[pixel],
        __atomic_load_n(&px_layers.owners[layer * px_layers.size + pixel], __ATOMIC_RELAXED),
        __ATOMIC_RELAXED);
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

/* The whole picture into `picture`, each pixel the newest colour of the
 * layers drawn into, or the base's: for the display thread's merge, which
 * alone folds (`merging`), or for any thread, whose loads of the cells come
 * before that of the base as in px_newest. */
static inline __attribute__((always_inline)) void px_collect(uint32_t *picture, int merging) {
  const px_cell now = __atomic_load_n(&px_layers.clock, __ATOMIC_RELAXED) * PX_STAMP_ONE;
  const int64_t old = (int64_t)(PX_STAMP_OLD * PX_STAMP_ONE);
  const uint32_t *const base = px_layers.base;
  const size_t size = px_layers.size;
  unsigned places[NET_MAX_LOOPS + 1];
  const unsigned layers = px_layers_drawn(places);
  const px_cell *drawn[NET_MAX_LOOPS + 1];
  for (unsigned i = 0; i < layers; i++) drawn[i] = &px_layers.cells[places[i] * size];
  for (size_t pixel = 0; pixel < size; pixel++) {
    /* The newest is the youngest, without a branch on the cells. */
    px_cell newest = 0;
    int64_t youngest = INT64_MAX;
    int any_old = 0;
    for (unsigned i = 0; i < layers; i++) {
      const px_cell cell =
          merging ? px_cell_load(&drawn[i][pixel]) : px_cell_load_acquire(&drawn[i][pixel]);
      const int64_t age = cell != 0 ? (int64_t)(now - (cell & PX_CELL_STAMP)) : INT64_MAX;
      any_old |= cell != 0 && age >= old;
      newest = age < youngest ? cell : newest;
      youngest = age < youngest ? age : youngest;
    }
    picture[pixel] = newest != 0 ? (uint32_t)(newest & PX_CELL_COLOUR)
                                 : __atomic_load_n(&base[pixel], __ATOMIC_RELAXED);
    if (merging && any_old) px_fold(pixel, now);
  }
}

void px_picture_get(uint32_t *picture) {
  px_collect(picture, 0);
}

void px_picture_merge(uint32_t *picture) {
  for (unsigned i = 0; i < px_layers.loops; i++) {
    __atomic_store_n(&px_layers.painters[i].bytes_seen, UINT64_MAX, __ATOMIC_RELAXED);
  }
  px_collect(picture, 1);
}

/* The operator's painter, its lock taken and a fresh stamp. */
static px_painter *px_operator_begin(void) {
  pthread_mutex_lock(&px_operator_lock);
  px_painter *painter = &px_layers.painters[PX_OPERATOR];
  px_painter_renew(painter);
  return painter;
}

/* Draws `colour`, owned by nobody, at `pixel` in the operator's layer. */
static void px_operator_put(const px_painter *painter, size_t pixel, uint32_t colour) {
  px_cell_put(&painter->cells[pixel], painter->stamp, colour);
  __atomic_store_n(&painter->owners[pixel], 0, __ATOMIC_RELAXED);
}

void px_picture_fill(uint32_t colour) {
  px_painter *painter = px_operator_begin();
  for (size_t pixel = 0; pixel < px_layers.size; pixel++) {
    px_operator_put(painter, pixel, colour & PX_CELL_COLOUR);
  }
  pthread_mutex_unlock(&px_operator_lock);
}

void px_picture_paint(const uint32_t *picture) {
  px_painter *painter = px_operator_begin();
  for (size_t pixel = 0; pixel < px_layers.size; pixel++) {
    px_operator_put(painter, pixel, picture[pixel] & PX_CELL_COLOUR);
  }
  pthread_mutex_unlock(&px_operator_lock);
}

uint64_t px_picture_erase(const uint16_t *owners, size_t count) {
  uint8_t chosen[(NET_PLAYER_INDEXES + 8) / 8];
  memset(chosen, 0, sizeof(chosen));
  for (size_t i = 0; i < count; i++) chosen[owners[i] / 8] |= (uint8_t)(1u << owners[i] % 8);
  px_painter *painter = px_operator_begin();
  uint64_t erased = 0;
  for (size_t pixel = 0; pixel < px_layers.size; pixel++) {
    /* A drawing newer than the stamp, from a line read since, stays. */
    unsigned layer = 0;
    const px_cell newest = px_newest(pixel, &layer);
    if (newest != 0 && px_newer(newest, painter->stamp)) continue;
    const uint16_t owner = px_picture_owner(pixel);
    if (owner == 0 || !(chosen[owner / 8] & 1u << owner % 8)) continue;
    px_operator_put(painter, pixel, 0);
    erased++;
  }
  pthread_mutex_unlock(&px_operator_lock);
  return erased;
}

void px_picture_set(const uint32_t *picture) {
  /* Plain copies: nothing else touches the picture meanwhile. */
  memcpy(px_layers.base, picture, px_layers.size * sizeof(uint32_t));
  memset(px_layers.base_owners, 0, px_layers.size * sizeof(uint16_t));
  memset(px_layers.cells, 0, px_layers.size * px_layers.layers * sizeof(px_cell));
}
