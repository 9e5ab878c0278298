// The parsers of runs of pixel lines against the line-by-line one: on every
// input, each leaves the same replies, counts, picture and connection state as
// the connection layer that hands every line to px_on_read.
#include <stdint.h>
#include <stdlib.h>
#if defined(__arm__)
#include <sys/auxv.h>
#endif

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fed-connection.h"
#include "pb-record.h"
#include "px-picture.h"
#include "px.h"

namespace {

struct Outcome {
  std::string replies;
  uint64_t pixels;
  std::vector<uint32_t> picture;
  net_state state;
  px_offset offset;
  bool operator==(const Outcome &o) const {
    return replies == o.replies && pixels == o.pixels && picture == o.picture && state == o.state &&
           offset.x == o.offset.x && offset.y == o.offset.y;
  }
};
void PrintTo(const Outcome &o, std::ostream *os) {
  *os << "replies \"" << o.replies << "\", " << o.pixels << " pixels, state " << o.state
      << ", offset " << o.offset.x << " " << o.offset.y;
}

// What `pieces`, written one after the other, leave with `parser`, on a black
// picture.
Outcome Serve(px_parser parser, bool alpha, const std::vector<std::string> &pieces) {
  EXPECT_TRUE(px_use_parser(parser));
  netcb_on_loop = px_on_loop;
  netcb_on_read = px_on_read;
  // The plain parser stands for the connection layer without runs.
  netcb_on_lines = parser == PX_PARSER_PLAIN ? nullptr : px_on_lines;
  netcb_on_records = px_on_records;
  px_server.alpha = alpha;
  const size_t size = size_t{px_server.width} * px_server.height;
  px_picture_set(std::vector<uint32_t>(size).data());
  const uint64_t before = px_pixelcount();
  Outcome outcome;
  FedConnection connection;
  for (const std::string &piece : pieces) {
    connection.Feed(piece);
    outcome.replies += connection.TakeReplies();
  }
  outcome.pixels = px_pixelcount() - before;
  outcome.picture.resize(size);
  px_picture_get(outcome.picture.data());
  outcome.state = connection.client().state;
  outcome.offset = connection.client().offset;
  return outcome;
}

class PxParsersTest : public ::testing::TestWithParam<px_parser> {
 protected:
  void SetUp() override {
    if (!px_parser_available(GetParam())) GTEST_SKIP() << "this machine cannot run it";
  }
  // The same outcome as the plain parser's, fed the same pieces.
  void ExpectAsPlain(const std::vector<std::string> &pieces, bool alpha = false) {
    const Outcome plain = Serve(PX_PARSER_PLAIN, alpha, pieces);
    EXPECT_EQ(plain, Serve(GetParam(), alpha, pieces));
  }
};

// Every byte value in every place of lines of the common shape, and just
// behind them, followed by a line of that shape: the vector parsers judge
// several bytes at once, and must take exactly the lines the plain one draws.
// Every count of digits of x and y (a parser may hold what each allows apart),
// and the longest line, whose line feed lies beyond 16 bytes behind "PX ".
TEST_P(PxParsersTest, EveryByteInEveryPlaceOfALine) {
  const std::string kLines[] = {"PX 12 34 09afAF",    "PX 1 2 ab",         "PX 123 45 0a1B2c3D",
                                "PX 191 127 ffffff",  "PX 9 99 fF",        "PX 1 234 abcdef",
                                "PX 12 3 Ab",         "PX 123 4 0a1b2c3d", "PX 12 345 ffffff",
                                "PX 123 123 12345678"};
  for (const std::string &base : kLines) {
    for (size_t place = 0; place <= base.size() + 1; place++) {
      for (int byte = 0; byte < 256; byte++) {
        std::string line = base + "\n";
        if (place < line.size()) {
          line[place] = static_cast<char>(byte);
        } else {
          line += static_cast<char>(byte);
        }
        SCOPED_TRACE(base + ": byte " + std::to_string(byte) + " in place " +
                     std::to_string(place));
        ExpectAsPlain({line + "PX 3 4 abcdef\n"}, byte % 2 == 1);
        if (HasFailure()) return;
      }
    }
  }
}

// One line of a random kind: mostly pixels of the common shape, and every
// other kind of line and record now and then.
std::string RandomLine(std::mt19937 &random) {
  const auto number = [&](unsigned below) { return std::to_string(random() % below); };
  const auto hex = [&](int digits) {
    static const char kDigits[] = "0123456789abcdefABCDEF";
    std::string text;
    for (int i = 0; i < digits; i++) text += kDigits[random() % 22];
    return text;
  };
  const std::string at = number(1000) + " " + number(1000);
  switch (random() % 24) {
    case 0:
      return "PX " + at + "\n";
    case 1:
      return "PX " + number(10000) + " " + number(200) + " " + hex(6) + "\n";
    case 2:
      return "PX " + at + " " + hex(6) + "\r\n";
    case 3:
      return "PX " + at + " " + hex(int(random() % 10)) + "\n";
    case 4:
      return "OFFSET " + number(50) + " " + number(50) + "\n";
    case 5:
      return Pb(uint16_t(random()), uint16_t(random() % 200), uint32_t(random()),
                uint8_t(random()));
    case 6:
      return random() % 2 ? "SIZE\n" : "HELP\n";
    case 7:
      return random() % 8 ? "PX " + at + " " + hex(6) + " more\n" : "size\n";
    case 8:
      return "PX " + at + "," + hex(6) + "\n";
    case 9:
      return "PX " + number(200) + "  " + number(200) + " " + hex(6) + "\n";
    case 10:
      return "PX " + at + " " + hex(8) + "\n";
    case 11:
      return "PX " + at + " " + hex(2) + "\n";
    default:
      return "PX " + number(200) + " " + number(130) + " " + hex(6) + "\n";
  }
}

// Streams of random lines in random pieces, alpha blending or not.
TEST_P(PxParsersTest, RandomStreams) {
  std::mt19937 random(28);
  for (int stream = 0; stream < 200; stream++) {
    std::string text;
    for (int line = 0; line < 300; line++) text += RandomLine(random);
    if (stream % 20 == 19) text += std::string(NET_LINE_MAX + 1, 'x') + "\n";
    std::vector<std::string> pieces;
    for (size_t at = 0; at < text.size();) {
      const size_t piece = 1 + random() % (stream % 2 ? 40 : 2000);
      pieces.push_back(text.substr(at, piece));
      at += piece;
    }
    SCOPED_TRACE("stream " + std::to_string(stream));
    ExpectAsPlain(pieces, stream % 3 == 0);
    if (HasFailure()) return;
  }
}

// A run of lines split into two reads at every place.
TEST_P(PxParsersTest, EverySplitOfARun) {
  const std::string text = "PX 1 2 ff0000\nPX 10 20 00ff00\nPX 100 127 0000ff80\nPX 5 5\n" +
                           Pb(7, 7, 0x123456) + "PX 191 0 ab\nPX 3 3 fff\nPX 4 4 010203\n";
  for (size_t split = 0; split <= text.size(); split++) {
    SCOPED_TRACE("split at " + std::to_string(split));
    ExpectAsPlain({text.substr(0, split), text.substr(split)});
  }
}

INSTANTIATE_TEST_SUITE_P(Parsers, PxParsersTest,
                         ::testing::Values(PX_PARSER_SSE41, PX_PARSER_AVX2, PX_PARSER_NEON),
                         [](const ::testing::TestParamInfo<px_parser> &info) {
                           std::string name = px_parser_names[info.param];
                           name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
                           return name;
                         });

// The parser of runs whose instructions the processor has, the fastest
// first, by what the kernel reports of it (the flags of /proc/cpuinfo on x86,
// the hardware capabilities on 32-bit ARM); PX_PARSER_PLAIN where it has
// none.
px_parser FastestTheProcessorHas() {
#if defined(__x86_64__) || defined(__i386__)
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::set<std::string> flags;
  for (std::string line; flags.empty() && std::getline(cpuinfo, line);) {
    if (line.compare(0, 5, "flags") != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) flags.insert(word);
  }
  if (flags.count("avx2") && flags.count("bmi1") && flags.count("bmi2")) return PX_PARSER_AVX2;
  return flags.count("sse4_1") ? PX_PARSER_SSE41 : PX_PARSER_PLAIN;
#elif defined(__aarch64__)
  return PX_PARSER_NEON;
#elif defined(__arm__)
  return (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0 ? PX_PARSER_NEON : PX_PARSER_PLAIN;
#else
  return PX_PARSER_PLAIN;
#endif
}

decltype(netcb_on_lines) lines_in_use;
size_t lines_taken;
size_t CountTakenLines(net_client *client, const char *text, size_t len, size_t *lines) {
  const size_t taken = lines_in_use(client, text, len, lines);
  lines_taken += taken;
  return taken;
}

// Set up as pxwall serves, with PXWALL_PARSER unset, the connection layer
// offers pixel lines to the fastest parser of runs the processor has, and it
// takes them: falling back to the line-by-line parser would halve pxwall's
// rate and change nothing else.
TEST(PxParserChoiceTest, PixelLinesGoToTheFastestParserTheProcessorHas) {
  unsetenv("PXWALL_PARSER");
  px_set_callbacks();
  const px_parser fastest = FastestTheProcessorHas();
  EXPECT_STREQ(px_parser_names[fastest], px_parser_names[px_parser_in_use()]);
  if (fastest == PX_PARSER_PLAIN) {
    EXPECT_EQ(nullptr, netcb_on_lines);
    return;
  }
  ASSERT_NE(nullptr, netcb_on_lines);
  lines_in_use = netcb_on_lines;
  netcb_on_lines = CountTakenLines;
  const std::string stream = PixelStream(1000);
  {
    FedConnection connection;
    connection.Feed(stream);
  }
  netcb_on_lines = lines_in_use;
  EXPECT_GT(lines_taken, stream.size() / 2) << "of " << stream.size() << " bytes of pixel lines";
}

}  // namespace
