// Creating a matrix: what is refused before any hardware is touched, the
// access the emulated machine grants, the refresh thread held back, and
// giving up root.
#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case-name.h"
#include "emulator.h"
#include "fresh-process.h"
#include "led-matrix.h"
#include "matrix-fixture.h"
#include "test-folder.h"

// Set in a forked child that is about to exit. LeakSanitizer's check at exit
// takes the allocator's lock, which another thread of the parent may have held
// as it forked; the child would then hang in the sanitizer, not in the wall's
// clean-up that the test is about.
static volatile bool forked_child_exiting = false;
extern "C" int __lsan_is_turned_off() {
  return forked_child_exiting;
}

namespace rgb_matrix {
namespace platform {

void PrintTo(ProcessStep step, std::ostream *os) {
  static const char *const kNames[kProcessSteps] = {"drop capabilities",    "forbid new privileges",
                                                    "become daemon",        "look up group",
                                                    "supplementary groups", "group ids",
                                                    "look up user",         "user ids"};
  *os << kNames[static_cast<int>(step)];
}

}  // namespace platform

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct RefusedCase {
  const char *name;
  int rows;
  int multiplexing;
  int slowdown;
  const char *message;
  const char *mapping = nullptr;  // "regular".
  int parallel = 1;
  int cols = 32;
  int chain = 1;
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
  options.hardware_mapping = c.mapping;
  options.parallel = c.parallel;
  options.cols = c.cols;
  options.chain_length = c.chain;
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
                    "--led-slowdown-gpio=-1 is outside usable range\n"},
        RefusedCase{"UnknownMapping", 16, 0, 1,
                    "There is no hardware mapping named 'nope'.\nAvailable: 'regular', "
                    "'adafruit-hat', 'adafruit-hat-pwm', 'regular-pi1', 'classic', "
                    "'classic-pi1'\n",
                    "nope"},
        RefusedCase{"MoreChainsThanWired", 16, 0, 1,
                    "The adafruit-hat GPIO mapping only supports 1 parallel chain, but 2 was "
                    "requested; choose --led-parallel=1 or another --led-gpio-mapping.\n",
                    "adafruit-hat", 2},
        RefusedCase{"RowsBeyondTheAddressLines", 64, 0, 1,
                    "Row address type 0 cannot select the 32 double rows of 64-row panels on the "
                    "classic GPIO mapping; choose another --led-row-addr-type.\n",
                    "classic"},
        RefusedCase{"ChainWiderThanTheLargestWall", 16, 0, 1,
                    "A chain of 513 panels of 32 columns is 16416 pixels wide, but the largest "
                    "wall is 16384 x 16384 pixels; choose a shorter --led-chain or fewer "
                    "--led-cols.\n\n",
                    nullptr, 1, 32, 513},
        RefusedCase{"ChainLongerThanTheEmulatedWallHangs", 16, 0, 1,
                    "emulated wall: cannot hang 32 x 16 panels, chain 65, parallel 1 on a "
                    "'regular' board; it hangs panels of up to 1024 x 64 LEDs, chains of up to "
                    "64 panels, 3 chains on this board\n",
                    nullptr, 1, 32, 65},
        // The emulated wall is asked about the panels as multiplexing drives them.
        RefusedCase{"MultiplexedWiderThanTheEmulatedWallHangs", 16, 1, 1,
                    "emulated wall: cannot hang 2048 x 8 panels, chain 1, parallel 1 on a "
                    "'regular' board; it hangs panels of up to 1024 x 64 LEDs, chains of up to "
                    "64 panels, 3 chains on this board\n",
                    nullptr, 1, 1024, 1}),
    CaseName());

// What creation goes on without, the check refuses: the matrix would not be
// the one the options describe. The server's own wall passes.
TEST(Creation, TheCheckRefusesWhatCreationSkips) {
  const struct {
    const char *mapper;
    const char *panel_type;
    const char *message;
    int rows = 32, cols = 64, chain = 6, parallel = 2;
  } kCases[] = {
      {"U-mapper", nullptr, ""},
      {"U-mapper;Rotate:90;;", "fm6126a", ""},
      {"U-maper", nullptr,
       "--led-pixel-mapper: there is no mapper named 'U-maper'. Available: \"Mirror\", "
       "\"Rotate\", \"U-mapper\", \"V-mapper\"\n"},
      {"Mirror:x", nullptr,
       "--led-pixel-mapper: Mirror cannot be used with the parameter x and --led-chain=6 "
       "--led-parallel=2.\n"},
      {"U-mapper", "FM6128",
       "--led-panel-type: there is no panel type 'FM6128'. Supported: 'FM6126A', 'FM6127'\n"},
      // The V-mapper stands the turned 128 x 192 picture up as panels of 21 of its 128
      // columns: the other 2 stay dark.
      {"U-mapper;Rotate:90;V-mapper;Mirror:V;Rotate:180", nullptr,
       "--led-pixel-mapper: U-mapper;Rotate:90;V-mapper;Mirror:V;Rotate:180 makes a picture of "
       "42 x 576 pixels that shows 24192 of the wall's 24576 LEDs, not each LED once; choose "
       "mappers that fit --led-chain=6 --led-parallel=2.\n"},
      // 48-column panels fold into 32 columns.
      {"U-mapper", nullptr,
       "--led-pixel-mapper: U-mapper makes a picture of 32 x 64 pixels that shows 2048 of the "
       "wall's 3072 LEDs, not each LED once; choose mappers that fit --led-chain=2 "
       "--led-parallel=1.\n",
       32, 48, 2, 1},
      // A column of 768 panels, three times the largest wall.
      {"V-mapper", nullptr,
       "--led-pixel-mapper: V-mapper makes a picture of 16 x 49152 pixels, but the largest wall "
       "is 16384 x 16384 pixels; choose other mappers or a smaller wall.\n",
       64, 16, 768, 1},
  };
  // Where the matrix drives no GPIO lines, so that any wall can be made.
  RuntimeOptions no_hardware = KeepRootRuntime();
  no_hardware.do_gpio_init = false;
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.mapper);
    RGBMatrix::Options options = WallOptions(c.mapper);
    options.panel_type = c.panel_type;
    options.rows = c.rows;
    options.cols = c.cols;
    options.chain_length = c.chain;
    options.parallel = c.parallel;
    std::string err;
    CaptureStderr();
    EXPECT_EQ(c.message[0] == '\0', CheckMatrixOptions(options, no_hardware, &err));
    GetCapturedStderr();  // The mapper's own words.
    EXPECT_EQ(c.message, err);
    CaptureStderr();
    std::unique_ptr<RGBMatrix> matrix(RGBMatrix::CreateFromOptions(options, no_hardware));
    GetCapturedStderr();
    EXPECT_TRUE(matrix);
  }
}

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

using platform::ProcessStep;

// Creation's process set-up, each step as the emulated machine records it.
const std::vector<ProcessStep> kForgo = {ProcessStep::kDropCapabilities,
                                         ProcessStep::kForbidNewPrivileges};
const std::vector<ProcessStep> kDrop = {ProcessStep::kLookUpGroup,
                                        ProcessStep::kSupplementaryGroups, ProcessStep::kGroupIds,
                                        ProcessStep::kLookUpUser, ProcessStep::kUserIds};
const std::vector<ProcessStep> kDaemon = {ProcessStep::kBecomeDaemon};

std::vector<ProcessStep> Steps(std::initializer_list<std::vector<ProcessStep>> parts,
                               size_t keep = SIZE_MAX) {
  std::vector<ProcessStep> steps;
  for (const std::vector<ProcessStep> &part : parts)
    steps.insert(steps.end(), part.begin(), part.end());
  steps.resize(std::min(keep, steps.size()));
  return steps;
}

struct ProcessStepCase {
  const char *name;
  int drop_privileges;
  int daemon;
  std::vector<ProcessStep> steps;  // Asked for, in this order.
  const char *message = "";        // On stderr.
  ProcessStep failing = ProcessStep::kBecomeDaemon;
  int error = 0;  // With which `failing` fails; 0: none fails.
};

void PrintTo(const ProcessStepCase &c, std::ostream *os) {
  *os << c.name;
}

// A refused step is said on stderr with the system's reason. A failed lookup
// or id change ends the drop there, leaving the later ids as they are (a
// program sees root left: pxwall then refuses to serve); the bounding set,
// no_new_privs and the daemon go on past a refusal, and the matrix is made.
const ProcessStepCase kProcessStepCases[] = {
    {"DropsRoot", 1, 0, Steps({kForgo, kDrop})},
    {"KeepsRoot", 0, 0, {}},
    {"KeepsRootAsTheProgramFixed", -1, 0, {}},
    {"BecomesADaemonBeforeTheIdsChange", 1, 1, Steps({kForgo, kDaemon, kDrop})},
    {"DaemonOnly", 0, 1, kDaemon},
    {"NoDaemonWhenTheProgramHoldsTheRefreshBack", 0, -1, {}},
    {"DaemonRefusedGoesOnInTheForeground", 0, 1, kDaemon,
     "Failed to become daemon: Cannot allocate memory\n", ProcessStep::kBecomeDaemon, ENOMEM},
    {"BoundingSetRefusedGoesOn", 1, 0, Steps({kForgo, kDrop}),
     "prctl(PR_CAPBSET_DROP): Operation not permitted\n", ProcessStep::kDropCapabilities, EPERM},
    {"NoNewPrivsRefusedGoesOn", 1, 0, Steps({kForgo, kDrop}),
     "prctl(PR_SET_NO_NEW_PRIVS): Invalid argument\n", ProcessStep::kForbidNewPrivileges, EINVAL},
    {"NoGroupStops", 1, 0, Steps({kForgo, kDrop}, 3), "group lookup.: No such file or directory\n",
     ProcessStep::kLookUpGroup, ENOENT},
    {"GroupsRefusedStop", 1, 0, Steps({kForgo, kDrop}, 4), "setgroups(): Operation not permitted\n",
     ProcessStep::kSupplementaryGroups, EPERM},
    {"GroupIdsRefusedStop", 1, 0, Steps({kForgo, kDrop}, 5),
     "setresgid(): Operation not permitted\n", ProcessStep::kGroupIds, EPERM},
    {"NoUserStops", 1, 1, Steps({kForgo, kDaemon, kDrop}, 7),
     "user lookup.: No such file or directory\n", ProcessStep::kLookUpUser, ENOENT},
    {"UserIdsRefused", 1, 0, Steps({kForgo, kDrop}),
     "setresuid(): Resource temporarily unavailable\n", ProcessStep::kUserIds, EAGAIN},
};

// The emulated machine only records the steps here: the test process keeps
// root, stays in the foreground and counts as root without being it. No
// GPIO is set up, so no thread starts either.
class CreationProcessSteps : public testing::TestWithParam<ProcessStepCase> {
 protected:
  void SetUp() override { emulator::SetProcessSteps(emulator::ProcessStepMode::kRecordOnly); }
  void TearDown() override { emulator::SetProcessSteps(emulator::ProcessStepMode::kPerform); }
};

TEST_P(CreationProcessSteps, AsksForEachStepInOrderAndSaysWhichFailed) {
  const ProcessStepCase &c = GetParam();
  const struct group *group = getgrnam("daemon");
  const gid_t gid = group != nullptr ? group->gr_gid : 0;
  const struct passwd *user = getpwnam("daemon");
  const uid_t uid = user != nullptr ? user->pw_uid : 0;
  if (group == nullptr || user == nullptr) GTEST_SKIP() << "no user or group daemon";
  if (c.error != 0) emulator::FailProcessStep(c.failing, c.error);
  RuntimeOptions runtime = KeepRootRuntime(c.daemon);
  runtime.drop_privileges = c.drop_privileges;
  runtime.do_gpio_init = false;
  const uid_t euid = geteuid();
  CaptureStderr();
  std::unique_ptr<RGBMatrix> matrix(RGBMatrix::CreateFromOptions(SmallPanelOptions(), runtime));
  EXPECT_EQ(c.message, GetCapturedStderr());
  EXPECT_TRUE(matrix);
  EXPECT_EQ(euid, geteuid());

  std::vector<ProcessStep> steps;
  for (const emulator::ProcessRequest &request : emulator::process_requests()) {
    steps.push_back(request.step);
    const bool sets_group =
        request.step == ProcessStep::kSupplementaryGroups || request.step == ProcessStep::kGroupIds;
    const uint32_t id = sets_group ? gid : request.step == ProcessStep::kUserIds ? uid : 0;
    EXPECT_EQ(id, request.id) << testing::PrintToString(request.step);
  }
  EXPECT_EQ(c.steps, steps);
}

INSTANTIATE_TEST_SUITE_P(Cases, CreationProcessSteps, testing::ValuesIn(kProcessStepCases),
                         CaseName());

// The lines `field` of every thread's /proc status, each without its name.
std::vector<std::string> ThreadStatus(const char *field) {
  std::vector<std::string> values;
  DIR *folder = opendir("/proc/self/task");
  EXPECT_NE(nullptr, folder) << strerror(errno);
  for (dirent *task; folder != nullptr && (task = readdir(folder)) != nullptr;) {
    if (task->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + task->d_name + "/status");
    const std::string prefix = std::string(field) + ":\t";
    for (std::string line; std::getline(status, line);) {
      if (line.compare(0, prefix.size(), prefix) == 0) values.push_back(line.substr(prefix.size()));
    }
  }
  if (folder != nullptr) closedir(folder);
  return values;
}

// Root is given up when the effective user id is 0, also where the real one
// is not (a set-user-id program): afterwards only user and group "daemon"
// are left, and no thread, the refresh thread included, can regain anything
// (empty capability bounding set, no_new_privs).
TEST(Creation, DroppingRootLeavesOnlyUserAndGroupDaemon) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // Each lookup may reuse the storage of the one before.
  const struct passwd *user = getpwnam("daemon");
  const uid_t daemon_uid = user != nullptr ? user->pw_uid : 0;
  const struct group *group = getgrnam("daemon");
  const gid_t daemon_gid = group != nullptr ? group->gr_gid : 0;
  const struct passwd *nobody = getpwnam("nobody");
  if (user == nullptr || group == nullptr || nobody == nullptr) {
    GTEST_SKIP() << "no user or group daemon, or no user nobody";
  }
  const struct {
    const char *how;
    uid_t real;  // The effective and saved ids are 0.
  } kStarts[] = {{"as root", 0}, {"set-user-id root", nobody->pw_uid}};
  for (const auto &start : kStarts) {
    SCOPED_TRACE(start.how);
    InFreshProcess([&] {
      ASSERT_EQ(0, setresuid(start.real, 0, 0));
      RuntimeOptions runtime = KeepRootRuntime();
      runtime.drop_privileges = 1;
      RGBMatrix *matrix = RGBMatrix::CreateFromOptions(SmallPanelOptions(), runtime);
      ASSERT_NE(nullptr, matrix);
      // Each step recorded, and made.
      std::vector<ProcessStep> steps;
      for (const emulator::ProcessRequest &request : emulator::process_requests()) {
        steps.push_back(request.step);
      }
      EXPECT_EQ(Steps({kForgo, kDrop}), steps);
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
      EXPECT_EQ(1, n);
      for (int i = 0; i < n; ++i) EXPECT_EQ(daemon_gid, groups[i]);
      const std::vector<std::string> bounding = ThreadStatus("CapBnd");
      EXPECT_GE(bounding.size(), 2u);  // This thread and the refresh thread at least.
      for (const std::string &caps : bounding) EXPECT_EQ("0000000000000000", caps);
      for (const std::string &flag : ThreadStatus("NoNewPrivs")) EXPECT_EQ("1", flag);
      // The refresh thread keeps going as the unprivileged user.
      FrameCanvas *frame = matrix->CreateFrameCanvas();
      EXPECT_NE(nullptr, matrix->SwapOnVSync(frame));
      EXPECT_NE(nullptr, matrix->SwapOnVSync(nullptr));
    });
  }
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

// A daemon keeps the working directory it was started in (a program's
// relative paths stay good) and leads a session of its own. The process that
// called creation ends at once, so the daemon reports through a file.
TEST(Creation, DaemonKeepsItsDirectoryInASessionOfItsOwn) {
  TestFolder folder;
  const std::string report = folder.path() + "/report";
  InForkedChild([&] {
    ASSERT_EQ(0, chdir(folder.path().c_str()));
    RGBMatrix *matrix = RGBMatrix::CreateFromOptions(SmallPanelOptions(), KeepRootRuntime(1));
    // Only the daemon gets here.
    char cwd[PATH_MAX] = "";
    FILE *out = fopen(report.c_str(), "w");
    if (out != nullptr) {
      fprintf(out, "%s\n%d\n%d\n", getcwd(cwd, sizeof(cwd)) ? cwd : "?", getsid(0) == getpid(),
              matrix != nullptr && matrix->SwapOnVSync(nullptr) != nullptr);
      fclose(out);
    }
    _exit(0);
  });
  std::string text;
  // Three lines once written whole; ample time on a loaded machine.
  for (int waited = 0; std::count(text.begin(), text.end(), '\n') < 3 && waited < 6000; ++waited) {
    usleep(10 * 1000);
    text = ReadWholeFile(report);
  }
  EXPECT_EQ(folder.path() + "\n1\n1\n", text);
}

// A program on the emulated wall may fork; the child's exit ends at once and
// leaves the wall's outputs (snapshots, their keeper) to the program.
TEST(Creation, AForkedChildOfAProgramOnTheWallExits) {
  TestFolder folder;
  InForkedChild([&] {
    setenv("PXWALL_EMU_SNAPSHOT", (folder.path() + "/wall.png").c_str(), 1);
    setenv("PXWALL_EMU_SNAPSHOT_MS", "50", 1);
    std::unique_ptr<RGBMatrix> matrix(
        RGBMatrix::CreateFromOptions(SmallPanelOptions(), KeepRootRuntime()));
    ASSERT_TRUE(matrix);
    const pid_t child = fork();
    if (child == 0) {
      forked_child_exiting = true;
      exit(0);
    }
    ASSERT_GT(child, 0) << strerror(errno);
    int status = 0;
    pid_t done = 0;
    // Ample on a loaded machine; a child caught in the wall's clean-up never ends.
    for (int waited = 0; done == 0 && waited < 3000; ++waited) {
      done = waitpid(child, &status, WNOHANG);
      if (done == 0) usleep(10 * 1000);
    }
    if (done == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    EXPECT_EQ(child, done);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The program's snapshots go on: each replaces the last by a rename.
    const std::string snapshot = folder.path() + "/wall.png";
    ino_t first = 0, later = 0;
    for (int waited = 0; (later == 0 || later == first) && waited < 3000; ++waited) {
      usleep(10 * 1000);
      struct stat file;
      if (stat(snapshot.c_str(), &file) != 0) continue;
      if (first == 0) first = file.st_ino;
      later = file.st_ino;
    }
    EXPECT_NE(first, later) << "no snapshot after the child's exit";
  });
}

}  // namespace
}  // namespace rgb_matrix
