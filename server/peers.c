/* Connections per peer address: a tree of the addresses that hold any. */
#include "peers.h"

#include <assert.h>
#include <pthread.h>
#include <search.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct net_peer {
  uint32_t address;
  unsigned connections;
} net_peer;

static pthread_mutex_t net_peers_lock = PTHREAD_MUTEX_INITIALIZER;
/* The net_peer records of the addresses with connections open (tsearch). */
static void *net_peers;

static int net_peer_compare(const void *a, const void *b) {
  const uint32_t x = ((const net_peer *)a)->address, y = ((const net_peer *)b)->address;
  return (x > y) - (x < y);
}

int net_peers_admit(uint32_t address, unsigned most) {
  const net_peer key = {address, 0};
  int admitted = 0;
  pthread_mutex_lock(&net_peers_lock);
  net_peer *const *found = tfind(&key, &net_peers, net_peer_compare);
  if (found != NULL) {
    admitted = (*found)->connections < most;
    (*found)->connections += (unsigned)admitted;
  } else if (most > 0) {
    net_peer *peer = malloc(sizeof(*peer));
    if (peer != NULL) *peer = (net_peer){address, 1};
    admitted = peer != NULL && tsearch(peer, &net_peers, net_peer_compare) != NULL;
    if (!admitted) {
      perror("client malloc failed");
      free(peer);
    }
  }
  pthread_mutex_unlock(&net_peers_lock);
  return admitted;
}

void net_peers_release(uint32_t address) {
  const net_peer key = {address, 0};
  pthread_mutex_lock(&net_peers_lock);
  net_peer *const *found = tfind(&key, &net_peers, net_peer_compare);
  assert(found != NULL);
  net_peer *peer = *found;
  if (--peer->connections == 0) {
    tdelete(peer, &net_peers, net_peer_compare);
    free(peer);
  }
  pthread_mutex_unlock(&net_peers_lock);
}
