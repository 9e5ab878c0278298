/* pxwall's connection layer: TCP connections in, text lines out.
 *
 * Connections are spread over one or more event loops, each with an event
 * base of its own run by a thread of its own; the first loop also listens.
 * Each accepted connection gets a net_client record on one loop and stays
 * there: its input is read into the loop's buffer and complete lines (and
 * binary records) are handed to the protocol through the netcb_ callback
 * slots; replies go back
 * with net_send and net_err through the connection's buffered event. An
 * error reply closes the connection once everything queued before and with
 * it has been written.
 *
 * A connection's input may be held, for one reason or several (net_hold):
 * no more is read from its socket meanwhile (TCP holds the rest), and the
 * lines read already wait with it; once the last hold is released they are
 * handed over in order, and reading goes on. Replies waiting for the client
 * hold it (NET_HOLD_OUTPUT), and so does its player's pixel budget
 * (NET_HOLD_BUDGET, with --pixels-per-second): every line and record counts
 * as one pixel of it, a read takes as many as the budget allows, and a timer
 * resumes the connection once the budget has refilled enough. The operator's
 * pause holds every connection (NET_HOLD_PAUSE, net_pause).
 *
 * Threads: a connection and its callbacks belong to its loop's thread; the
 * loops share nothing but the listener's hand-over of new connections and
 * the table of players (peers.h), whose records hold the budgets, and the
 * list of bans (bans.h). The callback slots are set before the loops start.
 */
#ifndef PXWALL_NET_H
#define PXWALL_NET_H

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "accept-rest.h"
#include "peers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest line handed to the protocol, the line feed not counted. */
#define NET_LINE_MAX 1023
/* Where a line would start with the two bytes NET_RECORD_TAG, a binary
 * record of NET_RECORD_SIZE bytes stands instead, line feeds and all, when
 * netcb_on_records is set; a partial one waits for its rest like a partial
 * line. */
#define NET_RECORD_TAG "PB"
#define NET_RECORD_SIZE 10
/* Most input held for a connection before its lines are handed over, and so
 * the most taken from its socket at once: the size of its loop's input
 * buffer. Large, since every read costs a system call and a trip through the
 * kernel's socket code however little it brings; only a partial line (at
 * most NET_LINE_MAX bytes) or the lines behind a pause stay with the
 * connection, the rest of the buffer serves the loop's next connection. */
#define NET_INPUT_HIGH_WATER (128 * 1024)
/* Most input taken from one connection in one wake-up of its loop, in reads
 * of NET_INPUT_HIGH_WATER at most, so that a connection flooding its loop
 * cannot starve the others of that loop. */
#define NET_INPUT_PER_WAKE (256 * 1024)
/* Queued output above this pauses the client's input until it drains to half. */
#define NET_OUTPUT_LIMIT 65536
/* Default of the bound on connections in all (--max-connections). */
#define NET_MAX_CONNECTIONS 1024
/* Default of the bound on connections one player (an IPv4 address or an IPv6
 * /64) holds at once, over all loops (--connections-per-address); its next
 * one is refused. Half the bound in all. */
#define NET_MAX_PER_ADDRESS 512
/* Once the bound in all is reached, a newcomer takes the place of the
 * connection that completed no line for the longest among those of players
 * holding more connections than its own (peers.h), so that holding
 * connections locks nobody out; but a connection open for this long or more
 * that completed a line within this long is never shed for a newcomer, so
 * that a crowd holding many players' worth of connections cannot take a busy
 * client's place. Not before it has been open this long, or a crowd that
 * connects again as it is shed, a line as it comes, would keep every place
 * it holds. A newcomer finding only such connections is refused. The
 * default of net_bounds.recent_ms. */
#define NET_RECENT_MS 10000
/* A connection takes the front of the order of activity, as it completes a
 * line, at most this often: so that its loop takes the table's lock at most
 * once in this long for it, however fast it sends. Connections that
 * completed lines within this long of each other may be shed in either
 * order. */
#define NET_ORDER_GRAIN_MS 8
/* Most connections a newcomer at the bound in all looks at for one to take
 * the place of, from the one silent longest on: admission takes a time
 * bounded by this, however many connections and players there are. A
 * newcomer finding none among them is refused. */
#define NET_SHED_LOOKS 256
/* Default of how long a connection may go without completing a line or a
 * record before it gets "ERROR: Idle for too long" and closes; bytes that end
 * neither do not count. */
#define NET_IDLE_TIMEOUT_MS 60000
/* Most refused newcomers lingering at once (their refusal queued, their input
 * read away, NET_LINGER_MS at most); the others get the refusal and are
 * closed at once, so that refusals hold few descriptors. Fewer where the
 * descriptor limit leaves too few for one connection and these. */
#define NET_REFUSALS_LINGERING 16
/* Descriptors kept free of connections below the process's limit, beyond
 * those net_bounds.reserved_descriptors names and those open as it listens
 * (the emulated wall's view holds its viewers' from its start): for a file
 * or two opened later, and a newcomer's in the moment it is refused. */
#define NET_SPARE_DESCRIPTORS 8
/* Listening sockets at most: one per address family where the kernel serves
 * IPv4 peers on an IPv6 socket only apart. */
#define NET_LISTEN_SOCKETS 2
/* Pending connections the listening socket holds (the kernel may cap it). */
#define NET_LISTEN_BACKLOG 1024
/* Most connections taken in one wake-up of the listening socket, so that a
 * burst of newcomers cannot hold up the clients already connected. */
#define NET_ACCEPT_BATCH 64
/* A closing connection whose peer takes none of its output for this long is
 * released. */
#define NET_DRAIN_TIMEOUT_MS 5000
/* A closing connection whose output is written discards the peer's input
 * until its end of file, for at most this long and this many bytes. */
#define NET_LINGER_MS 5000
#define NET_LINGER_BYTES (1024 * 1024)
/* Longest net_pause waits for the loops to take a pause or a resume. */
#define NET_PAUSE_WAIT_MS 2000
/* Most event loops one listener spreads connections over. */
#define NET_MAX_LOOPS 64
/* Bytes a loop's input buffer holds beyond NET_INPUT_HIGH_WATER, so that line
 * ends may be looked for in blocks of this size, and lines read a machine
 * word or a vector (netcb_on_lines) at a time. */
#define NET_INPUT_SLACK 64
/* How often the players without connections are looked at for forgetting
 * (peers.h), and the map of owners cleared of those forgotten: at most this
 * often, and at most a twentieth of the time (the clearing takes as long as
 * the map is large). */
#define NET_SWEEP_MS 1000
#define NET_SWEEP_SHARE 20

/* One event loop serving connections. Its input buffer, of
 * NET_INPUT_HIGH_WATER + NET_INPUT_SLACK bytes, is where the input of its
 * connections is read and split, one connection at a time. */
typedef struct net_loop {
  struct event_base *base;
  struct net_listener *listener;
  unsigned index;       /* Its place among the listener's loops, 0 first. */
  unsigned connections; /* Connections it serves or is handed; __atomic access. */
  char *input;
  struct net_client *clients; /* The connections it serves; its thread only. */
  void *data;                 /* The protocol's own for this loop (netcb_on_loop). */
  /* Written by the loop's thread only, read by any; __atomic access. */
  uint64_t received_bytes; /* Input read from its connections. */
  uint64_t errors;         /* Error replies, refusals not counted. */
  uint64_t withheld;       /* Lines and records that waited for a budget. */
  /* The budget of every player; set before the loop serves. */
  net_budget_rate budget;
} net_loop;

/* Optional; called once for each loop by net_listen, before the loop serves
 * any connection, on net_listen's thread: where the protocol gives the loop
 * its data. */
extern void (*netcb_on_loop)(net_loop *loop);

/* Where a connection is in its life. Lines already read are handed to the
 * protocol until a hold stops them, closing or not; reading stops in every
 * state but NET_OPEN, and while the input is held (net_hold). The
 * transitions:
 *   NET_OPEN -> NET_CLOSING: an error reply is queued (net_err), or the peer
 *     has ended its sending side with replies still to go out to it;
 *   NET_CLOSING -> NET_LINGERING: all of its output is written, and no hold
 *     keeps lines of it back (net_linger);
 *   any -> NET_SHED: the listener closes it for a newcomer, at once;
 *   any -> freed: the peer ends or fails, a deadline passes, a lingering
 *     connection's input ends. */
typedef enum net_state {
  NET_OPEN,      /* Zero: as accepted. */
  NET_CLOSING,   /* Output draining (NET_DRAIN_TIMEOUT_MS), no more input read. */
  NET_LINGERING, /* Output written and shut down; the input is read away. */
  NET_SHED,      /* Being closed for a newcomer; its record is freed next. */
} net_state;

/* Why a newcomer is refused (net_client.refused), and the line it reads. */
enum {
  NET_TURNED_AWAY_CROWDED = 1, /* Over a bound: "ERROR: Too many connections". */
  NET_TURNED_AWAY_BANNED,      /* Its player is banned (bans.h): "ERROR: Banned". */
};

/* Why a connection's input is held, one bit each. */
typedef enum net_hold_reason {
  /* Its queued output exceeds NET_OUTPUT_LIMIT, until it drains to half. */
  NET_HOLD_OUTPUT = 1,
  /* Its player's budget is spent, until it has refilled (net_budget_rate's
   * resume). */
  NET_HOLD_BUDGET = 2,
  /* The operator paused the wall (net_pause), until it resumes it. */
  NET_HOLD_PAUSE = 4,
} net_hold_reason;

/* The protocol's OFFSET of a connection: added to the coordinates of its PX
 * and PB. The connection layer holds it for the protocol and only zeroes it. */
typedef struct px_offset {
  uint32_t x, y;
} px_offset;

/* One accepted connection; allocated zeroed on accept, freed on close. */
typedef struct net_client {
  int fd;                    /* The connected socket. */
  struct bufferevent *bufev; /* Its output; owns fd (close-on-free). */
  net_state state;
  unsigned holds; /* The reasons its input is held (net_hold_reason); 0: none. */
  /* 0, or for a newcomer that only gets a refusal, passing through the
   * states of any closing connection, why: NET_TURNED_AWAY_... */
  int refused;
  /* Whether its player has a budget, and the lines and records that lets it
   * hand over in the read under way (NET_UNITS_UNLIMITED without). */
  int budgeted;
  size_t units_left;
  struct event *resume; /* While held for its budget: when it is read again. */
  net_address address;  /* Its player (peers.h). */
  net_peer_link peer;   /* Its place in the counts per address. */
  net_loop *loop;       /* The loop serving it. */
  /* Its neighbours among the connections of its loop (net_loop.clients). */
  struct net_client *next, *previous;
  /* Where it was paused (NET_HOLD_PAUSE): how long it had been idle as the
   * pause began, and from its resume on, the time its idleness counts from,
   * that carried over; so that the pause is no idleness of the client's. */
  uint32_t paused_idle_ms, resumed_active_ms;
  int resumed;
  struct event *readable; /* The socket's read event. */
  struct event *idle;     /* While open: when it is to be looked at for idleness. */
  /* Input not handed over yet (a partial line, or the lines behind a pause):
   * kept_len bytes of the kept_size allocated. */
  char *kept;
  size_t kept_len, kept_size;
  struct event *linger_end; /* While lingering: the deadline. */
  size_t linger_left;       /* While lingering: input bytes still to discard. */
  px_offset offset;         /* The protocol's own, zero when accepted. */
} net_client;

/* What units_left holds in a read without a budget. */
#define NET_UNITS_UNLIMITED SIZE_MAX

/* Whether the connection's input is held, for any reason. */
static inline int net_is_held(const net_client *client) {
  return client->holds != 0;
}

/* Whether an error reply is queued or the peer has ended: no more input is
 * read, and the connection ends once its output is written. */
static inline int net_is_closing(const net_client *client) {
  return client->state == NET_CLOSING || client->state == NET_LINGERING;
}

/* Holds the connection's input for `reason`: nothing more is read from it,
 * and the lines read already wait, until net_release. On its loop's
 * thread. */
void net_hold(net_client *client, net_hold_reason reason);

/* Ends the hold of `reason`; once none is left, the lines held back are
 * handed over and reading goes on. On its loop's thread. */
void net_release(net_client *client, net_hold_reason reason);

/* The bounds a listener serves within; see their defaults above. */
typedef struct net_bounds {
  unsigned max_connections; /* In all, over every player. */
  unsigned per_address;     /* Of one player: an IPv4 address or IPv6 /64. */
  unsigned idle_timeout_ms;
  /* A connection open this long that completed a line within it is not shed. */
  unsigned recent_ms;
  /* Descriptors the process's other servers may open at once after
   * net_listen (the HTTP endpoint's), kept free of connections. */
  unsigned reserved_descriptors;
  /* Each player's pixel budget (budget.h): lines and records a second over
   * all its connections; 0 for none. */
  uint32_t pixels_per_second;
} net_bounds;

/* The bounds by default: NET_MAX_CONNECTIONS, NET_MAX_PER_ADDRESS,
 * NET_IDLE_TIMEOUT_MS, NET_RECENT_MS, no descriptors reserved, no budget. */
net_bounds net_default_bounds(void);

/* A name for each reason of a refusal (peers.h), as a metrics label:
 * "per_address", "max_connections", "no_memory". */
extern const char *const net_refusal_names[NET_REFUSAL_COUNT];

/* What a listener and its loops did since it started. */
typedef struct net_counts {
  uint64_t accepted;                   /* Connections opened, refusals not counted. */
  uint64_t refused[NET_REFUSAL_COUNT]; /* Newcomers refused, by reason. */
  uint64_t shed;                       /* Idle connections closed for a newcomer. */
  uint64_t banned;                     /* Newcomers refused for a ban. */
  uint64_t received_bytes;
  uint64_t errors;   /* Error replies ("ERROR: ..."), refusals not counted. */
  uint64_t withheld; /* Lines and records that waited for their player's budget. */
} net_counts;

/* A listening socket (or one per family) and the loops its connections are
 * spread over. */
typedef struct net_listener {
  /* The listening sockets' read events, on the first loop. */
  struct event *accepting[NET_LISTEN_SOCKETS];
  int listening;
  uint16_t port;     /* The port listened on. */
  net_bounds bounds; /* As served: max_connections fits the descriptor limit. */
  int refusals;      /* Refused newcomers lingering; the first loop's thread only. */
  /* Most refused newcomers lingering at once: NET_REFUSALS_LINGERING, fewer
   * where the descriptor limit leaves too few. */
  int refusals_most;
  accept_rest rest; /* Whether a rest was said; the first loop's thread only. */
  /* Looks at the table of players every NET_SWEEP_MS, on the first loop; and
   * the earliest a sweep may clear the map of owners again. */
  struct event *sweeping;
  uint32_t sweep_after_ms;
  int loop_count;
  /* Whether the wall is paused (net_pause); __atomic access. Loops that
   * have not taken the last change yet, under pause_lock, signalled by
   * pause_taken. */
  int paused;
  pthread_mutex_t pause_lock;
  pthread_cond_t pause_taken;
  unsigned pause_waiting;
  /* Written by the first loop's thread only; __atomic access. */
  uint64_t accepted, refused[NET_REFUSAL_COUNT], shed, banned;
  net_loop loops[NET_MAX_LOOPS];
} net_listener;

/* Optional; called once per accepted connection that is not refused. */
extern void (*netcb_on_connect)(net_client *client);
/* Required; called once per complete input line (NUL-terminated, without
 * its line feed, and without a carriage return right before that, as telnet
 * and other clients end lines). The line lives in the loop's input buffer, with at least
 * NET_INPUT_SLACK readable bytes behind its NUL, until the callback returns. */
extern void (*netcb_on_read)(net_client *client, const char *line);
/* Optional; offered the input from the start of a line on, `len` bytes up to
 * the end of what was read (the last line maybe partial), with at least
 * NET_INPUT_SLACK readable bytes behind. It takes as many whole lines from
 * the start as it can handle as netcb_on_read would, and returns the bytes
 * they fill, line feeds included (a line ending in a carriage return and a
 * line feed is taken as netcb_on_read would take it without the carriage
 * return), and how many lines in *lines: 0 for none, and then the next line goes to
 * netcb_on_read, and the rest is offered again after it, or after a few more
 * lines where it declined several in a row. A line it takes must queue no
 * output, and must not start with NET_RECORD_TAG or be longer than
 * NET_LINE_MAX. Unset: every line goes to netcb_on_read. */
extern size_t (*netcb_on_lines)(net_client *client, const char *text, size_t len, size_t *lines);
/* Optional; called once per run of `count` complete binary records that
 * follow each other (NET_RECORD_SIZE bytes each, NET_RECORD_TAG first), which
 * live in the loop's input buffer until the callback returns. A run is handed
 * whole, so that a pause it causes holds back only what follows it. Unset:
 * input is lines only. */
extern void (*netcb_on_records)(net_client *client, const char *records, size_t count);
/* Optional; called once when a connection that was opened is torn down. */
extern void (*netcb_on_close)(net_client *client);
/* Optional; called after each read's lines and records were handed over
 * (and after those held back were), so that the protocol may settle with
 * the connection's player once per read what it counted per line. */
extern void (*netcb_on_taken)(net_client *client);
/* Optional; called on the first loop's thread with the indexes of players
 * forgotten (peers.h), before they are given to others: whatever names them
 * must not any more. */
extern void (*netcb_on_forgotten)(const uint16_t *indexes, size_t count);

/* Reads `text` as an IPv4 or IPv6 address literal ("127.0.0.1", "::1",
 * "[::1]") into *address with `port`; 0 when it is none. */
int net_parse_address(const char *text, uint16_t port, struct sockaddr_storage *address);

/* Sets up the process for serving connections, once before net_listen:
 * ignores SIGPIPE from then on, process-wide, so that a reply to a peer that
 * has gone ends only that connection, and raises the soft limit on open
 * descriptors to the hard one ("raising the descriptor limit failed" on
 * stderr where it cannot). */
void net_prepare_process(void);

/* Opens non-blocking, address-reusing TCP listening sockets on `address` (an
 * IPv4 or IPv6 literal, net_parse_address; null: every address of both
 * families, on one dual-stack socket or one per family) and `port` (0: any
 * free port), and registers a persistent read event on each with on_accept
 * as handler on bases[0]; where IPv6 sockets are refused (a kernel without
 * IPv6, a service's RestrictAddressFamilies=), every address is IPv4 only,
 * and it says so on stderr. Accepted connections go to whichever of the
 * `count` loops of `bases` serves the fewest, within `bounds`. Ends the
 * process with status 1 and an err-style message ("bind failed", "listen
 * failed") when a socket cannot be opened. Where the limit on open
 * descriptors leaves too few for bounds->max_connections, it says so on
 * stderr and serves as many as fit, so that newcomers beyond them still read
 * the refusal.
 * REQUIRES: 1 <= count <= NET_MAX_LOOPS; with more than one loop, the bases
 * were made after evthread_use_pthreads() and each is run by a thread of its
 * own, bases[0] by the thread that runs on_accept; net_prepare_process has
 * run. */
net_listener *net_listen(struct event_base *const *bases, int count, const char *address,
                         uint16_t port, const net_bounds *bounds);

/* Closes the listening sockets and frees the listener.
 * REQUIRES: none of its connections is open or being handed over. */
void net_listener_free(net_listener *listener);

/* The listener's counts, summed over its loops. Any thread. */
void net_listener_counts(const net_listener *listener, net_counts *counts);

/* Runs the event loop of `base` until it is broken off or exited: the body
 * of the thread of every loop but the listener's, which has no event of its
 * own until the listener hands it a connection. */
void *net_loop_thread(void *base);

/* Has every loop of `listener` close its connections whose player is banned
 * now (bans.h), at once: each gets "ERROR: Banned" after the replies queued
 * before, and nothing more of what it sent is handed to the protocol. Any
 * thread; the loops do it as they next wake. */
void net_close_banned(net_listener *listener);

/* Pauses the wall (`paused` 1) or resumes it (0): while paused, no input is
 * read from any connection, a newcomer's included, and the lines read
 * already wait (NET_HOLD_PAUSE), so that nothing is drawn and nothing is
 * lost; once resumed, they are handed over in order, and the time paused is
 * no idleness (--idle-timeout). Returns 1 once every loop has taken the
 * change; 0 where a loop could not be told (no memory) or did not take it
 * within NET_PAUSE_WAIT_MS (busy, or stopped): calling it again tells them
 * again. Pausing a paused wall, or resuming a running one, changes nothing.
 * Any thread but a loop's. */
int net_pause(net_listener *listener, int paused);

/* Whether the wall is paused. Any thread. */
int net_is_paused(const net_listener *listener);

/* Handler of the listening sockets' read event; `listener` is its record.
 * Accepts until no connection is pending, at most NET_ACCEPT_BATCH. A newcomer
 * whose player is banned (bans.h) gets "ERROR: Banned", and one over a bound
 * (net_peers_admit) "ERROR: Too many connections", and is closed, and neither
 * callback runs for it; one that takes the place of an
 * idle connection has that one closed (it gets the same line where its
 * output is empty). A failed accept is reported on stderr ("accept
 * failed") and the listener stays active; when the process is out of
 * descriptors or memory it rests for ACCEPT_REST_MS at a time, since the
 * socket stays readable and accepting at once would only spin, and says so
 * once until accepting works again (accept-rest.h). */
void on_accept(evutil_socket_t listen_fd, short events, void *listener);

/* The socket's read event of every connection; `client` is its record. */
void netev_on_read(evutil_socket_t fd, short events, void *client);
/* The buffered-event callbacks of every connection's output. */
void netev_on_write(struct bufferevent *bufev, void *client);
void netev_on_error(struct bufferevent *bufev, short events, void *client);

/* Queues `text` and a line feed on the client's output. */
void net_send(net_client *client, const char *text);

/* Queues "ERROR: ", `text` and a line feed; the connection stops reading and
 * closes (lingering) once its output has been written. */
void net_err(net_client *client, const char *text);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_NET_H */
