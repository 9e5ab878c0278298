// The PXWALL_EMU_* settings: read once as the machine starts, and refused at
// once when they cannot be used, so that a typo never goes unnoticed.
#include <arpa/inet.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>

#include "settings.h"

#include "adapter-boards.h"
#include "number-arg.h"
#include "panel-scan.h"
#include "pictures.h"

// Turns the process environment into one checked Settings value. ReadSettings first turns down
// prefixed names it does not know, then takes the variables one by one, each replacing a default
// in the struct. The small parsers only return false and leave the message to their caller, while
// ReadWall and CheckFolderOf refuse by themselves. Refusing goes through RefuseSetting, which does
// not return, so the code after a check may rely on the value having passed it.
extern char **environ;

namespace rgb_matrix {
namespace emulator {
namespace internal {
namespace {

// An array rather than a pointer, so that sizeof(kPrefix) - 1 is the length of the prefix without
// its NUL.
constexpr char kPrefix[] = "PXWALL_EMU_";

// Must hold each name ReadSettings asks getenv for: a variable missing here is refused by the scan
// before it is ever read.
const char *const kNames[] = {
    "PXWALL_EMU_ROOT",        "PXWALL_EMU_ACCESS",        "PXWALL_EMU_MODEL",
    "PXWALL_EMU_PACE",        "PXWALL_EMU_REGISTER_COST", "PXWALL_EMU_WALL",
    "PXWALL_EMU_SNAPSHOT",    "PXWALL_EMU_SNAPSHOT_MS",   "PXWALL_EMU_ARRANGEMENT",
    "PXWALL_EMU_VCD",         "PXWALL_EMU_VCD_WINDOW",    "PXWALL_EMU_VIEW",
    "PXWALL_EMU_VIEW_REMOTE",
};

// A whole decimal number from `min` to `max`, of digits only.
bool ParseNumber(const std::string &text, long long min, long long max, long long *number) {
  return number_parse(text.c_str(), NUMBER_DIGITS_ONLY, min, max, number) == 0;
}

// "<a>,<b>" split at the one comma.
bool SplitPair(const std::string &text, std::string *a, std::string *b) {
  const size_t comma = text.find(',');
  // Either half may come out empty, as in "10,"; the number parsers turn that down afterwards.
  if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) return false;
  *a = text.substr(0, comma);
  *b = text.substr(comma + 1);
  return true;
}

// A non-negative decimal number of milliseconds, as nanoseconds.
bool ParseMillis(const std::string &text, uint64_t *nanos) {
  // Keeps out what strtod would take besides plain decimals: signs, exponents, hex, "inf" and
  // leading blanks. "1.2.3" gets past this line, but strtod stops at the second point and the
  // check of *end fails.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char *end = nullptr;
  // A very long run of digits becomes infinity, hence isfinite. The limit of 86400e3 ms is 8.64e13
  // ns, so neither llround nor the later sum of window start and length can overflow. "0.5" gives
  // 500000 ns.
  const double ms = strtod(text.c_str(), &end);
  // A day of emulated time is far more than any recording needs.
  if (*end != '\0' || !isfinite(ms) || ms > 86400e3) return false;
  *nanos = static_cast<uint64_t>(llround(ms * 1e6));
  return true;
}

// Writes each item straight into s->wall, left to right: a repeated key overrides the earlier one,
// and a key not given keeps its default. Checks that involve several keys wait until after the
// loop, because keys may come in any order.
void ReadWall(const char *value, Settings *s) {
  const auto refuse = [value](const std::string &why) {
    RefuseSetting("PXWALL_EMU_WALL", value,
                  why + "; use comma-separated rows=<even 2.." + std::to_string(kMostPanelRows) +
                      ">, cols=<1.." + std::to_string(kMostPanelCols) + ">, chain=<1.." +
                      std::to_string(kMostChainLength) + ">, parallel=<1.." +
                      std::to_string(kMostParallel) +
                      ">, row_type=<0..4>, panel=<FM6126A or FM6127>, mapping=<" + BoardNames() +
                      ">, multiplexing=<" + ScanNames() +
                      ">, colours=<R, G and B in the order the inputs light them>, setup_ns=<0.." +
                      std::to_string(kMaxSetupNanos) + ">");
  };
  WallSetup &w = s->wall;
  const std::string spec(value);
  // For "rows=32,cols=64" the first item spans 0 to 7 and the next starts at 8; there find returns
  // npos, which min cuts to the size, 15. With `<=`, an empty spec or one ending in a comma still
  // yields an empty item, which is refused as no key=value.
  for (size_t start = 0; start <= spec.size();) {
    const size_t end = std::min(spec.find(',', start), spec.size());
    const std::string item = spec.substr(start, end - start);
    start = end + 1;
    const size_t eq = item.find('=');
    if (eq == std::string::npos) refuse("'" + item + "' is no key=value");
    const std::string key = item.substr(0, eq), text = item.substr(eq + 1);
    // Also refuses text that is no number at all; the message quotes the whole item, so the key
    // shows too.
    const auto number = [&](long long min, long long max) {
      long long n = 0;
      if (!ParseNumber(text, min, max, &n)) refuse("'" + item + "' is out of range");
      return static_cast<int>(n);
    };
    if (key == "rows") {
      w.panel_rows = number(2, kMostPanelRows);
      if (w.panel_rows % 2 != 0) refuse("'" + item + "' is odd");
    } else if (key == "cols") {
      w.panel_cols = number(1, kMostPanelCols);
    } else if (key == "chain") {
      w.chain_length = number(1, kMostChainLength);
    } else if (key == "parallel") {
      w.parallel = number(1, kMostParallel);
    } else if (key == "row_type") {
      w.row_address_type = number(0, 4);
    } else if (key == "panel") {
      // Case does not matter here, but the text is stored as it was typed.
      if (strcasecmp(text.c_str(), "FM6126A") != 0 && strcasecmp(text.c_str(), "FM6127") != 0) {
        refuse("panel '" + text + "' is unknown");
      }
      w.panel_type = text;
    } else if (key == "multiplexing") {
      // Not checked yet: whether it fits depends on rows and cols, which may still follow.
      w.multiplexing = text;
    } else if (key == "colours") {
      if (!ValidColours(text)) refuse("colours '" + text + "' are not R, G and B once each");
      w.colours = text;
    } else if (key == "setup_ns") {
      w.setup_nanos = number(0, kMaxSetupNanos);
    } else if (key == "mapping") {
      const BoardWiring *board = FindBoard(text);
      if (board == nullptr) refuse("mapping '" + text + "' is no board the emulator knows");
      // Stores the board's own name instead of the text given, so the lookup after the loop finds
      // the same board.
      w.mapping = board->name;
    } else {
      refuse("'" + key + "' is no key");
    }
    if (end == spec.size()) break;
  }
  // Runs on the final values, defaults included, so cols alone is checked against the default
  // rows. Only the verdict and the misfit text are used; the scan itself is dropped.
  PanelScan scan;
  std::string misfit;
  if (!FindPanelScan(w.multiplexing, w.panel_cols, w.panel_rows, &scan, &misfit)) {
    RefuseSetting("PXWALL_EMU_WALL", value,
                  misfit + "; use multiplexing=<" + ScanNames() + "> on a panel it fits");
  }
  // Compared only now because mapping may come after parallel. With 3 connectors, parallel=4 is
  // refused with the hint parallel=1..3.
  const int connectors = FindBoard(w.mapping)->connectors;
  if (w.parallel > connectors) {
    RefuseSetting("PXWALL_EMU_WALL", value,
                  "board " + w.mapping + " has " + std::to_string(connectors) +
                      " connector(s); use parallel=" +
                      (connectors == 1 ? "1" : "1.." + std::to_string(connectors)));
  }
  // Reached only when the whole spec has passed.
  s->wall_fixed = true;
}

// A file to be made at `path`: its folder must exist.
void CheckFolderOf(const char *name, const char *path) {
  std::string folder(path);
  const size_t slash = folder.rfind('/');
  // "a/b/x.vcd" gives "a/b", "/x.vcd" gives "/", and a bare "x.vcd" the current folder.
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  struct stat st;
  // An empty path would match too, since strlen(path) - 1 then wraps round to npos; the callers
  // skip empty values beforehand.
  if (slash == strlen(path) - 1) RefuseSetting(name, path, "names a folder; give a file name");
  // stat follows links, so a link to a folder will do. Whether the file can be created there is
  // not tested.
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    RefuseSetting(name, path,
                  "folder " + folder + " does not exist; give a path in an existing folder");
  }
}

// "<address>:<port>" (a numeric IPv4 address, an IPv6 one in brackets, or
// localhost) or a port alone, on 127.0.0.1.
bool ParseViewAddress(const std::string &text, Settings *s) {
  // The last colon, as an IPv6 address has colons of its own: "[::1]:8080" splits into "[::1]" and
  // 8080. Without brackets, "::1" becomes host ":" and port 1, and inet_pton rejects that host.
  const size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  long long port = 0;
  if (!ParseNumber(colon == std::string::npos ? text : text.substr(colon + 1), 1, 65535, &port)) {
    return false;
  }
  // The one name accepted. No lookup is made, so other host names fail in inet_pton.
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_storage &address = s->view_address;
  // Clears the fields not set below, such as the IPv6 scope. The address is overwritten even when
  // parsing then fails, which is why the caller must not go on after false.
  address = sockaddr_storage();
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto *six = reinterpret_cast<sockaddr_in6 *>(&address);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(static_cast<uint16_t>(port));
    s->view_address_length = sizeof(*six);
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &six->sin6_addr) == 1;
  }
  auto *four = reinterpret_cast<sockaddr_in *>(&address);
  four->sin_family = AF_INET;
  four->sin_port = htons(static_cast<uint16_t>(port));
  s->view_address_length = sizeof(*four);
  return inet_pton(AF_INET, host.c_str(), &four->sin_addr) == 1;
}

bool IsLoopback(const sockaddr_storage &address) {
  if (address.ss_family == AF_INET) {
    const auto &four = reinterpret_cast<const sockaddr_in &>(address);
    return (ntohl(four.sin_addr.s_addr) >> 24) == 127;
  }
  const auto &six = reinterpret_cast<const sockaddr_in6 &>(address);
  if (IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) return six.sin6_addr.s6_addr[12] == 127;
  return IN6_IS_ADDR_LOOPBACK(&six.sin6_addr);
}

}  // namespace

void RefuseSetting(const char *name, const std::string &value, const std::string &why) {
  fprintf(stderr, "%s=%s: %s\n", name, value.c_str(), why.c_str());
  exit(1);
}

Settings ReadSettings() {
  // getenv can only find names spelled right, so misspelt ones have to be looked for in the whole
  // environment.
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    if (strncmp(*e, kPrefix, sizeof(kPrefix) - 1) != 0) continue;
    const char *eq = strchr(*e, '=');
    const std::string name(*e, eq != nullptr ? eq - *e : strlen(*e));
    bool known = false;
    for (const char *k : kNames) known = known || name == k;
    if (!known) {
      std::string all;
      for (const char *k : kNames) all += std::string(all.empty() ? "" : ", ") + k;
      RefuseSetting(name.c_str(), eq != nullptr ? eq + 1 : "",
                    "not a setting of the emulated Pi; known: " + all);
    }
  }

  Settings s;
  const char *v;
  // Set but empty is the same as unset: EmulatedRoot::Open then makes a temporary folder.
  if ((v = getenv("PXWALL_EMU_ROOT")) != nullptr) s.root = v;
  if ((v = getenv("PXWALL_EMU_ACCESS")) != nullptr) {
    if (strcmp(v, "root") == 0) {
      s.access = Access::kRoot;
    } else if (strcmp(v, "gpiomem") == 0) {
      s.access = Access::kGpiomemOnly;
    } else if (strcmp(v, "none") == 0) {
      s.access = Access::kNone;
    } else {
      RefuseSetting("PXWALL_EMU_ACCESS", v, "unknown access; use root, gpiomem or none");
    }
  }
  long long n = 0;
  if ((v = getenv("PXWALL_EMU_MODEL")) != nullptr) {
    if (!ParseNumber(v, 1, 4, &n))
      RefuseSetting("PXWALL_EMU_MODEL", v, "not a Pi model; use 1, 2, 3 or 4");
    // Users count from 1, the code from 0: "3" becomes 2, the value root-folder.cc calls kPi3.
    s.model = static_cast<int>(n) - 1;
  }
  if ((v = getenv("PXWALL_EMU_PACE")) != nullptr) {
    if (strcmp(v, "0") != 0 && strcmp(v, "1") != 0) {
      RefuseSetting("PXWALL_EMU_PACE", v,
                    "use 1 to keep emulated time from running ahead of real time, or 0");
    }
    s.pace = v[0] == '1';
  }
  if ((v = getenv("PXWALL_EMU_REGISTER_COST")) != nullptr) {
    std::string store, load;
    long long store_ns = 0, load_ns = 0;
    if (!SplitPair(v, &store, &load) || !ParseNumber(store, 0, 1000000, &store_ns) ||
        !ParseNumber(load, 1, 1000000, &load_ns)) {
      // A polling loop reads a register until time has passed: a load must cost.
      RefuseSetting("PXWALL_EMU_REGISTER_COST", v,
                    "use <store ns 0..1000000>,<load ns 1..1000000>, e.g. 10,50");
    }
    s.store_nanos = static_cast<uint64_t>(store_ns);
    s.load_nanos = static_cast<uint64_t>(load_ns);
  }
  if ((v = getenv("PXWALL_EMU_WALL")) != nullptr) ReadWall(v, &s);
  // An empty value counts as unset here, as it does for the arrangement, the VCD file and the
  // view. PXWALL_EMU_WALL has no such exception.
  if ((v = getenv("PXWALL_EMU_SNAPSHOT")) != nullptr && v[0] != '\0') {
    CheckFolderOf("PXWALL_EMU_SNAPSHOT", v);
    s.snapshot = v;
  }
  if ((v = getenv("PXWALL_EMU_SNAPSHOT_MS")) != nullptr) {
    if (!ParseNumber(v, 10, 60000, &n)) {
      RefuseSetting("PXWALL_EMU_SNAPSHOT_MS", v,
                    "use a whole number of milliseconds from 10 to 60000");
    }
    s.snapshot_ms = static_cast<int>(n);
  }
  if ((v = getenv("PXWALL_EMU_ARRANGEMENT")) != nullptr && v[0] != '\0') {
    std::string error;
    bool missing = false;
    // With a missing file `arranged` stays false and the start goes on; other failures end it.
    if (ReadArrangement(v, &s.arrangement, &error, &missing)) {
      s.arranged = true;
    } else if (missing) {
      fprintf(stderr, "PXWALL_EMU_ARRANGEMENT=%s: no such file; snapshots show the wall as wired\n",
              v);
    } else {
      RefuseSetting("PXWALL_EMU_ARRANGEMENT", v, error);
    }
  }
  if ((v = getenv("PXWALL_EMU_VCD")) != nullptr && v[0] != '\0') {
    CheckFolderOf("PXWALL_EMU_VCD", v);
    s.vcd = v;
  }
  if ((v = getenv("PXWALL_EMU_VCD_WINDOW")) != nullptr) {
    std::string from, length;
    uint64_t from_ns = 0, length_ns = 0;
    // The length is tested after rounding to nanoseconds, so a tiny one such as 0.0000004 ms is
    // refused as 0. "100,5" records from 100000000 to 105000000 ns.
    if (!SplitPair(v, &from, &length) || !ParseMillis(from, &from_ns) ||
        !ParseMillis(length, &length_ns) || length_ns == 0) {
      RefuseSetting("PXWALL_EMU_VCD_WINDOW", v,
                    "use <from ms>,<length ms>: from 0 on, a length above 0, e.g. 100,5");
    }
    s.vcd_from_nanos = from_ns;
    s.vcd_to_nanos = from_ns + length_ns;
  }
  // Read ahead of PXWALL_EMU_VIEW, whose loopback check depends on it.
  bool remote = false;
  if ((v = getenv("PXWALL_EMU_VIEW_REMOTE")) != nullptr) {
    if (strcmp(v, "0") != 0 && strcmp(v, "1") != 0) {
      RefuseSetting("PXWALL_EMU_VIEW_REMOTE", v,
                    "use 1 to let PXWALL_EMU_VIEW serve other addresses than loopback, or 0");
    }
    remote = v[0] == '1';
  }
  if ((v = getenv("PXWALL_EMU_VIEW")) != nullptr && v[0] != '\0') {
    if (!ParseViewAddress(v, &s)) {
      RefuseSetting("PXWALL_EMU_VIEW", v,
                    "use <address>:<port> with a numeric address and a port from 1 to 65535, "
                    "e.g. 127.0.0.1:8080 or [::1]:8080");
    }
    if (!remote && !IsLoopback(s.view_address)) {
      RefuseSetting("PXWALL_EMU_VIEW", v,
                    "not a loopback address, so anyone who reaches it could watch the wall; use "
                    "127.0.0.1:<port>, or set PXWALL_EMU_VIEW_REMOTE=1 to serve it there");
    }
    // Set last, so a view that is not empty comes with a filled-in address and length.
    s.view = v;
  }
  // Pictures come from a library of their own that the program may lack.
  if (pxwall_emulator_start_pictures == nullptr) {
    // Comes after the checks above, so an unusable value is reported first. PXWALL_EMU_SNAPSHOT_MS
    // or PXWALL_EMU_VIEW_REMOTE alone is not refused here.
    for (const char *name : {"PXWALL_EMU_SNAPSHOT", "PXWALL_EMU_VIEW"}) {
      if ((v = getenv(name)) != nullptr && v[0] != '\0') {
        RefuseSetting(name, v,
                      "this program is built without the emulator's pictures; unset it, or "
                      "link the program with panel-emulator-pictures");
      }
    }
  }
  return s;
}

}  // namespace internal
}  // namespace emulator
}  // namespace rgb_matrix
