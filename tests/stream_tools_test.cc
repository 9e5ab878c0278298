// pxrecord and pxplay run as the user runs them, on the emulated wall.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case-name.h"
#include "framestream.h"
#include "test-frames.h"

extern char **environ;

namespace rgb_matrix {
namespace {

using internal::TestFrames;

const std::string kTools = PXWALL_BINARY_DIR "/tools/";
const std::string kImage = PXWALL_SOURCE_DIR "/tests/data/streams/four-by-two.png";

std::string Pixels(const FrameCanvas &frame) {
  const char *data;
  size_t len;
  frame.Serialize(&data, &len);
  return std::string(data, len);
}

bool Exists(const std::string &path) {
  return access(path.c_str(), F_OK) == 0;
}

class StreamToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Exists(kTools + "pxrecord") || !Exists(kTools + "pxplay")) {
      GTEST_SKIP() << "pxrecord and pxplay are not built";
    }
    folder_ = ::testing::TempDir() + "stream-tools-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&folder_[0]));
    stream_ = folder_ + "/out.stream";
  }

  void TearDown() override {
    if (folder_.empty()) return;
    unlink(stream_.c_str());
    unlink((folder_ + "/stderr").c_str());
    rmdir(folder_.c_str());
  }

  // Runs a tool with `args`; returns its exit status (-1 if it did not exit)
  // and keeps what it wrote to stderr.
  int Run(const std::string &tool, const std::vector<std::string> &args) {
    std::vector<std::string> all = {kTools + tool};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &arg : all) argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    const std::string err_path = folder_ + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    std::ifstream err(err_path);
    std::stringstream text;
    text << err.rdbuf();
    stderr_ = text.str();
    return WEXITSTATUS(status);
  }

  std::string folder_;
  std::string stream_;
  std::string stderr_;
};

TEST_F(StreamToolsTest, DemoFramesMoveAndKeepTheirHoldTime) {
  ASSERT_EQ(
      0, Run("pxrecord", {"-o", stream_, "--demo=3", "-t", "25", "--led-rows=16", "--led-cols=32"}))
      << stderr_;
  TestFrames frames(16, 32, 1);
  FileStreamIO io(open(stream_.c_str(), O_RDONLY));
  StreamReader reader(&io);
  std::vector<std::string> pictures;
  for (int i = 0; i < 3; ++i) {
    FrameCanvas *frame = frames.NewFrame();
    uint32_t hold = 0;
    ASSERT_TRUE(reader.GetNext(frame, &hold)) << "frame " << i;
    EXPECT_EQ(25000u, hold);
    pictures.push_back(Pixels(*frame));
  }
  EXPECT_FALSE(reader.GetNext(frames.NewFrame(), nullptr));
  EXPECT_NE(pictures[0], pictures[1]);
  EXPECT_NE(pictures[1], pictures[2]);
}

TEST_F(StreamToolsTest, ImageIsScaledToTheWholeCanvas) {
  ASSERT_EQ(0, Run("pxrecord",
                   {"-o", stream_, "-t", "0", "--led-rows=16", "--led-cols=32", kImage, kImage}))
      << stderr_;
  // The 4 x 2 image on a 32 x 16 canvas: 8 x 8 pixels per image pixel; the
  // transparent one is black.
  static const uint8_t kImagePixels[2][4][3] = {
      {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}},
      {{255, 255, 0}, {0, 255, 255}, {128, 64, 32}, {0, 0, 0}}};
  TestFrames frames(16, 32, 1);
  FrameCanvas *expected = frames.NewFrame();
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 32; ++x) {
      const uint8_t *c = kImagePixels[y / 8][x / 8];
      expected->SetPixel(x, y, c[0], c[1], c[2]);
    }
  }
  FileStreamIO io(open(stream_.c_str(), O_RDONLY));
  StreamReader reader(&io);
  for (int i = 0; i < 2; ++i) {
    FrameCanvas *frame = frames.NewFrame();
    ASSERT_TRUE(reader.GetNext(frame, nullptr)) << "frame " << i;
    EXPECT_EQ(Pixels(*expected), Pixels(*frame)) << "frame " << i;
  }
}

struct BadRecording {
  const char *name;
  std::vector<std::string> args;  // "OUT" stands for the stream path.
};

void PrintTo(const BadRecording &c, std::ostream *os) {
  *os << c.name;
}

class BadRecordingTest : public StreamToolsTest,
                         public ::testing::WithParamInterface<BadRecording> {};

TEST_P(BadRecordingTest, FailsAndLeavesNoStream) {
  std::vector<std::string> args = GetParam().args;
  for (std::string &arg : args) {
    if (arg == "OUT") arg = stream_;
  }
  EXPECT_EQ(1, Run("pxrecord", args));
  EXPECT_FALSE(Exists(stream_));
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, BadRecordingTest,
    ::testing::Values(BadRecording{"NoOutput", {"--demo=2"}},
                      BadRecording{"NothingToRecord", {"-o", "OUT"}},
                      BadRecording{"DemoAndImages", {"-o", "OUT", "--demo=2", kImage}},
                      BadRecording{"MissingImage", {"-o", "OUT", kImage, "/nonexistent.png"}},
                      BadRecording{"NotAnImage", {"-o", "OUT", PXWALL_SOURCE_DIR "/README.md"}},
                      BadRecording{"BadHoldTime", {"-o", "OUT", "-t", "5ms", "--demo=2"}}),
    CaseName());

TEST_F(StreamToolsTest, PlayerPlaysOnceAndRefusesOtherGeometry) {
  ASSERT_EQ(
      0, Run("pxrecord", {"-o", stream_, "--demo=2", "-t", "1", "--led-rows=16", "--led-cols=32"}))
      << stderr_;
  const std::vector<std::string> player = {"--once", "--led-no-drop-privs", "--led-slowdown-gpio=0",
                                           "--led-rows=16"};

  std::vector<std::string> fitting = player;
  fitting.insert(fitting.end(), {"--led-cols=32", stream_});
  EXPECT_EQ(0, Run("pxplay", fitting)) << stderr_;

  std::vector<std::string> wider = player;
  wider.insert(wider.end(), {"--led-cols=64", stream_});
  EXPECT_EQ(1, Run("pxplay", wider));
  EXPECT_NE(std::string::npos, stderr_.find("This stream is for 32x16, can't play on 64x16."))
      << stderr_;
}

}  // namespace
}  // namespace rgb_matrix
