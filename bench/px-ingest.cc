// px-ingest: feeds a fixed stream of pixel lines, or of PB records, through
// one connection's read path (read, split, parse, store), as a loop of pxwall
// does, for counting the instructions per pixel on any machine:
//
//   px-ingest PIXELS PASSES [text|pb]
//   valgrind --tool=callgrind --toggle-collect=netev_on_read build/bench/px-ingest 65536 4
//   valgrind --tool=callgrind --toggle-collect=netev_on_read build/bench/px-ingest 65536 4 pb
//
// The stream is the same on every run; it prints the pixels counted and the
// parser of pixel lines used (PXWALL_PARSER chooses another).
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fed-connection.h"
#include "number-arg.h"
#include "px.h"

int main(int argc, char **argv) {
  long pixels, passes;
  const bool records = argc == 4 && strcmp(argv[3], "pb") == 0;
  if (argc < 3 || argc > 4 || (argc == 4 && !records && strcmp(argv[3], "text") != 0) ||
      arg_parse_number(argv[1], 1, 1 << 24, &pixels) != 0 ||
      arg_parse_number(argv[2], 1, 1000, &passes) != 0) {
    fprintf(stderr,
            "usage: px-ingest PIXELS PASSES [text|pb]  (PIXELS 1..%d, PASSES 1..1000; PX lines "
            "or PB records, default text)\n",
            1 << 24);
    return 2;
  }
  const std::string stream =
      records ? PixelRecords(static_cast<int>(pixels)) : PixelStream(static_cast<int>(pixels));
  px_set_callbacks();
  FedConnection connection;
  for (long pass = 0; pass < passes; pass++) connection.Feed(stream);
  printf("%" PRIu64 " pixels, parser %s\n", px_pixelcount(), px_parser_names[px_parser_in_use()]);
  return 0;
}
