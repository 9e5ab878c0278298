// The emulated root folder, opened once as the machine starts; its files may
// be read and written from any thread.
#ifndef PXWALL_EMULATOR_ROOT_FOLDER_H
#define PXWALL_EMULATOR_ROOT_FOLDER_H

#include <string>

#include "settings.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {

// The folder that stands for the Pi's root: the kernel files the library
// reads and writes live under it. Every file is reached from the folder's
// descriptor one name at a time without following symbolic links, so
// nothing planted in it leads out of it.
class EmulatedRoot {
 public:
  // Opens PXWALL_EMU_ROOT, refusing the host's root and a folder owned by
  // another user or writable by others, or makes a fresh temporary folder;
  // stages the model's /proc/cpuinfo where needed and returns the emulated
  // SoC (a RaspberryPiModel value). Any failure ends the process with status
  // 1 and a message.
  int Open(const Settings &settings);
  // The SoC Open stages in a fresh temporary folder for `settings`.
  static int FreshModel(const Settings &settings);
  const std::string &path() const { return path_; }
  int fd() const { return fd_; }
  // True when the folder was made here and is to be removed at the end.
  bool temporary() const { return temporary_; }
  // Removes the folder and everything in it, as its keeper does.
  void Remove();

  // Opens `path` (absolute, as on the Pi) beneath the root with `flags`
  // (O_CREAT makes missing folders too); a regular file only. -1 with errno.
  int OpenFile(const std::string &path, int flags) const;
  bool WriteFile(const std::string &path, const std::string &text) const;
  bool ReadFile(const std::string &path, std::string *text) const;
  bool RemoveFile(const std::string &path) const;
  // Writes /proc/modules with or without the snd_bcm2835 line.
  bool StageSoundModule(bool loaded) const;

 private:
  // The folder holding the last name of `path`, opened beneath the root
  // (made if `make` and missing); its name in `name`. -1 with errno.
  int OpenParent(const std::string &path, bool make, std::string *name) const;
  int StageModel(const Settings &settings);

  std::string path_;
  int fd_ = -1;
  bool temporary_ = false;
};

// Removes everything in the folder open as `folder`: through descriptors,
// without following links and without going into a mount point. Makes system
// calls only, so that a process forked from one with threads may call it.
void RemoveFolderContents(int folder);

// The SoC a /proc/cpuinfo text names in its Revision line, as a
// RaspberryPiModel value: from the processor field of a new-style revision,
// BCM2835 for an old-style one. -1 without a readable Revision line, -2 for a
// processor the emulated Pi does not have.
int ProcessorOfCpuInfo(const std::string &cpuinfo, std::string *revision);

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix

#endif  // PXWALL_EMULATOR_ROOT_FOLDER_H
