/* pxwall: the pixel wall. Twelve 64 x 32 panels on two chains of six, folded
 * into a 192 x 128 picture; anyone on TCP port 1337 may set its pixels. The
 * library's --led- flags drive another wall instead; pxwall's own flags say
 * where it listens, how many threads serve the network, and what the
 * operator keeps and controls: the state, the timelapse, the control
 * channel and the overlay. */
#define _GNU_SOURCE /* pthread_setname_np, sched_getaffinity, getresuid */
#include <arpa/inet.h>
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <ifaddrs.h>
#include <inttypes.h>
#include <net/if.h>
#include <netinet/in.h>
#include <panelc.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "control.h"
#include "display.h"
#include "http.h"
#include "keeper.h"
#include "net.h"
#include "number-arg.h"
#include "overlay.h"
#include "px-picture.h"
#include "px.h"
#include "pxwall-wall.h"
#include "state.h"
#include "timelapse.h"
#include "wall-figures.h"

#define PX_PORT 1337
/* Defaults of how often the state is saved and a timelapse frame taken, in
 * seconds, and of the bound on the timelapse (1 GiB: an evening's frames of
 * pxwall's wall, 270 KB each, every 10 s). */
#define PX_STATE_SECONDS 10
#define PX_TIMELAPSE_SECONDS 10
#define PX_TIMELAPSE_BYTES (UINT64_C(1) << 30)
/* Most of --state-interval and --timelapse-interval: a day. */
#define PX_MOST_SECONDS 86400

static px_display display;

/* Where, with how many threads and within which bounds pxwall serves. */
typedef struct px_settings {
  const char *address; /* Null: every address, IPv6 and IPv4. */
  long port;
  long threads;
  long max_connections, per_address, idle_seconds;
  long pixels_per_second; /* Each player's budget; 0: none. */
  const char *http;       /* Where the HTTP endpoint listens; null: nowhere. */
  struct sockaddr_storage http_address;
  int daemon; /* 1: --led-daemon, served in the background. */
  /* What the operator keeps and controls; null or empty: none. */
  const char *state, *timelapse, *control, *overlay;
  long state_seconds, timelapse_seconds;
  uint64_t timelapse_bytes;
  overlay_corner overlay_corner;
} px_settings;

/* Most connections the bounds may be set to. */
#define PX_MOST_CONNECTIONS 1000000

/* One network thread per core pxwall may run on, less the one the refresh
 * thread takes. */
static int px_default_threads(void) {
  cpu_set_t cpus;
  const long others =
      (sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus)
                                                      : sysconf(_SC_NPROCESSORS_ONLN)) -
      1;
  if (others < 1) return 1;
  return others < NET_MAX_LOOPS ? (int)others : NET_MAX_LOOPS;
}

/* Whether any user id of the process, real, effective or saved, is root. */
static int px_has_root_id(void) {
  uid_t ruid, euid, suid;
  return getresuid(&ruid, &euid, &suid) != 0 || ruid == 0 || euid == 0 || suid == 0;
}

/* After the wall gave root up, nothing of it may be left or regained: no
 * user or group id 0, real, effective or saved, no group 0 among the
 * supplementary groups and, where the wall dropped it from root, no
 * capability to gain by exec and no_new_privs set. Says what is left and
 * returns 0 then. */
static int px_root_given_up(int had_euid_root) {
  gid_t rgid, egid, sgid;
  const int group_count = getgroups(0, NULL);
  gid_t *groups = malloc(sizeof(gid_t) * (size_t)(group_count > 0 ? group_count : 1));
  if (groups == NULL) err(1, "no memory for the groups");
  const char *left = NULL;
  if (px_has_root_id()) {
    left = "user id 0";
  } else if (getresgid(&rgid, &egid, &sgid) != 0 || rgid == 0 || egid == 0 || sgid == 0) {
    left = "group id 0";
  } else if (group_count < 0 || getgroups(group_count, groups) != group_count) {
    left = "supplementary groups that cannot be read";
  } else {
    for (int i = 0; i < group_count; i++) {
      if (groups[i] == 0) left = "group 0 among the supplementary groups";
    }
  }
  if (left == NULL && had_euid_root) {
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) left = "no_new_privs unset";
    /* Reading beyond the kernel's last capability fails. */
    for (int cap = 0, in_set; left == NULL && (in_set = prctl(PR_CAPBSET_READ, cap)) >= 0; cap++) {
      if (in_set) left = "capabilities in the bounding set";
    }
  }
  free(groups);
  if (left == NULL) return 1;
  fprintf(stderr,
          "pxwall: the wall did not give up root (still %s); not serving. Start it as root "
          "where user and group \"daemon\" exist and ids can change, or with "
          "--led-no-drop-privs to keep root on purpose.\n",
          left);
  return 0;
}

static void px_usage(FILE *out) {
  fprintf(out,
          "usage: pxwall [--port N] [--bind ADDRESS] [--threads N] [--max-connections N]\n"
          "              [--connections-per-address N] [--idle-timeout S] [--http ADDRESS:PORT]\n"
          "              [--pixels-per-second N] [--alpha] [--state FILE] [--state-interval S]\n"
          "              [--timelapse FILE] [--timelapse-interval S] [--timelapse-max-bytes N]\n"
          "              [--control PATH] [--overlay TEXT] [--overlay-position CORNER]\n"
          "              [--led-... flags]\n"
          "  --port N         TCP port to listen on, 1..65535 (default: %d)\n"
          "  --bind ADDRESS   IPv4 or IPv6 address to listen on, e.g. 127.0.0.1, ::1 or [::1]\n"
          "                   (default: every address of both)\n"
          "  --threads N      threads serving the network, 1..%d (default here: %d, one per\n"
          "                   core pxwall may run on, less one for the wall's refresh)\n"
          "  --max-connections N  connections in all, 1..%d (default: %d); once reached, a\n"
          "                   newcomer takes the place of the connection that sent no whole\n"
          "                   line for longest among those of addresses holding more than\n"
          "                   its own, never of one open %d s or more that sent a line\n"
          "                   within the last %d s\n"
          "  --connections-per-address N  connections one IPv4 address or IPv6 /64 may\n"
          "                   hold, 1..%d (default: %d)\n"
          "  --idle-timeout S seconds a connection may send no whole line before it is\n"
          "                   closed, 1..86400 (default: %d)\n"
          "  --http ADDRESS:PORT  serve the live picture (/), /picture.png, Prometheus\n"
          "                   /metrics and the players (/players, JSON) over HTTP there,\n"
          "                   e.g. 127.0.0.1:8080 or [::]:8080 (default: off)\n"
          "  --pixels-per-second N  each player's budget, an IPv4 address or IPv6 /64 over\n"
          "                   all its connections: N lines and records a second, 0..%d\n"
          "                   (default: 0, none); a player out of it is not read from\n"
          "                   until it has refilled, and loses nothing\n"
          "  --alpha          blend colours with alpha (rrggbbaa, PB) over the pixel\n"
          "                   instead of ignoring the alpha\n"
          "  --led-daemon     serve in the background: pxwall returns once it listens, after\n"
          "                   its start-up line, with status 0, or with what went wrong and\n"
          "                   status 1\n"
          "  --state FILE     keep the picture and the bans in FILE (a PNG) between runs:\n"
          "                   taken back at start, saved every --state-interval and as\n"
          "                   pxwall ends (SIGTERM, SIGINT); a save it cannot use is moved\n"
          "                   aside to FILE.aside-N (default, and an empty FILE: none)\n"
          "  --state-interval S  seconds between saves, 1..%d (default: %d)\n"
          "  --timelapse FILE append the picture to the frame stream FILE every\n"
          "                   --timelapse-interval, for pxplay with the wall's --led- flags;\n"
          "                   a restart appends to it (default, and an empty FILE: none)\n"
          "  --timelapse-interval S  seconds between its frames, 1..%d (default: %d)\n"
          "  --timelapse-max-bytes N  the most FILE grows to, in bytes or with K, M or G\n"
          "                   (default: 1G); then no frame is appended\n"
          "  --control PATH   the operator's Unix socket, mode 0600, for pxwall-ctl: ban and\n"
          "                   unban players, list them, erase their pixels, pause and\n"
          "                   resume, clear the picture, save, status (default, and an\n"
          "                   empty PATH: none)\n"
          "  --overlay TEXT   show one line of TEXT over the picture on the panels, never in\n"
          "                   it; %%a stands for the address clients reach pxwall at, %%p for\n"
          "                   the port, %%%% for %%: --overlay \"PX to %%a port %%p\" (default,\n"
          "                   and an empty TEXT: none)\n"
          "  --overlay-position CORNER  bottom-left (default), bottom-right, top-left or\n"
          "                   top-right\n"
          "  --help           this text and the --led- flags (also --led-help)\n"
          "  --version        pxwall's version\n"
          "Beyond PX, SIZE, STATS and HELP, clients may send \"OFFSET x y\" (added to the\n"
          "coordinates of their later pixels) and binary PB records: \"PB\", x and y as\n"
          "16-bit little-endian numbers, then red, green, blue, alpha bytes (10 bytes).\n"
          "A line may end in a carriage return and a line feed, as telnet sends it.\n"
          "SIGTERM and SIGINT save the state and end pxwall.\n",
          PX_PORT, NET_MAX_LOOPS, px_default_threads(), PX_MOST_CONNECTIONS, NET_MAX_CONNECTIONS,
          NET_RECENT_MS / 1000, NET_RECENT_MS / 1000, PX_MOST_CONNECTIONS, NET_MAX_PER_ADDRESS,
          NET_IDLE_TIMEOUT_MS / 1000, NET_BUDGET_MOST, PX_MOST_SECONDS, PX_STATE_SECONDS,
          PX_MOST_SECONDS, PX_TIMELAPSE_SECONDS);
}

/* Reads a count of bytes, "1000000" or with a suffix K, M or G (powers of
 * 1024), of 1 to 2^62, into *bytes; 0 when `text` is none. */
static int px_parse_bytes(const char *text, uint64_t *bytes) {
  char *end;
  errno = 0;
  const unsigned long long number = strtoull(text, &end, 10);
  if (errno != 0 || end == text || text[0] == '-' || number == 0) return 0;
  const char *const suffixes = "KMG";
  const char *suffix = *end != '\0' ? strchr(suffixes, *end) : NULL;
  if (*end != '\0' && (suffix == NULL || end[1] != '\0')) return 0;
  const unsigned shift = suffix != NULL ? 10u * (unsigned)(suffix - suffixes + 1) : 0;
  if (number > (UINT64_C(1) << (62 - shift))) return 0;
  *bytes = (uint64_t)number << shift;
  return 1;
}

/* The value of flag `name` at argv[*i], as "--name value" or "--name=value",
 * moving *i onto the value; null if argv[*i] is another argument. An empty
 * string when the value is missing. */
static const char *px_flag_value(const char *name, int argc, char **argv, int *i) {
  const size_t length = strlen(name);
  if (strncmp(argv[*i], name, length) != 0) return NULL;
  if (argv[*i][length] == '=') return argv[*i] + length + 1;
  if (argv[*i][length] != '\0') return NULL;
  return ++*i < argc ? argv[*i] : "";
}

/* The flags that name a file: 1 where argv[*i] is one, taken into
 * *settings, -1 where its value is missing (said), 0 where it is none. An
 * empty value names no file, so that a service's variable may turn one off. */
static int px_path_flag(int argc, char **argv, int *i, px_settings *settings) {
  const struct {
    const char *name;
    const char **value;
  } paths[] = {
      {"--state", &settings->state},
      {"--timelapse", &settings->timelapse},
      {"--control", &settings->control},
  };
  for (size_t n = 0; n < sizeof(paths) / sizeof(paths[0]); n++) {
    const char *value = px_flag_value(paths[n].name, argc, argv, i);
    if (value == NULL) continue;
    if (*i >= argc) {
      fprintf(stderr, "pxwall: %s needs a path (an empty one for none)\n", paths[n].name);
      return -1;
    }
    *paths[n].value = value[0] != '\0' ? value : NULL;
    return 1;
  }
  return 0;
}

/* Takes pxwall's own flags out of argc/argv into *settings, leaving the
 * program name and everything else for the library. Returns -1 to go on,
 * otherwise the exit status: 0 after --help or --version, 1 after what is
 * wrong and the usage on stderr. */
static int px_read_flags(int *argc, char **argv, px_settings *settings,
                         const struct RGBLedMatrixOptions *wall,
                         const struct RGBLedRuntimeOptions *wall_runtime) {
  int kept = 1;
  for (int i = 1; i < *argc; i++) {
    const char *value;
    int taken;
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "--led-help") == 0) {
      px_usage(stdout);
      printf("The --led- flags, with the defaults of pxwall's wall:\n");
      led_matrix_print_flags_with_defaults(stdout, wall, wall_runtime);
      return 0;
    } else if (strcmp(argv[i], "--version") == 0) {
      printf("pxwall %s\n", PXWALL_VERSION);
      return 0;
    } else if (strcmp(argv[i], "--alpha") == 0) {
      px_server.alpha = 1;
      continue;
    } else if (strcmp(argv[i], "--led-daemon") == 0 || strcmp(argv[i], "--led-no-daemon") == 0) {
      /* pxwall's own: the library's daemon step comes after the wall's set-up
       * has started threads, and returns before pxwall listens. */
      settings->daemon = strcmp(argv[i], "--led-daemon") == 0;
      continue;
    } else if ((value = px_flag_value("--http", *argc, argv, &i)) != NULL) {
      if (http_parse_address(value, &settings->http_address)) {
        settings->http = value;
        continue;
      }
      fprintf(stderr,
              "pxwall: --http needs ADDRESS:PORT such as 127.0.0.1:8080 or [::1]:8080, not '%s'\n",
              value);
    } else if ((value = px_flag_value("--timelapse-max-bytes", *argc, argv, &i)) != NULL) {
      if (px_parse_bytes(value, &settings->timelapse_bytes)) continue;
      fprintf(stderr,
              "pxwall: --timelapse-max-bytes needs a number of bytes, such as 500000000 or 2G, "
              "not '%s'\n",
              value);
    } else if ((value = px_flag_value("--overlay-position", *argc, argv, &i)) != NULL) {
      int corner = 0;
      while (corner < OVERLAY_CORNERS && strcmp(value, overlay_corner_names[corner]) != 0) corner++;
      if (corner < OVERLAY_CORNERS) {
        settings->overlay_corner = (overlay_corner)corner;
        continue;
      }
      fprintf(stderr,
              "pxwall: --overlay-position needs bottom-left, bottom-right, top-left or top-right, "
              "not '%s'\n",
              value);
    } else if ((value = px_flag_value("--overlay", *argc, argv, &i)) != NULL) {
      char why[160];
      if (overlay_text_ok(value, why, sizeof(why))) {
        /* An empty one is none, so that a service's variable may turn it off. */
        settings->overlay = value[0] != '\0' ? value : NULL;
        continue;
      }
      fprintf(stderr, "pxwall: %s\n", why);
    } else if ((value = px_flag_value("--bind", *argc, argv, &i)) != NULL) {
      struct sockaddr_storage address;
      if (net_parse_address(value, PX_PORT, &address)) {
        settings->address = value;
        continue;
      }
      fprintf(stderr,
              "pxwall: --bind needs an IPv4 or IPv6 address such as 127.0.0.1 or ::1, not '%s'\n",
              value);
    } else if ((taken = px_path_flag(*argc, argv, &i, settings)) != 0) {
      if (taken > 0) continue;
    } else {
      /* The flags that take a number. */
      const struct {
        const char *name;
        long min, max;
        long *value;
      } numbers[] = {
          {"--threads", 1, NET_MAX_LOOPS, &settings->threads},
          {"--port", 1, 65535, &settings->port},
          {"--max-connections", 1, PX_MOST_CONNECTIONS, &settings->max_connections},
          {"--connections-per-address", 1, PX_MOST_CONNECTIONS, &settings->per_address},
          {"--idle-timeout", 1, 86400, &settings->idle_seconds},
          {"--state-interval", 1, PX_MOST_SECONDS, &settings->state_seconds},
          {"--timelapse-interval", 1, PX_MOST_SECONDS, &settings->timelapse_seconds},
          {"--pixels-per-second", 0, NET_BUDGET_MOST, &settings->pixels_per_second},
      };
      size_t n = 0;
      while (n < sizeof(numbers) / sizeof(numbers[0]) &&
             (value = px_flag_value(numbers[n].name, *argc, argv, &i)) == NULL) {
        n++;
      }
      if (n == sizeof(numbers) / sizeof(numbers[0])) {
        argv[kept++] = argv[i];
        continue;
      }
      if (arg_parse_number(value, numbers[n].min, numbers[n].max, numbers[n].value) == 0) continue;
      fprintf(stderr, "pxwall: %s needs a number %ld..%ld, not '%s'\n", numbers[n].name,
              numbers[n].min, numbers[n].max, value);
    }
    px_usage(stderr);
    return 1;
  }
  *argc = kept;
  return -1;
}

/* --led-daemon: forks before any thread starts. The caller's process passes
 * on what the daemon writes to stderr until the daemon is ready
 * (px_daemon_ready), then ends with status 0, or ends with the daemon's
 * status (1 if none) if it ends first. Returns, in the daemon, the
 * descriptor to say it is ready on; the daemon leads a session of its own.
 * Its stderr is a pipe to the caller's process, not the caller's stderr
 * itself, since processes it starts on the way (the emulated wall's keeper)
 * keep their stderr, and a caller reading pxwall's would wait for them. */
static int px_start_daemon(void) {
  int ready[2], said[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(said, O_CLOEXEC) != 0) {
    err(1, "--led-daemon: pipe failed");
  }
  fflush(stdout);
  fflush(stderr);
  const pid_t daemon = fork();
  if (daemon < 0) err(1, "--led-daemon: fork failed");
  if (daemon == 0) {
    close(ready[0]);
    close(said[0]);
    dup2(said[1], STDERR_FILENO);
    close(said[1]);
    if (setsid() < 0) err(1, "--led-daemon: setsid failed");
    return ready[1];
  }
  close(ready[1]);
  close(said[1]);
  struct pollfd waits[2] = {{ready[0], POLLIN, 0}, {said[0], POLLIN, 0}};
  char text[4096];
  while (waits[0].revents == 0) {
    if (poll(waits, 2, -1) < 0 && errno != EINTR) err(1, "--led-daemon: poll failed");
    const ssize_t n = waits[1].revents != 0 ? read(said[0], text, sizeof(text)) : -1;
    if (n > 0) {
      (void)!write(STDERR_FILENO, text, (size_t)n);
    } else if (n == 0) {
      waits[1].fd = -1;
    }
  }
  char byte;
  const ssize_t got = read(ready[0], &byte, 1);
  /* What it said before it was ready or ended is in the pipe already. */
  fcntl(said[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = read(said[0], text, sizeof(text))) > 0;) {
    (void)!write(STDERR_FILENO, text, (size_t)n);
  }
  if (got == 1) _exit(0);
  int status = 0;
  while (waitpid(daemon, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1);
}

/* In the daemon, once it listens and has said so: lets go of the caller's
 * standard streams (for /dev/null, opened as it started) and lets the caller
 * return. */
static void px_daemon_ready(int ready, int null) {
  for (int fd = 0; fd <= 2; fd++) dup2(null, fd);
  close(null);
  (void)!write(ready, "", 1);
  close(ready);
}

/* Where SIGTERM and SIGINT land: a byte in this pipe, read by the first
 * loop, which then ends serving. So that the signal, whichever thread it
 * comes to and whenever, does no more than a write. */
static int px_stop_pipe[2] = {-1, -1};

static void px_on_stop_signal(int signal_number) {
  (void)signal_number;
  const int saved = errno;
  (void)!write(px_stop_pipe[1], "", 1);
  errno = saved;
}

/* Takes SIGTERM and SIGINT from now on, before the wall is set up, so that
 * the wall leaves them to pxwall. */
static void px_catch_stop_signals(void) {
  if (pipe2(px_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) err(1, "pipe failed");
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = px_on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
}

static void px_on_stop(evutil_socket_t fd, short events, void *base) {
  (void)fd;
  (void)events;
  event_base_loopbreak(base);
}

/* The address clients reach pxwall at, for the overlay's %a: the one it
 * listens on, or where it listens on every address, the first IPv4 address
 * of an interface that is up and no loopback (the first such global IPv6
 * address without one; loopback where there is neither). */
static void px_reach_address(const char *bind_address, char *text, size_t size) {
  struct sockaddr_storage bound;
  if (bind_address != NULL && net_parse_address(bind_address, 0, &bound)) {
    const struct sockaddr_in *in = (const struct sockaddr_in *)&bound;
    const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)&bound;
    const int any = bound.ss_family == AF_INET ? in->sin_addr.s_addr == htonl(INADDR_ANY)
                                               : IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
    if (!any) {
      inet_ntop(bound.ss_family,
                bound.ss_family == AF_INET ? (const void *)&in->sin_addr : &in6->sin6_addr, text,
                (socklen_t)size);
      return;
    }
  }
  snprintf(text, size, "127.0.0.1");
  struct ifaddrs *interfaces;
  if (getifaddrs(&interfaces) != 0) return;
  int found_v6 = 0;
  for (const struct ifaddrs *i = interfaces; i != NULL; i = i->ifa_next) {
    if (i->ifa_addr == NULL || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &((const struct sockaddr_in *)i->ifa_addr)->sin_addr, text,
                (socklen_t)size);
      break;
    }
    const struct in6_addr *in6 = &((const struct sockaddr_in6 *)i->ifa_addr)->sin6_addr;
    if (i->ifa_addr->sa_family == AF_INET6 && !found_v6 && !IN6_IS_ADDR_LINKLOCAL(in6)) {
      inet_ntop(AF_INET6, in6, text, (socklen_t)size);
      found_v6 = 1;
    }
  }
  freeifaddrs(interfaces);
}

/* The keeper's jobs. */
static void px_save_state(void *state) {
  state_save(state, 0, NULL, 0);
}

static void px_append_frame(void *lapse) {
  timelapse_append(lapse);
}

int main(int argc, char **argv) {
  px_settings settings = {NULL,
                          PX_PORT,
                          px_default_threads(),
                          NET_MAX_CONNECTIONS,
                          NET_MAX_PER_ADDRESS,
                          NET_IDLE_TIMEOUT_MS / 1000,
                          0,
                          NULL,
                          {0},
                          0,
                          NULL,
                          NULL,
                          NULL,
                          NULL,
                          PX_STATE_SECONDS,
                          PX_TIMELAPSE_SECONDS,
                          PX_TIMELAPSE_BYTES,
                          OVERLAY_BOTTOM_LEFT};
  struct RGBLedMatrixOptions options;
  struct RGBLedRuntimeOptions runtime;
  pxwall_fixed_wall(&options, &runtime);
  const int status = px_read_flags(&argc, argv, &settings, &options, &runtime);
  if (status >= 0) return status;

  /* Whatever the library does not take is refused before the hardware is
   * set up; the list is parsed again for the matrix, then silently. */
  char **unknown = malloc(sizeof(char *) * (size_t)argc);
  if (unknown == NULL) err(1, "no memory for the arguments");
  memcpy(unknown, argv, sizeof(char *) * (size_t)argc);
  int unknown_count = argc;
  const int parsed = led_matrix_parse_flags(&options, &runtime, &unknown_count, &unknown);
  if (parsed && unknown_count > 1) {
    fprintf(stderr, "pxwall: unknown argument '%s'\n", unknown[1]);
    px_usage(stderr);
  }
  free(unknown);
  if (!parsed || unknown_count > 1) return 1;

  /* A setting the wall would not use as given never starts a wrong wall. */
  if (!led_matrix_check_flags(&options, &runtime, argc, argv)) return 1;

  /* pxwall has no log or settings file to reopen: a hang-up of the terminal
   * it was started from, or a SIGHUP meant for a daemon, changes nothing. */
  signal(SIGHUP, SIG_IGN);
  int ready = -1, null = -1;
  if (settings.daemon) {
    ready = px_start_daemon();
    null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) err(1, "--led-daemon: /dev/null");
  }
  px_catch_stop_signals();
  /* The font too is read before the hardware is touched. */
  overlay *layer = NULL;
  if (settings.overlay != NULL) {
    layer = overlay_new(settings.overlay, settings.overlay_corner);
    if (layer == NULL) return 1;
  }

  const int had_root = px_has_root_id(), had_euid_root = geteuid() == 0;
  display.matrix = led_matrix_create_from_flags(&options, &runtime, &argc, &argv);
  if (display.matrix == NULL) return 1;
  if (had_root && runtime.drop_privileges > 0 && !px_root_given_up(had_euid_root)) return 1;
  display.offscreen = led_matrix_create_offscreen_canvas(display.matrix);
  int width, height;
  led_canvas_get_size(display.offscreen, &width, &height);
  if ((width != PX_WIDTH || height != PX_HEIGHT) && !px_picture_resize(width, height)) return 1;
  /* A layer for each network loop, before the display thread merges them. */
  if (!px_picture_add_loop(settings.threads - 1)) return 1;

  /* The state and the timelapse are opened as the user pxwall serves as,
   * whose files they are, and the saved picture is drawn back before the
   * display shows the first frame and anyone is served. */
  control_context context = {NULL, NULL, NULL, layer};
  if (settings.state != NULL && (context.state = state_open(settings.state)) == NULL) return 1;
  if (settings.timelapse != NULL &&
      (context.lapse = timelapse_new(settings.timelapse, settings.timelapse_bytes,
                                     led_matrix_create_offscreen_canvas(display.matrix))) == NULL) {
    return 1;
  }

  pthread_t display_thread;
  const int displaying = pthread_create(&display_thread, NULL, myThreadFun, &display) == 0;
  if (displaying) pthread_setname_np(display_thread, "pxwall-display");

  /* The start-up line tells what the wall reached. */
  wall_await_figures(display.matrix);

  evthread_use_pthreads();
  px_set_callbacks();

  const int threads = (int)settings.threads;
  struct event_base *bases[NET_MAX_LOOPS];
  for (int i = 0; i < threads; i++) {
    bases[i] = event_base_new();
    if (bases[i] == NULL) err(1, "Failed to create event_base");
  }
  keeper *keeper = keeper_new();
  if (keeper == NULL) return 1;
  control *channel = NULL;
  if (settings.control != NULL) {
    channel = control_listen(settings.control, keeper_base(keeper), &context);
  }
  /* The HTTP endpoint's descriptors are kept free of pixel connections, so
   * that newcomers beyond those that fit still read the refusal. */
  const net_bounds bounds = {
      (unsigned)settings.max_connections,           (unsigned)settings.per_address,
      (unsigned)settings.idle_seconds * 1000u,      NET_RECENT_MS,
      settings.http != NULL ? HTTP_DESCRIPTORS : 0, (uint32_t)settings.pixels_per_second};
  net_prepare_process();
  net_listener *listener =
      net_listen(bases, threads, settings.address, (uint16_t)settings.port, &bounds);
  context.listener = listener;
  if (settings.http != NULL) {
    http_start(&settings.http_address, settings.http, listener, display.matrix);
  }
  if (layer != NULL) {
    char address[INET6_ADDRSTRLEN];
    px_reach_address(settings.address, address, sizeof(address));
    overlay_place(layer, address, listener->port, width, height);
    __atomic_store_n(&display.overlay, layer, __ATOMIC_RELEASE);
  }
  if ((context.state != NULL &&
       !keeper_every(keeper, (unsigned)settings.state_seconds, px_save_state, context.state)) ||
      (context.lapse != NULL && !keeper_every(keeper, (unsigned)settings.timelapse_seconds,
                                              px_append_frame, context.lapse)) ||
      !keeper_start(keeper)) {
    errx(1, "the keeper's thread failed");
  }
  /* This thread serves the first loop and listens; each other loop gets one. */
  pthread_t loop_threads[NET_MAX_LOOPS];
  for (int i = 1; i < threads; i++) {
    errno = pthread_create(&loop_threads[i], NULL, net_loop_thread, bases[i]);
    if (errno != 0) err(1, "network thread failed");
    pthread_setname_np(loop_threads[i], "pxwall-net");
  }
  struct event *stop = event_new(bases[0], px_stop_pipe[0], EV_READ, px_on_stop, bases[0]);
  if (stop == NULL || event_add(stop, NULL) != 0) errx(1, "the stop signals' event failed");

  char figures[160];
  wall_figures_text(display.matrix, figures, sizeof(figures));
  printf("pxwall: %d x %d pixels on %s port %ld, %d network thread%s; %s\n", width, height,
         settings.address != NULL ? settings.address : "every address", settings.port, threads,
         threads == 1 ? "" : "s", figures);
  fflush(stdout);
  if (ready >= 0) px_daemon_ready(ready, null);
  event_base_dispatch(bases[0]);
  event_free(stop);

  /* SIGTERM or SIGINT: the loops stop drawing, whatever connections are
   * open; the last picture is saved and framed; the wall stops. */
  for (int i = 1; i < threads; i++) {
    /* An exit event: a break before a loop begins would be lost. */
    event_base_loopexit(bases[i], NULL);
    pthread_join(loop_threads[i], NULL);
  }
  if (settings.http != NULL) http_stop();
  keeper_stop(keeper);
  if (context.state != NULL) state_save(context.state, 0, NULL, 0);
  if (context.lapse != NULL) timelapse_append(context.lapse);
  control_free(channel);
  keeper_free(keeper);
  state_free(context.state);
  timelapse_free(context.lapse);
  __atomic_store_n(&display.stopping, 1, __ATOMIC_RELAXED);
  if (displaying) pthread_join(display_thread, NULL);
  led_matrix_delete(display.matrix);
  overlay_free(layer);
  return 0;
}
