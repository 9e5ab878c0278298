/* The keeper's thread and its jobs. */
#define _GNU_SOURCE /* pthread_setname_np */
#include "keeper.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

/* Jobs one keeper runs at most: the state's saves and the timelapse. */
#define KEEPER_JOBS 4

typedef struct keeper_job {
  void (*run)(void *arg);
  void *arg;
  struct event *timer;
} keeper_job;

struct keeper {
  struct event_base *base;
  pthread_t thread;
  int running;
  keeper_job jobs[KEEPER_JOBS];
  int job_count;
};

keeper *keeper_new(void) {
  keeper *k = calloc(1, sizeof(*k));
  if (k != NULL) k->base = event_base_new();
  if (k == NULL || k->base == NULL) {
    fprintf(stderr, "pxwall: libevent cannot make the keeper's event loop\n");
    free(k);
    return NULL;
  }
  return k;
}

struct event_base *keeper_base(keeper *k) {
  return k->base;
}

static void keeper_run_job(evutil_socket_t fd, short events, void *arg) {
  (void)fd;
  (void)events;
  keeper_job *job = arg;
  job->run(job->arg);
}

int keeper_every(keeper *k, unsigned seconds, void (*run)(void *arg), void *arg) {
  if (k->job_count == KEEPER_JOBS) return 0;
  keeper_job *job = &k->jobs[k->job_count];
  job->run = run;
  job->arg = arg;
  job->timer = event_new(k->base, -1, EV_PERSIST, keeper_run_job, job);
  const struct timeval period = {(time_t)seconds, 0};
  if (job->timer == NULL || event_add(job->timer, &period) != 0) {
    if (job->timer != NULL) event_free(job->timer);
    return 0;
  }
  k->job_count++;
  return 1;
}

static void *keeper_thread(void *k) {
  event_base_loop(((keeper *)k)->base, EVLOOP_NO_EXIT_ON_EMPTY);
  return NULL;
}

int keeper_start(keeper *k) {
  if (pthread_create(&k->thread, NULL, keeper_thread, k) != 0) return 0;
  pthread_setname_np(k->thread, "pxwall-keeper");
  k->running = 1;
  return 1;
}

void keeper_stop(keeper *k) {
  if (!k->running) return;
  /* An exit event, not a break: a break before the thread's loop begins is
   * forgotten as it begins, and the loop would wait for ever. */
  event_base_loopexit(k->base, NULL);
  pthread_join(k->thread, NULL);
  k->running = 0;
}

void keeper_free(keeper *k) {
  for (int i = 0; i < k->job_count; i++) event_free(k->jobs[i].timer);
  event_base_free(k->base);
  free(k);
}
