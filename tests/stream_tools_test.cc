// pxrecord and pxplay run as the user runs them, on the emulated wall.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case-name.h"
#include "framestream.h"
#include "run-program.h"
#include "test-frames.h"

namespace rgb_matrix {
namespace {

using internal::TestFrames;

// Records streams with pxrecord into a temporary folder, then checks them by reading the frames
// back with StreamReader or by playing them with pxplay. The fixture makes the folder and the
// stream's path before the test body runs; its Run() starts a tool, returns the exit status and
// keeps stderr until the next Run() replaces it. The parameterised suites build on that fixture
// and take flags, damage and expected messages from tables. Some tests also look at what is left
// in the folder, so a tool's leftovers count as failures there.
const std::string kTools = PXWALL_BINARY_DIR "/tools/";
const std::string kImage = PXWALL_SOURCE_DIR "/tests/data/streams/four-by-two.png";

// Builds the string from pointer and length, so zero bytes in the serialized frame do not end it
// and frames compare by all their bytes.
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
  // A skip or a failed ASSERT here keeps the test body from running, but TearDown() still runs and
  // must cope with a folder that was never made.
  void SetUp() override {
#ifdef PXWALL_PLATFORM_RASPBERRYPI
    GTEST_SKIP() << "the tools would drive real panels, and a cross build cannot start them";
#endif
    if (!Exists(kTools + "pxrecord") || !Exists(kTools + "pxplay")) {
      GTEST_SKIP() << "pxrecord and pxplay are not built";
    }
    // mkdtemp() replaces the six X characters in place, writing the real name into folder_ itself;
    // stream_ can be built only after that.
    folder_ = ::testing::TempDir() + "stream-tools-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&folder_[0]));
    stream_ = folder_ + "/out.stream";
  }

  void TearDown() override {
    // Still empty when SetUp() skipped; without this return the names below would be joined to an
    // empty folder path.
    if (folder_.empty()) return;
    // unlink() removes a symbolic link, not its target; a target in the folder goes with the other
    // files, and rmdir() needs the folder empty.
    unlink(stream_.c_str());
    for (const std::string &name : OtherFiles()) unlink((folder_ + "/" + name).c_str());
    rmdir(folder_.c_str());
  }

  // Runs a tool with `args`; returns its exit status (-1 if it did not exit)
  // and keeps what it wrote to stderr.
  int Run(const std::string &tool, const std::vector<std::string> &args) {
    // The full path comes first because RunProgram() hands args[0] to posix_spawn(), which does
    // not search PATH.
    std::vector<std::string> all = {kTools + tool};
    all.insert(all.end(), args.begin(), args.end());
    // RunProgram() puts its own stdout and stderr files in this folder too, but removes them
    // before it returns, so OtherFiles() does not report them.
    const ProgramRun run = RunProgram(all, folder_);
    stderr_ = run.err;
    return run.status;
  }

  // The names in the folder, but for the stream.
  std::vector<std::string> OtherFiles() const {
    std::vector<std::string> names;
    DIR *dir = opendir(folder_.c_str());
    // A made-up name instead of an empty list, so a check that expects no leftovers fails when the
    // folder cannot be read.
    if (dir == nullptr) return {"(folder unreadable)"};
    while (const dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && folder_ + "/" + name != stream_) names.push_back(name);
    }
    closedir(dir);
    return names;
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
    // ASSERT ends the test at a missing frame, so pictures holds three entries when it is indexed
    // below.
    ASSERT_TRUE(reader.GetNext(frame, &hold)) << "frame " << i;
    // -t 25 comes back as 25000: the stream's hold time counts in thousandths of the option's
    // unit.
    EXPECT_EQ(25000u, hold);
    pictures.push_back(Pixels(*frame));
  }
  EXPECT_FALSE(reader.GetNext(frames.NewFrame(), nullptr));
  EXPECT_NE(pictures[0], pictures[1]);
  EXPECT_NE(pictures[1], pictures[2]);
}

TEST_F(StreamToolsTest, ImageIsScaledToTheWholeCanvas) {
  ASSERT_EQ(0, Run("pxrecord",
                   {"-o", stream_, "-t", "1", "--led-rows=16", "--led-cols=32", kImage, kImage}))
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
      // Integer division maps each 8 x 8 block to one image pixel: x = 20, y = 9 gives row 1,
      // column 2, that is {128, 64, 32}.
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
  // The placeholder is needed because stream_ is not known until SetUp() has made the folder,
  // while these arguments are built when the tests are registered.
  std::vector<std::string> args;  // "OUT" stands for the stream path.
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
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
  // Exactly 1: a tool that crashed or ran into the time limit gives -1 and fails this check as
  // well.
  EXPECT_EQ(1, Run("pxrecord", args));
  EXPECT_FALSE(Exists(stream_));
}

// A failed recording never costs the stream recorded before.
TEST_P(BadRecordingTest, KeepsAnExistingStreamWhole) {
  {
    // The inner block closes the file, so its text is written out before pxrecord starts.
    std::ofstream old(stream_);
    old << "the stream recorded before";
  }
  std::vector<std::string> args = GetParam().args;
  for (std::string &arg : args) {
    if (arg == "OUT") arg = stream_;
  }
  EXPECT_EQ(1, Run("pxrecord", args));
  std::ifstream kept(stream_);
  std::stringstream text;
  text << kept.rdbuf();
  EXPECT_EQ("the stream recorded before", text.str());
  EXPECT_EQ(std::vector<std::string>{}, OtherFiles()) << "temporary files left behind";
}

// MissingImage puts a good image first, so the failure comes only at the second one. BadHoldTime's
// 5ms starts with a digit that a lenient number parser would take as 5.
INSTANTIATE_TEST_SUITE_P(
    Recordings, BadRecordingTest,
    ::testing::Values(BadRecording{"NoOutput", {"--demo=2"}},
                      BadRecording{"NothingToRecord", {"-o", "OUT"}},
                      BadRecording{"DemoAndImages", {"-o", "OUT", "--demo=2", kImage}},
                      BadRecording{"MissingImage", {"-o", "OUT", kImage, "/nonexistent.png"}},
                      BadRecording{"NotAnImage", {"-o", "OUT", PXWALL_SOURCE_DIR "/README.md"}},
                      BadRecording{"BadHoldTime", {"-o", "OUT", "-t", "5ms", "--demo=2"}}),
    CaseName());

// A stream named through a symbolic link is replaced where the link points,
// with the mode the replaced file had.
TEST_F(StreamToolsTest, RecordingReplacesTheLinkedStreamAndKeepsItsMode) {
  const std::string target = folder_ + "/target.stream";
  {
    std::ofstream old(target);
    old << "the stream recorded before";
  }
  // Differs from the 0644 that a newly created file usually gets under the common umask 022, so a
  // replacement with a default mode is noticed.
  ASSERT_EQ(0, chmod(target.c_str(), 0600));
  // A relative target is resolved from the link's own folder, not from the working directory, so
  // it names the file made above.
  ASSERT_EQ(0, symlink("target.stream", stream_.c_str()));
  ASSERT_EQ(
      0, Run("pxrecord", {"-o", stream_, "--demo=2", "-t", "5", "--led-rows=16", "--led-cols=32"}))
      << stderr_;
  struct stat link_stat, target_stat;
  // lstat() looks at the link itself and shows whether it is still one; the stat() below follows
  // links to the file.
  ASSERT_EQ(0, lstat(stream_.c_str(), &link_stat));
  EXPECT_TRUE(S_ISLNK(link_stat.st_mode));
  ASSERT_EQ(0, stat(target.c_str(), &target_stat));
  EXPECT_EQ(0600u, target_stat.st_mode & 07777);
  EXPECT_EQ(std::vector<std::string>{"target.stream"}, OtherFiles());

  TestFrames frames(16, 32, 1);
  FileStreamIO io(open(target.c_str(), O_RDONLY));
  StreamReader reader(&io);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(reader.GetNext(frames.NewFrame(), nullptr)) << i;
  EXPECT_FALSE(reader.GetNext(frames.NewFrame(), nullptr));
}

// How pxplay takes the geometry of a stream recorded with `recorded` flags:
// from the stream, unless its flags give any; one message where they differ.
struct PlayGeometry {
  const char *name;
  std::vector<std::string> recorded;  // pxrecord's --led- flags.
  bool older_stream;                  // The header's shape word cleared, as before it was kept.
  std::vector<std::string> played;    // pxplay's --led- flags of the geometry.
  int status;
  const char *message;  // All of stderr after the stream's name; "" for none.
};

void PrintTo(const PlayGeometry &c, std::ostream *os) {
  *os << c.name;
}

class PlayGeometryTest : public StreamToolsTest,
                         public ::testing::WithParamInterface<PlayGeometry> {};

TEST_P(PlayGeometryTest, PlaysAsRecordedUnlessFlagsSayOtherwise) {
  const PlayGeometry &c = GetParam();
  std::vector<std::string> record = {"-o", stream_, "--demo=2", "-t", "1"};
  record.insert(record.end(), c.recorded.begin(), c.recorded.end());
  ASSERT_EQ(0, Run("pxrecord", record)) << stderr_;
  if (c.older_stream) {
    // Opening for both input and output keeps the existing bytes, so the write changes bytes 16 to
    // 23 and leaves the length alone.
    std::fstream file(stream_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(16);
    // The length is given because the text starts with a zero byte and would otherwise count as
    // empty.
    file.write("\0\0\0\0\0\0\0\0", 8);
  }
  std::vector<std::string> play = {"--once", "--led-no-drop-privs", "--led-slowdown-gpio=0"};
  play.insert(play.end(), c.played.begin(), c.played.end());
  play.push_back(stream_);
  EXPECT_EQ(c.status, Run("pxplay", play)) << stderr_;
  // The whole of stderr is compared, so a case with an empty message also fails on any stray
  // warning.
  EXPECT_EQ(*c.message ? stream_ + c.message : "", stderr_);
}

const std::vector<std::string> kRecorded = {"--led-rows=16", "--led-cols=32"};
// Two chained panels of 32 columns make 64 x 16 pixels on the wires; the U-mapper folds them into
// a picture of 32 x 32, the same 1024 pixels.
const std::vector<std::string> kMapped = {"--led-rows=16", "--led-cols=32", "--led-chain=2",
                                          "--led-pixel-mapper=U-mapper"};
// The messages show the chain multiplied into the columns: --led-cols=32 with --led-chain=2 reads
// as --led-cols=64. WithOneFlagOfTheGeometry expects 32 rows, not the recorded 16, because flags
// left out fall back to defaults; two outputs then give 2 * 32 = 64 pixels of height.
INSTANTIATE_TEST_SUITE_P(
    Streams, PlayGeometryTest,
    ::testing::Values(
        PlayGeometry{"WithoutFlags", kRecorded, false, {}, 0, ""},
        PlayGeometry{"WithTheSameFlags", kRecorded, false, kRecorded, 0, ""},
        // A chain of two panels of half the columns puts out the same bits.
        PlayGeometry{"AsAChainOfTheSameColumns",
                     kRecorded,
                     false,
                     {"--led-rows=16", "--led-cols=16", "--led-chain=2"},
                     0,
                     ""},
        PlayGeometry{"WithOtherFlags",
                     kRecorded,
                     false,
                     {"--led-rows=16", "--led-cols=64"},
                     1,
                     ": recorded for 32 x 16 pixels on --led-rows=16 --led-cols=32 "
                     "--led-parallel=1, not the 64 x 16 pixels on --led-rows=16 --led-cols=64 "
                     "--led-parallel=1 of the --led- flags given: leave out the flags of the "
                     "geometry to play it as recorded\n"},
        // One flag of the geometry makes the flags decide all of it.
        PlayGeometry{"WithOneFlagOfTheGeometry",
                     kRecorded,
                     false,
                     {"--led-parallel=2"},
                     1,
                     ": recorded for 32 x 16 pixels on --led-rows=16 --led-cols=32 "
                     "--led-parallel=1, not the 32 x 64 pixels on --led-rows=32 --led-cols=32 "
                     "--led-parallel=2 of the --led- flags given: leave out the flags of the "
                     "geometry to play it as recorded\n"},
        PlayGeometry{"MappedWithoutFlags",
                     kMapped,
                     false,
                     {},
                     1,
                     ": recorded for 32 x 32 pixels on --led-rows=16 --led-cols=64 "
                     "--led-parallel=1: its panels showed them through a pixel mapper or "
                     "multiplexing, which the stream does not name: give the --led- flags it "
                     "was recorded with\n"},
        PlayGeometry{"MappedWithItsFlags", kMapped, false, kMapped, 0, ""},
        PlayGeometry{"OlderStreamWithoutFlags",
                     kRecorded,
                     true,
                     {},
                     1,
                     ": recorded for 32 x 16 pixels: give the --led- flags it was recorded with "
                     "(it was recorded by an older pxrecord, which kept no more of the "
                     "geometry)\n"},
        PlayGeometry{"OlderStreamWithItsFlags", kRecorded, true, kRecorded, 0, ""}),
    CaseName());

// Each case does one kind of damage and turns the other off: cut_after_frames = -1 for no cut,
// bad_size_frame = 0 for no bad header.
struct DamagedStream {
  const char *name;
  int cut_after_frames;  // Whole frames kept before the cut; -1: not cut.
  int cut_extra_bytes;   // Bytes of the next frame kept.
  int bad_size_frame;    // 0, or the frame whose header announces another size.
  const char *message;   // After the stream's name.
};

void PrintTo(const DamagedStream &c, std::ostream *os) {
  *os << c.name;
}

class DamagedStreamTest : public StreamToolsTest,
                          public ::testing::WithParamInterface<DamagedStream> {};

// Played once, a stream that stops short of its end says where and fails.
TEST_P(DamagedStreamTest, PlayerSaysWhereAndFails) {
  const DamagedStream &c = GetParam();
  ASSERT_EQ(
      0, Run("pxrecord", {"-o", stream_, "--demo=3", "-t", "1", "--led-rows=16", "--led-cols=32"}))
      << stderr_;
  std::string bytes;
  {
    std::ifstream in(stream_);
    std::stringstream text;
    text << in.rdbuf();
    bytes = text.str();
  }
  constexpr size_t kHeader = 32;
  // Three records of equal length follow the header, as the frames share one geometry, so frame n
  // starts at kHeader + (n - 1) * record. The XOR below flips one bit of the size field, so the
  // result always differs from the right size.
  const size_t record = (bytes.size() - kHeader) / 3;
  // The frame header's size field follows its 4-byte magic number.
  if (c.bad_size_frame > 0) bytes[kHeader + (c.bad_size_frame - 1) * record + 4] ^= 1;
  // cut_extra_bytes must stay below one record to end inside the next frame.
  // CutInsideTheFirstFrameHeader keeps 32 + 0 + 10 = 42 bytes.
  if (c.cut_after_frames >= 0)
    bytes.resize(kHeader + c.cut_after_frames * record + c.cut_extra_bytes);
  {
    std::ofstream out(stream_, std::ios::trunc);
    out << bytes;
  }
  // The flags repeat the recorded geometry, so a mismatch there cannot be what makes pxplay fail.
  EXPECT_EQ(1, Run("pxplay", {"--once", "--led-no-drop-privs", "--led-slowdown-gpio=0",
                              "--led-rows=16", "--led-cols=32", stream_}));
  EXPECT_EQ(stream_ + c.message, stderr_);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DamagedStreamTest,
    ::testing::Values(DamagedStream{"CutInsideTheSecondFrame", 1, 5000, 0,
                                    ": the stream ends inside frame 2: the file was cut short\n"},
                      DamagedStream{"CutInsideTheFirstFrameHeader", 0, 10, 0,
                                    ": the stream ends inside frame 1: the file was cut short\n"},
                      DamagedStream{"ThirdFrameOfAnotherSize", -1, 0, 3,
                                    ": frame 3 is damaged; the stream stops there\n"}),
    CaseName());

}  // namespace
}  // namespace rgb_matrix
