/* What the parsers of runs of pixel lines share: where a line's fields lie
 * and the weights that make numbers of them. Included by the parsers'
 * sources only. A parser reads 19 bytes from a line's start on, within
 * NET_INPUT_SLACK behind the input's end.
 *
 * Each parser looks at the 16 bytes behind a line's "PX " at once: two table
 * lookups by each byte's halves give its class, the first two bytes that are
 * no digits give the line's shape, and a template of the classes each place
 * of that shape allows proves the whole line in one comparison (x86's in
 * px-lines-x86.c, NEON's in px-lines-arm.c). One shuffle of the bytes then
 * puts x, y and the colour into fixed places, where multiply-adds turn them
 * into numbers. */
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

/* Whether the line at `line` starts with "PX ". */
static inline __attribute__((always_inline)) int px_is_pixel_line(const char *line) {
  uint32_t word;
  memcpy(&word, line, sizeof(word));
  return (word & 0xffffff) == ('P' | 'X' << 8 | ' ' << 16);
}

#endif /* PXWALL_PX_LINES_PARSE_H */
