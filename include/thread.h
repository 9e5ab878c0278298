// Thin wrappers over POSIX threads used by the matrix's refresh thread.
#ifndef RGBMATRIX_THREAD_H
#define RGBMATRIX_THREAD_H

#include <pthread.h>
#include <stdint.h>

// The library's API: exported from the shared library, whose other symbols
// stay hidden.
#pragma GCC visibility push(default)

namespace rgb_matrix {

// A thread whose body is Run(). Start() it once; the destructor joins it, so
// a subclass must make Run() return before (or while) the object is
// destroyed. Start, WaitStopped and the destructor belong to the thread that
// owns the object.
class Thread {
 public:
  Thread();
  virtual ~Thread();

  // Creates the system thread running Run(). A `priority` above 0 asks for
  // real-time FIFO scheduling at that priority (if refused, a message says so
  // and the thread runs with normal scheduling); a non-zero `affinity_mask`
  // binds the thread to the CPUs whose bits are set (failure is ignored).
  // If the system thread cannot be created, this says so on stderr and the
  // object stays unstarted.
  // REQUIRES: not started yet.
  virtual void Start(int priority = 0, uint32_t affinity_mask = 0);

  // Joins a started thread; does nothing otherwise.
  void WaitStopped();

  // The thread body.
  virtual void Run() = 0;

 private:
  Thread(const Thread &) = delete;
  Thread &operator=(const Thread &) = delete;

  static void *PthreadCallRun(void *tobject);

  bool started_;
  pthread_t thread_;
};

// A plain mutex that can also wait on a condition variable.
class Mutex {
 public:
  Mutex() { pthread_mutex_init(&mutex_, NULL); }
  ~Mutex() { pthread_mutex_destroy(&mutex_); }
  void Lock() { pthread_mutex_lock(&mutex_); }
  void Unlock() { pthread_mutex_unlock(&mutex_); }

  // With the mutex held: waits on `cond` (releasing the mutex meanwhile).
  // A negative `timeout_ms` waits without limit and returns true when woken;
  // otherwise returns true if woken before the deadline, false on time-out.
  // One wake-up of any cause ends the wait: callers re-check their condition.
  bool WaitOn(pthread_cond_t *cond, long timeout_ms = -1);

 private:
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;

  pthread_mutex_t mutex_;
};

// Holds a Mutex locked for its own lifetime.
class MutexLock {
 public:
  explicit MutexLock(Mutex *m) : mutex_(m) { mutex_->Lock(); }
  ~MutexLock() { mutex_->Unlock(); }

 private:
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

  Mutex *const mutex_;
};

}  // namespace rgb_matrix

#pragma GCC visibility pop

#endif  // RGBMATRIX_THREAD_H
