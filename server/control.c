/* The control channel: its socket, its connections, and the commands. */
#define _GNU_SOURCE /* accept4, struct ucred */
#include "control.h"

#include <err.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "accept-rest.h"
#include "bans.h"
#include "number-arg.h"
#include "overlay.h"
#include "owners.h"
#include "players-json.h"
#include "px-picture.h"
#include "px.h"
#include "state.h"
#include "timelapse.h"

/* Serves text commands on a Unix socket from one event loop. control_listen makes the socket and
   its accept event; control_on_accept checks each peer's credentials and gives it a bufferevent in
   a free place of `connections`. control_on_read cuts the input into lines, and control_answer
   splits each into words and runs the matching entry of control_commands, which writes its block
   and a last "OK " or "ERROR: " line to the output buffer. Connections end through control_close,
   which frees their place, or all together in control_free. */
struct control {
  char *path;
  dev_t device; /* The socket file made, so that only it is removed. */
  ino_t inode;
  struct event_base *base;
  struct event *accepting;
  accept_rest rest;
  const control_context *context;
  struct bufferevent *connections[CONTROL_CONNECTIONS]; /* Null: a free place. */
  time_t started;
};

/* --- answers --- */

/* Adds one line, formatted, to `answer`. */
static void control_line(struct evbuffer *answer, const char *prefix, const char *format,
                         va_list args) {
  /* The prefix goes through "%s" and the text through the caller's format, so they are added
     apart. The line feed is added here, so formats carry none. */
  evbuffer_add_printf(answer, "%s", prefix);
  evbuffer_add_vprintf(answer, format, args);
  evbuffer_add(answer, "\n", 1);
}

/* A line of a block. */
static void control_say(struct evbuffer *answer, const char *format, ...) {
  va_list args;
  va_start(args, format);
  control_line(answer, "", format, args);
  va_end(args);
}

/* The last line of a command that worked: "OK " and the text. */
static void control_ok(struct evbuffer *answer, const char *format, ...) {
  va_list args;
  va_start(args, format);
  control_line(answer, "OK ", format, args);
  va_end(args);
}

/* The last line of a command that failed: "ERROR: " and the text. */
static void control_error(struct evbuffer *answer, const char *format, ...) {
  va_list args;
  va_start(args, format);
  control_line(answer, "ERROR: ", format, args);
  va_end(args);
}

/* --- the commands --- */

/* A command's answer: `words` are its line's, the name first. */
typedef void control_run(control *channel, char **words, int count, struct evbuffer *answer);

/* One entry of the table that control_answer searches and control_help prints. An argument count
   outside least..most is refused before `run` is called, so a command may read words[1] up to
   words[least] unchecked. */
typedef struct control_command {
  const char *name;
  const char *arguments; /* As "help" and errors show them. */
  const char *help;
  int least, most; /* Arguments taken, the name not counted. */
  control_run *run;
} control_command;

/* Reads a ban's ADDRESS|PREFIX, answering the error where it is none. */
static int control_read_ban(const char *text, ban *b, struct evbuffer *answer) {
  /* Leaves `until` at 0 on success, so control_ban must set it, while the commands that use only
     the prefix need not. */
  if (bans_parse(text, b)) return 1;
  control_error(answer,
                "'%s' is no IPv4 or IPv6 address or prefix, such as 10.0.0.5, 10.0.0.0/24 or "
                "2001:db8::/48",
                text);
  return 0;
}

/* Saves the state now, where there is one, so that bans last across a crash. */
static void control_keep_bans(control *channel) {
  /* The result is not looked at: the ban is in force in memory whether or not the save works. */
  if (channel->context->state != NULL) state_save(channel->context->state, 0, NULL, 0);
}

static void control_ban(control *channel, char **words, int count, struct evbuffer *answer) {
  ban b;
  if (!control_read_ban(words[1], &b, answer)) return;
  char *end;
  /* 0 stands for no MINUTES given. `end` is set only when there is a third word, which is why the
     check below tests count first. */
  const long minutes = count > 2 ? strtol(words[2], &end, 10) : 0;
  if (count > 2 && (*end != '\0' || minutes < 1 || minutes > CONTROL_BAN_MINUTES_MAX)) {
    control_error(answer, "MINUTES must be a number 1..%d, not '%s'", CONTROL_BAN_MINUTES_MAX,
                  words[2]);
    return;
  }
  /* Turns the length into a moment of the real-time clock: 10 minutes at 1000 give 1600. Zero is
     kept as it is, meaning for good. */
  b.until = minutes > 0 ? (int64_t)time(NULL) + minutes * 60 : 0;
  if (!bans_add(&b)) {
    control_error(answer, "%d bans are held already; unban some first", BANS_MAX);
    return;
  }
  /* Comes after bans_add, because connections are looked up in the list: closing first would find
     nothing to close and let the player straight back in. */
  net_close_banned(channel->context->listener);
  control_keep_bans(channel);
  char prefix[BANS_TEXT_MAX];
  bans_format(&b, prefix);
  if (minutes > 0) {
    control_ok(answer, "banned %s for %ld minutes", prefix, minutes);
  } else {
    control_ok(answer, "banned %s until unbanned", prefix);
  }
}

static void control_unban(control *channel, char **words, int count, struct evbuffer *answer) {
  (void)count;
  ban b;
  if (!control_read_ban(words[1], &b, answer)) return;
  char prefix[BANS_TEXT_MAX];
  /* The answer shows the prefix as it was read, not as it was typed, so an operator sees that an
     IPv6 address was taken as its /64. */
  bans_format(&b, prefix);
  if (!bans_remove(&b)) {
    control_error(answer, "%s is not banned; bans lists the bans", prefix);
    return;
  }
  control_keep_bans(channel);
  control_ok(answer, "unbanned %s", prefix);
}

static void control_bans(control *channel, char **words, int count, struct evbuffer *answer) {
  (void)channel;
  (void)words;
  (void)count;
  /* Static to keep BANS_MAX bans off the stack. Commands run one after another on the channel's
     loop, so no two calls share it at once. */
  static ban held[BANS_MAX];
  /* One reading of the clock serves both the choice of bans and the minutes left, so each ban
     listed has at least a second to go and never shows 0 minutes. */
  const int64_t now = time(NULL);
  const size_t in_force = bans_list(held, BANS_MAX, now);
  for (size_t i = 0; i < in_force; i++) {
    char prefix[BANS_TEXT_MAX];
    bans_format(&held[i], prefix);
    /* Minutes are rounded up: 61 seconds left show as 2 and a single second as 1. */
    if (held[i].until == 0) {
      control_say(answer, "%s until unbanned", prefix);
    } else {
      control_say(answer, "%s for %" PRId64 " minutes more", prefix,
                  (held[i].until - now + 59) / 60);
    }
  }
  control_ok(answer, "%zu ban%s", in_force, in_force == 1 ? "" : "s");
}

static void control_players(control *channel, char **words, int count, struct evbuffer *answer) {
  (void)channel;
  /* Stays at the default when no N is given; arg_parse_number otherwise replaces it with a number
     from 1 to PX_PLAYERS_TOP_MOST. */
  long top = PX_PLAYERS_TOP;
  if (count > 1 && arg_parse_number(words[1], 1, PX_PLAYERS_TOP_MOST, &top) != 0) {
    control_error(answer, "N must be a number 1..%d, not '%s'", PX_PLAYERS_TOP_MOST, words[1]);
    return;
  }
  size_t players;
  if (!px_players_json(answer, (size_t)top, &players)) {
    control_error(answer, "no memory for the players; try again later");
    return;
  }
  control_ok(answer, "%zu player%s", players, players == 1 ? "" : "s");
}

/* Whether a player's address lies in the prefix `b` (a ban's, not in force). */
static int control_in_prefix(const net_address *address, const void *b) {
  /* Has the shape net_peers_indexes calls for, with the ban passed through as an untyped pointer. */
  return bans_covers(b, address);
}

static void control_erase(control *channel, char **words, int count, struct evbuffer *answer) {
  (void)channel;
  (void)count;
  /* Serves only as a prefix to compare with. It is never added to the list, so erasing bans
     nobody. */
  ban b;
  if (!control_read_ban(words[1], &b, answer)) return;
  static uint16_t indexes[NET_PLAYER_INDEXES];
  /* Goes from addresses to pixels in two steps: the prefix picks the players' indexes, then the
     picture is searched for pixels owned by those. With no player in the prefix the count is 0,
     and the answer is still OK. */
  const size_t players = net_peers_indexes(control_in_prefix, &b, indexes);
  const uint64_t erased = px_picture_erase(indexes, players);
  char prefix[BANS_TEXT_MAX];
  bans_format(&b, prefix);
  control_ok(answer, "erased %" PRIu64 " pixel%s of %zu player%s in %s", erased,
             erased == 1 ? "" : "s", players, players == 1 ? "" : "s", prefix);
}

static void control_pause(control *channel, char **words, int count, struct evbuffer *answer) {
  (void)count;
  net_listener *listener = channel->context->listener;
  /* Both commands share this function and differ only in their name, so the first word decides.
     The value is 0 or 1 and is compared with net_is_paused as such. */
  const int pausing = strcmp(words[0], "pause") == 0;
  /* Must be read before net_pause, which changes the state it asks for; afterwards every call
     would look like a repeat. */
  const int already = net_is_paused(listener) == pausing;
  /* Told again all the same: a loop that missed the last word takes it now. */
  if (!net_pause(listener, pausing)) {
    control_error(answer,
                  "a network thread did not take the %s within %d ms (busy, or out of memory); "
                  "try %s again",
                  words[0], NET_PAUSE_WAIT_MS, words[0]);
    return;
  }
  if (already) {
    control_ok(answer, pausing ? "paused already" : "not paused");
  } else {
    control_ok(answer, pausing ? "paused" : "resumed");
  }
}

static void control_clear(control *channel, char **words, int count, struct evbuffer *answer) {
  (void)channel;
  const char *colour = count > 1 ? words[1] : "000000";
  /* Both tests are needed: the length refuses "fff", the character set refuses "0x12ab" or a sign,
     which strtoul would accept. What passes is at most ffffff and fits 24 bits. */
  if (strlen(colour) != 6 || strspn(colour, "0123456789abcdefABCDEF") != 6) {
    control_error(answer, "the colour is rrggbb, such as 000000 or ff8000, not '%s'", colour);
    return;
  }
  const uint32_t rgb = (uint32_t)strtoul(colour, NULL, 16);
  /* Nobody drew the colour: a player erased later keeps none of it. */
  px_picture_fill(rgb);
  control_ok(answer, "cleared to %06" PRIx32, rgb);
}

static void control_save(control *channel, char **words, int count, struct evbuffer *answer) {
  (void)words;
  (void)count;
  if (channel->context->state == NULL) {
    control_error(answer, "pxwall keeps no state: start it with --state FILE");
    return;
  }
  char why[300];
  /* Unlike the save after a ban, this one asks for the reason of a failure and passes it on, as
     the operator is waiting for the result. */
  if (!state_save(channel->context->state, 1, why, sizeof(why))) {
    control_error(answer, "saving failed: %s", why);
    return;
  }
  /* Described after the save, so the answer tells of the state as it now is. */
  char where[512];
  state_describe(channel->context->state, where, sizeof(where));
  control_ok(answer, "%s", where);
}

static void control_status(control *channel, char **words, int count, struct evbuffer *answer) {
  (void)words;
  (void)count;
  const control_context *context = channel->context;
  net_counts counts;
  net_listener_counts(context->listener, &counts);
  /* Shared by the state and the timelapse. Each line is formatted into the answer before the next
     describe call overwrites the text, so the order of these steps matters. */
  char text[512];
  control_say(answer, "wall: %" PRIu32 " x %" PRIu32 " pixels", px_server.width, px_server.height);
  control_say(answer, "port: %u", (unsigned)context->listener->port);
  control_say(answer, "connections: %" PRIu32, px_clientcount());
  control_say(answer, "pixels: %" PRIu64, px_pixelcount());
  /* A null list with room for 0 makes bans_list count without copying. */
  control_say(answer, "bans: %zu, %" PRIu64 " newcomers refused for them",
              bans_list(NULL, 0, time(NULL)), counts.banned);
  control_say(answer, "paused: %s", net_is_paused(context->listener) ? "yes" : "no");
  if (context->state != NULL) state_describe(context->state, text, sizeof(text));
  control_say(answer, "state: %s", context->state != NULL ? text : "off");
  if (context->lapse != NULL) timelapse_describe(context->lapse, text, sizeof(text));
  control_say(answer, "timelapse: %s", context->lapse != NULL ? text : "off");
  control_say(answer, "overlay: %s",
              context->overlay != NULL ? overlay_text(context->overlay) : "off");
  control_say(answer, "up: %lld s", (long long)(time(NULL) - channel->started));
  control_ok(answer, "status");
}

/* Declared ahead because the table names this function, while the function walks the table. */
static void control_help(control *channel, char **words, int count, struct evbuffer *answer);

/* Every command. A new one is one entry here and its function. */
static const control_command control_commands[] = {
    {"ban", "ADDRESS|PREFIX [MINUTES]",
     "ban a player (an IPv4 address or prefix, an IPv6 /64 or shorter prefix): its connections "
     "are closed with \"ERROR: Banned\" and newcomers from it refused so, for MINUTES or until "
     "unbanned",
     1, 2, control_ban},
    {"unban", "ADDRESS|PREFIX", "lift the ban of exactly that address or prefix", 1, 1,
     control_unban},
    {"bans", "", "list the bans in force", 0, 0, control_bans},
    {"players", "[N]",
     "the players with connections or owning pixels, the N owning most first (default 100, "
     "1..1000), as JSON as /players gives it",
     0, 1, control_players},
    {"erase", "ADDRESS|PREFIX",
     "turn every pixel the player (or the players in the prefix) owns black; no other pixel "
     "changes",
     1, 1, control_erase},
    {"pause", "",
     "draw no pixel until resume: no client is read from meanwhile, so nothing is lost, and the "
     "time paused counts for no idleness",
     0, 0, control_pause},
    {"resume", "", "draw again, first every line sent during the pause, in order", 0, 0,
     control_pause},
    {"clear", "[rrggbb]",
     "fill the picture with the colour (default 000000, black), owned by nobody", 0, 1,
     control_clear},
    {"save", "", "save the state (--state) now", 0, 0, control_save},
    {"status", "",
     "the wall, its port, connections, pixels, bans, whether paused, state, timelapse and overlay",
     0, 0, control_status},
    {"help", "", "list the commands", 0, 0, control_help},
};
/* Taken from the table itself, so a new entry is found, listed and counted without another change. */
#define CONTROL_COMMAND_COUNT (sizeof(control_commands) / sizeof(control_commands[0]))

static void control_help(control *channel, char **words, int count, struct evbuffer *answer) {
  (void)channel;
  (void)words;
  (void)count;
  for (size_t i = 0; i < CONTROL_COMMAND_COUNT; i++) {
    const control_command *c = &control_commands[i];
    /* The blank after the name is left out where a command takes no arguments, which gives "bans:
       ..." and "unban ADDRESS|PREFIX: ...". */
    control_say(answer, "%s%s%s: %s", c->name, c->arguments[0] != '\0' ? " " : "", c->arguments,
                c->help);
  }
  control_ok(answer, "%zu commands", CONTROL_COMMAND_COUNT);
}

/* Answers one command line. */
static void control_answer(control *channel, char *line, struct evbuffer *answer) {
  /* Pointers into `line`, which strtok cuts up in place. They hold only until the caller frees or
     reuses that line, so a command must copy what it wants to keep. */
  char *words[CONTROL_WORDS + 1];
  int count = 0;
  /* Runs of blanks and tabs count as one gap, so no word is empty. A line of blanks alone gives no
     word and is answered as empty. */
  for (char *word = strtok(line, " \t"); word != NULL; word = strtok(NULL, " \t")) {
    /* Checked before storing, so a word too many ends the command with an error instead of being
       dropped silently or written past the array. */
    if (count == CONTROL_WORDS) {
      control_error(answer, "a command has %d words at most", CONTROL_WORDS);
      return;
    }
    words[count++] = word;
  }
  if (count == 0) {
    control_error(answer, "empty line; help lists the commands");
    return;
  }
  for (size_t i = 0; i < CONTROL_COMMAND_COUNT; i++) {
    const control_command *c = &control_commands[i];
    if (strcmp(words[0], c->name) != 0) continue;
    /* The name is not counted: "ban" alone has 0 arguments where 1 is the least, and gets the
       usage line. Names must match in full and in case. */
    if (count - 1 < c->least || count - 1 > c->most) {
      control_error(answer, "usage: %s%s%s", c->name, c->arguments[0] != '\0' ? " " : "",
                    c->arguments);
      return;
    }
    c->run(channel, words, count, answer);
    return;
  }
  control_error(answer, "unknown command '%s'; help lists the commands", words[0]);
}

/* --- connections --- */

static void control_close(control *channel, struct bufferevent *bufev) {
  /* Clears the place before the bufferevent is freed, so control_free cannot free it twice and a
     newcomer can have it. The free closes the socket too, as it was made with
     BEV_OPT_CLOSE_ON_FREE; a caller must not touch `bufev` afterwards. */
  for (int i = 0; i < CONTROL_CONNECTIONS; i++) {
    if (channel->connections[i] == bufev) channel->connections[i] = NULL;
  }
  bufferevent_free(bufev);
}

/* Once its answers are written, or its peer failed: a connection ending. */
static void control_on_drained(struct bufferevent *bufev, void *channel) {
  /* Set by control_end alone. During normal service there is no write callback, so a connection
     stays open after its answers have gone out. */
  control_close(channel, bufev);
}

static void control_on_failed(struct bufferevent *bufev, short events, void *channel) {
  (void)events;
  control_close(channel, bufev);
}

/* Writes what is there to answer, then closes the connection. */
static void control_end(struct bufferevent *bufev, control *channel) {
  /* Stops further commands from being read while the last answers are on their way. */
  bufferevent_disable(bufev, EV_READ);
  /* With nothing left to write, no write callback would come and the connection would keep its
     place, so it is closed at once. */
  if (evbuffer_get_length(bufferevent_get_output(bufev)) == 0) {
    control_close(channel, bufev);
    return;
  }
  /* From here on the connection waits for just two things, an empty output buffer or a failure,
     and both close it. */
  bufferevent_setcb(bufev, NULL, control_on_drained, control_on_failed, channel);
}

/* Answers every whole line the connection sent; ends it at a line too long. */
static void control_on_read(struct bufferevent *bufev, void *arg) {
  control *channel = arg;
  struct evbuffer *input = bufferevent_get_input(bufev);
  struct evbuffer *output = bufferevent_get_output(bufev);
  char *line;
  size_t length;
  int too_long = 0;
  /* One read may bring several lines or part of one. Whole lines are answered in order, and a part
     stays in the buffer until the rest of it comes. The first line over the limit stops the loop,
     leaving any later ones unanswered. */
  while (!too_long && (line = evbuffer_readln(input, &length, EVBUFFER_EOL_LF)) != NULL) {
    too_long = length > CONTROL_LINE_MAX;
    if (!too_long) control_answer(channel, line, output);
    /* evbuffer_readln allocates each line, so it is freed whether or not it was answered. */
    free(line);
  }
  /* A rest without a line feed is measured as well, or a client that never sends one could make
     the buffer grow without end. A line of exactly CONTROL_LINE_MAX bytes is still taken. */
  if (!too_long && evbuffer_get_length(input) <= CONTROL_LINE_MAX) return;
  control_error(output, "line too long: %d bytes at most", CONTROL_LINE_MAX);
  control_end(bufev, channel);
}

static void control_on_event(struct bufferevent *bufev, short events, void *arg) {
  control *channel = arg;
  /* A client that has only ended its sending side still reads its answers,
   * its last line's too where no line feed ends it (what is left is shorter
   * than CONTROL_LINE_MAX: a longer rest has ended the connection). */
  if ((events & BEV_EVENT_EOF) && !(events & BEV_EVENT_ERROR)) {
    /* One byte more than is read, for the NUL, since evbuffer_remove gives raw bytes and
       control_answer needs a string. */
    char line[CONTROL_LINE_MAX + 1];
    const int length = evbuffer_remove(bufferevent_get_input(bufev), line, CONTROL_LINE_MAX);
    /* Zero when the last line ended in a line feed or nothing was sent: there is no command then,
       and no error for an empty line. */
    if (length > 0) {
      line[length] = '\0';
      control_answer(channel, line, bufferevent_get_output(bufev));
    }
    control_end(bufev, channel);
  } else {
    /* Reached on an error and when the idle time runs out. Answers not yet written are dropped. */
    control_close(channel, bufev);
  }
}

/* Says `line` to a connection it does not serve, and closes it. */
static void control_turn_away(int fd, const char *line) {
  (void)!send(fd, line, strlen(line), MSG_DONTWAIT | MSG_NOSIGNAL);
  /* No bufferevent owns the descriptor at this point, so it has to be closed by hand. */
  close(fd);
}

/* Whether the peer of `fd` is root or the user pxwall serves as. */
static int control_peer_allowed(int fd) {
  struct ucred peer;
  socklen_t length = sizeof(peer);
  /* The kernel supplies these credentials, not the peer. If they cannot be read, the peer is
     refused. */
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return 0;
  return peer.uid == 0 || peer.uid == geteuid();
}

static void control_resume_accepting(evutil_socket_t fd, short events, void *arg) {
  (void)fd;
  (void)events;
  control *channel = arg;
  /* Undoes the event_del in control_on_accept once the rest is over. Connections that queued up
     meanwhile make the event fire again at once. */
  event_add(channel->accepting, NULL);
}

static void control_on_accept(evutil_socket_t listening, short events, void *arg) {
  (void)events;
  control *channel = arg;
  /* Takes every waiting connection in one go and leaves only when accept4 fails, which for an
     emptied queue is EAGAIN. That depends on the listening socket being non-blocking; otherwise
     the loop would stall here. */
  for (;;) {
    const int fd = accept4(listening, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        accept_worked(&channel->rest);
      } else if (accept_must_rest(errno)) {
        accept_say_resting(&channel->rest, "--control: ", errno);
        /* The whole rest goes into the microseconds field, so ACCEPT_REST_MS must stay below 1000. */
        const struct timeval rest = {0, ACCEPT_REST_MS * 1000};
        if (event_base_once(channel->base, -1, EV_TIMEOUT, control_resume_accepting, channel,
                            &rest) == 0) {
          /* The waiting connection keeps the socket readable, so without this the loop would spin
             on the same failure. The event is removed only once the timer is set, because nothing
             else would add it again. */
          event_del(channel->accepting);
        }
      } else if (errno != EINTR && errno != ECONNABORTED) {
        fprintf(stderr, "pxwall: --control: accept failed: %s\n", strerror(errno));
      }
      /* Every kind of failure returns to the event loop. The event persists, so an interrupted or
         aborted accept is tried again as soon as a connection is waiting. */
      return;
    }
    if (!control_peer_allowed(fd)) {
      control_turn_away(fd,
                        "ERROR: Not allowed: the control channel takes root and the user "
                        "pxwall serves as\n");
      continue;
    }
    /* Finds the first free place. If all are taken, `place` ends at CONTROL_CONNECTIONS and no
       bufferevent is made. */
    int place = 0;
    while (place < CONTROL_CONNECTIONS && channel->connections[place] != NULL) place++;
    struct bufferevent *bufev =
        place < CONTROL_CONNECTIONS
            ? bufferevent_socket_new(channel->base, fd, BEV_OPT_CLOSE_ON_FREE)
            : NULL;
    /* Covers both a full table and a failed allocation. The descriptor still belongs to this
       function in either case, and control_turn_away closes it. */
    if (bufev == NULL) {
      control_turn_away(fd, "ERROR: Too many control connections\n");
      continue;
    }
    channel->connections[place] = bufev;
    const struct timeval idle = {CONTROL_IDLE_SECONDS, 0};
    /* Only reading is timed: a client that sends nothing for CONTROL_IDLE_SECONDS gets a timeout
       event and is closed by control_on_event, which frees its place for another. */
    bufferevent_set_timeouts(bufev, &idle, NULL);
    bufferevent_setcb(bufev, control_on_read, NULL, control_on_event, channel);
    bufferevent_enable(bufev, EV_READ | EV_WRITE);
  }
}

/* --- the socket --- */

/* Binds `fd` to `address`, in place of a socket that a pxwall left there
 * when it ended without removing it. */
static void control_bind(int fd, const struct sockaddr_un *address) {
  const char *path = address->sun_path;
  if (bind(fd, (const struct sockaddr *)address, sizeof(*address)) == 0) return;
  /* An address in use is the one failure that can be mended here, as it means something already
     exists at the path. The rest, such as a missing directory, end the program. */
  if (errno != EADDRINUSE) err(1, "--control %s: cannot make the socket there", path);
  struct stat there;
  /* lstat looks at the name itself, so a symbolic link counts as something else and is not
     replaced, even if it leads to a socket. */
  if (lstat(path, &there) != 0 || !S_ISSOCK(there.st_mode)) {
    errx(1, "--control %s: something else than a socket is there; remove it or name another path",
         path);
  }
  /* Tells a live socket from a leftover: connecting works only while a process listens on it. The
     probe is a second descriptor because `fd` must remain unconnected to be bound. */
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int answered =
      probe >= 0 && connect(probe, (const struct sockaddr *)address, sizeof(*address)) == 0;
  if (probe >= 0) close(probe);
  if (answered) errx(1, "--control %s: another process answers there (another pxwall?)", path);
  /* bind does not replace an existing name, so the leftover has to go first. */
  if (unlink(path) != 0 || bind(fd, (const struct sockaddr *)address, sizeof(*address)) != 0) {
    err(1, "--control %s: cannot replace the socket left there", path);
  }
}

control *control_listen(const char *path, struct event_base *base, const control_context *context) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  /* The path must fit with its NUL, which is why equal length is refused as well and the message
     gives one byte less. The strcpy below relies on this check. */
  if (strlen(path) >= sizeof(address.sun_path)) {
    errx(1, "--control %s: a socket's path has %zu bytes at most", path,
         sizeof(address.sun_path) - 1);
  }
  strcpy(address.sun_path, path);
  /* Zeroed memory makes every place in `connections` null, that is free, from the start. */
  control *channel = calloc(1, sizeof(*channel));
  if (channel == NULL || (channel->path = strdup(path)) == NULL) errx(1, "--control: no memory");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) err(1, "--control %s: socket failed", path);
  /* Returns only once the socket is bound; every failure in it ends the program, so there is
     nothing to test here. */
  control_bind(fd, &address);
  /* Its credentials keep others out in the moment before the mode does. */
  struct stat made;
  /* Narrows the file to its owner before listen lets anyone connect. The stat result, taken after
     binding, identifies the file this process made. */
  if (chmod(path, 0600) != 0 || stat(path, &made) != 0) err(1, "--control %s: chmod failed", path);
  if (listen(fd, CONTROL_CONNECTIONS) != 0) err(1, "--control %s: listen failed", path);
  channel->device = made.st_dev;
  channel->inode = made.st_ino;
  channel->base = base;
  channel->context = context;
  channel->started = time(NULL);
  /* EV_PERSIST keeps the event active after each call, so accepting goes on until
     control_on_accept removes it for a rest. */
  channel->accepting = event_new(base, fd, EV_READ | EV_PERSIST, control_on_accept, channel);
  if (channel->accepting == NULL || event_add(channel->accepting, NULL) != 0) {
    errx(1, "--control %s: listen event failed", path);
  }
  return channel;
}

void control_free(control *channel) {
  /* Lets a caller without a control channel call this unconditionally. */
  if (channel == NULL) return;
  for (int i = 0; i < CONTROL_CONNECTIONS; i++) {
    /* Frees directly rather than through control_close, since the whole table goes away. Answers
       still in the buffers are lost. */
    if (channel->connections[i] != NULL) bufferevent_free(channel->connections[i]);
  }
  /* Fetched before the event is freed, as the event holds the only copy of the descriptor, and
     event_free does not close it. */
  const int fd = event_get_fd(channel->accepting);
  event_free(channel->accepting);
  close(fd);
  struct stat there;
  /* Device and inode together identify the file. If the path was removed and another process has
     made its own socket there since, the numbers differ and that socket is left alone. */
  if (lstat(channel->path, &there) == 0 && there.st_dev == channel->device &&
      there.st_ino == channel->inode) {
    unlink(channel->path);
  }
  free(channel->path);
  free(channel);
}
