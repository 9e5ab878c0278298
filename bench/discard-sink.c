/* discard-sink: accepts TCP connections on loopback, reads everything and
 * throws it away: the upper bound a line server could reach with the same
 * client and bytes, on one thread or on several.
 *
 *   discard-sink PORT [--seconds S] [--threads N]
 *
 * Listens on 127.0.0.1:PORT for S seconds (default 60, at most 3600), with N
 * threads reading (default 1, at most 64), each its own share of the
 * connections, handed out in turn. Each time the last open connection closes
 * it prints the bytes read since the first of them connected, and their rate.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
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
#define SINK_MAX_THREADS 64
#define SINK_MAX_EVENTS 64
#define SINK_READ_SIZE (256 * 1024)

/* What the threads share; the counts are __atomic. */
static struct {
  int listener;
  int threads;
  int pollers[SINK_MAX_THREADS];
  unsigned next; /* The thread the next connection goes to. */
  double end;
  uint64_t bytes;
  int open;
  double first; /* When the first open connection came; __atomic. */
} sink;

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static int usage(FILE *out, int status) {
  fprintf(out,
          "usage: discard-sink PORT [--seconds S] [--threads N]\n"
          "  PORT         loopback port to listen on, 1..65535\n"
          "  --seconds S  listening time, 1..%d (default 60)\n"
          "  --threads N  threads reading the connections, 1..%d (default 1)\n",
          SINK_MAX_SECONDS, SINK_MAX_THREADS);
  return status;
}

static void sink_accept(void) {
  int client = accept(sink.listener, NULL, NULL);
  if (client < 0) return;
  if (__atomic_fetch_add(&sink.open, 1, __ATOMIC_RELAXED) == 0) {
    const double first = now_seconds();
    __atomic_store(&sink.first, &first, __ATOMIC_RELAXED);
    __atomic_store_n(&sink.bytes, 0, __ATOMIC_RELAXED);
  }
  struct epoll_event cev = {.events = EPOLLIN, .data.fd = client};
  epoll_ctl(sink.pollers[sink.next++ % (unsigned)sink.threads], EPOLL_CTL_ADD, client, &cev);
}

/* One thread's loop over its connections; the first also accepts. */
static void *sink_serve(void *poller_arg) {
  const int poller = *(const int *)poller_arg;
  static __thread char buffer[SINK_READ_SIZE];
  for (double t = now_seconds(); t < sink.end; t = now_seconds()) {
    struct epoll_event ready[SINK_MAX_EVENTS];
    int n = epoll_wait(poller, ready, SINK_MAX_EVENTS, (int)((sink.end - t) * 1000) + 1);
    if (n < 0 && errno != EINTR) {
      perror("discard-sink: epoll_wait");
      exit(1);
    }
    for (int i = 0; i < n; i++) {
      int fd = ready[i].data.fd;
      if (fd == sink.listener) {
        sink_accept();
        continue;
      }
      ssize_t got = read(fd, buffer, sizeof(buffer));
      if (got > 0) {
        __atomic_fetch_add(&sink.bytes, (uint64_t)got, __ATOMIC_RELAXED);
      } else if (got == 0 || errno != EINTR) {
        close(fd);
        if (__atomic_sub_fetch(&sink.open, 1, __ATOMIC_RELAXED) == 0) {
          double first;
          __atomic_load(&sink.first, &first, __ATOMIC_RELAXED);
          const double elapsed = now_seconds() - first;
          const uint64_t bytes = __atomic_load_n(&sink.bytes, __ATOMIC_RELAXED);
          printf("read %llu bytes in %.2f s: %.1f MB/s\n", (unsigned long long)bytes, elapsed,
                 bytes / elapsed / 1e6);
          fflush(stdout);
        }
      }
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--help") == 0) return usage(stdout, 0);
  }
  long port, seconds = 60, threads = 1;
  if (argc < 2) {
    fprintf(stderr, "discard-sink: no PORT given\n");
    return usage(stderr, 2);
  }
  if (arg_parse_number(argv[1], 1, 65535, &port) != 0) {
    fprintf(stderr, "discard-sink: PORT must be a number 1..65535, not '%s'\n", argv[1]);
    return usage(stderr, 2);
  }
  for (int i = 2; i < argc; i += 2) {
    const int is_seconds = strcmp(argv[i], "--seconds") == 0;
    if (!is_seconds && strcmp(argv[i], "--threads") != 0) {
      fprintf(stderr, "discard-sink: unknown option '%s'\n", argv[i]);
      return usage(stderr, 2);
    }
    const long most = is_seconds ? SINK_MAX_SECONDS : SINK_MAX_THREADS;
    const char *value = i + 1 < argc ? argv[i + 1] : "";
    if (arg_parse_number(value, 1, most, is_seconds ? &seconds : &threads) != 0) {
      fprintf(stderr, "discard-sink: %s must be 1..%ld, not '%s'\n", argv[i], most, value);
      return usage(stderr, 2);
    }
  }
  sink.listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(sink.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons((uint16_t)port);
  if (bind(sink.listener, (struct sockaddr *)&sin, sizeof(sin)) < 0 ||
      listen(sink.listener, 16) < 0) {
    perror("discard-sink: bind/listen");
    return 1;
  }
  sink.threads = (int)threads;
  for (int i = 0; i < sink.threads; i++) sink.pollers[i] = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = sink.listener};
  epoll_ctl(sink.pollers[0], EPOLL_CTL_ADD, sink.listener, &ev);
  sink.end = now_seconds() + seconds;
  pthread_t others[SINK_MAX_THREADS];
  for (int i = 1; i < sink.threads; i++) {
    if ((errno = pthread_create(&others[i], NULL, sink_serve, &sink.pollers[i])) != 0) {
      perror("discard-sink: pthread_create");
      return 1;
    }
  }
  sink_serve(&sink.pollers[0]);
  for (int i = 1; i < sink.threads; i++) pthread_join(others[i], NULL);
  return 0;
}
