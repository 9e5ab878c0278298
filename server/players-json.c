/* The players as JSON. */
#include "players-json.h"

#include <inttypes.h>
#include <stdlib.h>

#include "owners.h"
#include "px.h"

/* numerator / denominator as a JSON number with `decimals` digits after the
 * point, rounded; 0 where the denominator is. */
static void px_json_fraction(struct evbuffer *out, uint64_t numerator, uint64_t denominator,
                             unsigned decimals) {
  uint64_t scale = 1;
  for (unsigned i = 0; i < decimals; i++) scale *= 10;
  /* Adding half the denominator before the division rounds to nearest: 110 of 24576 with 6
     decimals gives 110012288 / 24576 = 4476. */
  const uint64_t scaled =
      denominator != 0 ? (numerator * scale + denominator / 2) / denominator : 0;
  /* The remainder is padded with zeros to `decimals` digits, so 4476 at scale 1000000 prints as
     0.004476 and not 0.4476. */
  evbuffer_add_printf(out, "%" PRIu64 ".%0*" PRIu64, scaled / scale, (int)decimals, scaled % scale);
}

int px_players_json(struct evbuffer *out, size_t top, size_t *players) {
  /* Allocated before anything is added, so that a failure leaves `out` as it was. */
  net_player_info *listed = malloc(sizeof(*listed) * top);
  if (listed == NULL) return 0;
  const size_t given = px_players_top(listed, top, players);
  /* Widened before multiplying, so that the product is taken in 64 bits. */
  const uint64_t wall = (uint64_t)px_server.width * px_server.height;
  evbuffer_add_printf(out, "{\"players\": %zu, \"wall_pixels\": %" PRIu64 ", \"top\": [", *players,
                      wall);
  for (size_t i = 0; i < given; i++) {
    const net_player_info *p = &listed[i];
    char address[NET_ADDRESS_TEXT_MAX];
    net_address_text(&p->address, address);
    evbuffer_add_printf(out,
                        "%s\n  {\"address\": \"%s\", \"connections\": %u, \"pixels_set\": %" PRIu64
                        ", \"pixels_owned\": %" PRIu64 ", \"share\": ",
                        i == 0 ? "" : ",", address, p->connections, p->pixels, p->owned);
    px_json_fraction(out, p->owned, wall, 6);
    evbuffer_add_printf(out, ", \"throttled_seconds\": ");
    /* Milliseconds over 1000 with three decimals come out exactly: 1500 gives 1.500. The idle time
       below drops its fraction instead. */
    px_json_fraction(out, p->throttled_ms, 1000, 3);
    evbuffer_add_printf(out, ", \"idle_seconds\": %" PRIu32 "}", p->idle_ms / 1000);
  }
  /* With no player listed the array closes on the same line, as []. */
  evbuffer_add_printf(out, "%s]}\n", given == 0 ? "" : "\n");
  free(listed);
  return 1;
}
