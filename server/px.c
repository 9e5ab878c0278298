/* The pixel protocol: PX, OFFSET, SIZE, STATS and HELP lines, and PB records. */
#include "px.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "owners.h"
#include "px-draw.h"
#include "px-lines.h"

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "lines are read a word at a time, the first byte the lowest"
#endif

#define PX_HELP                                                     \
  "PX x y: Get color at position (x,y)\n"                           \
  "PX x y rrggbb(aa): Draw a pixel (with optional alpha channel)\n" \
  "SIZE: Get canvaspixel size\n"                                    \
  "STATS: Return statistics"

px_state px_server = {PX_WIDTH, PX_HEIGHT, 0, {{0, 0, NULL, 0}}};

int px_picture_resize(int width, int height) {
  if (!px_picture_make((size_t)width * (size_t)height)) return 0;
  px_server.width = (uint32_t)width;
  px_server.height = (uint32_t)height;
  return 1;
}

static px_counts *px_counts_of(const net_client *client) {
  return client->loop->data;
}

void px_on_loop(net_loop *loop) {
  loop->data = &px_server.loops[loop->index];
  if (!px_picture_add_loop(loop->index)) exit(1);
  px_server.loops[loop->index].painter = &px_layers.painters[loop->index];
}

uint32_t px_clientcount(void) {
  uint32_t sum = 0;
  for (int i = 0; i < NET_MAX_LOOPS; i++) {
    sum += __atomic_load_n(&px_server.loops[i].connections, __ATOMIC_RELAXED);
  }
  return sum;
}

uint64_t px_pixelcount(void) {
  uint64_t sum = 0;
  for (int i = 0; i < NET_MAX_LOOPS; i++) {
    sum += __atomic_load_n(&px_server.loops[i].pixels, __ATOMIC_RELAXED);
  }
  return sum;
}

void px_on_connect(net_client *client) {
  PX_ADD(px_counts_of(client)->connections, 1);
}

void px_on_close(net_client *client) {
  PX_ADD(px_counts_of(client)->connections, -1);
}

void px_on_taken(net_client *client) {
  px_counts *counts = px_counts_of(client);
  const uint64_t pixels = __atomic_load_n(&counts->pixels, __ATOMIC_RELAXED);
  if (pixels == counts->told) return;
  net_peers_add_pixels(&client->peer, pixels - counts->told);
  counts->told = pixels;
}

/* Parsing looks at several bytes of a line at once, without a branch per
 * byte, since coordinates have one to three digits at random and branches on
 * each byte mispredict. The line's buffer leaves NET_INPUT_SLACK readable
 * bytes behind its NUL (net.h), and the NUL ends every field, so what lies
 * beyond it never counts. */

static int px_is_digit(char c) {
  return c >= '0' && c <= '9';
}

/* The four bytes from `p` on, the first in the lowest byte. */
static uint32_t px_word(const char *p) {
  uint32_t word;
  memcpy(&word, p, sizeof(word));
  return word;
}

/* The value of the run of decimal digits at *s, wrapping at 32 bits; moves
 * *s behind it (not at all if there is none). Inlined, so that neither
 * leaves a register. */
static inline __attribute__((always_inline)) uint32_t px_decimal(const char **s) {
  const uint32_t word = px_word(*s), seven = word & 0x7f7f7f7f;
  /* Bit 7 of each byte above '0' - 1 and below '9' + 1, bitwise. */
  const uint32_t digits = (0xb9b9b9b9 - seven) & ~word & (seven + 0x50505050) & 0x80808080;
  const uint32_t others = ~digits & 0x80808080;
  if (others == 0) {
    /* Four digits or more: one by one. */
    uint32_t value = 0;
    for (; px_is_digit(**s); ++*s) value = value * 10 + (uint32_t)(**s - '0');
    return value;
  }
  const unsigned n = (unsigned)__builtin_ctz(others) / 8;
  /* The digits' values in the top n bytes (none for n = 0), the first the
   * most significant: pairs of bytes combined, then the pairs. */
  uint32_t value = (uint32_t)((uint64_t)(word & 0x0f0f0f0f) << (32 - 8 * n));
  value = (value * 10 + (value >> 8)) & 0x00ff00ff;
  *s += n;
  return (value * 100 + (value >> 16)) & 0xffff;
}

/* Bit 4 and the value of each hexadecimal digit, 0 for every other byte. */
static const uint8_t px_hex_digit[256] = {
    ['0'] = 0x10, ['1'] = 0x11, ['2'] = 0x12, ['3'] = 0x13, ['4'] = 0x14, ['5'] = 0x15,
    ['6'] = 0x16, ['7'] = 0x17, ['8'] = 0x18, ['9'] = 0x19, ['a'] = 0x1a, ['b'] = 0x1b,
    ['c'] = 0x1c, ['d'] = 0x1d, ['e'] = 0x1e, ['f'] = 0x1f, ['A'] = 0x1a, ['B'] = 0x1b,
    ['C'] = 0x1c, ['D'] = 0x1d, ['E'] = 0x1e, ['F'] = 0x1f,
};

static unsigned px_hex(char c) {
  return px_hex_digit[(unsigned char)c];
}

/* The colour of a run of exactly six hexadecimal digits at `p` as
 * 0x00RRGGBB, the common case; 0 for any other run. */
static inline __attribute__((always_inline)) int px_six_digits(const char *p, uint32_t *colour) {
  const unsigned h0 = px_hex(p[0]), h1 = px_hex(p[1]), h2 = px_hex(p[2]), h3 = px_hex(p[3]),
                 h4 = px_hex(p[4]), h5 = px_hex(p[5]);
  if ((h0 & h1 & h2 & h3 & h4 & h5 & ~px_hex(p[6]) & 0x10) == 0) return 0;
  /* Summed with their bits 4, taken off at once. */
  *colour = (h0 << 20) + (h1 << 16) + (h2 << 12) + (h3 << 8) + (h4 << 4) + h5 - 0x1111110;
  return 1;
}

/* The colour of a run of hexadecimal digits other than six at `p` as
 * 0x00RRGGBB and its alpha (0xff unless given); 0 and the error text in *error for a run of
 * the wrong length. */
static int px_other_colour(const char *p, uint32_t *colour, unsigned *alpha, const char **error) {
  uint32_t value = 0;
  int digits = 0;
  for (unsigned h; (h = px_hex(p[digits])) != 0; digits++) value = value * 16 + (h & 0xf);
  switch (digits) {
    case 2:
      *colour = value * 0x010101;
      *alpha = 0xff;
      return 1;
    case 8:
      *colour = value >> 8;
      *alpha = value & 0xff;
      return 1;
    case 0:
      *error = "Third parameter missing or invalid (should be hex color)";
      return 0;
    default:
      *error = "Color hex code must be 2, 6 or 8 characters long (WW, RGB or RGBA)";
      return 0;
  }
}

/* Counts one pixel command and draws it into the wall's picture. */
static inline __attribute__((always_inline)) void px_put(net_client *client, uint32_t x, uint32_t y,
                                                         uint32_t colour, unsigned alpha) {
  PX_ADD(px_counts_of(client)->pixels, 1);
  px_painter *painter = px_painter_of(client);
  px_draw(painter, painter->cells, painter->owners, px_server.width, px_server.height,
          px_server.alpha, &painter->stamp, x, y, colour, alpha, client->peer.owner);
}

/* The reply to "PX x y": the colour last set at (x, y) plus the connection's
 * offset, black off the wall. The reply names x and y as sent. */
__attribute__((noinline)) static void px_send_colour(net_client *client, uint32_t x, uint32_t y) {
  char reply[128];
  const px_offset *offset = &client->offset;
  const uint32_t wall_x = x + offset->x, wall_y = y + offset->y;
  const uint32_t colour =
      wall_x < px_server.width && wall_y < px_server.height
          ? px_picture_read(px_painter_of(client), (size_t)wall_y * px_server.width + wall_x)
          : 0;
  snprintf(reply, sizeof(reply), "PX %u %u %06" PRIX32, x, y, colour);
  net_send(client, reply);
}

/* Draws a pixel at (x, y) plus the connection's offset whose colour at `p`
 * is not six digits, or refuses it; "PX x y " with a blank and nothing after
 * it reads, as "PX x y" does (telnet users leave one). Apart, so that the
 * common case keeps its values in registers. */
__attribute__((noinline)) static void px_other_pixel(net_client *client, uint32_t x, uint32_t y,
                                                     const char *p) {
  if (p[-1] == ' ' && p[0] == '\0') {
    px_send_colour(client, x, y);
    return;
  }
  uint32_t colour;
  unsigned alpha;
  const char *error;
  const px_offset *offset = &client->offset;
  if (px_other_colour(p, &colour, &alpha, &error)) {
    px_put(client, x + offset->x, y + offset->y, colour, alpha);
  } else {
    net_err(client, error);
  }
}

/* The two decimal numbers "x y" that a command's arguments begin with (any
 * one character between them), and where they end: null after the error
 * reply. */
typedef struct px_pair {
  const char *end;
  uint32_t x, y;
} px_pair;

static inline __attribute__((always_inline)) px_pair px_coordinates(net_client *client,
                                                                    const char *args) {
  px_pair pair = {args, 0, 0};
  pair.x = px_decimal(&pair.end);
  if (pair.end == args) {
    net_err(client, "Invalid command (expected decimal as first parameter)");
    pair.end = NULL;
    return pair;
  }
  if (*pair.end == '\0') {
    net_err(client, "Invalid command (second parameter required)");
    pair.end = NULL;
    return pair;
  }
  const char *second = ++pair.end;
  pair.y = px_decimal(&pair.end);
  if (pair.end == second) {
    net_err(client, "Invalid command (expected decimal as second parameter)");
    pair.end = NULL;
  }
  return pair;
}

/* "PX x y" reads, "PX x y colour" draws; `args` follows the "PX " prefix. */
static void px_command(net_client *client, const char *args) {
  const px_pair at = px_coordinates(client, args);
  if (at.end == NULL) return;
  if (*at.end == '\0') {
    px_send_colour(client, at.x, at.y);
    return;
  }
  const px_offset *offset = &client->offset;
  uint32_t colour;
  if (px_six_digits(at.end + 1, &colour)) {
    px_put(client, at.x + offset->x, at.y + offset->y, colour, 0xff);
  } else {
    px_other_pixel(client, at.x, at.y, at.end + 1);
  }
}

/* "OFFSET x y": the offset of the connection's later PX and PB from now on;
 * `args` follows the "OFFSET " prefix. Anything after y is ignored. */
static void px_offset_command(net_client *client, const char *args) {
  const px_pair by = px_coordinates(client, args);
  if (by.end == NULL) return;
  client->offset = (px_offset){by.x, by.y};
}

/* Replies to the commands other than PX, out of the way of pixel lines. */
__attribute__((noinline)) static void px_other_command(net_client *client, const char *line) {
  if (strncmp(line, "SIZE", 4) == 0) {
    char reply[64];
    snprintf(reply, sizeof(reply), "SIZE %" PRIu32 " %" PRIu32, px_server.width, px_server.height);
    net_send(client, reply);
  } else if (strncmp(line, "STATS", 5) == 0) {
    char reply[128];
    snprintf(reply, sizeof(reply), "STATS px:%" PRIu64 " conn:%" PRIu32, px_pixelcount(),
             px_clientcount());
    net_send(client, reply);
  } else if (strncmp(line, "HELP", 4) == 0) {
    net_send(client, PX_HELP);
  } else if (strncmp(line, "OFFSET ", 7) == 0) {
    px_offset_command(client, line + 7);
  } else {
    net_err(client, "Unknown command");
  }
}

void px_on_read(net_client *client, const char *line) {
  /* "PX " at once: the NUL ends a shorter line before the fourth byte. */
  if ((px_word(line) & 0xffffff) == ('P' | 'X' << 8 | ' ' << 16)) {
    px_command(client, line + 3);
  } else {
    px_other_command(client, line);
  }
}

size_t px_on_lines(net_client *client, const char *text, size_t len, size_t *lines) {
  uint64_t *pixels = &px_counts_of(client)->pixels;
  const uint64_t before = __atomic_load_n(pixels, __ATOMIC_RELAXED);
  const size_t taken = px_lines_in_use()(client, text, len, pixels);
  /* Each line taken is a pixel counted. */
  *lines = (size_t)(__atomic_load_n(pixels, __ATOMIC_RELAXED) - before);
  return taken;
}

void px_set_callbacks(void) {
  const px_parser parser = px_default_parser();
  px_use_parser(parser);
  netcb_on_loop = px_on_loop;
  netcb_on_connect = px_on_connect;
  netcb_on_read = px_on_read;
  netcb_on_lines = parser != PX_PARSER_PLAIN ? px_on_lines : NULL;
  netcb_on_records = px_on_records;
  netcb_on_close = px_on_close;
  netcb_on_taken = px_on_taken;
  netcb_on_forgotten = px_owners_forget;
}

void px_on_records(net_client *client, const char *records, size_t count) {
  px_canvas canvas = px_canvas_of(client);
  for (const char *r = records; r < records + count * NET_RECORD_SIZE; r += NET_RECORD_SIZE) {
    uint16_t x, y;
    memcpy(&x, r + 2, sizeof(x));
    memcpy(&y, r + 4, sizeof(y));
    /* Red, green, blue, alpha: red the lowest byte. */
    const uint32_t rgba = px_word(r + 6);
    px_canvas_draw(&canvas, x, y, __builtin_bswap32(rgba) >> 8, rgba >> 24);
  }
  canvas.painter->stamp = canvas.stamp;
  PX_ADD(px_counts_of(client)->pixels, count);
}
