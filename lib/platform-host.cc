/*
 * Carries out process set-up steps, id lookups and condition waits with direct system calls.
 * TakeProcessStep hands each step to a helper or call, and the id steps succeed only if reading
 * the ids back confirms them. Steps that need root must come before the user ids are changed,
 * since that change gives root up.
 */
#include "platform-host.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

// User and group ids are what the seam passes as uint32_t.
static_assert(sizeof(uid_t) == 4 && sizeof(gid_t) == 4, "ids of 32 bits");

namespace rgb_matrix {
namespace platform {
namespace host {

namespace {

// Every capability the kernel knows; PR_CAPBSET_READ fails with EINVAL
// beyond the last.
bool DropCapabilityBoundingSet() {
  for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  }
  return true;
}

bool SetSupplementaryGroups(gid_t gid) {
  // Room for two entries lets a longer list show up: two groups return 2, and more make getgroups
  // fail.
  gid_t groups[2];
  return setgroups(1, &gid) == 0 && getgroups(2, groups) == 1 && groups[0] == gid;
}

bool SetGroupIds(gid_t gid) {
  gid_t rgid, egid, sgid;
  return setresgid(gid, gid, gid) == 0 && getresgid(&rgid, &egid, &sgid) == 0 && rgid == gid &&
         egid == gid && sgid == gid;
}

bool SetUserIds(uid_t uid) {
  uid_t ruid, euid, suid;
  return setresuid(uid, uid, uid) == 0 && getresuid(&ruid, &euid, &suid) == 0 && ruid == uid &&
         euid == uid && suid == uid;
}

}  // namespace

bool EffectiveUserIsRoot() {
  uid_t ruid, euid, suid;
  return getresuid(&ruid, &euid, &suid) != 0 || euid == 0;
}

bool TakeProcessStep(ProcessStep step, uint32_t id) {
  switch (step) {
    case ProcessStep::kDropCapabilities:
      return DropCapabilityBoundingSet();
    case ProcessStep::kForbidNewPrivileges:
      return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    case ProcessStep::kBecomeDaemon:
      return daemon(1, 0) == 0;
    case ProcessStep::kSupplementaryGroups:
      return SetSupplementaryGroups(id);
    case ProcessStep::kGroupIds:
      return SetGroupIds(id);
    case ProcessStep::kUserIds:
      return SetUserIds(id);
    case ProcessStep::kLookUpGroup:
    case ProcessStep::kLookUpUser:
      break;
  }
  errno = EINVAL;  // A lookup is no step to take.
  return false;
}

bool LookUpId(ProcessStep lookup, const char *name, uint32_t *id) {
  if (lookup == ProcessStep::kLookUpGroup) {
    // The record belongs to the C library and a later lookup may overwrite it, so the id is copied
    // out at once. *id stays untouched when the name is not found.
    const struct group *g = getgrnam(name);
    if (g != NULL) *id = g->gr_gid;
    return g != NULL;
  }
  const struct passwd *p = getpwnam(name);
  if (p != NULL) *id = p->pw_uid;
  return p != NULL;
}

// The caller must hold mutex and test its own condition again afterwards, because a wait on a
// condition variable may also wake spuriously.
bool WaitForCondition(pthread_cond_t *cond, pthread_mutex_t *mutex, long timeout_ms) {
  if (timeout_ms < 0) {
    pthread_cond_wait(cond, mutex);
    return true;
  }
  struct timespec deadline;
  // pthread_cond_timedwait takes an absolute time, by default on CLOCK_REALTIME, so the timeout is
  // added to the current time of that clock.
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += (timeout_ms % 1000) * 1000000;
  // tv_nsec must stay below one second. Both parts are below it, so one carry is enough: 2500 ms
  // from 10.7 s gives 12 s and 1200000000 ns, which becomes 13.2 s.
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  return pthread_cond_timedwait(cond, mutex, &deadline) == 0;
}

}  // namespace host
}  // namespace platform
}  // namespace rgb_matrix
