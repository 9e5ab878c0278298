// One frame of the panel wall, kept as the bit planes the refresh shifts out.
//
// A Framebuffer holds kBitPlanes planes of GPIO words: setting a pixel turns
// its colour once into 11-bit intensities and spreads their bits over the
// planes, so putting a frame out is nothing but word copies to the GPIO
// registers. Every FrameCanvas owns one; all frames of a matrix share one
// PixelDesignatorMap through the matrix's map slot. A whole picture is
// written word by word through the map's inverse, so that every plane word is
// stored once instead of changed once per pixel.
//
// Threads: a frame has no lock. The refresh thread reads the frame on display
// (PanelDriver::DumpToMatrix) while one other thread writes it; every plane
// word is read and written whole (LoadPlaneWord/StorePlaneWord), so the
// reader sees each word before or after a change. Writers must not run
// concurrently on one frame.
#ifndef RGBMATRIX_FRAMEBUFFER_INTERNAL_H
#define RGBMATRIX_FRAMEBUFFER_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <vector>

#include "gpio-bits.h"
#include "hardware-mapping.h"

namespace rgb_matrix {
namespace internal {

// Whole-word accesses to plane words shared between the drawing and the
// refresh thread; plain word loads and stores on the Pi.
inline gpio_bits_t LoadPlaneWord(const gpio_bits_t *word) {
  return __atomic_load_n(word, __ATOMIC_RELAXED);
}
inline void StorePlaneWord(gpio_bits_t *word, gpio_bits_t value) {
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
}

// The colour lines of one kind of pixel position (one half of one chain; for
// a fill, those of every chain): the GPIO bits that carry its red, green and
// blue, and the bits it puts into a plane word for each combination of its
// colours' bits in that plane (index: red 1 | green 2 | blue 4).
struct PixelBits {
  PixelBits() : PixelBits(0, 0, 0) {}
  PixelBits(gpio_bits_t r, gpio_bits_t g, gpio_bits_t b);

  bool operator==(const PixelBits &o) const {
    return r_bit == o.r_bit && g_bit == o.g_bit && b_bit == o.b_bit;
  }
  // Keeps the bits of the word's other pixels.
  gpio_bits_t mask() const { return ~plane_bits[7]; }

  gpio_bits_t r_bit;
  gpio_bits_t g_bit;
  gpio_bits_t b_bit;
  gpio_bits_t plane_bits[8];
};

// Where one logical pixel's colour bits live: its word in bit plane 0 and its
// colour lines there, an index into its map's PixelBits.
struct PixelDesignator {
  int32_t gpio_word = -1;  // Word index in the bit-plane buffer; negative: no LED here.
  uint8_t bits = 0;        // 0: no colour lines.
};

class InverseDesignatorMap;

// The designators of a width x height picture, row by row, the colour lines
// they refer to, and the bits used to fill a whole frame. Shared by all
// frames of one matrix, which owns it; written only while it is being built,
// then read by any thread.
class PixelDesignatorMap {
 public:
  static constexpr int kMaxPixelBits = 256;  // Colour lines a map tells apart.

  // A map of width x height default designators (no LED anywhere).
  PixelDesignatorMap(int width, int height, const PixelBits &fill_bits);
  // The same, with the fill bits and colour lines of `lines_of`, so that its
  // designators may be copied in.
  PixelDesignatorMap(int width, int height, const PixelDesignatorMap &lines_of);
  ~PixelDesignatorMap();
  PixelDesignatorMap(const PixelDesignatorMap &) = delete;
  PixelDesignatorMap &operator=(const PixelDesignatorMap &) = delete;

  // The designator of (x, y), or null outside 0..width-1 x 0..height-1.
  PixelDesignator *get(int x, int y) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return nullptr;
    return buffer_ + y * width_ + x;
  }
  const PixelDesignator *get(int x, int y) const {
    return const_cast<PixelDesignatorMap *>(this)->get(x, y);
  }

  int width() const { return width_; }
  int height() const { return height_; }

  // The index a designator keeps for the colour lines r, g, b.
  // REQUIRES: fewer than kMaxPixelBits different lines in one map.
  uint8_t AddBits(gpio_bits_t r, gpio_bits_t g, gpio_bits_t b);
  const PixelBits &bits(const PixelDesignator &d) const { return bits_[d.bits]; }

  // The bits a Fill writes.
  const PixelBits &GetFillColorBits() const { return fill_bits_; }

  // This map turned around, built on the first call (thread-safe).
  // REQUIRES: no designator changes after the first call.
  const InverseDesignatorMap &inverse() const;

 private:
  const int width_;
  const int height_;
  const PixelBits fill_bits_;
  std::vector<PixelBits> bits_;  // [0]: no colour lines.
  PixelDesignator *const buffer_;
  mutable std::once_flag inverse_built_;
  mutable std::unique_ptr<const InverseDesignatorMap> inverse_;
};

// A designator map seen from the bit planes, for writing whole pictures in
// buffer order: every plane-0 word that visible pixels reach, ascending, with
// the pixels whose colours it carries. Where pixels share colour lines in a
// word, only the last in row-major order keeps them, as pixel by pixel.
class InverseDesignatorMap {
 public:
  struct Source {
    uint32_t pixel;  // y * width + x of the visible pixel.
    uint32_t bits;   // Index into bits(): the lines it writes in its word.
  };
  // The bits of one source's lines in two neighbouring planes p, p + 1 at
  // once (p in the low half), indexed by its 3-bit colour indices of the two
  // (PixelBits) as p's | p + 1's << 3.
  struct PlanePairs {
    uint64_t bits[64];
  };
  struct Word {
    int32_t gpio_word;
    uint32_t sources_end;  // Its sources follow the previous word's, up to this index.
    gpio_bits_t keep;      // Bits of the word that no visible pixel writes.
  };

  explicit InverseDesignatorMap(const PixelDesignatorMap &map);

  const std::vector<Word> &words() const { return words_; }
  const std::vector<Source> &sources() const { return sources_; }
  const PlanePairs &bits(uint32_t index) const { return pairs_[index]; }

 private:
  std::vector<Word> words_;
  std::vector<Source> sources_;
  std::vector<PlanePairs> pairs_;
};

class Framebuffer {
 public:
  static constexpr int kBitPlanes = 11;         // Planes per frame; width of an intensity.
  static constexpr int kDefaultBitPlanes = 11;  // Initial pwmbits().

  // A cleared frame of `rows` panel rows, `columns` columns per chain and
  // `parallel` chains on the wiring `mapping` (not owned; it outlives the
  // frame). If the slot `*mapper` is empty, the default designator map of
  // this geometry is built into it (the matrix's first frame does this).
  // Ends the process with a message when `mapping` or `mapper` is null, rows
  // is odd or outside 4..64, columns is below 1, or parallel is outside 1..6
  // or above what the mapping wires.
  Framebuffer(const HardwareMapping *mapping, int rows, int columns, int parallel, int scan_mode,
              const char *led_sequence, bool inverse_color, PixelDesignatorMap **mapper);
  ~Framebuffer();
  Framebuffer(const Framebuffer &) = delete;
  Framebuffer &operator=(const Framebuffer &) = delete;

  // The bits of `default_r`, `default_g`, `default_b` that carry colour `col`
  // ('R', 'G' or 'B') on panels whose inputs show the colours in the order of
  // `led_sequence` (e.g. "RBG"; either case). Aborts the process with a
  // message when `led_sequence` lacks `col`.
  static gpio_bits_t GetGpioFromLedSequence(char col, const char *led_sequence,
                                            gpio_bits_t default_r, gpio_bits_t default_g,
                                            gpio_bits_t default_b);

  // Sets the designator of (x, y) in `map` to that pixel's place in this
  // frame's unmapped geometry.
  void InitDefaultDesignator(int x, int y, const char *seq, PixelDesignatorMap *map);

  // Where visible pixel (x, y) is wired: its parallel chain, and the column
  // of the chain its colour is shifted in as (0 first, at the far end). False
  // outside the picture and where no LED is.
  bool WiringOf(int x, int y, int *chain, int *column) const;

  // The visible size: that of the shared map, after all pixel mappers.
  int width() const { return (*shared_mapper_)->width(); }
  int height() const { return (*shared_mapper_)->height(); }
  // The shape of the bit planes: rows of one panel, columns of one chain,
  // parallel chains, as the frame was created with.
  int rows() const { return rows_; }
  int columns() const { return columns_; }
  int parallel() const { return parallel_; }
  // What putting the frame out reads (PanelDriver::DumpToMatrix): the double
  // rows (rows / 2, each pair lit together), the scan mode (0 progressive,
  // 1 interlaced) and the words of plane `bit` of one double row, a word per
  // column, to be read with LoadPlaneWord.
  int double_rows() const { return double_rows_; }
  int scan_mode() const { return scan_mode_; }
  const gpio_bits_t *PlaneRow(int double_row, int bit) const {
    return bitplane_buffer_ + PlaneRowStart(double_row, bit);
  }

  // Sets one pixel; outside the map or where no LED is, nothing happens.
  void SetPixel(int x, int y, uint8_t r, uint8_t g, uint8_t b);
  // Sets the pixels of a row-major picture of width x height words 0x00RRGGBB
  // at the origin, with the same result as SetPixel for each in turn. Reads
  // every word once, with a relaxed atomic load.
  void DrawPicture(const uint32_t *picture, int width, int height);
  // Sets every pixel of every chain of the mapping to one colour.
  void Fill(uint8_t r, uint8_t g, uint8_t b);
  // Sets every pixel to black.
  void Clear();

  // Accepts 1..kBitPlanes and returns true; otherwise false, unchanged.
  bool SetPWMBits(uint8_t value);
  // The refresh thread reads this of the frame on display while the matrix
  // may change it, so it is read and written whole.
  uint8_t pwmbits() const { return __atomic_load_n(&pwm_bits_, __ATOMIC_RELAXED); }

  void set_luminance_correct(bool on);
  bool luminance_correct() const { return do_luminance_correct_; }

  // Stores the brightness limited to 1..100.
  void SetBrightness(uint8_t b);
  uint8_t brightness() { return brightness_; }

  // Hands out the bit-plane buffer itself and its length in bytes.
  void Serialize(const char **data, size_t *len) const;
  // Copies `data` into the bit planes if `len` is this frame's buffer length
  // and returns true; otherwise returns false and changes nothing.
  bool Deserialize(const char *data, size_t len);
  // Copies the bit planes (not the settings) of `other`; nothing for itself.
  // REQUIRES: `other` has this frame's geometry (a frame of the same matrix).
  void CopyFrom(const Framebuffer *other);

 private:
  // Where PlaneRow(double_row, bit) begins in bitplane_buffer_.
  size_t PlaneRowStart(int double_row, int bit) const {
    return double_row * (columns_ * kBitPlanes) + bit * columns_;
  }
  // For every plane, the index of the pixel's bits there (PixelBits):
  // bits 3p..3p+2 for plane p.
  uint64_t ColorPlanes(uint8_t r, uint8_t g, uint8_t b) const {
    return spread_intensity_[r] | spread_intensity_[g] << 1 | spread_intensity_[b] << 2;
  }
  void UpdateIntensities();
  void BuildDefaultDesignatorMap(const char *led_sequence);

  const HardwareMapping *const mapping_;
  const int rows_;       // Rows of one panel.
  const int parallel_;   // Parallel chains.
  const int height_;     // rows_ * parallel_.
  const int columns_;    // Columns of one chain.
  const int scan_mode_;  // 0 progressive, 1 interlaced.
  const bool inverse_color_;

  uint8_t pwm_bits_;
  bool do_luminance_correct_;
  uint8_t brightness_;

  const int double_rows_;
  const size_t buffer_size_;  // Bytes.
  // Every 8-bit channel value's 11-bit intensity under the settings above,
  // bit p moved to bit 3p.
  uint64_t spread_intensity_[256];
  gpio_bits_t *bitplane_buffer_;
  PixelDesignatorMap **const shared_mapper_;  // The matrix's slot; not owned.
};

}  // namespace internal
}  // namespace rgb_matrix

#endif  // RGBMATRIX_FRAMEBUFFER_INTERNAL_H
