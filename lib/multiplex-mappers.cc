// The multiplex mappers: one class per panel wiring pattern.
#include "multiplex-mappers-internal.h"

namespace rgb_matrix {
namespace internal {
namespace {

// Common frame: records the visible panel size in EditColsRows, then maps a
// visible pixel by finding its panel and letting MapSinglePanel place it
// inside the stretched panel.
class MultiplexMapperBase : public MultiplexMapper {
 public:
  MultiplexMapperBase(const char *name, int stretch_factor)
      : name_(name), panel_stretch_factor_(stretch_factor), panel_cols_(0), panel_rows_(0) {}

  const char *GetName() const override { return name_; }

  bool GetSizeMapping(int matrix_width, int matrix_height, int *visible_width,
                      int *visible_height) const override {
    *visible_width = matrix_width / panel_stretch_factor_;
    *visible_height = matrix_height * panel_stretch_factor_;
    return true;
  }

  void MapVisibleToMatrix(int matrix_width, int matrix_height, int visible_x, int visible_y,
                          int *matrix_x, int *matrix_y) const override {
    (void)matrix_width;
    (void)matrix_height;
    const int chained_panel = visible_x / panel_cols_;
    const int parallel_panel = visible_y / panel_rows_;
    int new_x = -1, new_y = -1;
    MapSinglePanel(visible_x % panel_cols_, visible_y % panel_rows_, &new_x, &new_y);
    // A pixel the panel has no place for would otherwise land on a neighbour.
    if (new_x < 0 || new_y < 0) {
      *matrix_x = -1;
      *matrix_y = -1;
      return;
    }
    *matrix_x = chained_panel * panel_stretch_factor_ * panel_cols_ + new_x;
    *matrix_y = (parallel_panel * panel_rows_) / panel_stretch_factor_ + new_y;
  }

  void EditColsRows(int *cols, int *rows) const override {
    panel_rows_ = *rows;
    panel_cols_ = *cols;
    *rows /= panel_stretch_factor_;
    *cols *= panel_stretch_factor_;
  }

  // Places panel-local visible pixel (x, y), 0 <= x < C, 0 <= y < R, in the
  // stretched panel of (C * s) x (R / s) pixels. A coordinate left unwritten
  // or negative means the panel has no LED for the pixel.
  virtual void MapSinglePanel(int x, int y, int *matrix_x, int *matrix_y) const = 0;

 protected:
  // Row of the stretched panel for stripe-wired panels: two stripes of R/4
  // rows share each half of the electrical rows.
  int StripeRow(int y) const {
    return (y / (panel_rows_ / 2)) * (panel_rows_ / 4) + y % (panel_rows_ / 4);
  }
  bool IsTopStripe(int y) const { return (y % (panel_rows_ / 2)) < panel_rows_ / 4; }
  // Row of the stretched panel for panels wired in blocks of 4 rows.
  static int BlockRow(int y) { return (y / 8) * 4 + y % 4; }

  const char *const name_;
  const int panel_stretch_factor_;
  // Set by EditColsRows, which the matrix calls from its const mapper.
  mutable int panel_cols_;
  mutable int panel_rows_;
};

class StripeMultiplexMapper : public MultiplexMapperBase {
 public:
  StripeMultiplexMapper() : MultiplexMapperBase("Stripe", 2) {}

  void MapSinglePanel(int x, int y, int *matrix_x, int *matrix_y) const override {
    *matrix_x = IsTopStripe(y) ? x + panel_cols_ : x;
    *matrix_y = StripeRow(y);
  }
};

class FlippedStripeMultiplexMapper : public MultiplexMapperBase {
 public:
  FlippedStripeMultiplexMapper() : MultiplexMapperBase("FlippedStripe", 2) {}

  void MapSinglePanel(int x, int y, int *matrix_x, int *matrix_y) const override {
    *matrix_x = IsTopStripe(y) ? x : x + panel_cols_;
    *matrix_y = StripeRow(y);
  }
};

class CheckeredMultiplexMapper : public MultiplexMapperBase {
 public:
  CheckeredMultiplexMapper() : MultiplexMapperBase("Checkered", 2) {}

  void MapSinglePanel(int x, int y, int *matrix_x, int *matrix_y) const override {
    const bool is_left_check = x < panel_cols_ / 2;
    if (IsTopStripe(y)) {
      *matrix_x = is_left_check ? x + panel_cols_ / 2 : x + panel_cols_;
    } else {
      *matrix_x = is_left_check ? x : x + panel_cols_ / 2;
    }
    *matrix_y = StripeRow(y);
  }
};

class SpiralMultiplexMapper : public MultiplexMapperBase {
 public:
  SpiralMultiplexMapper() : MultiplexMapperBase("Spiral", 2) {}

  void MapSinglePanel(int x, int y, int *matrix_x, int *matrix_y) const override {
    const int panel_quarter = panel_cols_ / 4;
    const int quarter = x / panel_quarter;
    const int offset = x % panel_quarter;
    *matrix_x = 2 * panel_quarter * quarter +
                (IsTopStripe(y) ? panel_quarter - 1 - offset : panel_quarter + offset);
    *matrix_y = StripeRow(y);
  }
};

// Groups of 8 columns alternate between the 4-row blocks; the two offsets
// choose which block goes first and whether the shift applies before or after
// the grouping.
class ZStripeMultiplexMapper : public MultiplexMapperBase {
 public:
  ZStripeMultiplexMapper(const char *name, int even_vblock_offset, int odd_vblock_offset)
      : MultiplexMapperBase(name, 2),
        even_vblock_offset_(even_vblock_offset),
        odd_vblock_offset_(odd_vblock_offset) {}

  void MapSinglePanel(int x, int y, int *matrix_x, int *matrix_y) const override {
    const bool vert_block_is_odd = (y / 4) % 2 == 1;
    const int even_shift = vert_block_is_odd ? 0 : even_vblock_offset_;
    const int odd_shift = vert_block_is_odd ? odd_vblock_offset_ : 0;
    *matrix_x = x + ((x + even_shift) / 8) * 8 + odd_shift;
    *matrix_y = BlockRow(y);
  }

 private:
  const int even_vblock_offset_;
  const int odd_vblock_offset_;
};

class InversedZStripe : public MultiplexMapperBase {
 public:
  InversedZStripe() : MultiplexMapperBase("InversedZStripe", 2) {}

  void MapSinglePanel(int x, int y, int *matrix_x, int *matrix_y) const override {
    static const int evenOffset[8] = {7, 5, 3, 1, -1, -3, -5, -7};
    if ((y / 4) % 2 == 0) {
      *matrix_x = x + (x / 8) * 8 + 8 + evenOffset[x % 8];
    } else {
      *matrix_x = x + (x / 8) * 8;
    }
    *matrix_y = BlockRow(y);
  }
};

class CoremanMapper : public MultiplexMapperBase {
 public:
  CoremanMapper() : MultiplexMapperBase("coreman", 2) {}

  void MapSinglePanel(int x, int y, int *matrix_x, int *matrix_y) const override {
    const bool is_left_check = x < panel_cols_ / 2;
    if (y < 8 || (y >= 16 && y <= 23)) {
      *matrix_x = (x / (panel_cols_ / 2)) * panel_cols_ + x % (panel_cols_ / 2);
      // On panels lower than 32 rows some of these rows share a bit with R/4;
      // they get no row here, and the matrix reports them as unplaced.
      if ((y & (panel_rows_ / 4)) == 0) *matrix_y = StripeRow(y);
    } else {
      *matrix_x = is_left_check ? x + panel_cols_ / 2 : x + panel_cols_;
      *matrix_y = StripeRow(y);
    }
  }
};

class Kaler2ScanMapper : public MultiplexMapperBase {
 public:
  Kaler2ScanMapper() : MultiplexMapperBase("Kaler2Scan", 4) {}

  void MapSinglePanel(int x, int y, int *matrix_x, int *matrix_y) const override {
    const int offset = (y % 4 < 2) ? -1 : 1;
    const int deltaOffset = (offset < 0) ? 7 : 8;
    const int deltaColumn = (y % 8 < 4) ? 64 : 0;
    *matrix_x = deltaColumn + 16 * (x / 8) + deltaOffset + offset * (x % 8);
    *matrix_y = (y / 8) * 2 + y % 2;
  }
};

// A 32x16 panel driven as 128x4. Rows 16 and above do not exist on it; the
// same formulas give them negative rows, so they are reported as unplaced.
class P10MapperZ : public MultiplexMapperBase {
 public:
  P10MapperZ() : MultiplexMapperBase("P10-128x4-Z", 4) {}

  void MapSinglePanel(int x, int y, int *matrix_x, int *matrix_y) const override {
    static const int yComp[4] = {127, 112, 111, 96};
    const int q = (y % 8) / 2;
    if (q % 2 == 0) {
      *matrix_x = yComp[q] - x - 24 * (x / 8);
    } else {
      *matrix_x = yComp[q] + x - 40 * (x / 8);
    }
    *matrix_y = 3 - 2 * (y / 8) - y % 2;
  }
};

class QiangLiQ8 : public MultiplexMapperBase {
 public:
  QiangLiQ8() : MultiplexMapperBase("QiangLiQ8", 2) {}

  void MapSinglePanel(int x, int y, int *matrix_x, int *matrix_y) const override {
    const bool unshifted_row = (y >= 5 && y <= 9) || (y >= 15 && y <= 19);
    *matrix_x = x + 4 * (x / 4) + (unshifted_row ? 0 : 4);
    *matrix_y = (y / 10) * 5 + y % 5;
  }
};

class P10CoremanMapper : public MultiplexMapperBase {
 public:
  P10CoremanMapper() : MultiplexMapperBase("P10CoremanMapper", 4) {}

  void MapSinglePanel(int x, int y, int *matrix_x, int *matrix_y) const override {
    *matrix_x = 16 * (x / 8) + x % 8 + ((y & 2) == 0 ? 8 : 0) + ((y & 4) == 0 ? 64 : 0);
    *matrix_y = 2 * (y / 8) + y % 2;
  }
};

// Outdoor panels wired in vertical blocks of `kTileHeight` rows; the
// subclasses give the column pattern of even and odd blocks.
template <int kTileHeight>
class OutdoorMultiplexBase : public MultiplexMapperBase {
 public:
  explicit OutdoorMultiplexBase(const char *name) : MultiplexMapperBase(name, 2) {}

  void MapSinglePanel(int x, int y, int *matrix_x, int *matrix_y) const override {
    const int vblock_is_odd = (y / tile_height_) % 2;
    const int vblock_is_even = 1 - vblock_is_odd;
    const int even_vblock_shift = vblock_is_even * even_vblock_offset_;
    const int odd_vblock_shift = vblock_is_odd * odd_vblock_offset_;
    MapPanel(x, y, matrix_x, matrix_y, vblock_is_even, vblock_is_odd, even_vblock_shift,
             odd_vblock_shift);
  }

 protected:
  virtual void MapPanel(int x, int y, int *matrix_x, int *matrix_y, int vblock_is_even,
                        int vblock_is_odd, int even_vblock_shift, int odd_vblock_shift) const = 0;

  static constexpr int tile_width_ = 8;
  static constexpr int tile_height_ = kTileHeight;
  static constexpr int even_vblock_offset_ = 0;
  static constexpr int odd_vblock_offset_ = 8;
};

typedef OutdoorMultiplexBase<4> P10Outdoor1R1G1BMultiplexBase;
typedef OutdoorMultiplexBase<5> P8Outdoor1R1G1BMultiplexBase;

class P10Outdoor1R1G1BMultiplexMapper1 : public P10Outdoor1R1G1BMultiplexBase {
 public:
  P10Outdoor1R1G1BMultiplexMapper1() : P10Outdoor1R1G1BMultiplexBase("P10Outdoor1R1G1-1") {}

 protected:
  void MapPanel(int x, int y, int *matrix_x, int *matrix_y, int vblock_is_even, int vblock_is_odd,
                int even_vblock_shift, int odd_vblock_shift) const override {
    (void)vblock_is_odd;
    (void)even_vblock_shift;
    (void)odd_vblock_shift;
    *matrix_x =
        tile_width_ * (2 * (x / tile_width_) + vblock_is_even) + tile_width_ - 1 - x % tile_width_;
    *matrix_y = BlockRow(y);
  }
};

class P10Outdoor1R1G1BMultiplexMapper2 : public P10Outdoor1R1G1BMultiplexBase {
 public:
  P10Outdoor1R1G1BMultiplexMapper2() : P10Outdoor1R1G1BMultiplexBase("P10Outdoor1R1G1-2") {}

 protected:
  void MapPanel(int x, int y, int *matrix_x, int *matrix_y, int vblock_is_even, int vblock_is_odd,
                int even_vblock_shift, int odd_vblock_shift) const override {
    (void)vblock_is_odd;
    if (vblock_is_even) {
      *matrix_x = (2 * (x / tile_width_) + 1) * tile_width_ - x % tile_width_ - 1;
    } else {
      *matrix_x = x + ((x + even_vblock_shift) / tile_width_) * tile_width_ + odd_vblock_shift;
    }
    *matrix_y = BlockRow(y);
  }
};

class P10Outdoor1R1G1BMultiplexMapper3 : public P10Outdoor1R1G1BMultiplexBase {
 public:
  P10Outdoor1R1G1BMultiplexMapper3() : P10Outdoor1R1G1BMultiplexBase("P10Outdoor1R1G1-3") {}

 protected:
  void MapPanel(int x, int y, int *matrix_x, int *matrix_y, int vblock_is_even, int vblock_is_odd,
                int even_vblock_shift, int odd_vblock_shift) const override {
    (void)vblock_is_odd;
    if (vblock_is_even) {
      *matrix_x = x + ((x + even_vblock_shift) / tile_width_) * tile_width_ + odd_vblock_shift;
    } else {
      *matrix_x = 2 * tile_width_ * (x / tile_width_) + 2 * tile_width_ - 1 - x % tile_width_;
    }
    *matrix_y = BlockRow(y);
  }
};

class P8Outdoor1R1G1BMultiplexMapper : public P8Outdoor1R1G1BMultiplexBase {
 public:
  P8Outdoor1R1G1BMultiplexMapper() : P8Outdoor1R1G1BMultiplexBase("P8Outdoor1R1G1") {}

 protected:
  void MapPanel(int x, int y, int *matrix_x, int *matrix_y, int vblock_is_even, int vblock_is_odd,
                int even_vblock_shift, int odd_vblock_shift) const override {
    (void)vblock_is_odd;
    (void)even_vblock_shift;
    (void)odd_vblock_shift;
    if (vblock_is_even) {
      *matrix_x = 79 - 16 * (x / 8) - x % 8;
    } else {
      *matrix_x = 64 - 16 * (x / 8) + x % 8;
    }
    *matrix_y = 9 - 5 * (y / 10) - y % 5;
  }
};

MuxMapperList *CreateMultiplexMapperList() {
  MuxMapperList *result = new MuxMapperList();
  // The position in this list plus one is the value of the option
  // `multiplexing`, so new mappers only ever go at the end.
  result->push_back(new StripeMultiplexMapper());
  result->push_back(new CheckeredMultiplexMapper());
  result->push_back(new SpiralMultiplexMapper());
  result->push_back(new ZStripeMultiplexMapper("ZStripe", 0, 8));
  result->push_back(new ZStripeMultiplexMapper("ZnMirrorZStripe", 4, 4));
  result->push_back(new CoremanMapper());
  result->push_back(new Kaler2ScanMapper());
  result->push_back(new ZStripeMultiplexMapper("ZStripeUneven", 8, 0));
  result->push_back(new P10MapperZ());
  result->push_back(new QiangLiQ8());
  result->push_back(new InversedZStripe());
  result->push_back(new P10Outdoor1R1G1BMultiplexMapper1());
  result->push_back(new P10Outdoor1R1G1BMultiplexMapper2());
  result->push_back(new P10Outdoor1R1G1BMultiplexMapper3());
  result->push_back(new P10CoremanMapper());
  result->push_back(new P8Outdoor1R1G1BMultiplexMapper());
  result->push_back(new FlippedStripeMultiplexMapper());
  return result;
}

}  // namespace

const MuxMapperList &GetRegisteredMultiplexMappers() {
  static const MuxMapperList *const all_mappers = CreateMultiplexMapperList();
  return *all_mappers;
}

}  // namespace internal
}  // namespace rgb_matrix
