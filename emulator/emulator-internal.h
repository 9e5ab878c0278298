// The parts of the emulated machine. The panel wall, PWM channel and VCD
// recorder are driven by the machine (machine.cc) under its one lock and lock
// nothing themselves; the settings, root folder, keeper and outputs are made
// once when the machine starts.
#ifndef PXWALL_EMULATOR_INTERNAL_H
#define PXWALL_EMULATOR_INTERNAL_H

#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "emulator.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {

// The peripheral window: block offsets from the model's peripheral base.
constexpr uint64_t kTimerBlock = 0x3000;
constexpr uint64_t kClockBlock = 0x101000;
constexpr uint64_t kGpioBlock = 0x200000;
constexpr uint64_t kPwmBlock = 0x20C000;

// ---------------------------------------------------------------------------
// The adapter boards (adapter-boards.cc).

// What the HUB75 inputs of the panels on one board are wired to, as masks of
// GPIO lines (one line each; 0 = not connected).
struct BoardWiring {
  const char *name = nullptr;
  int connectors = 0;  // HUB75 connectors: the most parallel chains.
  uint32_t output_enable = 0, clock = 0, strobe = 0;
  uint32_t address[5] = {};    // A, B, C, D, E
  uint32_t colour[6][6] = {};  // Per chain: R1, G1, B1, R2, G2, B2.
  // The HUB75 signal on GPIO `line` ("CLK", "R1 of chain 0", ...), or "".
  std::string SignalOf(int line) const;
};
// The board the library calls `name` (letter case ignored); null if none.
const BoardWiring *FindBoard(const std::string &name);
// The names of all boards, separated by ", ".
std::string BoardNames();

// ---------------------------------------------------------------------------
// The panels (panel-wall.cc).

// The HUB75 panels on the GPIO lines: per parallel chain one shift register
// per colour input, output latches, the row decoder of the wall's row scheme,
// and the light of every LED summed per output-enable pulse.
class PanelWall {
 public:
  PanelWall() = default;
  PanelWall(const PanelWall &) = delete;
  PanelWall &operator=(const PanelWall &) = delete;

  // Rewires the wall to `setup` on the lines of `board`, whose levels are
  // `levels`; all panel state and light start afresh at time `now`.
  // REQUIRES: setup.parallel <= board.connectors.
  void Configure(const WallSetup &setup, const BoardWiring &board, uint32_t levels, uint64_t now);
  bool configured() const { return width_ > 0; }
  const WallSetup &setup() const { return setup_; }
  const BoardWiring &board() const { return board_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // The signal lines the panels listen to.
  uint32_t signal_lines() const { return signal_lines_; }
  uint32_t output_enable() const { return oe_; }

  // Whether the panels do anything as the GPIO levels go from `before` to
  // `after`: they look at the data lines only as the clock rises, and do
  // nothing as it falls.
  bool Notices(uint32_t before, uint32_t after) const {
    const uint32_t changed = (before ^ after) & control_lines_;
    return changed != 0 && (changed != clock_ || (after & clock_) != 0);
  }
  // The GPIO levels went from `before` to `after` at emulated time `now`.
  // REQUIRES: Notices(before, after).
  void OnLines(uint32_t before, uint32_t after, uint64_t now);

  // The light summed from the start up to `now`.
  LightImage Totals(uint64_t now);
  // Zeroes the light and forgets the marks.
  void ResetLight(uint64_t now);

  // Marks are copies of the summed light kept for pictures. One is taken as
  // a refresh begins once kMarkSpacingNanos have passed since the last, so
  // that between two marks every row shows the same whole number of
  // refreshes. A wall that has begun no refresh for kRefreshGapNanos is not
  // refreshing: MarkIdle marks it every kMarkSpacingNanos instead.
  static constexpr uint64_t kMarkSpacingNanos = 10 * 1000 * 1000;
  static constexpr uint64_t kRefreshGapNanos = 100 * 1000 * 1000;
  static constexpr size_t kMarks = 32;
  // When MarkIdle may take a mark next.
  uint64_t idle_mark_due() const {
    return refresh_seen_ ? std::max(next_mark_, refresh_began_at_ + kRefreshGapNanos) : next_mark_;
  }
  // Takes a mark at `now` if one is due and the wall is not refreshing.
  void MarkIdle(uint64_t now) {
    if (now >= idle_mark_due()) TakeMark(now);
  }
  // The newest kMarks marks, in no order.
  const std::vector<LightImage> &marks() const { return marks_; }
  uint64_t selected_rows() const { return selected_rows_; }
  // Refreshes begun since the machine started, on whatever wall it was
  // wired as then.
  uint64_t refreshes() const { return refreshes_; }
  PanelRegister RegisterOf(int chain, int panel, int reg) const;

 private:
  // Counts the lit time up to `now`; Fold adds what was counted to every
  // LED the latches and the selected rows light. The light is folded in
  // only before those change, not at every output-enable edge.
  void Accumulate(uint64_t now);
  void Fold();
  void DecodeRows(uint32_t before, uint32_t after);
  // A refresh begins as the first double row lights after the last one
  // did: rows the address lines pass through on the way to the next, or
  // that light out of turn, count for nothing.
  void CountRefreshes(uint64_t now);
  void FillTotals(uint64_t now, LightImage *image);
  void TakeMark(uint64_t now);
  void StoreRegister(int reg);
  // Shift register content of `chain` at column x, in clocked-in order.
  uint8_t ShiftedAt(int chain, int x) const;

  WallSetup setup_;
  BoardWiring board_;
  int width_ = 0, height_ = 0, double_rows_ = 0;
  uint64_t rows_mask_ = 0;
  uint32_t oe_ = 0, clock_ = 0, strobe_ = 0, a_ = 0, b_ = 0, c_ = 0, d_ = 0, e_ = 0;
  // Per byte of the GPIO levels, its colour inputs: bit 6 * chain + i for
  // input i (r1 g1 b1 r2 g2 b2) of each chain.
  uint64_t colour_bits_[4][256] = {};
  uint32_t row_lines_ = 0, control_lines_ = 0, signal_lines_ = 0;
  bool fm_panels_ = false;

  std::vector<std::vector<uint8_t>> shift_;  // Per chain, a ring of width_.
  int head_ = 0;                             // Ring slot of the next column.
  std::vector<std::vector<uint8_t>> latch_;  // Per chain, by column.
  uint64_t row_shift_ = 0, row_storage_ = 0;
  uint64_t selected_rows_ = 0;
  uint64_t refreshes_ = 0;
  bool last_row_lit_ = false;  // Since the last refresh began.
  bool output_enabled_ = false;
  int clocks_with_strobe_ = 0;

  std::vector<Light> on_;  // Summed light, width_ * height_.
  uint64_t start_nanos_ = 0;
  uint64_t lit_since_ = 0;
  uint64_t unfolded_nanos_ = 0;  // Lit time not yet added to on_.

  // Per chain, panel and register 11..13: what the column drivers hold.
  std::vector<PanelRegister> registers_;

  std::vector<LightImage> marks_;
  size_t next_mark_slot_ = 0;  // Once all kMarks are taken.
  uint64_t next_mark_ = 0;     // No mark before this.
  bool refresh_seen_ = false;  // Since the light started.
  uint64_t refresh_began_at_ = 0;
};

// ---------------------------------------------------------------------------
// PWM channel 1 (pwm-channel.cc).

// PWM channel 1 with its FIFO, and the PWM clock of the clock manager, as
// the chip runs them: while the channel is enabled and the clock runs, the
// channel takes the next word out of the FIFO as a period begins and reads
// the range register then; the period lasts `range` ticks, of which the first
// `word` carry data high. The line is that data, inverted under POLA1. With
// nothing left to play the line rests at the silence bit (inverted under
// POLA1); switching the channel off ends the period being played at once.
// The data ticks come first in each period, as in mark-space mode; the PWM
// algorithm that spreads them only moves edges within a period, never the
// time the line is active.
class PwmChannel {
 public:
  static constexpr size_t kFifoDepth = 16;
  // The line changed to `level` at emulated time `at`.
  struct Edge {
    uint64_t at;
    bool level;
  };

  void WriteControl(uint32_t value, uint64_t now);
  void WriteRange(uint32_t value) { range_ = value; }
  void WriteFifo(uint32_t value, uint64_t now);
  uint32_t ReadStatus() const;
  // Stores to the PWM clock control (0xA0) or divisor (0xA4) register.
  void WriteClock(uint32_t offset, uint32_t value, uint64_t now);
  uint32_t ReadClock(uint32_t offset) const;

  // Plays the channel up to `now`, appending each change of the line to
  // `edges` in time order.
  void Advance(uint64_t now, std::vector<Edge> *edges);
  // When the line may change next; UINT64_MAX while nothing plays.
  uint64_t next_event() const;
  bool level() const { return level_; }

  PwmState State() const;
  void ResetRecord();

 private:
  bool ClockRunning() const;
  bool Running() const;
  void UpdateRunning(uint64_t now);
  void SetLevel(uint64_t at, bool level, std::vector<Edge> *edges);
  uint64_t tick() const;

  uint32_t control_ = 0, range_ = 0;
  uint32_t clock_control_ = 0, clock_divisor_ = 0;
  std::deque<uint32_t> fifo_;  // Words not yet begun.
  bool running_ = false;
  // The period being played: begun at period_start_, data high until
  // data_end_, over at period_end_.
  bool playing_ = false;
  bool in_data_ = false;  // Its data part is still showing.
  uint64_t period_start_ = 0, data_end_ = 0, period_end_ = 0;
  uint64_t free_from_ = 0;  // The next period may begin from here.
  uint64_t rest_from_ = 0;  // The line rests from here once idle.
  bool level_ = false;
  bool active_ = false;
  uint64_t active_since_ = 0;
  std::vector<uint32_t> fifo_written_;
  uint64_t periods_played_ = 0, pulses_ = 0, active_nanos_ = 0;
};

// ---------------------------------------------------------------------------
// Signal recordings (vcd-recorder.cc).

// Level changes of the GPIO lines over a window of emulated time, written as
// a VCD file when the window is over, the recording is stopped, or it holds
// `max_changes` changes: then it ends at the change that did not fit.
class VcdRecorder {
 public:
  bool Start(const std::string &path, uint64_t from, uint64_t to, size_t max_changes);
  bool active() const { return file_ != nullptr; }
  // The recording should be written once emulated time reaches this.
  uint64_t end() const { return full_ ? full_at_ : to_; }
  // Levels went from `before` to `after` at `at`.
  void Change(uint64_t at, uint32_t before, uint32_t after);
  // Writes the file for the lines in `lines`, each described by its board
  // signal in `signals` (empty for none), and closes it.
  void Finish(uint64_t now, uint32_t levels, uint32_t lines,
              const std::vector<std::string> &signals);

 private:
  FILE *file_ = nullptr;
  std::string path_;
  uint64_t from_ = 0, to_ = 0;
  size_t max_changes_ = 0;
  bool begun_ = false;
  uint32_t initial_ = 0;
  bool full_ = false;
  uint64_t full_at_ = 0;
  std::vector<std::pair<uint64_t, uint32_t>> changes_;
};

// ---------------------------------------------------------------------------
// Pictures (png-snapshot.cc).

// Where the panels of a wall hang, read from an arrangement file (see
// emulator/layouts/pxwall.txt).
struct Arrangement {
  // Where one panel hangs: the wall position of its top left corner as seen
  // from the front, and how far it is turned clockwise.
  struct Panel {
    int chain, index, x, y, rotation;
  };
  int width = 0, height = 0;
  std::vector<Panel> panels;
};
// Far more than any arrangement: a line per panel of the largest wall.
constexpr size_t kMaxArrangementBytes = 16 * 1024;
// Reads the arrangement file at `path`, a regular file of at most
// kMaxArrangementBytes. False with what is wrong in `error`, which never
// quotes the file, and with `*missing` (if given) true when there is no file
// at `path`.
bool ReadArrangement(const std::string &path, Arrangement *arrangement, std::string *error,
                     bool *missing = nullptr);

// The light of successive pictures (machine.cc), each of whole refreshes:
// from one mark of the wall to its newest. A picture begins where the one
// before ended, or at the newest mark kMinPictureNanos before its end if
// that is earlier (a slow host may run less than a refresh between
// pictures, and the last picture may come right after the one before).
// Copies the light under the machine's lock, as Mark does.
class PictureLight {
 public:
  // Longer than a refresh of pxwall's wall (12 ms), so that a picture shows
  // every row lit.
  static constexpr uint64_t kMinPictureNanos = 20 * 1000 * 1000;

  // From now on.
  void Start();
  // The light for the next picture; width 0 while the wall has no mark.
  LightImage Next();

 private:
  LightImage previous_;  // The mark the last picture ended at.
};

// Encodes `image` as WritePng does into `png`, with the panels where
// `arrangement` hangs them (null: the electrical layout). False with a
// message on stderr on failure.
bool EncodePng(const LightImage &image, const Arrangement *arrangement, std::vector<uint8_t> *png);

// ---------------------------------------------------------------------------
// Settings (settings.cc).

// The PXWALL_EMU_* variables, read and checked once as the machine starts.
struct Settings {
  std::string root;  // Empty: a temporary folder.
  Access access = Access::kRoot;
  int model = -1;  // A RaspberryPiModel value; -1 when not set.
  bool pace = false;
  uint64_t store_nanos = kDefaultStoreNanos, load_nanos = kDefaultLoadNanos;
  bool wall_fixed = false;
  WallSetup wall;
  std::string snapshot;  // Empty: no snapshots.
  int snapshot_ms = 200;
  bool arranged = false;  // An arrangement file was given and read.
  Arrangement arrangement;
  std::string vcd;  // Empty: no recording.
  uint64_t vcd_from_nanos = 0, vcd_to_nanos = 10 * 1000 * 1000;
  std::string view;  // The live view's address as given; empty: no view.
  sockaddr_storage view_address = {};
  socklen_t view_address_length = 0;
};
// Reads the settings from the environment. A value it cannot use ends the
// process with status 1 and one line on stderr that names the variable, the
// value and what is allowed; a missing arrangement file is only reported.
Settings ReadSettings();

// Ends the process with status 1 after one line on stderr: "<name>=<value>:
// <why>", where `why` says what is wrong and what is allowed.
[[noreturn]] void RefuseSetting(const char *name, const std::string &value, const std::string &why);

// ---------------------------------------------------------------------------
// The emulated root folder (root-folder.cc).

// The folder that stands for the Pi's root: the kernel files the library
// reads and writes live under it. Every file is reached from the folder's
// descriptor one name at a time without following symbolic links, so
// nothing planted in it leads out of it.
class EmulatedRoot {
 public:
  // Opens PXWALL_EMU_ROOT, refusing the host's root and a folder owned by
  // another user or writable by others, or makes a fresh temporary folder;
  // stages the model's /proc/cpuinfo where needed and returns the emulated
  // SoC (a RaspberryPiModel value). Any failure ends the process with status
  // 1 and a message.
  int Open(const Settings &settings);
  const std::string &path() const { return path_; }
  int fd() const { return fd_; }
  // True when the folder was made here and is to be removed at the end.
  bool temporary() const { return temporary_; }

  // Opens `path` (absolute, as on the Pi) beneath the root with `flags`
  // (O_CREAT makes missing folders too); a regular file only. -1 with errno.
  int OpenFile(const std::string &path, int flags) const;
  bool WriteFile(const std::string &path, const std::string &text) const;
  bool ReadFile(const std::string &path, std::string *text) const;
  bool RemoveFile(const std::string &path) const;

 private:
  // The folder holding the last name of `path`, opened beneath the root
  // (made if `make` and missing); its name in `name`. -1 with errno.
  int OpenParent(const std::string &path, bool make, std::string *name) const;
  int StageModel(const Settings &settings);

  std::string path_;
  int fd_ = -1;
  bool temporary_ = false;
};

// Removes everything in the folder open as `folder`: through descriptors,
// without following links and without going into a mount point. Makes system
// calls only, so that a process forked from one with threads may call it.
void RemoveFolderContents(int folder);

// The machine's root folder; starts the machine (machine.cc).
const EmulatedRoot &Root();

// The SoC a /proc/cpuinfo text names in its Revision line, as a
// RaspberryPiModel value: from the processor field of a new-style revision,
// BCM2835 for an old-style one. -1 without a readable Revision line, -2 for a
// processor the emulated Pi does not have.
int ProcessorOfCpuInfo(const std::string &cpuinfo, std::string *revision);

// ---------------------------------------------------------------------------
// The keeper (keeper.cc).

// A process that keeps the rights the program started with and does the two
// jobs those rights are needed for once the program has given up root (the
// library drops to user "daemon" after set-up): it puts each snapshot in
// place by writing a new file beside the picture and renaming it over it, in
// a folder the program may no longer write; and once the program has ended,
// however it ended, it removes the temporary root folder.
class Keeper {
 public:
  // Starts the keeper for snapshots at `snapshot_path` (empty: none) and for
  // `root` when that is temporary. False with a message on stderr.
  bool Start(const std::string &snapshot_path, const EmulatedRoot &root);
  bool running() const { return socket_ >= 0; }
  // Hands a whole PNG to the keeper, which puts it in place. False once the
  // keeper is gone or finished.
  bool Publish(const std::vector<uint8_t> &png);
  // Tells the keeper that the program ends and waits, boundedly, until it
  // has put the last picture in place and removed the root folder.
  void Finish();

 private:
  std::mutex mu_;  // One sender at a time.
  int socket_ = -1;
  bool gone_ = false;
};

// ---------------------------------------------------------------------------
// Snapshots and the end of the program (outputs.cc).

// Starts writing snapshots as `settings` ask, and makes the machine's outputs
// whole when the program ends: at exit and on SIGINT or SIGTERM (when the
// program leaves those signals to their default) the last picture is put in
// place, the VCD recording finished and the keeper told. REQUIRES: the
// machine is up.
void StartOutputs(const Settings &settings, Keeper *keeper);

// ---------------------------------------------------------------------------
// The live view (view.cc).

// A web page at the PXWALL_EMU_VIEW address that shows the wall as it hangs
// (with the arrangement of the settings), redrawn several times a second
// from its light, with the refresh rate beside it.
class View;
// Listens at the view's address and readies its HTTP server: before the
// program gives up root, so that the view serves on after. Null without a
// view; a failure ends the process with status 1 and one line.
View *OpenView(const Settings &settings);
// Serves on a thread of its own from now on. REQUIRES: the machine is up
// or starting.
void StartView(View *view);

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_INTERNAL_H
