/* The saved state: taken back at start, saved on the keeper's thread. */
#include "state.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "aside.h"
#include "bans.h"
#include "monotonic.h"
#include "picture-png.h"
#include "px-picture.h"
#include "px.h"

struct state_file {
  char *path, *temporary, *folder;
  /* 1 where an unusable save could not be moved aside: saving would
   * replace it. */
  int off;
  /* 1 once a save failed and it was said; the next that works says so. */
  int failing;
  char failure[256];  /* What failed last. */
  double failed_at;   /* When, in seconds of the monotonic clock; 0: never. */
  double saved_at;    /* When the last save was written; 0: none yet. */
  uint32_t *last;     /* The picture as last saved or taken back. */
  uint32_t *scratch;  /* The picture being saved. */
  unsigned bans_kept; /* bans_changes() as last saved or taken back. */
};

static size_t state_pixels(void) {
  return (size_t)px_server.width * px_server.height;
}

/* Says that the save at the path is unusable, `why`, and moves it aside. */
static void state_set_aside(state_file *state, const char *why) {
  char moved_to[4096];
  if (aside_move(state->path, moved_to, sizeof(moved_to))) {
    fprintf(stderr, "pxwall: the saved picture %s %s; moved aside to %s, the wall starts blank\n",
            state->path, why, moved_to);
    return;
  }
  fprintf(stderr,
          "pxwall: the saved picture %s %s; moving it aside failed (%s): the wall starts blank, "
          "and no picture is saved there until it is moved away\n",
          state->path, why, strerror(errno));
  state->off = 1;
  snprintf(state->failure, sizeof(state->failure),
           "off: the unusable save could not be moved aside");
}

/* Draws the save at the path into the picture, takes its bans back, or sets
 * it aside. */
static void state_take_back(state_file *state) {
  FILE *file = fopen(state->path, "rb");
  if (file == NULL) {
    if (errno == ENOENT) return;
    char why[300];
    snprintf(why, sizeof(why), "cannot be read (%s)", strerror(errno));
    state_set_aside(state, why);
    return;
  }
  picture_read read;
  char why[300];
  const int whole = picture_png_read(file, px_server.width, px_server.height, STATE_BANS_KEY, &read,
                                     why, sizeof(why));
  fclose(file);
  if (read.text != NULL) {
    const unsigned unread = bans_from_text(read.text, time(NULL));
    if (unread > 0) {
      fprintf(stderr, "pxwall: the saved picture %s holds %u bans that cannot be read; left out\n",
              state->path, unread);
    }
  }
  if (whole) {
    px_picture_paint(read.pixels);
    memcpy(state->last, read.pixels, sizeof(uint32_t) * state_pixels());
  } else {
    state_set_aside(state, why);
  }
  free(read.pixels);
  free(read.text);
}

state_file *state_open(const char *path) {
  state_file *state = calloc(1, sizeof(*state));
  char *copy = strdup(path);
  if (state != NULL && copy != NULL) {
    state->path = strdup(path);
    state->folder = strdup(dirname(copy));
    state->temporary = malloc(strlen(path) + sizeof(".new"));
    state->last = calloc(state_pixels(), sizeof(uint32_t));
    state->scratch = calloc(state_pixels(), sizeof(uint32_t));
  }
  free(copy);
  if (state == NULL || state->path == NULL || state->folder == NULL || state->temporary == NULL ||
      state->last == NULL || state->scratch == NULL) {
    fprintf(stderr, "pxwall: --state %s: no memory\n", path);
    state_free(state);
    return NULL;
  }
  sprintf(state->temporary, "%s.new", path);
  state_take_back(state);
  state->bans_kept = bans_changes();
  return state;
}

/* Writes `png` to the temporary file, syncs it, renames it into place and
 * syncs the folder; 0 with what failed in `why`. */
static int state_write(const state_file *state, const picture_png *png, char *why, size_t size) {
  const char *step = "creating";
  int done = 0;
  const int fd = open(state->temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    step = "writing";
    size_t written = 0;
    while (written < png->size) {
      const ssize_t n = write(fd, png->bytes + written, png->size - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += (size_t)n;
    }
    if (written == png->size) {
      step = "syncing";
      done = fsync(fd) == 0;
    }
    if (close(fd) != 0 && done) {
      step = "closing";
      done = 0;
    }
  }
  if (done) {
    step = "renaming";
    done = rename(state->temporary, state->path) == 0;
  }
  const int error = errno;
  if (!done) {
    unlink(state->temporary);
    snprintf(why, size, "%s %s: %s", step, state->temporary, strerror(error));
    return 0;
  }
  /* The rename lasts once the folder's entry is on the disk too. */
  const int folder = open(state->folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || fsync(folder) != 0) {
    snprintf(why, size, "syncing the folder %s: %s", state->folder, strerror(errno));
    done = 0;
  }
  if (folder >= 0) close(folder);
  return done;
}

int state_save(state_file *state, int forced, char *why, size_t why_size) {
  char failure[sizeof(state->failure)];
  if (state->off) {
    if (why != NULL) snprintf(why, why_size, "%s", state->failure);
    return 0;
  }
  px_picture_get(state->scratch);
  const unsigned bans_now = bans_changes();
  if (!forced && bans_now == state->bans_kept &&
      memcmp(state->scratch, state->last, sizeof(uint32_t) * state_pixels()) == 0) {
    return 1;
  }
  char *bans = bans_to_text(time(NULL));
  const picture_text texts[] = {{STATE_BANS_KEY, bans != NULL ? bans : ""}};
  picture_png png = {NULL, 0, 0};
  int saved = 0;
  if (bans == NULL || !picture_png_encode(&png, state->scratch, px_server.width, px_server.height,
                                          STATE_PNG_LEVEL, texts, 1)) {
    snprintf(failure, sizeof(failure), "no memory for the picture");
  } else {
    saved = state_write(state, &png, failure, sizeof(failure));
  }
  free(png.bytes);
  free(bans);
  if (!saved) {
    if (!state->failing) {
      fprintf(stderr,
              "pxwall: saving the picture to %s failed (%s); serving on, and trying again at "
              "every save until it works\n",
              state->path, failure);
    }
    state->failing = 1;
    state->failed_at = monotonic_seconds();
    memcpy(state->failure, failure, sizeof(failure));
    if (why != NULL) snprintf(why, why_size, "%s", failure);
    return 0;
  }
  if (state->failing)
    fprintf(stderr, "pxwall: saving the picture to %s works again\n", state->path);
  state->failing = 0;
  state->saved_at = monotonic_seconds();
  state->bans_kept = bans_now;
  uint32_t *kept = state->last;
  state->last = state->scratch;
  state->scratch = kept;
  return 1;
}

void state_describe(const state_file *state, char *text, size_t size) {
  const double now = monotonic_seconds();
  if (state->off) {
    snprintf(text, size, "%s, %s", state->path, state->failure);
  } else if (state->failing) {
    snprintf(text, size, "%s, saving failed %.0f s ago: %s", state->path, now - state->failed_at,
             state->failure);
  } else if (state->saved_at > 0) {
    snprintf(text, size, "%s, saved %.0f s ago", state->path, now - state->saved_at);
  } else {
    snprintf(text, size, "%s, nothing new to save since the start", state->path);
  }
}

void state_free(state_file *state) {
  if (state == NULL) return;
  free(state->path);
  free(state->temporary);
  free(state->folder);
  free(state->last);
  free(state->scratch);
  free(state);
}
