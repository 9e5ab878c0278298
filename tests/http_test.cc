// The HTTP endpoint in the test's process, built with its bound on a
// connection's time in all cut to HTTP_CONNECTION_SECONDS (tests/CMakeLists.txt),
// so that the bound shows without waiting its 30 s; pxwall_test looks at what
// it serves.
#include "http.h"

#include <errno.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "loopback-port.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kBound(HTTP_CONNECTION_SECONDS);
static_assert(HTTP_CONNECTION_SECONDS < HTTP_IDLE_SECONDS, "a busy client outlasts the bound");

// What a client sends, again and again, to keep its connection busy.
struct BusyCase {
  const char *name;
  std::string each_time;
};
void PrintTo(const BusyCase &c, std::ostream *os) {
  *os << c.name;
}

class HttpBoundTest : public ::testing::TestWithParam<BusyCase> {};

// However busy a connection keeps, it is closed HTTP_CONNECTION_SECONDS after
// it opened, not before, and not much later on a loaded machine either: a
// slip of its unit to milliseconds would hold it for hours.
TEST_P(HttpBoundTest, ClosesAConnectionAfterItsTimeInAll) {
  evthread_use_pthreads();
  const std::string text = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  sockaddr_storage address;
  ASSERT_TRUE(http_parse_address(text.c_str(), &address));
  http_start(&address, text.c_str(), nullptr, nullptr);

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const Clock::time_point opened = Clock::now();
  ASSERT_TRUE(connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(sockaddr_in)) == 0 ||
              errno == EINPROGRESS)
      << strerror(errno);
  // Far beyond the bound and what a loaded machine adds to it.
  const Clock::time_point deadline = opened + 5 * kBound;
  bool closed = false;
  while (!closed && Clock::now() < deadline) {
    (void)!send(fd, GetParam().each_time.data(), GetParam().each_time.size(), MSG_NOSIGNAL);
    usleep(100 * 1000);
    char replies[65536];
    ssize_t n;
    while ((n = recv(fd, replies, sizeof(replies), 0)) > 0) {
    }
    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
  const auto lasted = Clock::now() - opened;
  close(fd);
  EXPECT_TRUE(closed) << "still open after " << 5 * kBound.count() << " s";
  EXPECT_GE(lasted, kBound);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, HttpBoundTest,
    ::testing::Values(BusyCase{"TricklingARequest", "X"},
                      BusyCase{"AskingAgainAndAgain", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"}),
    [](const ::testing::TestParamInfo<BusyCase> &info) { return info.param.name; });

}  // namespace
