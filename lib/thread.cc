/*
 * Starts a pthread that runs an object's Run, gives it a real-time priority and CPU affinity on
 * request, and joins it. started_ ties the calls together: Start sets it once the thread exists,
 * WaitStopped clears it after the join, and the destructor joins a thread still marked as started.
 */
#include "thread.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform.h"

namespace rgb_matrix {

Thread::Thread() : started_(false) {}

Thread::~Thread() {
  WaitStopped();
}

void Thread::WaitStopped() {
  if (!started_) return;
  int result = pthread_join(thread_, NULL);
  if (result != 0) {
    errno = result;
    perror("Issue joining thread");
  }
  started_ = false;
}

void *Thread::PthreadCallRun(void *tobject) {
  reinterpret_cast<Thread *>(tobject)->Run();
  return NULL;
}

void Thread::Start(int priority, uint32_t affinity_mask) {
  assert(!started_);
  int result = pthread_create(&thread_, NULL, &PthreadCallRun, this);
  if (result != 0) {
    fprintf(stderr, "Can't create thread: %s\n", strerror(result));
    return;
  }
  started_ = true;

  // The thread already exists here, so Run may begin before its priority and CPU mask are set; a
  // refused priority leaves it running.
  if (priority > 0) {
    int err = platform::SetRealtimePriority(thread_, priority);
    if (err != 0) {
      char binary[4096] = {0};
      // readlink writes no terminating NUL; the zeroed buffer and the byte held back provide it.
      ssize_t len = readlink("/proc/self/exe", binary, sizeof(binary) - 1);
      const char *path = len > 0 ? binary : "<this binary>";
      fprintf(stderr,
              "Can't set realtime thread priority=%d: %s.\n"
              "\tYou are probably not running as root ?\n"
              "\tThis will seriously mess with color stability and flicker\n"
              "\tof the matrix. Please run as `root` (e.g. by invoking this\n"
              "\tprogram with `sudo`), or setting the capability on this\n"
              "\tbinary by calling\n"
              "\tsudo setcap 'cap_sys_nice=eip' %s\n",
              priority, strerror(err), path);
    }
  }
  if (affinity_mask != 0) platform::SetCpuAffinity(thread_, affinity_mask);
}

bool Mutex::WaitOn(pthread_cond_t *cond, long timeout_ms) {
  return platform::WaitForCondition(cond, &mutex_, timeout_ms);
}

}  // namespace rgb_matrix
