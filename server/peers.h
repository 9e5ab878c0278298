/* Who holds the connections: the players (an IPv4 address, or an IPv6 /64),
 * how many connections each holds, the order in which the connections last
 * completed a line, and which connection a newcomer takes the place of once
 * the bound in all is reached.
 *
 * One table serves the whole process, behind a lock of its own, so that every
 * event loop may release connections through it; admitting is done by the
 * listener's thread. Times are a wrapping millisecond count of a monotonic
 * clock (net_peers_now_ms), handed in by the caller.
 */
#ifndef PXWALL_PEERS_H
#define PXWALL_PEERS_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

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

struct net_peer;

/* A connection's entry in the table, kept in its connection record. */
typedef struct net_peer_link {
  struct net_peer *peer; /* Its player's record; null once it is not counted. */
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

/* Counts `link`'s connection no more. Returns 1, or 0 when it had been shed
 * already (net_peers_admit). Any thread. */
int net_peers_release(net_peer_link *link);

/* Connections counted now, over every player. Any thread. */
unsigned net_peers_count(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_PEERS_H */
