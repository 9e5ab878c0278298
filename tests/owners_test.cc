// The map of who drew each pixel last: written with the pixel by every kind
// of drawing over loopback sockets, counted, erased, and cleared of players
// the table forgets before their indexes go to others.
#include "owners.h"

#include <string.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake-loops.h"
#include "loopback-server.h"
#include "pb-record.h"
#include "px-draw.h"
#include "px-picture.h"
#include "px.h"

namespace {

net_address Address(const char *text) {
  sockaddr_storage where;
  EXPECT_TRUE(net_parse_address(text, 1, &where)) << text;
  return net_address_of(reinterpret_cast<const sockaddr *>(&where));
}

uint16_t OwnerAt(uint32_t x, uint32_t y) {
  return px_picture_owner(size_t{y} * px_server.width + x);
}

uint32_t ColourAt(uint32_t x, uint32_t y) {
  return px_picture_read(nullptr, size_t{y} * px_server.width + x);
}

void ClearWall() {
  px_picture_set(std::vector<uint32_t>(px_layers.size).data());
}

// What two players send, one after the other, and who owns which pixel then:
// 'a' (127.0.0.1), 'b' (127.0.0.2) or '-' (nobody).
struct OwnerCase {
  const char *name;
  bool alpha;
  std::string a, b;
  std::map<std::pair<int, int>, char> owners;
  uint32_t owned_by_a, owned_by_b;  // In all.
};
void PrintTo(const OwnerCase &c, std::ostream *os) {
  *os << c.name;
}

class OwnersTest : public ::testing::TestWithParam<OwnerCase> {
 protected:
  OwnersTest() {
    px_set_callbacks();
    ClearWall();
  }
  ~OwnersTest() override { px_server.alpha = 0; }
};

// On one loop, and on two: each player's connection on a loop of its own,
// drawing into its layer, the other's pixels in the other's.
TEST_P(OwnersTest, TheLastToDrawAPixelOwnsIt) {
  const OwnerCase &c = GetParam();
  px_server.alpha = c.alpha;
  for (const int loops : {1, 2}) {
    SCOPED_TRACE(std::to_string(loops) + " loops");
    ClearWall();
    LoopbackServer server(loops);
    const char *kFrom[] = {"127.0.0.1", "127.0.0.2"};
    const std::string *kSent[] = {&c.a, &c.b};
    LoopbackClient first(server, kFrom[0], "127.0.0.1"), second(server, kFrom[1], "127.0.0.1");
    LoopbackClient *clients[] = {&first, &second};
    ASSERT_TRUE(server.RunUntil([] { return px_clientcount() == 2; }));
    if (loops == 2) {
      ASSERT_EQ(1u, __atomic_load_n(&px_server.loops[0].connections, __ATOMIC_RELAXED));
      ASSERT_EQ(1u, __atomic_load_n(&px_server.loops[1].connections, __ATOMIC_RELAXED));
    }
    for (int player = 0; player < 2; player++) {
      LoopbackClient &client = *clients[player];
      // SIZE's reply comes once every line before it is drawn.
      client.Send(*kSent[player] + "SIZE\n");
      ASSERT_TRUE(server.RunUntil([&] {
        return client.Received(0) && client.received().find("SIZE") != std::string::npos;
      }));
    }
    const net_address players[] = {Address(kFrom[0]), Address(kFrom[1])};
    const uint16_t a = net_peers_index_of(&players[0]), b = net_peers_index_of(&players[1]);
    ASSERT_NE(0, a);
    ASSERT_NE(0, b);
    ASSERT_NE(a, b);
    for (const auto &owner : c.owners) {
      SCOPED_TRACE(std::to_string(owner.first.first) + " " + std::to_string(owner.first.second));
      const uint16_t expected = owner.second == 'a' ? a : owner.second == 'b' ? b : 0;
      EXPECT_EQ(expected, OwnerAt(owner.first.first, owner.first.second));
    }
    std::vector<uint32_t> counts(NET_PLAYER_INDEXES + 1);
    px_owners_count(counts.data());
    EXPECT_EQ(c.owned_by_a, counts[a]);
    EXPECT_EQ(c.owned_by_b, counts[b]);
    EXPECT_EQ(px_server.width * px_server.height - c.owned_by_a - c.owned_by_b, counts[0]);
    first.Close();
    second.Close();
    ASSERT_TRUE(server.RunUntil([] { return px_clientcount() == 0; }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnersTest,
    ::testing::Values(
        OwnerCase{
            "Px", false, "PX 1 1 ff0000\nPX 2 1 80\n", "", {{{1, 1}, 'a'}, {{2, 1}, 'a'}}, 2, 0},
        OwnerCase{"TheLastDrawerOwns",
                  false,
                  "PX 1 1 ff0000\nPX 2 2 ff0000\n",
                  "PX 1 1 00ff00\n",
                  {{{1, 1}, 'b'}, {{2, 2}, 'a'}},
                  1,
                  1},
        OwnerCase{"Pb",
                  false,
                  Pb(2, 3, 0xff0000) + Pb(4, 3, 0xff0000),
                  Pb(4, 3, 0x00ff00),
                  {{{2, 3}, 'a'}, {{4, 3}, 'b'}},
                  1,
                  1},
        OwnerCase{"OffsetOwnsWhereItLands",
                  false,
                  "OFFSET 10 5\nPX 1 1 ff0000\n" + Pb(2, 2, 0xff0000),
                  "",
                  {{{11, 6}, 'a'}, {{12, 7}, 'a'}, {{1, 1}, '-'}, {{2, 2}, '-'}},
                  2,
                  0},
        // Blended over, the pixel is the blender's; with alpha 0 nothing is
        // drawn, and nothing taken.
        OwnerCase{"AlphaBlends",
                  true,
                  "PX 4 4 ff0000\nPX 5 4 ff0000\n",
                  "PX 4 4 00ff0080\nPX 5 4 00ff0000\n" + Pb(6, 4, 0x0000ff, 0),
                  {{{4, 4}, 'b'}, {{5, 4}, 'a'}, {{6, 4}, '-'}},
                  1,
                  1},
        OwnerCase{"AlphaIgnoredWithoutBlending",
                  false,
                  "PX 5 4 ff0000\n",
                  "PX 5 4 00ff0000\n",
                  {{{5, 4}, 'b'}},
                  0,
                  1},
        // Off the wall nothing is owned; reading takes nothing.
        OwnerCase{"OffTheWallAndReads",
                  false,
                  "PX 192 0 ffffff\nPX 0 128 ffffff\n" + Pb(1000, 2, 0xffffff) + "PX 3 3 ff\n",
                  "PX 3 3\nPX 3 3 \n",
                  {{{3, 3}, 'a'}},
                  1,
                  0}),
    [](const ::testing::TestParamInfo<OwnerCase> &info) { return info.param.name; });

// Draws white at (x, y) as a line of player `owner` read by loop 0.
void DrawAs(FakeLoops &loops, uint16_t owner, uint32_t x, uint32_t y) {
  loops.Read(0);
  loops.Draw(0, x, y, 0xffffff, 0xff, owner);
}

// Erasing a player blackens its pixels and owns them to nobody; another's
// stay.
TEST(OwnersMapTest, ErasingBlackensOnlyThePlayersPixels) {
  FakeLoops loops(1);
  ClearWall();
  DrawAs(loops, 7, 1, 1);
  DrawAs(loops, 7, 2, 1);
  DrawAs(loops, 8, 3, 1);
  const uint16_t seven = 7;
  EXPECT_EQ(2u, px_picture_erase(&seven, 1));
  EXPECT_EQ(0u, ColourAt(1, 1));
  EXPECT_EQ(0, OwnerAt(2, 1));
  EXPECT_EQ(0xffffffu, ColourAt(3, 1));
  EXPECT_EQ(8, OwnerAt(3, 1));
  std::vector<std::pair<uint32_t, uint32_t>> listed;
  EXPECT_EQ(1u,
            px_owners_each(
                8,
                [](uint32_t x, uint32_t y, void *arg) {
                  static_cast<std::vector<std::pair<uint32_t, uint32_t>> *>(arg)->push_back({x, y});
                },
                &listed));
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{3, 1}}), listed);
}

// A player the table forgets leaves its pixels owned by nobody before its
// index goes to a newcomer, which so inherits none of them; the pixels of
// players not forgotten stay theirs.
TEST(OwnersMapTest, AForgottenPlayersIndexComesFreeOfItsPixels) {
  FakeLoops loops(1);
  ClearWall();
  netcb_on_forgotten = px_owners_forget;
  constexpr uint32_t kStart = 1000;
  net_peer_link first{}, kept{}, newcomer{};
  net_peer_link *shed;
  net_refusal_reason why;
  const net_address gone = Address("2001:db8:1::1"), stays = Address("2001:db8:2::1");
  ASSERT_TRUE(net_peers_admit(&first, &gone, 10, 100, NET_RECENT_MS, kStart, &shed, &why));
  ASSERT_TRUE(net_peers_admit(&kept, &stays, 10, 100, NET_RECENT_MS, kStart, &shed, &why));
  DrawAs(loops, first.owner, 5, 5);
  DrawAs(loops, first.owner, 6, 5);
  DrawAs(loops, kept.owner, 7, 5);
  net_peers_release(&first, kStart + 1);
  size_t count;
  // Kept a while after its last connection,
  net_peers_sweep(kStart + NET_PLAYER_KEEP_MS, &count);
  EXPECT_EQ(0u, count);
  net_peers_reuse();
  EXPECT_NE(0, net_peers_index_of(&gone));
  // then forgotten.
  const uint16_t *forgotten = net_peers_sweep(kStart + 1 + NET_PLAYER_KEEP_MS, &count);
  ASSERT_EQ(1u, count);
  EXPECT_EQ(first.owner, forgotten[0]);
  EXPECT_EQ(0, net_peers_index_of(&gone));
  px_owners_forget(forgotten, count);
  net_peers_reuse();
  EXPECT_EQ(0, OwnerAt(5, 5));
  EXPECT_EQ(0, OwnerAt(6, 5));
  EXPECT_EQ(kept.owner, OwnerAt(7, 5));
  const net_address fresh = Address("2001:db8:3::1");
  ASSERT_TRUE(net_peers_admit(&newcomer, &fresh, 10, 100, NET_RECENT_MS,
                              kStart + 2 + NET_PLAYER_KEEP_MS, &shed, &why));
  EXPECT_EQ(first.owner, newcomer.owner);
  std::vector<uint32_t> counts(NET_PLAYER_INDEXES + 1);
  px_owners_count(counts.data());
  EXPECT_EQ(0u, counts[newcomer.owner]);
  net_peers_release(&kept, kStart + 3);
  net_peers_release(&newcomer, kStart + 3);
}

// The players at the top by what they own, most first; players without
// connections only while they own pixels.
TEST(OwnersMapTest, TheTopPlayersOwnMostFirst) {
  FakeLoops loops(1);
  ClearWall();
  constexpr uint32_t kNow = 5000;
  const char *kPlayers[] = {"192.0.2.1", "192.0.2.2", "2001:db8:5:6::9", "192.0.2.4"};
  const int kOwned[] = {2, 5, 3, 0};
  net_peer_link links[4] = {};
  net_peer_link *shed;
  net_refusal_reason why;
  for (int i = 0; i < 4; i++) {
    const net_address address = Address(kPlayers[i]);
    ASSERT_TRUE(net_peers_admit(&links[i], &address, 10, 100, NET_RECENT_MS, kNow, &shed, &why));
    for (int p = 0; p < kOwned[i]; p++)
      DrawAs(loops, links[i].owner, static_cast<uint32_t>(p), static_cast<uint32_t>(i));
    net_peers_add_pixels(&links[i], static_cast<uint64_t>(10 * (i + 1)));
  }
  // Gone, owning nothing: not listed.
  net_peers_release(&links[3], kNow);
  net_player_info top[2];
  size_t players;
  ASSERT_EQ(2u, px_players_top(top, 2, &players));
  EXPECT_EQ(3u, players);
  char text[NET_ADDRESS_TEXT_MAX];
  net_address_text(&top[0].address, text);
  EXPECT_STREQ("192.0.2.2", text);
  EXPECT_EQ(5u, top[0].owned);
  EXPECT_EQ(20u, top[0].pixels);
  EXPECT_EQ(1u, top[0].connections);
  net_address_text(&top[1].address, text);
  EXPECT_STREQ("2001:db8:5:6::/64", text);
  EXPECT_EQ(3u, top[1].owned);
  for (int i = 0; i < 3; i++) net_peers_release(&links[i], kNow);
}

}  // namespace
