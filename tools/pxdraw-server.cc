/*
 * Keeps one TCP connection on which commands go out in bulk while replies are gathered in a
 * buffer. Connect must succeed first; Send and Size then share the non-blocking socket and that
 * buffer. Both call Receive, which appends what arrived and looks for a refusal or the
 * connection's end before Size takes lines out. Failures return false with a message, and an
 * interrupted wait on a stop request leaves the message empty, which is how callers tell the two
 * apart.
 */
#include "pxdraw-server.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pxdraw {

volatile int stop_requested = 0;

namespace {

// Reply lines kept for Size() at most; servers send one per question, and
// pxdraw asks one at a time.
constexpr size_t kKeptBytes = 64 * 1024;

// Connects `fd` (non-blocking) to `address` within `patience_ms`; 0, or the
// error.
int ConnectWithin(int fd, const addrinfo &address, int patience_ms) {
  if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  // The socket turns writable when the attempt ends, whether it succeeded or failed, so SO_ERROR
  // has to be read to learn which.
  pollfd p = {fd, POLLOUT, 0};
  const int ready = poll(&p, 1, patience_ms);
  if (ready < 0) return errno;
  if (ready == 0) return ETIMEDOUT;
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

PixelServer::~PixelServer() {
  if (fd_ >= 0) close(fd_);
}

// Returns false in every case, so that callers can set the message and leave in one statement.
bool PixelServer::Fail(const std::string &what) {
  error_ = where_ + ": " + what;
  return false;
}

bool PixelServer::Connect(const char *host, const char *port) {
  where_ = std::string(host) + " port " + port;
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo *found = nullptr;
  const int status = getaddrinfo(host, port, &hints, &found);
  if (status != 0) {
    return Fail(std::string("cannot find that host: ") +
                (status == EAI_SYSTEM ? strerror(errno) : gai_strerror(status)));
  }
  int error = EHOSTUNREACH;
  // Stops at the first address that connects. The patience holds for each address: two silent ones
  // take up to 20 s.
  for (const addrinfo *a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
    fd_ = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd_ < 0) {
      error = errno;
      continue;
    }
    error = ConnectWithin(fd_, *a, kPatienceMs);
    if (error != 0) {
      // Back to -1, or the loop would end here and the destructor would close the descriptor a
      // second time.
      close(fd_);
      fd_ = -1;
    }
  }
  freeaddrinfo(found);
  if (fd_ < 0) {
    return Fail(std::string("cannot be reached: ") + strerror(error) +
                (error == ECONNREFUSED ? " (does a server listen there?)" : ""));
  }
  return true;
}

bool PixelServer::Receive(int wait_ms) {
  pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, wait_ms) < 0) {
    if (errno == EINTR && stop_requested) {
      error_.clear();
      return false;
    }
    // Any other signal falls through to the read, which does not block.
    if (errno != EINTR) return Fail(strerror(errno));
  }
  bool ended = false;
  for (;;) {
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n > 0) {
      received_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A reset may follow an error line the server sent: that line tells more.
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  // The server's refusal comes in one line; it closes the connection after.
  for (size_t start = 0; start < received_.size();) {
    const size_t end = received_.find('\n', start);
    // An unfinished line counts only once the connection has ended: "ERROR: ba" waits for its
    // newline, as the rest may still come. Without a newline, substr takes all that is left.
    if (received_.compare(start, 6, "ERROR:") == 0 && (end != std::string::npos || ended)) {
      return Fail("refused: " + received_.substr(start, end - start));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Checked after the scan, so that a refusal line is reported rather than the bare close.
  if (ended) return Fail("closed the connection");
  // Drops the oldest bytes, perhaps cutting a line in two: of 70000 bytes the first 4464 go.
  if (received_.size() > kKeptBytes) received_.erase(0, received_.size() - kKeptBytes);
  return true;
}

bool PixelServer::Size(int *width, int *height) {
  if (!Send("SIZE\n")) return false;
  for (int waited = 0;;) {
    size_t end;
    while ((end = received_.find('\n')) != std::string::npos) {
      std::string line = received_.substr(0, end);
      received_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.compare(0, 5, "SIZE ") != 0) continue;  // An answer to no question of ours.
      char rest;
      // The %c catches trailing text: "SIZE 64 32" converts 2 values, "SIZE 64 32x" 3 and "SIZE
      // 64" 1, and only 2 is accepted.
      if (sscanf(line.c_str(), "SIZE %d %d%c", width, height, &rest) != 2 || *width < 1 ||
          *height < 1) {
        return Fail("answered SIZE with '" + line + "', not 'SIZE width height'");
      }
      return true;
    }
    if (waited >= kPatienceMs)
      return Fail("did not answer SIZE within " + std::to_string(kPatienceMs / 1000) + " s");
    constexpr int kStepMs = 100;
    if (!Receive(kStepMs)) return false;
    // Counts a full step even when Receive returns early, so at most 100 rounds are made.
    waited += kStepMs;
  }
}

bool PixelServer::Send(const std::string &data) {
  size_t sent = 0;
  while (sent < data.size()) {
    pollfd p = {fd_, POLLIN | POLLOUT, 0};
    const int ready = poll(&p, 1, kPatienceMs);
    if (ready < 0 && errno == EINTR) {
      if (stop_requested) {
        error_.clear();
        return false;
      }
      continue;
    }
    if (ready < 0) return Fail(strerror(errno));
    if (ready == 0)
      return Fail("took nothing of what was sent for " + std::to_string(kPatienceMs / 1000) + " s");
    // Reading between writes keeps replies from piling up while a large batch goes out, and
    // notices a refusal before more is sent.
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) && !Receive(0)) return false;
    if (!(p.revents & POLLOUT)) continue;
    // May take only part of the data; sent marks where the next round goes on. MSG_NOSIGNAL turns
    // a closed connection into an error instead of a SIGPIPE that would end the program.
    const ssize_t n =
        send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // Closed by the server: the line it closed with may still be there.
      const std::string why = strerror(errno);
      if (!Receive(0)) return false;
      return Fail("closed the connection (" + why + ")");
    }
  }
  return true;
}

bool ServerTakes(const char *host, const char *port, const std::string &probe) {
  PixelServer trial;
  int width, height;
  // The size itself is dropped; only the arrival of a valid answer counts. A failed connection
  // gives false too.
  return trial.Connect(host, port) && trial.Send(probe) && trial.Size(&width, &height);
}

}  // namespace pxdraw
