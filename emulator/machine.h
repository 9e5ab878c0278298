// The emulated Raspberry Pi: its register pages, emulated time, GPIO, PWM,
// the panel wall on its lines and what tests stage on it.
#ifndef PXWALL_EMULATOR_MACHINE_H
#define PXWALL_EMULATOR_MACHINE_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "emulator-types.h"
#include "panel-wall.h"
#include "pwm-channel.h"
#include "root-folder.h"
#include "settings.h"
#include "thread-annotations.h"
#include "vcd-recorder.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {

// The peripheral window: block offsets from the model's peripheral base.
constexpr uint64_t kTimerBlock = 0x3000;
constexpr uint64_t kClockBlock = 0x101000;
constexpr uint64_t kGpioBlock = 0x200000;
constexpr uint64_t kPwmBlock = 0x20C000;

// Whether `access` is that of root.
bool IsRoot(Access access);

// The lock of the machine's state. Every register access takes it, and it
// is hardly ever contended (another thread taking a mark of the light), so
// it costs one atomic exchange to take and a plain store to give back. A
// waiter spins a little, then lets others have its core.
class CAPABILITY("mutex") MachineLock {
 public:
  void lock() ACQUIRE();
  void unlock() RELEASE() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// The emulated Pi. The process has one (Process()), made from the settings
// at its first use; emulator.h and the platform seam forward to it. Every
// public function may be called from any thread: each takes the machine's
// lock itself. Its outputs (outputs.h) are no part of it.
class Machine {
 public:
  // The machine of this process, made on the first call: from the settings,
  // with its root folder opened or made. Lives until the process ends.
  static Machine &Process() {
    Machine *const machine = process_.load(std::memory_order_acquire);
    return machine != nullptr ? *machine : MakeProcess();
  }

  // Called once the root folder is open, with it.
  using RootOpened = void (*)(Machine *machine, const EmulatedRoot &root);
  // A PXWALL_EMU_ROOT folder is opened here, a temporary one made on its
  // first use (root()).
  // The process's own machine is made with the outputs' hook (outputs.h); a
  // machine without it starts no outputs, and removes a temporary root
  // folder itself as it ends.
  explicit Machine(const Settings &settings, RootOpened root_opened = nullptr);
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // Makes `machine` the one Process() gives (null: the process's own, made
  // on the next use); returns the one it gave. REQUIRES: no other thread
  // uses the machine meanwhile.
  static Machine *Replace(Machine *machine);

  const Settings &settings() const { return settings_; }
  bool has_outputs() const { return root_opened_ != nullptr; }
  // The root folder, made on the first call if it is temporary.
  const EmulatedRoot &root() {
    std::call_once(root_once_, [this] { OpenRoot(); });
    return root_;
  }

  // --- the platform seam ---
  // Opens /dev/mem or /dev/gpiomem as the staged access allows; -1 with errno.
  int OpenDevice(const char *path) EXCLUDES(mu_);
  volatile uint32_t *MapPage(int fd, uint64_t physical_address) EXCLUDES(mu_);
  void CloseDevice(int fd) EXCLUDES(mu_);
  void Store(volatile uint32_t *reg, uint32_t value, int times) EXCLUDES(mu_);
  uint32_t Load(const volatile uint32_t *reg) EXCLUDES(mu_);
  // A read of the monotonic clock costs what a register load does, so that
  // a loop waiting on the clock alone sees time pass.
  uint64_t ReadClock() EXCLUDES(mu_);
  // A sleep or busy wait of `nanos` by the calling thread. The thread that
  // waited last drives emulated time; any other waits until the driver's
  // accesses have moved time past its wake-up point, or takes over once
  // the driver has gone quiet.
  void Wait(long nanos) EXCLUDES(mu_);
  int RequestRealtime(int priority) EXCLUDES(mu_);
  void RequestAffinity(uint32_t cpu_mask) EXCLUDES(mu_);
  // Whether the wall the library describes could be hung: true while an
  // override holds.
  bool CanHang(const WallSetup &setup) EXCLUDES(mu_);
  // The wall the library describes, unless an override holds; a wall that
  // cannot be hung (the library checks with CanHang first) leaves it as it
  // was.
  void Describe(const WallSetup &setup) EXCLUDES(mu_);

  // --- staging ---
  void SetAccess(Access access) EXCLUDES(mu_);
  Access access() EXCLUDES(mu_);
  void SetHardwareModel(int model) EXCLUDES(mu_);
  int hardware_model() EXCLUDES(mu_);
  void SetRealtimeResult(int error) EXCLUDES(mu_);
  SchedulingRequests scheduling_requests() EXCLUDES(mu_);

  // --- time ---
  void SetRegisterCost(uint64_t store_nanos, uint64_t load_nanos) EXCLUDES(mu_);
  uint64_t now() const { return now_.load(std::memory_order_acquire); }
  void Advance(uint64_t nanos) EXCLUDES(mu_);

  // --- GPIO ---
  void DriveInputs(uint32_t levels, uint32_t mask) EXCLUDES(mu_);
  uint32_t PinLevels() EXCLUDES(mu_);
  uint32_t OutputLatch() EXCLUDES(mu_);
  int FunctionOf(int line) EXCLUDES(mu_);
  uint32_t OutputLines() EXCLUDES(mu_);
  RegisterCounts register_counts() EXCLUDES(mu_);
  void ResetRegisterCounts() EXCLUDES(mu_);

  // --- PWM ---
  PwmState pwm_state() EXCLUDES(mu_);
  void ResetPwmRecord() EXCLUDES(mu_);

  // --- wall ---
  bool SetWall(const WallSetup &setup) EXCLUDES(mu_);
  void ClearWallOverride() EXCLUDES(mu_);
  WallSetup wall() EXCLUDES(mu_);
  int wall_width() EXCLUDES(mu_);
  int wall_height() EXCLUDES(mu_);
  LightImage Mark() EXCLUDES(mu_);
  // The light from the newest mark at least `window_nanos` old (or the
  // wall's start) up to now.
  LightImage RecentLight(uint64_t window_nanos) EXCLUDES(mu_);
  void ResetLight() EXCLUDES(mu_);
  uint64_t SelectedRows() EXCLUDES(mu_);
  uint64_t refreshes() EXCLUDES(mu_);
  PanelRegister PanelRegisterOf(int chain, int panel, int reg) EXCLUDES(mu_);
  // The newest mark of the wall; width 0 without one.
  LightImage NewestMark() EXCLUDES(mu_);
  // For a picture that follows one that ended at `previous`: the mark it
  // ends at (`end`, the newest) and, unless it can begin at `previous`, the
  // mark it begins at (`base`, the newest at least `min_nanos` before the
  // end, else the oldest). False while the wall has no mark.
  bool PictureMarks(const LightImage &previous, uint64_t min_nanos, LightImage *end,
                    LightImage *base, bool *from_previous) EXCLUDES(mu_);

  // --- VCD ---
  bool StartVcd(const std::string &path, uint64_t from_nanos, uint64_t to_nanos, size_t max_changes)
      EXCLUDES(mu_);
  void StopVcd() EXCLUDES(mu_);

 private:
  enum Block { kGpio = 0, kTimer, kPwm, kClock, kBlocks };

  // Every register access finds the machine here; MakeProcess makes it once.
  static std::atomic<Machine *> process_;
  static Machine *own_;  // The process's own machine, once made.
  static Machine &MakeProcess();

  // Holds the machine's lock; sleeps off what pacing asked for on release.
  class SCOPED_CAPABILITY Lock {
   public:
    explicit Lock(Machine *m) ACQUIRE(m->mu_);
    ~Lock() RELEASE();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

   private:
    MachineLock &lock_;
  };

  void OpenRoot();
  int OpenedModel();
  void StoreOnce(Block block, uint32_t offset, uint32_t value) REQUIRES(mu_);
  bool ConfigureWall(const WallSetup &setup) REQUIRES(mu_);
  // The next emulated time at which AdvanceTo has more to do than to set
  // the time: the PWM's next edge, the wall's next mark if it is not
  // refreshing, the end of the VCD recording, the next pacing check.
  void Reschedule() REQUIRES(mu_);
  uint32_t VcdLines() const REQUIRES(mu_);
  void FinishVcd() REQUIRES(mu_);
  // The levels of the lines the output latch does not drive: inputs and
  // the PWM's. REQUIRES: called whenever the functions, the inputs or the
  // PWM's line changed.
  void UpdateUnlatched() REQUIRES(mu_);
  void UpdateLevels(uint64_t t) REQUIRES(mu_);
  void NoteAccess(int accesses) REQUIRES(mu_);
  Block Decode(const volatile uint32_t *reg, uint32_t *offset) const;
  void DecodeFunctions() REQUIRES(mu_);
  void PumpPwm(uint64_t t, bool force) REQUIRES(mu_);
  // `times` accesses of `nanos` each, as AdvanceTo after each would.
  void AdvanceBy(int times, uint64_t nanos) REQUIRES(mu_);
  // Moves emulated time to `t`: the PWM plays up to it, a wall that does not
  // refresh is marked, a finished VCD window is written, and pacing is
  // checked.
  void AdvanceTo(uint64_t t) REQUIRES(mu_);

  // Set up once, as the machine is made.
  const Settings settings_;
  const RootOpened root_opened_;
  std::once_flag root_once_;
  EmulatedRoot root_;  // Set once, by OpenRoot.
  bool root_open_ = false;
  int opened_model_;      // What the root folder's cpuinfo says, once open.
  const int root_model_;  // The model the root folder is staged as.

  MachineLock mu_;
  // Written under mu_ only; read without it.
  std::atomic<uint64_t> now_{0};
  std::atomic<uint64_t> accesses_{0};

  // --- staging ---
  Access access_ GUARDED_BY(mu_) = Access::kRoot;
  int hardware_model_ GUARDED_BY(mu_) = 2;
  int realtime_result_ GUARDED_BY(mu_) = 0;
  SchedulingRequests scheduling_ GUARDED_BY(mu_);
  std::map<int, bool> devices_ GUARDED_BY(mu_);  // Open descriptors: true = /dev/gpiomem.
  uint64_t store_nanos_ GUARDED_BY(mu_) = kDefaultStoreNanos;
  uint64_t load_nanos_ GUARDED_BY(mu_) = kDefaultLoadNanos;

  // --- GPIO ---
  uint32_t fsel_[6] GUARDED_BY(mu_) = {};
  uint32_t latch_ GUARDED_BY(mu_) = 0, inputs_ GUARDED_BY(mu_) = 0;
  uint32_t driven_inputs_ GUARDED_BY(mu_) = 0;
  uint32_t outputs_ GUARDED_BY(mu_) = 0, pwm_lines_ GUARDED_BY(mu_) = 0;
  uint32_t levels_ GUARDED_BY(mu_) = 0;
  uint32_t unlatched_ GUARDED_BY(mu_) = 0;  // See UpdateUnlatched.
  RegisterCounts counts_ GUARDED_BY(mu_);
  PwmChannel pwm_ GUARDED_BY(mu_);
  std::vector<PwmChannel::Edge> edges_ GUARDED_BY(mu_);

  // --- wall ---
  PanelWall wall_ GUARDED_BY(mu_);
  bool wall_override_ GUARDED_BY(mu_) = false;
  bool described_ GUARDED_BY(mu_) = false;
  WallSetup described_setup_ GUARDED_BY(mu_);

  VcdRecorder vcd_ GUARDED_BY(mu_);

  // --- time ---
  int driver_ GUARDED_BY(mu_) = 0;         // The thread that moved emulated time last.
  int last_accessor_ GUARDED_BY(mu_) = 0;  // The thread that touched a register last.
  bool pacing_ GUARDED_BY(mu_) = false;
  bool paced_start_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point real_start_ GUARDED_BY(mu_);
  uint64_t emulated_start_ GUARDED_BY(mu_) = 0, next_pace_check_ GUARDED_BY(mu_) = 0;
  uint64_t busy_at_ GUARDED_BY(mu_) = 0;  // See Reschedule.
};

// The light of successive pictures, each of whole refreshes: from one mark
// of the wall to its newest. A picture begins where the one before ended,
// or at the newest mark kMinPictureNanos before its end if that is earlier
// (a slow host may run less than a refresh between pictures, and the last
// picture may come right after the one before). One thread at a time.
class PictureLight {
 public:
  // Longer than a refresh of pxwall's wall (12 ms), so that a picture shows
  // every row lit.
  static constexpr uint64_t kMinPictureNanos = 20 * 1000 * 1000;

  PictureLight() = default;
  explicit PictureLight(Machine *machine) : machine_(machine) {}
  // From now on.
  void Start();
  // The light for the next picture; width 0 while the wall has no mark.
  LightImage Next();

 private:
  Machine *machine_ = nullptr;
  LightImage previous_;  // The mark the last picture ended at.
};

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_MACHINE_H
