// Threads and mutexes: waiting on a condition with and without a deadline,
// starting a thread with real-time priority and CPU binding, and joining it.
#include "thread.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "emulator.h"

namespace rgb_matrix {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Signals `cond` as soon as it gets `mutex`. A waiter that holds the mutex
// until WaitOn releases it therefore gets the signal only while it waits.
class Signaller : public Thread {
 public:
  Signaller(Mutex *mutex, pthread_cond_t *cond) : mutex_(mutex), cond_(cond) {}
  void Run() override {
    MutexLock l(mutex_);
    pthread_cond_signal(cond_);
  }

 private:
  Mutex *const mutex_;
  pthread_cond_t *const cond_;
};

class MutexWaitOnTest : public testing::Test {
 protected:
  MutexWaitOnTest() { pthread_cond_init(&cond_, nullptr); }
  ~MutexWaitOnTest() override { pthread_cond_destroy(&cond_); }

  Mutex mutex_;
  pthread_cond_t cond_;
};

// A deadline whose millisecond part is 999 makes the nanoseconds pass one
// second in all but the first millisecond of every second; without the carry
// the timed wait would refuse the deadline and report a time-out at once.
TEST_F(MutexWaitOnTest, SignalEndsTheWait) {
  for (long timeout_ms : {-1L, 1500L, 1999L, 60000L}) {
    Signaller signaller(&mutex_, &cond_);
    mutex_.Lock();
    signaller.Start();
    EXPECT_TRUE(mutex_.WaitOn(&cond_, timeout_ms)) << "timeout " << timeout_ms;
    mutex_.Unlock();
    signaller.WaitStopped();
  }
}

TEST_F(MutexWaitOnTest, NoSignalTimesOut) {
  MutexLock l(&mutex_);
  EXPECT_FALSE(mutex_.WaitOn(&cond_, 0));
  EXPECT_FALSE(mutex_.WaitOn(&cond_, 1));
}

class Recorder : public Thread {
 public:
  void Run() override { ran_ = true; }
  bool ran() const { return ran_; }

 private:
  bool ran_ = false;
};

TEST(ThreadTest, NeverStartedThreadNeedsNoJoin) {
  Recorder recorder;
  recorder.WaitStopped();
  EXPECT_FALSE(recorder.ran());
}

std::string ProgramPath() {
  char path[PATH_MAX + 1] = {0};
  return readlink("/proc/self/exe", path, sizeof(path) - 1) > 0 ? path : "<this binary>";
}

std::string RealtimeRefusedMessage(int priority, int error) {
  return "Can't set realtime thread priority=" + std::to_string(priority) + ": " + strerror(error) +
         ".\n"
         "\tYou are probably not running as root ?\n"
         "\tThis will seriously mess with color stability and flicker\n"
         "\tof the matrix. Please run as `root` (e.g. by invoking this\n"
         "\tprogram with `sudo`), or setting the capability on this\n"
         "\tbinary by calling\n"
         "\tsudo setcap 'cap_sys_nice=eip' " +
         ProgramPath() + "\n";
}

TEST(ThreadTest, StartAsksForPriorityAndCpusOnlyWhenGiven) {
  const struct {
    int priority;
    uint32_t affinity_mask;
    int realtime_result;  // What the system answers a real-time request with.
  } kCases[] = {
      {0, 0, 0}, {99, 8, 0}, {99, 8, EPERM}, {0, 8, 0}, {5, 0, EPERM},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << "Start(" << c.priority << ", " << c.affinity_mask
                                    << "), real-time answer " << c.realtime_result);
    emulator::SetRealtimeResult(c.realtime_result);
    const emulator::SchedulingRequests before = emulator::scheduling_requests();
    Recorder recorder;
    CaptureStderr();
    recorder.Start(c.priority, c.affinity_mask);
    recorder.WaitStopped();
    const std::string messages = GetCapturedStderr();
    const emulator::SchedulingRequests after = emulator::scheduling_requests();

    EXPECT_TRUE(recorder.ran());  // Also when real-time scheduling was refused.
    const bool realtime = c.priority > 0;
    EXPECT_EQ(realtime ? 1 : 0, after.realtime_calls - before.realtime_calls);
    if (realtime) {
      EXPECT_EQ(c.priority, after.last_priority);
    }
    const bool bound = c.affinity_mask != 0;
    EXPECT_EQ(bound ? 1 : 0, after.affinity_calls - before.affinity_calls);
    if (bound) {
      EXPECT_EQ(c.affinity_mask, after.last_cpu_mask);
    }
    EXPECT_EQ(realtime && c.realtime_result != 0
                  ? RealtimeRefusedMessage(c.priority, c.realtime_result)
                  : "",
              messages);
  }
  emulator::SetRealtimeResult(0);
}

}  // namespace
}  // namespace rgb_matrix
