// The emulated root folder: the kernel files the library reads and writes.
#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "emulator-internal.h"

namespace rgb_matrix {
namespace emulator {
namespace {

const char kModulesWithoutSound[] =
    "i2c_dev 20480 0 - Live 0x00000000\n"
    "spidev 20480 0 - Live 0x00000000\n"
    "fixed 16384 0 - Live 0x00000000\n";
const char kSoundModule[] = "snd_bcm2835 24576 1 - Live 0x00000000\n";

std::string *s_temporary_root = nullptr;
pid_t s_root_owner = 0;

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

// Forked children (death tests) inherit this handler but not the folder.
void RemoveTemporaryRoot() {
  if (s_temporary_root != nullptr && getpid() == s_root_owner) {
    nftw(s_temporary_root->c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

// Processes that end with _exit (death tests, killed programs) leave their
// folder behind; the next process removes those whose owner is gone.
void RemoveAbandonedRoots(const std::string &parent) {
  DIR *dir = opendir(parent.c_str());
  if (dir == nullptr) return;
  while (const struct dirent *entry = readdir(dir)) {
    int owner = 0;
    if (sscanf(entry->d_name, "pxwall-emu-%d-", &owner) != 1 || owner <= 0) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;
    nftw((parent + "/" + entry->d_name).c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  closedir(dir);
}

bool MakeFolders(const std::string &full_path) {
  for (size_t slash = full_path.find('/', 1); slash != std::string::npos;
       slash = full_path.find('/', slash + 1)) {
    const std::string folder = full_path.substr(0, slash);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string MakeRoot() {
  const char *configured = getenv("PXWALL_EMU_ROOT");
  if (configured != nullptr && configured[0] != '\0') {
    // The library writes /proc/sys and /sys files under the root: the host's
    // own would be tuned for real.
    char resolved[PATH_MAX];
    if (realpath(configured, resolved) != nullptr && strcmp(resolved, "/") == 0) {
      fprintf(stderr, "PXWALL_EMU_ROOT %s: not the host's own root\n", configured);
      abort();
    }
    return configured;
  }
  const char *tmp = getenv("TMPDIR");
  const std::string parent = tmp != nullptr && tmp[0] ? tmp : "/tmp";
  RemoveAbandonedRoots(parent);
  std::string pattern = parent + "/pxwall-emu-" + std::to_string(getpid()) + "-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    fprintf(stderr, "emulated root %s: %s\n", pattern.c_str(), strerror(errno));
    abort();
  }
  s_temporary_root = new std::string(pattern);
  s_root_owner = getpid();
  atexit(RemoveTemporaryRoot);
  // A Pi 3 without the sound module.
  internal::WriteFileText(pattern + "/proc/cpuinfo", CpuInfoFor(2), true);
  internal::WriteFileText(pattern + "/proc/modules", kModulesWithoutSound, true);
  return pattern;
}

}  // namespace

std::string RootFolder() {
  static const std::string root = MakeRoot();
  return root;
}

namespace internal {

std::string RootPath(const std::string &path) {
  return RootFolder() + (path.empty() || path[0] != '/' ? "/" : "") + path;
}

bool WriteFileText(const std::string &full_path, const std::string &text, bool create) {
  if (create && !MakeFolders(full_path)) return false;
  const int fd = open(full_path.c_str(), O_WRONLY | O_TRUNC | (create ? O_CREAT : 0), 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

}  // namespace internal

std::string CpuInfoFor(int model) {
  struct Board {
    const char *revision, *hardware, *name;
    int cores;
  };
  static const Board kBoards[4] = {
      {"000e", "BCM2835", "Raspberry Pi Model B Rev 2", 1},
      {"a01041", "BCM2836", "Raspberry Pi 2 Model B Rev 1.1", 4},
      {"a02082", "BCM2837", "Raspberry Pi 3 Model B Rev 1.2", 4},
      {"c03111", "BCM2711", "Raspberry Pi 4 Model B Rev 1.1", 4},
  };
  const Board &board = kBoards[model >= 0 && model < 4 ? model : 2];
  std::string text;
  for (int cpu = 0; cpu < board.cores; ++cpu) {
    text += "processor\t: " + std::to_string(cpu) +
            "\nmodel name\t: ARMv7 Processor rev 4 (v7l)\nBogoMIPS\t: 38.40\n\n";
  }
  text += std::string("Hardware\t: ") + board.hardware + "\nRevision\t: " + board.revision +
          "\nSerial\t\t: 00000000c0ffee00\nModel\t\t: " + board.name + "\n";
  return text;
}

bool StageFile(const std::string &path, const std::string &text) {
  return internal::WriteFileText(internal::RootPath(path), text, true);
}

bool RemoveStagedFile(const std::string &path) {
  return unlink(internal::RootPath(path).c_str()) == 0;
}

bool ReadStagedFile(const std::string &path, std::string *text) {
  FILE *f = fopen(internal::RootPath(path).c_str(), "r");
  if (f == nullptr) return false;
  text->clear();
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), f)) > 0) text->append(buffer, got);
  fclose(f);
  return true;
}

void StageSoundModule(bool loaded) {
  StageFile("/proc/modules", std::string(kModulesWithoutSound) + (loaded ? kSoundModule : ""));
}

}  // namespace emulator
}  // namespace rgb_matrix
