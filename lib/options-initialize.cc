// Option record defaults, their validation, and the --led- command-line
// flags with their help text.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "annotated-mutex.h"
#include "framebuffer-internal.h"
#include "led-matrix.h"
#include "multiplex-mappers-internal.h"
#include "number-arg.h"
#include "pixel-mapper.h"

namespace rgb_matrix {

// Sets the starting values of the option records, overwrites them from the --led- flags,
// range-checks the matrix record and prints the help. The flag parser offers each argument to one
// small matcher per flag; a match stores the value and consumes the argument, and what no matcher
// takes is kept for the program. Bad values are counted rather than ending the scan, so one run
// reports them together. Parsing does not range-check: Validate is a separate step for the caller,
// run on the finished record. String values are copied to storage that outlives the records,
// because the records hold plain pointers.
RGBMatrix::Options::Options()
    : hardware_mapping("regular"),
      rows(32),
      cols(32),
      chain_length(1),
      parallel(1),
      pwm_bits(internal::Framebuffer::kDefaultBitPlanes),
      pwm_lsb_nanoseconds(130),
      pwm_dither_bits(0),
      brightness(100),
      scan_mode(0),
      row_address_type(0),
      multiplexing(0),
      disable_hardware_pulsing(false),
      show_refresh_rate(false),
      inverse_colors(false),
      led_rgb_sequence("RGB"),
      pixel_mapper_config(nullptr),
      panel_type(nullptr),
      limit_refresh_rate_hz(0) {}

// daemon and drop_privileges have three states: 1 is on, 0 is off, and a negative value withdraws
// the flag, which the parser then treats as unknown and the help leaves out. No flag sets
// do_gpio_init; only the program can.
RuntimeOptions::RuntimeOptions()
    : gpio_slowdown(1), daemon(0), drop_privileges(1), do_gpio_init(true) {}

namespace {

// Must stay an array: the length below comes from sizeof, which on a pointer would give the
// pointer's size. The 1 taken off is the terminating NUL, which leaves 6.
const char kFlagPrefix[] = "--led-";
const size_t kFlagPrefixLength = sizeof(kFlagPrefix) - 1;

// The matchers take this by reference so that one which uses the following argument as its value
// can move the parser's loop past it.
typedef char **argv_iterator;

// Numbers the mappers from 1, because 0 stands for no multiplexing. Two mappers named A and B give
// "1=A; 2=B". The numbers are the ones Validate accepts and the help shows, so the list order is
// part of the command line's meaning.
std::string CreateAvailableMultiplexString(const internal::MuxMapperList &m) {
  std::string result;
  char buffer[256];
  for (size_t i = 0; i < m.size(); ++i) {
    if (i > 0) result.append("; ");
    snprintf(buffer, sizeof(buffer), "%d=%s", static_cast<int>(i + 1), m[i]->GetName());
    result.append(buffer);
  }
  return result;
}

// If *pos is "--led-<flag_name>..." points *value at the flag's value: the
// rest after a '=', otherwise the next argument, advancing pos over it.
// Returns false when *pos is not this flag. A missing value is counted in
// *error and leaves *value null.
bool FindFlagValue(const char *flag_name, argv_iterator &pos, const argv_iterator end,
                   const char **value, int *error) {
  const char *arg = *pos;
  if (strncmp(arg, kFlagPrefix, kFlagPrefixLength) != 0) return false;
  const size_t name_length = strlen(flag_name);
  // Only the length of flag_name is compared, so longer arguments match too. A new flag whose name
  // begins with an existing flag's name has to be tried before the shorter one.
  if (strncmp(arg + kFlagPrefixLength, flag_name, name_length) != 0) return false;
  const char *after_name = arg + kFlagPrefixLength + name_length;
  // "--led-rows=" counts as having a value, the empty string, which is different from the missing
  // value handled below.
  if (*after_name == '=') {
    *value = after_name + 1;
    return true;
  }
  // Without a '=' the value has to be the next argument, so a flag in last place has none. The
  // result is still true: the flag was recognised, and the caller must not offer it to other
  // matchers or report it as unknown.
  if (pos + 1 >= end) {
    fprintf(stderr, "Parameter expected after %s%s\n", kFlagPrefix, flag_name);
    ++*error;
    *value = nullptr;
    return true;
  }
  // The next argument is taken whatever it looks like, so a leading dash, as in "--led-rows -1",
  // does not stop it from being the value.
  ++pos;
  *value = *pos;
  return true;
}

// A heap copy of `text` for the rest of the process: option records borrow
// it. Every copy stays listed, so that even one whose record is gone (a
// program that checked its flags and stopped) is held, not lost.
char *KeepCopy(const char *text) {
  static internal::AnnotatedMutex kept_mutex;
  // The vector is allocated and never deleted, so no destructor runs at exit while records may
  // still point to the copies. The mutex covers the list only; the returned text is the caller's
  // to change, as SwapGreenBlue does.
  static std::vector<char *> *const kept PT_GUARDED_BY(kept_mutex) = new std::vector<char *>();
  char *copy = strdup(text);
  internal::AnnotatedMutexLock lock(&kept_mutex);
  kept->push_back(copy);
  return copy;
}

// A missing value sets the field to null instead of leaving its default, so code that reads a
// record after a failed parse has to allow for null strings.
bool ConsumeStringFlag(const char *flag_name, argv_iterator &pos, const argv_iterator end,
                       const char **result_value, int *error) {
  const char *value;
  if (!FindFlagValue(flag_name, pos, end, &value, error)) return false;
  *result_value = (value == nullptr) ? nullptr : KeepCopy(value);
  return true;
}

// Returns true whenever the flag was recognised, even if its value was missing or unreadable. In
// those cases *result_value keeps what it had and *error goes up by one. For example, 4294967328
// would wrap to a plausible 32 rows; it is stored as 2147483647 instead, which Validate refuses.
bool ConsumeIntFlag(const char *flag_name, argv_iterator &pos, const argv_iterator end,
                    int *result_value, int *error) {
  const char *value;
  if (!FindFlagValue(flag_name, pos, end, &value, error)) return false;
  if (value == nullptr) return true;
  long long parsed;
  const char *remainder;
  if (number_read(value, NUMBER_AS_STRTOL, &parsed, &remainder) == NUMBER_JUNK) {
    fprintf(stderr,
            "Couldn't parse parameter %s%s=%s (Expected decimal number but '%s' looks funny)\n",
            kFlagPrefix, flag_name, value, remainder);
    ++*error;
    return true;
  }
  // Saturate rather than wrap, so that an absurd value still fails validation
  // instead of turning into a plausible one.
  if (parsed > INT_MAX) {
    *result_value = INT_MAX;
  } else if (parsed < INT_MIN) {
    *result_value = INT_MIN;
  } else {
    *result_value = static_cast<int>(parsed);
  }
  return true;
}

// Matches the whole name, unlike the flags with values, so "--led-inverse=1" is not this flag.
// "--led-no-inverse" has its "no-" skipped and yields false. On no match *result_value is
// untouched.
bool ConsumeBoolFlag(const char *flag_name, const argv_iterator &pos, bool *result_value) {
  const char *arg = *pos;
  if (strncmp(arg, kFlagPrefix, kFlagPrefixLength) != 0) return false;
  arg += kFlagPrefixLength;
  bool value = true;
  if (strncmp(arg, "no-", 3) == 0) {
    value = false;
    arg += 3;
  }
  if (strcmp(arg, flag_name) != 0) return false;
  *result_value = value;
  return true;
}

// Exchanges the second and third colour of a three-letter sequence; any other
// sequence stays as it is.
void SwapGreenBlue(RGBMatrix::Options *mopts) {
  const char *sequence = mopts->led_rgb_sequence;
  if (sequence == nullptr || strlen(sequence) != 3) return;
  // Works on a fresh copy because the current text may be the literal "RGB" from the constructor,
  // which must not be written to. Reading from the old text and writing to the copy also removes
  // the need for a temporary: "RGB" becomes "RBG".
  char *swapped = KeepCopy(sequence);
  swapped[1] = sequence[2];
  swapped[2] = sequence[1];
  mopts->led_rgb_sequence = swapped;
}

}  // namespace

// Runs every check before returning, so the caller gets all complaints at once. Messages are
// appended to *err, and text already there stays. The hardware mapping, pixel mapper, panel type
// and refresh limit are not checked here.
bool RGBMatrix::Options::Validate(std::string *err) const {
  std::string local_err;
  // With no string from the caller, messages collect locally and are printed to stderr at the end.
  // With one, nothing is printed and showing them is up to the caller.
  if (err == nullptr) err = &local_err;
  bool success = true;

  if (rows < 8 || rows > 64 || rows % 2 != 0) {
    err->append(
        "Invalid number or rows per panel (--led-rows). Should be in range of [8..64] and "
        "divisible by 2.\n");
    success = false;
  }
  if (cols < 16) {
    err->append(
        "Invlid number of columns for panel (--led-cols). Typically that is something like 32 or "
        "64\n");
    success = false;
  }
  if (chain_length < 1) {
    err->append("Chain-length outside usable range.\n");
    success = false;
  }
  // Both are at most INT_MAX, so their product fits 64 bits.
  const int64_t chain_width = static_cast<int64_t>(cols) * chain_length;
  // The two lower bounds are repeated so that values already reported above do not draw a second
  // message; two negative numbers would otherwise multiply to a large positive width.
  if (cols >= 16 && chain_length >= 1 && chain_width > kLargestWall) {
    char buffer[256];
    snprintf(buffer, sizeof(buffer),
             "A chain of %d panel%s of %d columns is %lld pixels wide, but the largest wall is "
             "%d x %d pixels; choose a shorter --led-chain or fewer --led-cols.\n",
             chain_length, chain_length == 1 ? "" : "s", cols, static_cast<long long>(chain_width),
             kLargestWall, kLargestWall);
    err->append(buffer);
    success = false;
  }
  const internal::MuxMapperList &muxers = internal::GetRegisteredMultiplexMappers();
  // The value is a position counted from 1, so the list's size is itself valid: with 5 mappers, 0
  // to 5 pass and 6 fails.
  if (multiplexing < 0 || multiplexing > static_cast<int>(muxers.size())) {
    err->append("Multiplexing can only be one of 0=normal; ")
        .append(CreateAvailableMultiplexString(muxers));
    success = false;
  }
  if (row_address_type < 0 || row_address_type > 4) {
    err->append(
        "Row address type values can be 0 (default), 1 (AB addressing), 2 (direct row select), 3 "
        "(ABC address), 4 (ABC Shift + DE direct).\n");
    success = false;
  }
  if (parallel < 1 || parallel > 3) {
    err->append("Parallel outside usable range (1..3 allowed).\n");
    success = false;
  }
  if (brightness < 1 || brightness > 100) {
    err->append("Brightness outside usable range (Percent 1..100 allowed).\n");
    success = false;
  }
  if (pwm_bits <= 0 || pwm_bits > internal::Framebuffer::kBitPlanes) {
    char buffer[256];
    snprintf(buffer, sizeof(buffer), "Invalid range of pwm-bits (1..%d allowed).\n",
             internal::Framebuffer::kBitPlanes);
    err->append(buffer);
    success = false;
  }
  if (scan_mode < 0 || scan_mode > 1) {
    err->append("Invalid scan mode (0 or 1 allowed).\n");
    success = false;
  }
  if (pwm_lsb_nanoseconds < 50 || pwm_lsb_nanoseconds > 3000) {
    err->append("Invalid range of pwm-lsb-nanoseconds (50..3000 allowed).\n");
    success = false;
  }
  if (pwm_dither_bits < 0 || pwm_dither_bits > 2) {
    err->append("Inavlid range of pwm-dither-bits (0..2 allowed).\n");
    success = false;
  }
  // The null and length test comes first because strchr needs a string. With exactly three
  // characters and all three letters required, each occurs once: "bgr" passes, "RGR" fails for
  // want of a B.
  if (led_rgb_sequence == nullptr || strlen(led_rgb_sequence) != 3) {
    err->append("led-sequence needs to be three characters long.\n");
    success = false;
  } else if ((!strchr(led_rgb_sequence, 'R') && !strchr(led_rgb_sequence, 'r')) ||
             (!strchr(led_rgb_sequence, 'G') && !strchr(led_rgb_sequence, 'g')) ||
             (!strchr(led_rgb_sequence, 'B') && !strchr(led_rgb_sequence, 'b'))) {
    err->append("led-sequence needs to contain all of letters 'R', 'G' and 'B'\n");
    success = false;
  }

  if (!success && err == &local_err) fprintf(stderr, "%s", local_err.c_str());
  return success;
}

// Returns false on unusable arguments, on a bad flag value and on the help flag; argv and argc are
// then unchanged, but flags read up to that point have already been written to the records. When a
// flag is repeated, the later value wins.
bool ParseOptionsFromFlags(int *argc, char ***argv, RGBMatrix::Options *m_opt_in,
                           RuntimeOptions *rt_opt_in, bool remove_consumed_options) {
  if (argc == nullptr || argv == nullptr || *argv == nullptr) {
    fprintf(stderr, "Called ParseOptionsFromFlags() without argc/argv\n");
    return false;
  }
  if (*argc < 1) {
    fprintf(stderr,
            "Called ParseOptionsFromFlags() with argc < 1; argv[0] must be the program name\n");
    return false;
  }
  RGBMatrix::Options scratch_opts;
  RuntimeOptions scratch_rt;
  // A null record is replaced by a scratch one, so its flags are still recognised, checked and
  // removed, and only the values are dropped.
  RGBMatrix::Options *const mopts = (m_opt_in != nullptr) ? m_opt_in : &scratch_opts;
  RuntimeOptions *const ropts = (rt_opt_in != nullptr) ? rt_opt_in : &scratch_rt;

  std::vector<char *> unused_options;
  // The program name is never examined as a flag and stays first in the rewritten list.
  unused_options.push_back((*argv)[0]);
  int err = 0;
  bool bool_value;
  const argv_iterator end = *argv + *argc;
  for (argv_iterator it = *argv + 1; it < end; ++it) {
    if (strcmp(*it, "--") == 0) {
      // Everything from "--" on, the marker included, goes to the program unread, so its own
      // parser can see the marker too.
      unused_options.insert(unused_options.end(), it, end);
      break;
    }
    if (ConsumeStringFlag("gpio-mapping", it, end, &mopts->hardware_mapping, &err)) continue;
    if (ConsumeStringFlag("rgb-sequence", it, end, &mopts->led_rgb_sequence, &err)) continue;
    if (ConsumeStringFlag("pixel-mapper", it, end, &mopts->pixel_mapper_config, &err)) continue;
    if (ConsumeStringFlag("panel-type", it, end, &mopts->panel_type, &err)) continue;
    if (ConsumeIntFlag("rows", it, end, &mopts->rows, &err)) continue;
    if (ConsumeIntFlag("cols", it, end, &mopts->cols, &err)) continue;
    if (ConsumeIntFlag("chain", it, end, &mopts->chain_length, &err)) continue;
    if (ConsumeIntFlag("parallel", it, end, &mopts->parallel, &err)) continue;
    if (ConsumeIntFlag("multiplexing", it, end, &mopts->multiplexing, &err)) continue;
    if (ConsumeIntFlag("brightness", it, end, &mopts->brightness, &err)) continue;
    if (ConsumeIntFlag("scan-mode", it, end, &mopts->scan_mode, &err)) continue;
    if (ConsumeIntFlag("pwm-bits", it, end, &mopts->pwm_bits, &err)) continue;
    if (ConsumeIntFlag("pwm-lsb-nanoseconds", it, end, &mopts->pwm_lsb_nanoseconds, &err)) {
      continue;
    }
    if (ConsumeIntFlag("pwm-dither-bits", it, end, &mopts->pwm_dither_bits, &err)) continue;
    if (ConsumeIntFlag("row-addr-type", it, end, &mopts->row_address_type, &err)) continue;
    if (ConsumeIntFlag("limit-refresh", it, end, &mopts->limit_refresh_rate_hz, &err)) continue;
    if (ConsumeBoolFlag("show-refresh", it, &mopts->show_refresh_rate)) continue;
    if (ConsumeBoolFlag("inverse", it, &mopts->inverse_colors)) continue;
    // Acts on the sequence as it stands at this point, so position matters: a later
    // --led-rgb-sequence replaces the swapped one, and giving this flag twice restores the
    // original order.
    if (ConsumeBoolFlag("swap-green-blue", it, &bool_value)) {
      SwapGreenBlue(mopts);
      continue;
    }
    if (ConsumeBoolFlag("hardware-pulse", it, &bool_value)) {
      // The flag says "use" while the field says "disable", hence the negation:
      // --led-no-hardware-pulse gives false here and sets the field to true.
      mopts->disable_hardware_pulsing = !bool_value;
      continue;
    }
    // --led-no-help is no flag and falls through to the unknown-option warning.
    if (ConsumeBoolFlag("help", it, &bool_value) && bool_value) return false;
    if (ConsumeIntFlag("slowdown-gpio", it, end, &ropts->gpio_slowdown, &err)) continue;
    // The sign is tested first, so a program that set the field negative keeps it so, and the
    // argument ends up among the unknown ones below.
    if (ropts->daemon >= 0 && ConsumeBoolFlag("daemon", it, &bool_value)) {
      ropts->daemon = bool_value ? 1 : 0;
      continue;
    }
    if (ropts->drop_privileges >= 0 && ConsumeBoolFlag("drop-privs", it, &bool_value)) {
      ropts->drop_privileges = bool_value ? 1 : 0;
      continue;
    }
    // An unknown --led- option only draws a warning. It does not count as an error and stays in
    // the argument list, as do the program's own arguments, which pass silently.
    if (strncmp(*it, kFlagPrefix, kFlagPrefixLength) == 0) {
      fprintf(stderr, "Option %s starts with %s but it is unknown. Typo?\n", *it, kFlagPrefix);
    }
    unused_options.push_back(*it);
  }

  if (err > 0) return false;

  if (remove_consumed_options) {
    *argc = static_cast<int>(unused_options.size());
    // Overwriting in place is fine because the list holds copies of the pointers and is never
    // longer than the original argv. Remaining arguments keep their order.
    for (size_t i = 0; i < unused_options.size(); ++i) (*argv)[i] = unused_options[i];
  }
  return true;
}

// The defaults shown are the values in d and r, so the records should be passed as they were
// before parsing if the help is to show the program's own defaults.
void PrintMatrixFlags(FILE *out, const RGBMatrix::Options &d, const RuntimeOptions &r) {
  // A failed parse may leave the mapping null ("--led-gpio-mapping" without a
  // value), and programs print the help with those records.
  const internal::MuxMapperList &muxers = internal::GetRegisteredMultiplexMappers();
  std::string mapper_names;
  for (const std::string &name : GetAvailablePixelMappers()) {
    if (!mapper_names.empty()) mapper_names.append(", ");
    mapper_names.append("\"").append(name).append("\"");
  }
  // Several %s complete a word: "%show" becomes "Show" or "Don't show", "%sse" becomes "Use" or
  // "Don't use". Each switch is listed in the form that changes the current setting, so with
  // pulsing enabled the line reads --led-no-hardware-pulse. The arguments must follow the order of
  // the placeholders. The defaults for multiplexing, row address type, colour sequence and
  // dithering are fixed text and have to be kept in step with the constructor by hand.
  fprintf(
      out,
      "\t--led-gpio-mapping=<name> : Name of GPIO mapping used. Default \"%s\"\n"
      "\t--led-rows=<rows>         : Panel rows. Typically 8, 16, 32 or 64. (Default: %d).\n"
      "\t--led-cols=<cols>         : Panel columns. Typically 32 or 64. (Default: %d).\n"
      "\t--led-chain=<chained>     : Number of daisy-chained panels. (Default: %d).\n"
      "\t--led-parallel=<parallel> : Parallel chains. range=1..3 (Default: %d).\n"
      "\t--led-multiplexing=<0..%d> : Mux type: 0=direct; %s (Default: 0)\n"
      "\t--led-pixel-mapper        : Semicolon-separated list of pixel-mappers to arrange "
      "pixels.\n"
      "\t                            Optional params after a colon e.g. \"U-mapper;Rotate:90\"\n"
      "\t                            Available: %s. Default: \"%s\"\n"
      "\t--led-pwm-bits=<1..%d>    : PWM bits (Default: %d).\n"
      "\t--led-brightness=<percent>: Brightness in percent (Default: %d).\n"
      "\t--led-scan-mode=<0..1>    : 0 = progressive; 1 = interlaced (Default: %d).\n"
      "\t--led-row-addr-type=<0..4>: 0 = default; 1 = AB-addressed panels; 2 = direct row "
      "select; 3 = ABC-addressed panels; 4 = ABC Shift + DE direct (Default: 0).\n"
      "\t--led-%sshow-refresh        : %show refresh rate.\n"
      "\t--led-limit-refresh=<Hz>  : Limit refresh rate to this frequency in Hz. Useful to "
      "keep a\n"
      "\t                            constant refresh rate on loaded system. 0=no limit. "
      "Default: %d\n"
      "\t--led-%sinverse             : Switch if your matrix has inverse colors %s.\n"
      "\t--led-rgb-sequence        : Switch if your matrix has led colors swapped (Default: "
      "\"RGB\")\n"
      "\t--led-pwm-lsb-nanoseconds : PWM Nanoseconds for LSB (Default: %d)\n"
      "\t--led-pwm-dither-bits=<0..2> : Time dithering of lower bits (Default: 0)\n"
      "\t--led-%shardware-pulse   : %sse hardware pin-pulse generation.\n"
      "\t--led-panel-type=<name>   : Needed to initialize special panels. Supported: "
      "'FM6126A', 'FM6127'\n",
      d.hardware_mapping != nullptr ? d.hardware_mapping : "", d.rows, d.cols, d.chain_length,
      d.parallel, static_cast<int>(muxers.size()), CreateAvailableMultiplexString(muxers).c_str(),
      mapper_names.c_str(), d.pixel_mapper_config != nullptr ? d.pixel_mapper_config : "",
      internal::Framebuffer::kBitPlanes, d.pwm_bits, d.brightness, d.scan_mode,
      d.show_refresh_rate ? "no-" : "", d.show_refresh_rate ? "Don't s" : "S",
      d.limit_refresh_rate_hz, d.inverse_colors ? "no-" : "", d.inverse_colors ? "off" : "on",
      d.pwm_lsb_nanoseconds, d.disable_hardware_pulsing ? "" : "no-",
      d.disable_hardware_pulsing ? "U" : "Don't u");
  fprintf(out,
          "\t--led-slowdown-gpio=<0..4>: Slowdown GPIO. Needed for faster Pis/slower panels "
          "(Default: %d).\n",
          r.gpio_slowdown);
  // The same sign test as in the parser, so the help lists this flag only when it would be
  // accepted. A value of 1 shows --led-no-daemon, 0 shows --led-daemon.
  if (r.daemon >= 0) {
    const bool on = r.daemon > 0;
    fprintf(out,
            "\t--led-%sdaemon              : %sake the process run in the background as daemon.\n",
            on ? "no-" : "", on ? "Don't m" : "M");
  }
  if (r.drop_privileges >= 0) {
    const bool on = r.drop_privileges > 0;
    fprintf(out,
            "\t--led-%sdrop-privs       : %srop privileges from 'root' after initializing the "
            "hardware.\n",
            on ? "no-" : "", on ? "Don't d" : "D");
  }
}

}  // namespace rgb_matrix
