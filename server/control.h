/* The operator's channel (--control PATH), which players cannot reach: a
 * Unix stream socket of mode 0600, owned by the user pxwall serves as, that
 * takes connections of that user and of root alone (their credentials are
 * checked as each connects, besides the file's mode). pxwall-ctl speaks it.
 *
 * A client sends commands, one a line ("ban 10.0.0.5 30"): a name and
 * arguments between blanks. Every line gets one answer: one line, or a
 * block of lines that ends with its last. The last line of an answer is
 * "OK", begins with "OK " or begins with "ERROR: ", and no line before it
 * in the answer does; "help" lists the commands. A connection may send any
 * number of commands; one sending a line longer than CONTROL_LINE_MAX is
 * answered and closed.
 *
 * The commands are one table in control.c, each entry a name, its
 * arguments, a line of help and the function that answers it.
 *
 * Runs on the event loop it is given (the keeper's, keeper.h), one command
 * at a time.
 */
#ifndef PXWALL_CONTROL_H
#define PXWALL_CONTROL_H

#include <event2/event.h>

#include "net.h"

#ifdef __cplusplus
extern "C" {
#endif

struct state_file;
struct timelapse;
struct overlay;

/* Longest command line, the line feed not counted. */
#define CONTROL_LINE_MAX 1023
/* Control connections served at once; another is answered
 * "ERROR: Too many control connections" and closed. */
#define CONTROL_CONNECTIONS 8
/* A control connection that sends nothing for this long is closed. */
#define CONTROL_IDLE_SECONDS 600
/* Most words of a command line, its name included. */
#define CONTROL_WORDS 8
/* Longest ban in minutes: a year. */
#define CONTROL_BAN_MINUTES_MAX 525600

/* What the commands act on and tell of. */
typedef struct control_context {
  net_listener *listener;
  struct state_file *state; /* Null without --state. */
  struct timelapse *lapse;  /* Null without --timelapse. */
  struct overlay *overlay;  /* Null without --overlay. */
} control_context;

typedef struct control control;

/* Listens on `path` with the event loop `base`, acting on `context`
 * (borrowed, and read as each command comes, so that its listener may be
 * filled in after this). A socket left at `path` by a pxwall that ended without
 * removing it is replaced; anything else there (another file, a socket a
 * process answers on) ends the process with status 1 and a message saying
 * what to do, as does a socket that cannot be made there.
 * REQUIRES: the loop of `base` is not running yet. */
control *control_listen(const char *path, struct event_base *base, const control_context *context);

/* Closes the channel and its connections, and removes its socket.
 * REQUIRES: the loop of its base has stopped. */
void control_free(control *channel);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_CONTROL_H */
