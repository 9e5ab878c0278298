// The emulated Raspberry Pi: its register pages, emulated time, and the
// library's platform seam (lib/platform.h) on top of them.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "emulator-internal.h"
#include "platform.h"
#include "system-file-internal.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {
namespace {

enum Block { kGpio = 0, kTimer, kPwm, kClock, kBlocks };

// The register pages handed out by MapRegisterPage; their memory is never
// read, it only gives every register an address.
alignas(4096) uint32_t s_pages[kBlocks][1024];

constexpr uint64_t kPaceCheckNanos = 1000 * 1000;
constexpr uint64_t kPaceSlackNanos = 2 * 1000 * 1000;
// While no register is touched for this long, the driving thread counts as
// gone and a waiting thread takes over moving emulated time.
constexpr auto kDriverIdle = std::chrono::milliseconds(50);
constexpr auto kShortQuiet = std::chrono::milliseconds(1);

std::atomic<int> s_next_thread_id{1};
thread_local int t_thread_id = 0;
thread_local uint64_t t_pace_sleep_nanos = 0;

int ThisThread() {
  if (t_thread_id == 0) t_thread_id = s_next_thread_id.fetch_add(1);
  return t_thread_id;
}

void RealSleep(uint64_t nanos) {
  struct timespec ts = {static_cast<time_t>(nanos / 1000000000),
                        static_cast<long>(nanos % 1000000000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool ValidWall(const WallSetup &s, const BoardWiring &board) {
  return s.parallel <= board.connectors && s.panel_rows >= 2 && s.panel_rows <= 64 &&
         s.panel_rows % 2 == 0 && s.panel_cols >= 1 && s.panel_cols <= 1024 &&
         s.chain_length >= 1 && s.chain_length <= 64 && s.parallel >= 1 && s.parallel <= 6 &&
         s.row_address_type >= 0 && s.row_address_type <= 4;
}

// The lock of the machine's state. Every register access takes it, and it
// is hardly ever contended (another thread taking a mark of the light), so
// it costs one atomic exchange to take and a plain store to give back. A
// waiter spins a little, then lets others have its core.
class MachineLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
        if (spins < 100) {
          CpuRelax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<bool> held_{false};
};

// The machine: its state, read and changed by the functions of emulator.h
// below, and the register and time operations of the platform seam. Every
// member is guarded by mu_, except the atomics.
class Machine {
 public:
  static Machine &Get() {
    static Machine *machine = new Machine();  // Lives until the process ends.
    return *machine;
  }

  // Holds the machine's lock; sleeps off what pacing asked for on release.
  class Lock {
   public:
    explicit Lock(Machine *m) : lock_(m->mu_) { lock_.lock(); }
    ~Lock() {
      lock_.unlock();
      if (t_pace_sleep_nanos != 0) {
        const uint64_t nanos = t_pace_sleep_nanos;
        t_pace_sleep_nanos = 0;
        RealSleep(nanos);
      }
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

   private:
    MachineLock &lock_;
  };

  uint64_t now() const { return now_.load(std::memory_order_acquire); }

  void Store(volatile uint32_t *reg, uint32_t value, int times) {
    Lock lock(this);
    const bool set = reg == &s_pages[kGpio][0x1C / 4];
    if (set || reg == &s_pages[kGpio][0x28 / 4]) {
      // The set and clear registers act on the 1 bits only: a repeat
      // changes nothing but time.
      NoteAccess(times);
      counts_.stores += times;
      if (set) {
        counts_.gpio_set += times;
        latch_ |= value;
      } else {
        counts_.gpio_clear += times;
        latch_ &= ~value;
      }
      UpdateLevels(now());
      AdvanceBy(times, store_nanos_);
      return;
    }
    uint32_t offset;
    const Block block = Decode(reg, &offset);
    for (int i = 0; i < times; ++i) StoreOnce(block, offset, value);
  }

  void StoreOnce(Block block, uint32_t offset, uint32_t value) {
    NoteAccess(1);
    ++counts_.stores;
    const uint64_t t = now();
    switch (block) {
      case kGpio:
        if (offset <= 0x14) {
          ++counts_.function_select;
          fsel_[offset / 4] = value;
          DecodeFunctions();
          UpdateLevels(t);
        } else if (offset == 0x1C) {
          ++counts_.gpio_set;
          latch_ |= value;
          UpdateLevels(t);
        } else if (offset == 0x28) {
          ++counts_.gpio_clear;
          latch_ &= ~value;
          UpdateLevels(t);
        }
        break;
      case kTimer:
        break;
      case kPwm:
        ++counts_.pwm;
        if (offset == 0x00) {
          pwm_.WriteControl(value, t);
        } else if (offset == 0x10) {
          pwm_.WriteRange(value);
        } else if (offset == 0x18) {
          pwm_.WriteFifo(value, t);
        }
        PumpPwm(t, true);
        break;
      case kClock:
        ++counts_.clock;
        pwm_.WriteClock(offset, value, t);
        PumpPwm(t, true);
        break;
      case kBlocks:
        break;
    }
    AdvanceTo(t + store_nanos_);
  }

  uint32_t Load(const volatile uint32_t *reg) {
    Lock lock(this);
    NoteAccess(1);
    ++counts_.loads;
    uint32_t offset;
    const Block block = Decode(reg, &offset);
    const uint64_t t = now();
    uint32_t value = 0;
    switch (block) {
      case kGpio:
        if (offset <= 0x14) {
          value = fsel_[offset / 4];
        } else if (offset == 0x34) {
          value = levels_;
        }
        break;
      case kTimer:
        if (offset == 0x04) value = static_cast<uint32_t>(t / 1000);
        if (offset == 0x08) value = static_cast<uint32_t>((t / 1000) >> 32);
        break;
      case kPwm:
        if (offset == 0x00) value = pwm_.State().control;
        if (offset == 0x04) value = pwm_.ReadStatus();
        if (offset == 0x10) value = pwm_.State().range;
        break;
      case kClock:
        value = pwm_.ReadClock(offset);
        break;
      case kBlocks:
        break;
    }
    AdvanceTo(t + load_nanos_);
    return value;
  }

  // A read of the monotonic clock costs what a register load does, so that
  // a loop waiting on the clock alone sees time pass.
  uint64_t ReadClock() {
    Lock lock(this);
    NoteAccess(1);
    const uint64_t t = now();
    AdvanceTo(t + load_nanos_);
    return t;
  }

  // A sleep or busy wait of `nanos` by the calling thread. The thread that
  // waited last drives emulated time; any other waits until the driver's
  // accesses have moved time past its wake-up point, or takes over once
  // the driver has gone quiet.
  void Wait(long nanos) {
    if (nanos <= 0) return;
    const int me = ThisThread();
    uint64_t target;
    bool touched_last;
    {
      Lock lock(this);
      if (driver_ == 0 || driver_ == me) {
        driver_ = me;
        AdvanceTo(now() + nanos);
        return;
      }
      target = now() + nanos;
      touched_last = last_accessor_ == me;
    }
    // If this thread made the last access, the driver is probably gone; a
    // short quiet spell then suffices to take over.
    const auto quiet_enough = touched_last ? kShortQuiet : kDriverIdle;
    uint64_t seen = accesses_.load(std::memory_order_relaxed);
    auto quiet_since = std::chrono::steady_clock::now();
    while (now() < target) {
      RealSleep(50 * 1000);
      const uint64_t accesses = accesses_.load(std::memory_order_relaxed);
      if (accesses != seen) {
        seen = accesses;
        quiet_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quiet_since > quiet_enough) {
        Lock lock(this);
        driver_ = me;
        if (now() < target) AdvanceTo(target);
        return;
      }
    }
  }

  void Advance(uint64_t nanos) {
    Lock lock(this);
    AdvanceTo(now() + nanos);
  }

  // --- set up once, as the machine starts ---
  Settings settings_;
  EmulatedRoot root_;
  Keeper keeper_;

  // --- staging ---
  MachineLock mu_;
  Access access_ = Access::kRoot;
  int hardware_model_ = 2;
  int realtime_result_ = 0;
  SchedulingRequests scheduling_;
  std::map<int, bool> devices_;  // Open descriptors: true = /dev/gpiomem.
  uint64_t store_nanos_ = kDefaultStoreNanos, load_nanos_ = kDefaultLoadNanos;

  // --- GPIO ---
  uint32_t fsel_[6] = {};
  uint32_t latch_ = 0, inputs_ = 0, driven_inputs_ = 0;
  uint32_t outputs_ = 0, pwm_lines_ = 0, levels_ = 0;
  uint32_t unlatched_ = 0;  // See UpdateUnlatched.
  RegisterCounts counts_;
  PwmChannel pwm_;

  // --- wall ---
  PanelWall wall_;
  bool wall_override_ = false;
  bool described_ = false;
  WallSetup described_setup_;

  VcdRecorder vcd_;

  bool ConfigureWall(const WallSetup &setup) {
    const BoardWiring *board = FindBoard(setup.mapping);
    if (board == nullptr || !ValidWall(setup, *board)) return false;
    WallSetup wired = setup;
    wired.mapping = board->name;
    wall_.Configure(wired, *board, levels_, now());
    Reschedule();
    return true;
  }

  // The next emulated time at which AdvanceTo has more to do than to set
  // the time: the PWM's next edge, the wall's next mark if it is not
  // refreshing, the end of the VCD recording, the next pacing check.
  void Reschedule() {
    uint64_t next = pwm_.next_event();
    if (wall_.configured()) next = std::min(next, wall_.idle_mark_due());
    if (vcd_.active()) next = std::min(next, vcd_.end());
    if (pacing_ && paced_start_) next = std::min(next, next_pace_check_);
    busy_at_ = next;
  }

  uint32_t VcdLines() const {
    return wall_.signal_lines() | outputs_ | pwm_lines_ | driven_inputs_;
  }

  void FinishVcd() {
    std::vector<std::string> signals(32);
    if (wall_.configured()) {
      for (int line = 0; line < 32; ++line) signals[line] = wall_.board().SignalOf(line);
    }
    vcd_.Finish(now(), levels_, VcdLines(), signals);
    Reschedule();
  }

  // The levels of the lines the output latch does not drive: inputs and
  // the PWM's. REQUIRES: called whenever the functions, the inputs or the
  // PWM's line changed.
  void UpdateUnlatched() {
    unlatched_ = (inputs_ & ~outputs_ & ~pwm_lines_) | (pwm_.level() ? pwm_lines_ : 0);
  }

  void UpdateLevels(uint64_t t) {
    const uint32_t levels = (latch_ & outputs_) | unlatched_;
    if (levels == levels_) return;
    if (wall_.Notices(levels_, levels)) wall_.OnLines(levels_, levels, t);
    if (vcd_.active()) {
      vcd_.Change(t, levels_, levels);
      busy_at_ = std::min(busy_at_, vcd_.end());
    }
    levels_ = levels;
  }

 private:
  // Everything the machine needs is made here, before the program could
  // give up root.
  Machine() : settings_(ReadSettings()) {
    View *view = OpenView(settings_);
    access_ = settings_.access;
    pacing_ = settings_.pace;
    store_nanos_ = settings_.store_nanos;
    load_nanos_ = settings_.load_nanos;
    hardware_model_ = root_.Open(settings_);
    if (settings_.wall_fixed) {
      ConfigureWall(settings_.wall);
      wall_override_ = true;
    }
    if (!settings_.vcd.empty() && !vcd_.Start(settings_.vcd, settings_.vcd_from_nanos,
                                              settings_.vcd_to_nanos, kMaxVcdChanges)) {
      exit(1);
    }
    Reschedule();
    if (!keeper_.Start(settings_.snapshot, root_)) exit(1);
    StartOutputs(settings_, &keeper_);
    StartView(view);
  }

  void NoteAccess(int accesses) {
    last_accessor_ = ThisThread();
    // Only written under the lock, so no read-modify-write is needed.
    accesses_.store(accesses_.load(std::memory_order_relaxed) + accesses,
                    std::memory_order_relaxed);
    if (pacing_ && !paced_start_) {
      paced_start_ = true;
      real_start_ = std::chrono::steady_clock::now();
      emulated_start_ = now();
      Reschedule();
    }
  }

  Block Decode(const volatile uint32_t *reg, uint32_t *offset) const {
    const uintptr_t distance =
        reinterpret_cast<uintptr_t>(reg) - reinterpret_cast<uintptr_t>(&s_pages[0][0]);
    if (distance >= sizeof(s_pages) || distance % 4 != 0) {
      fprintf(stderr, "emulated register access outside the mapped pages: %p\n",
              const_cast<const uint32_t *>(reg));
      abort();
    }
    *offset = distance % 4096;
    return static_cast<Block>(distance / 4096);
  }

  void DecodeFunctions() {
    outputs_ = 0;
    for (int line = 0; line < 32; ++line) {
      if (((fsel_[line / 10] >> (3 * (line % 10))) & 7) == 1) outputs_ |= 1u << line;
    }
    // PWM channel 1 reaches GPIO 12 as ALT0 (100) and GPIO 18 as ALT5 (010).
    pwm_lines_ = 0;
    if (((fsel_[1] >> 6) & 7) == 4) pwm_lines_ |= 1u << 12;
    if (((fsel_[1] >> 24) & 7) == 2) pwm_lines_ |= 1u << 18;
    UpdateUnlatched();
  }

  void PumpPwm(uint64_t t, bool force) {
    if (!force && pwm_.next_event() > t) return;
    edges_.clear();
    pwm_.Advance(t, &edges_);
    for (const PwmChannel::Edge &edge : edges_) {
      const uint32_t levels = edge.level ? (levels_ | pwm_lines_) : (levels_ & ~pwm_lines_);
      if (levels == levels_) continue;
      if (wall_.Notices(levels_, levels)) wall_.OnLines(levels_, levels, edge.at);
      if (vcd_.active()) vcd_.Change(edge.at, levels_, levels);
      levels_ = levels;
    }
    UpdateUnlatched();
    Reschedule();
  }

  // `times` accesses of `nanos` each, as AdvanceTo after each would.
  void AdvanceBy(int times, uint64_t nanos) {
    uint64_t t = now();
    if (t + times * nanos < busy_at_) {
      now_.store(t + times * nanos, std::memory_order_release);
      return;
    }
    for (int i = 0; i < times; ++i) AdvanceTo(t += nanos);
  }

  // Moves emulated time to `t`: the PWM plays up to it, a wall that does not
  // refresh is marked, a finished VCD window is written, and pacing is
  // checked.
  void AdvanceTo(uint64_t t) {
    if (t < busy_at_) {
      now_.store(t, std::memory_order_release);
      return;
    }
    PumpPwm(t, false);
    now_.store(t, std::memory_order_release);
    if (wall_.configured()) wall_.MarkIdle(t);
    if (vcd_.active() && t >= vcd_.end()) FinishVcd();
    if (pacing_ && paced_start_ && t >= next_pace_check_) {
      next_pace_check_ = t + kPaceCheckNanos;
      const uint64_t real = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - real_start_)
                                .count();
      const uint64_t emulated = t - emulated_start_;
      if (emulated > real + kPaceSlackNanos) t_pace_sleep_nanos = emulated - real;
    }
    Reschedule();
  }

  std::atomic<uint64_t> now_{0};
  std::atomic<uint64_t> accesses_{0};
  int driver_ = 0;         // The thread that moved emulated time last.
  int last_accessor_ = 0;  // The thread that touched a register last.
  bool paced_start_ = false;
  std::chrono::steady_clock::time_point real_start_;
  uint64_t emulated_start_ = 0, next_pace_check_ = 0;
  std::vector<PwmChannel::Edge> edges_;
  bool pacing_ = false;
  uint64_t busy_at_ = 0;  // See Reschedule.
};

Machine &M() {
  return Machine::Get();
}

}  // namespace

const EmulatedRoot &Root() {
  return M().root_;
}

void PictureLight::Start() {
  Machine::Lock lock(&M());
  const std::vector<LightImage> &marks = M().wall_.marks();
  const auto newest = std::max_element(
      marks.begin(), marks.end(),
      [](const LightImage &a, const LightImage &b) { return a.to_nanos < b.to_nanos; });
  previous_ = newest != marks.end() ? *newest : LightImage();
}

LightImage PictureLight::Next() {
  LightImage end, base;
  bool from_previous = false;
  {
    Machine::Lock lock(&M());
    const std::vector<LightImage> &marks = M().wall_.marks();
    const LightImage *newest = nullptr, *oldest = nullptr;
    for (const LightImage &mark : marks) {
      if (newest == nullptr || mark.to_nanos > newest->to_nanos) newest = &mark;
      if (oldest == nullptr || mark.to_nanos < oldest->to_nanos) oldest = &mark;
    }
    if (newest == nullptr) {
      previous_ = LightImage();
      return LightImage();
    }
    const uint64_t wanted =
        newest->to_nanos > kMinPictureNanos ? newest->to_nanos - kMinPictureNanos : 0;
    // The previous picture ended at a mark of this light, if it is of the
    // same wall and light.
    from_previous = previous_.width == newest->width && previous_.height == newest->height &&
                    previous_.from_nanos == newest->from_nanos && previous_.to_nanos <= wanted;
    if (!from_previous) {
      const LightImage *start = nullptr;
      for (const LightImage &mark : marks) {
        if (mark.to_nanos <= wanted && (start == nullptr || mark.to_nanos > start->to_nanos)) {
          start = &mark;
        }
      }
      base = start != nullptr ? *start : *oldest;
    }
    end = *newest;
  }
  LightImage light = LightBetween(from_previous ? previous_ : base, end);
  previous_ = std::move(end);
  return light;
}

}  // namespace internal

using internal::M;
using internal::Machine;

// --- staging ---

void SetAccess(Access access) {
  Machine::Lock lock(&M());
  M().access_ = access;
}

Access access() {
  Machine::Lock lock(&M());
  return M().access_;
}

void StageModel(int model) {
  StageCpuInfoText(CpuInfoFor(model), model);
}

void StageCpuInfoText(const std::string &text, int hardware_model) {
  internal::Root().WriteFile("/proc/cpuinfo", text);
  Machine::Lock lock(&M());
  M().hardware_model_ = hardware_model;
}

int hardware_model() {
  Machine::Lock lock(&M());
  return M().hardware_model_;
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
  return 0;
}

void SetRealtimeResult(int error) {
  Machine::Lock lock(&M());
  M().realtime_result_ = error;
}

SchedulingRequests scheduling_requests() {
  Machine::Lock lock(&M());
  return M().scheduling_;
}

// --- time ---

void SetRegisterCost(uint64_t store_nanos, uint64_t load_nanos) {
  Machine::Lock lock(&M());
  M().store_nanos_ = store_nanos;
  M().load_nanos_ = load_nanos;
}

uint64_t NowNanos() {
  return M().now();
}

void AdvanceNanos(uint64_t nanos) {
  M().Advance(nanos);
}

bool WaitUntilNanos(uint64_t nanos, int real_timeout_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(real_timeout_ms);
  while (M().now() < nanos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    internal::RealSleep(200 * 1000);
  }
  return true;
}

// --- GPIO ---

void DriveInputs(uint32_t levels, uint32_t mask) {
  Machine::Lock lock(&M());
  M().inputs_ = (M().inputs_ & ~mask) | (levels & mask);
  M().driven_inputs_ |= mask;
  M().UpdateUnlatched();
  M().UpdateLevels(M().now());
}

uint32_t PinLevels() {
  Machine::Lock lock(&M());
  return M().levels_;
}

uint32_t OutputLatch() {
  Machine::Lock lock(&M());
  return M().latch_;
}

int FunctionOf(int line) {
  if (line < 0 || line > 53) return 0;
  Machine::Lock lock(&M());
  return (M().fsel_[line / 10] >> (3 * (line % 10))) & 7;
}

uint32_t OutputLines() {
  Machine::Lock lock(&M());
  return M().outputs_;
}

RegisterCounts register_counts() {
  Machine::Lock lock(&M());
  return M().counts_;
}

void ResetRegisterCounts() {
  Machine::Lock lock(&M());
  M().counts_ = RegisterCounts();
}

// --- PWM ---

PwmState pwm_state() {
  Machine::Lock lock(&M());
  PwmState state = M().pwm_.State();
  state.pwm_drives_output_enable =
      M().pwm_lines_ != 0 &&
      (!M().wall_.configured() || (M().pwm_lines_ & M().wall_.output_enable()) != 0);
  state.read_at_nanos = M().now();
  return state;
}

void ResetPwmRecord() {
  Machine::Lock lock(&M());
  M().pwm_.ResetRecord();
}

// --- wall ---

bool SetWall(const WallSetup &setup) {
  Machine::Lock lock(&M());
  if (!M().ConfigureWall(setup)) return false;
  M().wall_override_ = true;
  return true;
}

void ClearWallOverride() {
  Machine::Lock lock(&M());
  M().wall_override_ = false;
  if (M().described_) M().ConfigureWall(M().described_setup_);
}

WallSetup wall() {
  Machine::Lock lock(&M());
  return M().wall_.setup();
}

int wall_width() {
  Machine::Lock lock(&M());
  return M().wall_.width();
}

int wall_height() {
  Machine::Lock lock(&M());
  return M().wall_.height();
}

LightImage Mark() {
  Machine::Lock lock(&M());
  return M().wall_.Totals(M().now());
}

LightImage LightBetween(const LightImage &from, const LightImage &to) {
  LightImage light;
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

LightImage LightSince(const LightImage &from) {
  return LightBetween(from, Mark());
}

LightImage RecentLight(uint64_t window_nanos) {
  LightImage now, base;
  {
    Machine::Lock lock(&M());
    now = M().wall_.Totals(M().now());
    const uint64_t wanted = now.to_nanos > window_nanos ? now.to_nanos - window_nanos : 0;
    const LightImage *best = nullptr;
    for (const LightImage &mark : M().wall_.marks()) {
      if (mark.to_nanos <= wanted && (best == nullptr || mark.to_nanos > best->to_nanos)) {
        best = &mark;
      }
    }
    if (best != nullptr) {
      base = *best;
    } else {
      // Not that old yet: the light since the wall started.
      base = now;
      base.to_nanos = now.from_nanos;
      for (Light &light : base.leds) light = Light();
    }
  }
  return LightBetween(base, now);
}

void ResetLight() {
  Machine::Lock lock(&M());
  M().wall_.ResetLight(M().now());
  M().Reschedule();
}

uint64_t SelectedRows() {
  Machine::Lock lock(&M());
  return M().wall_.selected_rows();
}

uint64_t refreshes() {
  Machine::Lock lock(&M());
  return M().wall_.refreshes();
}

PanelRegister PanelRegisterOf(int chain, int panel, int reg) {
  Machine::Lock lock(&M());
  return M().wall_.RegisterOf(chain, panel, reg);
}

// --- VCD ---

bool StartVcd(const std::string &path, uint64_t from_nanos, uint64_t to_nanos, size_t max_changes) {
  Machine::Lock lock(&M());
  if (M().vcd_.active()) M().FinishVcd();
  const bool started = M().vcd_.Start(path, from_nanos, to_nanos, max_changes);
  M().Reschedule();
  return started;
}

void StopVcd() {
  Machine::Lock lock(&M());
  M().FinishVcd();
}

}  // namespace emulator

// --- the platform seam ---

namespace platform {

using emulator::Access;
using emulator::internal::M;
using emulator::internal::Machine;

namespace {

bool IsRoot(Access access) {
  return access == Access::kRoot || access == Access::kRootStrictIomem ||
         access == Access::kRootStrictIomemWithGpiomem;
}

}  // namespace

int OpenMemoryDevice(const char *path) {
  const bool mem = strcmp(path, "/dev/mem") == 0;
  const bool gpiomem = strcmp(path, "/dev/gpiomem") == 0;
  if (!mem && !gpiomem) {
    errno = ENOENT;
    return -1;
  }
  Machine::Lock lock(&M());
  const Access access = M().access_;
  if (gpiomem && access == Access::kRootStrictIomem) {
    errno = ENOENT;
    return -1;
  }
  if (access == Access::kNone || (mem && !IsRoot(access))) {
    errno = EACCES;
    return -1;
  }
  // A real descriptor, so that it is unique and closing it is harmless.
  const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  M().devices_[fd] = gpiomem;
  return fd;
}

volatile uint32_t *MapRegisterPage(int fd, uint64_t physical_address) {
  Machine::Lock lock(&M());
  const auto device = M().devices_.find(fd);
  if (device == M().devices_.end()) {
    errno = EBADF;
    return nullptr;
  }
  const uint64_t base = emulator::PeripheralBase(M().hardware_model_);
  const uint64_t offset = physical_address - base;
  if (physical_address < base || physical_address % 4096 != 0) {
    errno = EINVAL;
    return nullptr;
  }
  int block;
  switch (offset) {
    case emulator::internal::kGpioBlock:
      block = emulator::internal::kGpio;
      break;
    case emulator::internal::kTimerBlock:
      block = emulator::internal::kTimer;
      break;
    case emulator::internal::kPwmBlock:
      block = emulator::internal::kPwm;
      break;
    case emulator::internal::kClockBlock:
      block = emulator::internal::kClock;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  // /dev/gpiomem reaches the GPIO block only.
  if (device->second && block != emulator::internal::kGpio) {
    errno = EPERM;
    return nullptr;
  }
  const Access access = M().access_;
  const bool strict =
      access == Access::kRootStrictIomem || access == Access::kRootStrictIomemWithGpiomem;
  if (strict && !device->second &&
      (block == emulator::internal::kGpio || block == emulator::internal::kClock)) {
    errno = EPERM;
    return nullptr;
  }
  return emulator::internal::s_pages[block];
}

void CloseMemoryDevice(int fd) {
  Machine::Lock lock(&M());
  if (M().devices_.erase(fd) != 0) close(fd);
}

uint64_t MonotonicNanos() {
  return M().ReadClock();
}

void SleepNanos(long nanos) {
  M().Wait(nanos);
}

int ReadSystemFile(const char *path, char *buffer, size_t size) {
  const int fd = emulator::internal::Root().OpenFile(path, O_RDONLY);
  if (fd < 0) return -1;
  return internal::ReadToEndAndClose(fd, buffer, size);
}

bool WriteSystemFile(const char *path, const char *text) {
  const bool tunable = strncmp(path, "/proc/sys/", 10) == 0 || strncmp(path, "/sys/", 5) == 0;
  if (tunable && !IsRoot(emulator::access())) return false;  // Only root may.
  // Created if missing, so that a test sees exactly what was written.
  return emulator::internal::Root().WriteFile(path, text);
}

int SetRealtimePriority(pthread_t, int priority) {
  Machine::Lock lock(&M());
  ++M().scheduling_.realtime_calls;
  M().scheduling_.last_priority = priority;
  return M().realtime_result_;
}

int SetCpuAffinity(pthread_t, uint32_t cpu_mask) {
  Machine::Lock lock(&M());
  ++M().scheduling_.affinity_calls;
  M().scheduling_.last_cpu_mask = cpu_mask;
  return 0;
}

void DescribeWall(const WallDescription &wall) {
  Machine::Lock lock(&M());
  if (wall.hardware_mapping == nullptr) return;
  emulator::WallSetup setup;
  setup.panel_rows = wall.panel_rows;
  setup.panel_cols = wall.panel_cols;
  setup.chain_length = wall.chain_length;
  setup.parallel = wall.parallel;
  setup.row_address_type = wall.row_address_type;
  setup.panel_type = wall.panel_type != nullptr ? wall.panel_type : "";
  setup.mapping = wall.hardware_mapping;
  M().described_ = true;
  M().described_setup_ = setup;
  if (!M().wall_override_ && !M().ConfigureWall(setup)) {
    fprintf(stderr,
            "emulated wall: cannot hang %d x %d panels, chain %d, parallel %d on a '%s' board\n",
            setup.panel_cols, setup.panel_rows, setup.chain_length, setup.parallel,
            wall.hardware_mapping);
  }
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
