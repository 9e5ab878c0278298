// The pixel mapper registry and the built-in arrangement mappers.
#include "pixel-mapper.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <map>

namespace rgb_matrix {
namespace {

// Turns the picture clockwise by a multiple of 90 degrees. Until SetParameters succeeds the angle
// is 0, which maps each pixel onto itself.
class RotatePixelMapper : public PixelMapper {
 public:
  RotatePixelMapper() : angle_(0) {}

  const char *GetName() const override { return "Rotate"; }

  // A null or empty parameter resets the angle to 0, which matters because one registered object
  // serves repeated lookups. On a refusal angle_ keeps its earlier value.
  bool SetParameters(int chain, int parallel, const char *param) override {
    (void)chain;
    (void)parallel;
    if (param == nullptr || param[0] == '\0') {
      angle_ = 0;
      return true;
    }
    char *end;
    const long angle = strtol(param, &end, 10);
    // end == param means there were no digits at all; a character left at end means trailing text,
    // so "90x" is refused as well as "x".
    if (end == param || *end != '\0') {
      fprintf(stderr, "Invalid rotate parameter '%s'\n", param);
      return false;
    }
    if (angle % 90 != 0) {
      fprintf(stderr, "Rotation needs to be multiple of 90 degrees\n");
      return false;
    }
    // The remainder in C++ takes the sign of the dividend, so adding 360 before the second
    // remainder brings negative angles into range: -90 gives -90 + 360 = 270, and 450 gives 90.
    // MapVisibleToMatrix has cases for just these four results.
    angle_ = static_cast<int>((angle % 360 + 360) % 360);
    return true;
  }

  bool GetSizeMapping(int matrix_width, int matrix_height, int *visible_width,
                      int *visible_height) const override {
    // A quarter turn either way swaps the sides: a 64x32 matrix is seen as 32x64.
    const bool sideways = (angle_ % 180 == 90);
    *visible_width = sideways ? matrix_height : matrix_width;
    *visible_height = sideways ? matrix_width : matrix_height;
    return true;
  }

  void MapVisibleToMatrix(int matrix_width, int matrix_height, int x, int y, int *matrix_x,
                          int *matrix_y) const override {
    // x and y are visible coordinates, while the sizes are those of the matrix. With a 64x32
    // matrix at 90 degrees, visible (0, 0) lands on (63, 0) and visible (31, 63) on (0, 31), so
    // the whole matrix is covered.
    switch (angle_) {
      case 0:
        *matrix_x = x;
        *matrix_y = y;
        break;
      case 90:
        *matrix_x = matrix_width - 1 - y;
        *matrix_y = x;
        break;
      case 180:
        *matrix_x = matrix_width - 1 - x;
        *matrix_y = matrix_height - 1 - y;
        break;
      case 270:
        *matrix_x = y;
        *matrix_y = matrix_height - 1 - x;
        break;
    }
  }

 private:
  int angle_;  // 0, 90, 180 or 270.
};

// Reflects the picture along one axis and leaves its size alone. The reflection is counted from
// the last index, so on a width of 64 column 0 goes to 63 and column 63 to 0.
class MirrorPixelMapper : public PixelMapper {
 public:
  MirrorPixelMapper() : horizontal_(true) {}

  const char *GetName() const override { return "Mirror"; }

  bool SetParameters(int chain, int parallel, const char *param) override {
    (void)chain;
    (void)parallel;
    // Without a parameter the mapper goes back to the horizontal default, whatever an earlier call
    // had chosen.
    if (param == nullptr || param[0] == '\0') {
      horizontal_ = true;
      return true;
    }
    if (strlen(param) > 1) {
      fprintf(stderr, "Mirror parameter should be a single character:'V' or 'H'\n");
    }
    switch (param[0]) {
      case 'V':
      case 'v':
        horizontal_ = false;
        return true;
      case 'H':
      case 'h':
        horizontal_ = true;
        return true;
      default:
        fprintf(stderr, "Mirror parameter should be either 'V' or 'H'\n");
        return false;
    }
  }

  bool GetSizeMapping(int matrix_width, int matrix_height, int *visible_width,
                      int *visible_height) const override {
    *visible_width = matrix_width;
    *visible_height = matrix_height;
    return true;
  }

  void MapVisibleToMatrix(int matrix_width, int matrix_height, int x, int y, int *matrix_x,
                          int *matrix_y) const override {
    if (horizontal_) {
      *matrix_x = matrix_width - 1 - x;
      *matrix_y = y;
    } else {
      *matrix_x = x;
      *matrix_y = matrix_height - 1 - y;
    }
  }

 private:
  bool horizontal_;  // True: left and right swap; false: top and bottom.
};

// Folds each chain into a U: the first half of the chain runs along the
// bottom row of a two-row slab, right to left and upside down, the second
// half along the top row. Parallel chains stack their slabs, chain 0 on top.
class UArrangementMapper : public PixelMapper {
 public:
  UArrangementMapper() : parallel_(1) {}

  const char *GetName() const override { return "U-mapper"; }

  // The chain must be even so that the fold falls between two panels. It is checked but not
  // stored, since the mapping works from the matrix width; parallel_ is stored only once both
  // checks have passed.
  bool SetParameters(int chain, int parallel, const char *param) override {
    (void)param;
    if (chain < 2) {
      fprintf(stderr, "U-mapper: need at least --led-chain=4 for useful folding\n");
      return false;
    }
    if (chain % 2 != 0) {
      fprintf(stderr, "U-mapper: Chain (--led-chain) needs to be divisible by two\n");
      return false;
    }
    parallel_ = parallel;
    return true;
  }

  // Both sizes are written before the checks, so they count only when the result is true. Folding
  // halves the width and doubles the height: 128x32 becomes 64x64.
  bool GetSizeMapping(int matrix_width, int matrix_height, int *visible_width,
                      int *visible_height) const override {
    *visible_width = VisibleWidth(matrix_width);
    *visible_height = 2 * matrix_height;
    // MapVisibleToMatrix divides the height into parallel_ equal panel rows; a remainder would
    // leave matrix rows that belong to no chain.
    if (matrix_height % parallel_ != 0) {
      fprintf(stderr, "%s For parallel=%d we would expect the height=%d to be divisible by %d ??\n",
              GetName(), parallel_, matrix_height, parallel_);
      return false;
    }
    // VisibleWidth counts whole pairs of 32 columns, so a matrix narrower than 64 yields 0 and has
    // nothing to show.
    if (*visible_width == 0) {
      fprintf(stderr, "%s For folding we would expect the width=%d to be at least 64 ??\n",
              GetName(), matrix_width);
      return false;
    }
    return true;
  }

  // A slab is two panels high on view but takes one panel row of the matrix, so base_y advances by
  // panel_height per slab. For a 128x64 matrix with two parallel chains, visible (0, 70) is in
  // slab 1 at slab_y 6 and maps to (64, 38).
  void MapVisibleToMatrix(int matrix_width, int matrix_height, int x, int y, int *matrix_x,
                          int *matrix_y) const override {
    const int panel_height = matrix_height / parallel_;
    const int slab_height = 2 * panel_height;
    const int base_y = (y / slab_height) * panel_height;
    const int slab_y = y % slab_height;
    // The lower row reverses both axes because its panels hang upside down. In the same 128x64
    // matrix, visible (0, 100) has base_y 32 and slab_y 36, giving x = 64 - 1 - 0 = 63 and y = 32
    // + 64 - 1 - 36 = 59.
    if (slab_y < panel_height) {
      *matrix_x = x + matrix_width / 2;
      *matrix_y = base_y + slab_y;
    } else {
      *matrix_x = VisibleWidth(matrix_width) - 1 - x;
      *matrix_y = base_y + slab_height - 1 - slab_y;
    }
  }

 private:
  // Half the width, rounded down to whole 32-column panels.
  static int VisibleWidth(int matrix_width) { return (matrix_width / 64) * 32; }

  int parallel_;
};

// Stands each chain up as a column of panels; the parallel chains stand side
// by side. With zig-zag every second panel of a column is turned by 180
// degrees, as when the cable snakes up and down.
class VerticalMapper : public PixelMapper {
 public:
  VerticalMapper() : z_(false), chain_(1), parallel_(1) {}

  const char *GetName() const override { return "V-mapper"; }

  bool SetParameters(int chain, int parallel, const char *param) override {
    chain_ = chain;
    parallel_ = parallel;
    // The comparison ignores case; null or any text other than "Z" selects the plain layout
    // without an error.
    z_ = (param != nullptr && strcasecmp(param, "Z") == 0);
    return true;
  }

  // Multiplying before dividing keeps the integer result from collapsing to 0: 128x64 with chain 4
  // and parallel 2 gives 128 * 2 / 4 = 64 by 64 * 4 / 2 = 128. The checks below also keep the
  // panel sizes, by which MapVisibleToMatrix divides, from being zero.
  bool GetSizeMapping(int matrix_width, int matrix_height, int *visible_width,
                      int *visible_height) const override {
    *visible_width = matrix_width * parallel_ / chain_;
    *visible_height = matrix_height * chain_ / parallel_;
    // Each panel needs at least one column and one row of the matrix.
    if (matrix_width < chain_) {
      fprintf(stderr, "%s For chain=%d we would expect the width=%d to be at least %d ??\n",
              GetName(), chain_, matrix_width, chain_);
      return false;
    }
    if (matrix_height < parallel_) {
      fprintf(stderr, "%s For parallel=%d we would expect the height=%d to be at least %d ??\n",
              GetName(), parallel_, matrix_height, parallel_);
      return false;
    }
    return true;
  }

  void MapVisibleToMatrix(int matrix_width, int matrix_height, int x, int y, int *matrix_x,
                          int *matrix_y) const override {
    const int panel_width = matrix_width / chain_;
    const int panel_height = matrix_height / parallel_;
    // The axes trade places at panel level: the visible panel row picks the place in the chain,
    // the visible panel column picks the chain. With 32x32 panels, chain 4 and parallel 2, visible
    // (40, 70) is in panel row 2, column 1, and maps to (64 + 8, 32 + 6) = (72, 38).
    const int x_panel_start = panel_width * (y / panel_height);
    const int y_panel_start = panel_height * (x / panel_width);
    const int x_within_panel = x % panel_width;
    const int y_within_panel = y % panel_height;
    // Rows count from 0 at the top, so rows 1, 3 and so on are turned. In the layout above,
    // visible (40, 100) lies in row 3 and maps to (96 + 31 - 8, 32 + 31 - 4) = (119, 59).
    const bool needs_flipping = z_ && (y / panel_height) % 2 == 1;
    if (needs_flipping) {
      *matrix_x = x_panel_start + panel_width - 1 - x_within_panel;
      *matrix_y = y_panel_start + panel_height - 1 - y_within_panel;
    } else {
      *matrix_x = x_panel_start + x_within_panel;
      *matrix_y = y_panel_start + y_within_panel;
    }
  }

 private:
  bool z_;  // Zig-zag.
  int chain_;
  int parallel_;
};

// Keys are lower-case names; the values are plain pointers that the map does not delete.
typedef std::map<std::string, PixelMapper *> MapperByName;

std::string ToLower(const char *text) {
  std::string result(text);
  // tolower is undefined for negative values other than EOF, which a signed char can hold, hence
  // the cast to unsigned char.
  for (char &c : result) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return result;
}

// Takes the map as an argument because CreateMapperMap calls it while the static in GetMapperMap
// is still being initialised; calling GetMapperMap from here would re-enter that initialisation. A
// name already present, ignoring case, gets the new pointer.
void RegisterPixelMapperInternal(MapperByName *registry, PixelMapper *mapper) {
  // Checked in every build: the assertion would be compiled out in release ones.
  if (mapper == nullptr) {
    fputs("Assertion failed: mapper != NULL\n", stderr);
    abort();
  }
  (*registry)[ToLower(mapper->GetName())] = mapper;
}

MapperByName *CreateMapperMap() {
  MapperByName *registry = new MapperByName();
  RegisterPixelMapperInternal(registry, new RotatePixelMapper());
  RegisterPixelMapperInternal(registry, new UArrangementMapper());
  RegisterPixelMapperInternal(registry, new VerticalMapper());
  RegisterPixelMapperInternal(registry, new MirrorPixelMapper());
  return registry;
}

MapperByName *GetMapperMap() {
  // Initialisation of a function-local static runs once, even with
  // concurrent first callers.
  static MapperByName *const singleton_instance = CreateMapperMap();
  return singleton_instance;
}

}  // namespace

// Looks the name up regardless of case, then configures the registered object and returns that
// object itself, not a copy. name must not be null, while the built-in mappers accept a null
// parameter. Null comes back for an unknown name or when the mapper refuses its parameters.
const PixelMapper *FindPixelMapper(const char *name, int chain, int parallel,
                                   const char *parameter) {
  MapperByName *registry = GetMapperMap();
  const MapperByName::const_iterator found = registry->find(ToLower(name));
  if (found == registry->end()) {
    fprintf(stderr, "%s: no such mapper\n", name);
    return nullptr;
  }
  PixelMapper *mapper = found->second;
  if (!mapper->SetParameters(chain, parallel, parameter)) return nullptr;
  return mapper;
}

std::vector<std::string> GetAvailablePixelMappers() {
  std::vector<std::string> result;
  // The map is ordered by lower-case key, so the list is alphabetical whatever the order of
  // registration; GetName restores the original spelling.
  for (const auto &entry : *GetMapperMap()) result.push_back(entry.second->GetName());
  return result;
}

// The pointer itself is kept, so the mapper must outlive later lookups. GetMapperMap adds the
// built-in mappers first, which lets a mapper registered here replace one of the same name.
void RegisterPixelMapper(PixelMapper *mapper) {
  RegisterPixelMapperInternal(GetMapperMap(), mapper);
}

}  // namespace rgb_matrix
