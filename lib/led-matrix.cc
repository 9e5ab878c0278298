// The matrix: its frames, the refresh thread that shows them, the pixel
// mapper chain and the creation of a matrix with its process set-up.
#include "led-matrix.h"

#include <assert.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "annotated-mutex.h"
#include "framebuffer-internal.h"
#include "gpio.h"
#include "hardware-mapping.h"
#include "multiplex-mappers-internal.h"
#include "panel-driver.h"
#include "pixel-mapper.h"
#include "platform.h"
#include "row-address-setter.h"
#include "thread.h"

namespace rgb_matrix {

using internal::AnnotatedMutex;
using internal::AnnotatedMutexLock;
using internal::Framebuffer;
using internal::PixelDesignatorMap;

namespace {

// One entry of a pixel mapper configuration such as "U-mapper;Rotate:90".
struct MapperEntry {
  std::string name;
  // Tells "Rotate:" from "Rotate": the first hands the mapper an empty parameter, the second a
  // null one.
  bool has_parameter;
  std::string parameter;  // What follows the entry's first ':'.
};

// The entries of `config` (null: none) in order, empty ones left out;
// blanks are kept.
std::vector<MapperEntry> SplitMapperConfig(const char *config) {
  std::vector<MapperEntry> entries;
  if (config == NULL) return entries;
  const std::string text(config);
  // After the last entry start lies past the end of the text, which ends the loop.
  // "U-mapper;Rotate:90" gives U-mapper without a parameter and Rotate with "90".
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    const size_t colon = entry.find(':');
    const bool has_parameter = colon != std::string::npos;
    entries.push_back({entry.substr(0, colon), has_parameter,
                       has_parameter ? entry.substr(colon + 1) : std::string()});
  }
  return entries;
}

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut off, so a very long name in the arguments can cost a message
// its end.
std::string Format(const char *format, ...) {
  char buffer[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buffer, sizeof(buffer), format, ap);
  va_end(ap);
  return buffer;
}

// The multiplex mapper the options select, or null.
// REQUIRES: the options passed Validate.
const internal::MultiplexMapper *MultiplexerOf(const RGBMatrix::Options &options) {
  if (options.multiplexing <= 0) return NULL;
  return internal::GetRegisteredMultiplexMappers()[options.multiplexing - 1];
}

// The options with the panel size the panels are driven with: multiplexing
// stretches each panel's rows into longer ones.
RGBMatrix::Options AsWired(const RGBMatrix::Options &options) {
  RGBMatrix::Options wired = options;
  const internal::MultiplexMapper *multiplexer = MultiplexerOf(options);
  if (multiplexer != NULL) multiplexer->EditColsRows(&wired.cols, &wired.rows);
  return wired;
}

// What the platform is told it is to drive, from options AsWired gave.
platform::WallDescription DescriptionOf(const RGBMatrix::Options &wired,
                                        const HardwareMapping &mapping) {
  platform::WallDescription wall;
  wall.hardware_mapping = mapping.name;
  wall.panel_rows = wired.rows;
  wall.panel_cols = wired.cols;
  wall.chain_length = wired.chain_length;
  wall.parallel = wired.parallel;
  wall.row_address_type = wired.row_address_type;
  wall.panel_type = wired.panel_type;
  return wall;
}

// What creation cannot build from options that passed Validate: a mapping
// it does not know, more parallel chains than the mapping wires, panel rows
// that multiplexing leaves too few, rows the addressing scheme cannot
// select, and, where it is to set up the GPIO lines, a wall the platform
// cannot drive. Appends a message for each to *err.
bool CheckWiring(const RGBMatrix::Options &options, const RuntimeOptions &runtime_options,
                 std::string *err) {
  const HardwareMapping *mapping = internal::FindHardwareMapping(options.hardware_mapping);
  if (mapping == NULL) {
    err->append(internal::UnknownHardwareMappingMessage(options.hardware_mapping));
    return false;
  }
  bool success = true;
  const int chains = internal::WiredParallelChains(*mapping);
  if (options.parallel > chains) {
    err->append(
        Format("The %s GPIO mapping only supports %d parallel chain%s, but %d was "
               "requested; choose --led-parallel=%d or another --led-gpio-mapping.\n",
               mapping->name, chains, chains > 1 ? "s" : "", options.parallel, chains));
    success = false;
  }
  const RGBMatrix::Options wired = AsWired(options);
  const internal::MultiplexMapper *multiplexer = MultiplexerOf(options);
  // The frames then driven must still have an even number of at least 4.
  if (multiplexer != NULL && (wired.rows < 4 || wired.rows % 2 != 0)) {
    err->append(
        Format("Multiplexing %d=%s drives %d-row panels as %d rows, but a panel needs "
               "an even number of at least 4 rows; choose other --led-rows or "
               "--led-multiplexing.\n",
               options.multiplexing, multiplexer->GetName(), options.rows, wired.rows));
    return false;
  }
  if (!internal::CanAddressRows(options.row_address_type, wired.rows / 2, *mapping)) {
    err->append(
        Format("Row address type %d cannot select the %d double rows of %d-row panels on "
               "the %s GPIO mapping; choose another --led-row-addr-type.\n",
               options.row_address_type, wired.rows / 2, wired.rows, mapping->name));
    success = false;
  }
  if (success && runtime_options.do_gpio_init &&
      !platform::CheckWall(DescriptionOf(wired, *mapping), err)) {
    success = false;
  }
  return success;
}

bool CheckSlowdown(int gpio_slowdown, std::string *err) {
  if (gpio_slowdown >= 0 && gpio_slowdown <= 5) return true;
  err->append(Format("--led-slowdown-gpio=%d is outside usable range\n", gpio_slowdown));
  return false;
}

// Lets CheckPixelMappers tell an unknown name from a known mapper that refuses its parameter,
// since FindPixelMapper returns null for both.
bool IsRegisteredPixelMapper(const std::string &name) {
  for (const std::string &registered : GetAvailablePixelMappers()) {
    if (strcasecmp(registered.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// Whether the picture a mapper makes fits the largest wall, so that the
// next mapper's sizes and the maps fit an int. Appends why not to *err.
bool FitsLargestWall(const char *mapper_name, int width, int height, std::string *err) {
  const int largest = RGBMatrix::Options::kLargestWall;
  if (width <= largest && height <= largest) return true;
  err->append(
      Format("--led-pixel-mapper: %s makes a picture of %d x %d pixels, but the largest "
             "wall is %d x %d pixels; choose other mappers or a smaller wall.\n",
             mapper_name, width, height, largest, largest));
  return false;
}

// Calls place(x, y, matrix_x, matrix_y, inside) for each pixel (x, y) of
// the visible_width x visible_height picture that `mapper` makes of a
// width x height matrix, row by row, with the matrix pixel the mapper puts it
// on (-1, -1 where it gives none) and whether that lies inside the matrix.
template <typename Place>
void MapEveryPixel(const PixelMapper &mapper, int width, int height, int visible_width,
                   int visible_height, Place place) {
  for (int y = 0; y < visible_height; ++y) {
    for (int x = 0; x < visible_width; ++x) {
      int matrix_x = -1, matrix_y = -1;
      mapper.MapVisibleToMatrix(width, height, x, y, &matrix_x, &matrix_y);
      place(x, y, matrix_x, matrix_y,
            matrix_x >= 0 && matrix_y >= 0 && matrix_x < width && matrix_y < height);
    }
  }
}

// Every entry of the pixel mapper configuration names a mapper that takes
// its parameter and the size the mappers before it leave, within the
// largest wall, and the picture of them all shows each LED exactly once.
// Appends the first problem to *err.
bool CheckPixelMappers(const RGBMatrix::Options &options, std::string *err) {
  const std::vector<MapperEntry> entries = SplitMapperConfig(options.pixel_mapper_config);
  if (entries.empty()) return true;
  const RGBMatrix::Options wired = AsWired(options);
  int width = wired.cols * options.chain_length, height = wired.rows * options.parallel;
  const internal::MultiplexMapper *multiplexer = MultiplexerOf(options);
  if (multiplexer != NULL) {
    const int wired_width = width, wired_height = height;
    multiplexer->GetSizeMapping(wired_width, wired_height, &width, &height);
  }
  // The LED each pixel of the picture lies on, row by row, numbered as the
  // multiplexer's picture numbers them; -1 for none.
  const int leds = width * height;
  std::vector<int> shown(leds);
  for (int led = 0; led < leds; ++led) shown[led] = led;
  for (const MapperEntry &entry : entries) {
    const char *parameter = entry.has_parameter ? entry.parameter.c_str() : NULL;
    if (entry.name.empty()) {
      if (entry.parameter.empty()) continue;
      err->append(
          Format("--led-pixel-mapper: the parameter ':%s' has no mapper name.\n", parameter));
      return false;
    }
    std::string available;
    if (!IsRegisteredPixelMapper(entry.name)) {
      for (const std::string &name : GetAvailablePixelMappers()) {
        available.append(available.empty() ? "" : ", ").append("\"" + name + "\"");
      }
      err->append(Format("--led-pixel-mapper: there is no mapper named '%s'. Available: %s\n",
                         entry.name.c_str(), available.c_str()));
      return false;
    }
    const PixelMapper *mapper =
        FindPixelMapper(entry.name.c_str(), options.chain_length, options.parallel, parameter);
    if (mapper == NULL) {
      err->append(
          Format("--led-pixel-mapper: %s cannot be used with %s%s and --led-chain=%d "
                 "--led-parallel=%d.\n",
                 entry.name.c_str(), parameter ? "the parameter " : "no parameter",
                 parameter ? parameter : "", options.chain_length, options.parallel));
      return false;
    }
    const int old_width = width, old_height = height;
    if (!mapper->GetSizeMapping(old_width, old_height, &width, &height)) {
      err->append(Format("--led-pixel-mapper: %s cannot arrange a picture of %d x %d pixels.\n",
                         entry.name.c_str(), old_width, old_height));
      return false;
    }
    if (!FitsLargestWall(entry.name.c_str(), width, height, err)) return false;
    std::vector<int> mapped(static_cast<size_t>(width) * height);
    MapEveryPixel(*mapper, old_width, old_height, width, height,
                  [&](int x, int y, int matrix_x, int matrix_y, bool inside) {
                    mapped[y * width + x] = inside ? shown[matrix_y * old_width + matrix_x] : -1;
                  });
    shown.swap(mapped);
  }
  std::vector<bool> lit(leds);
  int lit_leds = 0;
  for (const int led : shown) {
    if (led >= 0 && !lit[led]) {
      lit[led] = true;
      ++lit_leds;
    }
  }
  if (lit_leds == leds && shown.size() == static_cast<size_t>(leds)) return true;
  err->append(
      Format("--led-pixel-mapper: %s makes a picture of %d x %d pixels that shows %d of "
             "the wall's %d LEDs, not each LED once; choose mappers that fit "
             "--led-chain=%d --led-parallel=%d.\n",
             options.pixel_mapper_config, width, height, lit_leds, leds, options.chain_length,
             options.parallel));
  return false;
}

}  // namespace

// What the refresh thread reached, written by that thread only and read by
// any: the refreshes since it started, and over its last window of at least
// kFiguresWindowUs of its own clock the refreshes and the new frames taken
// up a second, in thousandths (0 until the first window has passed).
struct RefreshFigures {
  static constexpr uint32_t kFiguresWindowUs = 100 * 1000;
  std::atomic<uint64_t> refreshes{0};
  std::atomic<uint32_t> refresh_millihertz{0};
  std::atomic<uint32_t> frame_millihertz{0};
};

class RGBMatrix::Impl {
 public:
  class UpdateThread;

  // Puts its frames out through `driver` (not owned; it outlives the matrix).
  Impl(internal::PanelDriver *driver, GPIO *io, const Options &options);
  ~Impl();

  void SetGPIO(GPIO *io, bool start_thread);
  bool StartRefresh();

  FrameCanvas *CreateFrameCanvas();
  FrameCanvas *SwapOnVSync(FrameCanvas *other, unsigned frame_fraction);
  bool ApplyPixelMapper(const PixelMapper *mapper);

  bool SetPWMBits(uint8_t value);
  uint8_t pwmbits() { return params_.pwm_bits; }
  void set_luminance_correct(bool on);
  bool luminance_correct() const { return do_luminance_correct_; }
  void SetBrightness(uint8_t brightness);
  uint8_t brightness() { return params_.brightness & 0xff; }

  uint64_t RequestInputs(uint64_t all_interested_bits);
  uint64_t AwaitInputChange(int timeout_ms);
  uint64_t RequestOutputs(uint64_t all_interested_bits);
  void OutputGPIO(uint64_t output_bits);

  FrameCanvas *active() const { return active_; }
  uint64_t refresh_count() const { return figures_.refreshes.load(std::memory_order_relaxed); }
  double refresh_rate() const {
    return figures_.refresh_millihertz.load(std::memory_order_relaxed) / 1000.0;
  }
  double frame_rate() const {
    return figures_.frame_millihertz.load(std::memory_order_relaxed) / 1000.0;
  }
  int pwm_dither_bits() const { return params_.pwm_dither_bits; }
  bool PanelOf(int x, int y, int *parallel_chain, int *panel) const {
    int column = 0;
    if (!active_->framebuffer()->WiringOf(x, y, parallel_chain, &column)) return false;
    // The first column shifted in ends up in the panel farthest away.
    *panel = params_.chain_length - 1 - column / params_.cols;
    return true;
  }
  int limit_refresh_rate_hz() const { return params_.limit_refresh_rate_hz; }

 private:
  void ApplyNamedPixelMappers(const char *pixel_mapper_config, int chain, int parallel);

  internal::PanelDriver &driver_;  // Frames go out through it.
  Options params_;
  bool do_luminance_correct_;
  FrameCanvas *active_;
  GPIO *io_;
  UpdateThread *updater_;
  std::vector<FrameCanvas *> created_frames_;
  PixelDesignatorMap *shared_pixel_mapper_;
  uint64_t user_output_bits_;
  RefreshFigures figures_;
};

// Puts the current frame out again and again, changes frames only at a
// refresh boundary and publishes the input lines once per refresh.
class RGBMatrix::Impl::UpdateThread : public Thread {
 public:
  UpdateThread(const internal::PanelDriver &driver, GPIO *io, FrameCanvas *initial_frame,
               int pwm_dither_bits, bool show_refresh, int limit_refresh_hz,
               RefreshFigures *figures)
      : driver_(driver),
        io_(io),
        figures_(figures),
        show_refresh_(show_refresh),
        target_frame_usec_(limit_refresh_hz <= 0 ? 0 : 1e6 / limit_refresh_hz),
        running_(true),
        gpio_inputs_(0),
        current_frame_(initial_frame),
        next_frame_(NULL),
        requested_frame_multiple_(1),
        change_points_(0) {
    pthread_cond_init(&input_change_, NULL);
    pthread_cond_init(&frame_done_, NULL);
    static const uint32_t kStartBits[3][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 2, 2}};
    const int dither = (pwm_dither_bits >= 0 && pwm_dither_bits <= 2) ? pwm_dither_bits : 0;
    for (int i = 0; i < 4; ++i) start_bit_[i] = kStartBits[dither][i];
  }

  // The thread must have ended by now, since Run uses both conditions; ~Impl calls Stop and
  // WaitStopped first.
  ~UpdateThread() override {
    pthread_cond_destroy(&frame_done_);
    pthread_cond_destroy(&input_change_);
  }

  void Stop() {
    AnnotatedMutexLock l(&running_mutex_);
    running_ = false;
  }

  void Run() override;

  FrameCanvas *SwapOnVSync(FrameCanvas *other, unsigned frame_fraction) {
    AnnotatedMutexLock l(&frame_sync_);
    FrameCanvas *previous = current_frame_;
    next_frame_ = other;
    requested_frame_multiple_ = frame_fraction;
    // A wake-up may be spurious: only a counted change point ends the wait.
    const uint64_t change_points = change_points_;
    while (change_points_ == change_points) frame_sync_.WaitOn(&frame_done_);
    return previous;
  }

  gpio_bits_t AwaitInputChange(int timeout_ms) {
    AnnotatedMutexLock l(&input_sync_);
    input_sync_.WaitOn(&input_change_, timeout_ms);
    return gpio_inputs_;
  }

 private:
  bool running() {
    AnnotatedMutexLock l(&running_mutex_);
    return running_;
  }

  const internal::PanelDriver &driver_;
  // Publishes the figures of the window that began at `*window_start_us`
  // once it has lasted long enough, and begins the next.
  void MeasureFigures(uint32_t now_us, bool took_frame, uint32_t *window_start_us);

  GPIO *const io_;
  RefreshFigures *const figures_;
  uint32_t window_refreshes_ = 0, window_frames_ = 0;
  const bool show_refresh_;
  // Shortest time a refresh may take, 0 for no limit: 120 Hz gives 8333.
  const uint32_t target_frame_usec_;
  uint32_t start_bit_[4];

  AnnotatedMutex running_mutex_;
  bool running_ GUARDED_BY(running_mutex_);

  AnnotatedMutex input_sync_;
  pthread_cond_t input_change_;
  gpio_bits_t gpio_inputs_ GUARDED_BY(input_sync_);

  AnnotatedMutex frame_sync_;
  pthread_cond_t frame_done_;
  FrameCanvas *current_frame_ GUARDED_BY(frame_sync_);
  FrameCanvas *next_frame_ GUARDED_BY(frame_sync_);
  unsigned requested_frame_multiple_ GUARDED_BY(frame_sync_);
  uint64_t change_points_ GUARDED_BY(frame_sync_);  // Frame change points passed so far.
};

void RGBMatrix::Impl::UpdateThread::MeasureFigures(uint32_t now_us, bool took_frame,
                                                   uint32_t *window_start_us) {
  ++window_refreshes_;
  if (took_frame) ++window_frames_;
  const uint32_t elapsed_us = now_us - *window_start_us;
  if (elapsed_us < RefreshFigures::kFiguresWindowUs) return;
  const auto millihertz = [elapsed_us](uint32_t count) {
    return static_cast<uint32_t>(count * uint64_t{1000000000} / elapsed_us);
  };
  figures_->refresh_millihertz.store(millihertz(window_refreshes_), std::memory_order_relaxed);
  figures_->frame_millihertz.store(millihertz(window_frames_), std::memory_order_relaxed);
  window_refreshes_ = window_frames_ = 0;
  *window_start_us = now_us;
}

void RGBMatrix::Impl::UpdateThread::Run() {
  static const uint32_t kHoldffTimeUs = 2000000;
  const uint32_t initial_holdoff_start = GetMicrosecondCounter();
  uint32_t window_start_us = initial_holdoff_start;
  unsigned frame_count = 0;
  unsigned low_bit_sequence = 0;
  gpio_bits_t last_gpio_bits = 0;
  uint32_t largest_time = 0;
  bool max_measure_enabled = false;
  // The frame being put out: current_frame_ as this thread, its only writer,
  // last set it, kept here so that putting it out needs no lock.
  FrameCanvas *shown;
  {
    AnnotatedMutexLock l(&frame_sync_);
    shown = current_frame_;
  }

  while (running()) {
    const uint32_t start_time_us = GetMicrosecondCounter();

    driver_.DumpToMatrix(*shown->framebuffer(), start_bit_[low_bit_sequence % 4]);
    // A plain store: this thread is the only writer.
    figures_->refreshes.store(figures_->refreshes.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);

    bool took_frame = false;
    {
      AnnotatedMutexLock l(&frame_sync_);
      if (frame_count % requested_frame_multiple_ == 0) {
        if (next_frame_ != NULL) {
          current_frame_ = shown = next_frame_;
          next_frame_ = NULL;
          took_frame = true;
        }
        ++change_points_;
        pthread_cond_broadcast(&frame_done_);
        frame_count = 1;
      } else {
        ++frame_count;
      }
    }

    const gpio_bits_t inputs = io_->Read();
    if (inputs != last_gpio_bits) {
      AnnotatedMutexLock l(&input_sync_);
      gpio_inputs_ = inputs;
      pthread_cond_signal(&input_change_);
    }
    last_gpio_bits = inputs;
    ++low_bit_sequence;

    if (target_frame_usec_ != 0) {
      // A busy wait: sleeping would hand the core away and add jitter.
      while (GetMicrosecondCounter() - start_time_us < target_frame_usec_) {
      }
    }

    const uint32_t end_time_us = GetMicrosecondCounter();
    MeasureFigures(end_time_us, took_frame, &window_start_us);
    if (show_refresh_) {
      const uint32_t usec = end_time_us - start_time_us;
      printf("\b\b\b\b\b\b\b\b%6.1fHz", 1e6 / usec);
      if (max_measure_enabled && usec > largest_time) {
        largest_time = usec;
        const float lowest_hz = 1e6f / usec;
        printf(" (lowest: %.1fHz)\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b", lowest_hz);
      } else {
        max_measure_enabled = (end_time_us - initial_holdoff_start > kHoldffTimeUs);
      }
    }
  }
}

RGBMatrix::Impl::Impl(internal::PanelDriver *driver, GPIO *io, const Options &options)
    : driver_(*driver),
      params_(options),
      do_luminance_correct_(true),
      active_(NULL),
      io_(NULL),
      updater_(NULL),
      shared_pixel_mapper_(NULL),
      user_output_bits_(0) {
  assert(params_.Validate(NULL));

  const internal::MultiplexMapper *multiplex_mapper = MultiplexerOf(options);
  params_ = AsWired(options);

  driver_.SelectMapping(params_.hardware_mapping);
  active_ = CreateFrameCanvas();
  active_->Clear();
  SetGPIO(io, true);

  ApplyPixelMapper(multiplex_mapper);
  ApplyNamedPixelMappers(options.pixel_mapper_config, params_.chain_length, params_.parallel);
}

RGBMatrix::Impl::~Impl() {
  if (updater_) {
    updater_->Stop();
    updater_->WaitStopped();
    delete updater_;
  }
  active_->Clear();
  if (io_ != NULL) driver_.DumpToMatrix(*active_->framebuffer(), 0);
  for (FrameCanvas *frame : created_frames_) delete frame;
  delete shared_pixel_mapper_;
}

void RGBMatrix::Impl::SetGPIO(GPIO *io, bool start_thread) {
  if (io != NULL && io_ == NULL) {
    io_ = io;
    platform::DescribeWall(DescriptionOf(params_, *driver_.mapping()));
    internal::PanelDriver::Setup setup;
    setup.io = io_;
    setup.rows = params_.rows;
    setup.parallel = params_.parallel;
    setup.allow_hardware_pulsing = !params_.disable_hardware_pulsing;
    setup.pwm_lsb_nanoseconds = params_.pwm_lsb_nanoseconds;
    setup.dither_bits = params_.pwm_dither_bits;
    setup.row_address_type = params_.row_address_type;
    setup.panel_type = params_.panel_type;
    setup.columns = params_.cols * params_.chain_length;
    driver_.Start(setup);
  }
  if (start_thread) StartRefresh();
}

bool RGBMatrix::Impl::StartRefresh() {
  if (updater_ != NULL) return true;
  if (io_ == NULL) return false;
  updater_ = new UpdateThread(driver_, io_, active_, params_.pwm_dither_bits,
                              params_.show_refresh_rate, params_.limit_refresh_rate_hz, &figures_);
  // Real-time priority 99 on CPU 3, a core of its own for the refresh.
  updater_->Start(99, (1 << 3));
  return true;
}

// Every frame gets the bit depth, luminance correction and brightness in force now, so that one
// made late starts with the current settings.
FrameCanvas *RGBMatrix::Impl::CreateFrameCanvas() {
  FrameCanvas *result = new FrameCanvas(new Framebuffer(
      driver_.mapping(), params_.rows, params_.cols * params_.chain_length, params_.parallel,
      params_.scan_mode, params_.led_rgb_sequence, params_.inverse_colors, &shared_pixel_mapper_));
  // The first frame supplies the starting value; later ones take over what set_luminance_correct
  // has left.
  if (created_frames_.empty()) do_luminance_correct_ = result->framebuffer()->luminance_correct();
  result->framebuffer()->SetPWMBits(params_.pwm_bits);
  result->framebuffer()->set_luminance_correct(do_luminance_correct_);
  result->framebuffer()->SetBrightness(params_.brightness & 0xff);
  created_frames_.push_back(result);
  return result;
}

FrameCanvas *RGBMatrix::Impl::SwapOnVSync(FrameCanvas *other, unsigned frame_fraction) {
  if (frame_fraction == 0) frame_fraction = 1;
  // Without a refresh thread nothing would ever end the wait, so the call returns at once and the
  // active frame stays as it is.
  if (updater_ == NULL) return NULL;
  FrameCanvas *previous = updater_->SwapOnVSync(other, frame_fraction);
  if (other) active_ = other;
  return previous;
}

// Reaches only the active frame and frames made later; other existing frames keep their setting. A
// refused value is not remembered.
bool RGBMatrix::Impl::SetPWMBits(uint8_t value) {
  const bool success = active_->framebuffer()->SetPWMBits(value);
  if (success) params_.pwm_bits = value;
  return success;
}

void RGBMatrix::Impl::set_luminance_correct(bool on) {
  active_->framebuffer()->set_luminance_correct(on);
  do_luminance_correct_ = on;
}

// Unlike the bit depth, brightness goes to every existing frame, so a swap does not change it.
void RGBMatrix::Impl::SetBrightness(uint8_t brightness) {
  for (FrameCanvas *frame : created_frames_) frame->framebuffer()->SetBrightness(brightness);
  params_.brightness = brightness;
}

uint64_t RGBMatrix::Impl::RequestInputs(uint64_t all_interested_bits) {
  if (io_ == NULL) return 0;
  return io_->RequestInputs(static_cast<gpio_bits_t>(all_interested_bits));
}

uint64_t RGBMatrix::Impl::AwaitInputChange(int timeout_ms) {
  if (updater_ == NULL) return 0;
  return updater_->AwaitInputChange(timeout_ms);
}

// Granted lines add up over calls. A line asked for twice is missing from the second result but
// stays usable, as user_output_bits_ still holds it.
uint64_t RGBMatrix::Impl::RequestOutputs(uint64_t all_interested_bits) {
  if (io_ == NULL) return 0;
  const uint64_t granted = io_->InitOutputs(static_cast<gpio_bits_t>(all_interested_bits), false);
  user_output_bits_ |= granted;
  return granted;
}

void RGBMatrix::Impl::OutputGPIO(uint64_t output_bits) {
  if (io_ == NULL) return;
  io_->WriteMaskedBits(static_cast<gpio_bits_t>(output_bits),
                       static_cast<gpio_bits_t>(user_output_bits_));
}

bool RGBMatrix::Impl::ApplyPixelMapper(const PixelMapper *mapper) {
  if (mapper == NULL) return true;
  const int old_width = shared_pixel_mapper_->width();
  const int old_height = shared_pixel_mapper_->height();
  int new_width, new_height;
  if (!mapper->GetSizeMapping(old_width, old_height, &new_width, &new_height)) return false;
  std::string too_large;
  if (!FitsLargestWall(mapper->GetName(), new_width, new_height, &too_large)) {
    fputs(too_large.c_str(), stderr);
    return false;
  }

  PixelDesignatorMap *new_mapper =
      new PixelDesignatorMap(new_width, new_height, *shared_pixel_mapper_);
  MapEveryPixel(*mapper, old_width, old_height, new_width, new_height,
                [&](int x, int y, int matrix_x, int matrix_y, bool inside) {
                  if (!inside) {
                    fprintf(stderr, "Error in PixelMapper: (%d, %d) -> (%d, %d) [range: %dx%d]\n",
                            x, y, matrix_x, matrix_y, old_width, old_height);
                    return;
                  }
                  *new_mapper->get(x, y) = *shared_pixel_mapper_->get(matrix_x, matrix_y);
                });
  delete shared_pixel_mapper_;
  shared_pixel_mapper_ = new_mapper;
  return true;
}

void RGBMatrix::Impl::ApplyNamedPixelMappers(const char *pixel_mapper_config, int chain,
                                             int parallel) {
  for (const MapperEntry &entry : SplitMapperConfig(pixel_mapper_config)) {
    if (entry.name.empty()) {
      if (!entry.parameter.empty()) {
        fprintf(stderr, "Stray parameter ':%s' without mapper name ?\n", entry.parameter.c_str());
      }
      continue;
    }
    // A mapper not found, or refusing its parameter or the size, is skipped.
    ApplyPixelMapper(FindPixelMapper(entry.name.c_str(), chain, parallel,
                                     entry.has_parameter ? entry.parameter.c_str() : NULL));
  }
}

// Leaves nothing to regain once root is given up: an empty capability
// bounding set, and no new privileges through execve (set-user-id programs,
// file capabilities). Both are kept per thread and inherited by the threads
// started later, so this runs before the matrix or the emulated machine
// starts any; the bounding set needs root to change.
static void ForgoRegainingPrivileges() {
  if (!platform::TakeProcessStep(platform::ProcessStep::kDropCapabilities, 0)) {
    perror("prctl(PR_CAPBSET_DROP)");
  }
  if (!platform::TakeProcessStep(platform::ProcessStep::kForbidNewPrivileges, 0)) {
    perror("prctl(PR_SET_NO_NEW_PRIVS)");
  }
}

// Gives up root for user and group "daemon". Supplementary groups go first:
// otherwise the process would keep the rights of group root and of every
// other group root is in. A step that fails ends the drop.
static void DropPrivileges() {
  using platform::ProcessStep;
  uint32_t gid, uid;
  if (!platform::LookUpId(ProcessStep::kLookUpGroup, "daemon", &gid)) {
    perror("group lookup.");
    return;
  }
  if (!platform::TakeProcessStep(ProcessStep::kSupplementaryGroups, gid)) {
    perror("setgroups()");
    return;
  }
  // The groups are changed before the user: once the user id is no longer root, the process may
  // not change them any more.
  if (!platform::TakeProcessStep(ProcessStep::kGroupIds, gid)) {
    perror("setresgid()");
    return;
  }
  if (!platform::LookUpId(ProcessStep::kLookUpUser, "daemon", &uid)) {
    perror("user lookup.");
    return;
  }
  if (!platform::TakeProcessStep(ProcessStep::kUserIds, uid)) perror("setresuid()");
}

bool CheckMatrixOptions(const RGBMatrix::Options &options, const RuntimeOptions &runtime_options,
                        std::string *err) {
  std::string local_err;
  if (err == NULL) err = &local_err;
  bool success = options.Validate(err);
  if (!CheckSlowdown(runtime_options.gpio_slowdown, err)) success = false;
  if (!internal::PanelDriver::KnownPanelType(options.panel_type)) {
    err->append(
        Format("--led-panel-type: there is no panel type '%s'. Supported: 'FM6126A', "
               "'FM6127'\n",
               options.panel_type));
    success = false;
  }
  // The wiring and the mappers rely on the ranges.
  if (success) {
    success = CheckWiring(options, runtime_options, err) && CheckPixelMappers(options, err);
  }
  if (!success && err == &local_err) fputs(local_err.c_str(), stderr);
  return success;
}

RGBMatrix *RGBMatrix::CreateFromOptions(const Options &options,
                                        const RuntimeOptions &runtime_options) {
  std::string error;
  if (!options.Validate(&error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return NULL;
  }
  if (!CheckSlowdown(runtime_options.gpio_slowdown, &error)) {
    fputs(error.c_str(), stderr);
    return NULL;
  }
  // What the frames and the GPIO set-up could not build is refused here,
  // before anything is touched; deeper down it is a programming error.
  if (!CheckWiring(options, runtime_options, &error)) {
    fputs(error.c_str(), stderr);
    return NULL;
  }

  // The effective user id decides, so that a set-user-id program gives root
  // up too.
  const bool drop_privileges =
      runtime_options.drop_privileges > 0 && platform::EffectiveUserIsRoot();
  if (drop_privileges) ForgoRegainingPrivileges();

  static GPIO io;  // Process-wide: every matrix shares the one register mapping.
  if (runtime_options.do_gpio_init && !io.Init(runtime_options.gpio_slowdown)) {
    fputs(internal::NoGpioAccessMessage(), stderr);
    return NULL;
  }

  if (runtime_options.daemon > 0 &&
      !platform::TakeProcessStep(platform::ProcessStep::kBecomeDaemon, 0)) {
    perror("Failed to become daemon");
  }

  // The Pi's lines and PWM exist once, so every matrix drives the one driver.
  Impl *result = new Impl(&internal::ProcessPanelDriver(), NULL, options);
  if (runtime_options.do_gpio_init) result->SetGPIO(&io, runtime_options.daemon >= 0);

  if (drop_privileges) DropPrivileges();

  return new RGBMatrix(result);
}

// Null option pointers are replaced by local defaults; otherwise parsing works on the caller's own
// structures, which keep the result. Returns null when parsing fails.
RGBMatrix *RGBMatrix::CreateFromFlags(int *argc, char ***argv, Options *m_opt_in,
                                      RuntimeOptions *rt_opt_in, bool remove_consumed_options) {
  Options scratch_matrix;
  RuntimeOptions scratch_runtime;
  Options *options = m_opt_in ? m_opt_in : &scratch_matrix;
  RuntimeOptions *runtime = rt_opt_in ? rt_opt_in : &scratch_runtime;
  if (!ParseOptionsFromFlags(argc, argv, options, runtime, remove_consumed_options)) return NULL;
  return CreateFromOptions(*options, *runtime);
}

RGBMatrix::RGBMatrix(Impl *impl) : impl_(impl) {}
RGBMatrix::~RGBMatrix() {
  delete impl_;
}

FrameCanvas *RGBMatrix::CreateFrameCanvas() {
  return impl_->CreateFrameCanvas();
}
FrameCanvas *RGBMatrix::SwapOnVSync(FrameCanvas *other, unsigned framerate_fraction) {
  return impl_->SwapOnVSync(other, framerate_fraction);
}
bool RGBMatrix::ApplyPixelMapper(const PixelMapper *mapper) {
  return impl_->ApplyPixelMapper(mapper);
}
bool RGBMatrix::SetPWMBits(uint8_t value) {
  return impl_->SetPWMBits(value);
}
uint8_t RGBMatrix::pwmbits() {
  return impl_->pwmbits();
}
void RGBMatrix::set_luminance_correct(bool on) {
  impl_->set_luminance_correct(on);
}
bool RGBMatrix::luminance_correct() const {
  return impl_->luminance_correct();
}
void RGBMatrix::SetBrightness(uint8_t brightness) {
  impl_->SetBrightness(brightness);
}
uint8_t RGBMatrix::brightness() {
  return impl_->brightness();
}
uint64_t RGBMatrix::RequestInputs(uint64_t bits) {
  return impl_->RequestInputs(bits);
}
uint64_t RGBMatrix::AwaitInputChange(int timeout_ms) {
  return impl_->AwaitInputChange(timeout_ms);
}
uint64_t RGBMatrix::RequestOutputs(uint64_t bits) {
  return impl_->RequestOutputs(bits);
}
void RGBMatrix::OutputGPIO(uint64_t output_bits) {
  impl_->OutputGPIO(output_bits);
}
uint64_t RGBMatrix::refresh_count() const {
  return impl_->refresh_count();
}
double RGBMatrix::refresh_rate() const {
  return impl_->refresh_rate();
}
double RGBMatrix::frame_rate() const {
  return impl_->frame_rate();
}
int RGBMatrix::pwm_dither_bits() const {
  return impl_->pwm_dither_bits();
}
int RGBMatrix::limit_refresh_rate_hz() const {
  return impl_->limit_refresh_rate_hz();
}
bool RGBMatrix::PanelOf(int x, int y, int *parallel_chain, int *panel) const {
  return impl_->PanelOf(x, y, parallel_chain, panel);
}

bool RGBMatrix::StartRefresh() {
  return impl_->StartRefresh();
}

int RGBMatrix::width() const {
  return impl_->active()->width();
}
int RGBMatrix::height() const {
  return impl_->active()->height();
}
// Drawing goes straight to the active frame, which the refresh thread may be putting out at the
// same moment. To show a picture only when it is finished, draw into a frame from
// CreateFrameCanvas and pass it to SwapOnVSync.
void RGBMatrix::SetPixel(int x, int y, uint8_t red, uint8_t green, uint8_t blue) {
  impl_->active()->SetPixel(x, y, red, green, blue);
}
void RGBMatrix::Clear() {
  impl_->active()->Clear();
}
void RGBMatrix::Fill(uint8_t red, uint8_t green, uint8_t blue) {
  impl_->active()->Fill(red, green, blue);
}

}  // namespace rgb_matrix
