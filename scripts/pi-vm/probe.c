/* pi-probe: reads a Raspberry Pi's GPIO block and system timer on its own,
 * without the panel library, so that the Pi VM test (scripts/pi-vm-test.sh)
 * can check what the library did to the registers while it runs.
 *
 *   pi-probe BASE functions   lines 0..31 that are outputs, and those given
 *                             to an alternate function (the PWM, ...)
 *   pi-probe BASE levels MS   lines whose level changed while sampling for
 *                             MS milliseconds
 *   pi-probe BASE timer       system-timer microseconds over a 10 ms sleep
 *
 * BASE is the peripheral base (0x3f000000 on a Pi 2). As root only, and only
 * on a machine whose device tree names a Raspberry Pi: on anything else
 * those physical addresses are not the Pi's registers. */
#define _FILE_OFFSET_BITS 64

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#define GPIO_BLOCK 0x200000
#define TIMER_BLOCK 0x3000
#define GPIO_LEVEL_WORD (0x34 / 4)
#define TIMER_LOW_WORD (0x04 / 4)

static int usage(void) {
  fputs("usage: pi-probe BASE functions | levels MS | timer\n", stderr);
  return 2;
}

static int on_raspberry_pi(void) {
  char model[64] = {0};
  FILE *f = fopen("/proc/device-tree/model", "r");
  if (f == NULL) return 0;
  const size_t got = fread(model, 1, sizeof(model) - 1, f);
  fclose(f);
  return got > 0 && strncmp(model, "Raspberry Pi", 12) == 0;
}

static volatile uint32_t *map_block(uint64_t address) {
  const int fd = open("/dev/mem", O_RDWR | O_SYNC);
  if (fd < 0) {
    perror("pi-probe: /dev/mem");
    return NULL;
  }
  void *page = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, (off_t)address);
  close(fd);
  if (page == MAP_FAILED) {
    perror("pi-probe: mmap");
    return NULL;
  }
  return (volatile uint32_t *)page;
}

static uint64_t now_micros(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

/* Function select: three bits per line, ten lines per register; 001 is an
 * output, 100, 101, 110, 111, 011 and 010 are the alternate functions. */
static int print_functions(volatile uint32_t *gpio) {
  uint32_t outputs = 0, alternates = 0;
  for (int line = 0; line < 32; ++line) {
    const uint32_t function = (gpio[line / 10] >> (3 * (line % 10))) & 7;
    if (function == 1) outputs |= (uint32_t)1 << line;
    if (function >= 2) alternates |= (uint32_t)1 << line;
  }
  printf("outputs 0x%08x alternates 0x%08x\n", outputs, alternates);
  return 0;
}

static int print_level_changes(volatile uint32_t *gpio, long millis) {
  const uint32_t first = gpio[GPIO_LEVEL_WORD];
  uint32_t changed = 0;
  unsigned long samples = 1;
  const uint64_t end = now_micros() + (uint64_t)millis * 1000u;
  while (now_micros() < end) {
    changed |= gpio[GPIO_LEVEL_WORD] ^ first;
    ++samples;
  }
  printf("changed 0x%08x samples %lu\n", changed, samples);
  return 0;
}

static int print_timer(volatile uint32_t *timer) {
  const uint32_t before = timer[TIMER_LOW_WORD];
  const struct timespec ten_ms = {0, 10 * 1000 * 1000};
  nanosleep(&ten_ms, NULL);
  printf("timer %u us over a 10 ms sleep\n", (unsigned)(timer[TIMER_LOW_WORD] - before));
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  char *end = NULL;
  const uint64_t base = strtoull(argv[1], &end, 0);
  if (end == argv[1] || *end != '\0') return usage();
  if (!on_raspberry_pi()) {
    fputs("pi-probe: this machine's device tree names no Raspberry Pi\n", stderr);
    return 1;
  }
  if (strcmp(argv[2], "timer") == 0) {
    volatile uint32_t *timer = map_block(base + TIMER_BLOCK);
    return timer == NULL ? 1 : print_timer(timer);
  }
  volatile uint32_t *gpio = map_block(base + GPIO_BLOCK);
  if (gpio == NULL) return 1;
  if (strcmp(argv[2], "functions") == 0) return print_functions(gpio);
  if (strcmp(argv[2], "levels") == 0 && argc > 3) return print_level_changes(gpio, atol(argv[3]));
  return usage();
}
