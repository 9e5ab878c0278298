// Output-enable pulses on the emulated Pi: the choice of pulser and its exits,
// the PWM set-up and FIFO words, sleep hints, the precise sleep and the
// calibrated busy waits.
#include "pin-pulser.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case-name.h"
#include "emulator.h"
#include "fresh-process.h"
#include "platform.h"

namespace rgb_matrix {
namespace {

namespace emu = emulator;

constexpr gpio_bits_t Bit(int line) {
  // The cast comes before the shift, so the shift is done in gpio_bits_t and not in int.
  return gpio_bits_t(1) << line;
}

// The plane durations of `base` without dithering, as the panel output
// hands them over.
std::vector<int> PlaneDurations(int base) {
  std::vector<int> durations;
  // Each plane lasts twice as long as the one before: with a base of 130 ns, plane 5 takes 4160
  // ns, plane 9 takes 66560 ns and plane 10, the last, 133120 ns.
  for (int b = 0; b < 11; ++b) durations.push_back(base << b);
  return durations;
}

struct IterationCase {
  RaspberryPiModel model;
  long nanos;
  uint32_t iterations;
};

TEST(BusyWaitTest, IterationCountsAreCalibratedPerModel) {
  // The rows pin a start-up cost and a cost per turn for each model. On the Pi 1, 70 ns are
  // overhead and a turn takes 4 ns, so 1070 ns give (1070 - 70) / 4 = 250 turns. The Pi 3 rows fit
  // (nanos - 15) * 100 / 73 rounded down, which gives 6 at 20 ns and 71212 at 52000 ns. At 19 ns
  // that formula would still give 5, but the expected count is 0: waits below 20 ns get no turns
  // there.
  const IterationCase kCases[] = {
      {PI_MODEL_1, 69, 0},     {PI_MODEL_1, 70, 0},        {PI_MODEL_1, 74, 1},
      {PI_MODEL_1, 1070, 250}, {PI_MODEL_2, 19, 0},        {PI_MODEL_2, 20, 0},
      {PI_MODEL_2, 130, 100},  {PI_MODEL_3, 19, 0},        {PI_MODEL_3, 20, 6},
      {PI_MODEL_3, 88, 100},   {PI_MODEL_4, 19, 0},        {PI_MODEL_4, 20, 11},
      {PI_MODEL_4, 137, 100},  {PI_MODEL_3, 52000, 71212},
  };
  for (const IterationCase &c : kCases) {
    EXPECT_EQ(c.iterations, internal::BusyWaitIterations(c.model, c.nanos))
        << "model " << c.model << ", " << c.nanos << " ns";
  }
}

// How Timers::sleep_nanos spends `nanos`: busy-waiting exactly, or sleeping
// and reading the system timer twice.
struct SleepCase {
  const char *name;
  int model;
  emu::Access access;
  long nanos;
  // Tells whether the wait is long enough to sleep at all. If it is false, the elapsed time must
  // be exactly `nanos`, without a read of the timer.
  bool sleeps;
  long sleep_only_nanos;  // Without the timer: the time slept, and no rest waited.
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of its raw bytes, so it has to stay in the namespace of the struct.
void PrintTo(const SleepCase &c, std::ostream *os) {
  *os << c.name;
}

class SleepNanosTest : public ::testing::TestWithParam<SleepCase> {};

TEST_P(SleepNanosTest, SleepsOrBusyWaitsByJitterAllowance) {
  const SleepCase &c = GetParam();
  InFreshProcess([&] {
    // Model, access and register costs are staged before Timers::Init, so that the set-up already
    // runs on the machine the case describes.
    emu::StageModel(c.model);
    emu::SetAccess(c.access);
    emu::SetRegisterCost(emu::kDefaultStoreNanos, emu::kDefaultLoadNanos);
    ASSERT_TRUE(Timers::Init());
    // The start time and the counters are taken after Init, which keeps the cost of the set-up out
    // of both measurements.
    const uint64_t start = emu::NowNanos();
    emu::ResetRegisterCounts();
    Timers::sleep_nanos(c.nanos);
    // The difference is stored as a signed number because it is compared with signed bounds below.
    const int64_t elapsed = emu::NowNanos() - start;
    const emu::RegisterCounts counts = emu::register_counts();
    // Without the system timer the sleep cannot be measured, so it is shortened by a fixed 12000
    // ns and nothing is waited afterwards: 17001 ns become 5001 ns, and 133120 ns become 121120
    // ns.
    if (c.sleep_only_nanos > 0) {
      EXPECT_EQ(c.sleep_only_nanos, elapsed);
      EXPECT_EQ(0u, counts.loads);
    } else if (c.sleeps) {
      // The rest is busy-waited as the microsecond counter measured it.
      EXPECT_EQ(2u, counts.loads);
      // The two timer reads cost emulated time on top of the requested wait. A difference of two
      // whole-microsecond readings can be off by just under 1000 ns either way, hence the open
      // window around the sum.
      const int64_t reads = 2 * emu::kDefaultLoadNanos;
      EXPECT_GT(elapsed, c.nanos + reads - 1000);
      EXPECT_LT(elapsed, c.nanos + reads + 1000);
    } else {
      EXPECT_EQ(c.nanos, elapsed);
      EXPECT_EQ(0u, counts.loads);
    }
  });
}

// The pairs of cases sit on both sides of each limit, which lies 5000 ns above the jitter
// allowance: 47000 + 5000 = 52000 ns on a Pi 3 and 22000 + 5000 = 27000 ns on a Pi 4. A Pi 3
// without the system timer gets the 17000 ns limit of the Pi 1 instead of its own.
INSTANTIATE_TEST_SUITE_P(
    Models, SleepNanosTest,
    ::testing::Values(
        SleepCase{"Pi1BusyAtLimit", PI_MODEL_1, emu::Access::kRoot, 17000, false, 0},
        SleepCase{"Pi1SleepsAbove", PI_MODEL_1, emu::Access::kRoot, 17001, true, 0},
        SleepCase{"Pi2BusyAtLimit", PI_MODEL_2, emu::Access::kRoot, 52000, false, 0},
        SleepCase{"Pi3BusyAtLimit", PI_MODEL_3, emu::Access::kRoot, 52000, false, 0},
        SleepCase{"Pi3SleepsAbove", PI_MODEL_3, emu::Access::kRoot, 52001, true, 0},
        SleepCase{"Pi3SleepsLong", PI_MODEL_3, emu::Access::kRoot, 100000, true, 0},
        SleepCase{"Pi4BusyAtLimit", PI_MODEL_4, emu::Access::kRoot, 27000, false, 0},
        SleepCase{"Pi4SleepsAbove", PI_MODEL_4, emu::Access::kRoot, 27001, true, 0},
        SleepCase{"NoTimerBusyAtLimit", PI_MODEL_3, emu::Access::kGpiomemOnly, 17000, false, 0},
        SleepCase{"NoTimerSleepsShort", PI_MODEL_3, emu::Access::kGpiomemOnly, 17001, true, 5001},
        SleepCase{"NoTimerSleepsLong", PI_MODEL_3, emu::Access::kGpiomemOnly, 133120, true,
                  121120}),
    CaseName());

TEST(TimersTest, InitLiftsThrottlingOnMultiCorePisAndSetsTheGovernor) {
  for (const int model : {PI_MODEL_1, PI_MODEL_2, PI_MODEL_3, PI_MODEL_4}) {
    InFreshProcess([&] {
      emu::StageModel(model);
      ASSERT_TRUE(Timers::Init());
      std::string text;
      const bool throttling_written =
          emu::ReadStagedFile("/proc/sys/kernel/sched_rt_runtime_us", &text);
      // The Pi 1 has a single core, which a realtime thread would share with the rest of the
      // system, so the kernel's throttling setting must stay untouched there.
      if (model == PI_MODEL_1) {
        EXPECT_FALSE(throttling_written);
      } else {
        EXPECT_TRUE(throttling_written);
        // Measured against the kernel's default period of 1000000 us, this leaves other tasks 1 ms
        // in each second.
        EXPECT_EQ("999000", text);
      }
      // The governor is expected for cpu3 on the single-core Pi 1 as well, so writing it must not
      // depend on the model.
      ASSERT_TRUE(
          emu::ReadStagedFile("/sys/devices/system/cpu/cpu3/cpufreq/scaling_governor", &text));
      EXPECT_EQ("performance", text);
    });
  }
}

TEST(TimersTest, InitFailsWithoutGpioRegisters) {
  InFreshProcess([] {
    emu::SetAccess(emu::Access::kNone);
    EXPECT_FALSE(Timers::Init());
    // The GPIO object is deliberately left without Init. Create has to answer with null here, even
    // though the hardware pulser is allowed, and not end the process as it does in the kExit cases
    // below.
    GPIO io;
    EXPECT_EQ(nullptr, PinPulser::Create(&io, Bit(18), true, PlaneDurations(130)));
  });
}

// Which pulser Create makes, told apart by the registers one pulse touches.
enum class Expect { kHardware, kTimer, kExit };

struct ChoiceCase {
  const char *name;
  emu::Access access;
  bool sound_module;
  int output_enable_line;
  bool allow_hardware;
  Expect expect;
  // Matched against what the child process writes to stderr, for the cases that succeed as well;
  // "^$" demands that nothing is printed.
  const char *stderr_regex;
};

void PrintTo(const ChoiceCase &c, std::ostream *os) {
  *os << c.name;
}

class PulserChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

// Runs in a child process, because for the kExit cases Create ends the process before any of the
// checks after it are reached.
void CreateAndPulse(const ChoiceCase &c) {
  emu::StageModel(PI_MODEL_3);
  emu::SetAccess(c.access);
  emu::StageSoundModule(c.sound_module);
  GPIO io;
  ASSERT_TRUE(io.Init(0));
  const gpio_bits_t oe = Bit(c.output_enable_line);
  // InitOutputs first makes the line a plain output. The function checks at the end show whether
  // the chosen pulser left it so or handed it to the PWM.
  ASSERT_EQ(oe, io.InitOutputs(oe));
  std::unique_ptr<PinPulser> pulser(PinPulser::Create(&io, oe, c.allow_hardware, {130, 260}));
  ASSERT_NE(nullptr, pulser);

  // Create itself touches registers during set-up, so the counts and the PWM record are cleared to
  // leave just the one pulse.
  emu::ResetRegisterCounts();
  emu::ResetPwmRecord();
  pulser->SendPulse(1);
  pulser->WaitPulseFinished();
  const emu::RegisterCounts counts = emu::register_counts();
  if (c.expect == Expect::kHardware) {
    EXPECT_EQ(0u, counts.gpio_set + counts.gpio_clear);
    EXPECT_EQ(1u, emu::pwm_state().pulses);
    EXPECT_TRUE(emu::pwm_state().pwm_drives_output_enable);
    // The same PWM channel reaches the two lines through different alternate functions: function
    // select value 2 is ALT5 on GPIO 18, and value 4 is ALT0 on GPIO 12.
    EXPECT_EQ(c.output_enable_line == 18 ? 2 : 4, emu::FunctionOf(c.output_enable_line));
  } else {
    EXPECT_EQ(0u, counts.pwm);
    // With a slowdown of 0, one store pulls output enable low to start the pulse and one store
    // raises it again to end it.
    EXPECT_EQ(1u, counts.gpio_clear);
    EXPECT_EQ(1u, counts.gpio_set);
    // Function select value 1 is a plain output, so the line was not handed to the PWM.
    EXPECT_EQ(1, emu::FunctionOf(c.output_enable_line));
  }
}

TEST_P(PulserChoiceTest, PicksPulserOrExits) {
  const ChoiceCase &c = GetParam();
  if (c.expect == Expect::kExit) {
    UseFreshChildren();
    // If CreateAndPulse returned normally, the child would not exit with code 1 and the
    // expectation would fail.
    EXPECT_EXIT(CreateAndPulse(c), ::testing::ExitedWithCode(1), c.stderr_regex);
  } else {
    InFreshProcess([&] { CreateAndPulse(c); }, c.stderr_regex);
  }
}

// Missing root access and the loaded sound module end the process only when the hardware pulser is
// allowed. With it disallowed, the same conditions lead to the timer pulser, with a notice or with
// no output. GPIO 4 gets the timer pulser even though hardware is allowed.
INSTANTIATE_TEST_SUITE_P(
    Lines, PulserChoiceTest,
    ::testing::Values(
        ChoiceCase{"HardwareOnGpio18", emu::Access::kRoot, false, 18, true, Expect::kHardware,
                   "^$"},
        ChoiceCase{"HardwareOnGpio12", emu::Access::kRoot, false, 12, true, Expect::kHardware,
                   "^$"},
        ChoiceCase{"TimerWhenNotAllowed", emu::Access::kRoot, false, 18, false, Expect::kTimer,
                   "^$"},
        ChoiceCase{"TimerOnGpio4", emu::Access::kRoot, false, 4, true, Expect::kTimer, "^$"},
        ChoiceCase{"TimerWithSoundModule", emu::Access::kRoot, true, 18, false, Expect::kTimer,
                   "^$"},
        ChoiceCase{"FyiWithoutTimer", emu::Access::kGpiomemOnly, false, 18, false, Expect::kTimer,
                   "^FYI: not running as root which means we can't properly control timing"},
        ChoiceCase{"NeedRootWithGpiomemOnly", emu::Access::kGpiomemOnly, false, 18, true,
                   Expect::kExit,
                   "^Need root\\. You are configured to use the hardware pulse generator for\n"
                   "\tsmooth color rendering.*Exiting; run as root or with "
                   "--led-no-hardware-pulse\n\n"},
        ChoiceCase{"SoundModuleLoaded", emu::Access::kRoot, true, 18, true, Expect::kExit,
                   "^\n\x1b\\[1;31m=== snd_bcm2835: found that the Pi sound module is loaded\\. "
                   "===\x1b\\[0m\nDon't use the built-in sound.*Exiting; fix the above first "
                   "or use --led-no-hardware-pulse\n\n"}),
    CaseName());

TEST(SoundModuleTest, OnlyALineBeginningWithTheModuleNameCounts) {
  InFreshProcess(
      [] {
        // Other loaded modules, another sound module among them, must neither stop the hardware
        // pulser nor cause a message.
        emu::StageFile("/proc/modules",
                       "snd_soc_core 200704 1 - Live 0x00000000\n"
                       "i2c_dev 20480 0 - Live 0x00000000\n");
        GPIO io;
        ASSERT_TRUE(io.Init(0));
        std::unique_ptr<PinPulser> pulser(PinPulser::Create(&io, Bit(18), true, {130}));
        EXPECT_NE(nullptr, pulser);
      },
      "^$");
}

// The PWM set-up and FIFO words of each pulse for a 130 ns base.
struct FifoCase {
  int plane;
  // Both the PWM period in ticks and the value of each active FIFO word; being equal, they keep
  // the output active for the whole period.
  uint32_t range_register;
  int words;  // FIFO words of the pulse before the two inactive ones.
};

TEST(HardwarePulserTest, DividerRangesAndFifoWords) {
  InFreshProcess([] {
    emu::SetRegisterCost(emu::kDefaultStoreNanos, emu::kDefaultLoadNanos);
    GPIO io;
    ASSERT_TRUE(io.Init(0));
    std::unique_ptr<PinPulser> pulser(
        PinPulser::Create(&io, Bit(18), true, {130, 260, 520, 1040, 2080}));
    ASSERT_NE(nullptr, pulser);
    // The divider is a quarter of the base, rounded down: 130 / 4 = 32. A tick then lasts 64 ns,
    // and the two ticks of plane 0 make 128 ns for the 130 ns asked.
    const uint32_t divider = 130 / 4;
    EXPECT_EQ(32u, divider);
    EXPECT_EQ(divider, emu::pwm_state().clock_divisor);
    EXPECT_TRUE(emu::pwm_state().clock_running);

    // Up to plane 2 the range doubles with the duration. Plane 3 would need 16 ticks, and is sent
    // as 8 words of range 2 instead; plane 4 takes 8 words of range 4, which is 32 ticks or 2048
    // ns for the 2080 ns asked.
    const FifoCase kCases[] = {{0, 2, 1}, {1, 4, 1}, {2, 8, 1}, {3, 2, 8}, {4, 4, 8}};
    for (const FifoCase &c : kCases) {
      SCOPED_TRACE(c.plane);
      // Without this reset, fifo_written and the pulse count would still hold the earlier planes.
      emu::ResetPwmRecord();
      pulser->SendPulse(c.plane);
      emu::PwmState state = emu::pwm_state();
      EXPECT_EQ(c.range_register, state.range);
      std::vector<uint32_t> words(c.words, c.range_register);
      words.push_back(0);
      words.push_back(0);
      EXPECT_EQ(words, state.fifo_written);
      // Channel 1 is enabled (bit 0), has inverted polarity (bit 4) because output enable is
      // active low, and takes its data from the FIFO (bit 5).
      EXPECT_EQ(0x31u, state.control);

      pulser->WaitPulseFinished();
      state = emu::pwm_state();
      EXPECT_EQ(0u, state.control & 0x1);  // PWEN1: channel off.
      EXPECT_EQ(0, state.fifo_queued);
      EXPECT_EQ(1u, state.pulses);
      // One tick is divider x 2 ns of the 500 MHz PLLD clock.
      EXPECT_EQ(uint64_t{c.range_register} * c.words * divider * 2, state.active_nanos);
    }
  });
}

TEST(HardwarePulserTest, WaitWithoutPulseReturnsAtOnce) {
  InFreshProcess([] {
    GPIO io;
    ASSERT_TRUE(io.Init(0));
    std::unique_ptr<PinPulser> pulser(PinPulser::Create(&io, Bit(18), true, {130}));
    ASSERT_NE(nullptr, pulser);
    const uint64_t start = emu::NowNanos();
    emu::ResetRegisterCounts();
    // No pulse is outstanding, so the wait must return without even polling the FIFO: neither time
    // nor a register access is spent.
    pulser->WaitPulseFinished();
    EXPECT_EQ(start, emu::NowNanos());
    EXPECT_EQ(0u, emu::register_counts().loads + emu::register_counts().stores);
  });
}

// A PWM whose clock does not run never empties its FIFO, as under QEMU:
// the wait gives up a bounded time after the pulse started, says so once,
// and later pulses are not waited for, so that the refresh goes on.
TEST(HardwarePulserTest, PwmThatNeverRunsIsReportedOnceAndNotWaitedFor) {
  InFreshProcess(
      [] {
        GPIO io;
        ASSERT_TRUE(io.Init(0));
        std::unique_ptr<PinPulser> pulser(PinPulser::Create(&io, Bit(18), true, {130}));
        ASSERT_NE(nullptr, pulser);
        // The registers are indexed as 32-bit words, hence the byte offset divided by 4. The top
        // byte 0x5A is the password that clock manager writes need. This has to follow Create,
        // which starts the clock.
        platform::WriteRegister(internal::ClockRegisters() + 0xA0 / 4, 0x5A000020);  // Kill.
        ASSERT_FALSE(emu::pwm_state().clock_running);
        for (int pulse = 0; pulse < 3; ++pulse) {
          SCOPED_TRACE(pulse);
          const uint64_t start = emu::NowNanos();
          pulser->SendPulse(0);
          pulser->WaitPulseFinished();
          const uint64_t waited = emu::NowNanos() - start;
          // Just the first pulse waits out the 100 ms; the pulser then remembers that the PWM is
          // stuck, and later rounds must finish in under a microsecond. The channel is still
          // switched off after each of them.
          EXPECT_GE(waited, pulse == 0 ? 100000000u : 0u);
          EXPECT_LT(waited, pulse == 0 ? 101000000u : 1000u);
          EXPECT_EQ(0u, emu::pwm_state().control & 0x1);  // PWEN1: channel off.
        }
      },
      "^The PWM did not finish an output-enable pulse within 100 ms: its FIFO never ran empty, "
      "so\n"
      "\tthis machine's PWM does not run \\(an emulated Pi\\?\\). The panels stay dark.\n"
      "\tRun with --led-no-hardware-pulse to time the pulses without the PWM.\n$");
}

// WaitPulseFinished sleeps the plane's hint (duration / 1000 - jitter
// allowance, in us) minus the time passed since the pulse started, then
// polls. The time slept is what remains after the register accesses.
struct HintCase {
  const char *name;
  int model;
  int plane;
  uint64_t passed_nanos;  // Emulated time between SendPulse and WaitPulseFinished.
  int64_t min_sleep_nanos;
  int64_t max_sleep_nanos;
};

void PrintTo(const HintCase &c, std::ostream *os) {
  *os << c.name;
}

class SleepHintTest : public ::testing::TestWithParam<HintCase> {};

TEST_P(SleepHintTest, SleepsTheHintLessTimePassed) {
  const HintCase &c = GetParam();
  InFreshProcess([&] {
    emu::StageModel(c.model);
    emu::SetRegisterCost(emu::kDefaultStoreNanos, emu::kDefaultLoadNanos);
    GPIO io;
    ASSERT_TRUE(io.Init(0));
    std::unique_ptr<PinPulser> pulser(PinPulser::Create(&io, Bit(18), true, PlaneDurations(130)));
    ASSERT_NE(nullptr, pulser);
    pulser->SendPulse(c.plane);
    // Taken after SendPulse, so that the cost of starting the pulse does not count as sleep.
    const uint64_t start = emu::NowNanos();
    emu::AdvanceNanos(c.passed_nanos);
    emu::ResetRegisterCounts();
    pulser->WaitPulseFinished();
    const emu::RegisterCounts counts = emu::register_counts();
    // Takes the staged delay and the cost of the wait's own register accesses off the elapsed
    // time, which leaves the sleep alone. Polling advances the clock only through loads, so a wait
    // that just polls comes out as exactly 0.
    const int64_t slept = static_cast<int64_t>(emu::NowNanos() - start - c.passed_nanos) -
                          counts.loads * emu::kDefaultLoadNanos -
                          counts.stores * emu::kDefaultStoreNanos;
    EXPECT_GE(slept, c.min_sleep_nanos);
    EXPECT_LE(slept, c.max_sleep_nanos);
    EXPECT_GT(counts.loads, 0u);  // The FIFO is polled after any sleep.
  });
}

// Plane 9 gives 66 - 47 = 19 us on a Pi 3, while plane 5 gives 4 - 47, which is below zero, so it
// is polled from the start. After 30 us have passed, 86 - 30 = 56 us remain of the longest plane's
// hint; after 90 us nothing is left to sleep.
INSTANTIATE_TEST_SUITE_P(Hints, SleepHintTest,
                         ::testing::Values(
                             // 133120 ns: 133 - 47 = 86 us on a Pi 3, 133 - 22 = 111 us on a Pi 4.
                             HintCase{"Pi3LongestPlane", PI_MODEL_3, 10, 0, 85000, 86000},
                             HintCase{"Pi3AfterTimePassed", PI_MODEL_3, 10, 30000, 55000, 56000},
                             HintCase{"Pi3HintUsedUp", PI_MODEL_3, 10, 90000, 0, 0},
                             HintCase{"Pi4LongestPlane", PI_MODEL_4, 10, 0, 110000, 111000},
                             HintCase{"Pi3ShortPlanePolls", PI_MODEL_3, 5, 0, 0, 0},
                             HintCase{"Pi3ShortSleep", PI_MODEL_3, 9, 0, 18000, 19000}),
                         CaseName());

// The timer-based pulser holds output enable low (LEDs on) for the duration.
TEST(TimerPulserTest, HoldsOutputEnableLowForTheDuration) {
  InFreshProcess([] {
    // Stores are free here, so the three stores per edge do not lengthen the pulse and its
    // duration can be compared exactly.
    emu::SetRegisterCost(0, emu::kDefaultLoadNanos);
    GPIO io;
    ASSERT_TRUE(io.Init(2));
    ASSERT_EQ(Bit(18), io.InitOutputs(Bit(18)));
    // Output enable starts high, with the LEDs off, as it is between pulses.
    io.SetBits(Bit(18));
    std::unique_ptr<PinPulser> pulser(PinPulser::Create(&io, Bit(18), false, PlaneDurations(130)));
    ASSERT_NE(nullptr, pulser);
    // Plane 8 lasts 33280 ns. Plane 9, at 66560 ns, would exceed each of the busy-wait limits
    // tested above, beyond which the duration is no longer exact.
    for (const int plane : {0, 4, 8}) {
      SCOPED_TRACE(plane);
      emu::ResetRegisterCounts();
      const uint64_t start = emu::NowNanos();
      pulser->SendPulse(plane);
      // SendPulse of this pulser blocks for the whole pulse, so the line is high again when it
      // returns and WaitPulseFinished adds no time.
      EXPECT_EQ(uint64_t{130} << plane, emu::NowNanos() - start);
      EXPECT_EQ(3u, emu::register_counts().gpio_clear);  // Slowdown 2: three stores each.
      EXPECT_EQ(3u, emu::register_counts().gpio_set);
      EXPECT_TRUE(emu::OutputLatch() & Bit(18));
      pulser->WaitPulseFinished();
      EXPECT_EQ(uint64_t{130} << plane, emu::NowNanos() - start);
    }
  });
}

}  // namespace
}  // namespace rgb_matrix
