// The panel driver: what puts frames out to the panels of this process.
#ifndef RGBMATRIX_PANEL_DRIVER_H
#define RGBMATRIX_PANEL_DRIVER_H

#include "gpio-bits.h"
#include "hardware-mapping.h"

namespace rgb_matrix {
class GPIO;
class PinPulser;

namespace internal {
class Framebuffer;
class RowAddressSetter;

// Owns the panel output: the selected hardware mapping (the wiring), and,
// once started, the GPIO it drives, the row address setter and the
// output-enable pulser. Its life has two steps, each refused without the one
// before: SelectMapping (frames take their pins from the mapping), then Start
// (lines, setter and pulser, which need the mapping; then the panels' own
// registers). Frames are put out through it (DumpToMatrix).
//
// The process has one (ProcessPanelDriver), handed to each matrix it makes:
// the Pi's GPIO lines, the PWM peripheral and the panels exist once.
// SelectMapping and Start run on the creating thread before the refresh
// starts; afterwards the refresh thread (and the thread that blanks the
// panels once it stopped) reads the driver without a lock.
class PanelDriver {
 public:
  PanelDriver() = default;
  PanelDriver(const PanelDriver &) = delete;
  PanelDriver &operator=(const PanelDriver &) = delete;

  // Selects the wiring named `named_hardware` (letter case ignored; null or
  // empty: "regular") and counts its parallel chains. Selecting again
  // replaces it; a started driver keeps its lines. An unknown name prints the
  // available ones and aborts the process.
  void SelectMapping(const char *named_hardware);
  // The selected wiring; null before SelectMapping.
  const HardwareMapping *mapping() const { return mapping_; }

  // What Start sets the output up for.
  struct Setup {
    GPIO *io = nullptr;  // The lines driven; not owned.
    int rows = 0;        // Panel rows.
    int parallel = 1;    // Chains driven side by side.
    bool allow_hardware_pulsing = false;
    int pwm_lsb_nanoseconds = 0;  // The lit time of the lowest bit plane.
    int dither_bits = 0;
    int row_address_type = 0;
    const char *panel_type = nullptr;  // Null or empty: none.
    int columns = 0;                   // Of a chain's panels together.
  };

  // On the first call: makes the mapping's control lines, the colour lines of
  // `parallel` chains and the row address lines of scheme `row_address_type`
  // for `rows` panel rows outputs of `io`, and creates the row address setter
  // and the output-enable pulser (bit plane b lit for pwm_lsb_nanoseconds
  // times 2^(b - dither_bits), planes up to dither_bits for the base time).
  // Later calls leave all that, and the GPIO of the first, as they are.
  // Then, on every call, writes the configuration registers of `columns`
  // columns of FM6126A/FM6127 panels (`panel_type`).
  // Aborts the process with a message when the lines cannot be had or the
  // registers cannot be mapped.
  // REQUIRES: a mapping selected.
  void Start(const Setup &setup);
  bool started() const { return pulser_ != nullptr; }

  // Sends `frame` once, planes from max(pwm_low_bit, kBitPlanes -
  // frame.pwmbits()). Aborts the process with a message when the driver has
  // not started. `frame` must be on this driver's mapping.
  void DumpToMatrix(const Framebuffer &frame, int pwm_low_bit) const;

  // True for the panel types Start knows, and for none (null or empty).
  static bool KnownPanelType(const char *panel_type);

  // What a refresh drives; null until Start.
  GPIO *io() const { return io_; }
  RowAddressSetter *row_setter() const { return row_setter_; }
  PinPulser *pulser() const { return pulser_; }

 private:
  void InitOutputs(const Setup &setup);
  void InitializePanels(const char *panel_type, int columns);

  const HardwareMapping *mapping_ = nullptr;
  // Made by the first Start and never destroyed: the refresh may still run
  // when the process ends.
  GPIO *io_ = nullptr;  // Not owned.
  RowAddressSetter *row_setter_ = nullptr;
  PinPulser *pulser_ = nullptr;
};

// The process's driver, the one every matrix puts its frames out through.
PanelDriver &ProcessPanelDriver();

}  // namespace internal
}  // namespace rgb_matrix

#endif  // RGBMATRIX_PANEL_DRIVER_H
