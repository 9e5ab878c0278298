/* Who holds the connections: the count per peer address and in all, for the
 * connection layer's bounds, and which connection to shed when a newcomer
 * finds them reached.
 *
 * One table serves the whole process, behind a lock of its own, so that every
 * event loop may release connections through it; admitting is done by the
 * listener's thread.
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

/* Who a connection is counted for: an IPv4 address in its IPv4-mapped IPv6
 * form (so that a peer of a dual-stack socket counts as the IPv4 address it
 * is), an IPv6 address cut to its NET_IPV6_PREFIX_BITS. */
typedef struct net_address {
  uint8_t bytes[16];
} net_address;

/* The address `peer` (AF_INET or AF_INET6) is counted for; all zero for any
 * other family. */
net_address net_address_of(const struct sockaddr *peer);

/* Why net_peers_admit refused a newcomer. */
typedef enum net_refusal_reason {
  NET_REFUSED_PER_ADDRESS, /* Its address holds as many as it may already. */
  NET_REFUSED_IN_ALL,      /* The bound in all is reached, and no busier address to shed from. */
  NET_REFUSED_NO_MEMORY,
  NET_REFUSAL_COUNT
} net_refusal_reason;

struct net_peer;

/* A connection's entry in the table, kept in its connection record. */
typedef struct net_peer_link {
  struct net_peer *peer;             /* Its address's record; null once it is not counted. */
  struct net_peer_link *prev, *next; /* The other connections of its address. */
  /* When it last completed a line (net_peers_now_ms); written by its loop's
   * thread, read by the listener's, with relaxed atomics. */
  uint32_t active_ms;
  int evicted; /* 1 once it was shed for a newcomer; under the table's lock. */
} net_peer_link;

/* A wrapping millisecond count of a monotonic clock, compared by unsigned
 * subtraction; cheap enough for every read of a connection. */
uint32_t net_peers_now_ms(void);

/* Counts `link` as one more connection of `address` and returns 1, unless the
 * address holds `per_address` connections already, or no memory is left
 * ("client malloc failed" on stderr): then it returns 0, counts nothing and
 * says why in *why.
 * When `in_all` connections are counted already, a newcomer whose address
 * holds fewer than the busiest address takes the place of that address's
 * connection that completed no line for the longest: *shed is set to it,
 * marked evicted and no longer counted, and the caller must close it; any
 * other newcomer is refused. *shed is null otherwise.
 * REQUIRES: one thread admits (it may release too); others only release. */
int net_peers_admit(net_peer_link *link, const net_address *address, unsigned per_address,
                    unsigned in_all, net_peer_link **shed, net_refusal_reason *why);

/* Counts `link`'s connection no more. Returns 1, or 0 when it had been shed
 * already (net_peers_admit). Any thread. */
int net_peers_release(net_peer_link *link);

/* Connections counted now, over every address. Any thread. */
unsigned net_peers_count(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_PEERS_H */
