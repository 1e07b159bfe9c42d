/* Identity-card rectification: the perspective mapping and the warp that brings the card upright. See
 * IDCardDetect.h for the contract.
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
  return engine_slope_degrees((by - ay) / (bx - ax));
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
