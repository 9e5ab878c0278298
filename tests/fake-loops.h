// Network loops as pxwall's, without sockets: each has its counts and a
// layer of the picture (px_on_loop), and draws and reads as it would with
// the lines of a read from its connections.
//
//   FakeLoops loops(2);              // before any display thread merges
//   loops.Read(0);                   // loop 0 has read from its sockets
//   loops.Draw(0, x, y, 0xff0000);   // and draws
#ifndef PXWALL_TESTS_FAKE_LOOPS_H
#define PXWALL_TESTS_FAKE_LOOPS_H

#include <stdint.h>

#include <vector>

#include "net.h"
#include "px-draw.h"
#include "px.h"

class FakeLoops {
 public:
  explicit FakeLoops(int count) : loops_(count), clients_(count) {
    for (int i = 0; i < count; i++) {
      loops_[i].index = unsigned(i);
      px_on_loop(&loops_[i]);
      clients_[i].loop = &loops_[i];
    }
  }

  // Loop `i` has read bytes from its sockets: its next draw or read looks
  // at the clock.
  void Read(int i) {
    __atomic_store_n(&loops_[i].received_bytes, loops_[i].received_bytes + 1, __ATOMIC_RELAXED);
  }
  // Draws (x, y) as loop i does a pixel line of player `owner`, blending
  // where px_server.alpha is set and `alpha` below 0xff.
  void Draw(int i, uint32_t x, uint32_t y, uint32_t colour, unsigned alpha = 0xff,
            uint16_t owner = 0) {
    px_painter *painter = px_painter_of(&clients_[i]);
    px_draw(painter, painter->cells, painter->owners, px_server.width, px_server.height,
            px_server.alpha, &painter->stamp, x, y, colour, alpha, owner);
  }
  // Reads (x, y) as loop i answers "PX x y".
  uint32_t Colour(int i, uint32_t x, uint32_t y) {
    return px_picture_read(px_painter_of(&clients_[i]), size_t{y} * px_server.width + x);
  }
  // A read of loop i and a draw.
  void ReadAndDraw(int i, uint32_t x, uint32_t y, uint32_t colour) {
    Read(i);
    Draw(i, x, y, colour);
  }

 private:
  std::vector<net_loop> loops_;
  std::vector<net_client> clients_;
};

#endif  // PXWALL_TESTS_FAKE_LOOPS_H
