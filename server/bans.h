/* Who may not play: banned players, by address or prefix, each until a time
 * or until unbanned.
 *
 * A ban names an IPv4 address or prefix ("10.0.0.5", "10.0.0.0/24") or an
 * IPv6 prefix ("2001:db8::/48"); an IPv6 address or a prefix longer than the
 * NET_IPV6_PREFIX_BITS players are counted by stands for that player's
 * whole /64, since one host may use any address in it (peers.h). A banned
 * newcomer is refused with "ERROR: Banned" (net.c), and the connections a
 * player holds when it is banned are closed with the same line.
 *
 * One list serves the process, behind a lock of its own: the listener looks
 * newcomers up in it, the loops their connections as a ban comes, the
 * control channel changes it and the state keeps it between runs. Times are
 * seconds of the real-time clock, handed in by the caller, since a ban lasts
 * across restarts.
 */
#ifndef PXWALL_BANS_H
#define PXWALL_BANS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "peers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most bans held at once. */
#define BANS_MAX 4096
/* Longest ban as text ("2001:db8:1234:5678::/64"), with its NUL. */
#define BANS_TEXT_MAX 48

/* A banned prefix: the first `bits` bits of `prefix` (an address as players
 * are counted, net_address_of; the bits beyond are zero), until `until`
 * seconds of the real-time clock, or for good where that is 0. */
typedef struct ban {
  net_address prefix;
  unsigned bits;
  int64_t until;
} ban;

/* Reads an ADDRESS or PREFIX, as above, into *out (for good); 0 when `text`
 * is none. An IPv4 address stands for its /32, an IPv6 one and every longer
 * IPv6 prefix for their /64; bits past the prefix are cleared. */
int bans_parse(const char *text, ban *out);

/* Writes the prefix of `b` as bans_parse reads it, an IPv4 address without
 * its "/32". */
void bans_format(const ban *b, char text[BANS_TEXT_MAX]);

/* Bans b->prefix until b->until, replacing the ban of the same prefix if
 * there is one. Returns 0 when BANS_MAX others are held already. */
int bans_add(const ban *b);

/* Lifts the ban of exactly b->prefix; 0 when there is none. */
int bans_remove(const ban *b);

/* Whether the player `address` lies in the prefix of `b`, in force or not. */
int bans_covers(const ban *b, const net_address *address);

/* Whether the player `address` is banned at `now`. */
int bans_match(const net_address *address, int64_t now);

/* Copies the bans in force at `now` into `into`, at most `most` of them,
 * and returns how many there are in all. */
size_t bans_list(ban *into, size_t most, int64_t now);

/* A count that changes whenever a ban is added or lifted: a save of the
 * bans is due when it differs from the last saved. */
unsigned bans_changes(void);

/* The bans in force at `now` as text, one a line: the prefix, a blank, and
 * the time it ends (0 for good), e.g. "10.0.0.0/24 1767225600". Allocated;
 * the caller frees it. Null when out of memory. */
char *bans_to_text(int64_t now);

/* Adds the bans of bans_to_text's `text` that are in force at `now`.
 * Returns how many lines it could not read, each left out. */
unsigned bans_from_text(const char *text, int64_t now);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_BANS_H */
