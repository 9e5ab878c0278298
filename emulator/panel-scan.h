// Multiplexed panels as the emulator knows them: where each LED of a panel
// wired in one of the common scan patterns sits on the panel's shift
// registers and rows. The emulator keeps its own table and links nothing of
// the library, so that a library mapper that disagrees with a panel shows as
// wrong light. Any thread.
#ifndef PXWALL_EMULATOR_PANEL_SCAN_H
#define PXWALL_EMULATOR_PANEL_SCAN_H

#include <string>
#include <vector>

namespace rgb_matrix {
namespace emulator {
namespace internal {

// A panel of cols x rows LEDs wired in a scan pattern: electrically it is
// `stretch` times wider and `stretch` times lower, and electrical position
// (x, y) of it lights LED led_of[y * cols * stretch + x], an index y * cols
// + x of its LEDs.
struct PanelScan {
  int stretch = 1;
  std::vector<int> led_of;
};

// The scan patterns by the names the library's --led-multiplexing options
// give them, comma-separated, for messages.
std::string ScanNames();

// The scan of a panel of `cols` x `rows` LEDs wired as `name` (empty: wired
// straight, one LED per electrical position). False with why in `error`
// when the emulator knows no such pattern, or the pattern does not light
// every LED of a panel of that size from a place of its own.
bool FindPanelScan(const std::string &name, int cols, int rows, PanelScan *scan,
                   std::string *error);

// Whether `colours` names each of the LED colours R, G and B once, in the
// order of the panel inputs that light them (WallSetup::colours).
bool ValidColours(const std::string &colours);

// The longest data set-up time a wall may have (WallSetup::setup_nanos).
constexpr int kMaxSetupNanos = 1000;

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_PANEL_SCAN_H
