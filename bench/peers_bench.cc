// What admitting a newcomer at the bound in all costs with many connections
// held, each by a player of its own (the /64s of one /48), and what a read
// that completed lines costs the table.
//
//   build/bench/peers_bench
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "net.h"
#include "peers.h"

namespace {

constexpr uint32_t kStart = 1000000;

// The player of number `i`: a /64 of 2001:db8:48::/48 and the /48s after it.
net_address Player(uint32_t i) {
  net_address address;
  memset(&address, 0, sizeof(address));
  const uint8_t prefix[] = {0x20, 0x01, 0x0d, 0xb8};
  memcpy(address.bytes, prefix, sizeof(prefix));
  address.bytes[4] = static_cast<uint8_t>(i >> 24);
  address.bytes[5] = static_cast<uint8_t>(0x48 + (i >> 16));
  address.bytes[6] = static_cast<uint8_t>(i >> 8);
  address.bytes[7] = static_cast<uint8_t>(i);
  return address;
}

// `holders` connections admitted at kStart, one per player; each completes
// a line at `line_ms` if that is not 0. Released at the end.
class Holders {
 public:
  Holders(int holders, uint32_t line_ms) : links_(static_cast<size_t>(holders) + 1) {
    for (int i = 0; i < holders; i++) {
      const net_address player = Player(static_cast<uint32_t>(i));
      net_peer_link *shed;
      net_refusal_reason why;
      net_peers_admit(&links_[i], &player, 1, holders, NET_RECENT_MS, kStart, &shed, &why);
      if (line_ms != 0) net_peers_completed(&links_[i], line_ms);
    }
  }
  ~Holders() {
    for (net_peer_link &link : links_) {
      if (link.peer != nullptr) net_peers_release(&link, 0);
    }
  }
  net_peer_link *spare() { return &links_.back(); }

 private:
  std::vector<net_peer_link> links_;
};

// Silent holders: every newcomer, of a player of its own, takes the place of
// the one silent longest, whose record the next newcomer's link reuses.
void BM_AdmitAtTheBound(benchmark::State &state) {
  const int holders = static_cast<int>(state.range(0));
  Holders held(holders, 0);
  net_peer_link *link = held.spare();
  uint32_t player = static_cast<uint32_t>(holders), now = kStart + 2 * NET_RECENT_MS;
  for (auto _ : state) {
    const net_address address = Player(player++);
    net_peer_link *shed;
    net_refusal_reason why;
    if (!net_peers_admit(link, &address, 1, static_cast<unsigned>(holders), NET_RECENT_MS, now++,
                         &shed, &why)) {
      state.SkipWithError("refused");
      break;
    }
    link = shed;
  }
}
BENCHMARK(BM_AdmitAtTheBound)->Arg(16)->Arg(1024)->Arg(16000)->Arg(65536);

// Holders kept by their lines: every newcomer looks at NET_SHED_LOOKS of them
// and is refused, the most a newcomer costs.
void BM_AdmitRefusedAmongKept(benchmark::State &state) {
  const int holders = static_cast<int>(state.range(0));
  Holders held(holders, kStart + NET_RECENT_MS + 1000);
  net_peer_link *link = held.spare();
  const net_address address = Player(static_cast<uint32_t>(holders));
  for (auto _ : state) {
    net_peer_link *shed;
    net_refusal_reason why;
    if (net_peers_admit(link, &address, 1, static_cast<unsigned>(holders), NET_RECENT_MS,
                        kStart + NET_RECENT_MS + 2000, &shed, &why)) {
      state.SkipWithError("admitted");
      break;
    }
  }
}
BENCHMARK(BM_AdmitRefusedAmongKept)->Arg(1024)->Arg(16000)->Arg(65536);

// A read that completed lines, once a millisecond: the connection takes the
// front of the order, under the table's lock, every NET_ORDER_GRAIN_MS.
void BM_LinesCompleted(benchmark::State &state) {
  Holders held(static_cast<int>(state.range(0)), 0);
  net_peer_link *link = held.spare();
  const net_address address = Player(UINT32_MAX);
  net_peer_link *shed;
  net_refusal_reason why;
  net_peers_admit(link, &address, 1, UINT32_MAX, NET_RECENT_MS, kStart, &shed, &why);
  uint32_t now = kStart;
  for (auto _ : state) net_peers_completed(link, now++);
}
BENCHMARK(BM_LinesCompleted)->Arg(16000);

}  // namespace
