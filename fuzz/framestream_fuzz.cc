// Feeds arbitrary bytes to a StreamReader as a stream file, and checks that
// every frame it accepts survives a write and read back unchanged.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "test-frames.h"
#include "framestream.h"

namespace {

using rgb_matrix::FrameCanvas;
using rgb_matrix::MemStreamIO;
using rgb_matrix::StreamReader;
using rgb_matrix::StreamWriter;

constexpr int kMaxCallsPerPass = 64;

// A small frame, so that inputs reach the frame data and beyond.
struct Frames {
  Frames() : frames(4, 8, 1), input(frames.NewFrame()), copy(frames.NewFrame()) {}
  rgb_matrix::internal::TestFrames frames;
  FrameCanvas *const input;
  FrameCanvas *const copy;
};

void CheckRoundTrip(Frames *f, uint32_t hold_time_us) {
  MemStreamIO io;
  StreamWriter writer(&io);
  if (!writer.Stream(*f->input, hold_time_us)) __builtin_trap();
  StreamReader reader(&io);
  uint32_t hold_back = 0;
  if (!reader.GetNext(f->copy, &hold_back) || hold_back != hold_time_us) __builtin_trap();
  const char *a, *b;
  size_t a_len, b_len;
  f->input->Serialize(&a, &a_len);
  f->copy->Serialize(&b, &b_len);
  if (a_len != b_len || memcmp(a, b, a_len) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Frames *const frames = new Frames();
  MemStreamIO io;
  io.Append(data, size);
  StreamReader reader(&io);
  // Two passes, so that reading again after Rewind is covered too.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kMaxCallsPerPass; ++i) {
      uint32_t hold_time_us;
      if (reader.GetNext(frames->input, &hold_time_us)) {
        CheckRoundTrip(frames, hold_time_us);
      } else if (reader.state() != StreamReader::STREAM_READING) {
        break;
      }
    }
    reader.Rewind();
  }
  return 0;
}
