// pxpanel: the guided test of a new wall. It takes the --led- flags as pxwall
// does (from pxwall's wall on), shows one pattern after the other, each on a
// key press or a timer, says what a right wall shows and which flag to change
// otherwise, with the figures the wall reached, and at the end prints the
// flags to put into /etc/default/pxwall.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "led-matrix.h"
#include "panel-patterns.h"
#include "panelc.h"
#include "pxwall-wall.h"
#include "wall-figures.h"

namespace {

using pxpanel::Step;

// A step shown by a timer lasts this long unless --step-seconds says.
constexpr double kDefaultStepSeconds = 3;
constexpr double kMostStepSeconds = 3600;
// The rows step lights every row in this long, then holds the last picture
// for as long again before it starts over.
constexpr int kRowsStepMs = 3000;
// How often a terminal's figures line is brought up to date.
constexpr double kFiguresEverySeconds = 1;
// --led- flags that are pxpanel's own business, not the service's.
const char *const kNotForTheService[] = {"--led-show-refresh", "--led-no-show-refresh",
                                         "--led-daemon",       "--led-no-daemon",
                                         "--led-drop-privs",   "--led-no-drop-privs"};

void PrintUsage(FILE *out, const struct RGBLedMatrixOptions &options,
                const struct RGBLedRuntimeOptions &runtime) {
  fprintf(out,
          "usage: pxpanel [--steps=NAME,...] [--step-seconds=S] [--still] [--led-... flags]\n"
          "Tests a wall for pxwall, step by step: each step shows a pattern and says what\n"
          "a right wall shows, and which --led- flag to change where it shows something\n"
          "else. At the end it prints the --led- flags of the run for /etc/default/pxwall.\n"
          "The --led- flags start from pxwall's wall (twelve 64 x 32 panels, two chains of\n"
          "six, U-mapper, --led-slowdown-gpio=4), as pxwall takes them.\n"
          "On a terminal a key goes on: Enter or space to the next step, b back, q to the\n"
          "end. Without a terminal, or with --step-seconds, each step lasts a while.\n"
          "\t--steps=NAME,...          : Only these steps, in this order; of corners,\n"
          "\t                            outputs, rows, red, green, blue, grey, bar.\n"
          "\t--step-seconds=S          : Go on to the next step after S seconds, 0.1..%.0f\n"
          "\t                            (default without a terminal: %.0f).\n"
          "\t--still                   : Show each step's last picture only, not its\n"
          "\t                            animation (for snapshots of the emulated wall).\n"
          "\t--help                    : This text.\n\n",
          kMostStepSeconds, kDefaultStepSeconds);
  led_matrix_print_flags_with_defaults(out, &options, &runtime);
}

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Writes `text` as lines of at most 78 columns, each after `indent`.
void PrintWrapped(const std::string &indent, const std::string &text) {
  std::string line = indent;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    if (line.size() > indent.size() && line.size() + 1 + word.size() > 78) {
      printf("%s\n", line.c_str());
      line = indent;
    }
    line += (line.size() > indent.size() ? " " : "") + word;
    at = end + 1;
  }
  printf("%s\n", line.c_str());
}

// The figures the wall reaches while a step shows: on a terminal a line
// kept up to date in place, otherwise a line once the step ends.
class FiguresLine {
 public:
  FiguresLine(struct RGBLedMatrix *matrix, bool in_place) : matrix_(matrix), in_place_(in_place) {}

  void Update() {
    if (in_place_) Print("\r", "\033[K");
  }
  void Final() { Print(in_place_ ? "\r" : "", in_place_ ? "\033[K\n" : "\n"); }

 private:
  void Print(const char *before, const char *after) {
    char figures[160];
    wall_figures_text(matrix_, figures, sizeof(figures));
    printf("%s  The wall: %s.%s", before, figures, after);
    fflush(stdout);
  }

  struct RGBLedMatrix *const matrix_;
  const bool in_place_;
};

// The terminal in single keys without echo while the test runs.
class Keys {
 public:
  explicit Keys(bool use) : used_(use && tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!used_) return;
    struct termios raw = saved_;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  ~Keys() {
    if (used_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  Keys(const Keys &) = delete;
  Keys &operator=(const Keys &) = delete;
  bool used() const { return used_; }

 private:
  const bool used_;
  struct termios saved_;
};

enum class Go { kOn, kBack, kQuit };

// Waits until `until` (seconds, monotonic) for a key or a stop signal.
// Returns kOn when the time has come; `*pressed` tells whether a key ended
// the wait.
Go Wait(double until, const Keys &keys, int signals, bool *pressed) {
  *pressed = false;
  for (;;) {
    const double left = until - Now();
    if (left <= 0) return Go::kOn;
    pollfd fds[2] = {{signals, POLLIN, 0}, {keys.used() ? STDIN_FILENO : -1, POLLIN, 0}};
    const int timeout_ms = static_cast<int>(std::min(left, 60.0) * 1000) + 1;
    if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return Go::kQuit;
    if (fds[0].revents & POLLIN) return Go::kQuit;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char key = 0;
      if (read(STDIN_FILENO, &key, 1) != 1 || key == 'q' || key == 'Q') return Go::kQuit;
      *pressed = true;
      return key == 'b' || key == 'B' ? Go::kBack : Go::kOn;
    }
  }
}

// Shows `step` until a key or, with a timer, `seconds` have passed.
Go ShowStep(const Step &step, rgb_matrix::RGBMatrix &wall, struct RGBLedMatrix *matrix,
            struct LedCanvas **offscreen, bool still, double seconds, const Keys &keys,
            int signals) {
  const int count = pxpanel::PictureCount(step, wall);
  const double step_end = seconds > 0 ? Now() + seconds : 1e300;
  double frame_seconds = step.frame_ms / 1000.0, hold_last = 0;
  if (count > 1 && step.frame_ms == 0) {
    frame_seconds = kRowsStepMs / 1000.0 / count;
    hold_last = kRowsStepMs / 1000.0;
  }
  FiguresLine figures(matrix, keys.used());
  for (int index = still ? count - 1 : 0;; index = still ? index : (index + 1) % count) {
    const pxpanel::Picture picture = pxpanel::StepPicture(step, index, wall);
    led_canvas_draw_picture(*offscreen, picture.pixels.data(), picture.width, picture.height);
    *offscreen = led_matrix_swap_on_vsync(matrix, *offscreen);
    const bool last = index == count - 1;
    const double shown_until =
        count == 1 || still ? step_end : Now() + (last ? hold_last : frame_seconds);
    for (;;) {
      bool pressed;
      const Go go = Wait(std::min({shown_until, step_end, Now() + kFiguresEverySeconds}), keys,
                         signals, &pressed);
      figures.Update();
      if (go != Go::kOn || pressed || Now() >= step_end) {
        figures.Final();
        return go;
      }
      if (Now() >= shown_until) break;
    }
  }
}

// Which steps --steps names; false after a message for a name it lacks.
bool ChooseSteps(const char *names, std::vector<const Step *> *chosen) {
  chosen->clear();
  const std::string text(names);
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string name = text.substr(at, end - at);
    at = end + 1;
    const Step *found = nullptr;
    for (const Step &step : pxpanel::Steps()) {
      if (name == step.name) found = &step;
    }
    if (found == nullptr) {
      fprintf(stderr,
              "pxpanel: there is no step '%s'; the steps are corners, outputs, rows, red, "
              "green, blue, grey and bar\n",
              name.c_str());
      return false;
    }
    chosen->push_back(found);
  }
  return true;
}

bool ForTheService(const char *flag) {
  for (const char *own : kNotForTheService) {
    if (strcmp(flag, own) == 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  struct RGBLedMatrixOptions options;
  struct RGBLedRuntimeOptions runtime;
  pxwall_fixed_wall(&options, &runtime);

  // The library's flags come out of a copy first: what is left is pxpanel's,
  // and what went, in order, is what the service needs.
  std::vector<char *> rest(argv, argv + argc);
  int rest_count = argc;
  char **rest_argv = rest.data();
  if (!led_matrix_parse_flags(&options, &runtime, &rest_count, &rest_argv)) return 1;
  std::vector<const Step *> steps;
  for (const Step &step : pxpanel::Steps()) steps.push_back(&step);
  double seconds = 0;
  bool still = false;
  for (int i = 1; i < rest_count; ++i) {
    const char *arg = rest_argv[i];
    char *end = nullptr;
    if (strcmp(arg, "--help") == 0) {
      PrintUsage(stdout, options, runtime);
      return 0;
    } else if (strncmp(arg, "--steps=", 8) == 0) {
      if (!ChooseSteps(arg + 8, &steps)) return 1;
    } else if (strncmp(arg, "--step-seconds=", 15) == 0 &&
               (seconds = strtod(arg + 15, &end), end != arg + 15 && *end == '\0') &&
               seconds >= 0.1 && seconds <= kMostStepSeconds) {
      continue;
    } else if (strcmp(arg, "--still") == 0) {
      still = true;
    } else {
      fprintf(stderr, "pxpanel: %s '%s'\n",
              strncmp(arg, "--step-seconds=", 15) == 0 ? "--step-seconds needs 0.1..3600, not"
                                                       : "unknown argument",
              arg);
      PrintUsage(stderr, options, runtime);
      return 1;
    }
  }
  std::string service_flags, left_out;
  for (int i = 1, kept = 1; i < argc; ++i) {
    if (kept < rest_count && rest_argv[kept] == argv[i]) {
      ++kept;
      continue;
    }
    std::string &to = ForTheService(argv[i]) ? service_flags : left_out;
    to += (to.empty() ? "" : " ") + std::string(argv[i]);
  }
  // A setting pxwall would refuse is refused here, before the hardware.
  if (!led_matrix_check_flags(&options, &runtime, argc, argv)) return 1;

  const bool terminal = isatty(STDIN_FILENO) == 1;
  if (seconds == 0 && !terminal) seconds = kDefaultStepSeconds;

  // Blocked before the refresh thread starts, so that it inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int signals = signalfd(-1, &stop, SFD_CLOEXEC);
  if (signals < 0) {
    perror("pxpanel: signalfd");
    return 1;
  }

  struct RGBLedMatrix *matrix = led_matrix_create_from_flags(&options, &runtime, &argc, &argv);
  if (matrix == nullptr) return 1;
  // The C binding's matrix is the library's RGBMatrix (panelc.h).
  rgb_matrix::RGBMatrix &wall = *reinterpret_cast<rgb_matrix::RGBMatrix *>(matrix);
  struct LedCanvas *offscreen = led_matrix_create_offscreen_canvas(matrix);

  const Keys keys(terminal);
  printf("pxpanel: a wall of %d x %d pixels, %zu step%s; %s\n", wall.width(), wall.height(),
         steps.size(), steps.size() == 1 ? "" : "s",
         keys.used() ? "Enter or space: the next step, b: back, q: the end." : "each for a while.");
  for (size_t i = 0; i < steps.size();) {
    const Step &step = *steps[i];
    printf("\nStep %zu of %zu, %s: %s.\n", i + 1, steps.size(), step.name, step.question);
    PrintWrapped("  ", std::string("A right wall shows ") + step.shows);
    PrintWrapped("  ", std::string("Otherwise: ") + step.otherwise);
    if (i == 0) wall_await_figures(matrix);
    fflush(stdout);
    const Go go = ShowStep(step, wall, matrix, &offscreen, still, seconds, keys, signals);
    if (go == Go::kQuit) {
      printf("\nEnded at step %zu of %zu.\n", i + 1, steps.size());
      break;
    }
    i = go == Go::kBack ? (i > 0 ? i - 1 : 0) : i + 1;
  }

  printf(
      "\nWhere every step looked right, these are the wall's --led- flags; for pxwall,\n"
      "put them into /etc/default/pxwall and restart it (sudo systemctl restart pxwall):\n"
      "PXWALL_ARGS=\"%s\"\n",
      service_flags.c_str());
  if (!left_out.empty()) {
    printf("(Left out, as they are no setting of the wall: %s)\n", left_out.c_str());
  }
  led_matrix_delete(matrix);
  return 0;
}
