// Refreshes of a matrix on the emulated wall, counted by the output-enable
// pulses the PWM produced: one per bit plane of every double row.
#ifndef PXWALL_TESTS_REFRESH_COUNTER_H
#define PXWALL_TESTS_REFRESH_COUNTER_H

#include <stdint.h>

#include "emulator.h"
#include "led-matrix.h"

namespace rgb_matrix {

class RefreshCounter {
 public:
  explicit RefreshCounter(const RGBMatrix::Options &options)
      : pulses_per_refresh_(options.rows / 2 * options.pwm_bits), start_(emulator::pwm_state()) {}
  // Refreshes since the counter was made. Pulses and time come from one
  // reading each: read apart, a refresh thread running on between them skews
  // the rate.
  double refreshes() const { return Refreshes(emulator::pwm_state()); }
  double nanos_per_refresh() const {
    const emulator::PwmState now = emulator::pwm_state();
    return (now.read_at_nanos - start_.read_at_nanos) / Refreshes(now);
  }
  // The refresh (0 the first) under way when the PWM had produced `pulses`
  // since the machine started: the refresh thread starts with the matrix.
  uint64_t RefreshAt(uint64_t pulses) const { return pulses / pulses_per_refresh_; }

 private:
  double Refreshes(const emulator::PwmState &now) const {
    return double(now.pulses - start_.pulses) / pulses_per_refresh_;
  }
  const int pulses_per_refresh_;
  const emulator::PwmState start_;
};

}  // namespace rgb_matrix

#endif  // PXWALL_TESTS_REFRESH_COUNTER_H
