// The public Mutex (thread.h) as clang's lock analysis sees it, for the
// library's own locked fields: GUARDED_BY names the AnnotatedMutex that
// guards a field, and a scope holds one through AnnotatedMutexLock. The
// public header stays without annotations, so that a program including it
// meets no macros of ours and no analysis it did not ask for.
#ifndef RGBMATRIX_ANNOTATED_MUTEX_H
#define RGBMATRIX_ANNOTATED_MUTEX_H

#include <pthread.h>

#include "thread-annotations.h"
#include "thread.h"

namespace rgb_matrix {
namespace internal {

class CAPABILITY("mutex") AnnotatedMutex {
 public:
  void Lock() ACQUIRE() { mutex_.Lock(); }
  void Unlock() RELEASE() { mutex_.Unlock(); }
  // Mutex::WaitOn: the lock is given up while waiting and held again after.
  bool WaitOn(pthread_cond_t *cond, long timeout_ms = -1) REQUIRES(this) {
    return mutex_.WaitOn(cond, timeout_ms);
  }

 private:
  Mutex mutex_;
};

class SCOPED_CAPABILITY AnnotatedMutexLock {
 public:
  explicit AnnotatedMutexLock(AnnotatedMutex *m) ACQUIRE(m) : mutex_(m) { mutex_->Lock(); }
  ~AnnotatedMutexLock() RELEASE() { mutex_->Unlock(); }

 private:
  AnnotatedMutexLock(const AnnotatedMutexLock &) = delete;
  AnnotatedMutexLock &operator=(const AnnotatedMutexLock &) = delete;

  AnnotatedMutex *const mutex_;
};

}  // namespace internal
}  // namespace rgb_matrix

#endif  // RGBMATRIX_ANNOTATED_MUTEX_H
