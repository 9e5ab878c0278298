// The bit-plane frame store: colour mapping, plane ranges, whole-frame writes,
// serialization and the constructor's limits.
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "framebuffer-internal.h"
#include "gtest/gtest.h"
#include "panel-driver.h"
#include "test-frames.h"

namespace rgb_matrix {
namespace internal {
namespace {

// Checks the bit-plane store by drawing through a FrameCanvas and decoding the serialized words
// again. Serialize hands the raw words to Words(); Intensities() picks one pixel's colour bits out
// of them through the pixel map, and PlaneWords() cuts out one plane. The fixture holds a 384x64
// frame of two chains whose pixels share words, and a derived fixture does the same with inverted
// colours. Separate tests run a writer against a reader thread and expect the constructor to end
// the process on a geometry it refuses.
constexpr int kPlanes = Framebuffer::kBitPlanes;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};
std::ostream &operator<<(std::ostream &os, const Rgb &c) {
  return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// Copies the frame's words, so the result keeps its values when the frame is drawn on later.
// memcpy puts them into aligned storage, as Serialize hands out only a char pointer.
std::vector<gpio_bits_t> Words(const FrameCanvas *frame) {
  const char *data;
  size_t len;
  frame->Serialize(&data, &len);
  std::vector<gpio_bits_t> words(len / sizeof(gpio_bits_t));
  memcpy(words.data(), data, len);
  return words;
}

// The server's wall: six 64x32 panels per chain, two chains.
class FramebufferTest : public testing::Test {
 protected:
  static constexpr int kRows = 32, kColumns = 384, kParallel = 2;

  explicit FramebufferTest(bool inverse = false)
      : frames_(kRows, kColumns, kParallel, "regular", "RGB", inverse),
        frame_(frames_.NewFrame()) {}

  PixelDesignatorMap *map() { return *frames_.map_slot(); }

  // The 11-bit intensities the planes hold for pixel (x, y).
  Rgb Intensities(int x, int y) {
    const PixelDesignator *d = map()->get(x, y);
    const PixelBits &bits = map()->bits(*d);
    const std::vector<gpio_bits_t> words = Words(frame_);
    Rgb c = {0, 0, 0};
    for (int plane = 0; plane < kPlanes; ++plane) {
      // gpio_word is the pixel's word in plane 0, and the same pixel in the next plane lies
      // kColumns words further on. Bits are taken as stored, so an inverse frame yields inverted
      // intensities.
      const gpio_bits_t w = words[d->gpio_word + plane * kColumns];
      if (w & bits.r_bit) c.r |= 1 << plane;
      if (w & bits.g_bit) c.g |= 1 << plane;
      if (w & bits.b_bit) c.b |= 1 << plane;
    }
    return c;
  }

  // Every word of `plane`, all double rows and columns.
  std::vector<gpio_bits_t> PlaneWords(int plane) {
    const std::vector<gpio_bits_t> words = Words(frame_);
    std::vector<gpio_bits_t> out;
    for (int row = 0; row < kRows / 2; ++row) {
      for (int col = 0; col < kColumns; ++col) {
        // A double row stores its 11 planes one after another, each kColumns words long: row 1,
        // plane 2, column 3 is word 384 * 11 + 2 * 384 + 3 = 4995.
        out.push_back(words[row * kColumns * kPlanes + plane * kColumns + col]);
      }
    }
    return out;
  }

  gpio_bits_t AllFillBits() {
    const PixelBits &f = map()->GetFillColorBits();
    return f.r_bit | f.g_bit | f.b_bit;
  }

  TestFrames frames_;
  FrameCanvas *const frame_;
};

TEST_F(FramebufferTest, NewFrameIsBlackAndHasTheMapSize) {
  EXPECT_EQ(frame_->width(), kColumns);
  EXPECT_EQ(frame_->height(), kRows * kParallel);
  const std::vector<gpio_bits_t> words = Words(frame_);
  // 16 double rows * 384 columns * 11 planes * 4 bytes per word. The second chain adds nothing,
  // since its bits sit in the same words.
  EXPECT_EQ(words.size() * sizeof(gpio_bits_t), 270336u);
  for (gpio_bits_t w : words) ASSERT_EQ(w, 0u);
}

// Without luminance correction the expected values are the brightness-scaled colour, rounded down,
// times 8: 255 at 50 gives 127, then 1016, and 3 gives 1, then 8. With correction full white
// reaches 2047, the top of 11 bits, and halving the brightness takes 255 down to 377, far below
// half.
TEST_F(FramebufferTest, ColoursBecomeElevenBitIntensities) {
  const struct {
    bool luminance_correct;
    uint8_t brightness;
    Rgb colour, expected;
  } cases[] = {
      {true, 100, {0, 1, 8}, {0, 1, 7}},
      {true, 100, {20, 21, 64}, {18, 19, 91}},
      {true, 100, {128, 192, 255}, {380, 998, 2047}},
      {true, 50, {128, 255, 0}, {91, 377, 0}},
      {true, 1, {255, 0, 0}, {2, 0, 0}},
      {false, 100, {255, 0, 1}, {2040, 0, 8}},
      {false, 50, {255, 100, 3}, {1016, 400, 8}},
  };
  for (const auto &c : cases) {
    frame_->set_luminance_correct(c.luminance_correct);
    frame_->SetBrightness(c.brightness);
    frame_->SetPixel(5, 40, c.colour.r, c.colour.g, c.colour.b);
    EXPECT_EQ(Intensities(5, 40), c.expected) << c.colour << " at brightness " << int(c.brightness)
                                              << (c.luminance_correct ? " corrected" : " direct");
  }
}

// Brightness and correction are applied when a pixel is drawn, not when the frame is read, so (0,
// 0) keeps 2047 while (1, 0) is stored as 127 * 8 = 1016.
TEST_F(FramebufferTest, ChangedSettingsLeaveEarlierPixelsAlone) {
  frame_->SetPixel(0, 0, 255, 255, 255);
  frame_->SetBrightness(50);
  frame_->set_luminance_correct(false);
  frame_->SetPixel(1, 0, 255, 255, 255);
  EXPECT_EQ(Intensities(0, 0), (Rgb{2047, 2047, 2047}));
  EXPECT_EQ(Intensities(1, 0), (Rgb{1016, 1016, 1016}));
}

// With 8 PWM bits only planes 3 to 10 are written, so white comes out as 2047 - 7 = 2040. Planes 0
// to 2 read zero because the frame started black.
TEST_F(FramebufferTest, PwmBitsLimitThePlanesWritten) {
  ASSERT_TRUE(frame_->SetPWMBits(8));
  frame_->SetPixel(5, 40, 255, 255, 255);
  EXPECT_EQ(Intensities(5, 40), (Rgb{2040, 2040, 2040}));

  frame_->Fill(255, 255, 255);
  for (int plane = 0; plane < kPlanes; ++plane) {
    const gpio_bits_t expected = plane < 3 ? 0 : AllFillBits();
    for (gpio_bits_t w : PlaneWords(plane)) ASSERT_EQ(w, expected) << "plane " << plane;
  }
}

TEST_F(FramebufferTest, LoweredPwmBitsKeepTheLowerPlanes) {
  frame_->SetPixel(5, 40, 255, 255, 255);
  ASSERT_TRUE(frame_->SetPWMBits(8));
  // Black at 8 bits clears planes 3 to 10 and leaves 1 + 2 + 4 = 7 from the white pixel. Raising
  // the setting to 11 changes nothing stored; only the next SetPixel clears the rest.
  frame_->SetPixel(5, 40, 0, 0, 0);
  EXPECT_EQ(Intensities(5, 40), (Rgb{7, 7, 7}));
  ASSERT_TRUE(frame_->SetPWMBits(11));
  EXPECT_EQ(Intensities(5, 40), (Rgb{7, 7, 7}));
  frame_->SetPixel(5, 40, 0, 0, 0);
  EXPECT_EQ(Intensities(5, 40), (Rgb{0, 0, 0}));
}

TEST_F(FramebufferTest, FillOverwritesWholeWordsWithEveryChainsBits) {
  frame_->set_luminance_correct(false);
  frame_->Fill(255, 0, 0);  // Planes 3..10 of red.
  const gpio_bits_t reds = map()->GetFillColorBits().r_bit;
  for (int plane = 0; plane < kPlanes; ++plane) {
    for (gpio_bits_t w : PlaneWords(plane)) ASSERT_EQ(w, plane < 3 ? 0 : reds) << plane;
  }
  frame_->Clear();
  for (gpio_bits_t w : Words(frame_)) ASSERT_EQ(w, 0u);
}

TEST_F(FramebufferTest, PixelOfChainOneKeepsChainZerosBitsOfTheSameWord) {
  // Double row 8 holds y = 8 and 24 of chain 0 and y = 40 and 56 of chain 1, so these four pixels
  // at x = 5 share one word per plane. Setting one of them has to change its own three bits and
  // leave the other nine alone.
  ASSERT_EQ(map()->get(5, 8)->gpio_word, map()->get(5, 40)->gpio_word);
  frame_->SetPixel(5, 8, 200, 100, 50);
  frame_->SetPixel(5, 24, 10, 20, 30);
  const Rgb chain0_upper = Intensities(5, 8), chain0_lower = Intensities(5, 24);
  frame_->SetPixel(5, 40, 255, 255, 255);
  frame_->SetPixel(5, 56, 255, 255, 255);
  frame_->SetPixel(5, 40, 0, 0, 0);
  EXPECT_EQ(Intensities(5, 8), chain0_upper);
  EXPECT_EQ(Intensities(5, 24), chain0_lower);
  EXPECT_EQ(Intensities(5, 40), (Rgb{0, 0, 0}));
  EXPECT_EQ(Intensities(5, 56), (Rgb{2047, 2047, 2047}));
}

TEST_F(FramebufferTest, PixelsOutsideTheMapOrWithoutLedAreIgnored) {
  for (const auto &xy : {std::make_pair(-1, 0), {0, -1}, {kColumns, 0}, {0, kRows * kParallel}}) {
    frame_->SetPixel(xy.first, xy.second, 255, 255, 255);
  }
  for (gpio_bits_t w : Words(frame_)) ASSERT_EQ(w, 0u);

  // A map of another size (as the pixel mappers make) decides the visible
  // size; its unmapped positions have no LED.
  PixelDesignatorMap *mapped = new PixelDesignatorMap(10, 5, map()->GetFillColorBits());
  // The new map took its fill bits from the old one, so the old map can go only now. The slot must
  // be refilled straight after, since the frame finds its map through it.
  delete map();
  *frames_.map_slot() = mapped;
  EXPECT_EQ(frame_->width(), 10);
  EXPECT_EQ(frame_->height(), 5);
  frame_->SetPixel(3, 3, 255, 255, 255);
  for (gpio_bits_t w : Words(frame_)) ASSERT_EQ(w, 0u);
}

TEST_F(FramebufferTest, SerializedBytesRestoreAFrameExactly) {
  frame_->SetPixel(5, 40, 1, 2, 3);
  frame_->SetPixel(383, 63, 250, 128, 7);
  const char *data;
  size_t len;
  frame_->Serialize(&data, &len);
  ASSERT_EQ(len, 270336u);
  std::vector<char> bytes(data, data + len);
  // One spare byte, so that the call with len + 1 stays within the vector.
  bytes.push_back('x');

  FrameCanvas *other = frames_.NewFrame();
  // With a frame that isn't black, a refused Deserialize that cleared the content would be
  // noticed.
  other->SetPixel(0, 0, 9, 9, 9);
  const std::vector<gpio_bits_t> before = Words(other);
  EXPECT_FALSE(other->Deserialize(bytes.data(), len - 1));
  EXPECT_FALSE(other->Deserialize(bytes.data(), len + 1));
  EXPECT_EQ(Words(other), before);

  EXPECT_TRUE(other->Deserialize(bytes.data(), len));
  EXPECT_EQ(Words(other), Words(frame_));

  // The pointer handed out shows later changes.
  frame_->Clear();
  EXPECT_EQ(memcmp(data, std::vector<char>(len).data(), len), 0);
}

TEST_F(FramebufferTest, CopyFromTakesThePlanesNotTheSettings) {
  frame_->Fill(10, 200, 30);
  frame_->SetPixel(7, 7, 255, 0, 0);
  FrameCanvas *other = frames_.NewFrame();
  // At 4 PWM bits drawing would reach only the top four planes, yet CopyFrom has to carry over all
  // 11.
  ASSERT_TRUE(other->SetPWMBits(4));
  other->CopyFrom(*frame_);
  EXPECT_EQ(Words(other), Words(frame_));
  EXPECT_EQ(other->pwmbits(), 4);

  const std::vector<gpio_bits_t> before = Words(frame_);
  frame_->CopyFrom(*frame_);
  EXPECT_EQ(Words(frame_), before);
}

class InverseFramebufferTest : public FramebufferTest {
 protected:
  InverseFramebufferTest() : FramebufferTest(true) {}
};

TEST_F(InverseFramebufferTest, BlackLightsEveryColourLine) {
  for (gpio_bits_t w : Words(frame_)) ASSERT_EQ(w, AllFillBits());

  frame_->Fill(255, 255, 255);  // Full intensity inverted: no bit in any plane.
  for (gpio_bits_t w : Words(frame_)) ASSERT_EQ(w, 0u);
  frame_->SetPixel(5, 40, 0, 0, 0);
  EXPECT_EQ(Intensities(5, 40), (Rgb{2047, 2047, 2047}));
  EXPECT_EQ(Intensities(5, 8), (Rgb{0, 0, 0}));

  ASSERT_TRUE(frame_->SetPWMBits(8));
  // Clear writes black as set bits here, and only in planes 3 to 10. Pixel (5, 8) was white with
  // no bits, so it now holds 2040; (5, 40) was already black and keeps 2047.
  frame_->Clear();
  for (int plane = 3; plane < kPlanes; ++plane) {
    for (gpio_bits_t w : PlaneWords(plane)) ASSERT_EQ(w, AllFillBits()) << plane;
  }
  EXPECT_EQ(Intensities(5, 8), (Rgb{2040, 2040, 2040}));  // Planes 0..2 kept from before.
  EXPECT_EQ(Intensities(5, 40), (Rgb{2047, 2047, 2047}));
}

// The refresh thread reads the displayed frame while another thread draws
// into it; every word it sees holds colour bits only.
TEST(FramebufferConcurrency, ReaderSeesWholeWordsWhileAWriterDraws) {
  TestFrames frames(16, 64, 3);
  FrameCanvas *shown = frames.NewFrame();
  FrameCanvas *source = frames.NewFrame();
  source->Fill(1, 2, 3);
  const char *source_bytes;
  size_t len;
  source->Serialize(&source_bytes, &len);
  const PixelBits &fill = (*frames.map_slot())->GetFillColorBits();
  const gpio_bits_t colour_bits = fill.r_bit | fill.g_bit | fill.b_bit;
  Framebuffer *fb = FrameCanvasTestAccess::framebuffer(shown);

  std::atomic<bool> done(false);
  std::atomic<int> stray(0);
  std::thread reader([&] {
    const char *data;
    size_t n;
    // The pointer is taken once and used for the whole loop, which needs the writer's calls to
    // change the words in place. The pass limit ends the loop even if done is never set.
    fb->Serialize(&data, &n);
    const gpio_bits_t *words = reinterpret_cast<const gpio_bits_t *>(data);
    for (int pass = 0; pass < 100000 && !done.load(); ++pass) {
      for (size_t i = 0; i < n / sizeof(gpio_bits_t); ++i) {
        // A bit outside the colour mask counts as stray, whichever of the writer's pictures the
        // word belongs to.
        if (LoadPlaneWord(words + i) & ~colour_bits) stray.fetch_add(1);
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    shown->SetPixel(i % 64, i % 48, i, 255 - i, 3 * i);
    shown->Fill(i, i, i);
    shown->Clear();
    shown->Deserialize(source_bytes, len);
    shown->CopyFrom(*source);
  }
  done = true;
  reader.join();
  EXPECT_EQ(stray.load(), 0);
  EXPECT_EQ(Words(shown), Words(source));
}

struct RefusedFrame {
  const char *mapping;
  int rows, columns, parallel;
  const char *message;
};

// The messages are regular expressions searched for in the child's stderr. The two with ^ and $
// pin the whole output, including the plural after 3 and the singular after 1.
TEST(FramebufferDeathTest, RefusesGeometriesItCannotHold) {
  const RefusedFrame cases[] = {
      {"regular", 2, 64, 1, "2 rows per panel; rows must be even, 4 to 64"},
      {"regular", 7, 64, 1, "7 rows per panel"},
      {"regular", 66, 64, 1, "66 rows per panel"},
      {"regular", 32, 0, 1, "0 columns; at least 1 is needed"},
      {"regular", 32, 64, 0, "0 parallel chains; allowed are 1 to 6"},
      {"regular", 32, 64, 4,
       "^The regular GPIO mapping only supports 3 parallel chains, but 4 was requested\\.\n$"},
      {"adafruit-hat", 32, 64, 2,
       "^The adafruit-hat GPIO mapping only supports 1 parallel chain, but 2 was requested\\.\n$"},
  };
  for (const RefusedFrame &c : cases) {
    PixelDesignatorMap *map = nullptr;
    ProcessPanelDriver().SelectMapping(c.mapping);
    // EXPECT_DEATH runs the constructor in a child process, so map stays null here and the loop
    // can go on.
    EXPECT_DEATH(Framebuffer(ProcessPanelDriver().mapping(), c.rows, c.columns, c.parallel, 0,
                             "RGB", false, &map),
                 c.message)
        << c.mapping << " rows " << c.rows << " columns " << c.columns << " parallel "
        << c.parallel;
  }
}

TEST(FramebufferDeathTest, RefusesAFrameWithoutMappingOrMapSlot) {
  PanelDriver driver;
  driver.SelectMapping("regular");
  EXPECT_DEATH(Framebuffer(driver.mapping(), 32, 64, 1, 0, "RGB", false, nullptr),
               "no pixel map slot");
  PixelDesignatorMap *map = nullptr;
  EXPECT_DEATH(Framebuffer(nullptr, 32, 64, 1, 0, "RGB", false, &map),
               "no hardware mapping selected");
}

}  // namespace
}  // namespace internal
}  // namespace rgb_matrix
