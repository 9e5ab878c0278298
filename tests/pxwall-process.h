// pxwall as a program on the emulated wall: started in a folder of its own
// (Pxwall), spoken to over TCP by blocking clients (Client), looked at
// through the wall's PNG snapshots (Picture).
//
//   Pxwall pxwall({}, {"--port", std::to_string(FreeLoopbackPort()), "--bind", "127.0.0.1"});
//   std::unique_ptr<Client> client = pxwall.ConnectWhenListening(INADDR_LOOPBACK, port);
//
// The snapshots show each LED where it is wired (x in clocking order, chain 1
// below chain 0). pxwall is staged through the emulator's PXWALL_EMU_
// settings: a test that includes this belongs to builds where the emulator is
// the platform.
#ifndef PXWALL_TESTS_PXWALL_PROCESS_H
#define PXWALL_TESTS_PXWALL_PROCESS_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test-folder.h"

extern char **environ;

constexpr uint16_t kPort = 1337;
// Every wait for the other process gives up after this long.
constexpr auto kPatience = std::chrono::seconds(60);
// pxwall burns a core while it runs; should this test die without ending it,
// the kernel does so after this much CPU time.
constexpr rlim_t kCpuSeconds = 180;
// Long enough for several refreshes even in sanitizer builds, where one
// refresh of the twelve panels takes about 300 ms.
constexpr int kSnapshotMs = 1000;

using Clock = std::chrono::steady_clock;

// A blocking connection to pxwall; every send and receive gives up after
// kPatience.
class Client {
 public:
  // A client of IPv4, or of IPv6 if `ipv6`.
  explicit Client(bool ipv6 = false) : fd_(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0)) {
    const timeval patience{std::chrono::seconds(kPatience).count(), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof(patience));
  }
  ~Client() { close(fd_); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Connects from `address` (host byte order) from now on, for a client of
  // IPv4.
  bool From(uint32_t address) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(address);
    return bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0;
  }
  // `address` in host byte order.
  bool Connect(uint32_t address = INADDR_LOOPBACK, uint16_t port = kPort) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(address);
    sin.sin_port = htons(port);
    return connect(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0;
  }
  // To ::1, for a client of IPv6.
  bool ConnectIPv6(uint16_t port = kPort) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    sin6.sin6_port = htons(port);
    return connect(fd_, reinterpret_cast<sockaddr *>(&sin6), sizeof(sin6)) == 0;
  }
  int fd() const { return fd_; }

  void Send(const std::string &data) {
    for (size_t sent = 0; sent < data.size();) {
      const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << strerror(errno);
      sent += static_cast<size_t>(n);
    }
  }
  // The next line without its line feed; empty if none arrives.
  std::string ReadLine() {
    for (;;) {
      const size_t lf = received_.find('\n');
      if (lf != std::string::npos) {
        std::string line = received_.substr(0, lf);
        received_.erase(0, lf + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return "";
      received_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  const int fd_;
  std::string received_;
};

using Rgb = std::array<int, 3>;

// One PNG snapshot of the wall.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb at(int x, int y) const {
    const uint8_t *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

inline bool DecodePicture(const std::string &png, Picture *picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  image.format = PNG_FORMAT_RGB;
  picture->width = static_cast<int>(image.width);
  picture->height = static_cast<int>(image.height);
  picture->rgb.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, picture->rgb.data(), 0, nullptr) != 0;
}

inline bool ReadPicture(const std::string &path, Picture *picture) {
  return DecodePicture(rgb_matrix::ReadWholeFile(path), picture);
}

// The pxwall program, started in a folder of its own that also takes its
// snapshots and its emulated root; killed and cleaned up at the end.
class Pxwall {
 public:
  // `settings` are PXWALL_EMU_ settings, `args` pxwall's command line;
  // `wrapper` (a program and its arguments) runs pxwall if given.
  explicit Pxwall(const std::vector<std::string> &settings = {},
                  const std::vector<std::string> &args = {},
                  const std::vector<std::string> &wrapper = {}) {
    char pattern[] = "/tmp/pxwall-test-XXXXXX";
    EXPECT_NE(nullptr, mkdtemp(pattern)) << strerror(errno);
    folder_ = pattern;
    // pxwall gives up root for user "daemon" before it writes a snapshot.
    chmod(folder_.c_str(), 0777);
    snapshots_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Each snapshot replaces the last by a rename into the folder.
    EXPECT_GE(inotify_add_watch(snapshots_, folder_.c_str(), IN_MOVED_TO), 0) << strerror(errno);

    // The settings first: the first of two same names counts.
    std::vector<std::string> env = settings;
    for (const std::string &fallback :
         {"TMPDIR=" + folder_, "PXWALL_EMU_SNAPSHOT=" + snapshot_path(),
          "PXWALL_EMU_SNAPSHOT_MS=" + std::to_string(kSnapshotMs)}) {
      env.push_back(fallback);
    }
    for (char **e = environ; *e != nullptr; ++e) {
      if (strncmp(*e, "PXWALL_EMU_", 11) != 0 && strncmp(*e, "TMPDIR=", 7) != 0) env.push_back(*e);
    }
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> command = wrapper;
    command.push_back(PXWALL_BINARY_DIR "/server/pxwall");
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &arg : command) argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    int errors[2], outputs[2];
    EXPECT_EQ(0, pipe2(errors, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(outputs, O_CLOEXEC));
    pid_ = fork();
    if (pid_ == 0) {
      dup2(errors[1], STDERR_FILENO);
      dup2(outputs[1], STDOUT_FILENO);
      const rlimit cpu{kCpuSeconds, kCpuSeconds};
      setrlimit(RLIMIT_CPU, &cpu);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    EXPECT_GT(pid_, 0) << strerror(errno);
    close(errors[1]);
    close(outputs[1]);
    errors_ = errors[0];
    outputs_ = outputs[0];
  }

  ~Pxwall() {
    if (pid_ > 0 && !ended_) {
      // SIGTERM lets the emulated Pi finish its outputs and wait for its
      // keeper; SIGKILL only if that takes too long.
      kill(pid_, SIGTERM);
      const Clock::time_point deadline = Clock::now() + kPatience;
      while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
          break;
        }
        usleep(10 * 1000);
      }
    }
    close(errors_);
    close(outputs_);
    close(snapshots_);
    const std::string remove = "rm -rf '" + folder_ + "'";
    EXPECT_EQ(0, system(remove.c_str()));
  }
  Pxwall(const Pxwall &) = delete;
  Pxwall &operator=(const Pxwall &) = delete;

  std::string snapshot_path() const { return folder_ + "/wall.png"; }
  pid_t pid() const { return pid_; }

  // A client connected as soon as pxwall listens; null if it ends first or
  // does not listen within kPatience.
  // To `address` in host byte order, or to ::1 if `ipv6`.
  std::unique_ptr<Client> ConnectWhenListening(uint32_t address = INADDR_LOOPBACK,
                                               uint16_t port = kPort, bool ipv6 = false) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline && !Ended()) {
      auto client = std::make_unique<Client>(ipv6);
      if (ipv6 ? client->ConnectIPv6(port) : client->Connect(address, port)) return client;
      // Nothing announces the listening socket to another process.
      usleep(20 * 1000);
    }
    return nullptr;
  }

  // Waits until pxwall ends; its exit status (-1 if it was killed or did
  // not end within kPatience) and what it wrote to stderr and stdout.
  int Exit(std::string *stderr_text, std::string *stdout_text = nullptr) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    std::string ignored;
    std::string *texts[] = {stderr_text, stdout_text ? stdout_text : &ignored};
    pollfd p[2] = {{errors_, POLLIN, 0}, {outputs_, POLLIN, 0}};
    while ((p[0].fd >= 0 || p[1].fd >= 0) && Clock::now() < deadline) {
      if (poll(p, 2, 1000) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        char chunk[4096];
        const ssize_t n = read(p[i].fd, chunk, sizeof(chunk));
        if (n > 0) texts[i]->append(chunk, static_cast<size_t>(n));
        if (n <= 0) p[i].fd = -1;
      }
    }
    // Both close when it ends.
    if (p[0].fd >= 0 || p[1].fd >= 0) return -1;
    if (!ended_) ended_ = waitpid(pid_, &status_, 0) == pid_;
    return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  // Waits until pxwall's own process ends, whatever it started goes on
  // with; its exit status (-1 if it was killed or did not end within
  // kPatience). Exit then gives what it wrote.
  int Wait() {
    for (const Clock::time_point deadline = Clock::now() + kPatience;
         !Ended() && Clock::now() < deadline;) {
      usleep(1000);
    }
    return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  // The first line pxwall writes to stdout, without its line feed; empty if
  // none comes within kPatience.
  std::string FirstOutputLine() {
    const Clock::time_point deadline = Clock::now() + kPatience;
    std::string text;
    pollfd p{outputs_, POLLIN, 0};
    while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
      if (poll(&p, 1, 1000) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(outputs_, chunk, sizeof(chunk));
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    return text.substr(0, text.find('\n'));
  }

  // Waits for `count` new snapshots. Meanwhile, if `stream` is given, keeps
  // sending `stream_text` on it again and again. False after kPatience.
  bool AwaitSnapshots(int count, Client *stream = nullptr, const std::string &stream_text = "") {
    const Clock::time_point deadline = Clock::now() + kPatience;
    size_t offset = 0;
    while (count > 0 && Clock::now() < deadline) {
      pollfd p[2] = {{snapshots_, POLLIN, 0}, {stream ? stream->fd() : -1, POLLOUT, 0}};
      if (poll(p, 2, 1000) < 0) return false;
      if (p[1].revents & POLLOUT) {
        const ssize_t n = send(stream->fd(), stream_text.data() + offset,
                               stream_text.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) offset = (offset + static_cast<size_t>(n)) % stream_text.size();
      }
      alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
      ssize_t n;
      while ((n = read(snapshots_, events, sizeof(events))) > 0) {
        for (char *e = events; e < events + n;) {
          const inotify_event *event = reinterpret_cast<inotify_event *>(e);
          if (event->len > 0 && strcmp(event->name, "wall.png") == 0) --count;
          e += sizeof(inotify_event) + event->len;
        }
      }
    }
    return count <= 0;
  }

  // The light of a whole snapshot window that began after everything sent
  // before the call had been drawn, and after the refresh that was running
  // then (it may show a frame half drawn).
  Picture SettledPicture(Client *stream = nullptr, const std::string &stream_text = "") {
    Picture picture;
    EXPECT_TRUE(AwaitSnapshots(3, stream, stream_text));
    EXPECT_TRUE(ReadPicture(snapshot_path(), &picture));
    return picture;
  }

 private:
  bool Ended() {
    if (!ended_) ended_ = waitpid(pid_, &status_, WNOHANG) == pid_;
    return ended_;
  }

  std::string folder_;
  int snapshots_ = -1;
  int errors_ = -1;
  int outputs_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

#endif  // PXWALL_TESTS_PXWALL_PROCESS_H
