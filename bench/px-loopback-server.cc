// px-loopback-server: the pixel server's connection layer and protocol on
// 127.0.0.1, drawing into one 192 x 128 frame, for load measurements with
// pxload.
//
//   px-loopback-server PORT [--seconds S]
//
// Serves for S seconds (default 60, at most 3600), then prints the pixel count.
#include <event2/event.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "net.h"
#include "px.h"
#include "test-frames.h"

int main(int argc, char **argv) {
  int seconds = 60;
  if (argc == 4 && strcmp(argv[2], "--seconds") == 0) {
    seconds = atoi(argv[3]);
  } else if (argc != 2) {
    fprintf(stderr, "usage: px-loopback-server PORT [--seconds S]\n");
    return 2;
  }
  if (seconds < 1 || seconds > 3600) {
    fprintf(stderr, "px-loopback-server: --seconds must be 1..3600\n");
    return 2;
  }
  rgb_matrix::internal::TestFrames frames(64, 192, 2);
  px_set_offscreen_canvas(reinterpret_cast<LedCanvas *>(frames.NewFrame()));
  static char buffer[NET_LINE_BUFFER_SIZE];
  line_buffer = buffer;
  netcb_on_connect = px_on_connect;
  netcb_on_read = px_on_read;
  netcb_on_close = px_on_close;

  event_base *base = event_base_new();
  if (base == nullptr) {
    fprintf(stderr, "px-loopback-server: no event base\n");
    return 1;
  }
  event *listener = net_listen(base, INADDR_LOOPBACK, static_cast<uint16_t>(atoi(argv[1])));
  timeval run_time{seconds, 0};
  event_base_loopexit(base, &run_time);
  event_base_dispatch(base);
  printf("served %u pixels\n", px_pixelcount);
  event_free(listener);
  event_base_free(base);
  return 0;
}
