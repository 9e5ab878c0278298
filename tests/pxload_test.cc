// pxload's patterns as a server receives them: with --band each connection
// draws every pixel of its own band of rows once per pattern, and nothing
// else; without it, every pixel of the picture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "run-program.h"

namespace rgb_matrix {
namespace {

// The picture the fake server reports: small, so that a pattern is short.
constexpr int kWidth = 8, kHeight = 6;

// A server on a loopback port of the kernel's choice that answers pxload's
// SIZE, not its STATS (so pxload measures what it sends), and keeps the
// first pattern's worth of lines of each connection after that.
class FakeServer {
 public:
  FakeServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(0, bind(listener_, reinterpret_cast<sockaddr *>(&address), length));
    EXPECT_EQ(0, listen(listener_, 16));
    getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~FakeServer() { close(listener_); }

  int port() const { return port_; }

  // Serves the control connection and `connections` senders whose patterns
  // have `lines` each, then reads their input away until pxload ends.
  // Returns each sender's first `lines` lines.
  std::vector<std::vector<std::string>> Serve(int connections, size_t lines) {
    const int control = Accept();
    if (control < 0) return {};
    std::string asked;
    char c;
    while (asked.find('\n') == std::string::npos && recv(control, &c, 1, 0) == 1) asked += c;
    EXPECT_EQ("SIZE\n", asked);
    const std::string size =
        "SIZE " + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n";
    EXPECT_EQ(static_cast<ssize_t>(size.size()), send(control, size.data(), size.size(), 0));
    std::vector<pollfd> senders;
    std::vector<std::string> input(connections);
    std::vector<std::vector<std::string>> firsts(connections);
    for (int i = 0; i < connections; i++) senders.push_back({Accept(), POLLIN, 0});
    size_t open = senders.size();
    // pxload ends its connections by itself once its seconds are over.
    while (open > 0 && poll(senders.data(), senders.size(), 10000) > 0) {
      for (int i = 0; i < connections; i++) {
        if (senders[i].revents == 0) continue;
        char buffer[65536];
        const ssize_t n = recv(senders[i].fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
          close(senders[i].fd);
          senders[i].fd = -1;
          open--;
          continue;
        }
        for (ssize_t k = 0; k < n && firsts[i].size() < lines; k++) {
          if (buffer[k] != '\n') {
            input[i] += buffer[k];
          } else {
            firsts[i].push_back(input[i]);
            input[i].clear();
          }
        }
      }
    }
    for (const pollfd &p : senders) {
      if (p.fd >= 0) close(p.fd);
    }
    close(control);
    return firsts;
  }

 private:
  // The next connection, or -1 (and a failure) when none comes in time: a
  // pxload that ended early must not hold the test.
  int Accept() {
    pollfd waiting = {listener_, POLLIN, 0};
    if (poll(&waiting, 1, 10000) != 1) {
      ADD_FAILURE() << "pxload did not connect";
      return -1;
    }
    return accept(listener_, nullptr, nullptr);
  }

  int listener_;
  int port_;
};

struct BandCase {
  const char *name;
  bool banded;
  std::vector<std::pair<int, int>> rows;  // Top and bottom (excluded) row per connection.
};

void PrintTo(const BandCase &c, std::ostream *os) {
  *os << c.name;
}

class PxloadBandTest : public testing::TestWithParam<BandCase> {};

TEST_P(PxloadBandTest, EachConnectionDrawsItsRowsOnce) {
#ifdef PXWALL_PLATFORM_RASPBERRYPI
  GTEST_SKIP() << "a cross build cannot start pxload";
#endif
  const BandCase &c = GetParam();
  const std::string program = PXWALL_BINARY_DIR "/bench/pxload";
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "pxload is not built";
  std::string folder = testing::TempDir() + "pxload-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(&folder[0]));
  FakeServer server;
  const int connections = static_cast<int>(c.rows.size());
  std::vector<std::string> argv = {program,
                                   "127.0.0.1",
                                   std::to_string(server.port()),
                                   "--connections",
                                   std::to_string(connections),
                                   "--seconds",
                                   "1"};
  if (c.banded) argv.push_back("--band");
  ProgramRun run;
  std::thread client([&] { run = RunProgram(argv, folder, 20); });
  size_t longest = 0;
  for (const auto &band : c.rows) {
    longest = std::max(longest, static_cast<size_t>(kWidth * (band.second - band.first)));
  }
  const auto firsts = server.Serve(connections, longest);
  client.join();
  rmdir(folder.c_str());
  EXPECT_EQ(0, run.status) << run.err;
  ASSERT_EQ(static_cast<size_t>(connections), firsts.size());
  for (int i = 0; i < connections; i++) {
    const int top = c.rows[i].first, bottom = c.rows[i].second;
    const size_t lines = static_cast<size_t>(kWidth * (bottom - top));
    ASSERT_GE(firsts[i].size(), lines) << "connection " << i;
    std::set<std::pair<int, int>> drawn;
    for (size_t k = 0; k < lines; k++) {
      int x, y, end = 0;
      unsigned colour;
      const std::string &line = firsts[i][k];
      ASSERT_EQ(3, sscanf(line.c_str(), "PX %d %d %6x%n", &x, &y, &colour, &end)) << line;
      EXPECT_EQ(line.size(), static_cast<size_t>(end)) << line;
      EXPECT_TRUE(x >= 0 && x < kWidth && y >= top && y < bottom)
          << "connection " << i << " drew " << line << " outside rows " << top << ".."
          << bottom - 1;
      drawn.insert({x, y});
    }
    EXPECT_EQ(lines, drawn.size()) << "connection " << i << " drew a pixel twice";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bands, PxloadBandTest,
    testing::Values(BandCase{"WholePicture", false, {{0, kHeight}, {0, kHeight}}},
                    BandCase{"EvenBands", true, {{0, 2}, {2, 4}, {4, 6}}},
                    BandCase{"UnevenBands", true, {{0, 1}, {1, 3}, {3, 4}, {4, 6}}},
                    BandCase{"RowEach", true, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}}),
    [](const testing::TestParamInfo<BandCase> &info) { return info.param.name; });

TEST(PxloadBand, RefusesMoreConnectionsThanRows) {
#ifdef PXWALL_PLATFORM_RASPBERRYPI
  GTEST_SKIP() << "a cross build cannot start pxload";
#endif
  const std::string program = PXWALL_BINARY_DIR "/bench/pxload";
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "pxload is not built";
  std::string folder = testing::TempDir() + "pxload-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(&folder[0]));
  FakeServer server;
  ProgramRun run;
  std::thread client([&] {
    run = RunProgram({program, "127.0.0.1", std::to_string(server.port()), "--connections",
                      std::to_string(kHeight + 1), "--band"},
                     folder, 20);
  });
  server.Serve(0, 0);
  client.join();
  rmdir(folder.c_str());
  EXPECT_EQ(2, run.status);
  EXPECT_NE(std::string::npos,
            run.err.find("pxload: --band gives each connection a row at least: at most 6 "
                         "connections\n"))
      << run.err;
}

}  // namespace
}  // namespace rgb_matrix
