// A network namespace of the test's own, with only a loopback interface: its
// ports collide with nothing else on the machine, and the kernel's TCP
// counters (/proc/net/snmp, /proc/net/netstat) count only its traffic.
#ifndef PXWALL_TESTS_OWN_NETWORK_H
#define PXWALL_TESTS_OWN_NETWORK_H

#include <errno.h>
#include <net/if.h>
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

#endif  // PXWALL_TESTS_OWN_NETWORK_H
