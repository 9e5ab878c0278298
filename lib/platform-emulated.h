// Inline register access and busy waits of the emulated backend: every access
// goes to the emulated Raspberry Pi (emulator/), which advances emulated time
// by a fixed cost per access and drives the emulated panels.
#ifndef RGBMATRIX_PLATFORM_EMULATED_H
#define RGBMATRIX_PLATFORM_EMULATED_H

namespace rgb_matrix {
namespace platform {

uint32_t EmulatedRead(const volatile uint32_t *reg);
void EmulatedWrite(volatile uint32_t *reg, uint32_t value, int times);
void EmulatedSpin(long nanos);

inline uint32_t ReadRegister(const volatile uint32_t *reg) {
  return EmulatedRead(reg);
}
inline void WriteRegister(volatile uint32_t *reg, uint32_t value) {
  EmulatedWrite(reg, value, 1);
}
inline void WriteRegisterRepeated(volatile uint32_t *reg, uint32_t value, int times) {
  EmulatedWrite(reg, value, times);
}
inline void SpinIterations(uint32_t, bool, long nanos) {
  EmulatedSpin(nanos);
}

}  // namespace platform
}  // namespace rgb_matrix

#endif  // RGBMATRIX_PLATFORM_EMULATED_H
