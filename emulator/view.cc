// The live view: a web page that shows the wall as it hangs, redrawn several
// times a second from its light, with the refresh rate beside it. libevent's
// HTTP server runs it on a thread of its own; a picture costs the refresh
// one copy of the light under the machine's lock, as a snapshot does.
#include <errno.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "emulator-internal.h"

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
// Idle or slow connections are closed after this many seconds.
constexpr int kConnectionSeconds = 30;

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
  View(const Settings &settings, event_base *base, evhttp *http)
      : view_(settings.view),
        arranged_(settings.arranged),
        arrangement_(settings.arrangement),
        base_(base),
        http_(http) {
    evhttp_set_gencb(http_, OnRequest, this);
  }

  void Start() {
    std::thread([this] {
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

  static void OnRequest(evhttp_request *request, void *view) {
    static_cast<View *>(view)->Answer(request);
  }

  void Answer(evhttp_request *request) {
    const char *path = evhttp_uri_get_path(evhttp_request_get_evhttp_uri(request));
    const std::string page = path != nullptr ? path : "";
    if (page == "/") {
      Reply(request, 200, "text/html; charset=utf-8", kPage, sizeof(kPage) - 1);
    } else if (page == "/wall.png") {
      if (Clock::now() - made_at_ >= kPictureFresh || png_.empty()) Draw();
      if (png_.empty()) {
        static const char kNoWall[] = "the program has not set up the wall yet";
        Reply(request, 503, "text/plain; charset=utf-8", kNoWall, sizeof(kNoWall) - 1);
        return;
      }
      evkeyvalq *headers = evhttp_request_get_output_headers(request);
      if (!refresh_hz_.empty()) {
        evhttp_add_header(headers, "Pxwall-Refresh-Hz", refresh_hz_.c_str());
      }
      if (!time_factor_.empty()) {
        evhttp_add_header(headers, "Pxwall-Time-Factor", time_factor_.c_str());
      }
      Reply(request, 200, "image/png", png_.data(), png_.size());
    } else {
      static const char kNotHere[] = "not here: the wall is at /";
      Reply(request, 404, "text/plain; charset=utf-8", kNotHere, sizeof(kNotHere) - 1);
    }
  }

  static void Reply(evhttp_request *request, int code, const char *type, const void *body,
                    size_t size) {
    evkeyvalq *headers = evhttp_request_get_output_headers(request);
    evhttp_add_header(headers, "Content-Type", type);
    evhttp_add_header(headers, "Cache-Control", "no-store");
    evbuffer *out = evbuffer_new();
    if (out == nullptr || evbuffer_add(out, body, size) != 0) {
      evhttp_send_error(request, 500, nullptr);
    } else {
      evhttp_send_reply(request, code, nullptr, out);
    }
    if (out != nullptr) evbuffer_free(out);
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
  evhttp *const http_;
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
  evhttp *http = base != nullptr ? evhttp_new(base) : nullptr;
  if (http == nullptr || evhttp_accept_socket_with_handle(http, fd) == nullptr) {
    RefuseSetting("PXWALL_EMU_VIEW", settings.view, "libevent cannot start an HTTP server there");
  }
  evhttp_set_allowed_methods(http, EVHTTP_REQ_GET);
  evhttp_set_timeout(http, kConnectionSeconds);
  evhttp_set_max_headers_size(http, 16 * 1024);
  evhttp_set_max_body_size(http, 1024);
  return new View(settings, base, http);  // Lives until the process ends.
}

void StartView(View *view) {
  if (view != nullptr) view->Start();
}

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix
