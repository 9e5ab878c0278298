/*
 * Records frames to a byte stream and plays them back. A stream is one file header followed by
 * records of equal size, each a frame header and the raw bit-plane bytes. The writer puts the file
 * header ahead of its first frame; the reader checks it against the canvas on the first fetch,
 * then takes one record per call. Both work through an abstract byte stream, implemented here over
 * a file descriptor and over memory. Two further functions learn a stream's geometry and its
 * number of complete frames without a canvas.
 */
#include "framestream.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "framebuffer-internal.h"
#include "led-matrix.h"

namespace rgb_matrix {
namespace {

// Headers are stored in the machine's own byte order, so a stream from a machine of the opposite
// order fails this comparison.
constexpr uint32_t kFileMagic = 0xED0C5A48;
constexpr uint32_t kFrameMagic = 0x12345678;

struct FileHeader {
  uint32_t magic;
  uint32_t buf_size;
  uint32_t width;
  uint32_t height;
  uint64_t shape;  // StreamGeometry's rows, parallel, columns (framestream.h).
  // The flag and the reserved bits share one 64-bit word, which brings the header to 16 + 8 + 8
  // bytes.
  uint64_t is_wide_gpio : 1;
  uint64_t flags_future_use : 63;
};

struct FrameHeader {
  uint32_t magic;
  uint32_t size;
  uint32_t hold_time_us;
  uint32_t future_use1;
  uint64_t future_use2;
  uint64_t future_use3;
};

// The structs are written and read as raw memory, so their layout is the file format. Any change
// in size would make existing streams unreadable.
static_assert(sizeof(FileHeader) == 32, "stream file header is 32 bytes");
static_assert(sizeof(FrameHeader) == 32, "stream frame header is 32 bytes");

// Appends until everything is accepted or the stream refuses. A stream that
// accepts nothing would otherwise be asked forever.
bool WriteAll(StreamIO *io, const void *data, size_t count) {
  const char *p = static_cast<const char *>(data);
  while (count > 0) {
    const ssize_t written = io->Append(p, count);
    if (written <= 0) return false;
    // A stream may accept only part of the data; the next round offers the rest.
    p += written;
    count -= written;
  }
  return true;
}

// Reads until `count` bytes are in or the stream ends or fails.
bool ReadAll(StreamIO *io, void *buf, size_t count) {
  char *p = static_cast<char *>(buf);
  while (count > 0) {
    const ssize_t got = io->Read(p, count);
    // Bytes read before the failure stay consumed, so the stream may then stand in the middle of a
    // record.
    if (got <= 0) return false;
    p += got;
    count -= got;
  }
  return true;
}

}  // namespace

// Takes over the descriptor, which the destructor closes, so the caller must not close it as well.
FileStreamIO::FileStreamIO(int fd) : fd_(fd) {
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

FileStreamIO::~FileStreamIO() {
  close(fd_);
}

void FileStreamIO::Rewind() {
  lseek(fd_, 0, SEEK_SET);
}

ssize_t FileStreamIO::Read(void *buf, size_t count) {
  return read(fd_, buf, count);
}

ssize_t FileStreamIO::Append(const void *data, size_t count) {
  return write(fd_, data, count);
}

void MemStreamIO::Rewind() {
  pos_ = 0;
}

ssize_t MemStreamIO::Read(void *buf, size_t count) {
  // At the end of the buffer this gives 0, which ReadAll takes as the end of the stream. The clamp
  // also keeps pos_ from passing the end.
  const size_t n = std::min(count, buffer_.size() - pos_);
  memcpy(buf, buffer_.data() + pos_, n);
  pos_ += n;
  return n;
}

// Data goes to the end of the buffer and pos_ stays put, so appending does not disturb reading.
ssize_t MemStreamIO::Append(const void *data, size_t count) {
  buffer_.append(static_cast<const char *>(data), count);
  return count;
}

StreamWriter::StreamWriter(StreamIO *io) : io_(io), header_written_(false) {}

// For appending to a stream that already starts with a file header; must be called before the
// first Stream call, which would otherwise write a second one.
void StreamWriter::ContinueStream() {
  header_written_ = true;
}

bool StreamWriter::Stream(const FrameCanvas &frame, uint32_t hold_time_us) {
  const char *data;
  size_t length;
  frame.Serialize(&data, &length);
  if (!header_written_) WriteFileHeader(frame, length);

  // Zeroing first puts defined values into the reserved fields.
  FrameHeader header = {};
  header.magic = kFrameMagic;
  header.size = length;
  header.hold_time_us = hold_time_us;
  WriteAll(io_, &header, sizeof(header));
  return WriteAll(io_, data, length);
}

void StreamWriter::WriteFileHeader(const FrameCanvas &frame, size_t buf_size) {
  FileHeader header = {};
  header.magic = kFileMagic;
  header.buf_size = buf_size;
  header.width = frame.width();
  header.height = frame.height();
  const internal::Framebuffer &planes = *frame.frame_;
  // Rows take bits 0 to 15, parallel chains 16 to 31 and columns start at 32. 32 rows, 2 chains
  // and 64 columns give 0x4000020020. The casts come before the shifts because an int is too
  // narrow for them.
  header.shape = static_cast<uint64_t>(planes.rows()) |
                 static_cast<uint64_t>(planes.parallel()) << 16 |
                 static_cast<uint64_t>(planes.columns()) << 32;
  header.is_wide_gpio = 0;  // Frames hold 32-bit GPIO words.
  WriteAll(io_, &header, sizeof(header));
  header_written_ = true;
}

// Leaves the stream just behind the file header on success. On failure the geometry is left
// untouched.
bool ReadStreamGeometry(StreamIO *io, StreamGeometry *geometry) {
  FileHeader header;
  io->Rewind();
  if (!ReadAll(io, &header, sizeof(header)) || header.magic != kFileMagic || header.is_wide_gpio) {
    return false;
  }
  geometry->width = static_cast<int>(header.width);
  geometry->height = static_cast<int>(header.height);
  geometry->frame_bytes = header.buf_size;
  geometry->rows = static_cast<int>(header.shape & 0xffff);
  geometry->parallel = static_cast<int>(header.shape >> 16 & 0xffff);
  // Masking to 31 bits keeps the value from turning negative as an int.
  geometry->columns = static_cast<int>(header.shape >> 32 & 0x7fffffff);
  return true;
}

bool ReadStreamExtent(int fd, StreamExtent *extent) {
  FileHeader header;
  // pread takes an explicit offset and does not move the descriptor's own position, so a reader
  // using the same descriptor is not disturbed.
  if (pread(fd, &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header)) ||
      header.magic != kFileMagic || header.is_wide_gpio) {
    return false;
  }
  // Running the header through a memory stream leaves the unpacking of the shape in one place. Its
  // checks have already passed above, so the result needs no test.
  MemStreamIO start;
  start.Append(&header, sizeof(header));
  StreamExtent whole;
  ReadStreamGeometry(&start, &whole.geometry);
  whole.whole_bytes = sizeof(header);
  struct stat file;
  if (fstat(fd, &file) != 0) return false;
  const uint64_t size = static_cast<uint64_t>(file.st_size);
  const uint64_t record = sizeof(FrameHeader) + header.buf_size;
  // Counts only records that fit entirely in the file. With frames of 45056 bytes a record is
  // 45088, so a file of 100000 bytes holds 2 frames and whole_bytes ends at 90208; the cut-off
  // third is left out.
  for (FrameHeader frame; whole.whole_bytes + record <= size; whole.whole_bytes += record) {
    if (pread(fd, &frame, sizeof(frame), static_cast<off_t>(whole.whole_bytes)) !=
            static_cast<ssize_t>(sizeof(frame)) ||
        frame.magic != kFrameMagic || frame.size != header.buf_size) {
      // A foreign or damaged header ends the count, but the frames before it still stand. A stream
      // with no complete frame is also a success, with a count of zero.
      break;
    }
    whole.frames++;
  }
  *extent = whole;
  return true;
}

StreamReader::StreamReader(StreamIO *io) : io_(io), frame_buf_size_(0), state_(STREAM_AT_BEGIN) {
  io_->Rewind();
}

// Also leaves the error state. The next GetNext reads the file header again and may be given a
// different canvas.
void StreamReader::Rewind() {
  io_->Rewind();
  state_ = STREAM_AT_BEGIN;
}

// Each refusal sets STREAM_ERROR, so later GetNext calls fail at once until Rewind is called.
bool StreamReader::ReadFileHeader(const FrameCanvas &frame) {
  FileHeader header;
  if (!ReadAll(io_, &header, sizeof(header)) || header.magic != kFileMagic) {
    state_ = STREAM_ERROR;
    return false;
  }
  if (header.width != static_cast<uint32_t>(frame.width()) ||
      header.height != static_cast<uint32_t>(frame.height())) {
    fprintf(stderr,
            "This stream is for %dx%d, can't play on %dx%d. Please use the same settings for "
            "record/replay\n",
            static_cast<int>(header.width), static_cast<int>(header.height), frame.width(),
            frame.height());
    state_ = STREAM_ERROR;
    return false;
  }
  if (header.is_wide_gpio) {
    fprintf(stderr,
            "This stream was written with %s GPIO width support but this library is compiled "
            "with %d bit GPIO width (see ENABLE_WIDE_GPIO_COMPUTE_MODULE setting in "
            "lib/Makefile)\n",
            "wide (64-bit)", 32);
    state_ = STREAM_ERROR;
    return false;
  }
  // The header comes from outside: a frame size other than the canvas's own
  // can never be deserialized, so refuse it before it decides an allocation.
  const char *data;
  size_t canvas_size;
  // Called only for the size; the data pointer is not used.
  frame.Serialize(&data, &canvas_size);
  if (header.buf_size != canvas_size) {
    fprintf(stderr,
            "This stream has frames of %u bytes, can't play on a canvas with frames of %zu "
            "bytes. Please use the same settings for record/replay\n",
            static_cast<unsigned>(header.buf_size), canvas_size);
    state_ = STREAM_ERROR;
    return false;
  }
  frame_buf_size_ = header.buf_size;
  state_ = STREAM_READING;
  // The buffer holds a frame header and its planes together, so a record is fetched in one go. It
  // only grows, and is kept across rewinds.
  if (header_frame_buffer_.size() < frame_buf_size_ + sizeof(FrameHeader)) {
    header_frame_buffer_.resize(frame_buf_size_ + sizeof(FrameHeader));
  }
  return true;
}

bool StreamReader::GetNext(FrameCanvas *frame, uint32_t *hold_time_us) {
  if (state_ == STREAM_AT_BEGIN && !ReadFileHeader(*frame)) return false;
  if (state_ != STREAM_READING) return false;

  char *const buffer = header_frame_buffer_.data();
  // The end of the stream and a truncated last record look the same to the caller, and neither
  // sets the error state.
  if (!ReadAll(io_, buffer, frame_buf_size_ + sizeof(FrameHeader))) return false;

  FrameHeader header;
  // The buffer is a char array without promised alignment for the struct, hence the copy.
  memcpy(&header, buffer, sizeof(header));
  if (header.magic != kFrameMagic) {
    state_ = STREAM_ERROR;
    return false;
  }
  if (header.size != frame_buf_size_) return false;
  if (hold_time_us != nullptr) *hold_time_us = header.hold_time_us;
  // Only the canvas of the first call is compared with the file header; for a different one passed
  // later, the result rests on Deserialize alone.
  return frame->Deserialize(buffer + sizeof(FrameHeader), frame_buf_size_);
}

}  // namespace rgb_matrix
