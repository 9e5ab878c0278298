/* The parsers of runs of pixel lines behind px_on_lines, one per set of
 * vector instructions (px-lines-parse.h has what they share). */
#ifndef PXWALL_PX_LINES_H
#define PXWALL_PX_LINES_H

#include <stddef.h>
#include <stdint.h>

#include "net.h"
#include "px.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Draws the pixel lines of the common shape from the start of `text` on
 * (px_on_lines), adds them to the count *pixels (PX_ADD) and returns the
 * bytes they fill. */
typedef size_t px_lines_parser(net_client *client, const char *text, size_t len, uint64_t *pixels);

/* Each exists where the build targets its machine, and runs where
 * px_parser_available says so. */
px_lines_parser px_lines_sse41, px_lines_avx2, px_lines_neon;

/* The parser px_on_lines uses now. */
px_lines_parser *px_lines_in_use(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_PX_LINES_H */
