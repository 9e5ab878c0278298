// Output-enable pulses of bit-weighted length, and the timing primitives
// behind them.
#ifndef RGBMATRIX_PIN_PULSER_H
#define RGBMATRIX_PIN_PULSER_H

#include <stdint.h>

#include <vector>

#include "gpio.h"

namespace rgb_matrix {

// Lights the latched row for the duration of one bit plane by pulling the
// output-enable line low. Created once per process by the panel output; used
// by one thread at a time (the refresh thread, later the thread that blanks
// the panels), without a lock. Calls alternate: SendPulse, WaitPulseFinished
// before the next SendPulse, and so on.
class PinPulser {
 public:
  // Creates the pulser for output-enable line `gpio_mask` (a single bit) with
  // pulse durations `nano_wait_spec` in nanoseconds, indexed by bit plane
  // (entry 0, the base time, first). With `allow_hardware_pulsing` and the
  // line on GPIO 12 or 18 the PWM peripheral makes the pulses while the
  // caller goes on; otherwise they are timed by sleeps and busy waits.
  // Returns the new pulser (owned by the caller), or null if the GPIO
  // registers cannot be mapped. Ends the process with status 1 and a message
  // when the PWM peripheral is chosen but its registers are not accessible
  // (not root) or the Pi sound module, which uses it too, is loaded. A PWM
  // that never finishes a pulse is reported once and waited for no more.
  // REQUIRES: nano_wait_spec is not empty.
  static PinPulser *Create(GPIO *io, gpio_bits_t gpio_mask, bool allow_hardware_pulsing,
                           const std::vector<int> &nano_wait_spec);

  PinPulser() {}
  PinPulser(const PinPulser &) = delete;
  PinPulser &operator=(const PinPulser &) = delete;
  virtual ~PinPulser() {}

  // Starts (or performs, returning when it is over) one pulse of the length
  // of entry `time_spec_number`.
  // REQUIRES: 0 <= time_spec_number < nano_wait_spec.size().
  virtual void SendPulse(int time_spec_number) = 0;

  // Returns once the pulse started last is over; at once if there is none.
  virtual void WaitPulseFinished() {}
};

// The process's timing set-up and its precise sleep.
class Timers {
 public:
  // Maps the peripheral registers if needed, picks the busy-wait loop
  // calibrated for the Pi model, lifts the real-time throttling and sets the
  // frequency governor of the refresh CPU to "performance" (both silently
  // skipped when not permitted). Returns false only if the GPIO registers
  // cannot be mapped. Set-up thread only.
  static bool Init();

  // Waits `nanos` nanoseconds as exactly as it can: long waits sleep and
  // busy-wait the rest the system timer says is left, short ones busy-wait.
  static void sleep_nanos(long nanos);
};

namespace internal {

// Iterations of the busy-wait loop calibrated for `model` that last `nanos`.
uint32_t BusyWaitIterations(RaspberryPiModel model, long nanos);

}  // namespace internal
}  // namespace rgb_matrix

#endif  // RGBMATRIX_PIN_PULSER_H
