/* C interface to the panel library.
 *
 * Create a matrix, get canvases, swap frames and draw through opaque handles:
 * a struct RGBLedMatrix is an RGBMatrix, a struct LedCanvas a FrameCanvas and a
 * struct LedFont a Font of the C++ library. The caller owns matrices (free
 * them with led_matrix_delete) and fonts (delete_font); canvases belong to
 * their matrix and are never freed by the caller.
 *
 * Option records follow one rule: a zero or null field asks for the library's
 * default. The creating functions write the effective options back.
 *
 * Threads: as for the C++ classes. Create and delete a matrix on one thread;
 * led_matrix_swap_on_vsync may loop on a thread of its own while another
 * thread draws into off-screen canvases.
 */
#ifndef RGBMATRIX_PANELC_H
#define RGBMATRIX_PANELC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* The library's API: exported from the shared library, whose other symbols
 * stay hidden. */
#pragma GCC visibility push(default)

#ifdef __cplusplus
extern "C" {
#endif

struct RGBLedMatrix;
struct LedCanvas;
struct LedFont;

/* Matrix options; zero or null fields keep the default. */
struct RGBLedMatrixOptions {
  const char *hardware_mapping;    /* GPIO wiring by name; default "regular". */
  int rows;                        /* Rows of one panel; default 32. */
  int cols;                        /* Columns of one panel; default 32. */
  int chain_length;                /* Panels daisy-chained; default 1. */
  int parallel;                    /* Chains driven in parallel; default 1. */
  int pwm_bits;                    /* Bit planes per colour, 1..11; default 11. */
  int pwm_lsb_nanoseconds;         /* On-time of the lowest plane; default 130. */
  int pwm_dither_bits;             /* Lowest planes shown by time dithering. */
  int brightness;                  /* Percent, 1..100; default 100. */
  int scan_mode;                   /* 0 progressive, 1 interlaced. */
  int row_address_type;            /* Row addressing scheme 0..4. */
  int multiplexing;                /* 0 none, n: the n-th multiplex mapper. */
  const char *led_rgb_sequence;    /* Order of the panel's colour inputs; default "RGB". */
  const char *pixel_mapper_config; /* e.g. "U-mapper;Rotate:90". */
  const char *panel_type;          /* "FM6126A", "FM6127" or null. */
  char disable_hardware_pulsing;   /* Non-zero: time the output enable in software. */
  char show_refresh_rate;          /* Non-zero: print the refresh rate. */
  char inverse_colors;             /* Non-zero: LEDs light on a 0 bit. */
  int limit_refresh_rate_hz;       /* 0 = no limit. */
};

/* Runtime options; zero fields keep the default. */
struct RGBLedRuntimeOptions {
  int gpio_slowdown;   /* Extra repetitions of every GPIO write; default 1. */
  int daemon;          /* 1 become a daemon; -1 fixed by the program, no refresh thread. */
  int drop_privileges; /* 1 drop root after set-up (default); -1 keep root. */
  bool do_gpio_init;   /* Default true. */
};

/* --- Matrix ------------------------------------------------------------ */

/* Merges `opts` with the defaults, takes --led- flags out of argc/argv (skipped
 * if either is null), writes the effective options back to `opts` and creates
 * the matrix. Null after printing why (flag help on a bad flag). */
struct RGBLedMatrix *led_matrix_create_from_options(struct RGBLedMatrixOptions *opts, int *argc,
                                                    char ***argv);

/* As led_matrix_create_from_options, but only reads argc/argv, never changes
 * them, and uses the default runtime options. With a null argv or an argc
 * below 1 no flags are parsed. */
struct RGBLedMatrix *led_matrix_create_from_options_const_argv(struct RGBLedMatrixOptions *opts,
                                                               int argc, char **argv);

/* Merges both records with the defaults (no flags), writes the effective values
 * back to both and creates the matrix. Null after printing why. */
struct RGBLedMatrix *led_matrix_create_from_options_and_rt_options(
    struct RGBLedMatrixOptions *opts, struct RGBLedRuntimeOptions *rt_opts);

/* Both records merged with the defaults, then the --led- flags taken out of
 * argc/argv (skipped if either is null) over them; writes the effective
 * values back to both and creates the matrix. Null after printing why (the
 * flag help, with the merged defaults, on a bad flag or --led-help). */
struct RGBLedMatrix *led_matrix_create_from_flags(struct RGBLedMatrixOptions *opts,
                                                  struct RGBLedRuntimeOptions *rt_opts, int *argc,
                                                  char ***argv);

/* Takes the --led- flags out of argc/argv as led_matrix_create_from_flags
 * would with these records, and creates nothing, so that a program can look
 * at the arguments left before it sets up the hardware. False after printing
 * the flag help on a bad flag or --led-help. */
bool led_matrix_parse_flags(const struct RGBLedMatrixOptions *opts,
                            const struct RGBLedRuntimeOptions *rt_opts, int *argc, char ***argv);

/* Checks, creating nothing, that led_matrix_create_from_flags with these
 * records and arguments would build exactly the wall they describe; argc and
 * argv (either null: no flags) are only read. Refuses also what creation
 * would go on without: an unknown panel type, a pixel mapper it cannot use,
 * a chain of mappers whose picture does not show each LED once (see
 * CheckMatrixOptions in led-matrix.h). True, or false after writing why to
 * stderr. */
bool led_matrix_check_flags(const struct RGBLedMatrixOptions *opts,
                            const struct RGBLedRuntimeOptions *rt_opts, int argc, char **argv);

/* A matrix of `chained` panels of `rows` rows in `parallel` chains, everything
 * else default (zero: default as well). Null after printing why. */
struct RGBLedMatrix *led_matrix_create(int rows, int chained, int parallel);

/* Writes the --led- flag help with the library defaults to `out`. */
void led_matrix_print_flags(FILE *out);

/* Writes the --led- flag help to `out` with the defaults of both records
 * merged with the library's (null: the library's own), the daemon and
 * privilege flags included. */
void led_matrix_print_flags_with_defaults(FILE *out, const struct RGBLedMatrixOptions *opts,
                                          const struct RGBLedRuntimeOptions *rt_opts);

/* Stops the refresh, blanks the panels and frees the matrix and its canvases.
 * Null: nothing. */
void led_matrix_delete(struct RGBLedMatrix *matrix);

/* Waits for the next frame change and returns the canvas on display; null
 * when the matrix has no refresh thread. */
struct LedCanvas *led_matrix_get_canvas(struct RGBLedMatrix *matrix);

/* A new off-screen canvas owned by the matrix. */
struct LedCanvas *led_matrix_create_offscreen_canvas(struct RGBLedMatrix *matrix);

/* Shows `canvas` from the next refresh on and returns the canvas shown until
 * then, the caller's next drawing target. */
struct LedCanvas *led_matrix_swap_on_vsync(struct RGBLedMatrix *matrix, struct LedCanvas *canvas);

/* Sets the brightness of every frame in percent (limited to 1..100). */
void led_matrix_set_brightness(struct RGBLedMatrix *matrix, uint8_t brightness);

/* The matrix's brightness in percent. */
uint8_t led_matrix_get_brightness(struct RGBLedMatrix *matrix);

/* Refreshes of the panels since the refresh thread started (0 without one);
 * two readings apart in time give the refresh rate. Any thread, no lock. */
uint64_t led_matrix_get_refresh_count(struct RGBLedMatrix *matrix);

/* The refresh rate the wall reached, measured by the refresh thread in its
 * own clock (the Pi's system timer) over its last window of at least 100 ms:
 * refreshes a second. 0 until the first window has passed, and without a
 * refresh thread. Any thread, no lock. */
double led_matrix_get_refresh_rate(struct RGBLedMatrix *matrix);

/* Over the same window: the frames handed in with led_matrix_swap_on_vsync
 * that the refresh took up, a second. */
double led_matrix_get_frame_rate(struct RGBLedMatrix *matrix);

/* The bit depth: PWM bits per colour, 1..11. */
uint8_t led_matrix_get_pwm_bits(struct RGBLedMatrix *matrix);

/* The lowest PWM bits shown by time dithering, 0..2. */
int led_matrix_get_pwm_dither_bits(struct RGBLedMatrix *matrix);

/* The refresh rate limit in Hz; 0: none. */
int led_matrix_get_limit_refresh_rate_hz(struct RGBLedMatrix *matrix);

/* --- Canvas ------------------------------------------------------------ */

/* Writes the canvas's width and height to the non-null pointers; a null
 * canvas writes nothing. */
void led_canvas_get_size(const struct LedCanvas *canvas, int *width, int *height);

/* Sets one pixel; coordinates outside the canvas are ignored.
 * REQUIRES: canvas non-null (also for the three below). */
void led_canvas_set_pixel(struct LedCanvas *canvas, int x, int y, uint8_t r, uint8_t g, uint8_t b);

/* Sets every pixel of the canvas to black. */
void led_canvas_clear(struct LedCanvas *canvas);

/* Sets every pixel of the canvas to one colour. */
void led_canvas_fill(struct LedCanvas *canvas, uint8_t r, uint8_t g, uint8_t b);

/* Writes a row-major picture of width x height words, each 0x00RRGGBB (top
 * byte ignored), at the canvas origin: the same frame as led_canvas_set_pixel
 * for every pixel of it in that order, much faster for a whole picture.
 * Pixels outside the canvas are ignored. Each word is read once with a
 * relaxed atomic load, so other threads may go on storing into the picture
 * with relaxed atomic stores (__atomic_store_n). */
void led_canvas_draw_picture(struct LedCanvas *canvas, const uint32_t *picture, int width,
                             int height);

/* --- Fonts and drawing ------------------------------------------------- */

/* A new font loaded from a BDF file, owned by the caller; always non-null (an
 * unreadable file gives an empty font: height -1, baseline 0, no glyphs). */
struct LedFont *load_font(const char *bdf_font_file);

/* The font's baseline in pixels from the top of a glyph's cell. */
int baseline_font(struct LedFont *font);

/* The font's height in pixels; -1 for an empty font. */
int height_font(struct LedFont *font);

/* A new outline font of `font`, owned by the caller, independent of `font`. */
struct LedFont *create_outline_font(struct LedFont *font);

/* Frees the font and its glyphs. Null: nothing. */
void delete_font(struct LedFont *font);

/* Draws an RGB (or, with is_bgr non-zero, BGR) image of image_width x
 * image_height pixels at the offset, clipped to the canvas; nothing if
 * buffer_size_bytes is not image_width * image_height * 3 or the image lies
 * wholly left of or above the canvas. */
void set_image(struct LedCanvas *c, int canvas_offset_x, int canvas_offset_y,
               const uint8_t *image_buffer, size_t buffer_size_bytes, int image_width,
               int image_height, char is_bgr);

/* Draws UTF-8 text with its baseline at y, `kerning_offset` extra pixels after
 * every glyph. Returns the horizontal advance. */
int draw_text(struct LedCanvas *c, struct LedFont *font, int x, int y, uint8_t r, uint8_t g,
              uint8_t b, const char *utf8_text, int kerning_offset);

/* Draws UTF-8 text downwards, one glyph under the other. Returns the vertical
 * advance. */
int vertical_draw_text(struct LedCanvas *c, struct LedFont *font, int x, int y, uint8_t r,
                       uint8_t g, uint8_t b, const char *utf8_text, int kerning_offset);

/* Draws a circle of `radius` around (xx, y). */
void draw_circle(struct LedCanvas *c, int xx, int y, int radius, uint8_t r, uint8_t g, uint8_t b);

/* Draws a line from (x0, y0) to (x1, y1), both ends included. */
void draw_line(struct LedCanvas *c, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g,
               uint8_t b);

#ifdef __cplusplus
}  // extern "C"
#endif

#pragma GCC visibility pop

#endif /* RGBMATRIX_PANELC_H */
