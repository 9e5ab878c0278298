// The library's platform seam (lib/platform.h) on the emulated Pi: each
// function forwards to the process's machine, but the process set-up, which
// is recorded (process-steps.h) and made on the host, and the timed wait,
// which waits on the host's real clock.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "adapter-boards.h"
#include "emulator-types.h"
#include "machine.h"
#include "outputs.h"
#include "platform-host.h"
#include "platform-shared.h"
#include "platform.h"
#include "process-steps.h"

namespace rgb_matrix {
namespace platform {
namespace {

using emulator::internal::ProcessSteps;

emulator::internal::Machine &M() {
  return emulator::internal::Machine::Process();
}

}  // namespace

int OpenMemoryDevice(const char *path) {
  // No register can change before a device is open, so a recording started
  // here misses nothing.
  emulator::internal::StartRecording(&M());
  return M().OpenDevice(path);
}

volatile uint32_t *MapRegisterPage(int fd, uint64_t physical_address) {
  return M().MapPage(fd, physical_address);
}

void CloseMemoryDevice(int fd) {
  M().CloseDevice(fd);
}

uint64_t MonotonicNanos() {
  return M().ReadClock();
}

void SleepNanos(long nanos) {
  M().Wait(nanos);
}

int ReadSystemFile(const char *path, char *buffer, size_t size) {
  const int fd = M().root().OpenFile(path, O_RDONLY);
  if (fd < 0) return -1;
  return internal::ReadToEndAndClose(fd, buffer, size);
}

bool WriteSystemFile(const char *path, const char *text) {
  const bool tunable = strncmp(path, "/proc/sys/", 10) == 0 || strncmp(path, "/sys/", 5) == 0;
  if (tunable && !emulator::internal::IsRoot(M().access())) return false;  // Only root may.
  // Created if missing, so that a test sees exactly what was written.
  return M().root().WriteFile(path, text);
}

int SetRealtimePriority(pthread_t, int priority) {
  return M().RequestRealtime(priority);
}

int SetCpuAffinity(pthread_t, uint32_t cpu_mask) {
  M().RequestAffinity(cpu_mask);
  return 0;
}

bool WaitForCondition(pthread_cond_t *cond, pthread_mutex_t *mutex, long timeout_ms) {
  return host::WaitForCondition(cond, mutex, timeout_ms);
}

bool EffectiveUserIsRoot() {
  return ProcessSteps::Process().record_only() || host::EffectiveUserIsRoot();
}

bool TakeProcessStep(ProcessStep step, uint32_t id) {
  switch (ProcessSteps::Process().Record(step, id)) {
    case ProcessSteps::kFail:
      return false;
    case ProcessSteps::kSkip:
      return true;
    case ProcessSteps::kPerform:
      break;
  }
  return host::TakeProcessStep(step, id);
}

// A lookup changes nothing, so it is made also when only recording.
bool LookUpId(ProcessStep lookup, const char *name, uint32_t *id) {
  return ProcessSteps::Process().Record(lookup, 0) != ProcessSteps::kFail &&
         host::LookUpId(lookup, name, id);
}

namespace {

emulator::WallSetup SetupOf(const WallDescription &wall) {
  emulator::WallSetup setup;
  setup.panel_rows = wall.panel_rows;
  setup.panel_cols = wall.panel_cols;
  setup.chain_length = wall.chain_length;
  setup.parallel = wall.parallel;
  setup.row_address_type = wall.row_address_type;
  setup.panel_type = wall.panel_type != nullptr ? wall.panel_type : "";
  setup.mapping = wall.hardware_mapping;
  return setup;
}

}  // namespace

bool CheckWall(const WallDescription &wall, std::string *why) {
  if (M().CanHang(SetupOf(wall))) return true;
  const emulator::internal::BoardWiring *board =
      emulator::internal::FindBoard(wall.hardware_mapping);
  char line[512];
  snprintf(line, sizeof(line),
           "emulated wall: cannot hang %d x %d panels, chain %d, parallel %d on a '%s' board; "
           "it hangs panels of up to %d x %d LEDs, chains of up to %d panels, %d chain%s on "
           "this board\n",
           wall.panel_cols, wall.panel_rows, wall.chain_length, wall.parallel,
           wall.hardware_mapping, emulator::kMostPanelCols, emulator::kMostPanelRows,
           emulator::kMostChainLength, board != nullptr ? board->connectors : 0,
           board != nullptr && board->connectors == 1 ? "" : "s");
  why->append(line);
  return false;
}

void DescribeWall(const WallDescription &wall) {
  if (wall.hardware_mapping == nullptr) return;
  M().Describe(SetupOf(wall));
  // The program drives panels now, and has not given up root yet.
  emulator::internal::StartPictures(&M());
}

uint32_t EmulatedRead(const volatile uint32_t *reg) {
  return M().Load(reg);
}

void EmulatedWrite(volatile uint32_t *reg, uint32_t value, int times) {
  M().Store(reg, value, times);
}

void EmulatedSpin(long nanos) {
  M().Wait(nanos);
}

}  // namespace platform
}  // namespace rgb_matrix
