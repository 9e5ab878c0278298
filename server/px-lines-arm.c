/* The parser of runs of pixel lines for ARM (px-lines-parse.h): NEON. On
 * 32-bit ARM it is compiled for NEON alone, so that the build runs on ARMv7
 * boards without it too; px_parser_available asks the kernel whether this one
 * has it. ARMv8 always has it. */
#include "px-lines-parse.h"

#if defined(__arm__) || defined(__aarch64__)
#include <arm_neon.h>

#if defined(__arm__)
#define PX_NEON __attribute__((target("fpu=neon")))
#else
#define PX_NEON
#endif

/* The bit masks of the byte classes: bit i for byte i of `digit`, `blank`,
 * `hex` and `feed` (0xff or 0 each), in that order as 16 bits each. NEON has
 * no instruction that gathers a mask: each byte keeps the bit of its place,
 * and adding neighbours three times over packs all four masks at once. */
static inline __attribute__((always_inline)) PX_NEON uint64_t px_neon_masks(uint8x16_t digit,
                                                                            uint8x16_t blank,
                                                                            uint8x16_t hex,
                                                                            uint8x16_t feed) {
  static const uint8_t kPlaces[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t places = vld1q_u8(kPlaces);
  const uint8x16_t d = vandq_u8(digit, places), b = vandq_u8(blank, places);
  const uint8x16_t h = vandq_u8(hex, places), f = vandq_u8(feed, places);
  const uint8x8_t db = vpadd_u8(vpadd_u8(vget_low_u8(d), vget_high_u8(d)),
                                vpadd_u8(vget_low_u8(b), vget_high_u8(b)));
  const uint8x8_t hf = vpadd_u8(vpadd_u8(vget_low_u8(h), vget_high_u8(h)),
                                vpadd_u8(vget_low_u8(f), vget_high_u8(f)));
  return vget_lane_u64(vreinterpret_u64_u8(vpadd_u8(db, hf)), 0);
}

static inline __attribute__((always_inline)) PX_NEON size_t px_neon_lines(net_client *client,
                                                                          const char *text,
                                                                          size_t len,
                                                                          uint64_t *pixels) {
  const uint8x16_t weights = vreinterpretq_u8_s8(vld1q_s8(px_weights));
  const px_canvas canvas = px_canvas_of(client);
  const char *line = text;
  const char *const end = text + len;
  size_t count = 0;
  while (px_is_pixel_line(line)) {
    const uint8x16_t bytes = vld1q_u8((const uint8_t *)line + 3);
    /* A byte is a digit where it lies 0 to 9 above '0', a letter of a
     * hexadecimal digit where it lies 0 to 5 above 'a' in lower case. */
    const uint8x16_t digit = vcleq_u8(vsubq_u8(bytes, vdupq_n_u8('0')), vdupq_n_u8(9));
    const uint8x16_t letter =
        vcleq_u8(vsubq_u8(vorrq_u8(bytes, vdupq_n_u8(0x20)), vdupq_n_u8('a')), vdupq_n_u8(5));
    const uint64_t masks =
        px_neon_masks(digit, vceqq_u8(bytes, vdupq_n_u8(' ')), vorrq_u8(digit, letter),
                      vceqq_u8(bytes, vdupq_n_u8('\n')));
    const uint32_t low = (uint32_t)masks, high = (uint32_t)(masks >> 32);
    const px_shape shape = px_shape_of(low & 0xffff, low >> 16, high & 0xffff, high >> 16);
    if (shape.length == 0 || shape.length > (size_t)(end - line)) break;
    /* A digit's value: its low four bits, and 9 more for a letter. */
    const uint8x16_t values =
        vaddq_u8(vandq_u8(bytes, vdupq_n_u8(0x0f)), vandq_u8(letter, vdupq_n_u8(9)));
    const uint8x8x2_t table = {{vget_low_u8(values), vget_high_u8(values)}};
    const uint8x16_t row = vld1q_u8(px_gather[shape.row]);
    /* Digits times their weights, added in pairs: x's two parts and y's two,
     * then blue, green, red and alpha. */
    const uint16x8_t numbers = vmull_u8(vtbl2_u8(table, vget_low_u8(row)), vget_low_u8(weights));
    const uint16x8_t colour = vmull_u8(vtbl2_u8(table, vget_high_u8(row)), vget_high_u8(weights));
    const uint32x2_t xy = vpaddl_u16(vpadd_u16(vget_low_u16(numbers), vget_high_u16(numbers)));
    const uint16x4_t rgba = vpadd_u16(vget_low_u16(colour), vget_high_u16(colour));
    px_draw_line(
        &canvas,
        px_line_of(shape, vget_lane_u32(xy, 0), vget_lane_u32(xy, 1),
                   vget_lane_u32(vreinterpret_u32_u8(vmovn_u16(vcombine_u16(rgba, rgba))), 0)));
    line += shape.length;
    count++;
  }
  if (count != 0) PX_ADD(*pixels, count);
  return (size_t)(line - text);
}

PX_NEON size_t px_lines_neon(net_client *client, const char *text, size_t len, uint64_t *pixels) {
  return px_neon_lines(client, text, len, pixels);
}

#endif
