// The parts of the emulated machine, each driven by the machine (machine.cc)
// under its one lock; none of these classes locks anything itself.
#ifndef PXWALL_EMULATOR_INTERNAL_H
#define PXWALL_EMULATOR_INTERNAL_H

#include <stdint.h>
#include <stdio.h>

#include <deque>
#include <string>
#include <vector>

#include "emulator.h"

struct HardwareMapping;

namespace rgb_matrix {
namespace emulator {
namespace internal {

// The peripheral window: block offsets from the model's peripheral base.
constexpr uint64_t kTimerBlock = 0x3000;
constexpr uint64_t kClockBlock = 0x101000;
constexpr uint64_t kGpioBlock = 0x200000;
constexpr uint64_t kPwmBlock = 0x20C000;

// The HUB75 panels on the GPIO lines: per parallel chain one shift register
// per colour input, output latches, the row decoder of the wall's row scheme,
// and the light of every LED summed per output-enable pulse.
class PanelWall {
 public:
  PanelWall() = default;
  PanelWall(const PanelWall &) = delete;
  PanelWall &operator=(const PanelWall &) = delete;

  // Rewires the wall to `setup` on the lines of `mapping`, whose levels are
  // `levels`; all panel state and light start afresh at time `now`.
  void Configure(const WallSetup &setup, const HardwareMapping &mapping, uint32_t levels,
                 uint64_t now);
  bool configured() const { return width_ > 0; }
  const WallSetup &setup() const { return setup_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // The signal lines the panels listen to.
  uint32_t signal_lines() const { return signal_lines_; }
  uint32_t output_enable() const { return oe_; }
  // A name for GPIO `line` after the panel signal on it, or "".
  std::string SignalName(int line) const;

  // The GPIO levels went from `before` to `after` at emulated time `now`.
  void OnLines(uint32_t before, uint32_t after, uint64_t now);

  // The light summed from the start up to `now`.
  LightImage Totals(uint64_t now);
  void ResetLight(uint64_t now);
  uint64_t selected_rows() const { return selected_rows_; }
  PanelRegister RegisterOf(int chain, int panel, int reg) const;

 private:
  void Accumulate(uint64_t now);
  void DecodeRows(uint32_t before, uint32_t after);
  void StoreRegister(int reg);
  // Colour bits (bit 0..5 = r1 g1 b1 r2 g2 b2) of chain `chain` in `levels`.
  uint8_t ChainBits(int chain, uint32_t levels) const;
  // Shift register content of `chain` at column x, in clocked-in order.
  uint8_t ShiftedAt(int chain, int x) const;

  WallSetup setup_;
  int width_ = 0, height_ = 0, double_rows_ = 0;
  uint64_t rows_mask_ = 0;
  uint32_t oe_ = 0, clock_ = 0, strobe_ = 0, a_ = 0, b_ = 0, c_ = 0, d_ = 0, e_ = 0;
  uint32_t chain_pins_[6][6] = {};
  uint32_t row_lines_ = 0, signal_lines_ = 0;
  bool fm_panels_ = false;

  std::vector<std::vector<uint8_t>> shift_;  // Per chain, a ring of width_.
  int head_ = 0;                             // Ring slot of the next column.
  std::vector<std::vector<uint8_t>> latch_;  // Per chain, by column.
  uint64_t row_shift_ = 0, row_storage_ = 0;
  uint64_t selected_rows_ = 0;
  bool output_enabled_ = false;
  int clocks_with_strobe_ = 0;

  std::vector<Light> on_;  // Summed light, width_ * height_.
  uint64_t start_nanos_ = 0;
  uint64_t lit_since_ = 0;

  // Per chain, panel and register 11..13: what the column drivers hold.
  std::vector<PanelRegister> registers_;
};

// PWM channel 1 with its FIFO, and the PWM clock of the clock manager.
// Each FIFO word is one period of `range` ticks whose first `word` ticks
// carry data high; the line is that data, inverted under POLA1. The periods
// play back to back in emulated time while the channel is enabled and the
// clock runs; between them, or with nothing queued, the line rests at the
// silence bit (inverted under POLA1). The data ticks come first in each
// period, as in mark-space mode; the PWM algorithm that spreads them only
// moves edges within a period, never the time the line is active.
class PwmChannel {
 public:
  static constexpr int kFifoDepth = 16;
  // The line changed to `level` at emulated time `at`.
  struct Edge {
    uint64_t at;
    bool level;
  };

  void WriteControl(uint32_t value, uint64_t now);
  void WriteRange(uint32_t value) { range_ = value; }
  void WriteFifo(uint32_t value, uint64_t now);
  uint32_t ReadStatus() const;
  // Stores to the PWM clock control (0xA0) or divisor (0xA4) register.
  void WriteClock(uint32_t offset, uint32_t value, uint64_t now);
  uint32_t ReadClock(uint32_t offset) const;

  // Plays the queue up to `now`, appending each change of the line to
  // `edges` in time order.
  void Advance(uint64_t now, std::vector<Edge> *edges);
  // When the line may change next; UINT64_MAX while nothing plays.
  uint64_t next_event() const;
  bool level() const { return level_; }

  PwmState State() const;
  void ResetRecord();

 private:
  bool ClockRunning() const;
  bool Running() const;
  void UpdateRunning(uint64_t now);
  bool Idle() const;
  void SetLevel(uint64_t at, bool level, std::vector<Edge> *edges);

  struct Period {
    uint32_t range, word;
  };
  uint32_t control_ = 0, range_ = 0;
  uint32_t clock_control_ = 0, clock_divisor_ = 0;
  std::deque<Period> queue_;
  uint64_t head_start_ = 0;
  int head_phase_ = 0;  // 0 not begun, 1 data part shown, 2 rest shown.
  bool running_ = false;
  bool level_ = false;
  bool active_ = false;
  uint64_t rest_from_ = 0;  // The line rests from here once idle.
  uint64_t active_since_ = 0;
  std::vector<uint32_t> fifo_written_;
  uint64_t periods_played_ = 0, pulses_ = 0, active_nanos_ = 0;
};

// Level changes of the GPIO lines over a window of emulated time, written
// as a VCD file once the window is over.
class VcdRecorder {
 public:
  static constexpr size_t kMaxChanges = 4 << 20;

  bool Start(const std::string &path, uint64_t from, uint64_t to);
  bool active() const { return file_ != nullptr; }
  uint64_t to() const { return to_; }
  // Levels went from `before` to `after` at `at`.
  void Change(uint64_t at, uint32_t before, uint32_t after);
  // Writes the file for the lines in `lines`, named by `names`, and closes.
  void Finish(uint64_t now, uint32_t levels, uint32_t lines, const std::vector<std::string> &names);

 private:
  FILE *file_ = nullptr;
  std::string path_;
  uint64_t from_ = 0, to_ = 0;
  bool begun_ = false;
  uint32_t initial_ = 0;
  bool truncated_ = false;
  std::vector<std::pair<uint64_t, uint32_t>> changes_;
};

// Encodes `image` as WritePng does into `png`. False with a message on
// stderr on failure.
bool EncodePng(const LightImage &image, const std::string &arrangement_path,
               std::vector<uint8_t> *png);

// The emulated root folder and the files staged in it.
std::string RootPath(const std::string &path);
bool WriteFileText(const std::string &full_path, const std::string &text, bool create);

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_INTERNAL_H
