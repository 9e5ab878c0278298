// How the panels are told which double row the next latched plane belongs to.
#ifndef RGBMATRIX_ROW_ADDRESS_SETTER_H
#define RGBMATRIX_ROW_ADDRESS_SETTER_H

#include "gpio-bits.h"
#include "hardware-mapping.h"

namespace rgb_matrix {
class GPIO;

namespace internal {

// Selects a double row on the panels through the row address lines A to E of
// the selected hardware mapping. Panels take the address as a binary number,
// as one active line of four, or through a shift register clocked through the
// address lines; one implementation per scheme.
//
// One setter exists per process (created by the panel driver's Start). After
// construction only the refresh thread calls SetRowAddress; there is no lock.
class RowAddressSetter {
 public:
  virtual ~RowAddressSetter() {}

  // All GPIO lines the setter drives; they must be configured as outputs.
  virtual gpio_bits_t need_bits() const = 0;

  // Selects double row `row` on the panels. Most schemes write nothing when
  // `row` is the row selected last.
  // REQUIRES: 0 <= row < double_rows given at creation.
  virtual void SetRowAddress(GPIO *io, int row) = 0;
};

// The largest number of double rows the binary and SM5266 schemes address.
constexpr int kMaxAddressableDoubleRows = 32;

// Creates the setter for `row_address_type`: 0 binary address on A..E,
// 1 AB shift register, 2 direct line select on A..D, 3 ABC shift register,
// 4 SM5266 row driver; each drives the row lines of mapping `h` for
// `double_rows` double rows. Returns the new setter (owned by the caller), or
// null for a type outside 0..4 and for types 0 and 4 when `double_rows`
// exceeds kMaxAddressableDoubleRows; the caller reports it.
RowAddressSetter *CreateRowAddressSetter(int row_address_type, int double_rows,
                                         const HardwareMapping &h);

// True when scheme `row_address_type` selects each of `double_rows` double
// rows apart through the lines of `h`: the creation above succeeds, and the
// binary and SM5266 schemes find line E wired where they need it.
bool CanAddressRows(int row_address_type, int double_rows, const HardwareMapping &h);

}  // namespace internal
}  // namespace rgb_matrix

#endif  // RGBMATRIX_ROW_ADDRESS_SETTER_H
