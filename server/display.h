/* pxwall's display loop: the picture the protocol draws into (px.h), turned
 * into frames for the wall.
 */
#ifndef PXWALL_DISPLAY_H
#define PXWALL_DISPLAY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct RGBLedMatrix;
struct LedCanvas;
struct overlay;

/* The wall and the frame its display thread draws into first. */
typedef struct px_display {
  struct RGBLedMatrix *matrix;
  struct LedCanvas *offscreen; /* Not on display. */
  /* Drawn over the picture into every frame once set (overlay.h); null:
   * none. __atomic access. */
  struct overlay *overlay;
  int stopping; /* Set to end the display thread; __atomic access. */
} px_display;

/* The display thread's body; `display` is a px_display, whose matrix and
 * frames this thread alone uses from then on. Merges the picture
 * (px_picture_merge) into the off-screen frame, draws the overlay over it,
 * and hands that to the wall, which shows it from the next refresh on; the
 * frame shown until then is drawn next. Every frame on display is thus a
 * whole picture, and a pixel stored during one refresh lights in the next
 * but one at the latest. Returns once display->stopping is set, after the
 * frame under way. */
void *myThreadFun(void *display);

/* Frames the display thread has handed to the wall. Any thread. */
uint64_t px_frames_handed(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_DISPLAY_H */
