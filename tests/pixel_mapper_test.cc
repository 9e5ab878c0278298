/*
 * Looks pixel mappers up by name and checks the visible size they report and the matrix pixels on
 * which chosen visible pixels land. A lookup also configures the mapper with chain, parallel and
 * parameter, and it hands out one shared object per name, so a later lookup changes what earlier
 * pointers do. The tests therefore make their own lookup before they map anything. Refused
 * parameters show up as a null result together with the text captured from stderr. A registration
 * would stay in place for the tests that follow, so it is tried in a child process.
 */
#include "pixel-mapper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mapper-check.h"

namespace rgb_matrix {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct Point {
  int x, y;
  bool operator==(const Point &o) const { return x == o.x && y == o.y; }
};

std::ostream &operator<<(std::ostream &os, const Point &p) {
  return os << "(" << p.x << ", " << p.y << ")";
}

Point Map(const PixelMapper &mapper, int width, int height, Point visible) {
  // A mapper that leaves the outputs unset yields (-1, -1), which matches none of the expected
  // points.
  Point result = {-1, -1};
  mapper.MapVisibleToMatrix(width, height, visible.x, visible.y, &result.x, &result.y);
  return result;
}

const PixelMapper *QuietFind(const char *name, int chain, int parallel, const char *param,
                             std::string *messages) {
  // GoogleTest allows one stderr capture at a time, so it covers just the lookup and is ended
  // before returning. A caller must not have a capture of its own open.
  CaptureStderr();
  const PixelMapper *mapper = FindPixelMapper(name, chain, parallel, param);
  *messages = GetCapturedStderr();
  return mapper;
}

TEST(PixelMapperRegistryTest, ListsBuiltInMappersInKeyOrder) {
  EXPECT_EQ((std::vector<std::string>{"Mirror", "Rotate", "U-mapper", "V-mapper"}),
            GetAvailablePixelMappers());
}

TEST(PixelMapperRegistryTest, UnknownNamesAreReportedAsWritten) {
  // Names are neither trimmed nor completed: a leading blank or a mere prefix of a known name
  // finds nothing.
  for (const char *name : {"NoSuchMapper", " Rotate", "Rot", ""}) {
    std::string messages;
    EXPECT_EQ(nullptr, QuietFind(name, 1, 1, nullptr, &messages)) << "'" << name << "'";
    EXPECT_EQ(std::string(name) + ": no such mapper\n", messages);
  }
}

TEST(PixelMapperRegistryTest, LookupIgnoresCaseAndConfiguresTheSharedObject) {
  const PixelMapper *u = FindPixelMapper("u-MAPPER", 6, 2, nullptr);
  ASSERT_NE(nullptr, u);
  EXPECT_STREQ("U-mapper", u->GetName());
  // The third slab exists only with two parallel chains.
  EXPECT_EQ((Point{192, 32}), Map(*u, 384, 64, {0, 64}));

  const PixelMapper *first = FindPixelMapper("Rotate", 1, 1, "90");
  const PixelMapper *second = FindPixelMapper("rotate", 1, 1, "180");
  EXPECT_EQ(first, second);
  // Read through the first pointer, yet the result is that of the second lookup. With the 90
  // degrees first asked for, the corner would lie at (9, 0).
  EXPECT_EQ((Point{9, 4}), Map(*first, 10, 5, {0, 0}));  // 180 degrees.
}

// A mapper that leaves coordinates as they are, under a name that differs from the built-in
// "Mirror" in case only.
class ShoutingMirror : public PixelMapper {
 public:
  const char *GetName() const override { return "MIRROR"; }
  bool GetSizeMapping(int w, int h, int *vw, int *vh) const override {
    *vw = w;
    *vh = h;
    return true;
  }
  void MapVisibleToMatrix(int, int, int x, int y, int *mx, int *my) const override {
    *mx = x;
    *my = y;
  }
};

// Registration cannot be undone, so it is checked in a child process.
void RegisterShoutingMirrorAndExit() {
  // Static, because the registry hands this very object out again and must not be left with a
  // pointer to a dead one.
  static ShoutingMirror mine;
  RegisterPixelMapper(&mine);
  // Still four names and not five: the new mapper takes the place of the built-in one and is
  // listed in its own spelling.
  const bool listed = GetAvailablePixelMappers() ==
                      std::vector<std::string>{"MIRROR", "Rotate", "U-mapper", "V-mapper"};
  const bool found = FindPixelMapper("mirror", 1, 1, nullptr) == &mine;
  // The exit code carries the result to the parent. _exit ends the child without running exit
  // handlers or static destructors.
  _exit(listed && found ? 0 : 1);
}

TEST(PixelMapperRegistryTest, ProgramMapperReplacesBuiltInOfSameName) {
  EXPECT_EXIT(RegisterShoutingMirrorAndExit(), testing::ExitedWithCode(0), "");
}

TEST(PixelMapperRegistryDeathTest, NullMapperIsAProgrammingError) {
  EXPECT_DEATH(RegisterPixelMapper(nullptr), "mapper != NULL");
}

struct RotateCase {
  const char *param;
  const char *message;  // Null: accepted.
  Point size;           // Visible size of a 192 x 128 matrix.
  Point origin, inner;  // Where visible (0, 0) and (5, 3) lie.
};

TEST(RotateMapperTest, ParametersAngleAndMapping) {
  // At 90 degrees visible (5, 3) lands on (191 - 3, 5) = (188, 5), at 180 on (191 - 5, 127 - 3) =
  // (186, 124), and at 270 on (3, 127 - 5) = (3, 122). Angles wrap round in both directions: -450
  // is -90 after a full turn, which equals 270. A leading blank is accepted, but text behind the
  // number or a blank alone is not.
  const RotateCase kCases[] = {
      {nullptr, nullptr, {192, 128}, {0, 0}, {5, 3}},
      {"", nullptr, {192, 128}, {0, 0}, {5, 3}},
      {"0", nullptr, {192, 128}, {0, 0}, {5, 3}},
      {"360", nullptr, {192, 128}, {0, 0}, {5, 3}},
      {"90", nullptr, {128, 192}, {191, 0}, {188, 5}},
      {" 90", nullptr, {128, 192}, {191, 0}, {188, 5}},
      {"450", nullptr, {128, 192}, {191, 0}, {188, 5}},
      {"180", nullptr, {192, 128}, {191, 127}, {186, 124}},
      {"-180", nullptr, {192, 128}, {191, 127}, {186, 124}},
      {"270", nullptr, {128, 192}, {0, 127}, {3, 122}},
      {"-90", nullptr, {128, 192}, {0, 127}, {3, 122}},
      {"-450", nullptr, {128, 192}, {0, 127}, {3, 122}},
      {"45", "Rotation needs to be multiple of 90 degrees\n", {}, {}, {}},
      {"90deg", "Invalid rotate parameter '90deg'\n", {}, {}, {}},
      {" ", "Invalid rotate parameter ' '\n", {}, {}, {}},
      {"x", "Invalid rotate parameter 'x'\n", {}, {}, {}},
  };
  for (const RotateCase &c : kCases) {
    SCOPED_TRACE(c.param ? std::string("'") + c.param + "'" : "null");
    std::string messages;
    const PixelMapper *rotate = QuietFind("Rotate", 1, 1, c.param, &messages);
    if (c.message != nullptr) {
      EXPECT_EQ(nullptr, rotate);
      EXPECT_EQ(c.message, messages);
      // Refused cases have no mapper to ask, so their empty points are not looked at.
      continue;
    }
    ASSERT_NE(nullptr, rotate);
    EXPECT_EQ("", messages);
    Point size;
    // Takes the matrix size and returns the visible one; at 90 and 270 degrees width and height
    // change places.
    EXPECT_TRUE(rotate->GetSizeMapping(192, 128, &size.x, &size.y));
    EXPECT_EQ(c.size, size);
    EXPECT_EQ(c.origin, Map(*rotate, 192, 128, {0, 0}));
    EXPECT_EQ(c.inner, Map(*rotate, 192, 128, {5, 3}));
  }
}

TEST(RotateMapperTest, RefusedParameterKeepsPreviousAngle) {
  const PixelMapper *rotate = FindPixelMapper("Rotate", 1, 1, "90");
  ASSERT_NE(nullptr, rotate);
  std::string messages;
  EXPECT_EQ(nullptr, QuietFind("Rotate", 1, 1, "45", &messages));
  // (191, 0) is the corner for 90 degrees, so the refused 45 was rejected before it could alter
  // the shared object.
  EXPECT_EQ((Point{191, 0}), Map(*rotate, 192, 128, {0, 0}));
}

TEST(RotateMapperTest, EveryAngleIsOneToOne) {
  for (const char *angle : {"0", "90", "180", "270"}) {
    const PixelMapper *rotate = FindPixelMapper("Rotate", 1, 1, angle);
    ASSERT_NE(nullptr, rotate);
    // The sides differ, so a mapping that confuses width with height at a quarter turn leaves the
    // matrix or misses pixels.
    ExpectOneToOneAndOnto(*rotate, 12, 7);
  }
}

TEST(MirrorMapperTest, ParametersAndMapping) {
  const char kSingle[] = "Mirror parameter should be a single character:'V' or 'H'\n";
  const char kEither[] = "Mirror parameter should be either 'V' or 'H'\n";
  // Mirroring horizontally gives x = 10 - 1 - 1 = 8, and vertically y = 6 - 1 - 2 = 3; the other
  // coordinate stays.
  const Point kHorizontal = {8, 2}, kVertical = {1, 3};  // Visible (1, 2) of a 10 x 6 matrix.
  const struct {
    const char *param;
    std::string message;
    bool accepted;
    Point mapped;
  } kCases[] = {
      {nullptr, "", true, kHorizontal},   {"", "", true, kHorizontal},
      {"H", "", true, kHorizontal},       {"h", "", true, kHorizontal},
      {"V", "", true, kVertical},         {"v", "", true, kVertical},
      {"HV", kSingle, true, kHorizontal}, {"V:x", kSingle, true, kVertical},
      {"x", kEither, false, {}},          {"xV", std::string(kSingle) + kEither, false, {}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.param ? c.param : "null");
    std::string messages;
    const PixelMapper *mirror = QuietFind("Mirror", 1, 1, c.param, &messages);
    EXPECT_EQ(c.message, messages);
    ASSERT_EQ(c.accepted, mirror != nullptr);
    if (!c.accepted) continue;
    Point size;
    EXPECT_TRUE(mirror->GetSizeMapping(10, 6, &size.x, &size.y));
    EXPECT_EQ((Point{10, 6}), size);
    EXPECT_EQ(c.mapped, Map(*mirror, 10, 6, {1, 2}));
  }
}

TEST(UMapperTest, ChainMustBeEvenAndAtLeastTwo) {
  const struct {
    int chain;
    const char *message;
  } kCases[] = {
      {1, "U-mapper: need at least --led-chain=4 for useful folding\n"},
      {3, "U-mapper: Chain (--led-chain) needs to be divisible by two\n"},
      {2, ""},
      {6, ""},
  };
  for (const auto &c : kCases) {
    std::string messages;
    const PixelMapper *u = QuietFind("U-mapper", c.chain, 1, nullptr, &messages);
    // An empty expected message stands for an accepted chain, so the mapper must be non-null
    // exactly when nothing is to be printed.
    EXPECT_EQ(c.message[0] == '\0', u != nullptr) << "chain " << c.chain;
    EXPECT_EQ(c.message, messages);
  }
}

TEST(UMapperTest, FoldsTheServerWall) {
  const PixelMapper *u = FindPixelMapper("U-mapper", 6, 2, nullptr);
  ASSERT_NE(nullptr, u);
  Point size;
  ASSERT_TRUE(u->GetSizeMapping(384, 64, &size.x, &size.y));
  EXPECT_EQ((Point{192, 128}), size);
  // Each chain of 384 x 32 is folded into two slabs of 192 x 32. The upper slab shows matrix
  // columns 192 to 383 upright; the lower one shows columns 0 to 191 turned by 180 degrees, so
  // visible (0, 32) lands on (191, 31). The second chain follows from visible row 64 on.
  const struct {
    Point visible, matrix;
  } kCases[] = {
      {{0, 0}, {192, 0}},   {{191, 31}, {383, 31}}, {{0, 32}, {191, 31}},  {{191, 63}, {0, 0}},
      {{0, 64}, {192, 32}}, {{0, 96}, {191, 63}},   {{191, 127}, {0, 32}},
  };
  for (const auto &c : kCases) {
    EXPECT_EQ(c.matrix, Map(*u, 384, 64, c.visible)) << "visible " << c.visible;
  }
  ExpectOneToOneAndOnto(*u, 384, 64);
}

TEST(UMapperTest, SizeChecks) {
  const PixelMapper *u = FindPixelMapper("U-mapper", 2, 3, nullptr);
  ASSERT_NE(nullptr, u);
  Point size;
  EXPECT_TRUE(u->GetSizeMapping(96, 33, &size.x, &size.y));
  // The height doubles from 33 to 66. The width is halved in whole steps of 64 columns, so 96
  // counts as 64 and gives 32, not 48.
  EXPECT_EQ((Point{32, 66}), size);

  CaptureStderr();
  // 64 rows cannot be shared evenly by three parallel chains, as one would be left over, so the
  // size is refused.
  EXPECT_FALSE(u->GetSizeMapping(128, 64, &size.x, &size.y));
  EXPECT_EQ("U-mapper For parallel=3 we would expect the height=64 to be divisible by 3 ??\n",
            GetCapturedStderr());
}

TEST(VMapperTest, StandsChainsUpWithOptionalZigZag) {
  // Visible (10, 100) lies 4 rows into the fourth panel of the first chain, whose columns start at
  // 192, hence (202, 4). With zig-zag that panel is turned by 180 degrees, which gives (192 + 63 -
  // 10, 31 - 4) = (245, 27). Only a single "Z" in either case switches this on; "zz" is accepted
  // without a message and changes nothing.
  const struct {
    const char *param;
    Point at_10_100, at_127_127;
  } kCases[] = {
      {nullptr, {202, 4}, {255, 63}},
      {"zz", {202, 4}, {255, 63}},
      {"Z", {245, 27}, {192, 32}},
      {"z", {245, 27}, {192, 32}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.param ? c.param : "null");
    std::string messages;
    const PixelMapper *v = QuietFind("V-mapper", 4, 2, c.param, &messages);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ("", messages);
    Point size;
    EXPECT_TRUE(v->GetSizeMapping(256, 64, &size.x, &size.y));
    EXPECT_EQ((Point{128, 128}), size);
    EXPECT_EQ(c.at_10_100, Map(*v, 256, 64, {10, 100}));
    EXPECT_EQ(c.at_127_127, Map(*v, 256, 64, {127, 127}));
    ExpectOneToOneAndOnto(*v, 256, 64);
  }
}

}  // namespace
}  // namespace rgb_matrix
