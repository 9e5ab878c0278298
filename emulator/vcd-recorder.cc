// Value change dump of the GPIO lines, readable by GTKWave and sigrok.
#include <errno.h>
#include <string.h>

#include "vcd-recorder.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {

// Opens the file at once, so a bad path shows here and not when the window ends. Changes are only
// gathered in memory until Finish writes them. After a failed open `file_` stays null, which makes
// Change and Finish return at once. A recording still open is closed without its changes being
// written.
bool VcdRecorder::Start(const std::string &path, uint64_t from, uint64_t to, size_t max_changes) {
  if (file_ != nullptr) fclose(file_);
  file_ = fopen(path.c_str(), "we");
  if (file_ == nullptr) {
    fprintf(stderr, "VCD %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  path_ = path;
  from_ = from;
  // A window that ends before it starts shrinks to the single instant `from`.
  to_ = to < from ? from : to;
  max_changes_ = max_changes;
  begun_ = false;
  full_ = false;
  changes_.clear();
  return true;
}

void VcdRecorder::Change(uint64_t at, uint32_t before, uint32_t after) {
  // Both ends of the window count as inside it.
  if (file_ == nullptr || full_ || at < from_ || at > to_) return;
  if (!begun_) {
    begun_ = true;
    initial_ = before;
  }
  // Changes at one instant merge into one entry that keeps the last levels. This comes before the
  // limit check, so a merge still succeeds when the list is full.
  if (!changes_.empty() && changes_.back().first == at) {
    changes_.back().second = after;
    return;
  }
  if (changes_.size() >= max_changes_) {
    // The recording ends here; the machine writes it once time reaches it.
    full_ = true;
    full_at_ = at;
    return;
  }
  changes_.emplace_back(at, after);
}

void VcdRecorder::Finish(uint64_t now, uint32_t levels, uint32_t lines,
                         const std::vector<std::string> &signals) {
  if (file_ == nullptr) return;
  // Without a recorded change there is no `before`, so the caller's levels serve as the initial
  // ones.
  if (!begun_) initial_ = levels;
  uint64_t end = full_ ? full_at_ : now < to_ ? now : to_;
  // Finishing before the window opens would otherwise make the unsigned `end - from_` wrap around.
  if (end < from_) end = from_;
  fprintf(file_, "$version pxwall emulated Raspberry Pi $end\n$timescale 1 ns $end\n");
  fprintf(file_, "$comment #0 is emulated time %llu ns $end\n",
          static_cast<unsigned long long>(from_));
  fprintf(file_, "$scope module gpio $end\n");
  for (int line = 0; line < 32; ++line) {
    if (lines & (1u << line)) fprintf(file_, "$var wire 1 %c gpio%d $end\n", '!' + line, line);
  }
  fprintf(file_, "$upscope $end\n");
  for (int line = 0; line < 32; ++line) {
    if ((lines & (1u << line)) && !signals[line].empty()) {
      fprintf(file_, "$comment gpio%d carries %s $end\n", line, signals[line].c_str());
    }
  }
  if (full_) {
    fprintf(file_, "$comment the recording stopped at %zu changes, at #%llu $end\n", max_changes_,
            static_cast<unsigned long long>(end - from_));
    fprintf(stderr, "VCD %s: stopped at %zu changes, %.3f ms into the window\n", path_.c_str(),
            max_changes_, (end - from_) / 1e6);
  }
  fprintf(file_, "$enddefinitions $end\n#0\n$dumpvars\n");
  for (int line = 0; line < 32; ++line) {
    if (lines & (1u << line)) fprintf(file_, "%d%c\n", (initial_ >> line) & 1, '!' + line);
  }
  fprintf(file_, "$end\n");
  uint32_t shown = initial_;
  for (const auto &change : changes_) {
    // Lines outside the mask, and merged changes that restored the old levels, leave no timestamp.
    const uint32_t diff = (shown ^ change.second) & lines;
    if (diff == 0) continue;
    fprintf(file_, "#%llu\n", static_cast<unsigned long long>(change.first - from_));
    for (int line = 0; line < 32; ++line) {
      if (diff & (1u << line)) fprintf(file_, "%d%c\n", (change.second >> line) & 1, '!' + line);
    }
    shown = change.second;
  }
  // A closing timestamp stretches the dump to its end, even when nothing changed.
  fprintf(file_, "#%llu\n", static_cast<unsigned long long>(end - from_));
  if (fclose(file_) != 0) fprintf(stderr, "VCD %s: %s\n", path_.c_str(), strerror(errno));
  file_ = nullptr;
  changes_.clear();
  changes_.shrink_to_fit();
}

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix
