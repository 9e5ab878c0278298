// FrameCanvas: the Canvas face of one Framebuffer.
#include "framebuffer-internal.h"
#include "led-matrix.h"

namespace rgb_matrix {

FrameCanvas::~FrameCanvas() {
  delete frame_;
}

// The size is read from the map that the matrix's frames share, so putting another map into the
// slot changes it for all of them at once.
int FrameCanvas::width() const {
  return frame_->width();
}
int FrameCanvas::height() const {
  return frame_->height();
}

void FrameCanvas::SetPixel(int x, int y, uint8_t red, uint8_t green, uint8_t blue) {
  frame_->SetPixel(x, y, red, green, blue);
}
void FrameCanvas::DrawPicture(const uint32_t *picture, int width, int height) {
  frame_->DrawPicture(picture, width, height);
}
void FrameCanvas::Clear() {
  frame_->Clear();
}
void FrameCanvas::Fill(uint8_t red, uint8_t green, uint8_t blue) {
  frame_->Fill(red, green, blue);
}

bool FrameCanvas::SetPWMBits(uint8_t value) {
  return frame_->SetPWMBits(value);
}
uint8_t FrameCanvas::pwmbits() {
  return frame_->pwmbits();
}
void FrameCanvas::set_luminance_correct(bool on) {
  frame_->set_luminance_correct(on);
}
bool FrameCanvas::luminance_correct() const {
  return frame_->luminance_correct();
}
// Applies to what is drawn from now on; bit planes already written keep the intensities they were
// given.
void FrameCanvas::SetBrightness(uint8_t brightness) {
  frame_->SetBrightness(brightness);
}
uint8_t FrameCanvas::brightness() {
  return frame_->brightness();
}

// The pointer leads into the live bit planes: later drawing shows through it, and it dangles once
// the canvas is deleted.
void FrameCanvas::Serialize(const char **data, size_t *len) const {
  frame_->Serialize(data, len);
}
bool FrameCanvas::Deserialize(const char *data, size_t len) {
  return frame_->Deserialize(data, len);
}
// Brightness, pwmbits and luminance correction stay those of this canvas.
void FrameCanvas::CopyFrom(const FrameCanvas &other) {
  frame_->CopyFrom(other.frame_);
}

}  // namespace rgb_matrix
