// The emulated HUB75 panels on the GPIO lines. Driven by the machine under
// its lock; locks nothing itself.
#ifndef PXWALL_EMULATOR_PANEL_WALL_H
#define PXWALL_EMULATOR_PANEL_WALL_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "adapter-boards.h"
#include "emulator-types.h"
#include "panel-scan.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {

// The HUB75 panels on the GPIO lines: per parallel chain one shift register
// per colour input, output latches, the row decoder of the wall's row scheme,
// and the light of every LED summed per output-enable pulse.
class PanelWall {
 public:
  PanelWall() = default;
  PanelWall(const PanelWall &) = delete;
  PanelWall &operator=(const PanelWall &) = delete;
  PanelWall &operator=(PanelWall &&) = default;

  // Rewires the wall to `setup` on the lines of `board`, whose levels are
  // `levels`, with panels of `scan`; all panel state and light start afresh
  // at time `now`.
  // REQUIRES: setup.parallel <= board.connectors; `scan` is the one
  // FindPanelScan gives for the setup's multiplexing and panel size.
  void Configure(const WallSetup &setup, const BoardWiring &board, const PanelScan &scan,
                 uint32_t levels, uint64_t now);
  bool configured() const { return width_ > 0; }
  const WallSetup &setup() const { return setup_; }
  const BoardWiring &board() const { return board_; }
  // The wall's LEDs: their light is pictured width() x height().
  int width() const { return setup_.panel_cols * setup_.chain_length; }
  int height() const { return setup_.panel_rows * setup_.parallel; }
  // The signal lines the panels listen to.
  uint32_t signal_lines() const { return signal_lines_; }
  uint32_t output_enable() const { return oe_; }

  // Whether the panels do anything as the GPIO levels go from `before` to
  // `after`: they look at the data lines only as the clock rises, and do
  // nothing as it falls.
  bool Notices(uint32_t before, uint32_t after) const {
    const uint32_t changed = (before ^ after) & noticed_lines_;
    return changed != 0 && (changed != clock_ || (after & clock_) != 0);
  }
  // The GPIO levels went from `before` to `after` at emulated time `now`.
  // REQUIRES: Notices(before, after).
  void OnLines(uint32_t before, uint32_t after, uint64_t now);

  // The light summed from the start up to `now`.
  LightImage Totals(uint64_t now);
  // Zeroes the light and forgets the marks.
  void ResetLight(uint64_t now);

  // Marks are copies of the summed light kept for pictures. One is taken as
  // a refresh begins once kMarkSpacingNanos have passed since the last, so
  // that between two marks every row shows the same whole number of
  // refreshes. A wall that has begun no refresh for kRefreshGapNanos is not
  // refreshing: MarkIdle marks it every kMarkSpacingNanos instead.
  static constexpr uint64_t kMarkSpacingNanos = 10 * 1000 * 1000;
  static constexpr uint64_t kRefreshGapNanos = 100 * 1000 * 1000;
  static constexpr size_t kMarks = 32;
  // When MarkIdle may take a mark next.
  uint64_t idle_mark_due() const {
    return refresh_seen_ ? std::max(next_mark_, refresh_began_at_ + kRefreshGapNanos) : next_mark_;
  }
  // Takes a mark at `now` if one is due and the wall is not refreshing.
  void MarkIdle(uint64_t now) {
    if (now >= idle_mark_due()) TakeMark(now);
  }
  // The newest kMarks marks, in no order.
  const std::vector<LightImage> &marks() const { return marks_; }
  uint64_t selected_rows() const { return selected_rows_; }
  // Refreshes begun since the machine started, on whatever wall it was
  // wired as then.
  uint64_t refreshes() const { return refreshes_; }
  PanelRegister RegisterOf(int chain, int panel, int reg) const;

 private:
  // Counts the lit time up to `now`; Fold adds what was counted to every
  // LED the latches and the selected rows light. The light is folded in
  // only before those change, not at every output-enable edge.
  void Accumulate(uint64_t now);
  void Fold();
  void DecodeRows(uint32_t before, uint32_t after);
  // A refresh begins as the first double row lights after the last one
  // did: rows the address lines pass through on the way to the next, or
  // that light out of turn, count for nothing.
  void CountRefreshes(uint64_t now);
  void FillTotals(uint64_t now, LightImage *image);
  void TakeMark(uint64_t now);
  void StoreRegister(int reg);
  // Shift register content of `chain` at column x, in clocked-in order.
  uint8_t ShiftedAt(int chain, int x) const;
  // The colour lines as the shift registers take them at a rising clock at
  // `now`: a line changed less than setup_nanos before keeps its level from
  // before.
  uint32_t SettledLevels(uint32_t levels, uint64_t now) const;

  WallSetup setup_;
  BoardWiring board_;
  // Electrically: columns of a chain, rows of all chains, double rows and
  // columns of one panel.
  int width_ = 0, height_ = 0, double_rows_ = 0, panel_width_ = 0;
  PanelScan scan_;
  // Which LED colour each input lights: 0 red, 1 green, 2 blue.
  int colour_of_input_[3] = {0, 1, 2};
  uint64_t rows_mask_ = 0;
  uint32_t oe_ = 0, clock_ = 0, strobe_ = 0, a_ = 0, b_ = 0, c_ = 0, d_ = 0, e_ = 0;
  // Per byte of the GPIO levels, its colour inputs: bit 6 * chain + i for
  // input i (r1 g1 b1 r2 g2 b2) of each chain.
  uint64_t colour_bits_[4][256] = {};
  uint32_t row_lines_ = 0, control_lines_ = 0, signal_lines_ = 0;
  // The lines OnLines hears of: the control lines, and the colour lines too
  // where the shift registers need their data set up ahead of the clock.
  uint32_t noticed_lines_ = 0, colour_lines_ = 0;
  // When each colour line changed last, and its level before.
  uint64_t changed_at_[32] = {};
  uint32_t levels_before_ = 0;
  bool fm_panels_ = false;
  // FM panels light only once their registers are written: per chain and
  // column, all bits while that column's panel does, none before; applied
  // to what the strobe latches.
  std::vector<std::vector<uint8_t>> awake_;
  std::vector<std::vector<uint8_t>> shift_;  // Per chain, a ring of width_.
  int head_ = 0;                             // Ring slot of the next column.
  std::vector<std::vector<uint8_t>> latch_;  // Per chain, by column.
  uint64_t row_shift_ = 0, row_storage_ = 0;
  uint64_t selected_rows_ = 0;
  uint64_t refreshes_ = 0;
  bool last_row_lit_ = false;  // Since the last refresh began.
  bool output_enabled_ = false;
  int clocks_with_strobe_ = 0;

  std::vector<Light> on_;  // Summed light, width_ * height_.
  uint64_t start_nanos_ = 0;
  uint64_t lit_since_ = 0;
  uint64_t unfolded_nanos_ = 0;  // Lit time not yet added to on_.

  // Per chain, panel and register 11..13: what the column drivers hold.
  std::vector<PanelRegister> registers_;

  std::vector<LightImage> marks_;
  size_t next_mark_slot_ = 0;  // Once all kMarks are taken.
  uint64_t next_mark_ = 0;     // No mark before this.
  bool refresh_seen_ = false;  // Since the light started.
  uint64_t refresh_began_at_ = 0;
};

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_PANEL_WALL_H
