/* Connection layer of pxwall: accepting, spreading connections over the
 * loops, reading and splitting lines, replies, closing. */
#include "net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <err.h>
#include <errno.h>
#include <event2/buffer.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "accept-rest.h"
#include "bans.h"
#include "peers.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "input is looked at a word at a time, the first byte the lowest"
#endif

/* Adds to a count that only the calling thread writes. */
#define NET_ADD(count, n) \
  __atomic_store_n(&(count), __atomic_load_n(&(count), __ATOMIC_RELAXED) + (n), __ATOMIC_RELAXED)

const char *const net_refusal_names[NET_REFUSAL_COUNT] = {"per_address", "max_connections",
                                                          "no_memory"};

void (*netcb_on_loop)(net_loop *loop);
void (*netcb_on_connect)(net_client *client);
void (*netcb_on_read)(net_client *client, const char *line);
size_t (*netcb_on_lines)(net_client *client, const char *text, size_t len, size_t *lines);
void (*netcb_on_records)(net_client *client, const char *records, size_t count);
void (*netcb_on_close)(net_client *client);
void (*netcb_on_taken)(net_client *client);
void (*netcb_on_forgotten)(const uint16_t *indexes, size_t count);

net_bounds net_default_bounds(void) {
  const net_bounds bounds = {
      NET_MAX_CONNECTIONS, NET_MAX_PER_ADDRESS, NET_IDLE_TIMEOUT_MS, NET_RECENT_MS, 0, 0};
  return bounds;
}

int net_parse_address(const char *text, uint16_t port, struct sockaddr_storage *address) {
  memset(address, 0, sizeof(*address));
  struct sockaddr_in *sin = (struct sockaddr_in *)address;
  struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)address;
  if (inet_pton(AF_INET, text, &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    return 1;
  }
  char bare[INET6_ADDRSTRLEN];
  const size_t length = strlen(text);
  if (length >= 2 && text[0] == '[' && text[length - 1] == ']' && length - 2 < sizeof(bare)) {
    memcpy(bare, text + 1, length - 2);
    bare[length - 2] = '\0';
    text = bare;
  }
  if (inet_pton(AF_INET6, text, &sin6->sin6_addr) != 1) return 0;
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  return 1;
}

/* Descriptors open now. */
static unsigned net_open_descriptors(void) {
  unsigned open = 0;
  DIR *fds = opendir("/proc/self/fd");
  if (fds == NULL) return 0;
  while (readdir(fds) != NULL) open++;
  closedir(fds);
  /* ".", ".." and the folder's own descriptor. */
  return open > 3 ? open - 3 : 0;
}

void net_prepare_process(void) {
  /* Writing to a peer that has gone must fail with EPIPE and end only that
   * connection; by default it ends the process. */
  signal(SIGPIPE, SIG_IGN);
  struct rlimit descriptors;
  if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur >= descriptors.rlim_max) {
    return;
  }
  descriptors.rlim_cur = descriptors.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &descriptors) < 0) perror("raising the descriptor limit failed");
}

/* Lowers the listener's bound in all to what the descriptor limit leaves room
 * for, saying so; where that is less than one connection and the refusals
 * that may linger, fewer refusals linger, so that the one connection and
 * the newcomers refused still find descriptors. */
static void net_fit_descriptors(net_listener *listener) {
  net_bounds *bounds = &listener->bounds;
  listener->refusals_most = NET_REFUSALS_LINGERING;
  struct rlimit descriptors;
  if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0) return;
  const rlim_t kept = net_open_descriptors() + NET_SPARE_DESCRIPTORS + bounds->reserved_descriptors;
  const rlim_t left = descriptors.rlim_cur > kept ? descriptors.rlim_cur - kept : 0;
  if (left < NET_REFUSALS_LINGERING + 1) listener->refusals_most = left > 1 ? (int)left - 1 : 0;
  const rlim_t room = left > (rlim_t)listener->refusals_most ? left - listener->refusals_most : 1;
  if (room >= bounds->max_connections) return;
  fprintf(stderr,
          "the descriptor limit of %llu leaves room for %llu connections, not %u: serving at "
          "most %llu; raise the limit (ulimit -n, or LimitNOFILE= of the service) for more\n",
          (unsigned long long)descriptors.rlim_cur, (unsigned long long)room,
          bounds->max_connections, (unsigned long long)room);
  bounds->max_connections = (unsigned)room;
}

static struct timeval net_milliseconds(int ms) {
  struct timeval tv = {ms / 1000, ms % 1000 * 1000};
  return tv;
}

/* Forgets the players the table no longer keeps, and clears their indexes
 * from what names them (netcb_on_forgotten) before they are given anew; not
 * again before NET_SWEEP_SHARE times as long as that took has passed. */
static void net_sweep(evutil_socket_t fd, short events, void *arg) {
  (void)fd;
  (void)events;
  net_listener *listener = arg;
  const uint32_t now = net_peers_now_ms();
  if ((int32_t)(now - listener->sweep_after_ms) < 0) return;
  listener->sweep_after_ms = now;
  size_t count;
  const uint16_t *indexes = net_peers_sweep(now, &count);
  if (count == 0) return;
  if (netcb_on_forgotten) netcb_on_forgotten(indexes, count);
  net_peers_reuse();
  const uint32_t done = net_peers_now_ms();
  listener->sweep_after_ms = done + (done - now) * NET_SWEEP_SHARE;
}

/* Opens one listening socket on `address` and registers it with on_accept;
 * `v6_only` applies to an IPv6 socket: 1 for IPv6 peers only, 0 for both
 * families, -1 to leave the kernel's default. The port it got, or 0 when the
 * kernel serves no such sockets, or forbids `v6_only` 0. */
static uint16_t net_listen_on(net_listener *listener, struct sockaddr_storage *address,
                              int v6_only) {
  evutil_socket_t fd = socket(address->ss_family, SOCK_STREAM, 0);
  if (fd < 0 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT) && v6_only >= 0) return 0;
  if (fd < 0) err(1, "socket failed");
  if (evutil_make_socket_nonblocking(fd) < 0 || evutil_make_listen_socket_reuseable(fd) < 0) {
    err(1, "socket options failed");
  }
  if (v6_only >= 0 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof(v6_only)) < 0) {
    close(fd);
    return 0;
  }
  const socklen_t length =
      address->ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
  if (bind(fd, (struct sockaddr *)address, length) < 0) err(1, "bind failed");
  if (listen(fd, NET_LISTEN_BACKLOG) < 0) err(1, "listen failed");
  struct event *accepting =
      event_new(listener->loops[0].base, fd, EV_READ | EV_PERSIST, on_accept, listener);
  if (accepting == NULL || event_add(accepting, NULL) < 0) errx(1, "listen event failed");
  listener->accepting[listener->listening++] = accepting;
  struct sockaddr_storage bound;
  socklen_t bound_length = sizeof(bound);
  getsockname(fd, (struct sockaddr *)&bound, &bound_length);
  return ntohs(bound.ss_family == AF_INET6 ? ((struct sockaddr_in6 *)&bound)->sin6_port
                                           : ((struct sockaddr_in *)&bound)->sin_port);
}

net_listener *net_listen(struct event_base *const *bases, int count, const char *address,
                         uint16_t port, const net_bounds *bounds) {
  net_listener *listener = calloc(1, sizeof(*listener));
  if (listener == NULL) err(1, "listener malloc failed");
  listener->bounds = *bounds;
  listener->loop_count = count;
  pthread_mutex_init(&listener->pause_lock, NULL);
  pthread_condattr_t monotonic;
  pthread_condattr_init(&monotonic);
  pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
  pthread_cond_init(&listener->pause_taken, &monotonic);
  pthread_condattr_destroy(&monotonic);
  for (int i = 0; i < count; i++) {
    net_loop *loop = &listener->loops[i];
    loop->base = bases[i];
    loop->listener = listener;
    loop->index = (unsigned)i;
    loop->input = calloc(1, NET_INPUT_HIGH_WATER + NET_INPUT_SLACK);
    if (loop->input == NULL) err(1, "input buffer malloc failed");
    loop->budget = net_budget_rate_of(bounds->pixels_per_second);
    if (netcb_on_loop) netcb_on_loop(loop);
  }
  struct sockaddr_storage where;
  if (address != NULL) {
    if (!net_parse_address(address, port, &where)) errx(1, "bind failed: no address: %s", address);
    listener->port = net_listen_on(listener, &where, -1);
  } else {
    net_parse_address("::", port, &where);
    listener->port = net_listen_on(listener, &where, 0);
    if (listener->port == 0) {
      /* No dual-stack socket: IPv6 on its own where the kernel has it, and IPv4. */
      listener->port = net_listen_on(listener, &where, 1);
      if (listener->port == 0) {
        fprintf(stderr,
                "IPv6 sockets are refused here (%s): serving IPv4 only; for IPv6 clients, allow "
                "AF_INET6 (RestrictAddressFamilies= of the service) or IPv6 in the kernel\n",
                strerror(errno));
      }
      net_parse_address("0.0.0.0", listener->port != 0 ? listener->port : port, &where);
      const uint16_t v4 = net_listen_on(listener, &where, -1);
      if (listener->port == 0) listener->port = v4;
    }
  }
  net_fit_descriptors(listener);
  listener->sweep_after_ms = net_peers_now_ms();
  listener->sweeping = event_new(listener->loops[0].base, -1, EV_PERSIST, net_sweep, listener);
  const struct timeval every = net_milliseconds(NET_SWEEP_MS);
  if (listener->sweeping == NULL || event_add(listener->sweeping, &every) < 0) {
    errx(1, "player table timer failed");
  }
  return listener;
}

void net_listener_free(net_listener *listener) {
  event_free(listener->sweeping);
  for (int i = 0; i < listener->listening; i++) {
    const evutil_socket_t fd = event_get_fd(listener->accepting[i]);
    event_free(listener->accepting[i]);
    evutil_closesocket(fd);
  }
  for (int i = 0; i < listener->loop_count; i++) free(listener->loops[i].input);
  pthread_cond_destroy(&listener->pause_taken);
  pthread_mutex_destroy(&listener->pause_lock);
  free(listener);
}

void net_listener_counts(const net_listener *listener, net_counts *counts) {
  memset(counts, 0, sizeof(*counts));
  counts->accepted = __atomic_load_n(&listener->accepted, __ATOMIC_RELAXED);
  for (int i = 0; i < NET_REFUSAL_COUNT; i++) {
    counts->refused[i] = __atomic_load_n(&listener->refused[i], __ATOMIC_RELAXED);
  }
  counts->shed = __atomic_load_n(&listener->shed, __ATOMIC_RELAXED);
  counts->banned = __atomic_load_n(&listener->banned, __ATOMIC_RELAXED);
  for (int i = 0; i < listener->loop_count; i++) {
    counts->received_bytes += __atomic_load_n(&listener->loops[i].received_bytes, __ATOMIC_RELAXED);
    counts->errors += __atomic_load_n(&listener->loops[i].errors, __ATOMIC_RELAXED);
    counts->withheld += __atomic_load_n(&listener->loops[i].withheld, __ATOMIC_RELAXED);
  }
}

void *net_loop_thread(void *base) {
  event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY);
  return NULL;
}

/* Takes the connection out of its loop's list, if it is in it. */
static void net_unlist(net_client *client) {
  net_loop *loop = client->loop;
  if (client->previous == NULL && loop->clients != client) return;
  if (client->previous != NULL) {
    client->previous->next = client->next;
  } else {
    loop->clients = client->next;
  }
  if (client->next != NULL) client->next->previous = client->previous;
  client->next = client->previous = NULL;
}

/* Gives back a connection's place in the counts of its loop and its address,
 * and its record; a record shed by the listener meanwhile is freed by its
 * net_shed_handed, which is on its way. */
static void net_forget(net_client *client) {
  net_unlist(client);
  int awaited = 0;
  if (client->refused) {
    client->loop->listener->refusals--;
  } else {
    awaited = !net_peers_release(&client->peer, net_peers_now_ms()) && client->state != NET_SHED;
  }
  __atomic_fetch_sub(&client->loop->connections, 1, __ATOMIC_RELAXED);
  free(client->kept);
  client->kept = NULL;
  if (awaited) {
    client->fd = -1;
  } else {
    free(client);
  }
}

static void net_free(net_client *client) {
  if (!client->refused && netcb_on_close) netcb_on_close(client);
  if (client->holds & NET_HOLD_BUDGET) net_peers_throttle(&client->peer, 0, net_peers_now_ms());
  if (client->resume != NULL) event_free(client->resume);
  if (client->linger_end != NULL) event_free(client->linger_end);
  if (client->idle != NULL) event_free(client->idle);
  if (client->readable != NULL) event_free(client->readable);
  bufferevent_free(client->bufev);
  net_forget(client);
}

static const char net_refusal[] = "ERROR: Too many connections\n";
static const char net_banned[] = "ERROR: Banned\n";

/* Closes a connection the listener shed for a newcomer, on its loop's thread:
 * at once, since the newcomer holds its place already; it reads the refusal
 * line if nothing else waits to go out to it. A record whose connection has
 * ended meanwhile (fd -1) is only freed. */
static void net_shed_handed(evutil_socket_t fd, short events, void *arg) {
  (void)fd;
  (void)events;
  net_client *client = arg;
  if (client->fd < 0) {
    free(client);
    return;
  }
  const int lingering = client->state == NET_LINGERING;
  client->state = NET_SHED;
  if (!lingering && evbuffer_get_length(bufferevent_get_output(client->bufev)) == 0) {
    (void)!send(client->fd, net_refusal, sizeof(net_refusal) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  net_free(client);
}

/* Has the connection of `link`, shed by net_peers_admit, closed by its loop. */
static void net_shed(net_peer_link *link) {
  net_client *client = (net_client *)(void *)((char *)link - offsetof(net_client, peer));
  net_loop *loop = client->loop;
  if (loop == &loop->listener->loops[0]) {
    net_shed_handed(-1, 0, client);
    return;
  }
  const struct timeval now = {0, 0};
  if (event_base_once(loop->base, -1, EV_TIMEOUT, net_shed_handed, client, &now) < 0) {
    fprintf(stderr, "closing a connection for a newcomer failed\n");
  }
}

static void net_resume_accepting(evutil_socket_t fd, short events, void *arg) {
  (void)fd;
  (void)events;
  net_listener *listener = arg;
  for (int i = 0; i < listener->listening; i++) event_add(listener->accepting[i], NULL);
}

/* Takes the listener out of its loop for ACCEPT_REST_MS; the pending
 * connections wait in the backlog meanwhile. */
static void net_rest_accepting(net_listener *listener) {
  const struct timeval rest = net_milliseconds(ACCEPT_REST_MS);
  if (event_base_once(listener->loops[0].base, -1, EV_TIMEOUT, net_resume_accepting, listener,
                      &rest) == 0) {
    for (int i = 0; i < listener->listening; i++) event_del(listener->accepting[i]);
  }
}

/* How long the connection has gone without completing a line at `now`,
 * the time it was paused not counted. */
static uint32_t net_idle_ms(const net_client *client, uint32_t now) {
  uint32_t idle = now - __atomic_load_n(&client->peer.active_ms, __ATOMIC_RELAXED);
  if (client->resumed && now - client->resumed_active_ms < idle) {
    idle = now - client->resumed_active_ms;
  }
  return idle;
}

/* Closes an open connection that has completed no line for the idle timeout;
 * otherwise looks again when it would have. */

static void net_idle_check(evutil_socket_t fd, short events, void *arg) {
  (void)fd;
  (void)events;
  net_client *client = arg;
  const uint32_t timeout = client->loop->listener->bounds.idle_timeout_ms;
  const uint32_t idle = net_idle_ms(client, net_peers_now_ms());
  /* Lines held back for the budget have come whole: the time they wait is
   * no idleness of the client's; nor is a pause, which is the operator's. */
  if (client->holds & (NET_HOLD_BUDGET | NET_HOLD_PAUSE)) {
    const struct timeval again = net_milliseconds((int)timeout);
    evtimer_add(client->idle, &again);
    return;
  }
  if (idle >= timeout) {
    net_err(client, "Idle for too long");
    return;
  }
  const struct timeval rest = net_milliseconds((int)(timeout - idle));
  evtimer_add(client->idle, &rest);
}

static void net_budget_refilled(evutil_socket_t fd, short events, void *client);

/* Holds an open connection while the wall is paused; 1 then. Where its loop
 * has not taken the pause yet, the connection takes it as it would read. */
static int net_hold_if_paused(net_client *client) {
  if (client->state != NET_OPEN || client->refused ||
      !__atomic_load_n(&client->loop->listener->paused, __ATOMIC_ACQUIRE)) {
    return 0;
  }
  net_hold(client, NET_HOLD_PAUSE);
  return 1;
}

/* Makes a connection handed to its loop live there: its buffered event for
 * the output, its read event, and the protocol's or the refusal's first say.
 * Runs on the loop's thread. */
static void net_open(net_client *client) {
  net_loop *loop = client->loop;
  struct event_base *base = loop->base;
  client->next = loop->clients;
  if (loop->clients != NULL) loop->clients->previous = client;
  loop->clients = client;
  client->bufev = bufferevent_socket_new(base, client->fd, BEV_OPT_CLOSE_ON_FREE);
  if (client->bufev != NULL) {
    client->readable = event_new(base, client->fd, EV_READ | EV_PERSIST, netev_on_read, client);
  }
  if (client->readable != NULL && !client->refused) {
    client->idle = evtimer_new(base, net_idle_check, client);
    /* Made now where there is a budget, so that holding for it never fails. */
    const int budgeted = client->loop->budget.pixels_per_second != 0;
    if (budgeted) client->resume = evtimer_new(base, net_budget_refilled, client);
    if (client->idle == NULL || (budgeted && client->resume == NULL)) {
      if (client->idle != NULL) event_free(client->idle);
      if (client->resume != NULL) event_free(client->resume);
      client->idle = client->resume = NULL;
      event_free(client->readable);
      client->readable = NULL;
    }
  }
  if (client->readable == NULL) {
    fprintf(stderr, "bufferevent for client failed\n");
    if (client->bufev != NULL) {
      bufferevent_free(client->bufev);
    } else {
      close(client->fd);
    }
    net_forget(client);
    return;
  }
  evutil_make_socket_nonblocking(client->fd);
  bufferevent_setcb(client->bufev, NULL, netev_on_write, netev_on_error, client);
  if (client->refused) {
    net_err(client, client->refused == NET_TURNED_AWAY_BANNED ? "Banned" : "Too many connections");
  } else if (netcb_on_connect) {
    netcb_on_connect(client);
  }
  if (client->idle != NULL && !net_is_closing(client)) {
    const struct timeval idle =
        net_milliseconds((int)client->loop->listener->bounds.idle_timeout_ms);
    evtimer_add(client->idle, &idle);
  }
  /* A client rejected by the connect callback still gets its reply written. */
  bufferevent_enable(client->bufev, EV_WRITE);
  if (client->state == NET_OPEN && !net_is_held(client) && !net_hold_if_paused(client)) {
    event_add(client->readable, NULL);
  }
}

static void net_open_handed(evutil_socket_t fd, short events, void *client) {
  (void)fd;
  (void)events;
  net_open(client);
}

/* The loop with the fewest connections; the first of them on a tie. */
static net_loop *net_least_busy(net_listener *listener) {
  net_loop *best = &listener->loops[0];
  unsigned fewest = __atomic_load_n(&best->connections, __ATOMIC_RELAXED);
  for (int i = 1; i < listener->loop_count; i++) {
    const unsigned n = __atomic_load_n(&listener->loops[i].connections, __ATOMIC_RELAXED);
    if (n < fewest) {
      best = &listener->loops[i];
      fewest = n;
    }
  }
  return best;
}

/* Takes one pending connection and hands it to a loop; 0 when none was left
 * or accepting failed. */
static int net_accept_one(net_listener *listener, evutil_socket_t listen_fd) {
  struct sockaddr_storage peer;
  socklen_t peer_len = sizeof(peer);
  evutil_socket_t fd = accept(listen_fd, (struct sockaddr *)&peer, &peer_len);
  if (fd < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      accept_worked(&listener->rest);
    } else if (accept_must_rest(error)) {
      accept_say_resting(&listener->rest, "", error);
      net_rest_accepting(listener);
    } else {
      perror("accept failed");
    }
    return 0;
  }
  net_client *client = calloc(1, sizeof(*client));
  if (client == NULL) {
    perror("client malloc failed");
    close(fd);
    return 0;
  }
  client->fd = fd;
  client->address = net_address_of((const struct sockaddr *)&peer);
  const net_bounds *bounds = &listener->bounds;
  net_peer_link *shed = NULL;
  net_refusal_reason why;
  if (bans_match(&client->address, time(NULL))) {
    /* Before admission, so that a banned newcomer sheds nobody. */
    client->refused = NET_TURNED_AWAY_BANNED;
    NET_ADD(listener->banned, 1);
  } else if (!net_peers_admit(&client->peer, &client->address, bounds->per_address,
                              bounds->max_connections, bounds->recent_ms, net_peers_now_ms(), &shed,
                              &why)) {
    client->refused = NET_TURNED_AWAY_CROWDED;
    NET_ADD(listener->refused[why], 1);
  } else {
    NET_ADD(listener->accepted, 1);
  }
  if (shed != NULL) {
    NET_ADD(listener->shed, 1);
    net_shed(shed);
  }
  if (client->refused && listener->refusals >= listener->refusals_most) {
    /* What the newcomer sent already is read, so that closing sends no reset
     * that could overtake the refusal. */
    (void)!recv(fd, listener->loops[0].input, NET_INPUT_HIGH_WATER, MSG_DONTWAIT);
    const int banned = client->refused == NET_TURNED_AWAY_BANNED;
    (void)!send(fd, banned ? net_banned : net_refusal,
                banned ? sizeof(net_banned) - 1 : sizeof(net_refusal) - 1,
                MSG_DONTWAIT | MSG_NOSIGNAL);
    close(fd);
    free(client);
    return 1;
  }
  /* Refusals stay with the listener's loop, which counts them. */
  client->loop = client->refused ? &listener->loops[0] : net_least_busy(listener);
  if (client->refused) listener->refusals++;
  __atomic_fetch_add(&client->loop->connections, 1, __ATOMIC_RELAXED);
  if (client->loop == &listener->loops[0]) {
    net_open(client);
    return 1;
  }
  const struct timeval now = {0, 0};
  if (event_base_once(client->loop->base, -1, EV_TIMEOUT, net_open_handed, client, &now) < 0) {
    fprintf(stderr, "handing a client to its loop failed\n");
    close(fd);
    net_forget(client);
    return 0;
  }
  return 1;
}

/* Closes the connections of `loop` whose player is banned now. */
static void net_close_banned_on(evutil_socket_t fd, short events, void *arg) {
  (void)fd;
  (void)events;
  net_loop *loop = arg;
  const time_t now = time(NULL);
  for (net_client *client = loop->clients, *next; client != NULL; client = next) {
    next = client->next; /* A release may free the client. */
    if (client->refused || client->state == NET_LINGERING || !bans_match(&client->address, now)) {
      continue;
    }
    /* What it sent and was not handed over yet, behind a pause, goes too. */
    client->kept_len = 0;
    if (!net_is_closing(client)) net_err(client, "Banned");
    /* Closing, it is not held for a pause, or it would wait for the resume. */
    net_release(client, NET_HOLD_PAUSE);
  }
}

void net_close_banned(net_listener *listener) {
  const struct timeval now = {0, 0};
  for (int i = 0; i < listener->loop_count; i++) {
    if (event_base_once(listener->loops[i].base, -1, EV_TIMEOUT, net_close_banned_on,
                        &listener->loops[i], &now) < 0) {
      fprintf(stderr, "closing the connections of a banned player failed\n");
    }
  }
}

/* Has every connection of `loop` take the listener's pause or resume. */
static void net_take_pause(evutil_socket_t fd, short events, void *arg) {
  (void)fd;
  (void)events;
  net_loop *loop = arg;
  net_listener *listener = loop->listener;
  const int paused = __atomic_load_n(&listener->paused, __ATOMIC_ACQUIRE);
  for (net_client *client = loop->clients, *next; client != NULL; client = next) {
    next = client->next; /* A release may free the client. */
    if (paused) {
      net_hold_if_paused(client);
    } else {
      net_release(client, NET_HOLD_PAUSE);
    }
  }
  pthread_mutex_lock(&listener->pause_lock);
  listener->pause_waiting--;
  pthread_cond_signal(&listener->pause_taken);
  pthread_mutex_unlock(&listener->pause_lock);
}

int net_pause(net_listener *listener, int paused) {
  __atomic_store_n(&listener->paused, paused, __ATOMIC_RELEASE);
  const struct timeval now = {0, 0};
  int told = 1;
  pthread_mutex_lock(&listener->pause_lock);
  for (int i = 0; i < listener->loop_count; i++) {
    if (event_base_once(listener->loops[i].base, -1, EV_TIMEOUT, net_take_pause,
                        &listener->loops[i], &now) == 0) {
      listener->pause_waiting++;
    } else {
      told = 0;
    }
  }
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += NET_PAUSE_WAIT_MS / 1000;
  deadline.tv_nsec += NET_PAUSE_WAIT_MS % 1000 * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  int waited = 0;
  while (listener->pause_waiting > 0 && waited == 0) {
    waited = pthread_cond_timedwait(&listener->pause_taken, &listener->pause_lock, &deadline);
  }
  const int taken = told && listener->pause_waiting == 0;
  pthread_mutex_unlock(&listener->pause_lock);
  return taken;
}

int net_is_paused(const net_listener *listener) {
  return __atomic_load_n(&listener->paused, __ATOMIC_ACQUIRE);
}

void on_accept(evutil_socket_t listen_fd, short events, void *listener) {
  (void)events;
  int taken = 0;
  while (taken < NET_ACCEPT_BATCH && net_accept_one(listener, listen_fd)) taken++;
}

/* Keeps `len` bytes of input at `data` for the client until more arrives or
 * its pause ends; 0 when no memory is left for them ("client malloc failed"
 * on stderr). */
static int net_keep(net_client *client, const char *data, size_t len) {
  /* A partial line fits NET_LINE_MAX bytes; only lines held back by a pause
   * need more, as much as they are, and that room is given back once they are
   * handed over. */
  size_t size = len > NET_LINE_MAX ? len : NET_LINE_MAX;
  if (len == 0 && client->kept_size <= NET_LINE_MAX) size = client->kept_size;
  if (size != client->kept_size) {
    char *kept = realloc(client->kept, size);
    if (kept == NULL) {
      perror("client malloc failed");
      return 0;
    }
    client->kept = kept;
    client->kept_size = size;
  }
  if (len > 0) memcpy(client->kept, data, len);
  client->kept_len = len;
  return 1;
}

/* Bytes of input looked at for line feeds at once. */
#define NET_BLOCK 64

/* The line feeds among the NET_BLOCK bytes at `p`: bit i is set where p[i]
 * is one. A whole block at a time, since lines are short: a search for each
 * line's end on its own costs a call or a mispredicted loop exit per line. */
static uint64_t net_line_feeds(const char *p) {
  uint64_t feeds = 0;
#ifdef __SSE2__
  const __m128i lf = _mm_set1_epi8('\n');
  for (int i = 0; i < NET_BLOCK / 16; i++) {
    const __m128i bytes = _mm_loadu_si128((const __m128i *)(const void *)(p + 16 * i));
    feeds |= (uint64_t)(uint16_t)_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)) << (16 * i);
  }
#else
  typedef unsigned long word;
  enum { kWord = sizeof(word) };
  const word ones = ~(word)0 / 255, low7 = ones * 0x7f;
  /* Bits 7, 14, ... 7 * kWord: times this, bit 8 * i moves to 7 * kWord + i,
   * and no two of the products meet. */
  word gather = 0;
  for (int k = 1; k <= kWord; k++) gather |= (word)1 << (7 * k);
  for (int i = 0; i < NET_BLOCK / kWord; i++) {
    word w;
    memcpy(&w, p + kWord * i, sizeof(w));
    w ^= ones * '\n';
    /* Bit 7 of each byte that is zero now, exactly (no carry crosses a byte). */
    const word zero = ~(((w & low7) + low7) | w | low7);
    feeds |= (uint64_t)((zero >> 7) * gather >> (7 * kWord)) << (kWord * i);
  }
#endif
  return feeds;
}

/* Refuses a line longer than NET_LINE_MAX: no more of the `len` bytes of
 * input is looked at. */
static size_t net_refuse_long_line(net_client *client, size_t len) {
  net_err(client, "Line to long");
  return len;
}

/* Whether a record, not a line, starts at `p`.
 * REQUIRES: two readable bytes at `p`. */
static int net_is_record(const char *p) {
  uint16_t start, tag;
  memcpy(&start, p, sizeof(start));
  memcpy(&tag, NET_RECORD_TAG, sizeof(tag));
  return start == tag && netcb_on_records != NULL;
}

/* The end of the first `lines` lines of the `len` bytes at `text`, line
 * feeds included; `len` where it holds fewer.
 * REQUIRES: NET_BLOCK readable bytes from every block of `text` on. */
static size_t net_lines_end(const char *text, size_t len, size_t lines) {
  for (size_t block = 0; block < len; block += NET_BLOCK) {
    uint64_t feeds = net_line_feeds(text + block);
    if (len - block < NET_BLOCK) feeds &= (UINT64_C(1) << (len - block)) - 1;
    const unsigned in_block = (unsigned)__builtin_popcountll(feeds);
    if (in_block < lines) {
      lines -= in_block;
      continue;
    }
    while (--lines > 0) feeds &= feeds - 1;
    return block + (size_t)__builtin_ctzll(feeds) + 1;
  }
  return len;
}

/* Hands the complete records that follow each other from `at` on to
 * netcb_on_records, up to where a line starts or the input ends before
 * `end`, as many as the budget lets it; returns where they end. Apart, so
 * that its loop, run for every record, keeps what it looks at in
 * registers. */
__attribute__((noinline)) static char *net_take_records(net_client *client, char *at,
                                                        const char *end) {
  char *past = at;
  const char *limit = end;
  if (client->units_left < (size_t)(end - at) / NET_RECORD_SIZE) {
    limit = at + client->units_left * NET_RECORD_SIZE;
  }
  while (limit - past >= NET_RECORD_SIZE && net_is_record(past)) past += NET_RECORD_SIZE;
  const size_t count = (size_t)(past - at) / NET_RECORD_SIZE;
  if (count != 0) netcb_on_records(client, at, count);
  if (client->budgeted) client->units_left -= count;
  if (client->units_left == 0 && end - past >= NET_RECORD_SIZE && net_is_record(past)) {
    net_hold(client, NET_HOLD_BUDGET);
  }
  return past;
}

/* Most lines of an input handed to netcb_on_read in a row without offering
 * them to netcb_on_lines first, once it has declined several in a row. */
#define NET_OFFER_BACKOFF_MAX 15

/* The offers of lines to netcb_on_lines within one input. After each line it
 * declines, the next `skip` lines go to netcb_on_read without an offer, twice
 * as many as after the last one plus one if that was declined too, up to
 * NET_OFFER_BACKOFF_MAX: a stream of lines it does not take costs few offers. */
typedef struct net_offers {
  unsigned skip, backoff;
} net_offers;

/* Whether the next line is to be offered to netcb_on_lines. */
static int net_offer_due(net_offers *offers) {
  if (netcb_on_lines == NULL) return 0;
  if (offers->skip == 0) return 1;
  offers->skip--;
  return 0;
}

/* Hands over the runs of records from `line` on and, unless the client is
 * held, the runs of lines that netcb_on_lines takes, as many as the budget
 * lets it, up to what neither takes; returns where they end. */
static char *net_take_offered(net_client *client, char *line, const char *end, net_offers *offers) {
  for (;;) {
    if (net_is_record(line)) line = net_take_records(client, line, end);
    if (netcb_on_lines == NULL || line == end || net_is_record(line) || net_is_held(client) ||
        client->units_left == 0) {
      return line;
    }
    size_t offered = (size_t)(end - line);
    /* Every line is one byte at least: only a budget can cut the offer. */
    if (client->units_left < offered) offered = net_lines_end(line, offered, client->units_left);
    size_t lines;
    const size_t taken = netcb_on_lines(client, line, offered, &lines);
    if (taken == 0) {
      offers->backoff = offers->backoff * 2 + 1;
      if (offers->backoff > NET_OFFER_BACKOFF_MAX) offers->backoff = NET_OFFER_BACKOFF_MAX;
      offers->skip = offers->backoff;
      return line;
    }
    if (client->budgeted) client->units_left -= lines;
    offers->backoff = 0;
    line += taken;
  }
}

/* Hands every complete line of the `len` bytes at `text` over, in runs to
 * netcb_on_lines as far as it takes them and one by one to netcb_on_read,
 * and every run of records to netcb_on_records, until none is left, a record
 * is not complete yet or the client is held; returns how many bytes were
 * handed over, line feeds included. A line longer than NET_LINE_MAX ends the
 * input: the client gets "Line to long", and all of `text` counts as taken.
 * A line or record found once client->units_left is spent holds the client
 * for its budget.
 * REQUIRES: NET_BLOCK readable bytes from every block of `text` on. */
static size_t net_take_input(net_client *client, char *text, size_t len) {
  const char *const end = text + len;
  net_offers offers = {0, 0};
  char *line = net_take_offered(client, text, end, &offers);
  /* A record not complete yet: nothing behind it is a line. */
  if (net_is_record(line)) return (size_t)(line - text);
  for (size_t block = 0; block < len && !net_is_held(client); block += NET_BLOCK) {
    /* Past what is taken already, in whole blocks. */
    if (line >= text + block + NET_BLOCK) block = (size_t)(line - text) / NET_BLOCK * NET_BLOCK;
    char *const start = text + block;
    uint64_t feeds = net_line_feeds(start);
    /* What lies beyond the input is no line feed of it, */
    if (len - block < NET_BLOCK) feeds &= (UINT64_C(1) << (len - block)) - 1;
    /* nor what lies in what was taken already. */
    if (line > start) feeds &= ~UINT64_C(0) << (line - start);
    /* Only the first line ending in a block can be too long: every later
     * one begins in the block. */
    if (feeds != 0 && start + __builtin_ctzll(feeds) - line > NET_LINE_MAX) {
      return net_refuse_long_line(client, len);
    }
    for (; feeds != 0 && !net_is_held(client); feeds &= feeds - 1) {
      if (client->units_left == 0) {
        net_hold(client, NET_HOLD_BUDGET);
        break;
      }
      client->units_left -= (size_t)client->budgeted;
      char *lf = start + __builtin_ctzll(feeds);
      *lf = '\0';
      if (lf != line && lf[-1] == '\r') lf[-1] = '\0';
      netcb_on_read(client, line);
      line = lf + 1;
      if (net_is_record(line) || net_offer_due(&offers)) {
        line = net_take_offered(client, line, end, &offers);
        if (net_is_record(line)) return (size_t)(line - text);
        if (line >= start + NET_BLOCK) break;
        /* The feeds before the line are gone, and so is the bit below it,
         * which the loop clears next. */
        const unsigned at = (unsigned)(line - start);
        feeds = (feeds & ~UINT64_C(0) << at) | UINT64_C(1) << (at - 1);
      }
    }
  }
  /* NET_LINE_MAX + 1 bytes without a line feed are too long already. */
  if (!net_is_held(client) && (size_t)(end - line) > NET_LINE_MAX) {
    return net_refuse_long_line(client, len);
  }
  return (size_t)(line - text);
}

/* Resumes a connection held for its budget once the budget has refilled. */
static void net_budget_refilled(evutil_socket_t fd, short events, void *client) {
  (void)fd;
  (void)events;
  net_release(client, NET_HOLD_BUDGET);
}

/* net_take_input within the budget of the client's player, if any, and the
 * connection counts as active when it completed a line or a record. The
 * budget is touched once for the whole input: as many pixels as there are
 * bytes are taken from it (no more can be lines or records), and those left
 * are given back. Returns the bytes handed over; *units is the lines and
 * records among them where there is a budget. */
static size_t net_take_lines(net_client *client, char *text, size_t len, size_t *units) {
  const net_budget_rate *rate = &client->loop->budget;
  net_peer *player = client->peer.player;
  const int budgeted = client->budgeted = rate->pixels_per_second != 0 && player != NULL;
  const net_budget_time now = budgeted ? net_budget_now() : 0;
  const size_t granted = budgeted ? net_budget_take(&player->budget, rate, len, now) : 0;
  client->units_left = budgeted ? granted : NET_UNITS_UNLIMITED;
  const size_t taken = net_take_input(client, text, len);
  *units = 0;
  if (budgeted) {
    *units = granted - client->units_left;
    net_budget_give_back(&player->budget, rate, client->units_left);
    /* A connection of a test's own making may have no timer. */
    if (client->holds & NET_HOLD_BUDGET && client->resume != NULL &&
        !evtimer_pending(client->resume, NULL)) {
      const struct timeval wait =
          net_milliseconds((int)net_budget_wait_ms(&player->budget, rate, net_budget_now()));
      evtimer_add(client->resume, &wait);
    }
  }
  if (taken != 0) net_peers_completed(&client->peer, net_peers_now_ms());
  if (netcb_on_taken) netcb_on_taken(client);
  return taken;
}

/* Hands over the lines of the first `len` bytes of the loop's input buffer
 * and keeps the rest; 0 when the rest could not be kept. *units as
 * net_take_lines. */
static int net_process(net_client *client, size_t len, size_t *units) {
  char *input = client->loop->input;
  const size_t taken = net_take_lines(client, input, len, units);
  return net_keep(client, input + taken, len - taken);
}

/* Puts the input kept for the client at the start of its loop's buffer;
 * returns its length. */
static size_t net_restore(net_client *client) {
  const size_t len = client->kept_len;
  if (len > 0) memcpy(client->loop->input, client->kept, len);
  return len;
}

/* Read event of a lingering connection: throws the input away. */
static void net_discard(net_client *client) {
  const ssize_t n = recv(client->fd, client->loop->input, NET_INPUT_HIGH_WATER, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0 || (size_t)n >= client->linger_left) {
    net_free(client);
  } else {
    client->linger_left -= (size_t)n;
  }
}

/* Stops reading for good; the output still queued is written, and a peer that
 * takes none of it for NET_DRAIN_TIMEOUT_MS ends the connection. */
static void net_start_closing(net_client *client) {
  if (net_is_closing(client)) return;
  client->state = NET_CLOSING;
  if (client->readable != NULL) event_del(client->readable);
  if (client->idle != NULL) event_del(client->idle);
  const struct timeval drain = net_milliseconds(NET_DRAIN_TIMEOUT_MS);
  bufferevent_set_timeouts(client->bufev, NULL, &drain);
}

void netev_on_read(evutil_socket_t fd, short events, void *arg) {
  (void)events;
  net_client *client = arg;
  if (client->state == NET_LINGERING) {
    net_discard(client);
    return;
  }
  if (net_hold_if_paused(client)) return;
  char *input = client->loop->input;
  size_t len = net_restore(client);
  ssize_t n = 0;
  int error = 0;
  /* A read that fills its room is followed by another at once, until the
   * connection has had its share of the wake-up. */
  for (size_t woken = 0; woken < NET_INPUT_PER_WAKE; woken += (size_t)n) {
    size_t room = NET_INPUT_HIGH_WATER - len;
    if (room > NET_INPUT_PER_WAKE - woken) room = NET_INPUT_PER_WAKE - woken;
    n = recv(fd, input + len, room, 0);
    if (n <= 0) {
      error = n < 0 ? errno : 0;
      break;
    }
    len += (size_t)n;
    NET_ADD(client->loop->received_bytes, (uint64_t)n);
    size_t units;
    const size_t taken = net_take_lines(client, input, len, &units);
    len -= taken;
    memmove(input, input + taken, len);
    /* A read that fills its room most likely leaves more waiting. */
    if ((size_t)n < room || client->state != NET_OPEN || net_is_held(client)) break;
  }
  if (!net_keep(client, input, len)) {
    net_free(client);
  } else if (n > 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
    return;
  } else if (n == 0 && evbuffer_get_length(bufferevent_get_output(client->bufev)) > 0) {
    /* A peer that has only ended its sending side still reads its replies. */
    net_start_closing(client);
  } else {
    net_free(client);
  }
}

static void net_linger_expired(evutil_socket_t fd, short events, void *client) {
  (void)fd;
  (void)events;
  net_free(client);
}

/* Closes a connection whose output has all been written. Closing a socket
 * with unread input makes the kernel send a reset, which can drop the replies
 * the peer has not read yet; so the sending side is shut down first, and the
 * peer's input is read away until its end of file, NET_LINGER_BYTES or
 * NET_LINGER_MS, whichever comes first. */
static void net_linger(net_client *client) {
  client->linger_end = evtimer_new(client->loop->base, net_linger_expired, client);
  const struct timeval linger = net_milliseconds(NET_LINGER_MS);
  if (client->linger_end == NULL || shutdown(client->fd, SHUT_WR) < 0 ||
      evtimer_add(client->linger_end, &linger) < 0) {
    net_free(client);
    return;
  }
  client->state = NET_LINGERING;
  client->linger_left = NET_LINGER_BYTES;
  free(client->kept);
  client->kept = NULL;
  client->kept_len = client->kept_size = 0;
  bufferevent_setcb(client->bufev, NULL, NULL, netev_on_error, client);
  event_add(client->readable, NULL);
}

/* A closing connection lingers once its output is written and no hold keeps
 * lines of it back. */
static void net_linger_when_done(net_client *client) {
  if (net_is_closing(client) && client->state != NET_LINGERING && !net_is_held(client) &&
      evbuffer_get_length(bufferevent_get_output(client->bufev)) == 0) {
    net_linger(client);
  }
}

void net_hold(net_client *client, net_hold_reason reason) {
  /* Their input is read away, or they are gone. */
  if ((client->holds & reason) || client->state == NET_LINGERING || client->state == NET_SHED) {
    return;
  }
  if (reason == NET_HOLD_BUDGET) net_peers_throttle(&client->peer, 1, net_peers_now_ms());
  if (reason == NET_HOLD_PAUSE) client->paused_idle_ms = net_idle_ms(client, net_peers_now_ms());
  if (client->holds == 0 && client->readable != NULL) event_del(client->readable);
  client->holds |= reason;
}

void net_release(net_client *client, net_hold_reason reason) {
  if (!(client->holds & reason)) return;
  client->holds &= ~(unsigned)reason;
  if (reason == NET_HOLD_BUDGET) net_peers_throttle(&client->peer, 0, net_peers_now_ms());
  if (reason == NET_HOLD_PAUSE) {
    client->resumed_active_ms = net_peers_now_ms() - client->paused_idle_ms;
    client->resumed = 1;
  }
  /* A pause taken meanwhile holds what the other reason held back. */
  if (net_is_held(client) || net_hold_if_paused(client)) return;
  size_t units;
  if (!net_process(client, net_restore(client), &units)) {
    net_free(client);
    return;
  }
  if (reason == NET_HOLD_BUDGET) NET_ADD(client->loop->withheld, units);
  if (net_is_held(client)) return;
  if (client->state == NET_OPEN) event_add(client->readable, NULL);
  net_linger_when_done(client);
}

void netev_on_write(struct bufferevent *bufev, void *arg) {
  net_client *client = arg;
  struct evbuffer *output = bufferevent_get_output(bufev);
  if ((client->holds & NET_HOLD_OUTPUT) && evbuffer_get_length(output) <= NET_OUTPUT_LIMIT / 2) {
    bufferevent_setwatermark(bufev, EV_WRITE, 0, 0);
    /* It may be freed there. */
    net_release(client, NET_HOLD_OUTPUT);
    return;
  }
  net_linger_when_done(client);
}

void netev_on_error(struct bufferevent *bufev, short events, void *client) {
  (void)bufev;
  (void)events;
  net_free(client);
}

/* Holds the input of a client whose queued output exceeds the limit; the
 * write callback releases it once the output has drained to half. */
static void net_limit_output(net_client *client, struct evbuffer *output) {
  if ((client->holds & NET_HOLD_OUTPUT) || evbuffer_get_length(output) <= NET_OUTPUT_LIMIT) return;
  net_hold(client, NET_HOLD_OUTPUT);
  bufferevent_setwatermark(client->bufev, EV_WRITE, NET_OUTPUT_LIMIT / 2, 0);
}

void net_send(net_client *client, const char *text) {
  struct evbuffer *output = bufferevent_get_output(client->bufev);
  evbuffer_add(output, text, strlen(text));
  evbuffer_add(output, "\n", 1);
  net_limit_output(client, output);
}

void net_err(net_client *client, const char *text) {
  struct evbuffer *output = bufferevent_get_output(client->bufev);
  if (!client->refused) NET_ADD(client->loop->errors, 1);
  evbuffer_add(output, "ERROR: ", 7);
  evbuffer_add(output, text, strlen(text));
  evbuffer_add(output, "\n", 1);
  net_start_closing(client);
  net_limit_output(client, output);
}
