// What the running machine says it is, from its kernel's files: the board
// guard of the Raspberry Pi backend asks here.
//
// Every file is read through platform::ReadSystemFile, so on the emulated
// platform these read the files staged under the emulated root folder.
#ifndef RGBMATRIX_BOARD_IDENTITY_H
#define RGBMATRIX_BOARD_IDENTITY_H

#include <string>

namespace rgb_matrix {
namespace internal {

// Empty if the machine identifies itself as a Raspberry Pi by its device
// tree, or, without a readable device tree, by the Model line of
// /proc/cpuinfo. Otherwise the message for stderr, ending in a newline:
// "this machine does not identify itself as a Raspberry Pi: " and what was
// found instead.
std::string NotARaspberryPiMessage();

}  // namespace internal
}  // namespace rgb_matrix

#endif  // RGBMATRIX_BOARD_IDENTITY_H
