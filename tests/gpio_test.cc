// GPIO register access on the emulated Pi: model detection, register
// mappings per access level, line grants and the stores behind each write.
#include "gpio.h"

#include <stdlib.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "board-identity.h"
#include "case-name.h"
#include "device-tree-cells.h"
#include "emulator.h"
#include "fresh-process.h"

namespace rgb_matrix {
namespace {

namespace emu = emulator;

constexpr gpio_bits_t Bit(int line) {
  return gpio_bits_t(1) << line;
}

// One staged board: the contents of the two files that detection may read, and the model and
// stderr output that must follow from them. Rows that leave out device_tree get null from the
// initializer.
struct CpuInfoCase {
  const char *name;
  std::string cpuinfo;  // Empty: /proc/cpuinfo cannot be read.
  RaspberryPiModel model;
  const char *message;                // Regular expression for stderr.
  const char *device_tree = nullptr;  // /proc/device-tree/model; null: absent.
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// CpuInfoCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const CpuInfoCase &c, std::ostream *os) {
  *os << c.name;
}

// The Model line carries no generation number, so it gives no hint of its own and the expected
// model has to come from the revision.
std::string CpuInfoWithRevision(const char *revision) {
  return std::string(
             "processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\n"
             "Hardware\t: BCM2835\nRevision\t: ") +
         revision + "\nSerial\t\t: 00000000deadbeef\nModel\t\t: Raspberry Pi\n";
}

// What mainline kernels show: no Model line, and revision 0000 on every Pi.
std::string MainlineCpuInfo() {
  // The revision reads as a valid number but names no board, so these cases turn on the device
  // tree or on a Model line the case appends itself.
  return "processor\t: 0\nmodel name\t: ARMv7 Processor rev 5 (v7l)\n\n"
         "Hardware\t: BCM2835\nRevision\t: 0000\nSerial\t\t: 0000000000000000\n";
}

class ModelDetectionTest : public ::testing::TestWithParam<CpuInfoCase> {};

// The child hands its result back as the exit status: the detected model itself, or 100 if two
// calls in a row disagree. The parent compares that status with the expected model and stderr with
// the pattern.
TEST_P(ModelDetectionTest, DetectsModelFromRevision) {
  const CpuInfoCase &c = GetParam();
  // This must come before EXPECT_EXIT, which reads the style when it starts the child. A re-run
  // binary has no model remembered from an earlier case.
  UseFreshChildren();
  EXPECT_EXIT(
      {
        if (c.device_tree != nullptr) {
          // String properties in the device tree end with a NUL byte, so the staged file carries
          // one too and the parser has to cope with it.
          emu::StageFile("/proc/device-tree/model", std::string(c.device_tree) + '\0');
        }
        if (c.cpuinfo.empty()) {
          // An empty string in the table stands for a file that cannot be read, not for one that
          // is there but empty.
          emu::RemoveStagedFile("/proc/cpuinfo");
        } else {
          emu::StageCpuInfoText(c.cpuinfo);
        }
        const RaspberryPiModel first = internal::GetPiModel();
        // A second call neither detects nor reports again.
        const RaspberryPiModel second = internal::GetPiModel();
        emu::FinishOutputs();
        _exit(first == second ? first : 100);
      },
      ::testing::ExitedWithCode(c.model), c.message);
}

const CpuInfoCase kCpuInfoCases[] = {
    {"Pi3BPlusType8", CpuInfoWithRevision("a02082"), PI_MODEL_3, "^$"},
    {"Pi4Type17", CpuInfoWithRevision("c03111"), PI_MODEL_4, "^$"},
    {"Pi2Type4", CpuInfoWithRevision("a01041"), PI_MODEL_2, "^$"},
    {"ZeroWType12", CpuInfoWithRevision("9000c1"), PI_MODEL_1, "^$"},
    {"OldStyleRevision", CpuInfoWithRevision("000e"), PI_MODEL_1, "^$"},
    // The Pi 400 and both Compute Modules 4 have the Pi 4's SoC.
    {"Pi400Type19", CpuInfoWithRevision("c03130"), PI_MODEL_4, "^$"},
    {"CM4Type20", CpuInfoWithRevision("a03140"), PI_MODEL_4, "^$"},
    {"CM4SType21", CpuInfoWithRevision("a03150"), PI_MODEL_4, "^$"},
    {"Type22AndAbove", CpuInfoWithRevision("c04170"), PI_MODEL_3, "^$"},
    {"Unreadable", "", PI_MODEL_3, "^Reading cpuinfo: Could not determine Pi model\n$"},
    {"NoRevision", "processor\t: 0\nHardware\t: BCM2835\n", PI_MODEL_3,
     "^non-existent Revision: Could not determine Pi model\n$"},
    // Only the first 4095 bytes are searched.
    {"RevisionBeyondFirstPart", std::string(4095, ' ') + CpuInfoWithRevision("c03111"), PI_MODEL_3,
     "^non-existent Revision: Could not determine Pi model\n$"},
    // The next line's text is no revision, even where it reads as hex.
    {"RevisionWithoutValue", "Revision\t:\nFeatures\t: half thumb fastmult\n", PI_MODEL_3,
     "^Unknown Revision: Could not determine Pi model\n$"},
    {"RevisionWithoutColon", "Revision a02082\n", PI_MODEL_3,
     "^Unknown Revision: Could not determine Pi model\n$"},
    // Where the revision is no real one, the board's name tells the model.
    {"MainlineKernelPi2", MainlineCpuInfo(), PI_MODEL_2, "^$", "Raspberry Pi 2 Model B"},
    {"MainlineKernelPi1", MainlineCpuInfo(), PI_MODEL_1, "^$", "Raspberry Pi Model B Plus Rev 1.2"},
    {"MainlineKernelPi4", MainlineCpuInfo(), PI_MODEL_4, "^$", "Raspberry Pi 4 Model B Rev 1.4"},
    {"MainlineKernelUnknownBoard", MainlineCpuInfo(), PI_MODEL_3,
     "^Unknown Revision: Could not determine Pi model\n$", "Raspberry Pi 5 Model B Rev 1.0"},
    {"MainlineKernelNoDeviceTree", MainlineCpuInfo(), PI_MODEL_3,
     "^Unknown Revision: Could not determine Pi model\n$"},
    {"NoRevisionLineDeviceTree", "processor\t: 0\nBogoMIPS\t: 108.00\n", PI_MODEL_4, "^$",
     "Raspberry Pi 400 Rev 1.0"},
    {"UnreadableCpuInfoDeviceTree", "", PI_MODEL_2, "^$", "Raspberry Pi 2 Model B Rev 1.1"},
    {"MaskedDeviceTreeCpuInfoModel", MainlineCpuInfo() + "Model\t\t: Raspberry Pi 4 Model B\n",
     PI_MODEL_4, "^$"},
    // A real revision comes first.
    {"RevisionBeforeDeviceTree", CpuInfoWithRevision("a02082"), PI_MODEL_3, "^$",
     "Raspberry Pi 4 Model B Rev 1.1"},
};

INSTANTIATE_TEST_SUITE_P(CpuInfo, ModelDetectionTest, ::testing::ValuesIn(kCpuInfoCases),
                         CaseName());

// What one access level must lead to. The flags are kept apart because /dev/gpiomem gives the GPIO
// block alone, so Init can succeed while the other register pointers stay null.
struct AccessCase {
  const char *name;
  emu::Access access;
  bool gpio;  // GPIO block mapped, Init succeeds.
  bool timer, pwm, clock;
};

void PrintTo(const AccessCase &c, std::ostream *os) {
  *os << c.name;
}

class AccessLevelTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessLevelTest, MapsWhatTheAccessAllows) {
  const AccessCase &c = GetParam();
  // The case is captured by reference, which is sound because InChild runs the body before this
  // call returns.
  InFreshProcess([&c] {
    // The access level has to be in place before Init, which does the mapping.
    emu::SetAccess(c.access);
    GPIO io;
    EXPECT_EQ(c.gpio, io.Init(0));
    EXPECT_EQ(c.gpio, internal::GpioRegisters() != nullptr);
    EXPECT_EQ(c.timer, internal::TimerRegister() != nullptr);
    EXPECT_EQ(c.pwm, internal::PwmRegisters() != nullptr);
    EXPECT_EQ(c.clock, internal::ClockRegisters() != nullptr);
    // InitOutputs returns the lines it granted, so without a mapping the answer is 0 and not an
    // error code.
    EXPECT_EQ(c.gpio ? Bit(17) : 0, io.InitOutputs(Bit(17)));
    // In the function select registers the code 1 makes a line an output and 0 an input.
    EXPECT_EQ(c.gpio ? 1 : 0, emu::FunctionOf(17));
    // Writes on an object without registers are ignored.
    io.SetBits(Bit(17));
    EXPECT_EQ(c.gpio ? Bit(17) : 0, emu::OutputLatch() & Bit(17));
  });
}

const AccessCase kAccessCases[] = {
    {"Root", emu::Access::kRoot, true, true, true, true},
    {"GpiomemOnly", emu::Access::kGpiomemOnly, true, false, false, false},
    {"None", emu::Access::kNone, false, false, false, false},
    // The kernel keeps /dev/mem off the GPIO block: nothing else is tried.
    {"RootStrictIomem", emu::Access::kRootStrictIomem, false, false, false, false},
    // Then /dev/gpiomem serves the GPIO block; /dev/mem the blocks no
    // driver holds.
    {"RootStrictIomemWithGpiomem", emu::Access::kRootStrictIomemWithGpiomem, true, true, true,
     false},
};

INSTANTIATE_TEST_SUITE_P(Access, AccessLevelTest, ::testing::ValuesIn(kAccessCases), CaseName());

TEST(GpioInitTest, RequestsWithoutMappingAreRefused) {
  // The pattern covers the whole of stderr in call order: one message for the outputs, one for the
  // inputs. Read therefore has to return 0 without a message of its own.
  InFreshProcess(
      [] {
        emu::SetAccess(emu::Access::kNone);
        GPIO io;
        EXPECT_FALSE(io.Init(0));
        EXPECT_EQ(0u, io.InitOutputs(Bit(17)));
        EXPECT_EQ(0u, io.RequestInputs(Bit(17)));
        EXPECT_EQ(0u, io.Read());
      },
      "^Attempt to init outputs but not yet Init\\(\\)-ialized.\n"
      "Attempt to init inputs but not yet Init\\(\\)-ialized.\n$");
}

// A mapping the kernel refuses is reported with the system error, the base
// and the block offset; a later Init tries again.
TEST(GpioInitTest, RefusedMappingIsReportedAndRetried) {
  // The revision selects the Pi 4 base 0xfe000000, where the staged Pi 3 has no peripherals, so
  // the mapping fails. The {2} in the pattern shows that the second Init really tried again
  // instead of returning a remembered failure.
  InFreshProcess(
      [] {
        // cpuinfo names a Pi 4, but the peripherals sit at the Pi 3's base.
        emu::StageCpuInfoText(CpuInfoWithRevision("c03111"), PI_MODEL_3);
        GPIO io;
        EXPECT_FALSE(io.Init(0));
        EXPECT_EQ(nullptr, internal::GpioRegisters());
        EXPECT_FALSE(io.Init(0));
      },
      "^(mmap error: : Invalid argument\n"
      "MMapping from base 0xfe000000, offset 0x200000\n){2}$");
}

// The model and the mappings are process-wide, so the loop needs one child for each model.
// Counting up relies on the PI_MODEL values being consecutive.
TEST(GpioInitTest, MapsAtEachModelsPeripheralBase) {
  for (int model = PI_MODEL_1; model <= PI_MODEL_4; ++model) {
    SCOPED_TRACE(model);
    InFreshProcess([model] {
      emu::StageModel(model);
      GPIO io;
      // A failing ASSERT returns from the lambda alone. InChild then still finds the failure,
      // prints it and ends the child with status 1.
      ASSERT_TRUE(io.Init(0));
      EXPECT_EQ(model, internal::GetPiModel());
      EXPECT_EQ(Bit(9), io.InitOutputs(Bit(9)));
      EXPECT_EQ(1, emu::FunctionOf(9));
      EXPECT_NE(nullptr, internal::TimerRegister());
    });
  }
}

struct DeviceTreeBaseCase {
  const char *name;
  int cpuinfo_model;   // The model of /proc/cpuinfo's revision.
  int hardware_model;  // Where the emulated peripherals sit.
  internal::SocRanges soc;
  bool maps;
  const char *message;  // Regular expression for stderr.
};

void PrintTo(const DeviceTreeBaseCase &c, std::ostream *os) {
  *os << c.name;
}

class DeviceTreeBaseTest : public ::testing::TestWithParam<DeviceTreeBaseCase> {};

// The device tree's /soc ranges place the peripherals, whatever model the
// revision names; where they tell nothing, the model does.
TEST_P(DeviceTreeBaseTest, MapsWhereTheDeviceTreePlacesThePeripherals) {
  const DeviceTreeBaseCase &c = GetParam();
  InFreshProcess(
      [&c] {
        emu::StageCpuInfoText(emu::CpuInfoFor(c.cpuinfo_model), c.hardware_model);
        ASSERT_TRUE(emu::StageFile("/proc/device-tree/soc/ranges", c.soc.ranges));
        ASSERT_TRUE(
            emu::StageFile("/proc/device-tree/soc/#address-cells", c.soc.soc_address_cells));
        ASSERT_TRUE(emu::StageFile("/proc/device-tree/soc/#size-cells", c.soc.soc_size_cells));
        ASSERT_TRUE(emu::StageFile("/proc/device-tree/#address-cells", c.soc.root_address_cells));
        GPIO io;
        EXPECT_EQ(c.maps, io.Init(0));
        EXPECT_EQ(c.maps, internal::TimerRegister() != nullptr);
      },
      c.message);
}

const std::string kOneCell = Cells({1}), kTwoCells = Cells({2});
const internal::SocRanges kPi3Ranges = {
    Cells({0x7e000000, 0x3f000000, 0x01000000, 0x40000000, 0x40000000, 0x1000}), kOneCell, kOneCell,
    kOneCell};
const internal::SocRanges kPi4Ranges = {Cells({0x7e000000, 0, 0xfe000000, 0x01800000}), kOneCell,
                                        kOneCell, kTwoCells};
const DeviceTreeBaseCase kDeviceTreeBaseCases[] = {
    {"Pi3UnderARevisionOfAPi4", PI_MODEL_4, PI_MODEL_3, kPi3Ranges, true, "^$"},
    {"Pi4UnderARevisionOfAPi3", PI_MODEL_3, PI_MODEL_4, kPi4Ranges, true, "^$"},
    // Ranges read with the wrong cells hold no address: the model's base.
    {"CutRangesTakeTheModelsBase",
     PI_MODEL_4,
     PI_MODEL_4,
     {kPi4Ranges.ranges, kOneCell, kOneCell, kOneCell},
     true,
     "^$"},
    // The device tree speaks first: a Pi 3's revision on a Pi 3 whose device
    // tree says 0xfe000000 is mapped there.
    {"DeviceTreeOverTheModel", PI_MODEL_3, PI_MODEL_3, kPi4Ranges, false,
     "^mmap error: : Invalid argument\nMMapping from base 0xfe000000, offset 0x200000\n$"},
    // A Pi 4 whose firmware placed the peripherals high: asked for there,
    // with all 64 bits (the emulated Pi 4 has them low, and refuses).
    {"HighPeripheralsAskedForAbove4GiB",
     PI_MODEL_4,
     PI_MODEL_4,
     {Cells({0x7e000000, 4, 0x7e000000, 0x01800000}), kOneCell, kOneCell, kTwoCells},
     false,
     "^mmap error: : Invalid argument\nMMapping from base 0x47e000000, offset 0x200000\n$"},
};

INSTANTIATE_TEST_SUITE_P(DeviceTrees, DeviceTreeBaseTest, ::testing::ValuesIn(kDeviceTreeBaseCases),
                         CaseName());

// Each case stages lines on the shared emulated GPIO block, so lines used by
// one case are not reused by another.
class GpioLinesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each case, so io_ starts without grants, whereas line
  // functions and levels live in the emulator and carry over within the process.
  void SetUp() override { ASSERT_TRUE(io_.Init(0)); }
  GPIO io_;
};

// A line already granted by this object is left out of later answers. Asking for 17 and 22
// together thus returns 22 alone, while 17 stays an output.
TEST_F(GpioLinesTest, GrantsAnOutputOnce) {
  EXPECT_EQ(Bit(17), io_.InitOutputs(Bit(17)));
  EXPECT_EQ(0u, io_.InitOutputs(Bit(17)));
  EXPECT_EQ(Bit(22), io_.InitOutputs(Bit(17) | Bit(22)));
  EXPECT_EQ(1, emu::FunctionOf(17));
  EXPECT_EQ(1, emu::FunctionOf(22));
  EXPECT_EQ(0, emu::FunctionOf(16));
  EXPECT_EQ(0, emu::FunctionOf(18));
}

// A grant holds in both directions: 23 stays an output when asked for as an input, and 24, once an
// input, is refused as an output.
TEST_F(GpioLinesTest, KeepsAnOutputWhenAskedForItAsInput) {
  ASSERT_EQ(Bit(23), io_.InitOutputs(Bit(23)));
  EXPECT_EQ(Bit(24), io_.RequestInputs(Bit(23) | Bit(24)));
  EXPECT_EQ(1, emu::FunctionOf(23));
  EXPECT_EQ(0, emu::FunctionOf(24));
  EXPECT_EQ(0u, io_.InitOutputs(Bit(24)));
}

TEST_F(GpioLinesTest, ReadsOnlyGrantedInputs) {
  ASSERT_EQ(Bit(25) | Bit(26), io_.RequestInputs(Bit(25) | Bit(26)));
  emu::DriveInputs(Bit(25) | Bit(27), Bit(25) | Bit(26) | Bit(27));
  EXPECT_EQ(Bit(25), io_.Read());
  emu::DriveInputs(Bit(26), Bit(25) | Bit(26));
  EXPECT_EQ(Bit(26), io_.Read());
}

TEST_F(GpioLinesTest, AdafruitHandlingReservesGpio4) {
  // A second object turns 4 and 18 into outputs first. Without that, finding them as inputs below
  // would prove nothing, since they might never have been touched. Grants belong to the object, so
  // io_ can still ask for both lines.
  GPIO earlier;
  ASSERT_TRUE(earlier.Init(0));
  ASSERT_EQ(Bit(4) | Bit(18), earlier.InitOutputs(Bit(4) | Bit(18)));

  EXPECT_EQ(Bit(5), io_.InitOutputs(Bit(5), true));
  EXPECT_EQ(0, emu::FunctionOf(4));
  EXPECT_EQ(0, emu::FunctionOf(18));
  EXPECT_EQ(0u, io_.InitOutputs(Bit(4)));
  EXPECT_EQ(0u, io_.RequestInputs(Bit(4)));
  EXPECT_EQ(Bit(18), io_.InitOutputs(Bit(18)));
}

TEST_F(GpioLinesTest, AdafruitHandlingGrantsGpio4WhenAskedFor) {
  EXPECT_EQ(Bit(4) | Bit(18), io_.InitOutputs(Bit(4) | Bit(18), true));
  EXPECT_EQ(1, emu::FunctionOf(4));
  EXPECT_EQ(1, emu::FunctionOf(18));
}

TEST_F(GpioLinesTest, WriteMaskedBitsChangesOnlyMaskedLines) {
  const gpio_bits_t lines = Bit(10) | Bit(11) | Bit(12);
  ASSERT_EQ(lines, io_.InitOutputs(lines));
  io_.SetBits(Bit(10) | Bit(12));
  io_.WriteMaskedBits(Bit(11), Bit(11) | Bit(12));
  EXPECT_EQ(Bit(10) | Bit(11), emu::PinLevels() & lines);
  io_.ClearBits(Bit(10));
  EXPECT_EQ(Bit(11), emu::PinLevels() & lines);
}

class SlowdownTest : public ::testing::TestWithParam<int> {};

TEST_P(SlowdownTest, RepeatsEveryStore) {
  const int slowdown = GetParam();
  GPIO io;
  ASSERT_TRUE(io.Init(slowdown));
  ASSERT_EQ(Bit(13), io.InitOutputs(Bit(13)));
  // One store plus one for each slowdown step: 0, 2 and 4 give 1, 3 and 5 stores.
  const uint64_t expected = 1 + slowdown;

  // The counts are zeroed after the set-up so that they hold the stores of the call under test
  // alone.
  emu::ResetRegisterCounts();
  io.SetBits(Bit(13));
  EXPECT_EQ(expected, emu::register_counts().gpio_set);
  EXPECT_EQ(expected, emu::register_counts().stores);
  EXPECT_EQ(Bit(13), emu::OutputLatch() & Bit(13));

  emu::ResetRegisterCounts();
  io.ClearBits(Bit(13));
  EXPECT_EQ(expected, emu::register_counts().gpio_clear);
  EXPECT_EQ(expected, emu::register_counts().stores);
  EXPECT_EQ(0u, emu::OutputLatch() & Bit(13));

  emu::ResetRegisterCounts();
  // An empty set of bits must not reach the registers at all, whatever the slowdown.
  io.SetBits(0);
  io.ClearBits(0);
  io.WriteMaskedBits(0, 0);
  EXPECT_EQ(0u, emu::register_counts().stores);

  // Levels already right still take their stores: one clear, one set.
  emu::ResetRegisterCounts();
  io.WriteMaskedBits(Bit(13), Bit(13) | Bit(14));
  EXPECT_EQ(expected, emu::register_counts().gpio_set);
  EXPECT_EQ(expected, emu::register_counts().gpio_clear);
}

INSTANTIATE_TEST_SUITE_P(Slowdown, SlowdownTest, ::testing::Values(0, 2, 4));

struct CounterCase {
  const char *name;
  emu::Access access;
  // Tells which source the counter has to work from: the mapped system timer, or the clock it
  // falls back to when there is no timer register.
  bool hardware_timer;
};

void PrintTo(const CounterCase &c, std::ostream *os) {
  *os << c.name;
}

class MicrosecondCounterTest : public ::testing::TestWithParam<CounterCase> {};

TEST_P(MicrosecondCounterTest, FollowsEmulatedTime) {
  const CounterCase &c = GetParam();
  InFreshProcess([&c] {
    emu::SetAccess(c.access);
    GPIO io;
    // The result is ignored on purpose: with no access Init fails, and the counter still has to
    // work.
    io.Init(0);
    EXPECT_EQ(c.hardware_timer, internal::TimerRegister() != nullptr);
    const uint32_t before = GetMicrosecondCounter();
    emu::AdvanceNanos(5000000);
    // Five million nanoseconds are 5000 microseconds. The unsigned subtraction stays right even if
    // the counter wraps between the two reads.
    const uint32_t elapsed = GetMicrosecondCounter() - before;
    // The reads themselves take emulated time, at most a microsecond.
    EXPECT_GE(elapsed, 5000u);
    EXPECT_LE(elapsed, 5001u);
    // This compares the absolute value, not just the rate. The two reads are made at slightly
    // different moments, hence the tolerance of one microsecond.
    EXPECT_NEAR(static_cast<double>(emu::NowNanos() / 1000),
                static_cast<double>(GetMicrosecondCounter()), 1.0);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Counter, MicrosecondCounterTest,
    ::testing::Values(CounterCase{"SystemTimer", emu::Access::kRoot, true},
                      CounterCase{"MonotonicClockWithGpiomem", emu::Access::kGpiomemOnly, false},
                      CounterCase{"MonotonicClockWithoutAccess", emu::Access::kNone, false}),
    CaseName());

}  // namespace
}  // namespace rgb_matrix
