/* A pixel budget: a token bucket, one per player, shared by all of that
 * player's connections on every loop's thread through atomics alone.
 *
 * Kept as the moment at which the bucket is empty (a virtual clock): at `now`
 * it holds (now - empty_at) / cost pixels, at most the burst, so that
 * refilling by the time elapsed, taking and giving back are each one atomic
 * step on one word, and nothing is lost to rounding between reads. Times are
 * a wrapping count of 1/256 ns (net_budget_now), compared by subtraction.
 */
#ifndef PXWALL_BUDGET_H
#define PXWALL_BUDGET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Most pixels a second a budget may give (--pixels-per-second), so that a
 * pixel's cost in 1/256 ns stays exact to 0.4 %. */
#define NET_BUDGET_MOST 1000000000
/* A player out of budget may draw at once this long's worth of its budget
 * (the burst): a tenth of a second. */
#define NET_BUDGET_BURST_MS 100
/* A connection held for its budget is read again once its player's bucket
 * holds this share of the burst (1/NET_BUDGET_RESUME_SHARE): held again and
 * again, it draws in pieces of half the burst, and a timer late by less than
 * half of NET_BUDGET_BURST_MS loses the player nothing. */
#define NET_BUDGET_RESUME_SHARE 2

/* The bucket clock: a wrapping count of 1/256 ns of a monotonic clock. */
typedef uint64_t net_budget_time;

/* What every player's bucket gives; made once (net_budget_rate_of). */
typedef struct net_budget_rate {
  uint32_t pixels_per_second; /* 0: no budget; nothing else is set then. */
  uint64_t cost;              /* Of one pixel, in 1/256 ns. */
  uint64_t burst_span;        /* burst * cost. */
  size_t burst;               /* Most pixels at once; at least 1. */
  size_t resume;              /* Pixels a held connection waits for; at least 1. */
} net_budget_rate;

/* One player's bucket: when it is empty; atomic access. All zero is a bucket
 * that is full at any time after its clock's start. */
typedef struct net_budget {
  net_budget_time empty_at;
} net_budget;

/* The rate of `pixels_per_second` (0 to NET_BUDGET_MOST; 0 for none). */
net_budget_rate net_budget_rate_of(uint32_t pixels_per_second);

/* The bucket clock now. */
net_budget_time net_budget_now(void);

/* Makes `budget` full at `now`. */
void net_budget_fill(net_budget *budget, net_budget_time now);

/* Takes up to `want` pixels from `budget` at `now`, as many as it holds;
 * returns how many it took (0 when empty). Any thread. */
size_t net_budget_take(net_budget *budget, const net_budget_rate *rate, size_t want,
                       net_budget_time now);

/* Gives back `unused` pixels of those taken. Any thread. */
void net_budget_give_back(net_budget *budget, const net_budget_rate *rate, size_t unused);

/* How long from `now` until `budget` holds rate->resume pixels, in
 * milliseconds rounded up (0: it does already). */
uint32_t net_budget_wait_ms(const net_budget *budget, const net_budget_rate *rate,
                            net_budget_time now);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_BUDGET_H */
