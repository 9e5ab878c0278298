// Frames for tests, made the way the matrix makes them but without a matrix:
// select a hardware mapping, build a Framebuffer on a map slot (the first
// frame on an empty slot builds the default designator map), wrap it in a
// FrameCanvas.
//
//   rgb_matrix::internal::TestFrames frames(32, 384, 2);   // "regular", "RGB"
//   rgb_matrix::FrameCanvas *canvas = frames.NewFrame();
//   ... draw, Serialize, or FrameCanvasTestAccess::framebuffer(canvas) ...
//   // frames and the map are freed with `frames`.
#ifndef PXWALL_TESTS_TEST_FRAMES_H
#define PXWALL_TESTS_TEST_FRAMES_H

#include <vector>

#include "framebuffer-internal.h"
#include "led-matrix.h"
#include "panel-driver.h"

namespace rgb_matrix {
namespace internal {

struct FrameCanvasTestAccess {
  // Selects `hardware_mapping` for the process and returns a new cleared
  // frame of that geometry on `map_slot`. Free it with Destroy.
  static FrameCanvas *Create(int rows, int columns, int parallel, PixelDesignatorMap **map_slot,
                             const char *hardware_mapping = "regular",
                             const char *led_sequence = "RGB", bool inverse_colors = false,
                             int scan_mode = 0) {
    ProcessPanelDriver().SelectMapping(hardware_mapping);
    return new FrameCanvas(new Framebuffer(ProcessPanelDriver().mapping(), rows, columns, parallel,
                                           scan_mode, led_sequence, inverse_colors, map_slot));
  }

  // Frees the frame and its Framebuffer (not the map).
  static void Destroy(FrameCanvas *canvas) { delete canvas; }

  static Framebuffer *framebuffer(FrameCanvas *canvas) { return canvas->framebuffer(); }
};

// One map slot and the frames made on it, freed together like a matrix's.
class TestFrames {
 public:
  TestFrames(int rows, int columns, int parallel, const char *hardware_mapping = "regular",
             const char *led_sequence = "RGB", bool inverse_colors = false)
      : rows_(rows),
        columns_(columns),
        parallel_(parallel),
        hardware_mapping_(hardware_mapping),
        led_sequence_(led_sequence),
        inverse_colors_(inverse_colors) {}
  ~TestFrames() {
    for (FrameCanvas *frame : frames_) FrameCanvasTestAccess::Destroy(frame);
    delete map_;
  }
  TestFrames(const TestFrames &) = delete;
  TestFrames &operator=(const TestFrames &) = delete;

  // A new cleared frame; the first one builds the shared map.
  FrameCanvas *NewFrame() {
    frames_.push_back(FrameCanvasTestAccess::Create(
        rows_, columns_, parallel_, &map_, hardware_mapping_, led_sequence_, inverse_colors_));
    return frames_.back();
  }

  // The shared map slot; a test may replace the map (deleting the old one).
  PixelDesignatorMap **map_slot() { return &map_; }

 private:
  const int rows_, columns_, parallel_;
  const char *const hardware_mapping_;
  const char *const led_sequence_;
  const bool inverse_colors_;
  PixelDesignatorMap *map_ = nullptr;
  std::vector<FrameCanvas *> frames_;
};

}  // namespace internal
}  // namespace rgb_matrix

#endif  // PXWALL_TESTS_TEST_FRAMES_H
