/* The wall saying how to join (--overlay TEXT): one line of text in the
 * shipped 6x13 font (shipped-font.h), white on a black box in a corner of
 * the panels, drawn over the picture into each frame the display thread
 * hands to the wall, never into the picture: reads, saves and the
 * timelapse do not see it, and nobody can draw over it. In TEXT, "%a"
 * stands for the address clients reach pxwall at, "%p" for its port and
 * "%%" for "%".
 */
#ifndef PXWALL_OVERLAY_H
#define PXWALL_OVERLAY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct LedCanvas;

/* The corners, as --overlay-position names them. */
typedef enum overlay_corner {
  OVERLAY_BOTTOM_LEFT, /* The default. */
  OVERLAY_BOTTOM_RIGHT,
  OVERLAY_TOP_LEFT,
  OVERLAY_TOP_RIGHT,
  OVERLAY_CORNERS
} overlay_corner;

/* "bottom-left", "bottom-right", "top-left", "top-right". */
extern const char *const overlay_corner_names[OVERLAY_CORNERS];

/* Longest TEXT, and its expansion, in bytes. */
#define OVERLAY_TEXT_MAX 255

/* Whether every "%" of `text` begins "%a", "%p" or "%%", and it is no
 * longer than OVERLAY_TEXT_MAX; says what is wrong in `why` otherwise. */
int overlay_text_ok(const char *text, char *why, size_t why_size);

typedef struct overlay overlay;

/* An overlay of `text` (overlay_text_ok) in `corner`, with the shipped font
 * loaded; null when the font cannot be read, said on stderr. */
overlay *overlay_new(const char *text, overlay_corner corner);

/* Lays the text out, its "%a" and "%p" as `address` and `port`, on a canvas
 * of width x height; says on stderr where it is wider than that, and cut.
 * REQUIRES: no thread draws it yet. */
void overlay_place(overlay *layer, const char *address, unsigned port, int width, int height);

/* Draws the placed overlay onto `canvas`, over what it shows. */
void overlay_draw(const overlay *layer, struct LedCanvas *canvas);

/* The text as placed, for the control channel's "status". */
const char *overlay_text(const overlay *layer);

void overlay_free(overlay *layer);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_OVERLAY_H */
