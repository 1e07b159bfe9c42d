/* Identity-card corner detection, judgement and rectification. See IDCardDetect.h for the contract.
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

/* x86-64 has AVX2 on most processors in use; it is chosen at run time, so the library runs anywhere */
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define ENGINE_HAVE_AVX2 1
#include <immintrin.h>
#else
#define ENGINE_HAVE_AVX2 0
#endif

#define WORK_COLUMNS 156
#define ENGINE_PI 3.14159265359

/* Alternates the second detection pass between failing calls. The only process-wide state. */
static unsigned char bUsed = 0;

/* ---- Handle --------------------------------------------------------------------------------------- */

IDCardDetectHandle* IDCardDetect_CreateHandle(int width, int height) {
  if (width < 1 || height < 1) return NULL;
  const int64_t w = width, h = height;
  const int64_t workSize = 14 * (h + 3) * w + 2 * h;
  const int64_t rowCopySize = 4 * (h + 3) * w + 2 * h;
  const int64_t greySize = 2 * w * h + 3 * h;
  /* the sizes are 32-bit quantities: refuse what would overflow them */
  if (workSize > INT32_MAX || rowCopySize > INT32_MAX) return NULL;
  IDCardDetectHandle* handle = (IDCardDetectHandle*)calloc(1, sizeof *handle);
  if (!handle) return NULL;
  handle->workSize = (uint32_t)workSize;
  handle->work = (unsigned char*)malloc((size_t)workSize);
  handle->rowCopy = (unsigned char*)malloc((size_t)rowCopySize);
  handle->greyBuffer = (unsigned char*)malloc((size_t)greySize);
  if (!handle->work || !handle->rowCopy || !handle->greyBuffer) {
    free(handle->work);
    free(handle->rowCopy);
    free(handle->greyBuffer);
    free(handle);
    return NULL;
  }
  handle->workAligned = (unsigned char*)(((uintptr_t)handle->work + 15u) & ~(uintptr_t)15u);
  handle->rowCopySize = (uint32_t)rowCopySize;
  handle->greySize = (uint64_t)greySize;
  return handle;
}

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
  g->s = (float)(156.0 / (double)bmp->width);
  g->t = (float)((double)bmp->width / 156.0);
  float wf = (float)bmp->width * g->s;
  float hf = (float)bmp->height * g->s;
  if (!(wf < 1e9f) || !(hf < 1e9f)) return 0;
  g->wp = (int)wf;
  g->hp = (int)hf;
  return 1;
}

/* A consistent bitmap whose pixels fit the handle and whose working image fits the grey buffer. */
static int checked_geometry(const IDCardDetectHandle* handle, const unsigned char* bitmap, WorkGeometry* g) {
  EngineBitmap bmp;
  if (!engine_bitmap_layout(bitmap, &bmp)) return 0;
  if (bmp.dataSize > (int64_t)handle->rowCopySize) return 0;
  if (!work_geometry(&bmp, g)) return 0;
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
    int col = (int)((double)(g->t * (float)x) + 0.5);
    if (col > g->bmp.width - 1 && beyond == g->wp) beyond = x;
    if (col > g->bmp.width) col = g->bmp.width; /* cannot happen: t * (w' - 1) + 0.5 < W + 1 */
    colOffset[x] = col * g->bmp.pixelBytes;
  }
  return beyond;
}

static int sample_row_index(const WorkGeometry* g, int y) { return (int)((double)(g->t * (float)y) + 0.5); }

static const unsigned char* sample_row(const WorkGeometry* g, const unsigned char* bitmap, int y) {
  int row = sample_row_index(g, y);
  if (row > g->bmp.height - 1) row = g->bmp.height - 1;
  int stored = g->bmp.height - 1 - row;
  return bitmap + g->bmp.offset + (size_t)stored * (size_t)g->bmp.stride;
}

/* Byte k of the sample at byte offset colOffset of the copy's row `row`, addressed in the row-reversed
 * copy (offset row * S + colOffset + k); past the copied data it is held at the last pixel. */
static unsigned char copy_byte(const WorkGeometry* g, const unsigned char* bitmap, int row, int32_t colOffset,
                               int k) {
  const int64_t S = g->bmp.stride, H = g->bmp.height, P = g->bmp.pixelBytes;
  int64_t at = (int64_t)row * S + colOffset + k;
  if (at >= S * H) {
    const int64_t r = row > H - 1 ? H - 1 : row;
    const int64_t c = colOffset / P > g->bmp.width - 1 ? g->bmp.width - 1 : colOffset / P;
    at = r * S + c * P + k;
    if (at >= S * H) at = S * H - 1;
  }
  const int64_t copyRow = at / S;
  return bitmap[(int64_t)g->bmp.offset + (H - 1 - copyRow) * S + at % S];
}

/* Darkest-channel variant: min over channels into greyBuffer, 3 x 3 erosion into the float image, border
 * copied from the neighbouring row and column. NULL when the float image cannot be allocated. */
static lsd_image* working_image_darkest(IDCardDetectHandle* handle, const unsigned char* bitmap,
                                        const WorkGeometry* g) {
  const int wp = g->wp, hp = g->hp;
  int32_t colOffset[WORK_COLUMNS + 4];
  const int beyond = sample_columns(g, colOffset);
  unsigned char* grey = handle->greyBuffer;
  const int threeChannels = g->bmp.pixelBytes >= 3;
  for (int y = 0; y < hp; ++y) {
    const unsigned char* src = sample_row(g, bitmap, y);
    unsigned char* dst = grey + (size_t)y * wp;
    if (threeChannels) {
      for (int x = 0; x < beyond; ++x) {
        const unsigned char* p = src + colOffset[x];
        unsigned char m = p[0];
        if (p[1] < m) m = p[1];
        if (p[2] < m) m = p[2];
        dst[x] = m;
      }
    } else {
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
  for (int r = 0; r < 2; ++r) {
    const unsigned char* gr = grey + (size_t)r * wp;
    for (int x = 1; x <= wp - 2; ++x) {
      unsigned char m = gr[x - 1] < gr[x] ? gr[x - 1] : gr[x];
      hmin[r][x] = gr[x + 1] < m ? gr[x + 1] : m;
    }
  }
  for (int y = 1; y <= hp - 2; ++y) {
    const unsigned char* gr = grey + (size_t)(y + 1) * wp;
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

/* slope, angle, intercept, midpoint and length from the end points, with (x1, y1) in the role of A. */
static void record_derive(LineRecord* r) {
  /* 64-bit: comBineLines takes any records, and end points far apart would overflow an int */
  const int64_t xA = r->x1, yA = r->y1, xB = r->x2, yB = r->y2;
  if (xA != xB) {
    r->slope = (float)(yA - yB) / (float)(xA - xB);
    r->angle = (float)fabs(atan((double)r->slope) * 180.0 / ENGINE_PI);
    r->intercept = (float)yA - (float)xA * r->slope;
  } else {
    r->slope = 1000000.0f;
    r->angle = 90.0f;
    r->intercept = 0.0f;
  }
  r->midX = (float)((xA + xB) / 2);
  r->midY = (float)((yA + yB) / 2);
  const int64_t ex = xB - xA, ey = yB - yA;
  r->length = sqrtf((float)(ex * ex + ey * ey));
}

/* The record of one detector tuple (first four values), A being the end point with the smaller y.
 * 0 for values no image can produce (they would not survive truncation to int). */
int engine_record_from_tuple(const float* t, LineRecord* r) {
  for (int i = 0; i < 4; ++i) {
    if (!(t[i] > -1e6f && t[i] < 1e6f)) return 0;
  }
  int32_t x1 = (int32_t)t[0], y1 = (int32_t)t[1], x2 = (int32_t)t[2], y2 = (int32_t)t[3];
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

int comBineLines(LineList* list) {
  if (!list) return 0;
  const int n = list->count > IDCARDDETECT_MAX_LINES ? IDCARDDETECT_MAX_LINES : list->count;
  if (n < 2) return 0;
  for (int i = 0; i < n - 1; ++i) {
    for (int j = i + 1; j < n; ++j) {
      LineRecord* ri = &list->lines[i];
      LineRecord* rj = &list->lines[j];
      if (!ri->valid || !rj->valid) continue;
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

static int is_h(float angle, float lim) { return angle < lim || angle > 180.0f - lim; }
static int is_v(float angle, float lim) { return 90.0f - lim < angle && angle < 90.0f + lim; }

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
    if (v && ((double)r->midX < 0.02 * (double)wp || (double)r->midX > 0.98 * (double)wp)) r->valid = 0;
    if (h && ((double)r->midY < 0.02 * (double)hp || (double)r->midY > 0.98 * (double)hp)) r->valid = 0;
  }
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

enum { SLOT_TOP = 0, SLOT_BOTTOM = 1, SLOT_LEFT = 2, SLOT_RIGHT = 3 };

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
              replace = r->midY < top->midY;
            } else {
              replace = len > top->length;
            }
          } else if (len > (float)(wp / 3) && top->length > (float)(wp / 3)) {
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
  if ((double)m2 + 5.0 < (double)m1) bottom->valid = 0;
}

typedef struct {
  float x, y;
} Pt;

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
    if (list.count >= 4) select_sides(&list, slots, wp, hp, p, second);
    if (!second && slots[SLOT_BOTTOM].valid) bottom_shading_test(img, &slots[SLOT_BOTTOM]);
    if (slots[0].valid && slots[1].valid && slots[2].valid && slots[3].valid) {
      const LineRecord* T = &slots[SLOT_TOP];
      const LineRecord* B = &slots[SLOT_BOTTOM];
      const LineRecord* L = &slots[SLOT_LEFT];
      const LineRecord* R = &slots[SLOT_RIGHT];
      Pt lt, lb, rt, rb;
      if (fabsf(L->angle - 90.0f) < 0.000001f) {
        lt.x = (float)L->x1;
        lt.y = T->slope * (float)L->x1 + T->intercept;
        lb.x = (float)L->x2;
        lb.y = B->slope * (float)L->x2 + B->intercept;
      } else {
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
        const int32_t xU = L->y1 < L->y2 ? L->x1 : L->x2, xD = L->y1 < L->y2 ? L->x2 : L->x1;
        const int32_t tMin = T->x1 < T->x2 ? T->x1 : T->x2, yT = T->x1 < T->x2 ? T->y1 : T->y2;
        const int32_t bMin = B->x1 < B->x2 ? B->x1 : B->x2, yB = B->x1 < B->x2 ? B->y1 : B->y2;
        const int32_t lyMin = L->y1 < L->y2 ? L->y1 : L->y2, lyMax = L->y1 > L->y2 ? L->y1 : L->y2;
        const int32_t X1 = xU < tMin ? xU : tMin;
        const int32_t Y1 = lyMin < yT ? lyMin : yT;
        const int32_t X2 = xD < bMin ? xD : bMin;
        const int32_t Y2 = lyMax > yB ? lyMax : yB;
        if (!(lt.x - (float)X1 <= 12.0f && lt.y - (float)Y1 <= 6.0f && lb.x - (float)X2 <= 12.0f &&
              (float)Y2 - lb.y <= 6.0f)) {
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
      float c[8] = {lb.x, hf - lb.y, rb.x, hf - rb.y, lt.x, hf - lt.y, rt.x, hf - rt.y};
      int inRange = 1;
      for (int k = 0; k < 8 && inRange; ++k) {
        const float lim = (k % 2 == 0) ? wf : hf;
        if (!(-3.0f < c[k] && c[k] < lim + 3.0f)) inRange = 0;
      }
      if (inRange) {
        const float TLx = c[0], TLy = c[1], TRx = c[2], TRy = c[3], BLx = c[4], BLy = c[5], BRx = c[6],
                    BRy = c[7];
        const float vc = fabsf(hf - (BLy + BRy) / 2.0f - (TLy + TRy) / 2.0f);
        const float lmx = (TLx + BLx) / 2.0f, lmy = (TLy + BLy) / 2.0f;
        const float rmx = (TRx + BRx) / 2.0f, rmy = (TRy + BRy) / 2.0f;
        const float tmx = (TLx + TRx) / 2.0f, tmy = (TLy + TRy) / 2.0f;
        const float bmx = (BLx + BRx) / 2.0f, bmy = (BLy + BRy) / 2.0f;
        const float width = sqrtf((rmx - lmx) * (rmx - lmx) + (rmy - lmy) * (rmy - lmy));
        const float height = sqrtf((bmx - tmx) * (bmx - tmx) + (bmy - tmy) * (bmy - tmy));
        const float ratio = width / height;
        const float rr = wf / hf;
        const float lo = (n == 4 ? 0.6f : 0.8f) * rr, hi = (n == 4 ? 1.4f : 1.2f) * rr;
        const float hc = fabsf(wf - (TRx + BRx) / 2.0f - (TLx + BLx) / 2.0f);
        if ((double)vc <= 0.15 * (double)hp && lo <= ratio && ratio <= hi && (double)hc <= 0.1 * (double)wp) {
          const float s = scale->s;
          const float m = (float)(int)((second ? 2.0 : 4.0) / (double)s);
          const float Wm1 = (float)(scale->width - 1), Hm1 = (float)(scale->height - 1);
          float o[8];
          for (int k = 0; k < 8; ++k) o[k] = c[k] / s;
          const float extraY = second ? 0.0f : 5.0f, extraX = second ? 0.0f : 2.0f;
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
  lsd_image_free(img);
  return ok;
}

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
      if (h && (double)r->length < 0.4 * wd) r->valid = 0;
      if (v && r->length < (float)(hp / 4)) r->valid = 0;
      if (v && ((double)r->midX < 0.02 * wd || (double)r->midX > 0.98 * wd)) r->valid = 0;
      if (h && ((double)r->midY < 0.02 * hd || (double)r->midY > 0.98 * hd)) r->valid = 0;
    }
    for (int i = 0; i < list.count; ++i) {
      const LineRecord* r = &list.lines[i];
      if (!r->valid) continue;
      const float len = r->length;
      if (r->angle > 135.0f || r->angle < 45.0f) {
        LineRecord* top = &slots[SLOT_TOP];
        LineRecord* bottom = &slots[SLOT_BOTTOM];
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
  if (slots[SLOT_TOP].valid && (double)slots[SLOT_TOP].length > 0.45 * wd) result = 0;
  else if (slots[SLOT_LEFT].valid && (double)slots[SLOT_LEFT].length > 0.45 * hd) result = 0;
  else if (slots[SLOT_RIGHT].valid && (double)slots[SLOT_RIGHT].length > 0.45 * hd) result = 0;
  return result;
}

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

/* ---- Geometry helpers ----------------------------------------------------------------------------- */

PerspectiveTransform getPerspectiveTransform(float a11, float a21, float a31, float a12, float a22, float a32,
                                             float a13, float a23, float a33) {
  PerspectiveTransform m;
  m.a11 = a11; m.a12 = a12; m.a13 = a13;
  m.a21 = a21; m.a22 = a22; m.a23 = a23;
  m.a31 = a31; m.a32 = a32; m.a33 = a33;
  return m;
}

PerspectiveTransform squareToQuadrilateral(float x0, float y0, float x1, float y1, float x2, float y2, float x3,
                                           float y3) {
  const float dx3 = x0 - x1 + x2 - x3;
  const float dy3 = y0 - y1 + y2 - y3;
  if (dx3 == 0.0f && dy3 == 0.0f) {
    return getPerspectiveTransform(x1 - x0, x2 - x1, x0, y1 - y0, y2 - y1, y0, 0.0f, 0.0f, 1.0f);
  }
  const float dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
  const float d = dx1 * dy2 - dx2 * dy1;
  const float a13 = (dx3 * dy2 - dx2 * dy3) / d;
  const float a23 = (dx1 * dy3 - dx3 * dy1) / d;
  return getPerspectiveTransform(x1 - x0 + a13 * x1, x3 - x0 + a23 * x3, x0, y1 - y0 + a13 * y1,
                                 y3 - y0 + a23 * y3, y0, a13, a23, 1.0f);
}

PerspectiveTransform buildAdjoint(PerspectiveTransform m) {
  PerspectiveTransform r;
  r.a11 = m.a22 * m.a33 - m.a23 * m.a32;
  r.a12 = m.a13 * m.a32 - m.a12 * m.a33;
  r.a13 = m.a12 * m.a23 - m.a13 * m.a22;
  r.a21 = m.a23 * m.a31 - m.a21 * m.a33;
  r.a22 = m.a11 * m.a33 - m.a13 * m.a31;
  r.a23 = m.a13 * m.a21 - m.a11 * m.a23;
  r.a31 = m.a21 * m.a32 - m.a22 * m.a31;
  r.a32 = m.a12 * m.a31 - m.a11 * m.a32;
  r.a33 = m.a11 * m.a22 - m.a12 * m.a21;
  return r;
}

PerspectiveTransform quadrilateralToSquare(float x0, float y0, float x1, float y1, float x2, float y2, float x3,
                                           float y3) {
  return buildAdjoint(squareToQuadrilateral(x0, y0, x1, y1, x2, y2, x3, y3));
}

PerspectiveTransform times2(PerspectiveTransform a, PerspectiveTransform b) {
  PerspectiveTransform r;
  r.a11 = b.a11 * a.a11 + b.a12 * a.a21 + b.a13 * a.a31;
  r.a12 = b.a11 * a.a12 + b.a12 * a.a22 + b.a13 * a.a32;
  r.a13 = b.a11 * a.a13 + b.a12 * a.a23 + b.a13 * a.a33;
  r.a21 = b.a21 * a.a11 + b.a22 * a.a21 + b.a23 * a.a31;
  r.a22 = b.a21 * a.a12 + b.a22 * a.a22 + b.a23 * a.a32;
  r.a23 = b.a21 * a.a13 + b.a22 * a.a23 + b.a23 * a.a33;
  r.a31 = b.a31 * a.a11 + b.a32 * a.a21 + b.a33 * a.a31;
  r.a32 = b.a31 * a.a12 + b.a32 * a.a22 + b.a33 * a.a32;
  r.a33 = b.a31 * a.a13 + b.a32 * a.a23 + b.a33 * a.a33;
  return r;
}

PerspectiveTransform quadrilateralToQuadrilateral(float x0, float y0, float x1, float y1, float x2, float y2,
                                                  float x3, float y3, float u0, float v0, float u1, float v1,
                                                  float u2, float v2, float u3, float v3) {
  return times2(squareToQuadrilateral(u0, v0, u1, v1, u2, v2, u3, v3),
                quadrilateralToSquare(x0, y0, x1, y1, x2, y2, x3, y3));
}

/* The one formula for mapping a point; the warp uses it too, so both agree to the bit. */
static inline void map_point(const PerspectiveTransform* m, float x, float y, float* ox, float* oy) {
  const float w = m->a13 * x + m->a23 * y + m->a33;
  *ox = (m->a11 * x + m->a21 * y + m->a31) / w;
  *oy = (m->a12 * x + m->a22 * y + m->a32) / w;
}

PerspectiveTransform transformPoints(PerspectiveTransform m, float* points, int n) {
  if (!points) return m;
  for (int i = 0; i + 1 < n; i += 2) map_point(&m, points[i], points[i + 1], &points[i], &points[i + 1]);
  return m;
}

/* ---- Rectification -------------------------------------------------------------------------------- */

/* Source positions of one output row: map_point's arithmetic, four columns at a time so that the
 * compiler can keep four divisions in flight (or in one vector). */
static void warp_row_positions(const PerspectiveTransform* m, float y, int W, float* restrict sx,
                               float* restrict sy) {
  const float a11 = m->a11, a12 = m->a12, a13 = m->a13, a31 = m->a31, a32 = m->a32, a33 = m->a33;
  const float a21y = m->a21 * y, a22y = m->a22 * y, a23y = m->a23 * y;
  int c = 0;
  /* (float)c + k is exactly (float)(c + k) below 2^24 */
  const int quads = W < (1 << 24) ? W : 0;
  for (; c + 4 <= quads; c += 4) {
    const float x0 = (float)c, x1 = x0 + 1.0f, x2 = x0 + 2.0f, x3 = x0 + 3.0f;
    const float w0 = a13 * x0 + a23y + a33, w1 = a13 * x1 + a23y + a33;
    const float w2 = a13 * x2 + a23y + a33, w3 = a13 * x3 + a23y + a33;
    sx[c] = (a11 * x0 + a21y + a31) / w0;
    sx[c + 1] = (a11 * x1 + a21y + a31) / w1;
    sx[c + 2] = (a11 * x2 + a21y + a31) / w2;
    sx[c + 3] = (a11 * x3 + a21y + a31) / w3;
    sy[c] = (a12 * x0 + a22y + a32) / w0;
    sy[c + 1] = (a12 * x1 + a22y + a32) / w1;
    sy[c + 2] = (a12 * x2 + a22y + a32) / w2;
    sy[c + 3] = (a12 * x3 + a22y + a32) / w3;
  }
  for (; c < W; ++c) {
    const float x = (float)c;
    const float w = a13 * x + a23y + a33;
    sx[c] = (a11 * x + a21y + a31) / w;
    sy[c] = (a12 * x + a22y + a32) / w;
  }
}

/* Bilinear sampling of one output row (three bytes per output pixel). Positions whose truncation would
 * leave 0 ... size - 2 are decided in floating point before any conversion and leave the pixel alone. */
static void warp_row_sample(const float* sxRow, const float* syRow, int W, float Wm1, float Hm1,
                            const unsigned char* in, size_t si, size_t pi, unsigned char* o) {
  for (int c = 0; c < W; ++c) {
    const float sx = sxRow[c], sy = syRow[c];
    if (!(sx > -1.0f && sx < Wm1 && sy > -1.0f && sy < Hm1)) continue;
    const int ix = (int)sx, iy = (int)sy;
    const float fx = sx - (float)ix, fy = sy - (float)iy;
    const float gx = 1.0f - fx, gy = 1.0f - fy;
    const unsigned char* p0 = in + (size_t)iy * si + (size_t)ix * pi;
    const unsigned char* p2 = p0 + si;
    unsigned char* q = o + 3 * (size_t)c;
    for (int k = 0; k < 3; ++k) {
      const float upper = gx * (float)p0[k] + fx * (float)p0[pi + k];
      const float lower = gx * (float)p2[k] + fx * (float)p2[pi + k];
      q[k] = (unsigned char)(int)(gy * upper + fy * lower);
    }
  }
}

/* The same for four-byte pixels (the screens' frames), in stages over chunks of a row so that the
 * compiler can run the arithmetic on several pixels at once: (1) bounds and fractions, (2) the four taps
 * of each pixel fetched as whole pixels (one 32-bit load each), (3) the bilinear arithmetic per channel,
 * exactly the expression of warp_row_sample on each lane, (4) the in-bounds pixels written out. Pixels
 * outside the bounds fetch pixel (0, 0), which W, H >= 2 makes readable, and are not written. */
enum { WARP_CHUNK = 64 };

/* one pixel's four bytes, the first in the low byte (a single load on little-endian machines) */
static uint32_t load_u32(const unsigned char* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* v where mask is all ones, +0 where it is zero: a select the compiler can do on several lanes at once */
static float keep_if(float v, uint32_t mask) {
  uint32_t bits;
  memcpy(&bits, &v, sizeof bits);
  bits &= mask;
  memcpy(&v, &bits, sizeof v);
  return v;
}

/* v's four bytes at p, the low byte first (one store on little-endian machines) */
static void store_4(unsigned char* p, uint32_t v) {
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  memcpy(p, &v, sizeof v);
#else
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
#endif
}

/* si: the input stride; the frame fits the handle, so every offset of a pixel fits 32 bits */
static void warp_row_sample4(const PerspectiveTransform* m, float y, int cBegin, int W, float Wm1, float Hm1,
                             const unsigned char* restrict in, int32_t si, unsigned char* restrict o) {
  const float a11 = m->a11, a12 = m->a12, a13 = m->a13, a31 = m->a31, a32 = m->a32, a33 = m->a33;
  const float a21y = m->a21 * y, a22y = m->a22 * y, a23y = m->a23 * y;
  int32_t off[WARP_CHUNK], ok[WARP_CHUNK];
  float fx[WARP_CHUNK], fy[WARP_CHUNK], gx[WARP_CHUNK], gy[WARP_CHUNK];
  uint32_t t00[WARP_CHUNK], t01[WARP_CHUNK], t10[WARP_CHUNK], t11[WARP_CHUNK], res[WARP_CHUNK];
  for (int c0 = cBegin; c0 < W; c0 += WARP_CHUNK) {
    const int n = W - c0 < WARP_CHUNK ? W - c0 : WARP_CHUNK;
    int32_t insideCount = 0;
    for (int j = 0; j < n; ++j) {
      /* the source position: map_point's arithmetic, as warp_row_positions */
      const float x = (float)(c0 + j);
      const float w = a13 * x + a23y + a33;
      const float sx = (a11 * x + a21y + a31) / w, sy = (a12 * x + a22y + a32) / w;
      const int32_t inside = (sx > -1.0f) & (sx < Wm1) & (sy > -1.0f) & (sy < Hm1);
      const uint32_t mask = 0u - (uint32_t)inside;
      const float cx = keep_if(sx, mask), cy = keep_if(sy, mask);
      const int32_t jx = (int32_t)cx, jy = (int32_t)cy;
      const float ex = cx - (float)jx, ey = cy - (float)jy;
      ok[j] = inside;
      insideCount += inside;
      off[j] = jy * si + jx * 4;
      fx[j] = ex;
      fy[j] = ey;
      gx[j] = 1.0f - ex;
      gy[j] = 1.0f - ey;
    }
    int g = 0;
    for (; g + 2 <= n; g += 2) { /* two pixels a turn: the loads are the work, the loop's own steps are not */
      const unsigned char* p0 = in + off[g];
      const unsigned char* p1 = in + off[g + 1];
      t00[g] = load_u32(p0);
      t01[g] = load_u32(p0 + 4);
      t10[g] = load_u32(p0 + si);
      t11[g] = load_u32(p0 + si + 4);
      t00[g + 1] = load_u32(p1);
      t01[g + 1] = load_u32(p1 + 4);
      t10[g + 1] = load_u32(p1 + si);
      t11[g + 1] = load_u32(p1 + si + 4);
    }
    for (; g < n; ++g) {
      const unsigned char* p0 = in + off[g];
      t00[g] = load_u32(p0);
      t01[g] = load_u32(p0 + 4);
      t10[g] = load_u32(p0 + si);
      t11[g] = load_u32(p0 + si + 4);
    }
    for (int j = 0; j < n; ++j) {
      const float ax = gx[j], bx = fx[j], ay = gy[j], by = fy[j];
      const uint32_t a = t00[j], b = t01[j], c = t10[j], d = t11[j];
      const float v0 = ay * (ax * (float)(int32_t)(a & 255u) + bx * (float)(int32_t)(b & 255u)) +
                       by * (ax * (float)(int32_t)(c & 255u) + bx * (float)(int32_t)(d & 255u));
      const float v1 = ay * (ax * (float)(int32_t)((a >> 8) & 255u) + bx * (float)(int32_t)((b >> 8) & 255u)) +
                       by * (ax * (float)(int32_t)((c >> 8) & 255u) + bx * (float)(int32_t)((d >> 8) & 255u));
      const float v2 =
          ay * (ax * (float)(int32_t)((a >> 16) & 255u) + bx * (float)(int32_t)((b >> 16) & 255u)) +
          by * (ax * (float)(int32_t)((c >> 16) & 255u) + bx * (float)(int32_t)((d >> 16) & 255u));
      /* positions in (-1, 0) give fractions below 0 and values outside 0 ... 255: each keeps its low byte */
      res[j] = ((uint32_t)(int32_t)v0 & 255u) | (((uint32_t)(int32_t)v1 & 255u) << 8) |
               (((uint32_t)(int32_t)v2 & 255u) << 16);
    }
    unsigned char* restrict q = o + 3 * (size_t)c0;
    if (insideCount == n) {
      /* every pixel written: four bytes each, the fourth overwritten by the next pixel */
      for (int j = 0; j + 1 < n; ++j) store_4(q + 3 * j, res[j]);
      q[3 * (n - 1)] = (unsigned char)res[n - 1];
      q[3 * (n - 1) + 1] = (unsigned char)(res[n - 1] >> 8);
      q[3 * (n - 1) + 2] = (unsigned char)(res[n - 1] >> 16);
      continue;
    }
    for (int j = 0; j < n; ++j) {
      if (!ok[j]) continue;
      const uint32_t v = res[j];
      q[3 * j] = (unsigned char)v;
      q[3 * j + 1] = (unsigned char)(v >> 8);
      q[3 * j + 2] = (unsigned char)(v >> 16);
    }
  }
}

/* The same warp eight pixels at a time with AVX2 where the processor has it: each lane does exactly the
 * scalar arithmetic above (IEEE single operations in the same order, no fused multiply-add, truncating
 * conversions), so both give the same bytes. A chunk of a row goes through two stages (positions and
 * weights; taps, arithmetic and stores) whose results wait in a small array: one long chain per pixel
 * would leave the processor waiting on its latencies. Returns how many leading columns it wrote (a
 * multiple of eight); the scalar code does the rest. */
typedef int (*warp_row_fn)(const PerspectiveTransform* m, float y, int W, float Wm1, float Hm1,
                           const unsigned char* in, int32_t si, unsigned char* o);

#if ENGINE_HAVE_AVX2
/* groups of eight pixels per chunk: long enough to hide latencies, short enough for the first-level cache */
enum { WARP_GROUPS = 32 };

typedef struct {
  __m256 ax, bx, ay, by; /* bilinear weights, in column order */
  int32_t at[8];         /* offset of each pixel's upper-left tap */
  int inside;            /* bit j: pixel j lies inside */
} WarpGroup;

/* the 8 bytes at a, b, c, d (two neighbouring pixels each) as the four 64-bit lanes; broadcasts and
 * blends keep the shuffle unit free for the arithmetic's byte picking */
__attribute__((target("avx2"))) static inline __m256i warp_taps(const unsigned char* a, const unsigned char* b,
                                                               const unsigned char* c, const unsigned char* d) {
  long long va, vb, vc, vd;
  memcpy(&va, a, 8);
  memcpy(&vb, b, 8);
  memcpy(&vc, c, 8);
  memcpy(&vd, d, 8);
  const __m256i ab = _mm256_blend_epi32(_mm256_set1_epi64x(va), _mm256_set1_epi64x(vb), 0x0C);
  const __m256i cd = _mm256_blend_epi32(_mm256_set1_epi64x(vc), _mm256_set1_epi64x(vd), 0xC0);
  return _mm256_blend_epi32(ab, cd, 0xF0);
}

/* even and odd 32-bit lanes of the pairs in x (pixels 0, 1 | 4, 5) and y (2, 3 | 6, 7): the left and
 * the right taps of the eight pixels in column order */
__attribute__((target("avx2"))) static inline __m256i warp_left(__m256i x, __m256i y) {
  return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(x), _mm256_castsi256_ps(y), 0x88));
}
__attribute__((target("avx2"))) static inline __m256i warp_right(__m256i x, __m256i y) {
  return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(x), _mm256_castsi256_ps(y), 0xDD));
}

__attribute__((target("avx2"))) static int warp_row_avx2(const PerspectiveTransform* m, float y, int W,
                                                         float Wm1, float Hm1, const unsigned char* in,
                                                         int32_t si, unsigned char* o) {
  if (W >= (1 << 24)) return 0; /* columns must be exact as floats */
  const __m256 a11 = _mm256_set1_ps(m->a11), a12 = _mm256_set1_ps(m->a12), a13 = _mm256_set1_ps(m->a13);
  const __m256 a31 = _mm256_set1_ps(m->a31), a32 = _mm256_set1_ps(m->a32), a33 = _mm256_set1_ps(m->a33);
  const __m256 a21y = _mm256_set1_ps(m->a21 * y), a22y = _mm256_set1_ps(m->a22 * y);
  const __m256 a23y = _mm256_set1_ps(m->a23 * y);
  const __m256 minus1 = _mm256_set1_ps(-1.0f), one = _mm256_set1_ps(1.0f);
  const __m256 xmax = _mm256_set1_ps(Wm1), ymax = _mm256_set1_ps(Hm1);
  const __m256i stride = _mm256_set1_epi32(si);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  /* byte 1 or 2 of each 32-bit lane, zero-extended */
  const __m256i byte1 = _mm256_setr_epi8(1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1, 1, -1, -1,
                                         -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1);
  const __m256i byte2 = _mm256_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1, 2, -1,
                                         -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1);
  /* four three-byte pixels packed at the start of each 128-bit half */
  const __m256i pack3 = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                                         8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i low8 = _mm256_set1_epi32(255);
  WarpGroup group[WARP_GROUPS];
  const int whole = W / 8 * 8;
  for (int c0 = 0; c0 < whole; c0 += 8 * WARP_GROUPS) {
    const int n = (whole - c0) / 8 < WARP_GROUPS ? (whole - c0) / 8 : WARP_GROUPS;
    /* positions, bounds, weights and offsets */
    for (int g = 0; g < n; ++g) {
      WarpGroup* G = &group[g];
      const __m256 x = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(c0 + 8 * g), lanes));
      const __m256 w = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a13, x), a23y), a33);
      const __m256 sx = _mm256_div_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a11, x), a21y), a31), w);
      const __m256 sy = _mm256_div_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a12, x), a22y), a32), w);
      const __m256 inside = _mm256_and_ps(
          _mm256_and_ps(_mm256_cmp_ps(sx, minus1, _CMP_GT_OQ), _mm256_cmp_ps(sx, xmax, _CMP_LT_OQ)),
          _mm256_and_ps(_mm256_cmp_ps(sy, minus1, _CMP_GT_OQ), _mm256_cmp_ps(sy, ymax, _CMP_LT_OQ)));
      const __m256 cx = _mm256_and_ps(sx, inside), cy = _mm256_and_ps(sy, inside);
      const __m256i jx = _mm256_cvttps_epi32(cx), jy = _mm256_cvttps_epi32(cy);
      const __m256 bx = _mm256_sub_ps(cx, _mm256_cvtepi32_ps(jx));
      const __m256 by = _mm256_sub_ps(cy, _mm256_cvtepi32_ps(jy));
      const __m256 ax = _mm256_sub_ps(one, bx);
      G->inside = _mm256_movemask_ps(inside);
      G->ax = ax;
      G->bx = bx;
      G->ay = _mm256_sub_ps(one, by);
      G->by = by;
      _mm256_storeu_si256((__m256i*)(void*)G->at,
                          _mm256_add_epi32(_mm256_mullo_epi32(jy, stride), _mm256_slli_epi32(jx, 2)));
    }
    for (int g = 0; g < n; ++g) {
      const WarpGroup* G = &group[g];
      if (G->inside == 0) continue;
      /* each pixel's two upper taps are adjacent, as are its two lower ones: one 8-byte load each, sorted
       * into left and right taps. Pixels outside read pixel (0, 0) and its neighbours. */
      const int32_t* at = G->at;
      const __m256i x0 = warp_taps(in + at[0], in + at[1], in + at[4], in + at[5]);
      const __m256i y0 = warp_taps(in + at[2], in + at[3], in + at[6], in + at[7]);
      const __m256i x1 = warp_taps(in + at[0] + si, in + at[1] + si, in + at[4] + si, in + at[5] + si);
      const __m256i y1 = warp_taps(in + at[2] + si, in + at[3] + si, in + at[6] + si, in + at[7] + si);
      const __m256i l0 = warp_left(x0, y0), r0 = warp_right(x0, y0);
      const __m256i l1 = warp_left(x1, y1), r1 = warp_right(x1, y1);
#define WARP_CHANNEL(pick)                                                                                     \
  _mm256_and_si256(                                                                                            \
      _mm256_cvttps_epi32(_mm256_add_ps(                                                                       \
          _mm256_mul_ps(G->ay, _mm256_add_ps(_mm256_mul_ps(G->ax, _mm256_cvtepi32_ps(pick(l0))),            \
                                             _mm256_mul_ps(G->bx, _mm256_cvtepi32_ps(pick(r0))))),          \
          _mm256_mul_ps(G->by, _mm256_add_ps(_mm256_mul_ps(G->ax, _mm256_cvtepi32_ps(pick(l1))),            \
                                             _mm256_mul_ps(G->bx, _mm256_cvtepi32_ps(pick(r1))))))),        \
      low8)
#define WARP_BYTE0(t) _mm256_and_si256(t, low8)
#define WARP_BYTE1(t) _mm256_shuffle_epi8(t, byte1)
#define WARP_BYTE2(t) _mm256_shuffle_epi8(t, byte2)
      const __m256i v0 = WARP_CHANNEL(WARP_BYTE0), v1 = WARP_CHANNEL(WARP_BYTE1), v2 = WARP_CHANNEL(WARP_BYTE2);
#undef WARP_BYTE2
#undef WARP_BYTE1
#undef WARP_BYTE0
#undef WARP_CHANNEL
      const __m256i res =
          _mm256_or_si256(v0, _mm256_or_si256(_mm256_slli_epi32(v1, 8), _mm256_slli_epi32(v2, 16)));
      unsigned char* q = o + 3 * (size_t)(c0 + 8 * g);
      if (G->inside == 0xFF) {
        const __m256i packed = _mm256_shuffle_epi8(res, pack3);
        const __m128i lo = _mm256_castsi256_si128(packed), hi = _mm256_extracti128_si256(packed, 1);
        /* bytes 12 ... 15 of the first store are overwritten by the second half's twelve */
        _mm_storeu_si128((__m128i*)(void*)q, lo);
        _mm_storel_epi64((__m128i*)(void*)(q + 12), hi);
        const uint32_t last = (uint32_t)_mm_extract_epi32(hi, 2);
        memcpy(q + 20, &last, 4);
      } else {
        uint32_t v[8];
        _mm256_storeu_si256((__m256i*)(void*)v, res);
        for (int j = 0; j < 8; ++j) {
          if (!(G->inside >> j & 1)) continue;
          q[3 * j] = (unsigned char)v[j];
          q[3 * j + 1] = (unsigned char)(v[j] >> 8);
          q[3 * j + 2] = (unsigned char)(v[j] >> 16);
        }
      }
    }
  }
  return whole;
}
#endif


static warp_row_fn warp_row_vector(void) {
#if ENGINE_HAVE_AVX2
  if (!engine_portable_only && __builtin_cpu_supports("avx2")) return warp_row_avx2;
#endif
  return NULL;
}

static unsigned char* align16(unsigned char* p) {
  return (unsigned char*)(((uintptr_t)p + 15u) & ~(uintptr_t)15u);
}

static float edge_angle(float ax, float ay, float bx, float by) {
  if (ax == bx) return 90.0f;
  const float q = (by - ay) / (bx - ax);
  return (float)fabs(atan((double)q) * 180.0 / ENGINE_PI);
}

int IDCardDetect_RotateImage(IDCardDetectHandle* handle, const unsigned char* bitmap, unsigned char** out,
                             const float corners[8]) {
  if (out) *out = NULL;
  if (!handle || !bitmap || !out || !corners) return -1;
  EngineBitmap bmp;
  if (!engine_bitmap_layout(bitmap, &bmp)) return -1;
  if (bmp.dataSize > (int64_t)handle->rowCopySize) return -1;
  for (int k = 0; k < 8; ++k) {
    if (!(corners[k] > -1e6f && corners[k] < 1e6f)) return -1;
  }
  const int64_t W = bmp.width, H = bmp.height;
  int64_t B = bmp.bitCount;
  const int64_t S = ((B * W / 8) + 3) / 4 * 4;
  unsigned char header[54];
  memcpy(header, bitmap, 54);
  int64_t So = S;
  if (S / W >= 4) {
    B = 24;
    So = (3 * W + 3) / 4 * 4;
    engine_put_u16(header + 28, 24);
    engine_put_u32(header + 2, (uint32_t)(So * H + 54));
  }
  int64_t Si = S;
  const int64_t hw = W * H;
  if (hw <= ((int64_t)1 << 32) && (int64_t)bmp.sizeImage > B * hw / 8) {
    Si = (int64_t)bmp.sizeImage / H;
    if (Si / W >= 4) {
      So = 3 * W;
      engine_put_u16(header + 28, 24);
      engine_put_u32(header + 34, (uint32_t)(3 * hw));
      engine_put_u32(header + 2, (uint32_t)(3 * hw + 54));
      B = 24;
    } else {
      So = Si;
    }
  }
  if (Si != bmp.stride) return -1; /* the two stride rules agree for every consistent header */
  const int64_t Pi = Si / W, Po = So / W;
  const int outIs8 = engine_u16(header + 28) == 8;
  const int64_t outOffset = outIs8 ? 1078 : 54;
  const int64_t outBytes = outOffset + So * H;
  const unsigned char* in = bitmap + bmp.offset;

  const float TLx = corners[0], TLy = corners[1], TRx = corners[2], TRy = corners[3];
  const float BLx = corners[4], BLy = corners[5], BRx = corners[6], BRy = corners[7];
  const float top = edge_angle(TLx, TLy, TRx, TRy), bottom = edge_angle(BLx, BLy, BRx, BRy);
  const float left = edge_angle(TLx, TLy, BLx, BLy), right = edge_angle(TRx, TRy, BRx, BRy);
  const int axisAligned = top < 2.0f && bottom < 2.0f && left > 88.0f && left < 92.0f && right > 88.0f &&
                          right < 92.0f;
  unsigned char* const workEnd = handle->work + handle->workSize;

  if (axisAligned) {
    unsigned char* dst = align16(handle->work);
    if ((int64_t)(workEnd - dst) < outBytes) return -1;
    handle->workAligned = dst;
    *out = dst;
    memcpy(dst, header, 54);
    if (outIs8) memcpy(dst + 54, bitmap + 54, 1024);
    const int wTop = (int)fminf(TLy, TRy), wBottom = (int)fmaxf(BLy, BRy);
    const int wLeft = (int)fminf(TLx, BLx), wRight = (int)fmaxf(TRx, BRx);
    const float sx = (float)(wRight - wLeft + 1) / (float)W;
    const float sy = (float)(wBottom - wTop + 1) / (float)H;
    unsigned char* px = dst + outOffset;
    /* The rule's reads (row * Si + column * Pi + k) may run into a neighbouring pixel or row; that is
     * kept. Only a read that would leave the pixel data (corners outside the frame) is held at the
     * frame's nearest pixel. */
    const int64_t dataBytes = Si * H;
    const int64_t reads = Po == 1 ? 1 : 3;
    /* with two bytes a pixel the third byte of the last pixel lands one past the output */
    if (Po == 2 && (int64_t)(workEnd - dst) < outBytes + 1) return -1;
    if ((Po >= 2 && Pi >= Po) || (Po == 1 && Pi == 1)) {
      for (int64_t r = 0; r < H; ++r) {
        const int64_t srow = (int64_t)(int)(sy * (float)r) + wTop;
        unsigned char* o = px + r * So;
        for (int64_t c = 0; c < W; ++c) {
          const int64_t scol = (int64_t)(int)((float)wLeft + sx * (float)c);
          int64_t at = srow * Si + scol * Pi;
          if (at < 0 || at + reads > dataBytes) {
            const int64_t hr = srow < 0 ? 0 : (srow > H - 1 ? H - 1 : srow);
            const int64_t hc = scol < 0 ? 0 : (scol > W - 1 ? W - 1 : scol);
            at = hr * Si + hc * Pi;
          }
          for (int64_t k = 0; k < reads; ++k) o[c * Po + k] = in[at + k < dataBytes ? at + k : dataBytes - 1];
        }
      }
    } else {
      return -1; /* *out was set above and must not be used */
    }
  } else {
    /* three channels in and out: 8-bit layouts have no perspective form */
    if (Pi < 3 || Po < 3) return -1;
    unsigned char* grid = align16(handle->work);
    const int64_t gridBytes = 8 * W * H;
    if ((int64_t)(workEnd - grid) < gridBytes + 15) return -1;
    unsigned char* dst = align16(grid + gridBytes);
    if ((int64_t)(workEnd - dst) < outBytes) return -1;
    handle->workAligned = dst;
    *out = dst;
    memcpy(dst, header, 54);
    if (outIs8) memcpy(dst + 54, bitmap + 54, 1024);
    const float Wm1 = (float)(W - 1), Hm1 = (float)(H - 1);
    const PerspectiveTransform M = quadrilateralToQuadrilateral(0.0f, 0.0f, Wm1, 0.0f, 0.0f, Hm1, Wm1, Hm1, TLx,
                                                                TLy, TRx, TRy, BLx, BLy, BRx, BRy);
    unsigned char* px = dst + outOffset;
    /* The grid's source positions are computed a row at a time with transformPoints' own formula (the
     * products and sums in the same order, so the same floats), then sampled while the row is in cache. */
    float* sxRow = (float*)(void*)grid;
    float* syRow = sxRow + W;
    const size_t si = (size_t)Si, pi = (size_t)Pi;
    const warp_row_fn warp_fast = warp_row_vector();
    for (int64_t r = 0; r < H; ++r) {
      unsigned char* o = px + r * So;
      if (pi == 4 && W >= 2 && H >= 2) {
        const int done = warp_fast ? warp_fast(&M, (float)r, (int)W, Wm1, Hm1, in, (int32_t)si, o) : 0;
        if (done < W) warp_row_sample4(&M, (float)r, done, (int)W, Wm1, Hm1, in, (int32_t)si, o);
      } else {
        warp_row_positions(&M, (float)r, (int)W, sxRow, syRow);
        warp_row_sample(sxRow, syRow, (int)W, Wm1, Hm1, in, si, pi, o);
      }
    }
  }
  const int judged = IDCardDetect_JudgeImage(handle, *out);
  if (judged == 1) return 1;
  *out = NULL;
  return judged;
}

/* ---- Bitmap conversion ---------------------------------------------------------------------------- */

int BitmapConvertBmp(const unsigned char* source, int height, int width, unsigned char* dest, int flip) {
  if (height < 1 || width < 1 || !source || !dest) return -1;
  const int64_t S = (3 * (int64_t)width + 3) / 4 * 4;
  const int64_t size = 54 + S * (int64_t)height;
  if (size > INT32_MAX || 4 * (int64_t)width * (int64_t)height > INT32_MAX) return -1;
  dest[0] = 'B';
  dest[1] = 'M';
  engine_put_u32(dest + 2, (uint32_t)size);
  memset(dest + 6, 0, 8);
  if (flip != 0 && flip != 1) return -1;
  const int64_t pad = S - 3 * (int64_t)width;
  for (int64_t r = 0; r < height; ++r) {
    const unsigned char* s = source + r * 4 * (int64_t)width;
    const int64_t stored = flip ? height - 1 - r : r;
    unsigned char* d = dest + 54 + stored * S;
    for (int64_t c = 0; c < width; ++c) {
      d[3 * c] = s[4 * c + 1];
      d[3 * c + 1] = s[4 * c + 2];
      d[3 * c + 2] = s[4 * c + 3];
    }
    for (int64_t k = 0; k < pad; ++k) d[3 * width + k] = 0;
  }
  return 0;
}
