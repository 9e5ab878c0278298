// How many descriptors this process has open, for tests of what a server
// holds.
#ifndef PXWALL_TESTS_OPEN_DESCRIPTORS_H
#define PXWALL_TESTS_OPEN_DESCRIPTORS_H

#include <dirent.h>

// Descriptors this process has open (with the one that counts them).
inline int OpenDescriptors() {
  int open = 0;
  DIR *fds = opendir("/proc/self/fd");
  for (dirent *entry; fds != nullptr && (entry = readdir(fds)) != nullptr;) open++;
  if (fds != nullptr) closedir(fds);
  return open;
}

#endif  // PXWALL_TESTS_OPEN_DESCRIPTORS_H
