// A network namespace of the test's own, with only a loopback interface: its
// ports collide with nothing else on the machine, and the kernel's TCP
// counters (/proc/net/snmp, /proc/net/netstat) count only its traffic.
#ifndef PXWALL_TESTS_OWN_NETWORK_H
#define PXWALL_TESTS_OWN_NETWORK_H

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Moves the calling thread (and the threads and processes it starts from now
// on) into a new network namespace and brings its loopback up. False, and
// nothing changed, where that is impossible (not root).
inline bool EnterOwnNetwork() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_GE(fd, 0) << strerror(errno);
  ifreq lo{};
  strcpy(lo.ifr_name, "lo");
  EXPECT_EQ(0, ioctl(fd, SIOCGIFFLAGS, &lo)) << strerror(errno);
  lo.ifr_flags |= IFF_UP;
  EXPECT_EQ(0, ioctl(fd, SIOCSIFFLAGS, &lo)) << strerror(errno);
  close(fd);
  return true;
}

// Gives the loopback interface of the test's own network the IPv6 address
// `text` as well (one of its /128, so that nothing else becomes local).
inline void AddLoopbackAddress(const char *text) {
  // The kernel's struct in6_ifreq, which the C library does not declare.
  struct {
    in6_addr address;
    uint32_t prefix_length;
    int interface_index;
  } request{};
  ASSERT_EQ(1, inet_pton(AF_INET6, text, &request.address)) << text;
  request.prefix_length = 128;
  request.interface_index = static_cast<int>(if_nametoindex("lo"));
  const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(0, ioctl(fd, SIOCSIFADDR, &request)) << text << ": " << strerror(errno);
  close(fd);
  // The kernel may take a moment before the address can be bound.
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = request.address;
  for (int tries = 0; tries < 200; tries++) {
    const int probe = socket(AF_INET6, SOCK_STREAM, 0);
    const bool bound = bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    close(probe);
    if (bound) return;
    usleep(10 * 1000);
  }
  ADD_FAILURE() << text << " cannot be bound: " << strerror(errno);
}

#endif  // PXWALL_TESTS_OWN_NETWORK_H
