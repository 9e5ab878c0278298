// What the running machine says it is, from its kernel's files: the board
// guard of the Raspberry Pi backend and the model detection both ask here.
//
// Every file is read through platform::ReadSystemFile, so on the emulated
// platform these read the files staged under the emulated root folder.
#ifndef RGBMATRIX_BOARD_IDENTITY_H
#define RGBMATRIX_BOARD_IDENTITY_H

#include <string>

#include "gpio.h"

namespace rgb_matrix {
namespace internal {

// The board's name as its kernel gives it ("Raspberry Pi 2 Model B Rev
// 1.1"): the device tree's model or, where no device tree can be read (a
// container may mask it), the Model line of /proc/cpuinfo. Empty if neither
// names the board.
std::string ReadBoardName();

// Empty if the machine identifies itself as a Raspberry Pi by its device
// tree, or, without a readable device tree, by the Model line of
// /proc/cpuinfo. Otherwise the message for stderr, ending in a newline:
// "this machine does not identify itself as a Raspberry Pi: " and what was
// found instead.
std::string NotARaspberryPiMessage();

// The model of a board named `name` ("Raspberry Pi 400 Rev 1.0" is a
// PI_MODEL_4). False for a name of no board the library knows.
bool ModelFromBoardName(const std::string &name, RaspberryPiModel *model);

}  // namespace internal
}  // namespace rgb_matrix

#endif  // RGBMATRIX_BOARD_IDENTITY_H
