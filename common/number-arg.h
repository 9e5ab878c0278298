/* Whole decimal numbers, for every reader of them: the flags of pxwall, the
 * tools and the load tools, the library's --led- flags and the emulated
 * wall's variables. */
#ifndef PXWALL_COMMON_NUMBER_ARG_H
#define PXWALL_COMMON_NUMBER_ARG_H

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

/* How a number may be spelt. */
typedef enum number_spelling {
  /* As strtol takes it: leading white space and a sign allowed. */
  NUMBER_AS_STRTOL,
  /* Digits only, at most NUMBER_MOST_DIGITS of them, leading zeros counted. */
  NUMBER_DIGITS_ONLY,
} number_spelling;

/* The most digits NUMBER_DIGITS_ONLY takes: any such number fits a long long. */
#define NUMBER_MOST_DIGITS 18

/* What number_read found. */
typedef enum number_reading {
  NUMBER_READ,    /* All of the text is a number, in *value. */
  NUMBER_TOO_BIG, /* All of the text is a number, beyond reach: *value is
                     the nearest long long (LLONG_MAX for more digits than
                     NUMBER_DIGITS_ONLY takes). */
  NUMBER_JUNK,    /* Not all of the text is a number: *rest is where it stops
                     being one, `text` itself when none begins it. */
} number_reading;

/* Reads `text` as one whole decimal number spelt as `spelling` allows; *rest
 * (when `rest` is not null) is left where the number ends. */
static inline number_reading number_read(const char *text, number_spelling spelling,
                                         long long *value, const char **rest) {
  const char *ignored;
  if (rest == NULL) rest = &ignored;
  if (spelling == NUMBER_DIGITS_ONLY) {
    const size_t digits = strspn(text, "0123456789");
    *rest = text + digits;
    if (digits == 0 || text[digits] != '\0') return NUMBER_JUNK;
    if (digits > NUMBER_MOST_DIGITS) {
      *value = LLONG_MAX;
      return NUMBER_TOO_BIG;
    }
  }
  char *end;
  errno = 0;
  const long long number = strtoll(text, &end, 10);
  *rest = end;
  if (end == text || *end != '\0') return NUMBER_JUNK;
  *value = number;
  return errno == ERANGE ? NUMBER_TOO_BIG : NUMBER_READ;
}

/* Stores in *result the number all of `text` spells as `spelling` allows when
 * it is in min..max; returns 0 then and -1 otherwise. */
static inline int number_parse(const char *text, number_spelling spelling, long long min,
                               long long max, long long *result) {
  long long value;
  if (number_read(text, spelling, &value, NULL) != NUMBER_READ || value < min || value > max) {
    return -1;
  }
  *result = value;
  return 0;
}

/* A command line's number: number_parse as strtol takes it, into a long. */
static inline int arg_parse_number(const char *text, long min, long max, long *result) {
  long long value;
  if (number_parse(text, NUMBER_AS_STRTOL, min, max, &value) != 0) return -1;
  *result = (long)value;
  return 0;
}

#endif /* PXWALL_COMMON_NUMBER_ARG_H */
