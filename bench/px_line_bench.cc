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

// Pixel lines read and split by a connection, each handed to `on_read`.
void BM_Lines(benchmark::State &state, void (*on_read)(net_client *, const char *)) {
  const std::string stream = PixelStream(kLines);
  netcb_on_loop = px_on_loop;
  netcb_on_read = on_read;
  FedConnection connection;
  for (auto _ : state) connection.Feed(stream);
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * int64_t(stream.size()));
}
// Splitting alone.
BENCHMARK_CAPTURE(BM_Lines, Split, Ignore);
// Read, split, parsed and stored: what a loop does for every pixel line.
BENCHMARK_CAPTURE(BM_Lines, Ingest, px_on_read);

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
