/*
 * Pins down the default matrix options and what Validate makes of them, message texts included.
 * The table test changes a fresh Options in one way per row and compares both the result and the
 * complete error string. The fixture breaks many fields at once, to show that the messages add up
 * in a fixed order and go either to the caller's string or, without one, to stderr. Both paths
 * share the message constants below, so a changed wording in the library needs one edit here.
 * Stderr is captured with helpers from googletest's internal namespace, which are not part of its
 * public interface.
 */
#include <limits.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "led-matrix.h"

namespace rgb_matrix {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Messages are compared whole, so wording, spelling and the final newline must match the library
// exactly. This one covers two conditions: 9 is in range but odd, 66 is even but above 64, and
// both yield the same text.
const char kRowsMessage[] =
    "Invalid number or rows per panel (--led-rows). Should be in range of [8..64] and divisible "
    "by 2.\n";
// The text names no limit; the table sets it at 16 columns, with 15 refused.
const char kColsMessage[] =
    "Invlid number of columns for panel (--led-cols). Typically that is something like 32 or 64\n";
const char kChainMessage[] = "Chain-length outside usable range.\n";
// Unlike the other constants, this has no final newline, so in the combined output the row address
// message follows on the same line. Its highest entry, 17, is also the highest value the table
// accepts.
const char kMultiplexingMessage[] =
    "Multiplexing can only be one of 0=normal; 1=Stripe; 2=Checkered; 3=Spiral; 4=ZStripe; "
    "5=ZnMirrorZStripe; 6=coreman; 7=Kaler2Scan; 8=ZStripeUneven; 9=P10-128x4-Z; 10=QiangLiQ8; "
    "11=InversedZStripe; 12=P10Outdoor1R1G1-1; 13=P10Outdoor1R1G1-2; 14=P10Outdoor1R1G1-3; "
    "15=P10CoremanMapper; 16=P8Outdoor1R1G1; 17=FlippedStripe";
const char kRowAddressMessage[] =
    "Row address type values can be 0 (default), 1 (AB addressing), 2 (direct row select), 3 (ABC "
    "address), 4 (ABC Shift + DE direct).\n";
const char kParallelMessage[] = "Parallel outside usable range (1..3 allowed).\n";
const char kBrightnessMessage[] = "Brightness outside usable range (Percent 1..100 allowed).\n";
const char kPwmBitsMessage[] = "Invalid range of pwm-bits (1..11 allowed).\n";
const char kScanModeMessage[] = "Invalid scan mode (0 or 1 allowed).\n";
const char kLsbMessage[] = "Invalid range of pwm-lsb-nanoseconds (50..3000 allowed).\n";
const char kDitherMessage[] = "Inavlid range of pwm-dither-bits (0..2 allowed).\n";
// Length and letters are reported separately: a null pointer, "RB" and "RGBW" get this message,
// while "RRG" has three characters but no B and gets the next one. Case does not matter, as "rgb"
// and "GrB" pass.
const char kSequenceLengthMessage[] = "led-sequence needs to be three characters long.\n";
const char kSequenceLettersMessage[] =
    "led-sequence needs to contain all of letters 'R', 'G' and 'B'\n";

// Fixes the values a caller gets without setting anything, then checks that they pass Validate as
// they stand. A changed default in the library fails here first, and the table test below also
// builds on these values.
TEST(OptionsTest, Defaults) {
  const RGBMatrix::Options o;
  EXPECT_STREQ("regular", o.hardware_mapping);
  EXPECT_EQ(32, o.rows);
  EXPECT_EQ(32, o.cols);
  EXPECT_EQ(1, o.chain_length);
  EXPECT_EQ(1, o.parallel);
  EXPECT_EQ(11, o.pwm_bits);
  EXPECT_EQ(130, o.pwm_lsb_nanoseconds);
  EXPECT_EQ(0, o.pwm_dither_bits);
  EXPECT_EQ(100, o.brightness);
  EXPECT_EQ(0, o.scan_mode);
  EXPECT_EQ(0, o.row_address_type);
  EXPECT_EQ(0, o.multiplexing);
  EXPECT_FALSE(o.disable_hardware_pulsing);
  EXPECT_FALSE(o.show_refresh_rate);
  EXPECT_FALSE(o.inverse_colors);
  EXPECT_STREQ("RGB", o.led_rgb_sequence);
  EXPECT_EQ(nullptr, o.pixel_mapper_config);
  EXPECT_EQ(nullptr, o.panel_type);
  EXPECT_EQ(0, o.limit_refresh_rate_hz);

  const RuntimeOptions r;
  EXPECT_EQ(1, r.gpio_slowdown);
  EXPECT_EQ(0, r.daemon);
  EXPECT_EQ(1, r.drop_privileges);
  EXPECT_TRUE(r.do_gpio_init);

  // Starts empty and must stay so, since a successful Validate writes nothing to the string.
  std::string err;
  EXPECT_TRUE(o.Validate(&err));
  EXPECT_EQ("", err);
}

// Since the other fields keep their valid defaults, a row's message can come only from the field
// it changes. Most limits are tested by the last accepted value and the first refused one, such as
// 50 and 49 nanoseconds.
TEST(OptionsTest, EachCheckAloneOnItsBounds) {
  const struct {
    const char *what;
    // Takes a pointer so that the change lands in the Options the loop then validates.
    std::function<void(RGBMatrix::Options *)> change;
    const char *message;  // Empty: valid.
  } kCases[] = {
      {"rows 8", [](RGBMatrix::Options *o) { o->rows = 8; }, ""},
      {"rows 16", [](RGBMatrix::Options *o) { o->rows = 16; }, ""},
      {"rows 64", [](RGBMatrix::Options *o) { o->rows = 64; }, ""},
      {"rows 7", [](RGBMatrix::Options *o) { o->rows = 7; }, kRowsMessage},
      {"rows 9", [](RGBMatrix::Options *o) { o->rows = 9; }, kRowsMessage},
      {"rows 66", [](RGBMatrix::Options *o) { o->rows = 66; }, kRowsMessage},
      {"rows 0", [](RGBMatrix::Options *o) { o->rows = 0; }, kRowsMessage},
      {"rows -2", [](RGBMatrix::Options *o) { o->rows = -2; }, kRowsMessage},
      {"cols 16", [](RGBMatrix::Options *o) { o->cols = 16; }, ""},
      {"cols 15", [](RGBMatrix::Options *o) { o->cols = 15; }, kColsMessage},
      {"cols 4096", [](RGBMatrix::Options *o) { o->cols = 4096; }, ""},
      {"chain 0", [](RGBMatrix::Options *o) { o->chain_length = 0; }, kChainMessage},
      // The chain's columns up to the largest wall, counted without overflow.
      {"cols 16384", [](RGBMatrix::Options *o) { o->cols = 16384; }, ""},
      {"cols 16385", [](RGBMatrix::Options *o) { o->cols = 16385; },
       "A chain of 1 panel of 16385 columns is 16385 pixels wide, but the largest wall is 16384 x "
       "16384 pixels; choose a shorter --led-chain or fewer --led-cols.\n"},
      {"chain 512 of 32 columns", [](RGBMatrix::Options *o) { o->chain_length = 512; }, ""},
      {"chain 513 of 32 columns", [](RGBMatrix::Options *o) { o->chain_length = 513; },
       "A chain of 513 panels of 32 columns is 16416 pixels wide, but the largest wall is 16384 x "
       "16384 pixels; choose a shorter --led-chain or fewer --led-cols.\n"},
      {"cols and chain INT_MAX", [](RGBMatrix::Options *o) { o->cols = o->chain_length = INT_MAX; },
       "A chain of 2147483647 panels of 2147483647 columns is 4611686014132420609 pixels wide, "
       "but the largest wall is 16384 x 16384 pixels; choose a shorter --led-chain or fewer "
       "--led-cols.\n"},
      {"chain INT_MAX of too few cols",
       [](RGBMatrix::Options *o) {
         // Eight columns times INT_MAX panels is far wider than 16384 pixels, yet only the column
         // message is expected: the width is not reported once the column count itself is refused.
         o->cols = 8;
         o->chain_length = INT_MAX;
       },
       kColsMessage},
      {"multiplexing 17", [](RGBMatrix::Options *o) { o->multiplexing = 17; }, ""},
      {"multiplexing 18", [](RGBMatrix::Options *o) { o->multiplexing = 18; },
       kMultiplexingMessage},
      {"multiplexing -1", [](RGBMatrix::Options *o) { o->multiplexing = -1; },
       kMultiplexingMessage},
      {"row address 4", [](RGBMatrix::Options *o) { o->row_address_type = 4; }, ""},
      {"row address 5", [](RGBMatrix::Options *o) { o->row_address_type = 5; }, kRowAddressMessage},
      {"row address -1", [](RGBMatrix::Options *o) { o->row_address_type = -1; },
       kRowAddressMessage},
      {"parallel 3", [](RGBMatrix::Options *o) { o->parallel = 3; }, ""},
      {"parallel 0", [](RGBMatrix::Options *o) { o->parallel = 0; }, kParallelMessage},
      {"parallel 4", [](RGBMatrix::Options *o) { o->parallel = 4; }, kParallelMessage},
      {"brightness 1", [](RGBMatrix::Options *o) { o->brightness = 1; }, ""},
      {"brightness 0", [](RGBMatrix::Options *o) { o->brightness = 0; }, kBrightnessMessage},
      {"brightness 101", [](RGBMatrix::Options *o) { o->brightness = 101; }, kBrightnessMessage},
      {"pwm bits 1", [](RGBMatrix::Options *o) { o->pwm_bits = 1; }, ""},
      {"pwm bits 0", [](RGBMatrix::Options *o) { o->pwm_bits = 0; }, kPwmBitsMessage},
      {"pwm bits 12", [](RGBMatrix::Options *o) { o->pwm_bits = 12; }, kPwmBitsMessage},
      {"scan mode 1", [](RGBMatrix::Options *o) { o->scan_mode = 1; }, ""},
      {"scan mode 2", [](RGBMatrix::Options *o) { o->scan_mode = 2; }, kScanModeMessage},
      {"scan mode -1", [](RGBMatrix::Options *o) { o->scan_mode = -1; }, kScanModeMessage},
      {"lsb 50", [](RGBMatrix::Options *o) { o->pwm_lsb_nanoseconds = 50; }, ""},
      {"lsb 3000", [](RGBMatrix::Options *o) { o->pwm_lsb_nanoseconds = 3000; }, ""},
      {"lsb 49", [](RGBMatrix::Options *o) { o->pwm_lsb_nanoseconds = 49; }, kLsbMessage},
      {"lsb 3001", [](RGBMatrix::Options *o) { o->pwm_lsb_nanoseconds = 3001; }, kLsbMessage},
      {"dither 2", [](RGBMatrix::Options *o) { o->pwm_dither_bits = 2; }, ""},
      {"dither 3", [](RGBMatrix::Options *o) { o->pwm_dither_bits = 3; }, kDitherMessage},
      {"dither -1", [](RGBMatrix::Options *o) { o->pwm_dither_bits = -1; }, kDitherMessage},
      {"sequence null", [](RGBMatrix::Options *o) { o->led_rgb_sequence = nullptr; },
       kSequenceLengthMessage},
      {"sequence RGBW", [](RGBMatrix::Options *o) { o->led_rgb_sequence = "RGBW"; },
       kSequenceLengthMessage},
      {"sequence RB", [](RGBMatrix::Options *o) { o->led_rgb_sequence = "RB"; },
       kSequenceLengthMessage},
      {"sequence RRG", [](RGBMatrix::Options *o) { o->led_rgb_sequence = "RRG"; },
       kSequenceLettersMessage},
      {"sequence rgb", [](RGBMatrix::Options *o) { o->led_rgb_sequence = "rgb"; }, ""},
      {"sequence GrB", [](RGBMatrix::Options *o) { o->led_rgb_sequence = "GrB"; }, ""},
      {"sequence BGR", [](RGBMatrix::Options *o) { o->led_rgb_sequence = "BGR"; }, ""},
      {"unchecked fields",
       [](RGBMatrix::Options *o) {
         // Validate is expected to accept any content in these four fields, so a wrong name or a
         // negative refresh limit gets past it without a message.
         o->hardware_mapping = "no-such-mapping";
         o->pixel_mapper_config = "no-such-mapper";
         o->panel_type = "no-such-panel";
         o->limit_refresh_rate_hz = -5;
       },
       ""},
  };
  for (const auto &c : kCases) {
    // Built anew for each row, so that no change carries over to the next.
    RGBMatrix::Options o;
    c.change(&o);
    std::string err;
    EXPECT_EQ(c.message[0] == '\0', o.Validate(&err)) << c.what;
    // One side is a std::string, so the contents are compared; a valid row thus also demands that
    // err stayed empty.
    EXPECT_EQ(c.message, err) << c.what;
  }
}

// Every check that fails adds its message, in check order, in one call.
class OptionsAllInvalidTest : public testing::Test {
 protected:
  // googletest builds a new fixture for each test, so both tests start from the same broken
  // options. The values violate twelve checks together. The length and letters messages exclude
  // each other, so "RRG" stands for the sequence check, and with a chain of 0 no width message is
  // due.
  OptionsAllInvalidTest() {
    o_.rows = 7;
    o_.cols = 8;
    o_.chain_length = 0;
    o_.multiplexing = 18;
    o_.row_address_type = 5;
    o_.parallel = 4;
    o_.brightness = 0;
    o_.pwm_bits = 12;
    o_.scan_mode = 2;
    o_.pwm_lsb_nanoseconds = 49;
    o_.pwm_dither_bits = 3;
    o_.led_rgb_sequence = "RRG";
    // The order of the terms is the order in which Validate must run its checks. The first term is
    // made a std::string because two character arrays cannot be joined with +.
    expected_ = std::string(kRowsMessage) + kColsMessage + kChainMessage + kMultiplexingMessage +
                kRowAddressMessage + kParallelMessage + kBrightnessMessage + kPwmBitsMessage +
                kScanModeMessage + kLsbMessage + kDitherMessage + kSequenceLettersMessage;
  }

  RGBMatrix::Options o_;
  std::string expected_;
};

// The text already in err must survive in front of the new messages, which shows that Validate
// appends instead of assigning. Capturing stderr around the call shows that nothing is printed as
// well when a string is given.
TEST_F(OptionsAllInvalidTest, AppendsAfterEarlierTextAndPrintsNothing) {
  std::string err = "earlier text\n";
  CaptureStderr();
  EXPECT_FALSE(o_.Validate(&err));
  EXPECT_EQ("", GetCapturedStderr());
  EXPECT_EQ("earlier text\n" + expected_, err);
}

// A null string is allowed and turns the messages towards stderr, with the same bytes in the same
// order and nothing added around them.
TEST_F(OptionsAllInvalidTest, WithoutStringPrintsEverythingUnchanged) {
  // Capture has to start before Validate runs; GetCapturedStderr ends it and returns what was
  // written in between.
  CaptureStderr();
  EXPECT_FALSE(o_.Validate(nullptr));
  EXPECT_EQ(expected_, GetCapturedStderr());
}

// The counterpart for valid options: a null string must not cause any output when there is nothing
// to report.
TEST(OptionsTest, ValidWithoutStringPrintsNothing) {
  RGBMatrix::Options o;
  CaptureStderr();
  EXPECT_TRUE(o.Validate(nullptr));
  EXPECT_EQ("", GetCapturedStderr());
}

}  // namespace
}  // namespace rgb_matrix
