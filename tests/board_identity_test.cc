// Whether the machine identifies itself as a Raspberry Pi, on kernel files
// staged under the emulated root folder: the device tree decides where it
// can be read, the Model line of /proc/cpuinfo where it cannot. Which model
// a board's name stands for, and where its device tree places the
// peripherals.
#include "board-identity.h"

#include <stdint.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "case-name.h"
#include "device-tree-cells.h"
#include "emulator.h"
#include "platform-shared.h"

namespace rgb_matrix {
namespace {

namespace emu = emulator;

const char kRefusal[] = "this machine does not identify itself as a Raspberry Pi: ";
const char kNothingTouched[] =
    ". No register, kernel tunable or real-time priority is touched on it.\n";

const char kPiKernelCpuInfo[] =
    "processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\n\n"
    "Hardware\t: BCM2835\nRevision\t: a02082\nSerial\t\t: 00000000c0ffee00\n"
    "Model\t\t: Raspberry Pi 3 Model B Rev 1.2\n";
// A PC's cpuinfo has lower-case "model" lines, which name no board.
const char kPcCpuInfo[] =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
    "model name\t: Intel(R) Xeon(R) CPU\n";

struct IdentityCase {
  const char *name;
  const char *proc_device_tree;  // /proc/device-tree/model; null: absent.
  const char *sys_device_tree;   // /sys/firmware/devicetree/base/model; null: absent.
  const char *cpuinfo;           // null: /proc/cpuinfo cannot be read.
  const char *found;             // What the refusal says was found; "" for a Pi.
};

void PrintTo(const IdentityCase &c, std::ostream *os) {
  *os << c.name;
}

void Stage(const char *path, const char *text) {
  if (text != nullptr) {
    ASSERT_TRUE(emu::StageFile(path, text));
  } else {
    emu::RemoveStagedFile(path);
  }
}

class BoardIdentityTest : public testing::TestWithParam<IdentityCase> {};

TEST_P(BoardIdentityTest, AcceptsOnlyABoardNamedRaspberryPi) {
  const IdentityCase &c = GetParam();
  // The device tree's model ends in a NUL, as the kernel shows it.
  const std::string proc = c.proc_device_tree ? std::string(c.proc_device_tree) + '\0' : "";
  const std::string sys = c.sys_device_tree ? std::string(c.sys_device_tree) + '\0' : "";
  Stage("/proc/device-tree/model", c.proc_device_tree ? proc.c_str() : nullptr);
  Stage("/sys/firmware/devicetree/base/model", c.sys_device_tree ? sys.c_str() : nullptr);
  Stage("/proc/cpuinfo", c.cpuinfo);
  const std::string expected = c.found[0] ? std::string(kRefusal) + c.found + kNothingTouched : "";
  EXPECT_EQ(expected, platform::internal::NotARaspberryPiMessage());
}

const IdentityCase kIdentityCases[] = {
    {"DeviceTreePi", "Raspberry Pi 2 Model B", nullptr, kPcCpuInfo, ""},
    {"SysfsDeviceTreePi", nullptr, "Raspberry Pi 4 Model B Rev 1.1", kPcCpuInfo, ""},
    // The device tree decides where it can be read, whatever cpuinfo says.
    {"DeviceTreeOtherBoard", "QEMU ARM Virtual Machine", nullptr, kPiKernelCpuInfo,
     "its device tree names it \"QEMU ARM Virtual Machine\""},
    {"DeviceTreeControlCharacters", "Board\x1b[2J", nullptr, kPiKernelCpuInfo,
     "its device tree names it \"Board?[2J\""},
    // A container masks the device tree: cpuinfo's Model line speaks.
    {"MaskedDeviceTreeCpuInfoPi", nullptr, nullptr, kPiKernelCpuInfo, ""},
    {"MaskedDeviceTreeCpuInfoOtherBoard", nullptr, nullptr,
     "processor\t: 0\nModel\t\t: Banana Board\n",
     "it has no device tree, and /proc/cpuinfo names it \"Banana Board\""},
    {"MaskedDeviceTreePcCpuInfo", nullptr, nullptr, kPcCpuInfo,
     "it has no device tree, and /proc/cpuinfo names no Model"},
    // "Model name" or a Model without a colon is no Model line.
    {"MaskedDeviceTreeModelWithoutColon", nullptr, nullptr,
     "Model name\t: Raspberry Pi 3\nModel Raspberry Pi 3\n",
     "it has no device tree, and /proc/cpuinfo names no Model"},
    {"NothingReadable", nullptr, nullptr, nullptr,
     "it has no device tree, and /proc/cpuinfo cannot be read"},
};

INSTANTIATE_TEST_SUITE_P(Staged, BoardIdentityTest, testing::ValuesIn(kIdentityCases), CaseName());

struct BoardNameCase {
  const char *name;
  const char *board;
  bool known;
  RaspberryPiModel model;
};

void PrintTo(const BoardNameCase &c, std::ostream *os) {
  *os << c.name;
}

class BoardNameTest : public testing::TestWithParam<BoardNameCase> {};

TEST_P(BoardNameTest, NamesTheModel) {
  const BoardNameCase &c = GetParam();
  RaspberryPiModel model = PI_MODEL_3;
  const bool known = internal::ModelFromBoardName(c.board, &model);
  EXPECT_EQ(c.known, known);
  if (c.known) {
    EXPECT_EQ(c.model, model);
  }
}

// Each board's device-tree model, from its Raspberry Pi or mainline device tree.
const BoardNameCase kBoardNameCases[] = {
    {"ModelB", "Raspberry Pi Model B Rev 2", true, PI_MODEL_1},
    {"ModelBMainline", "Raspberry Pi Model B rev2", true, PI_MODEL_1},
    {"ModelAPlus", "Raspberry Pi Model A Plus Rev 1.1", true, PI_MODEL_1},
    {"ComputeModule", "Raspberry Pi Compute Module Rev 1.0", true, PI_MODEL_1},
    {"ComputeModuleMainline", "Raspberry Pi Compute Module IO board rev1", true, PI_MODEL_1},
    {"Zero", "Raspberry Pi Zero Rev 1.3", true, PI_MODEL_1},
    {"ZeroW", "Raspberry Pi Zero W", true, PI_MODEL_1},
    {"Pi2", "Raspberry Pi 2 Model B Rev 1.1", true, PI_MODEL_2},
    {"Pi3BPlus", "Raspberry Pi 3 Model B Plus Rev 1.3", true, PI_MODEL_3},
    {"Pi3APlusMainline", "Raspberry Pi 3 Model A+", true, PI_MODEL_3},
    {"ComputeModule3Plus", "Raspberry Pi Compute Module 3 Plus Rev 1.0", true, PI_MODEL_3},
    {"Zero2W", "Raspberry Pi Zero 2 W Rev 1.0", true, PI_MODEL_3},
    {"Pi4", "Raspberry Pi 4 Model B Rev 1.5", true, PI_MODEL_4},
    {"Pi400", "Raspberry Pi 400 Rev 1.1", true, PI_MODEL_4},
    {"ComputeModule4", "Raspberry Pi Compute Module 4 Rev 1.0", true, PI_MODEL_4},
    {"ComputeModule4S", "Raspberry Pi Compute Module 4S Rev 1.1", true, PI_MODEL_4},
    // Boards the library cannot drive, and names of no board.
    {"Pi5", "Raspberry Pi 5 Model B Rev 1.0", false, PI_MODEL_3},
    {"Pi500", "Raspberry Pi 500 Rev 1.0", false, PI_MODEL_3},
    {"ComputeModule5", "Raspberry Pi Compute Module 5 Rev 1.0", false, PI_MODEL_3},
    {"JustRaspberryPi", "Raspberry Pi", false, PI_MODEL_3},
    {"Pi20", "Raspberry Pi 20", false, PI_MODEL_3},
    {"RaspberryPie", "Raspberry Pie 4 Model B", false, PI_MODEL_3},
    {"OtherBoard", "QEMU ARM Virtual Machine", false, PI_MODEL_3},
};

INSTANTIATE_TEST_SUITE_P(Boards, BoardNameTest, testing::ValuesIn(kBoardNameCases), CaseName());

struct RangesCase {
  const char *name;
  internal::SocRanges soc;
  bool found;
  uint64_t base;
};

void PrintTo(const RangesCase &c, std::ostream *os) {
  *os << c.name;
}

class PeripheralBaseTest : public testing::TestWithParam<RangesCase> {};

TEST_P(PeripheralBaseTest, MapsThePeripheralsBusAddress) {
  const RangesCase &c = GetParam();
  uint64_t base = 0;
  EXPECT_EQ(c.found, internal::PeripheralBaseFromRanges(c.soc, &base));
  if (c.found) {
    EXPECT_EQ(c.base, base);
  }
}

// The /soc ranges of the boards' device trees (the Pi 3's and the Pi 4's as
// Debian's kernel ships them): one cell per address on the Pi 1 to 3, two
// for the Pi 4's physical addresses.
const std::string kOne = Cells({1}), kTwo = Cells({2});
const RangesCase kRangesCases[] = {
    {"Pi1", {Cells({0x7e000000, 0x20000000, 0x02000000}), kOne, kOne, kOne}, true, 0x20000000},
    {"Pi3",
     {Cells({0x7e000000, 0x3f000000, 0x01000000, 0x40000000, 0x40000000, 0x1000}), kOne, kOne,
      kOne},
     true,
     0x3f000000},
    {"Pi4",
     {Cells({0x7e000000, 0, 0xfe000000, 0x01800000, 0x7c000000, 0, 0xfc000000, 0x02000000,
             0x40000000, 0, 0xff800000, 0x00800000}),
      kOne, kOne, kTwo},
     true,
     0xfe000000},
    // Peripherals placed high by the firmware, beyond 32-bit addresses.
    {"Pi4HighPeripherals",
     {Cells({0x7e000000, 4, 0x7e000000, 0x01800000}), kOne, kOne, kTwo},
     true,
     0x47e000000},
    // Whichever range holds the bus address, wherever it starts.
    {"WithinALaterRange",
     {Cells({0x40000000, 0, 0xff800000, 0x00800000, 0x7c000000, 0, 0xfc000000, 0x04000000}), kOne,
      kOne, kTwo},
     true,
     0xfe000000},
    {"RangeEndingBeforeIt",
     {Cells({0x7d000000, 0x3e000000, 0x01000000}), kOne, kOne, kOne},
     false,
     0},
    // A board whose peripherals are elsewhere (the Pi 5's are not at that
    // bus address), and malformed properties.
    {"NoRangeHoldsIt",
     {Cells({0x7c000000, 0x10, 0x7c000000, 0x01000000}), kOne, kOne, kTwo},
     false,
     0},
    {"NoRanges", {"", kOne, kOne, kOne}, false, 0},
    {"CutRange", {Cells({0x7e000000, 0, 0xfe000000, 0x01800000}), kOne, kOne, kOne}, false, 0},
    {"ThreeCellAddresses",
     {Cells({0x7e000000, 0, 0, 0x3f000000, 0x01000000}), kOne, kOne, Cells({3})},
     false,
     0},
    {"CellCountOfTwoCells",
     {Cells({0x7e000000, 0x3f000000, 0x01000000}), kOne, kOne, Cells({0, 1})},
     false,
     0},
};

INSTANTIATE_TEST_SUITE_P(DeviceTrees, PeripheralBaseTest, testing::ValuesIn(kRangesCases),
                         CaseName());

}  // namespace
}  // namespace rgb_matrix
