/*
 * Logs each requested process step under one lock and answers it from the staged failures first,
 * then from the mode.
 */
#include "process-steps.h"

#include <errno.h>

namespace rgb_matrix {
namespace emulator {
namespace internal {

ProcessSteps &ProcessSteps::Process() {
  static ProcessSteps *const steps = new ProcessSteps;  // Lives until the process ends.
  return *steps;
}

ProcessSteps::Outcome ProcessSteps::Record(platform::ProcessStep step, uint32_t id) {
  int error;
  Outcome outcome;
  {
    Held held(&mu_);
    requests_.push_back({step, id});
    error = failures_[static_cast<int>(step)];
    // A staged error wins over the mode: with 1 staged, even kRecordOnly yields kFail, and does so
    // on each repeat.
    outcome = error != 0 ? kFail : mode_ == ProcessStepMode::kRecordOnly ? kSkip : kPerform;
  }
  if (outcome == kFail) errno = error;  // After the lock, which may change it.
  return outcome;
}

bool ProcessSteps::record_only() {
  Held held(&mu_);
  return mode_ == ProcessStepMode::kRecordOnly;
}

// Also drops staged failures and the log, so Fail must come after Set to have effect.
void ProcessSteps::Set(ProcessStepMode mode) {
  Held held(&mu_);
  mode_ = mode;
  for (int &failure : failures_) failure = 0;
  requests_.clear();
}

void ProcessSteps::Fail(platform::ProcessStep step, int error) {
  Held held(&mu_);
  failures_[static_cast<int>(step)] = error;
}

// Returns a copy, which later Record calls cannot change.
std::vector<ProcessRequest> ProcessSteps::requests() {
  Held held(&mu_);
  return requests_;
}

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix
