/* What the parsers of runs of pixel lines share: how a line's shape is
 * judged from the classes of its bytes, where its fields lie, and how it is
 * drawn. Included by the parsers' sources only. A parser reads 19 bytes from
 * a line's start on, within NET_INPUT_SLACK behind the input's end.
 *
 * Each parser looks at the 16 bytes behind a line's "PX " at once. NEON's
 * finds which are decimal digits, blanks, hexadecimal digits and line feeds,
 * as a bit mask each (bit i for byte i), and px_shape_of the line's shape
 * from those; x86's proves the shape against a template per row of
 * px_gather (px-lines-x86.c). One shuffle of the bytes then puts x, y and
 * the colour into fixed places, where multiply-adds turn them into numbers. */
#ifndef PXWALL_PX_LINES_PARSE_H
#define PXWALL_PX_LINES_PARSE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "net.h"
#include "px-draw.h"
#include "px-lines.h"
#include "px.h"

/* A line's shape by the places of its first two bytes behind "PX " that are
 * no decimal digits, as bits: where x and y have one to three digits each and
 * end within the first eight bytes, x * 4 + y as the row of px_gather times
 * 16 (so that the row's offset in bytes is the code without its low four
 * bits), plus the place of the colour's first digit (x + y + 2); 0 for any
 * other shape. */
#define PX_SHAPE(x, y) [1 << (x) | 1 << ((x) + (y) + 1)] = ((x)*4 + (y)) << 4 | ((x) + (y) + 2)
static const uint8_t px_shapes[256] = {
    PX_SHAPE(1, 1), PX_SHAPE(1, 2), PX_SHAPE(1, 3), PX_SHAPE(2, 1), PX_SHAPE(2, 2),
    PX_SHAPE(2, 3), PX_SHAPE(3, 1), PX_SHAPE(3, 2), PX_SHAPE(3, 3),
};

/* Where a shuffle takes its bytes from, for the values of the bytes behind
 * "PX " of a line with x and y digits (row x * 4 + y): x's digits into bytes
 * 0-2 and y's into bytes 4-6, each the last digit last and zeros (0x80)
 * before a shorter number, then the colour's digits: blue's, green's, red's
 * and alpha's, so that the colour's bytes come out in the order of a pixel.
 * Multiplied by px_weights and added in pairs, and again, bytes 0-3 give x
 * and bytes 4-7 y; bytes 8-15, in pairs, give blue, green, red and alpha (as
 * far as the colour has digits; two digits, the grey's, give red). */
#define PX_DIGIT(at, digits, place) ((place) < (digits) ? (at) + (digits)-1 - (place) : 0x80)
#define PX_GATHER(x, y)                                                                         \
  [(x)*4 + (y)] = {                                                                             \
      PX_DIGIT(0, x, 2),       PX_DIGIT(0, x, 1),       PX_DIGIT(0, x, 0),       0x80,          \
      PX_DIGIT((x) + 1, y, 2), PX_DIGIT((x) + 1, y, 1), PX_DIGIT((x) + 1, y, 0), 0x80,          \
      (x) + (y) + 6,           (x) + (y) + 7,           (x) + (y) + 4,           (x) + (y) + 5, \
      (x) + (y) + 2,           (x) + (y) + 3,           (x) + (y) + 8,           (x) + (y) + 9}
static const uint8_t px_gather[16][16] __attribute__((aligned(16))) = {
    PX_GATHER(1, 1), PX_GATHER(1, 2), PX_GATHER(1, 3), PX_GATHER(2, 1), PX_GATHER(2, 2),
    PX_GATHER(2, 3), PX_GATHER(3, 1), PX_GATHER(3, 2), PX_GATHER(3, 3),
};
static const int8_t px_weights[16]
    __attribute__((aligned(16))) = {100, 10, 1, 0, 100, 10, 1, 0, 16, 1, 16, 1, 16, 1, 16, 1};

/* The shape of a pixel line: its row of px_gather, the colour's digits and
 * the line's length, "PX " and line feed included; a length of 0 for a line
 * of another shape. */
typedef struct px_shape {
  unsigned row, colour_digits, length;
} px_shape;

/* The shape of a line from the masks of the 16 bytes behind its "PX ". */
static inline __attribute__((always_inline)) px_shape px_shape_of(uint32_t digits, uint32_t blanks,
                                                                  uint32_t hex, uint32_t feeds) {
  px_shape shape = {0, 0, 0};
  /* Bits 16 and up are set, so that there are two. */
  const uint32_t others = ~digits;
  const uint32_t rest = others & (others - 1);
  const uint32_t separators = others ^ (rest & (rest - 1));
  const unsigned code = px_shapes[separators & 0xff];
  if (code == 0 || (blanks & separators) != separators) return shape;
  const unsigned colour = code & 15;
  const unsigned digits_of_colour = (unsigned)__builtin_ctz(~(hex >> colour));
  /* Two, six or eight digits, then the line feed (within the 16 bytes). */
  if (((((feeds >> colour) & 0x144) >> digits_of_colour) & 1) == 0) return shape;
  shape.row = code >> 4;
  shape.colour_digits = digits_of_colour;
  /* The same as 3 + colour + digits_of_colour + 1, since no byte before is a
   * line feed, but found from the line feeds alone: the next line's start
   * does not wait for the rest. */
  shape.length = 4 + (unsigned)__builtin_ctz(feeds | 1u << 16);
  return shape;
}

/* The fields of one pixel line. */
typedef struct px_line {
  uint32_t x, y, colour; /* The colour as 0x00RRGGBB. */
  unsigned alpha;        /* 0xff unless given. */
} px_line;

/* The line's fields from x, y and the colour's bytes as px_weights gave
 * them (blue in the lowest byte, then green, red and alpha, as far as the
 * colour has digits). */
static inline __attribute__((always_inline)) px_line px_line_of(px_shape shape, uint32_t x,
                                                                uint32_t y, uint32_t rgba) {
  px_line line = {x, y, rgba & 0xffffff, 0xff};
  if (shape.colour_digits == 8) line.alpha = rgba >> 24;
  if (shape.colour_digits == 2) line.colour = (rgba >> 16 & 0xff) * 0x010101;
  return line;
}

/* Whether the line at `line` starts with "PX ". */
static inline __attribute__((always_inline)) int px_is_pixel_line(const char *line) {
  uint32_t word;
  memcpy(&word, line, sizeof(word));
  return (word & 0xffffff) == ('P' | 'X' << 8 | ' ' << 16);
}

static inline __attribute__((always_inline)) void px_draw_line(const px_canvas *canvas,
                                                               px_line fields) {
  px_canvas_draw(canvas, fields.x, fields.y, fields.colour, fields.alpha);
}

#endif /* PXWALL_PX_LINES_PARSE_H */
