// The emulated Raspberry Pi and the emulated panel wall on its GPIO lines.
//
// On every build that does not target a real Pi, the library's platform seam
// (lib/platform.h) lands here: register pages are emulated peripherals (GPIO,
// system timer, PWM, PWM clock), kernel files live under an emulated root
// folder, and the adapter board of the selected hardware mapping, wired as
// the emulator knows that board, connects the GPIO lines to a wall of
// emulated HUB75 panels that integrate the light of every LED over time.
//
// This header is what tests and tools use to stage the machine and to look
// at what the library did. Everything is process-wide. All functions are
// thread-safe: the refresh thread may write registers while other threads
// read light, drive inputs or take snapshots.
//
// Emulated time starts at 0 and advances only with
//  - register accesses: a fixed cost per access (kDefaultStoreNanos per store,
//    kDefaultLoadNanos per load unless changed with SetRegisterCost); a
//    read of the monotonic clock (platform::MonotonicNanos) costs a load,
//  - platform::SleepNanos and the busy waits (platform::SpinIterations), by
//    exactly the nanoseconds asked for (a busy wait's iteration count is not
//    looked at), and
//  - AdvanceNanos below.
// So light and timing are the same on every run. The thread that slept or
// spun last drives time; another thread's sleep does not push time forward
// but waits until the driver's accesses have moved emulated time past its
// wake-up point. Once no register is touched for 50 ms of real time (1 ms if
// the sleeper made the last access) the sleeper takes over.
//
// Electrical coordinates: the wall is addressed the way the library shifts
// data out. x = 0 .. panel_cols * chain_length - 1 is the column index in the
// order the columns are clocked in (x = 0 first, so it ends up in the panel
// farthest from the Pi); y = 0 .. panel_rows * parallel - 1 with chain k
// below chain k - 1. Multiplexed panels (WallSetup::multiplexing) show their
// LEDs in the same order of panels, each panel's LEDs where they sit on it.
//
// The machine starts on first use: it reads the PXWALL_EMU_* settings (the
// README lists them) and opens a PXWALL_EMU_ROOT folder. A temporary root
// folder is made, and its keeper process started (see keeper.h), at the
// first use of a file; the settings' VCD recording starts as a memory device
// is first opened, snapshots and the live view as the library describes its
// wall. A setting it cannot use ends the process with status 1 and one line
// on stderr.
//
// The records these functions take and give (Access, WallSetup, LightImage,
// PwmState and the others) and the wall's bounds are in emulator-types.h.
#ifndef PXWALL_EMULATOR_H
#define PXWALL_EMULATOR_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "emulator-types.h"
#include "platform.h"

namespace rgb_matrix {
namespace emulator {

namespace internal {
class Machine;
}  // namespace internal

// A machine of a test's own for its scope, so that a test needs no process
// of its own for a fresh one: made from the settings as the process's is,
// with a root folder of its own (a temporary one made at its first use and
// removed as the scope ends), it is the machine everything here and the
// library's platform seam reach until the scope ends; then the one before is
// back. It starts no outputs: the keeper, the VCD recording of the
// settings, snapshots and the view belong to the process's own machine.
// What the library keeps per process (its register mappings, the model it
// detected, its panel driver) stays as it was. REQUIRES: no other thread
// uses the machine as a scope begins or ends; scopes nest.
class ScopedMachine {
 public:
  ScopedMachine();
  ~ScopedMachine();
  ScopedMachine(const ScopedMachine &) = delete;
  ScopedMachine &operator=(const ScopedMachine &) = delete;

 private:
  internal::Machine *const machine_;
  internal::Machine *const previous_;
};

// Makes the outputs whole now, as at exit or on SIGINT or SIGTERM: the last
// snapshot put in place, the recording written, and the keeper done with
// the temporary root folder and ended. For a process that ends with _exit.
// No snapshot is written after it.
void FinishOutputs();

// ---------------------------------------------------------------------------
// Staging the machine. Call before the library maps registers or reads the
// files it stages; later changes apply from then on.

void SetAccess(Access access);
Access access();

// The emulated root folder: the library's /proc/cpuinfo is
// RootFolder() + "/proc/cpuinfo", and so on. Files under it are opened one
// name at a time without following symbolic links. A PXWALL_EMU_ROOT that is
// the host's own root, or a folder owned by another user or writable by
// others, ends the process with status 1.
std::string RootFolder();

// The /proc/cpuinfo text of a Pi of `model` (a RaspberryPiModel value,
// 0 = Pi 1 .. 3 = Pi 4), with a Revision line of that model.
std::string CpuInfoFor(int model);
// Makes the emulated machine a Pi of `model`: writes CpuInfoFor(model) as
// /proc/cpuinfo and places the peripherals at that model's base address.
void StageModel(int model);
// Writes `text` as /proc/cpuinfo as it is; the peripherals sit at the base
// of `hardware_model` (the SoC does not read cpuinfo).
void StageCpuInfoText(const std::string &text, int hardware_model = 2);
// The model whose peripheral base the registers are mapped at.
int hardware_model();
// The physical peripheral base of `model`; 0 for an unknown model.
uint64_t PeripheralBase(int model);

// Writes `text` to the file at absolute `path` (e.g. "/proc/modules") under
// the emulated root, creating folders. False on failure, also where a
// symbolic link stands on the way.
bool StageFile(const std::string &path, const std::string &text);
// Removes the file at `path` under the emulated root (so reading it fails).
bool RemoveStagedFile(const std::string &path);
// Reads the file at `path` under the emulated root into `text`, e.g. to see
// what the library wrote to /proc/sys/kernel/sched_rt_runtime_us. False if
// it does not exist.
bool ReadStagedFile(const std::string &path, std::string *text);
// Writes or removes the snd_bcm2835 line of /proc/modules.
void StageSoundModule(bool loaded);

// What platform::SetRealtimePriority returns: 0 (granted, the default) or an
// errno value such as EPERM. The thread's real priority never changes.
void SetRealtimeResult(int error);
SchedulingRequests scheduling_requests();

// ---------------------------------------------------------------------------
// Process set-up: the steps of matrix creation that give up root and make
// the process a daemon (platform::ProcessStep). Each is recorded in the
// order the library asks for it and, by default, made for real, so that a
// program on the emulated wall started as root ends without root, and a
// daemon detaches. A test process that must keep root and stay in the
// foreground has them only recorded. This record is no part of the machine:
// a ScopedMachine leaves it as it is.

// Sets the mode, forgets the record and every failure staged.
void SetProcessSteps(ProcessStepMode mode);
// Makes `step` fail from now on with `error` (an errno value such as EPERM)
// without being done, as the system would refuse it; 0 lets it succeed
// again. A failing lookup finds no such group or user.
void FailProcessStep(platform::ProcessStep step, int error);

// Every step asked for since the process started or SetProcessSteps, in
// order, failed ones included.
std::vector<ProcessRequest> process_requests();

// ---------------------------------------------------------------------------
// Time.

void SetRegisterCost(uint64_t store_nanos, uint64_t load_nanos);

// Emulated nanoseconds since the machine started.
uint64_t NowNanos();
// Moves emulated time forward by `nanos` (PWM output and light follow).
void AdvanceNanos(uint64_t nanos);
// Blocks until emulated time reaches `nanos` because another thread drives
// the machine. True once reached; false after `real_timeout_ms` of real time.
bool WaitUntilNanos(uint64_t nanos, int real_timeout_ms);

// ---------------------------------------------------------------------------
// GPIO (first bank, lines 0..31).

// Drives the levels of input lines: within `mask`, lines go to `levels`.
// Lines configured as outputs read their output level instead.
void DriveInputs(uint32_t levels, uint32_t mask);
// The levels the pin-level register reads now (outputs, PWM, inputs).
uint32_t PinLevels();
// The output latch: lines last driven high through the set register.
uint32_t OutputLatch();
// The three function-select bits of `line`: 0 input, 1 output, 2 ALT5,
// 4 ALT0, ... as in the function-select registers.
int FunctionOf(int line);
// Lines whose function select is output.
uint32_t OutputLines();

RegisterCounts register_counts();
void ResetRegisterCounts();

// ---------------------------------------------------------------------------
// PWM channel 1 and its clock.

PwmState pwm_state();
// Forgets fifo_written and zeroes the pulse counters.
void ResetPwmRecord();

// ---------------------------------------------------------------------------
// The wall.

// Fixes the wall to `setup`, overriding what the library describes; false
// (and nothing changes) if no board has the mapping's name, the board has
// fewer connectors than `parallel`, or a size is out of range. Resets all
// light.
bool SetWall(const WallSetup &setup);
// Goes back to following platform::DescribeWall.
void ClearWallOverride();
// The wall as it is wired now.
WallSetup wall();
int wall_width();   // panel_cols * chain_length
int wall_height();  // panel_rows * parallel

// The light integrated from the wall's start up to now (a mark). The
// difference of two marks is the light between them.
LightImage Mark();
// The light from `from` to `to`; empty (width 0) if the wall changed size.
LightImage LightBetween(const LightImage &from, const LightImage &to);
// The light from `from` to now.
LightImage LightSince(const LightImage &from);
// The light of roughly the last `window_nanos` as an eye sees it: from the
// newest of the wall's last 32 marks at least that old (or the start of the
// wall) up to now. The wall takes a mark as a refresh begins once 10 ms of
// emulated time have passed since the last; one that has begun no refresh
// for 100 ms is marked at the first access or wait after each 10 ms.
LightImage RecentLight(uint64_t window_nanos);
// Zeroes the light of every LED.
void ResetLight();

// Bit mask of the double rows the panels have selected now.
uint64_t SelectedRows();
// How many refreshes the panels have shown since the machine started: how
// often their first double row lit after their last one did, so a refresh
// counts once the next begins (a wall of one double row counts none).
uint64_t refreshes();

// REQUIRES: 0 <= chain < parallel, 0 <= panel < chain_length (panel 0 is the
// one next to the Pi), reg 11, 12 or 13.
PanelRegister PanelRegisterOf(int chain, int panel, int reg);

// ---------------------------------------------------------------------------
// Pictures and signal traces.

// Writes `image` as an 8-bit sRGB PNG: each LED's on-time sRGB-encoded,
// exposed as an eye adapts (the brightest channel of the image is full
// scale, the rest in linear proportion). With an arrangement file (see
// emulator/layouts/pxwall.txt for the format) the panels are placed where
// they physically hang; empty `arrangement_path` keeps electrical layout.
// False with a message on stderr on failure.
bool WritePng(const LightImage &image, const std::string &path,
              const std::string &arrangement_path = "");

// Records every used GPIO line (configured as output or input, or routed to
// the PWM) as a VCD file from emulated time `from_nanos` to `to_nanos`. Each
// line is a wire named gpio<N> after its GPIO line; a comment names the
// panel signal on it. Times in the file count from `from_nanos` (#0 is the
// window's start; a comment gives it in emulated nanoseconds). The file is
// written once emulated time has passed `to_nanos`, at StopVcd, at exit, or
// when `max_changes` changes are recorded: then the recording ends at the
// change that did not fit, says so on stderr and in a comment. False if the
// file cannot be made.
bool StartVcd(const std::string &path, uint64_t from_nanos, uint64_t to_nanos,
              size_t max_changes = kMaxVcdChanges);
// Ends the recording at the current time and writes the file.
void StopVcd();

}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_H
