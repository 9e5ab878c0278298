// The timelapse: frames of the wall appended to a frame stream file. C++ for
// the library's frame streams; the rest of pxwall sees timelapse.h.
#include "timelapse.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <panelc.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "aside.h"
#include "framestream.h"
#include "led-matrix.h"
#include "px-picture.h"
#include "px.h"

using rgb_matrix::FileStreamIO;
using rgb_matrix::FrameCanvas;
using rgb_matrix::MemStreamIO;
using rgb_matrix::StreamExtent;
using rgb_matrix::StreamGeometry;
using rgb_matrix::StreamWriter;

// Both headers of a frame stream are 32 bytes long (framestream.h).
constexpr uint64_t kHeaderBytes = 32;

struct timelapse {
  std::string path;
  uint64_t max_bytes = 0;
  LedCanvas *canvas = nullptr;
  StreamGeometry geometry;  // Of the frames drawn on `canvas`.
  int fd = -1;              // The stream, open to append; -1 until it opens.
  uint64_t bytes = 0;       // Its whole bytes: headers and frames.
  uint64_t frames = 0;
  bool off = false;      // A stream that is no use could not be moved aside.
  bool full = false;     // max_bytes is reached, and that was said.
  bool failing = false;  // Opening or appending failed, and that was said.
  std::string failure;   // What failed last.
};

namespace {

const FrameCanvas &FrameOf(const timelapse &lapse) {
  // The C binding's canvas is the library's frame (panelc.h).
  return *reinterpret_cast<const FrameCanvas *>(lapse.canvas);
}

// Says once that `what` failed, with the system's error.
void Failed(timelapse *lapse, const std::string &what) {
  lapse->failure = what + ": " + strerror(errno);
  if (!lapse->failing) {
    fprintf(stderr,
            "pxwall: the timelapse %s: %s; serving on, and trying again at every frame until it "
            "works\n",
            lapse->path.c_str(), lapse->failure.c_str());
  }
  lapse->failing = true;
}

// Whether a stream of `recorded` geometry holds frames of the canvas's.
bool SameGeometry(const StreamGeometry &a, const StreamGeometry &b) {
  return a.width == b.width && a.height == b.height && a.frame_bytes == b.frame_bytes &&
         a.rows == b.rows && a.columns == b.columns && a.parallel == b.parallel;
}

// Moves the file that is no stream of this wall aside, saying `why`; false
// where it cannot be, and then no timelapse is recorded.
bool SetAside(timelapse *lapse, const std::string &why) {
  char moved_to[4096];
  if (aside_move(lapse->path.c_str(), moved_to, sizeof(moved_to))) {
    fprintf(stderr, "pxwall: the timelapse %s %s; moved aside to %s, beginning a new one\n",
            lapse->path.c_str(), why.c_str(), moved_to);
    return true;
  }
  fprintf(stderr,
          "pxwall: the timelapse %s %s; moving it aside failed (%s): no timelapse is recorded\n",
          lapse->path.c_str(), why.c_str(), strerror(errno));
  lapse->failure = "off: the file there is no stream of this wall and could not be moved aside";
  lapse->off = true;
  return false;
}

// Opens the stream to append to, taking up what it holds. False where it
// cannot be used now.
bool Open(timelapse *lapse) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = open(lapse->path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      Failed(lapse, "opening it");
      return false;
    }
    struct stat file;
    if (fstat(fd, &file) != 0) {
      Failed(lapse, "reading its size");
      close(fd);
      return false;
    }
    StreamExtent extent;
    std::string unusable;
    if (file.st_size == 0) {
      extent.whole_bytes = 0;
    } else if (!rgb_matrix::ReadStreamExtent(fd, &extent)) {
      unusable = "is no frame stream";
    } else if (!SameGeometry(extent.geometry, lapse->geometry)) {
      char why[200];
      snprintf(why, sizeof(why), "holds frames of %d x %d pixels of %zu bytes, not this wall's",
               extent.geometry.width, extent.geometry.height, extent.geometry.frame_bytes);
      unusable = why;
    }
    if (!unusable.empty()) {
      close(fd);
      if (attempt > 0 || !SetAside(lapse, unusable)) return false;
      continue;
    }
    if (extent.whole_bytes < static_cast<uint64_t>(file.st_size)) {
      if (ftruncate(fd, static_cast<off_t>(extent.whole_bytes)) != 0) {
        Failed(lapse, "cutting back a frame cut short");
        close(fd);
        return false;
      }
      fprintf(stderr,
              "pxwall: the timelapse %s ended inside a frame or in a damaged one (a crash or a "
              "full disk): cut back to its %" PRIu64 " whole frames\n",
              lapse->path.c_str(), extent.frames);
    }
    lapse->fd = fd;
    lapse->bytes = extent.whole_bytes;
    lapse->frames = extent.frames;
    return true;
  }
  return false;
}

}  // namespace

timelapse *timelapse_new(const char *path, uint64_t max_bytes, LedCanvas *canvas) {
  timelapse *lapse = new (std::nothrow) timelapse;
  if (lapse == nullptr) {
    fprintf(stderr, "pxwall: --timelapse %s: no memory\n", path);
    return nullptr;
  }
  lapse->path = path;
  lapse->max_bytes = max_bytes;
  lapse->canvas = canvas;
  // The geometry a stream of these frames records, as the library writes it.
  MemStreamIO probe;
  StreamWriter(&probe).Stream(FrameOf(*lapse), TIMELAPSE_HOLD_US);
  rgb_matrix::ReadStreamGeometry(&probe, &lapse->geometry);
  Open(lapse);
  return lapse;
}

int timelapse_append(timelapse *lapse) {
  if (lapse->off || lapse->full || (lapse->fd < 0 && !Open(lapse))) return 0;
  const uint64_t needed =
      (lapse->bytes == 0 ? kHeaderBytes : 0) + kHeaderBytes + lapse->geometry.frame_bytes;
  if (lapse->bytes + needed > lapse->max_bytes) {
    fprintf(stderr,
            "pxwall: the timelapse %s holds %" PRIu64 " frames in %" PRIu64
            " bytes: --timelapse-max-bytes %" PRIu64 " is reached, no more frames are appended\n",
            lapse->path.c_str(), lapse->frames, lapse->bytes, lapse->max_bytes);
    lapse->full = true;
    return 0;
  }
  std::vector<uint32_t> picture(px_layers.size);
  px_picture_get(picture.data());
  led_canvas_draw_picture(lapse->canvas, picture.data(), static_cast<int>(px_server.width),
                          static_cast<int>(px_server.height));
  const int fd = dup(lapse->fd);
  if (fd < 0) {
    Failed(lapse, "appending a frame");
    return 0;
  }
  FileStreamIO io(fd);
  StreamWriter writer(&io);
  if (lapse->bytes > 0) writer.ContinueStream();
  const bool streamed = writer.Stream(FrameOf(*lapse), TIMELAPSE_HOLD_US);
  const int error = errno;
  struct stat file;
  // A header or frame written in part is taken back, so that the next frame
  // follows the last whole one.
  if (!streamed || fstat(lapse->fd, &file) != 0 ||
      static_cast<uint64_t>(file.st_size) != lapse->bytes + needed) {
    if (ftruncate(lapse->fd, static_cast<off_t>(lapse->bytes)) != 0) {
      // The next Open cuts it back.
      close(lapse->fd);
      lapse->fd = -1;
    }
    errno = streamed ? EIO : error;
    Failed(lapse, "appending a frame");
    return 0;
  }
  lapse->bytes += needed;
  lapse->frames++;
  if (lapse->failing) {
    fprintf(stderr, "pxwall: the timelapse %s: appending works again\n", lapse->path.c_str());
  }
  lapse->failing = false;
  return 1;
}

void timelapse_describe(const timelapse *lapse, char *text, size_t size) {
  if (lapse->off || lapse->failing) {
    snprintf(text, size, "%s, %s", lapse->path.c_str(), lapse->failure.c_str());
    return;
  }
  snprintf(text, size, "%s, %" PRIu64 " frames, %" PRIu64 " of %" PRIu64 " bytes%s",
           lapse->path.c_str(), lapse->frames, lapse->bytes, lapse->max_bytes,
           lapse->full ? ": full, no more frames are appended" : "");
}

void timelapse_free(timelapse *lapse) {
  if (lapse == nullptr) return;
  if (lapse->fd >= 0) close(lapse->fd);
  delete lapse;
}
