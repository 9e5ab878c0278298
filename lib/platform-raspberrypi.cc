// The Raspberry Pi backend of the platform seam: real devices, real kernel
// files, real clocks, scheduling and process set-up.

// The Pi 4's peripherals sit at 0xFE000000, beyond a signed 32-bit off_t.
#define _FILE_OFFSET_BITS 64

#include "platform.h"

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform-host.h"
#include "platform-shared.h"

static_assert(sizeof(off_t) == 8, "register pages need 64-bit file offsets");

namespace rgb_matrix {
namespace platform {
namespace {

constexpr size_t kRegisterPageSize = 4096;

// Peripheral registers, kernel tunables and real-time scheduling are only
// touched on a board that says it is a Raspberry Pi: the same binary run on
// another ARM machine (or under an emulator on a PC) must not poke at
// whatever lives at those physical addresses. The first refusal says why.
bool BoardIsRaspberryPi() {
  static const bool is_pi = [] {
    const std::string refusal = internal::NotARaspberryPiMessage();
    fputs(refusal.c_str(), stderr);
    return refusal.empty();
  }();
  return is_pi;
}

}  // namespace

int OpenMemoryDevice(const char *path) {
  if (!BoardIsRaspberryPi()) {
    errno = ENODEV;
    return -1;
  }
  return open(path, O_RDWR | O_SYNC);
}

volatile uint32_t *MapRegisterPage(int fd, uint64_t physical_address) {
  void *page = mmap(nullptr, kRegisterPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                    static_cast<off_t>(physical_address));
  if (page == MAP_FAILED) return nullptr;
  return static_cast<volatile uint32_t *>(page);
}

void CloseMemoryDevice(int fd) {
  close(fd);
}

uint64_t MonotonicNanos() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void SleepNanos(long nanos) {
  if (nanos <= 0) return;
  struct timespec remaining = {nanos / 1000000000, nanos % 1000000000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

int ReadSystemFile(const char *path, char *buffer, size_t size) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  return internal::ReadToEndAndClose(fd, buffer, size);
}

bool WriteSystemFile(const char *path, const char *text) {
  if (!BoardIsRaspberryPi()) return false;
  const int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  const size_t length = strlen(text);
  const bool written = write(fd, text, length) == static_cast<ssize_t>(length);
  return close(fd) == 0 && written;
}

int SetRealtimePriority(pthread_t thread, int priority) {
  if (!BoardIsRaspberryPi()) return EPERM;
  struct sched_param param;
  memset(&param, 0, sizeof(param));
  param.sched_priority = priority;
  return pthread_setschedparam(thread, SCHED_FIFO, &param);
}

int SetCpuAffinity(pthread_t thread, uint32_t cpu_mask) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (int cpu = 0; cpu < 32; ++cpu) {
    if (cpu_mask & (uint32_t(1) << cpu)) CPU_SET(cpu, &cpus);
  }
  return pthread_setaffinity_np(thread, sizeof(cpus), &cpus);
}

bool WaitForCondition(pthread_cond_t *cond, pthread_mutex_t *mutex, long timeout_ms) {
  return host::WaitForCondition(cond, mutex, timeout_ms);
}

bool EffectiveUserIsRoot() {
  return host::EffectiveUserIsRoot();
}

bool TakeProcessStep(ProcessStep step, uint32_t id) {
  return host::TakeProcessStep(step, id);
}

bool LookUpId(ProcessStep lookup, const char *name, uint32_t *id) {
  return host::LookUpId(lookup, name, id);
}

bool CheckWall(const WallDescription &, std::string *) {
  return true;
}

void DescribeWall(const WallDescription &) {}

}  // namespace platform
}  // namespace rgb_matrix
