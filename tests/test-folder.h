// A temporary folder of a test's own, and reading and writing whole files
// in it, for tests that stage files for a program and look at what it left.
#ifndef PXWALL_TESTS_TEST_FOLDER_H
#define PXWALL_TESTS_TEST_FOLDER_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

namespace rgb_matrix {

// A fresh folder under /tmp, 0755 and owned by whoever runs the test; it and
// all it holds are removed at the end.
class TestFolder {
 public:
  TestFolder() {
    char pattern[] = "/tmp/pxwall-test-folder-XXXXXX";
    EXPECT_NE(nullptr, mkdtemp(pattern)) << strerror(errno);
    path_ = pattern;
    chmod(path_.c_str(), 0755);
  }
  ~TestFolder() { EXPECT_EQ(0, system(("rm -rf '" + path_ + "'").c_str())); }
  TestFolder(const TestFolder &) = delete;
  TestFolder &operator=(const TestFolder &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

inline void WriteWholeFile(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f) << path << ": " << strerror(errno);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// The bytes of the file at `path`; empty if it cannot be read.
inline std::string ReadWholeFile(const std::string &path) {
  std::string bytes;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.append(buffer, got);
  fclose(f);
  return bytes;
}

}  // namespace rgb_matrix

#endif  // PXWALL_TESTS_TEST_FOLDER_H
