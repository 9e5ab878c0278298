/* The players: a tree of their records by address, a count of the players
 * holding each number of connections, one list of every connection counted,
 * in the order they last completed a line, and one of the players without
 * connections, in the order their last one closed. */
#define _GNU_SOURCE /* twalk_r */
#include "peers.h"

#include <arpa/inet.h>
#include <assert.h>
#include <pthread.h>
#include <search.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "net.h"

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
/* Players known, and those without connections: the one whose last closed
 * first at net_idle_oldest. */
static unsigned net_peers_records, net_idle_count;
static net_peer *net_idle_oldest, *net_idle_newest;
/* Indexes never given yet start at net_index_next; those given back wait in
 * net_index_free; those of forgotten players in net_index_forgotten until the
 * sweep has them cleared from the map of owners (net_index_clearing). Room
 * for every index in each, made at the first admission. */
static unsigned net_index_next = 1;
static uint16_t *net_index_free, *net_index_forgotten, *net_index_clearing;
static size_t net_index_free_count, net_index_forgotten_count, net_index_clearing_count;
/* Players throttled now, and how long all were until their last holds
 * ended; atomic access. */
static unsigned net_throttled_now;
static uint64_t net_throttled_total_ms;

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

/* The two lists of the table, of connections and of players without any,
 * each from its newest to its oldest through the members `newer` and
 * `older`: takes `node` out of the list, or puts it first. */
#define NET_LIST_REMOVE(node, newest, oldest) \
  do {                                        \
    if ((node)->newer != NULL) {              \
      (node)->newer->older = (node)->older;   \
    } else {                                  \
      (newest) = (node)->older;               \
    }                                         \
    if ((node)->older != NULL) {              \
      (node)->older->newer = (node)->newer;   \
    } else {                                  \
      (oldest) = (node)->newer;               \
    }                                         \
  } while (0)
#define NET_LIST_PUSH_NEWEST(node, newest, oldest) \
  do {                                             \
    (node)->newer = NULL;                          \
    (node)->older = (newest);                      \
    if ((newest) != NULL) {                        \
      (newest)->newer = (node);                    \
    } else {                                       \
      (oldest) = (node);                           \
    }                                              \
    (newest) = (node);                             \
  } while (0)

static void net_order_remove(net_peer_link *link) {
  NET_LIST_REMOVE(link, net_peers_newest, net_peers_oldest);
}

static void net_order_push_newest(net_peer_link *link) {
  NET_LIST_PUSH_NEWEST(link, net_peers_newest, net_peers_oldest);
}

static void net_peer_unlink(net_peer_link *link) {
  net_peer *peer = link->peer;
  net_order_remove(link);
  link->peer = NULL;
  net_peers_total--;
  net_peer_holds(peer, peer->connections, peer->connections - 1);
}

/* Takes `peer` out of the table; its index waits to be cleared from the map
 * of owners. */
static void net_peer_forget(net_peer *peer) {
  tdelete(peer, &net_peers, net_peer_compare);
  net_peers_records--;
  if (peer->index != 0) net_index_forgotten[net_index_forgotten_count++] = peer->index;
  free(peer);
}

static void net_idle_remove(net_peer *peer) {
  NET_LIST_REMOVE(peer, net_idle_newest, net_idle_oldest);
  net_idle_count--;
}

/* `peer` has lost its last link at `now`: it joins the players without
 * connections, and the oldest of them beyond their bound is forgotten. */
static void net_idle_push(net_peer *peer, uint32_t now) {
  peer->last_seen_ms = now;
  NET_LIST_PUSH_NEWEST(peer, net_idle_newest, net_idle_oldest);
  if (++net_idle_count > NET_PLAYERS_IDLE_MAX) {
    net_peer *oldest = net_idle_oldest;
    net_idle_remove(oldest);
    net_peer_forget(oldest);
  }
}

/* Room for every index in each list of them; 0 when no memory is left. */
static int net_index_lists(void) {
  if (net_index_free != NULL) return 1;
  const size_t size = sizeof(uint16_t) * NET_PLAYER_INDEXES;
  net_index_free = malloc(size);
  net_index_forgotten = malloc(size);
  net_index_clearing = malloc(size);
  if (net_index_free != NULL && net_index_forgotten != NULL && net_index_clearing != NULL) return 1;
  free(net_index_free);
  free(net_index_forgotten);
  free(net_index_clearing);
  net_index_free = net_index_forgotten = net_index_clearing = NULL;
  return 0;
}

/* An index for a new player; 0 when all are taken. */
static uint16_t net_index_take(void) {
  if (net_index_free_count > 0) return net_index_free[--net_index_free_count];
  return net_index_next <= NET_PLAYER_INDEXES ? (uint16_t)net_index_next++ : 0;
}

/* A record for the player `address` first seen at `now`; null when no
 * memory is left. */
static net_peer *net_peer_new(const net_address *address, uint32_t now) {
  net_peer *peer = calloc(1, sizeof(*peer));
  if (peer == NULL) return NULL;
  peer->address = *address;
  if (tsearch(peer, &net_peers, net_peer_compare) == NULL) {
    free(peer);
    return NULL;
  }
  peer->index = net_index_take();
  peer->first_seen_ms = peer->last_seen_ms = now;
  net_budget_fill(&peer->budget, net_budget_now());
  net_peers_records++;
  return peer;
}

/* Takes a record that never held a connection out of the table again. */
static void net_peer_unmake(net_peer *peer) {
  tdelete(peer, &net_peers, net_peer_compare);
  net_peers_records--;
  if (peer->index != 0) net_index_free[net_index_free_count++] = peer->index;
  free(peer);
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
  if (!net_peers_make_room(holds + 1) || !net_index_lists()) {
    perror("client malloc failed");
    goto done;
  }
  const int fresh = peer == NULL;
  if (fresh && (peer = net_peer_new(address, now_ms)) == NULL) {
    perror("client malloc failed");
    goto done;
  }
  if (net_peers_total >= in_all) {
    *why = NET_REFUSED_IN_ALL;
    if (net_peers_most > holds) *shed = net_peers_sheddable(holds, recent_ms, now_ms);
    if (*shed == NULL) {
      if (fresh) net_peer_unmake(peer);
      goto done;
    }
    (*shed)->evicted = 1;
    net_peer_unlink(*shed);
  }
  if (peer->links++ == 0 && !fresh) net_idle_remove(peer);
  link->peer = link->player = peer;
  link->owner = peer->index;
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

int net_peers_release(net_peer_link *link, uint32_t now_ms) {
  pthread_mutex_lock(&net_peers_lock);
  const int counted = !link->evicted;
  if (counted) {
    assert(link->peer != NULL);
    net_peer_unlink(link);
  }
  net_peer *player = link->player;
  link->player = NULL;
  if (player != NULL && --player->links == 0) net_idle_push(player, now_ms);
  pthread_mutex_unlock(&net_peers_lock);
  return counted;
}

unsigned net_peers_count(void) {
  pthread_mutex_lock(&net_peers_lock);
  const unsigned total = net_peers_total;
  pthread_mutex_unlock(&net_peers_lock);
  return total;
}

unsigned net_peers_known(unsigned *connected) {
  pthread_mutex_lock(&net_peers_lock);
  const unsigned known = net_peers_records;
  *connected = net_peers_records - net_idle_count;
  pthread_mutex_unlock(&net_peers_lock);
  return known;
}

void net_peers_add_pixels(net_peer_link *link, uint64_t pixels) {
  if (link->player != NULL) __atomic_fetch_add(&link->player->pixels, pixels, __ATOMIC_RELAXED);
}

void net_peers_throttle(net_peer_link *link, int held, uint32_t now_ms) {
  net_peer *player = link->player;
  if (player == NULL) return;
  uint64_t was = __atomic_load_n(&player->held, __ATOMIC_RELAXED), now;
  do {
    const uint32_t holding = (uint32_t)was;
    if (held) {
      now = holding == 0 ? (uint64_t)now_ms << 32 | 1 : was + 1;
    } else {
      now = holding == 1 ? 0 : was - 1;
    }
  } while (!__atomic_compare_exchange_n(&player->held, &was, now, 1, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED));
  if (held && (uint32_t)was == 0) __atomic_fetch_add(&net_throttled_now, 1, __ATOMIC_RELAXED);
  if (!held && (uint32_t)was == 1) {
    const uint32_t lasted = now_ms - (uint32_t)(was >> 32);
    __atomic_fetch_add(&player->throttled_ms, lasted, __ATOMIC_RELAXED);
    __atomic_fetch_add(&net_throttled_total_ms, lasted, __ATOMIC_RELAXED);
    __atomic_fetch_sub(&net_throttled_now, 1, __ATOMIC_RELAXED);
  }
}

unsigned net_peers_throttled(uint64_t *throttled_ms) {
  *throttled_ms = __atomic_load_n(&net_throttled_total_ms, __ATOMIC_RELAXED);
  return __atomic_load_n(&net_throttled_now, __ATOMIC_RELAXED);
}

const uint16_t *net_peers_sweep(uint32_t now_ms, size_t *count) {
  pthread_mutex_lock(&net_peers_lock);
  while (net_idle_oldest != NULL && now_ms - net_idle_oldest->last_seen_ms >= NET_PLAYER_KEEP_MS) {
    net_peer *oldest = net_idle_oldest;
    net_idle_remove(oldest);
    net_peer_forget(oldest);
  }
  uint16_t *forgotten = net_index_forgotten;
  net_index_forgotten = net_index_clearing;
  net_index_clearing = forgotten;
  net_index_clearing_count = net_index_forgotten_count;
  net_index_forgotten_count = 0;
  pthread_mutex_unlock(&net_peers_lock);
  *count = net_index_clearing_count;
  return net_index_clearing;
}

void net_peers_reuse(void) {
  pthread_mutex_lock(&net_peers_lock);
  for (size_t i = 0; i < net_index_clearing_count; i++) {
    net_index_free[net_index_free_count++] = net_index_clearing[i];
  }
  net_index_clearing_count = 0;
  pthread_mutex_unlock(&net_peers_lock);
}

/* What net_peers_top gathers as it walks the tree (twalk_r). */
typedef struct net_top {
  const uint32_t *owned;
  net_player_info *top; /* A heap, the least of them first, until sorted. */
  size_t room, count, players;
  uint32_t now;
} net_top;

/* Whether player `a` ranks below `b`: owning fewer pixels, or as many and
 * having set fewer, or as many of both and sorting after it. */
static int net_ranks_below(const net_player_info *a, const net_player_info *b) {
  if (a->owned != b->owned) return a->owned < b->owned;
  if (a->pixels != b->pixels) return a->pixels < b->pixels;
  return memcmp(&a->address, &b->address, sizeof(a->address)) > 0;
}

/* Moves the entry at `at` of the heap `top` of `count` down to its place. */
static void net_top_sift(net_player_info *top, size_t count, size_t at) {
  for (;;) {
    size_t least = at;
    for (size_t child = 2 * at + 1; child <= 2 * at + 2 && child < count; child++) {
      if (net_ranks_below(&top[child], &top[least])) least = child;
    }
    if (least == at) return;
    const net_player_info swap = top[at];
    top[at] = top[least];
    top[least] = swap;
    at = least;
  }
}

static void net_top_visit(const void *node, VISIT which, void *arg) {
  if (which != postorder && which != leaf) return;
  const net_peer *peer = *(net_peer *const *)node;
  net_top *top = arg;
  net_player_info info;
  memset(&info, 0, sizeof(info));
  info.owned = peer->index != 0 ? top->owned[peer->index] : 0;
  if (peer->connections == 0 && info.owned == 0) return;
  top->players++;
  info.address = peer->address;
  info.index = peer->index;
  info.connections = peer->connections;
  info.pixels = __atomic_load_n(&peer->pixels, __ATOMIC_RELAXED);
  info.throttled_ms = __atomic_load_n(&peer->throttled_ms, __ATOMIC_RELAXED);
  const uint64_t held = __atomic_load_n(&peer->held, __ATOMIC_RELAXED);
  if ((uint32_t)held != 0) info.throttled_ms += top->now - (uint32_t)(held >> 32);
  info.first_seen_ms = peer->first_seen_ms;
  info.idle_ms = peer->links == 0 ? top->now - peer->last_seen_ms : 0;
  if (top->count < top->room) {
    top->top[top->count++] = info;
    for (size_t at = top->count - 1;
         at > 0 && net_ranks_below(&top->top[at], &top->top[(at - 1) / 2]); at = (at - 1) / 2) {
      const net_player_info swap = top->top[at];
      top->top[at] = top->top[(at - 1) / 2];
      top->top[(at - 1) / 2] = swap;
    }
  } else if (top->room > 0 && net_ranks_below(&top->top[0], &info)) {
    top->top[0] = info;
    net_top_sift(top->top, top->count, 0);
  }
}

size_t net_peers_top(const uint32_t *owned, net_player_info *top, size_t room, uint32_t now_ms,
                     size_t *players) {
  net_top walk = {owned, top, room, 0, 0, now_ms};
  pthread_mutex_lock(&net_peers_lock);
  twalk_r(net_peers, net_top_visit, &walk);
  pthread_mutex_unlock(&net_peers_lock);
  /* The heap's least to its end, one by one: most first. */
  for (size_t n = walk.count; n > 1; n--) {
    const net_player_info swap = top[0];
    top[0] = top[n - 1];
    top[n - 1] = swap;
    net_top_sift(top, n - 1, 0);
  }
  *players = walk.players;
  return walk.count;
}

/* What net_peers_indexes gathers as it walks the tree (twalk_r). */
typedef struct net_chosen {
  int (*chosen)(const net_address *address, const void *arg);
  const void *arg;
  uint16_t *indexes;
  size_t count;
} net_chosen;

static void net_chosen_visit(const void *node, VISIT which, void *arg) {
  if (which != postorder && which != leaf) return;
  const net_peer *peer = *(net_peer *const *)node;
  net_chosen *walk = arg;
  if (peer->index != 0 && walk->chosen(&peer->address, walk->arg)) {
    walk->indexes[walk->count++] = peer->index;
  }
}

size_t net_peers_indexes(int (*chosen)(const net_address *address, const void *arg),
                         const void *arg, uint16_t *indexes) {
  net_chosen walk = {chosen, arg, indexes, 0};
  pthread_mutex_lock(&net_peers_lock);
  twalk_r(net_peers, net_chosen_visit, &walk);
  pthread_mutex_unlock(&net_peers_lock);
  return walk.count;
}

uint16_t net_peers_index_of(const net_address *address) {
  net_peer key;
  key.address = *address;
  pthread_mutex_lock(&net_peers_lock);
  net_peer *const *found = tfind(&key, &net_peers, net_peer_compare);
  const uint16_t index = found != NULL ? (*found)->index : 0;
  pthread_mutex_unlock(&net_peers_lock);
  return index;
}

void net_address_text(const net_address *address, char text[NET_ADDRESS_TEXT_MAX]) {
  if (IN6_IS_ADDR_V4MAPPED((const struct in6_addr *)(const void *)address->bytes)) {
    inet_ntop(AF_INET, &address->bytes[12], text, NET_ADDRESS_TEXT_MAX);
    return;
  }
  inet_ntop(AF_INET6, address->bytes, text, NET_ADDRESS_TEXT_MAX);
  snprintf(text + strlen(text), NET_ADDRESS_TEXT_MAX - strlen(text), "/%d", NET_IPV6_PREFIX_BITS);
}
