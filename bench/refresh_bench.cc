// Refresh rate of the pxwall wall (two parallel chains of six 64 x 32 panels,
// mapping "regular", GPIO slowdown 4, 11 PWM bits, 130 ns base time) on the
// emulated Pi 3 and Pi 4 with either pulser. The benchmark time is the host
// time one emulated refresh takes; the counters give the refresh rate in
// emulated time, on the host, and how much faster than real time the
// emulated Pi runs (below 1: slower).
//
// The Pi model, the register mappings and the output-enable pulser are made
// once per process, so each configuration is measured in a child process.
#include <stdint.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "emulator.h"
#include "framebuffer-internal.h"
#include "gpio.h"
#include "platform.h"

namespace {

namespace emu = rgb_matrix::emulator;
using rgb_matrix::GPIO;
using rgb_matrix::internal::Framebuffer;
using rgb_matrix::internal::PixelDesignatorMap;

constexpr int kRows = 32, kPanelColumns = 64, kChain = 6, kParallel = 2;
constexpr int kColumns = kPanelColumns * kChain;
constexpr int kSlowdown = 4, kPwmBits = 11, kBaseNanos = 130;
constexpr int kWarmUpRefreshes = 2, kMeasuredRefreshes = 10;

struct Measurement {
  double emulated_nanos_per_refresh = 0;
  double host_nanos_per_refresh = 0;
  bool ok = false;
};

// Sets the wall up as the matrix does and puts a colourful frame out
// repeatedly, as the refresh thread does without dithering.
Measurement Measure(int model, bool hardware_pulser) {
  emu::StageModel(model);
  Framebuffer::InitHardwareMapping("regular");
  GPIO io;
  if (!io.Init(kSlowdown)) return {};
  const rgb_matrix::platform::WallDescription wall = {
      Framebuffer::hardware_mapping_->name, kRows, kPanelColumns, kChain, kParallel, 0, nullptr};
  rgb_matrix::platform::DescribeWall(wall);
  Framebuffer::InitGPIO(&io, kRows, kParallel, hardware_pulser, kBaseNanos, 0, 0);

  PixelDesignatorMap *map = nullptr;
  std::unique_ptr<Framebuffer> frame(
      new Framebuffer(kRows, kColumns, kParallel, 0, "RGB", false, &map));
  frame->SetPWMBits(kPwmBits);
  for (int y = 0; y < kRows * kParallel; ++y) {
    for (int x = 0; x < kColumns; ++x) {
      frame->SetPixel(x, y, x * 255 / kColumns, y * 255 / (kRows * kParallel), (x + y) & 0xff);
    }
  }

  for (int i = 0; i < kWarmUpRefreshes; ++i) frame->DumpToMatrix(&io, 0);
  const uint64_t emulated_start = emu::NowNanos();
  const auto host_start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMeasuredRefreshes; ++i) frame->DumpToMatrix(&io, 0);
  const std::chrono::duration<double, std::nano> host =
      std::chrono::steady_clock::now() - host_start;
  Measurement m;
  m.emulated_nanos_per_refresh =
      static_cast<double>(emu::NowNanos() - emulated_start) / kMeasuredRefreshes;
  m.host_nanos_per_refresh = host.count() / kMeasuredRefreshes;
  m.ok = true;
  frame.reset();
  delete map;
  return m;
}

Measurement MeasureInChild(int model, bool hardware_pulser) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    const Measurement m = Measure(model, hardware_pulser);
    const bool written = write(fds[1], &m, sizeof(m)) == static_cast<ssize_t>(sizeof(m));
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  Measurement m;
  if (read(fds[0], &m, sizeof(m)) != static_cast<ssize_t>(sizeof(m))) m.ok = false;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) m.ok = false;
  return m;
}

void BM_EmulatedRefresh(benchmark::State &state) {
  const int model = static_cast<int>(state.range(0));
  const bool hardware_pulser = state.range(1) != 0;
  state.SetLabel(std::string(model == rgb_matrix::PI_MODEL_4 ? "Pi 4" : "Pi 3") +
                 (hardware_pulser ? ", PWM pulser" : ", timer-based pulser"));
  Measurement m;
  for (auto _ : state) {
    m = MeasureInChild(model, hardware_pulser);
    if (!m.ok) {
      state.SkipWithError("the measuring child failed");
      return;
    }
    state.SetIterationTime(m.host_nanos_per_refresh * 1e-9);
  }
  state.counters["refresh_hz"] = 1e9 / m.emulated_nanos_per_refresh;
  state.counters["emulated_us_per_refresh"] = m.emulated_nanos_per_refresh / 1000;
  state.counters["host_refresh_hz"] = 1e9 / m.host_nanos_per_refresh;
  state.counters["real_time_factor"] = m.emulated_nanos_per_refresh / m.host_nanos_per_refresh;
}

BENCHMARK(BM_EmulatedRefresh)
    ->ArgNames({"pi_model", "pwm_pulser"})
    ->Args({rgb_matrix::PI_MODEL_3, 0})
    ->Args({rgb_matrix::PI_MODEL_3, 1})
    ->Args({rgb_matrix::PI_MODEL_4, 0})
    ->Args({rgb_matrix::PI_MODEL_4, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
