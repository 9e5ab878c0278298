// The C binding: C linkage over RGBMatrix, FrameCanvas and Font.
//
// The handles are the library objects themselves; the structs are empty and
// only give C callers distinct pointer types. Each section below holds the
// conversions of its handle and the functions on it.
#include "panelc.h"

#include <string.h>

#include "graphics.h"
#include "led-matrix.h"

// Turns C calls into calls on the library's C++ objects by casting handles back to the pointers
// they came from; no state is kept here. Each way of creating a matrix ends in
// led_matrix_create_from_options_optional_edit, which lays the caller's records over the library
// defaults, lays the command-line flags over those, writes the outcome back and creates the
// matrix. The functions that parse or check flags share the same merge but create nothing.
// Canvases come from a matrix, while fonts are loaded and deleted on their own.
struct RGBLedMatrix {};
struct LedCanvas {};
struct LedFont {};

// Canvas handles are passed out by the matrix functions too.
namespace {

// The cast is sound only for a handle made by from_canvas, from exactly a FrameCanvas pointer. The
// empty struct is never dereferenced, and a null handle stays null.
rgb_matrix::FrameCanvas *to_canvas(struct LedCanvas *canvas) {
  return reinterpret_cast<rgb_matrix::FrameCanvas *>(canvas);
}
const rgb_matrix::FrameCanvas *to_canvas(const struct LedCanvas *canvas) {
  return reinterpret_cast<const rgb_matrix::FrameCanvas *>(canvas);
}
struct LedCanvas *from_canvas(rgb_matrix::FrameCanvas *canvas) {
  return reinterpret_cast<struct LedCanvas *>(canvas);
}

}  // namespace

// --- Matrix ---------------------------------------------------------------

using rgb_matrix::ParseOptionsFromFlags;
using rgb_matrix::PrintMatrixFlags;
using rgb_matrix::RGBMatrix;
using rgb_matrix::RuntimeOptions;

namespace {

RGBMatrix *to_matrix(struct RGBLedMatrix *matrix) {
  return reinterpret_cast<RGBMatrix *>(matrix);
}
struct RGBLedMatrix *from_matrix(RGBMatrix *matrix) {
  return reinterpret_cast<struct RGBLedMatrix *>(matrix);
}

// A zero or null field of the C record keeps the library's default.
RGBMatrix::Options MergedOptions(const struct RGBLedMatrixOptions *opts) {
  // Starts with the library's defaults, which are also the whole result for a null record.
  RGBMatrix::Options o;
  if (opts == NULL) return o;
// Works for numbers and pointers alike, as it only tests for nonzero. A caller therefore cannot
// ask for an explicit 0: brightness 0 keeps the default brightness, while a negative number counts
// as set and is copied. It expands to a bare if, so use it only as a statement of its own.
#define MERGE_FIELD(field) \
  if (opts->field) o.field = opts->field
  MERGE_FIELD(hardware_mapping);
  MERGE_FIELD(rows);
  MERGE_FIELD(cols);
  MERGE_FIELD(chain_length);
  MERGE_FIELD(parallel);
  MERGE_FIELD(pwm_bits);
  MERGE_FIELD(pwm_lsb_nanoseconds);
  MERGE_FIELD(pwm_dither_bits);
  MERGE_FIELD(brightness);
  MERGE_FIELD(scan_mode);
  MERGE_FIELD(row_address_type);
  MERGE_FIELD(multiplexing);
  MERGE_FIELD(led_rgb_sequence);
  MERGE_FIELD(pixel_mapper_config);
  MERGE_FIELD(panel_type);
  MERGE_FIELD(limit_refresh_rate_hz);
#undef MERGE_FIELD
  // These switches can only be turned on from the record. A 0 does not turn off one that the
  // defaults have on.
  if (opts->disable_hardware_pulsing) o.disable_hardware_pulsing = true;
  if (opts->show_refresh_rate) o.show_refresh_rate = true;
  if (opts->inverse_colors) o.inverse_colors = true;
  return o;
}

RuntimeOptions MergedRuntimeOptions(const struct RGBLedRuntimeOptions *rt_opts) {
  RuntimeOptions rt;
  if (rt_opts == NULL) return rt;
  // The numeric fields are copied with their value, so a -1 in daemon or drop_privileges passes
  // through, and only 0 means unset.
  if (rt_opts->gpio_slowdown) rt.gpio_slowdown = rt_opts->gpio_slowdown;
  if (rt_opts->daemon) rt.daemon = rt_opts->daemon;
  if (rt_opts->drop_privileges) rt.drop_privileges = rt_opts->drop_privileges;
  if (rt_opts->do_gpio_init) rt.do_gpio_init = true;
  return rt;
}

// Copies each field whatever its value, so the caller sees the settings in effect, defaults and
// flags included. A record used for a second creation thus starts from the first one's results,
// and a 0 written here reads as unset in the next merge. Strings are shared as pointers, not
// duplicated.
void WriteBack(const RGBMatrix::Options &o, struct RGBLedMatrixOptions *opts) {
  opts->hardware_mapping = o.hardware_mapping;
  opts->rows = o.rows;
  opts->cols = o.cols;
  opts->chain_length = o.chain_length;
  opts->parallel = o.parallel;
  opts->pwm_bits = o.pwm_bits;
  opts->pwm_lsb_nanoseconds = o.pwm_lsb_nanoseconds;
  opts->pwm_dither_bits = o.pwm_dither_bits;
  opts->brightness = o.brightness;
  opts->scan_mode = o.scan_mode;
  opts->row_address_type = o.row_address_type;
  opts->multiplexing = o.multiplexing;
  opts->led_rgb_sequence = o.led_rgb_sequence;
  opts->pixel_mapper_config = o.pixel_mapper_config;
  opts->panel_type = o.panel_type;
  opts->disable_hardware_pulsing = o.disable_hardware_pulsing ? 1 : 0;
  opts->show_refresh_rate = o.show_refresh_rate ? 1 : 0;
  opts->inverse_colors = o.inverse_colors ? 1 : 0;
  opts->limit_refresh_rate_hz = o.limit_refresh_rate_hz;
}

// Neither overload checks its record for null; the caller does that before the call.
void WriteBack(const RuntimeOptions &rt, struct RGBLedRuntimeOptions *rt_opts) {
  rt_opts->gpio_slowdown = rt.gpio_slowdown;
  rt_opts->daemon = rt.daemon;
  rt_opts->drop_privileges = rt.drop_privileges;
  rt_opts->do_gpio_init = rt.do_gpio_init;
}

// The --led- flags of argc/argv over the merged records; the flag help with
// the merged defaults on stderr and false for a bad flag or --led-help.
bool ParseOverMergedOptions(const struct RGBLedMatrixOptions *opts,
                            const struct RGBLedRuntimeOptions *rt_opts, int *argc, char ***argv,
                            bool remove_consumed_flags, RGBMatrix::Options *matrix_options,
                            RuntimeOptions *runtime_opt) {
  *matrix_options = MergedOptions(opts);
  *runtime_opt = MergedRuntimeOptions(rt_opts);
  // Without a command line the merged records are the result and parsing cannot fail; the null
  // tests must come first to keep null pointers from the parser. Otherwise the parser works on
  // options that already hold the records, so a flag wins: rows 32 in the record and --led-rows=64
  // give 64.
  if (argc == NULL || argv == NULL ||
      ParseOptionsFromFlags(argc, argv, matrix_options, runtime_opt, remove_consumed_flags)) {
    return true;
  }
  // Merges afresh because the output records may already hold flags accepted before the bad one,
  // and the help is to show the program's own defaults.
  PrintMatrixFlags(stderr, MergedOptions(opts), MergedRuntimeOptions(rt_opts));
  return false;
}

struct RGBLedMatrix *led_matrix_create_from_options_optional_edit(
    struct RGBLedMatrixOptions *opts, struct RGBLedRuntimeOptions *rt_opts, int *argc, char ***argv,
    bool remove_consumed_flags) {
  RGBMatrix::Options matrix_options;
  RuntimeOptions runtime_opt;
  if (!ParseOverMergedOptions(opts, rt_opts, argc, argv, remove_consumed_flags, &matrix_options,
                              &runtime_opt)) {
    // Leaves before the write-back, so a bad flag or a help request does not change the caller's
    // records.
    return NULL;
  }
  // The write-back comes before creation, so the records hold the final settings even if creation
  // then returns null.
  if (opts != NULL) WriteBack(matrix_options, opts);
  if (rt_opts != NULL) WriteBack(runtime_opt, rt_opts);
  return from_matrix(RGBMatrix::CreateFromOptions(matrix_options, runtime_opt));
}

}  // namespace

struct RGBLedMatrix *led_matrix_create_from_options(struct RGBLedMatrixOptions *opts, int *argc,
                                                    char ***argv) {
  // Runtime flags on the command line still take effect, but with no runtime record they are not
  // reported back. Passing true takes the consumed flags out of the caller's argc and argv,
  // leaving the rest for the program's own parsing.
  return led_matrix_create_from_options_optional_edit(opts, NULL, argc, argv, true);
}

struct RGBLedMatrix *led_matrix_create_from_options_const_argv(struct RGBLedMatrixOptions *opts,
                                                               int argc, char **argv) {
  // The caller's list is parsed through copies, so it is never changed.
  if (argv == NULL || argc < 1) {
    return led_matrix_create_from_options_optional_edit(opts, NULL, NULL, NULL, false);
  }
  // Only the count and the list pointer are copied; the array behind them is still the caller's.
  // Passing false for remove_consumed_flags is what keeps its entries in place.
  int local_argc = argc;
  char **local_argv = argv;
  return led_matrix_create_from_options_optional_edit(opts, NULL, &local_argc, &local_argv, false);
}

struct RGBLedMatrix *led_matrix_create_from_options_and_rt_options(
    struct RGBLedMatrixOptions *opts, struct RGBLedRuntimeOptions *rt_opts) {
  // No command line is involved, so a null result can only come from the creation itself.
  return led_matrix_create_from_options_optional_edit(opts, rt_opts, NULL, NULL, false);
}

struct RGBLedMatrix *led_matrix_create_from_flags(struct RGBLedMatrixOptions *opts,
                                                  struct RGBLedRuntimeOptions *rt_opts, int *argc,
                                                  char ***argv) {
  return led_matrix_create_from_options_optional_edit(opts, rt_opts, argc, argv, true);
}

bool led_matrix_parse_flags(const struct RGBLedMatrixOptions *opts,
                            const struct RGBLedRuntimeOptions *rt_opts, int *argc, char ***argv) {
  RGBMatrix::Options matrix_options;
  RuntimeOptions runtime_opt;
  // The parsed options are dropped with the locals. What remains is the verdict and the caller's
  // argument list, from which consumed flags are removed.
  return ParseOverMergedOptions(opts, rt_opts, argc, argv, true, &matrix_options, &runtime_opt);
}

bool led_matrix_check_flags(const struct RGBLedMatrixOptions *opts,
                            const struct RGBLedRuntimeOptions *rt_opts, int argc, char **argv) {
  RGBMatrix::Options matrix_options;
  RuntimeOptions runtime_opt;
  int local_argc = argc;
  char **local_argv = argv;
  // A null or empty list is passed on as no command line at all, so only the merged records are
  // checked.
  const bool flags = argv != NULL && argc >= 1;
  // The order matters: parsing fills the two option records that the check then reads, and after a
  // failed parse the check is skipped.
  return ParseOverMergedOptions(opts, rt_opts, flags ? &local_argc : NULL,
                                flags ? &local_argv : NULL, false, &matrix_options, &runtime_opt) &&
         rgb_matrix::CheckMatrixOptions(matrix_options, runtime_opt, NULL);
}

struct RGBLedMatrix *led_matrix_create(int rows, int chained, int parallel) {
  struct RGBLedMatrixOptions opts;
  // Zero means unset to the merge, so this leaves the remaining fields at their defaults; without
  // it, leftover stack bytes would be taken as settings. A 0 argument works the same way:
  // led_matrix_create(32, 0, 0) sets only the rows.
  memset(&opts, 0, sizeof(opts));
  opts.rows = rows;
  opts.chain_length = chained;
  opts.parallel = parallel;
  return led_matrix_create_from_options(&opts, NULL, NULL);
}

void led_matrix_print_flags(FILE *out) {
  RuntimeOptions fixed_by_program;
  // To the library -1 means the feature is disabled, as distinct from 0 for off. The record is
  // local and serves only the printed help.
  fixed_by_program.daemon = -1;
  fixed_by_program.drop_privileges = -1;
  PrintMatrixFlags(out, RGBMatrix::Options(), fixed_by_program);
}

void led_matrix_print_flags_with_defaults(FILE *out, const struct RGBLedMatrixOptions *opts,
                                          const struct RGBLedRuntimeOptions *rt_opts) {
  PrintMatrixFlags(out, MergedOptions(opts), MergedRuntimeOptions(rt_opts));
}

void led_matrix_delete(struct RGBLedMatrix *matrix) {
  // Offscreen canvases belong to the matrix and go with it, so their handles must not be used
  // afterwards. A null handle is harmless to delete.
  delete to_matrix(matrix);
}

struct LedCanvas *led_matrix_get_canvas(struct RGBLedMatrix *matrix) {
  // With no next frame given, the displayed canvas stays in place and is returned, so drawing on
  // this handle shows on the panels directly.
  return from_canvas(to_matrix(matrix)->SwapOnVSync(NULL, 1));
}

struct LedCanvas *led_matrix_create_offscreen_canvas(struct RGBLedMatrix *matrix) {
  return from_canvas(to_matrix(matrix)->CreateFrameCanvas());
}

struct LedCanvas *led_matrix_swap_on_vsync(struct RGBLedMatrix *matrix, struct LedCanvas *canvas) {
  // Returns the canvas shown until now. Draw the next frame on that one, not on the canvas just
  // passed in, which is now displayed.
  return from_canvas(to_matrix(matrix)->SwapOnVSync(to_canvas(canvas), 1));
}

void led_matrix_set_brightness(struct RGBLedMatrix *matrix, uint8_t brightness) {
  to_matrix(matrix)->SetBrightness(brightness);
}

uint8_t led_matrix_get_brightness(struct RGBLedMatrix *matrix) {
  return to_matrix(matrix)->brightness();
}

uint64_t led_matrix_get_refresh_count(struct RGBLedMatrix *matrix) {
  return to_matrix(matrix)->refresh_count();
}

double led_matrix_get_refresh_rate(struct RGBLedMatrix *matrix) {
  return to_matrix(matrix)->refresh_rate();
}

double led_matrix_get_frame_rate(struct RGBLedMatrix *matrix) {
  return to_matrix(matrix)->frame_rate();
}

uint8_t led_matrix_get_pwm_bits(struct RGBLedMatrix *matrix) {
  return to_matrix(matrix)->pwmbits();
}

int led_matrix_get_pwm_dither_bits(struct RGBLedMatrix *matrix) {
  return to_matrix(matrix)->pwm_dither_bits();
}

int led_matrix_get_limit_refresh_rate_hz(struct RGBLedMatrix *matrix) {
  return to_matrix(matrix)->limit_refresh_rate_hz();
}

// --- Canvas ---------------------------------------------------------------

// Pixel, clear and fill go through the Canvas interface, so they reach
// whatever the canvas object implements; pictures are FrameCanvas's own.

void led_canvas_get_size(const struct LedCanvas *canvas, int *width, int *height) {
  // The outputs stay untouched for a null canvas, so callers should set them beforehand. Either
  // output may also be null on its own.
  if (canvas == nullptr) return;
  const rgb_matrix::Canvas *c = to_canvas(canvas);
  if (width != nullptr) *width = c->width();
  if (height != nullptr) *height = c->height();
}

void led_canvas_set_pixel(struct LedCanvas *canvas, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  rgb_matrix::Canvas *c = to_canvas(canvas);
  c->SetPixel(x, y, r, g, b);
}

void led_canvas_clear(struct LedCanvas *canvas) {
  rgb_matrix::Canvas *c = to_canvas(canvas);
  c->Clear();
}

void led_canvas_fill(struct LedCanvas *canvas, uint8_t r, uint8_t g, uint8_t b) {
  rgb_matrix::Canvas *c = to_canvas(canvas);
  c->Fill(r, g, b);
}

void led_canvas_draw_picture(struct LedCanvas *canvas, const uint32_t *picture, int width,
                             int height) {
  to_canvas(canvas)->DrawPicture(picture, width, height);
}

// --- Fonts and drawing ----------------------------------------------------

namespace {

rgb_matrix::Font *to_font(struct LedFont *font) {
  return reinterpret_cast<rgb_matrix::Font *>(font);
}
struct LedFont *from_font(rgb_matrix::Font *font) {
  return reinterpret_cast<struct LedFont *>(font);
}

}  // namespace

struct LedFont *load_font(const char *bdf_font_file) {
  // The caller owns the font and releases it with delete_font.
  rgb_matrix::Font *font = new rgb_matrix::Font();
  font->LoadFont(bdf_font_file);
  return from_font(font);
}

int baseline_font(struct LedFont *font) {
  return to_font(font)->baseline();
}

int height_font(struct LedFont *font) {
  return to_font(font)->height();
}

struct LedFont *create_outline_font(struct LedFont *font) {
  // The outline is a separate font, so both it and the original need their own delete_font.
  return from_font(to_font(font)->CreateOutlineFont());
}

void delete_font(struct LedFont *font) {
  delete to_font(font);
}

void set_image(struct LedCanvas *c, int canvas_offset_x, int canvas_offset_y,
               const uint8_t *image_buffer, size_t buffer_size_bytes, int image_width,
               int image_height, char is_bgr) {
  // Pixels take three bytes each, so a 64 by 32 image fills 64 * 32 * 3 = 6144 bytes. Any nonzero
  // is_bgr selects the swapped colour order.
  rgb_matrix::SetImage(to_canvas(c), canvas_offset_x, canvas_offset_y, image_buffer,
                       buffer_size_bytes, image_width, image_height, is_bgr != 0);
}

int draw_text(struct LedCanvas *c, struct LedFont *font, int x, int y, uint8_t r, uint8_t g,
              uint8_t b, const char *utf8_text, int kerning_offset) {
  // The null background leaves the pixels around the glyphs as they were. y is the baseline, so
  // text whose top is at row 0 needs y = baseline_font(font). The result is the advance in pixels;
  // add it to x to continue the line.
  return rgb_matrix::DrawText(to_canvas(c), *to_font(font), x, y, rgb_matrix::Color(r, g, b),
                              nullptr, utf8_text, kerning_offset);
}

int vertical_draw_text(struct LedCanvas *c, struct LedFont *font, int x, int y, uint8_t r,
                       uint8_t g, uint8_t b, const char *utf8_text, int kerning_offset) {
  // Here the returned advance runs down the canvas, so add it to y to continue the text.
  return rgb_matrix::VerticalDrawText(to_canvas(c), *to_font(font), x, y,
                                      rgb_matrix::Color(r, g, b), nullptr, utf8_text,
                                      kerning_offset);
}

void draw_circle(struct LedCanvas *c, int xx, int y, int radius, uint8_t r, uint8_t g, uint8_t b) {
  rgb_matrix::DrawCircle(to_canvas(c), xx, y, radius, rgb_matrix::Color(r, g, b));
}

void draw_line(struct LedCanvas *c, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g,
               uint8_t b) {
  rgb_matrix::DrawLine(to_canvas(c), x0, y0, x1, y1, rgb_matrix::Color(r, g, b));
}
