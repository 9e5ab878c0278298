/* Moving a file aside without replacing another. */
#define _GNU_SOURCE /* renameat2 */
#include "aside.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

/* Renames `from` to `to` unless `to` exists. */
static int aside_rename(const char *from, const char *to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  /* A file system that cannot rename without replacing: a second name, then
   * the first one gone, fails as well where `to` exists. */
  if (link(from, to) != 0) return -1;
  return unlink(from);
}

int aside_move(const char *path, char *moved_to, size_t size) {
  for (int n = 1; n <= ASIDE_MOST; n++) {
    if (snprintf(moved_to, size, "%s.aside-%d", path, n) >= (int)size) {
      errno = ENAMETOOLONG;
      return 0;
    }
    if (aside_rename(path, moved_to) == 0) return 1;
    if (errno != EEXIST) return 0;
  }
  errno = EEXIST;
  return 0;
}
