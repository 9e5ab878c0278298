// The ban list on its own: what an ADDRESS|PREFIX bans, whom a ban matches,
// how long, and the text the state keeps the bans in, with times of the
// test's choosing.
#include "bans.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net.h"

namespace {

constexpr int64_t kNow = 1767225600;  // 2026-01-01 00:00 UTC.

net_address Player(const std::string &text) {
  sockaddr_storage where;
  EXPECT_TRUE(net_parse_address(text.c_str(), 1, &where)) << text;
  return net_address_of(reinterpret_cast<const sockaddr *>(&where));
}

std::string Format(const ban &b) {
  char text[BANS_TEXT_MAX];
  bans_format(&b, text);
  return text;
}

// Every ban added by a case is lifted at its end: the list is the process's.
class BansTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::vector<ban> held(BANS_MAX);
    const size_t count = bans_list(held.data(), held.size(), 0);
    for (size_t i = 0; i < count; ++i) bans_remove(&held[i]);
  }

  void Ban(const std::string &text, int64_t until = 0) {
    ban b;
    ASSERT_TRUE(bans_parse(text.c_str(), &b)) << text;
    b.until = until;
    ASSERT_TRUE(bans_add(&b)) << text;
  }
};

struct ParseCase {
  const char *text;
  const char *banned;  // As listed; null where the text is refused.
};
const ParseCase kParsed[] = {
    {"10.0.0.5", "10.0.0.5"},
    {"10.0.0.5/32", "10.0.0.5"},
    {"10.0.0.77/24", "10.0.0.0/24"},  // Bits past the prefix are cleared.
    {"0.0.0.0/0", "0.0.0.0/0"},
    {"::ffff:10.0.0.5", "10.0.0.5"},   // An IPv4 address written as IPv6.
    {"2001:db8::1", "2001:db8::/64"},  // A host is handed a whole /64.
    {"2001:db8:1:2:3::/80", "2001:db8:1:2::/64"},
    {"2001:db8:ab::/48", "2001:db8:ab::/48"},
    {"2001:db8:ab::/47", "2001:db8:aa::/47"},
    {"10.0.0.5/33", nullptr},
    {"2001:db8::/129", nullptr},
    {"10.0.0.5/", nullptr},
    {"10.0.0.5/-1", nullptr},
    {"10.0.0.5/2x", nullptr},
    {"10.0.0", nullptr},
    {"localhost", nullptr},
    {"", nullptr},
    {"/24", nullptr},
};

TEST_F(BansTest, ReadsAddressesAndPrefixesAsPlayersAreCounted) {
  for (const ParseCase &c : kParsed) {
    SCOPED_TRACE(c.text);
    ban b;
    const int parsed = bans_parse(c.text, &b);
    EXPECT_EQ(c.banned != nullptr, parsed != 0);
    if (parsed && c.banned != nullptr) {
      EXPECT_EQ(c.banned, Format(b));
    }
  }
}

struct MatchCase {
  const char *ban;
  const char *player;
  bool banned;
};
const MatchCase kMatches[] = {
    {"10.0.0.5", "10.0.0.5", true},
    {"10.0.0.5", "10.0.0.6", false},
    {"10.0.0.0/24", "10.0.0.255", true},
    {"10.0.0.0/24", "10.0.1.0", false},
    {"10.0.0.0/23", "10.0.1.9", true},
    {"0.0.0.0/0", "192.0.2.1", true},
    {"0.0.0.0/0", "2001:db8::1", false},  // IPv4 bans leave IPv6 alone,
    {"::/0", "10.0.0.5", true},           // but all of IPv6 holds IPv4's mapped form.
    {"2001:db8::77", "2001:db8::1234:5678", true},
    {"2001:db8::77", "2001:db8:0:1::77", false},
    {"2001:db8::/48", "2001:db8:0:ffff::1", true},
    {"2001:db8::/48", "2001:db8:1::1", false},
};

TEST_F(BansTest, MatchesThePlayersItNames) {
  for (const MatchCase &c : kMatches) {
    SCOPED_TRACE(std::string(c.ban) + " against " + c.player);
    Ban(c.ban);
    const net_address player = Player(c.player);
    EXPECT_EQ(c.banned, bans_match(&player, kNow) != 0);
    TearDown();
  }
}

TEST_F(BansTest, ABanForMinutesEndsThenAndBanningAgainReplacesIt) {
  Ban("10.0.0.0/24", kNow + 60);
  const net_address player = Player("10.0.0.9");
  EXPECT_TRUE(bans_match(&player, kNow + 59));
  EXPECT_FALSE(bans_match(&player, kNow + 60));
  EXPECT_EQ(0u, bans_list(nullptr, 0, kNow + 60));
  // The same prefix, however written, is one ban.
  Ban("10.0.0.1/24", kNow + 600);
  EXPECT_EQ(1u, bans_list(nullptr, 0, kNow));
  EXPECT_TRUE(bans_match(&player, kNow + 599));
  ban lifted;
  ASSERT_TRUE(bans_parse("10.0.0.0/24", &lifted));
  EXPECT_TRUE(bans_remove(&lifted));
  EXPECT_FALSE(bans_remove(&lifted));
  EXPECT_FALSE(bans_match(&player, kNow));
}

TEST_F(BansTest, HoldsBansMaxAndRefusesOneMore) {
  for (int i = 0; i < BANS_MAX; ++i) {
    Ban("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1");
  }
  ban more;
  ASSERT_TRUE(bans_parse("192.0.2.1", &more));
  EXPECT_FALSE(bans_add(&more));
  // Banning a held prefix again takes no room.
  ban again;
  ASSERT_TRUE(bans_parse("10.0.0.1", &again));
  again.until = kNow + 60;
  EXPECT_TRUE(bans_add(&again));
}

// The state keeps the bans in force as text; reading it back bans the same,
// leaving out the ones ended since and the lines it cannot read.
TEST_F(BansTest, TheTextOfTheBansBansTheSameWhenReadBack) {
  Ban("10.0.0.0/24", kNow + 600);
  Ban("2001:db8::/48");
  Ban("192.0.2.7", kNow - 1);
  char *text = bans_to_text(kNow);
  ASSERT_NE(nullptr, text);
  const std::string saved = text;
  free(text);
  EXPECT_EQ("10.0.0.0/24 1767226200\n2001:db8::/48 0\n", saved);
  TearDown();
  const std::string read_back =
      saved + "nonsense\n10.0.0.5 -3\n10.0.0.6 12 13\n192.0.2.9 1767225000";
  EXPECT_EQ(3u, bans_from_text(read_back.c_str(), kNow));
  EXPECT_EQ(2u, bans_list(nullptr, 0, kNow));
  const net_address in_prefix = Player("10.0.0.200"), in_slash48 = Player("2001:db8:0:5::1");
  EXPECT_TRUE(bans_match(&in_prefix, kNow + 599));
  EXPECT_FALSE(bans_match(&in_prefix, kNow + 600));
  EXPECT_TRUE(bans_match(&in_slash48, kNow + 1000000));
  // A ban that ended before it was read back is not taken.
  const net_address ended = Player("192.0.2.9");
  EXPECT_FALSE(bans_match(&ended, kNow));
}

}  // namespace
