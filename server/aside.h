/* Files pxwall cannot use, moved aside for the operator to look at: a saved
 * picture it cannot read or of another size, a timelapse of another wall.
 * Never deleted, and never put in the place of another file. */
#ifndef PXWALL_ASIDE_H
#define PXWALL_ASIDE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Most files of one name moved aside: PATH.aside-1 to PATH.aside-999. */
#define ASIDE_MOST 999

/* Renames the file `path` to the first of PATH.aside-1, PATH.aside-2, ...
 * that does not exist, and names it in `moved_to`. Returns 1; 0 with errno
 * set when it cannot be moved. */
int aside_move(const char *path, char *moved_to, size_t size);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_ASIDE_H */
