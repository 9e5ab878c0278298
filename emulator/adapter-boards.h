// The adapter boards the emulator knows, as wiring of HUB75 signals to GPIO
// lines. Read-only tables; any thread.
#ifndef PXWALL_EMULATOR_ADAPTER_BOARDS_H
#define PXWALL_EMULATOR_ADAPTER_BOARDS_H

#include <stdint.h>

#include <string>

namespace rgb_matrix {
namespace emulator {
namespace internal {

// What the HUB75 inputs of the panels on one board are wired to, as masks of
// GPIO lines (one line each; 0 = not connected).
struct BoardWiring {
  const char *name = nullptr;
  int connectors = 0;  // HUB75 connectors: the most parallel chains.
  uint32_t output_enable = 0, clock = 0, strobe = 0;
  uint32_t address[5] = {};    // A, B, C, D, E
  uint32_t colour[6][6] = {};  // Per chain: R1, G1, B1, R2, G2, B2.
  // The HUB75 signal on GPIO `line` ("CLK", "R1 of chain 0", ...), or "".
  std::string SignalOf(int line) const;
};
// The board the library calls `name` (letter case ignored); null if none.
const BoardWiring *FindBoard(const std::string &name);
// The names of all boards, separated by ", ".
std::string BoardNames();

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_ADAPTER_BOARDS_H
