// The font that comes with the programs (pxwall-fonts: 6x13.bdf, X11's
// misc-fixed 6x13, public domain), found from where the running program
// lies: installed, <prefix>/bin/<program> beside <prefix>/share/pxwall/fonts/
// (PXWALL_FONT_FROM_BINDIR, set by the build); in the build tree, the
// program's folder beside examples/6x13.bdf.
#ifndef PXWALL_COMMON_SHIPPED_FONT_H
#define PXWALL_COMMON_SHIPPED_FONT_H

#include <limits.h>
#include <unistd.h>

#include <string>

// The shipped font's path; where it is in neither place, where it is
// installed (for a message naming it); empty if the program's own path is
// unknown.
inline std::string ShippedFont() {
  static const char *const kFontsFromProgram[] = {"/" PXWALL_FONT_FROM_BINDIR "/6x13.bdf",
                                                  "/../examples/6x13.bdf"};
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  std::string folder(self, static_cast<size_t>(n));
  folder.erase(folder.rfind('/'));
  std::string first;
  for (const char *relative : kFontsFromProgram) {
    const std::string path = folder + relative;
    if (first.empty()) first = path;
    if (access(path.c_str(), R_OK) == 0) return path;
  }
  return first;
}

#endif  // PXWALL_COMMON_SHIPPED_FONT_H
