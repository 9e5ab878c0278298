/* PNG pictures of the wall, by libpng. */
#include "picture-png.h"

#include <png.h>
#include <stdlib.h>
#include <string.h>

/* libpng calls this for each piece of output while picture_png_encode runs. The buffer grows to
   twice what is needed: holding 8 bytes with room for 16, a 25-byte piece needs 33, so the room
   becomes 66, and the many small pieces seldom reach realloc. */
static void picture_png_append(png_structp png, png_bytep data, png_size_t length) {
  picture_png *out = png_get_io_ptr(png);
  if (out->size + length > out->capacity) {
    const size_t capacity = (out->size + length) * 2;
    unsigned char *grown = realloc(out->bytes, capacity);
    /* png_error does not return: it jumps to the setjmp in picture_png_encode. out->bytes still
       holds the old block then, because realloc leaves it alone when it fails. */
    if (grown == NULL) png_error(png, "no memory for the picture");
    out->bytes = grown;
    out->capacity = capacity;
  }
  memcpy(out->bytes + out->size, data, length);
  out->size += length;
}

/* Given in place of a null pointer, for which libpng would flush the io pointer as a stdio FILE,
   and here that is a picture_png. */
static void picture_png_flush_nothing(png_structp png) {
  (void)png;
}

int picture_png_encode(picture_png *out, const uint32_t *pixels, uint32_t width, uint32_t height,
                       int level, const picture_text *texts, int text_count) {
  /* Only the size is reset: the block and its capacity stay with `out`, so the next picture reuses
     them. */
  out->size = 0;
  unsigned char *row = malloc(3 * (size_t)width);
  /* At least one element, since calloc of none may return null and would pass for a lack of memory
     below. */
  png_text *chunks = calloc(text_count > 0 ? (size_t)text_count : 1, sizeof(png_text));
  png_structp png = row != NULL && chunks != NULL
                        ? png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL)
                        : NULL;
  png_infop info = png != NULL ? png_create_info_struct(png) : NULL;
  /* Any libpng error from here on comes back through this setjmp. The four locals freed here are
     all set before it and not changed until cleanup, so their values hold after the jump. */
  if (info == NULL || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    free(row);
    free(chunks);
    out->size = 0;
    return 0;
  }
  png_set_write_fn(png, out, picture_png_append, picture_png_flush_nothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  for (int i = 0; i < text_count; i++) {
    chunks[i].compression = PNG_TEXT_COMPRESSION_NONE;
    chunks[i].key = (png_charp)texts[i].key;
    chunks[i].text = (png_charp)texts[i].text;
  }
  /* Before png_write_info, so that the texts precede the image data, where picture_png_read looks
     for them. */
  if (text_count > 0) png_set_text(png, info, chunks, text_count);
  /* Each byte is stored as its difference from the same channel of the pixel to its left, so a run
     of one colour becomes zeros. */
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, level);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      /* Other threads may set pixels meanwhile: each one is read whole, but the picture need not
         show a single moment. */
      const uint32_t colour = __atomic_load_n(&pixels[(size_t)y * width + x], __ATOMIC_RELAXED);
      row[3 * x] = (unsigned char)(colour >> 16);
      row[3 * x + 1] = (unsigned char)(colour >> 8);
      row[3 * x + 2] = (unsigned char)colour;
    }
    png_write_row(png, row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  free(row);
  free(chunks);
  return 1;
}

/* Where libpng's error message goes, for picture_png_read's `why`. */
typedef struct picture_png_error {
  char *why;
  size_t size;
} picture_png_error;

/* libpng requires that an error handler not return, hence the jump to the setjmp in
   picture_png_read. */
static void picture_png_failed(png_structp png, png_const_charp message) {
  picture_png_error *error = png_get_error_ptr(png);
  snprintf(error->why, error->size, "is no whole PNG picture (libpng: %s)", message);
  png_longjmp(png, 1);
}

static void picture_png_warned(png_structp png, png_const_charp message) {
  (void)png;
  (void)message;
}

/* The text of the chunk `key` among those libpng has read, copied; null
 * where there is none. */
static char *picture_png_text(png_structp png, png_infop info, const char *key) {
  png_textp texts;
  const int count = png_get_text(png, info, &texts, NULL);
  for (int i = 0; i < count; i++) {
    /* Copied because libpng's strings go with `info`; the caller frees the copy. The first chunk
       of that key wins. */
    if (strcmp(texts[i].key, key) == 0) return strdup(texts[i].text != NULL ? texts[i].text : "");
  }
  return NULL;
}

/* Returns 1 with the pixels in read->pixels, the caller's to free, or 0 with the reason in `why`
   and no pixels. Width, height and text may be filled in even then. */
int picture_png_read(FILE *file, uint32_t width, uint32_t height, const char *key,
                     picture_read *read, char *why, size_t why_size) {
  memset(read, 0, sizeof(*read));
  picture_png_error error = {why, why_size};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, picture_png_failed, picture_png_warned);
  png_infop info = png != NULL ? png_create_info_struct(png) : NULL;
  /* Volatile because it is assigned after setjmp: otherwise its value would be indeterminate after
     a jump, and the free there could go wrong. */
  unsigned char *volatile row = NULL;
  if (info == NULL) {
    png_destroy_read_struct(&png, &info, NULL);
    snprintf(why, why_size, "cannot be read: no memory");
    return 0;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, NULL);
    free(row);
    free(read->pixels);
    read->pixels = NULL;
    return 0;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  read->width = png_get_image_width(png, info);
  read->height = png_get_image_height(png, info);
  read->text = picture_png_text(png, info, key);
  /* Checked before any row is allocated, so the sizes below rest on the wall's dimensions and not
     on what the file claims. */
  if (read->width != width || read->height != height) {
    snprintf(why, why_size, "is %u x %u pixels, not the wall's %u x %u", read->width, read->height,
             width, height);
    png_destroy_read_struct(&png, &info, NULL);
    return 0;
  }
  /* Whatever PNG holds, as 8-bit RGB. */
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  const int passes = png_set_interlace_handling(png);
  /* Makes png_get_rowbytes count the converted rows, 3 bytes a pixel; the conversions must all be
     asked for before it. */
  png_read_update_info(png, info);
  read->pixels = malloc(sizeof(uint32_t) * (size_t)width * height);
  row = malloc(png_get_rowbytes(png, info));
  if (read->pixels == NULL || row == NULL) png_error(png, "no memory for the picture");
  for (int pass = 0; pass < passes; pass++) {
    for (uint32_t y = 0; y < height; y++) {
      uint32_t *line = &read->pixels[(size_t)y * width];
      if (pass > 0) {
        /* An interlaced picture's later passes fill in the rows read before. */
        for (uint32_t x = 0; x < width; x++) {
          /* png_read_row changes only the pixels of the current pass, and `row` still holds
             another line, so this line's earlier pixels are put back first. */
          row[3 * x] = (unsigned char)(line[x] >> 16);
          row[3 * x + 1] = (unsigned char)(line[x] >> 8);
          row[3 * x + 2] = (unsigned char)line[x];
        }
      }
      png_read_row(png, row, NULL);
      for (uint32_t x = 0; x < width; x++) {
        line[x] = (uint32_t)row[3 * x] << 16 | (uint32_t)row[3 * x + 1] << 8 | row[3 * x + 2];
      }
    }
  }
  /* Up to its end, so that a picture cut short after its rows is found. */
  png_read_end(png, NULL);
  png_destroy_read_struct(&png, &info, NULL);
  free(row);
  return 1;
}
