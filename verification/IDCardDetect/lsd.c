/* LSD line segment detector, single precision. See lsd.h for the contract.
 *
 * Level-line directions are kept as unit vectors (cos, sin) instead of angles: "angle difference within a
 * tolerance" becomes "dot product at least cos(tolerance)", which needs no arc tangent per pixel and no
 * wrap-around handling. One arc tangent is taken per region (its rectangle's main axis).
 */
#include "lsd.h"

/* No fused multiply-add: the single-precision steps round where they are written, on every target and in
 * the vector paths alike (GCC ignores the pragma and gets -ffp-contract=off from the build). */
#if !defined(__GNUC__) || defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#include <float.h>
#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "EngineLines.h"

/* an AVX2 gradient pass is chosen at run time on x86-64; it computes the same floats */
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LSD_HAVE_AVX2 1
#include <immintrin.h>
#else
#define LSD_HAVE_AVX2 0
#endif

#define LSD_SIGMA_SCALE 0.6f
#define LSD_QUANT 2.0f
#define LSD_ANG_TH 22.5f
#define LSD_LOG_EPS 0.0f
#define LSD_DENSITY_TH 0.7f
#define LSD_N_BINS 1024
#define LSD_MAX_GRAD 255.0f
#define LSD_PI 3.14159265358979323846
#define LSD_MIN_SCALE (1.0f / 1024.0f)

/* Pixel states in the `used` plane. */
enum { PX_FREE = 0, PX_USED = 1, PX_NOTDEF = 2 };

typedef struct {
  float x1, y1, x2, y2; /* end points of the centre line */
  float width;
  float dx, dy;         /* unit vector from end point 1 to end point 2 */
  float prec;           /* angle tolerance, radians */
  float p;              /* probability of a point being aligned: prec / pi */
} Rect;

typedef struct {
  int X, Y;
  float* ux;            /* level-line direction, cos */
  float* uy;            /* level-line direction, sin */
  float* mag;           /* gradient magnitude; 0 where undefined */
  unsigned char* used;
  int* order;           /* defined pixels by decreasing magnitude bin */
  int* region;          /* pixel indices of the region being grown */
  int regSize;
  float regDx, regDy;   /* region direction (unit vector of the summed level-line vectors) */
  float logNT;
} Ctx;

lsd_image* lsd_image_new(unsigned int xsize, unsigned int ysize) {
  if (xsize == 0 || ysize == 0) return NULL;
  const size_t head = (sizeof(lsd_image) + 15u) / 16u * 16u;
  if ((size_t)xsize > (SIZE_MAX - head) / sizeof(float) / (size_t)ysize) return NULL;
  /* the record and its samples in one block */
  unsigned char* block = (unsigned char*)malloc(head + (size_t)xsize * ysize * sizeof(float));
  if (!block) return NULL;
  lsd_image* image = (lsd_image*)(void*)block;
  image->data = (float*)(void*)(block + head);
  image->xsize = xsize;
  image->ysize = ysize;
  return image;
}

lsd_image* lsd_image_new_filled(unsigned int xsize, unsigned int ysize, float value) {
  lsd_image* image = lsd_image_new(xsize, ysize);
  if (!image) return NULL;
  size_t n = (size_t)xsize * ysize;
  for (size_t i = 0; i < n; ++i) image->data[i] = value;
  return image;
}

void lsd_image_free(lsd_image* image) { free(image); }

void lsd_tuples_free(lsd_tuples* list) {
  if (!list) return;
  free(list->values);
  free(list);
}

static lsd_tuples* tuples_new(void) {
  lsd_tuples* list = (lsd_tuples*)malloc(sizeof *list);
  if (!list) return NULL;
  list->size = 0;
  list->dim = 5;
  list->max_size = 128; /* the engine reads at most 100 */
  list->values = (float*)malloc(list->max_size * 5 * sizeof(float));
  if (!list->values) {
    free(list);
    return NULL;
  }
  return list;
}

static int tuples_add(lsd_tuples* list, float x1, float y1, float x2, float y2, float width) {
  if (list->size == list->max_size) {
    unsigned int grown = list->max_size * 2;
    float* values = (float*)realloc(list->values, (size_t)grown * 5 * sizeof(float));
    if (!values) return 0;
    list->values = values;
    list->max_size = grown;
  }
  float* t = list->values + (size_t)list->size * 5;
  t[0] = x1;
  t[1] = y1;
  t[2] = x2;
  t[3] = y2;
  t[4] = width;
  list->size++;
  return 1;
}

/* ---- Gaussian subsampling ------------------------------------------------------------------------ */

/* For every output index: the n source indices (mirrored at the borders) and their normalised weights. */
static void build_kernels(int outSize, int inSize, float scale, float sigma, int h, int* src, float* wgt) {
  const int n = 2 * h + 1;
  /* The kernel only depends on the sub-pixel offset, which repeats with a short period; memoise it. */
  float cacheOff[16];
  int cacheAt[16];
  int cached = 0;
  for (int o = 0; o < outSize; ++o) {
    float pos = (float)o / scale;
    int centre = (int)floorf(pos + 0.5f);
    float off = pos - (float)centre;
    int hit = -1;
    for (int c = 0; c < cached; ++c) {
      if (fabsf(cacheOff[c] - off) < 1e-6f) {
        hit = cacheAt[c];
        break;
      }
    }
    float* w = wgt + (size_t)o * n;
    if (hit >= 0) {
      memcpy(w, wgt + (size_t)hit * n, (size_t)n * sizeof(float));
    } else {
      float sum = 0.0f;
      for (int i = 0; i < n; ++i) {
        float d = ((float)(i - h) - off) / sigma;
        w[i] = expf(-0.5f * d * d);
        sum += w[i];
      }
      for (int i = 0; i < n; ++i) w[i] /= sum;
      if (cached < 16) {
        cacheOff[cached] = off;
        cacheAt[cached] = o;
        cached++;
      }
    }
    int* s = src + (size_t)o * n;
    const int period = 2 * inSize;
    for (int i = 0; i < n; ++i) {
      int j = centre - h + i;
      j %= period;
      if (j < 0) j += period;
      if (j >= inSize) j = period - 1 - j;
      s[i] = j;
    }
  }
}

/* t = w * r and t += w * r over n floats, four at a time so that the compiler can use vector
 * operations (the pointers never overlap). */
static void scale_row(float* restrict t, const float* restrict r, float w, int n) {
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    t[x] = w * r[x];
    t[x + 1] = w * r[x + 1];
    t[x + 2] = w * r[x + 2];
    t[x + 3] = w * r[x + 3];
  }
  for (; x < n; ++x) t[x] = w * r[x];
}

static void add_scaled_row(float* restrict t, const float* restrict r, float w, int n) {
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    t[x] += w * r[x];
    t[x + 1] += w * r[x + 1];
    t[x + 2] += w * r[x + 2];
    t[x + 3] += w * r[x + 3];
  }
  for (; x < n; ++x) t[x] += w * r[x];
}

/* ---- Level-line field and ordering -------------------------------------------------------------- */

#if LSD_HAVE_AVX2
/* Columns 0 ... n - 1 of one row pair, eight at a time, with the scalar arithmetic of level_lines on
 * every lane (reads r0 and r1 up to column n); returns how many columns it did. */
__attribute__((target("avx2"))) static int level_row_avx2(const float* r0, const float* r1, int n, float thr4,
                                                           float* ux, float* uy, float* mag,
                                                           unsigned char* used, int* binOf) {
  const __m256 t4 = _mm256_set1_ps(thr4), half = _mm256_set1_ps(0.5f);
  const __m256 binScale = _mm256_set1_ps((float)LSD_N_BINS / LSD_MAX_GRAD);
  const __m256 sign = _mm256_set1_ps(-0.0f), fmax = _mm256_set1_ps(FLT_MAX);
  const __m256 lastBin = _mm256_set1_ps((float)(LSD_N_BINS - 1));
  const __m256i none = _mm256_set1_epi32(-1);
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256 a0 = _mm256_loadu_ps(r0 + x), a1 = _mm256_loadu_ps(r0 + x + 1);
    const __m256 b0 = _mm256_loadu_ps(r1 + x), b1 = _mm256_loadu_ps(r1 + x + 1);
    const __m256 com1 = _mm256_sub_ps(b1, a0), com2 = _mm256_sub_ps(a1, b0);
    const __m256 gx = _mm256_add_ps(com1, com2), gy = _mm256_sub_ps(com1, com2);
    const __m256 g2 = _mm256_add_ps(_mm256_mul_ps(gx, gx), _mm256_mul_ps(gy, gy));
    const __m256 defined = _mm256_and_ps(_mm256_cmp_ps(g2, t4, _CMP_GT_OQ), _mm256_cmp_ps(g2, fmax, _CMP_LE_OQ));
    const __m256 len = _mm256_sqrt_ps(g2);
    const __m256 norm = _mm256_mul_ps(half, len);
    _mm256_storeu_ps(ux + x, _mm256_and_ps(defined, _mm256_div_ps(_mm256_xor_ps(gy, sign), len)));
    _mm256_storeu_ps(uy + x, _mm256_and_ps(defined, _mm256_div_ps(gx, len)));
    _mm256_storeu_ps(mag + x, _mm256_and_ps(defined, norm));
    /* clamped as a float first: a large finite magnitude has no int */
    const __m256i bin = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_mul_ps(norm, binScale), lastBin));
    _mm256_storeu_si256((__m256i*)(void*)(binOf + x), _mm256_blendv_epi8(none, bin, _mm256_castps_si256(defined)));
    const int bits = _mm256_movemask_ps(defined);
    for (int k = 0; k < 8; ++k) used[x + k] = (bits >> k & 1) ? PX_FREE : PX_NOTDEF;
  }
  return x;
}
#endif

static void level_lines(Ctx* c, const float* img) {
  const int X = c->X, Y = c->Y;
  const float threshold = LSD_QUANT / sinf(LSD_ANG_TH * (float)LSD_PI / 180.0f);
  const float thr4 = 4.0f * threshold * threshold;
  int counts[LSD_N_BINS];
  memset(counts, 0, sizeof counts);
  int* binOf = c->region; /* scratch: the region plane is free until growing starts */

  /* the last column and the last row have no 2 x 2 neighbourhood: undefined */
  for (int y = 0; y < Y; ++y) {
    const int i = y * X + X - 1;
    binOf[i] = -1;
    c->used[i] = PX_NOTDEF;
    c->mag[i] = c->ux[i] = c->uy[i] = 0.0f;
  }
  for (int x = 0; x < X; ++x) {
    const int i = (Y - 1) * X + x;
    binOf[i] = -1;
    c->used[i] = PX_NOTDEF;
    c->mag[i] = c->ux[i] = c->uy[i] = 0.0f;
  }
#if LSD_HAVE_AVX2
  const int avx2 = !engine_portable_only && __builtin_cpu_supports("avx2");
#endif
  for (int y = 0; y < Y - 1; ++y) {
    const float* r0 = img + (size_t)y * X;
    const float* r1 = r0 + X;
    int x = 0;
#if LSD_HAVE_AVX2
    if (avx2) {
      const size_t i = (size_t)y * X;
      x = level_row_avx2(r0, r1, X - 1, thr4, c->ux + i, c->uy + i, c->mag + i, c->used + i, binOf + i);
      for (int k = 0; k < x; ++k) {
        if (binOf[i + k] >= 0) counts[binOf[i + k]]++;
      }
    }
#endif
    for (; x < X - 1; ++x) {
      const int i = y * X + x;
      const float com1 = r1[x + 1] - r0[x];
      const float com2 = r0[x + 1] - r1[x];
      const float gx = com1 + com2;
      const float gy = com1 - com2;
      const float g2 = gx * gx + gy * gy; /* (2 * norm)^2 */
      if (!(g2 > thr4 && g2 <= FLT_MAX)) {
        /* undefined: never part of a region (its magnitude is not read), never aligned (zero vector);
         * so is a gradient that is not finite (from values near the float limits), which has no bin */
        binOf[i] = -1;
        c->used[i] = PX_NOTDEF;
        c->mag[i] = c->ux[i] = c->uy[i] = 0.0f;
        continue;
      }
      const float len = sqrtf(g2);
      const float norm = 0.5f * len;
      c->used[i] = PX_FREE;
      c->mag[i] = norm;
      /* level-line angle atan2(gx, -gy) as a unit vector */
      c->ux[i] = -gy / len;
      c->uy[i] = gx / len;
      /* clamped as a float first: a large finite magnitude (a step of 1e9, say) has no int */
      const float binF = norm * ((float)LSD_N_BINS / LSD_MAX_GRAD);
      const int bin = binF < (float)(LSD_N_BINS - 1) ? (int)binF : LSD_N_BINS - 1;
      binOf[i] = bin;
      counts[bin]++;
    }
  }
  /* counting sort, highest bin first, raster order inside a bin */
  int start[LSD_N_BINS];
  int at = 0;
  for (int b = LSD_N_BINS - 1; b >= 0; --b) {
    start[b] = at;
    at += counts[b];
  }
  const int total = X * Y;
  for (int i = 0; i < total; ++i) {
    int b = binOf[i];
    if (b >= 0) c->order[start[b]++] = i;
  }
  c->regSize = at; /* number of ordered pixels, read back by the caller */
}

/* ---- Region growing ------------------------------------------------------------------------------- */

/* Region entries hold packed coordinates (y << 16 | x); images are at most 32768 on a side. */
#define PACK(x, y) (((y) << 16) | (x))
#define PX(v) ((v) & 0xFFFF)
#define PY(v) ((v) >> 16)

static void region_grow(Ctx* c, int seed, float cosTol) {
  const int X = c->X, Y = c->Y;
  int* reg = c->region;
  unsigned char* used = c->used;
  const float* ux = c->ux;
  const float* uy = c->uy;
  /* the eight neighbours row by row, left to right: index offsets and packed-coordinate steps */
  const int offsets[8] = {-X - 1, -X, -X + 1, -1, 1, X - 1, X, X + 1};
  static const int packedStep[8] = {-65536 - 1, -65536, -65536 + 1, -1, 1, 65536 - 1, 65536, 65536 + 1};
  reg[0] = PACK(seed % X, seed / X);
  int size = 1;
  used[seed] = PX_USED;
  float sdx = ux[seed], sdy = uy[seed];
  float rdx = sdx, rdy = sdy;
  for (int r = 0; r < size; ++r) {
    const int px = PX(reg[r]), py = PY(reg[r]);
    if (px > 0 && py > 0 && px < X - 1 && py < Y - 1) {
      /* interior pixel: the eight neighbours row by row, left to right, as in the general loop below */
      const int centre = py * X + px;
      for (int k = 0; k < 8; ++k) {
        const int q = centre + offsets[k];
        if (used[q] != PX_FREE) continue;
        const float ax = ux[q], ay = uy[q];
        if (ax * rdx + ay * rdy < cosTol) continue;
        used[q] = PX_USED;
        reg[size++] = reg[r] + packedStep[k];
        sdx += ax;
        sdy += ay;
        const float n = sqrtf(sdx * sdx + sdy * sdy);
        if (n > 0.0f) {
          rdx = sdx / n;
          rdy = sdy / n;
        }
      }
      continue;
    }
    const int y0 = py > 0 ? py - 1 : 0, y1 = py < Y - 1 ? py + 1 : Y - 1;
    const int x0 = px > 0 ? px - 1 : 0, x1 = px < X - 1 ? px + 1 : X - 1;
    for (int yy = y0; yy <= y1; ++yy) {
      const int row = yy * X;
      for (int xx = x0; xx <= x1; ++xx) {
        const int q = row + xx;
        if (used[q] != PX_FREE) continue;
        const float ax = ux[q], ay = uy[q];
        if (ax * rdx + ay * rdy < cosTol) continue;
        used[q] = PX_USED;
        reg[size++] = PACK(xx, yy);
        sdx += ax;
        sdy += ay;
        const float n = sqrtf(sdx * sdx + sdy * sdy);
        if (n > 0.0f) {
          rdx = sdx / n;
          rdy = sdy / n;
        }
      }
    }
  }
  c->regSize = size;
  c->regDx = rdx;
  c->regDy = rdy;
}

/* ---- Rectangle approximation -------------------------------------------------------------------- */

static void region_to_rect(const Ctx* c, float prec, float p, Rect* rec) {
  const int X = c->X;
  const int* reg = c->region;
  const int n = c->regSize;
  /* weighted centre, then the second moments about it (two passes, so that single precision loses
   * nothing to the cancellation that raw moments would suffer) */
  float sw = 0.0f, sx = 0.0f, sy = 0.0f;
  for (int i = 0; i < n; ++i) {
    const int x = PX(reg[i]), y = PY(reg[i]);
    const float w = c->mag[y * X + x];
    sw += w;
    sx += w * (float)x;
    sy += w * (float)y;
  }
  const float cx = sx / sw, cy = sy / sw;
  float sxx = 0.0f, syy = 0.0f, sxy = 0.0f;
  for (int i = 0; i < n; ++i) {
    const int x = PX(reg[i]), y = PY(reg[i]);
    const float w = c->mag[y * X + x];
    const float ex = (float)x - cx, ey = (float)y - cy;
    sxx += w * ex * ex;
    syy += w * ey * ey;
    sxy += w * ex * ey;
  }
  /* main axis: direction of largest weighted spread, oriented like the region's level lines */
  const float theta = 0.5f * atan2f(2.0f * sxy, sxx - syy);
  float dx = cosf(theta), dy = sinf(theta);
  if (dx * c->regDx + dy * c->regDy < 0.0f) {
    dx = -dx;
    dy = -dy;
  }
  float lmin = 0.0f, lmax = 0.0f, wmin = 0.0f, wmax = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float ex = (float)PX(reg[i]) - cx, ey = (float)PY(reg[i]) - cy;
    const float l = ex * dx + ey * dy;
    const float w = -ex * dy + ey * dx;
    if (l < lmin) lmin = l;
    if (l > lmax) lmax = l;
    if (w < wmin) wmin = w;
    if (w > wmax) wmax = w;
  }
  rec->x1 = cx + lmin * dx;
  rec->y1 = cy + lmin * dy;
  rec->x2 = cx + lmax * dx;
  rec->y2 = cy + lmax * dy;
  rec->width = wmax - wmin;
  if (rec->width < 1.0f) rec->width = 1.0f;
  rec->dx = dx;
  rec->dy = dy;
  rec->prec = prec;
  rec->p = p;
}

/* ---- Number of false alarms --------------------------------------------------------------------- */

/* -log10(NFA) for n points of which k are aligned with probability p each. The one part in double
 * precision: the log-gamma terms are large and nearly cancel, and the binomial tail that starts from them
 * runs far beyond the float range when few points are aligned (its terms grow up to the mode). */
static float nfa(int n, int k, float p, float logNT) {
  if (n == 0 || k == 0) return -logNT;
  if (n == k) return -logNT - (float)n * log10f(p);
  const double pd = (double)p;
  /* log of the first term of the binomial tail, then the tail as that term times a sum of ratios */
  double logTerm = lgamma((double)n + 1.0) - lgamma((double)k + 1.0) - lgamma((double)(n - k) + 1.0) +
                   (double)k * log(pd) + (double)(n - k) * log(1.0 - pd);
  double q = pd / (1.0 - pd);
  double sum = 1.0, term = 1.0;
  for (int i = k + 1; i <= n; ++i) {
    double ratio = (double)(n - i + 1) / (double)i * q;
    term *= ratio;
    sum += term;
    if (ratio < 1.0) {
      /* what is left is at most term * ratio / (1 - ratio): stop at 10% of the sum */
      double rest = term * ratio / (1.0 - ratio);
      if (rest < 0.1 * sum) break;
    }
  }
  return (float)(-(logTerm / log(10.0) + log10(sum))) - logNT;
}

static float rect_nfa(const Ctx* c, const Rect* r) {
  const int X = c->X, Y = c->Y;
  const float dx = r->dx, dy = r->dy;
  const float mx = 0.5f * (r->x1 + r->x2), my = 0.5f * (r->y1 + r->y2);
  const float ex = r->x2 - r->x1, ey = r->y2 - r->y1;
  const float halfL = 0.5f * sqrtf(ex * ex + ey * ey);
  const float halfW = 0.5f * r->width;
  const float cosP = cosf(r->prec);
  /* bounding rows of the four corners */
  float oy = dx * halfW;
  float ys[4] = {r->y1 + oy, r->y1 - oy, r->y2 + oy, r->y2 - oy};
  float ylo = ys[0], yhi = ys[0];
  for (int i = 1; i < 4; ++i) {
    if (ys[i] < ylo) ylo = ys[i];
    if (ys[i] > yhi) yhi = ys[i];
  }
  if (!(yhi >= 0.0f) || !(ylo <= (float)(Y - 1))) return nfa(0, 0, r->p, c->logNT);
  int yStart = ylo <= 0.0f ? 0 : (int)ceilf(ylo);
  int yEnd = yhi >= (float)(Y - 1) ? Y - 1 : (int)floorf(yhi);
  int n = 0, k = 0;
  for (int y = yStart; y <= yEnd; ++y) {
    float ry = (float)y - my;
    /* |(x - mx) dx + ry dy| <= halfL and |-(x - mx) dy + ry dx| <= halfW, solved for x - mx */
    float lo = -1e30f, hi = 1e30f;
    float b1 = ry * dy;
    if (fabsf(dx) > 1e-7f) {
      float a = (-halfL - b1) / dx, bnd = (halfL - b1) / dx;
      if (a > bnd) { float t = a; a = bnd; bnd = t; }
      if (a > lo) lo = a;
      if (bnd < hi) hi = bnd;
    } else if (fabsf(b1) > halfL) {
      continue;
    }
    float b2 = ry * dx;
    if (fabsf(dy) > 1e-7f) {
      float a = (b2 - halfW) / dy, bnd = (b2 + halfW) / dy;
      if (a > bnd) { float t = a; a = bnd; bnd = t; }
      if (a > lo) lo = a;
      if (bnd < hi) hi = bnd;
    } else if (fabsf(b2) > halfW) {
      continue;
    }
    float xlo = mx + lo, xhi = mx + hi;
    if (!(xhi >= 0.0f) || !(xlo <= (float)(X - 1))) continue;
    int xs = xlo <= 0.0f ? 0 : (int)ceilf(xlo);
    int xe = xhi >= (float)(X - 1) ? X - 1 : (int)floorf(xhi);
    const float* ux = c->ux + (size_t)y * X;
    const float* uy = c->uy + (size_t)y * X;
    for (int x = xs; x <= xe; ++x) {
      n++;
      if (ux[x] * dx + uy[x] * dy >= cosP) k++;
    }
  }
  return nfa(n, k, r->p, c->logNT);
}

static float rect_improve(const Ctx* c, Rect* rec) {
  const float delta = 0.5f, delta2 = delta / 2.0f;
  float best = rect_nfa(c, rec);
  if (best > LSD_LOG_EPS) return best;

  Rect r = *rec; /* finer precision */
  for (int i = 0; i < 5; ++i) {
    r.p /= 2.0f;
    r.prec = r.p * (float)LSD_PI;
    float v = rect_nfa(c, &r);
    if (v > best) { best = v; *rec = r; }
  }
  if (best > LSD_LOG_EPS) return best;

  r = *rec; /* narrower */
  for (int i = 0; i < 5; ++i) {
    if (r.width - delta >= 0.5f) {
      r.width -= delta;
      float v = rect_nfa(c, &r);
      if (v > best) { best = v; *rec = r; }
    }
  }
  if (best > LSD_LOG_EPS) return best;

  r = *rec; /* one side in */
  for (int i = 0; i < 5; ++i) {
    if (r.width - delta >= 0.5f) {
      r.x1 += -r.dy * delta2; r.y1 += r.dx * delta2;
      r.x2 += -r.dy * delta2; r.y2 += r.dx * delta2;
      r.width -= delta;
      float v = rect_nfa(c, &r);
      if (v > best) { best = v; *rec = r; }
    }
  }
  if (best > LSD_LOG_EPS) return best;

  r = *rec; /* the other side in */
  for (int i = 0; i < 5; ++i) {
    if (r.width - delta >= 0.5f) {
      r.x1 -= -r.dy * delta2; r.y1 -= r.dx * delta2;
      r.x2 -= -r.dy * delta2; r.y2 -= r.dx * delta2;
      r.width -= delta;
      float v = rect_nfa(c, &r);
      if (v > best) { best = v; *rec = r; }
    }
  }
  if (best > LSD_LOG_EPS) return best;

  r = *rec; /* finer precision again */
  for (int i = 0; i < 5; ++i) {
    r.p /= 2.0f;
    r.prec = r.p * (float)LSD_PI;
    float v = rect_nfa(c, &r);
    if (v > best) { best = v; *rec = r; }
  }
  return best;
}

/* ---- Density refinement ------------------------------------------------------------------------- */

static float rect_density(const Ctx* c, const Rect* r) {
  float ex = r->x2 - r->x1, ey = r->y2 - r->y1;
  float area = sqrtf(ex * ex + ey * ey) * r->width;
  return area > 0.0f ? (float)c->regSize / area : 1.0f;
}

static int reduce_radius(Ctx* c, float prec, float p, Rect* rec) {
  const int X = c->X;
  float density = rect_density(c, rec);
  if (density >= LSD_DENSITY_TH) return 1;
  const int seed = c->region[0];
  float sx = (float)PX(seed), sy = (float)PY(seed);
  float d1 = (sx - rec->x1) * (sx - rec->x1) + (sy - rec->y1) * (sy - rec->y1);
  float d2 = (sx - rec->x2) * (sx - rec->x2) + (sy - rec->y2) * (sy - rec->y2);
  float rad = sqrtf(d1 > d2 ? d1 : d2);
  while (density < LSD_DENSITY_TH) {
    rad *= 0.75f;
    float rad2 = rad * rad;
    for (int i = 0; i < c->regSize; ++i) {
      const int v = c->region[i];
      float ex = (float)PX(v) - sx, ey = (float)PY(v) - sy;
      if (ex * ex + ey * ey > rad2) {
        c->used[PY(v) * X + PX(v)] = PX_FREE;
        c->region[i] = c->region[c->regSize - 1];
        c->regSize--;
        i--;
      }
    }
    if (c->regSize < 2) return 0;
    region_to_rect(c, prec, p, rec);
    density = rect_density(c, rec);
  }
  return 1;
}

static int refine(Ctx* c, float prec, float p, Rect* rec) {
  const int X = c->X;
  if (rect_density(c, rec) >= LSD_DENSITY_TH) return 1;
  /* new tolerance: twice the spread of the level-line angles near the seed */
  const int seed = PY(c->region[0]) * X + PX(c->region[0]);
  float sx = (float)PX(c->region[0]), sy = (float)PY(c->region[0]);
  float cx = c->ux[seed], cy = c->uy[seed];
  float sum = 0.0f, sum2 = 0.0f;
  int n = 0;
  float w2 = rec->width * rec->width;
  for (int i = 0; i < c->regSize; ++i) {
    const int v = c->region[i];
    const int q = PY(v) * X + PX(v);
    c->used[q] = PX_FREE;
    float ex = (float)PX(v) - sx, ey = (float)PY(v) - sy;
    if (ex * ex + ey * ey < w2) {
      const float d = atan2f(cx * c->uy[q] - cy * c->ux[q], cx * c->ux[q] + cy * c->uy[q]);
      sum += d;
      sum2 += d * d;
      n++;
    }
  }
  const float mean = n > 0 ? sum / (float)n : 0.0f;
  const float var = n > 0 ? (sum2 - 2.0f * mean * sum) / (float)n + mean * mean : 0.0f;
  const float tau = 2.0f * sqrtf(var > 0.0f ? var : 0.0f);
  region_grow(c, seed, cosf(tau));
  if (c->regSize < 2) return 0;
  region_to_rect(c, prec, p, rec);
  if (rect_density(c, rec) < LSD_DENSITY_TH) return reduce_radius(c, prec, p, rec);
  return 1;
}

/* ---- Driver ------------------------------------------------------------------------------------- */

static lsd_tuples* lsd_run(const lsd_image* image, float scale, void* scratch, size_t scratchBytes);

lsd_tuples* lsd(const lsd_image* image) { return lsd_run(image, 0.8f, NULL, 0); }

lsd_tuples* lsd_scale(const lsd_image* image, float scale) { return lsd_run(image, scale, NULL, 0); }

lsd_tuples* engine_lsd_in(const lsd_image* image, void* scratch, size_t scratchBytes) {
  return lsd_run(image, 0.8f, scratch, scratchBytes);
}

/* The detector; its per-pixel planes live in scratch when it is large enough (and 16-byte aligned),
 * else in one block allocated for the call. */
static lsd_tuples* lsd_run(const lsd_image* image, float scale, void* scratch, size_t scratchBytes) {
  if (!image || !image->data || image->xsize == 0 || image->ysize == 0) return NULL;
  /* a smaller scale would need a Gaussian kernel wider than any image this detector takes */
  if (!(scale >= LSD_MIN_SCALE)) return NULL;
  if (image->xsize > 1u << 15 || image->ysize > 1u << 15) return NULL;
  const int inX = (int)image->xsize, inY = (int)image->ysize;
  if ((int64_t)inX * inY > (1 << 24)) return NULL;
  const int subsample = scale < 1.0f;
  const int X = subsample ? (int)ceilf((float)inX * scale) : inX;
  const int Y = subsample ? (int)ceilf((float)inY * scale) : inY;
  if (X < 1 || Y < 1) return NULL;

  const float sigma = subsample ? LSD_SIGMA_SCALE / scale : LSD_SIGMA_SCALE;
  const int h = (int)ceilf(sigma * sqrtf(2.0f * 2.0f * logf(10.0f)));
  const int taps = 2 * h + 1;

  const size_t N = (size_t)X * Y;
  size_t floats = 4 * N; /* scaled image, ux, uy, mag */
  if (subsample) floats += (size_t)inX * Y + (size_t)(X + Y) * taps;
  size_t ints = 2 * N + (subsample ? (size_t)(X + Y) * taps : 0);
  size_t bytes = floats * sizeof(float) + ints * sizeof(int) + N;
  const int ownBlock = !(scratch && scratchBytes >= bytes && ((uintptr_t)scratch & 15u) == 0);
  unsigned char* block = ownBlock ? (unsigned char*)malloc(bytes) : (unsigned char*)scratch;
  lsd_tuples* out = tuples_new();
  if (!block || !out) {
    if (ownBlock) free(block);
    lsd_tuples_free(out);
    return NULL;
  }
  float* fp = (float*)(void*)block;
  float* img = fp; fp += N;
  Ctx c;
  c.X = X;
  c.Y = Y;
  c.ux = fp; fp += N;
  c.uy = fp; fp += N;
  c.mag = fp; fp += N;
  float* tmp = NULL;
  float *wx = NULL, *wy = NULL;
  if (subsample) {
    tmp = fp; fp += (size_t)inX * Y;
    wx = fp; fp += (size_t)X * taps;
    wy = fp; fp += (size_t)Y * taps;
  }
  int* ip = (int*)(void*)fp;
  c.order = ip; ip += N;
  c.region = ip; ip += N;
  int *sx = NULL, *sy = NULL;
  if (subsample) {
    sx = ip; ip += (size_t)X * taps;
    sy = ip; ip += (size_t)Y * taps;
  }
  c.used = (unsigned char*)(void*)ip;

  /* Gaussian filter and subsampling, separable: vertically first into tmp (inX x Y, whole rows at a
   * time), then horizontally over the Y subsampled rows. */
  if (subsample) {
    build_kernels(X, inX, scale, sigma, h, sx, wx);
    build_kernels(Y, inY, scale, sigma, h, sy, wy);
    for (int y = 0; y < Y; ++y) {
      const int* s = sy + (size_t)y * taps;
      const float* w = wy + (size_t)y * taps;
      float* t = tmp + (size_t)y * inX;
      scale_row(t, image->data + (size_t)s[0] * inX, w[0], inX);
      for (int i = 1; i < taps; ++i) add_scaled_row(t, image->data + (size_t)s[i] * inX, w[i], inX);
    }
    for (int y = 0; y < Y; ++y) {
      const float* t = tmp + (size_t)y * inX;
      float* o = img + (size_t)y * X;
      for (int x = 0; x < X; ++x) {
        const int* s = sx + (size_t)x * taps;
        const float* w = wx + (size_t)x * taps;
        float v = 0.0f;
        if (taps == 7 && s[6] == s[0] + 6) {
          const float* q = t + s[0];
          v = w[0] * q[0] + w[1] * q[1] + w[2] * q[2] + w[3] * q[3] + w[4] * q[4] + w[5] * q[5] + w[6] * q[6];
        } else {
          for (int i = 0; i < taps; ++i) v += w[i] * t[s[i]];
        }
        o[x] = v;
      }
    }
  } else {
    memcpy(img, image->data, N * sizeof(float));
  }

  level_lines(&c, img);
  const int ordered = c.regSize;

  const float p = LSD_ANG_TH / 180.0f;
  const float prec = (float)LSD_PI * p;
  const float cosPrec = cosf(prec);
  c.logNT = 5.0f * (log10f((float)X) + log10f((float)Y)) / 2.0f + log10f(11.0f);
  const int minRegSize = (int)(-c.logNT / log10f(p));

  for (int o = 0; o < ordered; ++o) {
    int seed = c.order[o];
    if (c.used[seed] != PX_FREE) continue;
    region_grow(&c, seed, cosPrec);
    if (c.regSize < minRegSize) continue;
    Rect rec;
    region_to_rect(&c, prec, p, &rec);
    if (!refine(&c, prec, p, &rec)) continue;
    const float logNfa = rect_improve(&c, &rec);
    if (!(logNfa > LSD_LOG_EPS)) continue;
    float x1 = rec.x1 + 0.5f, y1 = rec.y1 + 0.5f, x2 = rec.x2 + 0.5f, y2 = rec.y2 + 0.5f, w = rec.width;
    if (subsample) {
      x1 /= scale; y1 /= scale; x2 /= scale; y2 /= scale; w /= scale;
    }
    if (!tuples_add(out, x1, y1, x2, y2, w)) {
      if (ownBlock) free(block);
      lsd_tuples_free(out);
      return NULL;
    }
  }
  if (ownBlock) free(block);
  return out;
}
