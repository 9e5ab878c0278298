#include "gpio.h"

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board-identity.h"
#include "platform-shared.h"

namespace rgb_matrix {
namespace {

constexpr long kGpioRegisterOffset = 0x200000;
constexpr long kTimerRegisterOffset = 0x3000;
constexpr long kPwmRegisterOffset = 0x20C000;
constexpr long kClockRegisterOffset = 0x101000;

// Word offsets within the GPIO block.
constexpr int kGpioSetWord = 0x1C / 4;
constexpr int kGpioClearWord = 0x28 / 4;
constexpr int kGpioLevelWord = 0x34 / 4;

constexpr int kGpio4 = 4;
constexpr int kGpio18 = 18;

volatile uint32_t *s_GPIO_registers = nullptr;
volatile uint32_t *s_Timer1Mhz = nullptr;
volatile uint32_t *s_PWM_registers = nullptr;
volatile uint32_t *s_CLK_registers = nullptr;

// Why the GPIO block is not mapped, for the message of a failed Init.
enum class GpioFailure { kNoDevice, kNotRaspberryPi, kRefusedByKernel };
GpioFailure s_gpio_failure = GpioFailure::kNoDevice;

// Reads the start of a kernel file into `buffer` as a terminated string.
// Returns false if it cannot be read.
bool ReadFileToBuffer(const char *path, char *buffer, size_t size) {
  const int bytes = platform::ReadSystemFile(path, buffer, size - 1);
  if (bytes < 0) return false;
  buffer[bytes] = '\0';
  return true;
}

RaspberryPiModel ModelFromTypeCode(int type) {
  switch (type) {
    case 4:
      return PI_MODEL_2;
    case 17:  // Pi 4 Model B
    case 19:  // Pi 400
    case 20:  // Compute Module 4
    case 21:  // Compute Module 4S
      return PI_MODEL_4;
    case 0:
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
    case 9:
    case 12:
      return PI_MODEL_1;
    default:  // 7, 8, 10, 11, 13..16, 18 and everything newer.
      return PI_MODEL_3;
  }
}

// The model by the Revision line of /proc/cpuinfo. Returns null on success,
// otherwise the message saying why the revision tells no model.
const char *ModelFromRevision(RaspberryPiModel *model) {
  char buffer[4096];
  if (!ReadFileToBuffer("/proc/cpuinfo", buffer, sizeof(buffer))) {
    return "Reading cpuinfo: Could not determine Pi model\n";
  }
  const char *revision = strstr(buffer, "Revision");
  if (revision == nullptr) return "non-existent Revision: Could not determine Pi model\n";
  const char *colon = strchr(revision, ':');
  const char *digits = colon == nullptr ? nullptr : colon + 1;
  // Only blanks may sit between the colon and the value; a line break
  // would let the next line's text pass for the revision.
  while (digits != nullptr && (*digits == ' ' || *digits == '\t')) ++digits;
  // Mainline kernels show revision 0000 on every Pi.
  const unsigned long value = digits != nullptr && isxdigit(static_cast<unsigned char>(*digits))
                                  ? strtoul(digits, nullptr, 16)
                                  : 0;
  if (value == 0) return "Unknown Revision: Could not determine Pi model\n";
  *model = ModelFromTypeCode(static_cast<int>((value >> 4) & 0xFF));
  return nullptr;
}

// The revision decides where it is a real one; otherwise the board's name.
RaspberryPiModel DetermineRaspberryModel() {
  RaspberryPiModel model = PI_MODEL_3;
  const char *problem = ModelFromRevision(&model);
  if (problem == nullptr ||
      internal::ModelFromBoardName(platform::internal::ReadBoardName(), &model)) {
    return model;
  }
  fputs(problem, stderr);
  return PI_MODEL_3;
}

uint64_t PeripheralBase(RaspberryPiModel model) {
  switch (model) {
    case PI_MODEL_1:
      return 0x20000000;
    case PI_MODEL_2:
    case PI_MODEL_3:
      return 0x3F000000;
    case PI_MODEL_4:
      return 0xFE000000;
  }
  return 0x3F000000;
}

// Where this board's peripherals sit: where its device tree's /soc ranges
// place them, as the firmware set them up (a Pi 4's may sit above 4 GiB),
// or else at the base of its model. Detected once.
uint64_t BoardPeripheralBase() {
  static const uint64_t board_base = [] {
    const RaspberryPiModel model = internal::GetPiModel();
    // A few ranges of four cells at most.
    constexpr size_t kLimit = 1024;
    internal::SocRanges soc;
    uint64_t base = 0;
    using platform::internal::ReadDeviceTreeProperty;
    if (ReadDeviceTreeProperty("soc/ranges", kLimit, &soc.ranges) &&
        ReadDeviceTreeProperty("soc/#address-cells", kLimit, &soc.soc_address_cells) &&
        ReadDeviceTreeProperty("soc/#size-cells", kLimit, &soc.soc_size_cells) &&
        ReadDeviceTreeProperty("#address-cells", kLimit, &soc.root_address_cells) &&
        internal::PeripheralBaseFromRanges(soc, &base)) {
      return base;
    }
    return PeripheralBase(model);
  }();
  return board_base;
}

// Maps one block from /dev/mem. The GPIO block also comes from /dev/gpiomem
// where /dev/mem cannot be opened or the kernel refuses to map the block
// from it (it guards registers its own drivers use, unless booted with
// iomem=relaxed).
volatile uint32_t *mmap_bcm_register(long register_offset) {
  const bool gpio_block = register_offset == kGpioRegisterOffset;
  const char *const devices[] = {"/dev/mem", gpio_block ? "/dev/gpiomem" : nullptr};
  int open_errno = 0, map_errno = 0;
  uint64_t base = 0;
  for (const char *device : devices) {
    if (device == nullptr) break;
    const int fd = platform::OpenMemoryDevice(device);
    if (fd < 0) {
      open_errno = errno;
      continue;
    }
    // Only a machine that opened the device is asked which Pi it is.
    base = BoardPeripheralBase();
    volatile uint32_t *result = platform::MapRegisterPage(fd, base + register_offset);
    if (result == nullptr) map_errno = errno;
    platform::CloseMemoryDevice(fd);
    if (result != nullptr) return result;
  }
  if (map_errno == 0) {
    if (gpio_block) {
      s_gpio_failure = open_errno == ENODEV ? GpioFailure::kNotRaspberryPi : GpioFailure::kNoDevice;
    }
    return nullptr;
  }
  errno = map_errno;
  perror("mmap error: ");
  // 64 bits even where a long has 32: a base from the device tree may lie
  // above 4 GiB.
  fprintf(stderr, "MMapping from base 0x%" PRIx64 ", offset 0x%lx\n", base, register_offset);
  if (gpio_block) {
    s_gpio_failure = map_errno == EPERM ? GpioFailure::kRefusedByKernel : GpioFailure::kNoDevice;
  }
  return nullptr;
}

// Function select: three bits per line, ten lines per register; 000 makes
// the line an input, 001 an output (set only after clearing to 000).
void ClearFunction(int line) {
  volatile uint32_t *reg = s_GPIO_registers + line / 10;
  const int shift = 3 * (line % 10);
  platform::WriteRegister(reg, platform::ReadRegister(reg) & ~(7u << shift));
}

void SetOutputFunction(int line) {
  volatile uint32_t *reg = s_GPIO_registers + line / 10;
  const int shift = 3 * (line % 10);
  platform::WriteRegister(reg, platform::ReadRegister(reg) | (1u << shift));
}

}  // namespace

namespace internal {

RaspberryPiModel GetPiModel() {
  static const RaspberryPiModel pi_model = DetermineRaspberryModel();
  return pi_model;
}

bool mmap_all_bcm_registers_once() {
  if (s_GPIO_registers != nullptr) return true;
  s_GPIO_registers = mmap_bcm_register(kGpioRegisterOffset);
  if (s_GPIO_registers == nullptr) return false;
  volatile uint32_t *timer = mmap_bcm_register(kTimerRegisterOffset);
  if (timer != nullptr) s_Timer1Mhz = timer + 1;
  s_PWM_registers = mmap_bcm_register(kPwmRegisterOffset);
  s_CLK_registers = mmap_bcm_register(kClockRegisterOffset);
  return true;
}

const char *NoGpioAccessMessage() {
  switch (s_gpio_failure) {
    case GpioFailure::kNotRaspberryPi:
      return "";  // The platform has said what the machine is instead.
    case GpioFailure::kRefusedByKernel:
      return "The kernel does not let /dev/mem map the GPIO registers while its own GPIO driver "
             "holds them.\n"
             "Add iomem=relaxed to the kernel command line (cmdline.txt in the boot partition) "
             "and reboot,\n"
             "or use a kernel with the gpiomem driver (/dev/gpiomem).\n";
    case GpioFailure::kNoDevice:
      break;
  }
  return "Must run as root to be able to access /dev/mem\n"
         "Prepend 'sudo' to the command\n";
}

volatile uint32_t *GpioRegisters() {
  return s_GPIO_registers;
}
volatile uint32_t *TimerRegister() {
  return s_Timer1Mhz;
}
volatile uint32_t *PwmRegisters() {
  return s_PWM_registers;
}
volatile uint32_t *ClockRegisters() {
  return s_CLK_registers;
}

}  // namespace internal

uint32_t GetMicrosecondCounter() {
  if (s_Timer1Mhz != nullptr) return platform::ReadRegister(s_Timer1Mhz);
  return static_cast<uint32_t>(platform::MonotonicNanos() / 1000);
}

GPIO::GPIO()
    : output_bits_(0),
      input_bits_(0),
      reserved_bits_(0),
      slowdown_(1),
      gpio_set_bits_low_(nullptr),
      gpio_clr_bits_low_(nullptr),
      gpio_read_bits_low_(nullptr) {}

bool GPIO::Init(int slowdown) {
  slowdown_ = slowdown;
  if (!internal::mmap_all_bcm_registers_once()) return false;
  gpio_set_bits_low_ = s_GPIO_registers + kGpioSetWord;
  gpio_clr_bits_low_ = s_GPIO_registers + kGpioClearWord;
  gpio_read_bits_low_ = s_GPIO_registers + kGpioLevelWord;
  return true;
}

gpio_bits_t GPIO::InitOutputs(gpio_bits_t outputs, bool adafruit_pwm_transition_hack_needed) {
  if (s_GPIO_registers == nullptr) {
    fputs("Attempt to init outputs but not yet Init()-ialized.\n", stderr);
    return 0;
  }
  if (adafruit_pwm_transition_hack_needed) {
    // The HAT's PWM mod bridges GPIO 4 and GPIO 18; both must stop driving
    // before one of them becomes the output-enable line.
    ClearFunction(kGpio4);
    ClearFunction(kGpio18);
    const gpio_bits_t gpio4 = gpio_bits_t(1) << kGpio4;
    reserved_bits_ = (outputs & gpio4) ? 0 : gpio4;
  }
  outputs &= ~(output_bits_ | input_bits_ | reserved_bits_);
  for (int line = 0; line < 32; ++line) {
    if (!(outputs & (gpio_bits_t(1) << line))) continue;
    ClearFunction(line);
    SetOutputFunction(line);
  }
  output_bits_ |= outputs;
  return outputs;
}

gpio_bits_t GPIO::RequestInputs(gpio_bits_t inputs) {
  if (s_GPIO_registers == nullptr) {
    fputs("Attempt to init inputs but not yet Init()-ialized.\n", stderr);
    return 0;
  }
  inputs &= ~(output_bits_ | input_bits_ | reserved_bits_);
  for (int line = 0; line < 32; ++line) {
    if (inputs & (gpio_bits_t(1) << line)) ClearFunction(line);
  }
  input_bits_.fetch_or(inputs, std::memory_order_relaxed);
  return inputs;
}

}  // namespace rgb_matrix
