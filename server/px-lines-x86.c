/* The parsers of runs of pixel lines for x86 (px-lines-parse.h): SSE4.1 and
 * AVX2, each compiled for its instructions alone, so that the build needs no
 * flag and runs on any x86; px_parser_available says which this machine has.
 * AVX2 adds nothing to the algorithm, but its three-operand forms and BMI's
 * bit operations save the copies and steps SSE4.1 needs.
 *
 * Two table lookups by the bytes' high and low halves give each byte its
 * class at once, and the line's shape, found from its digits alone, names
 * the class each byte must have; one comparison then proves the whole line. */
#include "px-lines-parse.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

/* A line's shape by the places of its first two bytes behind "PX " that are
 * no decimal digits, as bits: where x and y have one to three digits each and
 * end within the first eight bytes, x * 4 + y (the row of px_gather and of
 * px_x86_templates) times 16, plus the place of the colour's first digit
 * (x + y + 2); 0 for any other shape, whose row allows no line. */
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

/* The classes of bytes, one bit each (none for any other byte). A digit's
 * bit is the sign bit, so that one movemask gives the digits; a letter's
 * bits are 9, what its value adds to its low four bits. */
#define PX_X86_DIGIT 0x80
#define PX_X86_LETTER 0x09
#define PX_X86_BLANK 0x02
#define PX_X86_FEED 0x04
#define PX_X86_HEX (PX_X86_DIGIT | PX_X86_LETTER)

/* A byte is of the classes both of its halves allow: by the high half, and
 * by the low half (bytes from 0x80 on look up nothing, and so allow all).
 * The tables hold the classes a half rules out, so that the two lookups
 * ored give those a byte is not of: a movemask of that gives the bytes that
 * are no digits at once, and and-not instructions the classes. */
#define PX_X86_NOT_BY_HIGH(unused, half) \
  (uint8_t) ~PX_CLASSES_BY_HIGH(half, PX_X86_DIGIT, PX_X86_LETTER, PX_X86_BLANK, PX_X86_FEED)
#define PX_X86_NOT_BY_LOW(unused, half) \
  (uint8_t) ~PX_CLASSES_BY_LOW(half, PX_X86_DIGIT, PX_X86_LETTER, PX_X86_BLANK, PX_X86_FEED)
static const uint8_t px_x86_not_by_high[16]
    __attribute__((aligned(16))) = {PX_EACH_16(PX_X86_NOT_BY_HIGH, 0)};
static const uint8_t px_x86_not_by_low[16]
    __attribute__((aligned(16))) = {PX_EACH_16(PX_X86_NOT_BY_LOW, 0)};

/* The classes the bytes behind "PX " of a line with x and y digits may have
 * (row x * 4 + y, as px_gather): digits, a blank, digits, a blank, then
 * hexadecimal digits, and a line feed also where it ends two, six or eight
 * of them within the 16 bytes. Row 0, of the shapes px_shapes refuses,
 * allows nothing. */
#define PX_X86_ALLOWS(x, y, at)                                                    \
  ((at) < (x) || ((at) > (x) && (at) <= (x) + (y)) ? PX_X86_DIGIT                  \
   : (at) == (x) || (at) == (x) + (y) + 1          ? PX_X86_BLANK                  \
   : (at) - (x) - (y)-2 == 2 || (at) - (x) - (y)-2 == 6 || (at) - (x) - (y)-2 == 8 \
       ? PX_X86_HEX | PX_X86_FEED                                                  \
       : PX_X86_HEX)
#define PX_X86_TEMPLATE(x, y)                                                                 \
  [(x)*4 + (y)] = {PX_X86_ALLOWS(x, y, 0),  PX_X86_ALLOWS(x, y, 1),  PX_X86_ALLOWS(x, y, 2),  \
                   PX_X86_ALLOWS(x, y, 3),  PX_X86_ALLOWS(x, y, 4),  PX_X86_ALLOWS(x, y, 5),  \
                   PX_X86_ALLOWS(x, y, 6),  PX_X86_ALLOWS(x, y, 7),  PX_X86_ALLOWS(x, y, 8),  \
                   PX_X86_ALLOWS(x, y, 9),  PX_X86_ALLOWS(x, y, 10), PX_X86_ALLOWS(x, y, 11), \
                   PX_X86_ALLOWS(x, y, 12), PX_X86_ALLOWS(x, y, 13), PX_X86_ALLOWS(x, y, 14), \
                   PX_X86_ALLOWS(x, y, 15)}
static const uint8_t px_x86_templates[16][16] __attribute__((aligned(16))) = {
    PX_X86_TEMPLATE(1, 1), PX_X86_TEMPLATE(1, 2), PX_X86_TEMPLATE(1, 3),
    PX_X86_TEMPLATE(2, 1), PX_X86_TEMPLATE(2, 2), PX_X86_TEMPLATE(2, 3),
    PX_X86_TEMPLATE(3, 1), PX_X86_TEMPLATE(3, 2), PX_X86_TEMPLATE(3, 3),
};

/* The constants of px_x86_lines, made once per run: opaque to the compiler,
 * which would otherwise make them anew for every line. */
static inline __attribute__((always_inline, target("sse4.1"))) __m128i px_x86_constant(__m128i c) {
  __asm__("" : "+x"(c));
  return c;
}

static inline __attribute__((always_inline, target("sse4.1"))) __m128i px_x86_load(
    const void *table) {
  return px_x86_constant(_mm_load_si128((const __m128i *)table));
}

/* Draws the lines of the common shape from `text` on, as px_lines_parser.
 * Inlined into each parser, and so compiled for its instructions. */
static inline __attribute__((always_inline, target("sse4.1"))) size_t px_x86_lines(
    net_client *client, const char *text, size_t len, uint64_t *pixels) {
  const __m128i not_by_high = px_x86_load(px_x86_not_by_high),
                not_by_low = px_x86_load(px_x86_not_by_low);
  const __m128i low_bits = px_x86_constant(_mm_set1_epi8(0x0f));
  const __m128i feed = px_x86_constant(_mm_set1_epi8('\n'));
  const __m128i letter = px_x86_constant(_mm_set1_epi8(PX_X86_LETTER));
  const __m128i weights = px_x86_load(px_weights);
  const __m128i ones = px_x86_constant(_mm_set1_epi16(1));
  px_canvas canvas = px_canvas_of(client);
  const char *line = text;
  const char *const end = text + len;
  size_t count = 0;
  while (px_is_pixel_line(line)) {
    const __m128i bytes = _mm_loadu_si128((const __m128i *)(const void *)(line + 3));
    const __m128i not_classes = _mm_or_si128(
        _mm_shuffle_epi8(not_by_high, _mm_and_si128(_mm_srli_epi16(bytes, 4), low_bits)),
        _mm_shuffle_epi8(not_by_low, bytes));
    /* x and y end at the first two bytes that are no digits. */
    const uint32_t others = (uint32_t)_mm_movemask_epi8(not_classes);
    const uint32_t rest = others & (others - 1);
    const unsigned code = px_shapes[(others ^ (rest & (rest - 1))) & 0xff];
    const unsigned row = code >> 4;
    /* Bytes of no class their place allows; bit 16 stands for the bytes
     * beyond, so that a line feed must come within the 16. */
    const __m128i allowed = _mm_andnot_si128(
        not_classes, _mm_load_si128((const __m128i *)(const void *)(px_x86_templates[row])));
    const uint32_t wrong =
        (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(allowed, _mm_setzero_si128())) | 1u << 16;
    const uint32_t feeds = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed)) | 1u << 16;
    /* None up to the first line feed, that one included. */
    if ((wrong & (feeds ^ (feeds - 1))) != 0) break;
    const unsigned at_feed = (unsigned)__builtin_ctz(feeds);
    const size_t length = 4 + at_feed;
    if (length > (size_t)(end - line)) break;
    /* A digit's value: its low four bits, and 9 more for a letter. */
    const __m128i values =
        _mm_add_epi8(_mm_and_si128(bytes, low_bits), _mm_andnot_si128(not_classes, letter));
    const __m128i gathered =
        _mm_shuffle_epi8(values, _mm_load_si128((const __m128i *)(const void *)(px_gather[row])));
    const __m128i pairs = _mm_maddubs_epi16(gathered, weights);
    const __m128i numbers = _mm_madd_epi16(pairs, ones);
    const uint32_t x = (uint32_t)_mm_cvtsi128_si32(numbers);
    const uint32_t y = (uint32_t)_mm_extract_epi32(numbers, 1);
    /* Blue in the lowest byte, then green, red and alpha. */
    const uint32_t rgba = (uint32_t)_mm_extract_epi32(_mm_packus_epi16(pairs, pairs), 1);
    const unsigned colour_digits = at_feed - (code & 15);
    /* Only a line with alpha may blend: apart, so that the others draw
     * without asking. */
    if (colour_digits == 8) {
      px_canvas_draw(&canvas, x, y, rgba & 0xffffff, rgba >> 24);
    } else {
      px_canvas_draw(&canvas, x, y,
                     colour_digits == 2 ? (rgba >> 16 & 0xff) * 0x010101 : rgba & 0xffffff, 0xff);
    }
    line += length;
    count++;
  }
  canvas.painter->stamp = canvas.stamp;
  if (count != 0) PX_ADD(*pixels, count);
  return (size_t)(line - text);
}

__attribute__((target("sse4.1"))) size_t px_lines_sse41(net_client *client, const char *text,
                                                        size_t len, uint64_t *pixels) {
  return px_x86_lines(client, text, len, pixels);
}

__attribute__((target("avx2,bmi,bmi2"))) size_t px_lines_avx2(net_client *client, const char *text,
                                                              size_t len, uint64_t *pixels) {
  return px_x86_lines(client, text, len, pixels);
}

#endif
