// The pixel budget: the bucket in times of the test's choosing, and players
// held by it over loopback sockets: their lines all come, in order, none
// lost, a held connection is not idle, and a player on eight connections gets
// no more than one on one.
#include "budget.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback-server.h"
#include "net.h"
#include "peers.h"
#include "px-picture.h"
#include "px.h"

namespace {

// The bucket clock's units in a millisecond.
constexpr net_budget_time kMs = UINT64_C(1000000) * 256;
// Times count from here, so that they wrap around the clock on the way.
constexpr net_budget_time kStart = ~net_budget_time{0} - 50 * kMs;

// --- the bucket ---

// One step on a bucket of 1000 pixels a second (a burst of 100, resumed at
// 50): at `at_ms`, take `take` (and expect `taken`) or give back `give`,
// then expect a wait of `wait_ms` until it holds 50.
struct Step {
  int at_ms;
  size_t take, taken, give;
  uint32_t wait_ms;
};
struct BucketCase {
  const char *name;
  std::vector<Step> steps;
};
void PrintTo(const BucketCase &c, std::ostream *os) {
  *os << c.name;
}

class BudgetBucketTest : public ::testing::TestWithParam<BucketCase> {};

TEST_P(BudgetBucketTest, TakesWhatTheTimeGave) {
  const net_budget_rate rate = net_budget_rate_of(1000);
  ASSERT_EQ(100u, rate.burst);
  ASSERT_EQ(50u, rate.resume);
  net_budget budget;
  net_budget_fill(&budget, kStart);
  for (const Step &step : GetParam().steps) {
    SCOPED_TRACE("at " + std::to_string(step.at_ms) + " ms");
    const net_budget_time now = kStart + static_cast<net_budget_time>(step.at_ms) * kMs;
    if (step.take > 0) {
      EXPECT_EQ(step.taken, net_budget_take(&budget, &rate, step.take, now));
    }
    net_budget_give_back(&budget, &rate, step.give);
    EXPECT_EQ(step.wait_ms, net_budget_wait_ms(&budget, &rate, now));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BudgetBucketTest,
    ::testing::Values(
        // Full at first: the burst, and no more however long it waited.
        BucketCase{"FullWithTheBurst", {{0, 1000, 100, 0, 50}, {0, 1, 0, 0, 50}}},
        BucketCase{"NoMoreThanTheBurstAfterLong",
                   {{0, 1000, 100, 0, 50}, {10000, 1000, 100, 0, 50}}},
        // Refilled by the time elapsed, to the pixel, across the clock's
        // wrap at 50 ms; nothing is lost to rounding between small takes.
        BucketCase{"RefilledByTheTimeElapsed",
                   {{0, 1000, 100, 0, 50},
                    {20, 1000, 20, 0, 50},
                    {49, 1000, 29, 0, 50},
                    {51, 1000, 2, 0, 50},
                    {80, 1000, 29, 0, 50}}},
        BucketCase{"TakesNoMoreThanAsked", {{0, 30, 30, 0, 0}, {0, 1000, 70, 0, 50}}},
        // What a read did not use comes back at once.
        BucketCase{"GivenBack", {{0, 1000, 100, 40, 10}, {0, 1000, 40, 0, 50}}},
        BucketCase{"WaitsForHalfTheBurst",
                   {{0, 1000, 100, 0, 50}, {30, 0, 0, 0, 20}, {50, 0, 0, 0, 0}}}),
    [](const ::testing::TestParamInfo<BucketCase> &info) { return info.param.name; });

// Threads taking from one bucket at once take the burst between them,
// exactly: each take is one atomic step.
TEST(BudgetTest, ThreadsTakeTheBurstBetweenThem) {
  const net_budget_rate rate = net_budget_rate_of(1000000);
  net_budget budget;
  net_budget_fill(&budget, kStart);
  std::atomic<size_t> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      size_t mine = 0, got;
      // Two at a time, and one of every seventh pair given back.
      for (size_t takes = 1; (got = net_budget_take(&budget, &rate, 2, kStart)) > 0; takes++) {
        mine += got;
        if (got == 2 && takes % 7 == 0) {
          net_budget_give_back(&budget, &rate, 1);
          mine--;
        }
      }
      taken += mine;
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(rate.burst, taken.load());
}

// --- players held by their budget, over loopback ---

// The lines the server took, and its replies: each line is echoed.
struct Echoed {
  std::vector<std::string> lines;
  int closes = 0;
};
Echoed *echoed;

class BudgetNetTest : public ::testing::Test {
 protected:
  static net_bounds Bounds(uint32_t pixels_per_second, unsigned idle_ms) {
    net_bounds bounds = net_default_bounds();
    bounds.pixels_per_second = pixels_per_second;
    bounds.idle_timeout_ms = idle_ms;
    return bounds;
  }
  void SetUp() override {
    echoed = &echoed_;
    netcb_on_connect = nullptr;
    netcb_on_lines = nullptr;
    netcb_on_records = nullptr;
    netcb_on_read = [](net_client *client, const char *line) {
      echoed->lines.push_back(line);
      net_send(client, line);
    };
    netcb_on_close = [](net_client *) { echoed->closes++; };
  }
  void TearDown() override { echoed = nullptr; }

  // Sends `count` numbered lines at once from one client and waits for all
  // their replies; expects every line taken and answered in order, the
  // connection open, and returns the seconds it took.
  double SendAndAwait(LoopbackServer *server, int count) {
    LoopbackClient client(*server);
    std::string lines;
    for (int i = 0; i < count; i++) lines += "L" + std::to_string(i) + "\n";
    const auto start = std::chrono::steady_clock::now();
    client.Send(lines);
    EXPECT_TRUE(
        server->RunUntil([&] { return client.Received(lines.size()) || client.Closed(); }, 60000));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(lines, client.received());
    EXPECT_FALSE(client.Closed());
    std::vector<std::string> expected;
    for (int i = 0; i < count; i++) expected.push_back("L" + std::to_string(i));
    EXPECT_EQ(expected, echoed_.lines);
    return took.count();
  }

  Echoed echoed_;
};

// 400 lines against a budget of 1000 a second: the first 100 at once, the
// rest as the budget refills; every one comes in order, and the player was
// throttled meanwhile.
TEST_F(BudgetNetTest, HeldLinesAllComeInOrderOnceRefilled) {
  LoopbackServer server(1, Bounds(1000, NET_IDLE_TIMEOUT_MS));
  uint64_t throttled_before;
  net_peers_throttled(&throttled_before);
  const double took = SendAndAwait(&server, 400);
  // No faster than the budget: 300 lines beyond the burst at 1000 a second.
  EXPECT_GE(took, 0.29);
  net_counts counts;
  net_listener_counts(server.listener(), &counts);
  EXPECT_GT(counts.withheld, 0u);
  EXPECT_LE(counts.withheld, 300u);
  uint64_t throttled_ms;
  EXPECT_EQ(0u, net_peers_throttled(&throttled_ms));
  EXPECT_GE(throttled_ms - throttled_before, 250u);
}

// Pixel lines against a budget of 1000 a second, in runs the vector parser
// takes and cut where the budget ends, with a read of the pixel just drawn
// after every ninth: each read answers the colour drawn just before it, and
// every line is drawn.
TEST_F(BudgetNetTest, HeldPixelLinesAreDrawnInOrder) {
  px_set_callbacks();
  netcb_on_taken = nullptr;
  LoopbackServer server(1, Bounds(1000, NET_IDLE_TIMEOUT_MS));
  LoopbackClient client(server);
  std::string lines, replies;
  char line[64];
  for (int i = 0; i < 400; i++) {
    const unsigned x = static_cast<unsigned>(i % 150),
                   colour = 0x10301u * static_cast<unsigned>(i) & 0xffffff;
    snprintf(line, sizeof(line), "PX %u 3 %06x\n", x, colour);
    lines += line;
    if (i % 9 == 8) {
      snprintf(line, sizeof(line), "PX %u 3\n", x);
      lines += line;
      snprintf(line, sizeof(line), "PX %u 3 %06X\n", x, colour);
      replies += line;
    }
  }
  const uint64_t pixels = px_pixelcount();
  const auto start = std::chrono::steady_clock::now();
  client.Send(lines);
  ASSERT_TRUE(server.RunUntil([&] { return client.Received(replies.size()); }, 60000));
  EXPECT_EQ(replies, client.received());
  ASSERT_TRUE(server.RunUntil([&] { return px_pixelcount() == pixels + 400; }));
  // No faster than the budget lets 444 lines through, the first 100 at once.
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.3);
  for (int i = 250; i < 400; i++) {
    EXPECT_EQ(0x10301u * static_cast<unsigned>(i) & 0xffffff,
              px_picture_read(nullptr, 3 * px_server.width + i % 150));
  }
}

// A connection held longer than the idle timeout at a time, its lines let
// through at 2 a second (a burst of one) against an idle timeout of 300 ms,
// is not idle: its lines have come whole.
TEST_F(BudgetNetTest, AHeldConnectionIsNotClosedAsIdle) {
  LoopbackServer server(1, Bounds(2, 300));
  const double took = SendAndAwait(&server, 4);
  EXPECT_GE(took, 1.4);
}

// Two players flooding for 2 s against a budget of 20,000 lines a second,
// one on eight connections spread over two loops, one on one connection:
// each gets its budget within 15 %, and the first no more than the second.
TEST_F(BudgetNetTest, EightConnectionsGetNoMoreThanOne) {
  static std::atomic<uint64_t> taken[8];
  for (auto &count : taken) count = 0;
  // By the last byte of the player's address.
  netcb_on_read = [](net_client *client, const char *) {
    taken[client->peer.player->address.bytes[15] % 8]++;
  };
  constexpr uint32_t kBudget = 20000;
  constexpr double kSeconds = 2;
  const auto connected_at = std::chrono::steady_clock::now();
  LoopbackServer server(2, Bounds(kBudget, NET_IDLE_TIMEOUT_MS));
  const char *kPlayers[] = {"127.0.0.1", "127.0.0.2"};
  const int kConnections[] = {8, 1};
  std::vector<int> sockets[2];
  for (int player = 0; player < 2; player++) {
    for (int i = 0; i < kConnections[player]; i++) {
      sockaddr_storage from, to;
      ASSERT_TRUE(net_parse_address(kPlayers[player], 0, &from));
      ASSERT_TRUE(net_parse_address("127.0.0.1", server.port(), &to));
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      const timeval patience{0, 100 * 1000};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof(patience));
      ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(sockaddr_in)));
      ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(sockaddr_in)));
      sockets[player].push_back(fd);
    }
  }
  ASSERT_TRUE(server.RunUntil([&] { return net_peers_count() == 9; }));
  std::string flood;
  while (flood.size() < 65536) flood += "PX 12 34 ff8000\n";
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int player = 0; player < 2; player++) {
    for (const int fd : sockets[player]) {
      senders.emplace_back([&, fd] {
        while (!stop) (void)!send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
      });
    }
  }
  const auto start = std::chrono::steady_clock::now();
  server.RunUntil(
      [&] {
        return std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(kSeconds);
      },
      static_cast<int>(kSeconds * 1000) + 1000);
  // The counts between two readings of the clock: on a loaded machine this
  // thread may wait between any two steps, while the other loop counts on.
  const auto end = std::chrono::steady_clock::now();
  const uint64_t got[2] = {taken[1], taken[2]};
  const auto counted = std::chrono::steady_clock::now();
  stop = true;
  for (std::thread &sender : senders) sender.join();
  // Reset, so that the server, reading them at the budget's pace, need not
  // take what is still on its way before it sees them gone.
  const linger reset{1, 0};
  for (auto &player : sockets) {
    for (const int fd : player) {
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      close(fd);
    }
  }
  const double flooding = std::chrono::duration<double>(end - start).count();
  const double since_connected = std::chrono::duration<double>(counted - connected_at).count();
  const net_budget_rate rate = net_budget_rate_of(kBudget);
  printf("budget %u a second for %.2f s: eight connections %llu (%.3f of it), one %llu (%.3f)\n",
         kBudget, flooding, static_cast<unsigned long long>(got[0]), got[0] / (kBudget * flooding),
         static_cast<unsigned long long>(got[1]), got[1] / (kBudget * flooding));
  for (int player = 0; player < 2; player++) {
    SCOPED_TRACE(kPlayers[player]);
    EXPECT_GE(got[player], 0.85 * kBudget * flooding);
    // The bucket gives no more than the burst and the time since it was
    // made, a little before the player's first connection.
    EXPECT_LE(got[player], rate.burst + kBudget * since_connected);
  }
  EXPECT_LE(got[0], 1.15 * got[1]);
}

}  // namespace
