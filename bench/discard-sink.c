/* discard-sink: accepts TCP connections on loopback, reads everything and
 * throws it away: the upper bound a single-threaded line server could reach
 * with the same client and bytes.
 *
 *   discard-sink PORT [--seconds S]
 *
 * Listens on 127.0.0.1:PORT for S seconds (default 60, at most 3600). Each time
 * the last open connection closes it prints the bytes read since the first of
 * them connected, and their rate.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "number-arg.h"

#define SINK_MAX_SECONDS 3600
#define SINK_MAX_EVENTS 64
#define SINK_READ_SIZE (256 * 1024)

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static int usage(FILE *out, int status) {
  fprintf(out,
          "usage: discard-sink PORT [--seconds S]\n"
          "  PORT         loopback port to listen on, 1..65535\n"
          "  --seconds S  listening time, 1..%d (default 60)\n",
          SINK_MAX_SECONDS);
  return status;
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--help") == 0) return usage(stdout, 0);
  }
  long port, seconds = 60;
  if (argc < 2) {
    fprintf(stderr, "discard-sink: no PORT given\n");
    return usage(stderr, 2);
  }
  if (arg_parse_number(argv[1], 1, 65535, &port) != 0) {
    fprintf(stderr, "discard-sink: PORT must be a number 1..65535, not '%s'\n", argv[1]);
    return usage(stderr, 2);
  }
  if (argc > 2 && strcmp(argv[2], "--seconds") != 0) {
    fprintf(stderr, "discard-sink: unknown option '%s'\n", argv[2]);
    return usage(stderr, 2);
  }
  if (argc > 4) {
    fprintf(stderr, "discard-sink: unexpected argument '%s'\n", argv[4]);
    return usage(stderr, 2);
  }
  if (argc == 3 || (argc == 4 && arg_parse_number(argv[3], 1, SINK_MAX_SECONDS, &seconds) != 0)) {
    fprintf(stderr, "discard-sink: --seconds must be 1..%d, not '%s'\n", SINK_MAX_SECONDS,
            argc == 3 ? "" : argv[3]);
    return usage(stderr, 2);
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons((uint16_t)port);
  if (bind(listener, (struct sockaddr *)&sin, sizeof(sin)) < 0 || listen(listener, 16) < 0) {
    perror("discard-sink: bind/listen");
    return 1;
  }
  int poller = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = listener};
  epoll_ctl(poller, EPOLL_CTL_ADD, listener, &ev);

  static char buffer[SINK_READ_SIZE];
  uint64_t bytes = 0;
  int open = 0;
  double first = 0, end = now_seconds() + seconds;
  for (double t = now_seconds(); t < end; t = now_seconds()) {
    struct epoll_event ready[SINK_MAX_EVENTS];
    int n = epoll_wait(poller, ready, SINK_MAX_EVENTS, (int)((end - t) * 1000) + 1);
    if (n < 0 && errno != EINTR) {
      perror("discard-sink: epoll_wait");
      return 1;
    }
    for (int i = 0; i < n; i++) {
      int fd = ready[i].data.fd;
      if (fd == listener) {
        int client = accept(listener, NULL, NULL);
        if (client < 0) continue;
        if (open++ == 0) {
          first = now_seconds();
          bytes = 0;
        }
        struct epoll_event cev = {.events = EPOLLIN, .data.fd = client};
        epoll_ctl(poller, EPOLL_CTL_ADD, client, &cev);
        continue;
      }
      ssize_t got = read(fd, buffer, sizeof(buffer));
      if (got > 0) {
        bytes += (uint64_t)got;
      } else if (got == 0 || errno != EINTR) {
        close(fd);
        if (--open == 0) {
          double elapsed = now_seconds() - first;
          printf("read %llu bytes in %.2f s: %.1f MB/s\n", (unsigned long long)bytes, elapsed,
                 bytes / elapsed / 1e6);
          fflush(stdout);
        }
      }
    }
  }
  return 0;
}
