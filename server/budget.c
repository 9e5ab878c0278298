/* The pixel budget's bucket. */
#include "budget.h"

#include <time.h>

/* Bucket clock units in a nanosecond. */
#define NET_BUDGET_UNITS_PER_NS 256u

/* Turns a rate into clock units: 1000000 pixels a second cost 256000 units each, with a burst of
   100000 pixels and a resume mark of 50000. Below 10 a second the burst rounds down to 0 and is
   raised to 1, as a bucket that holds nothing would never let a pixel through. */
net_budget_rate net_budget_rate_of(uint32_t pixels_per_second) {
  net_budget_rate rate = {pixels_per_second, 0, 0, 0, 0};
  if (pixels_per_second == 0) return rate;
  rate.cost = UINT64_C(1000000000) * NET_BUDGET_UNITS_PER_NS / pixels_per_second;
  const uint64_t burst = (uint64_t)pixels_per_second * NET_BUDGET_BURST_MS / 1000;
  rate.burst = burst > 0 ? (size_t)burst : 1;
  rate.resume = rate.burst / NET_BUDGET_RESUME_SHARE > 0 ? rate.burst / NET_BUDGET_RESUME_SHARE : 1;
  rate.burst_span = rate.burst * rate.cost;
  return rate;
}

net_budget_time net_budget_now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return ((uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec) * NET_BUDGET_UNITS_PER_NS;
}

/* An empty moment 2^62 units back is still positive as a signed difference and far beyond a burst;
   net_budget_take cuts it down to one. */
void net_budget_fill(net_budget *budget, net_budget_time now) {
  __atomic_store_n(&budget->empty_at, now - (UINT64_C(1) << 62), __ATOMIC_RELAXED);
}

/* The empty moment of a bucket emptied at `empty_at`, as it is at `now`: no
 * earlier than a whole burst ago, since it holds no more than the burst. */
static net_budget_time net_budget_capped(net_budget_time empty_at, const net_budget_rate *rate,
                                         net_budget_time now) {
  const int64_t held = (int64_t)(now - empty_at);
  return held > (int64_t)rate->burst_span ? now - rate->burst_span : empty_at;
}

size_t net_budget_take(net_budget *budget, const net_budget_rate *rate, size_t want,
                       net_budget_time now) {
  /* On failure the exchange below reloads empty_at, so each round works out the amount afresh from
     what another thread stored. */
  net_budget_time empty_at = __atomic_load_n(&budget->empty_at, __ATOMIC_RELAXED);
  for (;;) {
    const net_budget_time from = net_budget_capped(empty_at, rate, now);
    const int64_t held = (int64_t)(now - from);
    /* Signed, so an empty moment later than `now` also counts as empty. */
    if (held < (int64_t)rate->cost) return 0;
    const uint64_t holds = (uint64_t)held / rate->cost;
    const size_t taken = holds < want ? (size_t)holds : want;
    /* Moves the empty moment by whole pixels only. With a cost of 256000 and 1000000 units held, 3
       pixels are taken and 232000 units stay for the next call. */
    if (__atomic_compare_exchange_n(&budget->empty_at, &empty_at, from + taken * rate->cost, 1,
                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      return taken;
    }
  }
}

void net_budget_give_back(net_budget *budget, const net_budget_rate *rate, size_t unused) {
  /* May leave more than a burst in the bucket; the cap in net_budget_take trims it. */
  if (unused > 0) __atomic_fetch_sub(&budget->empty_at, unused * rate->cost, __ATOMIC_RELAXED);
}

uint32_t net_budget_wait_ms(const net_budget *budget, const net_budget_rate *rate,
                            net_budget_time now) {
  const net_budget_time ready =
      __atomic_load_n(&budget->empty_at, __ATOMIC_RELAXED) + rate->resume * rate->cost;
  const int64_t wait = (int64_t)(ready - now);
  if (wait <= 0) return 0;
  const uint64_t per_ms = UINT64_C(1000000) * NET_BUDGET_UNITS_PER_NS;
  /* Rounds up so that a timer does not fire early: 300000000 units, a little over 1 ms, give 2. */
  return (uint32_t)(((uint64_t)wait + per_ms - 1) / per_ms);
}
