// The emulated Pi's outputs: snapshots, the VCD recording of the settings,
// the keeper, the live view, and the hooks that make them whole as the
// program ends.
#ifndef PXWALL_EMULATOR_OUTPUTS_H
#define PXWALL_EMULATOR_OUTPUTS_H

namespace rgb_matrix {
namespace emulator {
namespace internal {

class Machine;
class View;

// Starts the outputs `machine`'s settings ask for: the VCD recording, the
// keeper (for snapshots and a temporary root folder), snapshots every
// interval, the live view `view` (null: none), and makes them whole when the
// program ends: at exit and on SIGINT or SIGTERM (when the program leaves
// those signals to their default) the last picture is put in place, the VCD
// recording finished and the keeper told. A failure ends the process with
// status 1 and a message. REQUIRES: once, with the process's machine, before
// the program could give up root.
void StartOutputs(Machine *machine, View *view);

// Makes the outputs whole now, as at exit (see emulator::FinishOutputs).
void FinishOutputs();

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_OUTPUTS_H
