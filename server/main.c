/* pxwall: the pixel wall. Twelve 64 x 32 panels on two chains of six, folded
 * into a 192 x 128 picture; anyone on TCP port 1337 may set its pixels. Takes
 * no arguments: the wall's configuration is fixed. */
#include <err.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <panelc.h>
#include <pthread.h>
#include <stdlib.h>

#include "net.h"
#include "px.h"

#define PX_PORT 1337

static struct RGBLedMatrix *matrix;
static struct event_base *base;

/* Hands the off-screen frame to the refresh thread and draws into the one it
 * gives back, forever. */
static void *myThreadFun(void *arg) {
  (void)arg;
  for (;;) px_set_offscreen_canvas(led_matrix_swap_on_vsync(matrix, px_offscreen_canvas()));
  return NULL;
}

int main(void) {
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

  matrix = led_matrix_create_from_options_and_rt_options(&options, &runtime);
  if (matrix == NULL) return 1;
  struct LedCanvas *offscreen = led_matrix_create_offscreen_canvas(matrix);
  /* Before the display thread swaps, the frame on display is the matrix's
   * first one. */
  px_set_frames(led_matrix_get_canvas(matrix), offscreen);

  pthread_t display_thread;
  pthread_create(&display_thread, NULL, myThreadFun, NULL);

  line_buffer = malloc(NET_LINE_BUFFER_SIZE);

  evthread_use_pthreads();
  netcb_on_connect = px_on_connect;
  netcb_on_read = px_on_read;
  netcb_on_close = px_on_close;

  base = event_base_new();
  if (base == NULL) err(1, "Failed to create event_base");
  net_listen(base, INADDR_ANY, PX_PORT);

  event_base_dispatch(base);
  return 0;
}
