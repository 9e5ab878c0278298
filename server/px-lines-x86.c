/* The parsers of runs of pixel lines for x86 (px-lines-parse.h): SSE4.1 and
 * AVX2, each compiled for its instructions alone, so that the build needs no
 * flag and runs on any x86; px_parser_available says which this machine has.
 * AVX2 adds nothing to the algorithm, but its three-operand forms and BMI2's
 * shifts save the copies SSE4.1 needs. */
#include "px-lines-parse.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

/* The constants of px_x86_lines, made once per run: opaque to the compiler,
 * which would otherwise make them anew for every line. */
static inline __attribute__((always_inline, target("sse4.1"))) __m128i px_x86_constant(__m128i c) {
  __asm__("" : "+x"(c));
  return c;
}

/* Draws the lines of the common shape from `text` on, as px_lines_parser.
 * Inlined into each parser, and so compiled for its instructions. */
static inline __attribute__((always_inline, target("sse4.1"))) size_t px_x86_lines(
    net_client *client, const char *text, size_t len, uint64_t *pixels) {
  const __m128i zero = px_x86_constant(_mm_set1_epi8('0')),
                nine = px_x86_constant(_mm_set1_epi8(9));
  const __m128i lower = px_x86_constant(_mm_set1_epi8(0x20)),
                a = px_x86_constant(_mm_set1_epi8('a'));
  const __m128i five = px_x86_constant(_mm_set1_epi8(5)),
                blank = px_x86_constant(_mm_set1_epi8(' '));
  const __m128i feed = px_x86_constant(_mm_set1_epi8('\n'));
  const __m128i low_bits = px_x86_constant(_mm_set1_epi8(0x0f));
  const __m128i weights =
      px_x86_constant(_mm_loadu_si128((const __m128i *)(const void *)px_weights));
  const __m128i ones = px_x86_constant(_mm_set1_epi16(1));
  const px_canvas canvas = px_canvas_of(client);
  const char *line = text;
  const char *const end = text + len;
  size_t count = 0;
  while (px_is_pixel_line(line)) {
    const __m128i bytes = _mm_loadu_si128((const __m128i *)(const void *)(line + 3));
    /* A byte is a digit where it lies 0 to 9 above '0', a letter of a
     * hexadecimal digit where it lies 0 to 5 above 'a' in lower case. */
    const __m128i above_0 = _mm_sub_epi8(bytes, zero);
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(above_0, nine), above_0);
    const __m128i above_a = _mm_sub_epi8(_mm_or_si128(bytes, lower), a);
    const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(above_a, five), above_a);
    const px_shape shape = px_shape_of((uint32_t)_mm_movemask_epi8(digit),
                                       (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, blank)),
                                       (uint32_t)_mm_movemask_epi8(_mm_or_si128(digit, letter)),
                                       (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed)));
    if (shape.length == 0 || shape.length > (size_t)(end - line)) break;
    /* A digit's value: its low four bits, and 9 more for a letter. */
    const __m128i values =
        _mm_add_epi8(_mm_and_si128(bytes, low_bits), _mm_and_si128(letter, nine));
    const __m128i gathered = _mm_shuffle_epi8(
        values, _mm_load_si128((const __m128i *)(const void *)px_gather[shape.row]));
    const __m128i pairs = _mm_maddubs_epi16(gathered, weights);
    const __m128i numbers = _mm_madd_epi16(pairs, ones);
    px_draw_line(&canvas,
                 px_line_of(shape, (uint32_t)_mm_cvtsi128_si32(numbers),
                            (uint32_t)_mm_extract_epi32(numbers, 1),
                            (uint32_t)_mm_extract_epi32(_mm_packus_epi16(pairs, pairs), 1)));
    line += shape.length;
    count++;
  }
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
