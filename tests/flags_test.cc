/*
 * Pins down how ParseOptionsFromFlags reads --led-... arguments into the two option records, and
 * what PrintMatrixFlags prints for given defaults. Parser tests build an Args vector, pass it
 * through FlagsTest::Parse, then compare the option fields, the captured stderr text and the
 * arguments left over. Option records live in the fixture, so several parses within one test build
 * on each other unless the test resets them. Help tests render into a string and compare it with
 * the expected text kept in two constants. Messages and help are matched character by character,
 * so a change of wording in the library has to be repeated here.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <climits>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "led-matrix.h"
#include "text-lines.h"

// String flag values are heap copies that the option record borrows for the
// rest of the process and nobody frees; records in these tests end before
// the process does.
extern "C" const char *__lsan_default_suppressions() {
  // LeakSanitizer looks this function up by name and reads suppressions from it, one per line. A
  // "leak:" pattern covers leaks with a matching function in their allocation stack, so leaks from
  // elsewhere are still reported.
  return "leak:rgb_matrix::ParseOptionsFromFlags\n";
}

namespace rgb_matrix {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A writable argument vector like the one main() receives.
class Args {
 public:
  // The strings are complete in storage_ before the first pointer is taken. Adding one later could
  // move them, short strings with their characters included, and leave argv dangling.
  Args(std::initializer_list<const char *> args) : storage_(args.begin(), args.end()) {
    for (std::string &arg : storage_) pointers_.push_back(&arg[0]);
    original_ = pointers_;
    argc = static_cast<int>(pointers_.size());
    argv = pointers_.data();
  }

  // A copy's pointers would still lead into the strings of the object it was copied from.
  Args(const Args &) = delete;
  Args &operator=(const Args &) = delete;

  // The arguments the parser left for the program.
  std::vector<std::string> Remaining() const { return {argv, argv + argc}; }
  // True when neither the count nor any entry was changed.
  bool Untouched() const {
    // Compares addresses, not characters: entries that were moved, dropped or replaced are
    // noticed, an edit inside an argument's text is not.
    return argc == static_cast<int>(original_.size()) && argv == pointers_.data() &&
           pointers_ == original_;
  }

  // Public and not const because the parser gets the addresses of both and shortens the vector
  // through them.
  int argc;
  char **argv;

 private:
  // storage_ owns the characters, pointers_ is the array the parser may rearrange, and original_
  // keeps the entries as they were before any parse.
  std::vector<std::string> storage_;
  std::vector<char *> pointers_;
  std::vector<char *> original_;
};

// googletest builds a new fixture for each test, so each starts from default-constructed records
// and has no need to undo its changes.
class FlagsTest : public testing::Test {
 protected:
  // Runs the parser on the fixture's records with stderr captured. messages_ holds the output of
  // the latest call only, while opts_ and rt_ carry over from one call to the next.
  bool Parse(Args *args, bool remove = true) {
    CaptureStderr();
    const bool result = ParseOptionsFromFlags(&args->argc, &args->argv, &opts_, &rt_, remove);
    messages_ = GetCapturedStderr();
    return result;
  }

  RGBMatrix::Options opts_;
  RuntimeOptions rt_;
  std::string messages_;
};

// Covers both spellings of a value: "--led-rows=16" takes up one entry, "--led-chain" "3" takes
// two. Of five entries two are left, in their old order, although a plain argument stood between
// the flags.
TEST_F(FlagsTest, RemovesConsumedFlagsAndTheirValues) {
  Args args = {"program", "--led-rows=16", "file", "--led-chain", "3"};
  EXPECT_TRUE(Parse(&args));
  EXPECT_EQ("", messages_);
  EXPECT_EQ(16, opts_.rows);
  EXPECT_EQ(3, opts_.chain_length);
  EXPECT_EQ((std::vector<std::string>{"program", "file"}), args.Remaining());
}

// Without removal the same flags must still take effect; only the argument vector is left alone.
TEST_F(FlagsTest, KeepsArgumentsWithoutRemoval) {
  Args args = {"program", "--led-rows=16", "file", "--led-chain", "3"};
  EXPECT_TRUE(Parse(&args, false));
  EXPECT_EQ(16, opts_.rows);
  EXPECT_EQ(3, opts_.chain_length);
  EXPECT_TRUE(args.Untouched());
}

TEST_F(FlagsTest, EveryValueFlagReachesItsField) {
  // Takes both records because the GPIO slowdown lives in RuntimeOptions while the other cases
  // read RGBMatrix::Options. A mix-up of two fields shows, since each case reads just its own.
  typedef std::function<int(const RGBMatrix::Options &, const RuntimeOptions &)> Field;
  const struct {
    const char *name;
    Field field;
  } kCases[] = {
      {"rows", [](const RGBMatrix::Options &o, const RuntimeOptions &) { return o.rows; }},
      {"cols", [](const RGBMatrix::Options &o, const RuntimeOptions &) { return o.cols; }},
      {"chain", [](const RGBMatrix::Options &o, const RuntimeOptions &) { return o.chain_length; }},
      {"parallel", [](const RGBMatrix::Options &o, const RuntimeOptions &) { return o.parallel; }},
      {"multiplexing",
       [](const RGBMatrix::Options &o, const RuntimeOptions &) { return o.multiplexing; }},
      {"brightness",
       [](const RGBMatrix::Options &o, const RuntimeOptions &) { return o.brightness; }},
      {"scan-mode",
       [](const RGBMatrix::Options &o, const RuntimeOptions &) { return o.scan_mode; }},
      {"pwm-bits", [](const RGBMatrix::Options &o, const RuntimeOptions &) { return o.pwm_bits; }},
      {"pwm-lsb-nanoseconds",
       [](const RGBMatrix::Options &o, const RuntimeOptions &) { return o.pwm_lsb_nanoseconds; }},
      {"pwm-dither-bits",
       [](const RGBMatrix::Options &o, const RuntimeOptions &) { return o.pwm_dither_bits; }},
      {"row-addr-type",
       [](const RGBMatrix::Options &o, const RuntimeOptions &) { return o.row_address_type; }},
      {"limit-refresh",
       [](const RGBMatrix::Options &o, const RuntimeOptions &) { return o.limit_refresh_rate_hz; }},
      {"slowdown-gpio",
       [](const RGBMatrix::Options &, const RuntimeOptions &r) { return r.gpio_slowdown; }},
  };
  for (const auto &c : kCases) {
    const std::string flag = std::string("--led-") + c.name;
    // Each form has its own number, 77 or -77. The negative one also shows that the parser does no
    // range check: "--led-rows=-77" is accepted here, and rejecting such values is left to
    // Validate.
    for (bool next_argument : {false, true}) {
      SCOPED_TRACE(flag + (next_argument ? " 77" : "=-77"));
      // The constructor copies the text, so the temporary string behind c_str() may end with this
      // statement. Args cannot be copied; this compiles because both branches are temporaries that
      // initialise args directly.
      Args args = next_argument ? Args{"program", flag.c_str(), "77"}
                                : Args{"program", (flag + "=-77").c_str()};
      // Fresh records for each form, so that a value left by the previous round cannot make this
      // one pass.
      opts_ = RGBMatrix::Options();
      rt_ = RuntimeOptions();
      EXPECT_TRUE(Parse(&args));
      EXPECT_EQ(next_argument ? 77 : -77, c.field(opts_, rt_));
      // Only the program name is left, so in the two-argument form the value went along with its
      // flag.
      EXPECT_EQ(1, args.argc);
    }
  }
}

TEST_F(FlagsTest, StringFlagsStoreCopies) {
  Args args = {"program",
               "--led-gpio-mapping=adafruit-hat",
               "--led-pixel-mapper",
               "U-mapper;Rotate:90",
               "--led-panel-type=",
               "--led-rgb-sequence=BGR"};
  // Parsed without removal so that argv[3] is still the pixel mapper's value when the pointers are
  // compared below. An empty value, as in "--led-panel-type=", counts as given and is stored as an
  // empty string.
  EXPECT_TRUE(Parse(&args, false));
  EXPECT_STREQ("adafruit-hat", opts_.hardware_mapping);
  EXPECT_STREQ("U-mapper;Rotate:90", opts_.pixel_mapper_config);
  EXPECT_STREQ("", opts_.panel_type);
  EXPECT_STREQ("BGR", opts_.led_rgb_sequence);
  // Copies, not pointers into the argument vector, which the program may reuse.
  EXPECT_NE(args.argv[3], opts_.pixel_mapper_config);
}

// A value flag is recognised by the start of the argument. In "--led-rowsXYZ" the name is followed
// by 'X' instead of '=', so the rest is ignored and "16" becomes the value.
TEST_F(FlagsTest, NameFollowedByAnythingButEqualsTakesNextArgument) {
  Args args = {"program", "--led-rowsXYZ", "16", "file"};
  EXPECT_TRUE(Parse(&args));
  EXPECT_EQ(16, opts_.rows);
  EXPECT_EQ((std::vector<std::string>{"program", "file"}), args.Remaining());
}

// The message quotes what was left when reading stopped: 'x' for "12x", but the whole value where
// no number was found, as in "- 12". Numbers are decimal only, so "012" is 12 and "0x10" stops
// after the 0. Space is accepted before a number and refused after it. Values too large for int
// are clamped, yet trailing text still makes them an error.
TEST_F(FlagsTest, MalformedNumbers) {
  const struct {
    const char *arg;
    const char *message;  // Empty: accepted as `value`.
    int value;
  } kCases[] = {
      {"--led-rows=abc",
       "Couldn't parse parameter --led-rows=abc (Expected decimal number but 'abc' looks funny)\n",
       0},
      {"--led-rows=",
       "Couldn't parse parameter --led-rows= (Expected decimal number but '' looks funny)\n", 0},
      {"--led-rows=12x",
       "Couldn't parse parameter --led-rows=12x (Expected decimal number but 'x' looks funny)\n",
       0},
      {"--led-rows=12 ",
       "Couldn't parse parameter --led-rows=12  (Expected decimal number but ' ' looks funny)\n",
       0},
      {"--led-rows=  ",
       "Couldn't parse parameter --led-rows=   (Expected decimal number but '  ' looks funny)\n",
       0},
      {"--led-rows=-",
       "Couldn't parse parameter --led-rows=- (Expected decimal number but '-' looks funny)\n", 0},
      {"--led-rows=- 12",
       "Couldn't parse parameter --led-rows=- 12 (Expected decimal number but '- 12' looks "
       "funny)\n",
       0},
      {"--led-rows=0x10",
       "Couldn't parse parameter --led-rows=0x10 (Expected decimal number but 'x10' looks "
       "funny)\n",
       0},
      {"--led-rows=1.5",
       "Couldn't parse parameter --led-rows=1.5 (Expected decimal number but '.5' looks funny)\n",
       0},
      {"--led-rows=99999999999999999999x",
       "Couldn't parse parameter --led-rows=99999999999999999999x (Expected decimal number but 'x' "
       "looks funny)\n",
       0},
      {"--led-rows= 12", "", 12},
      {"--led-rows=\t12", "", 12},
      {"--led-rows=+12", "", 12},
      {"--led-rows=012", "", 12},
      {"--led-rows=-12", "", -12},
      {"--led-rows=0", "", 0},
      {"--led-rows=2147483647", "", INT_MAX},
      {"--led-rows=99999999999999999999", "", INT_MAX},
      {"--led-rows=-99999999999999999999", "", INT_MIN},
  };
  for (const auto &c : kCases) {
    Args args = {"program", c.arg, "file"};
    // Set again for each case because an accepted one overwrites it. A rejected value must leave
    // this 32 in place.
    opts_.rows = 32;
    const bool accepted = c.message[0] == '\0';
    EXPECT_EQ(accepted, Parse(&args)) << c.arg;
    EXPECT_EQ(c.message, messages_);
    EXPECT_EQ(accepted ? c.value : 32, opts_.rows) << c.arg;
    // Of three arguments an accepted flag leaves two; after an error even the removing parse keeps
    // all three.
    EXPECT_EQ(accepted ? 2 : 3, args.argc) << c.arg;
  }
}

// The numbers are chosen so that cutting them to 32 bits would yield harmless-looking sizes:
// 4294967328 is 2^32 + 32 and would become 32 rows, -4294967000 would become 296 columns. Clamped
// to the limits of int, they are caught by Validate instead.
TEST_F(FlagsTest, NumbersBeyondIntSaturateAndFailValidation) {
  Args args = {"program", "--led-rows=4294967328", "--led-cols=-4294967000"};
  EXPECT_TRUE(Parse(&args));
  EXPECT_EQ(INT_MAX, opts_.rows);
  EXPECT_EQ(INT_MIN, opts_.cols);
  std::string err;
  EXPECT_FALSE(opts_.Validate(&err));
}

// A flag that is the last argument has no value to take. The parse fails, the number keeps its
// default of 32 and the vector stays whole.
TEST_F(FlagsTest, ValueMissingAtTheEnd) {
  Args int_args = {"program", "--led-rows"};
  EXPECT_FALSE(Parse(&int_args));
  EXPECT_EQ("Parameter expected after --led-rows\n", messages_);
  EXPECT_EQ(32, opts_.rows);
  EXPECT_TRUE(int_args.Untouched());

  // The string field behaves differently from the number: it does not keep its default but is null
  // afterwards. MappingLostByFailedParse checks that the help can be printed in that state.
  Args string_args = {"program", "--led-gpio-mapping"};
  EXPECT_FALSE(Parse(&string_args));
  EXPECT_EQ("Parameter expected after --led-gpio-mapping\n", messages_);
  EXPECT_EQ(nullptr, opts_.hardware_mapping);
}

// An error does not stop the parse: the second bad flag is reported as well, and the good one
// before them has taken effect. Since the parse fails as a whole, not even that good flag is
// removed.
TEST_F(FlagsTest, ReportsEveryErrorAndKeepsEarlierSettings) {
  Args args = {"program", "--led-rows=16", "--led-cols=x", "file", "--led-chain=y"};
  EXPECT_FALSE(Parse(&args));
  EXPECT_EQ(
      "Couldn't parse parameter --led-cols=x (Expected decimal number but 'x' looks funny)\n"
      "Couldn't parse parameter --led-chain=y (Expected decimal number but 'y' looks funny)\n",
      messages_);
  EXPECT_EQ(16, opts_.rows);
  EXPECT_TRUE(args.Untouched());
}

// An unknown name only warns; the parse still succeeds. Flags without a value must match in full,
// so "--led-show-refresh=1" and "--led-daemons" are unknown, whereas value flags accept extra
// letters. "-x" and "--ledrows=16" do not begin with "--led-" and pass silently.
TEST_F(FlagsTest, UnknownLedArgumentsWarnAndStay) {
  Args args = {"program", "--led-show-refresh=1", "-x", "--led-no-help", "--ledrows=16",
               "--led-",  "--led-daemons"};
  EXPECT_TRUE(Parse(&args));
  EXPECT_EQ(
      "Option --led-show-refresh=1 starts with --led- but it is unknown. Typo?\n"
      "Option --led-no-help starts with --led- but it is unknown. Typo?\n"
      "Option --led- starts with --led- but it is unknown. Typo?\n"
      "Option --led-daemons starts with --led- but it is unknown. Typo?\n",
      messages_);
  EXPECT_FALSE(opts_.show_refresh_rate);
  EXPECT_EQ(32, opts_.rows);
  EXPECT_EQ(7, args.argc);
}

// Behind "--" nothing is set, removed or warned about, and the "--" itself stays for the program
// to see.
TEST_F(FlagsTest, DoubleDashEndsParsing) {
  Args args = {"program", "--", "--led-rows=16", "--led-nonsense"};
  EXPECT_TRUE(Parse(&args));
  EXPECT_EQ("", messages_);
  EXPECT_EQ(32, opts_.rows);
  EXPECT_EQ((std::vector<std::string>{"program", "--", "--led-rows=16", "--led-nonsense"}),
            args.Remaining());
}

// The two hardware pulse flags look reversed because the field records that pulsing is disabled:
// the plain flag gives false, the "no" form true.
TEST_F(FlagsTest, BooleanFlags) {
  const struct {
    const char *arg;
    std::function<bool(const RGBMatrix::Options &)> field;
    bool expected;
  } kCases[] = {
      {"--led-show-refresh", [](const RGBMatrix::Options &o) { return o.show_refresh_rate; }, true},
      {"--led-no-show-refresh", [](const RGBMatrix::Options &o) { return o.show_refresh_rate; },
       false},
      {"--led-inverse", [](const RGBMatrix::Options &o) { return o.inverse_colors; }, true},
      {"--led-no-inverse", [](const RGBMatrix::Options &o) { return o.inverse_colors; }, false},
      {"--led-hardware-pulse",
       [](const RGBMatrix::Options &o) { return o.disable_hardware_pulsing; }, false},
      {"--led-no-hardware-pulse",
       [](const RGBMatrix::Options &o) { return o.disable_hardware_pulsing; }, true},
  };
  for (const auto &c : kCases) {
    // Starting from both values shows that a flag sets its field rather than toggling it, and that
    // the result does not merely equal what was there before.
    for (bool start : {false, true}) {
      opts_.show_refresh_rate = opts_.inverse_colors = opts_.disable_hardware_pulsing = start;
      Args args = {"program", c.arg};
      EXPECT_TRUE(Parse(&args)) << c.arg;
      EXPECT_EQ(c.expected, c.field(opts_)) << c.arg << " from " << start;
      EXPECT_EQ(1, args.argc) << c.arg;
    }
  }
}

TEST_F(FlagsTest, DaemonAndDropPrivsOnlyWhileNotFixed) {
  const struct {
    // -1 means the program has fixed the setting: the flag is then unknown, draws the warning and
    // stays in the vector. From 0 or 1 the flag is consumed, and each such case starts at the
    // opposite of what it expects.
    int start;
    const char *flag_suffix;  // After "--led-" or "--led-no-".
    bool negated;
    int expected;
    bool kept;
  } kCases[] = {
      {-1, "daemon", false, -1, true},     {-1, "daemon", true, -1, true},
      {0, "daemon", false, 1, false},      {1, "daemon", true, 0, false},
      {-1, "drop-privs", false, -1, true}, {-1, "drop-privs", true, -1, true},
      {0, "drop-privs", false, 1, false},  {1, "drop-privs", true, 0, false},
  };
  for (const auto &c : kCases) {
    const std::string arg = std::string(c.negated ? "--led-no-" : "--led-") + c.flag_suffix;
    SCOPED_TRACE(arg + " from " + std::to_string(c.start));
    const bool is_daemon = std::string(c.flag_suffix) == "daemon";
    rt_ = RuntimeOptions();
    (is_daemon ? rt_.daemon : rt_.drop_privileges) = c.start;
    Args args = {"program", arg.c_str()};
    EXPECT_TRUE(Parse(&args));
    EXPECT_EQ(c.expected, is_daemon ? rt_.daemon : rt_.drop_privileges);
    EXPECT_EQ(c.kept ? 2 : 1, args.argc);
    EXPECT_EQ(c.kept ? "Option " + arg + " starts with --led- but it is unknown. Typo?\n" : "",
              messages_);
  }
}

// The parses share opts_, so each starts from the sequence the previous one left: RGB becomes RBG,
// then RGB again.
TEST_F(FlagsTest, SwapGreenBlueActsOnCurrentSequence) {
  Args once = {"program", "--led-swap-green-blue"};
  EXPECT_TRUE(Parse(&once));
  EXPECT_STREQ("RBG", opts_.led_rgb_sequence);

  Args negated_form_swaps_too = {"program", "--led-no-swap-green-blue"};
  EXPECT_TRUE(Parse(&negated_form_swaps_too));
  EXPECT_STREQ("RGB", opts_.led_rgb_sequence);

  // Flags act in the order given. The first swap is overwritten by BGR, and the second then
  // exchanges the last two letters, whichever they are: BGR becomes BRG.
  Args twice = {"program", "--led-swap-green-blue", "--led-rgb-sequence=BGR",
                "--led-swap-green-blue"};
  EXPECT_TRUE(Parse(&twice));
  EXPECT_STREQ("BRG", opts_.led_rgb_sequence);

  // A sequence that is not three letters long is left alone. The comparison below is of pointers,
  // so not even an equal copy may take its place.
  const char *const four = "RGBW";
  opts_.led_rgb_sequence = four;
  Args unchanged = {"program", "--led-swap-green-blue"};
  EXPECT_TRUE(Parse(&unchanged));
  EXPECT_EQ(four, opts_.led_rgb_sequence);

  // With no sequence set there is nothing to swap; the flag is still accepted and the field stays
  // null.
  opts_.led_rgb_sequence = nullptr;
  Args on_null = {"program", "--led-swap-green-blue"};
  EXPECT_TRUE(Parse(&on_null));
  EXPECT_EQ(nullptr, opts_.led_rgb_sequence);
}

// The help flag makes the parse return false at once: the bad chain value behind it goes
// unreported, while the error before it was printed and the rows set before it remain.
TEST_F(FlagsTest, HelpEndsTheParse) {
  Args args = {"program", "--led-rows=16", "--led-cols=x", "--led-help", "--led-chain=y"};
  EXPECT_FALSE(Parse(&args));
  EXPECT_EQ("Couldn't parse parameter --led-cols=x (Expected decimal number but 'x' looks funny)\n",
            messages_);
  EXPECT_EQ(16, opts_.rows);
  EXPECT_TRUE(args.Untouched());
}

// Calls the parser directly because Parse passes the fixture's records. With null for both, flags
// of either record are still recognised and removed, and their values go nowhere.
TEST_F(FlagsTest, NullRecordsStillConsumeFlags) {
  Args args = {"program", "--led-rows=16", "--led-daemon", "file"};
  EXPECT_TRUE(ParseOptionsFromFlags(&args.argc, &args.argv, nullptr, nullptr, true));
  EXPECT_EQ((std::vector<std::string>{"program", "file"}), args.Remaining());
}

// Each of the two pointers is checked by itself, and a count below one is refused with a message
// of its own. In all these cases neither the options nor the vector may change.
TEST_F(FlagsTest, RefusesMissingArgumentVector) {
  Args args = {"program", "--led-rows=16"};
  const char kMissing[] = "Called ParseOptionsFromFlags() without argc/argv\n";
  CaptureStderr();
  EXPECT_FALSE(ParseOptionsFromFlags(nullptr, &args.argv, &opts_, &rt_, true));
  EXPECT_EQ(kMissing, GetCapturedStderr());
  CaptureStderr();
  EXPECT_FALSE(ParseOptionsFromFlags(&args.argc, nullptr, &opts_, &rt_, true));
  EXPECT_EQ(kMissing, GetCapturedStderr());

  for (int argc : {0, -1}) {
    CaptureStderr();
    EXPECT_FALSE(ParseOptionsFromFlags(&argc, &args.argv, &opts_, &rt_, true));
    EXPECT_EQ("Called ParseOptionsFromFlags() with argc < 1; argv[0] must be the program name\n",
              GetCapturedStderr());
  }
  EXPECT_EQ(32, opts_.rows);
  EXPECT_TRUE(args.Untouched());
}

// Renders the help into memory. The stream sets buffer and size only when flushed or closed, so
// fclose has to come before they are read; the buffer is then the caller's to free.
std::string HelpText(const RGBMatrix::Options &d, const RuntimeOptions &r) {
  char *buffer = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&buffer, &size);
  PrintMatrixFlags(out, d, r);
  fclose(out);
  std::string text(buffer, size);
  free(buffer);
  return text;
}

// The expected help for default records, up to the flags that depend on RuntimeOptions::daemon and
// drop_privileges. Those are kept apart because the help leaves them out when the program has
// fixed both. Tests below address lines by number, so adding or removing a line here shifts their
// tables and counts.
const char kHelpWithoutProcessFlags[] =
    "\t--led-gpio-mapping=<name> : Name of GPIO mapping used. Default \"regular\"\n"
    "\t--led-rows=<rows>         : Panel rows. Typically 8, 16, 32 or 64. (Default: 32).\n"
    "\t--led-cols=<cols>         : Panel columns. Typically 32 or 64. (Default: 32).\n"
    "\t--led-chain=<chained>     : Number of daisy-chained panels. (Default: 1).\n"
    "\t--led-parallel=<parallel> : Parallel chains. range=1..3 (Default: 1).\n"
    "\t--led-multiplexing=<0..17> : Mux type: 0=direct; 1=Stripe; 2=Checkered; 3=Spiral; "
    "4=ZStripe; 5=ZnMirrorZStripe; 6=coreman; 7=Kaler2Scan; 8=ZStripeUneven; 9=P10-128x4-Z; "
    "10=QiangLiQ8; 11=InversedZStripe; 12=P10Outdoor1R1G1-1; 13=P10Outdoor1R1G1-2; "
    "14=P10Outdoor1R1G1-3; 15=P10CoremanMapper; 16=P8Outdoor1R1G1; 17=FlippedStripe (Default: 0)\n"
    "\t--led-pixel-mapper        : Semicolon-separated list of pixel-mappers to arrange pixels.\n"
    "\t                            Optional params after a colon e.g. \"U-mapper;Rotate:90\"\n"
    "\t                            Available: \"Mirror\", \"Rotate\", \"U-mapper\", \"V-mapper\". "
    "Default: \"\"\n"
    "\t--led-pwm-bits=<1..11>    : PWM bits (Default: 11).\n"
    "\t--led-brightness=<percent>: Brightness in percent (Default: 100).\n"
    "\t--led-scan-mode=<0..1>    : 0 = progressive; 1 = interlaced (Default: 0).\n"
    "\t--led-row-addr-type=<0..4>: 0 = default; 1 = AB-addressed panels; 2 = direct row select; 3 "
    "= ABC-addressed panels; 4 = ABC Shift + DE direct (Default: 0).\n"
    "\t--led-show-refresh        : Show refresh rate.\n"
    "\t--led-limit-refresh=<Hz>  : Limit refresh rate to this frequency in Hz. Useful to keep a\n"
    "\t                            constant refresh rate on loaded system. 0=no limit. Default: 0\n"
    "\t--led-inverse             : Switch if your matrix has inverse colors on.\n"
    "\t--led-rgb-sequence        : Switch if your matrix has led colors swapped (Default: "
    "\"RGB\")\n"
    "\t--led-pwm-lsb-nanoseconds : PWM Nanoseconds for LSB (Default: 130)\n"
    "\t--led-pwm-dither-bits=<0..2> : Time dithering of lower bits (Default: 0)\n"
    "\t--led-no-hardware-pulse   : Don't use hardware pin-pulse generation.\n"
    "\t--led-panel-type=<name>   : Needed to initialize special panels. Supported: 'FM6126A', "
    "'FM6127'\n"
    "\t--led-slowdown-gpio=<0..4>: Slowdown GPIO. Needed for faster Pis/slower panels (Default: "
    "1).\n";
const char kHelpProcessFlags[] =
    "\t--led-daemon              : Make the process run in the background as daemon.\n"
    "\t--led-no-drop-privs       : Don't drop privileges from 'root' after initializing the "
    "hardware.\n";

TEST(PrintMatrixFlagsTest, DefaultRecords) {
  const std::string text = HelpText(RGBMatrix::Options(), RuntimeOptions());
  EXPECT_EQ(std::string(kHelpWithoutProcessFlags) + kHelpProcessFlags, text);
  EXPECT_EQ(25u, LinesOf(text).size());
}

// With -1 in both fields the parser would not know these flags, and the help agrees by omitting
// their two lines: 25 become 23.
TEST(PrintMatrixFlagsTest, ProcessFlagsFixedByProgram) {
  RuntimeOptions r;
  r.daemon = -1;
  r.drop_privileges = -1;
  const std::string text = HelpText(RGBMatrix::Options(), r);
  EXPECT_EQ(kHelpWithoutProcessFlags, text);
  EXPECT_EQ(23u, LinesOf(text).size());
}

TEST(PrintMatrixFlagsTest, ShowsTheProgramsDefaults) {
  RGBMatrix::Options d;
  d.hardware_mapping = "adafruit-hat";
  d.rows = 16;
  d.cols = 64;
  d.chain_length = 6;
  d.parallel = 2;
  d.pwm_bits = 7;
  d.brightness = 50;
  d.scan_mode = 1;
  d.limit_refresh_rate_hz = 120;
  d.pwm_lsb_nanoseconds = 200;
  d.show_refresh_rate = true;
  d.inverse_colors = true;
  d.disable_hardware_pulsing = true;
  d.multiplexing = 3;  // The help shows fixed defaults for these.
  d.row_address_type = 2;
  d.pwm_dither_bits = 1;
  d.led_rgb_sequence = "BGR";
  RuntimeOptions r;
  r.gpio_slowdown = 4;
  r.daemon = 1;
  r.drop_privileges = 0;
  const std::vector<std::string> lines = LinesOf(HelpText(d, r));
  const std::vector<std::string> defaults =
      LinesOf(std::string(kHelpWithoutProcessFlags) + kHelpProcessFlags);
  // Must stop the test on failure, since the loop at the end indexes lines by the length of the
  // expected list.
  ASSERT_EQ(25u, lines.size());
  const struct {
    int line;  // Counted from 1.
    const char *text;
  } kChanged[] = {
      {1, "\t--led-gpio-mapping=<name> : Name of GPIO mapping used. Default \"adafruit-hat\""},
      {2, "\t--led-rows=<rows>         : Panel rows. Typically 8, 16, 32 or 64. (Default: 16)."},
      {3, "\t--led-cols=<cols>         : Panel columns. Typically 32 or 64. (Default: 64)."},
      {4, "\t--led-chain=<chained>     : Number of daisy-chained panels. (Default: 6)."},
      {5, "\t--led-parallel=<parallel> : Parallel chains. range=1..3 (Default: 2)."},
      {10, "\t--led-pwm-bits=<1..11>    : PWM bits (Default: 7)."},
      {11, "\t--led-brightness=<percent>: Brightness in percent (Default: 50)."},
      {12, "\t--led-scan-mode=<0..1>    : 0 = progressive; 1 = interlaced (Default: 1)."},
      {14, "\t--led-no-show-refresh        : Don't show refresh rate."},
      {16,
       "\t                            constant refresh rate on loaded system. 0=no limit. "
       "Default: 120"},
      {17, "\t--led-no-inverse             : Switch if your matrix has inverse colors off."},
      {19, "\t--led-pwm-lsb-nanoseconds : PWM Nanoseconds for LSB (Default: 200)"},
      {21, "\t--led-hardware-pulse   : Use hardware pin-pulse generation."},
      {23,
       "\t--led-slowdown-gpio=<0..4>: Slowdown GPIO. Needed for faster Pis/slower panels "
       "(Default: 4)."},
      {24,
       "\t--led-no-daemon              : Don't make the process run in the background as "
       "daemon."},
      {25,
       "\t--led-drop-privs       : Drop privileges from 'root' after initializing the "
       "hardware."},
  };
  std::vector<std::string> expected = defaults;
  for (const auto &c : kChanged) expected[c.line - 1] = c.text;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], lines[i]) << "line " << i + 1;
}

// A null mapping name, as a failed parse can leave it, is printed as an empty name between the
// quotes.
TEST(PrintMatrixFlagsTest, MappingLostByFailedParse) {
  RGBMatrix::Options d;
  d.hardware_mapping = nullptr;
  EXPECT_EQ("\t--led-gpio-mapping=<name> : Name of GPIO mapping used. Default \"\"",
            LinesOf(HelpText(d, RuntimeOptions()))[0]);
}

}  // namespace
}  // namespace rgb_matrix
