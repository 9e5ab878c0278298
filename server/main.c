/* pxwall: the pixel wall. Twelve 64 x 32 panels on two chains of six, folded
 * into a 192 x 128 picture; anyone on TCP port 1337 may set its pixels. The
 * wall's configuration is fixed; the one flag sets how many threads serve
 * the network. */
#define _GNU_SOURCE /* pthread_setname_np */
#include <err.h>
#include <errno.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <panelc.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "display.h"
#include "net.h"
#include "number-arg.h"
#include "px.h"

#define PX_PORT 1337

static px_display display;

/* One network thread per core, less the one the refresh thread takes. */
static int px_default_threads(void) {
  const long others = sysconf(_SC_NPROCESSORS_ONLN) - 1;
  if (others < 1) return 1;
  return others < NET_MAX_LOOPS ? (int)others : NET_MAX_LOOPS;
}

/* Reads the command line into *threads; 0, with what is wrong and the usage
 * on stderr, for anything it does not take. */
static int px_read_flags(int argc, char **argv, int *threads) {
  for (int i = 1; i < argc; i++) {
    long value;
    if (strcmp(argv[i], "--threads") != 0) {
      fprintf(stderr, "pxwall: unknown argument '%s'\n", argv[i]);
    } else if (++i == argc || arg_parse_number(argv[i], 1, NET_MAX_LOOPS, &value) != 0) {
      fprintf(stderr, "pxwall: --threads needs a number 1..%d, not '%s'\n", NET_MAX_LOOPS,
              i < argc ? argv[i] : "");
    } else {
      *threads = (int)value;
      continue;
    }
    fprintf(stderr,
            "usage: pxwall [--threads N]\n"
            "  --threads N  threads serving the network, 1..%d (default here: %d, one per\n"
            "               core less one for the wall's refresh)\n",
            NET_MAX_LOOPS, px_default_threads());
    return 0;
  }
  return 1;
}

int main(int argc, char **argv) {
  int threads = px_default_threads();
  if (!px_read_flags(argc, argv, &threads)) return 1;

  struct RGBLedMatrixOptions options = {0};
  options.hardware_mapping = "regular";
  options.rows = 32;
  options.cols = 64;
  options.chain_length = 6;
  options.parallel = 2;
  options.pixel_mapper_config = "U-mapper";
  struct RGBLedRuntimeOptions runtime = {0};
  runtime.gpio_slowdown = 4;
#ifdef PX_TIMER_PULSE
  options.disable_hardware_pulsing = 1;
#endif

  display.matrix = led_matrix_create_from_options_and_rt_options(&options, &runtime);
  if (display.matrix == NULL) return 1;
  display.offscreen = led_matrix_create_offscreen_canvas(display.matrix);

  pthread_t display_thread;
  if (pthread_create(&display_thread, NULL, myThreadFun, &display) == 0) {
    pthread_setname_np(display_thread, "pxwall-display");
  }

  evthread_use_pthreads();
  netcb_on_connect = px_on_connect;
  netcb_on_read = px_on_read;
  netcb_on_close = px_on_close;

  struct event_base *bases[NET_MAX_LOOPS];
  for (int i = 0; i < threads; i++) {
    bases[i] = event_base_new();
    if (bases[i] == NULL) err(1, "Failed to create event_base");
  }
  net_listen(bases, threads, INADDR_ANY, PX_PORT);
  /* This thread serves the first loop and listens; each other loop gets one. */
  for (int i = 1; i < threads; i++) {
    pthread_t loop_thread;
    errno = pthread_create(&loop_thread, NULL, net_loop_thread, bases[i]);
    if (errno != 0) err(1, "network thread failed");
    pthread_setname_np(loop_thread, "pxwall-net");
  }

  event_base_dispatch(bases[0]);
  return 0;
}
