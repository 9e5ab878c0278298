// The record of the library's process set-up on the emulated Pi: each step
// of giving up root and becoming a daemon as the library asked for it, and
// what a test staged for the steps (only record them, fail one). Kept apart
// from the machine: the steps come before the library touches a register,
// and the capability bounding set must be emptied before the machine starts
// a thread that would keep it.
#ifndef PXWALL_EMULATOR_PROCESS_STEPS_H
#define PXWALL_EMULATOR_PROCESS_STEPS_H

#include <stdint.h>

#include <mutex>
#include <vector>

#include "emulator-types.h"
#include "platform.h"
#include "thread-annotations.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {

class ProcessSteps {
 public:
  // The record of this process, made on the first call; it makes nothing
  // else.
  static ProcessSteps &Process();

  // What the seam does with a step just recorded.
  enum Outcome {
    kPerform,  // Make the host's call.
    kSkip,     // Only recorded: report success.
    kFail,     // Staged to fail: report failure, errno set.
  };
  // Records `step` asking for `id` and says what to do with it.
  Outcome Record(platform::ProcessStep step, uint32_t id) EXCLUDES(mu_);
  bool record_only() EXCLUDES(mu_);

  // emulator.h's functions of the same names.
  void Set(ProcessStepMode mode) EXCLUDES(mu_);
  void Fail(platform::ProcessStep step, int error) EXCLUDES(mu_);
  std::vector<ProcessRequest> requests() EXCLUDES(mu_);

 private:
  class CAPABILITY("mutex") StepsLock {
   public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

   private:
    std::mutex mutex_;
  };
  class SCOPED_CAPABILITY Held {
   public:
    explicit Held(StepsLock *lock) ACQUIRE(lock) : lock_(lock) { lock_->lock(); }
    ~Held() RELEASE() { lock_->unlock(); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

   private:
    StepsLock *lock_;
  };

  StepsLock mu_;
  ProcessStepMode mode_ GUARDED_BY(mu_) = ProcessStepMode::kPerform;
  int failures_[platform::kProcessSteps] GUARDED_BY(mu_) = {};  // errno per step; 0 succeeds.
  std::vector<ProcessRequest> requests_ GUARDED_BY(mu_);
};

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_PROCESS_STEPS_H
