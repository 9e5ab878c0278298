// pxdraw's connection to a pixel server: TCP over IPv6 or IPv4, text lines
// and binary records out, the server's reply lines in.
//
// Servers of this protocol answer only questions (SIZE, PX x y, ...) and
// errors; pixels set draw silently. So the connection sends whole batches
// without waiting, reads whatever comes back meanwhile, and takes a line
// "ERROR: ..." as the server's refusal (it closes the connection after one).
// A SIZE asked after a batch is answered once every line before it has been
// handled: that tells the batch arrived whole.
#ifndef PXWALL_TOOLS_PXDRAW_SERVER_H
#define PXWALL_TOOLS_PXDRAW_SERVER_H

#include <string>

namespace pxdraw {

// Set by the signal handler: waits and sends give up at once.
extern volatile int stop_requested;

class PixelServer {
 public:
  // How long a connection may take to be made, a reply to arrive, or the
  // server to take any of what is sent.
  static constexpr int kPatienceMs = 10000;

  PixelServer() = default;
  ~PixelServer();
  PixelServer(const PixelServer &) = delete;
  PixelServer &operator=(const PixelServer &) = delete;

  // Connects to `host` (a name, an IPv4 or an IPv6 address) port `port`,
  // trying each address the name has in turn. False, with error(), when none
  // can be reached.
  bool Connect(const char *host, const char *port);

  // Asks SIZE and waits for the answer, "SIZE width height". False, with
  // error(), when the server refuses (error() then holds its line), closes,
  // stays silent or answers otherwise.
  bool Size(int *width, int *height);

  // Sends all of `data`. False, with error(), when the server refuses or
  // closes meanwhile; false with an empty error() on a stop request.
  bool Send(const std::string &data);

  // What went wrong last, with where ("HOST port PORT: ...").
  const std::string &error() const { return error_; }

 private:
  // Reads what has arrived within `wait_ms` (0: only what is there). False,
  // with error(), on a refusal line, the connection's end or a stop request.
  bool Receive(int wait_ms);
  bool Fail(const std::string &what);

  int fd_ = -1;
  std::string where_;
  std::string received_;  // Lines not yet taken, and a partial one.
  std::string error_;
};

// Whether the server at `host` port `port` takes `probe` (one command line
// or record, sent on a connection of its own so that a refusal costs the
// drawing's connection nothing): it answers a SIZE sent right behind it.
bool ServerTakes(const char *host, const char *port, const std::string &probe);

}  // namespace pxdraw

#endif  // PXWALL_TOOLS_PXDRAW_SERVER_H
