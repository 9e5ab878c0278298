/* The wall's picture as PNG, for the HTTP endpoint's /picture.png and the
 * saved state: RGB, 8 bits a channel, with text chunks where a save keeps
 * more than the picture (its bans).
 */
#ifndef PXWALL_PICTURE_PNG_H
#define PXWALL_PICTURE_PNG_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A PNG in memory, grown as it is written; zero-initialize it, and free
 * `bytes` when done. */
typedef struct picture_png {
  unsigned char *bytes;
  size_t size, capacity;
} picture_png;

/* A text chunk: `key` (1 to 79 Latin-1 bytes) and its text. */
typedef struct picture_text {
  const char *key, *text;
} picture_text;

/* Encodes `pixels`, width x height words 0x00RRGGBB read with relaxed atomic
 * loads (so loops may go on drawing into them), into *png with the text
 * chunks `texts` before the image data. `level` is zlib's: 1 the fastest,
 * 9 the smallest. 0 when libpng fails (out of memory); *png is then empty.
 * REQUIRES: width, height >= 1. */
int picture_png_encode(picture_png *png, const uint32_t *pixels, uint32_t width, uint32_t height,
                       int level, const picture_text *texts, int text_count);

/* What a PNG read back holds: its size, its pixels as 0x00RRGGBB words
 * (malloc'ed) where they were read, and the text of the chunk asked for
 * (malloc'ed; null where it has none). */
typedef struct picture_read {
  uint32_t width, height;
  uint32_t *pixels;
  char *text;
} picture_read;

/* Reads the PNG of `file` into *read (zeroed first), in any of PNG's colour
 * types and depths, taking the text of the chunk `key`. Its pixels are read
 * only where it is `width` x `height`; its texts before the image data are
 * taken either way. Returns 1 when the file is a whole PNG of that size; 0
 * otherwise, with what is wrong in `why` (libpng's message, "is 64 x 32
 * pixels, not the wall's 192 x 128") and what could be read left in *read.
 * The caller frees read->pixels and read->text either way. */
int picture_png_read(FILE *file, uint32_t width, uint32_t height, const char *key,
                     picture_read *read, char *why, size_t why_size);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_PICTURE_PNG_H */
