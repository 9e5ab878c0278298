// The GPIO word every pin mapping, bit plane and register access is made of.
#ifndef RGBMATRIX_GPIO_BITS_H
#define RGBMATRIX_GPIO_BITS_H

#include <stdint.h>

// Bit n stands for GPIO line n of the SoC's first GPIO bank (lines 0 to 31).
typedef uint32_t gpio_bits_t;

#endif  // RGBMATRIX_GPIO_BITS_H
