// The pixel protocol over loopback sockets, drawing into the picture.
#include "px.h"

#include <panelc.h>
#include <ctype.h>
#include <stdio.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback-server.h"
#include "pb-record.h"
#include "px-draw.h"
#include "test-frames.h"

namespace {

using rgb_matrix::internal::TestFrames;

// Compared byte for byte with what HELP answers, so any change of wording in the server's help
// must be made here too.
const char kHelp[] =
    "PX x y: Get color at position (x,y)\n"
    "PX x y rrggbb(aa): Draw a pixel (with optional alpha channel)\n"
    "SIZE: Get canvaspixel size\n"
    "STATS: Return statistics\n";

using Picture = std::vector<uint32_t>;

// The buffer is sized from px_layers.size at each call, so after a resize the picture returned has
// the new wall's size and compares equal only to a vector of that size.
Picture CurrentPicture() {
  Picture picture(px_layers.size);
  px_picture_get(picture.data());
  return picture;
}

// A server speaking the protocol into the picture, which starts black.
class PxTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared: first protocol_, then the count of pixels,
  // then the server. The body then clears what an earlier test in this process may have left, the
  // alpha flag and the drawing; a new Picture of px_layers.size is all zeros, which is black.
  explicit PxTest(int loops = 1) : pixels_before_(px_pixelcount()), server_(loops) {
    px_server.alpha = 0;
    px_picture_set(Picture(px_layers.size).data());
  }
  // The test's clients are locals of its body and are gone by now, while server_ still lives, so
  // the loops can run until the closes are counted. Without this wait a connection left over would
  // raise the "conn:" number that the next test expects.
  ~PxTest() override {
    EXPECT_TRUE(server_.RunUntil([] { return px_clientcount() == 0; }));
    px_server.alpha = 0;
    // A test of another wall's size leaves the next test in this process the
    // wall's own picture.
    if (px_server.width != PX_WIDTH || px_server.height != PX_HEIGHT) {
      EXPECT_EQ(1, px_picture_resize(PX_WIDTH, PX_HEIGHT));
    }
  }

  // The STATS reply once `pixels` more have been counted since the test
  // began, with `connections` open.
  std::string StatsReply(uint64_t pixels, uint32_t connections) const {
    // The pixel count runs on for the whole process, so it is taken relative to the fixture's
    // start. The connection count is absolute, which works because each test waits for 0
    // connections when it ends.
    return "STATS px:" + std::to_string(pixels_before_ + pixels) +
           " conn:" + std::to_string(connections) + "\n";
  }

  // Sends `lines` and then STATS; returns everything received up to and
  // including the STATS reply.
  std::string SendWithStats(LoopbackClient &client, const std::string &lines) {
    // Drawing lines get no reply, so STATS serves as a fence: once its reply is in, the lines sent
    // before it on this connection have been handled and the picture can be checked. Lines whose
    // own replies contain "STATS", as HELP's does, must not be passed here, as they could end the
    // wait too early.
    client.Send(lines + "STATS\n");
    // EXPECT rather than ASSERT, as gtest's fatal checks return without a value and cannot stand
    // in a function that returns a string. If the wait fails, the caller gets whatever had
    // arrived.
    EXPECT_TRUE(server_.RunUntil([&] {
      client.Received(0);
      const std::string &r = client.received();
      // A reply may arrive in pieces, so finding the word is not enough; the line feed at the end
      // shows that it is whole. The find comes first and guards back(), which must not be called
      // on an empty string. A closed connection ends the wait as well, for nothing more will come.
      return client.Closed() || (r.find("STATS") != std::string::npos && r.back() == '\n');
    }));
    return client.received();
  }

  // The protocol in the connection layer's slots before the server makes its
  // loops, which get their counts from it.
  struct Protocol {
    // The slots are globals and are not put back afterwards. Each fixture fills them anew, which
    // also removes the RecordLoop that a multi-loop test below put into netcb_on_connect.
    Protocol() {
      netcb_on_loop = px_on_loop;
      netcb_on_connect = px_on_connect;
      netcb_on_read = px_on_read;
      netcb_on_lines = px_on_lines;
      netcb_on_records = px_on_records;
      netcb_on_close = px_on_close;
    }
  } protocol_;
  // Must stay declared before server_ and after protocol_: the constructor's initialisers run in
  // this order, whatever order they are written in.
  const uint64_t pixels_before_;
  LoopbackServer server_;
};

// Stands for the STATS reply, whose count depends on what the process
// counted before the test.
const char kStatsOfTheTest[] = "(the STATS reply)";

// The line is given without its line feed, which the test adds; the reply is everything the client
// receives. `closes` tells whether the server ends the connection after it, as it does in the
// cases that answer with an error.
struct ReplyCase {
  const char *name;
  std::string line;
  std::string reply;
  bool closes;
};
// gtest finds this overload by the argument's type and prints the case's name in failures in place
// of the struct's raw bytes.
void PrintTo(const ReplyCase &c, std::ostream *os) {
  *os << c.name;
}

class PxReplyTest : public PxTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(PxReplyTest, Answers) {
  const ReplyCase &c = GetParam();
  // The parameters are made without a fixture, when the count of pixels before the test is not yet
  // known, so a placeholder stands in the table and is replaced here. The comparison is by
  // content, since c.reply is a std::string.
  const std::string reply = c.reply == kStatsOfTheTest ? StatsReply(0, 1) : c.reply;
  LoopbackClient client(server_);
  client.Send(c.line + "\n");
  if (c.closes) {
    // For an error the wait is for the close, not for a number of bytes, so a reply that is too
    // long or too short still shows in the comparison below.
    ASSERT_TRUE(server_.RunUntil([&] { return client.Closed(); }));
    EXPECT_EQ(0, client.close_error());
  } else {
    ASSERT_TRUE(server_.RunUntil([&] { return client.Received(reply.size()); }));
    EXPECT_FALSE(client.Closed());
  }
  EXPECT_EQ(reply, client.received());
  // No case here draws: reads, SIZE, STATS, HELP and refused lines must leave both the count of
  // pixels and the black picture as they were.
  EXPECT_EQ(pixels_before_, px_pixelcount());
  EXPECT_EQ(Picture(PX_WIDTH * PX_HEIGHT), CurrentPicture());
}

// Expected when the third parameter begins with hexadecimal digits but their number is not one the
// protocol takes: 1, 3 and 9 digits in the cases below.
const char kBadColor[] =
    "ERROR: Color hex code must be 2, 6 or 8 characters long (WW, RGB or RGBA)\n";
// Expected when something follows the coordinates but does not begin with a hexadecimal digit,
// which includes a second blank.
const char kNoColor[] = "ERROR: Third parameter missing or invalid (should be hex color)\n";

// The sizes are literals, so these cases hold for a wall of 192 by 128. Coordinates count modulo 2
// to the 32nd: 4294967297 is 1, and the reply names the wrapped value. One trailing blank, one
// carriage return at the end, or both in that order are forgiven; a second blank or a carriage
// return further in is not. The names become part of the tests' names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PxReplyTest,
    ::testing::Values(
        ReplyCase{"Size", "SIZE", "SIZE 192 128\n", false},
        ReplyCase{"SizePrefix", "SIZEX", "SIZE 192 128\n", false},
        ReplyCase{"Stats", "STATS", kStatsOfTheTest, false},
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
        // Telnet ends its lines in a carriage return and a line feed, and
        // users leave a blank: each reads as "PX 10 20" does.
        ReplyCase{"ReadEndingInACarriageReturn", "PX 10 20\r", "PX 10 20 000000\n", false},
        ReplyCase{"ReadWithATrailingBlank", "PX 10 20 ", "PX 10 20 000000\n", false},
        ReplyCase{"ReadWithATrailingBlankAndACarriageReturn", "PX 10 20 \r", "PX 10 20 000000\n",
                  false},
        ReplyCase{"SizeEndingInACarriageReturn", "SIZE\r", "SIZE 192 128\n", false},
        ReplyCase{"NoSecondEndingInACarriageReturn", "PX 10\r",
                  "ERROR: Invalid command (second parameter required)\n", true},
        ReplyCase{"TwoTrailingBlanks", "PX 10 20  ", kNoColor, true},
        ReplyCase{"CarriageReturnInside", "PX 10 20\r ff0000", kNoColor, true},
        ReplyCase{"NotHex", "PX 10 20 xyz", kNoColor, true},
        ReplyCase{"OffsetAlone", "OFFSET", "ERROR: Unknown command\n", true},
        ReplyCase{"OffsetNoFirst", "OFFSET x 1",
                  "ERROR: Invalid command (expected decimal as first parameter)\n", true},
        ReplyCase{"OffsetNoSecond", "OFFSET 10",
                  "ERROR: Invalid command (second parameter required)\n", true},
        ReplyCase{"OffsetTwoBlanks", "OFFSET 10  20",
                  "ERROR: Invalid command (expected decimal as second parameter)\n", true},
        ReplyCase{"OffsetLowerCase", "offset 1 1", "ERROR: Unknown command\n", true}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return info.param.name; });

// The line has no line feed. Where x is negative, y and rgb are not looked at and the picture is
// expected to stay black.
struct DrawCase {
  const char *name;
  std::string line;
  int x, y;  // Where the pixel lands; x < 0: nowhere.
  uint32_t rgb;
};
void PrintTo(const DrawCase &c, std::ostream *os) {
  *os << c.name;
}

class PxDrawTest : public PxTest, public ::testing::WithParamInterface<DrawCase> {};

TEST_P(PxDrawTest, DrawsCountsAndStaysSilent) {
  const DrawCase &c = GetParam();
  Picture expected(PX_WIDTH * PX_HEIGHT);
  // Off the wall nothing is set, yet the test still expects the pixel to be counted.
  if (c.x >= 0) expected[c.y * PX_WIDTH + c.x] = c.rgb;
  LoopbackClient client(server_);
  // The whole of what was received must equal the STATS reply, so any answer to the drawing line
  // itself fails the test, as does a count other than one more pixel.
  EXPECT_EQ(StatsReply(1, 1), SendWithStats(client, c.line + "\n"));
  EXPECT_EQ(expected, CurrentPicture());
}

// Two digits are a grey: 80 becomes 808080. The first column and row beyond the wall, 192 and 128,
// must draw nothing. 4294967296 wraps to 0 and draws in the first column, while 4294967295 fits in
// 32 bits and is far off the wall; it must not be taken for -1. The alpha pair is dropped because
// the fixture has cleared px_server.alpha.
INSTANTIATE_TEST_SUITE_P(
    Cases, PxDrawTest,
    ::testing::Values(DrawCase{"Rgb", "PX 10 20 ff0000", 10, 20, 0xff0000},
                      DrawCase{"Grey", "PX 10 20 80", 10, 20, 0x808080},
                      DrawCase{"AlphaIgnored", "PX 10 20 ff000080", 10, 20, 0xff0000},
                      DrawCase{"AnySeparator", "PX 10,20,00ff00", 10, 20, 0x00ff00},
                      DrawCase{"MixedCase", "PX 191 127 aBcDeF", 191, 127, 0xabcdef},
                      DrawCase{"WordsAfterColour", "PX 3 4 0000ff and more", 3, 4, 0x0000ff},
                      DrawCase{"CarriageReturn", "PX 5 6 123456\r", 5, 6, 0x123456},
                      DrawCase{"XWrapsToZero", "PX 4294967296 5 ffffff", 0, 5, 0xffffff},
                      DrawCase{"OutOfRange", "PX 500 500 ffffff", -1, 0, 0},
                      DrawCase{"JustRight", "PX 192 0 ffffff", -1, 0, 0},
                      DrawCase{"JustBelow", "PX 0 128 ffffff", -1, 0, 0},
                      DrawCase{"WrapsNegative", "PX 4294967295 0 ffffff", -1, 0, 0}),
    [](const ::testing::TestParamInfo<DrawCase> &info) { return info.param.name; });

// "PX x y" answers the colour last set at a visible pixel, black where none
// was set and off the wall.
struct ReadBackCase {
  // The lines carry their own line feeds, as one case may draw and read several times. The reply
  // joins the answers to the reads alone, in the order of the reads.
  const char *name;
  std::string lines;
  std::string reply;
};
void PrintTo(const ReadBackCase &c, std::ostream *os) {
  *os << c.name;
}

class PxReadBackTest : public PxTest, public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(PxReadBackTest, AnswersTheColourLastSet) {
  const ReadBackCase &c = GetParam();
  LoopbackClient client(server_);
  client.Send(c.lines);
  // The wait is by length, so the replies of one case may arrive in any number of pieces.
  ASSERT_TRUE(server_.RunUntil([&] { return client.Received(c.reply.size()); }));
  EXPECT_EQ(c.reply, client.received());
  EXPECT_FALSE(client.Closed());
}

// Colours come back as six upper-case digits however they were sent, and an alpha pair is not
// kept. A read off the wall is no error: it answers 000000 and leaves the connection open, even
// after a drawing to the same place. A wrapped coordinate draws and reads the same pixel as its
// small form, 1 for 4294967297.
INSTANTIATE_TEST_SUITE_P(
    Cases, PxReadBackTest,
    ::testing::Values(
        ReadBackCase{"Rgb", "PX 10 20 ff8000\nPX 10 20\n", "PX 10 20 FF8000\n"},
        ReadBackCase{"Grey", "PX 3 4 80\nPX 3 4\n", "PX 3 4 808080\n"},
        ReadBackCase{"AlphaDropped", "PX 3 4 11223344\nPX 3 4\n", "PX 3 4 112233\n"},
        ReadBackCase{"LastOneWins", "PX 5 5 ff0000\nPX 5 5 00ff00\nPX 5 5\n", "PX 5 5 00FF00\n"},
        ReadBackCase{"NeighbourUnset", "PX 5 5 ff0000\nPX 6 5\nPX 5 6\n",
                     "PX 6 5 000000\nPX 5 6 000000\n"},
        ReadBackCase{"LastCorner", "PX 191 127 010203\nPX 191 127\n", "PX 191 127 010203\n"},
        ReadBackCase{"OffTheWall", "PX 192 0 ffffff\nPX 0 128 ffffff\nPX 192 0\nPX 0 128\n",
                     "PX 192 0 000000\nPX 0 128 000000\n"},
        ReadBackCase{"WrappedCoordinate", "PX 4294967297 7 abcdef\nPX 1 7\nPX 4294967297 7\n",
                     "PX 1 7 ABCDEF\nPX 1 7 ABCDEF\n"}),
    [](const ::testing::TestParamInfo<ReadBackCase> &info) { return info.param.name; });

// What lines and records of one connection leave in the picture: its replies
// (before STATS), the pixels counted, and the pixels set, all others black.
struct Pixel {
  // Coordinates on the wall, with the connection's offset already added.
  int x, y;
  uint32_t rgb;
};
struct PictureCase {
  const char *name;
  bool alpha;  // --alpha
  std::string input;
  std::string replies;
  // Drawings off the wall and those that alpha 00 leaves without effect are counted too; reads and
  // OFFSET lines are not.
  uint64_t counted;
  std::vector<Pixel> pixels;
};
void PrintTo(const PictureCase &c, std::ostream *os) {
  *os << c.name;
}

class PxPictureTest : public PxTest, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(PxPictureTest, LeavesThePicture) {
  const PictureCase &c = GetParam();
  // Set before the client exists, so that its first line is already drawn under the case's flag;
  // the fixture starts with it off and clears it again.
  px_server.alpha = c.alpha;
  Picture expected(PX_WIDTH * PX_HEIGHT);
  for (const Pixel &p : c.pixels) expected[p.y * PX_WIDTH + p.x] = p.rgb;
  LoopbackClient client(server_);
  EXPECT_EQ(c.replies + StatsReply(c.counted, 1), SendWithStats(client, c.input));
  EXPECT_EQ(expected, CurrentPicture());
}

// The pixel (1, 1) set to 204060 first, then blended over.
const std::string kOld = "PX 1 1 204060\n";

// Replies name the coordinates as the connection sent them, not as moved by its offset. With
// offset 190, x = 2 gives 192, just off the wall, and x = 1 gives 191, the last column. Pb(10, 10,
// 0x0a0a0a) is full of bytes equal to a line feed, which must not split the record. For ff0000
// over 204060 at alpha 80, red is 32 + 223 * 128 / 255 = 143.9, so 90; green is 64 - 32.1, so 20;
// blue is 96 - 48.2, so 30.
INSTANTIATE_TEST_SUITE_P(
    Cases, PxPictureTest,
    ::testing::Values(
        PictureCase{
            "OffsetMovesPx", false, "OFFSET 10 20\nPX 1 2 ff0000\n", "", 1, {{11, 22, 0xff0000}}},
        PictureCase{"OffsetMovesReads",
                    false,
                    "OFFSET 10 20\nPX 1 2 ff0000\nPX 1 2\nPX 11 22\n",
                    "PX 1 2 FF0000\nPX 11 22 000000\n",
                    1,
                    {{11, 22, 0xff0000}}},
        PictureCase{"OffsetReplacesTheLast",
                    false,
                    "OFFSET 10 20\nOFFSET 5 6\nPX 1 1 00ff00\n",
                    "",
                    1,
                    {{6, 7, 0x00ff00}}},
        PictureCase{"OffsetBackToNone",
                    false,
                    "OFFSET 5 5\nOFFSET 0 0\nPX 1 1 0000ff\n",
                    "",
                    1,
                    {{1, 1, 0x0000ff}}},
        PictureCase{"OffsetOffTheWall",
                    false,
                    "OFFSET 190 0\nPX 2 0 ffffff\nPX 1 0 ffffff\n",
                    "",
                    2,
                    {{191, 0, 0xffffff}}},
        PictureCase{
            "OffsetMovesPb", false, "OFFSET 3 4\n" + Pb(1, 1, 0x123456), "", 1, {{4, 5, 0x123456}}},
        PictureCase{"PbLineFeedsInside", false, Pb(10, 10, 0x0a0a0a), "", 1, {{10, 10, 0x0a0a0a}}},
        PictureCase{"PbLittleEndian",
                    false,
                    Pb(0x0102, 0x0003, 0xabcdef) + Pb(191, 127, 0x010203),
                    "",
                    2,
                    {{191, 127, 0x010203}}},
        PictureCase{"PbMixedWithText",
                    false,
                    "PX 1 1 ff\n" + Pb(2, 2, 0xff0000) + Pb(3, 3, 0x00ff00) +
                        "PX 4 4 0000ff\nPX 2 2\n" + Pb(5, 5, 0x808080),
                    "PX 2 2 FF0000\n",
                    5,
                    {{1, 1, 0xffffff},
                     {2, 2, 0xff0000},
                     {3, 3, 0x00ff00},
                     {4, 4, 0x0000ff},
                     {5, 5, 0x808080}}},
        PictureCase{"PbOffTheWall",
                    false,
                    Pb(192, 0, 0xffffff) + Pb(0, 128, 0xffffff) + Pb(0xffff, 0xffff, 0xffffff),
                    "",
                    3,
                    {}},
        PictureCase{"AlphaIgnored00", false, kOld + "PX 1 1 ff000000\n", "", 2, {{1, 1, 0xff0000}}},
        PictureCase{"AlphaIgnored80", false, kOld + "PX 1 1 ff000080\n", "", 2, {{1, 1, 0xff0000}}},
        PictureCase{
            "AlphaIgnoredPb", false, kOld + Pb(1, 1, 0xff0000, 0x80), "", 2, {{1, 1, 0xff0000}}},
        PictureCase{"Alpha00LeavesIt", true, kOld + "PX 1 1 ff000000\n", "", 2, {{1, 1, 0x204060}}},
        PictureCase{"AlphaFfDraws", true, kOld + "PX 1 1 ff0000ff\n", "", 2, {{1, 1, 0xff0000}}},
        PictureCase{"Alpha80Blends", true, kOld + "PX 1 1 ff000080\n", "", 2, {{1, 1, 0x902030}}},
        PictureCase{"Alpha01Rounds", true, kOld + "PX 1 1 ff000001\n", "", 2, {{1, 1, 0x214060}}},
        PictureCase{"AlphaFeRounds", true, kOld + "PX 1 1 ff0000fe\n", "", 2, {{1, 1, 0xfe0000}}},
        PictureCase{
            "AlphaPb80Blends", true, kOld + Pb(1, 1, 0xff0000, 0x80), "", 2, {{1, 1, 0x902030}}},
        PictureCase{
            "AlphaPb00LeavesIt", true, kOld + Pb(1, 1, 0xff0000, 0), "", 2, {{1, 1, 0x204060}}},
        PictureCase{"AlphaWithoutPairIsOpaque",
                    true,
                    kOld + "PX 1 1 ff0000\nPX 2 2 80\n",
                    "",
                    3,
                    {{1, 1, 0xff0000}, {2, 2, 0x808080}}}),
    [](const ::testing::TestParamInfo<PictureCase> &info) { return info.param.name; });

// An offset belongs to its connection alone.
// With --alpha every line and record blends through px_blend: for every pair
// of old and new channel values, at every alpha, each channel becomes old +
// (new - old) * alpha / 255 rounded to the nearest, as the README says (no
// ties: 255 is odd). Each channel of a pixel gets another pair, so that one
// taken for another shows too.
uint32_t Blended(int old, int colour, int alpha) {
  // The sum lies between 0 and 255, so adding a half and taking the floor rounds to the nearest
  // also where the colour is darker than the old one: old 64, colour 0, alpha 128 gives 31.87,
  // then 32.37, then 32.
  return static_cast<uint32_t>(std::floor(old + (colour - old) * alpha / 255.0 + 0.5));
}

TEST(PxBlendTest, RoundsEveryPairOfChannelsAtEveryAlpha) {
  int wrong = 0;
  for (int alpha = 0; alpha < 256; alpha++) {
    for (int old = 0; old < 256; old++) {
      for (int colour = 0; colour < 256; colour++) {
        // Blue (old, colour), green (colour, old), red another pair again.
        const int red_old = old ^ 0xa5, red_colour = colour ^ 0x5a;
        // The exclusive or with a constant maps the 256 values onto themselves, so red goes
        // through all pairs as well, only in another order. For old 20 and colour ff, in
        // hexadecimal, red goes from 85 to a5, green from ff to 20 and blue from 20 to ff.
        const uint32_t old_rgb = uint32_t(red_old) << 16 | uint32_t(colour) << 8 | uint32_t(old);
        const uint32_t rgb = uint32_t(red_colour) << 16 | uint32_t(old) << 8 | uint32_t(colour);
        const uint32_t expected = Blended(red_old, red_colour, alpha) << 16 |
                                  Blended(colour, old, alpha) << 8 | Blended(old, colour, alpha);
        const uint32_t blended = px_blend(old_rgb, rgb, alpha);
        // The loops make 16777216 blends, so only the first ten that differ are printed. The
        // counter goes up only on a difference, as && skips it otherwise, and the check after the
        // loops reports the total.
        if (blended != expected && ++wrong <= 10) {
          ADD_FAILURE() << std::hex << "old " << old_rgb << ", new " << rgb << ", alpha " << alpha
                        << ": " << blended << ", not " << expected;
        }
      }
    }
  }
  EXPECT_EQ(0, wrong) << "blends off";
}

TEST_F(PxTest, OffsetOfOneConnectionMovesNoOther) {
  LoopbackClient moved(server_);
  LoopbackClient other(server_);
  EXPECT_EQ(StatsReply(1, 2), SendWithStats(moved, "OFFSET 100 100\nPX 1 1 ff0000\n"));
  // Connection `other` has no offset: its (1, 1) is still black, and it finds the red at 1 + 100 =
  // 101. The two reads are not counted, so its record makes the second pixel.
  EXPECT_EQ("PX 1 1 000000\nPX 101 101 FF0000\n" + StatsReply(2, 2),
            SendWithStats(other, "PX 1 1\nPX 101 101\n" + Pb(2, 2, 0x00ff00)));
  Picture expected(PX_WIDTH * PX_HEIGHT);
  expected[101 * PX_WIDTH + 101] = 0xff0000;
  expected[2 * PX_WIDTH + 2] = 0x00ff00;
  EXPECT_EQ(expected, CurrentPicture());
}

// Colours are judged from seven bytes at once: every byte value, in each of
// the six places of a colour and just behind it, is taken exactly as a
// byte-by-byte reading of the hexadecimal digits takes it.
TEST_F(PxTest, EveryByteInEveryPlaceOfAColour) {
  for (size_t place = 0; place <= 6; place++) {
    for (int byte = 0; byte < 256; byte++) {
      // A line feed would end the line there and make two commands of it.
      if (byte == '\n') continue;
      // The two ends of each range of digits, 0 to 9, a to f and A to F; place 6 is the character
      // behind them.
      std::string colour = "09afAF";
      if (place < colour.size()) {
        colour[place] = static_cast<char>(byte);
      } else {
        colour += static_cast<char>(byte);
      }
      // The plain reading to compare with: count the hexadecimal digits up to the first other
      // byte. The cast is needed because isxdigit is undefined for negative values, which bytes
      // from 128 up may be as char.
      size_t digits = 0;
      while (digits < colour.size() && isxdigit(static_cast<unsigned char>(colour[digits]))) {
        digits++;
      }
      std::string expected;
      // The count is at most 7 here, so 2 and 6 are the only lengths that draw. A "g" in place 2
      // gives "09gfAF": two digits, value 09, and times 010101 that is the grey 090909. In place 3
      // it leaves three digits and in place 6 a digit makes seven; both are a bad colour.
      if (digits == 6 || digits == 2) {
        const unsigned long value = std::stoul(colour.substr(0, digits), nullptr, 16);
        char reply[32];
        snprintf(reply, sizeof(reply), "PX 7 9 %06lX\n", digits == 2 ? value * 0x010101 : value);
        expected = reply;
      } else if (place == 0 && byte == 0) {
        // The line ends at its NUL, with a trailing blank: a read, and the
        // first of the test, of a pixel nothing drew yet.
        expected = "PX 7 9 000000\n";
      } else {
        expected = digits == 0 ? kNoColor : kBadColor;
      }
      SCOPED_TRACE("byte " + std::to_string(byte) + " in place " + std::to_string(place));
      // A new connection for each byte, since an error closes the one it came on.
      LoopbackClient client(server_);
      const bool drawn = digits == 6 || digits == 2;
      // A colour that is taken draws silently, so a read of the same pixel is sent behind it to
      // show the result; the other lines answer by themselves.
      client.Send("PX 7 9 " + colour + (drawn ? "\nPX 7 9\n" : "\n"));
      ASSERT_TRUE(server_.RunUntil([&] { return client.Received(expected.size()); }));
      EXPECT_EQ(expected, client.received());
    }
  }
}

TEST_F(PxTest, LinesBehindAnErrorAreStillAnswered) {
  LoopbackClient client(server_);
  client.Send("PX 1 1 ff\nsize\nPX 2 2 ff\nSTATS\n");
  ASSERT_TRUE(server_.RunUntil([&] { return client.Closed(); }));
  // The close waits for the lines that came with the faulty one: both pixels, before and behind
  // it, are counted, STATS is answered, and the connection still counts as open at that moment.
  EXPECT_EQ("ERROR: Unknown command\n" + StatsReply(2, 1), client.received());
}

TEST_F(PxTest, CountsConnectionsAndPixels) {
  LoopbackClient first(server_);
  LoopbackClient second(server_);
  // Two drawings to one pixel count twice, and so does drawing black on it.
  EXPECT_EQ(StatsReply(2, 2), SendWithStats(first, "PX 1 1 ff\nPX 1 1 00\n"));
  second.Close();
  // The server learns of the close only while its loops run; without this wait the third client
  // could be counted as a third connection.
  ASSERT_TRUE(server_.RunUntil([] { return px_clientcount() == 1; }));
  LoopbackClient third(server_);
  EXPECT_EQ(StatsReply(3, 2), SendWithStats(third, "PX 9 9 ffffff\n"));
}

// Another wall's picture: its own size answers SIZE and bounds the pixels,
// and its rows are as long as it is wide.
TEST_F(PxTest, AnotherSizeAnswersAndBoundsItsOwnPicture) {
  constexpr int kWidth = 64, kHeight = 16;
  // Done before a client connects. The fixture's destructor sees that the size differs from
  // PX_WIDTH by PX_HEIGHT and puts the usual picture back.
  ASSERT_EQ(1, px_picture_resize(kWidth, kHeight));
  const struct {
    std::string lines, reply;
  } kCases[] = {
      {"SIZE\n", "SIZE 64 16\n"},
      {"PX 63 15 ff0000\nPX 63 15\n", "PX 63 15 FF0000\n"},
      {"PX 64 0 ffffff\nPX 0 16 ffffff\nPX 64 0\nPX 0 16\n", "PX 64 0 000000\nPX 0 16 000000\n"},
      {"PX 0 1 abcdef\nPX 0 1\n", "PX 0 1 ABCDEF\n"},
  };
  // Each case has its own connection, but the picture is kept from one to the next, so the check
  // after the loop sees what all of them drew.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.lines);
    LoopbackClient client(server_);
    client.Send(c.lines);
    ASSERT_TRUE(server_.RunUntil([&] { return client.Received(c.reply.size()); }));
    EXPECT_EQ(c.reply, client.received());
  }
  // Rows are 64 long: (0, 1) is at index 64 and (63, 15) at 1023, the last. With rows of PX_WIDTH
  // the pixels would land elsewhere.
  std::vector<uint32_t> expected(kWidth * kHeight);
  expected[1 * kWidth + 0] = 0xabcdef;
  expected[15 * kWidth + 63] = 0xff0000;
  EXPECT_EQ(expected, CurrentPicture());
}

// Connections spread over several loops, each setting pixels of its own and
// reading some back, while another thread merges the picture into a frame
// as the display thread does: every pixel is counted, each read answers what
// its connection set, and the picture ends as sent.
class PxLoopsTest : public PxTest {
 protected:
  static constexpr int kLoops = 4;
  // The base constructor has just put px_on_connect into the slot, so it must be replaced
  // afterwards, and before the first client connects.
  PxLoopsTest() : PxTest(kLoops) { netcb_on_connect = RecordLoop; }

  static std::mutex loops_mutex;
  static std::set<unsigned> loops;
  // The slot takes a plain function, so what it records has to be static. Connections may be taken
  // by several loops' threads at once, hence the mutex, which is released before the protocol's
  // own handler runs. That handler must still be called, or the connection is never set up for the
  // protocol.
  static void RecordLoop(net_client *client) {
    {
      std::lock_guard<std::mutex> lock(loops_mutex);
      loops.insert(client->loop->index);
    }
    px_on_connect(client);
  }
};
std::mutex PxLoopsTest::loops_mutex;
std::set<unsigned> PxLoopsTest::loops;

TEST_F(PxLoopsTest, NoPixelIsLost) {
  constexpr int kConnections = 24, kRounds = 3, kPixels = PX_WIDTH * PX_HEIGHT;
  // Connection i sets every pixel whose index leaves i divided by
  // kConnections, once per round, and reads every 97th back.
  std::vector<std::string> requests(kConnections), reads(kConnections);
  Picture expected(kPixels);
  for (int i = 0; i < kConnections; i++) {
    for (int round = 0; round < kRounds; round++) {
      // The connections' pixels are disjoint, 24576 / 24 = 1024 each, so the final colour of a
      // pixel does not depend on how the loops interleave.
      for (int pixel = i; pixel < kPixels; pixel += kConnections) {
        // Changes with the pixel and the round, so that a colour left from an earlier round or
        // belonging to a neighbour is noticed. The products wrap, which is defined for unsigned
        // values.
        const uint32_t colour =
            (uint32_t(pixel) * 2654435761u ^ uint32_t(round) * 40503u) & 0xffffff;
        const int x = pixel % PX_WIDTH, y = pixel / PX_WIDTH;
        char line[64];
        snprintf(line, sizeof(line), "PX %d %d %06x\n", x, y, colour);
        requests[i] += line;
        // The read follows its drawing directly on the same connection and no other connection
        // draws there, so the answer must be this round's colour even though later rounds are
        // already on their way.
        if (pixel % 97 == 0) {
          snprintf(line, sizeof(line), "PX %d %d\n", x, y);
          requests[i] += line;
          snprintf(line, sizeof(line), "PX %d %d %06X\n", x, y, colour);
          reads[i] += line;
        }
        // Overwritten in each round, so the last round's colour remains.
        expected[pixel] = colour;
      }
    }
    requests[i] += "STATS\n";
  }

  TestFrames frames(64, PX_WIDTH, 2);
  LedCanvas *frame = reinterpret_cast<LedCanvas *>(frames.NewFrame());
  std::atomic<bool> done{false};
  // What it merges is not checked; it runs so that merging overlaps with the loops' drawing. It
  // has a buffer of its own and stops when `done` is set.
  std::thread display([&] {
    Picture merged(px_layers.size);
    while (!done) {
      px_picture_merge(merged.data());
      led_canvas_draw_picture(frame, merged.data(), PX_WIDTH, PX_HEIGHT);
    }
  });
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < kConnections; i++)
    clients.push_back(std::make_unique<LoopbackClient>(server_));
  std::vector<size_t> sent(kConnections);
  // Each pass goes through all the clients, sending what the socket takes and then reading.
  // Sending a whole request first could stall: if the client does not read, replies pile up until
  // the server can no longer write them.
  const bool answered = server_.RunUntil([&] {
    bool all = true;
    for (int i = 0; i < kConnections; i++) {
      sent[i] += clients[i]->SendSome(requests[i].data() + sent[i], requests[i].size() - sent[i]);
      clients[i]->Received(0);
      const std::string &got = clients[i]->received();
      // More bytes than the reads' answers means the STATS reply has begun, and the line feed that
      // it is complete. The size is tested first, so back() is not called on an empty string.
      all &= got.size() > reads[i].size() && got.back() == '\n';
    }
    return all;
  });
  // The thread is stopped and joined before the ASSERT, which returns from the test on failure;
  // destroying a thread that is still joinable ends the process.
  done = true;
  display.join();
  ASSERT_TRUE(answered);
  for (int i = 0; i < kConnections; i++) {
    const std::string &got = clients[i]->received();
    EXPECT_EQ(reads[i], got.substr(0, reads[i].size())) << "connection " << i;
    // Only the place of the STATS reply is checked, directly behind the reads. Its count depends
    // on how far the other connections had come.
    EXPECT_EQ(reads[i].size(), got.find("STATS px:", reads[i].size())) << "connection " << i;
  }
  LoopbackClient last(server_);
  // All 24 clients are still open, so this is connection 25, and 3 rounds of 24576 pixels make
  // 73728.
  EXPECT_EQ(StatsReply(uint64_t{kRounds} * kPixels, kConnections + 1), SendWithStats(last, ""));
  EXPECT_EQ(expected, CurrentPicture());
  std::lock_guard<std::mutex> lock(loops_mutex);
  // Each of the four loops must have served a connection, or the test would not have shown drawing
  // from all of them at once.
  EXPECT_EQ((std::set<unsigned>{0, 1, 2, 3}), loops);
}

}  // namespace

namespace {

// Two connections, each served by a loop of its own: what one has drawn and
// been answered after is what the other reads and draws over, whichever
// loop's layer holds it.
class PxTwoLoopsTest : public PxTest {
 protected:
  PxTwoLoopsTest() : PxTest(2) { netcb_on_connect = RecordLoop; }

  // The loops of the connections, in the order they came.
  static std::mutex loops_mutex;
  // A vector rather than a set: the number of entries and whether the two differ are both checked.
  // It outlives a test, so each case clears it first.
  static std::vector<unsigned> loops;
  static void RecordLoop(net_client *client) {
    {
      std::lock_guard<std::mutex> lock(loops_mutex);
      loops.push_back(client->loop->index);
    }
    px_on_connect(client);
  }
};
std::mutex PxTwoLoopsTest::loops_mutex;
std::vector<unsigned> PxTwoLoopsTest::loops;

// The lines should end in a read, as the cases' do: the test waits for the reply's bytes, so a
// step of drawings alone would not be waited for.
struct CrossStep {
  int by;  // 0 or 1: the connection that sends.
  std::string lines, reply;
};
struct CrossCase {
  const char *name;
  bool alpha;
  std::vector<CrossStep> steps;
  // Where the last reply reads, and the colour it ends with.
  int x, y;
  uint32_t colour;
};
void PrintTo(const CrossCase &c, std::ostream *os) {
  *os << c.name;
}

class PxCrossLoopsTest : public PxTwoLoopsTest, public ::testing::WithParamInterface<CrossCase> {};

// Each step is sent whole and answered before the next begins.
TEST_P(PxCrossLoopsTest, TheNewestDrawingAnsweredWins) {
  const CrossCase &c = GetParam();
  px_server.alpha = c.alpha;
  {
    std::lock_guard<std::mutex> lock(loops_mutex);
    loops.clear();
  }
  LoopbackClient first(server_), second(server_);
  LoopbackClient *clients[] = {&first, &second};
  // RecordLoop notes the loop before it passes the connection to the protocol, so once both
  // clients are counted both entries are there.
  ASSERT_TRUE(server_.RunUntil([] { return px_clientcount() == 2; }));
  {
    std::lock_guard<std::mutex> lock(loops_mutex);
    ASSERT_EQ(2u, loops.size());
    // On one loop both connections would draw into the same layer, and the case would show nothing
    // about layers covering one another.
    ASSERT_NE(loops[0], loops[1]);
  }
  // Bytes due so far on each connection, added up over the steps, because received() keeps
  // everything since the connection opened.
  size_t expected[2] = {0, 0};
  for (const CrossStep &step : c.steps) {
    SCOPED_TRACE(step.lines);
    LoopbackClient &client = *clients[step.by];
    client.Send(step.lines);
    expected[step.by] += step.reply.size();
    ASSERT_TRUE(server_.RunUntil([&] { return client.Received(expected[step.by]); }));
    // Compares from where this step's reply should begin to the end of what was received, so
    // surplus bytes fail as well.
    EXPECT_EQ(step.reply, client.received().substr(expected[step.by] - step.reply.size()));
  }
  EXPECT_EQ(c.colour, CurrentPicture()[c.y * PX_WIDTH + c.x]);
}

// Blending 0000ff at alpha 80 over ff0000 leaves red 255 - 128 = 127, or 7f, and blue 128, or 80.
// Blending from the second loop's own empty layer would give no red at all. In the last case the
// record at (8, 8) lands on (9, 8) through the offset; its own connection reads it as (8, 8), the
// other as (9, 8).
INSTANTIATE_TEST_SUITE_P(
    Cases, PxCrossLoopsTest,
    ::testing::Values(CrossCase{"ReadsWhatTheOtherDrew",
                                false,
                                {{0, "PX 5 5 ff0000\nPX 5 5\n", "PX 5 5 FF0000\n"},
                                 {1, "PX 5 5\n", "PX 5 5 FF0000\n"}},
                                5,
                                5,
                                0xff0000},
                      // The second connection's loop took its stamp before the first's.
                      CrossCase{"ALoopThatDrewBeforeDrawsOverWhatCameSince",
                                false,
                                {{1, "PX 1 1 ffffff\nPX 1 1\n", "PX 1 1 FFFFFF\n"},
                                 {0, "PX 6 6 ff0000\nPX 6 6\n", "PX 6 6 FF0000\n"},
                                 {1, "PX 6 6 00ff00\nPX 6 6\n", "PX 6 6 00FF00\n"},
                                 {0, "PX 6 6\n", "PX 6 6 00FF00\n"}},
                                6,
                                6,
                                0x00ff00},
                      CrossCase{"EachDrawsOverTheOthersInTurn",
                                false,
                                {{0, "PX 6 6 ff0000\nPX 6 6\n", "PX 6 6 FF0000\n"},
                                 {1, "PX 6 6 00ff00\nPX 6 6\n", "PX 6 6 00FF00\n"},
                                 {0, "PX 6 6 0000ff\nPX 6 6\n", "PX 6 6 0000FF\n"},
                                 {1, "PX 6 6\n", "PX 6 6 0000FF\n"}},
                                6,
                                6,
                                0x0000ff},
                      CrossCase{"BlendsOverWhatTheOtherDrew",
                                true,
                                {{0, "PX 7 7 ff0000\nPX 7 7\n", "PX 7 7 FF0000\n"},
                                 {1, "PX 7 7 0000ff80\nPX 7 7\n", "PX 7 7 7F0080\n"},
                                 {0, "PX 7 7\n", "PX 7 7 7F0080\n"}},
                                7,
                                7,
                                0x7f0080},
                      CrossCase{"BlendsARecordOverWhatTheOtherDrewAtItsOffset",
                                true,
                                {{0, "PX 9 8 00ff00\nPX 9 8\n", "PX 9 8 00FF00\n"},
                                 {1, "OFFSET 1 0\n" + Pb(8, 8, 0xff0000, 0x80) + "PX 8 8\n",
                                  "PX 8 8 807F00\n"},
                                 {0, "PX 9 8\n", "PX 9 8 807F00\n"}},
                                9,
                                8,
                                0x807f00}),
    [](const ::testing::TestParamInfo<CrossCase> &info) { return std::string(info.param.name); });

}  // namespace
