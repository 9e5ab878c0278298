/*
 * Tests recording LED frames into a stream and playing them back, over memory, a file and a
 * scripted stream that can deliver short reads or refuse writes. Most tests share a fixture that
 * paints three distinct frames, records them with set hold times and compares replayed pixels with
 * the originals. The damage tests record the same bytes first, patch words or cut the end, and
 * then check the return value, the reader's state and what was printed to stderr. Two reader
 * outcomes are kept apart throughout: STREAM_READING after a failed read means the data ran out or
 * a frame was skipped, while STREAM_ERROR lasts until Rewind.
 */
#include "framestream.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case-name.h"
#include "matrix-fixture.h"
#include "test-frames.h"

namespace rgb_matrix {
namespace {

using internal::TestFrames;

// Size in bytes of the file header and also of the header before each frame, so frame i starts at
// 32 + i * (32 + frame size).
constexpr size_t kHeaderSize = 32;

// Copies the serialized bit planes into a string, so the result can still be compared after the
// frame has been changed.
std::string Pixels(const FrameCanvas &frame) {
  const char *data;
  size_t len;
  frame.Serialize(&data, &len);
  return std::string(data, len);
}

size_t FrameSize(const FrameCanvas &frame) {
  return Pixels(frame).size();
}

// Gives each frame its own picture.
void Paint(FrameCanvas *frame, int seed) {
  // Clearing first makes the picture depend on the seed alone, whatever the frame held before.
  frame->Clear();
  for (int i = 0; i < 20; ++i) {
    // The modulo keeps positions inside small frames. Seed 1 on a 32 x 16 frame starts at (7, 1)
    // and goes on to (10, 2). Seeds up to 5 keep red at 219 or below, within a colour byte.
    frame->SetPixel((seed * 7 + i * 3) % frame->width(), (seed + i) % frame->height(),
                    40 * seed + i, 255 - seed, 9 * i);
  }
}

// Collects the stream from its start, wherever the read position was, and leaves that position at
// the end.
std::string ReadAll(StreamIO *io) {
  io->Rewind();
  std::string all;
  char chunk[4096];
  // Signed, so that a read error of -1 ends the loop just as the 0 at the end of the stream does.
  ssize_t got;
  while ((got = io->Read(chunk, sizeof(chunk))) > 0) all.append(chunk, got);
  return all;
}

// Overwrites four bytes in the machine's own byte order. The string must already reach to offset +
// 4, since nothing is grown here. memcpy also allows offsets that are not aligned.
void PutWord32(std::string *bytes, size_t offset, uint32_t value) {
  memcpy(&(*bytes)[offset], &value, sizeof(value));
}

uint32_t Word32(const std::string &bytes, size_t offset) {
  uint32_t value;
  memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

uint64_t Word64(const std::string &bytes, size_t offset) {
  uint64_t value;
  memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

// A stream whose content the test replaces, and which hands out at most
// `chunk` bytes per Read and Append as pipes and sockets do.
class ScriptedStream : public StreamIO {
 public:
  // By default the chunk is unlimited; a chunk of 0 makes a stream that accepts and returns
  // nothing, without reporting an error.
  explicit ScriptedStream(std::string content = "", size_t chunk = SIZE_MAX)
      : content_(std::move(content)), chunk_(chunk) {}
  void Rewind() override { pos_ = 0; }
  ssize_t Read(void *buf, size_t count) override {
    // At the end of the content this gives 0, the end-of-stream result. pos_ must not lie beyond
    // the content, because the unsigned subtraction would wrap around.
    const size_t n = std::min({count, chunk_, content_.size() - pos_});
    memcpy(buf, content_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  ssize_t Append(const void *data, size_t count) override {
    if (fail_appends_) return -1;
    const size_t n = std::min(count, chunk_);
    content_.append(static_cast<const char *>(data), n);
    return n;
  }

  // Keeps pos_ as it is, so rewind before reading the new content.
  void set_content(std::string content) { content_ = std::move(content); }
  const std::string &content() const { return content_; }
  void set_fail_appends(bool fail) { fail_appends_ = fail; }

 private:
  std::string content_;
  const size_t chunk_;
  size_t pos_ = 0;
  bool fail_appends_ = false;
};

// Frames of one small geometry, and a stream of three of them.
class FrameStreamTest : public ::testing::Test {
 protected:
  // An ordinary time and both ends of the 32-bit range, so that neither 0 nor the largest value
  // may be treated as special.
  static constexpr uint32_t kHoldTimes[3] = {40000, 0, 0xFFFFFFFF};

  FrameStreamTest() : frames_(16, 32, 1) {
    for (int i = 0; i < 3; ++i) {
      recorded_[i] = frames_.NewFrame();
      // Seeds 1 to 3 give different pictures, so a replay that repeats or swaps frames fails the
      // pixel comparison.
      Paint(recorded_[i], i + 1);
    }
    // A frame apart from the recorded ones, so matching pixels must have come through the stream.
    target_ = frames_.NewFrame();
  }

  // Uses a new writer each time, which puts one file header before the first frame. A failed
  // ASSERT leaves this function but not the test that called it.
  void Record(StreamIO *io) {
    StreamWriter writer(io);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.Stream(*recorded_[i], kHoldTimes[i]));
  }

  // The undamaged stream that other tests compare with or patch. Its layout is checked in
  // HeadersHoldGeometrySizesAndHoldTimes.
  std::string RecordedBytes() {
    MemStreamIO io;
    Record(&io);
    return ReadAll(&io);
  }

  // Reads the three frames back and then the end of the stream.
  void ExpectReplay(StreamReader *reader) {
    for (int i = 0; i < 3; ++i) {
      // A value that is none of the hold times, so a reader that leaves it unset is noticed, even
      // for the frame whose time is 0.
      uint32_t hold = 1234;
      ASSERT_TRUE(reader->GetNext(target_, &hold)) << "frame " << i;
      EXPECT_EQ(kHoldTimes[i], hold) << "frame " << i;
      EXPECT_EQ(Pixels(*recorded_[i]), Pixels(*target_)) << "frame " << i;
    }
    // Running out after whole frames returns false but is no error, which is why the state stays
    // at STREAM_READING. A null hold time pointer is accepted too.
    EXPECT_FALSE(reader->GetNext(target_, nullptr));
    EXPECT_EQ(StreamReader::STREAM_READING, reader->state());
  }

  TestFrames frames_;
  FrameCanvas *recorded_[3];
  FrameCanvas *target_;
};

// EXPECT_EQ takes its arguments by reference, so before C++17 the array needs this definition
// outside the class to link.
constexpr uint32_t FrameStreamTest::kHoldTimes[3];

TEST_F(FrameStreamTest, MemoryStreamReadsBackFramesAndHoldTimesAndRewinds) {
  MemStreamIO io;
  Record(&io);
  StreamReader reader(&io);
  ExpectReplay(&reader);
  // Asking again past the end keeps failing rather than starting over; going back to the first
  // frame takes an explicit Rewind.
  EXPECT_FALSE(reader.GetNext(target_, nullptr));

  reader.Rewind();
  EXPECT_EQ(StreamReader::STREAM_AT_BEGIN, reader.state());
  ExpectReplay(&reader);
}

TEST_F(FrameStreamTest, FileStreamReadsBackWhatWasWritten) {
  std::string folder = ::testing::TempDir() + "framestream-XXXXXX";
  // mkdtemp writes the unique name over the X characters, so it needs the string's own writable
  // buffer.
  ASSERT_NE(nullptr, mkdtemp(&folder[0]));
  const std::string path = folder + "/three.stream";
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    FileStreamIO io(fd);
    Record(&io);
  }
  {
    // The writing stream's scope has ended by now, so the frames are read through a fresh
    // descriptor.
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    FileStreamIO io(fd);
    StreamReader reader(&io);
    ExpectReplay(&reader);
    reader.Rewind();
    ExpectReplay(&reader);
  }
  EXPECT_EQ(0, unlink(path.c_str()));
  // rmdir succeeds on an empty folder alone, so this also shows that no other file was left there.
  EXPECT_EQ(0, rmdir(folder.c_str()));
}

TEST_F(FrameStreamTest, PartialReadsAndAppendsStillCarryWholeFrames) {
  // With 7 bytes per call, one 32-byte header takes five calls: four of 7 bytes and one of 4.
  // Writer and reader must both carry on after a short count.
  ScriptedStream io("", 7);
  Record(&io);
  EXPECT_EQ(RecordedBytes(), io.content());
  StreamReader reader(&io);
  ExpectReplay(&reader);
}

TEST_F(FrameStreamTest, HeadersHoldGeometrySizesAndHoldTimes) {
  const std::string bytes = RecordedBytes();
  const size_t frame_size = FrameSize(*recorded_[0]);
  // One file header, then three records of header plus pixels. The offsets used below depend on
  // this total, hence the ASSERT.
  ASSERT_EQ(kHeaderSize + 3 * (kHeaderSize + frame_size), bytes.size());

  EXPECT_EQ(0xED0C5A48u, Word32(bytes, 0));
  // The words at 4, 8 and 12 are the bytes per frame, the width and the height, in that order.
  EXPECT_EQ(frame_size, Word32(bytes, 4));
  EXPECT_EQ(32u, Word32(bytes, 8));
  EXPECT_EQ(16u, Word32(bytes, 12));
  // The shape of the bit planes: 16 rows, 1 parallel chain, 32 columns.
  EXPECT_EQ(16u | 1u << 16 | uint64_t{32} << 32, Word64(bytes, 16));
  // Zero here includes the flag for wide GPIO, bit 0 of byte 24, which
  // WideGpioStreamIsRefusedWithMessage sets.
  EXPECT_EQ(0u, Word64(bytes, 24));
  for (int i = 0; i < 3; ++i) {
    // For i = 1 this is 32 + 32 + frame_size, just behind the first frame's pixels.
    const size_t at = kHeaderSize + i * (kHeaderSize + frame_size);
    EXPECT_EQ(0x12345678u, Word32(bytes, at));
    EXPECT_EQ(frame_size, Word32(bytes, at + 4));
    EXPECT_EQ(kHoldTimes[i], Word32(bytes, at + 8));
    // The header beyond the hold time is written as zeros, not left with stray memory contents, so
    // equal frames give equal bytes.
    EXPECT_EQ(0u, Word32(bytes, at + 12));
    EXPECT_EQ(0u, Word64(bytes, at + 16));
    EXPECT_EQ(0u, Word64(bytes, at + 24));
    EXPECT_EQ(Pixels(*recorded_[i]), bytes.substr(at + kHeaderSize, frame_size));
  }
}

TEST_F(FrameStreamTest, RefusedAppendMakesStreamFail) {
  ScriptedStream failing;
  failing.set_fail_appends(true);
  EXPECT_FALSE(StreamWriter(&failing).Stream(*recorded_[0], 1));
  // Here each Append returns 0 instead of -1. A writer that simply retried until done would never
  // return.
  ScriptedStream accepting_nothing("", 0);
  EXPECT_FALSE(StreamWriter(&accepting_nothing).Stream(*recorded_[0], 1));
}

TEST_F(FrameStreamTest, EmptyStreamIsAnErrorWithoutMessage) {
  MemStreamIO io;
  StreamReader reader(&io);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(reader.GetNext(target_, nullptr));
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  // Without a file header there is nothing to play, so this is an error, unlike the end reached
  // after whole frames.
  EXPECT_EQ(StreamReader::STREAM_ERROR, reader.state());
}

// Damage done to a recorded stream of three frames, and how the reader takes
// the first GetNext.
struct Damage {
  const char *name;
  size_t offset;       // Where a 32-bit word is replaced...
  uint32_t value;      // ...by this value.
  size_t truncate_at;  // Then the stream is cut here; SIZE_MAX keeps it whole.
  StreamReader::State state_after;
};

// GoogleTest finds this function by its name and argument type and prints the case's name instead
// of the struct's raw bytes.
void PrintTo(const Damage &c, std::ostream *os) {
  *os << c.name;
}

class DamagedStreamTest : public FrameStreamTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedStreamTest, FirstFrameFailsWithoutMessage) {
  const Damage &damage = GetParam();
  std::string bytes = RecordedBytes();
  // The patch comes before the cut. Cases that only cut the stream write the correct magic number
  // back, which changes nothing.
  PutWord32(&bytes, damage.offset, damage.value);
  if (damage.truncate_at != SIZE_MAX) bytes.resize(damage.truncate_at);
  ScriptedStream io(bytes);
  StreamReader reader(&io);

  ::testing::internal::CaptureStderr();
  // Taken before the read, to show that a failed GetNext leaves the canvas alone even when, as in
  // FrameCutShort, 100 bytes of pixels were available.
  const std::string before = Pixels(*target_);
  EXPECT_FALSE(reader.GetNext(target_, nullptr));
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  // A frame cut short counts as the end of the stream and keeps STREAM_READING, while a wrong
  // magic number or a short file header gives STREAM_ERROR.
  EXPECT_EQ(damage.state_after, reader.state());
  EXPECT_EQ(before, Pixels(*target_));
  if (damage.state_after == StreamReader::STREAM_ERROR) {
    EXPECT_FALSE(reader.GetNext(target_, nullptr));
  }
  // Only a whole file header with its magic number tells a geometry.
  const bool header_whole = damage.offset != 0 || damage.truncate_at == SIZE_MAX;
  // BadFileMagic has a whole header but the wrong number, and ShortFileHeader the right number but
  // 31 bytes, so both expect false. Damage at offset 32 leaves the file header intact and expects
  // true.
  const bool file_magic = damage.offset != 0 || damage.value == 0xED0C5A48;
  StreamGeometry geometry;
  // The reader has already moved this stream on, so the geometry must be read from the start
  // regardless of the current position.
  EXPECT_EQ(header_whole && file_magic, ReadStreamGeometry(&io, &geometry));
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedStreamTest,
    ::testing::Values(
        Damage{"BadFileMagic", 0, 0xED0C5A49, SIZE_MAX, StreamReader::STREAM_ERROR},
        Damage{"ShortFileHeader", 0, 0xED0C5A48, 31, StreamReader::STREAM_ERROR},
        Damage{"BadFrameMagic", 32, 0x87654321, SIZE_MAX, StreamReader::STREAM_ERROR},
        Damage{"ShortFrameHeader", 32, 0x12345678, 32 + 20, StreamReader::STREAM_READING},
        Damage{"FrameCutShort", 32, 0x12345678, 32 + 32 + 100, StreamReader::STREAM_READING}),
    CaseName());

// A stream file as a crash or a full disk may leave it, and how much of it
// ReadStreamExtent finds whole: where a program appending over several runs
// goes on.
struct Extent {
  const char *name;
  // The frame whose header gets `value` for its word at `word` (-1: the file
  // header's, -2: none), and what of the three frames' stream is kept: the
  // file header, `records` frames with their headers and `extra` bytes.
  int damaged;
  // A byte offset within the header, not an index: 4 selects the frame size.
  size_t word;
  uint32_t value;
  // extra may be negative: with no records, -1 leaves 31 bytes, one short of a file header.
  long records, extra;
  bool stream;  // Whether it starts as a stream.
  uint64_t frames;
};

void PrintTo(const Extent &c, std::ostream *os) {
  *os << c.name;
}

class StreamExtentTest : public FrameStreamTest, public ::testing::WithParamInterface<Extent> {
 protected:
  // A file holding `bytes`, open for reading and writing.
  int FileOf(const std::string &bytes) {
    folder_ = ::testing::TempDir() + "framestream-XXXXXX";
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can only be used in
    // functions returning void.
    EXPECT_NE(nullptr, mkdtemp(&folder_[0]));
    path_ = folder_ + "/stream";
    // The caller closes this descriptor; TearDown removes just the file and its folder.
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    return fd;
  }
  // Runs even when an ASSERT ended the test early, so the folder does not stay behind.
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }
  std::string folder_, path_;
};

TEST_P(StreamExtentTest, FindsTheWholeFramesFromTheStartOn) {
  const Extent &c = GetParam();
  std::string bytes = RecordedBytes();
  // Signed, because it is added to extra below, which can be negative.
  const long record = static_cast<long>(kHeaderSize + FrameSize(*recorded_[0]));
  if (c.damaged >= 0) PutWord32(&bytes, kHeaderSize + c.damaged * record + c.word, c.value);
  if (c.damaged == -1) PutWord32(&bytes, c.word, c.value);
  // CutInsideTheLastFrame keeps 32 + 2 * record + 132 bytes: two whole frames, the third one's
  // header and 100 bytes of its pixels.
  bytes.resize(static_cast<size_t>(static_cast<long>(kHeaderSize) + c.records * record + c.extra));
  const int fd = FileOf(bytes);
  ASSERT_GE(fd, 0);
  // Any offset other than the start or the end would do; it shows below whether the scan put the
  // descriptor back.
  ASSERT_EQ(7, lseek(fd, 7, SEEK_SET));
  StreamExtent extent;
  // A marker that no case expects, to tell an untouched result from a count of 0.
  extent.frames = 99;
  ASSERT_EQ(c.stream, ReadStreamExtent(fd, &extent));
  EXPECT_EQ(7, lseek(fd, 0, SEEK_CUR)) << "the descriptor's offset moved";
  close(fd);
  if (!c.stream) {
    EXPECT_EQ(99u, extent.frames) << "changed, though no stream";
    return;
  }
  // Counting stops at the first bad record. With frame 1 damaged the result is 1, although frame 2
  // behind it is intact.
  EXPECT_EQ(c.frames, extent.frames);
  // Leaves out any partial record at the end, so this is the offset at which the next frame's
  // header belongs.
  EXPECT_EQ(kHeaderSize + c.frames * record, extent.whole_bytes);
  EXPECT_EQ(32, extent.geometry.width);
  EXPECT_EQ(16, extent.geometry.height);
  EXPECT_EQ(FrameSize(*recorded_[0]), extent.geometry.frame_bytes);
  EXPECT_EQ(16, extent.geometry.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Extents, StreamExtentTest,
    ::testing::Values(Extent{"Whole", -2, 0, 0, 3, 0, true, 3},
                      Extent{"NoFrameYet", -2, 0, 0, 0, 0, true, 0},
                      Extent{"CutInsideTheLastFrame", -2, 0, 0, 2, 32 + 100, true, 2},
                      Extent{"CutInsideTheLastFrameHeader", -2, 0, 0, 2, 10, true, 2},
                      Extent{"ZeroedFrameHeader", 1, 0, 0, 3, 0, true, 1},
                      Extent{"FrameOfAnotherSize", 1, 4, 1, 3, 0, true, 1},
                      Extent{"NoStream", -1, 0, 0x12345678, 3, 0, false, 0},
                      Extent{"ShortFileHeader", -2, 0, 0, 0, -1, false, 0}),
    CaseName());

// A stream begun in one run and continued in the next replays as one.
TEST_F(FrameStreamTest, AContinuedStreamReadsAsOne) {
  MemStreamIO io;
  ASSERT_TRUE(StreamWriter(&io).Stream(*recorded_[0], kHoldTimes[0]));
  StreamWriter continuing(&io);
  // Tells the new writer that the file header is already there. A second header in the middle
  // would make the bytes differ from those of a single run.
  continuing.ContinueStream();
  for (int i = 1; i < 3; ++i) ASSERT_TRUE(continuing.Stream(*recorded_[i], kHoldTimes[i]));
  EXPECT_EQ(RecordedBytes(), ReadAll(&io));
  StreamReader reader(&io);
  ExpectReplay(&reader);
}

TEST_F(FrameStreamTest, FrameOfAnotherSizeIsSkippedAndReplayGoesOn) {
  std::string bytes = RecordedBytes();
  // Only the announced size grows by one; the stored pixels keep their length. The next header
  // therefore still lies one normal record further on, and the second GetNext must find it there.
  PutWord32(&bytes, kHeaderSize + 4, FrameSize(*recorded_[0]) + 1);
  ScriptedStream io(bytes);
  StreamReader reader(&io);
  EXPECT_FALSE(reader.GetNext(target_, nullptr));
  // Not an error, so the caller may go on without Rewind. ReadStreamExtent differs: it stops
  // counting at such a frame.
  EXPECT_EQ(StreamReader::STREAM_READING, reader.state());
  uint32_t hold;
  ASSERT_TRUE(reader.GetNext(target_, &hold));
  EXPECT_EQ(kHoldTimes[1], hold);
  EXPECT_EQ(Pixels(*recorded_[1]), Pixels(*target_));
}

TEST_F(FrameStreamTest, WideGpioStreamIsRefusedWithMessage) {
  std::string bytes = RecordedBytes();
  // Sets the wide GPIO flag in the file header and leaves the rest valid, so the refusal can come
  // from this bit alone.
  bytes[24] |= 1;
  ScriptedStream io(bytes);
  StreamReader reader(&io);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(reader.GetNext(target_, nullptr));
  EXPECT_EQ(
      "This stream was written with wide (64-bit) GPIO width support but this library is "
      "compiled with 32 bit GPIO width (see ENABLE_WIDE_GPIO_COMPUTE_MODULE setting in "
      "lib/Makefile)\n",
      ::testing::internal::GetCapturedStderr());
  EXPECT_EQ(StreamReader::STREAM_ERROR, reader.state());
}

// A header announcing frames of any size but the canvas's own could never be
// played; it must be refused before the reader allocates for it.
struct AnnouncedSize {
  const char *name;
  // 64 bits wide, to hold both the relative -1 and 0xFFFFFFF0.
  int64_t size;   // Bytes per frame in the file header...
  bool relative;  // ...or that many more than the canvas's own.
};

void PrintTo(const AnnouncedSize &c, std::ostream *os) {
  *os << c.name;
}

class FrameSizeTest : public FrameStreamTest,
                      public ::testing::WithParamInterface<AnnouncedSize> {};

TEST_P(FrameSizeTest, HeaderWithOtherFrameSizeIsRefused) {
  const AnnouncedSize &announced = GetParam();
  std::string bytes = RecordedBytes();
  // For OneByteLess the -1 is converted to unsigned and the sum wraps around to the frame size
  // minus one, which then fits the 32-bit word.
  PutWord32(&bytes, 4, announced.size + (announced.relative ? FrameSize(*target_) : 0));
  ScriptedStream io(bytes);
  StreamReader reader(&io);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(reader.GetNext(target_, nullptr));
  const std::string message = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, message.find("Please use the same settings for record/replay"));
  EXPECT_EQ(StreamReader::STREAM_ERROR, reader.state());
  EXPECT_FALSE(reader.GetNext(target_, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameSizeTest,
                         ::testing::Values(AnnouncedSize{"OneByteLess", -1, true},
                                           AnnouncedSize{"OneByteMore", 1, true},
                                           AnnouncedSize{"Zero", 0, false},
                                           AnnouncedSize{"Absurd", 0xFFFFFFF0, false}),
                         CaseName());

TEST(FrameStreamGeometryTest, StreamOfOtherGeometryIsRefusedUntilRewind) {
  TestFrames small(32, 64, 1);
  // 64 rows on each of 2 parallel chains make the height of 128 checked below.
  TestFrames large(64, 192, 2);
  FrameCanvas *recorded = small.NewFrame();
  FrameCanvas *wall = large.NewFrame();
  ASSERT_EQ(192, wall->width());
  ASSERT_EQ(128, wall->height());
  Paint(recorded, 5);
  MemStreamIO io;
  StreamWriter writer(&io);
  ASSERT_TRUE(writer.Stream(*recorded, 10));

  StreamReader reader(&io);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(reader.GetNext(wall, nullptr));
  // The repeated call must fail silently, since the captured text below holds the message just
  // once.
  EXPECT_FALSE(reader.GetNext(wall, nullptr));
  EXPECT_EQ(
      "This stream is for 64x32, can't play on 192x128. Please use the same settings for "
      "record/replay\n",
      ::testing::internal::GetCapturedStderr());
  EXPECT_EQ(StreamReader::STREAM_ERROR, reader.state());

  FrameCanvas *fitting = small.NewFrame();
  // Even a frame of the right size is refused now: the error belongs to the reader, not to the
  // canvas passed in.
  EXPECT_FALSE(reader.GetNext(fitting, nullptr));
  reader.Rewind();
  ASSERT_TRUE(reader.GetNext(fitting, nullptr));
  EXPECT_EQ(Pixels(*recorded), Pixels(*fitting));
}

// Rewinding a reader over a stream that now starts with a header for larger
// frames must grow the reader's buffer before reading into it.
TEST(FrameStreamGeometryTest, ReusedReaderTakesLargerFrames) {
  TestFrames small(16, 32, 1);
  TestFrames large(32, 64, 2);
  FrameCanvas *small_frame = small.NewFrame();
  FrameCanvas *large_frame = large.NewFrame();
  Paint(small_frame, 1);
  Paint(large_frame, 2);
  ScriptedStream small_stream, large_stream;
  ASSERT_TRUE(StreamWriter(&small_stream).Stream(*small_frame, 1));
  ASSERT_TRUE(StreamWriter(&large_stream).Stream(*large_frame, 2));
  // If the second frame were not larger, the first one's buffer would be big enough and the test
  // would show nothing.
  ASSERT_LT(FrameSize(*small_frame), FrameSize(*large_frame));

  ScriptedStream io(small_stream.content());
  StreamReader reader(&io);
  FrameCanvas *small_target = small.NewFrame();
  // Reading a small frame first makes the reader set itself up for the small size.
  ASSERT_TRUE(reader.GetNext(small_target, nullptr));

  io.set_content(large_stream.content());
  // Must follow set_content, so that the next GetNext starts with the new file header instead of
  // continuing at the old position.
  reader.Rewind();
  FrameCanvas *large_target = large.NewFrame();
  uint32_t hold;
  ASSERT_TRUE(reader.GetNext(large_target, &hold));
  EXPECT_EQ(2u, hold);
  EXPECT_EQ(Pixels(*large_frame), Pixels(*large_target));
}

// The header carries the size a program draws on, after all pixel mappers.
TEST(FrameStreamMatrixTest, HeaderHoldsVisibleSizeOfMappedMatrix) {
  RGBMatrix::Options options = SmallPanelOptions();
  options.chain_length = 2;
  // Two chained panels form a 64 x 16 area; turning it by 90 degrees gives the 16 x 64 canvas
  // asserted below.
  options.pixel_mapper_config = "Rotate:90";
  RuntimeOptions runtime = KeepRootRuntime();
  // Leaves the GPIO hardware untouched, so the matrix can be created on a machine without any.
  runtime.do_gpio_init = false;
  RGBMatrix *matrix = RGBMatrix::CreateFromOptions(options, runtime);
  ASSERT_NE(nullptr, matrix);
  FrameCanvas *recorded = matrix->CreateFrameCanvas();
  ASSERT_EQ(16, recorded->width());
  ASSERT_EQ(64, recorded->height());
  Paint(recorded, 3);
  MemStreamIO io;
  ASSERT_TRUE(StreamWriter(&io).Stream(*recorded, 5));
  const std::string bytes = ReadAll(&io);
  EXPECT_EQ(16u, Word32(bytes, 8));
  EXPECT_EQ(64u, Word32(bytes, 12));
  // The visible size beside the shape of the bit planes, which the mapper
  // does not change: a chain of two 32 x 16 panels.
  StreamGeometry geometry;
  // ReadAll left the stream at its end, so this call too has to go back to the start itself.
  ASSERT_TRUE(ReadStreamGeometry(&io, &geometry));
  EXPECT_EQ(16, geometry.width);
  EXPECT_EQ(64, geometry.height);
  EXPECT_EQ(FrameSize(*recorded), geometry.frame_bytes);
  EXPECT_EQ(16, geometry.rows);
  EXPECT_EQ(64, geometry.columns);
  EXPECT_EQ(1, geometry.parallel);

  FrameCanvas *replayed = matrix->CreateFrameCanvas();
  StreamReader reader(&io);
  ASSERT_TRUE(reader.GetNext(replayed, nullptr));
  EXPECT_EQ(Pixels(*recorded), Pixels(*replayed));
  // The canvases belong to the matrix and go with it, so they are not deleted separately and must
  // not be used afterwards.
  delete matrix;
}

TEST(MemStreamIOTest, ReadReturnsWhatIsLeftThenZero) {
  MemStreamIO io;
  EXPECT_EQ(10, io.Append("0123456789", 10));
  char buf[32] = {};
  EXPECT_EQ(4, io.Read(buf, 4));
  // Appending goes to the end of the data and does not move the read position: 6 unread bytes plus
  // 3 new ones make the 9 read next.
  EXPECT_EQ(3, io.Append("abc", 3));
  EXPECT_EQ(9, io.Read(buf, sizeof(buf)));
  EXPECT_EQ("456789abc", std::string(buf, 9));
  EXPECT_EQ(0, io.Read(buf, sizeof(buf)));
  io.Rewind();
  // Reading does not use the data up. After Rewind both appended pieces, 10 + 3 bytes, come back
  // in one call.
  EXPECT_EQ(13, io.Read(buf, sizeof(buf)));
  EXPECT_EQ("0123456789abc", std::string(buf, 13));
}

}  // namespace
}  // namespace rgb_matrix
