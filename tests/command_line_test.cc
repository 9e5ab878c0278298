// The programs' own command lines, run as a user runs them: --help prints
// the usage on stdout and succeeds; a wrong flag or value says what is wrong
// before the usage and fails.
#include <stdlib.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case-name.h"
#include "run-program.h"

namespace rgb_matrix {
namespace {

// Runs the built programs as child processes, each with a fixed argument list, and compares exit
// status, stdout and stderr with a table of expected answers. Each row of the table becomes one
// test instance. The fixture first makes a scratch folder, the test body then builds the program's
// path and argument list and hands both to RunProgram along with that folder, and the folder is
// removed at the end. The expected status decides which checks follow: zero means a usage text on
// stdout and a silent stderr, anything else a silent stdout and a given message on stderr.
struct CommandLine {
  // CaseName turns this into the last part of the test's name, so it must be unique within the
  // table and made of letters, digits and underscores, as GoogleTest demands.
  const char *name;
  const char *program;  // Below the build folder.
  // What follows the program's own path, which the test body puts in front; do not repeat the
  // program here.
  std::vector<std::string> args;
  // Also selects the checks: with 0, the two fields below are not read at all. The failing rows
  // expect 2 from pxload and discard-sink and 1 from the other programs.
  int status;
  // With usage_follows set this need only occur somewhere in stderr; without it, it must be the
  // whole of stderr, down to the last newline.
  const char *said;  // What stderr says; empty for --help.
  // True asks for "usage: " after the message; false asks that nothing but the message is printed,
  // so a usage text would then fail the test.
  bool usage_follows;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CommandLine. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const CommandLine &c, std::ostream *os) {
  *os << c.name;
}

class CommandLineTest : public testing::TestWithParam<CommandLine> {
 protected:
  // A skip here returns before the folder is made and keeps the test body from running, but
  // TearDown still runs.
  void SetUp() override {
#ifdef PXWALL_PLATFORM_RASPBERRYPI
    GTEST_SKIP() << "the programs would drive real panels, and a cross build cannot start them";
#endif
    // mkdtemp overwrites the six X's in place, so the template is built in the member itself:
    // afterwards folder_ holds the real name. Tests running side by side thus get a folder each.
    folder_ = testing::TempDir() + "command-line-XXXXXX";
    // A fatal check, since without a folder the test body has nothing to give RunProgram; a fatal
    // failure in SetUp keeps the body from running.
    ASSERT_NE(nullptr, mkdtemp(&folder_[0]));
  }
  void TearDown() override {
    // The name is empty when SetUp skipped before making a folder. rmdir removes only an empty
    // folder, so whatever was put in it must be gone by now.
    if (!folder_.empty()) rmdir(folder_.c_str());
  }

  // Empty until SetUp fills it in; TearDown takes that as the sign that there is nothing to
  // remove.
  std::string folder_;
};

TEST_P(CommandLineTest, AnswersAsTheUserNeeds) {
  const CommandLine &c = GetParam();
  // The macro and the slash are string literals that the compiler joins; the row's path is
  // appended at run time, for instance "tools/pxdraw".
  const std::string program = PXWALL_BINARY_DIR "/" + std::string(c.program);
  // A program left out of the build, or not executable, skips its cases instead of failing them.
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << c.program << " is not built";
  // By convention the first argument is the program's own path; the row's arguments come after it
  // in their order.
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // Long enough for any of them to refuse; a program that took a wrong
  // argument for a right one would run on.
  const ProgramRun run = RunProgram(argv, folder_, 10);
  // Not fatal, so that a wrong status still lets the output be compared; stderr is shown with it,
  // as it usually tells why.
  EXPECT_EQ(c.status, run.status) << run.err;
  // Goes by the status expected, not the one received: a --help that fails is still held to the
  // rules for --help.
  if (c.status == 0) {
    // Position 0 means that stdout begins with the usage; text printed ahead of it fails, and so
    // does a missing usage, for which find returns npos.
    EXPECT_EQ(0u, run.out.find("usage: ")) << run.out;
    EXPECT_EQ("", run.err);
    return;
  }
  // A refusal belongs on stderr alone, so that nothing of it ends up in output sent to a file or a
  // pipe.
  EXPECT_EQ("", run.out);
  const size_t said = run.err.find(c.said);
  // Fatal, because the position found is where the search for the usage starts; from npos that
  // search could only fail a second time.
  ASSERT_NE(std::string::npos, said) << run.err;
  if (c.usage_follows) {
    // Searching from the message onwards checks the order too: a usage printed only ahead of the
    // message is not found.
    EXPECT_NE(std::string::npos, run.err.find("usage: ", said)) << run.err;
  } else {
    // Compares the contents, not the pointer, and is stricter than the search above: extra text
    // before or after the message fails. CExampleWallTooWide, for instance, needs both of its
    // closing newlines.
    EXPECT_EQ(c.said, run.err);
  }
}

// These paths are relative to the build folder. A mistyped one shows up as skipped cases, not as
// failed ones, because of the access check.
const char kPxplay[] = "tools/pxplay";
const char kPxrecord[] = "tools/pxrecord";
const char kPxdraw[] = "tools/pxdraw";
const char kPxload[] = "bench/pxload";
const char kDiscardSink[] = "bench/discard-sink";
const char kTextExample[] = "examples/text-example";
const char kCExample[] = "examples/c-example";
// Given ahead of the other arguments in each c-example case but --help, and in the text-example
// case with the chain of 65.
const char kKeepRoot[] = "--led-no-drop-privs";

// Instances are listed as Programs/CommandLineTest.AnswersAsTheUserNeeds/PxplayHelp and so on.
// Many rows sit just outside a limit: ports 0 and 65536 around the range 1..65535, or a chain of
// 65 where 64 is the most. Values such as 8x and 9x start with a valid number, so a program that
// stopped reading at the first letter would accept them and fail its row. The messages are
// compared literally, so rewording one in a program means changing its row here.
INSTANTIATE_TEST_SUITE_P(
    Programs, CommandLineTest,
    testing::Values(CommandLine{"PxplayHelp", kPxplay, {"--help"}, 0, "", false},
                    CommandLine{"PxrecordHelp", kPxrecord, {"--help"}, 0, "", false},
                    CommandLine{"PxdrawHelp", kPxdraw, {"--help"}, 0, "", false},
                    CommandLine{"PxdrawUnknownOption",
                                kPxdraw,
                                {"--bogus", "127.0.0.1", "1337", "a.png"},
                                1,
                                "pxdraw: unknown option '--bogus'\n",
                                true},
                    CommandLine{"PxdrawNoPicture",
                                kPxdraw,
                                {"127.0.0.1", "1337"},
                                1,
                                "pxdraw: HOST, PORT and a PICTURE are needed\n",
                                true},
                    CommandLine{"PxdrawTextAndPicture",
                                kPxdraw,
                                {"--text", "Hi", "127.0.0.1", "1337", "a.png"},
                                1,
                                "pxdraw: --text takes HOST and PORT, and no picture\n",
                                true},
                    CommandLine{"PxdrawPortNotANumber",
                                kPxdraw,
                                {"127.0.0.1", "http", "a.png"},
                                1,
                                "pxdraw: PORT needs a number 1..65535, not 'http'\n",
                                false},
                    CommandLine{"PxdrawOffsetWithoutComma",
                                kPxdraw,
                                {"--offset", "5", "127.0.0.1", "1337", "a.png"},
                                1,
                                "pxdraw: --offset needs X,Y of 0 to 65535, not '5'\n",
                                true},
                    CommandLine{"PxdrawRateZero",
                                kPxdraw,
                                {"--rate", "0", "127.0.0.1", "1337", "a.png"},
                                1,
                                "pxdraw: --rate needs a number 1..1000000000, not '0'\n",
                                true},
                    CommandLine{"PxdrawColourOfThreeDigits",
                                kPxdraw,
                                {"--colour", "f00", "--text", "Hi", "127.0.0.1", "1337"},
                                1,
                                "pxdraw: --colour needs a colour RRGGBB, not 'f00'\n",
                                true},
                    CommandLine{"PxdrawValueMissing",
                                kPxdraw,
                                {"127.0.0.1", "1337", "a.png", "--rate"},
                                1,
                                "pxdraw: --rate needs a value\n",
                                false},
                    CommandLine{"PxloadHelp", kPxload, {"--help"}, 0, "", false},
                    CommandLine{"DiscardSinkHelp", kDiscardSink, {"--help"}, 0, "", false},
                    CommandLine{"TextExampleHelp", kTextExample, {"--help"}, 0, "", false},
                    CommandLine{"CExampleHelp", kCExample, {"--help"}, 0, "", false},
                    CommandLine{"PxplayUnknownOption",
                                kPxplay,
                                {"--bogus", "x.stream"},
                                1,
                                "Unknown option '--bogus'\n",
                                true},
                    CommandLine{"PxplayTwoStreams",
                                kPxplay,
                                {"a.stream", "b.stream"},
                                1,
                                "One stream file only, not both 'a.stream' and 'b.stream'\n",
                                true},
                    CommandLine{"PxrecordUnknownOption",
                                kPxrecord,
                                {"--bogus"},
                                1,
                                "unrecognized option '--bogus'\n",
                                true},
                    CommandLine{"PxrecordZeroHoldTime",
                                kPxrecord,
                                {"-o", "x.stream", "-t", "0", "--demo=1"},
                                1,
                                "Invalid hold time '0' (1..4294967 ms)\n",
                                true},
                    CommandLine{"PxrecordNoOutput",
                                kPxrecord,
                                {"--demo=1"},
                                1,
                                "No stream file to write: give -o <file>\n",
                                true},
                    CommandLine{"PxloadPortNotANumber",
                                kPxload,
                                {"127.0.0.1", "abc"},
                                2,
                                "pxload: PORT must be a number 1..65535, not 'abc'\n",
                                true},
                    CommandLine{"PxloadPortZero",
                                kPxload,
                                {"127.0.0.1", "0"},
                                2,
                                "pxload: PORT must be a number 1..65535, not '0'\n",
                                true},
                    CommandLine{"PxloadPortTooLarge",
                                kPxload,
                                {"127.0.0.1", "65536"},
                                2,
                                "pxload: PORT must be a number 1..65535, not '65536'\n",
                                true},
                    CommandLine{"PxloadUnknownOption",
                                kPxload,
                                {"127.0.0.1", "1", "--bogus", "1"},
                                2,
                                "pxload: unknown option '--bogus'\n",
                                true},
                    CommandLine{"PxloadConnectionsNotANumber",
                                kPxload,
                                {"127.0.0.1", "1", "--connections", "8x"},
                                2,
                                "pxload: --connections must be 1..256, not '8x'\n",
                                true},
                    CommandLine{"DiscardSinkPortNotANumber",
                                kDiscardSink,
                                {"abc"},
                                2,
                                "discard-sink: PORT must be a number 1..65535, not 'abc'\n",
                                true},
                    CommandLine{"DiscardSinkPortTooLarge",
                                kDiscardSink,
                                {"65536"},
                                2,
                                "discard-sink: PORT must be a number 1..65535, not '65536'\n",
                                true},
                    CommandLine{"DiscardSinkSecondsNotANumber",
                                kDiscardSink,
                                {"1", "--seconds", "9x"},
                                2,
                                "discard-sink: --seconds must be 1..3600, not '9x'\n",
                                true},
                    CommandLine{"TextExampleBadSeconds",
                                kTextExample,
                                {"-d", "0"},
                                1,
                                "-d must be a number of seconds 1..3600, not '0'\n",
                                true},
                    CommandLine{"TextExampleExtraArgument",
                                kTextExample,
                                {"-t", "Hi", "there"},
                                1,
                                "unexpected argument 'there'\n",
                                true},
                    CommandLine{"TextExampleNotAFont",
                                kTextExample,
                                {"-f", "/etc/passwd"},
                                1,
                                "Cannot load font /etc/passwd\n",
                                false},
                    CommandLine{"CExampleNotAFont",
                                kCExample,
                                {kKeepRoot, "/etc/passwd"},
                                1,
                                "Cannot load font /etc/passwd\n",
                                false},
                    CommandLine{"CExampleUnknownOption",
                                kCExample,
                                {kKeepRoot, "--bogus"},
                                1,
                                "unknown option '--bogus'\n",
                                true},
                    CommandLine{"CExampleBadSeconds",
                                kCExample,
                                {kKeepRoot, "font.bdf", "Hi", "soon"},
                                1,
                                "seconds must be a number 1..3600, not 'soon'\n",
                                true},
                    // Creation refuses a wall it cannot build, before it touches anything.
                    CommandLine{"CExampleWallTooWide",
                                kCExample,
                                {kKeepRoot, "--led-cols=2147483647", "font.bdf", "Hi"},
                                1,
                                "A chain of 1 panel of 2147483647 columns is 2147483647 pixels "
                                "wide, but the largest wall is 16384 x 16384 pixels; choose a "
                                "shorter --led-chain or fewer --led-cols.\n\n",
                                false},
                    CommandLine{"TextExampleWallTheEmulatorCannotHang",
                                kTextExample,
                                {kKeepRoot, "--led-chain=65", "-t", "Hi"},
                                1,
                                "emulated wall: cannot hang 32 x 32 panels, chain 65, parallel 1 "
                                "on a 'regular' board; it hangs panels of up to 1024 x 64 LEDs, "
                                "chains of up to 64 panels, 3 chains on this board\n",
                                false}),
    CaseName());

}  // namespace
}  // namespace rgb_matrix
