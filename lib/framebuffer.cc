// The bit-plane frame store: colour mapping, pixel and picture writes and
// whole-frame copies.
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "framebuffer-internal.h"

namespace rgb_matrix {
namespace internal {
namespace {

// One brightness level's 8-bit to 11-bit intensity table.
struct ColorLookup {
  uint16_t color[256];
};

// Levels run from 1 to this value, so it is also the number of lookup tables and the divisor for
// linear scaling.
constexpr int kMaxBrightness = 100;

// Brightness scales the colour before the curve, so dimming follows perceived lightness rather
// than light output. At colour 255 and brightness 50, v is 50, y is (66/116) cubed, about 0.184,
// and the result is 377 of 2047. At brightness 100 it is the full 2047.
uint16_t luminance_cie1931(uint8_t c, uint8_t brightness) {
  const float out_factor = (1 << Framebuffer::kBitPlanes) - 1;
  const float v = static_cast<float>(brightness * c) / 255.0f;
  // Near black the curve is a straight line. The two branches nearly meet at v = 8, at about
  // 0.0089, so there is no visible step between them.
  const double y = v <= 8 ? v / 902.3 : pow((v + 16.0f) / 116.0, 3.0);
  return static_cast<uint16_t>(roundf(static_cast<float>(out_factor * y)));
}

ColorLookup *CreateLuminanceCIE1931LookupTable() {
  ColorLookup *table = new ColorLookup[kMaxBrightness];
  for (int c = 0; c < 256; ++c) {
    // Index 0 holds brightness 1, hence b + 1 here and brightness - 1 in the lookup.
    for (int b = 0; b < kMaxBrightness; ++b) table[b].color[c] = luminance_cie1931(c, b + 1);
  }
  return table;
}

uint16_t CIEMapColor(uint8_t brightness, uint8_t c) {
  // Built once for the process; concurrent first users wait for it.
  static const ColorLookup *const luminance_lookup = CreateLuminanceCIE1931LookupTable();
  // Brightness must be 1 to 100 here; 0 would index before the first table. SetBrightness keeps
  // that range.
  return luminance_lookup[brightness - 1].color[c];
}

uint16_t DirectMapColor(uint8_t brightness, uint8_t c) {
  // The product is computed as int, so 255 * 100 does not overflow, and the quotient fits 8 bits
  // again. Colour 255 at brightness 50 gives 127, which the shift by 3 turns into 1016.
  const uint8_t scaled = c * brightness / kMaxBrightness;
  return static_cast<uint16_t>(scaled << (Framebuffer::kBitPlanes - 8));
}

// Bit p of `intensity` at bit 3p.
uint64_t Spread(uint16_t intensity) {
  uint64_t spread = 0;
  for (int plane = 0; plane < Framebuffer::kBitPlanes; ++plane) {
    // The gaps leave room for the other two colours, so three consecutive bits describe one plane.
    // Intensity 5 (binary 101) becomes bits 0 and 6, which is 65. Eleven planes of three colours
    // need 33 bits, more than a 32-bit word holds.
    spread |= uint64_t{(intensity >> plane) & 1u} << (3 * plane);
  }
  return spread;
}

// Matrix creation refuses such configurations before it builds a frame;
// reaching one here is a programming error, which ends the process.
[[noreturn]] __attribute__((format(printf, 1, 2))) void RefuseFrame(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  abort();
}

}  // namespace

Framebuffer::Framebuffer(const HardwareMapping *mapping, int rows, int columns, int parallel,
                         int scan_mode, const char *led_sequence, bool inverse_color,
                         PixelDesignatorMap **mapper)
    : mapping_(mapping),
      rows_(rows),
      parallel_(parallel),
      height_(rows * parallel),
      columns_(columns),
      scan_mode_(scan_mode),
      inverse_color_(inverse_color),
      pwm_bits_(kDefaultBitPlanes),
      do_luminance_correct_(true),
      brightness_(kMaxBrightness),
      double_rows_(rows / 2),
      buffer_size_(static_cast<size_t>(rows / 2) * columns * kBitPlanes * sizeof(gpio_bits_t)),
      bitplane_buffer_(nullptr),
      shared_mapper_(mapper) {
  // This check comes first because the later ones read fields of the mapping. Nothing is allocated
  // until all the checks have passed.
  if (mapping == nullptr) {
    RefuseFrame("Cannot create a frame: no hardware mapping selected.\n");
  }
  if (mapper == nullptr) RefuseFrame("Cannot create a frame: no pixel map slot given.\n");
  if (rows < 4 || rows > 64 || rows % 2 != 0) {
    RefuseFrame("Cannot create a frame of %d rows per panel; rows must be even, 4 to 64.\n", rows);
  }
  if (columns < 1) {
    RefuseFrame("Cannot create a frame of %d columns; at least 1 is needed.\n", columns);
  }
  if (mapping->max_parallel_chains < parallel) {
    RefuseFrame("The %s GPIO mapping only supports %d parallel chain%s, but %d was requested.\n",
                mapping->name, mapping->max_parallel_chains,
                mapping->max_parallel_chains > 1 ? "s" : "", parallel);
  }
  if (parallel < 1 || parallel > 6) {
    RefuseFrame("Cannot create a frame of %d parallel chains; allowed are 1 to 6.\n", parallel);
  }

  UpdateIntensities();
  // One word per column, plane and double row. 32 rows by 64 columns take 16 * 64 * 11 words, or
  // 45056 bytes. The number of parallel chains does not matter, as their bits share the same
  // words.
  bitplane_buffer_ = new gpio_bits_t[buffer_size_ / sizeof(gpio_bits_t)];
  // Frames given the same slot share one map, so it is built only while the slot is empty. This
  // must precede Clear, which on an inverted frame reads the map through Fill.
  if (*shared_mapper_ == nullptr) BuildDefaultDesignatorMap(led_sequence);
  Clear();
}

Framebuffer::~Framebuffer() {
  // The pixel map stays, since other frames may hold the same slot.
  delete[] bitplane_buffer_;
}

bool Framebuffer::SetPWMBits(uint8_t value) {
  if (value < 1 || value > kBitPlanes) return false;
  // The depth is a single value that orders no other memory, so a relaxed store is enough. Drawing
  // calls read it once at their start and keep that depth to the end.
  __atomic_store_n(&pwm_bits_, value, __ATOMIC_RELAXED);
  return true;
}

// Brightness is applied while pixels are written. What is already in the planes keeps its old
// intensity until it is drawn again.
void Framebuffer::SetBrightness(uint8_t b) {
  brightness_ = b > kMaxBrightness ? kMaxBrightness : (b == 0 ? 1 : b);
  UpdateIntensities();
}

void Framebuffer::set_luminance_correct(bool on) {
  do_luminance_correct_ = on;
  UpdateIntensities();
}

void Framebuffer::UpdateIntensities() {
  for (int c = 0; c < 256; ++c) {
    uint16_t intensity =
        do_luminance_correct_ ? CIEMapColor(brightness_, c) : DirectMapColor(brightness_, c);
    // The complement also sets the bits above the top plane, but Spread reads only kBitPlanes bits
    // and drops them.
    if (inverse_color_) intensity = ~intensity;
    spread_intensity_[c] = Spread(intensity);
  }
}

void Framebuffer::SetPixel(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  const PixelDesignatorMap *map = *shared_mapper_;
  const PixelDesignator *d = map->get(x, y);
  // Positions without a designator, or whose designator has no GPIO word, are skipped silently.
  if (d == nullptr || d->gpio_word < 0) return;

  const PixelBits &bits = map->bits(*d);
  const gpio_bits_t mask = bits.mask();
  const int columns = columns_;
  // A reduced depth keeps the most significant planes: with 7 bits, planes 4 to 10 are written and
  // 0 to 3 keep their old content. The colour bits and the word pointer both skip the same planes.
  const int min_plane = kBitPlanes - pwmbits();
  uint64_t planes = ColorPlanes(r, g, b) >> (3 * min_plane);
  gpio_bits_t *word = bitplane_buffer_ + d->gpio_word + columns * min_plane;
#pragma GCC unroll 11
  for (int plane = min_plane; plane < kBitPlanes; ++plane, word += columns, planes >>= 3) {
    // Other pixels share this word, so the mask keeps their bits and only this pixel's are
    // replaced. The low three colour bits select the ready-made pattern for the plane.
    StorePlaneWord(word, (LoadPlaneWord(word) & mask) | bits.plane_bits[planes & 7]);
  }
}

void Framebuffer::DrawPicture(const uint32_t *picture, int width, int height) {
  const PixelDesignatorMap *map = *shared_mapper_;
  // Source indices count pixels in rows of the map's width, so the width must match exactly. Extra
  // rows at the bottom do no harm because no index reaches them.
  if (width != map->width() || height < map->height()) {
    // The inverse names pixels of the whole map; other pictures go pixel by pixel.
    const int w = width < map->width() ? width : map->width();
    const int h = height < map->height() ? height : map->height();
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint32_t rgb =
            __atomic_load_n(picture + static_cast<size_t>(y) * width + x, __ATOMIC_RELAXED);
        // Narrowing to uint8_t picks out each channel: red from bits 16 to 23, green from 8 to 15,
        // blue from 0 to 7. The top byte is ignored.
        SetPixel(x, y, rgb >> 16, rgb >> 8, rgb);
      }
    }
    return;
  }

  const InverseDesignatorMap &inverse = map->inverse();
  // All words' sources lie in one array, and each word stores only where its run ends. The pointer
  // carries over from word to word, so the words must be visited in order.
  const InverseDesignatorMap::Source *source = inverse.sources().data();
  const int min_plane = kBitPlanes - pwmbits();
  const int columns = columns_;
  constexpr int kPairs = (kBitPlanes + 1) / 2;
  for (const InverseDesignatorMap::Word &word : inverse.words()) {
    // Every plane of the word at once, two planes per table lookup.
    uint64_t pairs[kPairs] = {};
    for (const auto *end = inverse.sources().data() + word.sources_end; source < end; ++source) {
      const uint32_t rgb = __atomic_load_n(picture + source->pixel, __ATOMIC_RELAXED);
      uint64_t color = ColorPlanes(rgb >> 16, rgb >> 8, rgb);
      const uint64_t *bits = inverse.bits(source->bits).bits;
      // Six colour bits cover two planes. The table entry holds the lower plane's GPIO bits in its
      // low 32 bits and the next plane's in its high 32.
      for (int pair = 0; pair < kPairs; ++pair, color >>= 6) pairs[pair] |= bits[color & 63];
    }
    // Eleven planes round up to six pairs, so there is room for a twelfth entry, which the write
    // loop below does not reach.
    gpio_bits_t planes[2 * kPairs];
    for (int pair = 0; pair < kPairs; ++pair) {
      planes[2 * pair] = static_cast<gpio_bits_t>(pairs[pair]);
      planes[2 * pair + 1] = static_cast<gpio_bits_t>(pairs[pair] >> 32);
    }
    const gpio_bits_t keep = word.keep;
    gpio_bits_t *out = bitplane_buffer_ + word.gpio_word + columns * min_plane;
    for (int plane = min_plane; plane < kBitPlanes; ++plane, out += columns) {
      StorePlaneWord(out, (LoadPlaneWord(out) & keep) | planes[plane]);
    }
  }
}

void Framebuffer::Fill(uint8_t r, uint8_t g, uint8_t b) {
  const PixelBits &fill = (*shared_mapper_)->GetFillColorBits();
  const int min_plane = kBitPlanes - pwmbits();
  uint64_t planes = ColorPlanes(r, g, b) >> (3 * min_plane);
  for (int plane = min_plane; plane < kBitPlanes; ++plane, planes >>= 3) {
    // Every pixel gets the same colour, so whole words are overwritten without reading the old
    // ones.
    const gpio_bits_t plane_bits = fill.plane_bits[planes & 7];
    for (int row = 0; row < double_rows_; ++row) {
      gpio_bits_t *word = bitplane_buffer_ + PlaneRowStart(row, plane);
      for (int col = 0; col < columns_; ++col) StorePlaneWord(word + col, plane_bits);
    }
  }
}

void Framebuffer::Clear() {
  // With inverted colours black is not all zero bits, so it has to go through the colour mapping.
  // Fill writes only the planes of the current depth, while the loop below zeroes all of them.
  if (inverse_color_) {
    Fill(0, 0, 0);
    return;
  }
  const size_t words = buffer_size_ / sizeof(gpio_bits_t);
  for (size_t i = 0; i < words; ++i) StorePlaneWord(bitplane_buffer_ + i, 0);
}

// Hands out the frame's own storage, not a copy: it shows later drawing and ends with the frame.
void Framebuffer::Serialize(const char **data, size_t *len) const {
  *data = reinterpret_cast<const char *>(bitplane_buffer_);
  *len = buffer_size_;
}

bool Framebuffer::Deserialize(const char *data, size_t len) {
  if (len != buffer_size_) return false;
  const size_t words = buffer_size_ / sizeof(gpio_bits_t);
  for (size_t i = 0; i < words; ++i) {
    gpio_bits_t value;
    // The input is plain bytes that may not be aligned for a GPIO word, so each word is copied out
    // instead of being read through a cast pointer.
    memcpy(&value, data + i * sizeof(gpio_bits_t), sizeof(value));
    StorePlaneWord(bitplane_buffer_ + i, value);
  }
  return true;
}

// Copies plane words only; brightness, depth and colour settings stay as they are. The word count
// is this frame's, so the other must have the same dimensions.
void Framebuffer::CopyFrom(const Framebuffer *other) {
  if (other == this) return;
  const size_t words = buffer_size_ / sizeof(gpio_bits_t);
  for (size_t i = 0; i < words; ++i) {
    StorePlaneWord(bitplane_buffer_ + i, LoadPlaneWord(other->bitplane_buffer_ + i));
  }
}

}  // namespace internal
}  // namespace rgb_matrix
