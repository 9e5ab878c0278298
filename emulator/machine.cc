// The emulated Raspberry Pi: its register pages, emulated time, GPIO, PWM
// and wall, under the machine's one lock.
#include "machine.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "adapter-boards.h"
#include "emulator.h"
#include "outputs.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {
namespace {

// The register pages handed out by MapPage; their memory is never read, it
// only gives every register an address.
alignas(4096) uint32_t s_pages[4][1024];

// Pacing compares emulated with real time about once per emulated millisecond, and lets emulated
// time lead by up to two milliseconds before it asks for a sleep.
constexpr uint64_t kPaceCheckNanos = 1000 * 1000;
constexpr uint64_t kPaceSlackNanos = 2 * 1000 * 1000;
// While no register is touched for this long, the driving thread counts as
// gone and a waiting thread takes over moving emulated time.
constexpr auto kDriverIdle = std::chrono::milliseconds(50);
constexpr auto kShortQuiet = std::chrono::milliseconds(1);

// Thread ids start at 1, so that 0 can mean "no id yet" here and "no driver yet" in driver_.
std::atomic<int> s_next_thread_id{1};
thread_local int t_thread_id = 0;
// Set by AdvanceTo while the lock is held and used up by ~Lock on the same thread, so it needs no
// synchronisation of its own.
thread_local uint64_t t_pace_sleep_nanos = 0;

int ThisThread() {
  if (t_thread_id == 0) t_thread_id = s_next_thread_id.fetch_add(1);
  return t_thread_id;
}

void RealSleep(uint64_t nanos) {
  struct timespec ts = {static_cast<time_t>(nanos / 1000000000),
                        static_cast<long>(nanos % 1000000000)};
  // nanosleep writes the time still left back into ts, so a sleep cut short by a signal goes on
  // with the remainder instead of starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// FindPanelScan comes last, so it only sees panel sizes already found in range. Nothing before it
// writes *scan, so callers may use the scan only after a true result.
bool ValidWall(const WallSetup &s, const BoardWiring &board, PanelScan *scan) {
  std::string error;
  return s.parallel <= board.connectors && s.panel_rows >= 2 && s.panel_rows <= kMostPanelRows &&
         s.panel_rows % 2 == 0 && s.panel_cols >= 1 && s.panel_cols <= kMostPanelCols &&
         s.chain_length >= 1 && s.chain_length <= kMostChainLength && s.parallel >= 1 &&
         s.parallel <= kMostParallel && s.row_address_type >= 0 && s.row_address_type <= 4 &&
         ValidColours(s.colours) && s.setup_nanos >= 0 && s.setup_nanos <= kMaxSetupNanos &&
         FindPanelScan(s.multiplexing, s.panel_cols, s.panel_rows, scan, &error);
}

}  // namespace

bool IsRoot(Access access) {
  return access == Access::kRoot || access == Access::kRootStrictIomem ||
         access == Access::kRootStrictIomemWithGpiomem;
}

// The inner loop only reads the flag, so waiters do not keep pulling its cache line away from the
// holder; the exchange is tried again once the flag looks free. Its acquire pairs with the release
// store in unlock(), which makes the previous holder's writes visible.
inline void MachineLock::lock() {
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

inline Machine::Lock::Lock(Machine *m) : lock_(m->mu_) {
  lock_.lock();
}

// The lock is given back before the pacing sleep, so other threads can use the machine meanwhile.
// The request is cleared first, so one request leads to one sleep.
inline Machine::Lock::~Lock() {
  lock_.unlock();
  if (t_pace_sleep_nanos != 0) {
    const uint64_t nanos = t_pace_sleep_nanos;
    t_pace_sleep_nanos = 0;
    RealSleep(nanos);
  }
}

// The machine is made at the process's first use of it; the keeper starts
// as its root folder is opened or made, and the other outputs as the program
// first needs them (outputs.h).
std::atomic<Machine *> Machine::process_{nullptr};
Machine *Machine::own_ = nullptr;

// The function-local static makes the machine once even if several threads get here together. The
// release store pairs with the acquire load in Process(), so a thread that sees the pointer also
// sees the finished machine.
Machine &Machine::MakeProcess() {
  static Machine *const machine = own_ =
      new Machine(ReadSettings(), StartKeeper);  // Never destroyed.
  process_.store(machine, std::memory_order_release);
  return *machine;
}

// The load and the store are two separate steps, which is enough only because no other thread may
// use the machine meanwhile. Before MakeProcess has run, own_ is null, so passing null leaves
// process_ null and the next Process() makes the machine.
Machine *Machine::Replace(Machine *machine) {
  Machine *const previous = process_.load(std::memory_order_acquire);
  process_.store(machine != nullptr ? machine : own_, std::memory_order_release);
  return previous;
}

// A given root folder decides the model by its cpuinfo, so it is opened
// here; a temporary one is staged with the model the settings name.
Machine::Machine(const Settings &settings, RootOpened root_opened)
    : settings_(settings),
      root_opened_(root_opened),
      root_model_(settings.root.empty() ? EmulatedRoot::FreshModel(settings) : OpenedModel()) {
  Lock lock(this);
  access_ = settings_.access;
  pacing_ = settings_.pace;
  store_nanos_ = settings_.store_nanos;
  load_nanos_ = settings_.load_nanos;
  hardware_model_ = root_model_;
  // A wall fixed by the settings counts as an override, so Describe leaves it alone until
  // ClearWallOverride.
  if (settings_.wall_fixed) {
    ConfigureWall(settings_.wall);
    wall_override_ = true;
  }
  // busy_at_ starts at 0, and ConfigureWall reschedules only when it succeeds, so the first real
  // value is set here.
  Reschedule();
}

// A recording still running is written out while the wall and the levels it needs exist.
// root_open_ keeps a temporary folder that was never made from being removed.
Machine::~Machine() {
  Lock lock(this);
  if (vcd_.active()) FinishVcd();
  for (const auto &device : devices_) close(device.first);
  if (root_open_ && root_.temporary() && root_opened_ == nullptr) root_.Remove();
}

// Runs once, inside the call_once of root(). The hook is handed root_ directly: calling root()
// from within it would wait on the very call that is running.
void Machine::OpenRoot() {
  opened_model_ = root_.Open(settings_);
  root_open_ = true;
  if (root_opened_ != nullptr) root_opened_(this, root_);
}

// Called from the constructor's initializer list to set root_model_. This works because
// root_once_, root_, root_open_ and opened_model_ are declared before root_model_ and so are
// initialised first.
int Machine::OpenedModel() {
  root();
  return opened_model_;
}

// Set and clear stores take a short path that handles all repeats at once; other registers go
// through StoreOnce for each repeat, since for instance every FIFO write counts. Three sets at
// time 100 with a cost of 10 ns change the lines at 100 and leave the time at 130.
void Machine::Store(volatile uint32_t *reg, uint32_t value, int times) {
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
    // The lines change at the time the store begins; its cost is added afterwards.
    UpdateLevels(now());
    AdvanceBy(times, store_nanos_);
    return;
  }
  uint32_t offset;
  const Block block = Decode(reg, &offset);
  for (int i = 0; i < times; ++i) StoreOnce(block, offset, value);
}

inline void Machine::StoreOnce(Block block, uint32_t offset, uint32_t value) {
  NoteAccess(1);
  ++counts_.stores;
  const uint64_t t = now();
  switch (block) {
    case kGpio:
      if (offset <= 0x14) {
        ++counts_.function_select;
        fsel_[offset / 4] = value;
        // The functions must be decoded first, because UpdateLevels works from outputs_ and
        // unlatched_, which DecodeFunctions rebuilds.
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
    // A store to the timer changes nothing, but still costs time and counts as an access.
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
      // Forced, because a register write can change the PWM's next event even when no edge is due
      // yet, and busy_at_ has to follow.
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

// The value is the one at the start of the load; the cost is added after it is read. Registers
// without a case here read as 0.
uint32_t Machine::Load(const volatile uint32_t *reg) {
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
      // The timer is a 64-bit count of microseconds read in two halves. At 5,000 emulated seconds
      // the count is 5,000,000,000, so the high half reads 1 and the low half 705,032,704.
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

// Returns the time before its own cost is added. It counts as an access, so a driver that only
// polls the clock does not look idle to Wait, but it is not added to the load count.
uint64_t Machine::ReadClock() {
  Lock lock(this);
  NoteAccess(1);
  const uint64_t t = now();
  AdvanceTo(t + load_nanos_);
  return t;
}

void Machine::Wait(long nanos) {
  if (nanos <= 0) return;
  const int me = ThisThread();
  uint64_t target;
  bool touched_last;
  {
    Lock lock(this);
    // The first thread to wait becomes the driver, and a driver's wait simply moves time forward.
    // That move is not counted as an access, so a driver that only sleeps looks quiet to other
    // waiting threads.
    if (driver_ == 0 || driver_ == me) {
      driver_ = me;
      AdvanceTo(now() + nanos);
      return;
    }
    // The wake-up point is fixed once, under the lock, so time moved by the driver from here on
    // counts towards this wait.
    target = now() + nanos;
    touched_last = last_accessor_ == me;
  }
  // If this thread made the last access, the driver is probably gone; a
  // short quiet spell then suffices to take over.
  const auto quiet_enough = touched_last ? kShortQuiet : kDriverIdle;
  uint64_t seen = accesses_.load(std::memory_order_relaxed);
  auto quiet_since = std::chrono::steady_clock::now();
  // Polls in real time without the lock, every 50 microseconds. If other threads move time past
  // the target, the wait ends and the driver stays the same; any new access restarts the quiet
  // spell.
  while (now() < target) {
    RealSleep(50 * 1000);
    const uint64_t accesses = accesses_.load(std::memory_order_relaxed);
    if (accesses != seen) {
      seen = accesses;
      quiet_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quiet_since > quiet_enough) {
      Lock lock(this);
      driver_ = me;
      // Time may have passed the target between the last check and taking the lock, and AdvanceTo
      // with an earlier time would set the clock back.
      if (now() < target) AdvanceTo(target);
      return;
    }
  }
}

// Returns false before anything is changed if the board is unknown or the setup does not fit it,
// so the present wall stays in place.
inline bool Machine::ConfigureWall(const WallSetup &setup) {
  const BoardWiring *board = FindBoard(setup.mapping);
  PanelScan scan;
  if (board == nullptr || !ValidWall(setup, *board, &scan)) return false;
  WallSetup wired = setup;
  wired.mapping = board->name;
  // The wall gets the present line levels and time, so that it starts from the state the lines are
  // already in.
  wall_.Configure(wired, *board, scan, levels_, now());
  Reschedule();
  return true;
}

// Takes the earliest event that needs AdvanceTo's full path. With a PWM edge at 5000, a pace check
// at 6000 and a recording ending at 7000, busy_at_ becomes 5000. It must run after any change that
// can bring an event forward: a value too late would delay the event, while one too early costs
// only an extra pass.
inline void Machine::Reschedule() {
  uint64_t next = pwm_.next_event();
  if (wall_.configured()) next = std::min(next, wall_.idle_mark_due());
  if (vcd_.active()) next = std::min(next, vcd_.end());
  if (pacing_ && paced_start_) next = std::min(next, next_pace_check_);
  busy_at_ = next;
}

// Evaluated when a recording is finished, so it reflects the line functions at that moment.
inline uint32_t Machine::VcdLines() const {
  return wall_.signal_lines() | outputs_ | pwm_lines_ | driven_inputs_;
}

inline void Machine::FinishVcd() {
  std::vector<std::string> signals(32);
  if (wall_.configured()) {
    for (int line = 0; line < 32; ++line) signals[line] = wall_.board().SignalOf(line);
  }
  vcd_.Finish(now(), levels_, VcdLines(), signals);
  Reschedule();
}

// Input levels count only on lines that are neither outputs nor PWM lines; the PWM lines all
// follow the one channel's level.
inline void Machine::UpdateUnlatched() {
  unlatched_ = (inputs_ & ~outputs_ & ~pwm_lines_) | (pwm_.level() ? pwm_lines_ : 0);
}

// A latch bit set on a line that is not an output stays in latch_ without effect, and shows once
// the line becomes an output. The wall and the recorder get both old and new levels, so levels_ is
// replaced last.
inline void Machine::UpdateLevels(uint64_t t) {
  const uint32_t levels = (latch_ & outputs_) | unlatched_;
  if (levels == levels_) return;
  if (wall_.Notices(levels_, levels)) wall_.OnLines(levels_, levels, t);
  if (vcd_.active()) {
    vcd_.Change(t, levels_, levels);
    // If recording this change has brought the end forward, busy_at_ has to follow here, because
    // Store's short path does not reschedule before it moves time.
    busy_at_ = std::min(busy_at_, vcd_.end());
  }
  levels_ = levels;
}

inline void Machine::NoteAccess(int accesses) {
  last_accessor_ = ThisThread();
  // Only written under the lock, so no read-modify-write is needed.
  accesses_.store(accesses_.load(std::memory_order_relaxed) + accesses, std::memory_order_relaxed);
  // Pacing counts from the first access, so real time spent before the program touches the machine
  // is not held against it. Reschedule brings the first pace check into busy_at_.
  if (pacing_ && !paced_start_) {
    paced_start_ = true;
    real_start_ = std::chrono::steady_clock::now();
    emulated_start_ = now();
    Reschedule();
  }
}

// The page number is the Block value, so MapPage and the enum must agree on the order: a distance
// of 0x2010 is page 2, kPwm, at offset 0x10.
inline Machine::Block Machine::Decode(const volatile uint32_t *reg, uint32_t *offset) const {
  const uintptr_t distance =
      reinterpret_cast<uintptr_t>(reg) - reinterpret_cast<uintptr_t>(&s_pages[0][0]);
  // An address below the pages wraps to a huge unsigned distance, so this one test catches both
  // sides as well as misaligned addresses.
  if (distance >= sizeof(s_pages) || distance % 4 != 0) {
    fprintf(stderr, "emulated register access outside the mapped pages: %p\n",
            const_cast<const uint32_t *>(reg));
    abort();
  }
  *offset = distance % 4096;
  return static_cast<Block>(distance / 4096);
}

inline void Machine::DecodeFunctions() {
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

// Plays the PWM up to `t` and passes each edge on with its own time, which may be earlier than
// `t`. Without `force` it returns at once if no event is due.
inline void Machine::PumpPwm(uint64_t t, bool force) {
  if (!force && pwm_.next_event() > t) return;
  edges_.clear();
  pwm_.Advance(t, &edges_);
  for (const PwmChannel::Edge &edge : edges_) {
    const uint32_t levels = edge.level ? (levels_ | pwm_lines_) : (levels_ & ~pwm_lines_);
    // Edges change nothing while no line is switched to the PWM.
    if (levels == levels_) continue;
    if (wall_.Notices(levels_, levels)) wall_.OnLines(levels_, levels, edge.at);
    if (vcd_.active()) vcd_.Change(edge.at, levels_, levels);
    levels_ = levels;
  }
  // Only the edges update levels_ in the loop, so unlatched_ has to catch up with the channel's
  // level before the next UpdateLevels uses it.
  UpdateUnlatched();
  Reschedule();
}

// If all accesses end before busy_at_, time moves in one step. From 100, four accesses of 10 ns
// with busy_at_ at 150 go straight to 140; with busy_at_ at 125 they go one by one, and the step
// to 130 does the full work.
inline void Machine::AdvanceBy(int times, uint64_t nanos) {
  uint64_t t = now();
  if (t + times * nanos < busy_at_) {
    now_.store(t + times * nanos, std::memory_order_release);
    return;
  }
  for (int i = 0; i < times; ++i) AdvanceTo(t += nanos);
}

// `t` must not lie before now(), as the time is stored without a check. Below busy_at_ nothing
// else is due, which keeps most register accesses cheap.
inline void Machine::AdvanceTo(uint64_t t) {
  if (t < busy_at_) {
    now_.store(t, std::memory_order_release);
    return;
  }
  // Edges are played before the new time is published, so a thread that reads now() without the
  // lock does not see a time whose edges are still to come. FinishVcd in turn reads now(), so it
  // comes after the store.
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
    // With 10 ms emulated and 7 ms real, the lead of 3 ms exceeds the slack and the whole 3 ms are
    // slept; a lead of 1.5 ms is let pass. Both are measured from the start, so a machine that
    // fell behind runs unslowed until it has caught up. The sleep itself waits for ~Lock.
    if (emulated > real + kPaceSlackNanos) t_pace_sleep_nanos = emulated - real;
  }
  Reschedule();
}

// --- the platform seam ---

int Machine::OpenDevice(const char *path) {
  const bool mem = strcmp(path, "/dev/mem") == 0;
  const bool gpiomem = strcmp(path, "/dev/gpiomem") == 0;
  if (!mem && !gpiomem) {
    errno = ENOENT;
    return -1;
  }
  Lock lock(this);
  // Under this access /dev/gpiomem does not exist, which is reported before any question of
  // permission.
  if (gpiomem && access_ == Access::kRootStrictIomem) {
    errno = ENOENT;
    return -1;
  }
  // Without root, /dev/gpiomem is the only device that can be opened; with kNone, neither can.
  if (access_ == Access::kNone || (mem && !IsRoot(access_))) {
    errno = EACCES;
    return -1;
  }
  // A real descriptor, so that it is unique and closing it is harmless.
  const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  devices_[fd] = gpiomem;
  return fd;
}

volatile uint32_t *Machine::MapPage(int fd, uint64_t physical_address) {
  Lock lock(this);
  const auto device = devices_.find(fd);
  if (device == devices_.end()) {
    errno = EBADF;
    return nullptr;
  }
  // The base follows the staged hardware model, so an address computed for a model with another
  // base is normally refused with EINVAL.
  const uint64_t base = PeripheralBase(hardware_model_);
  // This wraps for an address below the base, but the next test rejects such an address before the
  // offset is used.
  const uint64_t offset = physical_address - base;
  if (physical_address < base || physical_address % 4096 != 0) {
    errno = EINVAL;
    return nullptr;
  }
  Block block;
  switch (offset) {
    case kGpioBlock:
      block = kGpio;
      break;
    case kTimerBlock:
      block = kTimer;
      break;
    case kPwmBlock:
      block = kPwm;
      break;
    case kClockBlock:
      block = kClock;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  // /dev/gpiomem reaches the GPIO block only.
  if (device->second && block != kGpio) {
    errno = EPERM;
    return nullptr;
  }
  const bool strict =
      access_ == Access::kRootStrictIomem || access_ == Access::kRootStrictIomemWithGpiomem;
  // Strict access refuses the GPIO and clock pages through /dev/mem, while the timer and PWM pages
  // can still be mapped.
  if (strict && !device->second && (block == kGpio || block == kClock)) {
    errno = EPERM;
    return nullptr;
  }
  // Every mapping of a block gives the same page, so all users share one set of registers.
  return s_pages[block];
}

void Machine::CloseDevice(int fd) {
  Lock lock(this);
  // Only descriptors handed out by OpenDevice are closed; any other number is ignored. Pages
  // already mapped go on working.
  if (devices_.erase(fd) != 0) close(fd);
}

// Changes no real scheduling: it records the request and returns the staged result.
int Machine::RequestRealtime(int priority) {
  Lock lock(this);
  ++scheduling_.realtime_calls;
  scheduling_.last_priority = priority;
  return realtime_result_;
}

void Machine::RequestAffinity(uint32_t cpu_mask) {
  Lock lock(this);
  ++scheduling_.affinity_calls;
  scheduling_.last_cpu_mask = cpu_mask;
}

bool Machine::CanHang(const WallSetup &setup) {
  Lock lock(this);
  const BoardWiring *board = FindBoard(setup.mapping);
  PanelScan scan;
  return wall_override_ || (board != nullptr && ValidWall(setup, *board, &scan));
}

void Machine::Describe(const WallSetup &setup) {
  Lock lock(this);
  described_ = true;
  // Remembered even while an override holds, so that ClearWallOverride can go back to it.
  described_setup_ = setup;
  if (!wall_override_) ConfigureWall(setup);
}

// --- staging ---

void Machine::SetAccess(Access access) {
  Lock lock(this);
  // MapPage checks the access too, so a change also affects descriptors that are already open.
  access_ = access;
}

Access Machine::access() {
  Lock lock(this);
  return access_;
}

void Machine::SetHardwareModel(int model) {
  Lock lock(this);
  hardware_model_ = model;
}

int Machine::hardware_model() {
  Lock lock(this);
  return hardware_model_;
}

void Machine::SetRealtimeResult(int error) {
  Lock lock(this);
  realtime_result_ = error;
}

SchedulingRequests Machine::scheduling_requests() {
  Lock lock(this);
  return scheduling_;
}

// --- time ---

void Machine::SetRegisterCost(uint64_t store_nanos, uint64_t load_nanos) {
  Lock lock(this);
  store_nanos_ = store_nanos;
  load_nanos_ = load_nanos;
}

// Does not make the caller the driver and does not count as an access, so Wait's view of who is
// active stays as it was.
void Machine::Advance(uint64_t nanos) {
  Lock lock(this);
  AdvanceTo(now() + nanos);
}

// --- GPIO ---

void Machine::DriveInputs(uint32_t levels, uint32_t mask) {
  Lock lock(this);
  // Only lines in `mask` change: with inputs 1100, levels 0001 and mask 0101 the result is 1001. A
  // line that is an output now keeps the input value for when it stops being one.
  inputs_ = (inputs_ & ~mask) | (levels & mask);
  driven_inputs_ |= mask;
  UpdateUnlatched();
  UpdateLevels(now());
}

uint32_t Machine::PinLevels() {
  Lock lock(this);
  return levels_;
}

uint32_t Machine::OutputLatch() {
  Lock lock(this);
  return latch_;
}

int Machine::FunctionOf(int line) {
  if (line < 0 || line > 53) return 0;
  Lock lock(this);
  return (fsel_[line / 10] >> (3 * (line % 10))) & 7;
}

uint32_t Machine::OutputLines() {
  Lock lock(this);
  return outputs_;
}

RegisterCounts Machine::register_counts() {
  Lock lock(this);
  return counts_;
}

void Machine::ResetRegisterCounts() {
  Lock lock(this);
  counts_ = RegisterCounts();
}

// --- PWM ---

PwmState Machine::pwm_state() {
  Lock lock(this);
  PwmState state = pwm_.State();
  // Without a wall there is no output-enable line to compare with, so any line switched to the PWM
  // counts.
  state.pwm_drives_output_enable =
      pwm_lines_ != 0 && (!wall_.configured() || (pwm_lines_ & wall_.output_enable()) != 0);
  state.read_at_nanos = now();
  return state;
}

void Machine::ResetPwmRecord() {
  Lock lock(this);
  pwm_.ResetRecord();
}

// --- wall ---

bool Machine::SetWall(const WallSetup &setup) {
  Lock lock(this);
  // A setup that cannot be hung changes neither the wall nor the override.
  if (!ConfigureWall(setup)) return false;
  wall_override_ = true;
  return true;
}

void Machine::ClearWallOverride() {
  Lock lock(this);
  wall_override_ = false;
  // If no wall was ever described, the present one stays, but the next Describe may replace it.
  if (described_) ConfigureWall(described_setup_);
}

WallSetup Machine::wall() {
  Lock lock(this);
  return wall_.setup();
}

int Machine::wall_width() {
  Lock lock(this);
  return wall_.width();
}

int Machine::wall_height() {
  Lock lock(this);
  return wall_.height();
}

LightImage Machine::Mark() {
  Lock lock(this);
  return wall_.Totals(now());
}

// Marks hold running totals, so the light of a window is the difference of two. At 100 ms with a
// window of 30 ms and marks at 40, 65 and 90 ms, the base is the mark at 65 ms, and the result
// covers 35 ms.
LightImage Machine::RecentLight(uint64_t window_nanos) {
  LightImage now_light, base;
  {
    Lock lock(this);
    now_light = wall_.Totals(now());
    const uint64_t wanted =
        now_light.to_nanos > window_nanos ? now_light.to_nanos - window_nanos : 0;
    const LightImage *best = nullptr;
    for (const LightImage &mark : wall_.marks()) {
      if (mark.to_nanos <= wanted && (best == nullptr || mark.to_nanos > best->to_nanos)) {
        best = &mark;
      }
    }
    if (best != nullptr) {
      base = *best;
    } else {
      // Not that old yet: the light since the wall started.
      base = now_light;
      base.to_nanos = now_light.from_nanos;
      for (Light &light : base.leds) light = Light();
    }
  }
  // Computed from copies after the lock is released, so register accesses do not wait for it.
  return LightBetween(base, now_light);
}

void Machine::ResetLight() {
  Lock lock(this);
  wall_.ResetLight(now());
  Reschedule();
}

uint64_t Machine::SelectedRows() {
  Lock lock(this);
  return wall_.selected_rows();
}

uint64_t Machine::refreshes() {
  Lock lock(this);
  return wall_.refreshes();
}

PanelRegister Machine::PanelRegisterOf(int chain, int panel, int reg) {
  Lock lock(this);
  return wall_.RegisterOf(chain, panel, reg);
}

LightImage Machine::NewestMark() {
  Lock lock(this);
  const std::vector<LightImage> &marks = wall_.marks();
  // The marks are searched by time rather than taken from the end of the vector, so their order
  // does not matter.
  const auto newest = std::max_element(
      marks.begin(), marks.end(),
      [](const LightImage &a, const LightImage &b) { return a.to_nanos < b.to_nanos; });
  return newest != marks.end() ? *newest : LightImage();
}

bool Machine::PictureMarks(const LightImage &previous, uint64_t min_nanos, LightImage *end,
                           LightImage *base, bool *from_previous) {
  Lock lock(this);
  const std::vector<LightImage> &marks = wall_.marks();
  const LightImage *newest = nullptr, *oldest = nullptr;
  for (const LightImage &mark : marks) {
    if (newest == nullptr || mark.to_nanos > newest->to_nanos) newest = &mark;
    if (oldest == nullptr || mark.to_nanos < oldest->to_nanos) oldest = &mark;
  }
  if (newest == nullptr) return false;
  // With the newest mark at 100 ms and a minimum of 20 ms, a picture must begin at 80 ms or
  // before. A previous end at 78 ms is used as it is; with one at 85 ms and marks at 60, 75 and 90
  // ms, the base is 75 ms, and the two pictures overlap.
  const uint64_t wanted = newest->to_nanos > min_nanos ? newest->to_nanos - min_nanos : 0;
  // The previous picture ended at a mark of this light, if it is of the
  // same wall and light.
  *from_previous = previous.width == newest->width && previous.height == newest->height &&
                   previous.from_nanos == newest->from_nanos && previous.to_nanos <= wanted;
  // *base is written only here, so the caller must look at *from_previous before using it.
  if (!*from_previous) {
    const LightImage *start = nullptr;
    for (const LightImage &mark : marks) {
      if (mark.to_nanos <= wanted && (start == nullptr || mark.to_nanos > start->to_nanos)) {
        start = &mark;
      }
    }
    *base = start != nullptr ? *start : *oldest;
  }
  *end = *newest;
  return true;
}

// --- VCD ---

bool Machine::StartVcd(const std::string &path, uint64_t from_nanos, uint64_t to_nanos,
                       size_t max_changes) {
  Lock lock(this);
  // A recording still running is written out first rather than dropped.
  if (vcd_.active()) FinishVcd();
  const bool started = vcd_.Start(path, from_nanos, to_nanos, max_changes);
  Reschedule();
  return started;
}

void Machine::StopVcd() {
  Lock lock(this);
  FinishVcd();
}

void PictureLight::Start() {
  previous_ = machine_->NewestMark();
}

LightImage PictureLight::Next() {
  LightImage end, base;
  bool from_previous = false;
  if (!machine_->PictureMarks(previous_, kMinPictureNanos, &end, &base, &from_previous)) {
    // Without marks the old end is forgotten, so the next picture starts from a mark of the wall.
    previous_ = LightImage();
    return LightImage();
  }
  // The difference has to be taken before previous_ is replaced, since previous_ may be its
  // starting point and `end` is moved from afterwards.
  LightImage light = LightBetween(from_previous ? previous_ : base, end);
  previous_ = std::move(end);
  return light;
}

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix
