// Signal recordings of the GPIO lines. Driven by the machine under its lock;
// locks nothing itself.
#ifndef PXWALL_EMULATOR_VCD_RECORDER_H
#define PXWALL_EMULATOR_VCD_RECORDER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

namespace rgb_matrix {
namespace emulator {
namespace internal {

// Level changes of the GPIO lines over a window of emulated time, written as
// a VCD file when the window is over, the recording is stopped, or it holds
// `max_changes` changes: then it ends at the change that did not fit.
class VcdRecorder {
 public:
  bool Start(const std::string &path, uint64_t from, uint64_t to, size_t max_changes);
  bool active() const { return file_ != nullptr; }
  // The recording should be written once emulated time reaches this.
  uint64_t end() const { return full_ ? full_at_ : to_; }
  // Levels went from `before` to `after` at `at`.
  void Change(uint64_t at, uint32_t before, uint32_t after);
  // Writes the file for the lines in `lines`, each described by its board
  // signal in `signals` (empty for none), and closes it.
  void Finish(uint64_t now, uint32_t levels, uint32_t lines,
              const std::vector<std::string> &signals);

 private:
  FILE *file_ = nullptr;
  std::string path_;
  uint64_t from_ = 0, to_ = 0;
  size_t max_changes_ = 0;
  bool begun_ = false;
  uint32_t initial_ = 0;
  bool full_ = false;
  uint64_t full_at_ = 0;
  std::vector<std::pair<uint64_t, uint32_t>> changes_;
};

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_VCD_RECORDER_H
