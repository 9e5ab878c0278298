/* pxwall's HTTP endpoint, for operators: what the wall shows and how it
 * serves, from any browser or Prometheus.
 *
 *   /             a page showing the picture live, scaled, with pixels per
 *                 second, connections and the refresh rate beside it
 *   /picture.png  the picture (px.h) as PNG
 *   /metrics      counters and gauges in Prometheus' text format
 *
 * libevent's HTTP server runs it on an event loop and a thread of its own,
 * so that viewers never hold up the pixel loops or the refresh: it reads
 * the picture and the counters as they are, without a lock. The number of
 * connections is bounded (newcomers wait in the listening socket's backlog
 * meanwhile), and so is the time a connection may last in all and idle.
 * Out of descriptors, accepting rests (accept-rest.h).
 */
#ifndef PXWALL_HTTP_H
#define PXWALL_HTTP_H

#include <sys/socket.h>

#include "net.h"

#ifdef __cplusplus
extern "C" {
#endif

struct RGBLedMatrix;

/* Connections served at once. */
#define HTTP_MAX_CONNECTIONS 64
/* Descriptors the endpoint holds at most: its connections, its listening
 * socket and its event loop's own (epoll's, and the wake-up of a loop other
 * threads may add events to). pxwall keeps them free of pixel connections
 * (net_bounds.reserved_descriptors). */
#define HTTP_DESCRIPTORS (HTTP_MAX_CONNECTIONS + 4)
/* A connection is closed after this long without a byte either way, */
#define HTTP_IDLE_SECONDS 10
/* and after this long in all, however busy (a test builds it shorter). */
#ifndef HTTP_CONNECTION_SECONDS
#define HTTP_CONNECTION_SECONDS 30
#endif
/* A picture younger than this is served again, so that any number of
 * viewers costs at most 1000 / HTTP_PICTURE_FRESH_MS pictures a second. */
#define HTTP_PICTURE_FRESH_MS 40

/* Reads "ADDRESS:PORT" ("127.0.0.1:8080", "[::1]:8080", "[::]:8080") into
 * *address; 0 when `text` is not one. */
int http_parse_address(const char *text, struct sockaddr_storage *address);

/* Listens on `address` and serves from a thread of its own until the process
 * ends or http_stop, counting the connections of `listener` and the refreshes of `matrix`
 * (either may be null: their figures are then left out). Ends the process
 * with status 1 and an err-style message naming `text` when it cannot listen
 * there.
 * REQUIRES: evthread_use_pthreads() was called. */
void http_start(const struct sockaddr_storage *address, const char *text,
                const net_listener *listener, struct RGBLedMatrix *matrix);

/* Ends the thread of the endpoint http_start started, after the request under
 * way, so that the matrix it tells of may go. */
void http_stop(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_HTTP_H */
