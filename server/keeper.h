/* The keeper: a thread with an event loop of its own for the operator's
 * side of pxwall, the control channel (control.h) and the jobs done every so
 * many seconds (the saves of the state, the timelapse's frames), so that
 * none of them holds up a pixel loop, the display or the HTTP endpoint.
 */
#ifndef PXWALL_KEEPER_H
#define PXWALL_KEEPER_H

#include <event2/event.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct keeper keeper;

/* A keeper whose thread does not run yet; null with a message on stderr
 * when libevent cannot make its loop.
 * REQUIRES: evthread_use_pthreads() was called. */
keeper *keeper_new(void);

/* Its event loop, for the control channel to listen with. */
struct event_base *keeper_base(keeper *k);

/* Runs job(arg) on the keeper's thread every `seconds` from its start on;
 * 0 when libevent cannot. REQUIRES: the thread does not run yet. */
int keeper_every(keeper *k, unsigned seconds, void (*job)(void *arg), void *arg);

/* Starts the thread ("pxwall-keeper"); 0 when it cannot start. */
int keeper_start(keeper *k);

/* Ends the thread after the job or command under way. */
void keeper_stop(keeper *k);

/* Frees the keeper, its jobs and its event loop; the jobs' arguments stay
 * the caller's. REQUIRES: its thread has stopped or never started, and
 * nothing else has events on its loop. */
void keeper_free(keeper *k);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_KEEPER_H */
