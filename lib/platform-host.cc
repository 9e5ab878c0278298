#include "platform-host.h"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace rgb_matrix {
namespace platform {
namespace host {

bool EffectiveUserIsRoot() {
  uid_t ruid, euid, suid;
  return getresuid(&ruid, &euid, &suid) != 0 || euid == 0;
}

bool DropCapabilityBoundingSet() {
  // PR_CAPBSET_READ fails with EINVAL beyond the last capability the kernel
  // knows.
  for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  }
  return true;
}

bool ForbidNewPrivileges() {
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

bool LookUpGroup(const char *name, gid_t *gid) {
  const struct group *g = getgrnam(name);
  if (g == NULL) return false;
  *gid = g->gr_gid;
  return true;
}

bool LookUpUser(const char *name, uid_t *uid) {
  const struct passwd *p = getpwnam(name);
  if (p == NULL) return false;
  *uid = p->pw_uid;
  return true;
}

bool SetSupplementaryGroups(gid_t gid) {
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

bool BecomeDaemon() {
  return daemon(1, 0) == 0;
}

bool WaitForCondition(pthread_cond_t *cond, pthread_mutex_t *mutex, long timeout_ms) {
  if (timeout_ms < 0) {
    pthread_cond_wait(cond, mutex);
    return true;
  }
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += (timeout_ms % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  return pthread_cond_timedwait(cond, mutex, &deadline) == 0;
}

}  // namespace host
}  // namespace platform
}  // namespace rgb_matrix
