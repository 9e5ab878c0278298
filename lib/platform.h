// The one door between the library and the machine it runs on.
//
// Everything that touches the SoC's peripheral registers, the kernel's files,
// time, thread scheduling or the process's identity goes through the
// functions below; no other file of the library opens a device, maps memory,
// sleeps, waits on a clock, changes scheduling or ids, or detaches on its
// own. Reading this header tells every place the hardware is touched.
//
// The backend is chosen at build time, so register accesses cost nothing
// extra on the Pi:
//   PXWALL_PLATFORM_RASPBERRYPI  /dev/mem, /dev/gpiomem and the real kernel
//                                files; the default when building for ARM.
//   PXWALL_PLATFORM_EMULATED     an emulated Raspberry Pi with an emulated
//                                panel wall on its GPIO lines (emulator/);
//                                the default everywhere else.
// The backends include no header of the library but the seam's own: this
// one, their inline parts, platform-shared.h (kernel files, the board's
// identity) and platform-host.h (the host's calls they share).
//
// Every backend provides, in namespace rgb_matrix::platform:
//
//   int OpenMemoryDevice(const char *path)
//     Opens "/dev/mem" or "/dev/gpiomem" read-write (O_RDWR | O_SYNC) for
//     mapping register pages. Returns a descriptor, or -1 with errno set;
//     ENODEV on a machine that is not a Raspberry Pi, which the backend has
//     then told on stderr.
//   volatile uint32_t *MapRegisterPage(int fd, uint64_t physical_address)
//     Maps the 4096-byte register page at `physical_address` (peripheral
//     base + block offset). Returns null with errno set when refused.
//   void CloseMemoryDevice(int fd)
//   uint32_t ReadRegister(const volatile uint32_t *reg)           [inline]
//   void WriteRegister(volatile uint32_t *reg, uint32_t value)    [inline]
//     One 32-bit access to a mapped register; never merged or removed.
//   void WriteRegisterRepeated(volatile uint32_t *reg, uint32_t value,
//                              int times)                         [inline]
//     `times` stores of `value` (at least one), each reaching the register:
//     the GPIO slowdown's repeats. Emulated: one call into the machine.
//
//   uint64_t MonotonicNanos()
//     The monotonic clock (emulated: emulated time).
//   void SleepNanos(long nanos)
//     Sleeps at least `nanos` (nanosleep; emulated: advances emulated time).
//   void SpinIterations(uint32_t iterations, bool with_nop, long nanos)  [inline]
//     A counted empty loop of `iterations` (each with one no-op instruction
//     when `with_nop`), calibrated by the caller to last `nanos`. It survives
//     optimisation. Emulated: advances emulated time by exactly `nanos`.
//
//   int ReadSystemFile(const char *path, char *buffer, size_t size)
//     Reads up to `size` bytes of a kernel file (/proc/cpuinfo,
//     /proc/modules, ...). Returns the bytes read, or -1 if it cannot be
//     opened or read. Emulated: the file under the emulated root folder.
//   bool WriteSystemFile(const char *path, const char *text)
//     Writes `text` without terminator to a kernel file
//     (/proc/sys/kernel/sched_rt_runtime_us, the CPU 3 scaling governor).
//     False on any failure. Emulated: under the emulated root folder.
//
//   int SetRealtimePriority(pthread_t thread, int priority)
//     SCHED_FIFO at `priority`. Returns 0 or an errno value. Emulated: the
//     thread keeps normal priority; the emulated machine decides whether the
//     request counts as granted.
//   int SetCpuAffinity(pthread_t thread, uint32_t cpu_mask)
//     Binds the thread to the CPUs in the mask. Returns 0 or an errno value.
//     Emulated: nothing is changed.
//
//   bool WaitForCondition(pthread_cond_t *cond, pthread_mutex_t *mutex,
//                         long timeout_ms)
//     Waits on `cond` with `mutex` held (pthread_cond_timedwait) until it is
//     signalled or `timeout_ms` milliseconds of real time have passed; a
//     negative timeout waits without limit. False at the timeout. Emulated:
//     the same, on the host's real clock: emulated time does not pass while
//     a thread waits there for another (the next frame, an input change).
//
//   The process set-up of matrix creation (giving up root, becoming a
//   daemon) goes step by step, each step a ProcessStep below. Emulated: each
//   step is recorded in the order asked, with the id it sets, and then made
//   as on the Pi, so that a program on the emulated wall started as root
//   ends without root, and a daemon detaches. A test can have the machine
//   only record the steps (the test process keeps root and stays in the
//   foreground) and make a step fail with an errno of its choosing
//   (emulator.h).
//
//   bool EffectiveUserIsRoot()
//     Whether the effective user id is 0, or the ids cannot be read: then
//     there is root to give up. Emulated: the same, but true while the
//     machine only records the steps (not itself a step).
//   bool TakeProcessStep(ProcessStep step, uint32_t id)
//     Takes `step` (not a lookup), setting the group or user id `id` where
//     the step sets one (0 otherwise). False with errno set when the system
//     refuses; a step that sets ids reads them back and is false also if they
//     differ from `id` (errno then as the calls left it).
//   bool LookUpId(ProcessStep lookup, const char *name, uint32_t *id)
//     The id of the group (kLookUpGroup, getgrnam) or user (kLookUpUser,
//     getpwnam) `name`; false if there is none, errno as the lookup left it.
//     Emulated: the host's lookup, also when only recording.
//
//   bool CheckWall(const WallDescription &wall, std::string *why)
//     Whether the backend can drive such a wall; false with one line saying
//     why and what it can drive appended to *why. Touches nothing. The Pi:
//     always true (the library's own checks decide). Emulated: whether the
//     emulated wall can hang such panels on the adapter board of that name,
//     or true while its wall is fixed (PXWALL_EMU_WALL, or by a test).
//   void DescribeWall(const WallDescription &wall)
//     Tells the backend what the library is about to drive, a wall CheckWall
//     passed. The Pi ignores it; the emulated wall hangs such panels on the
//     adapter board of that name, wired as the emulator knows the board (not
//     from the library's mapping table).
#ifndef RGBMATRIX_PLATFORM_H
#define RGBMATRIX_PLATFORM_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

namespace rgb_matrix {
namespace platform {

// What the matrix drives, as it sets up the GPIO lines.
struct WallDescription {
  const char *hardware_mapping;  // Name of the selected wiring.
  int panel_rows;                // Electrical rows of one panel.
  int panel_cols;                // Electrical columns of one panel.
  int chain_length;              // Panels per chain.
  int parallel;                  // Parallel chains.
  int row_address_type;          // 0..4, as the option of that name.
  const char *panel_type;        // "FM6126A", "FM6127" or null.
};

int OpenMemoryDevice(const char *path);
volatile uint32_t *MapRegisterPage(int fd, uint64_t physical_address);
void CloseMemoryDevice(int fd);

uint64_t MonotonicNanos();
void SleepNanos(long nanos);

int ReadSystemFile(const char *path, char *buffer, size_t size);
bool WriteSystemFile(const char *path, const char *text);

int SetRealtimePriority(pthread_t thread, int priority);
int SetCpuAffinity(pthread_t thread, uint32_t cpu_mask);

bool WaitForCondition(pthread_cond_t *cond, pthread_mutex_t *mutex, long timeout_ms);

// The steps of the process set-up, in the order matrix creation takes them.
enum class ProcessStep {
  // Empties the calling thread's capability bounding set (PR_CAPBSET_DROP
  // for every capability the kernel knows); threads started later inherit
  // it. Needs root.
  kDropCapabilities,
  // Sets no_new_privs: no execve gains privileges any more (set-user-id
  // programs, file capabilities). Inherited like the bounding set.
  kForbidNewPrivileges,
  // daemon(1, 0): the calling thread goes on alone in a background process
  // that leads a session of its own, in the same working directory, with
  // the standard streams on /dev/null; the caller's process has ended.
  kBecomeDaemon,
  kLookUpGroup,          // For LookUpId.
  kSupplementaryGroups,  // setgroups: `id` the only supplementary group.
  kGroupIds,             // setresgid: real, effective and saved group id `id`.
  kLookUpUser,           // For LookUpId.
  kUserIds,              // setresuid: real, effective and saved user id `id`.
};
constexpr int kProcessSteps = static_cast<int>(ProcessStep::kUserIds) + 1;

bool EffectiveUserIsRoot();
bool TakeProcessStep(ProcessStep step, uint32_t id);
bool LookUpId(ProcessStep lookup, const char *name, uint32_t *id);

bool CheckWall(const WallDescription &wall, std::string *why);
void DescribeWall(const WallDescription &wall);

}  // namespace platform
}  // namespace rgb_matrix

#if defined(PXWALL_PLATFORM_RASPBERRYPI)
#include "platform-raspberrypi.h"
#elif defined(PXWALL_PLATFORM_EMULATED)
#include "platform-emulated.h"
#else
#error "Define PXWALL_PLATFORM_RASPBERRYPI or PXWALL_PLATFORM_EMULATED"
#endif

#endif  // RGBMATRIX_PLATFORM_H
