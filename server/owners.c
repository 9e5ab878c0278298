/* The map of owners: scans of it, each a pass over every pixel. */
#include "owners.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "px-picture.h"
#include "px.h"

/* Answers questions about pixel ownership by scanning the picture's owners in row order, with no
   index by player. Counting, forgetting and listing each make a fresh pass, while px_players_top
   keeps its last count under a lock and passes it to net_peers_top for ranking. */
static size_t px_owners_size(void) {
  return (size_t)px_server.width * px_server.height;
}

void px_owners_count(uint32_t *counts) {
  memset(counts, 0, sizeof(*counts) * (NET_PLAYER_INDEXES + 1));
  for (size_t at = 0, size = px_owners_size(); at < size; at++) counts[px_picture_owner(at)]++;
}

/* Gathers the indexes into a bitmap first, so one pass serves however many there are: index 10 is
   bit 2 of byte 1. Unowning names the owner just read, as the pixel may have changed hands since. */
void px_owners_forget(const uint16_t *indexes, size_t count) {
  uint8_t forgotten[(NET_PLAYER_INDEXES + 8) / 8];
  memset(forgotten, 0, sizeof(forgotten));
  for (size_t i = 0; i < count; i++) forgotten[indexes[i] / 8] |= (uint8_t)(1u << indexes[i] % 8);
  for (size_t at = 0, size = px_owners_size(); at < size; at++) {
    const uint16_t owner = px_picture_owner(at);
    if (owner != 0 && forgotten[owner / 8] & 1u << owner % 8) px_picture_unown(at, owner);
  }
}

/* Offsets run row by row: at width 100, offset 250 is x 50, y 2. */
uint64_t px_owners_each(uint16_t index, void (*each)(uint32_t x, uint32_t y, void *arg),
                        void *arg) {
  uint64_t found = 0;
  const uint32_t width = px_server.width;
  for (size_t at = 0, size = px_owners_size(); at < size; at++) {
    if (px_picture_owner(at) != index) continue;
    each((uint32_t)(at % width), (uint32_t)(at / width), arg);
    found++;
  }
  return found;
}

/* The last count of the map and when it was made, for px_players_top. */
static pthread_mutex_t px_owners_lock = PTHREAD_MUTEX_INITIALIZER;
static uint32_t *px_owned;
static uint32_t px_owned_at_ms, px_owned_fresh_ms;

size_t px_players_top(net_player_info *top, size_t room, size_t *players) {
  pthread_mutex_lock(&px_owners_lock);
  /* Read under the lock, so a caller that waited for another's count does not hold a time from
     before it. */
  uint32_t now = net_peers_now_ms();
  if (px_owned == NULL) {
    px_owned = malloc(sizeof(*px_owned) * (NET_PLAYER_INDEXES + 1));
    px_owned_fresh_ms = 0;
  }
  size_t given = 0;
  *players = 0;
  if (px_owned != NULL) {
    if (px_owned_fresh_ms == 0 || now - px_owned_at_ms >= px_owned_fresh_ms) {
      px_owners_count(px_owned);
      const uint32_t took = net_peers_now_ms() - now;
      px_owned_at_ms = now;
      /* A count taking 13 ms stays fresh for 260 ms, one taking 12 ms for the minimum of 250. */
      px_owned_fresh_ms =
          took * PX_OWNERS_SHARE > PX_OWNERS_FRESH_MS ? took * PX_OWNERS_SHARE : PX_OWNERS_FRESH_MS;
    }
    given = net_peers_top(px_owned, top, room, now, players);
  }
  pthread_mutex_unlock(&px_owners_lock);
  return given;
}
