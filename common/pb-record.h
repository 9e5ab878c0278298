// A binary PB record of the pixel protocol: "PB", x and y as 16-bit
// little-endian numbers, then red, green, blue and alpha bytes; for pxdraw
// and the tests.
#ifndef PXWALL_COMMON_PB_RECORD_H
#define PXWALL_COMMON_PB_RECORD_H

#include <stdint.h>

#include <string>

inline std::string Pb(uint16_t x, uint16_t y, uint32_t rgb, uint8_t alpha = 0xff) {
  const char bytes[] = {'P',
                        'B',
                        static_cast<char>(x & 0xff),
                        static_cast<char>(x >> 8),
                        static_cast<char>(y & 0xff),
                        static_cast<char>(y >> 8),
                        static_cast<char>(rgb >> 16),
                        static_cast<char>(rgb >> 8),
                        static_cast<char>(rgb),
                        static_cast<char>(alpha)};
  return std::string(bytes, sizeof(bytes));
}

#endif  // PXWALL_COMMON_PB_RECORD_H
