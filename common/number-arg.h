/* Whole decimal numbers from a command line, for pxwall, the tools and the
 * load tools. */
#ifndef PXWALL_COMMON_NUMBER_ARG_H
#define PXWALL_COMMON_NUMBER_ARG_H

#include <errno.h>
#include <stdlib.h>

/* Stores the number `text` spells in *result when all of `text` is a decimal
 * number in min..max; returns 0 then and -1 otherwise. */
static inline int arg_parse_number(const char *text, long min, long max, long *result) {
  char *end;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return -1;
  *result = value;
  return 0;
}

#endif /* PXWALL_COMMON_NUMBER_ARG_H */
