/* Identity-card corner detection and judgement; the rectification is in IDCardRectify.c. See IDCardDetect.h
 * for the contract.
 *
 * The arithmetic follows the detector's published rules to the bit: where a rule says single or double
 * precision, truncation or integer division, the code spells it out with casts so that neither a reader
 * nor a compiler can change it.
 */
#include "IDCardDetect.h"

/* No fused multiply-add: the single-precision steps round where they are written, on every target and in
 * the vector paths alike (GCC ignores the pragma and gets -ffp-contract=off from the build). */
#if !defined(__GNUC__) || defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "EngineBitmap.h"
#include "EngineLines.h"

/* Width the working image is scaled to, used here to size the column table and the erosion ring,
   each with four spare entries. The scale in work_geometry uses the literal 156, so changing this
   macro alone does not change the scale; the two must agree. */
#define WORK_COLUMNS 156
/* Used by engine_slope_degrees. Its digits are part of the arithmetic: a longer value could move
   the last bit of an angle once it is rounded to float, and angles are compared with strict
   limits. */
#define ENGINE_PI 3.14159265359

/* Alternates the second detection pass between failing calls. The only process-wide state. */
static unsigned char bUsed = 0;

/* ---- Handle --------------------------------------------------------------------------------------- */

IDCardDetectHandle* IDCardDetect_CreateHandle(int width, int height) {
  /* The size given here bounds what later calls accept: checked_geometry compares a bitmap's pixel
     data with rowCopySize and its working image with greySize. For 640 by 480, rowCopySize is 4 *
     483 * 640 + 960 = 1237440 bytes, which leaves room for a 32-bit frame of 1228800. */
  if (width < 1 || height < 1) return NULL;
  const int64_t w = width, h = height;
  const int64_t workSize = 14 * (h + 3) * w + 2 * h;
  const int64_t rowCopySize = 4 * (h + 3) * w + 2 * h;
  /* This size needs no limit check of its own: for positive w and h it is smaller than
     rowCopySize, which is checked below. */
  const int64_t greySize = 2 * w * h + 3 * h;
  /* the sizes are 32-bit quantities: refuse what would overflow them */
  if (workSize > INT32_MAX || rowCopySize > INT32_MAX) return NULL;
  /* Zeroed, so a field not assigned below starts as 0 or NULL. */
  IDCardDetectHandle* handle = (IDCardDetectHandle*)calloc(1, sizeof *handle);
  if (!handle) return NULL;
  handle->workSize = (uint32_t)workSize;
  handle->work = (unsigned char*)malloc((size_t)workSize);
  handle->rowCopy = (unsigned char*)malloc((size_t)rowCopySize);
  handle->greyBuffer = (unsigned char*)malloc((size_t)greySize);
  /* One exit covers every mix of failed allocations, since free accepts NULL. */
  if (!handle->work || !handle->rowCopy || !handle->greyBuffer) {
    free(handle->work);
    free(handle->rowCopy);
    free(handle->greyBuffer);
    free(handle);
    return NULL;
  }
  /* Rounds the address up to a multiple of 16, so one ending in 8 moves on by 8 bytes. This
     pointer is derived from work and must not be passed to free; work stays the owning pointer. */
  handle->workAligned = (unsigned char*)(((uintptr_t)handle->work + 15u) & ~(uintptr_t)15u);
  handle->rowCopySize = (uint32_t)rowCopySize;
  handle->greySize = (uint64_t)greySize;
  return handle;
}

/* Releases the three buffers and the handle itself, so the caller's pointer is dead afterwards. A
   null handle gives -2 and a release gives 0. */
int IDCardDetect_DeleteHandle(IDCardDetectHandle* handle) {
  if (!handle) return -2;
  free(handle->work);
  handle->work = NULL;
  handle->workAligned = NULL;
  free(handle->rowCopy);
  free(handle->greyBuffer);
  free(handle);
  return 0;
}

/* ---- Working image -------------------------------------------------------------------------------- */

typedef struct {
  EngineBitmap bmp;
  int wp, hp; /* w' and h' */
  float s;    /* 156 / W */
  float t;    /* W / 156 */
} WorkGeometry;

/* Scale factors and working size; 0 when w' or h' would not fit an int. */
static int work_geometry(const EngineBitmap* bmp, WorkGeometry* g) {
  g->bmp = *bmp;
  /* s maps full resolution to working pixels and t maps back; each is divided in double precision
     and then rounded to float, so they are not exact reciprocals. A 1920 by 1080 frame gives s =
     0.08125 and t = 12.3077. */
  g->s = (float)(156.0 / (double)bmp->width);
  g->t = (float)((double)bmp->width / 156.0);
  float wf = (float)bmp->width * g->s;
  float hf = (float)bmp->height * g->s;
  /* Written as a negated comparison so that NaN would fail as well. The test must come before the
     casts, because converting a float too large for an int is undefined. */
  if (!(wf < 1e9f) || !(hf < 1e9f)) return 0;
  /* Truncation, not rounding: a height of 87.75 becomes 87. The width product can round to just
     below 156 and then gives 155, so later code must use wp and not assume WORK_COLUMNS. */
  g->wp = (int)wf;
  g->hp = (int)hf;
  return 1;
}

/* A consistent bitmap whose pixels fit the handle and whose working image fits the grey buffer. */
static int checked_geometry(const IDCardDetectHandle* handle, const unsigned char* bitmap, WorkGeometry* g) {
  EngineBitmap bmp;
  if (!engine_bitmap_layout(bitmap, &bmp)) return 0;
  /* The pixel data is held to the size of rowCopy although the rows are read in place from the
     caller's bitmap. */
  if (bmp.dataSize > (int64_t)handle->rowCopySize) return 0;
  if (!work_geometry(&bmp, g)) return 0;
  /* The working image can be larger than the source, because narrow frames are scaled up. A 10 by
     10 handle has 230 grey bytes while a 10 by 10 bitmap scales to about 156 by 156, so that
     bitmap is refused here before greyBuffer is written. */
  if ((uint64_t)g->wp * (uint64_t)g->hp > handle->greySize) return 0;
  if (g->wp > WORK_COLUMNS + 4) return 0; /* cannot happen for W >= 1; guards the column table */
  return 1;
}

/* Source addresses of the working pixels. Working pixel (x, y) reads the row-reversed copy at row
 * trunc(t * y + 0.5) and column trunc(t * x + 0.5), i.e. stored row H - 1 - that row; the rows are read in
 * place, which gives the same samples as copying them reversed first. For frames up to 78 pixels wide the
 * rounding reaches column W: its bytes are the copy's next ones (row padding, then the first pixel of the
 * copy's next row), read as such; only a read past the copied pixel data is held at the frame's last row
 * and column. Returns the first working column that reaches column W (wp when none does). */
static int sample_columns(const WorkGeometry* g, int32_t* colOffset) {
  int beyond = g->wp;
  for (int x = 0; x < g->wp; ++x) {
    /* Rounds to the nearest source column by adding a half and truncating. With W = 39, t is 0.25:
       x = 153 gives 38.75 and column 38, while x = 154 gives 39.0 and column 39, one past the
       last. The function then returns 154. */
    int col = (int)((double)(g->t * (float)x) + 0.5);
    if (col > g->bmp.width - 1 && beyond == g->wp) beyond = x;
    if (col > g->bmp.width) col = g->bmp.width; /* cannot happen: t * (w' - 1) + 0.5 < W + 1 */
    colOffset[x] = col * g->bmp.pixelBytes;
  }
  return beyond;
}

/* Shared by sample_row, which holds the result at the last row, and by the callers of copy_byte,
   which pass it on as it is. The two must round alike, or the columns on either side of the split
   would come from different rows. */
static int sample_row_index(const WorkGeometry* g, int y) { return (int)((double)(g->t * (float)y) + 0.5); }

static const unsigned char* sample_row(const WorkGeometry* g, const unsigned char* bitmap, int y) {
  int row = sample_row_index(g, y);
  if (row > g->bmp.height - 1) row = g->bmp.height - 1;
  /* Turns a row of the reversed copy into a stored row: working row 0 reads stored row H - 1. The
     detection code mirrors its y values back when it builds the corners. */
  int stored = g->bmp.height - 1 - row;
  return bitmap + g->bmp.offset + (size_t)stored * (size_t)g->bmp.stride;
}

/* Byte k of the sample at byte offset colOffset of the copy's row `row`, addressed in the row-reversed
 * copy (offset row * S + colOffset + k); past the copied data it is held at the last pixel. */
static unsigned char copy_byte(const WorkGeometry* g, const unsigned char* bitmap, int row, int32_t colOffset,
                               int k) {
  const int64_t S = g->bmp.stride, H = g->bmp.height, P = g->bmp.pixelBytes;
  /* Linear address in the reversed copy, where column W runs on past the pixels. For 24 bits and W
     = 39 the stride is 120, so column 39 starts at byte 117 and reads padding. For W = 36 the
     stride is 108 with no padding, so column 36 is the first pixel of the copy's next row. */
  int64_t at = (int64_t)row * S + colOffset + k;
  /* Reached when column W is asked for in the last row and no padding is left. With W = 36 the
     address is then S * H, and the sample comes from column 35 of row H - 1 instead. */
  if (at >= S * H) {
    const int64_t r = row > H - 1 ? H - 1 : row;
    const int64_t c = colOffset / P > g->bmp.width - 1 ? g->bmp.width - 1 : colOffset / P;
    at = r * S + c * P + k;
    if (at >= S * H) at = S * H - 1;
  }
  /* Splits the address again into row and byte, because the bitmap is stored in the opposite row
     order and the address cannot be used on it directly. */
  const int64_t copyRow = at / S;
  return bitmap[(int64_t)g->bmp.offset + (H - 1 - copyRow) * S + at % S];
}

/* Darkest-channel variant: min over channels into greyBuffer, 3 x 3 erosion into the float image, border
 * copied from the neighbouring row and column. NULL when the float image cannot be allocated. */
static lsd_image* working_image_darkest(IDCardDetectHandle* handle, const unsigned char* bitmap,
                                        const WorkGeometry* g) {
  /* Callers have to pass checked geometry with wp and hp of at least 3: the arrays on the stack
     hold WORK_COLUMNS + 4 entries, and the erosion and border steps read neighbouring rows and
     columns. The image returned belongs to the caller, while the grey values stay in the handle
     and are overwritten by the next call. */
  const int wp = g->wp, hp = g->hp;
  int32_t colOffset[WORK_COLUMNS + 4];
  const int beyond = sample_columns(g, colOffset);
  unsigned char* grey = handle->greyBuffer;
  const int threeChannels = g->bmp.pixelBytes >= 3;
  for (int y = 0; y < hp; ++y) {
    const unsigned char* src = sample_row(g, bitmap, y);
    unsigned char* dst = grey + (size_t)y * wp;
    if (threeChannels) {
      /* Columns before beyond lie inside the source row and can be read directly. The rest go
         through copy_byte in the second loop, which handles addresses that leave the row. */
      for (int x = 0; x < beyond; ++x) {
        const unsigned char* p = src + colOffset[x];
        unsigned char m = p[0];
        if (p[1] < m) m = p[1];
        if (p[2] < m) m = p[2];
        dst[x] = m;
      }
    } else {
      /* With fewer than three bytes per pixel the stored byte itself is the grey value; the
         palette is not consulted. */
      for (int x = 0; x < beyond; ++x) dst[x] = src[colOffset[x]];
    }
    const int row = sample_row_index(g, y);
    for (int x = beyond; x < wp; ++x) {
      unsigned char m = copy_byte(g, bitmap, row, colOffset[x], 0);
      if (threeChannels) {
        const unsigned char c1 = copy_byte(g, bitmap, row, colOffset[x], 1);
        const unsigned char c2 = copy_byte(g, bitmap, row, colOffset[x], 2);
        if (c1 < m) m = c1;
        if (c2 < m) m = c2;
      }
      dst[x] = m;
    }
  }
  lsd_image* image = lsd_image_new((unsigned)wp, (unsigned)hp);
  if (!image) return NULL;
  float* out = image->data;
  /* 3 x 3 erosion, separable: each output is the minimum of three horizontal 3-minima, kept for three
   * rows in a small ring */
  unsigned char hmin[3][WORK_COLUMNS + 4];
  /* Fills the ring for rows 0 and 1, so that the main loop has to add just row y + 1 at each step. */
  for (int r = 0; r < 2; ++r) {
    const unsigned char* gr = grey + (size_t)r * wp;
    for (int x = 1; x <= wp - 2; ++x) {
      unsigned char m = gr[x - 1] < gr[x] ? gr[x - 1] : gr[x];
      hmin[r][x] = gr[x + 1] < m ? gr[x + 1] : m;
    }
  }
  for (int y = 1; y <= hp - 2; ++y) {
    const unsigned char* gr = grey + (size_t)(y + 1) * wp;
    /* The slot overwritten is the one of row y - 2, which is no longer needed. At y = 2, row 3
       goes into slot 0 while slots 1 and 2 still hold rows 1 and 2. */
    unsigned char* next = hmin[(y + 1) % 3];
    for (int x = 1; x <= wp - 2; ++x) {
      unsigned char m = gr[x - 1] < gr[x] ? gr[x - 1] : gr[x];
      next[x] = gr[x + 1] < m ? gr[x + 1] : m;
    }
    const unsigned char* above = hmin[(y - 1) % 3];
    const unsigned char* here = hmin[y % 3];
    float* o = out + (size_t)y * wp;
    for (int x = 1; x <= wp - 2; ++x) {
      unsigned char m = above[x] < here[x] ? above[x] : here[x];
      o[x] = (float)(next[x] < m ? next[x] : m);
    }
  }
  /* The erosion fills the interior alone. The outer rows are copied from their neighbours first;
     the column fills that follow then set the two outer columns on all rows, the four corners
     included. */
  memcpy(out, out + wp, (size_t)wp * sizeof(float));
  memcpy(out + (size_t)(hp - 1) * wp, out + (size_t)(hp - 2) * wp, (size_t)wp * sizeof(float));
  for (int y = 0; y < hp; ++y) out[(size_t)y * wp] = out[(size_t)y * wp + 1];
  for (int y = 0; y < hp; ++y) out[(size_t)y * wp + wp - 1] = out[(size_t)y * wp + wp - 2];
  return image;
}

/* Luma variant: BT.601 luma of blue-green-red in 16-bit fixed point, no filter. */
static lsd_image* working_image_luma(const unsigned char* bitmap, const WorkGeometry* g) {
  const int wp = g->wp, hp = g->hp;
  int32_t colOffset[WORK_COLUMNS + 4];
  const int beyond = sample_columns(g, colOffset);
  lsd_image* image = lsd_image_new((unsigned)wp, (unsigned)hp);
  if (!image) return NULL;
  const int threeChannels = g->bmp.pixelBytes >= 3;
  for (int y = 0; y < hp; ++y) {
    const unsigned char* src = sample_row(g, bitmap, y);
    float* o = image->data + (size_t)y * wp;
    for (int x = 0; x < beyond; ++x) {
      const unsigned char* p = src + colOffset[x];
      int c0 = p[0], c1 = threeChannels ? p[1] : p[0], c2 = threeChannels ? p[2] : p[0];
      /* The weights add up to 65536, so a pixel with three equal channels keeps its value: 200 in
         each gives 200. This also makes the single-channel case, where one byte stands for all
         three, return that byte. The largest sum, 255 * 65536, fits an int. */
      o[x] = (float)((7472 * c0 + 38469 * c1 + 19595 * c2) >> 16);
    }
    const int row = sample_row_index(g, y);
    for (int x = beyond; x < wp; ++x) {
      const int c0 = copy_byte(g, bitmap, row, colOffset[x], 0);
      const int c1 = threeChannels ? copy_byte(g, bitmap, row, colOffset[x], 1) : c0;
      const int c2 = threeChannels ? copy_byte(g, bitmap, row, colOffset[x], 2) : c0;
      o[x] = (float)((7472 * c0 + 38469 * c1 + 19595 * c2) >> 16);
    }
  }
  return image;
}

/* ---- Line records --------------------------------------------------------------------------------- */

float engine_slope_degrees(float slope) { return (float)fabs(atan((double)slope) * 180.0 / ENGINE_PI); }

/* slope, angle, intercept, midpoint and length from the end points, with (x1, y1) in the role of A. */
static void record_derive(LineRecord* r) {
  /* 64-bit: comBineLines takes any records, and end points far apart would overflow an int */
  const int64_t xA = r->x1, yA = r->y1, xB = r->x2, yB = r->y2;
  /* The points (10, 20) and (110, 30) give slope 0.1, angle 5.71, intercept 19, midpoint (60, 25)
     and length 100.5. The angle carries no sign, so lines rising and falling equally steeply have
     the same one. */
  if (xA != xB) {
    r->slope = (float)(yA - yB) / (float)(xA - xB);
    r->angle = engine_slope_degrees(r->slope);
    r->intercept = (float)yA - (float)xA * r->slope;
  } else {
    r->slope = 1000000.0f;
    r->angle = 90.0f;
    r->intercept = 0.0f;
  }
  /* Integer division, so a half is dropped: end points at x = 10 and 13 give a midpoint of 11. */
  r->midX = (float)((xA + xB) / 2);
  r->midY = (float)((yA + yB) / 2);
  const int64_t ex = xB - xA, ey = yB - yA;
  r->length = sqrtf((float)(ex * ex + ey * ey));
}

/* The record of one detector tuple (first four values), A being the end point with the smaller y.
 * 0 for values no image can produce (they would not survive truncation to int). */
int engine_record_from_tuple(const float* t, LineRecord* r) {
  for (int i = 0; i < 4; ++i) {
    /* The negated form refuses NaN too, for which both comparisons are false. It has to precede
       the casts to int32_t below. */
    if (!(t[i] > -1e6f && t[i] < 1e6f)) return 0;
  }
  int32_t x1 = (int32_t)t[0], y1 = (int32_t)t[1], x2 = (int32_t)t[2], y2 = (int32_t)t[3];
  /* On equal y values the end points are swapped, so a horizontal tuple's second point becomes A.
     The order y1 <= y2 holds for a fresh record but can be lost when comBineLines replaces an end
     point. */
  if (y1 < y2) {
    r->x1 = x1; r->y1 = y1; r->x2 = x2; r->y2 = y2;
  } else {
    r->x1 = x2; r->y1 = y2; r->x2 = x1; r->y2 = y1;
  }
  record_derive(r);
  r->valid = 1;
  return 1;
}

/* Spans in 64 bits: two int end points may lie up to about 6e9 apart. */
static int64_t span(int32_t ax, int32_t ay, int32_t bx, int32_t by) {
  const int64_t dx = (int64_t)bx - ax, dy = (int64_t)by - ay;
  return (int64_t)sqrtf((float)(dx * dx + dy * dy));
}

/* Merges near-collinear records in place. A record merged away stays in the list with valid set to
   0 and count does not change, so callers have to test valid. The list is walked once: a record
   that has grown is compared with later ones, not again with earlier ones. The return value is 0
   in every case. */
int comBineLines(LineList* list) {
  if (!list) return 0;
  const int n = list->count > IDCARDDETECT_MAX_LINES ? IDCARDDETECT_MAX_LINES : list->count;
  if (n < 2) return 0;
  for (int i = 0; i < n - 1; ++i) {
    for (int j = i + 1; j < n; ++j) {
      LineRecord* ri = &list->lines[i];
      LineRecord* rj = &list->lines[j];
      if (!ri->valid || !rj->valid) continue;
      /* Angles are unsigned, so slopes of +0.05 and -0.05 pass as equal here and the distance test
         below has to tell such lines apart. */
      if (!(fabsf(ri->angle - rj->angle) < 5.0f)) continue;
      float d;
      if (fabsf(ri->angle - 90.0f) < 0.00001f || fabsf(rj->angle - 90.0f) < 0.00001f) {
        d = fabsf(rj->midX - ri->midX);
      } else {
        d = fabsf(rj->slope * ri->midX - ri->midY + rj->intercept) / sqrtf(rj->slope * rj->slope + 1.0f);
      }
      if (!(d < 3.0f)) continue;
      int64_t L[6];
      L[0] = (int64_t)ri->length;
      L[1] = (int64_t)rj->length;
      L[2] = span(ri->x1, ri->y1, rj->x1, rj->y1);
      L[3] = span(ri->x1, ri->y1, rj->x2, rj->y2);
      L[4] = span(ri->x2, ri->y2, rj->x1, rj->y1);
      L[5] = span(ri->x2, ri->y2, rj->x2, rj->y2);
      /* Picks the longest of the two lines and the four links between their end points, in whole
         pixels, with ties going to the lower index. For (10, 20)-(50, 20) and (60, 21)-(100, 21)
         the lengths are 40, 40, 50, 90, 10 and 50, so entry 3 wins and ri becomes (10, 20)-(100,
         21). */
      int pick = L[1] > L[0] ? 1 : 0;
      for (int k = 2; k < 6; ++k) {
        if (L[k] > L[pick]) pick = k;
      }
      switch (pick) {
        case 1: *ri = *rj; break;
        case 2: ri->x2 = rj->x1; ri->y2 = rj->y1; break;
        case 3: ri->x2 = rj->x2; ri->y2 = rj->y2; break;
        case 4: ri->x1 = rj->x1; ri->y1 = rj->y1; break;
        case 5: ri->x1 = rj->x2; ri->y1 = rj->y2; break;
        default: break;
      }
      /* The end points have changed, so slope, midpoint and length must be renewed before ri is
         compared with the next record. */
      if (pick != 0) record_derive(ri);
      rj->valid = 0;
    }
  }
  return 0;
}

/* ---- Corner detection ----------------------------------------------------------------------------- */

typedef struct {
  float a2, a1;         /* 2a and a */
  float f;
} DetectParams;

/* Line records carry angles from 0 to 90, so the second half of the test matters only for a
   tolerance above 90. A record can be both horizontal and vertical once the tolerance exceeds 45. */
static int is_h(float angle, float lim) { return angle < lim || angle > 180.0f - lim; }
static int is_v(float angle, float lim) { return 90.0f - lim < angle && angle < 90.0f + lim; }

/* Requires the midpoint inside a band along an edge of the image and both end points inside one
   slightly wider. With wp = 156, hp = 100 and f = 0.2, a horizontal line must be longer than 39,
   have its midpoint within 20 rows of the top or bottom edge, and have both ends within 22 rows of
   the same edge. */
static int admit_first(const LineRecord* r, int wp, int hp, const DetectParams* p) {
  const float fw = p->f * (float)wp, fh = p->f * (float)hp;
  const float ef = (float)((double)p->f + 0.02);
  const float efw = ef * (float)wp, efh = ef * (float)hp;
  const float W = (float)wp, H = (float)hp;
  if (is_h(r->angle, p->a2)) {
    if (r->length > (float)(wp / 4)) {
      int top = fabsf(r->midY) < fh && fabsf((float)r->y1) < efh && fabsf((float)r->y2) < efh;
      int bottom = fabsf(H - r->midY) < fh && fabsf(H - (float)r->y1) < efh && fabsf(H - (float)r->y2) < efh;
      if (top || bottom) return 1;
    }
  }
  if (is_v(r->angle, p->a2)) {
    if (r->length > (float)(hp / 6)) {
      int left = fabsf(r->midX) < fw && fabsf((float)r->x1) < efw && fabsf((float)r->x2) < efw;
      int right = fabsf(W - r->midX) < fw && fabsf(W - (float)r->x1) < efw && fabsf(W - (float)r->x2) < efw;
      if (left || right) return 1;
    }
  }
  return 0;
}

/* Looks at the midpoint but not at the end points, and asks less length the closer the line is to
   its axis. With wp = 156, a horizontal line within a needs more than 19 pixels and one between a
   and 2a more than 26. */
static int admit_second(const LineRecord* r, int wp, int hp, const DetectParams* p) {
  const float fw = p->f * (float)wp, fh = p->f * (float)hp;
  const float W = (float)wp, H = (float)hp;
  const int hband = fabsf(r->midY) < fh || fabsf(H - r->midY) < fh;
  const int vband = fabsf(r->midX) < fw || fabsf(W - r->midX) < fw;
  const float len = r->length;
  if (is_h(r->angle, p->a1)) {
    if (hband && len > (float)(wp / 8)) return 1;
    return is_v(r->angle, p->a1) && vband && len > (float)(hp / 8);
  }
  if (is_v(r->angle, p->a1)) return vband && len > (float)(hp / 8);
  if (is_h(r->angle, p->a2)) {
    if (hband && len > (float)(wp / 6)) return 1;
    return is_v(r->angle, p->a2) && vband && len > (float)(hp / 6);
  }
  if (is_v(r->angle, p->a2)) return vband && len > (float)(hp / 6);
  return 0;
}

int engine_admit(const LineRecord* record, int wp, int hp, float a, float f, int second) {
  DetectParams p;
  p.a1 = a;
  p.a2 = 2.0f * a;
  p.f = f;
  return second ? admit_second(record, wp, hp, &p) : admit_first(record, wp, hp, &p);
}

/* Post-filter; returns the count n of the shape test. */
static int post_filter(LineList* list, int wp, int hp, const DetectParams* p, int second) {
  int invalidated = 0;
  for (int i = 0; i < list->count; ++i) {
    LineRecord* r = &list->lines[i];
    if (!r->valid) continue;
    const int h = is_h(r->angle, p->a2), v = is_v(r->angle, p->a2);
    /* The second pass filters by length alone and skips the border test applied below. */
    if (second) {
      if (h && r->length < (float)(wp / 4)) {
        r->valid = 0;
        invalidated++;
      } else if (v && r->length < (float)(hp / 4)) {
        r->valid = 0;
        invalidated++;
      }
      continue;
    }
    if (h && (double)r->length < 0.4 * (double)wp) r->valid = 0;
    if (v && r->length < (float)(hp / 4)) r->valid = 0;
    /* Drops lines that hug the image border: with wp = 156, verticals whose midpoint lies below
       3.12 or above 152.88. */
    if (v && ((double)r->midX < 0.02 * (double)wp || (double)r->midX > 0.98 * (double)wp)) r->valid = 0;
    if (h && ((double)r->midY < 0.02 * (double)hp || (double)r->midY > 0.98 * (double)hp)) r->valid = 0;
  }
  /* The two passes count differently. Records already merged away are not in invalidated, so the
     second pass still counts them. With six records, one merged and one too short, the second pass
     returns 5 and the first returns 4. The caller widens its ratio limits when this count is
     exactly 4. */
  if (second) return list->count - invalidated;
  int n = 0;
  for (int i = 0; i < list->count; ++i) n += list->lines[i].valid != 0;
  return n;
}

/* Distance of r's midpoint from the slot's line (the second pass's "same edge" test). */
static float slot_distance(const LineRecord* slot, const LineRecord* r) {
  if (fabsf(r->angle - 90.0f) < 0.00001f || fabsf(slot->angle - 90.0f) < 0.00001f) {
    return fabsf(r->midX - slot->midX);
  }
  return fabsf(slot->slope * r->midX - r->midY + slot->intercept) / sqrtf(slot->slope * slot->slope + 1.0f);
}

/* Indices into the slots arrays of detection and judgement, which are zeroed before use: an empty
   slot has valid 0 and length 0, so the first candidate of positive length wins it. Top means
   small y in the working image. */
enum { SLOT_TOP = 0, SLOT_BOTTOM = 1, SLOT_LEFT = 2, SLOT_RIGHT = 3 };

/* Keeps one record per side. In the first pass length decides, unless both lines are longer than
   two thirds of the side and lie in its outer 15 percent; then position decides. In the second
   pass position decides between two long lines at least 2 pixels apart, and length otherwise. */
static void select_sides(const LineList* list, LineRecord slots[4], int wp, int hp, const DetectParams* p,
                         int second) {
  const double wd = (double)wp, hd = (double)hp;
  for (int i = 0; i < list->count; ++i) {
    const LineRecord* r = &list->lines[i];
    if (!r->valid) continue;
    const float len = r->length;
    int considered = 0;
    if (is_h(r->angle, p->a2)) {
      if (r->midY < (float)(hp / 2)) {
        LineRecord* top = &slots[SLOT_TOP];
        if (len > top->length || len > (float)(wp / 4)) {
          considered = 1;
          int replace;
          if (!second) {
            if ((double)len > wd / 1.5 && (double)top->length > wd / 1.5 && (double)r->midY < 0.15 * hd &&
                (double)top->midY < 0.15 * hd) {
              /* Among two long lines near the edge, the first pass takes the outer one for top and
                 bottom, but the inner one for left and right. */
              replace = r->midY < top->midY;
            } else {
              replace = len > top->length;
            }
          } else if (len > (float)(wp / 3) && top->length > (float)(wp / 3)) {
            /* Lines less than 2 pixels apart count as the same edge and the longer one stays.
               Otherwise the greater midpoint coordinate wins, and this holds for all four sides in
               the second pass. */
            replace = slot_distance(top, r) < 2.0f ? len > top->length : r->midY > top->midY;
          } else {
            replace = len > top->length;
          }
          if (replace) *top = *r;
        }
      } else {
        LineRecord* bottom = &slots[SLOT_BOTTOM];
        if (len > bottom->length || len > (float)(wp / 4)) {
          considered = 1;
          int replace;
          if (!second) {
            if ((double)len > wd / 1.5 && (double)bottom->length > wd / 1.5 && (double)r->midY > 0.85 * hd &&
                (double)bottom->midY > 0.85 * hd) {
              replace = r->midY > bottom->midY;
            } else {
              replace = len > bottom->length;
            }
          } else if (len > (float)(wp / 3) && bottom->length > (float)(wp / 3)) {
            replace = slot_distance(bottom, r) < 2.0f ? len > bottom->length : r->midY > bottom->midY;
          } else {
            replace = len > bottom->length;
          }
          if (replace) *bottom = *r;
        }
      }
    }
    /* A tolerance above 45 lets a record be horizontal and vertical at once. One that was already
       considered for top or bottom does not compete for left or right as well. */
    if (considered || !is_v(r->angle, p->a2)) continue;
    if (r->midX < (float)(wp / 2)) {
      LineRecord* left = &slots[SLOT_LEFT];
      if (len > (float)(hp / 4) || len > left->length) {
        int replace;
        if (!second) {
          if ((double)len > hd / 1.5 && (double)left->length > hd / 1.5 && (double)r->midX < 0.15 * wd &&
              (double)left->midX < 0.15 * wd) {
            replace = r->midX > left->midX;
          } else {
            replace = len > left->length;
          }
        } else if (len > (float)(hp / 4) && left->length > (float)(hp / 4)) {
          replace = slot_distance(left, r) < 2.0f ? len > left->length : r->midX > left->midX;
        } else {
          replace = len > left->length;
        }
        if (replace) *left = *r;
      }
    } else {
      LineRecord* right = &slots[SLOT_RIGHT];
      if (len > right->length || len > (float)(hp / 4)) {
        int replace;
        if (!second) {
          if ((double)len > hd / 1.5 && (double)right->length > hd / 1.5 && (double)r->midX > 0.85 * wd &&
              (double)right->midX > 0.85 * wd) {
            replace = r->midX < right->midX;
          } else {
            replace = len > right->length;
          }
        } else if (len > (float)(hp / 4) && right->length > (float)(hp / 4)) {
          replace = slot_distance(right, r) < 2.0f ? len > right->length : r->midX > right->midX;
        } else {
          replace = len > right->length;
        }
        if (replace) *right = *r;
      }
    }
  }
}

/* Empties the bottom slot when the nine rows on its inner side are markedly darker than the area above. */
static void bottom_shading_test(const lsd_image* img, LineRecord* bottom) {
  /* Compares two means: every third pixel of a wide area reaching a quarter of the height above
     the line, and each pixel of a strip nine rows high around the line's midpoint. With hp = 98
     and a line at rows 85 to 87, the area covers rows 60 to 87 and the strip rows 79 to 87. */
  const int wp = (int)img->xsize, hp = (int)img->ysize;
  const float* px = img->data;
  const int yMin = bottom->y1 < bottom->y2 ? bottom->y1 : bottom->y2;
  const int yMax = bottom->y1 > bottom->y2 ? bottom->y1 : bottom->y2;
  const int c0 = (int)(0.35 * (double)wp), c1 = (int)(0.85 * (double)wp);
  int r0 = (int)((double)yMin - 0.25 * (double)hp);
  if (r0 < 0) r0 = 0;
  const int r1 = yMax < hp - 1 ? yMax : hp - 1;
  float sum1 = 0.0f;
  for (int r = r0; r <= r1; r += 3) {
    for (int c = c0; c <= c1; c += 3) sum1 += px[(size_t)r * wp + c];
  }
  /* Number of samples the loops above took. With wp = 156 the columns run from 54 to 132 in steps
     of 3, which is 27, and rows 60 to 87 give 10, so n1 is 270. */
  const int n1 = ((c1 - c0 + 3) / 3) * ((r1 + 3 - r0) / 3);
  int x0 = (int)(bottom->midX - (float)(0.2 * (double)wp));
  if (x0 < 0) x0 = 0;
  int x1 = (int)((float)(0.2 * (double)wp) + bottom->midX);
  if (x1 > wp - 1) x1 = wp - 1;
  float sum2 = 0.0f;
  for (int r = r1 - 8; r <= r1; ++r) {
    const int row = r < 0 ? 0 : r; /* only reachable for images a few rows high */
    for (int c = x0; c <= x1; ++c) sum2 += px[(size_t)row * wp + c];
  }
  const int n2 = 9 * (x1 - x0) + 9;
  if (n1 <= 0 || n2 <= 0) return;
  const float m1 = sum1 / (float)n1, m2 = sum2 / (float)n2;
  /* The strip has to be more than 5 grey levels darker than the area. Means of 120 and 110 empty
     the slot, while 120 and 116 keep it. With the slot empty, detection fails for this pass. */
  if ((double)m2 + 5.0 < (double)m1) bottom->valid = 0;
}

typedef struct {
  float x, y;
} Pt;

/* Runs intake, merging, filtering, side selection and corner checks in that order. A tuple needs
   at least four values, and dim is the step from one to the next. The corners array is written
   only when the result is 1, so a failed pass leaves the caller's values alone. */
int engine_detect_from_tuples(const float* tuples, unsigned int count, unsigned int dim, const lsd_image* img,
                              const EngineScale* scale, float a, float f, int second, float corners[8]) {
  const int wp = (int)img->xsize, hp = (int)img->ysize;
  DetectParams params;
  params.a1 = a;
  params.a2 = 2.0f * a;
  params.f = f;
  const DetectParams* p = &params;
  LineList list;
  memset(&list, 0, sizeof list);
  const unsigned int take = count < IDCARDDETECT_MAX_LINES ? count : IDCARDDETECT_MAX_LINES;
  for (unsigned int i = 0; i < take; ++i) {
    LineRecord r;
    if (!engine_record_from_tuple(tuples + (size_t)i * dim, &r)) continue;
    if (second ? admit_second(&r, wp, hp, p) : admit_first(&r, wp, hp, p)) list.lines[list.count++] = r;
  }
  int ok = 0;
  if (list.count > 0) {
    comBineLines(&list);
    const int n = post_filter(&list, wp, hp, p, second);
    LineRecord slots[4];
    memset(slots, 0, sizeof slots);
    /* The count includes records that merging or filtering has invalidated, so this is a quick
       exit and not proof of four usable lines. With the slots left zeroed, the test for four valid
       sides below fails. */
    if (list.count >= 4) select_sides(&list, slots, wp, hp, p, second);
    if (!second && slots[SLOT_BOTTOM].valid) bottom_shading_test(img, &slots[SLOT_BOTTOM]);
    if (slots[0].valid && slots[1].valid && slots[2].valid && slots[3].valid) {
      const LineRecord* T = &slots[SLOT_TOP];
      const LineRecord* B = &slots[SLOT_BOTTOM];
      const LineRecord* L = &slots[SLOT_LEFT];
      const LineRecord* R = &slots[SLOT_RIGHT];
      Pt lt, lb, rt, rb;
      /* A vertical side has no usable slope, so its own x goes into the equations of the top and
         bottom lines. */
      if (fabsf(L->angle - 90.0f) < 0.000001f) {
        lt.x = (float)L->x1;
        lt.y = T->slope * (float)L->x1 + T->intercept;
        lb.x = (float)L->x2;
        lb.y = B->slope * (float)L->x2 + B->intercept;
      } else {
        /* Intersection of two lines. For a top line with slope 0.1 and intercept 10 and a left
           line with slope -10 and intercept 200, x is 190 / 10.1 = 18.81 and y is 11.88. Parallel
           lines divide by zero, and the infinity or NaN is caught by the comparisons further down. */
        lt.x = (L->intercept - T->intercept) / (T->slope - L->slope);
        lt.y = T->slope * lt.x + T->intercept;
        lb.x = (L->intercept - B->intercept) / (B->slope - L->slope);
        lb.y = B->intercept + B->slope * lb.x;
      }
      if (fabsf(R->angle - 90.0f) < 0.000001f) {
        rt.x = (float)R->x1;
        rt.y = T->slope * (float)R->x1 + T->intercept;
        rb.x = (float)R->x2;
        rb.y = B->slope * (float)R->x2 + B->intercept;
      } else {
        rt.x = (R->intercept - T->intercept) / (T->slope - R->slope);
        rt.y = T->slope * rt.x + T->intercept;
        rb.x = (R->intercept - B->intercept) / (B->slope - R->slope);
        rb.y = B->intercept + B->slope * rb.x;
      }
      /* overshoot test, left pair */
      {
        /* Upper and lower end are worked out again from y, because merging may have left the end
           points of L in either order. */
        const int32_t xU = L->y1 < L->y2 ? L->x1 : L->x2, xD = L->y1 < L->y2 ? L->x2 : L->x1;
        const int32_t tMin = T->x1 < T->x2 ? T->x1 : T->x2, yT = T->x1 < T->x2 ? T->y1 : T->y2;
        const int32_t bMin = B->x1 < B->x2 ? B->x1 : B->x2, yB = B->x1 < B->x2 ? B->y1 : B->y2;
        const int32_t lyMin = L->y1 < L->y2 ? L->y1 : L->y2, lyMax = L->y1 > L->y2 ? L->y1 : L->y2;
        const int32_t X1 = xU < tMin ? xU : tMin;
        const int32_t Y1 = lyMin < yT ? lyMin : yT;
        const int32_t X2 = xD < bMin ? xD : bMin;
        const int32_t Y2 = lyMax > yB ? lyMax : yB;
        /* Limits how far the lines may run past the corner: 12 pixels sideways and 6 up or down.
           If the top line starts at x = 5 and the corner lies at x = 18, the overshoot is 13 and
           the pair is rejected. The negated form rejects NaN too. */
        if (!(lt.x - (float)X1 <= 12.0f && lt.y - (float)Y1 <= 6.0f && lb.x - (float)X2 <= 12.0f &&
              (float)Y2 - lb.y <= 6.0f)) {
          /* Marks the pair as failed: -100 lies outside the range allowed below, so the range test
             refuses the whole quadrilateral. */
          lt.x = -100.0f;
          lb.x = -100.0f;
        }
      }
      /* overshoot test, right pair */
      {
        const int32_t xU = R->y1 < R->y2 ? R->x1 : R->x2, xD = R->y1 < R->y2 ? R->x2 : R->x1;
        const int32_t tMax = T->x1 > T->x2 ? T->x1 : T->x2, yT = T->x1 < T->x2 ? T->y2 : T->y1;
        const int32_t bMax = B->x1 > B->x2 ? B->x1 : B->x2, yB = B->x1 < B->x2 ? B->y2 : B->y1;
        const int32_t ryMin = R->y1 < R->y2 ? R->y1 : R->y2, ryMax = R->y1 > R->y2 ? R->y1 : R->y2;
        const int32_t X3 = xU > tMax ? xU : tMax;
        const int32_t Y3 = ryMin < yT ? ryMin : yT;
        const int32_t X4 = xD > bMax ? xD : bMax;
        const int32_t Y4 = ryMax > yB ? ryMax : yB;
        if (!((float)X3 - rt.x <= 12.0f && rt.y - (float)Y3 <= 6.0f && (float)X4 - rb.x <= 12.0f &&
              (float)Y4 - rb.y <= 6.0f)) {
          rt.x = -100.0f;
          rb.x = -100.0f;
        }
      }
      const float hf = (float)hp, wf = (float)wp;
      /* Mirrors y back to the stored row order, so the bottom of the working image comes first:
         with hp = 98, a lower corner at y = 90 becomes 8. That is why lb and rb supply the pair
         called TL and TR below. */
      float c[8] = {lb.x, hf - lb.y, rb.x, hf - rb.y, lt.x, hf - lt.y, rt.x, hf - rt.y};
      int inRange = 1;
      for (int k = 0; k < 8 && inRange; ++k) {
        const float lim = (k % 2 == 0) ? wf : hf;
        /* Corners may lie up to 3 working pixels outside the image; the clamps at the end bring
           them back inside. */
        if (!(-3.0f < c[k] && c[k] < lim + 3.0f)) inRange = 0;
      }
      if (inRange) {
        const float TLx = c[0], TLy = c[1], TRx = c[2], TRy = c[3], BLx = c[4], BLy = c[5], BRx = c[6],
                    BRy = c[7];
        /* Twice the distance between the card's centre and the image's centre, so the limit of
           0.15 * hp allows 7.5 percent of the height. With hp = 98 and edges at mean heights 10
           and 84 this is 4, against a limit of 14.7. hc does the same across the width with 0.1 *
           wp. */
        const float vc = fabsf(hf - (BLy + BRy) / 2.0f - (TLy + TRy) / 2.0f);
        const float lmx = (TLx + BLx) / 2.0f, lmy = (TLy + BLy) / 2.0f;
        const float rmx = (TRx + BRx) / 2.0f, rmy = (TRy + BRy) / 2.0f;
        const float tmx = (TLx + TRx) / 2.0f, tmy = (TLy + TRy) / 2.0f;
        const float bmx = (BLx + BRx) / 2.0f, bmy = (BLy + BRy) / 2.0f;
        const float width = sqrtf((rmx - lmx) * (rmx - lmx) + (rmy - lmy) * (rmy - lmy));
        const float height = sqrtf((bmx - tmx) * (bmx - tmx) + (bmy - tmy) * (bmy - tmy));
        const float ratio = width / height;
        const float rr = wf / hf;
        /* The card's proportions must be close to the frame's. For 156 by 98 the frame ratio is
           1.592: exactly four counted lines allow 0.955 to 2.229, and other counts allow 1.273 to
           1.910. */
        const float lo = (n == 4 ? 0.6f : 0.8f) * rr, hi = (n == 4 ? 1.4f : 1.2f) * rr;
        const float hc = fabsf(wf - (TRx + BRx) / 2.0f - (TLx + BLx) / 2.0f);
        if ((double)vc <= 0.15 * (double)hp && lo <= ratio && ratio <= hi && (double)hc <= 0.1 * (double)wp) {
          const float s = scale->s;
          /* Outward margin of four working pixels, or two in the second pass, in whole
             full-resolution pixels. With s = 0.24375, 4 / s = 16.41 gives 16 and 2 / s = 8.21
             gives 8. */
          const float m = (float)(int)((second ? 2.0 : 4.0) / (double)s);
          const float Wm1 = (float)(scale->width - 1), Hm1 = (float)(scale->height - 1);
          float o[8];
          for (int k = 0; k < 8; ++k) o[k] = c[k] / s;
          const float extraY = second ? 0.0f : 5.0f, extraX = second ? 0.0f : 2.0f;
          /* Moves each corner outwards and holds it inside the source image. At W = 640 a
             first-pass x of 10 becomes 41.03 and, less the margin of 16, 25.03. */
          o[0] = fmaxf(o[0] - m, 0.0f);
          o[1] = fmaxf(o[1] - m - extraY, 0.0f);
          o[2] = fminf(o[2] + m + extraX, Wm1);
          o[3] = fmaxf(o[3] - m - extraY, 0.0f);
          o[4] = fmaxf(o[4] - m, 0.0f);
          o[5] = fminf(o[5] + m, Hm1);
          o[6] = fminf(o[6] + m + extraX, Wm1);
          o[7] = fminf(o[7] + m, Hm1);
          memcpy(corners, o, sizeof o);
          ok = 1;
        }
      }
    }
  }
  return ok;
}

/* Applies the same checks and the same minimum of 3 by 3 as the detection passes, so the image
   equals the one they would work on. The darkest-channel form overwrites the handle's grey buffer;
   the luma form leaves it alone. */
lsd_image* engine_working_image(IDCardDetectHandle* handle, const unsigned char* bitmap, int luma) {
  if (!handle || !bitmap) return NULL;
  WorkGeometry g;
  if (!checked_geometry(handle, bitmap, &g) || g.wp < 3 || g.hp < 3) return NULL;
  return luma ? working_image_luma(bitmap, &g) : working_image_darkest(handle, bitmap, &g);
}

/* One detection pass; 1 with the corners written, else 0. */
static int detect_pass(IDCardDetectHandle* handle, const unsigned char* bitmap, const WorkGeometry* g,
                       float corners[8], float a, float f, int second) {
  if (g->wp < 3 || g->hp < 3) return 0; /* nothing to find; the border fill needs two rows and columns */
  lsd_image* img = second ? working_image_luma(bitmap, g) : working_image_darkest(handle, bitmap, g);
  if (!img) return 0;
  /* rowCopy is lent to the line detector as scratch, so its contents do not outlast the call. */
  lsd_tuples* segs = engine_lsd_in(img, handle->rowCopy, handle->rowCopySize);
  int ok = 0;
  if (segs) {
    EngineScale scale;
    scale.s = g->s;
    scale.width = g->bmp.width;
    scale.height = g->bmp.height;
    ok = engine_detect_from_tuples(segs->values, segs->size, segs->dim, img, &scale, a, f, second, corners);
    lsd_tuples_free(segs);
  }
  /* The image is released after the tuples have been judged, because the first pass still reads
     its pixels for the shading test. */
  lsd_image_free(img);
  return ok;
}

/* Tries the darkest-channel pass on each accepted bitmap. When it fails, the luma pass runs on
   every second such failure: the first returns 0 at once and sets bUsed, the next runs the second
   pass on its own bitmap and clears it. A success in the first pass leaves bUsed as it is. The
   flag is shared by all handles. */
int IDCardDetect_DetectPoints(IDCardDetectHandle* handle, const unsigned char* bitmap, float corners[8], float a,
                              float f) {
  if (!handle || !bitmap || !corners) return 0;
  WorkGeometry g;
  /* an inconsistent or oversized bitmap is refused like a missing one: no pass, no alternation */
  if (!checked_geometry(handle, bitmap, &g)) return 0;
  if (detect_pass(handle, bitmap, &g, corners, a, f, 0)) return 1;
  if (bUsed == 0) {
    bUsed = 1;
    return 0;
  }
  bUsed = 0;
  return detect_pass(handle, bitmap, &g, corners, a, f, 1);
}

/* ---- Judgement ------------------------------------------------------------------------------------ */

int engine_judge_from_tuples(const float* tuples, unsigned int count, unsigned int dim, int wp, int hp) {
  const double wd = (double)wp, hd = (double)hp;
  const float W = (float)wp, H = (float)hp;
  LineList list;
  memset(&list, 0, sizeof list);
  const unsigned int take = count < IDCARDDETECT_MAX_LINES ? count : IDCARDDETECT_MAX_LINES;
  for (unsigned int i = 0; i < take; ++i) {
    LineRecord r;
    if (!engine_record_from_tuple(tuples + (size_t)i * dim, &r)) continue;
    int admit = 0;
    if (r.angle < 20.0f || r.angle > 160.0f) {
      if (r.length > (float)(wp / 5)) {
        const double qh = 0.25 * hd;
        if (((double)fabsf(r.midY) < qh && (double)abs(r.y1) < qh && (double)abs(r.y2) < qh) ||
            ((double)fabsf(H - r.midY) < qh && (double)fabsf(H - (float)r.y1) < qh &&
             (double)fabsf(H - (float)r.y2) < qh)) {
          admit = 1;
        }
      }
    }
    if (!admit && r.angle > 70.0f && r.angle < 110.0f) {
      if (r.length > (float)(hp / 6)) {
        const double qw = 0.25 * wd;
        if (((double)fabsf(r.midX) < qw && (double)abs(r.x1) < qw && (double)abs(r.x2) < qw) ||
            ((double)fabsf(W - r.midX) < qw && (double)fabsf(W - (float)r.x1) < qw &&
             (double)fabsf(W - (float)r.x2) < qw)) {
          admit = 1;
        }
      }
    }
    if (admit) list.lines[list.count++] = r;
  }
  LineRecord slots[4];
  memset(slots, 0, sizeof slots);
  if (list.count > 0) {
    comBineLines(&list);
    for (int i = 0; i < list.count; ++i) {
      LineRecord* r = &list.lines[i];
      if (!r->valid) continue;
      const int h = r->angle < 20.0f || r->angle > 160.0f, v = r->angle > 70.0f && r->angle < 110.0f;
      /* These limits repeat those of the first detection pass in post_filter. */
      if (h && (double)r->length < 0.4 * wd) r->valid = 0;
      if (v && r->length < (float)(hp / 4)) r->valid = 0;
      if (v && ((double)r->midX < 0.02 * wd || (double)r->midX > 0.98 * wd)) r->valid = 0;
      if (h && ((double)r->midY < 0.02 * hd || (double)r->midY > 0.98 * hd)) r->valid = 0;
    }
    for (int i = 0; i < list.count; ++i) {
      const LineRecord* r = &list.lines[i];
      if (!r->valid) continue;
      const float len = r->length;
      /* The split at 45 degrees is wider than the one at intake, because merging can have changed
         a record's angle since then. */
      if (r->angle > 135.0f || r->angle < 45.0f) {
        LineRecord* top = &slots[SLOT_TOP];
        LineRecord* bottom = &slots[SLOT_BOTTOM];
        /* The midpoint must lie in the outer quarter yet more than 6 pixels from the border. With
           hp = 100 that means y above 6 and below 25 for the top. */
        if ((double)r->midY < 0.25 * hd && r->midY > 6.0f && (len > (float)(wp / 4) || len > top->length)) {
          if (len > top->length) *top = *r;
        } else if ((double)r->midY >= 0.75 * hd && r->midY < H - 6.0f &&
                   (len > (float)(wp / 4) || len > bottom->length)) {
          if (len > bottom->length) *bottom = *r;
        }
      } else if (r->angle > 45.0f && r->angle < 135.0f) {
        LineRecord* left = &slots[SLOT_LEFT];
        LineRecord* right = &slots[SLOT_RIGHT];
        if ((double)r->midX < 0.25 * wd && r->midX > 6.0f && (len > left->length || len > (float)(hp / 4))) {
          if (len > left->length) *left = *r;
        } else if ((double)r->midX >= 0.75 * wd && r->midX < W - 6.0f && len > right->length) {
          *right = *r;
        }
      }
    }
  }
  int result = 1;
  /* One long line well inside the border is enough for a bad result. At wp = 156 a top line longer
     than 70.2 gives 0, and at hp = 98 a left or right line longer than 44.1 does. With no lines at
     all the result stays 1. */
  if (slots[SLOT_TOP].valid && (double)slots[SLOT_TOP].length > 0.45 * wd) result = 0;
  else if (slots[SLOT_LEFT].valid && (double)slots[SLOT_LEFT].length > 0.45 * hd) result = 0;
  else if (slots[SLOT_RIGHT].valid && (double)slots[SLOT_RIGHT].length > 0.45 * hd) result = 0;
  return result;
}

/* Returns 0 for a missing, inconsistent or too small bitmap as well as for a bad image, -1 when
   the working image cannot be allocated, and 1 when the line detector returns nothing. This call
   does not touch bUsed, so it does not disturb the alternation in detection. */
int IDCardDetect_JudgeImage(IDCardDetectHandle* handle, const unsigned char* bitmap) {
  if (!handle || !bitmap) return 0;
  WorkGeometry g;
  if (!checked_geometry(handle, bitmap, &g)) return 0;
  const int wp = g.wp, hp = g.hp;
  if (wp < 20 || hp < 20) return 0;
  lsd_image* img = working_image_darkest(handle, bitmap, &g);
  if (!img) return -1;
  lsd_tuples* segs = engine_lsd_in(img, handle->rowCopy, handle->rowCopySize);
  if (!segs) {
    lsd_image_free(img);
    return 1;
  }
  const int result = engine_judge_from_tuples(segs->values, segs->size, segs->dim, wp, hp);
  lsd_tuples_free(segs);
  lsd_image_free(img);
  return result;
}

/* ---- Bitmap conversion ---------------------------------------------------------------------------- */

int BitmapConvertBmp(const unsigned char* source, int height, int width, unsigned char* dest, int flip) {
  /* Height comes before width in the parameter list. The source holds four bytes per pixel with no
     row padding. */
  if (height < 1 || width < 1 || !source || !dest) return -1;
  /* Rows of the result are padded to a multiple of 4: width 5 needs 15 bytes and gets 16. With
     height 2 the total size is 54 + 32 = 86. */
  const int64_t S = (3 * (int64_t)width + 3) / 4 * 4;
  const int64_t size = 54 + S * (int64_t)height;
  if (size > INT32_MAX || 4 * (int64_t)width * (int64_t)height > INT32_MAX) return -1;
  dest[0] = 'B';
  dest[1] = 'M';
  engine_put_u32(dest + 2, (uint32_t)size);
  memset(dest + 6, 0, 8);
  /* A flip value other than 0 or 1 is refused at this point, when the first 14 bytes of dest have
     already been written. */
  if (flip != 0 && flip != 1) return -1;
  const int64_t pad = S - 3 * (int64_t)width;
  for (int64_t r = 0; r < height; ++r) {
    const unsigned char* s = source + r * 4 * (int64_t)width;
    /* With flip set, source row 0 goes to the last stored row; otherwise the row order is kept. */
    const int64_t stored = flip ? height - 1 - r : r;
    unsigned char* d = dest + 54 + stored * S;
    for (int64_t c = 0; c < width; ++c) {
      /* The first byte of each source pixel is skipped and the other three are copied in their
         order. */
      d[3 * c] = s[4 * c + 1];
      d[3 * c + 1] = s[4 * c + 2];
      d[3 * c + 2] = s[4 * c + 3];
    }
    /* Clears the padding, so the result does not depend on what dest held before. */
    for (int64_t k = 0; k < pad; ++k) d[3 * width + k] = 0;
  }
  return 0;
}
