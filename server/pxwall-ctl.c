/* pxwall-ctl: the operator's client of pxwall's control channel
 * (control.h): sends commands, prints their answers. */
#define _GNU_SOURCE /* getline */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

/* The packaged service's control channel (pxwall.service). */
#define CTL_DEFAULT_PATH "/run/pxwall/control"
/* How long an answer may take: a save of a large wall on a slow card. */
#define CTL_PATIENCE_SECONDS 60
/* Exit statuses. */
#define CTL_ANSWERED_ERROR 1
/* Must stay the greatest status: main keeps the highest one it meets and stops reading commands at
   this one. An unknown option ends with it too. */
#define CTL_UNREACHABLE 2

/* Prints to `out`: standard output when asked for by --help, standard error after an unknown
   option. The two %d take the status constants, so the text follows them when they change. */
static void ctl_usage(FILE *out) {
  fprintf(out,
          "usage: pxwall-ctl [--control PATH] [COMMAND [ARGUMENT...]]\n"
          "Speaks to pxwall's control channel (pxwall --control PATH): sends COMMAND and\n"
          "prints its answer. Without a COMMAND, sends each line of standard input and\n"
          "prints each answer.\n"
          "  --control PATH  the channel's socket (default: " CTL_DEFAULT_PATH
          ", the service's)\n"
          "  --help          this text\n"
          "  --version       pxwall-ctl's version\n"
          "The commands (\"pxwall-ctl help\" lists those of the pxwall it reaches):\n"
          "  ban ADDRESS|PREFIX [MINUTES]  close a player's connections with \"ERROR: Banned\"\n"
          "                                and refuse it so, for MINUTES or until unbanned\n"
          "  unban ADDRESS|PREFIX          lift that ban\n"
          "  bans                          list the bans\n"
          "  players [N]                   the N players owning most (default 100), as JSON\n"
          "                                as pxwall's /players gives it\n"
          "  erase ADDRESS|PREFIX          turn the pixels that player owns black\n"
          "  pause                         draw nothing; clients are not read from meanwhile\n"
          "  resume                        draw again, what was sent meanwhile first\n"
          "  clear [rrggbb]                fill the picture (default black)\n"
          "  save                          save the state now\n"
          "  status                        the wall, its connections, bans, whether paused,\n"
          "                                state, timelapse\n"
          "Answers go to standard output, errors (\"ERROR: ...\") to standard error.\n"
          "Exit status: 0 when every answer is OK, %d when one is an error, %d when pxwall\n"
          "cannot be reached or does not answer.\n",
          CTL_ANSWERED_ERROR, CTL_UNREACHABLE);
}

/* Connects to the channel at `path`; -1 after saying why not. */
static int ctl_connect(const char *path) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  /* The `>=` leaves room for the NUL: a path as long as sun_path is refused already, which keeps
     the strcpy below within the array. */
  if (strlen(path) >= sizeof(address.sun_path)) {
    fprintf(stderr, "pxwall-ctl: %s: a socket's path has %zu bytes at most\n", path,
            sizeof(address.sun_path) - 1);
    return -1;
  }
  strcpy(address.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  /* A failed socket() skips connect(), so both failures share one message, and only the second has
     a descriptor to close. */
  if (fd < 0 || connect(fd, (const struct sockaddr *)&address, sizeof(address)) != 0) {
    /* Kept at once, since the calls that follow may change errno before it is compared and
       printed. */
    const int error = errno;
    fprintf(stderr, "pxwall-ctl: cannot reach pxwall at %s: %s%s\n", path, strerror(error),
            error == EACCES ? " (the channel takes root and the user pxwall serves as)"
            : error == ENOENT || error == ECONNREFUSED
                ? " (does pxwall run with --control at that path?)"
                : "");
    if (fd >= 0) close(fd);
    return -1;
  }
  /* The limit holds for each single send or receive, not for a whole answer: one that keeps
     arriving in pieces may take longer in total. */
  const struct timeval patience = {CTL_PATIENCE_SECONDS, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof(patience));
  return fd;
}

/* Whether `line` ends an answer (control.h). */
static int ctl_is_last(const char *line) {
  /* "OK" counts alone or before a blank, so a line such as "OKAY" is passed on as part of the
     answer and reading continues. */
  return strcmp(line, "OK") == 0 || strncmp(line, "OK ", 3) == 0 ||
         strncmp(line, "ERROR: ", 7) == 0;
}

/* Sends the command `line` and prints its answer; 0 when it is OK,
 * CTL_ANSWERED_ERROR when it is an error, CTL_UNREACHABLE when pxwall went
 * or said nothing. */
static int ctl_ask(int fd, FILE *answers, const char *line) {
  const size_t length = strlen(line);
  /* MSG_NOSIGNAL turns a closed channel into an error here instead of a SIGPIPE that would end the
     process. A line sent only in part counts as failed, and its line feed is then not sent. */
  if (send(fd, line, length, MSG_NOSIGNAL) != (ssize_t)length ||
      send(fd, "\n", 1, MSG_NOSIGNAL) != 1) {
    fprintf(stderr, "pxwall-ctl: sending '%s' failed: %s\n", line, strerror(errno));
    return CTL_UNREACHABLE;
  }
  char *answer = NULL;
  size_t size = 0;
  ssize_t got;
  /* getline allocates `answer` and reuses it for each line, so it is freed once on either way out
     of the loop. */
  while ((got = getline(&answer, &size, answers)) > 0) {
    if (answer[got - 1] == '\n') answer[--got] = '\0';
    /* Judged after the line feed is cut off, as "OK" is compared whole. Lines before the last are
       printed as they come. */
    const int last = ctl_is_last(answer);
    const int error = strncmp(answer, "ERROR: ", 7) == 0;
    fprintf(error ? stderr : stdout, "%s\n", answer);
    if (last) {
      free(answer);
      return error ? CTL_ANSWERED_ERROR : 0;
    }
  }
  free(answer);
  fprintf(stderr, "pxwall-ctl: pxwall answered '%s' no further: %s\n", line,
          got < 0 && errno != 0 ? strerror(errno) : "the channel closed");
  return CTL_UNREACHABLE;
}

int main(int argc, char **argv) {
  const char *path = CTL_DEFAULT_PATH;
  int first = 1;
  /* Options come before the command only: the first word without "--" ends them, and later words
     go to pxwall unchanged. A "--control" with no word after it falls through to the unknown
     option. */
  while (first < argc && strncmp(argv[first], "--", 2) == 0) {
    if (strcmp(argv[first], "--help") == 0) {
      ctl_usage(stdout);
      return 0;
    } else if (strcmp(argv[first], "--version") == 0) {
      printf("pxwall-ctl %s\n", PXWALL_VERSION);
      return 0;
    } else if (strcmp(argv[first], "--control") == 0 && first + 1 < argc) {
      path = argv[first + 1];
      first += 2;
    } else if (strncmp(argv[first], "--control=", 10) == 0) {
      path = argv[first] + 10;
      first++;
    } else {
      fprintf(stderr, "pxwall-ctl: unknown option '%s'\n", argv[first]);
      ctl_usage(stderr);
      return CTL_UNREACHABLE;
    }
  }
  const int fd = ctl_connect(path);
  if (fd < 0) return CTL_UNREACHABLE;
  /* The stream gets a descriptor of its own, so fclose and close each release one. Both refer to
     the same socket, so the receive limit set in ctl_connect holds for the stream's reads as well. */
  FILE *answers = fdopen(dup(fd), "r");
  if (answers == NULL) {
    perror("pxwall-ctl");
    return CTL_UNREACHABLE;
  }
  int status = 0;
  if (first < argc) {
    /* The words of the command, a blank between. */
    size_t length = 0;
    /* One byte more per word covers the blanks between and the final NUL: "players 5" counts 8 + 2
       = 10, nine characters and the NUL. */
    for (int i = first; i < argc; i++) length += strlen(argv[i]) + 1;
    char *line = malloc(length);
    if (line == NULL) {
      perror("pxwall-ctl");
      return CTL_UNREACHABLE;
    }
    /* strcat looks for the end of a string, which fresh memory from malloc does not have. */
    line[0] = '\0';
    for (int i = first; i < argc; i++) {
      if (i > first) strcat(line, " ");
      strcat(line, argv[i]);
    }
    status = ctl_ask(fd, answers, line);
    free(line);
  } else {
    char *line = NULL;
    size_t size = 0;
    ssize_t got;
    while (status != CTL_UNREACHABLE && (got = getline(&line, &size, stdin)) > 0) {
      if (line[got - 1] == '\n') line[--got] = '\0';
      /* An empty line is not sent, so no answer is awaited for it. */
      if (got == 0) continue;
      const int answered = ctl_ask(fd, answers, line);
      /* The worst answer decides the exit status: OK, an error, then OK gives 0, 1, 1. */
      if (answered > status) status = answered;
    }
    free(line);
  }
  fclose(answers);
  close(fd);
  return status;
}
