// pxwall as the operator of an event runs it, on the emulated wall: the
// picture and the bans kept across restarts (--state), the timelapse that
// pxplay replays (--timelapse), the control channel and pxwall-ctl
// (--control), and the line that tells newcomers how to join (--overlay).
#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "case-name.h"
// pxwall is staged through the emulator's PXWALL_EMU_ settings; the include
// keeps this test to builds where the emulator is the platform.
#include "emulator.h"
#include "framestream.h"
#include "http-get.h"
#include "loopback-port.h"
#include "matrix-fixture.h"
#include "own-network.h"
#include "pb-record.h"
#include "pxwall-process.h"
#include "run-program.h"
#include "test-folder.h"

namespace {

using rgb_matrix::CaseName;
using rgb_matrix::ProgramRun;
using rgb_matrix::ReadWholeFile;
using rgb_matrix::RunProgram;
using rgb_matrix::TestFolder;
using rgb_matrix::WriteWholeFile;

const std::string kServer = PXWALL_BINARY_DIR "/server/";
const std::string kTools = PXWALL_BINARY_DIR "/tools/";
constexpr int kWidth = 192, kHeight = 128;
constexpr uint32_t kPlayer2 = 0x7f000002, kPlayer3 = 0x7f000003,
                   kPlayer4 = 0x7f000004;  // 127.0.0.2, .3, .4

// A picture: one 0x00RRGGBB word per pixel, row by row.
using Pixels = std::vector<uint32_t>;

Pixels ToPixels(const Picture &picture) {
  Pixels pixels;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const Rgb p = picture.at(x, y);
      pixels.push_back(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[2]));
    }
  }
  return pixels;
}

// A picture of colours at random from `seed`.
Pixels RandomPixels(uint32_t seed, int width = kWidth, int height = kHeight) {
  Pixels pixels(static_cast<size_t>(width) * height);
  for (uint32_t &p : pixels) {
    seed = seed * 1103515245u + 12345u;
    p = seed >> 8 & 0xffffff;
  }
  return pixels;
}

// Draws `pixels` whole, in PX lines and PB records by turns, and waits until
// pxwall has drawn them.
void Draw(Client *client, const Pixels &pixels) {
  std::string input;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    const int x = i % kWidth, y = i / kWidth;
    char line[32];
    snprintf(line, sizeof(line), "PX %d %d %06x\n", x, y, pixels[i]);
    input += i % 2 ? line : Pb(x, y, pixels[i]);
  }
  client->Send(input + "SIZE\n");
  EXPECT_EQ("SIZE 192 128", client->ReadLine());
}

// The picture as `PX x y` reads it, a row of reads at a time.
Pixels ReadByPx(Client *client) {
  Pixels pixels;
  for (int y = 0; y < kHeight; ++y) {
    std::string reads;
    for (int x = 0; x < kWidth; ++x)
      reads += "PX " + std::to_string(x) + " " + std::to_string(y) + "\n";
    client->Send(reads);
    for (int x = 0; x < kWidth; ++x) {
      unsigned rx, ry, colour;
      const std::string reply = client->ReadLine();
      if (sscanf(reply.c_str(), "PX %u %u %x", &rx, &ry, &colour) != 3 || rx != unsigned(x) ||
          ry != unsigned(y)) {
        ADD_FAILURE() << "read " << x << " " << y << " answered '" << reply << "'";
        return pixels;
      }
      pixels.push_back(colour);
    }
  }
  return pixels;
}

// The picture as /picture.png of the HTTP endpoint at `http` shows it.
Pixels ReadOverHttp(const std::string &http) {
  std::string png;
  Picture picture;
  EXPECT_EQ(200, HttpGet(http, "/picture.png", &png));
  EXPECT_TRUE(DecodePicture(png, &picture));
  return ToPixels(picture);
}

void WritePng(const std::string &path, int width, int height, const Pixels &pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb;
  for (uint32_t p : pixels) {
    for (int shift : {16, 8, 0}) rgb.push_back(static_cast<uint8_t>(p >> shift));
  }
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr))
      << image.message;
}

// The LED the U fold of pxwall's wall wires the visible pixel (x, y) to, in
// the emulated wall's snapshot: the upper half of each chain's 192 x 64 slab
// is the second half of its 384 columns, the lower half comes back through
// the first half upside down.
void Wired(int x, int y, int *wired_x, int *wired_y) {
  const int chain = y / 64, row = y % 64;
  *wired_x = row < 32 ? 192 + x : 191 - x;
  *wired_y = (row < 32 ? row : 63 - row) + 32 * chain;
}

// The lines of `text`.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// As root each case gets a network namespace of its own; each case serves on
// a port of its own either way. The folder of the case holds the state, the
// timelapse and the control socket, and is writable by user "daemon",
// whom pxwall goes on as when started as root.
class OperatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnterOwnNetwork();
    chmod(folder_.path().c_str(), 0777);
    port_ = FreeLoopbackPort();
  }

  std::string Path(const std::string &name) const { return folder_.path() + "/" + name; }

  // pxwall with `args` on the case's port, on two network threads, run by
  // `wrapper` if given.
  std::unique_ptr<Pxwall> Start(std::vector<std::string> args,
                                const std::vector<std::string> &wrapper = {}) {
    const std::vector<std::string> mine = {"--port", std::to_string(port_), "--threads", "2"};
    args.insert(args.begin(), mine.begin(), mine.end());
    return std::make_unique<Pxwall>(std::vector<std::string>{}, args, wrapper);
  }

  std::unique_ptr<Client> ConnectWhenListening(Pxwall *pxwall) {
    return pxwall->ConnectWhenListening(INADDR_LOOPBACK, port_);
  }

  // A connection from `from` (host byte order, of 127.0.0.0/8).
  std::unique_ptr<Client> ConnectFrom(uint32_t from) {
    auto client = std::make_unique<Client>();
    EXPECT_TRUE(client->From(from)) << strerror(errno);
    EXPECT_TRUE(client->Connect(INADDR_LOOPBACK, port_)) << strerror(errno);
    return client;
  }

  // pxwall-ctl with `words`, on the case's control socket.
  ProgramRun Ctl(const std::vector<std::string> &words) {
    std::vector<std::string> args = {kServer + "pxwall-ctl", "--control", Path("control")};
    args.insert(args.end(), words.begin(), words.end());
    return RunProgram(args, runs_.path(), 60);
  }

  // Ends pxwall with SIGTERM; its exit status, and what it wrote to stderr.
  int Stop(Pxwall *pxwall, std::string *errors) {
    EXPECT_EQ(0, kill(pxwall->pid(), SIGTERM));
    return pxwall->Exit(errors);
  }

  TestFolder folder_;
  TestFolder runs_;  // What pxwall-ctl prints, while it runs.
  uint16_t port_ = 0;
};

// --- the state ---

struct RestartCase {
  const char *name;
  int signal;  // What ends the first run: SIGTERM and SIGINT save; SIGKILL after a "save".
};

void PrintTo(const RestartCase &c, std::ostream *os) {
  *os << c.name;
}

class RestartTest : public OperatorTest, public ::testing::WithParamInterface<RestartCase> {};

// The picture drawn and the bans come back after a restart, byte for byte.
TEST_P(RestartTest, ThePictureAndTheBansComeBackTheSame) {
  const RestartCase &c = GetParam();
  const std::vector<std::string> state = {"--state", Path("picture.png"), "--state-interval",
                                          "3600",    "--control",         Path("control")};
  const Pixels drawn = RandomPixels(7);
  {
    std::unique_ptr<Pxwall> pxwall = Start(state);
    std::unique_ptr<Client> client = ConnectWhenListening(pxwall.get());
    ASSERT_NE(nullptr, client);
    // A ban saves the state; the picture drawn after it is saved only by
    // the end (or the "save").
    const ProgramRun ban = Ctl({"ban", "127.0.0.2"});
    EXPECT_EQ(0, ban.status) << ban.err;
    Draw(client.get(), drawn);
    if (c.signal == SIGKILL) {
      const ProgramRun save = Ctl({"save"});
      ASSERT_EQ(0, save.status) << save.err;
      ASSERT_EQ(0, kill(pxwall->pid(), SIGKILL));
      EXPECT_EQ(-1, pxwall->Wait());
    } else {
      // With the client's connection open still.
      ASSERT_EQ(0, kill(pxwall->pid(), c.signal));
      std::string errors;
      EXPECT_EQ(0, pxwall->Exit(&errors)) << errors;
      EXPECT_EQ("", errors);
    }
  }
  const std::string http = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  std::vector<std::string> again = state;
  again.insert(again.end(), {"--http", http});
  std::unique_ptr<Pxwall> pxwall = Start(again);
  std::unique_ptr<Client> client = ConnectWhenListening(pxwall.get());
  ASSERT_NE(nullptr, client);
  EXPECT_TRUE(ReadByPx(client.get()) == drawn) << "PX x y reads another picture";
  EXPECT_TRUE(ReadOverHttp(http) == drawn) << "/picture.png shows another picture";
  std::unique_ptr<Client> banned = ConnectFrom(kPlayer2);
  EXPECT_EQ("ERROR: Banned", banned->ReadLine());
  const ProgramRun bans = Ctl({"bans"});
  EXPECT_EQ("127.0.0.2 until unbanned\nOK 1 ban\n", bans.out) << bans.err;
  std::string errors;
  EXPECT_EQ(0, Stop(pxwall.get(), &errors));
  EXPECT_EQ("", errors);
}

INSTANTIATE_TEST_SUITE_P(Ends, RestartTest,
                         ::testing::Values(RestartCase{"Sigterm", SIGTERM},
                                           RestartCase{"Sigint", SIGINT},
                                           RestartCase{"SigkillAfterASave", SIGKILL}),
                         CaseName());

struct UnusableCase {
  const char *name;
  void (*make)(const std::string &path);
  const char *why;  // What the line says of it, after its path.
};

void MakeCutShort(const std::string &path) {
  WritePng(path, kWidth, kHeight, RandomPixels(3));
  const std::string whole = ReadWholeFile(path);
  WriteWholeFile(path, whole.substr(0, whole.size() / 2));
}
void MakeOtherSize(const std::string &path) {
  WritePng(path, 64, 32, RandomPixels(4, 64, 32));
}
void MakeUnreadable(const std::string &path) {
  WritePng(path, kWidth, kHeight, RandomPixels(5));
  chmod(path.c_str(), 0);
}
void MakeNoPicture(const std::string &path) {
  WriteWholeFile(path, "the wall of last year, in words\n");
}

const UnusableCase kUnusable[] = {
    {"CutShort", MakeCutShort, "is no whole PNG picture (libpng: "},
    {"OtherSize", MakeOtherSize, "is 64 x 32 pixels, not the wall's 192 x 128"},
    {"Unreadable", MakeUnreadable, "cannot be read (Permission denied)"},
    {"NoPicture", MakeNoPicture, "is no whole PNG picture (libpng: "},
};

void PrintTo(const UnusableCase &c, std::ostream *os) {
  *os << c.name;
}

class UnusableSaveTest : public OperatorTest, public ::testing::WithParamInterface<UnusableCase> {};

// A save pxwall cannot use is said in one line and moved aside, next to one
// moved aside before, and the wall starts blank; it saves afresh.
TEST_P(UnusableSaveTest, IsMovedAsideWithOneLineAndTheWallStartsBlank) {
  const UnusableCase &c = GetParam();
  const std::string state = Path("picture.png");
  c.make(state);
  chmod(state.c_str(), 0644);
  const std::string unusable = ReadWholeFile(state);
  c.make(state);
  WriteWholeFile(state + ".aside-1", "moved aside before");

  std::unique_ptr<Pxwall> pxwall = Start({"--state", state, "--state-interval", "3600"});
  std::unique_ptr<Client> client = ConnectWhenListening(pxwall.get());
  ASSERT_NE(nullptr, client);
  EXPECT_TRUE(ReadByPx(client.get()) == Pixels(kWidth * kHeight, 0)) << "the wall is not blank";
  client->Send("PX 5 6 123456\nSIZE\n");
  EXPECT_EQ("SIZE 192 128", client->ReadLine());
  std::string errors;
  EXPECT_EQ(0, Stop(pxwall.get(), &errors)) << errors;

  const std::string line = "pxwall: the saved picture " + state + " " + c.why;
  const std::string end = "; moved aside to " + state + ".aside-2, the wall starts blank\n";
  EXPECT_EQ(0u, errors.find(line)) << errors;
  ASSERT_GE(errors.size(), end.size());
  EXPECT_EQ(end, errors.substr(errors.size() - end.size())) << errors;
  EXPECT_EQ(1, std::count(errors.begin(), errors.end(), '\n')) << errors;
  chmod((state + ".aside-2").c_str(), 0644);
  EXPECT_TRUE(ReadWholeFile(state + ".aside-2") == unusable) << "moved aside, but not whole";
  EXPECT_EQ("moved aside before", ReadWholeFile(state + ".aside-1"));
  // Saved afresh as pxwall ended.
  Picture saved;
  ASSERT_TRUE(ReadPicture(state, &saved));
  Pixels expected(kWidth * kHeight, 0);
  expected[6 * kWidth + 5] = 0x123456;
  EXPECT_TRUE(ToPixels(saved) == expected);
}

INSTANTIATE_TEST_SUITE_P(Saves, UnusableSaveTest, ::testing::ValuesIn(kUnusable), CaseName());

// On a full disk (a small tmpfs of pxwall's own mount namespace) saving
// fails, and that is said once, and once more when it works again; pxwall
// serves on all the while, and leaves no file half written behind.
TEST_F(OperatorTest, AFullDiskIsSaidOnceAndServingGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string disk = Path("disk");
  ASSERT_EQ(0, mkdir(disk.c_str(), 0777));
  const std::string state = disk + "/picture.png";
  std::unique_ptr<Pxwall> pxwall =
      Start({"--state", state, "--state-interval", "1", "--control", Path("control")},
            {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
             "mount -t tmpfs -o size=256k,mode=0777 tmpfs \"$0\" && exec \"$@\"", disk});
  std::unique_ptr<Client> client = ConnectWhenListening(pxwall.get());
  ASSERT_NE(nullptr, client);
  // The disk as pxwall sees it.
  const std::string seen = "/proc/" + std::to_string(pxwall->pid()) + "/root" + disk;
  client->Send("PX 1 1 ff0000\nSIZE\n");
  EXPECT_EQ("SIZE 192 128", client->ReadLine());
  EXPECT_EQ(0, Ctl({"save"}).status);

  const int filler = open((seen + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(filler, 0) << strerror(errno);
  const std::string block(65536, 'x');
  while (write(filler, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(ENOSPC, errno);
  close(filler);
  for (const char *pixel : {"PX 2 2 00ff00\n", "PX 3 3 0000ff\n"}) {
    client->Send(std::string(pixel) + "PX 2 2\n");
    EXPECT_EQ("PX 2 2 00FF00", client->ReadLine());
    const ProgramRun save = Ctl({"save"});
    EXPECT_EQ(1, save.status);
    EXPECT_NE(std::string::npos, save.err.find("No space left on device")) << save.err;
    // Saves every second fail meanwhile, and are not said again.
    usleep(1500 * 1000);
  }
  EXPECT_NE(0, access((seen + "/picture.png.new").c_str(), F_OK)) << "a half-written save stays";
  // The last whole save is there still.
  Picture kept;
  ASSERT_TRUE(ReadPicture(seen + "/picture.png", &kept)) << "the failed saves broke the last one";
  EXPECT_EQ((Rgb{255, 0, 0}), kept.at(1, 1));
  ASSERT_EQ(0, unlink((seen + "/filler").c_str()));
  const ProgramRun save = Ctl({"save"});
  EXPECT_EQ(0, save.status) << save.err;
  Picture saved;
  ASSERT_TRUE(ReadPicture(seen + "/picture.png", &saved));
  EXPECT_EQ((Rgb{0, 0, 255}), saved.at(3, 3));

  std::string errors;
  EXPECT_EQ(0, Stop(pxwall.get(), &errors)) << errors;
  const std::vector<std::string> lines = Lines(errors);
  ASSERT_EQ(2u, lines.size()) << errors;
  EXPECT_EQ(0u, lines[0].find("pxwall: saving the picture to " + state + " failed (")) << errors;
  EXPECT_NE(std::string::npos, lines[0].find("No space left on device")) << errors;
  EXPECT_EQ("pxwall: saving the picture to " + state + " works again", lines[1]);
}

// --- the timelapse ---

// The picture of step `k` of the timelapse: the dots 1 to k of row 10 white,
// every eighth pixel, the rest black. Each step is one pixel more, one store
// into the picture, so that a frame shows one step or the next, never a
// picture drawn in part.
Pixels Dots(int k) {
  Pixels pixels(kWidth * kHeight, 0);
  for (int i = 1; i <= k; ++i) pixels[10 * kWidth + 8 * i] = 0xffffff;
  return pixels;
}

void DrawDot(Client *client, int k) {
  client->Send("PX " + std::to_string(8 * k) + " 10 ffffff\nSIZE\n");
  EXPECT_EQ("SIZE 192 128", client->ReadLine());
}

// The frames of the stream at `path`, serialized; those of a frame of
// pxwall's wall.
std::vector<std::string> StreamFrames(const std::string &path, rgb_matrix::FrameCanvas *frame) {
  std::vector<std::string> frames;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return frames;
  rgb_matrix::FileStreamIO io(fd);
  rgb_matrix::StreamReader reader(&io);
  uint32_t hold;
  while (reader.GetNext(frame, &hold)) {
    EXPECT_EQ(40000u, hold);
    const char *data;
    size_t length;
    frame->Serialize(&data, &length);
    frames.emplace_back(data, length);
  }
  return frames;
}

// The timelapse of two runs, the second appending to the first's stream,
// holds every picture drawn in order, a frame each or more, up to its bound,
// said once; pxplay replays it whole on the emulated wall and ends on its
// last picture.
TEST_F(OperatorTest, TheTimelapseOfTwoRunsReplaysFrameForFrameWithinItsBound) {
  std::unique_ptr<rgb_matrix::RGBMatrix> matrix =
      rgb_matrix::NoGpioMatrix(rgb_matrix::WallOptions("U-mapper"));
  ASSERT_NE(nullptr, matrix);
  rgb_matrix::FrameCanvas *frame = matrix->CreateFrameCanvas();
  // Each picture's frame, the blank wall first.
  std::vector<std::string> pictures;
  for (int k = 0; k < 16; ++k) {
    const Pixels dots = Dots(k);
    for (int i = 0; i < kWidth * kHeight; ++i) {
      frame->SetPixel(i % kWidth, i / kWidth, dots[i] >> 16, dots[i] >> 8 & 0xff, dots[i] & 0xff);
    }
    const char *data;
    size_t length;
    frame->Serialize(&data, &length);
    pictures.emplace_back(data, length);
  }
  constexpr size_t kFrames = 6;
  const size_t record = 32 + pictures[0].size();
  const std::string bound = std::to_string(32 + kFrames * record + record / 2);
  const std::string lapse = Path("timelapse.stream");
  const std::vector<std::string> args = {
      "--timelapse", lapse,     "--timelapse-interval", "1", "--timelapse-max-bytes",
      bound,         "--state", Path("picture.png")};
  // Waits until the last frame is picture k, or the stream is full.
  const auto await_frame = [&](int k) {
    for (const Clock::time_point deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
      const std::vector<std::string> frames = StreamFrames(lapse, frame);
      if (frames.size() == kFrames || (!frames.empty() && frames.back() == pictures[k])) {
        return frames.size();
      }
      usleep(100 * 1000);
    }
    ADD_FAILURE() << "no frame of picture " << k;
    return kFrames;
  };
  int drawn = 1;
  {
    std::unique_ptr<Pxwall> pxwall = Start(args);
    std::unique_ptr<Client> client = ConnectWhenListening(pxwall.get());
    ASSERT_NE(nullptr, client);
    DrawDot(client.get(), drawn);
    ASSERT_LT(await_frame(drawn), kFrames);
    std::string errors;
    EXPECT_EQ(0, Stop(pxwall.get(), &errors));
    EXPECT_EQ("", errors);
  }
  std::unique_ptr<Pxwall> pxwall = Start(args);
  std::unique_ptr<Client> client = ConnectWhenListening(pxwall.get());
  ASSERT_NE(nullptr, client);
  while (drawn < 15 && await_frame(drawn) < kFrames) DrawDot(client.get(), ++drawn);
  // Full: the next frames are not appended.
  usleep(2500 * 1000);
  struct stat file;
  ASSERT_EQ(0, stat(lapse.c_str(), &file));
  EXPECT_EQ(32 + kFrames * record, static_cast<size_t>(file.st_size));
  std::string errors;
  EXPECT_EQ(0, Stop(pxwall.get(), &errors));
  EXPECT_EQ("pxwall: the timelapse " + lapse + " holds " + std::to_string(kFrames) + " frames in " +
                std::to_string(32 + kFrames * record) + " bytes: --timelapse-max-bytes " + bound +
                " is reached, no more frames are appended\n",
            errors);

  // Frame for frame, the pictures in the order drawn, each once at least.
  const std::vector<std::string> frames = StreamFrames(lapse, frame);
  ASSERT_EQ(kFrames, frames.size());
  int at = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    while (at < 16 && frames[i] != pictures[at]) ++at;
    ASSERT_LT(at, 16) << "frame " << i << " is no picture drawn, or out of order";
    if (i > 0 && frames[i] != frames[i - 1]) {
      EXPECT_EQ(frames[i - 1], pictures[at - 1]) << "frame " << i << " passes a picture over";
    }
  }
  const int last = at;

  // pxplay with pxwall's wall plays it through and leaves its last picture lit.
  const std::string snapshot = Path("played.png");
  setenv("PXWALL_EMU_SNAPSHOT", snapshot.c_str(), 1);
  // The picture taken as pxplay ends is the light since the one before: at
  // the default interval (200 ms) the last frame, held 40 ms, may be but a
  // fifth of it.
  setenv("PXWALL_EMU_SNAPSHOT_MS", "20", 1);
  const ProgramRun play =
      RunProgram({kTools + "pxplay", "--once", "--led-no-drop-privs", "--led-cols=64",
                  "--led-chain=6", "--led-parallel=2", "--led-pixel-mapper=U-mapper", lapse},
                 runs_.path(), 60);
  unsetenv("PXWALL_EMU_SNAPSHOT");
  unsetenv("PXWALL_EMU_SNAPSHOT_MS");
  EXPECT_EQ(0, play.status) << play.err;
  EXPECT_EQ("", play.err);
  Picture light;
  ASSERT_TRUE(ReadPicture(snapshot, &light));
  const Pixels dots = Dots(last);
  int wrong = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      int wx, wy;
      Wired(x, y, &wx, &wy);
      const bool lit = light.at(wx, wy)[0] >= 128, white = dots[y * kWidth + x] != 0;
      if (lit != white && ++wrong <= 5) ADD_FAILURE() << "pixel " << x << " " << y;
    }
  }
  EXPECT_EQ(0, wrong);
}

// --- the control channel ---

struct CommandCase {
  std::vector<std::string> words;
  int status;          // pxwall-ctl's: 0 OK, 1 an error.
  const char *answer;  // All it prints, on stdout for OK, on stderr for an error.
};

// One after the other, on one pxwall: each answer as pxwall-ctl prints it.
const CommandCase kCommands[] = {
    {{"bans"}, 0, "OK 0 bans\n"},
    {{"ban", "2001:db8::7", "90"}, 0, "OK banned 2001:db8::/64 for 90 minutes\n"},
    {{"ban", "10.0.0.77/24"}, 0, "OK banned 10.0.0.0/24 until unbanned\n"},
    {{"bans"}, 0, "2001:db8::/64 for 90 minutes more\n10.0.0.0/24 until unbanned\nOK 2 bans\n"},
    {{"unban", "2001:db8::1"}, 0, "OK unbanned 2001:db8::/64\n"},
    {{"unban", "10.0.0.0/24"}, 0, "OK unbanned 10.0.0.0/24\n"},
    {{"unban", "10.0.0.9"}, 1, "ERROR: 10.0.0.9 is not banned; bans lists the bans\n"},
    {{"ban", "10.0.0.0/33"},
     1,
     "ERROR: '10.0.0.0/33' is no IPv4 or IPv6 address or prefix, such as 10.0.0.5, 10.0.0.0/24 "
     "or 2001:db8::/48\n"},
    {{"ban", "10.0.0.5", "0"}, 1, "ERROR: MINUTES must be a number 1..525600, not '0'\n"},
    {{"ban", "10.0.0.5", "5m"}, 1, "ERROR: MINUTES must be a number 1..525600, not '5m'\n"},
    {{"ban"}, 1, "ERROR: usage: ban ADDRESS|PREFIX [MINUTES]\n"},
    {{"ban", "10.0.0.5", "5", "6"}, 1, "ERROR: usage: ban ADDRESS|PREFIX [MINUTES]\n"},
    {{"status", "now"}, 1, "ERROR: usage: status\n"},
    {{"clear", "red"}, 1, "ERROR: the colour is rrggbb, such as 000000 or ff8000, not 'red'\n"},
    {{"clear", "FF8000"}, 0, "OK cleared to ff8000\n"},
    {{"save"}, 1, "ERROR: pxwall keeps no state: start it with --state FILE\n"},
    {{"Status"}, 1, "ERROR: unknown command 'Status'; help lists the commands\n"},
    {{"players", "0"}, 1, "ERROR: N must be a number 1..1000, not '0'\n"},
    {{"players", "1001"}, 1, "ERROR: N must be a number 1..1000, not '1001'\n"},
    {{"players", "1", "2"}, 1, "ERROR: usage: players [N]\n"},
    {{"erase"}, 1, "ERROR: usage: erase ADDRESS|PREFIX\n"},
    {{"erase", "127.0.0.300"},
     1,
     "ERROR: '127.0.0.300' is no IPv4 or IPv6 address or prefix, such as 10.0.0.5, 10.0.0.0/24 "
     "or 2001:db8::/48\n"},
    {{"erase", "10.9.9.9"}, 0, "OK erased 0 pixels of 0 players in 10.9.9.9\n"},
    {{"pause", "now"}, 1, "ERROR: usage: pause\n"},
    {{"resume"}, 0, "OK not paused\n"},
    {{"pause"}, 0, "OK paused\n"},
    {{"pause"}, 0, "OK paused already\n"},
    {{"resume"}, 0, "OK resumed\n"},
};

TEST_F(OperatorTest, EachCommandAnswersAsItShould) {
  std::unique_ptr<Pxwall> pxwall = Start({"--control", Path("control")});
  std::unique_ptr<Client> client = ConnectWhenListening(pxwall.get());
  ASSERT_NE(nullptr, client);
  for (const CommandCase &c : kCommands) {
    std::string line;
    for (const std::string &word : c.words) line += (line.empty() ? "" : " ") + word;
    SCOPED_TRACE(line);
    const ProgramRun run = Ctl(c.words);
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(c.answer, c.status == 0 ? run.out : run.err);
    EXPECT_EQ("", c.status == 0 ? run.err : run.out);
  }
  // What clear drew, and no more.
  EXPECT_TRUE(ReadByPx(client.get()) == Pixels(kWidth * kHeight, 0xff8000));

  const ProgramRun help = Ctl({"help"});
  const std::vector<std::string> commands = Lines(help.out);
  ASSERT_EQ(12u, commands.size()) << help.out;
  EXPECT_EQ("OK 11 commands", commands.back());
  for (const char *name : {"ban ", "unban ", "bans:", "players ", "erase ",
                           "pause:", "resume:", "clear ", "save:", "status:", "help:"}) {
    EXPECT_EQ(1, std::count_if(commands.begin(), commands.end(),
                               [&](const std::string &l) { return l.rfind(name, 0) == 0; }))
        << name;
  }
  const ProgramRun status = Ctl({"status"});
  EXPECT_EQ(0, status.status);
  EXPECT_EQ("wall: 192 x 128 pixels\nport: " + std::to_string(port_) +
                "\nconnections: 1\npixels: 0\nbans: 0, 0 newcomers refused for them\n"
                "paused: no\nstate: off\ntimelapse: off\noverlay: off\n",
            status.out.substr(0, status.out.find("up: ")));
  EXPECT_EQ("OK status", Lines(status.out).back());
}

// A connection of its own to the control socket, to speak the protocol
// without pxwall-ctl.
class ControlClient {
 public:
  explicit ControlClient(const std::string &path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    const timeval patience{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
  }
  ~ControlClient() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string &bytes) {
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), send(fd_, bytes.data(), bytes.size(), 0));
  }
  void EndSending() { shutdown(fd_, SHUT_WR); }
  // All it reads until the channel closes.
  std::string ReadToEnd() {
    std::string all;
    char chunk[4096];
    for (ssize_t n; (n = recv(fd_, chunk, sizeof(chunk), 0)) > 0;) all.append(chunk, n);
    return all;
  }

 private:
  const int fd_;
  bool connected_ = false;
};

// On one connection: several commands, an empty line, a last command ended
// by the end of the input rather than a line feed; and a line too long,
// which ends the connection.
TEST_F(OperatorTest, TheProtocolAnswersEveryLineAndEndsOnALineTooLong) {
  std::unique_ptr<Pxwall> pxwall = Start({"--control", Path("control")});
  ASSERT_NE(nullptr, ConnectWhenListening(pxwall.get()));
  {
    ControlClient session(Path("control"));
    ASSERT_TRUE(session.connected()) << strerror(errno);
    session.Send("bans\n\nban 10.0.0.5 7\n  \tbans  \nunban 10.0.0.5");
    session.EndSending();
    EXPECT_EQ(
        "OK 0 bans\nERROR: empty line; help lists the commands\nOK banned 10.0.0.5 for 7 "
        "minutes\n10.0.0.5 for 7 minutes more\nOK 1 ban\nOK unbanned 10.0.0.5\n",
        session.ReadToEnd());
  }
  ControlClient too_long(Path("control"));
  ASSERT_TRUE(too_long.connected());
  too_long.Send("bans\n" + std::string(1024, 'b') + "\nbans\n");
  EXPECT_EQ("OK 0 bans\nERROR: line too long: 1023 bytes at most\n", too_long.ReadToEnd());
}

// A ban closes at once, on every loop, each connection of the player banned
// ("ERROR: Banned", then the end of the stream), and refuses its newcomers
// the same way; other players play on. A prefix bans every player in it.
TEST_F(OperatorTest, ABanClosesThePlayersConnectionsAndRefusesItsNewcomers) {
  std::unique_ptr<Pxwall> pxwall = Start({"--control", Path("control")});
  std::unique_ptr<Client> first = ConnectWhenListening(pxwall.get());
  ASSERT_NE(nullptr, first);
  // Spread over both loops: each newcomer goes to the loop serving fewer.
  std::vector<std::unique_ptr<Client>> banned;
  for (int i = 0; i < 3; ++i) banned.push_back(ConnectFrom(kPlayer2));
  std::unique_ptr<Client> other = ConnectFrom(kPlayer3);
  for (auto &client : banned) {
    client->Send("SIZE\n");
    EXPECT_EQ("SIZE 192 128", client->ReadLine());
  }
  const ProgramRun ban = Ctl({"ban", "127.0.0.2", "30"});
  EXPECT_EQ("OK banned 127.0.0.2 for 30 minutes\n", ban.out) << ban.err;
  for (auto &client : banned) {
    EXPECT_EQ("ERROR: Banned", client->ReadLine());
    EXPECT_EQ("", client->ReadLine());
  }
  EXPECT_EQ("ERROR: Banned", ConnectFrom(kPlayer2)->ReadLine());
  other->Send("SIZE\n");
  EXPECT_EQ("SIZE 192 128", other->ReadLine());

  EXPECT_EQ(0, Ctl({"ban", "127.0.0.0/24"}).status);
  EXPECT_EQ("ERROR: Banned", other->ReadLine());
  EXPECT_EQ(0, Ctl({"unban", "127.0.0.0/24"}).status);
  EXPECT_EQ("ERROR: Banned", ConnectFrom(kPlayer2)->ReadLine()) << "its own ban was lifted too";
  EXPECT_EQ(0, Ctl({"unban", "127.0.0.2"}).status);
  std::unique_ptr<Client> back = ConnectFrom(kPlayer2);
  back->Send("SIZE\n");
  EXPECT_EQ("SIZE 192 128", back->ReadLine());
  const ProgramRun status = Ctl({"status"});
  EXPECT_NE(std::string::npos, status.out.find("\nbans: 0, 2 newcomers refused for them\n"))
      << status.out;
}

// PX lines setting each pixel of `pixels` that differs from `under`.
std::string PxLines(const Pixels &pixels, const Pixels &under) {
  std::string lines;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    if (pixels[i] == under[i]) continue;
    char line[32];
    snprintf(line, sizeof(line), "PX %d %d %06x\n", i % kWidth, i / kWidth, pixels[i]);
    lines += line;
  }
  return lines;
}

// `pixels` with the block of `w` x `h` at (x, y) filled with `colour`.
Pixels WithBlock(Pixels pixels, int x, int y, int w, int h, uint32_t colour) {
  for (int row = y; row < y + h; ++row) {
    for (int column = x; column < x + w; ++column) pixels[row * kWidth + column] = colour;
  }
  return pixels;
}

// Erasing a player blackens exactly the pixels it drew last: not those
// another player drew over, nor those of anyone else; a prefix erases every
// player in it. /players and "players" agree on who owns what.
TEST_F(OperatorTest, EraseBlackensExactlyThatPlayersPixels) {
  const std::string http = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  std::unique_ptr<Pxwall> pxwall = Start({"--control", Path("control"), "--http", http});
  std::unique_ptr<Client> first = ConnectWhenListening(pxwall.get());
  ASSERT_NE(nullptr, first);
  std::unique_ptr<Client> two = ConnectFrom(kPlayer2), three = ConnectFrom(kPlayer3);
  // 127.0.0.1 draws a background; .2 a block over it; .3 a block over part
  // of .2's; each waits for the one before.
  const Pixels background = RandomPixels(36);
  Draw(first.get(), background);
  const Pixels by_two = WithBlock(background, 10, 10, 50, 40, 0x00ff00);
  two->Send(PxLines(by_two, background) + "SIZE\n");
  EXPECT_EQ("SIZE 192 128", two->ReadLine());
  const Pixels by_three = WithBlock(by_two, 40, 30, 60, 50, 0x0000ff);
  three->Send(PxLines(by_three, by_two) + "SIZE\n");
  EXPECT_EQ("SIZE 192 128", three->ReadLine());
  ASSERT_TRUE(ReadByPx(first.get()) == by_three);

  // What .2 owns now: its block but where .3 drew over it.
  const int owned_by_two = 50 * 40 - 20 * 20, owned_by_three = 60 * 50;
  const ProgramRun players = Ctl({"players", "2"});
  ASSERT_EQ(0, players.status) << players.err;
  const std::vector<std::string> lines = Lines(players.out);
  EXPECT_EQ("OK 3 players", lines.back());
  const nlohmann::json listed =
      nlohmann::json::parse(players.out.substr(0, players.out.rfind("OK ")));
  EXPECT_EQ(3, listed["players"]);
  ASSERT_EQ(2u, listed["top"].size());
  const struct {
    const char *address;
    int set, owned;
  } kTop[] = {{"127.0.0.1", kWidth * kHeight, kWidth * kHeight - owned_by_two - owned_by_three},
              {"127.0.0.3", owned_by_three, owned_by_three}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(listed["top"][i].dump());
    EXPECT_EQ(kTop[i].address, listed["top"][i]["address"]);
    EXPECT_EQ(1, listed["top"][i]["connections"]);
    EXPECT_EQ(kTop[i].set, listed["top"][i]["pixels_set"]);
    EXPECT_EQ(kTop[i].owned, listed["top"][i]["pixels_owned"]);
  }
  std::string body;
  ASSERT_EQ(200, HttpGet(http, "/players?top=2", &body));
  EXPECT_EQ(listed, nlohmann::json::parse(body));

  const ProgramRun erase = Ctl({"erase", "127.0.0.2"});
  EXPECT_EQ("OK erased " + std::to_string(owned_by_two) + " pixels of 1 player in 127.0.0.2\n",
            erase.out)
      << erase.err;
  Pixels expected = by_three;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    if (by_two[i] != background[i] && by_three[i] == by_two[i]) expected[i] = 0;
  }
  EXPECT_TRUE(ReadByPx(first.get()) == expected);
  // Again: it owns nothing any more.
  EXPECT_EQ("OK erased 0 pixels of 1 player in 127.0.0.2\n", Ctl({"erase", "127.0.0.2"}).out);

  const ProgramRun all = Ctl({"erase", "127.0.0.0/24"});
  EXPECT_EQ("OK erased " + std::to_string(kWidth * kHeight - owned_by_two) +
                " pixels of 3 players in 127.0.0.0/24\n",
            all.out)
      << all.err;
  EXPECT_TRUE(ReadByPx(first.get()) == Pixels(kWidth * kHeight, 0));
}

// Whether `client` has something to read (or its end) within `ms`.
bool Readable(Client *client, int ms) {
  pollfd ready{client->fd(), POLLIN, 0};
  return poll(&ready, 1, ms) == 1;
}

// While paused, nothing is drawn and nobody is read from, a newcomer
// included; nothing is lost either: after resume every line sent meanwhile is
// drawn, in order. A paused connection is not closed as idle however long
// the pause; once resumed, a silent one is.
TEST_F(OperatorTest, APauseDrawsNothingAndLosesNothing) {
  const std::string http = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  std::unique_ptr<Pxwall> pxwall =
      Start({"--control", Path("control"), "--http", http, "--idle-timeout", "3"});
  ASSERT_NE(nullptr, ConnectWhenListening(pxwall.get()));
  std::unique_ptr<Client> before = ConnectFrom(kPlayer2);
  before->Send("SIZE\n");
  EXPECT_EQ("SIZE 192 128", before->ReadLine());
  EXPECT_EQ("OK paused\n", Ctl({"pause"}).out);
  std::unique_ptr<Client> newcomer = ConnectFrom(kPlayer3), silent = ConnectFrom(kPlayer3);

  // `before` draws two pictures in turn, with a read of (0, 0) after each:
  // the reads tell the order its lines were drawn in. Many reads' worth, so
  // that much of it waits in TCP. The newcomer draws and reads the last
  // pixel, which `before` leaves alone, so that the two may go in any order.
  const int kNewcomers = kWidth * kHeight - 1;
  Pixels first_picture = RandomPixels(1), second_picture = RandomPixels(2);
  first_picture[kNewcomers] = second_picture[kNewcomers] = 0;
  const Pixels blank(kWidth * kHeight, 0);
  std::string lines =
      PxLines(first_picture, blank) + "PX 0 0\n" + PxLines(second_picture, blank) + "PX 0 0\n";
  std::thread sending([&] { before->Send(lines); });
  newcomer->Send("PX 191 127 123456\nPX 191 127\n");
  // Nobody hears a word for longer than the idle timeout (which leaves
  // `before` time enough to see the pause come, however loaded the machine).
  const struct {
    const char *name;
    Client *client;
  } kPaused[] = {{"before", before.get()}, {"newcomer", newcomer.get()}, {"silent", silent.get()}};
  bool quiet = true;
  for (int i = 0; i < 40 && quiet; ++i) {
    for (const auto &paused : kPaused) {
      if (!Readable(paused.client, 0)) continue;
      ADD_FAILURE() << paused.name << " read '" << paused.client->ReadLine() << "' while paused";
      quiet = false;
    }
    usleep(100 * 1000);
  }
  EXPECT_TRUE(ReadOverHttp(http) == blank);
  const ProgramRun status = Ctl({"status"});
  EXPECT_NE(std::string::npos, status.out.find("\npaused: yes\n")) << status.out;
  // A ban closes a paused connection at once, drawing nothing it sent.
  std::unique_ptr<Client> banned = ConnectFrom(kPlayer4);
  banned->Send("PX 5 5 ffffff\n");
  EXPECT_EQ(0, Ctl({"ban", "127.0.0.4"}).status);
  EXPECT_EQ("ERROR: Banned", banned->ReadLine());
  EXPECT_TRUE(Readable(banned.get(), 10000)) << "its end waits for the resume";
  EXPECT_EQ("", banned->ReadLine());

  EXPECT_EQ("OK resumed\n", Ctl({"resume"}).out);
  char first_read[32], second_read[32];
  snprintf(first_read, sizeof(first_read), "PX 0 0 %06X", first_picture[0]);
  snprintf(second_read, sizeof(second_read), "PX 0 0 %06X", second_picture[0]);
  EXPECT_EQ(first_read, before->ReadLine());
  EXPECT_EQ(second_read, before->ReadLine());
  sending.join();
  EXPECT_EQ("PX 191 127 123456", newcomer->ReadLine());
  before->Send("SIZE\n");
  EXPECT_EQ("SIZE 192 128", before->ReadLine());
  Pixels expected = second_picture;
  expected[kNewcomers] = 0x123456;
  EXPECT_TRUE(ReadByPx(before.get()) == expected);
  // The idle timeout counts again.
  EXPECT_EQ("ERROR: Idle for too long", silent->ReadLine());
}

// The socket belongs to the user pxwall serves as, with mode 0600; another
// user cannot connect, and pxwall-ctl says so.
TEST_F(OperatorTest, TheControlSocketTakesOnlyTheUserPxwallServesAs) {
  std::unique_ptr<Pxwall> pxwall = Start({"--control", Path("control")});
  ASSERT_NE(nullptr, ConnectWhenListening(pxwall.get()));
  struct stat socket_file;
  ASSERT_EQ(0, lstat(Path("control").c_str(), &socket_file));
  EXPECT_TRUE(S_ISSOCK(socket_file.st_mode));
  EXPECT_EQ(0600u, socket_file.st_mode & 07777);
  const passwd *daemon_user = getpwnam("daemon");
  ASSERT_NE(nullptr, daemon_user);
  EXPECT_EQ(geteuid() == 0 ? daemon_user->pw_uid : geteuid(), socket_file.st_uid);
  if (geteuid() != 0) GTEST_SKIP() << "being another user needs root";
  const passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(100);
    execl((kServer + "pxwall-ctl").c_str(), "pxwall-ctl", "--control", Path("control").c_str(),
          "status", static_cast<char *>(nullptr));
    _exit(101);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(2, WEXITSTATUS(status)) << "another user reached the control channel";
  // And pxwall is unharmed.
  EXPECT_EQ(0, Ctl({"status"}).status);
}

// The control socket takes the place of a socket that a pxwall killed left
// behind (the restart after SIGKILL above), but of nothing else: a file, or
// a socket that a process answers on, ends pxwall before it serves.
TEST_F(OperatorTest, TheControlSocketTakesThePlaceOfNoOtherFile) {
  WriteWholeFile(Path("control"), "the operator's notes");
  {
    std::unique_ptr<Pxwall> pxwall = Start({"--control", Path("control")});
    std::string errors;
    EXPECT_EQ(1, pxwall->Exit(&errors));
    EXPECT_NE(std::string::npos,
              errors.find("pxwall: --control " + Path("control") +
                          ": something else than a socket is there; remove it or name another "
                          "path\n"))
        << errors;
    EXPECT_EQ("the operator's notes", ReadWholeFile(Path("control")));
  }
  ASSERT_EQ(0, unlink(Path("control").c_str()));
  std::unique_ptr<Pxwall> first = Start({"--control", Path("control")});
  ASSERT_NE(nullptr, ConnectWhenListening(first.get()));
  port_ = FreeLoopbackPort();
  std::unique_ptr<Pxwall> second = Start({"--control", Path("control")});
  std::string errors;
  EXPECT_EQ(1, second->Exit(&errors));
  EXPECT_NE(std::string::npos, errors.find("pxwall: --control " + Path("control") +
                                           ": another process answers there (another pxwall?)\n"))
      << errors;
  EXPECT_EQ(0, Ctl({"status"}).status) << "the first pxwall lost its channel";
}

// --- the overlay ---

struct OverlayCase {
  const char *name;
  const char *position;
  bool right, bottom;
};

void PrintTo(const OverlayCase &c, std::ostream *os) {
  *os << c.name;
}

class OverlayTest : public OperatorTest, public ::testing::WithParamInterface<OverlayCase> {};

// The overlay lights the panels in its corner, over the picture, which
// stays what was drawn: /picture.png and reads never show it.
TEST_P(OverlayTest, LightsItsCornerOfThePanelsButNeverThePicture) {
  const OverlayCase &c = GetParam();
  const std::string http = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  std::unique_ptr<Pxwall> pxwall =
      Start({"--control", Path("control"), "--http", http, "--overlay", "PX to %a port %p, 100%%",
             "--overlay-position", c.position, "--bind", "127.0.0.1"});
  std::unique_ptr<Client> client = ConnectWhenListening(pxwall.get());
  ASSERT_NE(nullptr, client);
  const std::string text = "PX to 127.0.0.1 port " + std::to_string(port_) + ", 100%";
  const ProgramRun status = Ctl({"status"});
  EXPECT_NE(std::string::npos, status.out.find("\noverlay: " + text + "\n")) << status.out;
  // Red everywhere: the overlay's box shows black and white over it.
  EXPECT_EQ(0, Ctl({"clear", "ff0000"}).status);
  const Picture light = pxwall->SettledPicture();
  ASSERT_EQ(384, light.width);

  // The box: the text in the 6 x 13 font with a pixel of black around it.
  const int box_width = 6 * static_cast<int>(text.size()) + 2, box_height = 15;
  const int left = c.right ? kWidth - box_width : 0, top = c.bottom ? kHeight - box_height : 0;
  int white = 0, wrong = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      int wx, wy;
      Wired(x, y, &wx, &wy);
      const Rgb led = light.at(wx, wy);
      const bool in_box = x >= left && x < left + box_width && y >= top && y < top + box_height;
      const bool red = led[0] >= 128 && led[1] == 0 && led[2] == 0;
      if (in_box && led[1] >= 128) ++white;
      if (in_box == red && ++wrong <= 5) {
        ADD_FAILURE() << "pixel " << x << " " << y << (in_box ? " in" : " outside") << " the box";
      }
    }
  }
  EXPECT_EQ(0, wrong);
  // Each glyph of the text lights some of its pixels.
  EXPECT_GT(white, 5 * static_cast<int>(text.size()));
  EXPECT_TRUE(ReadOverHttp(http) == Pixels(kWidth * kHeight, 0xff0000));
  EXPECT_TRUE(ReadByPx(client.get()) == Pixels(kWidth * kHeight, 0xff0000));
}

INSTANTIATE_TEST_SUITE_P(Corners, OverlayTest,
                         ::testing::Values(OverlayCase{"TopLeft", "top-left", false, false},
                                           OverlayCase{"BottomRight", "bottom-right", true, true}),
                         CaseName());

}  // namespace
