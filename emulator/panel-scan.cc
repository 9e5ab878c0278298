// The scan patterns of multiplexed panels: for each LED of one panel, the
// column of the (stretched) shift register and the electrical row that
// light it.
#include "panel-scan.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {
namespace {

// An electrical position; x or y negative where the pattern has none.
struct Place {
  int x, y;
};

// What each pattern's formulas share: the LED (x, y) of a panel of c x r.
struct Led {
  int x, y, c, r;
  // Panels in stripes: each half of the rows holds two stripes of r / 4
  // rows that share one electrical row, the upper one further along.
  int stripe_row() const { return y / (r / 2) * (r / 4) + y % (r / 4); }
  bool upper_stripe() const { return y % (r / 2) < r / 4; }
  // Panels in blocks of 4 rows, two blocks to an electrical row.
  int block_row() const { return y / 8 * 4 + y % 4; }
  bool odd_block(int height = 4) const { return y / height % 2 == 1; }
  // The LED's group of 8 columns, spread to every other group of 8.
  int group_start() const { return 16 * (x / 8); }
  int in_group() const { return x % 8; }
};

using Formula = Place (*)(const Led &);

// A Z-stripe: groups of 8 columns alternate between even and odd blocks;
// `even` shifts the columns of even blocks before grouping, `odd` moves odd
// blocks on by that many after.
template <int even, int odd>
Place ZStripe(const Led &l) {
  const int before = l.odd_block() ? 0 : even, after = l.odd_block() ? odd : 0;
  return {l.x + (l.x + before) / 8 * 8 + after, l.block_row()};
}

struct Pattern {
  const char *name;
  int stretch;
  Formula place;
};

const Pattern kPatterns[] = {
    {"Stripe", 2,
     [](const Led &l) -> Place {
       return {l.upper_stripe() ? l.x + l.c : l.x, l.stripe_row()};
     }},
    {"Checkered", 2,
     [](const Led &l) -> Place {
       const int half = l.c / 2, right = l.x < half ? 0 : half;
       return {l.x + right + (l.upper_stripe() ? half : 0), l.stripe_row()};
     }},
    {"Spiral", 2,
     [](const Led &l) -> Place {
       const int q = l.c / 4, offset = l.x % q;
       return {2 * q * (l.x / q) + (l.upper_stripe() ? q - 1 - offset : q + offset),
               l.stripe_row()};
     }},
    {"ZStripe", 2, ZStripe<0, 8>},
    {"ZnMirrorZStripe", 2, ZStripe<4, 4>},
    {"coreman", 2,
     [](const Led &l) -> Place {
       const int half = l.c / 2;
       if (l.y < 8 || (l.y >= 16 && l.y < 24)) {
         return {l.x / half * l.c + l.x % half, (l.y & (l.r / 4)) == 0 ? l.stripe_row() : -1};
       }
       return {l.x + (l.x < half ? half : l.c), l.stripe_row()};
     }},
    {"Kaler2Scan", 4,
     [](const Led &l) -> Place {
       const int step = l.y % 4 < 2 ? -1 : 1;
       return {(l.y % 8 < 4 ? 64 : 0) + l.group_start() + (step < 0 ? 7 : 8) + step * l.in_group(),
               l.y / 8 * 2 + l.y % 2};
     }},
    {"ZStripeUneven", 2, ZStripe<8, 0>},
    {"P10-128x4-Z", 4,
     [](const Led &l) -> Place {
       static const int kBase[4] = {127, 112, 111, 96};
       const int q = l.y % 8 / 2;
       return {q % 2 == 0 ? kBase[q] - l.x - 24 * (l.x / 8) : kBase[q] + l.x - 40 * (l.x / 8),
               3 - 2 * (l.y / 8) - l.y % 2};
     }},
    {"QiangLiQ8", 2,
     [](const Led &l) -> Place {
       const bool shifted = !((l.y >= 5 && l.y < 10) || (l.y >= 15 && l.y < 20));
       return {l.x + 4 * (l.x / 4) + (shifted ? 4 : 0), l.y / 10 * 5 + l.y % 5};
     }},
    {"InversedZStripe", 2,
     [](const Led &l) -> Place {
       return {l.group_start() + (l.odd_block() ? l.in_group() : 15 - l.in_group()), l.block_row()};
     }},
    {"P10Outdoor1R1G1-1", 2,
     [](const Led &l) -> Place {
       return {l.group_start() + (l.odd_block() ? 0 : 8) + 7 - l.in_group(), l.block_row()};
     }},
    {"P10Outdoor1R1G1-2", 2,
     [](const Led &l) -> Place {
       return {l.group_start() + (l.odd_block() ? 8 + l.in_group() : 7 - l.in_group()),
               l.block_row()};
     }},
    {"P10Outdoor1R1G1-3", 2,
     [](const Led &l) -> Place {
       return {l.group_start() + (l.odd_block() ? 15 - l.in_group() : l.in_group()), l.block_row()};
     }},
    {"P10CoremanMapper", 4,
     [](const Led &l) -> Place {
       return {l.group_start() + l.in_group() + ((l.y & 2) ? 0 : 8) + ((l.y & 4) ? 0 : 64),
               l.y / 8 * 2 + l.y % 2};
     }},
    {"P8Outdoor1R1G1", 2,
     [](const Led &l) -> Place {
       return {l.odd_block(5) ? 64 - l.group_start() + l.in_group()
                              : 79 - l.group_start() - l.in_group(),
               9 - 5 * (l.y / 10) - l.y % 5};
     }},
    {"FlippedStripe", 2,
     [](const Led &l) -> Place {
       return {l.upper_stripe() ? l.x : l.x + l.c, l.stripe_row()};
     }},
};

}  // namespace

std::string ScanNames() {
  std::string names;
  for (const Pattern &p : kPatterns) names += std::string(names.empty() ? "" : ", ") + p.name;
  return names;
}

bool FindPanelScan(const std::string &name, int cols, int rows, PanelScan *scan,
                   std::string *error) {
  scan->stretch = 1;
  scan->led_of.clear();
  if (name.empty()) return true;
  const Pattern *pattern = nullptr;
  for (const Pattern &p : kPatterns) {
    if (name == p.name) pattern = &p;
  }
  if (pattern == nullptr) {
    *error = "multiplexing '" + name + "' is no scan pattern the emulator knows";
    return false;
  }
  const int s = pattern->stretch, wide = cols * s, low = rows / s;
  const std::string misfit = "multiplexing " + name + " does not light every LED of a " +
                             std::to_string(cols) + " x " + std::to_string(rows) +
                             " panel from a place of its own";
  if (rows % (2 * s) != 0 || cols % 16 != 0) {
    *error = misfit;
    return false;
  }
  scan->stretch = s;
  scan->led_of.assign(static_cast<size_t>(wide) * low, -1);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const Place p = pattern->place(Led{x, y, cols, rows});
      if (p.x < 0 || p.y < 0 || p.x >= wide || p.y >= low) continue;
      int &led = scan->led_of[static_cast<size_t>(p.y) * wide + p.x];
      if (led >= 0) {
        *error = misfit;
        return false;
      }
      led = y * cols + x;
    }
  }
  for (int led : scan->led_of) {
    if (led < 0) {
      *error = misfit;
      return false;
    }
  }
  return true;
}

bool ValidColours(const std::string &colours) {
  return colours.size() == 3 && colours.find('R') != std::string::npos &&
         colours.find('G') != std::string::npos && colours.find('B') != std::string::npos;
}

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix
