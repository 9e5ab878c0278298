// The live view: a web page that shows the wall as it hangs, redrawn several
// times a second from its light, with the refresh rate beside it. A small
// HTTP/1.1 server of its own on libevent's buffered events runs it on a
// thread of its own; a picture costs the refresh one copy of the light under
// the machine's lock, as a snapshot does.
//
// The server keeps to a few connections and gives each request a fixed time,
// so that slow or many viewers cost the program few descriptors (libevent's
// HTTP server bounds neither, and restarts its timeout with every byte). It
// holds the descriptors of its connections from the start, so that the
// program's other servers, which count the descriptors open as they begin,
// leave them free; out of descriptors, accepting rests (accept-rest.h).
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "view.h"

#include "accept-rest.h"
#include "emulator.h"
#include "machine.h"
#include "png-snapshot.h"

namespace rgb_matrix {
namespace emulator {
namespace internal {

namespace {

using Clock = std::chrono::steady_clock;

// A picture younger than this is served again, so that any number of
// viewers costs at most this many pictures a second.
constexpr auto kPictureFresh = std::chrono::milliseconds(40);
// The refresh rate is measured over this much real time.
constexpr auto kRateWindow = std::chrono::seconds(1);
// Connections served at once; a newcomer beyond them is closed at once. Few,
// since the program's other descriptors (pxwall's clients) need the room.
constexpr int kMaxViewers = 16;
// A request must have arrived and its answer have been written within this
// many seconds of the connection's start or the previous answer; a
// connection that takes longer is closed.
constexpr int kRequestSeconds = 10;
// Most bytes of a request's head (its line and header lines).
constexpr size_t kMaxRequestHead = 16 * 1024;

// The page asks for a picture every 80 ms, fewer when a picture takes longer
// to arrive, and scales it by the largest whole factor that fits the window.
constexpr char kPage[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Emulated wall</title>
<style>
  html, body { margin: 0; height: 100%; background: #222; color: #ddd; font: 15px sans-serif; }
  main { display: flex; flex-direction: column; align-items: center; justify-content: center;
         min-height: 100%; gap: 12px; }
  #wall { display: block; background: #000; image-rendering: pixelated; outline: 1px solid #444; }
</style>
</head>
<body>
<main>
  <img id="wall" alt="the emulated wall">
  <div id="rate">waiting for the wall</div>
</main>
<script>
'use strict';
const kPeriodMs = 80;
const wall = document.getElementById('wall');
const rate = document.getElementById('rate');

// Sizes the wall for a picture of w x h LEDs.
function fit(w, h) {
  if (!w || !h) return;
  const scale = Math.max(1, Math.floor(Math.min((innerWidth - 32) / w, (innerHeight - 80) / h)));
  if (wall.width !== w * scale) wall.width = w * scale;
  if (wall.height !== h * scale) wall.height = h * scale;
}

function describe(headers) {
  const hz = parseFloat(headers.get('Pxwall-Refresh-Hz'));
  const factor = parseFloat(headers.get('Pxwall-Time-Factor'));
  let text = isFinite(hz) ? 'refresh ' + hz.toFixed(1) + ' Hz' : 'refresh: not measured yet';
  if (isFinite(factor)) text += ' \u00b7 emulated time at ' + factor.toFixed(2) + ' \u00d7 real time';
  return text;
}

async function next() {
  const begun = performance.now();
  try {
    const reply = await fetch('wall.png', {cache: 'no-store'});
    if (reply.ok) {
      // Decoded aside, then shown at its size at once.
      const picture = new Image();
      picture.src = URL.createObjectURL(await reply.blob());
      await picture.decode();
      const shown = wall.src;
      fit(picture.naturalWidth, picture.naturalHeight);
      wall.src = picture.src;
      if (shown) URL.revokeObjectURL(shown);
      rate.textContent = describe(reply.headers);
    } else {
      rate.textContent = await reply.text();
    }
  } catch (error) {
    rate.textContent = 'no answer from the emulated wall: has the program ended?';
  }
  setTimeout(next, Math.max(0, kPeriodMs - (performance.now() - begun)));
}

addEventListener('resize', () => fit(wall.naturalWidth, wall.naturalHeight));
next();
</script>
</body>
</html>
)";

[[noreturn]] void RefuseView(const Settings &settings, const char *what) {
  RefuseSetting("PXWALL_EMU_VIEW", settings.view,
                std::string(what) + ": " + strerror(errno) + "; choose another address or port");
}

}  // namespace

class View {
 public:
  View(const Settings &settings, event_base *base, int listening)
      : view_(settings.view),
        arranged_(settings.arranged),
        arrangement_(settings.arrangement),
        base_(base) {
    accepting_ = event_new(base_, listening, EV_READ | EV_PERSIST, OnAccept, this);
    if (accepting_ == nullptr || event_add(accepting_, nullptr) != 0) {
      RefuseSetting("PXWALL_EMU_VIEW", settings.view, "libevent cannot start a server there");
    }
    KeepPlaces();
  }

  void Start(Machine *machine) {
    std::thread([this, machine] {
      pthread_setname_np(pthread_self(), "emulated-view");
      light_ = PictureLight(machine);
      light_.Start();
      rate_from_ = Sample();
      if (event_base_dispatch(base_) != 0) {
        fprintf(stderr, "PXWALL_EMU_VIEW=%s: the view's event loop failed\n", view_.c_str());
      }
    }).detach();
  }

 private:
  // A moment of the wall, to measure the refresh rate between two.
  struct Moment {
    Clock::time_point real;
    uint64_t emulated = 0, refreshes = 0;
  };

  static Moment Sample() {
    Moment m;
    m.real = Clock::now();
    m.emulated = NowNanos();
    m.refreshes = emulator::refreshes();
    return m;
  }

  // One viewer's connection.
  struct Viewer {
    View *view;
    bufferevent *bev;
    event *deadline;
    bool closing;  // Closed once its answer is written.
  };

  static void OnAccept(evutil_socket_t listening, short, void *view) {
    static_cast<View *>(view)->Accept(listening);
  }

  // Holds a descriptor (a copy of the listening socket's) for each place no
  // viewer takes; a viewer's connection takes one as it is accepted and
  // gives it back as it goes.
  void KeepPlaces() {
    while (static_cast<int>(places_.size()) + viewers_ < kMaxViewers) {
      const int fd = fcntl(event_get_fd(accepting_), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return;
      places_.push_back(fd);
    }
  }

  // Out of descriptors or memory: the listening socket stays readable, so
  // accepting rests a while instead of spinning.
  void Rest(int error) {
    accept_say_resting(&rest_, ("PXWALL_EMU_VIEW=" + view_ + ": ").c_str(), error);
    const timeval rest{ACCEPT_REST_MS / 1000, ACCEPT_REST_MS % 1000 * 1000};
    if (event_base_once(base_, -1, EV_TIMEOUT, Resume, this, &rest) == 0) event_del(accepting_);
  }

  static void Resume(evutil_socket_t, short, void *view) {
    event_add(static_cast<View *>(view)->accepting_, nullptr);
  }

  void Accept(int listening) {
    for (;;) {
      // The descriptor of the place the newcomer takes, if one is free.
      if (!places_.empty()) {
        close(places_.back());
        places_.pop_back();
      }
      const int fd = accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        KeepPlaces();
        if (error == EAGAIN || error == EWOULDBLOCK) accept_worked(&rest_);
        if (accept_must_rest(error)) Rest(error);
        return;
      }
      if (viewers_ >= kMaxViewers) {
        close(fd);
        continue;
      }
      auto *viewer = new Viewer{this, bufferevent_socket_new(base_, fd, BEV_OPT_CLOSE_ON_FREE),
                                nullptr, false};
      if (viewer->bev != nullptr) viewer->deadline = evtimer_new(base_, OnDeadline, viewer);
      if (viewer->deadline == nullptr) {
        if (viewer->bev != nullptr)
          bufferevent_free(viewer->bev);
        else
          close(fd);
        delete viewer;
        KeepPlaces();
        continue;
      }
      viewers_++;
      bufferevent_setcb(viewer->bev, OnReadable, OnWritten, OnEvent, viewer);
      bufferevent_enable(viewer->bev, EV_READ | EV_WRITE);
      StartRequest(viewer);
    }
  }

  static void StartRequest(Viewer *viewer) {
    const timeval request{kRequestSeconds, 0};
    // The loop's cached time is that of its wake-up, which a picture made
    // in the same round may have left far behind.
    event_base_update_cache_time(viewer->view->base_);
    evtimer_add(viewer->deadline, &request);
  }

  static void Close(Viewer *viewer) {
    View *const view = viewer->view;
    view->viewers_--;
    event_free(viewer->deadline);
    bufferevent_free(viewer->bev);
    delete viewer;
    view->KeepPlaces();
  }

  static void OnDeadline(evutil_socket_t, short, void *viewer) {
    Close(static_cast<Viewer *>(viewer));
  }
  static void OnEvent(bufferevent *, short, void *viewer) { Close(static_cast<Viewer *>(viewer)); }

  // The answer is written: the next request's time begins, or the
  // connection ends.
  static void OnWritten(bufferevent *bev, void *arg) {
    auto *viewer = static_cast<Viewer *>(arg);
    if (viewer->closing) {
      Close(viewer);
      return;
    }
    StartRequest(viewer);
    bufferevent_enable(bev, EV_READ);
    // A request that arrived behind the last one.
    if (evbuffer_get_length(bufferevent_get_input(bev)) > 0) OnReadable(bev, arg);
  }

  // Answers the request whose head has arrived whole.
  static void OnReadable(bufferevent *bev, void *arg) {
    auto *viewer = static_cast<Viewer *>(arg);
    evbuffer *input = bufferevent_get_input(bev);
    const evbuffer_ptr end = evbuffer_search(input, "\r\n\r\n", 4, nullptr);
    if (end.pos < 0) {
      if (evbuffer_get_length(input) > kMaxRequestHead) Close(viewer);
      return;
    }
    if (static_cast<size_t>(end.pos) > kMaxRequestHead) {
      Close(viewer);
      return;
    }
    std::string head(static_cast<size_t>(end.pos) + 4, '\0');
    evbuffer_remove(input, &head[0], head.size());
    // One answer at a time: the next request is read once this one is out.
    bufferevent_disable(bev, EV_READ);
    viewer->view->Answer(viewer, head);
  }

  void Answer(Viewer *viewer, const std::string &head) {
    char method[16], target[2048], version[16];
    const bool parsed = sscanf(head.c_str(), "%15s %2047s HTTP/%15s", method, target, version) == 3;
    // HTTP/1.1 keeps the connection unless asked not to; HTTP/1.0 ends it.
    std::string lower = head;
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    viewer->closing = !parsed || strcmp(version, "1.1") != 0 ||
                      lower.find("\r\nconnection: close") != std::string::npos ||
                      lower.find("\r\ncontent-length:") != std::string::npos ||
                      lower.find("\r\ntransfer-encoding:") != std::string::npos;
    if (!parsed) {
      Reply(viewer, 400, "Bad Request", "text/plain; charset=utf-8", "", 0);
      return;
    }
    if (strcmp(method, "GET") != 0) {
      Reply(viewer, 501, "Not Implemented", "text/plain; charset=utf-8", "", 0);
      return;
    }
    const std::string path(target, strcspn(target, "?"));
    if (path == "/") {
      Reply(viewer, 200, "OK", "text/html; charset=utf-8", kPage, sizeof(kPage) - 1);
    } else if (path == "/wall.png") {
      if (Clock::now() - made_at_ >= kPictureFresh || png_.empty()) Draw();
      if (png_.empty()) {
        static const char kNoWall[] = "the program has not set up the wall yet";
        Reply(viewer, 503, "Service Unavailable", "text/plain; charset=utf-8", kNoWall,
              sizeof(kNoWall) - 1);
        return;
      }
      std::string headers;
      if (!refresh_hz_.empty()) headers += "Pxwall-Refresh-Hz: " + refresh_hz_ + "\r\n";
      if (!time_factor_.empty()) headers += "Pxwall-Time-Factor: " + time_factor_ + "\r\n";
      Reply(viewer, 200, "OK", "image/png", png_.data(), png_.size(), headers);
    } else {
      static const char kNotHere[] = "not here: the wall is at /";
      Reply(viewer, 404, "Not Found", "text/plain; charset=utf-8", kNotHere, sizeof(kNotHere) - 1);
    }
  }

  static void Reply(Viewer *viewer, int code, const char *reason, const char *type,
                    const void *body, size_t size, const std::string &headers = "") {
    evbuffer *out = bufferevent_get_output(viewer->bev);
    evbuffer_add_printf(out,
                        "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                        "Cache-Control: no-store\r\n%s%s\r\n",
                        code, reason, type, size, headers.c_str(),
                        viewer->closing ? "Connection: close\r\n" : "");
    evbuffer_add(out, body, size);
  }

  // A new picture from the light since the last one, and the refresh rate.
  void Draw() {
    made_at_ = Clock::now();
    const LightImage light = light_.Next();
    if (light.width == 0) {
      png_.clear();
      return;
    }
    if (!EncodePng(light, arranged_ ? &arrangement_ : nullptr, &png_)) png_.clear();

    const Moment now = Sample();
    const bool whole_window = now.real - rate_from_.real >= kRateWindow;
    // Until a whole window has passed, the rate since the start.
    if ((whole_window || !rate_measured_) && now.emulated > rate_from_.emulated &&
        now.refreshes >= rate_from_.refreshes) {
      const double emulated = static_cast<double>(now.emulated - rate_from_.emulated);
      const double real =
          std::chrono::duration<double, std::nano>(now.real - rate_from_.real).count();
      char text[32];
      // Fewer than two refreshes tell no rate.
      if (now.refreshes - rate_from_.refreshes >= 2) {
        snprintf(text, sizeof(text), "%.1f",
                 (now.refreshes - rate_from_.refreshes) * 1e9 / emulated);
        refresh_hz_ = text;
      }
      if (real > 0) {
        snprintf(text, sizeof(text), "%.3f", emulated / real);
        time_factor_ = text;
      }
    }
    if (whole_window) {
      rate_from_ = now;
      rate_measured_ = true;
    }
  }

  const std::string view_;
  const bool arranged_;
  const Arrangement arrangement_;
  event_base *const base_;
  event *accepting_ = nullptr;
  int viewers_ = 0;          // Connections open.
  std::vector<int> places_;  // The descriptors held for viewers to come.
  accept_rest rest_{};
  // Used by the view's thread only, after Start.
  PictureLight light_;
  std::vector<uint8_t> png_;
  Clock::time_point made_at_;
  Moment rate_from_;
  bool rate_measured_ = false;
  std::string refresh_hz_, time_factor_;
};

View *OpenView(const Settings &settings) {
  if (settings.view.empty()) return nullptr;
  const int fd =
      socket(settings.view_address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) RefuseView(settings, "cannot make a socket");
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(fd, reinterpret_cast<const sockaddr *>(&settings.view_address),
           settings.view_address_length) != 0) {
    RefuseView(settings, "cannot listen there");
  }
  if (listen(fd, 16) != 0) RefuseView(settings, "cannot listen");
  // Other threads of the program may use libevent too.
  evthread_use_pthreads();
  event_base *base = event_base_new();
  if (base == nullptr) {
    RefuseSetting("PXWALL_EMU_VIEW", settings.view, "libevent cannot start a server there");
  }
  return new View(settings, base, fd);  // Lives until the process ends.
}

void StartView(View *view, Machine *machine) {
  if (view != nullptr) view->Start(machine);
}

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix
