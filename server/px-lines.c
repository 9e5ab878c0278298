/* The choice among the parsers of runs of pixel lines, and their tables. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "px-lines.h"

#if defined(__arm__)
#include <sys/auxv.h>
#endif

/* Keeps one parser choice for the whole process, made at the first request or set through
   px_use_parser. A choice is an index shared by the name and function tables, so both must keep
   the same order. The first px_lines_in_use asks the environment, then the processor, and stores
   the result; later calls just load the function pointer. */
const char *const px_parser_names[PX_PARSER_COUNT] = {"plain", "sse4.1", "avx2", "neon"};

/* Takes no line: every one goes to px_on_read. */
static size_t px_lines_plain(net_client *client, const char *text, size_t len, uint64_t *pixels) {
  (void)client;
  (void)text;
  (void)len;
  (void)pixels;
  return 0;
}

/* NULL marks a parser this build lacks; px_parser_available tests for it before any entry is
   chosen. */
static px_lines_parser *const px_parsers[PX_PARSER_COUNT] = {
    px_lines_plain,
#if defined(__x86_64__) || defined(__i386__)
    px_lines_sse41,
    px_lines_avx2,
    NULL,
#elif defined(__arm__) || defined(__aarch64__)
    NULL,
    NULL,
    px_lines_neon,
#else
    NULL,
    NULL,
    NULL,
#endif
};

int px_parser_available(px_parser parser) {
  /* The range check comes first, as it guards the table index. */
  if (parser < 0 || parser >= PX_PARSER_COUNT || px_parsers[parser] == NULL) return 0;
  switch (parser) {
#if defined(__x86_64__) || defined(__i386__)
    case PX_PARSER_SSE41:
      return __builtin_cpu_supports("sse4.1");
    case PX_PARSER_AVX2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
             __builtin_cpu_supports("bmi2");
#elif defined(__arm__)
    case PX_PARSER_NEON:
      return (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0;
#endif
    /* A parser with no case here needs no check at run time: plain anywhere, and neon on aarch64. */
    default:
      return 1;
  }
}

/* The parser in use and its function, PX_PARSER_COUNT and null until
 * chosen. __atomic access: loops may make the first choice at once, and they
 * make the same. */
static px_parser px_chosen = PX_PARSER_COUNT;
static px_lines_parser *px_chosen_lines;

/* `parser` must be available: a NULL entry stored here would reach the callers of px_lines_in_use. */
static void px_choose(px_parser parser) {
  __atomic_store_n(&px_chosen, parser, __ATOMIC_RELAXED);
  __atomic_store_n(&px_chosen_lines, px_parsers[parser], __ATOMIC_RELAXED);
}

int px_use_parser(px_parser parser) {
  if (!px_parser_available(parser)) return 0;
  px_choose(parser);
  return 1;
}

/* The fastest parser available. */
static px_parser px_fastest_parser(void) {
  /* A higher index is preferred: on x86 with AVX2, 3 (neon) is NULL and fails, then 2 (avx2) is
     returned. */
  for (int parser = PX_PARSER_COUNT - 1; parser > PX_PARSER_PLAIN; parser--) {
    if (px_parser_available((px_parser)parser)) return (px_parser)parser;
  }
  return PX_PARSER_PLAIN;
}

px_parser px_default_parser(void) {
  const char *name = getenv("PXWALL_PARSER");
  const px_parser fastest = px_fastest_parser();
  if (name == NULL || *name == '\0') return fastest;
  for (int parser = 0; parser < PX_PARSER_COUNT; parser++) {
    /* The match is exact, so "AVX2" falls through to the last message. */
    if (strcmp(name, px_parser_names[parser]) != 0) continue;
    if (px_parser_available((px_parser)parser)) return (px_parser)parser;
    fprintf(stderr, "pxwall: PXWALL_PARSER=%s: this machine cannot run it; using %s\n", name,
            px_parser_names[fastest]);
    return fastest;
  }
  fprintf(stderr, "pxwall: PXWALL_PARSER=%s is none of plain, sse4.1, avx2, neon; using %s\n", name,
          px_parser_names[fastest]);
  return fastest;
}

px_parser px_parser_in_use(void) {
  px_parser parser = __atomic_load_n(&px_chosen, __ATOMIC_RELAXED);
  if (parser == PX_PARSER_COUNT) {
    parser = px_default_parser();
    px_choose(parser);
  }
  return parser;
}

px_lines_parser *px_lines_in_use(void) {
  px_lines_parser *lines = __atomic_load_n(&px_chosen_lines, __ATOMIC_RELAXED);
  /* A thread may see px_chosen set and this pointer still null; indexing the table by the choice
     gives the same function. */
  return lines != NULL ? lines : px_parsers[px_parser_in_use()];
}
