// pxdraw: draws a PNG picture, an animated GIF's frames or a line of text on
// any server of the pixel protocol, once or again and again.
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "number-arg.h"
#include "pb-record.h"
#include "pxdraw-picture.h"
#include "pxdraw-server.h"
#include "shipped-font.h"

using pxdraw::Frame;
using pxdraw::PixelServer;

namespace {

// Most pixels a second --rate takes.
constexpr long kMaxRate = 1000000000;
// Pieces a second a rate's pixels are sent in.
constexpr long kRateSteps = 50;
// Pixels encoded and sent at once without a rate.
constexpr size_t kBatchPixels = 65536;

void PrintUsage(FILE *out) {
  fprintf(out,
          "usage: pxdraw [options] HOST PORT PICTURE\n"
          "       pxdraw [options] --text TEXT HOST PORT\n"
          "Draws a PNG picture, the frames of an animated GIF, or a line of text on a\n"
          "pixel server (lines such as \"PX 10 20 ff0000\") over IPv6 or IPv4. HOST is a\n"
          "name or an address. Fully transparent pixels are left out, partly\n"
          "transparent ones sent as rrggbbaa.\n"
          "  --offset X,Y         the picture's top left corner on the wall (default 0,0);\n"
          "                       sent as OFFSET where the server takes it\n"
          "  --crop               leave out what falls off the wall, instead of refusing\n"
          "                       a picture larger than the wall\n"
          "  --pb                 binary PB records instead of text lines, where the\n"
          "                       server takes them\n"
          "  --loop               draw again and again (an animation's frames in turn)\n"
          "                       until Ctrl-C\n"
          "  --rate N             at most N pixels a second, 1 to %ld (default: as\n"
          "                       fast as the server takes them)\n"
          "  --text TEXT          draw TEXT, one line in a BDF font, instead of a picture\n"
          "  --font FILE          the font of --text (default: the shipped 6x13.bdf)\n"
          "  --colour RRGGBB      the colour of --text (default ffffff)\n"
          "  --background RRGGBB  paint the text's box (default: transparent)\n"
          "  --help               this help\n"
          "Exit status: 0 when drawn (or stopped by Ctrl-C in --loop), 1 otherwise.\n",
          kMaxRate);
}

struct Settings {
  const char *host = nullptr, *port = nullptr, *picture = nullptr, *text = nullptr;
  std::string font;
  rgb_matrix::Color colour{0xff, 0xff, 0xff};
  rgb_matrix::Color background;
  bool has_background = false;
  int offset_x = 0, offset_y = 0;
  bool crop = false, pb = false, loop = false;
  long rate = 0;  // 0: unbounded.
};

bool ParseColour(const char *text, rgb_matrix::Color *colour) {
  if (strlen(text) != 6 || strspn(text, "0123456789abcdefABCDEF") != 6) return false;
  const unsigned long value = strtoul(text, nullptr, 16);
  *colour = rgb_matrix::Color(value >> 16, value >> 8 & 0xff, value & 0xff);
  return true;
}

bool ParseOffset(const char *text, int *x, int *y) {
  const char *comma = strchr(text, ',');
  if (comma == nullptr) return false;
  const std::string first(text, comma);
  long a, b;
  if (arg_parse_number(first.c_str(), 0, 65535, &a) != 0 ||
      arg_parse_number(comma + 1, 0, 65535, &b) != 0) {
    return false;
  }
  *x = static_cast<int>(a);
  *y = static_cast<int>(b);
  return true;
}

// 0 when `argv` makes sense, else the exit status (after --help, 0 too, with
// *done set).
int ParseArguments(int argc, char *argv[], Settings *settings, bool *done) {
  std::vector<const char *> positional;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (strcmp(arg, "--help") == 0) {
      PrintUsage(stdout);
      *done = true;
      return 0;
    }
    const bool takes_value = strcmp(arg, "--offset") == 0 || strcmp(arg, "--rate") == 0 ||
                             strcmp(arg, "--text") == 0 || strcmp(arg, "--font") == 0 ||
                             strcmp(arg, "--colour") == 0 || strcmp(arg, "--background") == 0;
    if (takes_value && i + 1 == argc) {
      fprintf(stderr, "pxdraw: %s needs a value\n", arg);
      return 1;
    }
    const char *value = takes_value ? argv[++i] : nullptr;
    bool good = true;
    if (strcmp(arg, "--crop") == 0) {
      settings->crop = true;
    } else if (strcmp(arg, "--pb") == 0) {
      settings->pb = true;
    } else if (strcmp(arg, "--loop") == 0) {
      settings->loop = true;
    } else if (strcmp(arg, "--offset") == 0) {
      good = ParseOffset(value, &settings->offset_x, &settings->offset_y);
      if (!good) fprintf(stderr, "pxdraw: --offset needs X,Y of 0 to 65535, not '%s'\n", value);
    } else if (strcmp(arg, "--rate") == 0) {
      good = arg_parse_number(value, 1, kMaxRate, &settings->rate) == 0;
      if (!good)
        fprintf(stderr, "pxdraw: --rate needs a number 1..%ld, not '%s'\n", kMaxRate, value);
    } else if (strcmp(arg, "--text") == 0) {
      settings->text = value;
    } else if (strcmp(arg, "--font") == 0) {
      settings->font = value;
    } else if (strcmp(arg, "--colour") == 0 || strcmp(arg, "--background") == 0) {
      const bool text_colour = arg[2] == 'c';
      good = ParseColour(value, text_colour ? &settings->colour : &settings->background);
      settings->has_background |= !text_colour;
      if (!good) fprintf(stderr, "pxdraw: %s needs a colour RRGGBB, not '%s'\n", arg, value);
    } else if (arg[0] == '-' && arg[1] != '\0') {
      fprintf(stderr, "pxdraw: unknown option '%s'\n", arg);
      good = false;
    } else {
      positional.push_back(arg);
    }
    if (!good) {
      PrintUsage(stderr);
      return 1;
    }
  }
  const size_t wanted = settings->text != nullptr ? 2 : 3;
  if (positional.size() != wanted) {
    fprintf(stderr, "pxdraw: %s\n",
            settings->text != nullptr ? "--text takes HOST and PORT, and no picture"
                                      : "HOST, PORT and a PICTURE are needed");
    PrintUsage(stderr);
    return 1;
  }
  long port;
  if (arg_parse_number(positional[1], 1, 65535, &port) != 0) {
    fprintf(stderr, "pxdraw: PORT needs a number 1..65535, not '%s'\n", positional[1]);
    return 1;
  }
  settings->host = positional[0];
  settings->port = positional[1];
  if (wanted == 3) settings->picture = positional[2];
  if (settings->font.empty()) settings->font = ShippedFont();
  return 0;
}

// What one frame sends: its pixels as lines or records.
class Encoder {
 public:
  Encoder(bool pb, int offset_x, int offset_y, int wall_width, int wall_height)
      : pb_(pb),
        offset_x_(offset_x),
        offset_y_(offset_y),
        wall_width_(wall_width),
        wall_height_(wall_height) {}

  // The server adds the offset to what it is sent (OFFSET): send picture
  // coordinates.
  void OffsetByServer() { server_offset_ = true; }

  // Appends pixel (x, y) of the picture unless it is transparent or off the
  // wall; whether it did.
  bool Add(int x, int y, uint32_t rgba, std::string *out) const {
    const uint8_t alpha = rgba & 0xff;
    const int wall_x = x + offset_x_, wall_y = y + offset_y_;
    if (alpha == 0 || wall_x >= wall_width_ || wall_y >= wall_height_) return false;
    const int sent_x = server_offset_ ? x : wall_x, sent_y = server_offset_ ? y : wall_y;
    if (pb_) {
      *out += Pb(static_cast<uint16_t>(sent_x), static_cast<uint16_t>(sent_y), rgba >> 8, alpha);
      return true;
    }
    char line[40];
    const int n = alpha == 0xff
                      ? snprintf(line, sizeof(line), "PX %d %d %06x\n", sent_x, sent_y, rgba >> 8)
                      : snprintf(line, sizeof(line), "PX %d %d %08x\n", sent_x, sent_y, rgba);
    out->append(line, static_cast<size_t>(n));
    return true;
  }

 private:
  const bool pb_;
  const int offset_x_, offset_y_, wall_width_, wall_height_;
  bool server_offset_ = false;
};

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// Sleeps until `when` (Now()'s clock); false on a stop request.
bool SleepUntil(double when) {
  for (;;) {
    if (pxdraw::stop_requested) return false;
    const double left = when - Now();
    if (left <= 0) return true;
    timespec pause;
    pause.tv_sec = static_cast<time_t>(left);
    pause.tv_nsec = static_cast<long>((left - static_cast<double>(pause.tv_sec)) * 1e9);
    nanosleep(&pause, nullptr);
  }
}

// Sends frames' pixels, no faster than a rate if one is set.
class Sender {
 public:
  Sender(PixelServer *server, const Encoder &encoder, long rate)
      : server_(server), encoder_(encoder), rate_(rate) {}

  // Sends the pixels of `frame` that differ from `before` (all, where it is
  // null). False where the server fails or a stop is requested.
  bool Draw(const Frame &frame, const Frame *before) {
    const size_t batch =
        rate_ > 0 ? static_cast<size_t>(std::max(1L, rate_ / kRateSteps)) : kBatchPixels;
    std::string out;
    size_t pixels = 0;
    for (int y = 0; y < frame.height; ++y) {
      for (int x = 0; x < frame.width; ++x) {
        const uint32_t rgba = frame.at(x, y);
        if (before != nullptr && before->at(x, y) == rgba) continue;
        if (encoder_.Add(x, y, rgba, &out) && ++pixels == batch && !Flush(&out, &pixels)) {
          return false;
        }
      }
    }
    return Flush(&out, &pixels);
  }

  // Starts the rate's count anew, after a pause that is no time for sending.
  void Restart() {
    started_ = Now();
    sent_ = 0;
  }

 private:
  bool Flush(std::string *out, size_t *pixels) {
    if (rate_ > 0 && !SleepUntil(started_ + static_cast<double>(sent_) / rate_)) return false;
    if (!out->empty() && !server_->Send(*out)) return false;
    sent_ += *pixels;
    out->clear();
    *pixels = 0;
    return true;
  }

  PixelServer *const server_;
  const Encoder &encoder_;
  const long rate_;
  double started_ = Now();
  uint64_t sent_ = 0;
};

void OnStop(int) {
  pxdraw::stop_requested = 1;
}

// Reports why drawing ended early: the server's fault, or a stop request
// (status 0 in --loop, where that is the way to end).
int Failed(const PixelServer &server, bool loop) {
  if (server.error().empty()) return loop ? 0 : 1;
  fprintf(stderr, "pxdraw: %s\n", server.error().c_str());
  return 1;
}

}  // namespace

int main(int argc, char *argv[]) {
  Settings settings;
  bool done = false;
  const int status = ParseArguments(argc, argv, &settings, &done);
  if (status != 0 || done) return status;

  // The picture first: a file that cannot be read costs the server nothing.
  std::vector<Frame> frames;
  std::string error;
  const bool loaded =
      settings.text != nullptr
          ? (frames.resize(1),
             pxdraw::RenderText(settings.text, settings.font.c_str(), settings.colour,
                                settings.has_background ? &settings.background : nullptr,
                                &frames[0], &error))
          : pxdraw::LoadPicture(settings.picture, &frames, &error);
  if (!loaded) {
    fprintf(stderr, "pxdraw: %s\n", error.c_str());
    return 1;
  }

  if (settings.loop) {
    struct sigaction stop;
    memset(&stop, 0, sizeof(stop));
    stop.sa_handler = OnStop;  // No SA_RESTART: waits end at once.
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
  }

  PixelServer server;
  int wall_width, wall_height;
  if (!server.Connect(settings.host, settings.port) || !server.Size(&wall_width, &wall_height)) {
    return Failed(server, settings.loop);
  }
  const Frame &first = frames[0];
  if (!settings.crop && (settings.offset_x + first.width > wall_width ||
                         settings.offset_y + first.height > wall_height)) {
    fprintf(stderr,
            "pxdraw: the picture, %d x %d pixels at %d,%d, does not fit the wall of %s, %d x %d "
            "pixels: give a smaller picture, an --offset that leaves room for it, or --crop to "
            "draw only what falls on the wall\n",
            first.width, first.height, settings.offset_x, settings.offset_y,
            (std::string(settings.host) + " port " + settings.port).c_str(), wall_width,
            wall_height);
    return 1;
  }

  // What the server takes is tried on connections of their own: a server
  // that does not know a command closes the connection it came on.
  if (settings.pb) {
    static const char kOffWall[] = {'P', 'B', '\xff', '\xff', '\xff', '\xff', 0, 0, 0, 0};
    if (!pxdraw::ServerTakes(settings.host, settings.port,
                             std::string(kOffWall, sizeof(kOffWall)))) {
      fprintf(stderr,
              "pxdraw: %s port %s does not take PB records; drawing in text lines instead\n",
              settings.host, settings.port);
      settings.pb = false;
    }
  }
  Encoder encoder(settings.pb, settings.offset_x, settings.offset_y, wall_width, wall_height);
  // PB records carry wall coordinates: no server's offset need apply to them.
  if (!settings.pb && (settings.offset_x != 0 || settings.offset_y != 0) &&
      pxdraw::ServerTakes(settings.host, settings.port, "OFFSET 0 0\n")) {
    if (!server.Send("OFFSET " + std::to_string(settings.offset_x) + " " +
                     std::to_string(settings.offset_y) + "\n")) {
      return Failed(server, settings.loop);
    }
    encoder.OffsetByServer();
  }

  Sender sender(&server, encoder, settings.rate);
  do {
    for (size_t i = 0; i < frames.size(); ++i) {
      // A pass starts whole, over whatever others drew meanwhile; the
      // frames after send what changed.
      if (!sender.Draw(frames[i], i == 0 ? nullptr : &frames[i - 1])) {
        return Failed(server, settings.loop);
      }
      if (frames.size() > 1) {
        if (!SleepUntil(Now() + frames[i].delay_ms / 1000.0)) return Failed(server, settings.loop);
        sender.Restart();
      }
    }
    // Answered once the server has handled all sent before: nothing was lost.
    int width, height;
    if (!server.Size(&width, &height)) return Failed(server, settings.loop);
  } while (settings.loop && !pxdraw::stop_requested);
  return 0;
}
