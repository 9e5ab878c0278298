/* pxwall's connection layer: TCP connections in, text lines out.
 *
 * One libevent loop serves every client. Each accepted connection gets a
 * net_client record and a buffered event; complete input lines are handed to
 * the protocol through the netcb_ callback slots, replies go back with
 * net_send and net_err. An error reply closes the connection once everything
 * queued before and with it has been written.
 *
 * Threads: everything here runs on the thread that runs the event loop;
 * nothing is locked. The callback slots and line_buffer are set up before the
 * loop starts.
 */
#ifndef PXWALL_NET_H
#define PXWALL_NET_H

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest line handed to the protocol, the line feed not counted. */
#define NET_LINE_MAX 1023
/* Size of line_buffer: the longest line and its terminating NUL. */
#define NET_LINE_BUFFER_SIZE (NET_LINE_MAX + 1)
/* libevent stops reading a socket whose unprocessed input reaches this. */
#define NET_INPUT_HIGH_WATER 10240
/* Queued output above this pauses the client's input until it drains to half. */
#define NET_OUTPUT_LIMIT 65536
/* Accepted sockets with a higher descriptor are refused: the bound on
 * connections in all. */
#define NET_MAX_FD 1024
/* Connections one peer address may hold at once; its next one is refused.
 * Half the bound in all, so that no one address can lock the others out. */
#define NET_MAX_PER_ADDRESS 512
/* Pending connections the listening socket holds (the kernel may cap it). */
#define NET_LISTEN_BACKLOG 1024
/* Most connections taken in one wake-up of the listening socket, so that a
 * burst of newcomers cannot hold up the clients already connected. */
#define NET_ACCEPT_BATCH 64
/* How long accepting rests when the process has no descriptor left. */
#define NET_ACCEPT_REST_MS 100
/* A closing connection whose peer takes none of its output for this long is
 * released. */
#define NET_DRAIN_TIMEOUT_MS 5000
/* A closing connection whose output is written discards the peer's input
 * until its end of file, for at most this long and this many bytes. */
#define NET_LINGER_MS 5000
#define NET_LINGER_BYTES (1024 * 1024)

/* One accepted connection; allocated zeroed on accept, freed on close. */
typedef struct net_client {
  int fd;                    /* The connected socket. */
  struct bufferevent *bufev; /* Owns fd (close-on-free). */
  int closing;               /* 1 once an error reply is queued or the peer has ended. */
  int paused;                /* 1 while input waits for the output to drain. */
  int refused;               /* 1 for a newcomer over a bound: it only gets the refusal. */
  uint32_t address;          /* The peer's IPv4 address, network byte order. */
  struct event *linger_end;  /* While lingering: the deadline. */
  size_t linger_left;        /* While lingering: input bytes still to discard. */
} net_client;

/* Optional; called once per accepted connection that is not refused. */
extern void (*netcb_on_connect)(net_client *client);
/* Required; called once per complete input line (NUL-terminated, no line
 * feed). The line lives in line_buffer and is overwritten by the next one. */
extern void (*netcb_on_read)(net_client *client, const char *line);
/* Optional; called once when a connection that was opened is torn down. */
extern void (*netcb_on_close)(net_client *client);

/* The current line; NET_LINE_BUFFER_SIZE bytes allocated by the server
 * before the loop starts and shared by all connections. */
extern char *line_buffer;

/* Opens a non-blocking, address-reusing IPv4 TCP socket bound to `address`
 * (host byte order, e.g. INADDR_ANY or INADDR_LOOPBACK) and `port` (0: any
 * free port), listens, and registers a persistent read event on it with
 * on_accept as handler and `base` as argument. Returns the added event (its
 * descriptor is the listening socket). Ends the process with status 1 and an
 * err-style message ("bind failed", "listen failed") when the socket cannot
 * be opened. Ignores SIGPIPE from then on, process-wide, so that a reply to a
 * peer that has gone ends only that connection, and raises the soft limit on
 * open descriptors to the hard one, so that the connection bounds, not the
 * limit, decide who is refused. */
struct event *net_listen(struct event_base *base, uint32_t address, uint16_t port);

/* Handler of the listening socket's read event; `base` is the event base the
 * connections' buffered events are created on. Accepts until no connection
 * is pending, at most NET_ACCEPT_BATCH. A newcomer over a bound (descriptor
 * above NET_MAX_FD, NET_MAX_PER_ADDRESS from its address) gets
 * "ERROR: Too many connections" and is closed, and neither callback runs for
 * it. A failed accept is reported on stderr ("accept failed") and the
 * listener stays active; when the process is out of descriptors it rests for
 * NET_ACCEPT_REST_MS first, since the socket stays readable and accepting at
 * once would only spin. */
void on_accept(evutil_socket_t listen_fd, short events, void *base);

/* The buffered-event callbacks of every connection; `client` is its record. */
void netev_on_read(struct bufferevent *bufev, void *client);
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
