// Creating a matrix: what is refused before any hardware is touched, the
// access the emulated machine grants, the refresh thread held back, and
// giving up root.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "case-name.h"
#include "emulator.h"
#include "fresh-process.h"
#include "led-matrix.h"
#include "matrix-fixture.h"

namespace rgb_matrix {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct RefusedCase {
  const char *name;
  int rows;
  int multiplexing;
  int slowdown;
  const char *message;
};

void PrintTo(const RefusedCase &c, std::ostream *os) {
  *os << c.name;
}

class CreationRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(CreationRefused, PrintsWhyAndTouchesNoRegister) {
  const RefusedCase &c = GetParam();
  RGBMatrix::Options options = SmallPanelOptions();
  options.rows = c.rows;
  options.multiplexing = c.multiplexing;
  RuntimeOptions runtime = KeepRootRuntime();
  runtime.gpio_slowdown = c.slowdown;
  emulator::ResetRegisterCounts();
  CaptureStderr();
  RGBMatrix *matrix = RGBMatrix::CreateFromOptions(options, runtime);
  EXPECT_EQ(c.message, GetCapturedStderr());
  EXPECT_EQ(nullptr, matrix);
  EXPECT_EQ(0u, emulator::register_counts().stores);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreationRefused,
    testing::Values(
        RefusedCase{"InvalidRows", 7, 0, 1,
                    "Invalid number or rows per panel (--led-rows). Should be in range of [8..64] "
                    "and divisible by 2.\n\n"},
        RefusedCase{"MultiplexedToTwoRows", 8, 7, 1,
                    "Multiplexing 7=Kaler2Scan drives 8-row panels as 2 rows, but a panel needs "
                    "an even number of at least 4 rows; choose other --led-rows or "
                    "--led-multiplexing.\n"},
        RefusedCase{"MultiplexedToOddRows", 10, 1, 1,
                    "Multiplexing 1=Stripe drives 10-row panels as 5 rows, but a panel needs "
                    "an even number of at least 4 rows; choose other --led-rows or "
                    "--led-multiplexing.\n"},
        RefusedCase{"SlowdownAbove", 16, 0, 6, "--led-slowdown-gpio=6 is outside usable range\n"},
        RefusedCase{"SlowdownNegative", 16, 0, -1,
                    "--led-slowdown-gpio=-1 is outside usable range\n"}),
    CaseName());

TEST(Creation, SlowdownFiveIsAccepted) {
  RuntimeOptions runtime = KeepRootRuntime();
  runtime.gpio_slowdown = 5;
  std::unique_ptr<RGBMatrix> matrix(RGBMatrix::CreateFromOptions(SmallPanelOptions(), runtime));
  EXPECT_TRUE(matrix);
}

struct NoAccessCase {
  const char *name;
  emulator::Access access;
  const char *message;  // Regular expression for stderr.
};

void PrintTo(const NoAccessCase &c, std::ostream *os) {
  *os << c.name;
}

class CreationWithoutGpioAccess : public testing::TestWithParam<NoAccessCase> {};

// The register mappings are made once per process, so the access level is
// staged in a fresh one. The message says what stands in the way.
TEST_P(CreationWithoutGpioAccess, CreatesNothingAndSaysWhatToDo) {
  const NoAccessCase &c = GetParam();
  InFreshProcess(
      [&c] {
        emulator::SetAccess(c.access);
        EXPECT_EQ(nullptr, RGBMatrix::CreateFromOptions(SmallPanelOptions(), KeepRootRuntime()));
      },
      c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreationWithoutGpioAccess,
    testing::Values(NoAccessCase{"NotRoot", emulator::Access::kNone,
                                 "^Must run as root to be able to access /dev/mem\n"
                                 "Prepend 'sudo' to the command\n$"},
                    NoAccessCase{
                        "StrictIomem", emulator::Access::kRootStrictIomem,
                        "^mmap error: : Operation not permitted\n"
                        "MMapping from base 0x3f000000, offset 0x200000\n"
                        "The kernel does not let /dev/mem map the GPIO registers while its own "
                        "GPIO driver holds them.\n"
                        "Add iomem=relaxed to the kernel command line \\(cmdline.txt in the boot "
                        "partition\\) and reboot,\n"
                        "or use a kernel with the gpiomem driver \\(/dev/gpiomem\\).\n$"}),
    CaseName());

TEST(Creation, WithoutGpioInitTheHardwareIsNeverTouched) {
  InFreshProcess([] {
    emulator::SetAccess(emulator::Access::kNone);  // Would refuse any mapping.
    RuntimeOptions runtime = KeepRootRuntime();
    runtime.do_gpio_init = false;
    std::unique_ptr<RGBMatrix> matrix(RGBMatrix::CreateFromOptions(SmallPanelOptions(), runtime));
    ASSERT_TRUE(matrix);
    EXPECT_EQ(32, matrix->width());
    EXPECT_EQ(0u, emulator::register_counts().stores);
    EXPECT_EQ(nullptr, matrix->SwapOnVSync(nullptr));
  });
}

TEST(Creation, DaemonMinusOneSetsUpThePanelsButHoldsTheRefreshBack) {
  std::unique_ptr<RGBMatrix> matrix(
      RGBMatrix::CreateFromOptions(SmallPanelOptions(), KeepRootRuntime(-1)));
  ASSERT_TRUE(matrix);
  EXPECT_NE(0u, emulator::OutputLines());  // The panel lines are outputs.
  const uint64_t stores = emulator::register_counts().stores;
  EXPECT_EQ(nullptr, matrix->SwapOnVSync(nullptr));
  EXPECT_EQ(stores, emulator::register_counts().stores);  // Nothing is refreshing.
  EXPECT_TRUE(matrix->StartRefresh());
  EXPECT_NE(nullptr, matrix->SwapOnVSync(nullptr));
}

// Every matrix of a process uses the one GPIO object: lines granted to one
// are taken for the other, and the latest creation's slowdown (extra
// repetitions of every store) applies to all.
TEST(Creation, MatricesShareTheGpioAndTheLatestSlowdown) {
  const uint64_t line6 = 1 << 6;  // Chain 1's colour line: free with one chain.
  std::unique_ptr<RGBMatrix> first(
      RGBMatrix::CreateFromOptions(SmallPanelOptions(), KeepRootRuntime(-1)));
  ASSERT_TRUE(first);
  ASSERT_EQ(line6, first->RequestOutputs(line6));
  uint64_t stores = emulator::register_counts().stores;
  first->OutputGPIO(line6);
  EXPECT_EQ(stores + 1, emulator::register_counts().stores);

  RuntimeOptions slower = KeepRootRuntime(-1);
  slower.gpio_slowdown = 3;
  std::unique_ptr<RGBMatrix> second(RGBMatrix::CreateFromOptions(SmallPanelOptions(), slower));
  ASSERT_TRUE(second);
  EXPECT_EQ(0u, second->RequestOutputs(line6));
  stores = emulator::register_counts().stores;
  first->OutputGPIO(0);
  EXPECT_EQ(stores + 4, emulator::register_counts().stores);
  EXPECT_EQ(0u, emulator::OutputLatch() & line6);
}

TEST(Creation, DroppingRootLeavesOnlyUserAndGroupDaemon) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const struct passwd *user = getpwnam("daemon");
  const struct group *group = getgrnam("daemon");
  if (user == nullptr || group == nullptr) GTEST_SKIP() << "no user or group daemon";
  const uid_t daemon_uid = user->pw_uid;
  const gid_t daemon_gid = group->gr_gid;
  InFreshProcess([&] {
    RuntimeOptions runtime = KeepRootRuntime();
    runtime.drop_privileges = 1;
    RGBMatrix *matrix = RGBMatrix::CreateFromOptions(SmallPanelOptions(), runtime);
    ASSERT_NE(nullptr, matrix);
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    ASSERT_EQ(0, getresuid(&ruid, &euid, &suid));
    ASSERT_EQ(0, getresgid(&rgid, &egid, &sgid));
    EXPECT_EQ(daemon_uid, ruid);
    EXPECT_EQ(daemon_uid, euid);
    EXPECT_EQ(daemon_uid, suid);
    EXPECT_EQ(daemon_gid, rgid);
    EXPECT_EQ(daemon_gid, egid);
    EXPECT_EQ(daemon_gid, sgid);
    gid_t groups[64];
    const int n = getgroups(64, groups);
    for (int i = 0; i < n; ++i) EXPECT_EQ(daemon_gid, groups[i]);
    // The refresh thread keeps going as the unprivileged user.
    FrameCanvas *frame = matrix->CreateFrameCanvas();
    EXPECT_NE(nullptr, matrix->SwapOnVSync(frame));
    EXPECT_NE(nullptr, matrix->SwapOnVSync(nullptr));
  });
}

void ExpectDroppingWithoutRootChangesNothing() {
  RuntimeOptions runtime = KeepRootRuntime();
  runtime.drop_privileges = 1;
  const uid_t before = geteuid();
  CaptureStderr();
  std::unique_ptr<RGBMatrix> matrix(RGBMatrix::CreateFromOptions(SmallPanelOptions(), runtime));
  EXPECT_EQ("", GetCapturedStderr());
  EXPECT_EQ(before, geteuid());
}

TEST(Creation, DropPrivilegesWithoutRootChangesNothing) {
  if (geteuid() != 0) {
    ExpectDroppingWithoutRootChangesNothing();
    return;
  }
  // As root, a child first becomes an ordinary user that is not "daemon".
  const struct passwd *nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody to run as";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  InFreshProcess([&] {
    ASSERT_EQ(0, setgroups(1, &gid));
    ASSERT_EQ(0, setresgid(gid, gid, gid));
    ASSERT_EQ(0, setresuid(uid, uid, uid));
    ExpectDroppingWithoutRootChangesNothing();
    uid_t ruid, euid, suid;
    ASSERT_EQ(0, getresuid(&ruid, &euid, &suid));
    EXPECT_EQ(uid, ruid);
    EXPECT_EQ(uid, suid);
  });
}

}  // namespace
}  // namespace rgb_matrix
