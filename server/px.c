/* The pixel protocol: PX, SIZE, STATS and HELP. */
#include "px.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#define PX_HELP                                                     \
  "PX x y: Get color at position (x,y)\n"                           \
  "PX x y rrggbb(aa): Draw a pixel (with optional alpha channel)\n" \
  "SIZE: Get canvaspixel size\n"                                    \
  "STATS: Return statistics"

uint32_t px_picture[PX_WIDTH * PX_HEIGHT];

/* The counts of one loop, written by its thread only and read by any, with
 * relaxed atomics. A cache line each, since a loop adds to its own for every
 * pixel. */
typedef struct px_counts {
  _Alignas(64) uint64_t pixels;
  uint32_t connections;
} px_counts;
static px_counts px_loop_counts[NET_MAX_LOOPS];

static px_counts *px_counts_of(const net_client *client) {
  return &px_loop_counts[client->loop->index];
}

uint32_t px_clientcount(void) {
  uint32_t sum = 0;
  for (int i = 0; i < NET_MAX_LOOPS; i++) {
    sum += __atomic_load_n(&px_loop_counts[i].connections, __ATOMIC_RELAXED);
  }
  return sum;
}

uint64_t px_pixelcount(void) {
  uint64_t sum = 0;
  for (int i = 0; i < NET_MAX_LOOPS; i++) {
    sum += __atomic_load_n(&px_loop_counts[i].pixels, __ATOMIC_RELAXED);
  }
  return sum;
}

void px_on_connect(net_client *client) {
  uint32_t *connections = &px_counts_of(client)->connections;
  __atomic_store_n(connections, __atomic_load_n(connections, __ATOMIC_RELAXED) + 1,
                   __ATOMIC_RELAXED);
}

void px_on_close(net_client *client) {
  uint32_t *connections = &px_counts_of(client)->connections;
  __atomic_store_n(connections, __atomic_load_n(connections, __ATOMIC_RELAXED) - 1,
                   __ATOMIC_RELAXED);
}

static int px_is_digit(char c) {
  return c >= '0' && c <= '9';
}

/* One more than the value of each hexadecimal digit, 0 for other bytes: a
 * lookup instead of range tests, whose branches random colours mispredict. */
static const uint8_t px_hex_digit[256] = {
    ['0'] = 1,  ['1'] = 2,  ['2'] = 3,  ['3'] = 4,  ['4'] = 5,  ['5'] = 6,  ['6'] = 7,  ['7'] = 8,
    ['8'] = 9,  ['9'] = 10, ['a'] = 11, ['b'] = 12, ['c'] = 13, ['d'] = 14, ['e'] = 15, ['f'] = 16,
    ['A'] = 11, ['B'] = 12, ['C'] = 13, ['D'] = 14, ['E'] = 15, ['F'] = 16,
};

/* Reads a run of decimal digits at *p into a wrapping 32-bit value. */
static uint32_t px_decimal(const char **p) {
  uint32_t value = 0;
  const char *s = *p;
  while (px_is_digit(*s)) value = value * 10 + (uint32_t)(*s++ - '0');
  *p = s;
  return value;
}

/* "PX x y" reads, "PX x y colour" draws; `args` follows the "PX " prefix. */
static void px_command(net_client *client, const char *args) {
  const char *p = args;
  if (!px_is_digit(*p)) {
    net_err(client, "Invalid command (expected decimal as first parameter)");
    return;
  }
  uint32_t x = px_decimal(&p);
  if (*p == '\0') {
    net_err(client, "Invalid command (second parameter required)");
    return;
  }
  p++;
  if (!px_is_digit(*p)) {
    net_err(client, "Invalid command (expected decimal as second parameter)");
    return;
  }
  uint32_t y = px_decimal(&p);
  const int visible = x < PX_WIDTH && y < PX_HEIGHT;
  uint32_t *pixel = &px_picture[visible ? y * PX_WIDTH + x : 0];
  if (*p == '\0') {
    char reply[128];
    snprintf(reply, sizeof(reply), "PX %u %u %06" PRIX32, x, y,
             visible ? __atomic_load_n(pixel, __ATOMIC_RELAXED) : 0);
    net_send(client, reply);
    return;
  }
  p++;
  uint32_t color = 0;
  int digits = 0;
  for (unsigned v; (v = px_hex_digit[(unsigned char)p[digits]]) != 0; digits++) {
    color = color * 16 + v - 1;
  }
  switch (digits) {
    case 2:
      color *= 0x010101;
      break;
    case 6:
      break;
    case 8: /* The alpha pair is accepted and ignored. */
      color >>= 8;
      break;
    case 0:
      net_err(client, "Third parameter missing or invalid (should be hex color)");
      return;
    default:
      net_err(client, "Color hex code must be 2, 6 or 8 characters long (WW, RGB or RGBA)");
      return;
  }
  uint64_t *pixels = &px_counts_of(client)->pixels;
  __atomic_store_n(pixels, __atomic_load_n(pixels, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
  if (visible) __atomic_store_n(pixel, color, __ATOMIC_RELAXED);
}

void px_on_read(net_client *client, const char *line) {
  if (strncmp(line, "PX ", 3) == 0) {
    px_command(client, line + 3);
  } else if (strncmp(line, "SIZE", 4) == 0) {
    char reply[64];
    snprintf(reply, sizeof(reply), "SIZE %d %d", PX_WIDTH, PX_HEIGHT);
    net_send(client, reply);
  } else if (strncmp(line, "STATS", 5) == 0) {
    char reply[128];
    snprintf(reply, sizeof(reply), "STATS px:%" PRIu64 " conn:%" PRIu32, px_pixelcount(),
             px_clientcount());
    net_send(client, reply);
  } else if (strncmp(line, "HELP", 4) == 0) {
    net_send(client, PX_HELP);
  } else {
    net_err(client, "Unknown command");
  }
}
