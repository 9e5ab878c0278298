// Arrangement files: where the panels of a wall hang. Any thread.
#ifndef PXWALL_EMULATOR_ARRANGEMENT_H
#define PXWALL_EMULATOR_ARRANGEMENT_H

#include <stddef.h>

#include <string>
#include <vector>

namespace rgb_matrix {
namespace emulator {
namespace internal {

// Where the panels of a wall hang, read from an arrangement file (see
// emulator/layouts/pxwall.txt).
struct Arrangement {
  // Where one panel hangs: the wall position of its top left corner as seen
  // from the front, and how far it is turned clockwise.
  struct Panel {
    int chain, index, x, y, rotation;
  };
  int width = 0, height = 0;
  std::vector<Panel> panels;
};
// Far more than any arrangement: a line per panel of the largest wall.
constexpr size_t kMaxArrangementBytes = 16 * 1024;
// Reads the arrangement file at `path`, a regular file of at most
// kMaxArrangementBytes. False with what is wrong in `error`, which never
// quotes the file, and with `*missing` (if given) true when there is no file
// at `path`.
bool ReadArrangement(const std::string &path, Arrangement *arrangement, std::string *error,
                     bool *missing = nullptr);

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_ARRANGEMENT_H
