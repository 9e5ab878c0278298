// The lines of a text, without their line feeds: what tests compare line by
// line.
#ifndef PXWALL_TESTS_TEXT_LINES_H
#define PXWALL_TESTS_TEXT_LINES_H

#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> LinesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

#endif  // PXWALL_TESTS_TEXT_LINES_H
