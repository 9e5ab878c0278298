// Coordinate mappers: where the picture a program draws lies on the panels.
//
// A PixelMapper answers two questions for a matrix of a given size (panels of
// one chain side by side, parallel chains below each other): how large the
// visible picture is, and on which matrix pixel a visible pixel lies. It never
// touches pixel data; the matrix asks it once while it rebuilds its pixel map
// (RGBMatrix::ApplyPixelMapper), so drawing through a mapper costs nothing.
//
// Mappers are chosen by name from a process-wide registry, which starts with
// "Rotate", "U-mapper", "V-mapper" and "Mirror"; programs may add their own.
//
// Threads: registration and lookup take no lock. Call them from the thread
// that sets up matrices, never concurrently with each other; only the first
// creation of the registry is safe against concurrent callers.
#ifndef RGBMATRIX_PIXEL_MAPPER_H
#define RGBMATRIX_PIXEL_MAPPER_H

#include <string>
#include <vector>

// The library's API: exported from the shared library, whose other symbols
// stay hidden.
#pragma GCC visibility push(default)

namespace rgb_matrix {

class PixelMapper {
 public:
  PixelMapper() = default;
  virtual ~PixelMapper() {}
  PixelMapper(const PixelMapper &) = delete;
  PixelMapper &operator=(const PixelMapper &) = delete;

  // The name shown to users; mixed case allowed, never null. The registry
  // keys the mapper by the lower-case form of this name.
  virtual const char *GetName() const = 0;

  // Configures the mapper for the use that follows. `chain` and `parallel`
  // are the matrix's chain length and parallel chain count;
  // `parameter_string` is the text after the colon of a mapper configuration
  // entry, or null. Returns true when usable with these values; false after
  // writing the reason to stderr. The default accepts anything.
  virtual bool SetParameters(int chain, int parallel, const char *parameter_string) {
    (void)chain;
    (void)parallel;
    (void)parameter_string;
    return true;
  }

  // Stores the visible picture's size for a matrix of the given size and
  // returns true; returns false after writing why the size does not suit.
  virtual bool GetSizeMapping(int matrix_width, int matrix_height, int *visible_width,
                              int *visible_height) const = 0;

  // Stores the matrix pixel the visible pixel (x, y) lies on. `matrix_width`
  // and `matrix_height` are the values given to GetSizeMapping. The result is
  // not range-checked here; a pixel the mapper cannot place may leave the
  // outputs unwritten.
  // REQUIRES: 0 <= x < visible width, 0 <= y < visible height.
  virtual void MapVisibleToMatrix(int matrix_width, int matrix_height, int x, int y, int *matrix_x,
                                  int *matrix_y) const = 0;
};

// Returns the registered mapper called `name` (letter case ignored),
// configured through SetParameters(chain, parallel, parameter). The object is
// shared: use it at once and do not delete it. Returns null after
// "<name>: no such mapper" on stderr, or when the mapper refused the values.
// REQUIRES: name != null; parameter may be null; chain >= 1, parallel >= 1.
const PixelMapper *FindPixelMapper(const char *name, int chain, int parallel,
                                   const char *parameter = nullptr);

// The names of all registered mappers, ordered by their lower-case keys.
std::vector<std::string> GetAvailablePixelMappers();

// Adds `mapper` to the registry, or replaces the mapper registered under the
// same name in any letter case. The registry does not take ownership.
// REQUIRES: mapper != null and it outlives every lookup of its name.
void RegisterPixelMapper(PixelMapper *mapper);

}  // namespace rgb_matrix

#pragma GCC visibility pop

#endif  // RGBMATRIX_PIXEL_MAPPER_H
