// The table of players on its own: who counts as one player, and which
// connection a newcomer at the bound in all takes the place of, with times
// of the test's choosing (no clock, no sockets).
#include "peers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net.h"

namespace {

// The times of the cases count from here, so that they wrap around the
// millisecond counter on the way: the table must compare them by
// subtraction.
constexpr uint32_t kBase = UINT32_MAX - 30000;

// Address `i` (hexadecimal) of the /64s of the /48 `prefix` ("2001:db8:48").
std::string Slash64(const char *prefix, int i) {
  char text[64];
  snprintf(text, sizeof(text), "%s:%x::1", prefix, i);
  return text;
}

net_address Address(const std::string &text) {
  sockaddr_storage where;
  EXPECT_TRUE(net_parse_address(text.c_str(), 1, &where)) << text;
  return net_address_of(reinterpret_cast<const sockaddr *>(&where));
}

// Connections admitted into the process's table, released again at the end.
class Table {
 public:
  ~Table() {
    for (auto &link : links_) {
      if (link->peer != nullptr) net_peers_release(link.get(), 0);
    }
    EXPECT_EQ(0u, net_peers_count());
  }

  // A connection from `address` admitted at `at_ms`, the bound in all at
  // `in_all`; null when refused. *shed is what it took the place of.
  net_peer_link *Admit(const std::string &address, uint32_t at_ms, unsigned in_all,
                       net_peer_link **shed = nullptr, net_refusal_reason *why = nullptr,
                       unsigned per_address = 1000, uint32_t recent_ms = kRecentMs) {
    links_.push_back(std::make_unique<net_peer_link>());
    net_peer_link *link = links_.back().get();
    const net_address player = Address(address);
    net_peer_link *taken;
    net_refusal_reason reason;
    const bool admitted =
        net_peers_admit(link, &player, per_address, in_all, recent_ms, at_ms, &taken, &reason) != 0;
    if (shed != nullptr) *shed = taken;
    if (why != nullptr) *why = reason;
    return admitted ? link : nullptr;
  }

  static constexpr uint32_t kRecentMs = 10000;

 private:
  std::vector<std::unique_ptr<net_peer_link>> links_;
};

// --- who is shed ---

// A connection held before the newcomer: from `address`, admitted at
// `admitted_ms`, completing lines at `lines_ms`, released again before the
// newcomer comes if `released`.
struct Holder {
  const char *address;
  int admitted_ms;
  std::vector<int> lines_ms;
  bool released;
};

struct ShedCase {
  const char *name;
  std::vector<Holder> holders;
  const char *newcomer;
  int newcomer_ms;
  int shed;  // The holder whose place the newcomer takes; -1: it is refused.
};

void PrintTo(const ShedCase &c, std::ostream *os) {
  *os << c.name;
}

class PeersShedTest : public ::testing::TestWithParam<ShedCase> {};

// The holders' admissions, lines and releases happen in the order of their
// times, as a server sees them; the newcomer comes last, at the bound in all.
TEST_P(PeersShedTest, NewcomerTakesThePlaceTheRuleNames) {
  const ShedCase &c = GetParam();
  struct Event {
    int at_ms;
    size_t holder;
    enum { kAdmit, kLine, kRelease } what;
  };
  std::vector<Event> events;
  for (size_t i = 0; i < c.holders.size(); i++) {
    events.push_back({c.holders[i].admitted_ms, i, Event::kAdmit});
    for (const int line_ms : c.holders[i].lines_ms) events.push_back({line_ms, i, Event::kLine});
    if (c.holders[i].released) events.push_back({c.newcomer_ms, i, Event::kRelease});
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Event &a, const Event &b) { return a.at_ms < b.at_ms; });
  Table table;
  std::vector<net_peer_link *> links(c.holders.size());
  for (const Event &e : events) {
    const uint32_t at = kBase + static_cast<uint32_t>(e.at_ms);
    if (e.what == Event::kAdmit) {
      links[e.holder] = table.Admit(c.holders[e.holder].address, at, 1000);
      ASSERT_NE(nullptr, links[e.holder]) << e.holder;
    } else if (e.what == Event::kLine) {
      net_peers_completed(links[e.holder], at);
    } else {
      EXPECT_EQ(1, net_peers_release(links[e.holder], at));
    }
  }
  net_peer_link *shed;
  net_refusal_reason why;
  net_peer_link *newcomer = table.Admit(c.newcomer, kBase + static_cast<uint32_t>(c.newcomer_ms),
                                        net_peers_count(), &shed, &why);
  if (c.shed < 0) {
    EXPECT_EQ(nullptr, newcomer);
    EXPECT_EQ(NET_REFUSED_IN_ALL, why);
    EXPECT_EQ(nullptr, shed);
    return;
  }
  ASSERT_NE(nullptr, newcomer);
  const auto at = std::find(links.begin(), links.end(), shed);
  EXPECT_EQ(c.shed, at == links.end() ? -1 : at - links.begin());
  ASSERT_NE(nullptr, shed);
  EXPECT_EQ(1, shed->evicted);
  EXPECT_EQ(0, net_peers_release(shed, 0));
}

// 10.0.0.2 holds the connection silent longest, 10.0.0.1 two, 10.0.0.3 one.
const std::vector<Holder> kThreePlayers = {{"10.0.0.2", 0, {1000}, false},
                                           {"10.0.0.1", 0, {5000}, false},
                                           {"10.0.0.1", 0, {6000}, false},
                                           {"10.0.0.3", 0, {4000}, false}};

// Times in ms; the newcomer comes at 60 s unless a case says otherwise, when
// every line before 50 s is older than the recent time of 10 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeersShedTest,
    ::testing::Values(
        // One connection each: the one silent longest, wherever its address
        // sorts among the others, not the newest silent nor the latest.
        ShedCase{"SilentLongestAtTheLowestAddress",
                 {{"10.0.0.5", 0, {2000}, false},
                  {"10.0.0.1", 0, {1000}, false},
                  {"10.0.0.9", 0, {3000}, false}},
                 "10.0.1.1",
                 60000,
                 1},
        ShedCase{"SilentLongestAtTheMiddleAddress",
                 {{"10.0.0.5", 0, {1000}, false},
                  {"10.0.0.1", 0, {3000}, false},
                  {"10.0.0.9", 0, {2000}, false}},
                 "10.0.1.1",
                 60000,
                 0},
        ShedCase{"SilentLongestAtTheHighestAddress",
                 {{"10.0.0.1", 0, {3000}, false},
                  {"10.0.0.9", 0, {2000}, false},
                  {"2001:db8::1", 0, {1000}, false}},
                 "10.0.1.1",
                 60000,
                 2},
        // A connection that completed no line counts from its admission; one
        // just admitted is not kept for it.
        ShedCase{"NoLineCountsFromAdmission",
                 {{"10.0.0.1", 5000, {}, false}, {"10.0.0.2", 0, {2000}, false}},
                 "10.0.1.1",
                 60000,
                 1},
        ShedCase{"JustAdmittedWithoutALineIsNotKept",
                 {{"10.0.0.1", 0, {59000}, false}, {"10.0.0.2", 59990, {}, false}},
                 "10.0.1.1",
                 60000,
                 1},
        // Connections that completed a line within the recent time are never
        // shed, and a newcomer finding only such is refused.
        ShedCase{"OnlyRecentLinesRefuse",
                 {{"10.0.0.1", 0, {51000}, false}, {"10.0.0.2", 0, {59000}, false}},
                 "10.0.1.1",
                 60000,
                 -1},
        // A line within NET_ORDER_GRAIN_MS of the last leaves a connection
        // where that one placed it, silent longest by its place, but kept by
        // its line: the newcomer passes over it.
        ShedCase{"RecentLinePassedOverForTheNextSilent",
                 {{"10.0.0.1", 0, {5000, 5005}, false},
                  {"10.0.0.2", 5500, {}, false},
                  {"10.0.0.3", 5600, {}, false}},
                 "10.0.1.1",
                 12000,
                 1},
        // A line is no keep for a connection open for less than the recent
        // time: a crowd connecting again as it is shed, sending a line as it
        // comes, would keep every place it holds.
        ShedCase{"ALineAsItCameIsNoKeep",
                 {{"10.0.0.1", 0, {58000}, false}, {"10.0.0.2", 55000, {55001}, false}},
                 "10.0.1.1",
                 60000,
                 1},
        // Only players holding more than the newcomer's lose a connection to
        // it: 10.0.0.2's single one, silent longest, stays for a newcomer
        // whose player holds one already, which takes 10.0.0.1's.
        ShedCase{"OnlyPlayersHoldingMoreThanTheNewcomers", kThreePlayers, "10.0.0.3", 60000, 1},
        ShedCase{"AFreshPlayerTakesTheSilentLongestOfAnyone", kThreePlayers, "10.0.0.4", 60000, 0},
        // A player holding as many as the most, silent or not, is refused.
        ShedCase{"NewcomerOfThePlayerHoldingTheMostIsRefused",
                 {{"10.0.0.1", 0, {}, false},
                  {"10.0.0.1", 0, {}, false},
                  {"10.0.0.2", 0, {}, false},
                  {"10.0.0.2", 0, {}, false}},
                 "10.0.0.1",
                 60000,
                 -1},
        // Releases lower what a player holds: 10.0.0.1 holds one after its
        // two releases, 10.0.0.2 still three; a newcomer of a player holding
        // two takes 10.0.0.2's silent longest, not 10.0.0.1's.
        ShedCase{"AnotherPlayerStillHoldsTheMost",
                 {{"10.0.0.1", 0, {1000}, false},
                  {"10.0.0.1", 0, {}, true},
                  {"10.0.0.1", 0, {}, true},
                  {"10.0.0.2", 0, {2000}, false},
                  {"10.0.0.2", 0, {3000}, false},
                  {"10.0.0.2", 0, {4000}, false},
                  {"10.0.0.3", 0, {5000}, false},
                  {"10.0.0.3", 0, {6000}, false}},
                 "10.0.0.3",
                 60000,
                 3},
        ShedCase{"AfterReleasesNobodyHoldsMore",
                 {{"10.0.0.1", 0, {1000}, false},
                  {"10.0.0.1", 0, {}, true},
                  {"10.0.0.2", 0, {2000}, false}},
                 "10.0.0.2",
                 60000,
                 -1},
        // Admitted in the same millisecond and silent since: the first
        // admitted goes first, whether its address sorts high or low.
        ShedCase{"TiesGoToTheFirstAdmittedHighAddressFirst",
                 {{"2001:db8:ffff::1", 0, {}, false},
                  {"10.255.255.1", 0, {}, false},
                  {"10.0.0.1", 0, {}, false}},
                 "10.0.1.1",
                 60000,
                 0},
        ShedCase{"TiesGoToTheFirstAdmittedLowAddressFirst",
                 {{"10.0.0.1", 0, {}, false},
                  {"10.255.255.1", 0, {}, false},
                  {"2001:db8:ffff::1", 0, {}, false}},
                 "10.0.1.1",
                 60000,
                 0}),
    [](const ::testing::TestParamInfo<ShedCase> &info) { return std::string(info.param.name); });

// Newcomers one after another at the bound, each from a fresh player, take
// the places of the silent connections in the order they went silent, and
// then of each other: nobody's address decides.
TEST(PeersTest, NewcomersTakeSilentPlacesInTheOrderTheyWentSilent) {
  Table table;
  const char *holders[] = {"10.0.0.9", "10.0.0.1", "2001:db8::1", "10.0.0.5"};
  std::vector<net_peer_link *> links;
  for (const char *holder : holders) links.push_back(table.Admit(holder, kBase, 4));
  // The last admitted goes silent first.
  for (int i = 3; i >= 0; i--) {
    net_peers_completed(links[i], kBase + 1000u * static_cast<uint32_t>(4 - i));
  }
  const int expected[] = {3, 2, 1, 0};
  std::vector<net_peer_link *> newcomers;
  for (int i = 0; i < 4; i++) {
    net_peer_link *shed;
    newcomers.push_back(table.Admit("10.1.0." + std::to_string(i + 1),
                                    kBase + 60000u + static_cast<uint32_t>(i), 4, &shed));
    ASSERT_NE(nullptr, newcomers.back());
    EXPECT_EQ(links[expected[i]], shed) << i;
  }
  net_peer_link *shed;
  ASSERT_NE(nullptr, table.Admit("10.2.0.1", kBase + 60010u, 4, &shed));
  EXPECT_EQ(newcomers[0], shed);
}

// Admission looks at NET_SHED_LOOKS connections at most, from the one placed
// first on: beyond as many kept by their lines, it refuses even where a
// connection it may take the place of sits next.
TEST(PeersTest, AdmissionLooksAtABoundedNumber) {
  for (const int kept : {NET_SHED_LOOKS - 1, NET_SHED_LOOKS}) {
    Table table;
    for (int i = 0; i < kept; i++) {
      net_peer_link *link = table.Admit(Slash64("2001:db8:48", i), kBase, 20000);
      net_peers_completed(link, kBase + 1000);
      // Within the grain of the order: the connection stays where the last
      // line placed it.
      net_peers_completed(link, kBase + 1001);
    }
    for (int i = kept; i < 20000; i++) {
      table.Admit(Slash64("2001:db8:49", i), kBase + 1500, 20000);
    }
    net_peer_link *shed;
    net_refusal_reason why;
    net_peer_link *newcomer = table.Admit("10.0.0.1", kBase + 10500, 20000, &shed, &why);
    if (kept < NET_SHED_LOOKS) {
      EXPECT_NE(nullptr, newcomer);
      EXPECT_NE(nullptr, shed);
    } else {
      EXPECT_EQ(nullptr, newcomer);
      EXPECT_EQ(NET_REFUSED_IN_ALL, why);
    }
  }
}

// A connection that keeps completing lines takes the front of the order at
// most once every NET_ORDER_GRAIN_MS: a line sooner after its last move
// leaves it where it was, silent longest by its place.
TEST(PeersTest, LinesMoveAConnectionToTheFrontOncePerGrain) {
  for (const uint32_t line_ms : {NET_ORDER_GRAIN_MS - 1, NET_ORDER_GRAIN_MS}) {
    Table table;
    net_peer_link *first = table.Admit("10.0.0.1", kBase, 2);
    net_peer_link *second = table.Admit("10.0.0.2", kBase + 1, 2);
    net_peers_completed(first, kBase + line_ms);
    net_peer_link *shed;
    ASSERT_NE(nullptr, table.Admit("10.0.0.3", kBase + 60000, 2, &shed));
    EXPECT_EQ(line_ms < NET_ORDER_GRAIN_MS ? first : second, shed) << line_ms;
  }
}

// --- players kept after their last connection ---

// Many players connecting once, each a /64 of one /48: the table keeps
// NET_PLAYERS_IDLE_MAX of them after their connection closed, forgetting the
// oldest first, and none once NET_PLAYER_KEEP_MS has passed since the last
// closed; the sweep hands over the index of every player forgotten, once.
TEST(PeersTest, PlayersWithoutConnectionsAreBounded) {
  constexpr int kBeyond = 100, kPlayers = NET_PLAYERS_IDLE_MAX + kBeyond;
  // What tests before this one in the process left without connections is
  // forgotten first; players they hold connections of stay.
  size_t count;
  net_peers_sweep(kBase + 100000 + NET_PLAYER_KEEP_MS, &count);
  net_peers_reuse();
  unsigned connected;
  const unsigned held = net_peers_known(&connected);
  for (int i = 0; i < kPlayers; i++) {
    net_peer_link link{};
    const net_address player = Address(Slash64("2001:db8:48", i));
    net_peer_link *shed;
    net_refusal_reason why;
    const uint32_t at = kBase + static_cast<uint32_t>(i);
    ASSERT_TRUE(net_peers_admit(&link, &player, 1, 10, NET_RECENT_MS, at, &shed, &why)) << i;
    EXPECT_NE(0, link.owner);
    EXPECT_EQ(1, net_peers_release(&link, at));
  }
  EXPECT_EQ(held + NET_PLAYERS_IDLE_MAX, net_peers_known(&connected));
  EXPECT_EQ(held, connected);
  const net_address oldest_kept = Address(Slash64("2001:db8:48", kBeyond)),
                    newest_forgotten = Address(Slash64("2001:db8:48", kBeyond - 1));
  EXPECT_NE(0, net_peers_index_of(&oldest_kept));
  EXPECT_EQ(0, net_peers_index_of(&newest_forgotten));
  const uint32_t last = kBase + static_cast<uint32_t>(kPlayers - 1);
  net_peers_sweep(last, &count);
  EXPECT_EQ(static_cast<size_t>(kBeyond), count);
  net_peers_reuse();
  net_peers_sweep(last + NET_PLAYER_KEEP_MS - 1, &count);
  EXPECT_EQ(static_cast<size_t>(NET_PLAYERS_IDLE_MAX - 1), count);
  net_peers_reuse();
  net_peers_sweep(last + NET_PLAYER_KEEP_MS, &count);
  EXPECT_EQ(1u, count);
  net_peers_reuse();
  EXPECT_EQ(held, net_peers_known(&connected));
}

// A player that comes again while kept is the same record: what it set and
// its index stay.
TEST(PeersTest, APlayerComingAgainIsKnown) {
  Table table;
  net_peer_link *link = table.Admit("192.0.2.7", kBase, 10);
  const uint16_t index = link->owner;
  net_peers_add_pixels(link, 42);
  net_peers_release(link, kBase + 5);
  net_peer_link *again = table.Admit("192.0.2.7", kBase + 60000, 10);
  EXPECT_EQ(index, again->owner);
  EXPECT_EQ(42u, __atomic_load_n(&again->player->pixels, __ATOMIC_RELAXED));
  EXPECT_EQ(kBase, again->player->first_seen_ms);
}

// --- who is one player ---

struct PlayerCase {
  const char *a, *b;
  bool same;
};

void PrintTo(const PlayerCase &c, std::ostream *os) {
  *os << c.a << " and " << c.b;
}

class PeersPlayerTest : public ::testing::TestWithParam<PlayerCase> {};

// An IPv6 peer is one player with every address of its /64, exactly: the
// next /64 of the same /48 is another player. An IPv4 peer is its address,
// the same whether it came by an IPv4 socket or mapped into IPv6.
TEST_P(PeersPlayerTest, ConnectionsCountForTheirPlayer) {
  const PlayerCase &c = GetParam();
  EXPECT_EQ(c.same, memcmp(Address(c.a).bytes, Address(c.b).bytes, 16) == 0);
  Table table;
  ASSERT_NE(nullptr, table.Admit(c.a, kBase, 100, nullptr, nullptr, 1));
  net_refusal_reason why;
  net_peer_link *second = table.Admit(c.b, kBase, 100, nullptr, &why, 1);
  if (c.same) {
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(NET_REFUSED_PER_ADDRESS, why);
  } else {
    EXPECT_NE(nullptr, second);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeersPlayerTest,
    ::testing::Values(PlayerCase{"2001:db8:1:2::1", "2001:db8:1:2::2", true},
                      // Bit 64 on: still the same /64.
                      PlayerCase{"2001:db8:1:2::1", "2001:db8:1:2:8000::1", true},
                      PlayerCase{"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
                      // Bit 63 apart: neighbouring /64s of one /48.
                      PlayerCase{"2001:db8:1:2::1", "2001:db8:1:3::1", false},
                      PlayerCase{"2001:db8:1:2::1", "2001:db8:1:102::1", false},
                      PlayerCase{"2001:db8:1:2::1", "2001:db8:2:2::1", false},
                      PlayerCase{"192.0.2.4", "::ffff:192.0.2.4", true},
                      PlayerCase{"::ffff:192.0.2.4", "::ffff:192.0.2.5", false},
                      PlayerCase{"192.0.2.4", "192.0.2.5", false},
                      PlayerCase{"192.0.2.4", "2001:db8:1:2::1", false}));

}  // namespace
