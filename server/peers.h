/* Who holds the connections: the players (an IPv4 address, or an IPv6 /64),
 * how many connections each holds, what each drew and how long its budget
 * held it, the order in which the connections last completed a line, and
 * which connection a newcomer takes the place of once the bound in all is
 * reached.
 *
 * One table serves the whole process, behind a lock of its own, so that every
 * event loop may release connections through it; admitting is done by the
 * listener's thread. A player's record outlives its last connection for
 * NET_PLAYER_KEEP_MS, NET_PLAYERS_IDLE_MAX such records at most (the oldest
 * are forgotten first), so that what it drew and owns is still known when it
 * comes again. Each record has a small index of its own, which the picture's
 * map of owners (px.h) holds for every pixel; an index is given to another
 * player only once the map no longer names it (net_peers_sweep). Times are a
 * wrapping millisecond count of a monotonic clock (net_peers_now_ms), handed
 * in by the caller.
 */
#ifndef PXWALL_PEERS_H
#define PXWALL_PEERS_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include "budget.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An IPv6 peer is counted by this prefix of its address: one host is handed a
 * whole /64, and may use any address in it. */
#define NET_IPV6_PREFIX_BITS 64

/* Who a connection is counted for, its player: an IPv4 address in its
 * IPv4-mapped IPv6 form (so that a peer of a dual-stack socket counts as the
 * IPv4 address it is), an IPv6 address cut to its NET_IPV6_PREFIX_BITS. */
typedef struct net_address {
  uint8_t bytes[16];
} net_address;

/* The address `peer` (AF_INET or AF_INET6) is counted for; all zero for any
 * other family. */
net_address net_address_of(const struct sockaddr *peer);

/* Why net_peers_admit refused a newcomer. */
typedef enum net_refusal_reason {
  NET_REFUSED_PER_ADDRESS, /* Its player holds as many as it may already. */
  NET_REFUSED_IN_ALL,      /* The bound in all is reached, and no connection may be shed. */
  NET_REFUSED_NO_MEMORY,
  NET_REFUSAL_COUNT
} net_refusal_reason;

/* Indexes of players at most, 1 to NET_PLAYER_INDEXES (0 is nobody): the
 * width of a word of the map of owners. A player admitted while every index
 * is taken gets none, and what it draws is owned by nobody. */
#define NET_PLAYER_INDEXES 65535
/* A player without connections is forgotten this long after its last one
 * closed, */
#define NET_PLAYER_KEEP_MS (10 * 60 * 1000)
/* and at once, oldest first, beyond this many such players. */
#define NET_PLAYERS_IDLE_MAX 4096

/* A player's record. */
typedef struct net_peer {
  net_address address;
  uint16_t index;       /* In the map of owners; 0: none. Fixed. */
  unsigned connections; /* Counted now; under the table's lock. */
  /* Connection records that name it: counted, or shed and not released yet;
   * it is not forgotten before none does. Under the lock. */
  unsigned links;
  uint32_t first_seen_ms, last_seen_ms; /* Under the lock; last: when the last link went. */
  /* Its place among the players without connections, the oldest first;
   * under the lock. */
  struct net_peer *newer, *older;
  /* Any thread, atomics: */
  uint64_t pixels; /* Pixels set (net_peers_add_pixels). */
  net_budget budget;
  /* Its connections held for the budget now (low 32 bits), and since when
   * (high 32 bits, net_peers_now_ms): throttled meanwhile. */
  uint64_t held;
  uint64_t throttled_ms; /* Time it was throttled, until the last hold ended. */
} net_peer;

/* A connection's entry in the table, kept in its connection record. */
typedef struct net_peer_link {
  net_peer *peer; /* Its player's record; null once it is not counted. */
  /* Its player's record from admission until it is released, shed or not;
   * for what the connection draws, and for its budget. */
  net_peer *player;
  uint16_t owner; /* Its player's index; 0 for none. */
  /* Its neighbours in the order of activity; under the table's lock. */
  struct net_peer_link *newer, *older;
  /* When it last completed a line, or was admitted if it completed none
   * since, and whether it completed one at all; written by its loop's
   * thread, read by the listener's, with relaxed atomics. */
  uint32_t active_ms;
  int completed;
  /* When it last took the front of the order; written under the lock, by the
   * listener's thread as it is admitted and by its loop's thread after. */
  uint32_t placed_ms;
  uint32_t admitted_ms; /* Under the lock. */
  int evicted;          /* 1 once it was shed for a newcomer; under the table's lock. */
} net_peer_link;

/* A wrapping millisecond count of a monotonic clock, compared by unsigned
 * subtraction; cheap enough for every read of a connection. */
uint32_t net_peers_now_ms(void);

/* Counts `link` as one more connection of the player `address` at `now_ms`
 * and returns 1, unless the player holds `per_address` connections already,
 * or no memory is left ("client malloc failed" on stderr): then it returns 0,
 * counts nothing and says why in *why.
 * When `in_all` connections are counted already, the newcomer takes the place
 * of the connection that completed no line for the longest (a connection that
 * completed none counts from its admission) among the connections of players
 * holding more than the newcomer's player, passing over those kept: admitted
 * `recent_ms` or more ago and completing a line within the last `recent_ms`.
 * *shed is set to it, marked evicted and no longer counted, and the caller
 * must close it. Where there is none among the NET_SHED_LOOKS connections
 * silent longest, the newcomer is refused. *shed is null otherwise.
 * REQUIRES: one thread admits (it may release too); others only release and
 * tell of lines completed. */
int net_peers_admit(net_peer_link *link, const net_address *address, unsigned per_address,
                    unsigned in_all, uint32_t recent_ms, uint32_t now_ms, net_peer_link **shed,
                    net_refusal_reason *why);

/* Tells that `link`'s connection completed a line or a record at `now_ms`:
 * it counts as active from then on, and takes the front of the order of
 * activity, at most once every NET_ORDER_GRAIN_MS (taking the table's lock
 * then). By its loop's thread. */
void net_peers_completed(net_peer_link *link, uint32_t now_ms);

/* Counts `link`'s connection no more from `now_ms` on, and lets go of its
 * player's record. Returns 1, or 0 when it had been shed already
 * (net_peers_admit). Any thread. */
int net_peers_release(net_peer_link *link, uint32_t now_ms);

/* Connections counted now, over every player. Any thread. */
unsigned net_peers_count(void);

/* Players known now, with connections or kept after their last; and
 * *connected, those of them with connections. Any thread. */
unsigned net_peers_known(unsigned *connected);

/* Adds `pixels` to those `link`'s player set. Any thread. */
void net_peers_add_pixels(net_peer_link *link, uint64_t pixels);

/* Counts `link`'s connection as held for its player's budget (`held` 1) or
 * not any more (0) at `now_ms`: the player is throttled while any of its
 * connections is. Any thread. */
void net_peers_throttle(net_peer_link *link, int held, uint32_t now_ms);

/* Forgets the players without connections whose last one closed
 * NET_PLAYER_KEEP_MS ago or more at `now_ms`, and returns the indexes of all
 * players forgotten since the last call, *count of them: the caller makes
 * sure the map of owners names none of them any more, then calls
 * net_peers_reuse. REQUIRES: one thread sweeps. */
const uint16_t *net_peers_sweep(uint32_t now_ms, size_t *count);

/* Lets the indexes the last net_peers_sweep returned go to new players. */
void net_peers_reuse(void);

/* What the table knows of one player, as net_peers_top gives it. */
typedef struct net_player_info {
  net_address address;
  uint16_t index;
  unsigned connections;
  uint64_t pixels, owned;
  uint64_t throttled_ms; /* Until now, a hold under way included. */
  uint32_t first_seen_ms;
  uint32_t idle_ms; /* Since its last connection closed; 0 with connections. */
} net_player_info;

/* The players with connections or owning pixels at `now_ms`, the `room`
 * owning most (then those who set most) into `top`, most first; `owned` is
 * the pixels each index owns (NET_PLAYER_INDEXES + 1 counts). Returns how
 * many it gave; *players is how many there are. Any thread; holds the
 * table's lock while it looks at every player. */
size_t net_peers_top(const uint32_t *owned, net_player_info *top, size_t room, uint32_t now_ms,
                     size_t *players);

/* Players throttled now, and the time all were throttled since start, holds
 * under way not counted. Any thread. */
unsigned net_peers_throttled(uint64_t *throttled_ms);

/* The indexes of the players known now whose address `chosen` accepts (it
 * is called under the table's lock, and must not call into the table) into
 * `indexes`, which has room for NET_PLAYER_INDEXES; returns how many. Any
 * thread. */
size_t net_peers_indexes(int (*chosen)(const net_address *address, const void *arg),
                         const void *arg, uint16_t *indexes);

/* The index of the player `address`; 0 where it is not known or has none.
 * Any thread. */
uint16_t net_peers_index_of(const net_address *address);

/* The text of a player's address: "192.0.2.4", or "2001:db8:1:2::/64". */
#define NET_ADDRESS_TEXT_MAX 64
void net_address_text(const net_address *address, char text[NET_ADDRESS_TEXT_MAX]);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_PEERS_H */
