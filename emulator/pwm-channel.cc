// PWM channel 1 and the PWM clock as far as the output-enable pulses use them.
#include <algorithm>

#include "pwm-channel.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {
namespace {

constexpr uint32_t kPwen1 = 1 << 0;
constexpr uint32_t kSbit1 = 1 << 3;
constexpr uint32_t kPola1 = 1 << 4;
constexpr uint32_t kClrf1 = 1 << 6;
constexpr uint32_t kStaFull1 = 1 << 0;
constexpr uint32_t kStaEmpt1 = 1 << 1;

constexpr uint32_t kClockPassword = 0x5A000000;
constexpr uint32_t kClockEnable = 1 << 4;
constexpr uint32_t kClockKill = 1 << 5;
constexpr uint32_t kClockBusy = 1 << 7;
constexpr uint32_t kClockSourcePlld = 6;
// PLLD runs at 500 MHz: one tick of the divided clock is divisor * 2 ns.
constexpr uint64_t kPlldTickNanos = 2;

}  // namespace

bool PwmChannel::ClockRunning() const {
  return (clock_control_ & kClockEnable) && !(clock_control_ & kClockKill) &&
         (clock_control_ & 0xF) == kClockSourcePlld && clock_divisor_ > 0;
}

bool PwmChannel::Running() const {
  return (control_ & kPwen1) && ClockRunning();
}

uint64_t PwmChannel::tick() const {
  return static_cast<uint64_t>(clock_divisor_) * kPlldTickNanos;
}

void PwmChannel::UpdateRunning(uint64_t now) {
  const bool running = Running();
  if (running && !running_) free_from_ = now;
  if (!running && running_) {
    // The period being played ends here, its word already gone.
    playing_ = false;
    rest_from_ = now;
  }
  running_ = running;
}

void PwmChannel::WriteControl(uint32_t value, uint64_t now) {
  control_ = value & ~kClrf1;
  if (value & kClrf1) fifo_.clear();
  if (!playing_) rest_from_ = now;  // The silence level may have changed.
  UpdateRunning(now);
}

void PwmChannel::WriteFifo(uint32_t value, uint64_t now) {
  if (fifo_written_.size() < kFifoRecordWords) fifo_written_.push_back(value);
  if (fifo_.size() >= kFifoDepth) return;  // Dropped, as the full FIFO does.
  // A word into an idle channel begins to play at once.
  if (fifo_.empty() && !playing_ && free_from_ < now) free_from_ = now;
  fifo_.push_back(value);
}

uint32_t PwmChannel::ReadStatus() const {
  uint32_t status = 0;
  if (fifo_.empty()) status |= kStaEmpt1;
  if (fifo_.size() >= kFifoDepth) status |= kStaFull1;
  return status;
}

void PwmChannel::WriteClock(uint32_t offset, uint32_t value, uint64_t now) {
  if ((value & 0xFF000000) != kClockPassword) return;
  if (offset == 0xA0) {
    clock_control_ = value & 0xFFFF;
  } else if (offset == 0xA4) {
    clock_divisor_ = (value >> 12) & 0xFFF;
  }
  UpdateRunning(now);
}

uint32_t PwmChannel::ReadClock(uint32_t offset) const {
  if (offset == 0xA0) {
    return clock_control_ | (clock_control_ & kClockEnable ? kClockBusy : 0);
  }
  if (offset == 0xA4) return clock_divisor_ << 12;
  return 0;
}

void PwmChannel::SetLevel(uint64_t at, bool level, std::vector<Edge> *edges) {
  if (level == level_) return;
  level_ = level;
  edges->push_back({at, level});
  // Under POLA1 the line is low while data is high: output enable active.
  const bool active = level == ((control_ & kPola1) == 0);
  if (active == active_) return;
  active_ = active;
  if (active) {
    ++pulses_;
    active_since_ = at;
  } else {
    active_nanos_ += at - active_since_;
  }
}

void PwmChannel::Advance(uint64_t now, std::vector<Edge> *edges) {
  const bool pola = (control_ & kPola1) != 0;
  for (;;) {
    if (playing_) {
      if (in_data_) {
        if (data_end_ > now) return;
        if (period_end_ > data_end_) SetLevel(data_end_, pola, edges);
        in_data_ = false;
      }
      if (period_end_ > now) return;
      playing_ = false;
      ++periods_played_;
      free_from_ = rest_from_ = period_end_;
    }
    if (!running_ || fifo_.empty() || free_from_ > now) break;
    // The word leaves the FIFO as its period begins; the range is read now.
    const uint32_t word = fifo_.front();
    fifo_.pop_front();
    playing_ = true;
    period_start_ = free_from_;
    data_end_ = period_start_ + std::min(word, range_) * tick();
    period_end_ = period_start_ + range_ * tick();
    in_data_ = data_end_ > period_start_;
    SetLevel(period_start_, in_data_ ? !pola : pola, edges);
  }
  // Nothing to play: the line rests at the silence level from the end of
  // the last period (or from when the channel was switched off).
  const bool silence = ((control_ & kSbit1) != 0) != pola;
  SetLevel(std::min(rest_from_, now), silence, edges);
}

uint64_t PwmChannel::next_event() const {
  if (playing_) return in_data_ ? data_end_ : period_end_;
  if (running_ && !fifo_.empty()) return free_from_;
  return UINT64_MAX;
}

PwmState PwmChannel::State() const {
  PwmState s;
  s.control = control_;
  s.range = range_;
  s.clock_control = clock_control_;
  s.clock_divisor = clock_divisor_;
  s.clock_running = ClockRunning();
  s.fifo_queued = static_cast<int>(fifo_.size());
  s.fifo_written = fifo_written_;
  s.periods_played = periods_played_;
  s.pulses = pulses_;
  s.active_nanos = active_nanos_;
  return s;
}

void PwmChannel::ResetRecord() {
  fifo_written_.clear();
  periods_played_ = pulses_ = active_nanos_ = 0;
}

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix
