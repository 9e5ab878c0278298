// One connection of the pixel server fed through a socket pair instead of
// TCP, read and split by the connection layer as pxwall's loops do, for
// measuring the cost per line without a network, and for tests that choose
// what each read brings:
//
//   FedConnection connection;   // netcb_on_loop, netcb_on_read set by the caller
//   connection.Feed(stream);    // every line handed to netcb_on_read
//   connection.Write(bytes);    // or: written, then read wake-up by wake-up
//   connection.ReadAll();
//   connection.TakeReplies();   // what it answered
#ifndef PXWALL_TESTS_FED_CONNECTION_H
#define PXWALL_TESTS_FED_CONNECTION_H

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "net.h"
#include "px.h"

// `count` lines "PX x y rrggbb" at random pixels of the picture in random
// colours, each ended by a line feed; the same for the same seed.
inline std::string PixelStream(int count, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::string stream;
  char line[64];
  for (int i = 0; i < count; i++) {
    snprintf(line, sizeof(line), "PX %u %u %06x\n", unsigned(random() % PX_WIDTH),
             unsigned(random() % PX_HEIGHT), unsigned(random() & 0xffffff));
    stream += line;
  }
  return stream;
}

// The same pixels as PixelStream(count, seed), as PB records.
inline std::string PixelRecords(int count, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::string stream;
  for (int i = 0; i < count; i++) {
    const unsigned x = unsigned(random() % PX_WIDTH), y = unsigned(random() % PX_HEIGHT);
    const unsigned rgb = unsigned(random() & 0xffffff);
    const char record[] = {'P',       'B',          char(x),         char(x >> 8),
                           char(y),   char(y >> 8), char(rgb >> 16), char(rgb >> 8),
                           char(rgb), char(0xff)};
    stream.append(record, sizeof(record));
  }
  return stream;
}

class FedConnection {
 public:
  // Most written at once: a read takes it whole, with a partial line kept.
  static constexpr size_t kPiece = NET_INPUT_HIGH_WATER - NET_LINE_MAX;

  FedConnection() : base_(event_base_new()) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sockets_) != 0) {
      perror("socketpair");
      exit(1);
    }
    // Room for more than a wake-up's share in the socket.
    const int room = 2 * NET_INPUT_PER_WAKE;
    setsockopt(sockets_[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    loop_.base = base_;
    loop_.listener = &listener_;
    loop_.input = input_;
    loop_.connections = 1;
    if (netcb_on_loop) netcb_on_loop(&loop_);
    bufferevent_pair_new(base_, 0, output_);
    // A buffered event keeps others from draining its output; TakeReplies
    // plays its peer.
    evbuffer_unfreeze(bufferevent_get_output(output_[0]), 1);
    client_.fd = sockets_[0];
    client_.bufev = output_[0];
    client_.loop = &loop_;
    client_.readable = event_new(base_, sockets_[0], EV_READ | EV_PERSIST, netev_on_read, &client_);
  }
  ~FedConnection() {
    if (client_.peer.player != nullptr) net_peers_release(&client_.peer, net_peers_now_ms());
    if (client_.resume != nullptr) event_free(client_.resume);
    event_free(client_.readable);
    free(client_.kept);
    bufferevent_free(output_[0]);
    bufferevent_free(output_[1]);
    close(sockets_[0]);
    close(sockets_[1]);
    event_base_free(base_);
  }
  FedConnection(const FedConnection &) = delete;
  FedConnection &operator=(const FedConnection &) = delete;

  // The replies queued since the last call, taken; a client paused by them
  // goes on, as when its peer reads them.
  std::string TakeReplies() {
    evbuffer *output = bufferevent_get_output(output_[0]);
    evbuffer *passed = bufferevent_get_input(output_[1]);
    std::string replies(evbuffer_get_length(passed) + evbuffer_get_length(output), '\0');
    const size_t first = evbuffer_get_length(passed);
    evbuffer_remove(passed, &replies[0], first);
    evbuffer_remove(output, &replies[first], replies.size() - first);
    if (net_is_held(&client_)) netev_on_write(output_[0], &client_);
    return replies;
  }

  // Counts the connection as one of the player `address` (an IPv4 or IPv6
  // literal), with a budget of `pixels_per_second` (0 for none) for every
  // player of its loop.
  void AdmitAs(const char *address, uint32_t pixels_per_second) {
    sockaddr_storage where;
    net_parse_address(address, 1, &where);
    const net_address player = net_address_of(reinterpret_cast<const sockaddr *>(&where));
    net_peer_link *shed;
    net_refusal_reason why;
    if (!net_peers_admit(&client_.peer, &player, 1u << 20, 1u << 20, NET_RECENT_MS,
                         net_peers_now_ms(), &shed, &why)) {
      fprintf(stderr, "admitting %s failed\n", address);
      exit(1);
    }
    loop_.budget = net_budget_rate_of(pixels_per_second);
  }

  // Where the connection stands (state, offset).
  const net_client &client() const { return client_; }

  void Feed(const std::string &stream) {
    for (size_t at = 0; at < stream.size(); at += kPiece) {
      const size_t piece = std::min(kPiece, stream.size() - at);
      if (write(sockets_[1], stream.data() + at, piece) != static_cast<ssize_t>(piece)) {
        perror("write");
        exit(1);
      }
      Wake();
    }
  }

  // Bytes written for the connection that it has not read yet.
  int Unread() const {
    int unread = 0;
    ioctl(sockets_[0], FIONREAD, &unread);
    return unread;
  }
  void Write(const std::string &bytes) {
    if (write(sockets_[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      perror("write");
      exit(1);
    }
  }
  // One wake-up of the connection's loop for its input.
  void Wake() { netev_on_read(sockets_[0], EV_READ, &client_); }
  // Wakes the connection until it has read all that waits or stops reading.
  void ReadAll() {
    while (Unread() > 0 && client_.state == NET_OPEN && !net_is_held(&client_)) Wake();
  }

 private:
  event_base *const base_;
  int sockets_[2];
  char input_[NET_INPUT_HIGH_WATER + NET_INPUT_SLACK];
  // The loop's listener, which listens nowhere; the wall is not paused.
  net_listener listener_{};
  net_loop loop_{};
  bufferevent *output_[2];
  net_client client_{};
};

#endif  // PXWALL_TESTS_FED_CONNECTION_H
