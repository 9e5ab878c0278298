// What the two backends of the platform seam share, built on the host system
// and on the seam alone (no other header of the library): reading a kernel
// file to its end, and what the board says it is.
#ifndef RGBMATRIX_PLATFORM_SHARED_H
#define RGBMATRIX_PLATFORM_SHARED_H

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

#include <string>

namespace rgb_matrix {
namespace platform {
namespace internal {

// Reads from `fd` until `size` bytes are in or the file ends, retrying reads
// cut short by a signal, then closes `fd`. Returns the bytes read, or -1 if a
// read failed.
inline int ReadToEndAndClose(int fd, char *buffer, size_t size) {
  size_t total = 0;
  while (total < size) {
    const ssize_t bytes = read(fd, buffer + total, size - total);
    if (bytes < 0 && errno == EINTR) continue;
    if (bytes < 0) {
      close(fd);
      return -1;
    }
    if (bytes == 0) break;
    total += static_cast<size_t>(bytes);
  }
  close(fd);
  return static_cast<int>(total);
}

// What the running machine says it is, from its kernel's files, each read
// through platform::ReadSystemFile (so emulated, the files staged under the
// emulated root folder).
//
// The board's name as its kernel gives it ("Raspberry Pi 2 Model B Rev
// 1.1"): the device tree's model or, where no device tree can be read (a
// container may mask it), the Model line of /proc/cpuinfo. Empty if neither
// names the board.
std::string ReadBoardName();

// The bytes (at most `limit`) of the device tree's property `property`, a
// path below the root node such as "model" or "soc/ranges", from
// /proc/device-tree or else /sys/firmware/devicetree/base. False where
// neither can be read.
bool ReadDeviceTreeProperty(const char *property, size_t limit, std::string *bytes);

// Empty if the machine identifies itself as a Raspberry Pi by its device
// tree, or, without a readable device tree, by the Model line of
// /proc/cpuinfo. Otherwise the message for stderr, ending in a newline:
// "this machine does not identify itself as a Raspberry Pi: " and what was
// found instead.
std::string NotARaspberryPiMessage();

}  // namespace internal
}  // namespace platform
}  // namespace rgb_matrix

#endif  // RGBMATRIX_PLATFORM_SHARED_H
