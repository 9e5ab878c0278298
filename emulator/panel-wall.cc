// The emulated HUB75 panels: what they do with the clock, strobe, output
// enable, row address and colour lines.
#include <string.h>
#include <strings.h>

#include "panel-wall.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {
namespace {

// A mask of 0 never counts as risen here, and High reads it as low, so a signal without a line
// stays inactive.
bool Rose(uint32_t mask, uint32_t before, uint32_t after) {
  return mask != 0 && (before & mask) == 0 && (after & mask) != 0;
}
bool High(uint32_t mask, uint32_t levels) {
  return (levels & mask) != 0;
}

}  // namespace

// Sizes and tables come first, since the rings, latches, light and registers below are sized from
// them. Nothing of an earlier wiring survives except the count of refreshes.
void PanelWall::Configure(const WallSetup &setup, const BoardWiring &board, const PanelScan &scan,
                          uint32_t levels, uint64_t now) {
  setup_ = setup;
  board_ = board;
  scan_ = scan;
  // Sizes here are electrical. Panels of 64 x 32 with stretch 2, two in a chain and one chain,
  // give panel_width_ 128, width_ 256, height_ 16 and double_rows_ 8.
  panel_width_ = setup.panel_cols * scan.stretch;
  width_ = panel_width_ * setup.chain_length;
  height_ = setup.panel_rows / scan.stretch * setup.parallel;
  double_rows_ = setup.panel_rows / scan.stretch / 2;
  for (int input = 0; input < 3; ++input) {
    // Needs colours that ValidColours accepts, as FillTotals uses the result as an array index.
    // "BGR" gives 2, 1, 0.
    colour_of_input_[input] = static_cast<int>(std::string("RGB").find(setup.colours[input]));
  }
  // A shift by 64 would be undefined, so 64 double rows take the full mask directly. 16 of them
  // give 0xFFFF.
  rows_mask_ = double_rows_ >= 64 ? ~uint64_t{0} : (uint64_t{1} << double_rows_) - 1;
  oe_ = board.output_enable;
  clock_ = board.clock;
  strobe_ = board.strobe;
  a_ = board.address[0];
  b_ = board.address[1];
  c_ = board.address[2];
  d_ = board.address[3];
  e_ = board.address[4];
  row_lines_ = a_ | b_ | c_ | d_ | e_;
  control_lines_ = oe_ | clock_ | strobe_ | row_lines_;
  signal_lines_ = control_lines_;
  colour_lines_ = 0;
  // The table is built by OR-ing bits in, so entries from an earlier wiring must go first.
  for (uint64_t(&part)[256] : colour_bits_) {
    for (uint64_t &bits : part) bits = 0;
  }
  for (int chain = 0; chain < setup.parallel; ++chain) {
    for (int i = 0; i < 6; ++i) {
      const uint32_t pin = board.colour[chain][i];
      signal_lines_ |= pin;
      colour_lines_ |= pin;
      for (int line = 0; line < 32; ++line) {
        if ((pin >> line) & 1) {
          for (int byte = 0; byte < 256; ++byte) {
            if ((byte >> (line % 8)) & 1)
              colour_bits_[line / 8][byte] |= uint64_t{1} << (6 * chain + i);
          }
        }
      }
    }
  }
  // Only the first six characters count, in either case, so a suffix such as the A of "FM6126A"
  // makes no difference.
  fm_panels_ = strncasecmp(setup.panel_type.c_str(), "fm6126", 6) == 0 ||
               strncasecmp(setup.panel_type.c_str(), "fm6127", 6) == 0;
  awake_.assign(fm_panels_ ? setup.parallel : 0, std::vector<uint8_t>(width_, 0));
  // With no set-up time the colour lines matter only at the clock edge, where their levels are
  // read anyway. With one, each change must reach OnLines to be timed.
  noticed_lines_ = control_lines_ | (setup.setup_nanos > 0 ? colour_lines_ : 0);
  for (uint64_t &at : changed_at_) at = now;
  levels_before_ = levels;

  shift_.assign(setup.parallel, std::vector<uint8_t>(width_, 0));
  latch_.assign(setup.parallel, std::vector<uint8_t>(width_, 0));
  head_ = 0;
  // The AB register selects with a low bit; it starts with none selected.
  row_shift_ = row_storage_ = setup.row_address_type == 1 ? rows_mask_ : 0;
  selected_rows_ = 0;
  last_row_lit_ = false;
  output_enabled_ = false;
  clocks_with_strobe_ = 0;
  on_.assign(static_cast<size_t>(width_) * height_, Light());
  ResetLight(now);
  registers_.assign(static_cast<size_t>(setup.parallel) * setup.chain_length * 3, PanelRegister());
  // Equal levels hold no rising edge, so this decodes the address lines as they stand without
  // clocking a row register.
  DecodeRows(levels, levels);
  // Output enable is active low: the panels are lit while the line is low.
  output_enabled_ = !High(oe_, levels);
}

uint8_t PanelWall::ShiftedAt(int chain, int x) const {
  // After width_ clocks, the oldest column sits at the far end: x = 0.
  return shift_[chain][(head_ + x) % width_];
}

// Only the last change of each line is remembered. With a set-up time of 30 ns, a line changed 20
// ns before the clock still gives its old level, and one changed exactly 30 ns before gives the
// new one.
uint32_t PanelWall::SettledLevels(uint32_t levels, uint64_t now) const {
  for (uint32_t lines = colour_lines_; lines != 0; lines &= lines - 1) {
    const int line = __builtin_ctz(lines);
    if (now - changed_at_[line] < static_cast<uint64_t>(setup_.setup_nanos)) {
      levels = (levels & ~(1u << line)) | (levels_before_ & (1u << line));
    }
  }
  return levels;
}

// The order matters when several lines change at once: lit time is counted under the old state,
// the clock shifts before the strobe latches, and rows and output enable are updated last.
void PanelWall::OnLines(uint32_t before, uint32_t after, uint64_t now) {
  if (setup_.setup_nanos > 0) {
    // Comes before the clock is handled, so data changing together with the clock edge counts as
    // changed 0 ns ago and its old level is shifted in.
    for (uint32_t lines = (before ^ after) & colour_lines_; lines != 0; lines &= lines - 1) {
      const int line = __builtin_ctz(lines);
      changed_at_[line] = now;
      levels_before_ = (levels_before_ & ~(1u << line)) | (before & (1u << line));
    }
  }
  const uint32_t changed = (before ^ after) & control_lines_;
  // Must run while output_enabled_ and selected_rows_ still describe the time just past. A clock
  // edge alone changes nothing that is lit.
  if (changed & (oe_ | strobe_ | row_lines_)) Accumulate(now);

  if ((changed & clock_) && (after & clock_)) {
    const uint32_t data = setup_.setup_nanos > 0 ? SettledLevels(after, now) : after;
    const uint64_t bits = colour_bits_[0][data & 0xFF] | colour_bits_[1][(data >> 8) & 0xFF] |
                          colour_bits_[2][(data >> 16) & 0xFF] | colour_bits_[3][data >> 24];
    const int head = head_, chains = setup_.parallel;
    for (int chain = 0; chain < chains; ++chain) {
      // Overwrites the oldest column. Each chain owns six bits, so chain 1 takes bits 6 to 11.
      shift_[chain][head] = static_cast<uint8_t>((bits >> (6 * chain)) & 0x3F);
    }
    head_ = head + 1 == width_ ? 0 : head + 1;
    if (High(strobe_, after)) ++clocks_with_strobe_;
  }
  if (changed & strobe_) {
    if (after & strobe_) {
      // Time counted so far belongs to the old latch contents, so it is added before they are
      // overwritten.
      Fold();
      // Column x is ring slot head_ + x: two runs of the ring.
      for (int chain = 0; chain < setup_.parallel; ++chain) {
        const uint8_t *ring = shift_[chain].data();
        uint8_t *latched = latch_[chain].data();
        // With width_ 4 and head_ 1, slots 1, 2, 3 are copied first and then slot 0.
        memcpy(latched, ring + head_, width_ - head_);
        memcpy(latched + (width_ - head_), ring, head_);
        if (fm_panels_) {
          const uint8_t *awake = awake_[chain].data();
          // Columns of a panel not yet awake latch as dark. A panel that wakes therefore lights
          // from the next strobe on.
          for (int x = 0; x < width_; ++x) latched[x] &= awake[x];
        }
      }
    } else if (fm_panels_ && clocks_with_strobe_ >= 10 && clocks_with_strobe_ <= 12) {
      // The column drivers count the clocks seen while the latch was held
      // high: 10, 11 or 12 write configuration register 11, 12 or 13.
      StoreRegister(clocks_with_strobe_ + 1);
    }
    // Cleared at both strobe edges, so a clock rising in the same change as the strobe is not
    // counted.
    clocks_with_strobe_ = 0;
  }
  if (changed & row_lines_) DecodeRows(before, after);
  if (changed & oe_) output_enabled_ = !High(oe_, after);
  // Needs both the new row selection and the new output enable, so it follows their updates.
  if (changed & (oe_ | row_lines_)) CountRefreshes(now);
}

void PanelWall::CountRefreshes(uint64_t now) {
  // With a single double row, first and last are the same, and no refresh can be told from the
  // next.
  if (!output_enabled_ || selected_rows_ == 0 || double_rows_ < 2) return;
  // With 16 double rows, row 15 must light and then row 0 for one refresh to count. Clearing
  // last_row_lit_ keeps later pulses on row 0 from counting again.
  if ((selected_rows_ >> (double_rows_ - 1)) & 1) {
    last_row_lit_ = true;
  } else if ((selected_rows_ & 1) != 0 && last_row_lit_) {
    ++refreshes_;
    last_row_lit_ = false;
    refresh_seen_ = true;
    refresh_began_at_ = now;
    // Nothing of this refresh has lit yet.
    if (now >= next_mark_) TakeMark(now);
  }
}

// Turns the address lines into a mask with one bit per double row, by the wall's address type.
// Types 1, 3 and 4 keep state in row_shift_ and move it only on a rising A.
void PanelWall::DecodeRows(uint32_t before, uint32_t after) {
  uint64_t selected = 0;
  switch (setup_.row_address_type) {
    case 0: {
      const uint32_t lines[5] = {a_, b_, c_, d_, e_};
      int value = 0;
      // Lines beyond those needed are ignored: 8 double rows read A, B and C only. An address past
      // the last row selects nothing.
      for (int bit = 0; bit < 5 && (1 << bit) < double_rows_; ++bit) {
        if (High(lines[bit], after)) value |= 1 << bit;
      }
      if (value < double_rows_) selected = uint64_t{1} << value;
      break;
    }
    case 1:
      // Shift and storage clock are tied: the outputs show the shift
      // register as it was before the edge, so they lag by one clock.
      if (Rose(a_, before, after)) {
        row_storage_ = row_shift_;
        // With four rows and a register of 1111, a rise with B low makes it 1110. The next rise
        // stores that, and row 0 is selected.
        row_shift_ = ((row_shift_ << 1) | (High(b_, after) ? 1 : 0)) & rows_mask_;
      }
      selected = ~row_storage_ & rows_mask_;
      break;
    case 2: {
      const uint32_t lines[4] = {a_, b_, c_, d_};
      for (int row = 0; row < double_rows_; ++row) {
        // Each low line selects every fourth row: with 8 double rows, A low lights rows 0 and 4
        // together.
        if (!High(lines[row % 4], after)) selected |= uint64_t{1} << row;
      }
      break;
    }
    case 3:
      if (Rose(a_, before, after)) {
        row_shift_ = ((row_shift_ << 1) | (High(c_, after) ? 1 : 0)) & rows_mask_;
      }
      // Here a high bit selects, and the register shows at once, without the lag of type 1.
      selected = row_shift_;
      break;
    case 4:
      // SM5266: DCK = A shifts DIN = B in while BK = C is high; BK high
      // also blanks the outputs. D and E pick the group of eight rows.
      if (Rose(a_, before, after) && High(c_, after)) {
        row_shift_ = ((row_shift_ << 1) | (High(b_, after) ? 1 : 0)) & 0xff;
      }
      if (!High(c_, after)) {
        for (int row = 0; row < double_rows_; ++row) {
          // With 32 double rows, bit 3 set, D high and E low select row 11. D and E count only
          // where there are more than 8 or 16 double rows.
          if (!((row_shift_ >> (row % 8)) & 1)) continue;
          if (double_rows_ > 8 && High(d_, after) != ((row & 8) != 0)) continue;
          if (double_rows_ > 16 && High(e_, after) != ((row & 16) != 0)) continue;
          selected |= uint64_t{1} << row;
        }
      }
      break;
  }
  if (selected == selected_rows_) return;
  // Fold reads selected_rows_, so the old rows must get their light before the new mask is stored.
  Fold();
  selected_rows_ = selected;
}

void PanelWall::Accumulate(uint64_t now) {
  if (output_enabled_ && selected_rows_ != 0) unfolded_nanos_ += now - lit_since_;
  // Moves on in the dark too, so that dark time is never counted later as lit.
  lit_since_ = now;
}

// Every selected row gets the full time, not a share of it. Callers run this before the latches or
// selected rows change, as it credits all pending time to the current ones.
void PanelWall::Fold() {
  const uint64_t dt = unfolded_nanos_;
  if (dt == 0) return;
  unfolded_nanos_ = 0;
  const int rows = 2 * double_rows_;
  for (int chain = 0; chain < setup_.parallel; ++chain) {
    const uint8_t *latched = latch_[chain].data();
    for (uint64_t sel = selected_rows_; sel != 0; sel &= sel - 1) {
      const int row = __builtin_ctzll(sel);
      // For chain 1 with 16 double rows, row 3 lights rows 35 and 51 of on_.
      Light *upper = &on_[static_cast<size_t>(chain * rows + row) * width_];
      Light *lower = upper + static_cast<size_t>(double_rows_) * width_;
      for (int x = 0; x < width_; ++x) {
        const uint8_t bits = latched[x];
        if (bits == 0) continue;
        upper[x].red += (bits & 1) ? dt : 0;
        upper[x].green += (bits & 2) ? dt : 0;
        upper[x].blue += (bits & 4) ? dt : 0;
        lower[x].red += (bits & 8) ? dt : 0;
        lower[x].green += (bits & 16) ? dt : 0;
        lower[x].blue += (bits & 32) ? dt : 0;
      }
    }
  }
}

void PanelWall::FillTotals(uint64_t now, LightImage *image) {
  if (configured()) {
    Accumulate(now);
    Fold();
  }
  image->width = width();
  image->height = height();
  image->from_nanos = start_nanos_;
  image->to_nanos = now;
  const bool straight = scan_.led_of.empty() && colour_of_input_[0] == 0 &&
                        colour_of_input_[1] == 1 && colour_of_input_[2] == 2;
  if (straight || !configured()) {
    image->leds.assign(on_.begin(), on_.end());
    return;
  }
  // Each LED where it sits, in the colour it has.
  image->leds.assign(on_.size(), Light());
  // The stretch cancels out, so on_ has as many entries as the picture. For 32 x 16 panels with
  // stretch 2, an led_of entry of 40 is column 8, row 1 of its panel, which on panel 1 is column
  // 40 of the wall.
  const int panel_rows = setup_.panel_rows, panel_height = 2 * double_rows_;
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      const Light &in = on_[static_cast<size_t>(y) * width_ + x];
      const int panel = x / panel_width_, chain = y / panel_height;
      int led_x = x, led_y = y;
      if (!scan_.led_of.empty()) {
        const int led =
            scan_.led_of[static_cast<size_t>(y % panel_height) * panel_width_ + x % panel_width_];
        led_x = panel * setup_.panel_cols + led % setup_.panel_cols;
        led_y = chain * panel_rows + led / setup_.panel_cols;
      }
      Light &out = image->leds[static_cast<size_t>(led_y) * width() + led_x];
      // In on_, red, green and blue mean the first, second and third input. With colours "GRB",
      // the first input's light goes to green.
      uint64_t *const channels[3] = {&out.red, &out.green, &out.blue};
      *channels[colour_of_input_[0]] = in.red;
      *channels[colour_of_input_[1]] = in.green;
      *channels[colour_of_input_[2]] = in.blue;
    }
  }
}

LightImage PanelWall::Totals(uint64_t now) {
  LightImage image;
  FillTotals(now, &image);
  return image;
}

void PanelWall::TakeMark(uint64_t now) {
  LightImage *mark;
  // Marks are appended in order until all slots are used, so slot 0 is the oldest when reuse
  // begins.
  if (marks_.size() < kMarks) {
    mark = &marks_.emplace_back();
  } else {
    // The oldest; its memory is used again.
    mark = &marks_[next_mark_slot_];
    next_mark_slot_ = (next_mark_slot_ + 1) % kMarks;
  }
  FillTotals(now, mark);
  next_mark_ = now + kMarkSpacingNanos;
}

void PanelWall::ResetLight(uint64_t now) {
  on_.assign(on_.size(), Light());
  start_nanos_ = lit_since_ = now;
  unfolded_nanos_ = 0;
  marks_.clear();
  next_mark_slot_ = 0;
  // Due at once, so the next refresh or idle check can take the first mark.
  next_mark_ = now;
  refresh_seen_ = false;
}

// Takes `reg` from 11 to 13 and reads the word from what the shift registers hold as the strobe
// falls.
void PanelWall::StoreRegister(int reg) {
  const int cols = panel_width_;
  for (int chain = 0; chain < setup_.parallel; ++chain) {
    for (int panel = 0; panel < setup_.chain_length; ++panel) {
      // Panel 0 is next to the Pi and holds the last columns clocked in.
      const int first_x = (setup_.chain_length - 1 - panel) * cols;
      PanelRegister result;
      result.written = true;
      for (int group = 0; group * 16 < cols; ++group) {
        for (int line = 0; line < 6; ++line) {
          uint16_t word = 0;
          for (int i = 0; i < 16 && group * 16 + i < cols; ++i) {
            // The first column of each group of 16 is the word's top bit.
            if ((ShiftedAt(chain, first_x + group * 16 + i) >> line) & 1) word |= 0x8000 >> i;
          }
          // The first group of the first line sets the value, and any other word that differs
          // clears `uniform`.
          if (group == 0 && line == 0) {
            result.value = word;
          } else if (word != result.value) {
            result.uniform = false;
          }
        }
      }
      PanelRegister *registers =
          &registers_[(static_cast<size_t>(chain) * setup_.chain_length + panel) * 3];
      registers[reg - 11] = result;
      const bool fm6127 = strncasecmp(setup_.panel_type.c_str(), "fm6127", 6) == 0;
      // Waking depends on which registers were written, not on their values: 12 and 13, and for
      // FM6127 also 11.
      if (registers[1].written && registers[2].written && (registers[0].written || !fm6127)) {
        memset(&awake_[chain][first_x], 0xff, cols);
      }
    }
  }
}

// An index outside the wall or the three registers gives a default PanelRegister instead of
// reading past the array.
PanelRegister PanelWall::RegisterOf(int chain, int panel, int reg) const {
  if (chain < 0 || chain >= setup_.parallel || panel < 0 || panel >= setup_.chain_length ||
      reg < 11 || reg > 13) {
    return PanelRegister();
  }
  return registers_[(static_cast<size_t>(chain) * setup_.chain_length + panel) * 3 + (reg - 11)];
}

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix
