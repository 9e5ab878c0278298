// The functions of emulator.h: each forwards to the process's machine, or to
// the record of its process set-up.
#include "emulator.h"

#include <chrono>
#include <thread>

#include "machine.h"
#include "outputs.h"
#include "process-steps.h"
#include "settings.h"

namespace rgb_matrix {
namespace emulator {
namespace {

// Looks the machine up on each call instead of keeping a reference, so that a ScopedMachine's swap
// reaches every function below at once.
internal::Machine &M() {
  return internal::Machine::Process();
}

}  // namespace

// The initialisers run in the order the header declares the members: machine_ has to stay declared
// before previous_, or Replace would be handed a pointer not yet set.
ScopedMachine::ScopedMachine()
    : machine_(new internal::Machine(internal::ReadSettings())),
      previous_(internal::Machine::Replace(machine_)) {}

ScopedMachine::~ScopedMachine() {
  // Puts the earlier machine back before the delete, so that M() does not lead to a destroyed one.
  // Nested scopes have to end in reverse order, since each restores the machine it found.
  internal::Machine::Replace(previous_);
  delete machine_;
}

void FinishOutputs() {
  // The qualifier matters: a bare FinishOutputs() would name this function and recurse without
  // end.
  internal::FinishOutputs();
}

// --- staging ---

void SetAccess(Access access) {
  M().SetAccess(access);
}

Access access() {
  return M().access();
}

std::string RootFolder() {
  return M().root().path();
}

void StageModel(int model) {
  StageCpuInfoText(CpuInfoFor(model), model);
}

void StageCpuInfoText(const std::string &text, int hardware_model) {
  M().root().WriteFile("/proc/cpuinfo", text);
  M().SetHardwareModel(hardware_model);
}

int hardware_model() {
  return M().hardware_model();
}

uint64_t PeripheralBase(int model) {
  switch (model) {
    case 0:
      return 0x20000000;
    case 1:
    case 2:
      return 0x3F000000;
    case 3:
      return 0xFE000000;
  }
  // Any model outside 0 to 3 gets here, for example -1 or 4; callers have to test for 0 before
  // adding a register offset.
  return 0;
}

bool StageFile(const std::string &path, const std::string &text) {
  return M().root().WriteFile(path, text);
}

bool RemoveStagedFile(const std::string &path) {
  return M().root().RemoveFile(path);
}

bool ReadStagedFile(const std::string &path, std::string *text) {
  return M().root().ReadFile(path, text);
}

void StageSoundModule(bool loaded) {
  M().root().StageSoundModule(loaded);
}

void SetRealtimeResult(int error) {
  M().SetRealtimeResult(error);
}

SchedulingRequests scheduling_requests() {
  return M().scheduling_requests();
}

void SetProcessSteps(ProcessStepMode mode) {
  internal::ProcessSteps::Process().Set(mode);
}

void FailProcessStep(platform::ProcessStep step, int error) {
  internal::ProcessSteps::Process().Fail(step, error);
}

std::vector<ProcessRequest> process_requests() {
  return internal::ProcessSteps::Process().requests();
}

// --- time ---

void SetRegisterCost(uint64_t store_nanos, uint64_t load_nanos) {
  M().SetRegisterCost(store_nanos, load_nanos);
}

uint64_t NowNanos() {
  return M().now();
}

void AdvanceNanos(uint64_t nanos) {
  M().Advance(nanos);
}

// Polls without moving emulated time itself. The target is tested before the deadline, so a time
// already reached gives true even with a timeout of 0.
bool WaitUntilNanos(uint64_t nanos, int real_timeout_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(real_timeout_ms);
  // Looked up once for the whole wait, so the machine must not be replaced or destroyed until this
  // returns.
  internal::Machine &machine = M();
  while (machine.now() < nanos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Sleeps in real time to leave the processor to the driving thread; a false result can
    // therefore come a little later than the timeout.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// --- GPIO ---

void DriveInputs(uint32_t levels, uint32_t mask) {
  M().DriveInputs(levels, mask);
}

uint32_t PinLevels() {
  return M().PinLevels();
}

uint32_t OutputLatch() {
  return M().OutputLatch();
}

int FunctionOf(int line) {
  return M().FunctionOf(line);
}

uint32_t OutputLines() {
  return M().OutputLines();
}

RegisterCounts register_counts() {
  return M().register_counts();
}

void ResetRegisterCounts() {
  M().ResetRegisterCounts();
}

// --- PWM ---

PwmState pwm_state() {
  return M().pwm_state();
}

void ResetPwmRecord() {
  M().ResetPwmRecord();
}

// --- wall ---

bool SetWall(const WallSetup &setup) {
  return M().SetWall(setup);
}

void ClearWallOverride() {
  M().ClearWallOverride();
}

WallSetup wall() {
  return M().wall();
}

int wall_width() {
  return M().wall_width();
}

int wall_height() {
  return M().wall_height();
}

LightImage Mark() {
  return M().Mark();
}

// Marks are running totals, so subtracting them leaves the light of the window between. With red
// at 300 in a mark taken at 1000 and 450 in one taken at 2000, the result holds 150 for the window
// 1000 to 2000.
LightImage LightBetween(const LightImage &from, const LightImage &to) {
  LightImage light;
  // Both marks must count from the same start and come in time order, or the unsigned subtractions
  // below could wrap to huge values. Equal sizes keep the index within both vectors. Two marks of
  // the same moment pass and give a window of zero length.
  if (from.width != to.width || from.height != to.height || from.from_nanos != to.from_nanos ||
      from.to_nanos > to.to_nanos || from.leds.size() != to.leds.size()) {
    return light;
  }
  light.width = to.width;
  light.height = to.height;
  light.from_nanos = from.to_nanos;
  light.to_nanos = to.to_nanos;
  light.leds.resize(to.leds.size());
  for (size_t i = 0; i < to.leds.size(); ++i) {
    light.leds[i].red = to.leds[i].red - from.leds[i].red;
    light.leds[i].green = to.leds[i].green - from.leds[i].green;
    light.leds[i].blue = to.leds[i].blue - from.leds[i].blue;
  }
  return light;
}

// Expects a mark: the image LightBetween returns starts at its own window, not at the wall's
// start, so passing one here normally fails the start check and gives an empty image.
LightImage LightSince(const LightImage &from) {
  return LightBetween(from, Mark());
}

LightImage RecentLight(uint64_t window_nanos) {
  return M().RecentLight(window_nanos);
}

void ResetLight() {
  M().ResetLight();
}

uint64_t SelectedRows() {
  return M().SelectedRows();
}

uint64_t refreshes() {
  return M().refreshes();
}

PanelRegister PanelRegisterOf(int chain, int panel, int reg) {
  return M().PanelRegisterOf(chain, panel, reg);
}

// --- VCD ---

bool StartVcd(const std::string &path, uint64_t from_nanos, uint64_t to_nanos, size_t max_changes) {
  return M().StartVcd(path, from_nanos, to_nanos, max_changes);
}

void StopVcd() {
  M().StopVcd();
}

}  // namespace emulator
}  // namespace rgb_matrix
