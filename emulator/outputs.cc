// The emulated Pi's outputs, each started at its first use, and made whole
// when the program ends: at exit, and on SIGINT or SIGTERM, which a watching
// thread takes over from a signal handler that only writes to a pipe.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "outputs.h"

#include "emulator.h"
#include "keeper.h"
#include "machine.h"
#include "pictures.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {
namespace {

// The writing end of the signal pipe, set before the handler is installed.
int s_signal_pipe = -1;

// The process's outputs. The Start functions run once each, in the order the
// program's uses come; Finish once, in the process that started them (a
// forked child inherits the exit handler, not the outputs).
class Outputs {
 public:
  // Each starts outside the lock, since a failure ends the process through
  // the exit hook, which takes it.
  void StartKeeper(Machine *machine, const EmulatedRoot &root) {
    if (!keeper_.Start(machine->settings().snapshot, root)) exit(1);
    if (keeper_.running()) Begin(machine);
  }

  void StartRecording(Machine *machine) {
    const Settings &settings = machine->settings();
    if (settings.vcd.empty()) return;
    Begin(machine);
    if (!machine->StartVcd(settings.vcd, settings.vcd_from_nanos, settings.vcd_to_nanos,
                           kMaxVcdChanges)) {
      exit(1);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      recording_ = true;
    }
    WatchSignals();
  }

  void StartPictures(Machine *machine) {
    const Settings &settings = machine->settings();
    if (settings.snapshot.empty() && settings.view.empty()) return;
    Begin(machine);
    machine->root();  // Snapshots are put in place by its keeper.
    // The settings refuse snapshots and a view where the program has no
    // pictures (settings.cc).
    Pictures *const pictures = pxwall_emulator_start_pictures(settings, machine, &keeper_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      pictures_ = pictures;
    }
    if (!settings.snapshot.empty()) WatchSignals();
  }

  // Recording, picture and keeper, once.
  void Finish() {
    Machine *machine;
    Pictures *pictures;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (machine_ == nullptr || getpid() != owner_ || finished_) return;
      finished_ = true;
      machine = recording_ ? machine_ : nullptr;
      pictures = pictures_;
    }
    if (machine != nullptr) machine->StopVcd();
    if (pictures != nullptr) pictures->Finish();
    keeper_.Finish();
  }

 private:
  static void FinishAtExit();
  static void OnSignal(int sig);

  // The exit hook, as the first output starts.
  void Begin(Machine *machine) {
    std::lock_guard<std::mutex> lock(mu_);
    if (machine_ != nullptr) return;
    machine_ = machine;
    owner_ = getpid();
    atexit(FinishAtExit);
  }

  // Takes SIGINT and SIGTERM where the program leaves them to their default,
  // so that the recording and the last picture are whole when one ends it.
  void WatchSignals() {
    std::call_once(watching_, [this] { StartWatching(); });
  }

  void StartWatching() {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      perror("emulated Pi: signal pipe");
      exit(1);
    }
    // Only the writing end must not block: a full pipe means a signal is due.
    fcntl(pipe_fds[0], F_SETFL, 0);
    s_signal_pipe = pipe_fds[1];
    std::thread([this, fd = pipe_fds[0]] { Watch(fd); }).detach();
    for (const int sig : {SIGINT, SIGTERM}) {
      struct sigaction now;
      if (sigaction(sig, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 ||
          now.sa_handler != SIG_DFL) {
        continue;  // The program handles it, or ignores it.
      }
      struct sigaction action = {};
      action.sa_handler = OnSignal;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      sigaction(sig, &action, nullptr);
    }
  }

  void Watch(int signals) {
    for (;;) {
      unsigned char sig = 0;
      const ssize_t got = read(signals, &sig, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1) return;
      Finish();
      // Ends the program as the signal would have.
      signal(sig, SIG_DFL);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, sig);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      raise(sig);
      _exit(128 + sig);
    }
  }

  std::mutex mu_;  // Guards what Start and Finish set.
  Machine *machine_ = nullptr;
  pid_t owner_ = -1;
  bool recording_ = false;
  bool finished_ = false;
  Pictures *pictures_ = nullptr;
  Keeper keeper_;
  std::once_flag watching_;
};

// Never destroyed: its threads and the exit hook may use it to the end.
Outputs &TheOutputs() {
  static Outputs *const outputs = new Outputs;
  return *outputs;
}

void Outputs::FinishAtExit() {
  TheOutputs().Finish();
}

void Outputs::OnSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (write(s_signal_pipe, &byte, 1) < 0) {
    // Nothing to do about it here.
  }
  errno = saved;
}

}  // namespace

void StartKeeper(Machine *machine, const EmulatedRoot &root) {
  TheOutputs().StartKeeper(machine, root);
}

void StartRecording(Machine *machine) {
  if (!machine->has_outputs()) return;
  static std::once_flag once;
  std::call_once(once, [machine] { TheOutputs().StartRecording(machine); });
}

void StartPictures(Machine *machine) {
  if (!machine->has_outputs()) return;
  static std::once_flag once;
  std::call_once(once, [machine] { TheOutputs().StartPictures(machine); });
}

void FinishOutputs() {
  TheOutputs().Finish();
}

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix
