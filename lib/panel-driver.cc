// Putting frames out to the panels: the driver's mapping selection, its
// one-time GPIO and pulser set-up, the register initialisation of
// FM6126A/FM6127 panels, and a frame's trip out (DumpToMatrix).
#include "panel-driver.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <vector>

#include "framebuffer-internal.h"
#include "gpio.h"
#include "pin-pulser.h"
#include "row-address-setter.h"

namespace rgb_matrix {
namespace internal {

namespace {

constexpr int kMaxParallelChains = 6;

// The six colour inputs of each of the first `chains` parallel chains.
gpio_bits_t ChainColorBits(const HardwareMapping &h, int chains) {
  gpio_bits_t bits = 0;
  for (int i = 0; i < std::min(chains, kMaxParallelChains); ++i) bits |= GetChainPins(h, i).all();
  return bits;
}

// Matrix creation refuses the configurations these stand for before it
// touches the GPIO; reaching one is a programming error.
[[noreturn]] void Fail(const char *message) {
  fputs(message, stderr);
  abort();
}

// One configuration register of an FM612x column driver: the pattern is
// clocked into every column, with the strobe high during the last
// `strobe_columns` of them.
void WritePanelRegister(GPIO *io, const HardwareMapping &h, int columns, gpio_bits_t bits_on,
                        gpio_bits_t bits_off, const char *pattern, int strobe_columns) {
  const gpio_bits_t mask = bits_on | h.strobe;
  for (int i = 0; i < columns; ++i) {
    gpio_bits_t value = (pattern[i % 16] == '0') ? bits_off : bits_on;
    if (i >= columns - strobe_columns) value |= h.strobe;
    io->WriteMaskedBits(value, mask);
    io->SetBits(h.clock);
    io->ClearBits(h.clock);
  }
  io->ClearBits(h.strobe);
}

void InitFM6126(GPIO *io, const HardwareMapping &h, int columns) {
  static const char init_b12[] = "0111111111111111";
  static const char init_b13[] = "0000000001000000";
  // Address line A stays high while the registers are written.
  const gpio_bits_t bits_on = ChainColorBits(h, kMaxParallelChains) | h.a;
  const gpio_bits_t bits_off = h.a;
  io->ClearBits(h.clock | h.strobe);
  WritePanelRegister(io, h, columns, bits_on, bits_off, init_b12, 11);
  WritePanelRegister(io, h, columns, bits_on, bits_off, init_b13, 12);
}

void InitFM6127(GPIO *io, const HardwareMapping &h, int columns) {
  static const char init_b12[] = "1111111111001110";
  static const char init_b13[] = "1110000001100010";
  static const char init_b11[] = "0101111100000000";
  const gpio_bits_t bits_on = ChainColorBits(h, 1);
  io->ClearBits(h.clock | h.strobe);
  WritePanelRegister(io, h, columns, bits_on, 0, init_b12, 11);
  WritePanelRegister(io, h, columns, bits_on, 0, init_b13, 12);
  WritePanelRegister(io, h, columns, bits_on, 0, init_b11, 10);
}

}  // namespace

PanelDriver &ProcessPanelDriver() {
  static PanelDriver driver;
  return driver;
}

void PanelDriver::SelectMapping(const char *named_hardware) {
  HardwareMapping *mapping = FindHardwareMapping(named_hardware);
  // Matrix creation refuses an unknown name before it gets here.
  if (mapping == nullptr) {
    fputs(UnknownHardwareMappingMessage(named_hardware).c_str(), stderr);
    abort();
  }
  if (mapping->max_parallel_chains == 0)
    mapping->max_parallel_chains = WiredParallelChains(*mapping);
  mapping_ = mapping;
}

void PanelDriver::Start(const Setup &setup) {
  if (!started()) InitOutputs(setup);
  InitializePanels(setup.panel_type, setup.columns);
}

void PanelDriver::InitOutputs(const Setup &setup) {
  GPIO *const io = setup.io;
  const int row_address_type = setup.row_address_type;
  if (mapping_ == nullptr) Fail("Panel driver: no hardware mapping selected.\n");
  const HardwareMapping &h = *mapping_;

  const int double_rows = setup.rows / 2;
  if (row_address_type < 0 || row_address_type > 4) {
    fprintf(stderr, "Panel driver: row address type %d is not one of 0 to 4.\n", row_address_type);
    abort();
  }
  RowAddressSetter *const row_setter = CreateRowAddressSetter(row_address_type, double_rows, h);
  if (row_setter == nullptr) {
    fprintf(stderr,
            "Panel driver: %d double rows are more than row address type %d can address (%d).\n",
            double_rows, row_address_type, kMaxAddressableDoubleRows);
    abort();
  }

  const gpio_bits_t all_used_bits = h.output_enable | h.clock | h.strobe |
                                    ChainColorBits(h, setup.parallel) | row_setter->need_bits();
  const bool is_some_adafruit_hat = strncmp(h.name, "adafruit-hat", 12) == 0;
  const gpio_bits_t granted = io->InitOutputs(all_used_bits, is_some_adafruit_hat);
  if (granted != all_used_bits) {
    fprintf(stderr,
            "Panel driver: GPIO lines 0x%08x of the '%s' mapping could not be made outputs.\n",
            all_used_bits & ~granted, h.name);
    abort();
  }

  std::vector<int> bitplane_timings;
  int timing = setup.pwm_lsb_nanoseconds;
  for (int b = 0; b < Framebuffer::kBitPlanes; ++b) {
    bitplane_timings.push_back(timing);
    if (b >= setup.dither_bits) timing *= 2;
  }
  PinPulser *const pulser =
      PinPulser::Create(io, h.output_enable, setup.allow_hardware_pulsing, bitplane_timings);
  if (pulser == nullptr) Fail("Panel driver: the GPIO registers cannot be mapped.\n");

  io_ = io;
  row_setter_ = row_setter;
  pulser_ = pulser;
}

bool PanelDriver::KnownPanelType(const char *panel_type) {
  return panel_type == nullptr || panel_type[0] == '\0' ||
         strncasecmp(panel_type, "fm6126", 6) == 0 || strncasecmp(panel_type, "fm6127", 6) == 0;
}

void PanelDriver::InitializePanels(const char *panel_type, int columns) {
  if (panel_type == nullptr || panel_type[0] == '\0') return;
  if (strncasecmp(panel_type, "fm6126", 6) == 0) {
    InitFM6126(io_, *mapping_, columns);
  } else if (strncasecmp(panel_type, "fm6127", 6) == 0) {
    InitFM6127(io_, *mapping_, columns);
  } else {
    fprintf(stderr, "Unknown panel type '%s'; typo ?\n", panel_type);
  }
}

void PanelDriver::DumpToMatrix(const Framebuffer &frame, int pwm_low_bit) const {
  if (!started()) Fail("DumpToMatrix: the panel driver has not started.\n");
  const HardwareMapping &h = *mapping_;
  // Locals, because every register store may alias the fields they come from.
  GPIO *const io = io_;
  RowAddressSetter *const row_setter = row_setter_;
  PinPulser *const pulser = pulser_;
  const gpio_bits_t clock = h.clock;
  const gpio_bits_t strobe = h.strobe;
  const gpio_bits_t color_clk_mask = ChainColorBits(h, frame.parallel()) | clock;
  const int columns = frame.columns();
  const int double_rows = frame.double_rows();
  const int start_bit = std::max(Framebuffer::kBitPlanes - frame.pwmbits(), pwm_low_bit);
  // The even double rows first, then the odd ones; with an odd count the
  // evens are one more.
  const int even_rows = (double_rows + 1) / 2;

  for (uint8_t row_loop = 0; row_loop < double_rows; ++row_loop) {
    int d_row = row_loop;
    if (frame.scan_mode() == 1) {
      d_row = (row_loop < even_rows) ? 2 * row_loop : 2 * (row_loop - even_rows) + 1;
    }
    for (int b = start_bit; b < Framebuffer::kBitPlanes; ++b) {
      const gpio_bits_t *const plane = frame.PlaneRow(d_row, b);
      for (int col = 0; col < columns; ++col) {
        // Frame words hold colour bits only, so this also drives the clock low.
        io->WriteMaskedBits(LoadPlaneWord(plane + col), color_clk_mask);
        io->SetBits(clock);
      }
      io->ClearBits(color_clk_mask);

      pulser->WaitPulseFinished();
      row_setter->SetRowAddress(io, d_row);
      io->SetBits(strobe);
      io->ClearBits(strobe);
      pulser->SendPulse(b);
    }
  }
}

}  // namespace internal
}  // namespace rgb_matrix
