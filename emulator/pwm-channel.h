// PWM channel 1 and its clock. Driven by the machine under its lock; locks
// nothing itself.
#ifndef PXWALL_EMULATOR_PWM_CHANNEL_H
#define PXWALL_EMULATOR_PWM_CHANNEL_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <vector>

#include "emulator-types.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {

// PWM channel 1 with its FIFO, and the PWM clock of the clock manager, as
// the chip runs them: while the channel is enabled and the clock runs, the
// channel takes the next word out of the FIFO as a period begins and reads
// the range register then; the period lasts `range` ticks, of which the first
// `word` carry data high. The line is that data, inverted under POLA1. With
// nothing left to play the line rests at the silence bit (inverted under
// POLA1); switching the channel off ends the period being played at once.
// The data ticks come first in each period, as in mark-space mode; the PWM
// algorithm that spreads them only moves edges within a period, never the
// time the line is active.
class PwmChannel {
 public:
  static constexpr size_t kFifoDepth = 16;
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

  // Plays the channel up to `now`, appending each change of the line to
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
  void SetLevel(uint64_t at, bool level, std::vector<Edge> *edges);
  uint64_t tick() const;

  uint32_t control_ = 0, range_ = 0;
  uint32_t clock_control_ = 0, clock_divisor_ = 0;
  std::deque<uint32_t> fifo_;  // Words not yet begun.
  bool running_ = false;
  // The period being played: begun at period_start_, data high until
  // data_end_, over at period_end_.
  bool playing_ = false;
  bool in_data_ = false;  // Its data part is still showing.
  uint64_t period_start_ = 0, data_end_ = 0, period_end_ = 0;
  uint64_t free_from_ = 0;  // The next period may begin from here.
  uint64_t rest_from_ = 0;  // The line rests from here once idle.
  bool level_ = false;
  bool active_ = false;
  uint64_t active_since_ = 0;
  std::vector<uint32_t> fifo_written_;
  uint64_t periods_played_ = 0, pulses_ = 0, active_nanos_ = 0;
};

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_PWM_CHANNEL_H
