/* Draws the images of YVSDK.bundle (guides, buttons, icons and the hand-held card examples) with
 * cairo, as @2x PNGs: the kit's own simple artwork.
 *   draw-yvsdk-images OUTPUT_FOLDER */
#include <cairo.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#ifndef M_PI
/* M_PI is not part of standard C, and some math headers hide it in strict modes, hence the
   fallback. */
#define M_PI 3.14159265358979323846
#endif

/* Paints one image on a canvas of w by h pixels. The signature has no room for options, so helpers
   that take a colour or a flag are reached through small wrappers such as micGrey or sc1. */
typedef void (*Draw)(cairo_t* cr, double w, double h);

/* Returns 0 on success and 1 after printing the reason. If the surface cannot be created, cairo
   hands back an inert one: drawing on it does nothing and the PNG write reports the error, so one
   status check at the end covers that case too. The output folder must already exist. */
static int save(const char* dir, const char* name, int w, int h, Draw draw) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  /* Round caps and joins are the starting state for each drawing. A cap adds half the line width
     at both ends of a line or dash, which the dash lengths below have to allow for. */
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  draw(cr, w, h);
  cairo_destroy(cr);
  char path[4096];
  snprintf(path, sizeof path, "%s/%s@2x.png", dir, name);
  cairo_status_t st = cairo_surface_write_to_png(s, path);
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) {
    fprintf(stderr, "draw-yvsdk-images: %s: %s\n", path, cairo_status_to_string(st));
    return 1;
  }
  return 0;
}

/* Only builds the path; the caller fills or strokes it. The arcs run clockwise on screen from the
   top right corner, and cairo adds the straight sides between them. r must not exceed half the
   shorter side; at exactly half, the ends become semicircles. */
static void roundRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  /* Without a new sub-path, a leftover current point would be joined to the first arc by a stray
     line. */
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

/* Uses the caller's colour. The shoulders are the upper half of an ellipse centred 2.6 r below the
   face and 1.3 r high, so they start 1.3 r below the centre and leave a gap of 0.3 r under the
   disc. Their flat base is at cy + 2.6 r. */
static void head(cairo_t* cr, double cx, double cy, double r) {
  cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_save(cr);
  cairo_translate(cr, cx, cy + 2.6 * r);
  cairo_scale(cr, 1.8 * r, 1.3 * r);
  cairo_arc(cr, 0, 0, 1, M_PI, 2 * M_PI);
  cairo_restore(cr);
  cairo_fill(cr);
}

/* Blurring only thins the ink to 35% opacity; the shapes stay sharp. The four bars start at 0.18,
   0.34, 0.50 and 0.66 of the height and end at 0.58 of the width, clear of the portrait box at
   0.66. */
static void card(cairo_t* cr, double x, double y, double w, double h, int blurred) {
  cairo_set_source_rgb(cr, 0.86, 0.90, 0.96);
  roundRect(cr, x, y, w, h, h * 0.08);
  cairo_fill(cr);
  cairo_set_source_rgba(cr, 0.35, 0.42, 0.55, blurred ? 0.35 : 1);
  for (int i = 0; i < 4; ++i) {
    cairo_rectangle(cr, x + w * 0.08, y + h * (0.18 + 0.16 * i), w * 0.5, h * 0.07);
    cairo_fill(cr);
  }
  cairo_rectangle(cr, x + w * 0.66, y + h * 0.16, w * 0.26, h * 0.62);
  cairo_fill(cr);
}

/* Face guide: an oval outline with corner marks. */
static void faceGuide(cairo_t* cr, double w, double h) {
  cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
  cairo_set_line_width(cr, w * 0.012);
  cairo_save(cr);
  cairo_translate(cr, w / 2, h * 0.46);
  cairo_scale(cr, w * 0.33, h * 0.40);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  /* The path keeps its ellipse shape after the restore, but the pen follows the current scale.
     Stroking before this line would multiply the line width by the ellipse radii, about 178 and
     228 on a 540 by 570 image. */
  cairo_restore(cr);
  /* At 540 wide the dash is 16.2 and the gap 10.8; the round caps of the 6.48 line take up 6.48 of
     that gap, leaving about 4.3 visible. */
  double dash[] = {w * 0.03, w * 0.02};
  cairo_set_dash(cr, dash, 2, 0);
  cairo_stroke(cr);
  /* Dashes are context state, so they must be cleared or the corner marks would be broken up too. */
  cairo_set_dash(cr, NULL, 0, 0);
  cairo_set_source_rgb(cr, 0.20, 0.60, 1.0);
  cairo_set_line_width(cr, w * 0.02);
  double m = w * 0.04, l = w * 0.12;
  double xs[2] = {m, w - m}, ys[2] = {m, h - m};
  /* i % 2 picks the column and i / 2 the row, while dx and dy point inwards. For i = 1 at 540
     wide, the corner is at x 518.4, y 21.6, and the arms reach left to 453.6 and down to 86.4. */
  for (int i = 0; i < 4; ++i) {
    double x = xs[i % 2], y = ys[i / 2], dx = i % 2 ? -l : l, dy = i / 2 ? -l : l;
    cairo_move_to(cr, x + dx, y);
    cairo_line_to(cr, x, y);
    cairo_line_to(cr, x, y + dy);
    cairo_stroke(cr);
  }
}

/* Card guide: a card-shaped frame with the portrait box on the right. */
static void cardGuide(cairo_t* cr, double w, double h) {
  cairo_set_source_rgba(cr, 1, 1, 1, 0.95);
  cairo_set_line_width(cr, w * 0.008);
  /* The inset keeps the whole stroke inside the image: at 540 by 338 the line reaches 2.16
     outwards, against margins of 5.4 and 5.07. */
  roundRect(cr, w * 0.01, h * 0.015, w * 0.98, h * 0.97, h * 0.06);
  cairo_stroke(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.55);
  cairo_rectangle(cr, w * 0.64, h * 0.16, w * 0.27, h * 0.60);
  double dash[] = {w * 0.02, w * 0.015};
  cairo_set_dash(cr, dash, 2, 0);
  cairo_stroke(cr);
}

static void shutter(cairo_t* cr, double w, double h) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, w * 0.06);
  /* The ring covers radii 0.41 to 0.47 of the width, leaving a transparent band of 0.07 before the
     inner disc. */
  cairo_arc(cr, w / 2, h / 2, w * 0.44, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_arc(cr, w / 2, h / 2, w * 0.34, 0, 2 * M_PI);
  cairo_fill(cr);
}

static void mic(cairo_t* cr, double w, double h, double r, double g, double b) {
  cairo_set_source_rgb(cr, r, g, b);
  cairo_arc(cr, w / 2, h / 2, w * 0.48, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  roundRect(cr, w * 0.40, h * 0.20, w * 0.20, h * 0.36, w * 0.10);
  cairo_fill(cr);
  cairo_set_line_width(cr, w * 0.045);
  /* With y pointing down, 0 to pi is the lower half circle. Its lowest point is 0.44 h + 0.17 w,
     which meets the stem at 0.61 h only on a square image. */
  cairo_arc(cr, w / 2, h * 0.44, w * 0.17, 0, M_PI);
  cairo_stroke(cr);
  cairo_move_to(cr, w / 2, h * 0.61);
  cairo_line_to(cr, w / 2, h * 0.74);
  cairo_move_to(cr, w * 0.40, h * 0.74);
  cairo_line_to(cr, w * 0.60, h * 0.74);
  cairo_stroke(cr);
}
static void micGrey(cairo_t* cr, double w, double h) { mic(cr, w, h, 0.45, 0.45, 0.48); }
static void micBlue(cairo_t* cr, double w, double h) { mic(cr, w, h, 0.10, 0.55, 1.0); }

/* Hand-held card examples: a person holding a card below the face; covered face; blurred card. */
static void holding(cairo_t* cr, double w, double h, int covered, int blurred) {
  cairo_set_source_rgb(cr, 0.93, 0.94, 0.96);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.55, 0.62, 0.72);
  head(cr, w * 0.5, h * 0.28, w * 0.14);
  /* 1.58 is also the ratio of the 316 by 200 card thumbnails. */
  double cw = w * 0.46, ch = cw / 1.58;
  /* At 240 square the covering card spans x 65 to 175 and y 38 to 108, over a face of x 86 to 154
     and y 34 to 101. Otherwise it starts at 0.62 h, below the face, which ends at 0.42 h. */
  double cx = covered ? w * 0.27 : w * 0.5 - cw / 2, cy = covered ? h * 0.16 : h * 0.62;
  card(cr, cx, cy, cw, ch, blurred);
  cairo_set_source_rgb(cr, 0.85, 0.68, 0.55);
  cairo_arc(cr, cx - w * 0.02, cy + ch * 0.7, w * 0.05, 0, 2 * M_PI);
  /* Cairo links the two circles with a line, but filling closes back along the same line, so it
     encloses no area. A stroke would show it. */
  cairo_arc(cr, cx + cw + w * 0.02, cy + ch * 0.7, w * 0.05, 0, 2 * M_PI);
  cairo_fill(cr);
  /* The red cross marks the examples of what not to do; plain sc has none. */
  if (covered || blurred) {
    cairo_set_source_rgb(cr, 0.90, 0.20, 0.20);
    cairo_set_line_width(cr, w * 0.03);
    cairo_move_to(cr, w * 0.8, h * 0.08);
    cairo_line_to(cr, w * 0.92, h * 0.2);
    cairo_move_to(cr, w * 0.92, h * 0.08);
    cairo_line_to(cr, w * 0.8, h * 0.2);
    cairo_stroke(cr);
  }
}
static void sc(cairo_t* cr, double w, double h) { holding(cr, w, h, 0, 0); }
static void sc1(cairo_t* cr, double w, double h) { holding(cr, w, h, 1, 0); }
static void sc2(cairo_t* cr, double w, double h) { holding(cr, w, h, 0, 1); }

/* Thumbnails of the binding and result screens. */
static void faceIcon(cairo_t* cr, double w, double h) {
  cairo_set_source_rgb(cr, 0.92, 0.93, 0.95);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.62, 0.68, 0.76);
  head(cr, w / 2, h * 0.36, w * 0.18);
}
static void cardFront(cairo_t* cr, double w, double h) { card(cr, 0, 0, w, h, 0); }
/* Like the front, it paints no background, so the area outside the rounded corners stays
   transparent. */
static void cardBack(cairo_t* cr, double w, double h) {
  cairo_set_source_rgb(cr, 0.86, 0.90, 0.96);
  roundRect(cr, 0, 0, w, h, h * 0.08);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.80, 0.25, 0.25);
  cairo_arc(cr, w * 0.2, h * 0.32, h * 0.15, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.35, 0.42, 0.55);
  for (int i = 0; i < 2; ++i) {
    cairo_rectangle(cr, w * 0.3, h * (0.66 + 0.14 * i), w * 0.6, h * 0.07);
    cairo_fill(cr);
  }
}
static void videoIcon(cairo_t* cr, double w, double h) {
  cairo_set_source_rgb(cr, 0.20, 0.22, 0.26);
  roundRect(cr, 0, 0, w, h, h * 0.08);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_move_to(cr, w * 0.42, h * 0.3);
  cairo_line_to(cr, w * 0.62, h * 0.5);
  cairo_line_to(cr, w * 0.42, h * 0.7);
  cairo_close_path(cr);
  cairo_fill(cr);
}
/* The result screen's play button: a white triangle on a dark disc, seen on any poster. */
static void play(cairo_t* cr, double w, double h) {
  cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
  cairo_arc(cr, w / 2, h / 2, w * 0.46, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  /* The triangle's centroid is at (0.40 + 0.40 + 0.72) / 3, about 0.507 of the width, so it looks
     centred on the disc. */
  cairo_move_to(cr, w * 0.40, h * 0.28);
  cairo_line_to(cr, w * 0.72, h * 0.5);
  cairo_line_to(cr, w * 0.40, h * 0.72);
  cairo_close_path(cr);
  cairo_fill(cr);
}
static void connector(cairo_t* cr, double w, double h, int dashed) {
  cairo_set_source_rgb(cr, 0.70, 0.74, 0.80);
  cairo_set_line_width(cr, w * 0.3);
  if (dashed) {
    double dash[] = {h * 0.08, h * 0.06};
    cairo_set_dash(cr, dash, 2, 0);
  }
  /* Runs from edge to edge; the round caps fall outside the image and are clipped, leaving flat
     ends. */
  cairo_move_to(cr, w / 2, 0);
  cairo_line_to(cr, w / 2, h);
  cairo_stroke(cr);
}
static void line13(cairo_t* cr, double w, double h) { connector(cr, w, h, 0); }
static void line2(cairo_t* cr, double w, double h) { connector(cr, w, h, 1); }
/* x1 is the tip. At 50 wide with left set, the arms start at x 32.5 and meet at 17.5. */
static void chevron(cairo_t* cr, double w, double h, double r, double g, double b, int left) {
  cairo_set_source_rgb(cr, r, g, b);
  cairo_set_line_width(cr, w * 0.12);
  double x0 = left ? w * 0.65 : w * 0.35, x1 = left ? w * 0.35 : w * 0.65;
  cairo_move_to(cr, x0, h * 0.2);
  cairo_line_to(cr, x1, h * 0.5);
  cairo_line_to(cr, x0, h * 0.8);
  cairo_stroke(cr);
}
static void more(cairo_t* cr, double w, double h) { chevron(cr, w, h, 0.6, 0.6, 0.6, 0); }
static void back(cairo_t* cr, double w, double h) { chevron(cr, w, h, 0.10, 0.50, 0.95, 1); }
static void pencil(cairo_t* cr, double w, double h) {
  cairo_set_source_rgb(cr, 1.0, 0.55, 0.10);
  cairo_set_line_width(cr, w * 0.14);
  cairo_move_to(cr, w * 0.25, h * 0.75);
  cairo_line_to(cr, w * 0.75, h * 0.25);
  cairo_stroke(cr);
  cairo_set_line_width(cr, w * 0.06);
  cairo_move_to(cr, w * 0.15, h * 0.88);
  cairo_line_to(cr, w * 0.85, h * 0.88);
  cairo_stroke(cr);
}
static void status(cairo_t* cr, double w, double h, int warn) {
  if (warn) cairo_set_source_rgb(cr, 0.95, 0.30, 0.25);
  else cairo_set_source_rgb(cr, 1.0, 0.70, 0.10);
  cairo_arc(cr, w / 2, h / 2, w * 0.46, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, w * 0.11);
  /* A warning gets an exclamation mark, the other state two clock hands drawn as one bent line. */
  if (warn) {
    cairo_move_to(cr, w / 2, h * 0.24);
    cairo_line_to(cr, w / 2, h * 0.58);
    /* Stroking here also clears the path, so the dot below is not joined to the bar. */
    cairo_stroke(cr);
    cairo_arc(cr, w / 2, h * 0.76, w * 0.07, 0, 2 * M_PI);
    cairo_fill(cr);
  } else {
    cairo_move_to(cr, w / 2, h * 0.22);
    cairo_line_to(cr, w / 2, h * 0.5);
    cairo_line_to(cr, w * 0.7, h * 0.62);
    cairo_stroke(cr);
  }
}
static void statusWait(cairo_t* cr, double w, double h) { status(cr, w, h, 0); }
static void statusWarn(cairo_t* cr, double w, double h) { status(cr, w, h, 1); }

/* Exits with 2 on wrong usage, 1 if at least one image failed and 0 otherwise. */
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: draw-yvsdk-images OUTPUT_FOLDER\n");
    return 2;
  }
  const char* d = argv[1];
  /* Sizes are real pixels, twice the point size that the @2x suffix implies: 540 means 270 points.
     save() adds the suffix and extension, so names go in without them. */
  struct { const char* name; int w, h; Draw draw; } images[] = {
      {"icon_face(1)", 540, 570, faceGuide},     {"icon_idcard_g", 540, 338, cardGuide},
      {"shutterCamera128", 128, 128, shutter},   {"icon_mic", 140, 140, micGrey},
      {"icon_mic_colored", 140, 140, micBlue},   {"sc", 400, 400, sc},
      {"sc1", 240, 240, sc1},                    {"sc2", 240, 240, sc2},
      {"icon_face", 200, 200, faceIcon},         {"icon_idcard_f", 316, 200, cardFront},
      {"icon_idcard_b", 316, 200, cardBack},     {"icon_video", 316, 200, videoIcon},
      {"line1_3", 8, 120, line13},               {"line2", 8, 120, line2},
      {"icon_more", 32, 32, more},               {"yv_back_blue", 50, 50, back},
      {"gwlz", 44, 44, pencil},                  {"yv_status", 40, 40, statusWait},
      {"yv_status_warn", 40, 40, statusWarn},   {"icon_play", 80, 80, play},
  };
  int failed = 0;
  /* A failure is remembered but does not stop the loop, so one run reports each image that could
     not be written. */
  for (size_t i = 0; i < sizeof images / sizeof images[0]; ++i)
    failed |= save(d, images[i].name, images[i].w, images[i].h, images[i].draw);
  return failed;
}
