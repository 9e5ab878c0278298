// The C matrix functions: zero fields keep the defaults, the effective
// options come back to the caller, and flags are parsed or refused.
#include "panelc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator.h"
#include "fresh-process.h"
#include "led-matrix.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// An argument vector whose strings the callee may rearrange.
struct Args {
  // The pointers are taken after the move, from the member strings, since short strings may change
  // address when moved. A copied Args would still point into the strings of its source. There is
  // no closing null pointer as in main's argv, so callers must go by argc.
  explicit Args(std::vector<std::string> args) : strings(std::move(args)) {
    for (std::string &a : strings) pointers.push_back(&a[0]);
  }
  int argc() const { return pointers.size(); }
  std::vector<std::string> strings;
  std::vector<char *> pointers;
};

// Keeps root: the tests must not drop the test process's privileges.
struct RGBLedRuntimeOptions KeepRoot() {
  // A zero field asks for the default, and for drop_privileges the default is to drop, so zeroing
  // alone would not keep root; -1 says no explicitly.
  struct RGBLedRuntimeOptions rt;
  memset(&rt, 0, sizeof(rt));
  rt.drop_privileges = -1;
  return rt;
}

TEST(PanelcCreate, ServerRecordsComeBackWithTheEffectiveOptions) {
  struct RGBLedMatrixOptions opts;
  memset(&opts, 0, sizeof(opts));
  opts.hardware_mapping = "regular";
  opts.rows = 32;
  opts.cols = 64;
  opts.chain_length = 6;
  opts.parallel = 2;
  opts.pixel_mapper_config = "U-mapper";
  // As pxwall passes them, except that a test keeps root.
  struct RGBLedRuntimeOptions keep_root = KeepRoot();
  keep_root.gpio_slowdown = 4;
  // The call overwrites both records with the values in effect, so the checks below read what the
  // matrix uses, not what was passed.
  struct RGBLedMatrix *matrix = led_matrix_create_from_options_and_rt_options(&opts, &keep_root);
  ASSERT_NE(nullptr, matrix);
  EXPECT_STREQ("regular", opts.hardware_mapping);
  // From here on, fields left at zero show their defaults; the two strings set above, the mapping
  // and the pixel mapper, come back unchanged.
  EXPECT_EQ(11, opts.pwm_bits);
  EXPECT_EQ(130, opts.pwm_lsb_nanoseconds);
  EXPECT_EQ(0, opts.pwm_dither_bits);
  EXPECT_EQ(100, opts.brightness);
  EXPECT_EQ(0, opts.scan_mode);
  EXPECT_EQ(0, opts.row_address_type);
  EXPECT_EQ(0, opts.multiplexing);
  EXPECT_STREQ("RGB", opts.led_rgb_sequence);
  EXPECT_STREQ("U-mapper", opts.pixel_mapper_config);
  EXPECT_EQ(nullptr, opts.panel_type);
  EXPECT_EQ(0, opts.disable_hardware_pulsing);
  EXPECT_EQ(0, opts.show_refresh_rate);
  EXPECT_EQ(0, opts.inverse_colors);
  EXPECT_EQ(0, opts.limit_refresh_rate_hz);
  EXPECT_EQ(4, keep_root.gpio_slowdown);
  EXPECT_EQ(0, keep_root.daemon);
  EXPECT_EQ(-1, keep_root.drop_privileges);
  // This field was zero in the record, yet it comes back true: zero means the default here too,
  // not "off".
  EXPECT_TRUE(keep_root.do_gpio_init);
  EXPECT_NE(0u, rgb_matrix::emulator::OutputLines());  // The panels are set up.

  struct LedCanvas *canvas = led_matrix_create_offscreen_canvas(matrix);
  int width = 0, height = 0;
  led_canvas_get_size(canvas, &width, &height);
  // Two chains of six 64 x 32 panels make 384 x 64 pixels. The U-mapper folds each chain in half,
  // which halves the width to 192 and doubles the height to 128.
  EXPECT_EQ(192, width);
  EXPECT_EQ(128, height);
  // The swap hands back the canvas shown until now, and the one passed in becomes the matrix's
  // current canvas, as the next check confirms.
  EXPECT_NE(nullptr, led_matrix_swap_on_vsync(matrix, canvas));
  EXPECT_EQ(canvas, led_matrix_get_canvas(matrix));
  led_matrix_set_brightness(matrix, 40);
  EXPECT_EQ(40, led_matrix_get_brightness(matrix));
  led_matrix_delete(matrix);
}

// Every field of the C record, none at its default, reaches the matrix and
// comes back as given; the wall shows what each of most of them does.
TEST(PanelcCreate, EveryOptionFieldReachesTheMatrix) {
  rgb_matrix::InFreshProcess([] {
    struct RGBLedMatrixOptions opts;
    memset(&opts, 0, sizeof(opts));
    opts.hardware_mapping = "classic";
    opts.rows = 16;
    opts.cols = 32;
    opts.chain_length = 2;
    opts.parallel = 2;
    opts.pwm_bits = 7;
    opts.pwm_lsb_nanoseconds = 200;
    opts.pwm_dither_bits = 1;
    opts.brightness = 50;
    opts.scan_mode = 1;
    opts.row_address_type = 3;
    opts.multiplexing = 1;  // Stripe: panels of half the rows, twice the columns.
    opts.led_rgb_sequence = "BGR";
    opts.pixel_mapper_config = "Rotate:90";
    opts.panel_type = "FM6126A";
    opts.disable_hardware_pulsing = 1;
    opts.show_refresh_rate = 1;
    opts.inverse_colors = 1;
    opts.limit_refresh_rate_hz = 100;
    // Copied before the call, because creation writes into opts. The copy shares the string
    // pointers, so the checks below compare text with EXPECT_STREQ.
    const struct RGBLedMatrixOptions given = opts;
    struct RGBLedRuntimeOptions rt = KeepRoot();
    // Starts before the matrix exists, so that refresh rate output is caught from the beginning;
    // the capture is read only after the matrix is deleted.
    testing::internal::CaptureStdout();
    struct RGBLedMatrix *matrix = led_matrix_create_from_options_and_rt_options(&opts, &rt);
    // A failed ASSERT returns from the enclosing function, here the lambda, so the rest of the
    // body is skipped and no null matrix is used.
    ASSERT_NE(nullptr, matrix);

    EXPECT_STREQ(given.hardware_mapping, opts.hardware_mapping);
    EXPECT_EQ(given.rows, opts.rows);
    EXPECT_EQ(given.cols, opts.cols);
    EXPECT_EQ(given.chain_length, opts.chain_length);
    EXPECT_EQ(given.parallel, opts.parallel);
    EXPECT_EQ(given.pwm_bits, opts.pwm_bits);
    EXPECT_EQ(given.pwm_lsb_nanoseconds, opts.pwm_lsb_nanoseconds);
    EXPECT_EQ(given.pwm_dither_bits, opts.pwm_dither_bits);
    EXPECT_EQ(given.brightness, opts.brightness);
    EXPECT_EQ(given.scan_mode, opts.scan_mode);
    EXPECT_EQ(given.row_address_type, opts.row_address_type);
    EXPECT_EQ(given.multiplexing, opts.multiplexing);
    EXPECT_STREQ(given.led_rgb_sequence, opts.led_rgb_sequence);
    EXPECT_STREQ(given.pixel_mapper_config, opts.pixel_mapper_config);
    EXPECT_STREQ(given.panel_type, opts.panel_type);
    EXPECT_EQ(1, opts.disable_hardware_pulsing);
    EXPECT_EQ(1, opts.show_refresh_rate);
    EXPECT_EQ(1, opts.inverse_colors);
    EXPECT_EQ(given.limit_refresh_rate_hz, opts.limit_refresh_rate_hz);

    // The wall as the library describes it: mapping, multiplexed panel
    // geometry, chains, row addressing and panel type.
    const rgb_matrix::emulator::WallSetup wall = rgb_matrix::emulator::wall();
    EXPECT_EQ("classic", wall.mapping);
    // Stripe turns each 16 x 32 panel into one of 16 / 2 = 8 rows and 32 * 2 = 64 columns as the
    // hardware sees it.
    EXPECT_EQ(8, wall.panel_rows);
    EXPECT_EQ(64, wall.panel_cols);
    EXPECT_EQ(2, wall.chain_length);
    EXPECT_EQ(2, wall.parallel);
    EXPECT_EQ(3, wall.row_address_type);
    EXPECT_EQ("FM6126A", wall.panel_type);
    // The picture of 64 x 32 visible pixels, turned.
    int width = 0, height = 0;
    struct LedCanvas *canvas = led_matrix_create_offscreen_canvas(matrix);
    led_canvas_get_size(canvas, &width, &height);
    // Two chained panels of 32 columns give a width of 64, two parallel chains of 16 rows a height
    // of 32; the rotation by 90 degrees swaps them.
    EXPECT_EQ(32, width);
    EXPECT_EQ(64, height);
    // The bit depth is read from the C++ object behind the handle, which shows that the option
    // arrived there and was not merely echoed in opts.
    EXPECT_EQ(7, reinterpret_cast<rgb_matrix::RGBMatrix *>(matrix)->pwmbits());
    EXPECT_EQ(50, led_matrix_get_brightness(matrix));
    // Each swap waits for the refresh, so the panels have been refreshed before the matrix goes
    // away and the output is searched for a rate.
    EXPECT_NE(nullptr, led_matrix_swap_on_vsync(matrix, canvas));
    EXPECT_NE(nullptr, led_matrix_swap_on_vsync(matrix, canvas));
    led_matrix_delete(matrix);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("Hz"));
  });
}

TEST(PanelcCreate, ZeroRuntimeRecordComesBackAsTheDefaults) {
  struct RGBLedRuntimeOptions rt;
  memset(&rt, 0, sizeof(rt));
  struct RGBLedMatrixOptions opts;
  memset(&opts, 0, sizeof(opts));
  opts.rows = 7;  // Refused, so nothing is set up and root is kept.
  CaptureStderr();
  EXPECT_EQ(nullptr, led_matrix_create_from_options_and_rt_options(&opts, &rt));
  GetCapturedStderr();
  // The runtime record is filled in although creation fails. A drop_privileges of 0 becomes 1,
  // whereas the -1 of KeepRoot comes back as it was.
  EXPECT_EQ(1, rt.gpio_slowdown);
  EXPECT_EQ(0, rt.daemon);
  EXPECT_EQ(1, rt.drop_privileges);
  EXPECT_TRUE(rt.do_gpio_init);
}

TEST(PanelcCreate, ZeroOptionsGiveTheDefaultMatrix) {
  struct RGBLedMatrixOptions opts;
  memset(&opts, 0, sizeof(opts));
  // This creation succeeds, so a plain zero record would drop root for the tests that follow in
  // the process.
  struct RGBLedRuntimeOptions rt = KeepRoot();
  struct RGBLedMatrix *matrix = led_matrix_create_from_options_and_rt_options(&opts, &rt);
  ASSERT_NE(nullptr, matrix);
  EXPECT_STREQ("regular", opts.hardware_mapping);
  EXPECT_EQ(32, opts.rows);
  EXPECT_EQ(32, opts.cols);
  EXPECT_EQ(1, opts.chain_length);
  EXPECT_EQ(1, opts.parallel);
  int width = 0, height = 0;
  // The canvas is not freed here, as it belongs to the matrix and goes with it.
  led_canvas_get_size(led_matrix_create_offscreen_canvas(matrix), &width, &height);
  EXPECT_EQ(32, width);
  EXPECT_EQ(32, height);
  led_matrix_delete(matrix);
}

// led_matrix_create takes the default runtime options, which drop root, so it
// runs in a process of its own.
TEST(PanelcCreate, RowsChainAndParallelOnly) {
  rgb_matrix::InFreshProcess([] {
    const struct {
      int rows, chained, parallel;
      // The columns are not a parameter and stay at 32. So 16, 2, 1 gives 2 * 32 = 64 by 16, and
      // 16, 1, 2 gives 32 by 2 * 16 = 32. Zeros fall back to one 32 x 32 panel.
      int width, height;
    } kCases[] = {{0, 0, 0, 32, 32}, {16, 2, 1, 64, 16}, {16, 1, 2, 32, 32}};
    for (const auto &c : kCases) {
      struct RGBLedMatrix *matrix = led_matrix_create(c.rows, c.chained, c.parallel);
      ASSERT_NE(nullptr, matrix);
      int width = 0, height = 0;
      led_canvas_get_size(led_matrix_create_offscreen_canvas(matrix), &width, &height);
      EXPECT_EQ(c.width, width) << c.rows << ", " << c.chained << ", " << c.parallel;
      EXPECT_EQ(c.height, height) << c.rows << ", " << c.chained << ", " << c.parallel;
      led_matrix_delete(matrix);
    }
    // Deleting a null matrix must be harmless, as with free.
    led_matrix_delete(nullptr);
  });
}

// The flag variants parse --led- flags; the pointer variant removes them.
// Validation refuses the matrix after the parse, so no hardware is set up
// and root is kept.
TEST(PanelcFlags, PointerVariantRemovesTheFlagsConstVariantLeavesThem) {
  Args args({"program", "--led-rows=16", "x", "--led-cols=8"});
  struct RGBLedMatrixOptions opts;
  memset(&opts, 0, sizeof(opts));
  int argc = args.argc();
  // The call gets the address of this variable and of argc and may change both, so the results are
  // read through them and not through args.
  char **argv_ptr = args.pointers.data();
  CaptureStderr();  // cols 8 is refused after the parse.
  EXPECT_EQ(nullptr, led_matrix_create_from_options(&opts, &argc, &argv_ptr));
  GetCapturedStderr();
  // The parsed value reaches the record even though the matrix is refused; compare the bad flag
  // test, where the parse itself fails and rows stays 0.
  EXPECT_EQ(16, opts.rows);
  ASSERT_EQ(2, argc);
  EXPECT_STREQ("program", argv_ptr[0]);
  EXPECT_STREQ("x", argv_ptr[1]);

  // A fresh vector, since the first call was free to rearrange the strings and pointers of the
  // other one.
  Args args2({"program", "--led-rows=16", "x", "--led-cols=8"});
  struct RGBLedMatrixOptions opts2;
  memset(&opts2, 0, sizeof(opts2));
  CaptureStderr();
  EXPECT_EQ(nullptr,
            led_matrix_create_from_options_const_argv(&opts2, args2.argc(), args2.pointers.data()));
  GetCapturedStderr();
  EXPECT_EQ(16, opts2.rows);
  // All entries must keep their places: x is still at index 2, not moved up to 1 as in the pointer
  // variant.
  EXPECT_STREQ("--led-rows=16", args2.pointers[1]);
  EXPECT_STREQ("x", args2.pointers[2]);
}

TEST(PanelcFlags, BadFlagPrintsTheWholeHelpAndLeavesTheRecord) {
  Args args({"program", "--led-rows=abc"});
  struct RGBLedMatrixOptions opts;
  memset(&opts, 0, sizeof(opts));
  int argc = args.argc();
  char **argv_ptr = args.pointers.data();
  CaptureStderr();
  EXPECT_EQ(nullptr, led_matrix_create_from_options(&opts, &argc, &argv_ptr));
  const std::string err = GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("Couldn't parse parameter --led-rows=abc"));
  EXPECT_NE(std::string::npos, err.find("\t--led-daemon              : "));
  EXPECT_NE(std::string::npos, err.find("\t--led-no-drop-privs       : "));
  EXPECT_EQ(0, opts.rows);  // Nothing written back.
  // A failed parse removes nothing, which is also why the same args can serve the second call
  // below.
  EXPECT_EQ(2, argc);

  CaptureStderr();
  EXPECT_EQ(nullptr,
            led_matrix_create_from_options_const_argv(&opts, args.argc(), args.pointers.data()));
  EXPECT_NE(std::string::npos, GetCapturedStderr().find("\t--led-daemon              : "));
}

// led_matrix_parse_flags takes the flags out as creation would and creates
// nothing; what is left is the program's.
TEST(PanelcFlags, ParseFlagsLeavesTheProgramsArguments) {
  // The cases cover a flag with its value as a separate word, a "--" that ends flag parsing and
  // itself stays, and failed parses that leave every argument in place. Asking for help counts as
  // not parsed.
  const struct {
    std::vector<std::string> args;
    bool parsed;
    std::vector<std::string> left;
  } kCases[] = {
      {{"program"}, true, {"program"}},
      {{"program", "--led-rows", "16", "x", "--led-no-drop-privs"}, true, {"program", "x"}},
      {{"program", "--led-slowdown-gpio=0", "--", "--led-rows=8"},
       true,
       {"program", "--", "--led-rows=8"}},
      {{"program", "--led-rows=abc", "x"}, false, {"program", "--led-rows=abc", "x"}},
      {{"program", "x", "--led-help"}, false, {"program", "x", "--led-help"}},
  };
  for (const auto &c : kCases) {
    // Labels the case with its first argument after the program name. With a single entry 1 % 1 is
    // 0, so the index stays in range and the program name is used.
    SCOPED_TRACE(c.args[1 % c.args.size()]);
    Args args(c.args);
    int argc = args.argc();
    char **argv = args.pointers.data();
    CaptureStderr();
    // Both records may be null when the caller wants only the arguments sorted out.
    EXPECT_EQ(c.parsed, led_matrix_parse_flags(nullptr, nullptr, &argc, &argv));
    const std::string err = GetCapturedStderr();
    // Success must be silent, and a refusal or a help request must print something.
    EXPECT_EQ(c.parsed, err.empty()) << err;
    EXPECT_EQ(c.left, std::vector<std::string>(argv, argv + argc));
  }
  EXPECT_EQ(0u, rgb_matrix::emulator::OutputLines());  // Nothing was set up.
}

// Flags over both records: a zero value a record cannot ask for comes
// through, and the help shows the records' defaults.
TEST(PanelcFlags, CreateFromFlagsOverBothRecords) {
  Args args({"program", "--led-slowdown-gpio=0", "--led-rows=16", "--led-cols=7", "x"});
  struct RGBLedMatrixOptions opts;
  memset(&opts, 0, sizeof(opts));
  opts.chain_length = 3;
  struct RGBLedRuntimeOptions rt = KeepRoot();
  // Differs from the flag's 0, so the check below can tell that the flag overrides the record.
  rt.gpio_slowdown = 4;
  int argc = args.argc();
  char **argv = args.pointers.data();
  CaptureStderr();  // cols 7 is refused after the parse.
  EXPECT_EQ(nullptr, led_matrix_create_from_flags(&opts, &rt, &argc, &argv));
  GetCapturedStderr();
  EXPECT_EQ(0, rt.gpio_slowdown);
  EXPECT_EQ(-1, rt.drop_privileges);
  EXPECT_EQ(16, opts.rows);
  // No flag names the chain length, so the record's own 3 survives the parse and shows up as a
  // default in the help below.
  EXPECT_EQ(3, opts.chain_length);
  EXPECT_EQ((std::vector<std::string>{"program", "x"}),
            std::vector<std::string>(argv, argv + argc));

  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  // Creation wrote the flag's 0 into the record, so 4 is put back for the help to show.
  rt.gpio_slowdown = 4;
  led_matrix_print_flags_with_defaults(out, &opts, &rt);
  // The stream sets text and size reliably only once flushed or closed, so closing comes before
  // reading. The buffer then belongs to the caller, who copies it and frees it.
  fclose(out);
  const std::string help(text, size);
  free(text);
  EXPECT_NE(std::string::npos, help.find("Number of daisy-chained panels. (Default: 3)."));
  EXPECT_NE(std::string::npos, help.find("Needed for faster Pis/slower panels (Default: 4)."));
  EXPECT_EQ(std::string::npos, help.find("drop-privs"));  // Fixed by the record's -1.
  EXPECT_NE(std::string::npos, help.find("\t--led-daemon"));
}

TEST(PanelcFlags, PrintFlagsLeavesOutDaemonAndDropPrivileges) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  led_matrix_print_flags(out);
  fclose(out);
  const std::string help(text, size);
  free(text);
  // Pins the length of the help: whoever adds or removes a line there has to adjust this count.
  EXPECT_EQ(23, std::count(help.begin(), help.end(), '\n'));
  // These two flags do appear in the help printed after a bad flag, so the two texts must be kept
  // apart.
  EXPECT_EQ(std::string::npos, help.find("daemon"));
  EXPECT_EQ(std::string::npos, help.find("drop-privs"));
}

}  // namespace
