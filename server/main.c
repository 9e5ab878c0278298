/* pxwall: the pixel wall. Twelve 64 x 32 panels on two chains of six, folded
 * into a 192 x 128 picture; anyone on TCP port 1337 may set its pixels. The
 * library's --led- flags drive another wall instead; pxwall's own flags say
 * where it listens and how many threads serve the network. */
#define _GNU_SOURCE /* pthread_setname_np, sched_getaffinity, getresuid */
#include <arpa/inet.h>
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <event2/event.h>
#include <event2/thread.h>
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

#include "display.h"
#include "http.h"
#include "net.h"
#include "number-arg.h"
#include "px-picture.h"
#include "px.h"
#include "pxwall-wall.h"
#include "wall-figures.h"

#define PX_PORT 1337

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
          "              [--pixels-per-second N] [--alpha] [--led-... flags]\n"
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
          "  --help           this text and the --led- flags (also --led-help)\n"
          "  --version        pxwall's version\n"
          "Beyond PX, SIZE, STATS and HELP, clients may send \"OFFSET x y\" (added to the\n"
          "coordinates of their later pixels) and binary PB records: \"PB\", x and y as\n"
          "16-bit little-endian numbers, then red, green, blue, alpha bytes (10 bytes).\n"
          "A line may end in a carriage return and a line feed, as telnet sends it.\n",
          PX_PORT, NET_MAX_LOOPS, px_default_threads(), PX_MOST_CONNECTIONS, NET_MAX_CONNECTIONS,
          NET_RECENT_MS / 1000, NET_RECENT_MS / 1000, PX_MOST_CONNECTIONS, NET_MAX_PER_ADDRESS,
          NET_IDLE_TIMEOUT_MS / 1000, NET_BUDGET_MOST);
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
    } else if ((value = px_flag_value("--bind", *argc, argv, &i)) != NULL) {
      struct sockaddr_storage address;
      if (net_parse_address(value, PX_PORT, &address)) {
        settings->address = value;
        continue;
      }
      fprintf(stderr,
              "pxwall: --bind needs an IPv4 or IPv6 address such as 127.0.0.1 or ::1, not '%s'\n",
              value);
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
                          0};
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

  pthread_t display_thread;
  if (pthread_create(&display_thread, NULL, myThreadFun, &display) == 0) {
    pthread_setname_np(display_thread, "pxwall-display");
  }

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
  /* The HTTP endpoint's descriptors are kept free of pixel connections, so
   * that newcomers beyond those that fit still read the refusal. */
  const net_bounds bounds = {
      (unsigned)settings.max_connections,           (unsigned)settings.per_address,
      (unsigned)settings.idle_seconds * 1000u,      NET_RECENT_MS,
      settings.http != NULL ? HTTP_DESCRIPTORS : 0, (uint32_t)settings.pixels_per_second};
  net_prepare_process();
  const net_listener *listener =
      net_listen(bases, threads, settings.address, (uint16_t)settings.port, &bounds);
  if (settings.http != NULL) {
    http_start(&settings.http_address, settings.http, listener, display.matrix);
  }
  /* This thread serves the first loop and listens; each other loop gets one. */
  for (int i = 1; i < threads; i++) {
    pthread_t loop_thread;
    errno = pthread_create(&loop_thread, NULL, net_loop_thread, bases[i]);
    if (errno != 0) err(1, "network thread failed");
    pthread_setname_np(loop_thread, "pxwall-net");
  }

  char figures[160];
  wall_figures_text(display.matrix, figures, sizeof(figures));
  printf("pxwall: %d x %d pixels on %s port %ld, %d network thread%s; %s\n", width, height,
         settings.address != NULL ? settings.address : "every address", settings.port, threads,
         threads == 1 ? "" : "s", figures);
  fflush(stdout);
  if (ready >= 0) px_daemon_ready(ready, null);
  event_base_dispatch(bases[0]);
  return 0;
}
