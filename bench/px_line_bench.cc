// Per-line cost of the pixel server without sockets: splitting input into
// lines, and parsing and drawing pixel commands.
#include <benchmark/benchmark.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <panelc.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "../tests/test-frames.h"
#include "net.h"
#include "px.h"

namespace {

// Lines per pass: enough that branch predictors cannot learn the sequence.
constexpr int kLines = 65536;

// Pixel lines over the whole 192 x 128 picture in random colours.
std::vector<std::string> PixelLines(int count) {
  std::mt19937 random(1);
  std::vector<std::string> lines;
  char line[64];
  for (int i = 0; i < count; i++) {
    snprintf(line, sizeof(line), "PX %u %u %06x", unsigned(random() % PX_WIDTH),
             unsigned(random() % PX_HEIGHT), unsigned(random() & 0xffffff));
    lines.push_back(line);
  }
  return lines;
}

void Ignore(net_client *, const char *) {}

void BM_SplitLines(benchmark::State &state) {
  std::string stream;
  for (const std::string &line : PixelLines(kLines)) stream += line + "\n";
  char buffer[NET_LINE_BUFFER_SIZE];
  line_buffer = buffer;
  netcb_on_read = Ignore;
  event_base *base = event_base_new();
  bufferevent *pair[2];
  bufferevent_pair_new(base, 0, pair);
  net_client client{};
  client.fd = -1;
  client.bufev = pair[0];
  evbuffer *input = bufferevent_get_input(pair[0]);
  evbuffer_unfreeze(input, 0);
  // Pieces the size libevent reads from a socket at once.
  const size_t kPiece = 4096;
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += kPiece) {
      evbuffer_add_reference(input, stream.data() + at, std::min(kPiece, stream.size() - at),
                             nullptr, nullptr);
      netev_on_read(pair[0], &client);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * int64_t(stream.size()));
  bufferevent_free(pair[0]);
  bufferevent_free(pair[1]);
  event_base_free(base);
}
BENCHMARK(BM_SplitLines);

void BM_PixelCommand(benchmark::State &state) {
  // One after the other in memory, as the server reads them.
  std::string packed;
  for (const std::string &line : PixelLines(kLines)) packed += line + '\0';
  rgb_matrix::internal::TestFrames frames(64, 192, 2);
  px_set_offscreen_canvas(reinterpret_cast<LedCanvas *>(frames.NewFrame()));
  net_client client{};  // Pixel commands send nothing.
  for (auto _ : state) {
    for (const char *line = packed.data(); line < packed.data() + packed.size();
         line += strlen(line) + 1) {
      px_on_read(&client, line);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  px_set_offscreen_canvas(nullptr);
}
BENCHMARK(BM_PixelCommand);

void BM_SetPixel(benchmark::State &state) {
  std::mt19937 random(1);
  std::vector<uint32_t> pixels(kLines);
  for (uint32_t &p : pixels) p = random();
  rgb_matrix::internal::TestFrames frames(64, 192, 2);
  LedCanvas *canvas = reinterpret_cast<LedCanvas *>(frames.NewFrame());
  for (auto _ : state) {
    for (uint32_t p : pixels) {
      led_canvas_set_pixel(canvas, int(p % PX_WIDTH), int((p >> 8) % PX_HEIGHT), uint8_t(p >> 16),
                           uint8_t(p >> 24), uint8_t(p));
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t(pixels.size()));
}
BENCHMARK(BM_SetPixel);

}  // namespace
