// pxdraw as a user runs it, drawing on pxwall on the emulated wall (a single
// 64 x 32 panel, on a free loopback port), whose pixels are read back with
// "PX x y".
#include <gif_lib.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "case-name.h"
#include "emulator.h"
#include "graphics.h"
#include "loopback-port.h"
#include "pxwall-process.h"
#include "run-program.h"
#include "test-folder.h"

namespace {

using rgb_matrix::ProgramRun;
using rgb_matrix::RunProgram;
using rgb_matrix::TestFolder;

const std::string kPxdraw = PXWALL_BINARY_DIR "/tools/pxdraw";
const std::string kFont = PXWALL_BINARY_DIR "/examples/6x13.bdf";
constexpr int kWallWidth = 64, kWallHeight = 32;

// pxwall on one 64 x 32 panel, blending alpha, so that a partly transparent
// pixel shows whether its alpha arrived.
class SmallWall {
 public:
  explicit SmallWall(const std::string &bind = "127.0.0.1",
                     const std::vector<std::string> &more = {})
      : port_(FreeLoopbackPort()), pxwall_({}, Args(bind, port_, more)) {}

  // A connection of the test's own; null if pxwall does not listen.
  std::unique_ptr<Client> Connect(bool ipv6 = false) {
    return pxwall_.ConnectWhenListening(INADDR_LOOPBACK, port_, ipv6);
  }
  std::string port() const { return std::to_string(port_); }

 private:
  static std::vector<std::string> Args(const std::string &bind, uint16_t port,
                                       const std::vector<std::string> &more) {
    std::vector<std::string> args = {
        "--bind", bind,      "--port",        std::to_string(port), "--threads",
        "1",      "--alpha", "--led-chain=1", "--led-parallel=1",   "--led-pixel-mapper="};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  const uint16_t port_;
  Pxwall pxwall_;
};

// The colour pxwall holds at (x, y), as "rrggbb" in capitals.
std::string ColourAt(Client *client, int x, int y) {
  client->Send("PX " + std::to_string(x) + " " + std::to_string(y) + "\n");
  const std::string reply = client->ReadLine();
  const std::string prefix = "PX " + std::to_string(x) + " " + std::to_string(y) + " ";
  EXPECT_EQ(0u, reply.find(prefix)) << reply;
  return reply.substr(prefix.size());
}

// Every pixel of the wall, "rrggbb" in capitals, row by row.
std::vector<std::string> Wall(Client *client) {
  std::string asked;
  for (int y = 0; y < kWallHeight; ++y) {
    for (int x = 0; x < kWallWidth; ++x) {
      asked += "PX " + std::to_string(x) + " " + std::to_string(y) + "\n";
    }
  }
  client->Send(asked);
  std::vector<std::string> colours;
  for (int i = 0; i < kWallWidth * kWallHeight; ++i) {
    const std::string reply = client->ReadLine();
    colours.push_back(reply.substr(reply.rfind(' ') + 1));
  }
  return colours;
}

// Paints the whole wall one colour, so that what pxdraw leaves out shows.
void PaintWall(Client *client, const std::string &colour) {
  std::string lines;
  for (int y = 0; y < kWallHeight; ++y) {
    for (int x = 0; x < kWallWidth; ++x) {
      lines += "PX " + std::to_string(x) + " " + std::to_string(y) + " " + colour + "\n";
    }
  }
  client->Send(lines + "SIZE\n");
  EXPECT_EQ("SIZE 64 32", client->ReadLine());
}

std::string Hex(uint32_t rgb) {
  char text[8];
  snprintf(text, sizeof(text), "%06X", rgb & 0xffffff);
  return text;
}

// What pxwall's --alpha makes of `rgba` over `under` (README: each channel
// old + (new - old) * alpha / 255, rounded).
uint32_t Blend(uint32_t rgba, uint32_t under) {
  const uint32_t alpha = rgba & 0xff;
  uint32_t out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const uint32_t old_value = under >> shift & 0xff, new_value = rgba >> (shift + 8) & 0xff;
    out |= (old_value * (255 - alpha) + new_value * alpha + 127) / 255 << shift;
  }
  return out;
}

// A PNG of `width` x `height` pixels 0xRRGGBBAA, row by row.
void WritePng(const std::string &path, int width, int height, const std::vector<uint32_t> &rgba) {
  std::vector<uint8_t> bytes;
  for (uint32_t p : rgba) {
    bytes.insert(bytes.end(), {static_cast<uint8_t>(p >> 24), static_cast<uint8_t>(p >> 16),
                               static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, bytes.data(), 0, nullptr))
      << image.message;
}

// A picture of every kind of pixel: opaque colours, one partly and one fully
// transparent.
constexpr int kPictureWidth = 4, kPictureHeight = 3;
const std::vector<uint32_t> kPicture = {
    0xff0000ff, 0x00ff00ff, 0x0000ffff, 0xffffffff,  //
    0x12345680, 0xabcdef00, 0x808080ff, 0x010203ff,  //
    0xfedcbaff, 0x000000ff, 0x7f7f7f40, 0xff00ffff,
};
constexpr uint32_t kPainted = 0x204060;

class PxdrawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kPxdraw.c_str(), X_OK) != 0) GTEST_SKIP() << "pxdraw is not built";
  }
  // Runs pxdraw with `args` in the test's folder.
  ProgramRun Draw(const std::vector<std::string> &args) {
    std::vector<std::string> all = {kPxdraw};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(all, folder_.path());
  }
  TestFolder folder_;
};

struct PictureCase {
  const char *name;
  std::vector<std::string> flags;  // pxdraw's, besides the offset.
  const char *bind, *host;
  int x, y;  // Where the picture goes.
};

void PrintTo(const PictureCase &c, std::ostream *os) {
  *os << c.name;
}

class PxdrawPictureTest : public PxdrawTest, public ::testing::WithParamInterface<PictureCase> {};

// The picture lands where asked, pixel for pixel; transparent pixels leave
// the wall as it was, partly transparent ones blend over it, and nothing
// else of the wall changes.
TEST_P(PxdrawPictureTest, DrawsThePicturePixelForPixel) {
  const PictureCase &c = GetParam();
  const std::string png = folder_.path() + "/picture.png";
  WritePng(png, kPictureWidth, kPictureHeight, kPicture);
  SmallWall wall(c.bind);
  std::unique_ptr<Client> client = wall.Connect(std::string(c.bind) == "::1");
  ASSERT_NE(nullptr, client);
  PaintWall(client.get(), Hex(kPainted));

  std::vector<std::string> args = {c.host, wall.port(), png, "--offset",
                                   std::to_string(c.x) + "," + std::to_string(c.y)};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  ProgramRun run;
  run = Draw(args);
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", run.err);

  const std::vector<std::string> colours = Wall(client.get());
  for (int y = 0; y < kWallHeight; ++y) {
    for (int x = 0; x < kWallWidth; ++x) {
      const int px = x - c.x, py = y - c.y;
      const bool inside = px >= 0 && py >= 0 && px < kPictureWidth && py < kPictureHeight;
      const uint32_t expected =
          inside ? Blend(kPicture[py * kPictureWidth + px], kPainted) : kPainted;
      EXPECT_EQ(Hex(expected), colours[y * kWallWidth + x]) << "at " << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PxdrawPictureTest,
    ::testing::Values(
        PictureCase{"TextLinesAtAnOffset", {}, "127.0.0.1", "127.0.0.1", 10, 7},
        PictureCase{"PbRecordsAtAnOffset", {"--pb"}, "127.0.0.1", "127.0.0.1", 59, 28},
        PictureCase{"OverIPv6", {}, "::1", "::1", 0, 0},
        PictureCase{"ByHostName", {"--rate", "1000"}, "127.0.0.1", "localhost", 1, 1}),
    rgb_matrix::CaseName());

// A GIF of `frames`, each of `width` x `height` indices into `colours`
// (0xRRGGBB), index 3 transparent, each left in place for the next.
void WriteGif(const std::string &path, int width, int height, const std::vector<uint32_t> &colours,
              const std::vector<std::vector<uint8_t>> &frames) {
  int error = 0;
  GifFileType *gif = EGifOpenFileName(path.c_str(), false, &error);
  ASSERT_NE(nullptr, gif) << GifErrorString(error);
  ColorMapObject *map = GifMakeMapObject(4, nullptr);
  for (int i = 0; i < 4; ++i) {
    map->Colors[i] = {static_cast<GifByteType>(colours[i] >> 16),
                      static_cast<GifByteType>(colours[i] >> 8),
                      static_cast<GifByteType>(colours[i])};
  }
  EGifSetGifVersion(gif, true);
  EXPECT_EQ(GIF_OK, EGifPutScreenDesc(gif, width, height, 8, 0, map));
  for (const std::vector<uint8_t> &frame : frames) {
    const GraphicsControlBlock control = {DISPOSE_DO_NOT, false, 2, 3};
    GifByteType extension[4];
    const size_t length = EGifGCBToExtension(&control, extension);
    EXPECT_EQ(GIF_OK, EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, length, extension));
    EXPECT_EQ(GIF_OK, EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr));
    std::vector<GifPixelType> row(frame.begin(), frame.end());
    for (int y = 0; y < height; ++y) EXPECT_EQ(GIF_OK, EGifPutLine(gif, &row[y * width], width));
  }
  EXPECT_EQ(GIF_OK, EGifCloseFile(gif, &error)) << GifErrorString(error);
  GifFreeMapObject(map);
}

// An animation's frames are drawn in turn, each over what the one before
// left: its transparent pixels keep the frame before's.
TEST_F(PxdrawTest, DrawsTheFramesOfAnAnimation) {
  const std::string gif = folder_.path() + "/animation.gif";
  WriteGif(gif, 3, 1, {0xff0000, 0x00ff00, 0x0000ff, 0x000000}, {{0, 1, 3}, {2, 3, 3}});
  SmallWall wall;
  std::unique_ptr<Client> client = wall.Connect();
  ASSERT_NE(nullptr, client);
  PaintWall(client.get(), Hex(kPainted));
  ProgramRun run;
  run = Draw({"127.0.0.1", wall.port(), gif, "--offset", "5,5"});
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("0000FF", ColourAt(client.get(), 5, 5));
  EXPECT_EQ("00FF00", ColourAt(client.get(), 6, 5));
  EXPECT_EQ(Hex(kPainted), ColourAt(client.get(), 7, 5));
}

// A line of text in the shipped font, where its glyphs are set, and the
// wall as it was around them; with a background, the text's whole box.
TEST_F(PxdrawTest, DrawsALineOfTextInTheFont) {
  rgb_matrix::Font font;
  ASSERT_TRUE(font.LoadFont(kFont.c_str())) << kFont;
  struct Glyphs : rgb_matrix::Canvas {
    std::map<std::pair<int, int>, bool> set;
    int width() const override { return kWallWidth; }
    int height() const override { return kWallHeight; }
    void SetPixel(int x, int y, uint8_t, uint8_t, uint8_t) override { set[{x, y}] = true; }
    void Clear() override {}
    void Fill(uint8_t, uint8_t, uint8_t) override {}
  } glyphs;
  constexpr int kX = 3, kY = 2;
  const int advance =
      rgb_matrix::DrawText(&glyphs, font, kX, kY + font.baseline(), rgb_matrix::Color(), "Hi!");
  ASSERT_GT(glyphs.set.size(), 10u);

  SmallWall wall;
  std::unique_ptr<Client> client = wall.Connect();
  ASSERT_NE(nullptr, client);
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "with a background" : "without a background");
    PaintWall(client.get(), Hex(kPainted));
    std::vector<std::string> args = {"--text",   "Hi!", "127.0.0.1", wall.port(),
                                     "--offset", "3,2", "--colour",  "ff8000"};
    if (background) args.insert(args.end(), {"--background", "000040"});
    ProgramRun run;
    run = Draw(args);
    ASSERT_EQ(0, run.status) << run.err;
    const std::vector<std::string> colours = Wall(client.get());
    for (int y = 0; y < kWallHeight; ++y) {
      for (int x = 0; x < kWallWidth; ++x) {
        const bool in_box = x >= kX && x < kX + advance && y >= kY && y < kY + font.height();
        const std::string expected = glyphs.set.count({x, y}) ? "FF8000"
                                     : background && in_box   ? "000040"
                                                              : Hex(kPainted);
        EXPECT_EQ(expected, colours[y * kWallWidth + x]) << "at " << x << "," << y;
      }
    }
  }
}

// What goes wrong is said in one line, and the wall is left alone.
TEST_F(PxdrawTest, SaysWhatWentWrong) {
  const std::string fits = folder_.path() + "/fits.png", wide = folder_.path() + "/wide.png";
  WritePng(fits, 2, 1, {0xff0000ff, 0x00ff00ff});
  WritePng(wide, kWallWidth + 1, 1, std::vector<uint32_t>(kWallWidth + 1, 0xff0000ff));
  // One connection per address: the test's own holds it.
  SmallWall wall("127.0.0.1", {"--connections-per-address", "1"});
  std::unique_ptr<Client> client = wall.Connect();
  ASSERT_NE(nullptr, client);
  const std::string at = "127.0.0.1 port " + wall.port();
  const std::string nowhere = std::to_string(FreeLoopbackPort());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"127.0.0.1", wall.port(), fits},
       "pxdraw: " + at + ": refused: ERROR: Too many connections\n"},
      {{"127.0.0.1", nowhere, fits},
       "pxdraw: 127.0.0.1 port " + nowhere +
           ": cannot be reached: Connection refused (does a server listen there?)\n"},
      {{"127.0.0.1", wall.port(), folder_.path() + "/missing.png"},
       "pxdraw: " + folder_.path() + "/missing.png: No such file or directory\n"},
      {{"127.0.0.1", wall.port(), kFont},
       "pxdraw: " + kFont + ": neither a PNG nor a GIF picture\n"},
      {{"--text", "Hi", "--font", folder_.path() + "/none.bdf", "127.0.0.1", wall.port()},
       "pxdraw: cannot read the font " + folder_.path() +
           "/none.bdf: No such file or directory (--font names another BDF font)\n"},
  };
  for (const Case &c : cases) {
    ProgramRun run;
    run = Draw(c.args);
    EXPECT_EQ(1, run.status) << c.message;
    EXPECT_EQ(c.message, run.err);
  }
  // Too large a picture is told once the wall's size is known; nothing is
  // drawn.
  client.reset();
  for (const std::string offset : {"0,0", "63,31"}) {
    SCOPED_TRACE(offset);
    std::unique_ptr<Client> reader;
    ProgramRun run;
    // The connection just closed may still count for a moment.
    for (int tries = 0; tries < 100; ++tries) {
      run = Draw({"127.0.0.1", wall.port(), offset == "0,0" ? wide : fits, "--offset", offset});
      if (run.err.find("Too many connections") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(1, run.status);
    const std::string size = offset == "0,0" ? "65 x 1" : "2 x 1";
    EXPECT_EQ("pxdraw: the picture, " + size + " pixels at " + offset +
                  ", does not fit the wall of " + at +
                  ", 64 x 32 pixels: give a smaller picture, an --offset that leaves room for it, "
                  "or --crop to draw only what falls on the wall\n",
              run.err);
  }
  client = wall.Connect();
  ASSERT_NE(nullptr, client);
  EXPECT_EQ("000000", ColourAt(client.get(), 63, 31));
  EXPECT_EQ("000000", ColourAt(client.get(), 0, 0));
}

// --crop draws what falls on the wall of a picture larger than it.
TEST_F(PxdrawTest, CropsWhatFallsOffTheWall) {
  const std::string png = folder_.path() + "/picture.png";
  WritePng(png, 2, 2, {0xff0000ff, 0x00ff00ff, 0x0000ffff, 0xffffffff});
  SmallWall wall;
  std::unique_ptr<Client> client = wall.Connect();
  ASSERT_NE(nullptr, client);
  ProgramRun run;
  for (const bool pb : {false, true}) {
    std::vector<std::string> args = {"127.0.0.1", wall.port(), png, "--offset", "63,31", "--crop"};
    if (pb) args.push_back("--pb");
    run = Draw(args);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("FF0000", ColourAt(client.get(), 63, 31));
  }
}

// --loop draws again and again, over what others drew meanwhile, until it is
// told to stop.
TEST_F(PxdrawTest, LoopDrawsAgainUntilStopped) {
  const std::string png = folder_.path() + "/dot.png";
  WritePng(png, 1, 1, {0x00ff00ff});
  SmallWall wall;
  std::unique_ptr<Client> client = wall.Connect();
  ASSERT_NE(nullptr, client);
  std::vector<std::string> args = {kPxdraw, "127.0.0.1", wall.port(), png, "--offset",
                                   "9,9",   "--loop",    "--rate",    "50"};
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(0, posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ));
  // Drawn, overwritten, drawn again, three times over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int overwritten = 0;
  bool drawn = false;
  while (std::chrono::steady_clock::now() < deadline) {
    drawn = ColourAt(client.get(), 9, 9) == "00FF00";
    if (drawn && overwritten == 3) break;
    if (drawn) {
      client->Send("PX 9 9 ff0000\n");
      ++overwritten;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(3, overwritten);
  EXPECT_TRUE(drawn);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A server of the protocol's first commands only: PX, SIZE (64 x 32) and
// nothing else; any other line gets "ERROR: Unknown command" and the
// connection closes, as such servers do. It keeps the pixel lines it took.
class PlainServer {
 public:
  PlainServer() {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(sin);
    EXPECT_EQ(0, bind(listener_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)));
    EXPECT_EQ(0, listen(listener_, 8));
    EXPECT_EQ(0, getsockname(listener_, reinterpret_cast<sockaddr *>(&sin), &length));
    port_ = ntohs(sin.sin_port);
    accepting_ = std::thread([this] {
      for (int fd; (fd = accept(listener_, nullptr, nullptr)) >= 0;) {
        connections_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~PlainServer() {
    shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    for (std::thread &connection : connections_) connection.join();
    close(listener_);
  }
  PlainServer(const PlainServer &) = delete;
  PlainServer &operator=(const PlainServer &) = delete;

  std::string port() const { return std::to_string(port_); }
  // The pixel lines taken, in order.
  std::vector<std::string> pixels() {
    std::lock_guard<std::mutex> hold(lock_);
    return pixels_;
  }

 private:
  void Serve(int fd) {
    std::string input;
    char chunk[4096];
    for (ssize_t n; (n = recv(fd, chunk, sizeof(chunk), 0)) > 0;) {
      input.append(chunk, static_cast<size_t>(n));
      for (size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
        const std::string line = input.substr(0, end);
        if (line.compare(0, 3, "PX ") == 0) {
          std::lock_guard<std::mutex> hold(lock_);
          pixels_.push_back(line);
        } else if (line == "SIZE") {
          send(fd, "SIZE 64 32\n", 11, MSG_NOSIGNAL);
        } else {
          send(fd, "ERROR: Unknown command\n", 23, MSG_NOSIGNAL);
          shutdown(fd, SHUT_WR);
          input.clear();
          break;
        }
      }
    }
    close(fd);
  }

  const int listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port_ = 0;
  std::thread accepting_;
  std::vector<std::thread> connections_;  // Touched by the accepting thread only.
  std::mutex lock_;
  std::vector<std::string> pixels_;
};

// Where a server takes neither OFFSET nor PB records, pxdraw finds that out
// on connections of their own and draws in text lines at wall coordinates.
TEST_F(PxdrawTest, DrawsAtWallCoordinatesWhereTheServerTakesNoOffset) {
  const std::string png = folder_.path() + "/picture.png";
  WritePng(png, 2, 2, {0xff0000ff, 0x00ff0000, 0x0000ff80, 0xffffffff});
  std::vector<std::string> pixels;
  std::string port;
  ProgramRun run;
  {
    PlainServer server;
    port = server.port();
    run = Draw({"127.0.0.1", port, png, "--offset", "10,7", "--pb"});
    pixels = server.pixels();
  }
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("pxdraw: 127.0.0.1 port " + port +
                " does not take PB records; drawing in text lines instead\n",
            run.err);
  EXPECT_EQ((std::vector<std::string>{"PX 10 7 ff0000", "PX 10 8 0000ff80", "PX 11 8 ffffff"}),
            pixels);
}

}  // namespace
