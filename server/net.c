/* Connection layer of pxwall: accepting, line splitting, replies, closing. */
#include "net.h"

#include <err.h>
#include <errno.h>
#include <event2/buffer.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peers.h"

/* Chunks of the input looked at in one pass; more are taken in later passes. */
#define NET_PEEK_CHUNKS 8

void (*netcb_on_connect)(net_client *client);
void (*netcb_on_read)(net_client *client, const char *line);
void (*netcb_on_close)(net_client *client);

char *line_buffer;

struct event *net_listen(struct event_base *base, uint32_t address, uint16_t port) {
  /* Writing to a peer that has gone must fail with EPIPE and end only that
   * connection; by default it ends the process. */
  signal(SIGPIPE, SIG_IGN);
  /* The connection bounds, not the soft descriptor limit, refuse newcomers. */
  struct rlimit descriptors;
  if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
    descriptors.rlim_cur = descriptors.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &descriptors) < 0) perror("raising the descriptor limit failed");
  }
  evutil_socket_t fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) err(1, "socket failed");
  if (evutil_make_socket_nonblocking(fd) < 0 || evutil_make_listen_socket_reuseable(fd) < 0) {
    err(1, "socket options failed");
  }
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(address);
  sin.sin_port = htons(port);
  if (bind(fd, (struct sockaddr *)&sin, sizeof(sin)) < 0) err(1, "bind failed");
  if (listen(fd, NET_LISTEN_BACKLOG) < 0) err(1, "listen failed");
  struct event *listener = event_new(base, fd, EV_READ | EV_PERSIST, on_accept, base);
  if (listener == NULL || event_add(listener, NULL) < 0) errx(1, "listen event failed");
  return listener;
}

static struct timeval net_milliseconds(int ms) {
  struct timeval tv = {ms / 1000, ms % 1000 * 1000};
  return tv;
}

static void net_free(net_client *client) {
  if (!client->refused) {
    net_peers_release(client->address);
    if (netcb_on_close) netcb_on_close(client);
  }
  if (client->linger_end != NULL) event_free(client->linger_end);
  bufferevent_free(client->bufev);
  free(client);
}

static void net_resume_accepting(evutil_socket_t fd, short events, void *listener) {
  (void)fd;
  (void)events;
  event_add(listener, NULL);
}

/* Takes the running listener out of the loop for NET_ACCEPT_REST_MS; the
 * pending connections wait in the backlog meanwhile. */
static void net_rest_accepting(struct event_base *base) {
  struct event *listener = event_base_get_running_event(base);
  if (listener == NULL) return;
  const struct timeval rest = net_milliseconds(NET_ACCEPT_REST_MS);
  if (event_base_once(base, -1, EV_TIMEOUT, net_resume_accepting, listener, &rest) == 0) {
    event_del(listener);
  }
}

/* Takes one pending connection; 0 when none was left or accepting failed. */
static int net_accept_one(evutil_socket_t listen_fd, struct event_base *base) {
  struct sockaddr_storage peer;
  socklen_t peer_len = sizeof(peer);
  evutil_socket_t fd = accept(listen_fd, (struct sockaddr *)&peer, &peer_len);
  if (fd < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return 0;
    perror("accept failed");
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      net_rest_accepting(base);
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
  if (peer.ss_family == AF_INET) client->address = ((struct sockaddr_in *)&peer)->sin_addr.s_addr;
  client->bufev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
  if (client->bufev == NULL) {
    fprintf(stderr, "bufferevent for client failed\n");
    close(fd);
    free(client);
    return 0;
  }
  evutil_make_socket_nonblocking(fd);
  bufferevent_setcb(client->bufev, netev_on_read, netev_on_write, netev_on_error, client);
  bufferevent_setwatermark(client->bufev, EV_READ, 0, NET_INPUT_HIGH_WATER);
  client->refused = fd > NET_MAX_FD || !net_peers_admit(client->address, NET_MAX_PER_ADDRESS);
  if (client->refused) {
    net_err(client, "Too many connections");
  } else if (netcb_on_connect) {
    netcb_on_connect(client);
  }
  /* A client rejected by the connect callback still gets its reply written. */
  bufferevent_enable(client->bufev,
                     client->closing || client->paused ? EV_WRITE : EV_READ | EV_WRITE);
  return 1;
}

void on_accept(evutil_socket_t listen_fd, short events, void *base) {
  (void)events;
  int taken = 0;
  while (taken < NET_ACCEPT_BATCH && net_accept_one(listen_fd, base)) taken++;
}

/* Hands every complete line of the client's input to netcb_on_read until none
 * is left or the client is paused. Each line is copied once, straight from the
 * input's chunks into line_buffer; the consumed bytes are drained per pass. */
static void net_take_lines(net_client *client) {
  struct evbuffer *input = bufferevent_get_input(client->bufev);
  while (!client->paused) {
    struct evbuffer_iovec chunk[NET_PEEK_CHUNKS];
    int chunks = evbuffer_peek(input, -1, NULL, chunk, NET_PEEK_CHUNKS);
    size_t peeked = 0; /* Bytes in the chunks of this pass. */
    size_t taken = 0;  /* Bytes of the lines handed over, line feeds included. */
    size_t len = 0;    /* Bytes of the current line already in line_buffer. */
    for (int i = 0; i < chunks && !client->paused; i++) {
      const char *p = chunk[i].iov_base;
      size_t left = chunk[i].iov_len;
      peeked += left;
      while (left > 0) {
        size_t room = NET_LINE_MAX - len;
        size_t look = left <= room ? left : room + 1;
        const char *lf = memchr(p, '\n', look);
        if (lf == NULL) {
          if (look > room) {
            /* NET_LINE_MAX + 1 bytes without a line feed: too long already. */
            evbuffer_drain(input, evbuffer_get_length(input));
            net_err(client, "Line to long");
            return;
          }
          memcpy(line_buffer + len, p, left);
          len += left;
          break;
        }
        size_t n = (size_t)(lf - p);
        memcpy(line_buffer + len, p, n);
        line_buffer[len + n] = '\0';
        taken += len + n + 1;
        len = 0;
        p = lf + 1;
        left -= n + 1;
        netcb_on_read(client, line_buffer);
        if (client->paused) break;
      }
    }
    size_t whole = evbuffer_get_length(input);
    evbuffer_drain(input, taken);
    if (peeked == whole || client->paused) return;
    if (taken == 0) {
      /* One line spread over more chunks than a pass looks at. */
      evbuffer_pullup(input, whole < NET_LINE_MAX + 1 ? (ssize_t)whole : NET_LINE_MAX + 1);
    }
  }
}

void netev_on_read(struct bufferevent *bufev, void *client) {
  (void)bufev;
  net_take_lines(client);
}

/* Read callback of a lingering connection: throws the input away. */
static void netev_on_linger_read(struct bufferevent *bufev, void *arg) {
  net_client *client = arg;
  struct evbuffer *input = bufferevent_get_input(bufev);
  const size_t discarded = evbuffer_get_length(input);
  evbuffer_drain(input, discarded);
  if (discarded >= client->linger_left) {
    net_free(client);
  } else {
    client->linger_left -= discarded;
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
 * peer's input is read away until its end of file (which netev_on_error
 * takes), NET_LINGER_BYTES or NET_LINGER_MS, whichever comes first. */
static void net_linger(net_client *client) {
  struct bufferevent *bufev = client->bufev;
  client->linger_end = evtimer_new(bufferevent_get_base(bufev), net_linger_expired, client);
  const struct timeval linger = net_milliseconds(NET_LINGER_MS);
  if (client->linger_end == NULL || shutdown(client->fd, SHUT_WR) < 0 ||
      evtimer_add(client->linger_end, &linger) < 0) {
    net_free(client);
    return;
  }
  client->linger_left = NET_LINGER_BYTES;
  struct evbuffer *input = bufferevent_get_input(bufev);
  evbuffer_drain(input, evbuffer_get_length(input));
  bufferevent_setcb(bufev, netev_on_linger_read, NULL, netev_on_error, client);
  bufferevent_enable(bufev, EV_READ);
}

void netev_on_write(struct bufferevent *bufev, void *arg) {
  net_client *client = arg;
  struct evbuffer *output = bufferevent_get_output(bufev);
  if (client->paused && evbuffer_get_length(output) <= NET_OUTPUT_LIMIT / 2) {
    client->paused = 0;
    bufferevent_setwatermark(bufev, EV_WRITE, 0, 0);
    if (!client->closing) bufferevent_enable(bufev, EV_READ);
    net_take_lines(client);
  }
  if (client->closing && evbuffer_get_length(output) == 0) net_linger(client);
}

/* Stops reading for good; the output still queued is written, and a peer that
 * takes none of it for NET_DRAIN_TIMEOUT_MS ends the connection. */
static void net_start_closing(net_client *client) {
  if (client->closing) return;
  client->closing = 1;
  bufferevent_disable(client->bufev, EV_READ);
  const struct timeval drain = net_milliseconds(NET_DRAIN_TIMEOUT_MS);
  bufferevent_set_timeouts(client->bufev, NULL, &drain);
}

void netev_on_error(struct bufferevent *bufev, short events, void *arg) {
  net_client *client = arg;
  /* A peer that has only ended its sending side still reads its replies. */
  if ((events & BEV_EVENT_EOF) && evbuffer_get_length(bufferevent_get_output(bufev)) > 0) {
    net_start_closing(client);
    return;
  }
  net_free(client);
}

/* Stops taking input from a client whose queued output exceeds the limit; the
 * write callback resumes it once the output has drained to half. */
static void net_limit_output(net_client *client, struct evbuffer *output) {
  if (client->paused || evbuffer_get_length(output) <= NET_OUTPUT_LIMIT) return;
  client->paused = 1;
  bufferevent_disable(client->bufev, EV_READ);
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
  evbuffer_add(output, "ERROR: ", 7);
  evbuffer_add(output, text, strlen(text));
  evbuffer_add(output, "\n", 1);
  net_start_closing(client);
  net_limit_output(client, output);
}
