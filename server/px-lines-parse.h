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

/* `of(a, i)` for i from 0 to 15, between commas: the entries of a table of
 * 16. */
#define PX_EACH_16(of, a)                                                                   \
  of(a, 0), of(a, 1), of(a, 2), of(a, 3), of(a, 4), of(a, 5), of(a, 6), of(a, 7), of(a, 8), \
      of(a, 9), of(a, 10), of(a, 11), of(a, 12), of(a, 13), of(a, 14), of(a, 15)

/* The classes a byte's high half, and its low half, allow it, in the bits
 * that a parser gives `digit`, `letter` (of a hexadecimal digit), `blank`
 * and `feed`: a byte is of the classes both its halves allow. Digits are
 * 0x30-0x39, letters 0x41-0x46 and 0x61-0x66, a blank 0x20, a line feed
 * 0x0a. */
#define PX_CLASSES_BY_HIGH(half, digit, letter, blank, feed) \
  ((half) == 0                  ? (feed)                     \
   : (half) == 2                ? (blank)                    \
   : (half) == 3                ? (digit)                    \
   : (half) == 4 || (half) == 6 ? (letter)                   \
                                : 0)
#define PX_CLASSES_BY_LOW(half, digit, letter, blank, feed) \
  ((half) == 0    ? (digit) | (blank)                       \
   : (half) <= 6  ? (digit) | (letter)                      \
   : (half) <= 9  ? (digit)                                 \
   : (half) == 10 ? (feed)                                  \
                  : 0)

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
