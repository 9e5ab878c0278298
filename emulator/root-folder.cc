// The emulated root folder: the kernel files the library reads and writes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "root-folder.h"

#include "emulator.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {
namespace {

const char kModulesWithoutSound[] =
    "i2c_dev 20480 0 - Live 0x00000000\n"
    "spidev 20480 0 - Live 0x00000000\n"
    "fixed 16384 0 - Live 0x00000000\n";
const char kSoundModule[] = "snd_bcm2835 24576 1 - Live 0x00000000\n";

constexpr int kPi3 = 2;

// What the sweep of abandoned roots looks at in a folder. A folder in
// another place than its parent (file system and mount) is a mount point.
struct Folder {
  uid_t owner = 0;
  mode_t mode = 0;
  uint32_t device_major = 0, device_minor = 0;
  uint64_t mount = 0;  // 0 where the kernel does not tell.
  bool SamePlace(const Folder &other) const {
    return device_major == other.device_major && device_minor == other.device_minor &&
           mount == other.mount;
  }
};

// The folder open as `fd`. (Where the kernel has no statx, glibc's answers
// from fstat, without the mount.)
bool Describe(int fd, Folder *folder) {
  struct statx st;
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &st) !=
      0) {
    return false;
  }
  folder->owner = st.stx_uid;
  folder->mode = st.stx_mode;
  folder->device_major = st.stx_dev_major;
  folder->device_minor = st.stx_dev_minor;
  folder->mount = (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0;
  return true;
}

// Deeper than anything the library or a test stages.
constexpr int kMaxDepth = 16;

void RemoveContents(int folder, const Folder &place, int depth) {
  // Entries removed while the folder is read may make a pass skip some.
  for (int pass = 0; pass < 8; ++pass) {
    bool removed = false;
    lseek(folder, 0, SEEK_SET);
    char buffer[4096];
    long got;
    while ((got = syscall(SYS_getdents64, folder, buffer, sizeof(buffer))) > 0) {
      for (long at = 0; at < got;) {
        struct Entry {
          uint64_t inode;
          int64_t offset;
          unsigned short length;
          unsigned char type;
          char name[1];
        };
        const Entry *entry = reinterpret_cast<const Entry *>(buffer + at);
        at += entry->length;
        const char *name = entry->name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        // A link, also one to a folder, goes itself; nothing it leads to.
        if (unlinkat(folder, name, 0) == 0) {
          removed = true;
          continue;
        }
        const int sub = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        Folder here;
        if (depth < kMaxDepth && Describe(sub, &here) && here.SamePlace(place)) {
          RemoveContents(sub, place, depth + 1);
        }
        close(sub);
        removed = unlinkat(folder, name, AT_REMOVEDIR) == 0 || removed;
      }
    }
    if (!removed) return;
  }
}

// Folders whose keeper was killed too are left behind; the next process
// removes those it could have made itself (this user's, mode 0700, right in
// `parent` and not mounted there) whose program is gone and whose keeper no
// longer holds the folder locked. As root it meets folders of every user:
// all of them are reached through descriptors without following links.
void RemoveAbandonedRoots(const std::string &parent) {
  DIR *dir = opendir(parent.c_str());
  if (dir == nullptr) return;
  const int parent_fd = dirfd(dir);
  Folder parent_folder;
  if (!Describe(parent_fd, &parent_folder)) {
    closedir(dir);
    return;
  }
  while (const struct dirent *entry = readdir(dir)) {
    int program = 0;
    if (sscanf(entry->d_name, "pxwall-emu-%d-", &program) != 1 || program <= 0) continue;
    if (kill(program, 0) == 0 || errno != ESRCH) continue;
    const int fd =
        openat(parent_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    Folder root;
    if (Describe(fd, &root) && root.owner == geteuid() && (root.mode & 07777) == 0700 &&
        root.SamePlace(parent_folder) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      RemoveFolderContents(fd);
      unlinkat(parent_fd, entry->d_name, AT_REMOVEDIR);
    }
    close(fd);
  }
  closedir(dir);
}

const char *ModelName(int model) {
  static const char *const kNames[4] = {"a Pi 1", "a Pi 2", "a Pi 3", "a Pi 4"};
  return model >= 0 && model < 4 ? kNames[model] : "no Pi the emulator has";
}

}  // namespace

void RemoveFolderContents(int folder) {
  Folder place;
  if (Describe(folder, &place)) RemoveContents(folder, place, 0);
}

int ProcessorOfCpuInfo(const std::string &cpuinfo, std::string *revision) {
  revision->clear();
  const size_t at = cpuinfo.find("Revision");
  if (at == std::string::npos) return -1;
  const size_t line_end = cpuinfo.find('\n', at);
  const size_t colon = cpuinfo.find(':', at);
  if (colon == std::string::npos || colon > line_end) return -1;
  const size_t digits = cpuinfo.find_first_not_of(" \t", colon + 1);
  const size_t digits_end = cpuinfo.find_first_not_of("0123456789abcdefABCDEF", digits);
  if (digits == std::string::npos || digits_end == digits) return -1;
  *revision = cpuinfo.substr(digits, digits_end - digits);
  const unsigned long code = strtoul(revision->c_str(), nullptr, 16);
  // New-style revision codes (bit 23) name the processor in bits 12..15:
  // 0 BCM2835, 1 BCM2836, 2 BCM2837, 3 BCM2711. Old-style ones are all Pi 1.
  if ((code & (1ul << 23)) == 0) return 0;
  const int processor = static_cast<int>((code >> 12) & 0xF);
  return processor <= 3 ? processor : -2;
}

int EmulatedRoot::Open(const Settings &settings) {
  if (!settings.root.empty()) {
    const char *const name = "PXWALL_EMU_ROOT";
    path_ = settings.root;
    fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT && mkdir(path_.c_str(), 0755) == 0) {
      fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd_ < 0)
      RefuseSetting(name, path_, std::string(strerror(errno)) + "; give a folder of yours");
    struct stat folder, host_root;
    if (fstat(fd_, &folder) != 0 || stat("/", &host_root) != 0) {
      RefuseSetting(name, path_, strerror(errno));
    }
    // The library writes /proc/sys and /sys files under the root.
    if (folder.st_dev == host_root.st_dev && folder.st_ino == host_root.st_ino) {
      RefuseSetting(name, path_, "this is the host's own root; give a folder of its own");
    }
    // Whoever else may write in it could plant a link to a file of the host.
    if (folder.st_uid != geteuid()) {
      RefuseSetting(name, path_,
                    "owned by user " + std::to_string(folder.st_uid) + ", not by this user (" +
                        std::to_string(geteuid()) + "); give a folder of your own");
    }
    if (folder.st_mode & (S_IWGRP | S_IWOTH)) {
      char mode[8];
      snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(folder.st_mode & 07777));
      RefuseSetting(name, path_,
                    std::string("writable by others (mode ") + mode +
                        "); take their write permission away (chmod go-w) or give another folder");
    }
  } else {
    const char *tmp = getenv("TMPDIR");
    const std::string parent = tmp != nullptr && tmp[0] ? tmp : "/tmp";
    RemoveAbandonedRoots(parent);
    std::string pattern = parent + "/pxwall-emu-" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      fprintf(stderr,
              "emulated Pi: cannot make its root folder in %s: %s; set TMPDIR or "
              "PXWALL_EMU_ROOT to a folder this user may write\n",
              parent.c_str(), strerror(errno));
      exit(1);
    }
    path_ = pattern;
    temporary_ = true;
    fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 || !WriteFile("/proc/modules", kModulesWithoutSound)) {
      fprintf(stderr, "emulated Pi: cannot stage files in %s: %s\n", path_.c_str(),
              strerror(errno));
      exit(1);
    }
  }
  return StageModel(settings);
}

void EmulatedRoot::Remove() {
  if (fd_ < 0) return;
  RemoveFolderContents(fd_);
  close(fd_);
  fd_ = -1;
  rmdir(path_.c_str());
}

int EmulatedRoot::FreshModel(const Settings &settings) {
  return settings.model < 0 ? kPi3 : settings.model;
}

int EmulatedRoot::StageModel(const Settings &settings) {
  std::string cpuinfo, revision;
  if (!ReadFile("/proc/cpuinfo", &cpuinfo)) {
    if (settings.model < 0 && !temporary_) return kPi3;  // The library's guess without one.
    const int model = FreshModel(settings);
    if (!WriteFile("/proc/cpuinfo", CpuInfoFor(model))) {
      fprintf(stderr, "emulated Pi: cannot stage %s/proc/cpuinfo: %s\n", path_.c_str(),
              strerror(errno));
      exit(1);
    }
    return model;
  }
  const int processor = ProcessorOfCpuInfo(cpuinfo, &revision);
  const std::string where = path_ + "/proc/cpuinfo";
  const std::string says =
      revision.empty() ? "no Revision line" : "Revision " + revision + ", " + ModelName(processor);
  if (settings.model >= 0 && processor != settings.model) {
    RefuseSetting("PXWALL_EMU_MODEL", std::to_string(settings.model + 1),
                  std::string(ModelName(settings.model)) + ", disagrees with " + where + " (" +
                      says + "); remove one of them");
  }
  if (processor == -2) {
    fprintf(stderr, "emulated Pi: %s (%s) names no processor it has; set PXWALL_EMU_MODEL\n",
            where.c_str(), says.c_str());
    exit(1);
  }
  return processor < 0 ? kPi3 : processor;
}

int EmulatedRoot::OpenParent(const std::string &path, bool make, std::string *name) const {
  int folder = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  size_t start = 0;
  while (folder >= 0) {
    const size_t slash = path.find('/', start);
    if (slash == std::string::npos) break;
    const std::string step = path.substr(start, slash - start);
    start = slash + 1;
    if (step.empty() || step == ".") continue;
    int next = -1;
    if (step == "..") {
      errno = EACCES;
    } else {
      next = openat(folder, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && make &&
          (mkdirat(folder, step.c_str(), 0755) == 0 || errno == EEXIST)) {
        next = openat(folder, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
    }
    const int error = errno;
    close(folder);
    folder = next;
    errno = error;
  }
  *name = path.substr(start);
  if (folder >= 0 && (name->empty() || *name == "." || *name == "..")) {
    close(folder);
    errno = EISDIR;
    return -1;
  }
  return folder;
}

int EmulatedRoot::OpenFile(const std::string &path, int flags) const {
  std::string name;
  const int folder = OpenParent(path, (flags & O_CREAT) != 0, &name);
  if (folder < 0) return -1;
  // Non-blocking, so that a FIFO planted in place of a file cannot hang an open.
  const int fd = openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  const int error = errno;
  close(folder);
  if (fd < 0) {
    errno = error;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool EmulatedRoot::WriteFile(const std::string &path, const std::string &text) const {
  const int fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

bool EmulatedRoot::ReadFile(const std::string &path, std::string *text) const {
  const int fd = OpenFile(path, O_RDONLY);
  if (fd < 0) return false;
  text->clear();
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0) text->append(buffer, got);
  close(fd);
  return got == 0;
}

bool EmulatedRoot::RemoveFile(const std::string &path) const {
  std::string name;
  const int folder = OpenParent(path, false, &name);
  if (folder < 0) return false;
  const bool removed = unlinkat(folder, name.c_str(), 0) == 0;
  close(folder);
  return removed;
}

bool EmulatedRoot::StageSoundModule(bool loaded) const {
  return WriteFile("/proc/modules",
                   std::string(kModulesWithoutSound) + (loaded ? kSoundModule : ""));
}

}  // namespace internal

std::string CpuInfoFor(int model) {
  struct Board {
    const char *revision, *hardware, *name;
    int cores;
  };
  // The Pi 1 is a B+, so that every model has the 40-pin header.
  static const Board kBoards[4] = {
      {"0010", "BCM2835", "Raspberry Pi Model B Plus Rev 1.2", 1},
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

}  // namespace emulator
}  // namespace rgb_matrix
