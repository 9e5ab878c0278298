// The live view of the emulated wall in a web browser.
#ifndef PXWALL_EMULATOR_VIEW_H
#define PXWALL_EMULATOR_VIEW_H

#include "settings.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {

// A web page at the PXWALL_EMU_VIEW address that shows the wall as it hangs
// (with the arrangement of the settings), redrawn several times a second
// from its light, with the refresh rate beside it.
class View;
class Machine;
// Listens at the view's address and readies its HTTP server: before the
// program gives up root, so that the view serves on after. Null without a
// view; a failure ends the process with status 1 and one line.
View *OpenView(const Settings &settings);
// Serves the light of `machine` on a thread of its own from now on.
void StartView(View *view, Machine *machine);

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_VIEW_H
