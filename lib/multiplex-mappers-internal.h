// Panel multiplexing schemes.
//
// Many panels are wired so that, electrically, a panel of C x R visible
// pixels is a panel s times wider and s times lower, with the visible pixels
// scattered over the longer rows in a pattern of the panel's own. A
// MultiplexMapper knows one such pattern: EditColsRows turns the panel size
// in the options into the electrical size before the first frame is built,
// and as a PixelMapper it places every visible pixel in that stretched
// geometry.
//
// The mappers form one fixed, ordered list; option value `multiplexing` = n
// selects element n - 1. The list and its objects are shared by all matrices
// and live until the process ends. Use them from the thread that sets up
// matrices.
#ifndef RGBMATRIX_MULTIPLEX_MAPPERS_INTERNAL_H
#define RGBMATRIX_MULTIPLEX_MAPPERS_INTERNAL_H

#include <vector>

#include "pixel-mapper.h"

namespace rgb_matrix {
namespace internal {

class MultiplexMapper : public PixelMapper {
 public:
  // Turns the visible panel size (*cols, *rows) into the electrical one in
  // place and records the visible size for the mapping that follows. The
  // result is not range-checked here.
  virtual void EditColsRows(int *cols, int *rows) const = 0;
};

typedef std::vector<const MultiplexMapper *> MuxMapperList;

// The registered multiplex mappers in their fixed order. Created on the first
// call (safe against concurrent first calls) and never freed.
const MuxMapperList &GetRegisteredMultiplexMappers();

}  // namespace internal
}  // namespace rgb_matrix

#endif  // RGBMATRIX_MULTIPLEX_MAPPERS_INTERNAL_H
