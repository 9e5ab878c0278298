/* The HTTP endpoint: the live page, the picture as PNG, the metrics. */
#define _GNU_SOURCE /* pthread_setname_np */
#include "http.h"

#include <err.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <event2/util.h>
#include <inttypes.h>
#include <panelc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "display.h"
#include "monotonic.h"
#include "number-arg.h"
#include "picture-png.h"
#include "players-json.h"
#include "px-picture.h"
#include "px.h"

#define HTTP_STRINGIFY(x) #x
/* The second macro is needed because # takes its argument unexpanded:
   HTTP_STRING(HTTP_PAGE_PLAYERS) gives "10", while HTTP_STRINGIFY(HTTP_PAGE_PLAYERS) would give
   the macro's name. */
#define HTTP_STRING(x) HTTP_STRINGIFY(x)

/* How often connections are looked after. */
#define HTTP_TICK_MS 250
/* Requests larger than these are refused by libevent. */
#define HTTP_MAX_HEADERS_SIZE (16 * 1024)
/* Only GET is allowed (http_start) and no reply here reads a request's body, so little room is
   enough. */
#define HTTP_MAX_BODY_SIZE 1024
/* Input held for a connection at most: a request fits, and a connection the
 * server has let go of reads no more until it is closed. */
#define HTTP_INPUT_LIMIT (64 * 1024)
/* The players the page shows, of those /players lists (players-json.h). */
#define HTTP_PAGE_PLAYERS 10

/* The page asks for a picture every 80 ms, fewer when a picture takes longer
 * to arrive, and scales it by the largest whole factor that fits the window;
 * the figures beside it come from /metrics once a second. */
static const char http_page[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>pxwall</title>\n"
    "<style>\n"
    "  html, body { margin: 0; height: 100%; background: #222; color: #ddd; font: 15px "
    "sans-serif; }\n"
    "  main { display: flex; flex-direction: column; align-items: center; justify-content: "
    "center;\n"
    "         min-height: 100%; gap: 12px; }\n"
    "  #beside { display: flex; align-items: flex-start; gap: 16px; }\n"
    "  #wall { display: block; background: #000; image-rendering: pixelated; outline: 1px solid "
    "#444; }\n"
    "  #players { border-collapse: collapse; font-size: 13px; }\n"
    "  #players td, #players th { padding: 2px 6px; text-align: right; }\n"
    "  #players td:first-child, #players th:first-child { text-align: left; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<main>\n"
    "  <div id=\"beside\">\n"
    "    <img id=\"wall\" alt=\"the wall's picture\">\n"
    "    <table id=\"players\"><thead><tr><th>player</th><th>owns</th><th>pixels set</th>"
    "<th>connections</th></tr></thead><tbody></tbody></table>\n"
    "  </div>\n"
    "  <div id=\"figures\">waiting for the wall</div>\n"
    "</main>\n"
    "<script>\n"
    "'use strict';\n"
    "const kPicturePeriodMs = 80, kFiguresPeriodMs = 1000, kPlayersShown = " HTTP_STRING(
        HTTP_PAGE_PLAYERS) ";\n"
    "const wall = document.getElementById('wall');\n"
    "const figures = document.getElementById('figures');\n"
    "\n"
    "function fit(w, h) {\n"
    "  if (!w || !h) return;\n"
    "  const scale = Math.max(1, Math.floor(Math.min((innerWidth - 360) / w, (innerHeight - 80) / "
    "h)));\n"
    "  if (wall.width !== w * scale) wall.width = w * scale;\n"
    "  if (wall.height !== h * scale) wall.height = h * scale;\n"
    "}\n"
    "\n"
    "async function picture() {\n"
    "  const begun = performance.now();\n"
    "  try {\n"
    "    const reply = await fetch('picture.png', {cache: 'no-store'});\n"
    "    if (reply.ok) {\n"
    "      const next = new Image();\n"
    "      next.src = URL.createObjectURL(await reply.blob());\n"
    "      await next.decode();\n"
    "      const shown = wall.src;\n"
    "      fit(next.naturalWidth, next.naturalHeight);\n"
    "      wall.src = next.src;\n"
    "      if (shown) URL.revokeObjectURL(shown);\n"
    "    }\n"
    "  } catch (error) {\n"
    "    figures.textContent = 'no answer from pxwall: has it ended?';\n"
    "  }\n"
    "  setTimeout(picture, Math.max(0, kPicturePeriodMs - (performance.now() - begun)));\n"
    "}\n"
    "\n"
    "// The value of a sample without labels in Prometheus' text format.\n"
    "function sample(text, name) {\n"
    "  const m = text.match(new RegExp('^' + name + ' (\\\\S+)$', 'm'));\n"
    "  return m ? parseFloat(m[1]) : NaN;\n"
    "}\n"
    "\n"
    "let last = null;\n"
    "async function describe() {\n"
    "  try {\n"
    "    const text = await (await fetch('metrics', {cache: 'no-store'})).text();\n"
    "    const now = {at: performance.now(), pixels: sample(text, 'pxwall_pixels_total')};\n"
    "    const parts = [];\n"
    "    if (last) {\n"
    "      const rate = (now.pixels - last.pixels) * 1000 / (now.at - last.at);\n"
    "      parts.push(Math.round(rate).toLocaleString('en') + ' pixels/s');\n"
    "    }\n"
    "    last = now;\n"
    "    parts.push(sample(text, 'pxwall_connections') + ' connections');\n"
    "    const hz = sample(text, 'pxwall_refresh_hz');\n"
    "    parts.push(isFinite(hz) ? 'refresh ' + hz.toFixed(1) + ' Hz' : 'refresh not measured "
    "yet');\n"
    "    figures.textContent = parts.join(' \\u00b7 ');\n"
    "    const players = await (await fetch('players?top=' + kPlayersShown, {cache: 'no-store'}))"
    ".json();\n"
    "    const rows = players.top.map(p => {\n"
    "      const row = document.createElement('tr');\n"
    "      for (const text of [p.address, (100 * p.share).toFixed(1) + ' %',\n"
    "                          p.pixels_set.toLocaleString('en'), String(p.connections)]) {\n"
    "        const cell = document.createElement('td');\n"
    "        cell.textContent = text;\n"
    "        row.appendChild(cell);\n"
    "      }\n"
    "      return row;\n"
    "    });\n"
    "    document.querySelector('#players tbody').replaceChildren(...rows);\n"
    "  } catch (error) {\n"
    "    figures.textContent = 'no answer from pxwall: has it ended?';\n"
    "  }\n"
    "  setTimeout(describe, kFiguresPeriodMs);\n"
    "}\n"
    "\n"
    "addEventListener('resize', () => fit(wall.naturalWidth, wall.naturalHeight));\n"
    "picture();\n"
    "describe();\n"
    "</script>\n"
    "</body>\n"
    "</html>\n";

/* A connection libevent's HTTP server is serving, whose buffered event this
 * unit made and holds a reference to: once the server has freed it, its
 * callbacks are cleared, and dropping the reference closes the socket. */
typedef struct http_connection {
  struct bufferevent *bufev; /* Null: a free place. */
  /* Taken when the connection is made and not renewed by later requests, so it bounds a
     connection's whole life and not its idle time. */
  double opened;             /* Seconds, monotonic. */
} http_connection;

/* What the endpoint's thread works on. http_start fills it in before that thread begins; from then
   on the loop's callbacks alone use it, so its fields need no lock. http_stop touches only the
   base and the thread. It is not freed, since http_the_server points to it until the process ends. */
typedef struct http_server {
  struct event_base *base;
  pthread_t thread;
  struct evhttp *http;
  /* Belongs to the HTTP server. It is disabled for two separate reasons, all places taken or a
     rest after a failed accept, and whoever ends one reason must check the other before enabling
     it. */
  struct evconnlistener *accepting;
  /* Borrowed from the caller of http_start, so the text must last as long as the server. */
  const char *where; /* As --http names it, for messages. */
  /* While accepting rests for want of descriptors, and whether it was said. */
  int resting;
  accept_rest rest;
  const net_listener *listener;
  struct RGBLedMatrix *matrix;
  http_connection connections[HTTP_MAX_CONNECTIONS];
  int connection_count;
  /* The last picture made, and when. */
  picture_png png;
  /* When the last picture was begun, also when making it failed. */
  double png_made;
} http_server;

/* The process's endpoint, for the listener's error callback, which libevent
 * hands only the HTTP server's own record. */
static http_server *http_the_server;

/* Returns 1 for a numeric address with a port other than 0, and 0 for anything else; on 0, what
   `address` holds is not to be used. */
int http_parse_address(const char *text, struct sockaddr_storage *address) {
  int length = (int)sizeof(*address);
  memset(address, 0, sizeof(*address));
  /* libevent takes a missing port for 0: pxwall wants one named. */
  const char *colon = strrchr(text, ':');
  const char *bracket = strrchr(text, ']');
  if (colon == NULL || colon[1] == '\0' || (bracket != NULL && colon < bracket)) return 0;
  if (evutil_parse_sockaddr_port(text, (struct sockaddr *)address, &length) != 0) return 0;
  const struct sockaddr_in *in = (const struct sockaddr_in *)address;
  /* An IPv6 address is read through sockaddr_in too: sin_port and sin6_port lie at the same
     offset. This catches a bare "::1", which has colons but no port and is parsed with port 0.
     Comparing with 0 needs no change of byte order. */
  return in->sin_port != 0;
}

/* --- connections --- */

static void http_check_accepting(evutil_socket_t fd, short events, void *arg) {
  (void)fd;
  (void)events;
  http_server *server = arg;
  /* Runs after the round of accepts that made the connection. Had a later accept of that round
     failed, http_on_accept_error would have set `resting`, and accepting would not yet count as
     working. */
  if (!server->resting) accept_worked(&server->rest);
}

/* libevent calls this for each connection it accepts and then serves the connection over the
   buffered event returned. The server owns that event; the table keeps a reference of its own, by
   which http_look_after_connections later learns that the server is done with it. */
static struct bufferevent *http_new_connection(struct event_base *base, void *arg) {
  http_server *server = arg;
  if (server->rest.said) {
    /* Whether accepting works again shows once libevent's round of accepts
     * has ended: with the listener resting, or not. */
    const struct timeval now = {0, 0};
    event_base_once(base, -1, EV_TIMEOUT, http_check_accepting, server, &now);
  }
  /* There is no socket yet, hence -1: libevent's HTTP server puts the accepted one in afterwards.
     BEV_OPT_CLOSE_ON_FREE ties closing it to the last reference. */
  struct bufferevent *bufev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  if (bufev == NULL) return NULL; /* libevent makes one of its own then. */
  /* The 0 lets reading be reported from the first byte on; the high mark stops reading at 64 KiB
     of unread input. Headers of 16 KiB and a body of 1 KiB stay well below it, so a permitted
     request cannot get stuck. */
  bufferevent_setwatermark(bufev, EV_READ, 0, HTTP_INPUT_LIMIT);
  for (int i = 0; i < HTTP_MAX_CONNECTIONS; i++) {
    if (server->connections[i].bufev != NULL) continue;
    /* Without this reference the event could be gone when the server frees the connection, and the
       next tick would look at freed memory. */
    bufferevent_incref(bufev);
    server->connections[i].bufev = bufev;
    server->connections[i].opened = monotonic_seconds();
    break;
  }
  /* Newcomers wait in the backlog until a place is free. */
  if (++server->connection_count >= HTTP_MAX_CONNECTIONS) evconnlistener_disable(server->accepting);
  return bufev;
}

/* Lets go of the connections the HTTP server has freed, ends those that have
 * lasted too long, and takes newcomers again once there is room. */
static void http_look_after_connections(http_server *server) {
  const double now = monotonic_seconds();
  for (int i = 0; i < HTTP_MAX_CONNECTIONS; i++) {
    http_connection *c = &server->connections[i];
    if (c->bufev == NULL) continue;
    bufferevent_event_cb on_event;
    void *evcon;
    /* The event callback tells whether the server still serves the connection: null means it has
       let go. While set, its argument is libevent's evhttp_connection, which is what
       evhttp_connection_free needs below. */
    bufferevent_getcb(c->bufev, NULL, NULL, &on_event, &evcon);
    /* The age counts from accepting, so a client that keeps a connection busy, or feeds a request
       slowly enough to escape the idle timeout, is ended as well. */
    if (on_event != NULL && now - c->opened >= HTTP_CONNECTION_SECONDS) {
      evhttp_connection_free(evcon);
      /* Looked up again because freeing has cleared the callbacks: the place is then given back in
         this pass instead of a tick later. */
      bufferevent_getcb(c->bufev, NULL, NULL, &on_event, &evcon);
    }
    /* Still being served, so both the reference and the place stay. */
    if (on_event != NULL) continue;
    bufferevent_decref(c->bufev);
    c->bufev = NULL;
    /* The comparison sees the count before it is lowered, so only the step from full to one below
       full enables the listener; at lower counts it was not disabled for want of room. During a
       rest it stays off, and http_resume_accepting turns it on. */
    if (server->connection_count-- == HTTP_MAX_CONNECTIONS && !server->resting) {
      evconnlistener_enable(server->accepting);
    }
  }
}

/* Ends the rest that http_on_accept_error began. */
static void http_resume_accepting(evutil_socket_t fd, short events, void *arg) {
  (void)fd;
  (void)events;
  http_server *server = arg;
  server->resting = 0;
  /* If all places are taken by now the listener stays off, and http_look_after_connections enables
     it when one becomes free. */
  if (server->connection_count < HTTP_MAX_CONNECTIONS) evconnlistener_enable(server->accepting);
}

/* libevent's listener failed to accept: out of descriptors or memory, it
 * rests instead of trying again at once (the socket stays readable). */
static void http_on_accept_error(struct evconnlistener *accepting, void *http) {
  (void)http;
  http_server *server = http_the_server;
  /* Read first, before a call such as snprintf can change errno. */
  const int error = EVUTIL_SOCKET_ERROR();
  char who[128];
  snprintf(who, sizeof(who), "--http %s: ", server->where);
  /* An error that does not call for a rest is only reported, and the listener goes on accepting. */
  if (!accept_must_rest(error)) {
    fprintf(stderr, "%saccept failed: %s\n", who, strerror(error));
    return;
  }
  accept_say_resting(&server->rest, who, error);
  /* Splits milliseconds into seconds and microseconds: 1500 would give 1 and 500 * 1000 = 500000. */
  const struct timeval rest = {ACCEPT_REST_MS / 1000, ACCEPT_REST_MS % 1000 * 1000};
  /* The listener is disabled only once the timer that wakes it is set. If setting it fails,
     accepting stays on, as nothing would turn it on again. */
  if (event_base_once(server->base, -1, EV_TIMEOUT, http_resume_accepting, server, &rest) == 0) {
    server->resting = 1;
    evconnlistener_disable(accepting);
  }
}

static void http_tick(evutil_socket_t fd, short events, void *server) {
  (void)fd;
  (void)events;
  http_look_after_connections(server);
}

/* --- replies --- */

static void http_reply(struct evhttp_request *request, int code, const char *type, const void *body,
                       size_t size) {
  struct evkeyvalq *headers = evhttp_request_get_output_headers(request);
  evhttp_add_header(headers, "Content-Type", type);
  evhttp_add_header(headers, "Cache-Control", "no-store");
  struct evbuffer *out = evhttp_request_get_output_buffer(request);
  /* evbuffer_add copies the body, so the caller may change or reuse its memory at once, as the
     cached picture's is. */
  if (evbuffer_add(out, body, size) != 0) {
    evhttp_send_error(request, 500, NULL);
    return;
  }
  /* With no reason given libevent uses the code's standard phrase; with no buffer given it sends
     what is already in the request's output buffer. */
  evhttp_send_reply(request, code, NULL, NULL);
}

/* Sends the cached picture while it is fresh, so that many viewers asking at nearly the same time
   share one merge and one compression. */
static void http_send_picture(http_server *server, struct evhttp_request *request) {
  const double now = monotonic_seconds();
  /* The times are in seconds and the limit in milliseconds: a picture begun at 12.00 and asked for
     at 12.05 is 50 ms old. A size of 0 means there is none, at first or after a failure, and one
     is made whatever the time. */
  if (server->png.size == 0 || (now - server->png_made) * 1000 >= HTTP_PICTURE_FRESH_MS) {
    /* Stamped before the work, so the time spent merging and compressing counts towards the
       picture's age. */
    server->png_made = now;
    uint32_t *picture = malloc(px_layers.size * sizeof(uint32_t));
    if (picture != NULL) {
      px_picture_get(picture);
      /* The fastest compression: the page asks for many a second. */
      picture_png_encode(&server->png, picture, px_server.width, px_server.height, 1, NULL, 0);
    } else {
      /* Drops the old picture instead of passing it off as current: this request gets the 503
         below, and the next one tries again. */
      server->png.size = 0;
    }
    free(picture);
  }
  if (server->png.size == 0) {
    static const char no_picture[] = "no memory for the picture; try again later\n";
    http_reply(request, 503, "text/plain; charset=utf-8", no_picture, sizeof(no_picture) - 1);
    return;
  }
  http_reply(request, 200, "image/png", server->png.bytes, server->png.size);
}

/* One metric family: its help, its type and one sample without labels. */
static void http_metric(struct evbuffer *out, const char *name, const char *type, const char *help,
                        uint64_t value) {
  /* The page's sample() looks for a line that is just the name, one blank and the value, such as
     "pxwall_connections 3", so a change of this layout breaks the page's figures as well. */
  evbuffer_add_printf(out, "# HELP %s %s\n# TYPE %s %s\n%s %" PRIu64 "\n", name, help, name, type,
                      name, value);
}

/* What the wall reached, as its refresh thread measured it in the wall's own
 * clock; the rates once measured, the limit and dithering where set. */
static void http_send_wall_figures(struct evbuffer *out, struct RGBLedMatrix *matrix) {
  const double refresh_hz = led_matrix_get_refresh_rate(matrix);
  /* Until a rate has been measured both families are left out, not sent as 0; the page then finds
     no sample, gets NaN and shows "refresh not measured yet". */
  if (refresh_hz > 0) {
    evbuffer_add_printf(out,
                        "# HELP pxwall_refresh_hz Refreshes of the panels a second, lately.\n"
                        "# TYPE pxwall_refresh_hz gauge\npxwall_refresh_hz %.1f\n"
                        "# HELP pxwall_frame_hz Frames the wall took up a second, lately.\n"
                        "# TYPE pxwall_frame_hz gauge\npxwall_frame_hz %.1f\n",
                        refresh_hz, led_matrix_get_frame_rate(matrix));
  }
  http_metric(out, "pxwall_pwm_bits", "gauge", "Bit depth: PWM bits per colour.",
              led_matrix_get_pwm_bits(matrix));
  const int dithered = led_matrix_get_pwm_dither_bits(matrix);
  if (dithered > 0) {
    http_metric(out, "pxwall_pwm_dither_bits", "gauge", "Lowest PWM bits shown by dithering.",
                (uint64_t)dithered);
  }
  const int limit = led_matrix_get_limit_refresh_rate_hz(matrix);
  if (limit > 0) {
    http_metric(out, "pxwall_refresh_limit_hz", "gauge", "The refresh rate limit.",
                (uint64_t)limit);
  }
}

/* A metric family of one sample without labels, of a value with a fraction. */
static void http_metric_seconds(struct evbuffer *out, const char *name, const char *help,
                                uint64_t ms) {
  /* Done in whole numbers, padded to three places, so nothing is lost to rounding however large
     the total grows: 12345 ms gives 12.345 and 5 ms gives 0.005. */
  evbuffer_add_printf(out, "# HELP %s %s\n# TYPE %s counter\n%s %" PRIu64 ".%03u\n", name, help,
                      name, name, ms / 1000, (unsigned)(ms % 1000));
}

/* Aggregates of the players only: an event has thousands of them, each a
 * series of its own were it a label. */
static void http_send_player_figures(struct evbuffer *out) {
  unsigned connected;
  const unsigned known = net_peers_known(&connected);
  uint64_t throttled_ms;
  const unsigned throttled = net_peers_throttled(&throttled_ms);
  http_metric(out, "pxwall_players", "gauge",
              "Players (IPv4 addresses, IPv6 /64s) holding connections.", connected);
  http_metric(out, "pxwall_players_known", "gauge",
              "Players known, also those kept a while after their last connection.", known);
  http_metric(out, "pxwall_players_throttled", "gauge",
              "Players held now until their pixel budget refills.", throttled);
  http_metric_seconds(out, "pxwall_throttled_seconds_total",
                      "Seconds players were held for their pixel budgets, added up.", throttled_ms);
}

/* Writes the text straight into the request's output buffer, which goes out only with
   evhttp_send_reply at the end; that is why the headers can be added last. Families whose source
   is null, the listener or the matrix, are left out. */
static void http_send_metrics(http_server *server, struct evhttp_request *request) {
  struct evbuffer *out = evhttp_request_get_output_buffer(request);
  http_metric(out, "pxwall_pixels_total", "counter", "Pixel commands accepted, as STATS px.",
              px_pixelcount());
  http_metric(out, "pxwall_connections", "gauge", "Connections open, as STATS conn.",
              px_clientcount());
  if (server->listener != NULL) {
    net_counts counts;
    net_listener_counts(server->listener, &counts);
    http_metric(out, "pxwall_connections_accepted_total", "counter",
                "Connections accepted, refused ones not counted.", counts.accepted);
    /* Written by hand because http_metric would repeat the HELP and TYPE lines for each reason,
       and a family may have them once only. */
    evbuffer_add_printf(out,
                        "# HELP pxwall_connections_refused_total Connections refused, by reason.\n"
                        "# TYPE pxwall_connections_refused_total counter\n");
    /* The names and the counts share an index, so net_refusal_names must keep the order of the
       counts in `refused`. */
    for (int i = 0; i < NET_REFUSAL_COUNT; i++) {
      evbuffer_add_printf(out, "pxwall_connections_refused_total{reason=\"%s\"} %" PRIu64 "\n",
                          net_refusal_names[i], counts.refused[i]);
    }
    http_metric(out, "pxwall_connections_shed_total", "counter",
                "Idle connections closed for a newcomer once the bound in all was reached.",
                counts.shed);
    http_metric(out, "pxwall_connections_banned_total", "counter",
                "Newcomers refused because their address is banned.", counts.banned);
    http_metric(out, "pxwall_received_bytes_total", "counter", "Bytes received from pixel clients.",
                counts.received_bytes);
    http_metric(out, "pxwall_protocol_errors_total", "counter",
                "Error replies sent, each closing its connection.", counts.errors);
    http_metric(out, "pxwall_pixels_withheld_total", "counter",
                "Lines and records that waited for their player's pixel budget.", counts.withheld);
  }
  http_send_player_figures(out);
  http_metric(out, "pxwall_frames_total", "counter", "Frames handed to the wall.",
              px_frames_handed());
  if (server->matrix != NULL) {
    http_metric(out, "pxwall_refreshes_total", "counter", "Refreshes of the panels.",
                led_matrix_get_refresh_count(server->matrix));
    http_send_wall_figures(out, server->matrix);
  }
  struct evkeyvalq *headers = evhttp_request_get_output_headers(request);
  evhttp_add_header(headers, "Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  evhttp_add_header(headers, "Cache-Control", "no-store");
  evhttp_send_reply(request, 200, NULL, NULL);
}

/* /players?top=N: the players with connections or owning pixels, the N
 * owning most (PX_PLAYERS_TOP by default, PX_PLAYERS_TOP_MOST at most)
 * first. */
static void http_send_players(struct evhttp_request *request) {
  /* The default stands when there is no query, when libevent cannot parse it, or when it has no
     "top". */
  long top = PX_PLAYERS_TOP;
  struct evkeyvalq query;
  const char *asked = evhttp_uri_get_query(evhttp_request_get_evhttp_uri(request));
  if (asked != NULL && evhttp_parse_query_str(asked, &query) == 0) {
    const char *value = evhttp_find_header(&query, "top");
    /* Parsed before the query is cleared, because `value` points into it. */
    const int bad = value != NULL && arg_parse_number(value, 1, PX_PLAYERS_TOP_MOST, &top) != 0;
    /* Cleared ahead of the check so that the refusal's early return does not leak the parsed
       query. */
    evhttp_clear_headers(&query);
    if (bad) {
      static const char wrong[] = "top needs a number 1.." HTTP_STRING(PX_PLAYERS_TOP_MOST) "\n";
      http_reply(request, 400, "text/plain; charset=utf-8", wrong, sizeof(wrong) - 1);
      return;
    }
  }
  size_t players;
  /* On success the JSON is already in the output buffer, so only the headers and the reply remain;
     http_reply, which adds a body, is used for the failures alone. */
  if (!px_players_json(evhttp_request_get_output_buffer(request), (size_t)top, &players)) {
    static const char no_memory[] = "no memory for the players; try again later\n";
    http_reply(request, 503, "text/plain; charset=utf-8", no_memory, sizeof(no_memory) - 1);
    return;
  }
  struct evkeyvalq *headers = evhttp_request_get_output_headers(request);
  evhttp_add_header(headers, "Content-Type", "application/json");
  evhttp_add_header(headers, "Cache-Control", "no-store");
  evhttp_send_reply(request, 200, NULL, NULL);
}

/* Chooses the reply by the path alone, which does not include the query: "/players?top=5" comes
   here as "/players". The match is exact, so "/metrics/" gets the 404. */
static void http_on_request(struct evhttp_request *request, void *arg) {
  http_server *server = arg;
  const char *path = evhttp_uri_get_path(evhttp_request_get_evhttp_uri(request));
  /* An address without a path then matches nothing below and ends in the 404, instead of passing
     null to strcmp. */
  if (path == NULL) path = "";
  if (strcmp(path, "/") == 0) {
    http_reply(request, 200, "text/html; charset=utf-8", http_page, sizeof(http_page) - 1);
  } else if (strcmp(path, "/picture.png") == 0) {
    http_send_picture(server, request);
  } else if (strcmp(path, "/metrics") == 0) {
    http_send_metrics(server, request);
  } else if (strcmp(path, "/players") == 0) {
    http_send_players(request);
  } else {
    static const char not_here[] =
        "not here: the wall is at /, its metrics at /metrics, its players at /players\n";
    http_reply(request, 404, "text/plain; charset=utf-8", not_here, sizeof(not_here) - 1);
  }
}

static void *http_thread(void *server) {
  /* Serves until http_stop asks the loop to exit; the persistent tick keeps the loop from running
     out of events before that. */
  event_base_dispatch(((http_server *)server)->base);
  return NULL;
}

/* Sets up the whole server on the caller's thread and only then starts its own; a step that fails
   ends the process with status 1. `text`, `listener` and `matrix` are kept as pointers and must
   outlast the server's thread; the last two may be null. To be called once, since http_the_server
   holds one server. */
void http_start(const struct sockaddr_storage *address, const char *text,
                const net_listener *listener, struct RGBLedMatrix *matrix) {
  /* The zeros matter: they make every place in the table free and mark the picture as not yet
     made. */
  http_server *server = calloc(1, sizeof(*server));
  if (server == NULL) err(1, "--http %s: no memory", text);
  server->listener = listener;
  server->matrix = matrix;
  server->where = text;
  server->base = event_base_new();
  server->http = server->base != NULL ? evhttp_new(server->base) : NULL;
  if (server->http == NULL) errx(1, "--http %s: libevent cannot start an HTTP server", text);
  /* bind wants the size of the family's own address, not that of the larger sockaddr_storage. */
  const socklen_t length =
      address->ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
  const evutil_socket_t fd = socket(address->ss_family, SOCK_STREAM, 0);
  if (fd < 0) err(1, "--http %s: socket failed", text);
  /* Non-blocking, so that an accept with nobody waiting cannot stall the loop; reusable, so that a
     restart can bind while old connections linger in TIME_WAIT; close-on-exec, so that a program
     started from here does not hold the port. */
  if (evutil_make_socket_nonblocking(fd) < 0 || evutil_make_listen_socket_reuseable(fd) < 0 ||
      evutil_make_socket_closeonexec(fd) < 0) {
    err(1, "--http %s: socket options failed", text);
  }
  if (bind(fd, (const struct sockaddr *)address, length) < 0) {
    err(1, "--http %s: bind failed", text);
  }
  if (listen(fd, NET_LISTEN_BACKLOG) < 0) err(1, "--http %s: listen failed", text);
  struct evhttp_bound_socket *bound = evhttp_accept_socket_with_handle(server->http, fd);
  if (bound == NULL) errx(1, "--http %s: libevent cannot serve there", text);
  server->accepting = evhttp_bound_socket_get_listener(bound);
  /* Set before the error callback is installed, because that callback finds the server only
     through it. */
  http_the_server = server;
  evconnlistener_set_error_cb(server->accepting, http_on_accept_error);
  evhttp_set_bevcb(server->http, http_new_connection, server);
  evhttp_set_gencb(server->http, http_on_request, server);
  evhttp_set_allowed_methods(server->http, EVHTTP_REQ_GET);
  /* Ends connections on which nothing moves; the bound on a connection's whole life is kept by
     http_look_after_connections. */
  evhttp_set_timeout(server->http, HTTP_IDLE_SECONDS);
  evhttp_set_max_headers_size(server->http, HTTP_MAX_HEADERS_SIZE);
  evhttp_set_max_body_size(server->http, HTTP_MAX_BODY_SIZE);
  struct event *tick = event_new(server->base, -1, EV_PERSIST, http_tick, server);
  /* 250 ms make 250000 microseconds; tv_usec must stay below a million, so a tick of a second or
     more would have to be split as in http_on_accept_error. */
  const struct timeval period = {0, HTTP_TICK_MS * 1000};
  if (tick == NULL || event_add(tick, &period) < 0) errx(1, "--http %s: timer failed", text);
  /* Comes after all the setup, so the thread finds every callback, limit and timer in place. */
  if (pthread_create(&server->thread, NULL, http_thread, server) != 0) {
    err(1, "--http %s: thread failed", text);
  }
  pthread_setname_np(server->thread, "pxwall-http");
}

/* REQUIRES: http_start has returned. A callback under way is finished before the loop ends. */
void http_stop(void) {
  /* An exit event: a break before the thread's loop begins would be lost. */
  event_base_loopexit(http_the_server->base, NULL);
  /* Once this returns the thread no longer reads the listener or the matrix, so their owners may
     free them after it, not before. */
  pthread_join(http_the_server->thread, NULL);
}
