// Snapshots of the wall while the program runs, and the outputs made whole
// when it ends: at exit, and on SIGINT or SIGTERM, which a watching thread
// takes over from a signal handler that only writes to a pipe.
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

#include "keeper.h"
#include "machine.h"
#include "png-snapshot.h"
#include "view.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {
namespace {

class Outputs {
 public:
  Outputs(const Settings &settings, Machine *machine, Keeper *keeper)
      : snapshot_(!settings.snapshot.empty()),
        interval_ms_(settings.snapshot_ms),
        arranged_(settings.arranged),
        arrangement_(settings.arrangement),
        keeper_(keeper),
        machine_(machine),
        owner_(getpid()),
        light_(machine) {}

  // Picture, VCD and keeper, once; in the process that started the machine
  // only (forked children inherit the exit handler, not the outputs).
  void Finish() {
    if (getpid() != owner_) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    machine_->StopVcd();
    if (snapshot_) Snapshot(true);
    keeper_->Finish();
  }

  // Watches for the signals and writes a snapshot every interval.
  void Watch(int signals) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      light_.Start();
    }
    for (;;) {
      pollfd p = {signals, POLLIN, 0};
      const int ready = poll(&p, 1, snapshot_ ? interval_ms_ : -1);
      if (ready < 0 && errno == EINTR) continue;
      unsigned char sig = 0;
      if (ready > 0 && read(signals, &sig, 1) == 1) {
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
      if (ready == 0) Snapshot(false);
    }
  }

 private:
  void Snapshot(bool last) {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_ && !last) return;
    const LightImage light = light_.Next();
    if (light.width == 0 || (light.window_nanos() == 0 && !last)) return;
    if (EncodePng(light, arranged_ ? &arrangement_ : nullptr, &png_)) keeper_->Publish(png_);
  }

  const bool snapshot_;
  const int interval_ms_;
  const bool arranged_;
  const Arrangement arrangement_;
  Keeper *const keeper_;
  Machine *const machine_;
  const pid_t owner_;
  std::mutex mu_;  // Guards the light, the picture and finished_.
  PictureLight light_;
  std::vector<uint8_t> png_;
  bool finished_ = false;
};

Keeper s_keeper;
Outputs *s_outputs = nullptr;
int s_signal_pipe = -1;

void FinishAtExit() {
  s_outputs->Finish();
}

void OnSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (write(s_signal_pipe, &byte, 1) < 0) {
    // Nothing to do about it here.
  }
  errno = saved;
}

}  // namespace

void StartOutputs(Machine *machine, View *view) {
  const Settings &settings = machine->settings();
  if (!settings.vcd.empty() && !machine->StartVcd(settings.vcd, settings.vcd_from_nanos,
                                                  settings.vcd_to_nanos, kMaxVcdChanges)) {
    exit(1);
  }
  if (!s_keeper.Start(settings.snapshot, machine->root())) exit(1);
  s_outputs = new Outputs(settings, machine, &s_keeper);  // Lives until the process ends.
  atexit(FinishAtExit);
  if (!settings.snapshot.empty() || !settings.vcd.empty()) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      perror("emulated Pi: signal pipe");
      exit(1);
    }
    // Only the writing end must not block: a full pipe means a signal is due.
    fcntl(pipe_fds[0], F_SETFL, 0);
    s_signal_pipe = pipe_fds[1];
    std::thread([fd = pipe_fds[0]] { s_outputs->Watch(fd); }).detach();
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
  StartView(view, machine);
}

void FinishOutputs() {
  if (s_outputs != nullptr) s_outputs->Finish();
}

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix
