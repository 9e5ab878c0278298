// Frame streams: recording finished frames with a display time each, and
// replaying them later without computing them again.
//
// A stream is a 32-byte file header followed, for every frame, by a 32-byte
// frame header and the frame's serialized bit planes (FrameCanvas::Serialize).
// All header fields are in host byte order. A stream replays only on a
// canvas of the geometry it was recorded from: same width, height and
// serialized size, i.e. a matrix built with the same options. The file
// header also records the shape of the bit planes (StreamGeometry) in its
// 64-bit word at offset 16, which older streams leave 0: panel rows in bits
// 0-15, parallel chains in bits 16-31, columns of a chain in bits 32-63.
//
// Threads: none of these classes lock; use each object (and the StreamIO it
// works on) from one thread at a time.
#ifndef RGBMATRIX_FRAMESTREAM_H
#define RGBMATRIX_FRAMESTREAM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

// The library's API: exported from the shared library, whose other symbols
// stay hidden.
#pragma GCC visibility push(default)

namespace rgb_matrix {

class FrameCanvas;

// A byte stream that can be appended to and read from the start.
class StreamIO {
 public:
  virtual ~StreamIO() {}

  // Goes back to the start for reading.
  virtual void Rewind() = 0;

  // Reads up to `count` bytes into `buf`. Returns the number read, 0 at the
  // end of the stream, negative on error.
  virtual ssize_t Read(void *buf, size_t count) = 0;

  // Appends up to `count` bytes. Returns the number accepted, negative on
  // error.
  virtual ssize_t Append(const void *data, size_t count) = 0;
};

// A stream over a file descriptor, which it owns: the destructor closes it.
// Reading and appending share the descriptor's one file offset.
class FileStreamIO : public StreamIO {
 public:
  // REQUIRES: `fd` is an open descriptor, readable and/or writable as the
  // stream will be used.
  explicit FileStreamIO(int fd);
  ~FileStreamIO() override;

  void Rewind() override;                                   // Seeks to offset 0.
  ssize_t Read(void *buf, size_t count) override;           // One read().
  ssize_t Append(const void *data, size_t count) override;  // One write().

 private:
  FileStreamIO(const FileStreamIO &) = delete;
  FileStreamIO &operator=(const FileStreamIO &) = delete;

  const int fd_;
};

// A stream in memory. Appending never moves the read position, so a stream
// written into a MemStreamIO can be read back from the same object.
class MemStreamIO : public StreamIO {
 public:
  MemStreamIO() : pos_(0) {}

  void Rewind() override;  // Read position to 0; the data stays.
  // Copies what is left up to `count`; returns that many bytes, 0 at the end.
  ssize_t Read(void *buf, size_t count) override;
  // Keeps a copy of all `count` bytes and returns `count`.
  ssize_t Append(const void *data, size_t count) override;

 private:
  std::string buffer_;
  size_t pos_;
};

// Writes frames to a StreamIO it borrows; the file header goes out together
// with the first frame.
class StreamWriter {
 public:
  // Writes nothing yet. REQUIRES: `io` outlives the writer.
  explicit StreamWriter(StreamIO *io);

  // Appends `frame` with its display time. Returns true when all frame bytes
  // were written, false when the stream refused them. Every frame of one
  // stream must come from the same matrix.
  bool Stream(const FrameCanvas &frame, uint32_t hold_time_us);

  // Appends to a stream that holds its file header already, as one that an
  // earlier writer of frames of the same geometry began (ReadStreamExtent
  // tells): writes no file header. REQUIRES: no frame was streamed yet.
  void ContinueStream();

 private:
  StreamWriter(const StreamWriter &) = delete;
  StreamWriter &operator=(const StreamWriter &) = delete;

  void WriteFileHeader(const FrameCanvas &frame, size_t buf_size);

  StreamIO *const io_;
  bool header_written_;
};

// What a stream's file header says of its frames.
struct StreamGeometry {
  int width = 0, height = 0;  // The visible size of the canvas recorded from.
  size_t frame_bytes = 0;     // The size of one serialized frame.
  // The shape of its bit planes: the matrix's --led-rows, --led-cols times
  // --led-chain and --led-parallel. 0 in streams written before it was kept.
  int rows = 0, columns = 0, parallel = 0;
};

// Reads the file header at the start of `io` into *geometry, after a
// Rewind. Returns false, *geometry unchanged, when `io` does not start with
// the header of a stream this library plays.
bool ReadStreamGeometry(StreamIO *io, StreamGeometry *geometry);

// How much of a stream file is whole, for appending to it: its geometry,
// and its frames from the first on up to one that is cut short or whose
// frame header is damaged (another magic, or another size than the file
// header gives), where a crash or a full disk left it.
struct StreamExtent {
  StreamGeometry geometry;
  uint64_t frames = 0;       // Whole frames from the start.
  uint64_t whole_bytes = 0;  // The file header and those frames.
};

// Reads the stream in the file `fd` into *extent by its headers alone,
// with pread (the descriptor's offset stays): a frame's data is passed by
// its size. Returns false, *extent unchanged, when the file does not start
// with the file header of a stream this library plays.
bool ReadStreamExtent(int fd, StreamExtent *extent);

// Reads frames back from a StreamIO it borrows.
class StreamReader {
 public:
  enum State {
    STREAM_AT_BEGIN = 0,  // The next GetNext reads the file header.
    STREAM_READING = 1,   // Header accepted; frames follow.
    STREAM_ERROR = 2,     // Not playable here; only Rewind leaves this state.
  };

  // Rewinds `io`. REQUIRES: `io` outlives the reader.
  explicit StreamReader(StreamIO *io);

  // Starts again at the file header.
  void Rewind();

  // Reads the next frame into `frame` and, if `hold_time_us` is not null, its
  // display time. Returns true on success. Returns false at the end of the
  // stream, on a read error or a frame of another size (the state stays
  // STREAM_READING, so Rewind restarts replay), and when the stream is not
  // playable on `frame` (state STREAM_ERROR; a mismatch of width, height,
  // frame size or GPIO width is explained on stderr, a damaged stream is
  // not). The file header is checked against the first `frame` after a
  // Rewind; later frames must have the same serialized size.
  bool GetNext(FrameCanvas *frame, uint32_t *hold_time_us);

  State state() const { return state_; }

 private:
  StreamReader(const StreamReader &) = delete;
  StreamReader &operator=(const StreamReader &) = delete;

  bool ReadFileHeader(const FrameCanvas &frame);

  StreamIO *const io_;
  size_t frame_buf_size_;
  State state_;
  // One frame header plus one frame; empty until the first file header was
  // accepted, grown when a later header announces larger frames.
  std::vector<char> header_frame_buffer_;
};

}  // namespace rgb_matrix

#pragma GCC visibility pop

#endif  // RGBMATRIX_FRAMESTREAM_H
