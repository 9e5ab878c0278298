// What a board's own description says it is: the model its name stands for
// (the model detection's fallback where the board's revision code names no
// model), and where its device tree places the peripherals. The name and the
// device tree's properties come from platform::internal (platform-shared.h).
#ifndef RGBMATRIX_BOARD_IDENTITY_H
#define RGBMATRIX_BOARD_IDENTITY_H

#include <stdint.h>

#include <string>

#include "gpio.h"

namespace rgb_matrix {
namespace internal {

// The model of a board named `name` ("Raspberry Pi 400 Rev 1.0" is a
// PI_MODEL_4). False for a name of no board the library knows.
bool ModelFromBoardName(const std::string &name, RaspberryPiModel *model);

// The device tree's properties that tell where the peripherals sit, each as
// the kernel shows it (big-endian 32-bit cells).
struct SocRanges {
  std::string ranges;              // soc/ranges
  std::string soc_address_cells;   // soc/#address-cells: cells of a bus address
  std::string soc_size_cells;      // soc/#size-cells: cells of a range's size
  std::string root_address_cells;  // #address-cells: cells of a physical address
};

// The physical address that the range of `soc` holding the peripherals' bus
// address 0x7E000000 maps it to: 0x3F000000 on a Pi 2 or 3, 0xFE000000 on a
// Pi 4, 0x47E000000 on a Pi 4 whose firmware placed them high. False where
// no range holds that address or a property is malformed.
bool PeripheralBaseFromRanges(const SocRanges &soc, uint64_t *base);

}  // namespace internal
}  // namespace rgb_matrix

#endif  // RGBMATRIX_BOARD_IDENTITY_H
