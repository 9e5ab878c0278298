// The host system's own calls behind the seam's process set-up and timed
// wait (platform.h says what each does), built into whichever backend is
// chosen: the Raspberry Pi backend makes them as they stand; the emulated one
// records each step of the set-up first and makes it unless a test asked it
// not to. Each is false with errno set when the system refuses.
#ifndef RGBMATRIX_PLATFORM_HOST_H
#define RGBMATRIX_PLATFORM_HOST_H

#include <pthread.h>
#include <stdint.h>

#include "platform.h"

namespace rgb_matrix {
namespace platform {
namespace host {

bool EffectiveUserIsRoot();
bool TakeProcessStep(ProcessStep step, uint32_t id);
bool LookUpId(ProcessStep lookup, const char *name, uint32_t *id);
bool WaitForCondition(pthread_cond_t *cond, pthread_mutex_t *mutex, long timeout_ms);

}  // namespace host
}  // namespace platform
}  // namespace rgb_matrix

#endif  // RGBMATRIX_PLATFORM_HOST_H
