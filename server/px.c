/* The pixel protocol: PX, SIZE, STATS and HELP. */
#include "px.h"

#include <panelc.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#define PX_HELP                                                     \
  "PX x y: Get color at position (x,y)\n"                           \
  "PX x y rrggbb(aa): Draw a pixel (with optional alpha channel)\n" \
  "SIZE: Get canvaspixel size\n"                                    \
  "STATS: Return statistics"

uint32_t px_clientcount;
uint32_t px_pixelcount;

static _Atomic(struct LedCanvas *) offscreen_canvas;

void px_set_offscreen_canvas(struct LedCanvas *canvas) {
  atomic_store_explicit(&offscreen_canvas, canvas, memory_order_release);
}

struct LedCanvas *px_offscreen_canvas(void) {
  return atomic_load_explicit(&offscreen_canvas, memory_order_acquire);
}

/* The wall's two frames; both null while the protocol draws into one only. */
static struct LedCanvas *px_frames[2];

void px_set_frames(struct LedCanvas *shown, struct LedCanvas *offscreen) {
  px_frames[0] = shown;
  px_frames[1] = offscreen;
  px_set_offscreen_canvas(offscreen);
}

/* The frame on display when `offscreen` is the off-screen one; null if
 * `offscreen` is not one of the wall's two frames. */
static struct LedCanvas *px_shown_canvas(struct LedCanvas *offscreen) {
  if (offscreen == px_frames[0]) return px_frames[1];
  if (offscreen == px_frames[1]) return px_frames[0];
  return NULL;
}

void px_on_connect(net_client *client) {
  (void)client;
  px_clientcount++;
}

void px_on_close(net_client *client) {
  (void)client;
  px_clientcount--;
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
  if (*p == '\0') {
    char reply[128];
    snprintf(reply, sizeof(reply), "PX %u %u %06X", x, y, 0u);
    net_send(client, reply);
    return;
  }
  p++;
  uint32_t color = 0;
  int digits = 0;
  for (unsigned v; (v = px_hex_digit[(unsigned char)p[digits]]) != 0; digits++) {
    color = color * 16 + v - 1;
  }
  uint8_t r, g, b;
  switch (digits) {
    case 2:
      r = g = b = (uint8_t)color;
      break;
    case 6:
      r = (uint8_t)(color >> 16);
      g = (uint8_t)(color >> 8);
      b = (uint8_t)color;
      break;
    case 8: /* The alpha pair is accepted and ignored. */
      r = (uint8_t)(color >> 24);
      g = (uint8_t)(color >> 16);
      b = (uint8_t)(color >> 8);
      break;
    case 0:
      net_err(client, "Third parameter missing or invalid (should be hex color)");
      return;
    default:
      net_err(client, "Color hex code must be 2, 6 or 8 characters long (WW, RGB or RGBA)");
      return;
  }
  px_pixelcount++;
  struct LedCanvas *offscreen = px_offscreen_canvas();
  led_canvas_set_pixel(offscreen, (int)x, (int)y, r, g, b);
  /* The frame on display may show a mix of old and new bit planes for the
   * rest of this refresh; from the next one on, both frames hold the pixel. */
  struct LedCanvas *shown = px_shown_canvas(offscreen);
  if (shown != NULL) led_canvas_set_pixel(shown, (int)x, (int)y, r, g, b);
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
    snprintf(reply, sizeof(reply), "STATS px:%u conn:%u", px_pixelcount, px_clientcount);
    net_send(client, reply);
  } else if (strncmp(line, "HELP", 4) == 0) {
    net_send(client, PX_HELP);
  } else {
    net_err(client, "Unknown command");
  }
}
