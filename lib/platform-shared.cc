#include "platform-shared.h"

#include "platform.h"

namespace rgb_matrix {
namespace platform {
namespace internal {
namespace {

const char kRaspberryPi[] = "Raspberry Pi";

// The kernel's text of `path` (at most `limit` bytes); false if it cannot be
// read.
bool ReadKernelFile(const char *path, size_t limit, std::string *text) {
  text->resize(limit);
  const int bytes = ReadSystemFile(path, &(*text)[0], limit);
  if (bytes < 0) return false;
  text->resize(static_cast<size_t>(bytes));
  return true;
}

// A name fit for a message: without the device tree's terminating NULs and
// trailing blanks, control characters shown as '?'.
std::string Printable(std::string name) {
  while (!name.empty() && (name.back() == '\0' || name.back() == '\n' || name.back() == ' ')) {
    name.pop_back();
  }
  for (char &c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return name;
}

// The device tree's model; false where no device tree can be read.
bool ReadDeviceTreeModel(std::string *model) {
  if (!ReadDeviceTreeProperty("model", 255, model)) return false;
  *model = Printable(*model);
  return true;
}

// The value of the "Model" line in the first part of /proc/cpuinfo, as
// Raspberry Pi kernels write it; empty if there is none.
std::string CpuInfoModel(const std::string &cpuinfo) {
  for (size_t line = 0; line < cpuinfo.size();) {
    size_t end = cpuinfo.find('\n', line);
    if (end == std::string::npos) end = cpuinfo.size();
    if (cpuinfo.compare(line, 5, "Model") == 0) {
      size_t at = line + 5;
      while (at < end && (cpuinfo[at] == ' ' || cpuinfo[at] == '\t')) ++at;
      if (at < end && cpuinfo[at] == ':') {
        ++at;
        while (at < end && (cpuinfo[at] == ' ' || cpuinfo[at] == '\t')) ++at;
        return Printable(cpuinfo.substr(at, end - at));
      }
    }
    line = end + 1;
  }
  return "";
}

bool NamesRaspberryPi(const std::string &name) {
  return name.compare(0, sizeof(kRaspberryPi) - 1, kRaspberryPi) == 0;
}

}  // namespace

bool ReadDeviceTreeProperty(const char *property, size_t limit, std::string *bytes) {
  static const char *const kDeviceTrees[] = {"/proc/device-tree/",
                                             "/sys/firmware/devicetree/base/"};
  for (const char *folder : kDeviceTrees) {
    if (ReadKernelFile((std::string(folder) + property).c_str(), limit, bytes)) return true;
  }
  return false;
}

std::string ReadBoardName() {
  std::string name;
  if (ReadDeviceTreeModel(&name)) return name;
  if (!ReadKernelFile("/proc/cpuinfo", 4095, &name)) return "";
  return CpuInfoModel(name);
}

std::string NotARaspberryPiMessage() {
  std::string model, found;
  if (ReadDeviceTreeModel(&model)) {
    if (NamesRaspberryPi(model)) return "";
    found = "its device tree names it \"" + model + "\"";
  } else {
    std::string cpuinfo;
    if (!ReadKernelFile("/proc/cpuinfo", 4095, &cpuinfo)) {
      found = "it has no device tree, and /proc/cpuinfo cannot be read";
    } else {
      model = CpuInfoModel(cpuinfo);
      if (NamesRaspberryPi(model)) return "";
      found = model.empty() ? "it has no device tree, and /proc/cpuinfo names no Model"
                            : "it has no device tree, and /proc/cpuinfo names it \"" + model + "\"";
    }
  }
  return "this machine does not identify itself as a Raspberry Pi: " + found +
         ". No register, kernel tunable or real-time priority is touched on it.\n";
}

}  // namespace internal
}  // namespace platform
}  // namespace rgb_matrix
