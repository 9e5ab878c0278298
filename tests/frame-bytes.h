// A frame's bit planes as bytes, for comparing frames in tests.
#ifndef PXWALL_TESTS_FRAME_BYTES_H
#define PXWALL_TESTS_FRAME_BYTES_H

#include <stddef.h>

#include <vector>

#include "led-matrix.h"

namespace rgb_matrix {

inline std::vector<char> Bytes(const FrameCanvas *frame) {
  const char *data;
  size_t len;
  frame->Serialize(&data, &len);
  return std::vector<char>(data, data + len);
}

inline bool IsBlack(const FrameCanvas *frame) {
  for (char c : Bytes(frame)) {
    if (c != 0) return false;
  }
  return true;
}

}  // namespace rgb_matrix

#endif  // PXWALL_TESTS_FRAME_BYTES_H
