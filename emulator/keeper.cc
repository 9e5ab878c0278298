// The keeper process: puts snapshots in place and removes the temporary root
// folder with the rights the program started with.
//
// It is forked twice (so that it is no child the program could wait for)
// while the program may have other threads, so after the fork it makes only
// system calls: no allocation, no stdio, no locks.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "emulator-internal.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {
namespace {

// How long the program waits at its end for the keeper's last work.
constexpr int kFinishPatienceMs = 5000;
// Deeper than anything the library or a test stages.
constexpr int kMaxDepth = 16;
constexpr int kMaxDescriptor = ~0u >> 1;

// What the keeper works with, all made before the fork.
struct KeeperJob {
  int socket;
  int folder;  // The snapshot's folder, or -1.
  const char *name;
  const char *temporary_name;
  int root;  // The temporary root folder, or -1.
  const char *root_path;
};

void Say(const char *what, const char *name, int error) {
  // strerror may format an unknown number with the locale; the description
  // table is plain data.
  const char *description = strerrordesc_np(error);
  const char *parts[] = {"emulated Pi keeper: ",
                         what,
                         " ",
                         name,
                         ": ",
                         description != nullptr ? description : "error",
                         "\n"};
  char line[512];
  size_t length = 0;
  for (const char *part : parts) {
    for (const char *c = part; *c != '\0' && length < sizeof(line) - 1; ++c) line[length++] = *c;
  }
  if (write(STDERR_FILENO, line, length) < 0) return;
}

bool ReadFull(int fd, void *data, size_t size) {
  char *at = static_cast<char *>(data);
  while (size > 0) {
    const ssize_t got = read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const char *data, size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// Copies the next `size` bytes from the socket into a new file beside the
// picture and renames it over the picture. False once the socket fails.
bool PutInPlace(const KeeperJob &job, uint64_t size) {
  unlinkat(job.folder, job.temporary_name, 0);
  int out = openat(job.folder, job.temporary_name,
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) Say("cannot write", job.temporary_name, errno);
  char buffer[64 * 1024];
  while (size > 0) {
    const size_t chunk = size < sizeof(buffer) ? static_cast<size_t>(size) : sizeof(buffer);
    if (!ReadFull(job.socket, buffer, chunk)) {
      if (out >= 0) close(out);
      unlinkat(job.folder, job.temporary_name, 0);
      return false;
    }
    if (out >= 0 && !WriteFull(out, buffer, chunk)) {
      Say("cannot write", job.temporary_name, errno);
      close(out);
      out = -1;
      unlinkat(job.folder, job.temporary_name, 0);
    }
    size -= chunk;
  }
  if (out < 0) return true;
  if (close(out) != 0 || renameat(job.folder, job.temporary_name, job.folder, job.name) != 0) {
    Say("cannot put in place", job.name, errno);
    unlinkat(job.folder, job.temporary_name, 0);
  }
  return true;
}

void CloseRange(int first, int last) {
  if (first > last || syscall(SYS_close_range, first, last, 0) == 0) return;
  for (int fd = first; fd <= last && fd < 65536; ++fd) close(fd);
}

// Removes everything in `folder`, without following links.
void RemoveContents(int folder, int depth) {
  // Entries removed while the folder is read may make a pass skip some.
  for (int pass = 0; pass < 8; ++pass) {
    bool removed = false;
    lseek(folder, 0, SEEK_SET);
    char buffer[4096];
    long got;
    while ((got = syscall(SYS_getdents64, folder, buffer, sizeof(buffer))) > 0) {
      for (long at = 0; at < got;) {
        struct Entry {
          uint64_t inode;
          int64_t offset;
          unsigned short length;
          unsigned char type;
          char name[1];
        };
        const Entry *entry = reinterpret_cast<const Entry *>(buffer + at);
        at += entry->length;
        const char *name = entry->name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (unlinkat(folder, name, 0) == 0) {
          removed = true;
          continue;
        }
        const int sub = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        if (depth < kMaxDepth) RemoveContents(sub, depth + 1);
        close(sub);
        removed = unlinkat(folder, name, AT_REMOVEDIR) == 0 || removed;
      }
    }
    if (!removed) return;
  }
}

[[noreturn]] void KeeperMain(const KeeperJob &job) {
  prctl(PR_SET_NAME, "emu-keeper");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_IGN);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
  }
  // Nothing else of the program stays open here: a pipe a reader waits on
  // must close when the program ends.
  int keep[] = {STDERR_FILENO, job.socket, job.folder, job.root};
  for (int i = 1; i < 4; ++i) {
    for (int j = i; j > 0 && keep[j] < keep[j - 1]; --j) {
      const int t = keep[j];
      keep[j] = keep[j - 1];
      keep[j - 1] = t;
    }
  }
  int from = STDERR_FILENO + 1;
  for (const int fd : keep) {
    if (fd >= from) {
      CloseRange(from, fd - 1);
      from = fd + 1;
    }
  }
  CloseRange(from, kMaxDescriptor);

  uint64_t size;
  while (ReadFull(job.socket, &size, sizeof(size))) {
    if (job.folder < 0 || !PutInPlace(job, size)) break;
  }
  if (job.root >= 0) {
    RemoveContents(job.root, 0);
    if (rmdir(job.root_path) != 0 && errno != ENOENT) Say("cannot remove", job.root_path, errno);
  }
  _exit(0);
}

}  // namespace

bool Keeper::Start(const std::string &snapshot_path, const EmulatedRoot &root) {
  if (snapshot_path.empty() && !root.temporary()) return true;
  std::string name, temporary_name;
  int folder = -1;
  if (!snapshot_path.empty()) {
    const size_t slash = snapshot_path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : snapshot_path.substr(0, slash);
    name = snapshot_path.substr(slash == std::string::npos ? 0 : slash + 1);
    temporary_name = "." + name + "." + std::to_string(getpid()) + ".new";
    folder = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
      fprintf(stderr, "PXWALL_EMU_SNAPSHOT=%s: %s: %s\n", snapshot_path.c_str(), dir.c_str(),
              strerror(errno));
      return false;
    }
  }
  // A descriptor of its own, whose reading position the keeper may move.
  const int root_fd =
      root.temporary() ? openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    perror("emulated Pi: keeper socket");
    return false;
  }
  const KeeperJob job = {sockets[1],         folder, name.c_str(), temporary_name.c_str(), root_fd,
                         root.path().c_str()};
  const pid_t between = fork();
  if (between == 0) {
    if (fork() == 0) KeeperMain(job);
    _exit(0);
  }
  int status = 0;
  const bool started = between > 0 && waitpid(between, &status, 0) == between &&
                       WIFEXITED(status) && WEXITSTATUS(status) == 0;
  close(sockets[1]);
  if (folder >= 0) close(folder);
  if (root_fd >= 0) close(root_fd);
  if (!started) {
    perror("emulated Pi: cannot start its keeper process");
    close(sockets[0]);
    return false;
  }
  socket_ = sockets[0];
  return true;
}

bool Keeper::Publish(const std::vector<uint8_t> &png) {
  std::lock_guard<std::mutex> lock(mu_);
  if (socket_ < 0 || gone_) return false;
  const uint64_t size = png.size();
  const auto send_all = [this](const void *data, size_t length) {
    const char *at = static_cast<const char *>(data);
    while (length > 0) {
      const ssize_t sent = send(socket_, at, length, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      at += sent;
      length -= static_cast<size_t>(sent);
    }
    return true;
  };
  if (send_all(&size, sizeof(size)) && send_all(png.data(), png.size())) return true;
  perror("emulated Pi: the keeper process is gone; no more snapshots");
  gone_ = true;
  return false;
}

void Keeper::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  if (socket_ < 0) return;
  // Shut down, not only closed: forked children may hold the socket too.
  // The keeper closes its end once it has done its last work.
  shutdown(socket_, SHUT_WR);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kFinishPatienceMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p = {socket_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) break;
    char byte;
    const ssize_t got = recv(socket_, &byte, 1, 0);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  close(socket_);
  socket_ = -1;
}

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix
