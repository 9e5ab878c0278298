// pxwall as a program: started on the emulated wall, spoken to over TCP on
// port 1337, and looked at through the wall's PNG snapshots, which show each
// LED where it is wired (x in clocking order, chain 1 below chain 0), and
// through the wall's live view in a browser.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// pxwall is staged through the emulator's PXWALL_EMU_ settings; the include
// keeps this test to builds where the emulator is the platform.
#include "emulator.h"
#include "headless-browser.h"
#include "http-get.h"
#include "loopback-port.h"
#include "own-network.h"
#include "pb-record.h"
#include "pxwall-process.h"
#include "run-program.h"
#include "test-folder.h"

extern char **environ;

namespace {

constexpr int kWiredWidth = 384, kWiredHeight = 64;

// A listening socket on port 1337 of every address, standing in for another
// server.
class PortTaker {
 public:
  PortTaker() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(kPort);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin))) << strerror(errno);
    EXPECT_EQ(0, listen(fd_, 1)) << strerror(errno);
  }
  ~PortTaker() { close(fd_); }
  PortTaker(const PortTaker &) = delete;
  PortTaker &operator=(const PortTaker &) = delete;

 private:
  const int fd_;
};

// As root each case gets a network namespace of its own, so port 1337 is free
// whatever else runs; pxwall, started from here, joins it. Everyone else uses
// the host's network, and CTest runs these cases one at a time.
class PxwallTest : public ::testing::Test {
 protected:
  void SetUp() override { EnterOwnNetwork(); }
};

// Sends "STATS" and returns the reply; the reply also shows that every line
// sent before it on this connection has been handled.
std::string Stats(Client *client) {
  client->Send("STATS\n");
  return client->ReadLine();
}

TEST_F(PxwallTest, AnswersSizeAndCountsEveryPixelOfSeveralConnections) {
  Pxwall pxwall;
  std::unique_ptr<Client> first = pxwall.ConnectWhenListening();
  ASSERT_NE(nullptr, first);
  first->Send("SIZE\n");
  EXPECT_EQ("SIZE 192 128", first->ReadLine());

  constexpr int kConnections = 4, kLines = 100000, kChunk = 500;
  std::vector<std::unique_ptr<Client>> clients;
  clients.push_back(std::move(first));
  while (clients.size() < kConnections) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->Connect()) << strerror(errno);
  }
  // Every form of pixel line counts, off-canvas ones too.
  const char *const kFormats[] = {"PX %d %d ff0000\n", "PX %d,%d,80\n", "PX %d %d 00ff0040\n"};
  int line = 0;
  while (line < kLines) {
    for (auto &client : clients) {
      std::string chunk;
      for (int i = 0; i < kChunk && line < kLines; ++i, ++line) {
        char text[64];
        snprintf(text, sizeof(text), kFormats[line % 3], line % 211, line % 137);
        chunk += text;
      }
      client->Send(chunk);
    }
  }
  for (auto &client : clients) {
    EXPECT_EQ(0u, Stats(client.get()).find("STATS px:"));
  }
  EXPECT_EQ("STATS px:100000 conn:4", Stats(clients.front().get()));
}

// Visible pixels and the LED the U fold wires each to: the upper half of each
// chain's 192 x 64 slab is the second half of its 384 columns, the lower half
// comes back through the first half upside down.
struct FoldCase {
  int x, y;         // Visible position.
  const char *hex;  // Colour sent.
  int wired_x, wired_y;
  Rgb lit;  // Which channels light.
};
const FoldCase kFold[] = {
    {0, 0, "ff0000", 192, 0, {1, 0, 0}},    {191, 0, "00ff00", 383, 0, {0, 1, 0}},
    {0, 32, "0000ff", 191, 31, {0, 0, 1}},  {191, 63, "ffff00", 0, 0, {1, 1, 0}},
    {0, 64, "00ffff", 192, 32, {0, 1, 1}},  {191, 127, "ff00ff", 0, 32, {1, 0, 1}},
    {10, 20, "ffffff", 202, 20, {1, 1, 1}}, {100, 100, "ff0000ff", 91, 59, {1, 0, 0}},
};

TEST_F(PxwallTest, LightsTheLedsTheFoldWiresEachPixelTo) {
  Pxwall pxwall;
  std::unique_ptr<Client> client = pxwall.ConnectWhenListening();
  ASSERT_NE(nullptr, client);
  std::string lines;
  for (const FoldCase &c : kFold) {
    lines += "PX " + std::to_string(c.x) + " " + std::to_string(c.y) + " " + c.hex + "\n";
  }
  client->Send(lines);
  EXPECT_EQ("STATS px:8 conn:1", Stats(client.get()));

  const Picture picture = pxwall.SettledPicture();
  ASSERT_EQ(kWiredWidth, picture.width);
  ASSERT_EQ(kWiredHeight, picture.height);
  std::vector<Rgb> expected(kWiredWidth * kWiredHeight, Rgb{0, 0, 0});
  for (const FoldCase &c : kFold) expected[c.wired_y * kWiredWidth + c.wired_x] = c.lit;
  int wrong = 0;
  for (int y = 0; y < kWiredHeight; ++y) {
    for (int x = 0; x < kWiredWidth; ++x) {
      const Rgb seen = picture.at(x, y), lit = expected[y * kWiredWidth + x];
      for (int i = 0; i < 3; ++i) {
        // A window holds a whole number of refreshes for some rows and one
        // more for others, so lit LEDs differ; a dark channel gets no light.
        const bool ok = lit[i] ? seen[i] >= 128 : seen[i] == 0;
        if (!ok && ++wrong <= 10) {
          ADD_FAILURE() << "LED (" << x << ", " << y << ") channel " << i << " reads " << seen[i];
        }
      }
    }
  }
  EXPECT_EQ(0, wrong);
}

// The display thread swaps the two frames at every refresh. A pixel sent once
// must still light in all of them, as brightly as one that is sent again and
// again and so lands in every frame. The two share a wired row, so every
// refresh lights them for the same time.
TEST_F(PxwallTest, APixelSentOnceLightsInEveryRefresh) {
  Pxwall pxwall;
  std::unique_ptr<Client> once = pxwall.ConnectWhenListening();
  ASSERT_NE(nullptr, once);
  once->Send("PX 10 5 ff0000\n");
  Stats(once.get());

  Client again;
  ASSERT_TRUE(again.Connect()) << strerror(errno);
  std::string repeated;
  for (int i = 0; i < 1000; ++i) repeated += "PX 150 5 ff0000\n";
  const Picture picture = pxwall.SettledPicture(&again, repeated);
  ASSERT_EQ(kWiredWidth, picture.width);
  const Rgb sent_once = picture.at(202, 5), sent_again = picture.at(342, 5);
  EXPECT_EQ(255, sent_again[0]);
  EXPECT_EQ(sent_again[0], sent_once[0]);
}

// Start-up failures end pxwall with status 1. Without GPIO access it stops
// before it opens the port: the port is taken, but it never reports that.
struct StartupCase {
  const char *setting;
  const char *message;
  const char *absent;
};
const StartupCase kStartup[] = {
    {"PXWALL_EMU_ACCESS=none", "Must run as root to be able to access /dev/mem", "bind failed"},
    {"PXWALL_EMU_ACCESS=root", "pxwall: bind failed: Address already in use", "Must run as root"},
};

TEST_F(PxwallTest, StartupFailuresEndWithStatusOne) {
  PortTaker port;
  for (const StartupCase &c : kStartup) {
    SCOPED_TRACE(c.setting);
    Pxwall pxwall({c.setting});
    std::string errors;
    EXPECT_EQ(1, pxwall.Exit(&errors)) << errors;
    EXPECT_NE(std::string::npos, errors.find(c.message)) << errors;
    EXPECT_EQ(std::string::npos, errors.find(c.absent)) << errors;
  }
}

// --- in the background, and signals ---

// The processes that are this one's children: pxwall's daemon is one once
// its starter has ended, this process being the subreaper of its
// descendants.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  DIR *tasks = opendir("/proc/self/task");
  for (dirent *task; tasks != nullptr && (task = readdir(tasks)) != nullptr;) {
    if (task->d_name[0] == '.') continue;
    std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  if (tasks != nullptr) closedir(tasks);
  return children;
}

// Ends this process's children (SIGTERM, as the service would) and waits for
// them; false if one is still there after kPatience.
bool EndChildren() {
  for (pid_t child : Children()) kill(child, SIGTERM);
  for (const Clock::time_point deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
    if (waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return true;
    usleep(10 * 1000);
  }
  return false;
}

// With --led-daemon the command returns once pxwall listens, after its
// start-up line, with status 0; the daemon goes on in a session of its own.
TEST_F(PxwallTest, LedDaemonReturnsOnceItListens) {
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1)) << strerror(errno);
  {
    Pxwall pxwall({}, {"--led-daemon"});
    EXPECT_EQ(0, pxwall.Wait());
    // Listening already as the command ends: no waiting for it.
    Client client;
    EXPECT_TRUE(client.Connect()) << strerror(errno);
    std::string errors, output;
    EXPECT_EQ(0, pxwall.Exit(&errors, &output)) << errors;
    EXPECT_EQ("", errors);
    EXPECT_THAT(output, ::testing::MatchesRegex("pxwall: 192 x 128 pixels on every address port "
                                                "1337, [0-9]+ network threads?; [^\n]*\n"));
    client.Send("SIZE\n");
    EXPECT_EQ("SIZE 192 128", client.ReadLine());
    const std::vector<pid_t> daemons = Children();
    ASSERT_EQ(1u, daemons.size());
    EXPECT_EQ(daemons[0], getsid(daemons[0]));
    EXPECT_TRUE(EndChildren());
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A daemon that cannot listen gives its message to the command, which ends
// with status 1, and leaves nothing behind.
TEST_F(PxwallTest, LedDaemonThatCannotListenEndsTheCommandWithStatusOne) {
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1)) << strerror(errno);
  {
    PortTaker port;
    Pxwall pxwall({}, {"--led-daemon"});
    std::string errors, output;
    EXPECT_EQ(1, pxwall.Exit(&errors, &output)) << errors;
    EXPECT_EQ("pxwall: bind failed: Address already in use\n", errors);
    EXPECT_EQ("", output);
    EXPECT_EQ(0u, Children().size());
    EXPECT_TRUE(EndChildren());
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// pxwall has nothing to reopen: it ignores SIGHUP, from the start, and
// serves on.
TEST_F(PxwallTest, HangUpChangesNothing) {
  Pxwall pxwall;
  std::unique_ptr<Client> client = pxwall.ConnectWhenListening();
  ASSERT_NE(nullptr, client);
  std::ifstream status("/proc/" + std::to_string(pxwall.pid()) + "/status");
  std::string line;
  unsigned long long ignored = 0;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  EXPECT_NE(0u, ignored & (1ull << (SIGHUP - 1))) << std::hex << ignored;
  ASSERT_EQ(0, kill(pxwall.pid(), SIGHUP));
  client->Send("SIZE\n");
  EXPECT_EQ("SIZE 192 128", client->ReadLine());
  Client another;
  ASSERT_TRUE(another.Connect());
  another.Send("SIZE\n");
  EXPECT_EQ("SIZE 192 128", another.ReadLine());
}

// --- the live view ---

// Sanitizer builds run the emulated wall itself ten to a hundred times slower
// than real time; there the test checks what the view shows, not how soon.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kWallAtFullSpeed = false;
#else
constexpr bool kWallAtFullSpeed = true;
#endif

// Where the page shows the wall: the picture's size in LEDs, and the box it
// fills in CSS pixels, one device pixel each; empty until a picture is shown.
constexpr char kWallOnPage[] = R"((() => {
  const wall = document.querySelector('img');
  if (!wall || !wall.complete || !wall.naturalWidth) return '';
  const box = wall.getBoundingClientRect();
  return [wall.naturalWidth, wall.naturalHeight, box.left, box.top, box.width, box.height].join(' ');
})())";

struct WallOnPage {
  int width = 0, height = 0;  // In LEDs.
  double left = 0, top = 0, box_width = 0, box_height = 0;
  // The colour a screenshot shows at the middle of LED (x, y).
  Rgb At(const Picture &shot, int x, int y) const {
    const int px = static_cast<int>(left + (x + 0.5) * box_width / width);
    const int py = static_cast<int>(top + (y + 0.5) * box_height / height);
    if (px < 0 || py < 0 || px >= shot.width || py >= shot.height) return {-1, -1, -1};
    return shot.at(px, py);
  }
};

// Waits until the page shows a picture of the wall. False after kPatience.
bool AwaitWallOnPage(rgb_matrix::HeadlessBrowser *browser, WallOnPage *wall) {
  for (const Clock::time_point deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
    std::string box;
    if (!browser->Evaluate(kWallOnPage, &box)) return false;
    if (sscanf(box.c_str(), "%d %d %lf %lf %lf %lf", &wall->width, &wall->height, &wall->left,
               &wall->top, &wall->box_width, &wall->box_height) == 6) {
      return true;
    }
    usleep(50 * 1000);
  }
  return false;
}

// Visible pixels spread over the panels of both chains, the upside-down ones
// too, each in a colour of its own.
struct ViewCase {
  int x, y;
  const char *hex;
  Rgb lit;
};
const ViewCase kOnTheWall[] = {
    {0, 0, "ff0000", {1, 0, 0}},     {191, 0, "00ff00", {0, 1, 0}},  {3, 40, "0000ff", {0, 0, 1}},
    {150, 63, "ffff00", {1, 1, 0}},  {100, 64, "00ffff", {0, 1, 1}}, {20, 127, "ff00ff", {1, 0, 1}},
    {191, 127, "ffffff", {1, 1, 1}},
};

// How many LEDs of the wall on the page differ from `expected` (which
// channels light, per LED, row by row); the first few in `wrong`.
int WrongLeds(const Picture &shot, const WallOnPage &wall, const std::vector<Rgb> &expected,
              std::string *wrong) {
  int count = 0;
  for (int y = 0; y < wall.height; ++y) {
    for (int x = 0; x < wall.width; ++x) {
      const Rgb seen = wall.At(shot, x, y), lit = expected[y * wall.width + x];
      bool ok = true;
      for (int i = 0; i < 3; ++i)
        ok = ok && (lit[i] ? seen[i] >= 128 : seen[i] >= 0 && seen[i] <= 48);
      if (!ok && ++count <= 5) {
        *wrong += " (" + std::to_string(x) + ", " + std::to_string(y) + ") shows " +
                  std::to_string(seen[0]) + "," + std::to_string(seen[1]) + "," +
                  std::to_string(seen[2]) + ";";
      }
    }
  }
  return count;
}

// Counts the pictures the page shows, in window.pxwallPictures.
constexpr char kCountPictures[] = R"((() => {
  window.pxwallPictures = 0;
  new MutationObserver(records => { window.pxwallPictures += records.length; })
      .observe(document.querySelector('img'), {attributes: true, attributeFilter: ['src']});
  return 'counting';
})())";

// The page shows a new picture every 80 ms or so; a pixel on the wall within
// two refreshes is in one of the next two or three, and a screenshot of the
// page may take a few more (at full speed this many take under a second).
constexpr int kPicturesToShowAPixel = 8;

// Opens `url` and waits until the page shows a picture of the whole wall,
// scaled up by a whole factor.
void OpenWallPage(rgb_matrix::HeadlessBrowser *browser, const std::string &url, WallOnPage *wall) {
  ASSERT_TRUE(browser->Open(url)) << browser->error();
  ASSERT_TRUE(AwaitWallOnPage(browser, wall)) << browser->error();
  ASSERT_EQ(192, wall->width);
  ASSERT_EQ(128, wall->height);
  EXPECT_EQ(0, static_cast<int>(wall->box_width) % wall->width);
  EXPECT_GE(wall->box_width / wall->width, 2);
  EXPECT_EQ(wall->box_width / wall->width, wall->box_height / wall->height);
}

// The page shows no pixel lit, then, once `client` has sent kOnTheWall,
// every one of them in its colour where the wall shows it, within a few of
// the page's pictures.
void ExpectSentPixelsShown(rgb_matrix::HeadlessBrowser *browser, Client *client,
                           const WallOnPage &wall) {
  std::vector<uint8_t> png;
  Picture shot;
  std::string wrong;
  std::vector<Rgb> expected(wall.width * wall.height, Rgb{0, 0, 0});
  ASSERT_TRUE(browser->Screenshot(&png)) << browser->error();
  ASSERT_TRUE(DecodePicture(std::string(png.begin(), png.end()), &shot));
  EXPECT_EQ(0, WrongLeds(shot, wall, expected, &wrong)) << "before any pixel:" << wrong;

  // The pictures the page has shown so far, counted from now on.
  std::string count;
  ASSERT_TRUE(browser->Evaluate(kCountPictures, &count)) << browser->error();
  std::string lines;
  for (const ViewCase &c : kOnTheWall) {
    lines += "PX " + std::to_string(c.x) + " " + std::to_string(c.y) + " " + c.hex + "\n";
    expected[c.y * wall.width + c.x] = c.lit;
  }
  client->Send(lines);
  Stats(client);
  ASSERT_TRUE(browser->Evaluate("String(window.pxwallPictures)", &count)) << browser->error();
  const int pictures_at_send = atoi(count.c_str());
  const Clock::time_point sent = Clock::now();
  int wrong_leds = -1;
  while (wrong_leds != 0 && Clock::now() < sent + kPatience) {
    ASSERT_TRUE(browser->Screenshot(&png)) << browser->error();
    ASSERT_TRUE(DecodePicture(std::string(png.begin(), png.end()), &shot));
    wrong.clear();
    wrong_leds = WrongLeds(shot, wall, expected, &wrong);
  }
  ASSERT_EQ(0, wrong_leds) << wrong;
  // Counted after the screenshot that showed them, so at least as many as
  // the page took to show them; a loaded host slows the page's pictures and
  // the wall's refreshes alike, but not their number.
  ASSERT_TRUE(browser->Evaluate("String(window.pxwallPictures)", &count)) << browser->error();
  const int pictures = atoi(count.c_str()) - pictures_at_send;
  if (kWallAtFullSpeed) {
    EXPECT_LE(pictures, kPicturesToShowAPixel)
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()
        << " ms";
  }
}

// Waits until the text of the element `id` on the page matches `pattern`.
void ExpectTextOnPage(rgb_matrix::HeadlessBrowser *browser, const char *id, const char *pattern) {
  const auto matcher = ::testing::MatchesRegex(pattern);
  std::string text;
  const std::string expression = "document.getElementById('" + std::string(id) + "').textContent";
  for (const Clock::time_point deadline = Clock::now() + kPatience;
       !::testing::Matches(matcher)(text) && Clock::now() < deadline; usleep(100 * 1000)) {
    ASSERT_TRUE(browser->Evaluate(expression, &text)) << browser->error();
  }
  EXPECT_THAT(text, matcher);
}

// The wall's live view in a real browser: the page shows the wall as it
// hangs, and pixels sent over TCP appear on it in their colours where the
// wall shows them, within a few of its pictures.
TEST_F(PxwallTest, ABrowserShowsSentPixelsOnTheLiveViewWithinAFewPictures) {
  rgb_matrix::TestFolder folder;
  rgb_matrix::HeadlessBrowser browser(folder.path());
  if (!browser.found()) GTEST_SKIP() << browser.why_not();
  const std::string view = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  Pxwall pxwall({"PXWALL_EMU_VIEW=" + view,
                 "PXWALL_EMU_ARRANGEMENT=" PXWALL_SOURCE_DIR "/emulator/layouts/pxwall.txt"});
  std::unique_ptr<Client> client = pxwall.ConnectWhenListening();
  ASSERT_NE(nullptr, client);
  WallOnPage wall;
  ASSERT_NO_FATAL_FAILURE(OpenWallPage(&browser, "http://" + view + "/", &wall));
  ASSERT_NO_FATAL_FAILURE(ExpectSentPixelsShown(&browser, client.get(), wall));
  // The rate is measured once the wall has refreshed a few times.
  ExpectTextOnPage(&browser, "rate", "refresh [0-9]+\\.[0-9] Hz .*");
}

// --- the HTTP endpoint ---

// The metrics at `url` as Debian's Prometheus client library parses them:
// "type sample{label=value,...}" to the value. False, with the parser's
// complaint in *error, when it cannot parse them.
constexpr char kParseMetrics[] = R"(
import sys, urllib.request
from prometheus_client.parser import text_string_to_metric_families
text = urllib.request.urlopen(sys.argv[1], timeout=60).read().decode()
for family in text_string_to_metric_families(text):
    for s in family.samples:
        labels = ",".join(k + "=" + v for k, v in sorted(s.labels.items()))
        print(family.type, s.name + ("{" + labels + "}" if labels else ""), repr(float(s.value)))
)";
constexpr char kPython[] = "/usr/bin/python3";

bool PrometheusCanParse(std::string *why_not) {
  rgb_matrix::TestFolder folder;
  const rgb_matrix::ProgramRun run =
      rgb_matrix::RunProgram({kPython, "-c", "import prometheus_client"}, folder.path());
  *why_not = "no Prometheus client library for " + std::string(kPython) +
             ": install Debian's python3-prometheus-client (scripts/install-deps.sh does)";
  return run.status == 0;
}

bool ParseMetrics(const std::string &url, std::map<std::string, double> *metrics,
                  std::string *error) {
  rgb_matrix::TestFolder folder;
  const rgb_matrix::ProgramRun run =
      rgb_matrix::RunProgram({kPython, "-c", kParseMetrics, url}, folder.path(), 90);
  *error = run.err;
  if (run.status != 0) return false;
  metrics->clear();
  std::istringstream lines(run.out);
  std::string type, sample;
  double value;
  while (lines >> type >> sample >> value) (*metrics)[type + " " + sample] = value;
  return true;
}

// The counts of a STATS reply.
struct StatsCounts {
  double pixels = -1, connections = -1;
};
StatsCounts ParseStats(const std::string &reply) {
  unsigned long long px;
  unsigned conn;
  StatsCounts stats;
  if (sscanf(reply.c_str(), "STATS px:%llu conn:%u", &px, &conn) == 2) {
    stats.pixels = static_cast<double>(px);
    stats.connections = conn;
  }
  return stats;
}

// /metrics, read by a real Prometheus parser, tells what STATS tells, and
// counts the connections, bytes, errors, frames and refreshes of the wall.
TEST_F(PxwallTest, MetricsFollowStats) {
  std::string why_not;
  if (!PrometheusCanParse(&why_not)) GTEST_SKIP() << why_not;
  const std::string http = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  Pxwall pxwall({}, {"--http", http, "--connections-per-address", "2"});
  std::unique_ptr<Client> client = pxwall.ConnectWhenListening();
  ASSERT_NE(nullptr, client);
  size_t sent = 0;
  const auto send = [&](Client *to, const std::string &bytes) {
    to->Send(bytes);
    sent += bytes.size();
  };
  {
    Client wrong;
    ASSERT_TRUE(wrong.Connect());
    send(&wrong, "SIZE\n");
    // Answered: the connection is counted before the next one comes.
    EXPECT_EQ("SIZE 192 128", wrong.ReadLine());
    Client third;
    ASSERT_TRUE(third.Connect());
    EXPECT_EQ("ERROR: Too many connections", third.ReadLine());
    send(&wrong, "nonsense\n");
    EXPECT_EQ("ERROR: Unknown command", wrong.ReadLine());
    EXPECT_EQ("", wrong.ReadLine());
  }
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "PX " + std::to_string(i % 300) + " 5 ff8000\n";
  send(client.get(), lines + Pb(1, 2, 0x00ff00) + Pb(1000, 2, 0x00ff00));

  // Once the closed connection is gone, STATS and the metrics agree.
  std::map<std::string, double> metrics;
  StatsCounts stats;
  std::string error;
  for (const Clock::time_point deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
    send(client.get(), "STATS\n");
    stats = ParseStats(client->ReadLine());
    ASSERT_TRUE(ParseMetrics("http://" + http + "/metrics", &metrics, &error)) << error;
    if (metrics["gauge pxwall_connections"] == stats.connections &&
        metrics.count("gauge pxwall_refresh_hz") != 0) {
      break;
    }
    usleep(100 * 1000);
  }
  // Every sample below, and no other (looked at before a lookup adds one).
  EXPECT_EQ(20u, metrics.size());
  EXPECT_EQ(1002, stats.pixels);
  EXPECT_EQ(1, stats.connections);
  EXPECT_EQ(stats.pixels, metrics["counter pxwall_pixels_total"]);
  EXPECT_EQ(stats.connections, metrics["gauge pxwall_connections"]);
  // The client that waited for pxwall to listen, the wrong one; the third
  // one was refused.
  EXPECT_EQ(2, metrics["counter pxwall_connections_accepted_total"]);
  EXPECT_EQ(1, metrics["counter pxwall_connections_refused_total{reason=per_address}"]);
  EXPECT_EQ(0, metrics["counter pxwall_connections_refused_total{reason=max_connections}"]);
  EXPECT_EQ(0, metrics["counter pxwall_connections_refused_total{reason=no_memory}"]);
  EXPECT_EQ(static_cast<double>(sent), metrics["counter pxwall_received_bytes_total"]);
  EXPECT_EQ(1, metrics["counter pxwall_protocol_errors_total"]);
  EXPECT_GT(metrics["counter pxwall_frames_total"], 0);
  EXPECT_GT(metrics["counter pxwall_refreshes_total"], 0);
  EXPECT_GT(metrics["gauge pxwall_refresh_hz"], 0);
  EXPECT_GT(metrics["gauge pxwall_frame_hz"], 0);
  EXPECT_EQ(11, metrics["gauge pxwall_pwm_bits"]);
  EXPECT_EQ(0, metrics["counter pxwall_connections_shed_total"]);
  EXPECT_EQ(0, metrics["counter pxwall_connections_banned_total"]);
  // One player, 127.0.0.1, with no budget to hold it.
  EXPECT_EQ(1, metrics["gauge pxwall_players"]);
  EXPECT_EQ(1, metrics["gauge pxwall_players_known"]);
  EXPECT_EQ(0, metrics["gauge pxwall_players_throttled"]);
  EXPECT_EQ(0, metrics["counter pxwall_pixels_withheld_total"]);
  EXPECT_EQ(0, metrics["counter pxwall_throttled_seconds_total"]);
}

// /players, parsed as JSON, tells what each player sent: 127.0.0.1 on two
// connections, one of PX lines and one of PB records, and 127.0.0.2 on one,
// drawing over ten of the first's pixels and reading some; ?top= shortens
// the list, and what it cannot take is refused.
TEST_F(PxwallTest, PlayersTellWhatEachSent) {
  const std::string http = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  Pxwall pxwall({}, {"--http", http});
  std::unique_ptr<Client> lines = pxwall.ConnectWhenListening();
  ASSERT_NE(nullptr, lines);
  Client records, other;
  ASSERT_TRUE(records.Connect());
  ASSERT_TRUE(other.From(0x7f000002));
  ASSERT_TRUE(other.Connect());
  // One after the other: each STATS reply comes once its lines are drawn.
  std::string sent;
  for (int x = 0; x < 100; x++) sent += "PX " + std::to_string(x) + " 0 ff8000\n";
  lines->Send(sent);
  EXPECT_THAT(Stats(lines.get()), ::testing::StartsWith("STATS px:100 "));
  sent.clear();
  for (uint16_t x = 0; x < 20; x++) sent += Pb(x, 1, 0x00ff00);
  records.Send(sent);
  EXPECT_THAT(Stats(&records), ::testing::StartsWith("STATS px:120 "));
  sent.clear();
  for (int x = 90; x < 130; x++) sent += "PX " + std::to_string(x) + " 0 0000ff\n";
  other.Send(sent + "PX 1 1\nPX 2 1\n");
  EXPECT_EQ("PX 1 1 00FF00", other.ReadLine());
  EXPECT_EQ("PX 2 1 00FF00", other.ReadLine());
  EXPECT_THAT(Stats(&other), ::testing::StartsWith("STATS px:160 "));

  std::string body, head;
  ASSERT_EQ(200, HttpGet(http, "/players", &body, &head));
  EXPECT_THAT(head, ::testing::HasSubstr("Content-Type: application/json"));
  const nlohmann::json players = nlohmann::json::parse(body);
  EXPECT_EQ(2, players["players"]);
  EXPECT_EQ(192 * 128, players["wall_pixels"]);
  ASSERT_EQ(2u, players["top"].size());
  const struct {
    const char *address;
    int connections, set, owned;
  } kExpected[] = {{"127.0.0.1", 2, 120, 110}, {"127.0.0.2", 1, 40, 40}};
  for (size_t i = 0; i < 2; i++) {
    const nlohmann::json &player = players["top"][i];
    SCOPED_TRACE(player.dump());
    EXPECT_EQ(kExpected[i].address, player["address"]);
    EXPECT_EQ(kExpected[i].connections, player["connections"]);
    EXPECT_EQ(kExpected[i].set, player["pixels_set"]);
    EXPECT_EQ(kExpected[i].owned, player["pixels_owned"]);
    EXPECT_NEAR(kExpected[i].owned / (192.0 * 128), player["share"].get<double>(), 1e-6);
    EXPECT_EQ(0, player["throttled_seconds"]);
    EXPECT_EQ(0, player["idle_seconds"]);
  }
  ASSERT_EQ(200, HttpGet(http, "/players?top=1", &body));
  EXPECT_EQ(1u, nlohmann::json::parse(body)["top"].size());
  for (const char *wrong : {"0", "1001", "x"}) {
    EXPECT_EQ(400, HttpGet(http, std::string("/players?top=") + wrong, &body)) << wrong;
  }
  ASSERT_EQ(200, HttpGet(http, "/", &body));
  EXPECT_THAT(body, ::testing::HasSubstr("players?top="));
}

// At the bound in all /metrics counts the connections shed for newcomers,
// and labels the newcomers refused there as refused at that bound.
TEST_F(PxwallTest, MetricsCountShedsAndRefusalsAtTheBoundInAll) {
  std::string why_not;
  if (!PrometheusCanParse(&why_not)) GTEST_SKIP() << why_not;
  const std::string http = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  Pxwall pxwall({}, {"--http", http, "--max-connections", "2", "--connections-per-address", "2"});
  // A connection from 127.0.0.`host`, and its first reply.
  const auto connect = [](uint32_t host, std::string *reply) {
    auto client = std::make_unique<Client>();
    EXPECT_TRUE(client->From(INADDR_LOOPBACK - 1 + host)) << strerror(errno);
    EXPECT_TRUE(client->Connect()) << strerror(errno);
    client->Send("SIZE\n");
    *reply = client->ReadLine();
    return client;
  };
  std::unique_ptr<Client> first = pxwall.ConnectWhenListening();
  ASSERT_NE(nullptr, first);
  first->Send("SIZE\n");
  ASSERT_EQ("SIZE 192 128", first->ReadLine());
  std::string reply;
  auto second = connect(2, &reply);
  EXPECT_EQ("SIZE 192 128", reply);
  // Nobody holds more than 127.0.0.1 or 127.0.0.2: refused at the bound in
  // all, though each may hold two.
  for (const uint32_t host : {1, 2}) {
    connect(host, &reply);
    EXPECT_EQ("ERROR: Too many connections", reply) << host;
  }
  // A third address takes the place of the connection silent longest.
  auto third = connect(3, &reply);
  EXPECT_EQ("SIZE 192 128", reply);
  EXPECT_EQ("ERROR: Too many connections", first->ReadLine());
  std::map<std::string, double> metrics;
  std::string error;
  ASSERT_TRUE(ParseMetrics("http://" + http + "/metrics", &metrics, &error)) << error;
  EXPECT_EQ(3, metrics["counter pxwall_connections_accepted_total"]);
  EXPECT_EQ(2, metrics["counter pxwall_connections_refused_total{reason=max_connections}"]);
  EXPECT_EQ(0, metrics["counter pxwall_connections_refused_total{reason=per_address}"]);
  EXPECT_EQ(1, metrics["counter pxwall_connections_shed_total"]);
}

// The wall's figures in /metrics and in the start-up line are the emulated
// wall's own: the refresh rate is the one the emulator counts of its panels
// in emulated time (the live view's Pxwall-Refresh-Hz), a refresh limit holds
// it there, the frames taken up are at most the refreshes, and the bit depth,
// dithering and limit are those set (the last two only where set).
TEST_F(PxwallTest, MetricsTellTheFiguresTheWallReached) {
  std::string why_not;
  if (!PrometheusCanParse(&why_not)) GTEST_SKIP() << why_not;
  const struct {
    std::vector<std::string> args;
    double pwm_bits, dither_bits, limit_hz;
    const char *line;  // Follows the start-up line's threads.
  } kCases[] = {
      {{}, 11, 0, 0, "; refresh [0-9]+\\.[0-9] Hz, 11 PWM bits, [0-9]+\\.[0-9] frames a second$"},
      {{"--led-limit-refresh=50", "--led-pwm-dither-bits=1", "--led-pwm-bits=8"},
       8,
       1,
       50,
       "; refresh (49\\.[5-9]|50\\.0) Hz, 8 PWM bits, [0-9]+\\.[0-9] frames a second, "
       "refresh limit 50 Hz, 1 PWM bit dithered$"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.line);
    const std::string http = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    const std::string view = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--http", http});
    Pxwall pxwall({"PXWALL_EMU_VIEW=" + view}, args);
    ASSERT_NE(nullptr, pxwall.ConnectWhenListening());
    EXPECT_THAT(pxwall.FirstOutputLine(), ::testing::ContainsRegex(c.line));
    // The view measures the rate since the wall started until it has
    // watched for a second, then over each second: the second picture's
    // rate is of whole refreshes alone.
    std::string body, head;
    ASSERT_EQ(200, HttpGet(view, "/wall.png", &body, &head));
    usleep(1100 * 1000);
    ASSERT_EQ(200, HttpGet(view, "/wall.png", &body, &head));
    const auto header = [&head](const std::string &name) {
      const size_t at = head.find(name + ": ");
      EXPECT_NE(std::string::npos, at) << head;
      return at == std::string::npos ? 0 : atof(head.c_str() + at + name.size() + 2);
    };
    const double view_hz = header("Pxwall-Refresh-Hz"), factor = header("Pxwall-Time-Factor");
    ASSERT_GT(factor, 0);
    std::map<std::string, double> metrics;
    std::string error;
    ASSERT_TRUE(ParseMetrics("http://" + http + "/metrics", &metrics, &error)) << error;
    const double hz = metrics["gauge pxwall_refresh_hz"];
    // The view counts the refreshes begun in a second of real time, each
    // 1 / factor of emulated time: a refresh more or less at either end of
    // the window, which on a slow build holds few.
    EXPECT_NEAR(view_hz, hz, std::max(view_hz * 0.02, 2 / factor));
    if (c.limit_hz > 0) {
      EXPECT_LE(hz, c.limit_hz);
      EXPECT_GE(hz, c.limit_hz * 0.99);
    }
    EXPECT_GT(metrics["gauge pxwall_frame_hz"], 0);
    EXPECT_LE(metrics["gauge pxwall_frame_hz"], hz + 0.1);
    EXPECT_EQ(c.pwm_bits, metrics["gauge pxwall_pwm_bits"]);
    EXPECT_EQ(c.dither_bits > 0, metrics.count("gauge pxwall_pwm_dither_bits") == 1);
    EXPECT_EQ(c.dither_bits, metrics["gauge pxwall_pwm_dither_bits"]);
    EXPECT_EQ(c.limit_hz > 0, metrics.count("gauge pxwall_refresh_limit_hz") == 1);
    EXPECT_EQ(c.limit_hz, metrics["gauge pxwall_refresh_limit_hz"]);
  }
}

// /picture.png is the picture pixel for pixel, as PX, PB and OFFSET drew it,
// on IPv4 and IPv6 alike.
TEST_F(PxwallTest, PictureIsWhatWasSent) {
  struct Case {
    const char *address;
  } kCases[] = {{"127.0.0.1"}, {"[::1]"}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.address);
    const std::string http = std::string(c.address) + ":" + std::to_string(FreeLoopbackPort());
    Pxwall pxwall({}, {"--http", http});
    std::unique_ptr<Client> client = pxwall.ConnectWhenListening();
    ASSERT_NE(nullptr, client);
    std::vector<uint32_t> expected(192 * 128);
    std::string input;
    for (int i = 0; i < 500; ++i) {
      const int x = (i * 37) % 192, y = (i * 11) % 128;
      const uint32_t rgb = (i * 2654435761u) & 0xffffff;
      char line[64];
      snprintf(line, sizeof(line), "PX %d %d %06x\n", x, y, rgb);
      input += i % 2 ? line : Pb(x, y, rgb);
      expected[y * 192 + x] = rgb;
    }
    input += "OFFSET 100 100\nPX 1 1 abcdef\n" + Pb(91, 27, 0x123456);
    expected[101 * 192 + 101] = 0xabcdef;
    expected[127 * 192 + 191] = 0x123456;
    client->Send(input);
    Stats(client.get());

    Picture picture;
    std::vector<uint32_t> seen;
    for (const Clock::time_point deadline = Clock::now() + kPatience;
         seen != expected && Clock::now() < deadline;) {
      std::string png;
      ASSERT_EQ(200, HttpGet(http, "/picture.png", &png));
      ASSERT_TRUE(DecodePicture(png, &picture));
      ASSERT_EQ(192, picture.width);
      ASSERT_EQ(128, picture.height);
      seen.clear();
      for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 192; ++x) {
          const Rgb p = picture.at(x, y);
          seen.push_back(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[2]));
        }
      }
    }
    EXPECT_TRUE(seen == expected);
    std::string body;
    EXPECT_EQ(404, HttpGet(http, "/wall.png", &body));
  }
}

// The HTTP endpoint serves a bounded number of connections at once: with
// them all held open, a newcomer waits unanswered in the listen queue until
// one of them closes.
TEST_F(PxwallTest, HttpServesBoundedConnections) {
  constexpr int kBound = 64;  // HTTP_MAX_CONNECTIONS
  const uint16_t port = FreeLoopbackPort();
  Pxwall pxwall({}, {"--http", "127.0.0.1:" + std::to_string(port)});
  ASSERT_NE(nullptr, pxwall.ConnectWhenListening());
  // The endpoint starts listening just after the pixel port does.
  std::vector<std::unique_ptr<Client>> held;
  held.push_back(pxwall.ConnectWhenListening(INADDR_LOOPBACK, port));
  ASSERT_NE(nullptr, held.back());
  for (int i = 1; i < kBound; ++i) {
    held.push_back(std::make_unique<Client>());
    ASSERT_TRUE(held.back()->Connect(INADDR_LOOPBACK, port)) << strerror(errno);
  }
  // Each of them is served: the last one answers.
  held.back()->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ("HTTP/1.1 200 OK\r", held.back()->ReadLine());
  Client newcomer;
  ASSERT_TRUE(newcomer.Connect(INADDR_LOOPBACK, port));
  newcomer.Send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  pollfd waiting{newcomer.fd(), POLLIN, 0};
  EXPECT_EQ(0, poll(&waiting, 1, 500)) << "answered beyond the bound";
  held.front().reset();
  EXPECT_EQ("HTTP/1.1 200 OK\r", newcomer.ReadLine());
}

// An HTTP address in use ends pxwall with status 1 and says where.
TEST_F(PxwallTest, HttpAddressInUseEndsWithStatusOne) {
  LoopbackListener taken;
  const std::string http = "127.0.0.1:" + std::to_string(taken.port());
  Pxwall pxwall({}, {"--http", http});
  std::string errors;
  EXPECT_EQ(1, pxwall.Exit(&errors)) << errors;
  EXPECT_NE(std::string::npos,
            errors.find("pxwall: --http " + http + ": bind failed: Address already in use"))
      << errors;
}

// --- out of descriptors ---

// The CPU time the threads of process `pid` named `name` have taken, in
// seconds.
double ThreadCpuSeconds(pid_t pid, const std::string &name) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/task/";
  double seconds = 0;
  DIR *tasks = opendir(folder.c_str());
  for (dirent *task; tasks != nullptr && (task = readdir(tasks)) != nullptr;) {
    if (task->d_name[0] == '.') continue;
    std::string comm;
    std::getline(std::ifstream(folder + task->d_name + "/comm"), comm);
    if (comm != name) continue;
    const std::string stat = rgb_matrix::ReadWholeFile(folder + task->d_name + "/stat");
    // After the name in parentheses: state, then 10 fields, then the user
    // and system times in clock ticks.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 11; i++) fields >> field;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    seconds += static_cast<double>(user + system) / sysconf(_SC_CLK_TCK);
  }
  if (tasks != nullptr) closedir(tasks);
  return seconds;
}

int OpenDescriptorsOf(pid_t pid) {
  int open = 0;
  DIR *fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  for (dirent *entry; fds != nullptr && (entry = readdir(fds)) != nullptr;) {
    open += entry->d_name[0] != '.';
  }
  if (fds != nullptr) closedir(fds);
  return open;
}

// How often `text` occurs in `in`.
int Occurrences(const std::string &in, const std::string &text) {
  int n = 0;
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) n++;
  return n;
}

// Held to a descriptor limit below what they would hold, the HTTP endpoint
// and the live view each rest between accepts and say so in one line,
// instead of trying again at once on a listening socket that stays
// readable: over a second each thread takes a small part of a core.
TEST_F(PxwallTest, OutOfDescriptorsTheHttpEndpointAndTheViewRestAndSaySoOnce) {
  constexpr int kLimit = 80;
  const std::string http = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const uint16_t view_port = FreeLoopbackPort();
  const std::string view = "127.0.0.1:" + std::to_string(view_port);
  // Into a file, not a pipe the test would have to keep reading: a
  // listener trying again at once, saying so every time, fills a pipe and
  // then waits for it without taking any time of the processor.
  rgb_matrix::TestFolder folder;
  const std::string said = folder.path() + "/stderr";
  Pxwall pxwall({"PXWALL_EMU_VIEW=" + view}, {"--threads", "1", "--http", http},
                {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + said, "/usr/bin/prlimit",
                 "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit), "--"});
  // Every connection stays until the end: a descriptor given back would let
  // each listener take in all that waits.
  std::vector<std::unique_ptr<Client>> held;
  held.push_back(pxwall.ConnectWhenListening());
  ASSERT_NE(nullptr, held.back());
  const uint16_t http_port = static_cast<uint16_t>(std::stoi(http.substr(http.rfind(':') + 1)));
  held.push_back(pxwall.ConnectWhenListening(INADDR_LOOPBACK, http_port));
  ASSERT_NE(nullptr, held.back());
  // The endpoint's connections take every descriptor left, then the view's
  // beyond the places it holds find none.
  const auto hold = [&](uint16_t port, int count) {
    for (int i = 0; i < count; i++) {
      held.push_back(std::make_unique<Client>());
      ASSERT_TRUE(held.back()->Connect(INADDR_LOOPBACK, port)) << strerror(errno);
    }
  };
  hold(http_port, 64);
  for (const Clock::time_point deadline = Clock::now() + kPatience;
       OpenDescriptorsOf(pxwall.pid()) < kLimit && Clock::now() < deadline;) {
    usleep(10 * 1000);
  }
  hold(view_port, 24);
  usleep(200 * 1000);
  const double http_before = ThreadCpuSeconds(pxwall.pid(), "pxwall-http");
  const double view_before = ThreadCpuSeconds(pxwall.pid(), "emulated-view");
  const Clock::time_point from = Clock::now();
  usleep(1000 * 1000);
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  // Spinning takes the whole second, or most of it on two loaded cores.
  EXPECT_LT(ThreadCpuSeconds(pxwall.pid(), "pxwall-http") - http_before, 0.2 * seconds);
  EXPECT_LT(ThreadCpuSeconds(pxwall.pid(), "emulated-view") - view_before, 0.2 * seconds);
  kill(pxwall.pid(), SIGTERM);
  std::string ignored;
  pxwall.Exit(&ignored);
  const std::string errors = rgb_matrix::ReadWholeFile(said);
  const std::string rest =
      "accept failed: Too many open files; trying again every 100 ms until it works\n";
  const std::string start = errors.substr(0, 2000);
  EXPECT_EQ(1, Occurrences(errors, "--http " + http + ": " + rest)) << start;
  EXPECT_EQ(1, Occurrences(errors, "PXWALL_EMU_VIEW=" + view + ": " + rest)) << start;
  EXPECT_EQ(0, Occurrences(errors, "Error from accept() call")) << start;
}

// The descriptors the HTTP endpoint and the view may hold are kept from the
// pixel connections: with both full, at a descriptor limit that leaves room
// for a few dozen pixel connections, newcomers beyond them are accepted and
// read the refusal instead of waiting for a descriptor.
TEST_F(PxwallTest, WithBothHttpServersFullPixelNewcomersReadTheRefusal) {
  const std::string http = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const uint16_t view_port = FreeLoopbackPort();
  Pxwall pxwall({"PXWALL_EMU_VIEW=127.0.0.1:" + std::to_string(view_port)},
                {"--threads", "1", "--http", http}, {"/usr/bin/prlimit", "--nofile=200:200", "--"});
  ASSERT_NE(nullptr, pxwall.ConnectWhenListening());
  const uint16_t http_port = static_cast<uint16_t>(std::stoi(http.substr(http.rfind(':') + 1)));
  std::vector<std::unique_ptr<Client>> held;
  held.push_back(pxwall.ConnectWhenListening(INADDR_LOOPBACK, http_port));
  ASSERT_NE(nullptr, held.back());
  for (int i = 1; i < 64; i++) {
    held.push_back(std::make_unique<Client>());
    ASSERT_TRUE(held.back()->Connect(INADDR_LOOPBACK, http_port)) << strerror(errno);
  }
  // The last of the endpoint's is served: all of them are.
  held.back()->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ("HTTP/1.1 200 OK\r", held.back()->ReadLine());
  for (int i = 0; i < 20; i++) {
    held.push_back(std::make_unique<Client>());
    ASSERT_TRUE(held.back()->Connect(INADDR_LOOPBACK, view_port)) << strerror(errno);
    held.back()->Send("GET / HTTP/1.1\r\n");
  }
  // Pixel connections from one address, each answered, until one is
  // refused: as many as the limit leaves room for.
  int served = 0;
  for (std::string reply; reply != "ERROR: Too many connections";) {
    ASSERT_LT(served, 200) << "never refused";
    held.push_back(std::make_unique<Client>());
    ASSERT_TRUE(held.back()->Connect()) << strerror(errno);
    held.back()->Send("SIZE\n");
    reply = held.back()->ReadLine();
    if (reply == "SIZE 192 128") served++;
  }
  EXPECT_GT(served, 10);
  // More newcomers than refusals may linger at once (16) each read the
  // refusal.
  for (int i = 0; i < 32; i++) {
    held.push_back(std::make_unique<Client>());
    ASSERT_TRUE(held.back()->Connect()) << strerror(errno);
    held.back()->Send("SIZE\n");
    ASSERT_EQ("ERROR: Too many connections", held.back()->ReadLine()) << i;
  }
  // No listener ever found the descriptors gone: nobody waited to be
  // accepted until a descriptor was given back.
  kill(pxwall.pid(), SIGTERM);
  std::string errors;
  pxwall.Exit(&errors);
  EXPECT_EQ(0, Occurrences(errors, "accept failed")) << errors;
}

// The page at / in a real browser shows the pixels sent, scaled by a whole
// factor, within a few of its pictures, and beside them the pixel rate, the connections
// and the refresh rate.
TEST_F(PxwallTest, ABrowserShowsSentPixelsOnThePage) {
  rgb_matrix::TestFolder folder;
  rgb_matrix::HeadlessBrowser browser(folder.path());
  if (!browser.found()) GTEST_SKIP() << browser.why_not();
  const std::string http = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  Pxwall pxwall({}, {"--http", http});
  std::unique_ptr<Client> client = pxwall.ConnectWhenListening();
  ASSERT_NE(nullptr, client);
  WallOnPage wall;
  ASSERT_NO_FATAL_FAILURE(OpenWallPage(&browser, "http://" + http + "/", &wall));
  ASSERT_NO_FATAL_FAILURE(ExpectSentPixelsShown(&browser, client.get(), wall));
  ExpectTextOnPage(&browser, "figures",
                   "[0-9,]+ pixels/s \u00b7 1 connections \u00b7 refresh [0-9]+\\.[0-9] Hz");
}

// Arguments pxwall does not take, and flag values it cannot use, get what is
// wrong and then the usage (or, for a --led- flag, the library's flag help
// with the wall's defaults), status 1, before the wall is set up (without
// GPIO access it would stop there with another message).
constexpr char kUsage[] =
    "usage: pxwall [--port N] [--bind ADDRESS] [--threads N] [--max-connections N]\n";
constexpr char kFlagHelp[] =
    "\t--led-gpio-mapping=<name> : Name of GPIO mapping used. Default \"regular\"\n";
#define kHttpNeeds "pxwall: --http needs ADDRESS:PORT such as 127.0.0.1:8080 or [::1]:8080, not "
struct ArgumentsCase {
  std::vector<std::string> args;
  const char *message;
  const char *then;
};
const ArgumentsCase kRefusedArguments[] = {
    {{"--prot", "1338"}, "pxwall: unknown argument '--prot'", kUsage},
    {{"--threads"}, "pxwall: --threads needs a number 1..64, not ''", kUsage},
    {{"--threads", "0"}, "pxwall: --threads needs a number 1..64, not '0'", kUsage},
    {{"--threads", "65"}, "pxwall: --threads needs a number 1..64, not '65'", kUsage},
    {{"--threads", "-2"}, "pxwall: --threads needs a number 1..64, not '-2'", kUsage},
    {{"--threads", "3x"}, "pxwall: --threads needs a number 1..64, not '3x'", kUsage},
    {{"--threads=", "2"}, "pxwall: --threads needs a number 1..64, not ''", kUsage},
    {{"--threads", "2", "7"}, "pxwall: unknown argument '7'", kUsage},
    {{"-threads", "2"}, "pxwall: unknown argument '-threads'", kUsage},
    {{"--port", "0"}, "pxwall: --port needs a number 1..65535, not '0'", kUsage},
    {{"--port=65536"}, "pxwall: --port needs a number 1..65535, not '65536'", kUsage},
    {{"--bind", "256.0.0.1"},
     "pxwall: --bind needs an IPv4 or IPv6 address such as 127.0.0.1 or ::1, not '256.0.0.1'",
     kUsage},
    {{"--bind", "localhost"},
     "pxwall: --bind needs an IPv4 or IPv6 address such as 127.0.0.1 or ::1, not 'localhost'",
     kUsage},
    {{"--bind", "[::1"},
     "pxwall: --bind needs an IPv4 or IPv6 address such as 127.0.0.1 or ::1, not '[::1'",
     kUsage},
    {{"--bind"},
     "pxwall: --bind needs an IPv4 or IPv6 address such as 127.0.0.1 or ::1, not ''",
     kUsage},
    {{"--max-connections", "0"},
     "pxwall: --max-connections needs a number 1..1000000, not '0'",
     kUsage},
    {{"--connections-per-address=x"},
     "pxwall: --connections-per-address needs a number 1..1000000, not 'x'",
     kUsage},
    {{"--idle-timeout", "86401"},
     "pxwall: --idle-timeout needs a number 1..86400, not '86401'",
     kUsage},
    // The library takes a --led- flag's value from the next argument too.
    {{"--led-rows", "16", "7"}, "pxwall: unknown argument '7'", kUsage},
    {{"--", "--threads", "2"}, "pxwall: unknown argument '--'", kUsage},
    {{"--led-rowz=16"},
     "Option --led-rowz=16 starts with --led- but it is unknown. Typo?\n"
     "pxwall: unknown argument '--led-rowz=16'",
     kUsage},
    {{"--led-rows=abc"},
     "Couldn't parse parameter --led-rows=abc (Expected decimal number but 'abc' looks funny)",
     kFlagHelp},
    {{"--led-chain"}, "Parameter expected after --led-chain", kFlagHelp},
    {{"--http", "8080"}, kHttpNeeds "'8080'", kUsage},
    {{"--http", "127.0.0.1"}, kHttpNeeds "'127.0.0.1'", kUsage},
    {{"--http=127.0.0.1:"}, kHttpNeeds "'127.0.0.1:'", kUsage},
    {{"--http", "127.0.0.1:0"}, kHttpNeeds "'127.0.0.1:0'", kUsage},
    {{"--http", "127.0.0.1:65536"}, kHttpNeeds "'127.0.0.1:65536'", kUsage},
    {{"--http", "localhost:8080"}, kHttpNeeds "'localhost:8080'", kUsage},
    {{"--http", "::1:8080"}, kHttpNeeds "'::1:8080'", kUsage},
    {{"--http", "[::1]"}, kHttpNeeds "'[::1]'", kUsage},
    {{"--http"}, kHttpNeeds "''", kUsage},
    {{"--alpha=1"}, "pxwall: unknown argument '--alpha=1'", kUsage},
    {{"--state"}, "pxwall: --state needs a path (an empty one for none)", kUsage},
    {{"--state-interval", "0"},
     "pxwall: --state-interval needs a number 1..86400, not '0'",
     kUsage},
    {{"--timelapse-interval=86401"},
     "pxwall: --timelapse-interval needs a number 1..86400, not '86401'",
     kUsage},
    {{"--timelapse-max-bytes", "2X"},
     "pxwall: --timelapse-max-bytes needs a number of bytes, such as 500000000 or 2G, not '2X'",
     kUsage},
    {{"--timelapse-max-bytes", "0"},
     "pxwall: --timelapse-max-bytes needs a number of bytes, such as 500000000 or 2G, not '0'",
     kUsage},
    {{"--timelapse-max-bytes", "1T"},
     "pxwall: --timelapse-max-bytes needs a number of bytes, such as 500000000 or 2G, not '1T'",
     kUsage},
    {{"--overlay", "50% off"},
     "pxwall: --overlay: '% ' is none of %a (the address), %p (the port) or %% (a %)",
     kUsage},
    {{"--overlay", "ends in %"},
     "pxwall: --overlay: '%' is none of %a (the address), %p (the port) or %% (a %)",
     kUsage},
    {{"--overlay-position", "middle"},
     "pxwall: --overlay-position needs bottom-left, bottom-right, top-left or top-right, not "
     "'middle'",
     kUsage},
};

TEST_F(PxwallTest, RefusesArgumentsItDoesNotTake) {
  for (const ArgumentsCase &c : kRefusedArguments) {
    SCOPED_TRACE(c.message);
    Pxwall pxwall({"PXWALL_EMU_ACCESS=none"}, c.args);
    std::string errors, output;
    EXPECT_EQ(1, pxwall.Exit(&errors, &output)) << errors;
    EXPECT_EQ(0u, errors.find(std::string(c.message) + "\n" + c.then)) << errors;
    EXPECT_EQ(std::string::npos, errors.find("Must run as root")) << errors;
    EXPECT_EQ("", output);
  }
}

// --help (or the library's --led-help) and --version answer on stdout and end
// with status 0 before anything is set up; the help shows the --led- flags
// with the defaults of pxwall's wall.
TEST_F(PxwallTest, HelpAndVersionAnswerOnStdout) {
  const std::string kHelpLines[] = {
      kUsage,
      kFlagHelp,
      "\t--led-cols=<cols>         : Panel columns. Typically 32 or 64. (Default: 64).\n",
      "\t--led-chain=<chained>     : Number of daisy-chained panels. (Default: 6).\n",
      "\t--led-parallel=<parallel> : Parallel chains. range=1..3 (Default: 2).\n",
      "\t--led-slowdown-gpio=<0..4>: Slowdown GPIO. Needed for faster Pis/slower panels (Default: "
      "4).\n",
      "Default: \"U-mapper\"\n",
      "\t--led-no-drop-privs       : "};
  const struct {
    std::vector<std::string> args;
    bool help;
  } kCases[] = {
      {{"--help"}, true},
      {{"--led-help"}, true},
      {{"--threads", "2", "--led-rows=16", "--help"}, true},
      {{"--version"}, false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.args.front());
    Pxwall pxwall({"PXWALL_EMU_ACCESS=none"}, c.args);
    std::string errors, output;
    EXPECT_EQ(0, pxwall.Exit(&errors, &output)) << errors;
    EXPECT_EQ("", errors);
    if (c.help) {
      EXPECT_EQ(0u, output.find(kUsage)) << output;
      for (const std::string &line : kHelpLines) {
        EXPECT_NE(std::string::npos, output.find(line)) << line;
      }
    } else {
      EXPECT_EQ("pxwall " PXWALL_VERSION "\n", output);
    }
  }
}

// Where pxwall listens and which wall it drives follow its flags; the start-up
// line says so, and SIZE answers the wall's picture. Without flags it is the
// fixed wall on every address.
TEST_F(PxwallTest, ServesTheWallAndAddressItsFlagsAskFor) {
  const struct {
    std::vector<std::string> args;
    uint32_t address;  // Where to connect.
    uint16_t port;
    const char *size;
    const char *line;  // Start of the start-up line.
  } kCases[] = {
      {{},
       INADDR_LOOPBACK,
       kPort,
       "SIZE 192 128",
       "pxwall: 192 x 128 pixels on every address port 1337, "},
      {{"--port", "1338", "--threads", "1"},
       INADDR_LOOPBACK,
       1338,
       "SIZE 192 128",
       "pxwall: 192 x 128 pixels on every address port 1338, 1 network thread"},
      {{"--bind=127.0.0.2", "--port=1339", "--threads=3"},
       INADDR_LOOPBACK + 1,
       1339,
       "SIZE 192 128",
       "pxwall: 192 x 128 pixels on 127.0.0.2 port 1339, 3 network threads"},
      {{"--led-rows=16", "--led-chain=2", "--led-parallel=1", "--led-pixel-mapper=Rotate:90"},
       INADDR_LOOPBACK,
       kPort,
       "SIZE 16 128",
       "pxwall: 16 x 128 pixels on every address port 1337, "},
      {{"--led-cols", "32", "--led-chain", "4", "--threads", "2"},
       INADDR_LOOPBACK,
       kPort,
       "SIZE 64 128",
       "pxwall: 64 x 128 pixels on every address port 1337, 2 network threads"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.line);
    Pxwall pxwall({}, c.args);
    std::unique_ptr<Client> client = pxwall.ConnectWhenListening(c.address, c.port);
    ASSERT_NE(nullptr, client);
    EXPECT_EQ(0u, pxwall.FirstOutputLine().find(c.line));
    client->Send("SIZE\n");
    EXPECT_EQ(c.size, client->ReadLine());
    if (c.address != INADDR_LOOPBACK) {
      Client elsewhere;
      EXPECT_FALSE(elsewhere.Connect(INADDR_LOOPBACK, c.port));
    }
    // Every address is of both families.
    Client over_ipv6(true);
    EXPECT_EQ(c.address == INADDR_LOOPBACK, over_ipv6.ConnectIPv6(c.port));
  }
}

// --bind takes IPv6 literals too, in brackets or not; IPv4 peers are not
// served there.
TEST_F(PxwallTest, ServesOnAnIPv6Address) {
  for (const char *where : {"::1", "[::1]"}) {
    SCOPED_TRACE(where);
    Pxwall pxwall({}, {"--bind", where});
    std::unique_ptr<Client> client = pxwall.ConnectWhenListening(0, kPort, true);
    ASSERT_NE(nullptr, client);
    EXPECT_EQ(0u, pxwall.FirstOutputLine().find(std::string("pxwall: 192 x 128 pixels on ") +
                                                where + " port 1337"));
    client->Send("SIZE\n");
    EXPECT_EQ("SIZE 192 128", client->ReadLine());
    Client v4;
    EXPECT_FALSE(v4.Connect());
  }
}

// Where IPv6 sockets are refused (a kernel without IPv6, a service whose
// RestrictAddressFamilies= leaves AF_INET6 out), pxwall serves IPv4 on every
// address and says so on stderr, once; where they are not, it serves both
// and says nothing of it.
TEST_F(PxwallTest, SaysOnceWhenItServesIPv4OnlyForIPv6SocketsAreRefused) {
  const std::string kSaid =
      "IPv6 sockets are refused here (Address family not supported by protocol): serving IPv4 "
      "only; for IPv6 clients, allow AF_INET6 (RestrictAddressFamilies= of the service) or IPv6 "
      "in the kernel\n";
  const struct {
    std::vector<std::string> families;
    bool ipv6;
  } kCases[] = {{{"AF_INET", "AF_UNIX"}, false}, {{"AF_INET", "AF_INET6", "AF_UNIX"}, true}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.ipv6 ? "with" : "without") << " AF_INET6");
    std::vector<std::string> wrapper = {PXWALL_BINARY_DIR "/tests/restrict-families"};
    wrapper.insert(wrapper.end(), c.families.begin(), c.families.end());
    wrapper.push_back("--");
    Pxwall pxwall({}, {}, wrapper);
    std::unique_ptr<Client> client = pxwall.ConnectWhenListening();
    ASSERT_NE(nullptr, client);
    client->Send("SIZE\n");
    EXPECT_EQ("SIZE 192 128", client->ReadLine());
    EXPECT_EQ(0u, pxwall.FirstOutputLine().find("pxwall: 192 x 128 pixels on every address port "
                                                "1337, "));
    Client over_ipv6(true);
    EXPECT_EQ(c.ipv6, over_ipv6.ConnectIPv6());
    // More clients served say nothing more.
    for (int i = 0; i < 3; ++i) {
      Client another;
      ASSERT_TRUE(another.Connect());
      another.Send("SIZE\n");
      EXPECT_EQ("SIZE 192 128", another.ReadLine());
    }
    kill(pxwall.pid(), SIGTERM);
    std::string errors;
    pxwall.Exit(&errors);
    size_t said = 0;
    for (size_t at = errors.find(kSaid); at != std::string::npos; at = errors.find(kSaid, at + 1)) {
      said++;
    }
    EXPECT_EQ(c.ipv6 ? 0u : 1u, said) << errors;
  }
}

// Threads named as pxwall names its network threads, other than the first
// (its main thread, which also listens).
int OtherNetworkThreads(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *folder = opendir(tasks.c_str());
  EXPECT_NE(nullptr, folder) << strerror(errno);
  int count = 0;
  for (dirent *task; folder != nullptr && (task = readdir(folder)) != nullptr;) {
    std::ifstream comm(tasks + "/" + task->d_name + "/comm");
    std::string name;
    count += std::getline(comm, name) && name == "pxwall-net";
  }
  if (folder != nullptr) closedir(folder);
  return count;
}

// The first `count` CPUs this process may run on, as taskset takes them.
std::string FirstCpus(int count) {
  cpu_set_t cpus;
  EXPECT_EQ(0, sched_getaffinity(0, sizeof(cpus), &cpus)) << strerror(errno);
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
    if (!CPU_ISSET(cpu, &cpus)) continue;
    list += (list.empty() ? "" : ",") + std::to_string(cpu);
    --count;
  }
  return list;
}

// --threads N serves the network with N threads; by default one per core
// pxwall may run on less one, at least one.
TEST_F(PxwallTest, ServesWithTheThreadsAskedFor) {
  cpu_set_t cpus;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(cpus), &cpus)) << strerror(errno);
  const int allowed = CPU_COUNT(&cpus);
  const int by_default = std::max(1, std::min(64, allowed - 1));
  const int few = std::min(3, allowed);
  const std::vector<std::string> on_few = {"/usr/bin/taskset", "-c", FirstCpus(few)};
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> wrapper;
    int threads;
  } kCases[] = {{{}, {}, by_default},
                {{}, on_few, std::max(1, few - 1)},
                {{"--threads", "1"}, {}, 1},
                {{"--threads", "5"}, on_few, 5}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads" << (c.wrapper.empty() ? "" : " on ")
                                    << (c.wrapper.empty() ? "" : c.wrapper.back()));
    Pxwall pxwall({}, c.args, c.wrapper);
    std::unique_ptr<Client> client = pxwall.ConnectWhenListening();
    ASSERT_NE(nullptr, client);
    // Answered once all threads are started.
    client->Send("SIZE\n");
    EXPECT_EQ("SIZE 192 128", client->ReadLine());
    EXPECT_EQ(c.threads - 1, OtherNetworkThreads(pxwall.pid()));
  }
}

// Settings pxwall cannot use as given end it with status 1 and one message
// saying what is wrong, before the wall is set up (without GPIO access it
// would stop there with another message) and before it serves: no start-up
// line, no signal.
struct BadSettingCase {
  std::vector<std::string> args;
  const char *message;
};
const BadSettingCase kBadSettings[] = {
    {{"--led-pixel-mapper=U-maper"},
     "--led-pixel-mapper: there is no mapper named 'U-maper'. Available: \"Mirror\", "
     "\"Rotate\", \"U-mapper\", \"V-mapper\"\n"},
    {{"--led-pixel-mapper=Rotate:45"},
     "Rotation needs to be multiple of 90 degrees\n--led-pixel-mapper: Rotate cannot be used "
     "with the parameter 45 and --led-chain=6 --led-parallel=2.\n"},
    // Turned, the 384 x 64 wall is too narrow for a column of 20 panels.
    {{"--led-rows=16", "--led-cols=16", "--led-chain=20", "--led-parallel=1",
      "--led-pixel-mapper=Rotate:90;V-mapper"},
     "V-mapper For chain=20 we would expect the width=16 to be at least 20 ??\n"
     "--led-pixel-mapper: V-mapper cannot arrange a picture of 16 x 320 pixels.\n"},
    {{"--led-panel-type=XYZ"},
     "--led-panel-type: there is no panel type 'XYZ'. Supported: 'FM6126A', 'FM6127'\n"},
    {{"--led-gpio-mapping=nope"},
     "There is no hardware mapping named 'nope'.\nAvailable: 'regular', 'adafruit-hat', "
     "'adafruit-hat-pwm', 'regular-pi1', 'classic', 'classic-pi1'\n"},
    {{"--led-gpio-mapping=adafruit-hat"},
     "The adafruit-hat GPIO mapping only supports 1 parallel chain, but 2 was requested; choose "
     "--led-parallel=1 or another --led-gpio-mapping.\n"},
    {{"--led-pixel-mapper=U-mapper;:90"},
     "--led-pixel-mapper: the parameter ':90' has no mapper name.\n"},
    {{"--led-chain=3"},
     "U-mapper: Chain (--led-chain) needs to be divisible by two\n--led-pixel-mapper: U-mapper "
     "cannot be used with no parameter and --led-chain=3 --led-parallel=2.\n"},
    {{"--led-cols=16", "--led-chain=2", "--led-parallel=1"},
     "U-mapper For folding we would expect the width=32 to be at least 64 ??\n"
     "--led-pixel-mapper: U-mapper cannot arrange a picture of 32 x 32 pixels.\n"},
    {{"--led-gpio-mapping=classic", "--led-rows=64", "--led-parallel=1"},
     "Row address type 0 cannot select the 32 double rows of 64-row panels on the classic GPIO "
     "mapping; choose another --led-row-addr-type.\n"},
    {{"--led-multiplexing=7", "--led-rows=8"},
     "Multiplexing 7=Kaler2Scan drives 8-row panels as 2 rows, but a panel needs an even number "
     "of at least 4 rows; choose other --led-rows or --led-multiplexing.\n"},
    {{"--led-slowdown-gpio=6"}, "--led-slowdown-gpio=6 is outside usable range\n"},
    {{"--led-parallel=4"}, "Parallel outside usable range (1..3 allowed).\n"},
    // Walls too large for the sizes computed from them (they grew pxwall to
    // gigabytes, or overflowed an int), walls the emulated panels cannot
    // hang, and mapper chains that cannot show the wall whole.
    {{"--led-chain=100000"},
     "A chain of 100000 panels of 64 columns is 6400000 pixels wide, but the largest wall is "
     "16384 x 16384 pixels; choose a shorter --led-chain or fewer --led-cols.\n"},
    {{"--led-cols=2147483647", "--led-chain=1", "--led-pixel-mapper="},
     "A chain of 1 panel of 2147483647 columns is 2147483647 pixels wide, but the largest wall "
     "is 16384 x 16384 pixels; choose a shorter --led-chain or fewer --led-cols.\n"},
    {{"--led-cols=2147483647"},
     "A chain of 6 panels of 2147483647 columns is 12884901882 pixels wide, but the largest wall "
     "is 16384 x 16384 pixels; choose a shorter --led-chain or fewer --led-cols.\n"},
    {{"--led-chain=1073741824"},
     "A chain of 1073741824 panels of 64 columns is 68719476736 pixels wide, but the largest "
     "wall is 16384 x 16384 pixels; choose a shorter --led-chain or fewer --led-cols.\n"},
    {{"--led-chain=100", "--led-pixel-mapper="},
     "emulated wall: cannot hang 64 x 32 panels, chain 100, parallel 2 on a 'regular' board; it "
     "hangs panels of up to 1024 x 64 LEDs, chains of up to 64 panels, 3 chains on this board\n"},
    {{"--led-cols=2048", "--led-chain=2", "--led-parallel=1"},
     "emulated wall: cannot hang 2048 x 32 panels, chain 2, parallel 1 on a 'regular' board; it "
     "hangs panels of up to 1024 x 64 LEDs, chains of up to 64 panels, 3 chains on this board\n"},
    {{"--led-pixel-mapper=U-mapper;Rotate:90;V-mapper;Mirror:V;Rotate:180"},
     "--led-pixel-mapper: U-mapper;Rotate:90;V-mapper;Mirror:V;Rotate:180 makes a picture of 42 "
     "x 576 pixels that shows 24192 of the wall's 24576 LEDs, not each LED once; choose mappers "
     "that fit --led-chain=6 --led-parallel=2.\n"},
    {{"--led-cols=48"},
     "--led-pixel-mapper: U-mapper makes a picture of 128 x 128 pixels that shows 16384 of the "
     "wall's 18432 LEDs, not each LED once; choose mappers that fit --led-chain=6 "
     "--led-parallel=2.\n"},
};

TEST_F(PxwallTest, RefusesSettingsItCannotUseAsGiven) {
  for (const BadSettingCase &c : kBadSettings) {
    SCOPED_TRACE(c.args.back());
    Pxwall pxwall({"PXWALL_EMU_ACCESS=none"}, c.args);
    std::string errors, output;
    EXPECT_EQ(1, pxwall.Exit(&errors, &output)) << errors;
    EXPECT_EQ(c.message, errors);
    EXPECT_EQ("", output);
  }
}

// Where root cannot be given up (a user namespace refuses setgroups), pxwall
// says what failed and ends with status 1 without serving.
TEST_F(PxwallTest, ServesNothingWhenRootCannotBeGivenUp) {
  if (system("/usr/bin/unshare --user --map-root-user true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no user namespaces here";
  }
  Pxwall pxwall({}, {}, {"/usr/bin/unshare", "--user", "--map-root-user"});
  EXPECT_EQ(nullptr, pxwall.ConnectWhenListening());
  std::string errors, output;
  EXPECT_EQ(1, pxwall.Exit(&errors, &output)) << errors;
  EXPECT_NE(std::string::npos, errors.find("setgroups(): Operation not permitted\n")) << errors;
  EXPECT_NE(std::string::npos,
            errors.find("pxwall: the wall did not give up root (still user id 0); not serving."))
      << errors;
  EXPECT_EQ("", output);
}

// pxwall's own checks close where the library could not give root up whole:
// started as root, pxwall ends with status 1 before it serves, saying what is
// left, when it cannot empty its capability bounding set (no CAP_SETPCAP in
// the set, or in the set but not held), or when its effective user id is 0
// but its real one is not (as for a set-user-id program) and the ids cannot
// change.
struct RootLeftCase {
  const char *name;
  std::vector<std::string> wrapper;
  const char *left;
};
const RootLeftCase kRootLeft[] = {
    {"no CAP_SETPCAP in the bounding set",
     {"/usr/bin/setpriv", "--bounding-set", "-setpcap"},
     "capabilities in the bounding set"},
    // Root gains no capabilities by exec; those to change ids come along.
    {"the bounding set full, CAP_SETPCAP not held",
     {"/usr/bin/setpriv", "--securebits", "+noroot", "--inh-caps", "+setuid,+setgid",
      "--ambient-caps", "+setuid,+setgid"},
     "capabilities in the bounding set"},
    {"effective user id 0, real user id 1000, ids that cannot change",
     {"/usr/bin/setpriv", "--ruid", "1000", "--euid", "0", "--bounding-set", "-setuid,-setgid"},
     "user id 0"},
};

TEST_F(PxwallTest, EndsWithStatusOneWhereRootIsLeft) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const RootLeftCase &c : kRootLeft) {
    SCOPED_TRACE(c.name);
    Pxwall pxwall({}, {}, c.wrapper);
    if (pxwall.ConnectWhenListening() != nullptr) {
      ADD_FAILURE() << "serves";
      continue;
    }
    std::string errors, output;
    EXPECT_EQ(1, pxwall.Exit(&errors, &output)) << errors;
    EXPECT_NE(std::string::npos,
              errors.find(std::string("pxwall: the wall did not give up root (still ") + c.left +
                          "); not serving."))
        << errors;
    EXPECT_EQ("", output);
  }
}

// Started as root, every thread of pxwall (its own, the refresh thread and
// the emulated machine's) runs as user and group "daemon" and can regain
// nothing: no capability in its bounding set, no_new_privs set.
TEST_F(PxwallTest, EveryThreadGivesRootUpForGood) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const struct passwd *user = getpwnam("daemon");
  const struct group *group = getgrnam("daemon");
  if (user == nullptr || group == nullptr) GTEST_SKIP() << "no user or group daemon";
  const std::string uid = std::to_string(user->pw_uid), gid = std::to_string(group->gr_gid);
  const std::string view = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  Pxwall pxwall({"PXWALL_EMU_VIEW=" + view});
  std::unique_ptr<Client> client = pxwall.ConnectWhenListening();
  ASSERT_NE(nullptr, client);
  client->Send("SIZE\n");
  EXPECT_EQ("SIZE 192 128", client->ReadLine());

  const std::string tasks = "/proc/" + std::to_string(pxwall.pid()) + "/task";
  DIR *folder = opendir(tasks.c_str());
  ASSERT_NE(nullptr, folder) << strerror(errno);
  int threads = 0;
  for (dirent *task; (task = readdir(folder)) != nullptr;) {
    if (task->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + task->d_name + "/status");
    std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(text.substr(0, text.find('\n')));
    ++threads;
    const std::string ids = "\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n";
    const std::string groups = "\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n";
    EXPECT_NE(std::string::npos, text.find("\nUid:" + ids));
    EXPECT_NE(std::string::npos, text.find("\nGid:" + groups));
    EXPECT_NE(std::string::npos, text.find("\nGroups:\t" + gid + " \n"));
    EXPECT_NE(std::string::npos, text.find("\nCapBnd:\t0000000000000000\n"));
    EXPECT_NE(std::string::npos, text.find("\nNoNewPrivs:\t1\n"));
  }
  closedir(folder);
  // Main, refresh, display, the network's and the view's.
  EXPECT_GE(threads, 4);
}

// The names in the folder at `path`.
std::vector<std::string> FolderEntries(const std::string &path) {
  std::vector<std::string> names;
  DIR *folder = opendir(path.c_str());
  for (dirent *e; folder != nullptr && (e = readdir(folder)) != nullptr;) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  if (folder != nullptr) closedir(folder);
  std::sort(names.begin(), names.end());
  return names;
}

// The emulated wall's keeper, which puts snapshots in place and removes the
// temporary root once pxwall has ended, keeps of root's rights only what
// those jobs need: it stays user 0, the owner of the root, with no
// capability but CAP_DAC_OVERRIDE, and that only where the snapshot's folder
// or the folder holding the root is one root may not write as its owner.
TEST_F(PxwallTest, TheEmulatorsKeeperKeepsOnlyWhatItsJobsNeed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  rgb_matrix::TestFolder others;
  ASSERT_EQ(0, chown(others.path().c_str(), 65534, 65534)) << strerror(errno);
  const struct {
    const char *name;
    std::vector<std::string> settings;
    const char *capabilities;       // Permitted and effective.
    bool root_there;                // The root is made in the other user's folder.
    std::vector<std::string> left;  // In that folder once pxwall has ended.
  } kCases[] = {
      {"in a folder everyone may write", {}, "0000000000000000", false, {}},
      {"snapshots in another user's folder",
       {"PXWALL_EMU_SNAPSHOT=" + others.path() + "/wall.png"},
       "0000000000000002",
       false,
       {"wall.png"}},
      {"the root in another user's folder",
       {"TMPDIR=" + others.path()},
       "0000000000000002",
       true,
       {}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    {
      Pxwall pxwall(c.settings);
      ASSERT_NE(nullptr, pxwall.ConnectWhenListening());
      const std::string self = "/proc/" + std::to_string(pxwall.pid());
      std::ifstream children(self + "/task/" + std::to_string(pxwall.pid()) + "/children");
      pid_t keeper = 0;
      ASSERT_TRUE(children >> keeper) << "no keeper";
      std::ifstream status_file("/proc/" + std::to_string(keeper) + "/status");
      const std::string status((std::istreambuf_iterator<char>(status_file)),
                               std::istreambuf_iterator<char>());
      EXPECT_EQ(0u, status.find("Name:\temu-keeper\n")) << status;
      EXPECT_NE(std::string::npos, status.find("\nUid:\t0\t0\t0\t0\n")) << status;
      EXPECT_NE(std::string::npos, status.find("\nCapInh:\t0000000000000000\n")) << status;
      EXPECT_NE(std::string::npos, status.find("\nCapPrm:\t" + std::string(c.capabilities)))
          << status;
      EXPECT_NE(std::string::npos, status.find("\nCapEff:\t" + std::string(c.capabilities)))
          << status;
      EXPECT_NE(std::string::npos, status.find("\nCapAmb:\t0000000000000000\n")) << status;
      const std::vector<std::string> there = FolderEntries(others.path());
      EXPECT_EQ(c.root_there, there.size() == 1 && there[0].find("pxwall-emu-") == 0);
    }
    // What the keeper kept was enough for its jobs: the last snapshot put in
    // place, the root removed.
    EXPECT_EQ(c.left, FolderEntries(others.path()));
    unlink((others.path() + "/wall.png").c_str());
  }
}

}  // namespace
