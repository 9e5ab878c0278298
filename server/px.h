/* pxwall's pixel protocol: one command per line, drawn into the off-screen
 * canvas.
 *
 * px_on_connect, px_on_read and px_on_close are the connection layer's
 * callbacks (net.h); they and the counters belong to the event-loop thread.
 * The off-screen canvas pointer is the one object shared with another thread:
 * the display thread stores each canvas it gets back from a swap.
 */
#ifndef PXWALL_PX_H
#define PXWALL_PX_H

#include <stdint.h>

#include "net.h"

#ifdef __cplusplus
extern "C" {
#endif

struct LedCanvas;

/* The picture's fixed size, reported by "SIZE". */
#define PX_WIDTH 192
#define PX_HEIGHT 128

/* Connections currently open. */
extern uint32_t px_clientcount;
/* Pixel commands accepted since start (wraps at 2^32). */
extern uint32_t px_pixelcount;

/* Makes `canvas` the target of pixel commands from now on; any thread. */
void px_set_offscreen_canvas(struct LedCanvas *canvas);
/* The current target of pixel commands; null before the first set. */
struct LedCanvas *px_offscreen_canvas(void);
/* Makes `shown` (the frame on display) and `offscreen` the wall's two frames
 * and `offscreen` the target of pixel commands. From then on a pixel command
 * draws into the off-screen frame and also into the other of the two, the one
 * on display: the display thread swaps them at every refresh, and a pixel in
 * only one of them would light in every second refresh only.
 * REQUIRES: called before the display thread starts swapping. */
void px_set_frames(struct LedCanvas *shown, struct LedCanvas *offscreen);

/* Counts a new connection. */
void px_on_connect(net_client *client);
/* Answers or executes one command line.
 * REQUIRES: an off-screen canvas has been set. */
void px_on_read(net_client *client, const char *line);
/* Counts a closed connection. */
void px_on_close(net_client *client);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_PX_H */
