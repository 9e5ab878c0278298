// pxplay: replays a frame stream file on the panels, each frame for the time
// it was recorded with.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "framestream.h"
#include "led-matrix.h"

using rgb_matrix::FileStreamIO;
using rgb_matrix::FrameCanvas;
using rgb_matrix::RGBMatrix;
using rgb_matrix::RuntimeOptions;
using rgb_matrix::StreamGeometry;
using rgb_matrix::StreamReader;

namespace {

void PrintUsage(FILE *out, const char *progname, const RGBMatrix::Options &options,
                const RuntimeOptions &runtime) {
  fprintf(out,
          "usage: %s [--loop | --once] [--led-... flags] <stream-file>\n"
          "Replays a frame stream (as written by pxrecord) on the panels, holding\n"
          "each frame for its recorded time, on panels of the rows, columns and\n"
          "parallel chains the stream records. Any of --led-rows, --led-cols,\n"
          "--led-chain, --led-parallel, --led-multiplexing or --led-pixel-mapper\n"
          "replaces that geometry by the flags', which must then be the stream's.\n"
          "\t--loop                    : Start again after the last frame (default).\n"
          "\t--once                    : Stop after the last frame.\n"
          "Ctrl-C (SIGINT) or SIGTERM stops the replay and blanks the panels.\n\n",
          progname);
  rgb_matrix::PrintMatrixFlags(out, options, runtime);
}

// The flags that shape a frame; given any of them, the flags decide the
// geometry instead of the stream.
bool GivesGeometry(int argc, char *argv[]) {
  static const char *const kGeometryFlags[] = {"--led-rows",         "--led-cols",
                                               "--led-chain",        "--led-parallel",
                                               "--led-multiplexing", "--led-pixel-mapper"};
  for (int i = 1; i < argc; ++i) {
    for (const char *flag : kGeometryFlags) {
      const size_t len = strlen(flag);
      if (strncmp(argv[i], flag, len) == 0 && (argv[i][len] == '\0' || argv[i][len] == '=')) {
        return true;
      }
    }
  }
  return false;
}

// The frame shape these options give.
void SetGeometry(const StreamGeometry &recorded, RGBMatrix::Options *options) {
  options->rows = recorded.rows;
  options->cols = recorded.columns;
  options->chain_length = 1;
  options->parallel = recorded.parallel;
  options->multiplexing = 0;
  options->pixel_mapper_config = nullptr;
}

// Says, in one message, why a stream does not play on `frame` of a matrix
// made with `options`; false where it plays.
bool Disagrees(const char *filename, const StreamGeometry &recorded, bool from_flags,
               const RGBMatrix::Options &options, const FrameCanvas &frame) {
  const char *data;
  size_t frame_bytes;
  frame.Serialize(&data, &frame_bytes);
  const int columns = options.cols * options.chain_length;
  const bool same_shape =
      recorded.rows == 0 || (recorded.rows == options.rows && recorded.columns == columns &&
                             recorded.parallel == options.parallel);
  if (recorded.width == frame.width() && recorded.height == frame.height() &&
      recorded.frame_bytes == frame_bytes && same_shape) {
    return false;
  }
  fprintf(stderr, "%s: recorded for %d x %d pixels", filename, recorded.width, recorded.height);
  if (recorded.rows > 0) {
    fprintf(stderr, " on --led-rows=%d --led-cols=%d --led-parallel=%d", recorded.rows,
            recorded.columns, recorded.parallel);
  }
  if (from_flags) {
    fprintf(stderr, ", not the %d x %d pixels on --led-rows=%d --led-cols=%d --led-parallel=%d",
            frame.width(), frame.height(), options.rows, columns, options.parallel);
    fprintf(stderr, " of the --led- flags given: ");
  } else {
    fprintf(stderr, ": ");
  }
  if (recorded.rows == 0) {
    fprintf(stderr,
            "give the --led- flags it was recorded with (it was recorded by an older "
            "pxrecord, which kept no more of the geometry)\n");
  } else if (from_flags) {
    fprintf(stderr, "leave out the flags of the geometry to play it as recorded\n");
  } else {
    fprintf(stderr,
            "its panels showed them through a pixel mapper or multiplexing, which the "
            "stream does not name: give the --led- flags it was recorded with\n");
  }
  return true;
}

// Both headers of the stream format (framestream.h) are 32 bytes long.
constexpr off_t kHeaderBytes = 32;

// How a pass through the stream ended, judged by how far the file was read:
// the end of a whole stream lies right after its last whole frame.
enum class PassEnd { kWhole, kInsideFrame, kDamagedFrame };

PassEnd HowPassEnded(int fd, size_t frame_bytes, int whole_frames) {
  const off_t read_to = lseek(fd, 0, SEEK_CUR);
  const off_t record = kHeaderBytes + static_cast<off_t>(frame_bytes);
  const off_t whole_end = kHeaderBytes + whole_frames * record;
  if (read_to < 0 || read_to == whole_end) return PassEnd::kWhole;  // A pipe cannot tell.
  return read_to - whole_end < record ? PassEnd::kInsideFrame : PassEnd::kDamagedFrame;
}

// Waits `micros` or until SIGINT/SIGTERM arrives. Returns false on a signal.
bool WaitUnlessStopped(const sigset_t &stop_signals, uint32_t micros) {
  struct timespec timeout;
  timeout.tv_sec = micros / 1000000;
  timeout.tv_nsec = (micros % 1000000) * 1000L;
  for (;;) {
    if (sigtimedwait(&stop_signals, nullptr, &timeout) >= 0) return false;
    if (errno == EAGAIN) return true;
    // EINTR: another signal; waiting again from the full time only lengthens
    // one frame, which is harmless.
  }
}

}  // namespace

int main(int argc, char *argv[]) {
  RGBMatrix::Options options;
  RuntimeOptions runtime;
  const bool geometry_from_flags = GivesGeometry(argc, argv);
  if (!rgb_matrix::ParseOptionsFromFlags(&argc, &argv, &options, &runtime)) {
    PrintUsage(stderr, argv[0], options, runtime);
    return 1;
  }

  bool loop = true;
  const char *filename = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      PrintUsage(stdout, argv[0], options, runtime);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--loop") == 0) {
      loop = true;
    } else if (strcmp(argv[i], "--once") == 0) {
      loop = false;
    } else if (argv[i][0] == '-') {
      fprintf(stderr, "Unknown option '%s'\n", argv[i]);
      PrintUsage(stderr, argv[0], options, runtime);
      return 1;
    } else if (filename != nullptr) {
      fprintf(stderr, "One stream file only, not both '%s' and '%s'\n", filename, argv[i]);
      PrintUsage(stderr, argv[0], options, runtime);
      return 1;
    } else {
      filename = argv[i];
    }
  }
  if (filename == nullptr) {
    fprintf(stderr, "No stream file given\n");
    PrintUsage(stderr, argv[0], options, runtime);
    return 1;
  }

  // Opened before the matrix is created, which may drop root privileges.
  const int fd = open(filename, O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "%s: %s\n", filename, strerror(errno));
    return 1;
  }
  FileStreamIO stream(fd);
  // A pipe cannot be read twice: there the flags decide, and the reader
  // checks.
  StreamGeometry recorded;
  const bool known = lseek(fd, 0, SEEK_CUR) >= 0 && ReadStreamGeometry(&stream, &recorded);
  if (known && !geometry_from_flags && recorded.rows > 0) SetGeometry(recorded, &options);

  // Blocked before the refresh thread exists, so that it inherits the mask
  // and the stop signals wait for the main thread's sigtimedwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  RGBMatrix *matrix = RGBMatrix::CreateFromOptions(options, runtime);
  if (matrix == nullptr) return 1;

  FrameCanvas *offscreen = matrix->CreateFrameCanvas();
  const char *frame_data;
  size_t frame_bytes;
  offscreen->Serialize(&frame_data, &frame_bytes);
  if (known && Disagrees(filename, recorded, geometry_from_flags, options, *offscreen)) {
    delete matrix;
    return 1;
  }
  StreamReader reader(&stream);
  int status = 0;
  int frames_this_pass = 0;
  bool told_short = false;       // A loop says so once and plays the frames before on.
  FrameCanvas *shown = nullptr;  // The frame handed to the wall last.
  for (;;) {
    uint32_t hold_time_us = 0;
    if (!reader.GetNext(offscreen, &hold_time_us)) {
      if (reader.state() == StreamReader::STREAM_ERROR) {
        fprintf(stderr, "%s: not playable: damaged, or recorded with other --led- settings\n",
                filename);
        status = 1;
        break;
      }
      const PassEnd end = HowPassEnded(fd, frame_bytes, frames_this_pass);
      if (end != PassEnd::kWhole && !told_short) {
        fprintf(stderr,
                end == PassEnd::kInsideFrame
                    ? "%s: the stream ends inside frame %d: the file was cut short\n"
                    : "%s: frame %d is damaged; the stream stops there\n",
                filename, frames_this_pass + 1);
        told_short = true;
      }
      if (end != PassEnd::kWhole && !loop) {
        status = 1;
        break;
      }
      if (frames_this_pass == 0) {
        fprintf(stderr, "%s: holds no playable frame\n", filename);
        status = 1;
        break;
      }
      if (!loop) {
        // The last frame's hold may end before the wall has shown it whole
        // (a slow refresh, a hold shorter than one): a copy handed after it
        // is taken only once a refresh of it has ended.
        offscreen->CopyFrom(*shown);
        matrix->SwapOnVSync(offscreen);
        break;
      }
      reader.Rewind();
      frames_this_pass = 0;
      continue;
    }
    ++frames_this_pass;
    shown = offscreen;
    offscreen = matrix->SwapOnVSync(offscreen);
    if (offscreen == nullptr) {
      fprintf(stderr, "The matrix does not refresh; nothing to play on.\n");
      status = 1;
      break;
    }
    if (!WaitUnlessStopped(stop_signals, hold_time_us)) break;
  }

  delete matrix;
  return status;
}
