// The PXWALL_EMU_* settings, read once as the machine starts.
#ifndef PXWALL_EMULATOR_SETTINGS_H
#define PXWALL_EMULATOR_SETTINGS_H

#include <stdint.h>
#include <sys/socket.h>

#include <string>

#include "emulator-types.h"
#include "arrangement.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {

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

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_SETTINGS_H
