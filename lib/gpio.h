// Register-level access to the Raspberry Pi's GPIO lines and the
// process-wide peripheral mappings (GPIO, system timer, PWM, clock manager).
//
// The mappings and the detected Pi model are made once per process and are
// never released. All register traffic goes through lib/platform.h.
#ifndef RGBMATRIX_GPIO_H
#define RGBMATRIX_GPIO_H

#include <stdint.h>

#include <atomic>

#include "gpio-bits.h"
#include "platform.h"

namespace rgb_matrix {

enum RaspberryPiModel { PI_MODEL_1 = 0, PI_MODEL_2, PI_MODEL_3, PI_MODEL_4 };

// Drives and reads lines 0 to 31 of the first GPIO bank.
//
// Several objects may exist; they share the one register mapping but each
// keeps its own record of granted lines. Init, InitOutputs and RequestInputs
// are called from one thread at a time; Read may run on another thread
// meanwhile. SetBits, ClearBits and WriteMaskedBits may be called from
// several threads at once as long as they drive different lines: the set and
// clear registers change only the lines written as 1. On an object whose
// Init has not succeeded they do nothing and Read returns 0.
class GPIO {
 public:
  GPIO();
  GPIO(const GPIO &) = delete;
  GPIO &operator=(const GPIO &) = delete;

  // Maps the peripheral registers unless that happened already in this
  // process, and stores `slowdown`: the number of extra repetitions of every
  // set or clear store. Returns true on success, false if the GPIO block
  // could be mapped neither from /dev/mem nor from /dev/gpiomem.
  bool Init(int slowdown);

  // Configures the lines in `outputs` as outputs, leaving out lines this
  // object already granted or reserved. With `adafruit_pwm_transition_hack_needed`
  // GPIO 4 and 18 are first switched to input, and GPIO 4 becomes reserved
  // unless it is among `outputs`. Returns the lines newly made outputs; 0
  // with a message on stderr if Init has not succeeded.
  gpio_bits_t InitOutputs(gpio_bits_t outputs, bool adafruit_pwm_transition_hack_needed = false);

  // Configures the lines in `inputs` as inputs, leaving out lines already
  // granted or reserved. Returns the lines newly made inputs; 0 with a
  // message on stderr if Init has not succeeded.
  gpio_bits_t RequestInputs(gpio_bits_t inputs);

  // Drives the lines in `value` high: 1 + slowdown stores, none for 0.
  inline void SetBits(gpio_bits_t value) {
    if (value == 0 || gpio_set_bits_low_ == nullptr) return;
    platform::WriteRegisterRepeated(gpio_set_bits_low_, value, StoresPerWrite());
  }

  // Drives the lines in `value` low: 1 + slowdown stores, none for 0.
  inline void ClearBits(gpio_bits_t value) {
    if (value == 0 || gpio_clr_bits_low_ == nullptr) return;
    platform::WriteRegisterRepeated(gpio_clr_bits_low_, value, StoresPerWrite());
  }

  // Within `mask`, drives each line to its level in `value`.
  inline void WriteMaskedBits(gpio_bits_t value, gpio_bits_t mask) {
    ClearBits(~value & mask);
    SetBits(value & mask);
  }

  // Returns the current levels of the lines granted as inputs.
  inline gpio_bits_t Read() const {
    return ReadRegisters() & input_bits_.load(std::memory_order_relaxed);
  }

 private:
  inline gpio_bits_t ReadRegisters() const {
    return gpio_read_bits_low_ == nullptr ? 0 : platform::ReadRegister(gpio_read_bits_low_);
  }
  inline int StoresPerWrite() const { return 1 + (slowdown_ > 0 ? slowdown_ : 0); }

  gpio_bits_t output_bits_;
  // The refresh thread reads inputs while a program may still request more.
  std::atomic<gpio_bits_t> input_bits_;
  gpio_bits_t reserved_bits_;
  int slowdown_;
  volatile uint32_t *gpio_set_bits_low_;
  volatile uint32_t *gpio_clr_bits_low_;
  volatile uint32_t *gpio_read_bits_low_;
};

// A wrapping 32-bit microsecond time stamp, from the 1 MHz system timer when
// it is mapped, else from the monotonic clock. Compare two stamps only by
// unsigned subtraction. Any thread.
uint32_t GetMicrosecondCounter();

namespace internal {

// Maps the GPIO, timer, PWM and clock-manager blocks once per process, at
// the peripheral base the device tree's /soc ranges give, or where they give
// none, at that of the model. Returns true if the GPIO block is mapped (now
// or earlier); false if it cannot be, and a later call tries again. The
// other blocks may stay unmapped (no /dev/mem access): their accessors below
// then return null. Set-up only; not for concurrent first calls.
bool mmap_all_bcm_registers_once();

// The Pi model from /proc/cpuinfo's revision, or where that names none from
// the board's name, detected on the first call (PI_MODEL_3 with a message on
// stderr when it cannot be told). Any thread.
RaspberryPiModel GetPiModel();

// After mmap_all_bcm_registers_once failed: what stops the GPIO block from
// being mapped and what to do about it, for stderr; may be empty when the
// cause was already told.
const char *NoGpioAccessMessage();

// Start of the mapped GPIO block, or null while not mapped.
volatile uint32_t *GpioRegisters();
// The lower 32 bits of the free-running 1 MHz counter, or null.
volatile uint32_t *TimerRegister();
// Start of the mapped PWM block, or null.
volatile uint32_t *PwmRegisters();
// Start of the mapped clock-manager block, or null.
volatile uint32_t *ClockRegisters();

}  // namespace internal
}  // namespace rgb_matrix

#endif  // RGBMATRIX_GPIO_H
