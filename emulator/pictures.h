// Snapshots and the live view, the emulated Pi's pictures of its wall. They
// need libpng and libevent, so they form a library of their own
// (panel-emulator-pictures) that only programs showing the wall link; the
// rest of the emulator finds them through one weak symbol.
#ifndef PXWALL_EMULATOR_PICTURES_H
#define PXWALL_EMULATOR_PICTURES_H

#include "settings.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {

class Keeper;
class Machine;

// The pictures a program's settings ask for, running from their start.
class Pictures {
 public:
  virtual ~Pictures() = default;
  // Puts the last snapshot in place; none is taken after it.
  virtual void Finish() = 0;
};

// Starts the snapshots (put in place by `keeper`) and the live view of
// `machine`'s light that `settings` ask for: the view listens from now on.
// Lives until the process ends; a failure ends the process with status 1
// and a message. Null in a program built without panel-emulator-pictures.
extern "C" Pictures *pxwall_emulator_start_pictures(const Settings &settings, Machine *machine,
                                                    Keeper *keeper) __attribute__((weak));

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_PICTURES_H
