/* The map of owners beside the wall's picture (px.h): how much of the wall
 * each player owns, which pixels one owns, and what becomes of a player's
 * pixels once it is forgotten or erased. Each function looks at every pixel
 * of the map once, and may be called from any thread while the loops draw.
 */
#ifndef PXWALL_OWNERS_H
#define PXWALL_OWNERS_H

#include <stddef.h>
#include <stdint.h>

#include "peers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Counts in what px_players_top gives are no older than this, or than
 * PX_OWNERS_SHARE times as long as counting took, whichever is longer: so
 * that asking often costs a thread at most 1/PX_OWNERS_SHARE of its time
 * however large the wall (16384 x 16384 pixels at most). */
#define PX_OWNERS_FRESH_MS 250
#define PX_OWNERS_SHARE 20

/* counts[i], for every index i from 0 to NET_PLAYER_INDEXES: the pixels that
 * player i owns now (0: those nobody owns). */
void px_owners_count(uint32_t *counts);

/* Makes the pixels owned by any of the `count` players of `indexes` owned by
 * nobody, each unless another player draws it meanwhile: netcb_on_forgotten. */
void px_owners_forget(const uint16_t *indexes, size_t count);

/* Calls `each` with the coordinates of every pixel player `index` owns now;
 * returns how many there were. */
uint64_t px_owners_each(uint16_t index, void (*each)(uint32_t x, uint32_t y, void *arg), void *arg);

/* The players with connections or owning pixels, the `room` owning most
 * into `top`, most first, as net_peers_top; *players is how many there are.
 * The pixels owned are counted anew where the last count is older than
 * PX_OWNERS_FRESH_MS (see above). */
size_t px_players_top(net_player_info *top, size_t room, size_t *players);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_OWNERS_H */
