// The pixel protocol on arbitrary lines and records: every line is a counted
// pixel with no reply, or exactly one reply line and no pixel, or an offset
// with neither; PB records are counted pixels with no reply. Every parser of
// runs of lines this machine runs either leaves the line to px_on_read, or
// draws and counts exactly what px_on_read does, with no reply. The input's
// length chooses whether alpha blends.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "net.h"
#include "px-picture.h"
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

using Picture = std::vector<uint32_t>;

Picture CurrentPicture() {
  Picture picture(px_layers.size);
  px_picture_get(picture.data());
  return picture;
}

void Restore(const Picture &picture) {
  px_picture_set(picture.data());
}

// Whether the vector parsers agree with px_on_read on the `len` bytes of the
// line, which left `read` from `before`, counting `counted` pixels and
// replying `replied` bytes, from `offset` on.
bool ParsersAgree(net_client *client, const char *line, size_t len, const Picture &before,
                  const Picture &read, bool counted, size_t replied, px_offset offset) {
  // The line and its line feed, with the room the connection layer leaves.
  char text[NET_LINE_MAX + 2 + NET_INPUT_SLACK] = {};
  memcpy(text, line, len);
  text[len] = '\n';
  bool agree = true;
  for (int parser = PX_PARSER_PLAIN + 1; parser < PX_PARSER_COUNT; parser++) {
    if (!px_use_parser(static_cast<px_parser>(parser))) continue;
    Restore(before);
    client->offset = offset;
    const uint64_t pixels = px_pixelcount();
    size_t lines;
    const size_t taken = px_on_lines(client, text, len + 1, &lines);
    const bool drawn = px_pixelcount() != pixels;
    if (evbuffer_get_length(bufferevent_get_output(client->bufev)) != replied) agree = false;
    if (lines != (taken == len + 1 ? 1u : 0u)) agree = false;
    if (taken == len + 1) {
      agree &= drawn && counted && replied == 0 && CurrentPicture() == read;
    } else {
      agree &= taken == 0 && !drawn && CurrentPicture() == before;
    }
  }
  Restore(read);
  return agree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Setup *setup = new Setup;
  // Room behind the line's NUL, as the connection layer leaves it.
  char line[NET_LINE_MAX + 1 + NET_INPUT_SLACK] = {};
  size_t len = size < NET_LINE_MAX ? size : NET_LINE_MAX;
  // A line ends at its first line feed, as the connection layer hands it over.
  const void *feed = memchr(data, '\n', len);
  if (feed != nullptr) len = static_cast<size_t>(static_cast<const uint8_t *>(feed) - data);
  memcpy(line, data, len);
  line[len] = '\0';

  net_client *client = &setup->client;
  client->offset = px_offset{};
  px_server.alpha = size % 2;
  evbuffer *output = bufferevent_get_output(client->bufev);
  uint64_t pixels = px_pixelcount();
  if (size >= NET_RECORD_SIZE && memcmp(data, NET_RECORD_TAG, 2) == 0) {
    const size_t records = size / NET_RECORD_SIZE;
    px_on_records(client, reinterpret_cast<const char *>(data), records);
    if (px_pixelcount() != pixels + records || evbuffer_get_length(output) != 0) abort();
    return 0;
  }
  const Picture before = CurrentPicture();
  const px_offset offset_before = client->offset;
  px_on_read(client, line);
  size_t replied = evbuffer_get_length(output);
  bool counted = px_pixelcount() != pixels;
  if (!ParsersAgree(client, line, len, before, CurrentPicture(), counted, replied, offset_before))
    abort();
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
