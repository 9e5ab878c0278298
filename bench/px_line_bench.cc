// Per-line cost of the pixel server without a network: reading and splitting
// input into lines, parsing and storing pixel commands, and both together.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>

#include "fed-connection.h"
#include "net.h"
#include "px.h"

namespace {

// Lines per pass: enough that branch predictors cannot learn the sequence.
constexpr int kLines = 65536;

void Ignore(net_client *, const char *) {}

// Pixel lines read and split by a connection, each handed to `on_read`, or
// in runs to `on_lines` where given (with the parser PXWALL_PARSER names, or
// the fastest); the connection's player has a budget of `budget` pixels a
// second if that is not 0.
void BM_Lines(benchmark::State &state, void (*on_read)(net_client *, const char *),
              size_t (*on_lines)(net_client *, const char *, size_t, size_t *) = nullptr,
              uint32_t budget = 0) {
  const std::string stream = PixelStream(kLines);
  netcb_on_loop = px_on_loop;
  netcb_on_read = on_read;
  netcb_on_lines = on_lines;
  if (on_lines != nullptr) state.SetLabel(px_parser_names[px_parser_in_use()]);
  FedConnection connection;
  if (budget != 0) connection.AdmitAs("192.0.2.1", budget);
  for (auto _ : state) connection.Feed(stream);
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * int64_t(stream.size()));
}
// Splitting alone.
BENCHMARK_CAPTURE(BM_Lines, Split, Ignore);
// Read, split, parsed and stored: what a loop does for every pixel line.
BENCHMARK_CAPTURE(BM_Lines, Ingest, px_on_read);
// The same, with the lines of the common shape parsed in runs.
BENCHMARK_CAPTURE(BM_Lines, IngestRuns, px_on_read, px_on_lines);
// The same for a player with a budget it does not run out of.
BENCHMARK_CAPTURE(BM_Lines, IngestRunsWithABudget, px_on_read, px_on_lines, NET_BUDGET_MOST);

void BM_PixelCommand(benchmark::State &state) {
  // One after the other in memory, as the server reads them, with the room
  // the server leaves behind the last.
  std::string packed = PixelStream(kLines);
  std::replace(packed.begin(), packed.end(), '\n', '\0');
  const size_t lines_end = packed.size();
  packed.append(NET_INPUT_SLACK, '\0');
  net_loop loop{};
  net_client client{};  // Pixel commands send nothing.
  px_on_loop(&loop);
  client.loop = &loop;
  for (auto _ : state) {
    for (const char *line = packed.data(); line < packed.data() + lines_end;
         line += strlen(line) + 1) {
      px_on_read(&client, line);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_PixelCommand);

}  // namespace
