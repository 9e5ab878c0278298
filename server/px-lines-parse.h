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

/* The place of a number's digit among `digits` digits from `at` on, for a
 * shuffle: `place` 0 is the last digit, and places beyond the number take
 * nothing (0x80, a zero). */
#define PX_DIGIT(at, digits, place) ((place) < (digits) ? (at) + (digits)-1 - (place) : 0x80)
/* What multiply-adds weigh the gathered values by: x's digits in bytes 0-2
 * and y's in 4-6 by their place, the colour's in pairs, high digit first. */
static const int8_t px_weights[16]
    __attribute__((aligned(16))) = {100, 10, 1, 0, 100, 10, 1, 0, 16, 1, 16, 1, 16, 1, 16, 1};

/* Whether the line at `line` starts with "PX ". */
static inline __attribute__((always_inline)) int px_is_pixel_line(const char *line) {
  uint32_t word;
  memcpy(&word, line, sizeof(word));
  return (word & 0xffffff) == ('P' | 'X' << 8 | ' ' << 16);
}

#endif /* PXWALL_PX_LINES_PARSE_H */
