// The records and bounds of the emulated machine: what it is staged with
// and what it is read through. emulator.h, the tests' and tools' header,
// declares the functions that take and give them; the emulator's own parts
// include this header alone, so that they depend on the records and not on
// that header's functions.
#ifndef PXWALL_EMULATOR_TYPES_H
#define PXWALL_EMULATOR_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform.h"

namespace rgb_matrix {
namespace emulator {

// ---------------------------------------------------------------------------
// Staging the machine.

// Which memory devices open.
enum class Access {
  kRoot,         // /dev/mem and /dev/gpiomem open (the default).
  kGpiomemOnly,  // Only /dev/gpiomem opens: GPIO block, nothing else.
  kNone,         // Neither opens (EACCES).
  // Root on a mainline kernel booted without iomem=relaxed: /dev/mem opens
  // but refuses (EPERM) the blocks the kernel's drivers hold, GPIO and clock
  // manager; there is no /dev/gpiomem (ENOENT).
  kRootStrictIomem,
  // The same on a kernel that has the gpiomem driver.
  kRootStrictIomemWithGpiomem,
};

// The scheduling the library asked for.
struct SchedulingRequests {
  int realtime_calls = 0;      // SetRealtimePriority calls.
  int last_priority = -1;      // Priority of the last of them.
  int affinity_calls = 0;      // SetCpuAffinity calls.
  uint32_t last_cpu_mask = 0;  // Mask of the last of them.
};

// ---------------------------------------------------------------------------
// Process set-up (platform::ProcessStep).

enum class ProcessStepMode {
  kPerform,     // Recorded and done for real (the default).
  kRecordOnly,  // Recorded only; each reports success, and the process
                // counts as root (there is root to give up).
};

struct ProcessRequest {
  platform::ProcessStep step;
  uint32_t id;  // The group or user id the step sets; 0 for the others.
};

// ---------------------------------------------------------------------------
// Time.

constexpr uint64_t kDefaultStoreNanos = 10;  // One register store.
constexpr uint64_t kDefaultLoadNanos = 50;   // One register load.

// ---------------------------------------------------------------------------
// GPIO (first bank, lines 0..31).

struct RegisterCounts {
  uint64_t stores = 0;           // Every register store.
  uint64_t loads = 0;            // Every register load.
  uint64_t gpio_set = 0;         // Stores to the output-set register.
  uint64_t gpio_clear = 0;       // Stores to the output-clear register.
  uint64_t function_select = 0;  // Stores to function select 0..3.
  uint64_t pwm = 0;              // Stores to any PWM register.
  uint64_t clock = 0;            // Stores to the clock manager.
};

// ---------------------------------------------------------------------------
// PWM channel 1 and its clock.

// How many FIFO words PwmState keeps, so that the record stays bounded.
constexpr size_t kFifoRecordWords = 1 << 16;

struct PwmState {
  uint32_t control = 0;                // PWM control register.
  uint32_t range = 0;                  // Channel-1 range register.
  uint32_t clock_control = 0;          // PWM clock control (without password).
  uint32_t clock_divisor = 0;          // Integer divisor (bits 12..23 of the reg).
  bool clock_running = false;          // Enabled, source PLLD, divisor set.
  int fifo_queued = 0;                 // Periods queued and not yet played.
  std::vector<uint32_t> fifo_written;  // The first kFifoRecordWords FIFO
                                       // words since the reset.
  uint64_t periods_played = 0;         // Periods that have finished playing.
  uint64_t pulses = 0;                 // Output-enable pulses produced by the PWM.
  uint64_t active_nanos = 0;           // Total time the PWM held the line active.
  // GPIO 12 (ALT0) or 18 (ALT5) is routed to the PWM and, with a wall, it
  // is the wall's output-enable line.
  bool pwm_drives_output_enable = false;
  // Emulated time when the state was read: the counts above belong to this
  // moment, however long the caller's thread waits between two calls.
  uint64_t read_at_nanos = 0;
};

// ---------------------------------------------------------------------------
// The wall.

// The largest wall the emulator hangs: panels of an even number of 2 to 64
// rows and 1 to 1024 columns, chains of 1 to 64 panels, and as many chains
// as the board has connectors (at most 6).
constexpr int kMostPanelRows = 64;
constexpr int kMostPanelCols = 1024;
constexpr int kMostChainLength = 64;
constexpr int kMostParallel = 6;

struct WallSetup {
  int panel_rows = 32;              // Rows of LEDs of one panel.
  int panel_cols = 32;              // Columns of LEDs of one panel.
  int chain_length = 1;             // Panels per chain.
  int parallel = 1;                 // Parallel chains, 1..kMostParallel.
  int row_address_type = 0;         // 0 direct, 1 AB shift, 2 ABCD line,
                                    // 3 ABC shift, 4 SM5266.
  std::string panel_type;           // "", "FM6126A" or "FM6127". Such panels
                                    // light only once their registers are
                                    // written: FM6126A 12 and 13, FM6127 11 too.
  std::string mapping = "regular";  // The adapter board, by the name of the
                                    // library's hardware mapping for it.
  // The panels' scan pattern, by the name of the library's --led-multiplexing
  // option for it ("Stripe", ...); empty: one LED per electrical position.
  // A panel of a pattern of stretch s is electrically panel_cols * s wide and
  // panel_rows / s high; pictures show its LEDs where they sit.
  std::string multiplexing;
  // The colours of the LEDs the panels' R, G and B inputs light, in that
  // order ("RGB": as labelled; "RBG": G lights blue and B green).
  std::string colours = "RGB";
  // How long the panels' data inputs must hold a level before the clock
  // rises for the shift registers to take it; a shorter one takes the level
  // before. 0: at once.
  int setup_nanos = 0;
};

// On-time of one LED per colour, in emulated nanoseconds.
struct Light {
  uint64_t red = 0, green = 0, blue = 0;
};

// The light of every LED over a window of emulated time.
struct LightImage {
  int width = 0;
  int height = 0;
  uint64_t from_nanos = 0;
  uint64_t to_nanos = 0;
  std::vector<Light> leds;  // width * height, row by row.
  uint64_t window_nanos() const { return to_nanos - from_nanos; }
  // REQUIRES: 0 <= x < width, 0 <= y < height.
  const Light &at(int x, int y) const { return leds[y * width + x]; }
};

// What the FM6126A/FM6127 configuration registers of one panel hold. A
// register is written by clocking data while strobe is high at the end of a
// shift: 10 columns select register 11, 11 register 12, 12 register 13.
// `value` holds the 16 bits of the panel's column drivers, bit 15 being the
// first column of each group of 16; `uniform` is false if the drivers of the
// panel (its 16-column groups and its colour lines) got different words.
struct PanelRegister {
  bool written = false;
  uint16_t value = 0;
  bool uniform = true;
};

// ---------------------------------------------------------------------------
// Signal traces.

// How many level changes a recording holds at most.
constexpr size_t kMaxVcdChanges = 4 << 20;

}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_TYPES_H
