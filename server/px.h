/* pxwall's pixel protocol: one command per line, drawn into the wall's
 * picture, and binary pixels: records of NET_RECORD_SIZE (10) bytes, "PB", x and y
 * as 16-bit little-endian numbers, then red, green, blue and alpha bytes.
 *
 * "OFFSET x y" adds (x, y) to the coordinates of every later PX and PB of its
 * connection, replacing an earlier offset. A colour's alpha is ignored unless
 * px_server.alpha is set; then it blends over the pixel, each channel becoming
 * old + (new - old) * alpha / 255, rounded.
 *
 * px_on_loop, px_on_connect, px_on_read, px_on_lines, px_on_records and
 * px_on_close are the connection layer's callbacks (net.h); each but px_on_loop runs on the thread
 * of the connection's loop. Every loop counts its own connections and pixels, in the px_counts
 * px_on_loop gives it as its data, and STATS adds them up. The picture (px-picture.h) is drawn
 * into by all loops, each into a layer of its own, and merged by the display thread (display.h),
 * which turns it into frames.
 */
#ifndef PXWALL_PX_H
#define PXWALL_PX_H

#include <stddef.h>
#include <stdint.h>

#include "net.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The size of the fixed wall's picture, which pxwall shows unless its flags
 * drive another wall. */
#define PX_WIDTH 192
#define PX_HEIGHT 128

/* The counts of one loop, written by its thread only and read by any, with
 * relaxed atomics. A cache line each, since a loop adds to its own for every
 * pixel. */
typedef struct px_counts {
  uint64_t pixels __attribute__((aligned(64))); /* Pixel commands accepted. */
  uint32_t connections;                         /* Connections open. */
  struct px_painter *painter; /* Its drawing (px-picture.h); its thread's alone. */
  /* Of `pixels`, those told to the players who set them (px_on_taken); its
   * thread only. */
  uint64_t told;
} px_counts;

/* What the protocol keeps for the whole process. */
typedef struct px_state {
  /* The picture's size, reported by "SIZE": PX_WIDTH x PX_HEIGHT until
   * px_picture_resize. */
  uint32_t width, height;
  /* Non-zero: alpha blends (pxwall's --alpha). Set before any loop runs. */
  int alpha;
  px_counts loops[NET_MAX_LOOPS]; /* By the index of the loop (net_loop). */
} px_state;

extern px_state px_server;

/* Makes the picture (px-picture.h) width x height pixels, all black; 0 with
 * a message on stderr when there is no memory for it.
 * REQUIRES: no loop and no display thread runs yet; width, height >= 1. */
int px_picture_resize(int width, int height);

/* Connections currently open, over all loops. Any thread. */
uint32_t px_clientcount(void);
/* Pixel commands accepted since start, over all loops. Any thread. */
uint64_t px_pixelcount(void);

/* Gives the loop its counts, px_server.loops[loop->index], as its data, and
 * a layer of the picture (px_picture_add_loop); ends the process with a
 * message where there is no memory for it. */
void px_on_loop(net_loop *loop);
/* Counts a new connection. */
void px_on_connect(net_client *client);
/* Answers or executes one command line. */
void px_on_read(net_client *client, const char *line);
/* Draws the pixel lines of the common shape from the start of `text` on, as
 * px_on_read would, and returns the bytes they fill, *lines how many they
 * are: netcb_on_lines (net.h).
 * The common shape is "PX x y colour" and a line feed, with x and y of one to
 * three decimal digits, a colour of two, six or eight hexadecimal ones and
 * single blanks between; the parser in use (px_use_parser) reads several
 * bytes of a line at once with the machine's vector instructions. */
size_t px_on_lines(net_client *client, const char *text, size_t len, size_t *lines);
/* Draws `count` PB records of NET_RECORD_SIZE bytes, one after the other. */
void px_on_records(net_client *client, const char *records, size_t count);
/* Counts a closed connection. */
void px_on_close(net_client *client);
/* Tells the connection's player the pixels it set in the read just handed
 * over (netcb_on_taken). */
void px_on_taken(net_client *client);

/* Puts the callbacks above into the connection layer's slots (net.h), as
 * pxwall serves: chooses the default parser (px_default_parser, below) now,
 * so that a word on PXWALL_PARSER comes once, and sets px_on_lines wherever
 * that parser takes lines, so that the connection layer offers it lines only
 * then.
 * REQUIRES: no loop runs yet. */
void px_set_callbacks(void);

/* The parsers px_on_lines may use. PX_PARSER_PLAIN takes no line, so that
 * every line goes to px_on_read; the others are named for the vector
 * instructions they need, and draw exactly what px_on_read would. */
typedef enum px_parser {
  PX_PARSER_PLAIN,
  PX_PARSER_SSE41, /* x86 */
  PX_PARSER_AVX2,  /* x86 */
  PX_PARSER_NEON,  /* ARM */
  PX_PARSER_COUNT
} px_parser;

/* Their names, as the environment variable PXWALL_PARSER takes them:
 * "plain", "sse4.1", "avx2", "neon". */
extern const char *const px_parser_names[PX_PARSER_COUNT];

/* Whether this build and this machine can run `parser`. */
int px_parser_available(px_parser parser);

/* Makes px_on_lines use `parser` from now on; 0 where it is not available.
 * Until it is called, px_on_lines uses the parser PXWALL_PARSER names, or
 * the fastest available, chosen at its first call.
 * REQUIRES: no loop runs. */
int px_use_parser(px_parser parser);

/* The parser px_on_lines uses now. */
px_parser px_parser_in_use(void);

/* The parser PXWALL_PARSER names, the fastest available where it names none,
 * with a word on stderr where it names one that is unknown or not
 * available: what px_on_lines uses unless px_use_parser chose another. */
px_parser px_default_parser(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_PX_H */
