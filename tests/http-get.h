// A plain HTTP GET for tests of the servers' HTTP endpoints (pxwall's
// --http, the emulated wall's view).
#ifndef PXWALL_TESTS_HTTP_GET_H
#define PXWALL_TESTS_HTTP_GET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>

// Every wait for an answer gives up after this long.
constexpr auto kHttpPatience = std::chrono::seconds(60);

// A GET of `path` over a connection of its own to `address` (IPv4 or IPv6,
// e.g. "127.0.0.1:8080", "[::1]:8080"); the status code (0 without an answer)
// and the body, and the head if `head` is given.
inline int HttpGet(const std::string &address, const std::string &path, std::string *body,
                   std::string *head = nullptr) {
  const size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  const bool six = host.front() == '[';
  if (six) host = host.substr(1, host.size() - 2);
  sockaddr_storage where{};
  socklen_t length;
  if (six) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&where);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr);
    length = sizeof(*in6);
  } else {
    auto *in = reinterpret_cast<sockaddr_in *>(&where);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, host.c_str(), &in->sin_addr);
    length = sizeof(*in);
  }
  const int fd = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval patience{std::chrono::seconds(kHttpPatience).count(), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr *>(&where), length) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char chunk[65536];
      for (ssize_t n; (n = recv(fd, chunk, sizeof(chunk), 0)) > 0;) {
        reply.append(chunk, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  const size_t end = reply.find("\r\n\r\n");
  int status = 0;
  if (end == std::string::npos || sscanf(reply.c_str(), "HTTP/1.1 %d", &status) != 1) return 0;
  *body = reply.substr(end + 4);
  if (head != nullptr) *head = reply.substr(0, end + 2);
  return status;
}

#endif  // PXWALL_TESTS_HTTP_GET_H
