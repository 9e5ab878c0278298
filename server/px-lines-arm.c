/* The parser of runs of pixel lines for ARM (px-lines-parse.h): NEON. On
 * 32-bit ARM it is compiled for NEON alone, so that the build runs on ARMv7
 * boards without it too; px_parser_available asks the kernel whether this one
 * has it. ARMv8 always has it.
 *
 * NEON has no instruction that gathers a bit mask, and 32-bit ARM pays for
 * every step on a 64-bit mask twice, so this parser gathers only one mask of
 * 16 bits: the blanks among the first eight bytes and the line feeds. Its
 * first two bits name the line's shape, its last the line feed that ends it;
 * together they pick a form that holds the classes each byte must have and
 * where the digits go, and one test of all 16 bytes proves the line. A line
 * of the common shape is 10 bytes long at least, so the next one's line feed
 * lies beyond the 16; a line with more line feeds there, or with no blank
 * among them, fails its form and goes to the line-by-line parser. */
#include "px-lines-parse.h"

#if defined(__arm__) || defined(__aarch64__)
#include <arm_neon.h>

#if defined(__arm__)
#define PX_NEON __attribute__((target("fpu=neon")))
#else
#define PX_NEON
#endif

/* The classes of bytes. Every byte has PX_NEON_ANY. Bits 0-3 are what a
 * byte's value adds to its low four bits: 9 for a letter, and 5 for a line
 * feed, which so makes 15 (the digits of an opaque alpha). */
#define PX_NEON_LETTER 0x09
#define PX_NEON_FEED 0x05
#define PX_NEON_BLANK 0x02
#define PX_NEON_DIGIT 0x10
#define PX_NEON_ANY 0x80
/* What a form asks a byte for: bits no other class has. */
#define PX_NEON_IS_LETTER 0x08
#define PX_NEON_IS_FEED 0x04
#define PX_NEON_IS_HEX (PX_NEON_DIGIT | PX_NEON_IS_LETTER)

/* A byte's classes by its halves (PX_CLASSES_BY_HIGH, PX_CLASSES_BY_LOW),
 * each with PX_NEON_ANY. */
#define PX_NEON_BY_HIGH(unused, half) \
  (PX_NEON_ANY |                      \
   PX_CLASSES_BY_HIGH(half, PX_NEON_DIGIT, PX_NEON_LETTER, PX_NEON_BLANK, PX_NEON_FEED))
#define PX_NEON_BY_LOW(unused, half) \
  (PX_NEON_ANY |                     \
   PX_CLASSES_BY_LOW(half, PX_NEON_DIGIT, PX_NEON_LETTER, PX_NEON_BLANK, PX_NEON_FEED))
static const uint8_t px_neon_by_high[16] = {PX_EACH_16(PX_NEON_BY_HIGH, 0)};
static const uint8_t px_neon_by_low[16] = {PX_EACH_16(PX_NEON_BY_LOW, 0)};

/* Shapes are numbered 1 to 9 as (x - 1) * 3 + y for x and y digits; 0 is
 * none. */
#define PX_NEON_X(shape) ((shape) == 0 ? 0 : ((shape)-1) / 3 + 1)
#define PX_NEON_Y(shape) ((shape) == 0 ? 0 : ((shape)-1) % 3 + 1)

/* The shape of a line from the blanks and line feeds among bytes 1-7
 * behind "PX " (bit i for byte i; bit 0 is always set, and does not count):
 * where its forms start in px_neon_forms (the shape times 17), less 4, as
 * the forms are looked up by the line's length, 4 more than the place of its
 * line feed. Only the first two bits count, that end x and y. Any other mask
 * takes a form that the bytes will not pass (or prove the line of its shape
 * as well). */
#define PX_NEON_LOWEST(m) \
  ((m)&1     ? 0          \
   : (m)&2   ? 1          \
   : (m)&4   ? 2          \
   : (m)&8   ? 3          \
   : (m)&16  ? 4          \
   : (m)&32  ? 5          \
   : (m)&64  ? 6          \
   : (m)&128 ? 7          \
             : 8)
#define PX_NEON_SHAPE_OF(x, y) \
  ((x) >= 1 && (x) <= 3 && (y) >= 1 && (y) <= 3 ? (((x)-1) * 3 + (y)) * 17 - 4 : 0)
#define PX_NEON_SHAPE_BY(m) \
  PX_NEON_SHAPE_OF(PX_NEON_LOWEST(m), PX_NEON_LOWEST((m) & ((m)-1)) - PX_NEON_LOWEST(m) - 1)
#define PX_NEON_SHAPE(high, low) PX_NEON_SHAPE_BY(((high)*16 + (low)) & 0xfe)
static const uint8_t px_neon_shapes[256] = {
    PX_EACH_16(PX_NEON_SHAPE, 0),  PX_EACH_16(PX_NEON_SHAPE, 1),  PX_EACH_16(PX_NEON_SHAPE, 2),
    PX_EACH_16(PX_NEON_SHAPE, 3),  PX_EACH_16(PX_NEON_SHAPE, 4),  PX_EACH_16(PX_NEON_SHAPE, 5),
    PX_EACH_16(PX_NEON_SHAPE, 6),  PX_EACH_16(PX_NEON_SHAPE, 7),  PX_EACH_16(PX_NEON_SHAPE, 8),
    PX_EACH_16(PX_NEON_SHAPE, 9),  PX_EACH_16(PX_NEON_SHAPE, 10), PX_EACH_16(PX_NEON_SHAPE, 11),
    PX_EACH_16(PX_NEON_SHAPE, 12), PX_EACH_16(PX_NEON_SHAPE, 13), PX_EACH_16(PX_NEON_SHAPE, 14),
    PX_EACH_16(PX_NEON_SHAPE, 15),
};

/* The form of a line of a shape whose first line feed lies at `feed` (16
 * where there is none among the 16 bytes): 16 bytes of the classes each byte
 * may have, then 16 places to gather digits from. A line has the form where
 * its colour has two, six or eight digits up to the line feed; every byte
 * after that may be anything. Other forms allow nothing.
 *
 * The gathering takes from the digits' values: x's digits into bytes 0-2 and
 * y's into 4-6 (PX_DIGIT), to be weighed by px_weights; then the low
 * digits of blue, green, red and alpha into bytes 8-11, and their high
 * digits into 12-15. Two digits stand for all three colours; a colour without alpha
 * takes the line feed's value twice for it, 15 and 15, opaque. */
#define PX_NEON_VALID(x, y, feed) \
  ((x) != 0 && (feed) <= 15 &&    \
   ((feed) - (x) - (y)-2 == 2 || (feed) - (x) - (y)-2 == 6 || (feed) - (x) - (y)-2 == 8))
#define PX_NEON_ALLOWS(x, y, feed, at)                                 \
  (!PX_NEON_VALID(x, y, feed)                        ? 0               \
   : (at) < (x) || ((at) > (x) && (at) <= (x) + (y)) ? PX_NEON_DIGIT   \
   : (at) == (x) || (at) == (x) + (y) + 1            ? PX_NEON_BLANK   \
   : (at) < (feed)                                   ? PX_NEON_IS_HEX  \
   : (at) == (feed)                                  ? PX_NEON_IS_FEED \
                                                     : PX_NEON_ANY)
/* The place of the colour's `pair`th high digit (`low` 0) or low one (1):
 * red, green and blue are pairs 0-2 and alpha 3. */
#define PX_NEON_COLOUR(x, y, feed, pair, low)                                                     \
  ((feed) - (x) - (y)-2 == 2                 ? (pair) < 3 ? (x) + (y) + 2 + (low) : (feed)        \
                   : (pair) < 3 || (feed) - (x) - (y)-2 == 8 ? (x) + (y) + 2 + 2 * (pair) + (low) \
                                             : (feed))
#define PX_NEON_FORM_OF(x, y, feed)                                                              \
  {                                                                                              \
    PX_NEON_ALLOWS(x, y, feed, 0), PX_NEON_ALLOWS(x, y, feed, 1), PX_NEON_ALLOWS(x, y, feed, 2), \
        PX_NEON_ALLOWS(x, y, feed, 3), PX_NEON_ALLOWS(x, y, feed, 4),                            \
        PX_NEON_ALLOWS(x, y, feed, 5), PX_NEON_ALLOWS(x, y, feed, 6),                            \
        PX_NEON_ALLOWS(x, y, feed, 7), PX_NEON_ALLOWS(x, y, feed, 8),                            \
        PX_NEON_ALLOWS(x, y, feed, 9), PX_NEON_ALLOWS(x, y, feed, 10),                           \
        PX_NEON_ALLOWS(x, y, feed, 11), PX_NEON_ALLOWS(x, y, feed, 12),                          \
        PX_NEON_ALLOWS(x, y, feed, 13), PX_NEON_ALLOWS(x, y, feed, 14),                          \
        PX_NEON_ALLOWS(x, y, feed, 15), PX_DIGIT(0, x, 2), PX_DIGIT(0, x, 1), PX_DIGIT(0, x, 0), \
        0x80, PX_DIGIT((x) + 1, y, 2), PX_DIGIT((x) + 1, y, 1), PX_DIGIT((x) + 1, y, 0), 0x80,   \
        PX_NEON_COLOUR(x, y, feed, 2, 1), PX_NEON_COLOUR(x, y, feed, 1, 1),                      \
        PX_NEON_COLOUR(x, y, feed, 0, 1), PX_NEON_COLOUR(x, y, feed, 3, 1),                      \
        PX_NEON_COLOUR(x, y, feed, 2, 0), PX_NEON_COLOUR(x, y, feed, 1, 0),                      \
        PX_NEON_COLOUR(x, y, feed, 0, 0), PX_NEON_COLOUR(x, y, feed, 3, 0)                       \
  }
#define PX_NEON_FORM(shape, feed) PX_NEON_FORM_OF(PX_NEON_X(shape), PX_NEON_Y(shape), feed)
#define PX_NEON_FORMS(shape) PX_EACH_16(PX_NEON_FORM, shape), PX_NEON_FORM(shape, 16)
static const uint8_t px_neon_forms[10 * 17][32] __attribute__((aligned(16))) = {
    PX_NEON_FORMS(0), PX_NEON_FORMS(1), PX_NEON_FORMS(2), PX_NEON_FORMS(3), PX_NEON_FORMS(4),
    PX_NEON_FORMS(5), PX_NEON_FORMS(6), PX_NEON_FORMS(7), PX_NEON_FORMS(8), PX_NEON_FORMS(9),
};

/* 16 bytes looked up in a table of 16, 0 for places from 16 on. On 32-bit
 * ARM in assembly, as are the next three: GCC copies the table into fresh
 * registers for every vtbl2_u8 of a vector's halves, moves a pair of numbers
 * through memory, copies a vector that is added to itself shifted, and loads
 * 32 bytes in three steps. */
static inline __attribute__((always_inline)) PX_NEON uint8x16_t px_neon_lookup(uint8x16_t table,
                                                                               uint8x16_t places) {
#if defined(__aarch64__)
  return vqtbl1q_u8(table, places);
#else
  uint8x16_t found;
  __asm__("vtbl.8 %e0, {%e1, %f1}, %e2\n\tvtbl.8 %f0, {%e1, %f1}, %f2"
          : "=&w"(found)
          : "w"(table), "w"(places));
  return found;
#endif
}

/* The two numbers of `pair`, in one move. */
static inline __attribute__((always_inline)) PX_NEON void px_neon_split(uint32x2_t pair,
                                                                        uint32_t *first,
                                                                        uint32_t *second) {
#if defined(__aarch64__)
  *first = vget_lane_u32(pair, 0);
  *second = vget_lane_u32(pair, 1);
#else
  __asm__("vmov %0, %1, %P2" : "=r"(*first), "=r"(*second) : "w"(pair));
#endif
}

/* The colour's word, blue, green, red and alpha from its low digits in bytes
 * 8-11 of `digits` and its high ones in 12-15: each high digit shifted four
 * bits above its low one (the 64 bits by 28) and added, without carries since
 * the digits are below 16. */
static inline __attribute__((always_inline)) PX_NEON uint32_t px_neon_colour(uint8x16_t digits) {
#if defined(__aarch64__)
  const uint64x1_t both = vreinterpret_u64_u8(vget_high_u8(digits));
  return vget_lane_u32(vreinterpret_u32_u64(vsra_n_u64(both, both, 28)), 0);
#else
  __asm__("vsra.u64 %f0, %f0, #28" : "+w"(digits));
  return vgetq_lane_u32(vreinterpretq_u32_u8(digits), 2);
#endif
}

/* The 32 bytes of a form, in one load. */
static inline __attribute__((always_inline)) PX_NEON uint8x16x2_t
px_neon_form(const uint8_t form[32]) {
#if defined(__aarch64__)
  return vld1q_u8_x2(form);
#else
  uint8x16x2_t both;
  __asm__("vld1.8 %h0, [%1 :128]" : "=w"(both) : "r"(form), "m"(*(const uint8_t(*)[32])form));
  return both;
#endif
}

/* Whether every byte of `right` is 0xff. */
static inline __attribute__((always_inline)) PX_NEON int px_neon_all(uint8x16_t right) {
#if defined(__aarch64__)
  return vminvq_u8(right) == 0xff;
#else
  const uint8x8_t halves = vpmin_u8(vget_low_u8(right), vget_high_u8(right));
  return vget_lane_u32(vreinterpret_u32_u8(vpmin_u8(halves, halves)), 0) == UINT32_MAX;
#endif
}

/* Whether the 16 bytes at `at` follow a "PX ", as px_is_pixel_line asks:
 * by the word from the "P" on shifted left, which 32-bit ARM compares in one
 * step. */
static inline __attribute__((always_inline)) int px_neon_follows_px(const char *at) {
  uint32_t word;
  memcpy(&word, at - 3, sizeof(word));
  return word << 8 == ('P' << 8 | 'X' << 16 | (uint32_t)' ' << 24);
}

/* The bytes the mask takes by place: any first one, so that the mask is
 * never 0, then blanks among the first eight, and line feeds. */
#define PX_NEON_KIND(unused, at) \
  ((at) == 0 ? PX_NEON_ANY : (at) < 8 ? PX_NEON_BLANK | PX_NEON_IS_FEED : PX_NEON_IS_FEED)

/* Draws the lines of the common shape from `text` on, as px_lines_parser,
 * with alpha blending where `blend`: a constant where inlined, so that the
 * loop without asks nothing. */
static inline __attribute__((always_inline)) PX_NEON size_t
px_neon_lines(px_canvas *canvas, int blend, const char *text, size_t len, uint64_t *pixels) {
  static const uint8_t kPlaces[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t by_high = vld1q_u8(px_neon_by_high), by_low = vld1q_u8(px_neon_by_low);
  const uint8x16_t places = vld1q_u8(kPlaces);
  static const uint8_t kKinds[16] = {PX_EACH_16(PX_NEON_KIND, 0)};
  const uint8x16_t kinds = vld1q_u8(kKinds);
  const uint8x8_t weights = vreinterpret_u8_s8(vld1_s8(px_weights));
  const uint32x2_t offset = vset_lane_u32(canvas->offset_y, vdup_n_u32(canvas->offset_x), 1);
  px_painter *const painter = canvas->painter;
  px_cell *const cells = canvas->cells;
  uint16_t *const owners = canvas->owners;
  const uint16_t owner = canvas->owner;
  px_cell stamp = canvas->stamp;
  const uint32_t width = canvas->width, height = canvas->height;
  /* The bytes behind a line's "PX ", and behind the input's end. */
  const char *at = text + 3;
  const char *const end = text + len + 3;
  size_t count = 0;
  while (px_neon_follows_px(at)) {
    const uint8x16_t bytes = vld1q_u8((const uint8_t *)at);
    const uint8x16_t low_halves = vandq_u8(bytes, vdupq_n_u8(0x0f));
    const uint8x16_t classes =
        vandq_u8(px_neon_lookup(by_high, vshrq_n_u8(bytes, 4)), px_neon_lookup(by_low, low_halves));
    /* The mask, each byte keeping the bit of its place: adding neighbours
     * three times over packs it into bits 0-15, and again into 16-31. */
    const uint8x16_t separators = vandq_u8(vtstq_u8(classes, kinds), places);
    const uint8x8_t halves = vpadd_u8(vget_low_u8(separators), vget_high_u8(separators));
    const uint8x8_t quarters = vpadd_u8(halves, halves);
    uint32_t mask = vget_lane_u32(vreinterpret_u32_u8(vpadd_u8(quarters, quarters)), 0);
    /* In a core register, for both its uses: GCC would store it and load
     * each. */
    __asm__("" : "+r"(mask));
    /* The line's length, "PX " and line feed included, by the highest bit:
     * 15 less the leading zeros, and 4. */
    const unsigned length = 19 - (unsigned)__builtin_clz(mask);
    const uint8x16x2_t form = px_neon_form(px_neon_forms[px_neon_shapes[mask & 0xff] + length]);
    /* Every byte of a class its place allows. */
    if (!px_neon_all(vtstq_u8(classes, form.val[0]))) break;
    const char *const next = at + length;
    if (next > end) break;
    /* A digit's value: its low four bits, and 9 more for a letter. */
    const uint8x16_t values = vaddq_u8(low_halves, vandq_u8(classes, vdupq_n_u8(0x0f)));
    const uint8x16_t digits = px_neon_lookup(values, form.val[1]);
    /* x's digits and y's times their weights, added up, plus the offset. */
    const uint16x8_t weighed = vmull_u8(vget_low_u8(digits), weights);
    uint32_t x, y;
    px_neon_split(
        vadd_u32(vpaddl_u16(vpadd_u16(vget_low_u16(weighed), vget_high_u16(weighed))), offset), &x,
        &y);
    const uint32_t word = px_neon_colour(digits);
    px_draw(painter, cells, owners, width, height, blend, &stamp, x, y, word & 0xffffff, word >> 24,
            owner);
    at = next;
    count++;
  }
  painter->stamp = stamp;
  if (count != 0) PX_ADD(*pixels, count);
  return (size_t)(at - 3 - text);
}

PX_NEON size_t px_lines_neon(net_client *client, const char *text, size_t len, uint64_t *pixels) {
  px_canvas canvas = px_canvas_of(client);
  return canvas.blend ? px_neon_lines(&canvas, 1, text, len, pixels)
                      : px_neon_lines(&canvas, 0, text, len, pixels);
}

#endif
