// The pixel designator map, its colour lines, and its inverse for writing
// whole pictures.
#include <assert.h>

#include <algorithm>

#include "framebuffer-internal.h"

namespace rgb_matrix {
namespace internal {
namespace {

// The index of `bits` in `table`, appended if new.
size_t AddToTable(std::vector<PixelBits> *table, const PixelBits &bits) {
  // A linear search keeps equal line sets on one index, and indices already handed out stay valid
  // because entries are only appended.
  const auto found = std::find(table->begin(), table->end(), bits);
  if (found != table->end()) return found - table->begin();
  table->push_back(bits);
  return table->size() - 1;
}

}  // namespace

PixelBits::PixelBits(gpio_bits_t r, gpio_bits_t g, gpio_bits_t b) : r_bit(r), g_bit(g), b_bit(b) {
  // Bit 0 of the index selects red, bit 1 green and bit 2 blue, so index 5 gives r | b.
  for (int i = 0; i < 8; ++i) {
    plane_bits[i] = ((i & 1) ? r : 0) | ((i & 2) ? g : 0) | ((i & 4) ? b : 0);
  }
}

// The line table starts with one default entry, so index 0 is taken before the first AddBits; the
// inverse map skips designators that carry it.
PixelDesignatorMap::PixelDesignatorMap(int width, int height, const PixelBits &fill_bits)
    : width_(width),
      height_(height),
      fill_bits_(fill_bits),
      bits_(1),
      buffer_(new PixelDesignator[width * height]) {}

// Copying the line table keeps its indices valid here, so designators of the other map can be used
// in this one unchanged.
PixelDesignatorMap::PixelDesignatorMap(int width, int height, const PixelDesignatorMap &lines_of)
    : width_(width),
      height_(height),
      fill_bits_(lines_of.fill_bits_),
      bits_(lines_of.bits_),
      buffer_(new PixelDesignator[width * height]) {}

PixelDesignatorMap::~PixelDesignatorMap() {
  delete[] buffer_;
}

uint8_t PixelDesignatorMap::AddBits(gpio_bits_t r, gpio_bits_t g, gpio_bits_t b) {
  const size_t index = AddToTable(&bits_, PixelBits(r, g, b));
  assert(index < kMaxPixelBits);
  return static_cast<uint8_t>(index);
}

// Built on the first call, once even with concurrent callers, from the designators as they are
// then. Later changes to the map do not reach it, so fill the map first.
const InverseDesignatorMap &PixelDesignatorMap::inverse() const {
  std::call_once(inverse_built_, [this] { inverse_.reset(new InverseDesignatorMap(*this)); });
  return *inverse_;
}

InverseDesignatorMap::InverseDesignatorMap(const PixelDesignatorMap &map) {
  struct Reach {
    const PixelDesignator *d;
    uint32_t pixel;
  };
  std::vector<Reach> reached;
  for (int y = 0; y < map.height(); ++y) {
    for (int x = 0; x < map.width(); ++x) {
      const PixelDesignator *d = map.get(x, y);
      if (d->gpio_word < 0 || d->bits == 0) continue;
      reached.push_back({d, static_cast<uint32_t>(y * map.width() + x)});
    }
  }

  // Of the pixels on one position, the last in row-major order wins.
  std::sort(reached.begin(), reached.end(), [](const Reach &a, const Reach &b) {
    if (a.d->gpio_word != b.d->gpio_word) return a.d->gpio_word < b.d->gpio_word;
    if (a.d->bits != b.d->bits) return a.d->bits < b.d->bits;
    return a.pixel > b.pixel;
  });
  // unique keeps the first of each run, which the sort above made the highest pixel index.
  reached.erase(std::unique(reached.begin(), reached.end(),
                            [](const Reach &a, const Reach &b) {
                              return a.d->gpio_word == b.d->gpio_word && a.d->bits == b.d->bits;
                            }),
                reached.end());
  // Latest first within a word.
  std::sort(reached.begin(), reached.end(), [](const Reach &a, const Reach &b) {
    if (a.d->gpio_word != b.d->gpio_word) return a.d->gpio_word < b.d->gpio_word;
    return a.pixel > b.pixel;
  });

  // Lines that differ but share GPIO bits go to the later pixel alone, so
  // that a word's sources write disjoint bits and may be combined in any order.
  std::vector<PixelBits> lines_written;
  for (size_t first = 0; first < reached.size();) {
    size_t end = first;
    gpio_bits_t written = 0;
    const int32_t gpio_word = reached[first].d->gpio_word;
    for (; end < reached.size() && reached[end].d->gpio_word == gpio_word; ++end) {
      const PixelBits &lines = map.bits(*reached[end].d);
      // The complement of mask() is the pixel's own lines. If a later pixel wrote 0b0110 and this
      // one has 0b0011, own is 0b0001.
      const gpio_bits_t own = ~lines.mask() & ~written;
      written |= ~lines.mask();
      if (own == 0) continue;
      const PixelBits mine(lines.r_bit & own, lines.g_bit & own, lines.b_bit & own);
      sources_.push_back(
          {reached[end].pixel, static_cast<uint32_t>(AddToTable(&lines_written, mine))});
    }
    // Stores the end of the word's sources; they begin where the previous word's end. The last
    // field keeps the bits no source writes.
    words_.push_back({gpio_word, static_cast<uint32_t>(sources_.size()), ~written});
    first = end;
  }

  for (const PixelBits &lines : lines_written) {
    PlanePairs pairs;
    for (int i = 0; i < 64; ++i) {
      // The low three bits of i colour the lower 32 bits, the high three the upper. For i = 43
      // (0b101011) these are r | g and r | b. Widening before the shift keeps the upper half.
      pairs.bits[i] = lines.plane_bits[i & 7] | uint64_t{lines.plane_bits[i >> 3]} << 32;
    }
    // Pushed in lines_written order, so the index stored in each source also selects its pairs.
    pairs_.push_back(pairs);
  }
}

}  // namespace internal
}  // namespace rgb_matrix
