// What the emulated machine leaves behind: PNG snapshots, VCD recordings and
// its temporary root folder, when the program runs long or briefly, gives up
// root, exits, or is ended by a signal; and what its live view serves.
//
// Each case sets the PXWALL_EMU_* settings and runs the program part in a
// forked child, whose machine starts from them; the case itself never starts
// the machine, and looks at the files once the child has ended.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <math.h>
#include <netinet/in.h>
#include <png.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "case-name.h"
#include "emulator.h"
#include "fresh-process.h"
#include "led-matrix.h"
#include "loopback-port.h"
#include "matrix-fixture.h"
#include "open-descriptors.h"
#include "own-network.h"
#include "platform.h"
#include "test-folder.h"
#include "vcd-trace.h"

namespace rgb_matrix {
namespace {

namespace emu = emulator;

constexpr uid_t kNobody = 65534;
constexpr auto kPatience = std::chrono::seconds(10);
using Clock = std::chrono::steady_clock;

// The picture in `png`: width, height and RGB bytes; width 0 if `png` is
// not a whole PNG.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  bool Red(int x, int y) const {
    const uint8_t *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return p[0] > 0 && p[1] == 0 && p[2] == 0;
  }
  int Lit() const {
    int lit = 0;
    for (size_t i = 0; i < rgb.size(); i += 3) lit += (rgb[i] | rgb[i + 1] | rgb[i + 2]) != 0;
    return lit;
  }
};

Picture Decode(const std::string &png) {
  Picture picture;
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return picture;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return picture;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.rgb = std::move(rgb);
  return picture;
}

// The child's matrix, kept running until the child ends, as a program does.
RGBMatrix *s_matrix = nullptr;

// Two chains of one 32 x 16 panel with one red pixel at (5, 3), refreshed
// by the library's refresh thread.
void ShowRedPixel() {
  RGBMatrix::Options options = SmallPanelOptions();
  options.parallel = 2;
  s_matrix = RGBMatrix::CreateFromOptions(options, KeepRootRuntime());
  ASSERT_NE(nullptr, s_matrix);
  FrameCanvas *canvas = s_matrix->CreateFrameCanvas();
  canvas->Clear();
  canvas->SetPixel(5, 3, 255, 0, 0);
  s_matrix->SwapOnVSync(canvas);
  EXPECT_TRUE(emu::WaitUntilNanos(emu::NowNanos() + 20 * 1000 * 1000, 60 * 1000));
}

// Describes a wall of `parallel` chains of one 32 x 16 panel on the regular
// board, as the library does when it starts driving panels: the pictures
// start. The board holds three chains; more are not hung.
void DescribeWall(int parallel = 1) {
  const platform::WallDescription wall = {"regular", 16, 32, 1, parallel, 0, nullptr};
  platform::DescribeWall(wall);
}

// Gives up root as the library does, for user and group nobody.
void DropRoot() {
  const gid_t group = kNobody;
  ASSERT_EQ(0, setgroups(1, &group)) << strerror(errno);
  ASSERT_EQ(0, setresgid(kNobody, kNobody, kNobody)) << strerror(errno);
  ASSERT_EQ(0, setresuid(kNobody, kNobody, kNobody)) << strerror(errno);
}

// Ends the child: 0 exits, any other number is the signal it raises.
[[noreturn]] void End(int sig) {
  fflush(stdout);
  if (::testing::Test::HasFailure()) {
    PrintChildFailures();
    _exit(1);
  }
  if (sig == 0) exit(0);
  raise(sig);
  // The emulator may take the signal over and end the program a little
  // later, as it would a program that went on running.
  std::this_thread::sleep_for(kPatience);
  _exit(2);
}

// Whether a child that ended with End(sig) ended so.
bool EndedAs(int sig, int status) {
  return sig == 0 ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                  : WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

std::string EndName(int sig) {
  return sig == 0 ? "exit" : sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGKILL";
}

// Waits until `done` holds, checking every 2 ms; false after kPatience.
template <typename F>
bool Await(F done) {
  for (const auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Passes what this process, and the processes it starts from now on, write
// to stderr on to it, keeping a copy to wait for; for the rest of the
// process's life.
class StderrCopy {
 public:
  StderrCopy() : said_(std::make_shared<Said>()) {
    int ends[2];
    if (pipe(ends) != 0) return;
    const int original = dup(STDERR_FILENO);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
    std::thread([said = said_, from = ends[0], original] {
      char buffer[512];
      for (ssize_t n; (n = read(from, buffer, sizeof(buffer))) > 0;) {
        if (write(original, buffer, static_cast<size_t>(n)) != n) break;
        std::lock_guard<std::mutex> lock(said->mu);
        said->text.append(buffer, static_cast<size_t>(n));
      }
    }).detach();
  }
  // Whether `words` were passed on.
  bool Has(const std::string &words) const {
    std::lock_guard<std::mutex> lock(said_->mu);
    return said_->text.find(words) != std::string::npos;
  }

 private:
  struct Said {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Said> said_;
};

// Moves this process into a mount namespace of its own: what it mounts from
// now on, nobody else sees, and it all goes when the process ends.
bool EnterOwnMounts() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Whether a child of this process may mount a tmpfs in a namespace of its own.
bool CanMountPrivately() {
  if (geteuid() != 0) return false;
  TestFolder folder;
  const pid_t child = fork();
  if (child == 0) {
    _exit(EnterOwnMounts() && mount("tmpfs", folder.path().c_str(), "tmpfs", 0, "size=64k") == 0
              ? 0
              : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// --- snapshots ---

struct SnapshotCase {
  const char *name;
  bool drop_root;  // Give up root after set-up, as the library does.
  bool long_run;   // Look at several snapshots before the end.
  int end;         // 0: exit, else the signal that ends the program.
};

void PrintTo(const SnapshotCase &c, std::ostream *os) {
  *os << c.name;
}

class SnapshotTest : public ::testing::TestWithParam<SnapshotCase> {};

// Every snapshot a reader can open is a whole picture, also after the
// program gave up root in a folder only root may write; and the program
// leaves the last picture behind however it ends.
TEST_P(SnapshotTest, ReadersOnlyEverSeeWholePictures) {
  const SnapshotCase &c = GetParam();
  if (c.drop_root && geteuid() != 0) GTEST_SKIP() << "needs root to give it up";
  TestFolder folder;
  const std::string path = folder.path() + "/wall.png";
  setenv("PXWALL_EMU_SNAPSHOT", path.c_str(), 1);
  setenv("PXWALL_EMU_SNAPSHOT_MS", c.long_run ? "10" : "60000", 1);
  const auto program = [&] {
    ShowRedPixel();
    if (c.drop_root) DropRoot();
    if (c.long_run) {
      ASSERT_TRUE(Await([&] { return access(path.c_str(), F_OK) == 0; }));
      // A reader that has the picture open keeps reading that picture.
      FILE *opened = fopen(path.c_str(), "rb");
      ASSERT_NE(nullptr, opened);
      const std::string first = ReadWholeFile(path);
      struct stat was;
      ASSERT_EQ(0, stat(path.c_str(), &was));
      int polls = 0, whole = 0;
      const bool replaced = Await([&] {
        ++polls;
        whole += Decode(ReadWholeFile(path)).width == 32;
        struct stat now;
        return polls >= 100 && stat(path.c_str(), &now) == 0 && now.st_ino != was.st_ino;
      });
      EXPECT_TRUE(replaced);
      EXPECT_EQ(polls, whole);
      std::string still(first.size() + 1, '\0');
      rewind(opened);
      still.resize(fread(&still[0], 1, still.size(), opened));
      fclose(opened);
      EXPECT_EQ(first, still);
    }
    End(c.end);
  };
  const auto ended = [&](int status) { return EndedAs(c.end, status); };
  UseForkedChildren();
  EXPECT_EXIT(program(), ended, "^$");
  unsetenv("PXWALL_EMU_SNAPSHOT");
  unsetenv("PXWALL_EMU_SNAPSHOT_MS");

  const Picture picture = Decode(ReadWholeFile(path));
  ASSERT_EQ(32, picture.width) << "no whole picture at " << path;
  ASSERT_EQ(32, picture.height);
  EXPECT_TRUE(picture.Red(5, 3));
  EXPECT_EQ(1, picture.Lit());
  // Only the picture is left; nothing half-written beside it.
  EXPECT_EQ(0, system(("test \"$(ls -A '" + folder.path() + "')\" = wall.png").c_str()));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SnapshotTest,
    ::testing::Values(SnapshotCase{"ShortRunExits", false, false, 0},
                      SnapshotCase{"ShortRunGetsSigterm", false, false, SIGTERM},
                      SnapshotCase{"ShortRunGetsSigint", false, false, SIGINT},
                      SnapshotCase{"LongRunExits", false, true, 0},
                      SnapshotCase{"LongRunWithoutRootExits", true, true, 0},
                      SnapshotCase{"LongRunWithoutRootGetsSigint", true, true, SIGINT},
                      SnapshotCase{"ShortRunWithoutRootGetsSigterm", true, false, SIGTERM}),
    CaseName());

// A snapshot folder that is full costs every snapshot until there is room
// again, but the log only a line as it begins and one as it ends.
TEST(SnapshotFailureTest, IsSaidOnceAndOnceMoreWhenItEnds) {
  if (!CanMountPrivately()) GTEST_SKIP() << "needs root and mounts of its own for a full tmpfs";
  TestFolder folder;
  const std::string path = folder.path() + "/wall.png", filler = folder.path() + "/filler";
  setenv("PXWALL_EMU_SNAPSHOT", path.c_str(), 1);
  setenv("PXWALL_EMU_SNAPSHOT_MS", "10", 1);
  InForkedChild(
      [&] {
        ASSERT_TRUE(EnterOwnMounts()) << strerror(errno);
        ASSERT_EQ(0, mount("tmpfs", folder.path().c_str(), "tmpfs", 0, "size=64k"))
            << strerror(errno);
        FILE *f = fopen(filler.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        const std::string block(4096, 'x');
        while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
        }
        fclose(f);
        // The keeper, started with the wall, says what it cannot write here.
        const StderrCopy said;
        ShowRedPixel();
        // Until the keeper has failed once (it may start late on a loaded
        // host), then some 30 intervals more: one more failure at least.
        ASSERT_TRUE(Await([&] { return said.Has("snapshots are skipped"); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_NE(0, access(path.c_str(), F_OK));
        ASSERT_EQ(0, unlink(filler.c_str()));
        ASSERT_TRUE(Await([&] { return said.Has("is written again"); }));
        EXPECT_TRUE(Decode(ReadWholeFile(path)).Red(5, 3));
        // Room again: nothing more is said.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      },
      "^emulated Pi keeper: cannot write [^\n]*/wall\\.png: No space left on device; snapshots "
      "are skipped until one can be written\n"
      "emulated Pi keeper: [^\n]*/wall\\.png is written again, after ([2-9]|[1-9][0-9]+) "
      "skipped snapshots\n$");
  unsetenv("PXWALL_EMU_SNAPSHOT");
  unsetenv("PXWALL_EMU_SNAPSHOT_MS");
}

TEST(ArrangementTest, AMissingFileIsReportedOnceAndTheWallShownAsWired) {
  TestFolder folder;
  const std::string path = folder.path() + "/wall.png";
  setenv("PXWALL_EMU_SNAPSHOT", path.c_str(), 1);
  setenv("PXWALL_EMU_SNAPSHOT_MS", "10", 1);
  setenv("PXWALL_EMU_ARRANGEMENT", "/nonexistent/layout.txt", 1);
  InForkedChild(
      [&] {
        ShowRedPixel();
        ASSERT_TRUE(Await([&] { return access(path.c_str(), F_OK) == 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // Some more snapshots.
      },
      "^PXWALL_EMU_ARRANGEMENT=/nonexistent/layout\\.txt: no such file; snapshots show the "
      "wall as wired\n$");
  unsetenv("PXWALL_EMU_SNAPSHOT");
  unsetenv("PXWALL_EMU_SNAPSHOT_MS");
  unsetenv("PXWALL_EMU_ARRANGEMENT");
  const Picture picture = Decode(ReadWholeFile(path));
  EXPECT_EQ(32, picture.width);
  EXPECT_EQ(32, picture.height);
}

// The snapshot of the red pixel on a wall of one panel hung as `layout` says.
Picture SnapshotHungAs(const std::string &layout) {
  TestFolder folder;
  const std::string path = folder.path() + "/wall.png";
  WriteWholeFile(folder.path() + "/layout.txt", layout);
  setenv("PXWALL_EMU_SNAPSHOT", path.c_str(), 1);
  setenv("PXWALL_EMU_ARRANGEMENT", (folder.path() + "/layout.txt").c_str(), 1);
  InForkedChild(ShowRedPixel);  // The last snapshot is taken as the program ends.
  unsetenv("PXWALL_EMU_SNAPSHOT");
  unsetenv("PXWALL_EMU_ARRANGEMENT");
  return Decode(ReadWholeFile(path));
}

// A panel turned by negative degrees hangs as turned by the same angle the
// other way round.
TEST(ArrangementTest, NegativeDegreesTurnAsTheSamePositiveAngle) {
  const struct {
    int negative, positive;
  } kAngles[] = {{-90, 270}, {-180, 180}, {-270, 90}, {-450, 270}};
  // Where the one lit pixel of the snapshot lies; -1, -1 if none is.
  const auto lit_pixel = [](int degrees) {
    const Picture picture =
        SnapshotHungAs("wall 32 32\npanel 0 0 0 0 " + std::to_string(degrees) + "\n");
    for (int i = 0; i < picture.width * picture.height; ++i) {
      if (picture.Red(i % picture.width, i / picture.width)) {
        return std::make_pair(i % picture.width, i / picture.width);
      }
    }
    return std::make_pair(-1, -1);
  };
  // Each snapshot is taken first: a failure would end the next forked child.
  std::vector<std::pair<std::pair<int, int>, std::pair<int, int>>> placed;
  for (const auto &angle : kAngles) {
    placed.emplace_back(lit_pixel(angle.negative), lit_pixel(angle.positive));
  }
  for (size_t i = 0; i < placed.size(); ++i) {
    SCOPED_TRACE(kAngles[i].negative);
    EXPECT_NE(-1, placed[i].second.first);
    EXPECT_EQ(placed[i].second, placed[i].first);
  }
}

// An arrangement the emulator cannot use ends the program at once, with one
// line that names the file and what is wrong with it and quotes nothing of
// it: a program started as root may be given a file its log's readers must
// not see.
struct UnusableArrangementCase {
  const char *name;
  // Makes the file in `folder` and returns its path.
  std::string (*make)(const std::string &folder);
  const char *why;  // What the line says after the path, as a regex.
};

void PrintTo(const UnusableArrangementCase &c, std::ostream *os) {
  *os << c.name;
}

class UnusableArrangementTest : public ::testing::TestWithParam<UnusableArrangementCase> {};

TEST_P(UnusableArrangementTest, EndsTheProgramAtStartWithOneLineThatQuotesNothing) {
  const UnusableArrangementCase &c = GetParam();
  TestFolder folder;
  const std::string path = c.make(folder.path());
  setenv("PXWALL_EMU_ARRANGEMENT", path.c_str(), 1);
  UseForkedChildren();
  // Nothing is read for long: an endless file or a FIFO without a writer
  // would hang the start.
  EXPECT_EXIT(
      {
        alarm(1);
        emu::NowNanos();
      },
      ::testing::ExitedWithCode(1),
      std::string("^PXWALL_EMU_ARRANGEMENT=[^\n]*: ") + c.why + "\n$");
  unsetenv("PXWALL_EMU_ARRANGEMENT");
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableArrangementTest,
    ::testing::Values(
        UnusableArrangementCase{
            "ALineItCannotRead",
            [](const std::string &folder) {
              WriteWholeFile(folder + "/layout.txt", "wall 64 32\npanel 0 0 0 0 45 secret\n");
              return folder + "/layout.txt";
            },
            "line 2 is neither 'wall <width> <height>' nor 'panel <chain> <index> <x> <y> "
            "<degrees>' with degrees a multiple of 90"},
        // As a program started as root might be given.
        UnusableArrangementCase{"APasswordFile",
                                [](const std::string &folder) {
                                  WriteWholeFile(folder + "/shadow", "root:secret:19000:0:::\n");
                                  chmod((folder + "/shadow").c_str(), 0600);
                                  return folder + "/shadow";
                                },
                                "line 1 is neither 'wall <width> <height>' nor 'panel <chain> "
                                "<index> <x> <y> <degrees>' with degrees a multiple of 90"},
        UnusableArrangementCase{"AnEndlessDevice",
                                [](const std::string &) { return std::string("/dev/zero"); },
                                "is a device, not a file; give an arrangement file such as "
                                "emulator/layouts/pxwall\\.txt"},
        UnusableArrangementCase{"AFifo",
                                [](const std::string &folder) {
                                  EXPECT_EQ(0, mkfifo((folder + "/layout").c_str(), 0600));
                                  return folder + "/layout";
                                },
                                "is a FIFO, not a file; give an arrangement file such as "
                                "emulator/layouts/pxwall\\.txt"},
        UnusableArrangementCase{"AFolder", [](const std::string &folder) { return folder; },
                                "is a folder, not a file; give an arrangement file such as "
                                "emulator/layouts/pxwall\\.txt"},
        UnusableArrangementCase{
            "AFileLongerThanAnyArrangement",
            [](const std::string &folder) {
              std::string text = "wall 64 32\n";
              while (text.size() <= 16 * 1024) text += "# secret\n";
              WriteWholeFile(folder + "/layout.txt", text);
              return folder + "/layout.txt";
            },
            "longer than 16384 bytes, far more than any arrangement; give an arrangement file "
            "such as emulator/layouts/pxwall\\.txt"}),
    CaseName());

// --- VCD recordings ---

class VcdEndTest : public ::testing::TestWithParam<int> {};

// A recording whose window has not ended yet is finished however the
// program ends: a valid file with what was recorded up to then.
TEST_P(VcdEndTest, LeavesAFinishedRecording) {
  const int end = GetParam();
  TestFolder folder;
  const std::string path = folder.path() + "/wall.vcd";
  setenv("PXWALL_EMU_VCD", path.c_str(), 1);
  setenv("PXWALL_EMU_VCD_WINDOW", "0,100000", 1);
  const auto ended = [&](int status) { return EndedAs(end, status); };
  UseForkedChildren();
  EXPECT_EXIT(
      {
        ShowRedPixel();
        End(end);
      },
      ended, "^$");
  unsetenv("PXWALL_EMU_VCD");
  unsetenv("PXWALL_EMU_VCD_WINDOW");

  const std::string vcd = ReadWholeFile(path);
  EXPECT_NE(std::string::npos, vcd.find("$enddefinitions $end")) << vcd.substr(0, 200);
  EXPECT_NE(std::string::npos, vcd.find("$var wire 1 3 gpio18 $end"));
  const std::vector<TraceStep> trace = ReadVcdTrace(path);
  ASSERT_GT(trace.size(), 1000u);
  // The file ends with the time the recording stopped: after the refresh
  // the child waited for, within the 100 s window.
  EXPECT_GT(trace.back().nanos, 20u * 1000 * 1000);
  EXPECT_LT(trace.back().nanos, 100000u * 1000 * 1000);
}

INSTANTIATE_TEST_SUITE_P(Ends, VcdEndTest, ::testing::Values(0, SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return EndName(info.param);
                         });

// A recording that hits its bound ends there and says so: no jump to the
// window's end, as if the wall had frozen.
TEST(VcdBoundTest, ARecordingThatFillsUpEndsAtTheChangeThatDidNotFit) {
  emu::ScopedMachine machine;
  const std::string path = emu::RootFolder() + "/bounded.vcd";
  const int fd = platform::OpenMemoryDevice("/dev/mem");
  volatile uint32_t *gpio =
      platform::MapRegisterPage(fd, emu::PeripheralBase(emu::hardware_model()) + 0x200000);
  ASSERT_NE(nullptr, gpio);
  platform::WriteRegister(gpio + 1, 1u << 21);  // GPIO 17 an output.
  const uint64_t from = emu::NowNanos();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(emu::StartVcd(path, from, from + 1000 * 1000 * 1000, 50));
  uint64_t did_not_fit = 0;
  for (int i = 0; i < 200; ++i) {
    if (i == 50) did_not_fit = emu::NowNanos();
    platform::WriteRegister(gpio + (i % 2 == 0 ? 0x1C : 0x28) / 4, 1u << 17);
    emu::AdvanceNanos(90);
  }
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::MatchesRegex("VCD [^\n]*/bounded\\.vcd: stopped at 50 changes, "
                                      "0\\.005 ms into the window\n"));
  const std::string vcd = ReadWholeFile(path);
  EXPECT_NE(std::string::npos, vcd.find("$comment the recording stopped at 50 changes"))
      << vcd.substr(0, 1000);
  const std::vector<TraceStep> trace = ReadVcdTrace(path);
  // The levels at the start, 50 changes, and the end of the recording.
  ASSERT_EQ(52u, trace.size());
  EXPECT_EQ(did_not_fit - from, trace.back().nanos);
  EXPECT_EQ(trace[trace.size() - 2].levels, trace.back().levels);
  platform::CloseMemoryDevice(fd);
}

// --- the root folder ---

struct RootEndCase {
  const char *name;
  bool snapshots;  // With a snapshot, the emulator watches the signals.
  int end;         // 0: exit, else the signal that ends the program.
};

void PrintTo(const RootEndCase &c, std::ostream *os) {
  *os << c.name;
}

class TemporaryRootTest : public ::testing::TestWithParam<RootEndCase> {};

TEST_P(TemporaryRootTest, IsRemovedHoweverTheProgramEnds) {
  const RootEndCase &c = GetParam();
  TestFolder folder;
  const std::string told = folder.path() + "/root-folder";
  // A folder of its own, which no other program sweeps of abandoned roots.
  setenv("TMPDIR", folder.path().c_str(), 1);
  if (c.snapshots) setenv("PXWALL_EMU_SNAPSHOT", (folder.path() + "/wall.png").c_str(), 1);
  const auto program = [&] {
    FILE *f = fopen(told.c_str(), "w");
    fputs(emu::RootFolder().c_str(), f);
    fclose(f);
    ShowRedPixel();
    End(c.end);
  };
  const auto ended = [&](int status) { return EndedAs(c.end, status); };
  UseForkedChildren();
  EXPECT_EXIT(program(), ended, "^$");
  unsetenv("PXWALL_EMU_SNAPSHOT");
  unsetenv("TMPDIR");
  const std::string root = ReadWholeFile(told);
  ASSERT_EQ(0u, root.find(folder.path() + "/pxwall-emu-")) << root;
  // The keeper removes it as the program's end reaches it.
  EXPECT_TRUE(Await([&] { return access(root.c_str(), F_OK) != 0; })) << root;
}

INSTANTIATE_TEST_SUITE_P(Ends, TemporaryRootTest,
                         ::testing::Values(RootEndCase{"Exit", false, 0},
                                           RootEndCase{"Sigterm", false, SIGTERM},
                                           RootEndCase{"Sigint", false, SIGINT},
                                           RootEndCase{"Sigkill", false, SIGKILL},
                                           RootEndCase{"SigtermWhileSnapshotting", true, SIGTERM},
                                           RootEndCase{"SigintWhileSnapshotting", true, SIGINT}),
                         CaseName());

// The names in the folder at `path`.
std::vector<std::string> Entries(const std::string &path) {
  std::vector<std::string> names;
  DIR *dir = opendir(path.c_str());
  for (dirent *e; dir != nullptr && (e = readdir(dir)) != nullptr;) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  if (dir != nullptr) closedir(dir);
  return names;
}

// The temporary root folder and its keeper come with the program's first use
// of a file: a program that only uses the machine's registers and time makes
// neither.
TEST(TemporaryRootTest, IsMadeWithItsKeeperAtTheFirstUseOfAFile) {
  TestFolder folder;
  setenv("TMPDIR", folder.path().c_str(), 1);
  InForkedChild([&] {
    emu::AdvanceNanos(1000);
    EXPECT_THAT(Entries(folder.path()), ::testing::IsEmpty());
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << "a child runs";
    const std::string root = emu::RootFolder();
    EXPECT_THAT(Entries(folder.path()),
                ::testing::ElementsAre(root.substr(folder.path().size() + 1)));
    EXPECT_EQ(0, waitpid(-1, nullptr, WNOHANG)) << "no keeper runs";
  });
  unsetenv("TMPDIR");
}

// A program that gave up root before it first used the emulated root folder
// cannot make the temporary one in a folder only root may write: it is told
// so.
TEST(TemporaryRootTest, AProgramWithoutTheRightToMakeItIsToldWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give it up";
  TestFolder folder;
  setenv("TMPDIR", folder.path().c_str(), 1);
  UseForkedChildren();
  EXPECT_EXIT(
      {
        DropRoot();
        emu::RootFolder();
      },
      ::testing::ExitedWithCode(1),
      "^emulated Pi: cannot make its root folder in " + folder.path() +
          ": Permission denied; set TMPDIR or PXWALL_EMU_ROOT to a folder this user may "
          "write\n$");
  unsetenv("TMPDIR");
}

// A program's start removes the temporary roots of programs that are gone,
// as root too: only those it could have made itself, through descriptors,
// so that nothing planted in them leads it to other files.
struct AbandonedRootCase {
  const char *name;
  bool own_mounts;  // Needs mounts of its own (and root).
  bool as_root;     // Needs root.
  // Stages `root` with links to or mounts of `outside`, a folder elsewhere.
  void (*stage)(const std::string &root, const std::string &outside);
  bool removed;  // Whether `root` goes.
  // A file beneath `root` that stays with it, or null.
  const char *kept = nullptr;
  // Held locked during the sweep, as by its keeper.
  bool locked = false;
};

void PrintTo(const AbandonedRootCase &c, std::ostream *os) {
  *os << c.name;
}

// A root as a program makes it: mode 0700, with a folder and files.
void StageRoot(const std::string &root) {
  ASSERT_EQ(0, mkdir(root.c_str(), 0700)) << strerror(errno);
  ASSERT_EQ(0, mkdir((root + "/proc").c_str(), 0755));
  WriteWholeFile(root + "/proc/cpuinfo", "Revision\t: a02082\n");
}

void Link(const std::string &target, const std::string &link) {
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str())) << link << ": " << strerror(errno);
}

const AbandonedRootCase kAbandonedRoots[] = {
    {"OfThisUser", false, false,
     [](const std::string &root, const std::string &) { StageRoot(root); }, true},
    {"OfAnotherUser", false, true,
     [](const std::string &root, const std::string &) {
       StageRoot(root);
       ASSERT_EQ(0, system(("chown -R 65534:65534 '" + root + "'").c_str()));
     },
     false, "/proc/cpuinfo"},
    {"OthersMayEnter", false, false,
     [](const std::string &root, const std::string &) {
       StageRoot(root);
       ASSERT_EQ(0, chmod(root.c_str(), 0755));
     },
     false, "/proc/cpuinfo"},
    // Its program lives in another pid namespace, where its number means
    // nothing here; its keeper holds the root locked.
    {"HeldByItsKeeper", false, false,
     [](const std::string &root, const std::string &) { StageRoot(root); }, false, "/proc/cpuinfo",
     true},
    // As if each folder had been swapped for a link after it was looked at.
    {"WithALinkOutAtEveryLevel", false, false,
     [](const std::string &root, const std::string &outside) {
       StageRoot(root);
       std::string level = root;
       for (const char *name : {"a", "b", "c", "d"}) {
         Link(outside, level + "/link");
         Link(outside + "/kept", level + "/file-link");
         level += std::string("/") + name;
         ASSERT_EQ(0, mkdir(level.c_str(), 0755));
       }
       Link(outside, level + "/link");
     },
     true},
    {"ThatIsALink", false, false,
     [](const std::string &root, const std::string &outside) { Link(outside, root); }, false},
    // A tmpfs and the outside folder mounted in it: the mount points stay.
    {"WithMountPoints", true, true,
     [](const std::string &root, const std::string &outside) {
       StageRoot(root);
       for (const char *name : {"/tmpfs", "/bound"}) {
         ASSERT_EQ(0, mkdir((root + name).c_str(), 0755));
       }
       ASSERT_EQ(0, mount("tmpfs", (root + "/tmpfs").c_str(), "tmpfs", 0, "size=64k"))
           << strerror(errno);
       WriteWholeFile(root + "/tmpfs/kept", "kept");
       ASSERT_EQ(0, mount(outside.c_str(), (root + "/bound").c_str(), nullptr, MS_BIND, nullptr))
           << strerror(errno);
     },
     false, "/tmpfs/kept"},
    // A tmpfs of this user, mode 0700, mounted as the root itself.
    {"ThatIsAMountPoint", true, true,
     [](const std::string &root, const std::string &) {
       StageRoot(root);
       ASSERT_EQ(0, mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k,mode=0700"))
           << strerror(errno);
       WriteWholeFile(root + "/kept", "kept");
     },
     false, "/kept"},
};

class AbandonedRootTest : public ::testing::TestWithParam<AbandonedRootCase> {};

TEST_P(AbandonedRootTest, IsRemovedOnlyIfThisUserCouldHaveMadeIt) {
  const AbandonedRootCase &c = GetParam();
  if (c.own_mounts && !CanMountPrivately()) GTEST_SKIP() << "needs root and mounts of its own";
  if (c.as_root && geteuid() != 0) GTEST_SKIP() << "needs root";
  TestFolder temporary, outside;
  WriteWholeFile(outside.path() + "/kept", "kept");
  ASSERT_EQ(0, mkdir((outside.path() + "/folder").c_str(), 0755));
  WriteWholeFile(outside.path() + "/folder/kept", "kept");
  // No process has this number: its program is gone.
  const std::string root = temporary.path() + "/pxwall-emu-2147483646-AbCdEf";
  setenv("TMPDIR", temporary.path().c_str(), 1);
  const auto sweep = [&] {
    c.stage(root, outside.path());
    if (::testing::Test::HasFatalFailure()) return;
    const int held = c.locked ? open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (c.locked) {
      ASSERT_EQ(0, flock(held, LOCK_EX | LOCK_NB)) << strerror(errno);
    }
    {
      emu::ScopedMachine machine;
      emu::RootFolder();  // The root folder is made; the temporary folder swept.
    }
    if (held >= 0) close(held);
    struct stat st;
    EXPECT_EQ(!c.removed, lstat(root.c_str(), &st) == 0) << root;
    EXPECT_EQ("kept", ReadWholeFile(outside.path() + "/kept"));
    EXPECT_EQ("kept", ReadWholeFile(outside.path() + "/folder/kept"));
    if (c.kept != nullptr) {
      EXPECT_EQ(0, lstat((root + c.kept).c_str(), &st)) << root << c.kept;
    }
  };
  if (c.own_mounts) {
    // Mounts of its own are the process's.
    InForkedChild([&] {
      ASSERT_TRUE(EnterOwnMounts()) << strerror(errno);
      sweep();
    });
  } else {
    sweep();
  }
  unsetenv("TMPDIR");
}

INSTANTIATE_TEST_SUITE_P(Roots, AbandonedRootTest, ::testing::ValuesIn(kAbandonedRoots),
                         CaseName());

// --- the live view ---

// The view's answer to one request: the status, the header lines, the body;
// status 0 if nothing answered.
struct Answer {
  int status = 0;
  std::string head, body;
  // The value of header `name`; empty if it is not there.
  std::string Header(const std::string &name) const {
    const std::string line = "\r\n" + name + ": ";
    const size_t at = head.find(line);
    if (at == std::string::npos) return "";
    const size_t from = at + line.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// Sends `method path` as HTTP/1.0, so that the view closes the connection
// once it has answered, to `host` (numeric IPv4 or IPv6) at `port`.
Answer Ask(const std::string &host, uint16_t port, const std::string &method,
           const std::string &path) {
  sockaddr_storage address{};
  socklen_t length;
  auto *four = reinterpret_cast<sockaddr_in *>(&address);
  auto *six = reinterpret_cast<sockaddr_in6 *>(&address);
  if (inet_pton(AF_INET, host.c_str(), &four->sin_addr) == 1) {
    four->sin_family = AF_INET;
    four->sin_port = htons(port);
    length = sizeof(*four);
  } else {
    EXPECT_EQ(1, inet_pton(AF_INET6, host.c_str(), &six->sin6_addr)) << host;
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(port);
    length = sizeof(*six);
  }
  Answer answer;
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval patience{std::chrono::seconds(kPatience).count(), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
    ADD_FAILURE() << host << " port " << port << ": " << strerror(errno);
    close(fd);
    return answer;
  }
  const std::string request = method + " " + path + " HTTP/1.0\r\nHost: view\r\n\r\n";
  EXPECT_EQ(static_cast<ssize_t>(request.size()),
            send(fd, request.data(), request.size(), MSG_NOSIGNAL));
  std::string all;
  char chunk[4096];
  ssize_t n;
  while ((n = recv(fd, chunk, sizeof(chunk), 0)) > 0) all.append(chunk, static_cast<size_t>(n));
  close(fd);
  const size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos || sscanf(all.c_str(), "HTTP/1.%*d %d", &answer.status) != 1) {
    return answer;
  }
  answer.head = all.substr(0, end + 2);
  answer.body = all.substr(end + 4);
  return answer;
}

// A number a header gives; not a number if there is none.
double Number(const std::string &text) {
  char *end = nullptr;
  const double value = strtod(text.c_str(), &end);
  return text.empty() || *end != '\0' ? NAN : value;
}

std::string ViewAt(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// The picture shows the light as the arrangement hangs the panels, and the
// rate beside it is the refresh rate the wall shows, in emulated time.
TEST(ViewTest, ShowsTheWallAsItHangsWithItsRefreshRate) {
  TestFolder folder;
  const std::string layout = folder.path() + "/layout.txt";
  // Chain 1 on top, chain 0 below it upside down.
  WriteWholeFile(layout, "wall 32 32\npanel 1 0 0 0 0\npanel 0 0 0 16 180\n");
  const uint16_t port = FreeLoopbackPort();
  setenv("PXWALL_EMU_VIEW", ViewAt(port).c_str(), 1);
  setenv("PXWALL_EMU_ARRANGEMENT", layout.c_str(), 1);
  InForkedChild([&] {
    const Clock::time_point real_start = Clock::now();
    const uint64_t emulated_start = emu::NowNanos();  // The machine and its view start.
    const uint64_t refreshes_start = emu::refreshes();
    ShowRedPixel();
    // The view's first picture measures the rate since the machine started;
    // more than a second of refreshes, and enough of them to count.
    ASSERT_TRUE(Await([&] {
      return Clock::now() > real_start + std::chrono::milliseconds(1300) &&
             emu::refreshes() - refreshes_start >= 100;
    }));
    const Answer answer = Ask("127.0.0.1", port, "GET", "/wall.png");
    const double emulated = static_cast<double>(emu::NowNanos() - emulated_start);
    const double refreshes = static_cast<double>(emu::refreshes() - refreshes_start);
    const double real = std::chrono::duration<double, std::nano>(Clock::now() - real_start).count();
    ASSERT_EQ(200, answer.status) << answer.head << answer.body;
    EXPECT_EQ("image/png", answer.Header("Content-Type"));
    const Picture picture = Decode(answer.body);
    ASSERT_EQ(32, picture.width);
    ASSERT_EQ(32, picture.height);
    // (5, 3) of chain 0, turned over in the lower half.
    EXPECT_TRUE(picture.Red(26, 28));
    EXPECT_EQ(1, picture.Lit());
    const double hz = refreshes * 1e9 / emulated, factor = emulated / real;
    EXPECT_NEAR(hz, Number(answer.Header("Pxwall-Refresh-Hz")), hz * 0.05) << answer.head;
    EXPECT_NEAR(factor, Number(answer.Header("Pxwall-Time-Factor")), factor * 0.1) << answer.head;
  });
  unsetenv("PXWALL_EMU_VIEW");
  unsetenv("PXWALL_EMU_ARRANGEMENT");
}

// The page, the picture, and for everything else a refusal.
struct RequestCase {
  const char *method, *path;
  int status;
  const char *says;  // Within the body.
};

const RequestCase kRequests[] = {
    {"GET", "/", 200, "<img"},
    {"GET", "/wall.png?at=1", 503, "the program has not set up the wall yet"},
    {"GET", "/wall", 404, "the wall is at /"},
    {"GET", "/../etc/passwd", 404, "the wall is at /"},
    {"POST", "/wall.png", 501, ""},
    {"DELETE", "/", 501, ""},
};

TEST(ViewTest, ServesThePageAndThePictureOnly) {
  const uint16_t port = FreeLoopbackPort();
  setenv("PXWALL_EMU_VIEW", ViewAt(port).c_str(), 1);
  InForkedChild([&] {
    DescribeWall(4);  // The view starts; the wall cannot be hung.
    for (const RequestCase &c : kRequests) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path);
      const Answer answer = Ask("127.0.0.1", port, c.method, c.path);
      EXPECT_EQ(c.status, answer.status) << answer.head;
      EXPECT_NE(std::string::npos, answer.body.find(c.says)) << answer.body;
    }
    // Self-contained: nothing the page shows comes from anywhere else.
    const std::string page = Ask("127.0.0.1", port, "GET", "/").body;
    for (const char *outside : {"://", "src=", "<link", "@import", "url("}) {
      EXPECT_EQ(std::string::npos, page.find(outside)) << outside;
    }
  });
  unsetenv("PXWALL_EMU_VIEW");
}

// Many slow viewers, each trickling a byte of a request now and then: the
// view holds few of them (16 at most), closing the others at once, and closes
// the ones it holds once their request has taken 10 s, however often a byte
// comes; then it serves again.
TEST(ViewTest, SlowViewersHoldFewDescriptorsAndAFixedTime) {
  const uint16_t port = FreeLoopbackPort();
  setenv("PXWALL_EMU_VIEW", ViewAt(port).c_str(), 1);
  InForkedChild([&] {
    DescribeWall();
    constexpr int kSlow = 40, kMostHeld = 16, kRequestSeconds = 10;
    const int before = OpenDescriptors();
    std::vector<int> slow;
    sockaddr_in view{};
    view.sin_family = AF_INET;
    view.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    view.sin_port = htons(port);
    // A viewer's time begins when the view takes it, after its connect began.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSlow; i++) {
      slow.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(0, connect(slow.back(), reinterpret_cast<sockaddr *>(&view), sizeof(view)));
    }
    std::vector<bool> ended(kSlow, false);
    int held_most = 0, open = kSlow;
    while (open > 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(kRequestSeconds + 10)) {
      for (int i = 0; i < kSlow; i++) {
        if (ended[i]) continue;
        char byte;
        const ssize_t n = recv(slow[i], &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN) ||
            send(slow[i], "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
          ended[i] = true;
          open--;
        }
      }
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
        held_most = std::max(held_most, OpenDescriptors() - before - kSlow);
      }
      usleep(200 * 1000);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(0, open);
    EXPECT_LE(held_most, kMostHeld);
    EXPECT_GE(took, std::chrono::seconds(kRequestSeconds - 1));
    for (int fd : slow) close(fd);
    EXPECT_EQ(200, Ask("127.0.0.1", port, "GET", "/").status);
  });
  unsetenv("PXWALL_EMU_VIEW");
}

// The view starts as the program describes its wall, that is when it drives
// panels: before, the machine serves nothing.
TEST(ViewTest, ListensOnceTheProgramDescribesItsWall) {
  const uint16_t port = FreeLoopbackPort();
  setenv("PXWALL_EMU_VIEW", ViewAt(port).c_str(), 1);
  InForkedChild([&] {
    emu::NowNanos();
    sockaddr_in view{};
    view.sin_family = AF_INET;
    view.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    view.sin_port = htons(port);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(0, connect(fd, reinterpret_cast<sockaddr *>(&view), sizeof(view)));
    close(fd);
    DescribeWall();
    EXPECT_EQ(200, Ask("127.0.0.1", port, "GET", "/").status);
  });
  unsetenv("PXWALL_EMU_VIEW");
}

TEST(ViewTest, AnAddressItCannotListenAtEndsTheProgramAtStart) {
  const LoopbackListener taken;
  const std::string port = std::to_string(taken.port());
  setenv("PXWALL_EMU_VIEW", ("127.0.0.1:" + port).c_str(), 1);
  UseForkedChildren();
  EXPECT_EXIT(DescribeWall(), ::testing::ExitedWithCode(1),
              "^PXWALL_EMU_VIEW=127\\.0\\.0\\.1:" + port +
                  ": cannot listen there: Address already in use; choose another address or "
                  "port\n$");
  unsetenv("PXWALL_EMU_VIEW");
}

// --- what a picture shows ---

// The next `count` snapshots put in place at `path` after the one there now.
std::vector<Picture> NextSnapshots(const std::string &path, int count) {
  std::vector<Picture> pictures;
  struct stat was = {};
  stat(path.c_str(), &was);
  while (static_cast<int>(pictures.size()) < count) {
    struct stat now = {};
    if (!Await([&] { return stat(path.c_str(), &now) == 0 && now.st_ino != was.st_ino; })) {
      ADD_FAILURE() << "no new snapshot at " << path;
      break;
    }
    was = now;
    pictures.push_back(Decode(ReadWholeFile(path)));
  }
  return pictures;
}

// The next `count` snapshots from the first with any LED lit. Snapshots put
// in place after a dark wall was lit may still be dark all over: a picture
// ends at the wall's newest mark, which may be from before the new frame
// reached it, and the keeper may hold pictures made a while ago.
std::vector<Picture> NextLitSnapshots(const std::string &path, int count) {
  for (const auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
    std::vector<Picture> next = NextSnapshots(path, 1);
    if (next.empty()) return next;
    if (next[0].Lit() == 0) continue;
    for (Picture &picture : NextSnapshots(path, count - 1)) next.push_back(std::move(picture));
    return next;
  }
  ADD_FAILURE() << "no snapshot at " << path << " shows the wall lit";
  return {};
}

// LEDs that do not show what the LED at the top of their column shows.
int UnlikeTheirColumn(const Picture &picture) {
  int unlike = 0;
  for (int y = 1; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      unlike += memcmp(&picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3],
                       &picture.rgb[static_cast<size_t>(x) * 3], 3) != 0;
    }
  }
  return unlike;
}

// A picture, snapshot or view, holds the same whole number of refreshes of
// every row: a colour over the whole wall shows every LED of one value in
// every picture, and a gradient every column of one value.
TEST(PictureTest, HoldsTheSameWholeRefreshesOfEveryRow) {
  TestFolder folder;
  const std::string path = folder.path() + "/wall.png";
  const uint16_t port = FreeLoopbackPort();
  setenv("PXWALL_EMU_SNAPSHOT", path.c_str(), 1);
  setenv("PXWALL_EMU_SNAPSHOT_MS", "10", 1);
  setenv("PXWALL_EMU_VIEW", ViewAt(port).c_str(), 1);
  InForkedChild([&] {
    // pxwall's wall: a refresh (12 ms) is more than half of the shortest
    // picture, so that a picture of part refreshes shows bands.
    s_matrix = RGBMatrix::CreateFromOptions(WallOptions(nullptr), KeepRootRuntime());
    ASSERT_NE(nullptr, s_matrix);
    FrameCanvas *canvas = s_matrix->CreateFrameCanvas();
    const int width = canvas->width();
    const auto view = [&] {
      // Younger pictures are served again.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const Answer answer = Ask("127.0.0.1", port, "GET", "/wall.png");
      EXPECT_EQ(200, answer.status) << answer.head;
      return Decode(answer.body);
    };

    // On a dark wall: from the first picture with any light, each shows the
    // blue alone.
    canvas->Fill(0, 0, 255);
    canvas = s_matrix->SwapOnVSync(canvas);
    std::vector<Picture> pictures = NextLitSnapshots(path, 8);
    ASSERT_EQ(8u, pictures.size());
    for (int i = 0; i < 4; ++i) pictures.push_back(view());
    for (const Picture &picture : pictures) {
      ASSERT_EQ(width, picture.width);
      int unlike = 0;
      for (size_t i = 0; i < picture.rgb.size(); i += 3) {
        unlike += picture.rgb[i] != 0 || picture.rgb[i + 1] != 0 || picture.rgb[i + 2] != 255;
      }
      EXPECT_EQ(0, unlike) << "LEDs not 0000ff, of " << picture.rgb.size() / 3;
    }

    // Dark to full blue from left to right. A snapshot may hold refreshes
    // of both frames, but each of them whole.
    for (int x = 0; x < width; ++x) {
      for (int y = 0; y < canvas->height(); ++y)
        canvas->SetPixel(x, y, 0, 0, x * 255 / (width - 1));
    }
    canvas = s_matrix->SwapOnVSync(canvas);
    for (const Picture &picture : NextSnapshots(path, 8)) {
      ASSERT_EQ(width, picture.width);
      EXPECT_EQ(0, UnlikeTheirColumn(picture));
    }
    // Each picture of the view begins where the one before it ended: once
    // one has, they show the gradient alone, the same in every picture.
    const uint64_t swapped = emu::NowNanos();
    ASSERT_TRUE(emu::WaitUntilNanos(swapped + 100 * 1000 * 1000, 60 * 1000));
    view();
    const Picture first = view();
    ASSERT_EQ(width, first.width);
    EXPECT_EQ(0, UnlikeTheirColumn(first));
    EXPECT_EQ(0, first.rgb[2]);
    EXPECT_EQ(255, first.rgb[(width - 1) * 3 + 2]);
    int darker = 0;
    for (int x = 1; x < width; ++x) darker += first.rgb[x * 3 + 2] < first.rgb[(x - 1) * 3 + 2];
    EXPECT_EQ(0, darker);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(view().rgb == first.rgb);
  });
  unsetenv("PXWALL_EMU_SNAPSHOT");
  unsetenv("PXWALL_EMU_SNAPSHOT_MS");
  unsetenv("PXWALL_EMU_VIEW");
}

// Addresses a test may listen at only in a network of its own.
struct ServedCase {
  const char *name;
  const char *view;  // PXWALL_EMU_VIEW.
  bool remote;       // PXWALL_EMU_VIEW_REMOTE=1.
  bool drop_root;    // The program gives up root after the machine starts.
  const char *host;  // Where the test asks.
  uint16_t port;
};

void PrintTo(const ServedCase &c, std::ostream *os) {
  *os << c.name;
}

class ServedViewTest : public ::testing::TestWithParam<ServedCase> {};

TEST_P(ServedViewTest, AnswersThere) {
  const ServedCase &c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network of its own";
  setenv("PXWALL_EMU_VIEW", c.view, 1);
  if (c.remote) setenv("PXWALL_EMU_VIEW_REMOTE", "1", 1);
  InForkedChild([&] {
    ASSERT_TRUE(EnterOwnNetwork());
    DescribeWall();
    if (c.drop_root) DropRoot();
    const Answer answer = Ask(c.host, c.port, "GET", "/");
    EXPECT_EQ(200, answer.status) << answer.head;
  });
  unsetenv("PXWALL_EMU_VIEW");
  unsetenv("PXWALL_EMU_VIEW_REMOTE");
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ServedViewTest,
    ::testing::Values(ServedCase{"EveryAddressWhenAskedFor", "0.0.0.0:8080", true, false,
                                 "127.0.0.1", 8080},
                      ServedCase{"Ipv6Loopback", "[::1]:8080", false, false, "::1", 8080},
                      ServedCase{"Localhost", "localhost:8080", false, false, "127.0.0.1", 8080},
                      ServedCase{"APortAlone", "8080", false, false, "127.0.0.1", 8080},
                      ServedCase{"APortOnlyRootMayTakeAfterRootIsGivenUp", "127.0.0.1:80", false,
                                 true, "127.0.0.1", 80}),
    CaseName());

}  // namespace
}  // namespace rgb_matrix
