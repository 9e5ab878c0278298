// The keeper process: puts snapshots in place and removes the temporary root
// folder with the rights the program started with.
//
// It is forked while the program may have other threads, so after the fork
// it makes only system calls: no allocation, no stdio, no locks.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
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
#include <initializer_list>

#include "keeper.h"

#include "root-folder.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {
namespace {

// How long the program waits at its end for the keeper's last work.
constexpr int kFinishPatienceMs = 5000;
constexpr int kMaxDescriptor = ~0u >> 1;

// What the keeper works with, all made before the fork.
struct KeeperJob {
  int socket;
  int folder;        // The snapshot's folder, or -1.
  const char *path;  // The snapshot as the settings name it.
  const char *name;
  const char *temporary_name;
  int root;  // The temporary root folder, or -1.
  const char *root_path;
  const char *root_parent;  // The folder that holds it.
};

// Writes the parts as one line on stderr.
void Say(std::initializer_list<const char *> parts) {
  char line[1024];
  size_t length = 0;
  for (const char *part : parts) {
    for (const char *c = part; *c != '\0' && length < sizeof(line) - 2; ++c) line[length++] = *c;
  }
  line[length++] = '\n';
  if (write(STDERR_FILENO, line, length) < 0) return;
}

const char *ErrorText(int error) {
  // strerror may format an unknown number with the locale; the description
  // table is plain data.
  const char *description = strerrordesc_np(error);
  return description != nullptr ? description : "error";
}

// `n` in decimal, in `text`.
const char *Decimal(uint64_t n, char (&text)[24]) {
  char *at = text + sizeof(text) - 1;
  *at = '\0';
  do {
    *--at = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  return at;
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

// What became of one picture.
struct Placing {
  bool more = true;              // The socket still works.
  const char *failed = nullptr;  // What could not be done; null once in place.
  int error = 0;
};

// Copies the next `size` bytes from the socket into a new file beside the
// picture and renames it over the picture.
Placing PutInPlace(const KeeperJob &job, uint64_t size) {
  Placing placing;
  const auto fail = [&placing](const char *what) {
    if (placing.failed != nullptr) return;
    placing.failed = what;
    placing.error = errno;
  };
  unlinkat(job.folder, job.temporary_name, 0);
  int out = openat(job.folder, job.temporary_name,
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) fail("cannot write");
  char buffer[64 * 1024];
  while (size > 0) {
    const size_t chunk = size < sizeof(buffer) ? static_cast<size_t>(size) : sizeof(buffer);
    if (!ReadFull(job.socket, buffer, chunk)) {
      if (out >= 0) close(out);
      unlinkat(job.folder, job.temporary_name, 0);
      placing.more = false;
      return placing;
    }
    if (out >= 0 && !WriteFull(out, buffer, chunk)) {
      fail("cannot write");
      close(out);
      out = -1;
      unlinkat(job.folder, job.temporary_name, 0);
    }
    size -= chunk;
  }
  if (out < 0) return placing;
  if (close(out) != 0 || renameat(job.folder, job.temporary_name, job.folder, job.name) != 0) {
    fail("cannot put in place");
    unlinkat(job.folder, job.temporary_name, 0);
  }
  return placing;
}

// Puts the pictures in place as they come. A failure is said once, however
// many pictures it costs (a full disk would fill the log at every interval),
// and once more when a picture is in place again.
void PlacePictures(const KeeperJob &job) {
  uint64_t size, skipped = 0;
  // Until the program ends.
  while (ReadFull(job.socket, &size, sizeof(size))) {
    if (job.folder < 0) return;
    const Placing placing = PutInPlace(job, size);
    if (!placing.more) return;
    if (placing.failed != nullptr) {
      if (skipped++ == 0) {
        Say({"emulated Pi keeper: ", placing.failed, " ", job.path, ": ", ErrorText(placing.error),
             "; snapshots are skipped until one can be written"});
      }
    } else if (skipped > 0) {
      char count[24];
      Say({"emulated Pi keeper: ", job.path, " is written again, after ", Decimal(skipped, count),
           skipped == 1 ? " skipped snapshot" : " skipped snapshots"});
      skipped = 0;
    }
  }
}

// Whether the keeper's user may write in the folder `path` names beneath
// `folder` without any capability. Where that cannot be told, not.
// REQUIRES: no effective capability.
bool MayWriteAsItself(int folder, const char *path) {
  return syscall(SYS_faccessat2, folder, path, W_OK | X_OK, AT_EACCESS) == 0;
}

// Keeps of the rights the program started with only what the keeper's
// jobs need, and stays the user the program started as, the owner of the
// temporary root. Emptying the root needs no capability: that user made it,
// mode 0700, and everything in it. Removing the root from its folder, and
// putting snapshots in place, need CAP_DAC_OVERRIDE only where that folder
// is one the user may not write as itself (a program started as root may be
// given any TMPDIR and snapshot folder).
void KeepOnlyNeededCapabilities(const KeeperJob &job) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  const uint32_t override_bit = 1u << CAP_DAC_OVERRIDE;
  bool may_override = false;
  if (syscall(SYS_capget, &header, caps) == 0) {
    may_override = (caps[0].permitted & override_bit) != 0;
    // Without an effective capability, as the user alone, for the tests below.
    for (__user_cap_data_struct &word : caps) word.effective = word.inheritable = 0;
    syscall(SYS_capset, &header, caps);
  }
  const bool keep_override =
      may_override && ((job.folder >= 0 && !MayWriteAsItself(job.folder, ".")) ||
                       (job.root >= 0 && !MayWriteAsItself(AT_FDCWD, job.root_parent)));
  for (__user_cap_data_struct &word : caps) word = {0, 0, 0};
  if (keep_override) caps[0].effective = caps[0].permitted = override_bit;
  if (syscall(SYS_capset, &header, caps) != 0) {
    Say({"emulated Pi keeper: cannot give up its capabilities: ", ErrorText(errno)});
  }
}

void CloseRange(int first, int last) {
  if (first > last || syscall(SYS_close_range, first, last, 0) == 0) return;
  for (int fd = first; fd <= last && fd < 65536; ++fd) close(fd);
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
  KeepOnlyNeededCapabilities(job);

  PlacePictures(job);
  if (job.root >= 0) {
    RemoveFolderContents(job.root);
    if (rmdir(job.root_path) != 0 && errno != ENOENT) {
      Say({"emulated Pi keeper: cannot remove ", job.root_path, ": ", ErrorText(errno)});
    }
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
  // A descriptor of its own, whose reading position the keeper may move. It
  // holds the folder locked until the keeper has removed it, so that no
  // program starting meanwhile takes it for abandoned.
  const int root_fd =
      root.temporary() ? openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (root_fd >= 0) flock(root_fd, LOCK_EX | LOCK_NB);
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    perror("emulated Pi: keeper socket");
    return false;
  }
  const size_t root_slash = root.path().rfind('/');
  const std::string root_parent =
      root_slash == std::string::npos ? "." : root.path().substr(0, root_slash + 1);
  const KeeperJob job = {sockets[1],
                         folder,
                         snapshot_path.c_str(),
                         name.c_str(),
                         temporary_name.c_str(),
                         root_fd,
                         root.path().c_str(),
                         root_parent.c_str()};
  const pid_t pid = fork();
  if (pid == 0) KeeperMain(job);
  close(sockets[1]);
  if (folder >= 0) close(folder);
  if (root_fd >= 0) close(root_fd);
  if (pid < 0) {
    perror("emulated Pi: cannot start its keeper process");
    close(sockets[0]);
    return false;
  }
  pid_ = pid;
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
  // It has closed its end as it ended, or the patience is spent.
  while (waitpid(pid_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    usleep(1000);
  }
  pid_ = -1;
}

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix
