/* What a listening socket does when accepting fails for want of descriptors
 * or memory, for every server in the programs (pxwall's pixel port and HTTP
 * endpoint, the emulated wall's live view): the pending connection stays in
 * the listen queue and the socket stays readable, so accepting again at once
 * would only spin. The listener rests ACCEPT_REST_MS instead, and says so
 * once, until accepting works again. */
#ifndef PXWALL_COMMON_ACCEPT_REST_H
#define PXWALL_COMMON_ACCEPT_REST_H

#include <errno.h>
#include <stdio.h>
#include <string.h>

/* How long a listener rests before it tries again. */
#define ACCEPT_REST_MS 100

/* Whether accept's `error` is one to rest after. */
static inline int accept_must_rest(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

/* Whether the listener said it rests since it last accepted. */
typedef struct accept_rest {
  int said;
} accept_rest;

/* Says on stderr, unless said since accepting last worked (accept_worked),
 * that the listener `who` rests after `error`. */
static inline void accept_say_resting(accept_rest *rest, const char *who, int error) {
  if (rest->said) return;
  rest->said = 1;
  fprintf(stderr, "%saccept failed: %s; trying again every %d ms until it works\n", who,
          strerror(error), ACCEPT_REST_MS);
}

/* Accepting worked again: it took every connection pending, and found the
 * queue empty (EAGAIN), not the process out of descriptors. The next rest is
 * said again. A connection accepted is not enough: at the limit, the accept
 * after it fails again. */
static inline void accept_worked(accept_rest *rest) {
  rest->said = 0;
}

#endif /* PXWALL_COMMON_ACCEPT_REST_H */
