// Inline register access and busy waits of the Raspberry Pi backend: plain
// volatile loads and stores into the mapped peripheral pages.
#ifndef RGBMATRIX_PLATFORM_RASPBERRYPI_H
#define RGBMATRIX_PLATFORM_RASPBERRYPI_H

namespace rgb_matrix {
namespace platform {

inline uint32_t ReadRegister(const volatile uint32_t *reg) {
  return *reg;
}
inline void WriteRegister(volatile uint32_t *reg, uint32_t value) {
  *reg = value;
}
inline void WriteRegisterRepeated(volatile uint32_t *reg, uint32_t value, int times) {
  *reg = value;
  for (int i = 1; i < times; ++i) *reg = value;
}

inline void SpinIterations(uint32_t iterations, bool with_nop, long /* nanos */) {
  // The empty asm statements keep the compiler from removing or folding the
  // loop; each iteration stays a bare count-down (plus one nop on the Pi 1).
  if (with_nop) {
    for (uint32_t i = iterations; i != 0; --i) asm volatile("nop");
  } else {
    for (uint32_t i = iterations; i != 0; --i) asm volatile("");
  }
}

}  // namespace platform
}  // namespace rgb_matrix

#endif  // RGBMATRIX_PLATFORM_RASPBERRYPI_H
