/* The monotonic clock in seconds, for the server's time bounds and
 * intervals, which a change of the wall clock must not stretch. */
#ifndef PXWALL_COMMON_MONOTONIC_H
#define PXWALL_COMMON_MONOTONIC_H

#include <time.h>

static inline double monotonic_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + now.tv_nsec / 1e9;
}

#endif /* PXWALL_COMMON_MONOTONIC_H */
