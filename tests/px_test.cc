// The pixel protocol over loopback sockets, drawing into a test frame.
#include "px.h"

#include <panelc.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "loopback-server.h"
#include "test-frames.h"

namespace {

using rgb_matrix::FrameCanvas;
using rgb_matrix::internal::TestFrames;

const char kHelp[] =
    "PX x y: Get color at position (x,y)\n"
    "PX x y rrggbb(aa): Draw a pixel (with optional alpha channel)\n"
    "SIZE: Get canvaspixel size\n"
    "STATS: Return statistics\n";

LedCanvas *ToC(FrameCanvas *frame) {
  return reinterpret_cast<LedCanvas *>(frame);
}

std::string Bits(FrameCanvas *frame) {
  const char *data;
  size_t len;
  frame->Serialize(&data, &len);
  return std::string(data, len);
}

// A server speaking the protocol into `frame_`; `reference_` is a frame of the
// same geometry for the test to draw what it expects.
class PxTest : public ::testing::Test {
 protected:
  PxTest() : frames_(64, 192, 2), frame_(frames_.NewFrame()), reference_(frames_.NewFrame()) {
    px_clientcount = 0;
    px_pixelcount = 0;
    netcb_on_connect = px_on_connect;
    netcb_on_read = px_on_read;
    netcb_on_close = px_on_close;
    px_set_offscreen_canvas(ToC(frame_));
  }
  ~PxTest() override {
    EXPECT_TRUE(server_.RunUntil([] { return px_clientcount == 0; }));
    px_set_offscreen_canvas(nullptr);
  }

  // Sends `lines` and then STATS; returns everything received up to and
  // including the STATS reply.
  std::string SendWithStats(LoopbackClient &client, const std::string &lines) {
    client.Send(lines + "STATS\n");
    EXPECT_TRUE(server_.RunUntil([&] {
      client.Received(0);
      const std::string &r = client.received();
      return client.Closed() || (r.find("STATS") != std::string::npos && r.back() == '\n');
    }));
    return client.received();
  }

  TestFrames frames_;
  FrameCanvas *const frame_;
  FrameCanvas *const reference_;
  LoopbackServer server_;
};

struct ReplyCase {
  const char *name;
  std::string line;
  std::string reply;
  bool closes;
};
void PrintTo(const ReplyCase &c, std::ostream *os) {
  *os << c.name;
}

class PxReplyTest : public PxTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(PxReplyTest, Answers) {
  const ReplyCase &c = GetParam();
  LoopbackClient client(server_);
  client.Send(c.line + "\n");
  if (c.closes) {
    ASSERT_TRUE(server_.RunUntil([&] { return client.Closed(); }));
    EXPECT_EQ(0, client.close_error());
  } else {
    ASSERT_TRUE(server_.RunUntil([&] { return client.Received(c.reply.size()); }));
    EXPECT_FALSE(client.Closed());
  }
  EXPECT_EQ(c.reply, client.received());
  EXPECT_EQ(0u, px_pixelcount);
  EXPECT_EQ(Bits(reference_), Bits(frame_));
}

const char kBadColor[] =
    "ERROR: Color hex code must be 2, 6 or 8 characters long (WW, RGB or RGBA)\n";
const char kNoColor[] = "ERROR: Third parameter missing or invalid (should be hex color)\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, PxReplyTest,
    ::testing::Values(
        ReplyCase{"Size", "SIZE", "SIZE 192 128\n", false},
        ReplyCase{"SizePrefix", "SIZEX", "SIZE 192 128\n", false},
        ReplyCase{"Stats", "STATS", "STATS px:0 conn:1\n", false},
        ReplyCase{"Help", "HELP", kHelp, false},
        ReplyCase{"Read", "PX 10 20", "PX 10 20 000000\n", false},
        ReplyCase{"ReadWrapped", "PX 4294967297 7", "PX 1 7 000000\n", false},
        ReplyCase{"LowerCase", "size", "ERROR: Unknown command\n", true},
        ReplyCase{"Empty", "", "ERROR: Unknown command\n", true},
        ReplyCase{"PxWithoutBlank", "PX", "ERROR: Unknown command\n", true},
        ReplyCase{"NoFirst", "PX a 1 ff",
                  "ERROR: Invalid command (expected decimal as first parameter)\n", true},
        ReplyCase{"NoSecond", "PX 10", "ERROR: Invalid command (second parameter required)\n",
                  true},
        ReplyCase{"TwoBlanks", "PX 10  20 ffffff",
                  "ERROR: Invalid command (expected decimal as second parameter)\n", true},
        ReplyCase{"SeparatorOnly", "PX 10 ",
                  "ERROR: Invalid command (expected decimal as second parameter)\n", true},
        ReplyCase{"ThreeDigits", "PX 10 20 fff", kBadColor, true},
        ReplyCase{"NineDigits", "PX 10 20 123456789", kBadColor, true},
        ReplyCase{"OneDigit", "PX 10 20 f", kBadColor, true},
        ReplyCase{"CarriageReturnNoColor", "PX 10 20\r", kNoColor, true},
        ReplyCase{"NotHex", "PX 10 20 xyz", kNoColor, true}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return info.param.name; });

struct DrawCase {
  const char *name;
  std::string line;
  int x, y;  // Where the pixel lands; x < 0: nowhere.
  uint8_t r, g, b;
};
void PrintTo(const DrawCase &c, std::ostream *os) {
  *os << c.name;
}

class PxDrawTest : public PxTest, public ::testing::WithParamInterface<DrawCase> {};

TEST_P(PxDrawTest, DrawsCountsAndStaysSilent) {
  const DrawCase &c = GetParam();
  const std::string blank = Bits(reference_);
  if (c.x >= 0) reference_->SetPixel(c.x, c.y, c.r, c.g, c.b);
  LoopbackClient client(server_);
  EXPECT_EQ("STATS px:1 conn:1\n", SendWithStats(client, c.line + "\n"));
  EXPECT_EQ(Bits(reference_), Bits(frame_));
  EXPECT_EQ(c.x < 0, Bits(frame_) == blank);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PxDrawTest,
    ::testing::Values(DrawCase{"Rgb", "PX 10 20 ff0000", 10, 20, 255, 0, 0},
                      DrawCase{"Grey", "PX 10 20 80", 10, 20, 128, 128, 128},
                      DrawCase{"AlphaIgnored", "PX 10 20 ff000080", 10, 20, 255, 0, 0},
                      DrawCase{"AnySeparator", "PX 10,20,00ff00", 10, 20, 0, 255, 0},
                      DrawCase{"MixedCase", "PX 191 127 aBcDeF", 191, 127, 0xab, 0xcd, 0xef},
                      DrawCase{"WordsAfterColour", "PX 3 4 0000ff and more", 3, 4, 0, 0, 255},
                      DrawCase{"CarriageReturn", "PX 5 6 123456\r", 5, 6, 0x12, 0x34, 0x56},
                      DrawCase{"XWrapsToZero", "PX 4294967296 5 ffffff", 0, 5, 255, 255, 255},
                      DrawCase{"OutOfRange", "PX 500 500 ffffff", -1, 0, 0, 0, 0},
                      DrawCase{"JustRight", "PX 192 0 ffffff", -1, 0, 0, 0, 0},
                      DrawCase{"JustBelow", "PX 0 128 ffffff", -1, 0, 0, 0, 0},
                      DrawCase{"WrapsNegative", "PX 4294967295 0 ffffff", -1, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<DrawCase> &info) { return info.param.name; });

TEST_F(PxTest, LinesBehindAnErrorAreStillAnswered) {
  LoopbackClient client(server_);
  client.Send("PX 1 1 ff\nsize\nPX 2 2 ff\nSTATS\n");
  ASSERT_TRUE(server_.RunUntil([&] { return client.Closed(); }));
  EXPECT_EQ("ERROR: Unknown command\nSTATS px:2 conn:1\n", client.received());
}

TEST_F(PxTest, CountsConnectionsAndPixels) {
  LoopbackClient first(server_);
  LoopbackClient second(server_);
  EXPECT_EQ("STATS px:2 conn:2\n", SendWithStats(first, "PX 1 1 ff\nPX 1 1 00\n"));
  second.Close();
  ASSERT_TRUE(server_.RunUntil([] { return px_clientcount == 1; }));
  LoopbackClient third(server_);
  EXPECT_EQ("STATS px:3 conn:2\n", SendWithStats(third, "PX 9 9 ffffff\n"));
}

TEST_F(PxTest, DrawsIntoTheCurrentOffscreenCanvas) {
  FrameCanvas *other = frames_.NewFrame();
  px_set_offscreen_canvas(ToC(other));
  LoopbackClient client(server_);
  SendWithStats(client, "PX 7 8 ff00ff\n");
  reference_->SetPixel(7, 8, 255, 0, 255);
  EXPECT_EQ(Bits(reference_), Bits(other));
  EXPECT_NE(Bits(reference_), Bits(frame_));
}

}  // namespace
