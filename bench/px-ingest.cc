// px-ingest: feeds a fixed stream of pixel lines through one connection's
// read path (read, split, parse, store), as a loop of pxwall does, for
// counting the instructions per line on any machine:
//
//   px-ingest LINES PASSES
//   valgrind --tool=callgrind --toggle-collect=netev_on_read build/bench/px-ingest 65536 4
//
// The stream is the same on every run; it prints the pixels counted.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fed-connection.h"
#include "number-arg.h"
#include "px.h"

int main(int argc, char **argv) {
  long lines, passes;
  if (argc != 3 || arg_parse_number(argv[1], 1, 1 << 24, &lines) != 0 ||
      arg_parse_number(argv[2], 1, 1000, &passes) != 0) {
    fprintf(stderr, "usage: px-ingest LINES PASSES  (LINES 1..%d, PASSES 1..1000)\n", 1 << 24);
    return 2;
  }
  const std::string stream = PixelStream(static_cast<int>(lines));
  netcb_on_read = px_on_read;
  FedConnection connection;
  for (long pass = 0; pass < passes; pass++) connection.Feed(stream);
  printf("%" PRIu64 " pixels\n", px_pixelcount());
  return 0;
}
