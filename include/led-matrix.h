// The panel wall as a program sees it.
//
// RGBMatrix is created from option records or from --led- command-line flags
// (CreateFromOptions, CreateFromFlags). It owns every FrameCanvas it hands
// out, shows one of them at a time from a refresh thread of its own and swaps
// in the next on vertical sync. Deleting the matrix stops the refresh, blanks
// the panels and frees all its frames.
//
// Threads: create, configure and delete a matrix from one thread. SwapOnVSync
// may loop on a display thread of its own while other threads draw into
// off-screen frames.
#ifndef RGBMATRIX_LED_MATRIX_H
#define RGBMATRIX_LED_MATRIX_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "canvas.h"

namespace rgb_matrix {

namespace internal {
class Framebuffer;
struct FrameCanvasTestAccess;  // Lets tests build a frame the way the matrix does.
}  // namespace internal

// The library's API: exported from the shared library, whose other symbols
// stay hidden.
#pragma GCC visibility push(default)

class FrameCanvas;
class PixelMapper;
class StreamWriter;
struct RuntimeOptions;

class RGBMatrix : public Canvas {
 public:
  // Everything a program can choose about the panels. The default
  // constructor sets the library defaults. String fields are borrowed: the
  // record never owns, copies or frees what they point to.
  struct Options {
    Options();

    // The largest wall in pixels each way, 16384 x 16384: the chain's columns
    // (cols times chain_length) and the picture each pixel mapper makes must
    // fit in it, so that every size computed from them fits an int.
    static constexpr int kLargestWall = 16384;

    // Checks every field's range and that the chain fits the largest wall.
    // Returns true when all checks pass. With `err` non-null every failure
    // message is appended to *err and nothing is printed; with `err` null the
    // collected messages go to stderr.
    bool Validate(std::string *err) const;

    const char *hardware_mapping;  // GPIO wiring by name; default "regular".
    int rows;                      // Rows of one panel; default 32.
    int cols;                      // Columns of one panel; default 32.
    int chain_length;              // Panels daisy-chained; default 1.
    int parallel;                  // Chains driven in parallel; default 1.
    int pwm_bits;                  // Bit planes per colour; default 11.
    int pwm_lsb_nanoseconds;       // On-time of the lowest plane; default 130.
    int pwm_dither_bits;           // Lowest planes shown by time dithering; default 0.
    int brightness;                // Percent; default 100.
    int scan_mode;                 // 0 progressive, 1 interlaced.
    int row_address_type;          // Row addressing scheme 0..4.
    int multiplexing;              // 0 none, n: the n-th multiplex mapper.
    bool disable_hardware_pulsing;
    bool show_refresh_rate;
    bool inverse_colors;
    const char *led_rgb_sequence;     // Order of the panel's colour inputs; default "RGB".
    const char *pixel_mapper_config;  // e.g. "U-mapper;Rotate:90"; default null.
    const char *panel_type;           // "FM6126A", "FM6127" or null.
    int limit_refresh_rate_hz;        // 0 = no limit.
  };

  // Returns a new matrix owned by the caller, or null after printing why.
  static RGBMatrix *CreateFromOptions(const Options &options,
                                      const RuntimeOptions &runtime_options);

  // Parses the --led- flags out of argc/argv into the given records (or into
  // defaults when a pointer is null) and creates the matrix from them.
  static RGBMatrix *CreateFromFlags(int *argc, char ***argv, Options *m_opt_in = NULL,
                                    RuntimeOptions *rt_opt_in = NULL,
                                    bool remove_consumed_options = true);

  ~RGBMatrix() override;

  // A new frame owned by the matrix, configured with the matrix's current
  // PWM bits, luminance correction and brightness. Lives as long as the
  // matrix.
  FrameCanvas *CreateFrameCanvas();

  // Hands `other` to the display at the next frame change point (every
  // `framerate_fraction` refreshes) and returns the frame shown until then.
  // `other` may be null: then the call only waits for the change point.
  // Returns null at once when the matrix has no refresh thread.
  FrameCanvas *SwapOnVSync(FrameCanvas *other, unsigned framerate_fraction = 1);

  // Rebuilds the pixel map through `mapper`. True when `mapper` is null or
  // the map was rebuilt; false when the mapper refused the current size.
  bool ApplyPixelMapper(const PixelMapper *mapper);

  bool SetPWMBits(uint8_t value);  // 1..11; applies to the active frame and later frames.
  uint8_t pwmbits();

  void set_luminance_correct(bool on);
  bool luminance_correct() const;

  void SetBrightness(uint8_t brightness);  // Applies to every frame.
  uint8_t brightness();

  // Spare GPIO lines for the program's own use. Each returns the lines
  // granted; lines used by the panels are never granted.
  uint64_t RequestInputs(uint64_t all_interested_bits);
  // Waits up to `timeout_ms` (negative: forever) for the input lines to
  // change and returns their levels; 0 at once without a refresh thread.
  uint64_t AwaitInputChange(int timeout_ms);
  uint64_t RequestOutputs(uint64_t all_interested_bits);
  void OutputGPIO(uint64_t output_bits);

  // Starts the refresh thread unless it runs already. False without GPIO.
  bool StartRefresh();

  // Refreshes put out since the refresh thread started (0 without one): read
  // twice, a measure of the refresh rate. Any thread, without a lock.
  uint64_t refresh_count() const;

  // The figures the wall reached, measured by the refresh thread in its own
  // clock (the Pi's system timer; the emulated one on the emulated Pi) over
  // its last window of at least 100 ms: refreshes a second, and frames handed
  // in with SwapOnVSync that it took up a second. 0 until the first window
  // has passed, and without a refresh thread. Any thread, without a lock.
  double refresh_rate() const;
  double frame_rate() const;

  // The settings behind those figures: the lowest PWM bits shown by time
  // dithering, and the refresh rate limit in Hz (0: none).
  int pwm_dither_bits() const;
  int limit_refresh_rate_hz() const;

  // Where visible pixel (x, y) lies on the panels, through the pixel mappers
  // and multiplexing: its parallel chain (0: the first output) and its panel
  // in that chain (0: the one next to the Pi). False outside the picture and
  // where no LED is.
  bool PanelOf(int x, int y, int *parallel_chain, int *panel) const;

  // Canvas face: draws straight into the frame on display.
  int width() const override;
  int height() const override;
  void SetPixel(int x, int y, uint8_t red, uint8_t green, uint8_t blue) override;
  void Clear() override;
  void Fill(uint8_t red, uint8_t green, uint8_t blue) override;

  // The implementation: none of the API, so hidden in the shared library
  // like the rest of the library.
  class __attribute__((visibility("hidden"))) Impl;

 private:
  explicit RGBMatrix(Impl *impl);
  RGBMatrix(const RGBMatrix &) = delete;
  RGBMatrix &operator=(const RGBMatrix &) = delete;

  Impl *const impl_;
};

// What happens to the process while a matrix is created.
struct RuntimeOptions {
  RuntimeOptions();

  int gpio_slowdown;  // Extra repetitions of every GPIO write, 0..5; default 1.
  // -1: fixed by the program (no flag; no refresh thread started at creation).
  //  0: stay in the foreground.  1: become a daemon.
  int daemon;
  // -1: fixed by the program (no flag; keep root).  0: keep root.
  //  1: drop root to user and group "daemon" after the hardware is set up.
  int drop_privileges;
  bool do_gpio_init;  // False: create the matrix without touching any hardware.
};

// Parses the --led- flags out of argc/argv into the records, which hold the
// defaults on entry. Returns false on a malformed flag, on --led-help, or
// without argc/argv; then argc/argv are left as they were.
// REQUIRES: *argc counts the entries of *argv, the program name first.
bool ParseOptionsFromFlags(int *argc, char ***argv, RGBMatrix::Options *default_options,
                           RuntimeOptions *rt_options, bool remove_consumed_options = true);

// Checks, touching nothing, that CreateFromOptions would build exactly the
// matrix the records describe. Creation refuses what it cannot build: bad
// ranges and a chain wider than the largest wall (Options::Validate), the
// GPIO slowdown outside 0..5, a GPIO mapping it does not know, more parallel
// chains than the mapping wires, panel rows that multiplexing leaves too
// few, rows the addressing scheme cannot select, and, where it sets up the
// GPIO lines, a wall the platform cannot drive (the emulated wall: panels it
// cannot hang). But it goes on without what it cannot use: an unknown panel
// type, and a pixel mapper of the chain that is not registered or refuses
// its parameter or the size the mappers before it leave (also a picture
// larger than the largest wall). This check refuses all of these, and a
// chain of pixel mappers whose picture does not show each LED of the wall
// exactly once (some pixels on no LED or on the same LED, some LEDs never
// lit). Returns true when all pass; otherwise the messages are appended to
// *err, or written to stderr when `err` is null (a pixel mapper that refuses
// writes its own message to stderr first).
bool CheckMatrixOptions(const RGBMatrix::Options &options, const RuntimeOptions &runtime_options,
                        std::string *err);

// Writes the help text of the --led- flags, showing the defaults in `d`, `r`.
void PrintMatrixFlags(FILE *out, const RGBMatrix::Options &d = RGBMatrix::Options(),
                      const RuntimeOptions &r = RuntimeOptions());

// One complete picture of the wall, drawn off-screen and shown with
// RGBMatrix::SwapOnVSync. Made only by its matrix and freed with it.
class FrameCanvas : public Canvas {
 public:
  // Canvas face.
  int width() const override;
  int height() const override;
  void SetPixel(int x, int y, uint8_t red, uint8_t green, uint8_t blue) override;
  void Clear() override;
  void Fill(uint8_t red, uint8_t green, uint8_t blue) override;

  // Writes a row-major picture of width x height words, each 0x00RRGGBB (top
  // byte ignored), at the origin: the same frame as SetPixel for every pixel
  // of it in that order, much faster for a whole picture (the first call on a
  // mapping also builds a table for it). Pixels outside the canvas are
  // ignored. Each word is read once with a relaxed atomic load, so other
  // threads may go on storing into the picture with relaxed atomic stores.
  void DrawPicture(const uint32_t *picture, int width, int height);

  // Settings of this frame; they govern pixels drawn after the change.
  bool SetPWMBits(uint8_t value);  // 1..11, else false and unchanged.
  uint8_t pwmbits();
  void set_luminance_correct(bool on);
  bool luminance_correct() const;
  void SetBrightness(uint8_t brightness);  // Stored limited to 1..100.
  uint8_t brightness();

  // The frame's bit planes as bytes; the pointer stays valid while the frame
  // lives and shows later changes.
  void Serialize(const char **data, size_t *len) const;
  // Copies `len` bytes into the bit planes if `len` is the frame's own
  // length; otherwise returns false and changes nothing.
  bool Deserialize(const char *data, size_t len);
  // Copies the bit planes (not the settings) of `other`; nothing for itself.
  // REQUIRES: `other` belongs to this frame's matrix (same geometry).
  void CopyFrom(const FrameCanvas &other);

 private:
  friend class RGBMatrix;
  friend class RGBMatrix::Impl;
  friend class StreamWriter;  // Records the shape of the bit planes.
  friend struct internal::FrameCanvasTestAccess;

  explicit FrameCanvas(internal::Framebuffer *frame) : frame_(frame) {}
  ~FrameCanvas() override;
  FrameCanvas(const FrameCanvas &) = delete;
  FrameCanvas &operator=(const FrameCanvas &) = delete;

  internal::Framebuffer *framebuffer() { return frame_; }

  internal::Framebuffer *const frame_;
};

#pragma GCC visibility pop

}  // namespace rgb_matrix

#endif  // RGBMATRIX_LED_MATRIX_H
