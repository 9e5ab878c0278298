// Arrangement files: where the panels of a wall hang.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "arrangement.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {

namespace {

const char *KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

// The file's bytes, at most kMaxArrangementBytes of a regular file. False
// with what is wrong in `error`.
bool ReadSmallFile(const std::string &path, std::string *text, std::string *error, bool *missing) {
  // Non-blocking, so that a FIFO cannot hang the open; only a regular file
  // is read, so that nothing endless is.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (missing != nullptr) *missing = errno == ENOENT;
    *error = strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = strerror(errno);
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = std::string("is ") + KindOf(st.st_mode) +
             ", not a file; give an arrangement file such as emulator/layouts/pxwall.txt";
    close(fd);
    return false;
  }
  text->resize(kMaxArrangementBytes + 1);
  size_t length = 0;
  ssize_t got = 0;
  while (length < text->size() && ((got = read(fd, &(*text)[length], text->size() - length)) > 0 ||
                                   (got < 0 && errno == EINTR))) {
    if (got > 0) length += static_cast<size_t>(got);
  }
  const int read_error = errno;
  close(fd);
  if (got < 0) {
    *error = strerror(read_error);
    return false;
  }
  if (length > kMaxArrangementBytes) {
    *error = "longer than " + std::to_string(kMaxArrangementBytes) +
             " bytes, far more than any arrangement; give an arrangement file such as "
             "emulator/layouts/pxwall.txt";
    return false;
  }
  text->resize(length);
  return true;
}

}  // namespace

bool ReadArrangement(const std::string &path, Arrangement *arrangement, std::string *error,
                     bool *missing) {
  if (missing != nullptr) *missing = false;
  std::string text;
  if (!ReadSmallFile(path, &text, error, missing)) return false;
  // Messages never quote the file: a program started as root may have been
  // given one that its log's readers must not see.
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string keyword;
    if (!(words >> keyword)) continue;
    Arrangement::Panel p;
    if (keyword == "wall" && words >> arrangement->width >> arrangement->height) continue;
    if (keyword == "panel" && words >> p.chain >> p.index >> p.x >> p.y >> p.rotation &&
        p.rotation % 90 == 0) {
      p.rotation = ((p.rotation % 360) + 360) % 360;
      arrangement->panels.push_back(p);
      continue;
    }
    *error = "line " + std::to_string(number) +
             " is neither 'wall <width> <height>' nor 'panel <chain> <index> <x> <y> <degrees>' "
             "with degrees a multiple of 90";
    return false;
  }
  if (arrangement->width <= 0 || arrangement->height <= 0) {
    *error = "no 'wall <width> <height>' line";
    return false;
  }
  return true;
}

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix
