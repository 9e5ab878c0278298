/* The players holding connections: a tree of their records by address, a
 * count of the players holding each number of connections, and one list of
 * every connection counted, in the order they last completed a line. */
#include "peers.h"

#include <assert.h>
#include <pthread.h>
#include <search.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "net.h"

/* A player: an IPv4 address or an IPv6 /64. */
typedef struct net_peer {
  net_address address;
  unsigned connections;
} net_peer;

static pthread_mutex_t net_peers_lock = PTHREAD_MUTEX_INITIALIZER;
/* The records of the players with connections open (tsearch). */
static void *net_peers;
/* Connections counted, over every player; under the lock, read by any. */
static unsigned net_peers_total;
/* net_peers_holding[n]: the players holding n connections, for n from 1 up to
 * net_peers_most, the most any player holds (0 with none); room for
 * net_peers_room counts. So that whether any player holds more than a
 * newcomer's is known at once. */
static unsigned *net_peers_holding;
static unsigned net_peers_room, net_peers_most;
/* Every connection counted, the one that took the front last first. */
static net_peer_link *net_peers_newest, *net_peers_oldest;

net_address net_address_of(const struct sockaddr *peer) {
  net_address address;
  memset(&address, 0, sizeof(address));
  if (peer->sa_family == AF_INET) {
    address.bytes[10] = address.bytes[11] = 0xff;
    memcpy(&address.bytes[12], &((const struct sockaddr_in *)peer)->sin_addr, 4);
  } else if (peer->sa_family == AF_INET6) {
    const struct in6_addr *in6 = &((const struct sockaddr_in6 *)peer)->sin6_addr;
    memcpy(address.bytes, in6, sizeof(address.bytes));
    if (!IN6_IS_ADDR_V4MAPPED(in6)) {
      memset(&address.bytes[NET_IPV6_PREFIX_BITS / 8], 0, 16 - NET_IPV6_PREFIX_BITS / 8);
    }
  }
  return address;
}

uint32_t net_peers_now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return (uint32_t)now.tv_sec * 1000u + (uint32_t)(now.tv_nsec / 1000000);
}

static int net_peer_compare(const void *a, const void *b) {
  return memcmp(&((const net_peer *)a)->address, &((const net_peer *)b)->address,
                sizeof(net_address));
}

/* Makes room in the count of players by holdings for a player holding
 * `connections`; 0 when no memory is left. */
static int net_peers_make_room(unsigned connections) {
  if (connections < net_peers_room) return 1;
  const unsigned room = connections < 32 ? 64 : connections * 2;
  unsigned *holding = realloc(net_peers_holding, sizeof(*holding) * room);
  if (holding == NULL) return 0;
  memset(holding + net_peers_room, 0, sizeof(*holding) * (room - net_peers_room));
  net_peers_holding = holding;
  net_peers_room = room;
  return 1;
}

/* Moves `peer` from holding `from` connections to holding `to`, one more or
 * one fewer. REQUIRES: room for `to` (net_peers_make_room). */
static void net_peer_holds(net_peer *peer, unsigned from, unsigned to) {
  if (from > 0) net_peers_holding[from]--;
  if (to > 0) net_peers_holding[to]++;
  peer->connections = to;
  if (to > net_peers_most) net_peers_most = to;
  /* One fewer: the player itself still holds `to`, if any. */
  if (from == net_peers_most && net_peers_holding[from] == 0) net_peers_most = to;
}

static void net_order_remove(net_peer_link *link) {
  if (link->newer != NULL) {
    link->newer->older = link->older;
  } else {
    net_peers_newest = link->older;
  }
  if (link->older != NULL) {
    link->older->newer = link->newer;
  } else {
    net_peers_oldest = link->newer;
  }
}

static void net_order_push_newest(net_peer_link *link) {
  link->newer = NULL;
  link->older = net_peers_newest;
  if (net_peers_newest != NULL) {
    net_peers_newest->newer = link;
  } else {
    net_peers_oldest = link;
  }
  net_peers_newest = link;
}

static void net_peer_unlink(net_peer_link *link) {
  net_peer *peer = link->peer;
  net_order_remove(link);
  link->peer = NULL;
  net_peers_total--;
  net_peer_holds(peer, peer->connections, peer->connections - 1);
  if (peer->connections == 0) {
    tdelete(peer, &net_peers, net_peer_compare);
    free(peer);
  }
}

/* The connection a newcomer whose player holds `holds` takes the place of at
 * `now`; null where the NET_SHED_LOOKS silent longest hold none. */
static net_peer_link *net_peers_sheddable(unsigned holds, uint32_t recent_ms, uint32_t now) {
  int looked = 0;
  for (net_peer_link *link = net_peers_oldest; link != NULL && looked < NET_SHED_LOOKS;
       link = link->newer, looked++) {
    if (link->peer->connections <= holds) continue;
    const uint32_t active = __atomic_load_n(&link->active_ms, __ATOMIC_RELAXED);
    if (__atomic_load_n(&link->completed, __ATOMIC_RELAXED) && now - active < recent_ms &&
        now - link->admitted_ms >= recent_ms) {
      continue;
    }
    return link;
  }
  return NULL;
}

int net_peers_admit(net_peer_link *link, const net_address *address, unsigned per_address,
                    unsigned in_all, uint32_t recent_ms, uint32_t now_ms, net_peer_link **shed,
                    net_refusal_reason *why) {
  net_peer key;
  key.address = *address;
  *shed = NULL;
  int admitted = 0;
  pthread_mutex_lock(&net_peers_lock);
  net_peer *const *found = tfind(&key, &net_peers, net_peer_compare);
  net_peer *peer = found != NULL ? *found : NULL;
  const unsigned holds = peer != NULL ? peer->connections : 0;
  *why = NET_REFUSED_PER_ADDRESS;
  if (holds >= per_address) goto done;
  /* Whatever may fail is made first, so that nobody is shed for a newcomer
   * refused after all. */
  *why = NET_REFUSED_NO_MEMORY;
  if (!net_peers_make_room(holds + 1)) {
    perror("client malloc failed");
    goto done;
  }
  if (peer == NULL) {
    peer = calloc(1, sizeof(*peer));
    if (peer != NULL) peer->address = *address;
    if (peer == NULL || tsearch(peer, &net_peers, net_peer_compare) == NULL) {
      perror("client malloc failed");
      free(peer);
      goto done;
    }
  }
  if (net_peers_total >= in_all) {
    *why = NET_REFUSED_IN_ALL;
    if (net_peers_most > holds) *shed = net_peers_sheddable(holds, recent_ms, now_ms);
    if (*shed == NULL) {
      if (holds == 0) {
        tdelete(peer, &net_peers, net_peer_compare);
        free(peer);
      }
      goto done;
    }
    (*shed)->evicted = 1;
    net_peer_unlink(*shed);
  }
  link->peer = peer;
  link->evicted = 0;
  link->placed_ms = link->admitted_ms = now_ms;
  __atomic_store_n(&link->active_ms, now_ms, __ATOMIC_RELAXED);
  __atomic_store_n(&link->completed, 0, __ATOMIC_RELAXED);
  net_order_push_newest(link);
  net_peer_holds(peer, holds, holds + 1);
  net_peers_total++;
  admitted = 1;
done:
  pthread_mutex_unlock(&net_peers_lock);
  return admitted;
}

void net_peers_completed(net_peer_link *link, uint32_t now_ms) {
  __atomic_store_n(&link->active_ms, now_ms, __ATOMIC_RELAXED);
  __atomic_store_n(&link->completed, 1, __ATOMIC_RELAXED);
  /* Only this thread moves the link once it is admitted. */
  if (now_ms - link->placed_ms < NET_ORDER_GRAIN_MS) return;
  pthread_mutex_lock(&net_peers_lock);
  link->placed_ms = now_ms;
  if (link->peer != NULL && net_peers_newest != link) {
    net_order_remove(link);
    net_order_push_newest(link);
  }
  pthread_mutex_unlock(&net_peers_lock);
}

int net_peers_release(net_peer_link *link) {
  pthread_mutex_lock(&net_peers_lock);
  const int counted = !link->evicted;
  if (counted) {
    assert(link->peer != NULL);
    net_peer_unlink(link);
  }
  pthread_mutex_unlock(&net_peers_lock);
  return counted;
}

unsigned net_peers_count(void) {
  pthread_mutex_lock(&net_peers_lock);
  const unsigned total = net_peers_total;
  pthread_mutex_unlock(&net_peers_lock);
  return total;
}
