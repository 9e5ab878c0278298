/* pxload: streams pre-built pixel lines at a pixel server and reports the rate.
 *
 *   pxload HOST PORT [--connections N] [--seconds S] [--pattern random|PNGFILE]
 *                    [--format text|pb] [--band]
 *
 * Every connection sends its own copy of the pattern, one "PX x y rrggbb" line
 * per pixel (or one binary PB record of 10 bytes with --format pb), over and
 * over for S seconds as fast as the server takes it; with --band, only the
 * pattern's pixels in a band of rows of its own, the picture's rows shared
 * out in order (as clients each drawing their own region would). The
 * pixels per second come from the server's own counter: STATS before the run
 * and again once the server has taken every line (its connection count is back
 * where it was). A peer that does not answer STATS, such as a discard sink, is
 * measured by what was sent: bytes per second and the equivalent lines.
 */
#include <errno.h>
#include <inttypes.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#ifdef PXLOAD_PNG
#include <png.h>
#endif

#include "number-arg.h"

#define PXLOAD_MAX_CONNECTIONS 256
#define PXLOAD_MAX_SECONDS 300
/* Largest piece handed to send() at once, so the deadline is seen in time. */
#define PXLOAD_SEND_PIECE 65536
/* How long an answer to SIZE and STATS is waited for. */
#define PXLOAD_REPLY_MS 1000
/* How long the server may take to finish the lines sent before the deadline. */
#define PXLOAD_DRAIN_SECONDS 30
/* Picture size for peers that do not answer SIZE. */
#define PXLOAD_DEFAULT_WIDTH 192
#define PXLOAD_DEFAULT_HEIGHT 128

struct pattern {
  char *text;
  size_t len;
  size_t lines;
  int binary; /* PB records instead of lines. */
};

/* The size of a PB record: "PB", x and y little-endian, red, green, blue, alpha. */
#define PXLOAD_RECORD_SIZE 10

struct sender {
  pthread_t thread;
  int fd;
  struct pattern pattern;
  double deadline;
  uint64_t bytes;
  uint64_t lines;
  int failed;
};

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static int connect_to(const char *host, const char *port) {
  struct addrinfo hints, *found;
  memset(&hints, 0, sizeof(hints));
  hints.ai_socktype = SOCK_STREAM;
  int status = getaddrinfo(host, port, &hints, &found);
  if (status != 0) {
    fprintf(stderr, "pxload: %s port %s: %s\n", host, port, gai_strerror(status));
    return -1;
  }
  int fd = -1;
  for (struct addrinfo *a = found; a != NULL && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) < 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0)
    fprintf(stderr, "pxload: cannot connect to %s port %s: %s\n", host, port, strerror(errno));
  return fd;
}

/* Reads one reply line into `line`; 0 on success, -1 when none came in time. */
static int read_line(int fd, char *line, size_t size) {
  size_t len = 0;
  while (len + 1 < size) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, PXLOAD_REPLY_MS) <= 0) return -1;
    ssize_t n = recv(fd, line + len, 1, 0);
    if (n <= 0) return -1;
    if (line[len] == '\n') {
      line[len] = '\0';
      return 0;
    }
    len++;
  }
  return -1;
}

static int send_all(int fd, const char *text) {
  size_t len = strlen(text);
  return send(fd, text, len, MSG_NOSIGNAL) == (ssize_t)len ? 0 : -1;
}

/* The server's pixel and connection counters; -1 if it does not answer. */
static int query_stats(int fd, uint64_t *pixels, uint32_t *connections) {
  char line[256];
  if (send_all(fd, "STATS\n") < 0 || read_line(fd, line, sizeof(line)) < 0) return -1;
  return sscanf(line, "STATS px:%" SCNu64 " conn:%" SCNu32, pixels, connections) == 2 ? 0 : -1;
}

static void append_pixel(struct pattern *p, size_t *capacity, int x, int y, unsigned rgb) {
  if (p->len + 64 > *capacity) {
    *capacity = *capacity * 2 + 4096;
    p->text = realloc(p->text, *capacity);
    if (p->text == NULL) {
      perror("pxload: pattern");
      exit(1);
    }
  }
  if (p->binary) {
    const char record[PXLOAD_RECORD_SIZE] = {'P',
                                             'B',
                                             (char)x,
                                             (char)(x >> 8),
                                             (char)y,
                                             (char)(y >> 8),
                                             (char)(rgb >> 16),
                                             (char)(rgb >> 8),
                                             (char)rgb,
                                             (char)0xff};
    memcpy(p->text + p->len, record, sizeof(record));
    p->len += sizeof(record);
  } else {
    p->len += (size_t)sprintf(p->text + p->len, "PX %d %d %06x\n", x, y, rgb & 0xffffff);
  }
  p->lines++;
}

/* The rows a connection draws: from `top` up to, not including, `bottom`. */
struct band {
  int top, bottom;
};

/* Every pixel of the band's rows once, in a shuffled order, in random colours. */
static struct pattern random_pattern(int width, struct band band, unsigned seed, int binary) {
  struct pattern p = {NULL, 0, 0, binary};
  size_t capacity = 0;
  size_t count = (size_t)width * (size_t)(band.bottom - band.top);
  uint32_t *order = malloc(count * sizeof(*order));
  if (order == NULL) {
    perror("pxload: pattern");
    exit(1);
  }
  for (size_t i = 0; i < count; i++) order[i] = (uint32_t)i;
  for (size_t i = count; i > 1; i--) {
    size_t j = (size_t)rand_r(&seed) % i;
    uint32_t t = order[i - 1];
    order[i - 1] = order[j];
    order[j] = t;
  }
  for (size_t i = 0; i < count; i++) {
    unsigned rgb = ((unsigned)rand_r(&seed) << 12) ^ (unsigned)rand_r(&seed);
    append_pixel(&p, &capacity, (int)(order[i] % (uint32_t)width),
                 band.top + (int)(order[i] / (uint32_t)width), rgb);
  }
  free(order);
  return p;
}

#ifdef PXLOAD_PNG
/* The picture's opaque pixels that fit on the wall within the band, row by row. */
static int png_pattern(const char *file, int width, struct band band, struct pattern *p) {
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file)) {
    fprintf(stderr, "pxload: %s: %s\n", file, image.message);
    return -1;
  }
  image.format = PNG_FORMAT_RGBA;
  unsigned char *rgba = malloc(PNG_IMAGE_SIZE(image));
  if (rgba == NULL || !png_image_finish_read(&image, NULL, rgba, 0, NULL)) {
    fprintf(stderr, "pxload: %s: %s\n", file, rgba ? image.message : strerror(errno));
    free(rgba);
    png_image_free(&image);
    return -1;
  }
  size_t capacity = 0;
  for (int y = band.top; y < (int)image.height && y < band.bottom; y++) {
    for (int x = 0; x < (int)image.width && x < width; x++) {
      const unsigned char *px = rgba + 4 * ((size_t)y * image.width + (size_t)x);
      if (px[3] != 0) append_pixel(p, &capacity, x, y, (unsigned)px[0] << 16 | px[1] << 8 | px[2]);
    }
  }
  free(rgba);
  if (p->lines == 0) {
    fprintf(stderr, "pxload: %s has no opaque pixel on the wall in rows %d..%d\n", file, band.top,
            band.bottom - 1);
    return -1;
  }
  return 0;
}
#endif

static void *send_pattern(void *arg) {
  struct sender *s = arg;
  size_t offset = 0;
  while (now_seconds() < s->deadline) {
    size_t piece = s->pattern.len - offset;
    if (piece > PXLOAD_SEND_PIECE) piece = PXLOAD_SEND_PIECE;
    ssize_t n = send(s->fd, s->pattern.text + offset, piece, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      s->failed = errno ? errno : EPIPE;
      break;
    }
    s->bytes += (uint64_t)n;
    offset += (size_t)n;
    if (offset == s->pattern.len) {
      offset = 0;
      s->lines += s->pattern.lines;
    }
  }
  if (s->pattern.binary) {
    s->lines += offset / PXLOAD_RECORD_SIZE;
  } else {
    for (const char *c = s->pattern.text; c < s->pattern.text + offset; c++) s->lines += *c == '\n';
  }
  return NULL;
}

static int usage(FILE *out, int status) {
  fprintf(out,
          "usage: pxload HOST PORT [--connections N] [--seconds S] [--pattern random|PNGFILE]\n"
          "              [--format text|pb] [--band]\n"
          "  --connections N  parallel connections, 1..%d (default 1)\n"
          "  --seconds S      sending time, 1..%d (default 10)\n"
          "  --pattern P      'random' (default): every pixel in random colours;\n"
          "                   or a PNG file drawn at the top left corner\n"
          "  --format F       'text' (default): PX lines; 'pb': binary PB records\n"
          "  --band           each connection draws only a band of rows of its own, the\n"
          "                   picture's rows shared out in order (default: all of it)\n",
          PXLOAD_MAX_CONNECTIONS, PXLOAD_MAX_SECONDS);
  return status;
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--help") == 0) return usage(stdout, 0);
  }
  if (argc < 3 || argv[1][0] == '-') {
    fprintf(stderr, "pxload: give HOST and PORT first\n");
    return usage(stderr, 2);
  }
  const char *host = argv[1], *port = argv[2], *pattern_name = "random";
  long number;
  if (arg_parse_number(port, 1, 65535, &number) != 0) {
    fprintf(stderr, "pxload: PORT must be a number 1..65535, not '%s'\n", port);
    return usage(stderr, 2);
  }
  int connections = 1, seconds = 10, binary = 0, banded = 0;
  for (int i = 3; i < argc; i += 2) {
    const char *option = argv[i];
    if (strcmp(option, "--band") == 0) {
      banded = 1;
      i--; /* It takes no value. */
      continue;
    }
    const int is_connections = strcmp(option, "--connections") == 0;
    if (!is_connections && strcmp(option, "--seconds") != 0 && strcmp(option, "--pattern") != 0 &&
        strcmp(option, "--format") != 0) {
      fprintf(stderr, "pxload: unknown option '%s'\n", option);
      return usage(stderr, 2);
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "pxload: %s needs a value\n", option);
      return usage(stderr, 2);
    }
    const char *value = argv[i + 1];
    if (strcmp(option, "--pattern") == 0) {
      pattern_name = value;
      continue;
    }
    if (strcmp(option, "--format") == 0) {
      if (strcmp(value, "text") != 0 && strcmp(value, "pb") != 0) {
        fprintf(stderr, "pxload: --format must be 'text' or 'pb', not '%s'\n", value);
        return usage(stderr, 2);
      }
      binary = strcmp(value, "pb") == 0;
      continue;
    }
    const long max = is_connections ? PXLOAD_MAX_CONNECTIONS : PXLOAD_MAX_SECONDS;
    if (arg_parse_number(value, 1, max, &number) != 0) {
      fprintf(stderr, "pxload: %s must be 1..%ld, not '%s'\n", option, max, value);
      return usage(stderr, 2);
    }
    if (is_connections) {
      connections = (int)number;
    } else {
      seconds = (int)number;
    }
  }
  signal(SIGPIPE, SIG_IGN);

  int control = connect_to(host, port);
  if (control < 0) return 1;
  int width = PXLOAD_DEFAULT_WIDTH, height = PXLOAD_DEFAULT_HEIGHT;
  char line[256];
  uint64_t px_before = 0;
  uint32_t conn_before = 0;
  int counted = 0;
  if (send_all(control, "SIZE\n") == 0 && read_line(control, line, sizeof(line)) == 0 &&
      sscanf(line, "SIZE %d %d", &width, &height) == 2 && width > 0 && height > 0 &&
      query_stats(control, &px_before, &conn_before) == 0) {
    counted = 1;
  } else {
    printf("no SIZE/STATS answer: measuring what is sent, for a %dx%d picture\n", width, height);
    close(control);
    control = -1;
  }

  if (banded && connections > height) {
    fprintf(stderr, "pxload: --band gives each connection a row at least: at most %d connections\n",
            height);
    return usage(stderr, 2);
  }
  struct sender *senders = calloc((size_t)connections, sizeof(*senders));
  if (senders == NULL) {
    perror("pxload");
    return 1;
  }
  for (int i = 0; i < connections; i++) {
    struct sender *s = &senders[i];
    const struct band band =
        banded ? (struct band){height * i / connections, height * (i + 1) / connections}
               : (struct band){0, height};
    if (strcmp(pattern_name, "random") == 0) {
      s->pattern = random_pattern(width, band, (unsigned)i * 7919u + 1, binary);
    } else {
#ifdef PXLOAD_PNG
      s->pattern.binary = binary;
      if (i > 0 && !banded) {
        s->pattern = senders[0].pattern;
      } else if (png_pattern(pattern_name, width, band, &s->pattern) < 0) {
        return 1;
      }
#else
      fprintf(stderr, "pxload: built without PNG support; use --pattern random\n");
      return 2;
#endif
    }
    s->fd = connect_to(host, port);
    if (s->fd < 0) return 1;
    /* A server that stops reading must not hold a sender past its deadline. */
    struct timeval patience = {1, 0};
    setsockopt(s->fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof(patience));
  }

  double start = now_seconds();
  for (int i = 0; i < connections; i++) {
    senders[i].deadline = start + seconds;
    pthread_create(&senders[i].thread, NULL, send_pattern, &senders[i]);
  }
  uint64_t bytes = 0, lines = 0;
  int failed = 0;
  for (int i = 0; i < connections; i++) {
    pthread_join(senders[i].thread, NULL);
    close(senders[i].fd);
    bytes += senders[i].bytes;
    lines += senders[i].lines;
    if (senders[i].failed) {
      fprintf(stderr, "pxload: connection %d: %s\n", i, strerror(senders[i].failed));
      failed = 1;
    }
  }
  double sent_end = now_seconds();

  double elapsed = sent_end - start;
  if (counted) {
    /* The server has taken every line once the senders' connections are gone. */
    uint64_t px_after = px_before;
    uint32_t conn_after = conn_before + 1;
    while (conn_after > conn_before && now_seconds() < sent_end + PXLOAD_DRAIN_SECONDS) {
      if (query_stats(control, &px_after, &conn_after) < 0) {
        fprintf(stderr, "pxload: STATS unanswered after the run\n");
        return 1;
      }
    }
    elapsed = now_seconds() - start;
    const uint64_t pixels = px_after - px_before;
    printf("%d connection(s), %.2f s: %" PRIu64 " pixels, %.0f pixels/s, %.1f MB/s (%" PRIu64
           " lines sent)\n",
           connections, elapsed, pixels, pixels / elapsed, bytes / elapsed / 1e6, lines);
  } else {
    printf("%d connection(s), %.2f s: %llu bytes, %.1f MB/s, %.0f lines/s\n", connections, elapsed,
           (unsigned long long)bytes, bytes / elapsed / 1e6, lines / elapsed);
  }
  if (control >= 0) close(control);
  return failed;
}
