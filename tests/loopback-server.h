// The connection layer listening on an ephemeral loopback port, with an event
// loop the test steps itself, and blocking-free clients to talk to it.
//
//   LoopbackServer server;             // netcb_ slots set by the test
//   LoopbackClient client(server.port());
//   client.Send("HELP\n");
//   ASSERT_TRUE(server.RunUntil([&] { return client.Received(n); }));
//
// With one loop everything runs on the test's thread, so server state can be
// read between loop steps without locks.
#ifndef PXWALL_TESTS_LOOPBACK_SERVER_H
#define PXWALL_TESTS_LOOPBACK_SERVER_H

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net.h"

class LoopbackServer {
 public:
  // Longest a RunUntil waits for its condition before it gives up.
  static constexpr int kPatienceSeconds = 10;
  // Longest the destructor waits for connections to be released; a client
  // that outlives its server only costs this wait.
  static constexpr int kReleasePatienceMs = 2000;

  // Spreads connections over `loops` event loops: the first, which also
  // listens, is stepped by the test's thread; every other one runs on a
  // thread of its own until the server is destroyed.
  // It listens on `address` (null: every address of both families) within
  // `bounds`, in a process prepared as the server's (net_prepare_process).
  explicit LoopbackServer(int loops = 1, const net_bounds &bounds = net_default_bounds(),
                          const char *address = "127.0.0.1") {
    if (loops > 1) evthread_use_pthreads();
    for (int i = 0; i < loops; i++) bases_.push_back(event_base_new());
    net_prepare_process();
    listener_ = net_listen(bases_.data(), loops, address, 0, &bounds);
    port_ = listener_->port;
    for (int i = 1; i < loops; i++) threads_.emplace_back(net_loop_thread, bases_[i]);
  }
  // Connections whose clients have gone are released first (a refusal
  // lingers until its peer's end of file), so that none is left behind.
  ~LoopbackServer() {
    RunUntil([this] { return Connections() == 0; }, kReleasePatienceMs);
    for (size_t i = 1; i < bases_.size(); i++) event_base_loopbreak(bases_[i]);
    for (std::thread &thread : threads_) thread.join();
    net_listener_free(listener_);
    for (event_base *base : bases_) event_base_free(base);
  }
  LoopbackServer(const LoopbackServer &) = delete;
  LoopbackServer &operator=(const LoopbackServer &) = delete;

  uint16_t port() const { return port_; }
  // The bounds it serves within.
  const net_bounds &bounds() const { return listener_->bounds; }
  const net_listener *listener() const { return listener_; }
  // The first loop's base.
  event_base *base() { return bases_[0]; }
  // Connections open or being handed over, over all loops.
  unsigned Connections() const {
    unsigned open = 0;
    for (int i = 0; i < listener_->loop_count; i++) {
      open += __atomic_load_n(&listener_->loops[i].connections, __ATOMIC_RELAXED);
    }
    return open;
  }

  // Steps the first loop until `done` holds; false if it still does not
  // after `patience_ms`. With other loops, whose progress the first does not
  // see, `done` is also looked at every few milliseconds.
  bool RunUntil(const std::function<bool()> &done, int patience_ms = kPatienceSeconds * 1000) {
    bool expired = false;
    timeval patience{patience_ms / 1000, patience_ms % 1000 * 1000};
    event *timer = evtimer_new(
        base(), [](evutil_socket_t, short, void *flag) { *static_cast<bool *>(flag) = true; },
        &expired);
    evtimer_add(timer, &patience);
    event *tick = event_new(
        base(), -1, EV_PERSIST, [](evutil_socket_t, short, void *) {}, nullptr);
    const timeval often{0, 5 * 1000};
    if (bases_.size() > 1) event_add(tick, &often);
    while (!done() && !expired) event_base_loop(base(), EVLOOP_ONCE);
    event_free(tick);
    event_free(timer);
    return !expired || done();
  }

 private:
  std::vector<event_base *> bases_;
  std::vector<std::thread> threads_;
  net_listener *listener_;
  uint16_t port_;
};

// A client socket connected to the server, from `from` (a loopback address,
// host byte order). Receiving never blocks: the test pumps it between loop
// steps through the Received/Closed conditions, which also make the server's
// loop wake when more arrives for the client.
class LoopbackClient {
 public:
  explicit LoopbackClient(LoopbackServer &server, int receive_buffer = 0,
                          uint32_t from = INADDR_LOOPBACK)
      : LoopbackClient(server, IPv4Text(from), "127.0.0.1", receive_buffer) {}
  // From address literal `from` to `to` (IPv4 or IPv6, both of one family).
  LoopbackClient(LoopbackServer &server, const std::string &from, const std::string &to,
                 int receive_buffer = 0) {
    sockaddr_storage source, server_address;
    EXPECT_TRUE(net_parse_address(from.c_str(), 0, &source)) << from;
    EXPECT_TRUE(net_parse_address(to.c_str(), server.port(), &server_address)) << to;
    const socklen_t length =
        source.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    fd_ = socket(source.ss_family, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr *>(&source), length))
        << from << ": " << strerror(errno);
    EXPECT_EQ(0, connect(fd_, reinterpret_cast<sockaddr *>(&server_address), length))
        << to << ": " << strerror(errno);
    wake_ = event_new(
        server.base(), fd_, EV_READ, [](evutil_socket_t, short, void *) {}, nullptr);
  }
  ~LoopbackClient() { Close(); }
  LoopbackClient(const LoopbackClient &) = delete;
  LoopbackClient &operator=(const LoopbackClient &) = delete;

  static std::string IPv4Text(uint32_t address) {
    in_addr in{htonl(address)};
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &in, text, sizeof(text));
  }

  // Sends all of `data` (the server need not read meanwhile: loopback takes
  // small amounts at once).
  void Send(const std::string &data) {
    ASSERT_EQ(static_cast<ssize_t>(data.size()), send(fd_, data.data(), data.size(), 0));
  }
  // Sends what the socket takes now; the number of bytes taken.
  size_t SendSome(const char *data, size_t len) {
    ssize_t n = send(fd_, data, len, MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  // Ends the sending side, as nc does at the end of its input; receiving goes on.
  void ShutdownSending() { EXPECT_EQ(0, shutdown(fd_, SHUT_WR)) << strerror(errno); }
  void Close() {
    if (fd_ < 0) return;
    event_free(wake_);
    close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an end of file.
  void Reset() {
    const linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    Close();
  }

  // Reads what has arrived; true once `bytes` bytes are in received().
  bool Received(size_t bytes) {
    Pump();
    return received_.size() >= bytes;
  }
  // Reads what has arrived; true once the server has closed (end of file, or a
  // reset when it closed with input left unread).
  bool Closed() {
    Pump();
    return closed_;
  }
  // Makes every later pump read at most `bytes`, as a slow reader would.
  void ReadSlowly(size_t bytes) { read_limit_ = bytes; }
  const std::string &received() const { return received_; }
  // The error that ended the connection: 0 for a plain end of file.
  int close_error() const { return close_error_; }

 private:
  void Pump() {
    char chunk[65536];
    size_t left = read_limit_ > 0 ? read_limit_ : SIZE_MAX;
    while (fd_ >= 0 && !closed_) {
      if (left == 0) {
        // More may be waiting: the next loop step comes back at once.
        if (!event_pending(wake_, EV_READ, nullptr)) event_add(wake_, nullptr);
        break;
      }
      ssize_t n = recv(fd_, chunk, std::min(sizeof(chunk), left), MSG_DONTWAIT);
      if (n > 0) {
        received_.append(chunk, static_cast<size_t>(n));
        left -= static_cast<size_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed_ = true;
        close_error_ = n == 0 ? 0 : errno;
      } else {
        if (!event_pending(wake_, EV_READ, nullptr)) event_add(wake_, nullptr);
        break;
      }
    }
  }

  int fd_;
  event *wake_;
  std::string received_;
  size_t read_limit_ = 0;
  bool closed_ = false;
  int close_error_ = 0;
};

#endif  // PXWALL_TESTS_LOOPBACK_SERVER_H
