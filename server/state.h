/* What pxwall keeps between runs (--state FILE): the picture, in a PNG of
 * the wall's size, and the bans (bans.h) in its text chunk STATE_BANS_KEY,
 * one file, so that one rename puts both in place together.
 *
 * A save is written beside the file (FILE.new), synced, renamed into place
 * and the folder synced, so that a crash or a power cut leaves the last
 * whole save. A failing save (disk full, read-only) is said once, and once
 * more when a save works again; serving goes on either way. The picture is
 * read for a save with relaxed atomic loads while the loops go on drawing.
 *
 * Used by one thread at a time: the keeper's (keeper.h), main's at start
 * and at the end.
 */
#ifndef PXWALL_STATE_H
#define PXWALL_STATE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The text chunk the bans are kept in. */
#define STATE_BANS_KEY "pxwall-bans"
/* zlib's level for a save: saves are seldom, and a smaller file is written
 * sooner on an SD card. */
#define STATE_PNG_LEVEL 6

typedef struct state_file state_file;

/* Takes the state of `path` back: a save of the wall's size is drawn into
 * the picture (px.h), and its bans in force are banned again. A save that
 * cannot be read, is cut short or of another size is said in one line on
 * stderr and moved aside (aside.h), and the wall starts blank; the bans it
 * holds are taken still where they can be read (a save of another size, or
 * one cut short in its picture). No file at `path`: a blank
 * wall, silently. Where a save cannot be moved aside, the line says so and
 * nothing is saved to `path`, which would replace it. Null when out of
 * memory, said on stderr.
 * REQUIRES: no loop draws yet; px_picture_resize has run. */
state_file *state_open(const char *path);

/* Saves the picture and the bans now, unless neither changed since the
 * last save (or since they were taken back) and `forced` is 0. Returns 1
 * when saved or nothing was due, 0 when the save failed or saving is off;
 * `why`, if not null, says what went wrong then. */
int state_save(state_file *state, int forced, char *why, size_t why_size);

/* One line on the state for the control channel's "status": where it is
 * kept and when it was last saved, or what failed. */
void state_describe(const state_file *state, char *text, size_t size);

void state_free(state_file *state);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_STATE_H */
