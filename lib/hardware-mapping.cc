// The wiring table, its selection, and the pixel designators built from it.
#include "hardware-mapping.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "framebuffer-internal.h"

// Holds the wiring table as GPIO bit masks and turns a selected entry into the output position of
// each pixel. A lookup by name hands out a pointer into the table, and the frame code reads that
// entry's colour inputs chain by chain. From them BuildDefaultDesignatorMap gives each pixel of
// the unmapped wall a word index and three colour masks, stored behind a pointer that the frames
// of a matrix share. Pixel mappers later replace that map, and WiringOf goes back from a mapped
// pixel to its chain and column.
#define GPIO_BIT(b) (gpio_bits_t{1} << (b))

// Written in field order; the fields left out (chains 3 to 5 everywhere) are
// zero: not wired.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// clang-format off
struct HardwareMapping matrix_hardware_mappings[] = {
    {
        "regular", 0,
        GPIO_BIT(18), GPIO_BIT(17), GPIO_BIT(4),
        GPIO_BIT(22), GPIO_BIT(23), GPIO_BIT(24), GPIO_BIT(25), GPIO_BIT(15),
        GPIO_BIT(11), GPIO_BIT(27), GPIO_BIT(7), GPIO_BIT(8), GPIO_BIT(9), GPIO_BIT(10),
        GPIO_BIT(12), GPIO_BIT(5), GPIO_BIT(6), GPIO_BIT(19), GPIO_BIT(13), GPIO_BIT(20),
        GPIO_BIT(14), GPIO_BIT(2), GPIO_BIT(3), GPIO_BIT(26), GPIO_BIT(16), GPIO_BIT(21),
    },
    {
        "adafruit-hat", 0,
        GPIO_BIT(4), GPIO_BIT(17), GPIO_BIT(21),
        GPIO_BIT(22), GPIO_BIT(26), GPIO_BIT(27), GPIO_BIT(20), GPIO_BIT(24),
        GPIO_BIT(5), GPIO_BIT(13), GPIO_BIT(6), GPIO_BIT(12), GPIO_BIT(16), GPIO_BIT(23),
    },
    {
        // GPIO 18 instead of 4 lets the hardware pulse generator drive output enable.
        "adafruit-hat-pwm", 0,
        GPIO_BIT(18), GPIO_BIT(17), GPIO_BIT(21),
        GPIO_BIT(22), GPIO_BIT(26), GPIO_BIT(27), GPIO_BIT(20), GPIO_BIT(24),
        GPIO_BIT(5), GPIO_BIT(13), GPIO_BIT(6), GPIO_BIT(12), GPIO_BIT(16), GPIO_BIT(23),
    },
    {
        // The header pin of green went from GPIO 21 to GPIO 27 between Pi revisions.
        "regular-pi1", 0,
        GPIO_BIT(18), GPIO_BIT(17), GPIO_BIT(4),
        GPIO_BIT(22), GPIO_BIT(23), GPIO_BIT(24), GPIO_BIT(25), GPIO_BIT(15),
        GPIO_BIT(11), GPIO_BIT(21) | GPIO_BIT(27), GPIO_BIT(7), GPIO_BIT(8), GPIO_BIT(9),
        GPIO_BIT(10),
    },
    {
        "classic", 0,
        GPIO_BIT(27), GPIO_BIT(11), GPIO_BIT(4),
        GPIO_BIT(7), GPIO_BIT(8), GPIO_BIT(9), GPIO_BIT(10), 0,
        GPIO_BIT(17), GPIO_BIT(18), GPIO_BIT(22), GPIO_BIT(23), GPIO_BIT(24), GPIO_BIT(25),
        GPIO_BIT(12), GPIO_BIT(5), GPIO_BIT(6), GPIO_BIT(19), GPIO_BIT(13), GPIO_BIT(20),
        GPIO_BIT(14), GPIO_BIT(2), GPIO_BIT(3), GPIO_BIT(15), GPIO_BIT(26), GPIO_BIT(21),
    },
    {
        // Pi 1 revision 1 boards have GPIO 0 and 1 where later ones have 2 and 3.
        "classic-pi1", 0,
        GPIO_BIT(0) | GPIO_BIT(2), GPIO_BIT(1) | GPIO_BIT(3), GPIO_BIT(4),
        GPIO_BIT(7), GPIO_BIT(8), GPIO_BIT(9), GPIO_BIT(10), 0,
        GPIO_BIT(17), GPIO_BIT(18), GPIO_BIT(22), GPIO_BIT(23), GPIO_BIT(24), GPIO_BIT(25),
    },
    {},
};
// clang-format on
#pragma GCC diagnostic pop

#undef GPIO_BIT

namespace rgb_matrix {
namespace internal {

// Scans up to the entry with a null name, so a mapping added after that entry is not found. The
// result points into the table itself: a change made through it shows in later lookups.
HardwareMapping *FindHardwareMapping(const char *name) {
  if (name == nullptr || *name == '\0') name = "regular";
  for (HardwareMapping *it = matrix_hardware_mappings; it->name; ++it) {
    if (strcasecmp(it->name, name) == 0) return it;
  }
  return nullptr;
}

// Counts wired chains rather than finding the highest one. CheckWiring compares the count with the
// requested number of chains, so an entry must wire its chains from 0 up without gaps. "regular"
// gives 3, "adafruit-hat" 1.
int WiredParallelChains(const HardwareMapping &h) {
  int chains = 0;
  // Blue is not looked at: a chain is wired if it has red or green.
  for (int chain = 0; chain < 6; ++chain) {
    const ChainPins pins = GetChainPins(h, chain);
    if ((pins.r1 | pins.g1 | pins.r2 | pins.g2) != 0) ++chains;
  }
  return chains;
}

// `name` must not be null, as it is appended to a std::string.
std::string UnknownHardwareMappingMessage(const char *name) {
  std::string message =
      std::string("There is no hardware mapping named '") + name + "'.\nAvailable: ";
  for (HardwareMapping *it = matrix_hardware_mappings; it->name; ++it) {
    if (it != matrix_hardware_mappings) message += ", ";
    message += std::string("'") + it->name + "'";
  }
  return message + "\n";
}

// The place of `col` in the sequence picks the panel input that carries this colour. With "GBR",
// 'R' is at 2 and gets the blue line, 'G' at 0 the red one and 'B' at 1 the green one.
gpio_bits_t Framebuffer::GetGpioFromLedSequence(char col, const char *led_sequence,
                                                gpio_bits_t default_r, gpio_bits_t default_g,
                                                gpio_bits_t default_b) {
  const char *pos = strchr(led_sequence, col);
  // A lower-case sequence such as "rbg" works too.
  if (pos == nullptr) pos = strchr(led_sequence, tolower(col));
  // Options::Validate refuses such a sequence before any frame is made.
  if (pos == nullptr) {
    fprintf(stderr, "LED sequence '%s' does not contain any '%c'.\n", led_sequence, col);
    abort();
  }
  switch (pos - led_sequence) {
    case 1:
      return default_g;
    case 2:
      return default_b;
    default:
      return default_r;
  }
}

void Framebuffer::InitDefaultDesignator(int x, int y, const char *seq, PixelDesignatorMap *map) {
  const HardwareMapping &h = *mapping_;
  PixelDesignator *d = map->get(x, y);
  // Rows that are lit together share their words and differ only in the colour bits. With 16
  // double rows, y = 4, 20 and 36 all start at 4 * columns_ * kBitPlanes.
  d->gpio_word = (y % double_rows_) * columns_ * kBitPlanes + x;

  // With 32 rows a chain, y = 70 is row 6 of chain 2, in the upper half; y = 90 is its row 26, in
  // the lower half.
  const int chain = y < 5 * rows_ ? y / rows_ : 5;
  const ChainPins pins = GetChainPins(h, chain);
  const bool upper_half = y - chain * rows_ < double_rows_;
  const gpio_bits_t r = upper_half ? pins.r1 : pins.r2;
  const gpio_bits_t g = upper_half ? pins.g1 : pins.g2;
  const gpio_bits_t b = upper_half ? pins.b1 : pins.b2;

  d->bits = map->AddBits(GetGpioFromLedSequence('R', seq, r, g, b),
                         GetGpioFromLedSequence('G', seq, r, g, b),
                         GetGpioFromLedSequence('B', seq, r, g, b));
}

// Taking the word index modulo one double row's words leaves the x that InitDefaultDesignator
// added. On false, `chain` and `column` stay unchanged.
bool Framebuffer::WiringOf(int x, int y, int *chain, int *column) const {
  const PixelDesignator *d = (*shared_mapper_)->get(x, y);
  if (d == nullptr || d->gpio_word < 0 || d->bits == 0) return false;
  const PixelBits &lines = (*shared_mapper_)->bits(*d);
  const gpio_bits_t used = lines.r_bit | lines.g_bit | lines.b_bit;
  for (int c = 0; c < 6; ++c) {
    // One common line identifies the chain, which requires that no two chains of a mapping share a
    // colour line.
    if ((GetChainPins(*mapping_, c).all() & used) == 0) continue;
    *chain = c;
    *column = d->gpio_word % (columns_ * kBitPlanes);
    return true;
  }
  return false;
}

// Overwrites the shared pointer without deleting what it held, so no map may exist yet.
void Framebuffer::BuildDefaultDesignatorMap(const char *led_sequence) {
  // The fill bits cover every chain of the mapping, whatever the number in use.
  gpio_bits_t r = 0, g = 0, b = 0;
  for (int chain = 0; chain < 6; ++chain) {
    const ChainPins pins = GetChainPins(*mapping_, chain);
    r |= pins.r1 | pins.r2;
    g |= pins.g1 | pins.g2;
    b |= pins.b1 | pins.b2;
  }
  // The fill masks pass through the same sequence as the single pixels, so that both put a colour
  // on the same inputs.
  const PixelBits fill_bits(GetGpioFromLedSequence('R', led_sequence, r, g, b),
                            GetGpioFromLedSequence('G', led_sequence, r, g, b),
                            GetGpioFromLedSequence('B', led_sequence, r, g, b));

  PixelDesignatorMap *map = new PixelDesignatorMap(columns_, height_, fill_bits);
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < columns_; ++x) {
      InitDefaultDesignator(x, y, led_sequence, map);
    }
  }
  *shared_mapper_ = map;
}

}  // namespace internal
}  // namespace rgb_matrix
