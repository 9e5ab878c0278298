// Host time per emulated register store with the pxwall's 2 x 6 wall of
// 64 x 32 panels attached, in the pattern of the panel output loop: per
// column a masked data write and a rising clock, then latch and a pulse.
// The argument is how often each store is made (the GPIO slowdown + 1), as
// the GPIO class makes them: one repeated write; emulated_per_host tells how
// fast emulated time runs against real time. Also the cost of a mark of the
// light and of a picture of the wall.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "png-snapshot.h"
#include "emulator.h"
#include "platform.h"

namespace rgb_matrix {
namespace {

namespace emu = emulator;

uint32_t Bit(int line) {
  return uint32_t{1} << line;
}

// The "regular" adapter board, chains 0 and 1.
const uint32_t kOE = Bit(18), kClock = Bit(17), kStrobe = Bit(4);
const uint32_t kRows = Bit(22) | Bit(23) | Bit(24) | Bit(25);
const uint32_t kColour = Bit(11) | Bit(27) | Bit(7) | Bit(8) | Bit(9) | Bit(10) | Bit(12) | Bit(5) |
                         Bit(6) | Bit(19) | Bit(13) | Bit(20);

// Sets up pxwall's wall (two chains of six 64 x 32 panels); false if refused.
bool SetPxwallWall() {
  emu::WallSetup setup;
  setup.panel_cols = 64;
  setup.chain_length = 6;
  setup.parallel = 2;
  return emu::SetWall(setup);
}

void BM_RegisterStoreOnPxwall(benchmark::State &state) {
  if (!SetPxwallWall()) {
    state.SkipWithError("wall refused");
    return;
  }
  const int fd = platform::OpenMemoryDevice("/dev/mem");
  volatile uint32_t *gpio =
      platform::MapRegisterPage(fd, emu::PeripheralBase(emu::hardware_model()) + 0x200000);
  if (gpio == nullptr) {
    state.SkipWithError("no GPIO page");
    return;
  }
  const uint32_t outputs = kOE | kClock | kStrobe | kRows | kColour;
  for (int reg = 0; reg < 3; ++reg) {
    uint32_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (outputs & Bit(reg * 10 + i)) value |= 1u << (3 * i);
    }
    platform::WriteRegister(gpio + reg, value);
  }
  volatile uint32_t *set = gpio + 0x1C / 4, *clear = gpio + 0x28 / 4;
  const uint32_t data_and_clock = kColour | kClock;

  const int repeats = static_cast<int>(state.range(0));
  auto write = [repeats](volatile uint32_t *reg, uint32_t value) {
    platform::WriteRegisterRepeated(reg, value, repeats);
  };
  uint64_t stores = 0;
  int row = 0;
  const uint64_t emulated_start = emu::NowNanos();
  for (auto _ : state) {
    // One bit plane of one double row: 384 columns of varying colour.
    for (int x = 0; x < 384; ++x) {
      const uint32_t word = (x * 2654435761u) & kColour;
      write(clear, ~word & data_and_clock);
      write(set, word);
      write(set, kClock);
    }
    write(clear, data_and_clock);
    write(clear, kRows);
    write(set, (row << 22) & kRows);
    write(set, kStrobe);
    write(clear, kStrobe);
    write(clear, kOE);
    platform::SpinIterations(0, false, 1040);
    write(set, kOE);
    stores += (384 * 3 + 7) * repeats;
    row = (row + 1) % 16;
  }
  state.counters["ns_per_store"] = benchmark::Counter(
      static_cast<double>(stores), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["emulated_per_host"] = benchmark::Counter(
      static_cast<double>(emu::NowNanos() - emulated_start) * 1e-9, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<int64_t>(stores));
  platform::CloseMemoryDevice(fd);
}
BENCHMARK(BM_RegisterStoreOnPxwall)->Arg(1)->Arg(5);

// The cost of taking a mark of the whole wall's light, as a reader does.
void BM_MarkPxwall(benchmark::State &state) {
  SetPxwallWall();
  for (auto _ : state) benchmark::DoNotOptimize(emu::Mark());
}
BENCHMARK(BM_MarkPxwall);

// The cost of a picture of the whole wall as it hangs, as a snapshot or the
// live view makes one: a dark wall with eight lit LEDs, or every LED lit in
// a colour of its own.
void BM_PicturePxwall(benchmark::State &state) {
  SetPxwallWall();
  emu::internal::Arrangement arrangement;
  std::string error;
  if (!emu::internal::ReadArrangement(PXWALL_SOURCE_DIR "/emulator/layouts/pxwall.txt",
                                      &arrangement, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  emu::LightImage light = emu::Mark();
  const bool all_lit = state.range(0) != 0;
  state.SetLabel(all_lit ? "every LED lit" : "eight LEDs lit");
  for (size_t i = 0; i < light.leds.size(); ++i) {
    const uint64_t on = all_lit || i % 3001 == 7 ? 1000 + i : 0;
    light.leds[i] = {on * (i % 5), on * (i % 7), on * (i % 3)};
  }
  std::vector<uint8_t> png;
  for (auto _ : state) {
    if (!emu::internal::EncodePng(light, &arrangement, &png)) {
      state.SkipWithError("no picture");
      return;
    }
  }
  state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_PicturePxwall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rgb_matrix
