/* The wall's picture, kept so that the network threads drawing into it at
 * once never store into the same cache lines: each loop draws into a layer
 * of its own, and a pixel's colour is that of the newest drawing there in
 * any layer.
 *
 * A layer holds a cell per pixel: the colour and the stamp of the drawing
 * that set it, or nothing. Stamps come from one clock that every loop reads
 * the same way: a counter that a loop advances as it takes a stamp, at the
 * first draw after each read from its sockets (when another loop took one
 * since its own), so that a drawing whose line arrived after another was
 * answered has the later stamp whichever loops drew them. A loop that reads
 * a pixel newer than its own stamp (a "PX x y", or a blend) takes a new
 * stamp, so that what it draws next wins over what it read.
 *
 * Underneath the layers lies the base, a plain picture: what the layers
 * fold into as their cells grow old (so that the stamps, counted in
 * PX_STAMP_BITS bits, never wrap among the cells). The display thread merges
 * base and layers into the picture it hands to the wall once per frame
 * (px_picture_merge), which is also when old cells fold.
 *
 * Beside each layer's cells lie their owners, and beside the base its own:
 * the map of owners (owners.h) is the owner of the newest drawing at each
 * pixel, kept in the layer of the thread that drew it so that its stores
 * stay on that thread's core too.
 *
 * The operator's writers (px_picture_fill, px_picture_paint,
 * px_picture_erase) draw through a painter of their own, PX_OPERATOR, into
 * a layer of their own (the one all share where the layers take one): each
 * takes a fresh stamp first, so that what it writes covers every drawing
 * whose line was read before, a read under way included, and lies under
 * every drawing whose line was read after, whichever loop took it. Called
 * on the main thread or a loop's, as the loops serve, or before they do (a
 * saved picture put back at start, after px_picture_add_loop or before).
 *
 * Every access to cells, owners and base is a relaxed atomic one,
 * single-copy atomic for a whole cell; a loop writes only its own layer's
 * cells and owners, the operator's writers only theirs, the display thread's
 * merge only cells that have grown old (by compare-and-swap, so that it
 * never undoes a drawing) and the base; px_picture_unown any owner.
 */
#ifndef PXWALL_PX_PICTURE_H
#define PXWALL_PX_PICTURE_H

#include <stddef.h>
#include <stdint.h>

#include "net.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A layer's cell: the stamp in the high 32 bits, the colour 0x00RRGGBB in
 * the low 32, so that a 32-bit machine stores the two words as they are;
 * 0 where the layer holds nothing. */
typedef uint64_t px_cell;
#define PX_CELL_COLOUR UINT64_C(0xffffff)
#define PX_STAMP_BITS 32
#define PX_STAMP_ONE (UINT64_C(1) << 32)
/* A cell whose stamp is this many stamps older than the clock folds into the
 * base at the next merge; the display thread merges every frame, long before
 * a cell could grow old enough (2 ^ (PX_STAMP_BITS - 1) stamps) to seem
 * newer than the newest. */
#define PX_STAMP_OLD (UINT64_C(1) << (PX_STAMP_BITS - 3))
/* Most memory the layers take together: a wall with more network threads
 * than layers of its size fit in this has one layer, that all its threads
 * draw into, as fast as one picture shared (every store may move a cache
 * line from another core). The fixed wall's layer takes 240 KiB a thread
 * (8 bytes a cell and 2 its owner), and one more for the operator's. */
#define PX_LAYERS_MAX_BYTES ((size_t)256 << 20)
/* The painter of the operator's writers, after those of the loops. */
#define PX_OPERATOR NET_MAX_LOOPS

/* A loop's drawing: its layer and its stamp, its thread's alone. A cache
 * line each. */
typedef struct px_painter {
  px_cell *cells __attribute__((aligned(64))); /* Its layer. */
  uint16_t *owners;                            /* Its layer's owners. */
  px_cell stamp;                               /* Its stamp, shifted into place. */
  unsigned layer;                              /* Its layer's place. */
  int used; /* Whether it has drawn since it was given its layer. */
  /* The loop's received bytes at its last look at the clock, so that a
   * stamp is renewed after each read; each merge forgets them (UINT64_MAX),
   * so that no stamp grows old. __atomic access. */
  uint64_t bytes_seen;
} px_painter;

/* The picture's memory and the clock. */
typedef struct px_picture {
  px_cell *cells;   /* Layer after layer, width x height cells each. */
  uint16_t *owners; /* As the cells: the player (peers.h) who drew each, 0 nobody. */
  unsigned layers;  /* 1, or a layer for each loop and the operator's last. */
  unsigned loops;   /* Loops given a painter. */
  uint32_t *base;
  uint16_t *base_owners;
  size_t size; /* Pixels: width x height. */
  /* A bit for each layer a painter has taken a stamp for, and so may have
   * drawn into, since it was made; __atomic access. */
  uint64_t used[(NET_MAX_LOOPS + 1 + 63) / 64];
  /* The last stamp taken, unshifted; a cache line of its own. */
  uint64_t clock __attribute__((aligned(64)));
  /* By the index of the loop, then PX_OPERATOR's. */
  px_painter painters[NET_MAX_LOOPS + 1];
} px_picture;

extern px_picture px_layers;

/* Makes the picture `size` pixels, all black, in one layer: 0 with a message
 * on stderr when there is no memory for it.
 * REQUIRES: no loop and no display thread runs. */
int px_picture_make(size_t size);

/* Gives the loop of index `loop` its painter, with a layer of its own where
 * the layers of loop + 1 loops and the operator's fit in PX_LAYERS_MAX_BYTES
 * (one shared by all otherwise); the picture stays as it is. 0 with a message on stderr
 * when there is no memory for the layers.
 * REQUIRES: no loop runs; the display thread may, once a call for a loop as
 * high has made the layers. */
int px_picture_add_loop(unsigned loop);

/* Stores a cell, single-copy atomic: on 32-bit ARM one strd, which every Pi
 * from the Pi 2 on (with LPAE) writes whole. */
static inline __attribute__((always_inline)) void px_cell_store(px_cell *at, px_cell cell) {
#if defined(__arm__)
  __asm__("strd %Q2, %R2, [%1]" : "=m"(*at) : "r"(at), "r"(cell));
#else
  __atomic_store_n(at, cell, __ATOMIC_RELAXED);
#endif
}

/* Stores the cell of `colour` in `stamp` (shifted into place), as
 * px_cell_store; on 32-bit ARM in Thumb-2 from any two registers, so that
 * the stamp's word stays where it is. */
static inline __attribute__((always_inline)) void px_cell_put(px_cell *at, px_cell stamp,
                                                              uint32_t colour) {
#if defined(__arm__) && defined(__thumb2__)
  __asm__("strd %2, %3, [%1]" : "=m"(*at) : "r"(at), "r"(colour), "r"((uint32_t)(stamp >> 32)));
#else
  px_cell_store(at, stamp | colour);
#endif
}

static inline __attribute__((always_inline)) px_cell px_cell_load(const px_cell *at) {
#if defined(__arm__)
  px_cell cell;
  __asm__("ldrd %Q0, %R0, [%1]" : "=r"(cell) : "r"(at), "m"(*at));
  return cell;
#else
  return __atomic_load_n(at, __ATOMIC_RELAXED);
#endif
}

/* Loads a cell as px_cell_load, before any later load. */
static inline __attribute__((always_inline)) px_cell px_cell_load_acquire(const px_cell *at) {
#if defined(__arm__)
  px_cell cell;
  __asm__ volatile("ldrd %Q0, %R0, [%1]\n\tdmb ish" : "=r"(cell) : "r"(at), "m"(*at) : "memory");
  return cell;
#else
  return __atomic_load_n(at, __ATOMIC_ACQUIRE);
#endif
}

/* Takes a new stamp for the painter. */
void px_painter_renew(px_painter *painter);

/* Renews the painter's stamp where its loop has read since its last look
 * (the loop's received bytes are not `bytes_seen`), or a merge has passed
 * since (which forgets what it saw), and another loop took a stamp since
 * its own. */
static inline __attribute__((always_inline)) void px_painter_look(px_painter *painter,
                                                                  const net_loop *loop) {
  const uint64_t bytes = __atomic_load_n(&loop->received_bytes, __ATOMIC_RELAXED);
  if (bytes != __atomic_load_n(&painter->bytes_seen, __ATOMIC_RELAXED)) {
    __atomic_store_n(&painter->bytes_seen, bytes, __ATOMIC_RELAXED);
    if (__atomic_load_n(&px_layers.clock, __ATOMIC_RELAXED) * PX_STAMP_ONE != painter->stamp) {
      px_painter_renew(painter);
    }
  }
}

/* The colour at `pixel` (y * width + x) now: the newest drawing's there in
 * any layer, the base's where none holds one. For the painter of a loop
 * that reads it: a newer colour than its stamp, from another layer, renews
 * its stamp. */
uint32_t px_picture_read(px_painter *painter, size_t pixel);

/* The owner of the pixel's newest drawing: its player's index, 0 for
 * nobody. Any thread. */
uint16_t px_picture_owner(size_t pixel);

/* Makes the pixel owned by nobody where player `owner` owns it, in every
 * layer, unless another player draws it meanwhile. Any thread. */
void px_picture_unown(size_t pixel, uint16_t owner);

/* The whole picture now into `picture`, of px_layers.size pixels: for saves,
 * /picture.png and a timelapse. Any thread, while the loops draw: each pixel
 * as it was at some moment of the call. */
void px_picture_get(uint32_t *picture);

/* The operator's writers. Any thread, one at a time (they take a lock of
 * their own), while the loops draw and the display thread merges; each
 * looks at every pixel once, in a stamp taken as it starts (see above). The
 * pixels they write are owned by nobody. */

/* Makes every pixel `colour`: a wall cleared. */
void px_picture_fill(uint32_t colour);

/* Makes the picture `picture`, of px_layers.size pixels: a saved one put
 * back. */
void px_picture_paint(const uint32_t *picture);

/* Makes every pixel owned by any of the `count` players of `owners` black;
 * returns how many there were. A pixel that another player draws meanwhile,
 * in a line read after this began, stays its. */
uint64_t px_picture_erase(const uint16_t *owners, size_t count);

/* The whole picture, as px_picture_get, for the display thread's frame;
 * folds the cells grown old into the base. The display thread's alone. */
void px_picture_merge(uint32_t *picture);

/* Makes the picture `picture`, of px_layers.size pixels, in the base, owned
 * by nobody, the layers emptied: for tests and fuzzers that begin anew.
 * REQUIRES: no loop, no operator's writer and no merge runs meanwhile. */
void px_picture_set(const uint32_t *picture);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_PX_PICTURE_H */
