#include "pin-pulser.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"

namespace rgb_matrix {
namespace internal {

uint32_t BusyWaitIterations(RaspberryPiModel model, long nanos) {
  // Unsigned 32-bit arithmetic: the loops were calibrated with it.
  const uint32_t n = static_cast<uint32_t>(nanos);
  switch (model) {
    case PI_MODEL_1:
      return nanos < 70 ? 0 : (n - 70) / 4;
    case PI_MODEL_2:
      return nanos < 20 ? 0 : (n - 20) * 100 / 110;
    case PI_MODEL_3:
      return nanos < 20 ? 0 : (n - 15) * 100 / 73;
    case PI_MODEL_4:
      return nanos < 20 ? 0 : (n - 5) * 100 / 132;
  }
  return 0;
}

}  // namespace internal

namespace {

constexpr gpio_bits_t kGpio12 = 1u << 12;
constexpr gpio_bits_t kGpio18 = 1u << 18;

// Register word indices within their mapped blocks.
constexpr int kGpioFunctionSelect1 = 0x04 / 4;
constexpr int kPwmControl = 0x00 / 4;
constexpr int kPwmStatus = 0x04 / 4;
constexpr int kPwmChannel1Range = 0x10 / 4;
constexpr int kPwmFifo = 0x18 / 4;
constexpr int kClockPwmControl = 0xA0 / 4;
constexpr int kClockPwmDivisor = 0xA4 / 4;

constexpr uint32_t kPwmControlOff = 0x70;    // CLRF1 | USEF1 | POLA1, channel disabled.
constexpr uint32_t kPwmControlStart = 0x31;  // PWEN1 | USEF1 | POLA1.
constexpr uint32_t kPwmStatusFifoEmpty = 0x2;
constexpr uint32_t kClockPassword = 0x5A000000;
constexpr uint32_t kClockKill = kClockPassword | 0x20;
constexpr uint32_t kClockSourcePlld = kClockPassword | 0x06;
constexpr uint32_t kClockEnablePlld = kClockPassword | 0x16;

// A pulse lasts a few milliseconds at most (2048 ticks of at most 1.5 us);
// a FIFO not empty this long after the pulse started is fed to a PWM that
// does not run. The clock is read only every so many polls of the flag.
constexpr uint32_t kPulseTimeoutUs = 100000;
constexpr uint32_t kPollsPerClockCheck = 1024;

// A range of 16 ticks or more is sent as eight periods of an eighth of it.
constexpr uint32_t kSplitRange = 16;
constexpr int kSplitPeriods = 8;

const char kNeedRootMessage[] =
    "Need root. You are configured to use the hardware pulse generator for\n"
    "\tsmooth color rendering, however the necessary hardware\n"
    "\tregisters can't be accessed because you probably don't run\n"
    "\twith root permissions or privileges have been dropped.\n"
    "\tSo you either have to run as root (e.g. using sudo) or\n"
    "\tsupply the --led-no-hardware-pulse command-line flag.\n\n"
    "\tExiting; run as root or with --led-no-hardware-pulse\n\n";

const char kSoundModuleMessage[] =
    "\n%s=== snd_bcm2835: found that the Pi sound module is loaded. ===%s\n"
    "Don't use the built-in sound of the Pi together with this lib; it is known to be\n"
    "incompatible and cause trouble and hangs (you can still use external USB sound "
    "adapters).\n\n"
    "See Troubleshooting section in README how to disable the sound module.\n"
    "You can also run with --led-no-hardware-pulse to avoid the incompatibility,\n"
    "but you will have more flicker.\n"
    "Exiting; fix the above first or use --led-no-hardware-pulse\n\n";

const char kPwmStalledMessage[] =
    "The PWM did not finish an output-enable pulse within %u ms: its FIFO never ran empty, so\n"
    "\tthis machine's PWM does not run (an emulated Pi?). The panels stay dark.\n"
    "\tRun with --led-no-hardware-pulse to time the pulses without the PWM.\n";

const char kNoTimerMessage[] =
    "FYI: not running as root which means we can't properly control timing unless this is a "
    "real-time kernel. Expect color degradation. Consider running as root with sudo.\n";

int JitterAllowanceMicroseconds() {
  switch (internal::GetPiModel()) {
    case PI_MODEL_1:
      return 12;
    case PI_MODEL_2:
    case PI_MODEL_3:
      return 47;
    case PI_MODEL_4:
      return 22;
  }
  return 12;
}

// True if a line of /proc/modules begins with `name`; an unreadable file
// counts as no module loaded.
bool LinuxHasModuleLoaded(const char *name) {
  // The list of a Pi's modules is a few kilobytes; only its start is read.
  std::vector<char> modules(64 * 1024);
  const int len = platform::ReadSystemFile("/proc/modules", modules.data(), modules.size() - 1);
  if (len < 0) return false;
  modules[len] = '\0';
  const size_t name_len = strlen(name);
  for (const char *line = modules.data(); *line != '\0';) {
    if (strncmp(line, name, name_len) == 0) return true;
    const char *end = strchr(line, '\n');
    if (end == nullptr) break;
    line = end + 1;
  }
  return false;
}

// Writes `str` to a kernel tunable; without the right to, or without the
// file, the system simply runs untuned.
void WriteTo(const char *filename, const char *str) {
  platform::WriteSystemFile(filename, str);
}

int GetNumCores() {
  return internal::GetPiModel() == PI_MODEL_1 ? 1 : 4;
}

void DisableRealtimeThrottling() {
  if (GetNumCores() == 1) return;
  WriteTo("/proc/sys/kernel/sched_rt_runtime_us", "999000");
}

void busy_wait_nanos_rpi_1(long nanos) {
  platform::SpinIterations(internal::BusyWaitIterations(PI_MODEL_1, nanos), true, nanos);
}
void busy_wait_nanos_rpi_2(long nanos) {
  platform::SpinIterations(internal::BusyWaitIterations(PI_MODEL_2, nanos), false, nanos);
}
void busy_wait_nanos_rpi_3(long nanos) {
  platform::SpinIterations(internal::BusyWaitIterations(PI_MODEL_3, nanos), false, nanos);
}
void busy_wait_nanos_rpi_4(long nanos) {
  platform::SpinIterations(internal::BusyWaitIterations(PI_MODEL_4, nanos), false, nanos);
}

void (*busy_wait_impl)(long) = busy_wait_nanos_rpi_3;

[[noreturn]] void ExitNeedRoot() {
  fputs(kNeedRootMessage, stderr);
  exit(1);
}

// Output enable driven by the PWM peripheral's channel 1 from its FIFO, so
// that a pulse runs while the next plane is shifted in.
class HardwarePinPulser : public PinPulser {
 public:
  static bool CanHandle(gpio_bits_t gpio_mask) {
    return gpio_mask == kGpio12 || gpio_mask == kGpio18;
  }

  HardwarePinPulser(gpio_bits_t pins, const std::vector<int> &specs)
      : fifo_(nullptr), start_time_(0), sleep_hint_us_(0), triggered_(false), pwm_stalled_(false) {
    pwm_ = internal::PwmRegisters();
    clk_ = internal::ClockRegisters();
    if (pwm_ == nullptr || clk_ == nullptr) ExitNeedRoot();
    if (internal::TimerRegister() == nullptr) {
      fputs("Assertion failed: s_CLK_registers && s_PWM_registers && s_Timer1Mhz\n", stderr);
      abort();
    }

    if (LinuxHasModuleLoaded("snd_bcm2835")) {
      fprintf(stderr, kSoundModuleMessage, "\033[1;31m", "\033[0m");
      exit(1);
    }

    const int jitter_us = JitterAllowanceMicroseconds();
    for (const int spec : specs) sleep_hints_us_.push_back(spec / 1000 - jitter_us);

    fifo_ = pwm_ + kPwmFifo;
    SetGPIOMode(pins);
    // One tick is divider x 2 ns with the 500 MHz PLLD: half the base time.
    InitPWMDivider(specs[0] / 4);
    for (const int spec : specs) pwm_range_.push_back(2 * spec / specs[0]);
  }

  void SendPulse(int time_spec_number) override {
    const uint32_t range = pwm_range_[time_spec_number];
    if (range < kSplitRange) {
      platform::WriteRegister(pwm_ + kPwmChannel1Range, range);
      platform::WriteRegister(fifo_, range);
    } else {
      platform::WriteRegister(pwm_ + kPwmChannel1Range, range / kSplitPeriods);
      for (int i = 0; i < kSplitPeriods; ++i) platform::WriteRegister(fifo_, range / kSplitPeriods);
    }
    // Two inactive periods leave the line off once the FIFO has run dry.
    platform::WriteRegister(fifo_, 0);
    platform::WriteRegister(fifo_, 0);

    sleep_hint_us_ = sleep_hints_us_[time_spec_number];
    start_time_ = GetMicrosecondCounter();
    triggered_ = true;
    platform::WriteRegister(pwm_ + kPwmControl, kPwmControlStart);
  }

  void WaitPulseFinished() override {
    if (!triggered_) return;
    if (sleep_hint_us_ > 0) {
      const long to_sleep_us =
          sleep_hint_us_ - static_cast<long>(GetMicrosecondCounter() - start_time_);
      if (to_sleep_us > 0) platform::SleepNanos(to_sleep_us * 1000);
    }
    if (!pwm_stalled_) WaitFifoEmpty();
    platform::WriteRegister(pwm_ + kPwmControl, kPwmControlOff);
    triggered_ = false;
  }

 private:
  // Routes PWM channel 1 to the pin: ALT5 on GPIO 18, ALT0 on GPIO 12.
  static void SetGPIOMode(gpio_bits_t pins) {
    volatile uint32_t *const select = internal::GpioRegisters() + kGpioFunctionSelect1;
    const int shift = (pins == kGpio18) ? 24 : 6;
    const uint32_t function = (pins == kGpio18) ? 2 : 4;
    const uint32_t value = platform::ReadRegister(select);
    platform::WriteRegister(select, (value & ~(7u << shift)) | (function << shift));
  }

  bool FifoEmpty() const {
    return (platform::ReadRegister(pwm_ + kPwmStatus) & kPwmStatusFifoEmpty) != 0;
  }

  // Busy-polls the FIFO-empty flag. A PWM that never empties it is reported
  // once and waited for no more, so that the refresh goes on.
  void WaitFifoEmpty() {
    for (uint32_t polls = 1; !FifoEmpty(); ++polls) {
      // The flag is read again after the clock: this thread may have been
      // away for long between the two.
      if (polls % kPollsPerClockCheck == 0 &&
          GetMicrosecondCounter() - start_time_ > kPulseTimeoutUs && !FifoEmpty()) {
        fprintf(stderr, kPwmStalledMessage, kPulseTimeoutUs / 1000);
        pwm_stalled_ = true;
        return;
      }
    }
  }

  void InitPWMDivider(uint32_t divider) {
    if (divider >= (1u << 12)) {
      fputs("Assertion failed: divider < (1<<12)\n", stderr);
      abort();
    }
    platform::WriteRegister(pwm_ + kPwmControl, kPwmControlOff);
    platform::WriteRegister(clk_ + kClockPwmControl, kClockKill);
    platform::WriteRegister(clk_ + kClockPwmControl, kClockSourcePlld);
    platform::WriteRegister(clk_ + kClockPwmDivisor, kClockPassword + (divider << 12));
    platform::WriteRegister(clk_ + kClockPwmControl, kClockEnablePlld);
  }

  volatile uint32_t *pwm_;
  volatile uint32_t *clk_;
  std::vector<uint32_t> pwm_range_;
  std::vector<int> sleep_hints_us_;
  volatile uint32_t *fifo_;
  uint32_t start_time_;
  int sleep_hint_us_;
  bool triggered_;
  bool pwm_stalled_;  // The FIFO never ran empty: the PWM does not run.
};

// Output enable driven as a GPIO line, held low for the pulse by
// Timers::sleep_nanos; SendPulse returns when the pulse is over.
class TimerBasedPinPulser : public PinPulser {
 public:
  TimerBasedPinPulser(GPIO *io, gpio_bits_t bits, const std::vector<int> &nano_specs)
      : io_(io), bits_(bits), nano_specs_(nano_specs) {
    if (internal::TimerRegister() == nullptr) fputs(kNoTimerMessage, stderr);
  }

  void SendPulse(int time_spec_number) override {
    io_->ClearBits(bits_);
    Timers::sleep_nanos(nano_specs_[time_spec_number]);
    io_->SetBits(bits_);
  }

 private:
  GPIO *const io_;
  const gpio_bits_t bits_;
  const std::vector<int> nano_specs_;
};

}  // namespace

bool Timers::Init() {
  if (!internal::mmap_all_bcm_registers_once()) return false;
  switch (internal::GetPiModel()) {
    case PI_MODEL_1:
      busy_wait_impl = busy_wait_nanos_rpi_1;
      break;
    case PI_MODEL_2:
      busy_wait_impl = busy_wait_nanos_rpi_2;
      break;
    case PI_MODEL_3:
      busy_wait_impl = busy_wait_nanos_rpi_3;
      break;
    case PI_MODEL_4:
      busy_wait_impl = busy_wait_nanos_rpi_4;
      break;
  }
  DisableRealtimeThrottling();
  // The refresh thread is bound to CPU 3.
  WriteTo("/sys/devices/system/cpu/cpu3/cpufreq/scaling_governor", "performance");
  return true;
}

void Timers::sleep_nanos(long nanos) {
  static const long kJitterAllowanceNanos = JitterAllowanceMicroseconds() * 1000;
  volatile uint32_t *const timer = internal::TimerRegister();
  if (timer == nullptr) {
    // Without the timer nothing can measure the sleep; the rest is overshot.
    if (nanos > 17000) {
      platform::SleepNanos(nanos - 12000);
    } else {
      busy_wait_impl(nanos);
    }
    return;
  }
  if (nanos > kJitterAllowanceNanos + 5000) {
    const uint32_t before = platform::ReadRegister(timer);
    platform::SleepNanos(nanos - kJitterAllowanceNanos);
    const uint32_t after = platform::ReadRegister(timer);
    const long passed = static_cast<long>(after - before) * 1000;
    if (passed <= nanos) busy_wait_impl(nanos - passed);
  } else {
    busy_wait_impl(nanos);
  }
}

PinPulser *PinPulser::Create(GPIO *io, gpio_bits_t gpio_mask, bool allow_hardware_pulsing,
                             const std::vector<int> &nano_wait_spec) {
  if (!Timers::Init()) return nullptr;
  if (allow_hardware_pulsing && HardwarePinPulser::CanHandle(gpio_mask)) {
    if (internal::PwmRegisters() == nullptr || internal::ClockRegisters() == nullptr) {
      ExitNeedRoot();
    }
    return new HardwarePinPulser(gpio_mask, nano_wait_spec);
  }
  return new TimerBasedPinPulser(io, gpio_mask, nano_wait_spec);
}

}  // namespace rgb_matrix
