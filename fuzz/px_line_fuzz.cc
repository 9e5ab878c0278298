// The pixel protocol on arbitrary lines and records: every line is a counted
// pixel with no reply, or exactly one reply line and no pixel, or an offset
// with neither; PB records are counted pixels with no reply. The input's
// length chooses whether alpha blends.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "net.h"
#include "px.h"

namespace {

struct Setup {
  Setup() {
    base = event_base_new();
    bufferevent_pair_new(base, 0, pair);
    loop.base = base;
    px_on_loop(&loop);
    client.fd = -1;
    client.bufev = pair[0];
    client.loop = &loop;
    // A buffered event keeps others from draining its output; this one has
    // no peer to write to, so the harness does it.
    evbuffer_unfreeze(bufferevent_get_output(pair[0]), 1);
  }
  event_base *base;
  bufferevent *pair[2];
  net_loop loop{};
  net_client client{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Setup *setup = new Setup;
  // Room behind the line's NUL, as the connection layer leaves it.
  char line[NET_LINE_MAX + 1 + NET_INPUT_SLACK] = {};
  size_t len = size < NET_LINE_MAX ? size : NET_LINE_MAX;
  memcpy(line, data, len);
  line[len] = '\0';

  net_client *client = &setup->client;
  memset(client->protocol_state, 0, sizeof(client->protocol_state));
  px_server.alpha = size % 2;
  evbuffer *output = bufferevent_get_output(client->bufev);
  uint64_t pixels = px_pixelcount();
  if (size >= NET_RECORD_SIZE && memcmp(data, NET_RECORD_TAG, 2) == 0) {
    const size_t records = size / NET_RECORD_SIZE;
    px_on_records(client, reinterpret_cast<const char *>(data), records);
    if (px_pixelcount() != pixels + records || evbuffer_get_length(output) != 0) abort();
    return 0;
  }
  px_on_read(client, line);
  size_t replied = evbuffer_get_length(output);
  bool counted = px_pixelcount() != pixels;
  bool offset = strncmp(line, "OFFSET ", 7) == 0;
  if (counted && replied != 0) abort();
  if (!counted && replied == 0 && !offset) abort();
  if (replied != 0) {
    char *reply = reinterpret_cast<char *>(evbuffer_pullup(output, -1));
    if (reply[replied - 1] != '\n') abort();
    bool error = replied >= 7 && memcmp(reply, "ERROR: ", 7) == 0;
    if (error != (net_is_closing(client) != 0)) abort();
    evbuffer_drain(output, replied);
  }
  client->state = NET_OPEN;
  return 0;
}
