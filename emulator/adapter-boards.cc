// The adapter boards the emulated panels hang on, written as the boards are
// built: which pin of the Pi's 40-pin header each HUB75 input is soldered to.
// The panels listen to the GPIO lines behind those pins, whatever the
// library's own mapping table says, so a library mapping that disagrees with
// its board shows as wrong light.
#include <strings.h>

#include <vector>

#include "adapter-boards.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {
namespace {

// The GPIO line on each pin of the 40-pin header (index = pin number, 1..40),
// the same on the Pi 1 B+ and every later model; -1 for power and ground.
// Pins 27 and 28 are the ID EEPROM's lines, GPIO 0 and 1.
constexpr int kGpioOfPin[41] = {-1, -1, -1, 2,  -1, 3,  -1, 4,  14, -1, 15, 17, 18, 27,
                                -1, 22, 23, -1, 24, 10, -1, 9,  25, 11, 8,  -1, 7,  0,
                                1,  5,  -1, 6,  12, 13, -1, 19, 16, 26, 20, -1, 21};

// One board: the header pin of every HUB75 input; 0 = not connected.
struct BoardPins {
  const char *name;
  int connectors;
  int oe, clk, lat;
  int address[5];    // A, B, C, D, E
  int colour[3][6];  // Per connector: R1, G1, B1, R2, G2, B2.
};

// clang-format off
constexpr BoardPins kBoards[] = {
    // The plain three-connector board; E on pin 10 for 1:32 panels.
    {"regular", 3, 12, 11, 7, {15, 16, 18, 22, 10},
     {{23, 13, 26, 24, 21, 19}, {32, 29, 31, 35, 33, 38}, {8, 3, 5, 37, 36, 40}}},
    // Adafruit's RGB matrix HAT: one connector, output enable on pin 7.
    {"adafruit-hat", 1, 7, 11, 40, {15, 37, 13, 38, 18}, {{29, 33, 31, 32, 36, 16}}},
    // The HAT with its PWM mod: output enable wired to pin 12, which the
    // chip's PWM can drive. (The mod bridges pins 7 and 12; the library keeps
    // pin 7 an input, and the bridge is not modelled.)
    {"adafruit-hat-pwm", 1, 12, 11, 40, {15, 37, 13, 38, 18}, {{29, 33, 31, 32, 36, 16}}},
    // The first connector of the plain board, for the Pi 1 whose pin 13 was
    // GPIO 21 on early boards.
    {"regular-pi1", 1, 12, 11, 7, {15, 16, 18, 22, 10}, {{23, 13, 26, 24, 21, 19}}},
    // The older three-connector board: no E line.
    {"classic", 3, 13, 23, 7, {26, 24, 21, 19, 0},
     {{11, 12, 15, 16, 18, 22}, {32, 29, 31, 35, 33, 38}, {8, 3, 5, 10, 37, 40}}},
    // Its first connector with output enable and clock on pins 3 and 5,
    // GPIO 0 and 1 on the first Pi 1 boards.
    {"classic-pi1", 1, 3, 5, 7, {26, 24, 21, 19, 0}, {{11, 12, 15, 16, 18, 22}}},
};
// clang-format on

uint32_t LineOfPin(int pin) {
  return pin > 0 && pin <= 40 && kGpioOfPin[pin] >= 0 ? uint32_t{1} << kGpioOfPin[pin] : 0;
}

BoardWiring Wire(const BoardPins &pins) {
  BoardWiring w;
  w.name = pins.name;
  w.connectors = pins.connectors;
  w.output_enable = LineOfPin(pins.oe);
  w.clock = LineOfPin(pins.clk);
  w.strobe = LineOfPin(pins.lat);
  for (int i = 0; i < 5; ++i) w.address[i] = LineOfPin(pins.address[i]);
  for (int c = 0; c < pins.connectors; ++c) {
    for (int i = 0; i < 6; ++i) w.colour[c][i] = LineOfPin(pins.colour[c][i]);
  }
  return w;
}

}  // namespace

const BoardWiring *FindBoard(const std::string &name) {
  static const std::vector<BoardWiring> *const boards = [] {
    auto *wired = new std::vector<BoardWiring>();
    for (const BoardPins &pins : kBoards) wired->push_back(Wire(pins));
    return wired;
  }();
  for (const BoardWiring &board : *boards) {
    if (strcasecmp(board.name, name.c_str()) == 0) return &board;
  }
  return nullptr;
}

std::string BoardNames() {
  std::string names;
  for (const BoardPins &pins : kBoards) names += std::string(names.empty() ? "" : ", ") + pins.name;
  return names;
}

std::string BoardWiring::SignalOf(int line) const {
  const uint32_t bit = uint32_t{1} << line;
  static const char *const kAddress[5] = {"A", "B", "C", "D", "E"};
  static const char *const kColour[6] = {"R1", "G1", "B1", "R2", "G2", "B2"};
  if (output_enable & bit) return "OE";
  if (clock & bit) return "CLK";
  if (strobe & bit) return "LAT";
  for (int i = 0; i < 5; ++i) {
    if (address[i] & bit) return kAddress[i];
  }
  for (int c = 0; c < connectors; ++c) {
    for (int i = 0; i < 6; ++i) {
      if (colour[c][i] & bit) return std::string(kColour[i]) + " of chain " + std::to_string(c);
    }
  }
  return "";
}

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix
