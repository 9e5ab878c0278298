// pxpanel's patterns on the emulated wall: every LED lights the colours the
// pattern drew at its place, on plain panels and on panels of each scan
// pattern, colour order and chip driven with the flags that suit them; and
// pxpanel itself, run once through without a terminal.
#include <stdio.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator.h"
#include "matrix-fixture.h"
#include "panel-patterns.h"
#include "run-program.h"
#include "test-folder.h"
#include "text-lines.h"

namespace rgb_matrix {
namespace {

using pxpanel::Picture;
using pxpanel::Step;

// Which of red, green and blue an LED lit, or a pixel was drawn with (1
// red, 2 green, 4 blue).
int Channels(const emulator::Light &led) {
  return (led.red > 0 ? 1 : 0) | (led.green > 0 ? 2 : 0) | (led.blue > 0 ? 4 : 0);
}
int Channels(uint32_t colour) {
  return ((colour >> 16) & 0xff ? 1 : 0) | ((colour >> 8) & 0xff ? 2 : 0) | (colour & 0xff ? 4 : 0);
}

const Step &StepNamed(const std::string &name) {
  for (const Step &step : pxpanel::Steps()) {
    if (name == step.name) return step;
  }
  ADD_FAILURE() << "no step " << name;
  return pxpanel::Steps()[0];
}

// One wall: the panels as they are, the flags that suit them, and which
// pictures of which steps to look at (-1: the step's last).
struct WallCase {
  const char *name;
  emulator::WallSetup panels;
  int multiplexing;
  const char *rgb_sequence;
  const char *panel_type;
  std::vector<std::pair<const char *, int>> pictures;
};

void PrintTo(const WallCase &c, std::ostream *os) {
  *os << c.name;
}

emulator::WallSetup Panels(int cols, int rows, int chain = 1, int parallel = 1) {
  emulator::WallSetup setup;
  setup.panel_cols = cols;
  setup.panel_rows = rows;
  setup.chain_length = chain;
  setup.parallel = parallel;
  return setup;
}

emulator::WallSetup Scanned(const char *multiplexing, int cols = 64, int rows = 32) {
  emulator::WallSetup setup = Panels(cols, rows);
  setup.multiplexing = multiplexing;
  return setup;
}

// The corners, and the rows step's last picture, where every row is lit in
// its own colour in order.
const std::vector<std::pair<const char *, int>> kCornersAndRows = {{"corners", 0}, {"rows", -1}};

const WallCase kWalls[] = {
    {"PlainPanel",
     Panels(64, 32),
     0,
     "RGB",
     nullptr,
     {{"corners", 0},
      {"rows", 0},
      {"rows", 5},
      {"rows", 31},
      {"rows", -1},
      {"red", 0},
      {"green", 0},
      {"blue", 0},
      {"grey", 0},
      {"bar", 0},
      {"bar", 40}}},
    {"TwoOutputsOfTwo", Panels(64, 32, 2, 2), 0, "RGB", nullptr, {{"outputs", 0}, {"corners", 0}}},
    {"Stripe", Scanned("Stripe"), 1, "RGB", nullptr, kCornersAndRows},
    {"Checkered", Scanned("Checkered"), 2, "RGB", nullptr, kCornersAndRows},
    {"Spiral", Scanned("Spiral"), 3, "RGB", nullptr, kCornersAndRows},
    {"ZStripe", Scanned("ZStripe"), 4, "RGB", nullptr, kCornersAndRows},
    {"ZnMirrorZStripe", Scanned("ZnMirrorZStripe"), 5, "RGB", nullptr, kCornersAndRows},
    {"Coreman", Scanned("coreman"), 6, "RGB", nullptr, kCornersAndRows},
    {"Kaler2Scan", Scanned("Kaler2Scan", 32, 32), 7, "RGB", nullptr, kCornersAndRows},
    {"ZStripeUneven", Scanned("ZStripeUneven"), 8, "RGB", nullptr, kCornersAndRows},
    {"P10Z", Scanned("P10-128x4-Z", 32, 16), 9, "RGB", nullptr, kCornersAndRows},
    {"InversedZStripe", Scanned("InversedZStripe"), 11, "RGB", nullptr, kCornersAndRows},
    {"P10Outdoor1", Scanned("P10Outdoor1R1G1-1"), 12, "RGB", nullptr, kCornersAndRows},
    {"P10Outdoor2", Scanned("P10Outdoor1R1G1-2"), 13, "RGB", nullptr, kCornersAndRows},
    {"P10Outdoor3", Scanned("P10Outdoor1R1G1-3"), 14, "RGB", nullptr, kCornersAndRows},
    {"P10Coreman", Scanned("P10CoremanMapper", 32, 16), 15, "RGB", nullptr, kCornersAndRows},
    {"FlippedStripe", Scanned("FlippedStripe"), 17, "RGB", nullptr, kCornersAndRows},
    {"BlueGreenRed",
     [] {
       emulator::WallSetup setup = Panels(64, 32);
       setup.colours = "BGR";
       return setup;
     }(),
     0,
     "BGR",
     nullptr,
     {{"red", 0}, {"green", 0}, {"blue", 0}, {"corners", 0}}},
    {"Fm6126a",
     [] {
       emulator::WallSetup setup = Panels(64, 32);
       setup.panel_type = "FM6126A";
       return setup;
     }(),
     0,
     "RGB",
     "FM6126A",
     {{"corners", 0}}},
};

class PatternTest : public ::testing::TestWithParam<WallCase> {};

// Each picture, shown on the wall through the library, lights at every LED
// the colours drawn at its place: no more, no fewer, none elsewhere.
TEST_P(PatternTest, LightsWhatItDraws) {
  const WallCase &c = GetParam();
  ASSERT_TRUE(emulator::SetWall(c.panels));
  RGBMatrix::Options options;
  options.cols = c.panels.panel_cols;
  options.rows = c.panels.panel_rows;
  options.chain_length = c.panels.chain_length;
  options.parallel = c.panels.parallel;
  options.multiplexing = c.multiplexing;
  options.led_rgb_sequence = c.rgb_sequence;
  options.panel_type = c.panel_type;
  std::unique_ptr<RGBMatrix> matrix(RGBMatrix::CreateFromOptions(options, KeepRootRuntime()));
  ASSERT_TRUE(matrix);
  ASSERT_EQ(emulator::wall_width(), matrix->width());
  ASSERT_EQ(emulator::wall_height(), matrix->height());
  FrameCanvas *frame = matrix->CreateFrameCanvas();
  for (const auto &shown : c.pictures) {
    const Step &step = StepNamed(shown.first);
    const int index = shown.second < 0 ? pxpanel::PictureCount(step, *matrix) - 1 : shown.second;
    SCOPED_TRACE(testing::Message() << step.name << " picture " << index);
    const Picture picture = pxpanel::StepPicture(step, index, *matrix);
    ASSERT_EQ(matrix->width(), picture.width);
    ASSERT_EQ(matrix->height(), picture.height);
    frame->DrawPicture(picture.pixels.data(), picture.width, picture.height);
    frame = matrix->SwapOnVSync(frame);
    // From the next change point on, whole refreshes of the picture alone.
    matrix->SwapOnVSync(nullptr);
    const emulator::LightImage mark = emulator::Mark();
    for (int i = 0; i < 3; ++i) matrix->SwapOnVSync(nullptr);
    const emulator::LightImage light = emulator::LightSince(mark);
    int wrong = 0;
    for (int y = 0; y < picture.height; ++y) {
      for (int x = 0; x < picture.width; ++x) {
        const int drawn = Channels(picture.at(x, y)), lit = Channels(light.at(x, y));
        if (drawn != lit && wrong++ < 5) {
          ADD_FAILURE() << "(" << x << ", " << y << ") drawn " << drawn << ", lit " << lit;
        }
      }
    }
    EXPECT_EQ(0, wrong) << "LEDs that lit other colours than drawn";
  }
}

INSTANTIATE_TEST_SUITE_P(Walls, PatternTest, ::testing::ValuesIn(kWalls),
                         [](const ::testing::TestParamInfo<WallCase> &info) {
                           return std::string(info.param.name);
                         });

// The patterns as drawn: the corners' lines and squares, the outputs' colours
// and dots, the rows one after the other in their colours. These are what
// the light above is held against.
TEST(PatternPictures, DrawWhatTheStepsSay) {
  std::unique_ptr<RGBMatrix> matrix = NoGpioMatrix([] {
    RGBMatrix::Options options = WallOptions(nullptr);
    options.chain_length = 2;
    return options;
  }());
  ASSERT_TRUE(matrix);
  const int w = matrix->width(), h = matrix->height();  // 128 x 64
  const Picture corners = pxpanel::StepPicture(StepNamed("corners"), 0, *matrix);
  const struct {
    int x, y;
    uint32_t colour;
  } kCorners[] = {{0, 0, pxpanel::kWhite},           {2, 2, pxpanel::kWhite},
                  {w - 1, 0, pxpanel::kBlue},        {w - 3, 2, pxpanel::kBlue},
                  {0, h - 1, pxpanel::kYellow},      {2, h - 3, pxpanel::kYellow},
                  {w - 1, h - 1, pxpanel::kMagenta}, {w / 2, 0, pxpanel::kRed},
                  {0, h / 2, pxpanel::kGreen},       {w / 2, h / 2, pxpanel::kBlack},
                  {w / 2, h - 1, pxpanel::kBlack},   {w - 1, h / 2, pxpanel::kBlack}};
  for (const auto &p : kCorners) {
    EXPECT_EQ(p.colour, corners.at(p.x, p.y)) << "corners at " << p.x << ", " << p.y;
  }

  // Output 0 on top, output 1 below; panel 0 of each, next to the Pi, is the
  // right one (the last columns shifted in).
  const Picture outputs = pxpanel::StepPicture(StepNamed("outputs"), 0, *matrix);
  const struct {
    int x, y;
    uint32_t colour;
  } kOutputs[] = {{65, 1, pxpanel::kWhite}, {67, 1, 0x800000},        {1, 1, pxpanel::kWhite},
                  {3, 1, pxpanel::kWhite},  {5, 1, 0x800000},         {65, 33, pxpanel::kWhite},
                  {67, 33, 0x008000},       {3, 33, pxpanel::kWhite}, {10, 50, 0x008000}};
  for (const auto &p : kOutputs) {
    EXPECT_EQ(p.colour, outputs.at(p.x, p.y)) << "outputs at " << p.x << ", " << p.y;
  }

  const Step &rows = StepNamed("rows");
  ASSERT_EQ(h + 1, pxpanel::PictureCount(rows, *matrix));
  for (int k : {0, 1, h / 2, h - 1, h}) {
    const Picture picture = pxpanel::StepPicture(rows, k, *matrix);
    for (int y = 0; y < h; ++y) {
      const uint32_t expected = y < k    ? pxpanel::RowColour(y, h)
                                : y == k ? pxpanel::kWhite
                                         : pxpanel::kBlack;
      ASSERT_EQ(expected, picture.at(w / 3, y)) << "rows picture " << k << ", row " << y;
    }
  }
  // The rows' colours run from red through green to blue, each row's its own.
  EXPECT_EQ(pxpanel::kRed, pxpanel::RowColour(0, h));
  EXPECT_EQ(pxpanel::kBlue, pxpanel::RowColour(h - 1, h));
  for (int y = 1; y < h; ++y) EXPECT_NE(pxpanel::RowColour(y - 1, h), pxpanel::RowColour(y, h));
}

// An FM6126A panel that is never initialised stays dark: the emulated chip
// lights only once its registers are written.
TEST(PatternOnFmPanel, DarkWithoutItsPanelType) {
  emulator::WallSetup setup = Panels(64, 32);
  setup.panel_type = "FM6126A";
  ASSERT_TRUE(emulator::SetWall(setup));
  RGBMatrix::Options options;
  options.cols = 64;
  std::unique_ptr<RGBMatrix> matrix(RGBMatrix::CreateFromOptions(options, KeepRootRuntime()));
  ASSERT_TRUE(matrix);
  FrameCanvas *frame = matrix->CreateFrameCanvas();
  frame->Fill(255, 255, 255);
  matrix->SwapOnVSync(frame);
  matrix->SwapOnVSync(nullptr);
  const emulator::LightImage mark = emulator::Mark();
  for (int i = 0; i < 3; ++i) matrix->SwapOnVSync(nullptr);
  const emulator::LightImage light = emulator::LightSince(mark);
  for (const emulator::Light &led : light.leds) ASSERT_EQ(0, Channels(led));
}

// pxpanel without a terminal: every step for its time, in order, each with
// what a right wall shows and the figures the wall reached; then the flags
// of the run for the service, without those that are no setting of a wall.
TEST(PxpanelProgram, RunsThroughEveryStepAndPrintsTheFlags) {
#ifdef PXWALL_PLATFORM_RASPBERRYPI
  GTEST_SKIP() << "pxpanel would drive real panels";
#endif
  TestFolder folder;
  const ProgramRun run = RunProgram(
      {PXWALL_BINARY_DIR "/tools/pxpanel", "--step-seconds=0.1", "--led-chain=1",
       "--led-parallel=1", "--led-pixel-mapper=", "--led-rows", "16", "--led-no-drop-privs"},
      folder.path(), 120);
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", run.err);
  const std::vector<std::string> lines = LinesOf(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("pxpanel: a wall of 64 x 16 pixels, 8 steps; each for a while.", lines[0]);
  std::vector<std::string> steps;
  int figures = 0;
  for (const std::string &line : lines) {
    if (line.compare(0, 5, "Step ") == 0) steps.push_back(line.substr(0, line.find(':')));
    if (testing::Matches(testing::ContainsRegex(
            "^  The wall: refresh [0-9]+\\.[0-9] Hz, 11 PWM bits, [0-9]+\\.[0-9] frames a "
            "second\\.$"))(line)) {
      ++figures;
    }
  }
  EXPECT_THAT(steps,
              testing::ElementsAre("Step 1 of 8, corners", "Step 2 of 8, outputs",
                                   "Step 3 of 8, rows", "Step 4 of 8, red", "Step 5 of 8, green",
                                   "Step 6 of 8, blue", "Step 7 of 8, grey", "Step 8 of 8, bar"));
  EXPECT_EQ(8, figures);
  EXPECT_THAT(lines,
              testing::Contains("PXWALL_ARGS=\"--led-chain=1 --led-parallel=1 --led-pixel-mapper= "
                                "--led-rows 16\""));
  EXPECT_THAT(lines, testing::Contains(
                         "(Left out, as they are no setting of the wall: --led-no-drop-privs)"));
}

// What pxpanel refuses, before it touches the wall.
TEST(PxpanelProgram, RefusesWhatItCannotUse) {
#ifdef PXWALL_PLATFORM_RASPBERRYPI
  GTEST_SKIP() << "pxpanel would drive real panels";
#endif
  const struct {
    std::vector<std::string> args;
    const char *error;
  } kCases[] = {
      {{"--steps=corners,nope"}, "pxpanel: there is no step 'nope'"},
      {{"--step-seconds=0"}, "pxpanel: --step-seconds needs 0.1..3600, not '--step-seconds=0'"},
      {{"--frobnicate"}, "pxpanel: unknown argument '--frobnicate'"},
      {{"--led-panel-type=FM6128"}, "there is no panel type 'FM6128'"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.error);
    TestFolder folder;
    std::vector<std::string> args = {PXWALL_BINARY_DIR "/tools/pxpanel"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = RunProgram(args, folder.path());
    EXPECT_EQ(1, run.status);
    EXPECT_THAT(run.err, testing::HasSubstr(c.error));
    EXPECT_EQ("", run.out);
  }
}

}  // namespace
}  // namespace rgb_matrix
