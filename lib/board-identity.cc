#include "board-identity.h"

#include <ctype.h>
#include <string.h>

namespace rgb_matrix {
namespace internal {
namespace {

// Every board's name begins so.
const char kRaspberryPi[] = "Raspberry Pi ";

// Where the peripherals sit on the VideoCore's bus, on every SoC the library
// drives (BCM2835, BCM2836, BCM2837, BCM2711).
constexpr uint64_t kPeripheralBusAddress = 0x7E000000;

// The big-endian number of `count` cells at `at` of `bytes` (one or two
// cells). False where it does not fit in 64 bits or in the bytes.
bool ReadCells(const std::string &bytes, size_t at, uint32_t count, uint64_t *value) {
  if (count == 0 || count > 2 || at + 4 * count > bytes.size()) return false;
  *value = 0;
  for (size_t i = at; i < at + 4 * count; ++i) {
    *value = *value << 8 | static_cast<unsigned char>(bytes[i]);
  }
  return true;
}

// A #address-cells or #size-cells property: one cell, 1 or 2.
bool ReadCellCount(const std::string &property, uint32_t *count) {
  uint64_t value = 0;
  if (property.size() != 4 || !ReadCells(property, 0, 1, &value) || value < 1 || value > 2) {
    return false;
  }
  *count = static_cast<uint32_t>(value);
  return true;
}

// True if `name` begins with the words `board` and goes on, if at all, with
// a word that is no number: "Compute Module" is not the start of "Compute
// Module 4 Rev 1.0", a board of its own.
bool BeginsWithBoard(const char *name, const char *board) {
  const size_t length = strlen(board);
  if (strncmp(name, board, length) != 0) return false;
  const char *rest = name + length;
  return *rest == '\0' || (*rest == ' ' && !isdigit(static_cast<unsigned char>(rest[1])));
}

}  // namespace

bool ModelFromBoardName(const std::string &name, RaspberryPiModel *model) {
  // The names as the boards' device trees give them, each followed by a
  // revision or nothing: "Raspberry Pi Model B Plus Rev 1.2", "Raspberry Pi
  // Zero 2 W", "Raspberry Pi Compute Module 3 Plus Rev 1.0", ...
  static const struct {
    const char *board;
    RaspberryPiModel model;
  } kBoards[] = {
      {"Model", PI_MODEL_1},
      {"Compute Module", PI_MODEL_1},
      {"Zero", PI_MODEL_1},
      {"2", PI_MODEL_2},
      {"3", PI_MODEL_3},
      {"Compute Module 3", PI_MODEL_3},
      {"Zero 2", PI_MODEL_3},
      {"4", PI_MODEL_4},
      {"400", PI_MODEL_4},
      {"Compute Module 4", PI_MODEL_4},
      {"Compute Module 4S", PI_MODEL_4},
  };
  if (name.compare(0, sizeof(kRaspberryPi) - 1, kRaspberryPi) != 0) return false;
  const char *board = name.c_str() + sizeof(kRaspberryPi) - 1;
  for (const auto &known : kBoards) {
    if (BeginsWithBoard(board, known.board)) {
      *model = known.model;
      return true;
    }
  }
  return false;
}

bool PeripheralBaseFromRanges(const SocRanges &soc, uint64_t *base) {
  uint32_t child_cells = 0, size_cells = 0, parent_cells = 0;
  if (!ReadCellCount(soc.soc_address_cells, &child_cells) ||
      !ReadCellCount(soc.soc_size_cells, &size_cells) ||
      !ReadCellCount(soc.root_address_cells, &parent_cells)) {
    return false;
  }
  // Each range: a bus address, the physical address it maps to, a size.
  const size_t range_bytes = 4 * (child_cells + parent_cells + size_cells);
  if (soc.ranges.empty() || soc.ranges.size() % range_bytes != 0) return false;
  for (size_t at = 0; at < soc.ranges.size(); at += range_bytes) {
    uint64_t bus = 0, physical = 0, size = 0;
    ReadCells(soc.ranges, at, child_cells, &bus);
    ReadCells(soc.ranges, at + 4 * child_cells, parent_cells, &physical);
    ReadCells(soc.ranges, at + 4 * (child_cells + parent_cells), size_cells, &size);
    if (bus <= kPeripheralBusAddress && kPeripheralBusAddress - bus < size) {
      *base = physical + (kPeripheralBusAddress - bus);
      return true;
    }
  }
  return false;
}

}  // namespace internal
}  // namespace rgb_matrix
