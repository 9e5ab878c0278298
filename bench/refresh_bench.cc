// Refresh rate of the pxwall wall (two parallel chains of six 64 x 32 panels,
// mapping "regular", GPIO slowdown 4, 11 PWM bits, 130 ns base time) on the
// emulated Pi 3 and Pi 4 with either pulser, and on the Pi 3 with the PWM
// pulser while the live view serves browsers. The benchmark time is the host
// time one emulated refresh takes; the counters give the refresh rate in
// emulated time, on the host, and how much faster than real time the
// emulated Pi runs (below 1: slower).
//
// The Pi model, the register mappings and the output-enable pulser are made
// once per process, so each configuration is measured in a child process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "emulator.h"
#include "framebuffer-internal.h"
#include "gpio.h"
#include "panel-driver.h"
#include "platform.h"

namespace {

namespace emu = rgb_matrix::emulator;
using rgb_matrix::GPIO;
using rgb_matrix::internal::Framebuffer;
using rgb_matrix::internal::PanelDriver;
using rgb_matrix::internal::PixelDesignatorMap;

constexpr int kRows = 32, kPanelColumns = 64, kChain = 6, kParallel = 2;
constexpr int kColumns = kPanelColumns * kChain;
constexpr int kSlowdown = 4, kPwmBits = 11, kBaseNanos = 130;
constexpr int kWarmUpRefreshes = 2, kMeasuredRefreshes = 10;
// Long enough for a viewer to fetch dozens of pictures.
constexpr int kWatchedRefreshes = 1000;
// A browser on the view's page asks for a picture this often.
constexpr int kPageMs = 80;

// How long the wall is measured, and what watches it meanwhile: `viewers`
// clients of the live view, each fetching a picture every `pause_ms` (0: as
// fast as it can).
struct Watchers {
  int refreshes = kMeasuredRefreshes;
  int viewers = 0;
  int pause_ms = 0;
};

struct Measurement {
  double emulated_nanos_per_refresh = 0;
  double host_nanos_per_refresh = 0;
  double pictures_per_second = 0;  // Fetched by all viewers together.
  bool ok = false;
};

// A port of the loopback address nothing listens on.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(sin);
  bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
  getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &length);
  close(fd);
  return ntohs(sin.sin_port);
}

// Fetches the view's picture as the page does, until `stop`; counts the
// pictures it got.
void View(uint16_t port, int pause_ms, const std::atomic<bool> *stop, std::atomic<int> *pictures) {
  const std::string request = "GET /wall.png HTTP/1.0\r\n\r\n";
  while (!stop->load()) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
      char chunk[16 * 1024];
      size_t got = 0;
      ssize_t n;
      while ((n = recv(fd, chunk, sizeof(chunk), 0)) > 0) got += static_cast<size_t>(n);
      if (got > 0) ++*pictures;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
}

// Sets the wall up as the matrix does and puts a colourful frame out
// repeatedly, as the refresh thread does without dithering, while
// `watchers` fetch pictures of it.
Measurement Measure(int model, bool hardware_pulser, const Watchers &watchers) {
  const uint16_t port = watchers.viewers > 0 ? FreePort() : 0;
  if (port != 0) setenv("PXWALL_EMU_VIEW", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  emu::StageModel(model);
  PanelDriver &driver = rgb_matrix::internal::ProcessPanelDriver();
  driver.SelectMapping("regular");
  GPIO io;
  if (!io.Init(kSlowdown)) return {};
  const rgb_matrix::platform::WallDescription wall = {
      driver.mapping()->name, kRows, kPanelColumns, kChain, kParallel, 0, nullptr};
  rgb_matrix::platform::DescribeWall(wall);
  PanelDriver::Setup setup;
  setup.io = &io;
  setup.rows = kRows;
  setup.parallel = kParallel;
  setup.allow_hardware_pulsing = hardware_pulser;
  setup.pwm_lsb_nanoseconds = kBaseNanos;
  setup.columns = kColumns;
  driver.Start(setup);

  PixelDesignatorMap *map = nullptr;
  std::unique_ptr<Framebuffer> frame(
      new Framebuffer(driver.mapping(), kRows, kColumns, kParallel, 0, "RGB", false, &map));
  frame->SetPWMBits(kPwmBits);
  for (int y = 0; y < kRows * kParallel; ++y) {
    for (int x = 0; x < kColumns; ++x) {
      frame->SetPixel(x, y, x * 255 / kColumns, y * 255 / (kRows * kParallel), (x + y) & 0xff);
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<int> pictures{0};
  std::vector<std::thread> viewers;
  for (int i = 0; i < watchers.viewers; ++i) {
    viewers.emplace_back(View, port, watchers.pause_ms, &stop, &pictures);
  }
  const int refreshes = watchers.refreshes;
  for (int i = 0; i < kWarmUpRefreshes; ++i) driver.DumpToMatrix(*frame, 0);
  const uint64_t emulated_start = emu::NowNanos();
  const auto host_start = std::chrono::steady_clock::now();
  for (int i = 0; i < refreshes; ++i) driver.DumpToMatrix(*frame, 0);
  const std::chrono::duration<double, std::nano> host =
      std::chrono::steady_clock::now() - host_start;
  stop = true;
  for (std::thread &viewer : viewers) viewer.join();
  Measurement m;
  m.emulated_nanos_per_refresh = static_cast<double>(emu::NowNanos() - emulated_start) / refreshes;
  m.host_nanos_per_refresh = host.count() / refreshes;
  m.pictures_per_second = pictures * 1e9 / host.count();
  // Viewers that got nothing measured nothing.
  m.ok = watchers.viewers == 0 || pictures > 0;
  frame.reset();
  delete map;
  return m;
}

Measurement MeasureInChild(int model, bool hardware_pulser, const Watchers &watchers = {}) {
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
    const Measurement m = Measure(model, hardware_pulser, watchers);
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

// The same wall on the Pi 3 with the PWM pulser, unwatched and with viewers
// of the live view: a browser's pace, four of them, and four that ask again
// as soon as they have their picture.
void BM_WatchedRefresh(benchmark::State &state) {
  Watchers watchers;
  watchers.refreshes = kWatchedRefreshes;
  watchers.viewers = static_cast<int>(state.range(0));
  watchers.pause_ms = static_cast<int>(state.range(1));
  state.SetLabel(watchers.viewers == 0
                     ? "no view"
                     : std::to_string(watchers.viewers) + " viewer(s), " +
                           (watchers.pause_ms > 0 ? "a browser's pace" : "without a pause"));
  Measurement m;
  for (auto _ : state) {
    m = MeasureInChild(rgb_matrix::PI_MODEL_3, true, watchers);
    if (!m.ok) {
      state.SkipWithError("the measuring child failed, or its viewers got no picture");
      return;
    }
    state.SetIterationTime(m.host_nanos_per_refresh * 1e-9);
  }
  state.counters["host_refresh_hz"] = 1e9 / m.host_nanos_per_refresh;
  state.counters["real_time_factor"] = m.emulated_nanos_per_refresh / m.host_nanos_per_refresh;
  state.counters["pictures_per_s"] = m.pictures_per_second;
}

BENCHMARK(BM_WatchedRefresh)
    ->ArgNames({"viewers", "pause_ms"})
    ->Args({0, 0})
    ->Args({1, kPageMs})
    ->Args({4, kPageMs})
    ->Args({4, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
