// A Canvas for tests that remembers every SetPixel call, in order, including
// calls outside its area (which a real canvas would ignore).
#ifndef PXWALL_TESTS_RECORDING_CANVAS_H
#define PXWALL_TESTS_RECORDING_CANVAS_H

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "canvas.h"

namespace rgb_matrix {

struct RecordedPixel {
  int x, y;
  uint8_t r, g, b;
  bool operator==(const RecordedPixel &o) const {
    return x == o.x && y == o.y && r == o.r && g == o.g && b == o.b;
  }
};

class RecordingCanvas : public Canvas {
 public:
  typedef std::pair<int, int> Point;

  RecordingCanvas(int width, int height) : width_(width), height_(height) {}

  int width() const override { return width_; }
  int height() const override { return height_; }
  void SetPixel(int x, int y, uint8_t r, uint8_t g, uint8_t b) override {
    calls_.push_back(RecordedPixel{x, y, r, g, b});
  }
  void Clear() override { calls_.clear(); }
  void Fill(uint8_t, uint8_t, uint8_t) override {}

  const std::vector<RecordedPixel> &calls() const { return calls_; }

  // Positions set at least once.
  std::set<Point> Points() const {
    std::set<Point> points;
    for (const RecordedPixel &p : calls_) points.insert(Point(p.x, p.y));
    return points;
  }

  // Positions whose last colour was (r, g, b).
  std::set<Point> PointsOf(uint8_t r, uint8_t g, uint8_t b) const {
    std::map<Point, RecordedPixel> last;
    for (const RecordedPixel &p : calls_) last[Point(p.x, p.y)] = p;
    std::set<Point> points;
    for (const auto &entry : last) {
      const RecordedPixel &p = entry.second;
      if (p.r == r && p.g == g && p.b == b) points.insert(entry.first);
    }
    return points;
  }

 private:
  const int width_, height_;
  std::vector<RecordedPixel> calls_;
};

}  // namespace rgb_matrix

#endif  // PXWALL_TESTS_RECORDING_CANVAS_H
