// Reading a kernel file to its end, shared by the platform backends'
// ReadSystemFile; each backend opens the file its own way.
#ifndef RGBMATRIX_SYSTEM_FILE_INTERNAL_H
#define RGBMATRIX_SYSTEM_FILE_INTERNAL_H

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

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

}  // namespace internal
}  // namespace platform
}  // namespace rgb_matrix

#endif  // RGBMATRIX_SYSTEM_FILE_INTERNAL_H
