// The keeper process of the emulated Pi.
#ifndef PXWALL_EMULATOR_KEEPER_H
#define PXWALL_EMULATOR_KEEPER_H

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "root-folder.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {

// A process that keeps the rights the program started with and does the two
// jobs those rights are needed for once the program has given up root (the
// library drops to user "daemon" after set-up): it puts each snapshot in
// place by writing a new file beside the picture and renaming it over it, in
// a folder the program may no longer write; and once the program has ended,
// however it ended, it removes the temporary root folder. It is a child of
// the program, which waits for it as it finishes, so that no ended keeper is
// left for others to reap; a program that ends without finishing leaves it
// to whoever adopts it. Any thread; Finish by the process that started it.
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
  // has put the last picture in place, removed the root folder and ended.
  void Finish();

 private:
  std::mutex mu_;  // One sender at a time.
  int socket_ = -1;
  bool gone_ = false;
  pid_t pid_ = -1;
};

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_KEEPER_H
