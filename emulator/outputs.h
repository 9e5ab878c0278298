// The emulated Pi's outputs: the keeper, the VCD recording of the settings,
// snapshots and the live view, and the hooks that make them whole as the
// program ends. Each starts at the program's first use that needs it, so a
// program that only pokes registers starts none but what its root folder
// needs.
#ifndef PXWALL_EMULATOR_OUTPUTS_H
#define PXWALL_EMULATOR_OUTPUTS_H

namespace rgb_matrix {
namespace emulator {
namespace internal {

class EmulatedRoot;
class Machine;

// Each of these starts its outputs once, with the process's machine, before
// the program could give up root; a failure ends the process with status 1
// and a message. From the first on, the outputs are made whole at exit and,
// once a recording or snapshots run, on SIGINT or SIGTERM (when the program
// leaves those signals to their default): the recording finished, the last
// picture put in place and the keeper told.
//
// As `machine`'s root folder is opened or made: the keeper (for snapshots
// and a temporary root folder).
void StartKeeper(Machine *machine, const EmulatedRoot &root);
// As the program first opens a memory device, before it could write a
// register: the settings' VCD recording.
void StartRecording(Machine *machine);
// As the program describes its wall: snapshots every interval and the live
// view.
void StartPictures(Machine *machine);

// Makes the outputs whole now, as at exit (see emulator::FinishOutputs).
void FinishOutputs();

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_OUTPUTS_H
