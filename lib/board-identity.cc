#include "board-identity.h"

#include <ctype.h>
#include <string.h>

namespace rgb_matrix {
namespace internal {
namespace {

// Every board's name begins so.
const char kRaspberryPi[] = "Raspberry Pi ";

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

}  // namespace internal
}  // namespace rgb_matrix
