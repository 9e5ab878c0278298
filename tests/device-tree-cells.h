// A device tree's property as the kernel shows it under /proc/device-tree:
// big-endian 32-bit cells.
#ifndef PXWALL_TESTS_DEVICE_TREE_CELLS_H
#define PXWALL_TESTS_DEVICE_TREE_CELLS_H

#include <stdint.h>

#include <initializer_list>
#include <string>

namespace rgb_matrix {

inline std::string Cells(std::initializer_list<uint32_t> cells) {
  std::string bytes;
  for (const uint32_t cell : cells) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(cell >> shift);
  }
  return bytes;
}

}  // namespace rgb_matrix

#endif  // PXWALL_TESTS_DEVICE_TREE_CELLS_H
