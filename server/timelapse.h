/* The timelapse (--timelapse FILE): the picture appended at every
 * --timelapse-interval to a frame stream of the wall's own frames
 * (framestream.h), which pxplay replays on a wall of the same --led- flags,
 * TIMELAPSE_HOLD_US a frame. A restart appends to the same stream. The
 * stream grows to --timelapse-max-bytes at most: said once when reached,
 * then no frame is appended.
 *
 * A stream of another wall, or a file that is none, is moved aside
 * (aside.h) and a new stream begun; a stream that ends inside a frame or in
 * a damaged one (a crash, a full disk) is cut back to its whole frames,
 * saying so. A failing write is said once, cut back to the frames before
 * it, and said again once a frame is appended again; serving goes on
 * either way.
 *
 * Used by one thread at a time: the keeper's (keeper.h), main's at the end.
 */
#ifndef PXWALL_TIMELAPSE_H
#define PXWALL_TIMELAPSE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct LedCanvas;

/* How long pxplay shows each frame: 25 frames a second, so that a frame
 * every 10 s plays an hour in 14.4 s. */
#define TIMELAPSE_HOLD_US 40000

typedef struct timelapse timelapse;

/* A timelapse into `path`, of frames drawn on `canvas` (a frame of the
 * wall's matrix of its own, borrowed), up to `max_bytes`. Opens the stream
 * now, saying what it cannot use; one it cannot open is opened at the next
 * frame again. Null when out of memory. */
timelapse *timelapse_new(const char *path, uint64_t max_bytes, struct LedCanvas *canvas);

/* Appends the picture (px.h) as it is now; 1 when a frame was appended. */
int timelapse_append(timelapse *lapse);

/* One line for the control channel's "status": where, how many frames and
 * bytes of how many, or what failed. */
void timelapse_describe(const timelapse *lapse, char *text, size_t size);

void timelapse_free(timelapse *lapse);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_TIMELAPSE_H */
