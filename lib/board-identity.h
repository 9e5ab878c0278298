// Which model a board's name stands for: the model detection's fallback where
// the board's revision code names no model. The name itself comes from
// platform::internal::ReadBoardName (platform-shared.h).
#ifndef RGBMATRIX_BOARD_IDENTITY_H
#define RGBMATRIX_BOARD_IDENTITY_H

#include <string>

#include "gpio.h"

namespace rgb_matrix {
namespace internal {

// The model of a board named `name` ("Raspberry Pi 400 Rev 1.0" is a
// PI_MODEL_4). False for a name of no board the library knows.
bool ModelFromBoardName(const std::string &name, RaspberryPiModel *model);

}  // namespace internal
}  // namespace rgb_matrix

#endif  // RGBMATRIX_BOARD_IDENTITY_H
