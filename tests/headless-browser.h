// Debian's chromium in headless mode, driven through its DevTools protocol
// over a socket pair, for tests that look at a page as a person would:
//
//   HeadlessBrowser browser(folder.path());
//   if (!browser.found()) GTEST_SKIP() << browser.why_not();
//   ASSERT_TRUE(browser.Open("http://127.0.0.1:8080/")) << browser.error();
//   std::vector<uint8_t> png;
//   ASSERT_TRUE(browser.Screenshot(&png)) << browser.error();
//
// The browser is chromium on PATH, or the program PXWALL_TEST_BROWSER names.
// It runs in a process group of its own with a fresh profile in the given
// folder, and is ended with all its processes when the object goes.
#ifndef PXWALL_TESTS_HEADLESS_BROWSER_H
#define PXWALL_TESTS_HEADLESS_BROWSER_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char **environ;

namespace rgb_matrix {

class HeadlessBrowser {
 public:
  // Every answer of the browser is awaited this long at most.
  static constexpr auto kPatience = std::chrono::seconds(30);
  static constexpr int kWidth = 1024, kHeight = 768;

  explicit HeadlessBrowser(const std::string &folder) : log_(folder + "/browser.log") {
    const char *chosen = getenv("PXWALL_TEST_BROWSER");
    program_ = chosen != nullptr ? chosen : OnPath("chromium");
    if (program_.empty()) {
      why_not_ =
          "no chromium on PATH: install Debian's chromium (scripts/install-deps.sh does) or "
          "set PXWALL_TEST_BROWSER to a Chromium program";
      return;
    }
    Start(folder);
  }
  ~HeadlessBrowser() { End(); }
  HeadlessBrowser(const HeadlessBrowser &) = delete;
  HeadlessBrowser &operator=(const HeadlessBrowser &) = delete;

  bool found() const { return !program_.empty(); }
  const std::string &why_not() const { return why_not_; }
  // What went wrong last, with the end of the browser's own output.
  std::string error() const { return error_ + "\n--- " + log_ + " ends:\n" + LogTail(); }

  // Opens `url` in a new page of kWidth x kHeight CSS pixels, one device
  // pixel each.
  bool Open(const std::string &url) {
    nlohmann::json target;
    if (!Command("Target.createTarget", {{"url", url}}, "", &target)) return false;
    nlohmann::json session;
    if (!Command("Target.attachToTarget",
                 {{"targetId", target.value("targetId", "")}, {"flatten", true}}, "", &session)) {
      return false;
    }
    session_ = session.value("sessionId", "");
    nlohmann::json ignored;
    return Command(
        "Emulation.setDeviceMetricsOverride",
        {{"width", kWidth}, {"height", kHeight}, {"deviceScaleFactor", 1}, {"mobile", false}},
        session_, &ignored);
  }

  // The value of a JavaScript expression in the page, awaited if it is a
  // promise, as text (JSON for anything but a string).
  bool Evaluate(const std::string &expression, std::string *value) {
    nlohmann::json result;
    if (!Command("Runtime.evaluate",
                 {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                 session_, &result)) {
      return false;
    }
    if (result.contains("exceptionDetails")) {
      error_ = "the page threw: " + result["exceptionDetails"].dump();
      return false;
    }
    const nlohmann::json &v = result["result"].value("value", nlohmann::json());
    *value = v.is_string() ? v.get<std::string>() : v.dump();
    return true;
  }

  // The page as the browser shows it, as a PNG.
  bool Screenshot(std::vector<uint8_t> *png) {
    nlohmann::json result;
    if (!Command("Page.captureScreenshot", {{"format", "png"}}, session_, &result)) return false;
    if (!DecodeBase64(result.value("data", ""), png)) {
      error_ = "the screenshot is no base64";
      return false;
    }
    return true;
  }

 private:
  static std::string OnPath(const std::string &name) {
    const char *path = getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
      const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
  }

  static bool DecodeBase64(const std::string &text, std::vector<uint8_t> *bytes) {
    static const std::string kDigits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    bytes->clear();
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
      if (c == '=') break;
      const size_t digit = kDigits.find(c);
      if (digit == std::string::npos) return false;
      bits = (bits << 6) | static_cast<uint32_t>(digit);
      count += 6;
      if (count >= 8) {
        count -= 8;
        bytes->push_back(static_cast<uint8_t>(bits >> count));
      }
    }
    return !bytes->empty();
  }

  // `fd`, or a copy of it above the descriptors the browser is given (3
  // and 4), closed in the browser.
  static int AboveFour(int fd) {
    if (fd > 4) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 5);
    close(fd);
    return moved;
  }

  void Start(const std::string &folder) {
    const std::string profile = folder + "/browser-profile";
    mkdir(profile.c_str(), 0700);
    std::vector<std::string> args = {program_,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile,
                                     "--remote-debugging-pipe",
                                     "--hide-scrollbars",
                                     "about:blank"};
    // Chromium's sandbox refuses to run as root.
    if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    // The browser reads commands from descriptor 3 and answers on 4: here
    // both are one end of a socket pair, so that writing to a browser that
    // has gone fails instead of raising SIGPIPE.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      error_ = std::string("socketpair: ") + strerror(errno);
      return;
    }
    ends[0] = AboveFour(ends[0]);
    ends[1] = AboveFour(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 4);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int spawned =
        posix_spawn(&pid_, program_.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(ends[1]);
    socket_ = ends[0];
    if (spawned != 0) {
      pid_ = -1;
      error_ = program_ + ": " + strerror(spawned);
    }
  }

  // Asks the browser to close, waits for it boundedly, then ends whatever of
  // its process group is left before the group's leader is reaped.
  void End() {
    if (pid_ > 0) {
      nlohmann::json ignored;
      Command("Browser.close", nlohmann::json::object(), "", &ignored);
      siginfo_t info;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        info.si_pid = 0;
        if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
          break;
        }
        usleep(20 * 1000);
      }
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
  }

  // Sends one command and waits for its answer; events in between are
  // passed over.
  bool Command(const std::string &method, const nlohmann::json &params, const std::string &session,
               nlohmann::json *result) {
    if (pid_ <= 0) {
      if (error_.empty()) error_ = "the browser did not start";
      return false;
    }
    nlohmann::json message = {{"id", ++last_id_}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    const std::string text = message.dump() + '\0';
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t n = send(socket_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        error_ = method + ": the browser does not listen: " + strerror(errno);
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      const size_t end = received_.find('\0');
      if (end != std::string::npos) {
        const nlohmann::json answer = nlohmann::json::parse(received_.substr(0, end), nullptr,
                                                            /*allow_exceptions=*/false);
        received_.erase(0, end + 1);
        if (!answer.is_object() || answer.value("id", -1) != last_id_) continue;
        if (answer.contains("error")) {
          error_ = method + ": " + answer["error"].dump();
          return false;
        }
        *result = answer.value("result", nlohmann::json::object());
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd p = {socket_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
        error_ = method + ": no answer from the browser within " +
                 std::to_string(std::chrono::seconds(kPatience).count()) + " s";
        return false;
      }
      char chunk[64 * 1024];
      const ssize_t n = recv(socket_, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        error_ = method + ": the browser has ended";
        return false;
      }
      received_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::string LogTail() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
  }

  const std::string log_;
  std::string program_, why_not_, error_;
  pid_t pid_ = -1;
  int socket_ = -1;
  int last_id_ = 0;
  std::string received_, session_;
};

}  // namespace rgb_matrix

#endif  // PXWALL_TESTS_HEADLESS_BROWSER_H
