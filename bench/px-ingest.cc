// px-ingest: feeds a fixed stream of pixel lines, or of PB records, through
// one connection's read path (read, split, parse, store), as a loop of pxwall
// does, for counting the instructions per pixel on any machine:
//
//   px-ingest PIXELS PASSES [text|pb] [BUDGET]
//   valgrind --tool=callgrind --toggle-collect=netev_on_read build/bench/px-ingest 65536 4
//   valgrind --tool=callgrind --toggle-collect=netev_on_read build/bench/px-ingest 65536 4 pb
//
// The stream is the same on every run; it prints the pixels counted and the
// parser of pixel lines used (PXWALL_PARSER chooses another). With BUDGET the
// connection is a player's with a budget of that many pixels a second (one
// it does not run out of, 1000000000, weighs what a budget costs a read).
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fed-connection.h"
#include "number-arg.h"
#include "px.h"

int main(int argc, char **argv) {
  long pixels, passes, budget = 0;
  const bool records = argc >= 4 && strcmp(argv[3], "pb") == 0;
  if (argc < 3 || argc > 5 || (argc >= 4 && !records && strcmp(argv[3], "text") != 0) ||
      arg_parse_number(argv[1], 1, 1 << 24, &pixels) != 0 ||
      arg_parse_number(argv[2], 1, 1000, &passes) != 0 ||
      (argc == 5 && arg_parse_number(argv[4], 1, NET_BUDGET_MOST, &budget) != 0)) {
    fprintf(stderr,
            "usage: px-ingest PIXELS PASSES [text|pb] [BUDGET]  (PIXELS 1..%d, PASSES 1..1000; PX "
            "lines or PB records, default text; BUDGET pixels a second 1..%d)\n",
            1 << 24, NET_BUDGET_MOST);
    return 2;
  }
  const std::string stream =
      records ? PixelRecords(static_cast<int>(pixels)) : PixelStream(static_cast<int>(pixels));
  px_set_callbacks();
  FedConnection connection;
  if (budget > 0) connection.AdmitAs("192.0.2.1", static_cast<uint32_t>(budget));
  for (long pass = 0; pass < passes; pass++) connection.Feed(stream);
  printf("%" PRIu64 " pixels, parser %s\n", px_pixelcount(), px_parser_names[px_parser_in_use()]);
  return 0;
}
