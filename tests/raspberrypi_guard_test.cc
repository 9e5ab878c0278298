// The Raspberry Pi backend on a machine that does not identify itself as a
// Pi (the Pi build run under qemu on a PC): creating a matrix says what the
// machine is instead, and nothing else. Built only for the Pi backend, and
// skipped on a real Pi, where creating a matrix would drive its GPIO lines.
#include <string>

#include <gtest/gtest.h>

#include "led-matrix.h"
#include "platform-shared.h"

namespace rgb_matrix {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(RaspberryPiGuardTest, CreationOnAnotherMachineSaysWhatItIs) {
  const std::string refusal = platform::internal::NotARaspberryPiMessage();
  if (refusal.empty()) GTEST_SKIP() << "this machine identifies itself as a Raspberry Pi";
  RuntimeOptions runtime;
  runtime.drop_privileges = 0;
  CaptureStderr();
  RGBMatrix *matrix = RGBMatrix::CreateFromOptions(RGBMatrix::Options(), runtime);
  EXPECT_EQ(refusal, GetCapturedStderr());
  EXPECT_EQ(nullptr, matrix);
}

}  // namespace
}  // namespace rgb_matrix
