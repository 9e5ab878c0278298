// Ephemeral TCP ports of the loopback address: one held by a listener of the
// test's own (a port already in use), or one that nothing listens on, for a
// server the test starts, e.g. a view at "127.0.0.1:" + std::to_string(port).
#ifndef PXWALL_TESTS_LOOPBACK_PORT_H
#define PXWALL_TESTS_LOOPBACK_PORT_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Listens on a port the kernel hands out until the object goes.
class LoopbackListener {
 public:
  LoopbackListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(sin);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin))) << strerror(errno);
    EXPECT_EQ(0, listen(fd_, 1)) << strerror(errno);
    EXPECT_EQ(0, getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &length)) << strerror(errno);
    port_ = ntohs(sin.sin_port);
  }
  ~LoopbackListener() { close(fd_); }
  LoopbackListener(const LoopbackListener &) = delete;
  LoopbackListener &operator=(const LoopbackListener &) = delete;

  uint16_t port() const { return port_; }

 private:
  const int fd_;
  uint16_t port_ = 0;
};

// A port given up again at once: another program could take it before the
// test's server does, but rarely.
inline uint16_t FreeLoopbackPort() {
  return LoopbackListener().port();
}

#endif  // PXWALL_TESTS_LOOPBACK_PORT_H
