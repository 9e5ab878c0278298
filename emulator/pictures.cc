// Snapshots of the wall every interval while the program runs, and the live
// view: the emulator's pictures, in a library of their own (pictures.h).
#include <stdint.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "pictures.h"

#include "keeper.h"
#include "machine.h"
#include "png-snapshot.h"
#include "view.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {
namespace {

class SnapshotsAndView : public Pictures {
 public:
  SnapshotsAndView(const Settings &settings, Machine *machine, Keeper *keeper)
      : snapshot_(!settings.snapshot.empty()),
        interval_(settings.snapshot_ms),
        arranged_(settings.arranged),
        arrangement_(settings.arrangement),
        keeper_(keeper),
        light_(machine) {
    StartView(OpenView(settings), machine);
    if (!snapshot_) return;
    light_.Start();
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(interval_);
        if (!Snapshot(false)) return;
      }
    }).detach();
  }

  void Finish() override {
    if (snapshot_) Snapshot(true);
  }

 private:
  // False once the last one is taken.
  bool Snapshot(bool last) {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) return false;
    finished_ = last;
    const LightImage light = light_.Next();
    if (light.width == 0 || (light.window_nanos() == 0 && !last)) return true;
    if (EncodePng(light, arranged_ ? &arrangement_ : nullptr, &png_)) keeper_->Publish(png_);
    return true;
  }

  const bool snapshot_;
  const std::chrono::milliseconds interval_;
  const bool arranged_;
  const Arrangement arrangement_;
  Keeper *const keeper_;
  std::mutex mu_;  // Guards the light, the picture and finished_.
  PictureLight light_;
  std::vector<uint8_t> png_;
  bool finished_ = false;
};

}  // namespace

Pictures *pxwall_emulator_start_pictures(const Settings &settings, Machine *machine,
                                         Keeper *keeper) {
  return new SnapshotsAndView(settings, machine, keeper);  // Lives until the process ends.
}

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix
