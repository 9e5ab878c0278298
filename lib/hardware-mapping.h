// The known wirings of HUB75 adapter boards to the Raspberry Pi's GPIO lines.
//
// The process's panel driver selects one mapping (PanelDriver::SelectMapping)
// before the first frame is made; everything that drives the panels takes its
// pins from that selection. The table is read by any thread once selected.
#ifndef RGBMATRIX_HARDWARE_MAPPING_H
#define RGBMATRIX_HARDWARE_MAPPING_H

#include "gpio-bits.h"

#ifdef __cplusplus
extern "C" {
#endif

// One adapter board's wiring. Every field but the first two is a mask of GPIO
// bits; zero means the signal is not wired, two bits mean the signal is driven
// on both lines (boards whose header pin moved between Pi revisions). The
// field order is fixed: the table is written in it.
struct HardwareMapping {
  const char *name;         // Name the mapping is selected by.
  int max_parallel_chains;  // 0 in the table; counted on first selection.

  gpio_bits_t output_enable;  // Active low on the panels.
  gpio_bits_t clock;
  gpio_bits_t strobe;

  gpio_bits_t a, b, c, d, e;  // Row address lines.

  // Colour inputs per parallel chain: upper half R, G, B, lower half R, G, B.
  gpio_bits_t p0_r1, p0_g1, p0_b1, p0_r2, p0_g2, p0_b2;
  gpio_bits_t p1_r1, p1_g1, p1_b1, p1_r2, p1_g2, p1_b2;
  gpio_bits_t p2_r1, p2_g1, p2_b1, p2_r2, p2_g2, p2_b2;
  gpio_bits_t p3_r1, p3_g1, p3_b1, p3_r2, p3_g2, p3_b2;
  gpio_bits_t p4_r1, p4_g1, p4_b1, p4_r2, p4_g2, p4_b2;
  gpio_bits_t p5_r1, p5_g1, p5_b1, p5_r2, p5_g2, p5_b2;
};

// The known mappings, ended by an entry whose fields are all zero (null name).
extern struct HardwareMapping matrix_hardware_mappings[];

#ifdef __cplusplus
}  // extern "C"

#include <string>

namespace rgb_matrix {
namespace internal {

// The mapping named `name` (letter case ignored; null or empty: "regular"),
// or null when the table has none of that name.
HardwareMapping *FindHardwareMapping(const char *name);

// The parallel chains `h` wires: those with a red or green line.
int WiredParallelChains(const HardwareMapping &h);

// What to tell a user who named mapping `name`, which the table lacks: the
// names it has, one line each for the problem and the list.
std::string UnknownHardwareMappingMessage(const char *name);

// The six colour inputs of one parallel chain.
struct ChainPins {
  gpio_bits_t r1, g1, b1, r2, g2, b2;
  gpio_bits_t all() const { return r1 | g1 | b1 | r2 | g2 | b2; }
};

// The colour inputs of chain 0..5 of `h`; all zero for any other chain.
inline ChainPins GetChainPins(const HardwareMapping &h, int chain) {
  switch (chain) {
    case 0:
      return {h.p0_r1, h.p0_g1, h.p0_b1, h.p0_r2, h.p0_g2, h.p0_b2};
    case 1:
      return {h.p1_r1, h.p1_g1, h.p1_b1, h.p1_r2, h.p1_g2, h.p1_b2};
    case 2:
      return {h.p2_r1, h.p2_g1, h.p2_b1, h.p2_r2, h.p2_g2, h.p2_b2};
    case 3:
      return {h.p3_r1, h.p3_g1, h.p3_b1, h.p3_r2, h.p3_g2, h.p3_b2};
    case 4:
      return {h.p4_r1, h.p4_g1, h.p4_b1, h.p4_r2, h.p4_g2, h.p4_b2};
    case 5:
      return {h.p5_r1, h.p5_g1, h.p5_b1, h.p5_r2, h.p5_g2, h.p5_b2};
    default:
      return {0, 0, 0, 0, 0, 0};
  }
}

}  // namespace internal
}  // namespace rgb_matrix
#endif

#endif  // RGBMATRIX_HARDWARE_MAPPING_H
