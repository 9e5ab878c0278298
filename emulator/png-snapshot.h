// Pictures of the light: PNG encoding. Any thread.
#ifndef PXWALL_EMULATOR_PNG_SNAPSHOT_H
#define PXWALL_EMULATOR_PNG_SNAPSHOT_H

#include <stdint.h>

#include <vector>

#include "arrangement.h"
#include "emulator-types.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {

// Encodes `image` as WritePng does into `png`, with the panels where
// `arrangement` hangs them (null: the electrical layout). False with a
// message on stderr on failure.
bool EncodePng(const LightImage &image, const Arrangement *arrangement, std::vector<uint8_t> *png);

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_PNG_SNAPSHOT_H
