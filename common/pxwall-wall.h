/* pxwall's own wall: twelve 64 x 32 panels on two chains of six, folded into
 * a U. The --led- flags given to pxwall, and to pxpanel, which tests a wall
 * for it, change it from there. */
#ifndef PXWALL_COMMON_PXWALL_WALL_H
#define PXWALL_COMMON_PXWALL_WALL_H

#include <panelc.h>
#include <string.h>

/* Fills both records with pxwall's wall; zero fields keep the library's
 * defaults. */
static inline void pxwall_fixed_wall(struct RGBLedMatrixOptions *options,
                                     struct RGBLedRuntimeOptions *runtime) {
  memset(options, 0, sizeof(*options));
  options->hardware_mapping = "regular";
  options->rows = 32;
  options->cols = 64;
  options->chain_length = 6;
  options->parallel = 2;
  options->pixel_mapper_config = "U-mapper";
  memset(runtime, 0, sizeof(*runtime));
  runtime->gpio_slowdown = 4;
}

#endif /* PXWALL_COMMON_PXWALL_WALL_H */
