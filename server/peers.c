/* Connections per peer address: a tree of the addresses that hold any, each
 * with a list of its connections. */
#define _GNU_SOURCE /* twalk_r */
#include "peers.h"

#include <assert.h>
#include <pthread.h>
#include <search.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct net_peer {
  net_address address;
  unsigned connections;
  net_peer_link *first;
} net_peer;

static pthread_mutex_t net_peers_lock = PTHREAD_MUTEX_INITIALIZER;
/* The net_peer records of the addresses with connections open (tsearch). */
static void *net_peers;
/* Connections counted, over every address; under the lock, read by any. */
static unsigned net_peers_total;

net_address net_address_of(const struct sockaddr *peer) {
  net_address address;
  memset(&address, 0, sizeof(address));
  if (peer->sa_family == AF_INET) {
    address.bytes[10] = address.bytes[11] = 0xff;
    memcpy(&address.bytes[12], &((const struct sockaddr_in *)peer)->sin_addr, 4);
  } else if (peer->sa_family == AF_INET6) {
    const struct in6_addr *in6 = &((const struct sockaddr_in6 *)peer)->sin6_addr;
    memcpy(address.bytes, in6, sizeof(address.bytes));
    /* Mapped addresses must skip the cut: their IPv4 part lies in the last four bytes, and
       clearing these would count every IPv4 peer of a dual-stack socket as one address. */
    if (!IN6_IS_ADDR_V4MAPPED(in6)) {
      memset(&address.bytes[NET_IPV6_PREFIX_BITS / 8], 0, 16 - NET_IPV6_PREFIX_BITS / 8);
    }
  }
  return address;
}

uint32_t net_peers_now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  /* The multiplication wraps modulo 2^32, so the count starts again from 0 after about 49.7 days. */
  return (uint32_t)now.tv_sec * 1000u + (uint32_t)(now.tv_nsec / 1000000);
}

static int net_peer_compare(const void *a, const void *b) {
  return memcmp(&((const net_peer *)a)->address, &((const net_peer *)b)->address,
                sizeof(net_address));
}

/* The caller holds net_peers_lock. The address's record is freed with its last connection, so the
   caller must not use that record afterwards. */
static void net_peer_unlink(net_peer_link *link) {
  net_peer *peer = link->peer;
  if (link->prev != NULL) {
    link->prev->next = link->next;
  } else {
    peer->first = link->next;
  }
  if (link->next != NULL) link->next->prev = link->prev;
  link->peer = NULL;
  net_peers_total--;
  if (--peer->connections == 0) {
    /* Removal comes before the free, since tdelete compares addresses through the record. */
    tdelete(peer, &net_peers, net_peer_compare);
    free(peer);
  }
}

static void net_peer_busier(const void *node, VISIT which, void *busiest) {
  /* The walk visits an inner node three times and a leaf once; taking just these two visits looks
     at each record once. */
  if (which != postorder && which != leaf) return;
  net_peer *peer = *(net_peer *const *)node;
  net_peer **most = busiest;
  if (*most == NULL || peer->connections > (*most)->connections) *most = peer;
}

/* The connection of `peer` that completed no line for the longest. */
static net_peer_link *net_peer_idlest(const net_peer *peer) {
  const uint32_t now = net_peers_now_ms();
  /* Starting from the first link gives a result even where every idle time is 0. */
  net_peer_link *idlest = peer->first;
  uint32_t longest = 0;
  for (net_peer_link *link = peer->first; link != NULL; link = link->next) {
    const uint32_t idle = now - __atomic_load_n(&link->active_ms, __ATOMIC_RELAXED);
    if (idle > longest) {
      longest = idle;
      idlest = link;
    }
  }
  return idlest;
}

int net_peers_admit(net_peer_link *link, const net_address *address, unsigned per_address,
                    unsigned in_all, net_peer_link **shed, net_refusal_reason *why) {
  net_peer key;
  key.address = *address;
  *shed = NULL;
  int admitted = 0;
  pthread_mutex_lock(&net_peers_lock);
  /* Only the key's address is set, as the comparison reads nothing else. tfind returns a pointer
     to the node, whose first field is the record's pointer. */
  net_peer *const *found = tfind(&key, &net_peers, net_peer_compare);
  net_peer *peer = found != NULL ? *found : NULL;
  const unsigned holds = peer != NULL ? peer->connections : 0;
  *why = NET_REFUSED_PER_ADDRESS;
  if (holds >= per_address) goto done;
  if (net_peers_total >= in_all) {
    net_peer *busiest = NULL;
    twalk_r(net_peers, net_peer_busier, &busiest);
    *why = NET_REFUSED_IN_ALL;
    /* With 2 held by the newcomer's address, a busiest of 3 gives one up, but a busiest of 2 does
       not. Being strictly busier, it is never the newcomer's own address, so `peer` outlives the
       unlinking below. */
    if (busiest == NULL || busiest->connections <= holds) goto done;
    *shed = net_peer_idlest(busiest);
    (*shed)->evicted = 1;
    net_peer_unlink(*shed);
  }
  if (peer == NULL) {
    peer = calloc(1, sizeof(*peer));
    if (peer != NULL) peer->address = *address;
    /* The tree keeps the pointer itself, so the record has to stay allocated until tdelete. */
    if (peer == NULL || tsearch(peer, &net_peers, net_peer_compare) == NULL) {
      perror("client malloc failed");
      free(peer);
      *why = NET_REFUSED_NO_MEMORY;
      goto done;
    }
  }
  link->peer = peer;
  link->prev = NULL;
  link->next = peer->first;
  if (peer->first != NULL) peer->first->prev = link;
  peer->first = link;
  link->evicted = 0;
  __atomic_store_n(&link->active_ms, net_peers_now_ms(), __ATOMIC_RELAXED);
  peer->connections++;
  net_peers_total++;
  admitted = 1;
done:
  pthread_mutex_unlock(&net_peers_lock);
  return admitted;
}

int net_peers_release(net_peer_link *link) {
  pthread_mutex_lock(&net_peers_lock);
  /* A shed link was unlinked already and its record may be freed; the flag, read under the lock,
     keeps it from being uncounted twice. */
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
