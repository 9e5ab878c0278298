/* The players as JSON, as /players serves them (http.h) and the control
 * channel's "players" tells them (control.h):
 *
 *   {"players": 2, "wall_pixels": 24576, "top": [
 *     {"address": "192.0.2.4", "connections": 2, "pixels_set": 120,
 *      "pixels_owned": 110, "share": 0.004476, "throttled_seconds": 0.000,
 *      "idle_seconds": 0}, ...]}
 *
 * one player a line. Addresses are digits, dots, colons and a slash:
 * nothing to escape.
 */
#ifndef PXWALL_PLAYERS_JSON_H
#define PXWALL_PLAYERS_JSON_H

#include <event2/buffer.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The players listed by default, and at most. */
#define PX_PLAYERS_TOP 100
#define PX_PLAYERS_TOP_MOST 1000

/* Adds to `out` the players with connections or owning pixels, the `top`
 * owning most first (px_players_top), and sets *players to how many there
 * are. Returns 0, adding nothing, when no memory is left for them.
 * REQUIRES: 1 <= top <= PX_PLAYERS_TOP_MOST. */
int px_players_json(struct evbuffer *out, size_t top, size_t *players);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_PLAYERS_JSON_H */
