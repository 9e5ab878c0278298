// The connection layer on arbitrary byte streams arriving in arbitrary
// pieces: the lines and records it hands over must be those a plain split
// gives (a record of NET_RECORD_SIZE bytes where a line would start with
// NET_RECORD_TAG, else a line up to the next line feed, a carriage return
// right before it not counted), up to the first line
// longer than NET_LINE_MAX, which ends the connection with "Line to long".
//
// Input: the first byte seeds the piece sizes and chooses whether runs of
// lines are taken too, the rest is the stream. Lines starting with 'E' are
// answered with an error, lines starting with 'S' with 64 copies of
// themselves (enough to pause the client), others with nothing; where runs
// are taken, netcb_on_lines takes the lines starting with 'T' that follow
// each other, and they must come in their place among the others.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net.h"
#include "peers.h"

namespace {

// Lines handed over as "L" and the line, records as "R" and the record.
std::vector<std::string> delivered;
int closes;

void Record(net_client *client, const char *line) {
  delivered.push_back("L" + std::string(line));
  if (line[0] == 'E') net_err(client, line);
  if (line[0] == 'S') {
    for (int i = 0; i < 64; i++) net_send(client, line);
  }
}

// Takes the whole lines starting with 'T' from the start of `text` on, as a
// parser of pixel lines takes those of its shape.
// The line of the `len` bytes at `text` before a line feed, as the protocol
// gets it: without a carriage return at its end, and cut at a NUL, as a C
// string sees it.
std::string LineOf(const char *text, size_t len) {
  if (len > 0 && text[len - 1] == '\r') len--;
  return std::string(text, strnlen(text, len));
}

size_t TakeRun(net_client *, const char *text, size_t len, size_t *lines) {
  size_t taken = 0;
  *lines = 0;
  while (taken < len && text[taken] == 'T') {
    const char *lf = static_cast<const char *>(memchr(text + taken, '\n', len - taken));
    if (lf == nullptr || lf - (text + taken) > NET_LINE_MAX) break;
    delivered.push_back("L" + LineOf(text + taken, static_cast<size_t>(lf - (text + taken))));
    taken = static_cast<size_t>(lf + 1 - text);
    ++*lines;
  }
  return taken;
}

void RecordBinary(net_client *, const char *records, size_t count) {
  for (size_t i = 0; i < count; i++) {
    delivered.push_back("R" + std::string(records + i * NET_RECORD_SIZE, NET_RECORD_SIZE));
  }
}

void CountClose(net_client *) {
  closes++;
}

// The lines a plain split gives (as LineOf), and
// whether a too-long line ends the stream.
void Split(const char *stream, size_t size, std::vector<std::string> *lines, bool *too_long) {
  *too_long = false;
  size_t start = 0;
  while (start < size) {
    if (size - start >= 2 && memcmp(stream + start, NET_RECORD_TAG, 2) == 0) {
      if (size - start < NET_RECORD_SIZE) return;
      lines->push_back("R" + std::string(stream + start, NET_RECORD_SIZE));
      start += NET_RECORD_SIZE;
      continue;
    }
    const char *lf = static_cast<const char *>(memchr(stream + start, '\n', size - start));
    size_t len = lf ? static_cast<size_t>(lf - (stream + start)) : size - start;
    if (len > NET_LINE_MAX) {
      *too_long = true;
      return;
    }
    if (!lf) return;
    lines->push_back("L" + LineOf(stream + start, len));
    start += len + 1;
  }
}

// Lets a paused client's output drain, as a reading peer would.
void Drain(bufferevent *bufev, net_client *client) {
  evbuffer *output = bufferevent_get_output(bufev);
  evbuffer_drain(output, evbuffer_get_length(output));
  netev_on_write(bufev, client);
}

// Bytes waiting in the socket for the connection to read.
int Unread(int fd) {
  int unread = 0;
  ioctl(fd, FIONREAD, &unread);
  return unread;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static event_base *base = event_base_new();
  // The loop's listener, which listens nowhere; the wall is not paused.
  static net_listener listener{};
  static net_loop loop = [] {
    net_loop fed{};
    fed.base = base;
    fed.listener = &listener;
    fed.input = static_cast<char *>(calloc(1, NET_INPUT_HIGH_WATER + NET_INPUT_SLACK));
    return fed;
  }();
  if (size < 1) return 0;
  netcb_on_read = Record;
  netcb_on_lines = data[0] & 0x80 ? TakeRun : nullptr;
  netcb_on_records = RecordBinary;
  netcb_on_close = CountClose;
  delivered.clear();
  closes = 0;

  // The harness plays the peer: it writes the input into a socket the
  // connection reads, and takes the output from a buffered event pair.
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sockets) != 0) abort();
  bufferevent *pair[2];
  bufferevent_pair_new(base, 0, pair);
  net_client *client = static_cast<net_client *>(calloc(1, sizeof(net_client)));
  client->fd = sockets[0];
  client->bufev = pair[0];
  client->loop = &loop;
  client->readable = event_new(base, sockets[0], EV_READ | EV_PERSIST, netev_on_read, client);
  // Counted for its loop and address as on_accept counts it; with room for
  // one, a count the last run did not give back refuses it.
  loop.connections++;
  const net_address address{};
  net_peer_link *shed;
  net_refusal_reason why;
  if (!net_peers_admit(&client->peer, &address, 1, 1, NET_RECENT_MS, net_peers_now_ms(), &shed,
                       &why)) {
    abort();
  }
  evbuffer_unfreeze(bufferevent_get_output(pair[0]), 1);
  const auto read_all = [&] {
    while (Unread(sockets[0]) > 0 && client->state == NET_OPEN && !net_is_held(client)) {
      netev_on_read(sockets[0], EV_READ, client);
    }
  };

  const char *stream = reinterpret_cast<const char *>(data + 1);
  size_t stream_size = size - 1;
  uint32_t seed = data[0] * 2654435761u + 1;
  size_t fed = 0;
  bool freed = false;
  while (fed < stream_size && !net_is_closing(client)) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = 1 + (seed >> 16) % (data[0] % 4 == 0 ? 8 : 700);
    if (piece > stream_size - fed) piece = stream_size - fed;
    if (write(sockets[1], stream + fed, piece) != static_cast<ssize_t>(piece)) abort();
    fed += piece;
    read_all();
    while (client->holds & NET_HOLD_OUTPUT) {
      Drain(pair[0], client);
      read_all();
    }
  }
  // Once its output is written, a closing connection lingers until the
  // peer's end of file.
  const auto end_linger = [&] {
    while (closes == 0 && client->state != NET_LINGERING) Drain(pair[0], client);
    close(sockets[1]);
    while (closes == 0) netev_on_read(sockets[0], EV_READ, client);
  };
  if (net_is_closing(client)) {
    end_linger();
    freed = true;
  }

  std::vector<std::string> lines;
  bool too_long;
  Split(stream, stream_size, &lines, &too_long);
  bool rejected = false;
  for (const std::string &line : delivered) rejected |= line.compare(0, 2, "LE") == 0;
  if (delivered.size() > lines.size()) abort();
  for (size_t i = 0; i < delivered.size(); i++) {
    if (delivered[i] != lines[i]) abort();
  }
  // Unless a line was answered with an error, every line up to the stream's
  // end or the too-long line was handed over, and a too-long line closed.
  if (!rejected && (delivered.size() != lines.size() || too_long != freed)) abort();
  if (!freed) {
    // The peer ends its sending side: what is queued still goes out first.
    const bool queued = evbuffer_get_length(bufferevent_get_output(pair[0])) > 0;
    shutdown(sockets[1], SHUT_WR);
    netev_on_read(sockets[0], EV_READ, client);
    if (queued && closes != 0) abort();
    if (closes == 0) {
      end_linger();
    } else {
      close(sockets[1]);
    }
  }
  if (closes != 1 || loop.connections != 0) abort();
  close(sockets[0]);
  bufferevent_free(pair[1]);
  // Freed buffered events are finalized by the loop.
  event_base_loop(base, EVLOOP_NONBLOCK);
  return 0;
}
