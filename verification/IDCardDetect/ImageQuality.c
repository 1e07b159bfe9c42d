/* Sharpness scores. See ImageQuality.h for the contract. */
#include "ImageQuality.h"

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

/* AVX2 paths are chosen at run time on x86-64; they give the same results as the portable code */
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUALITY_HAVE_AVX2 1
#include <immintrin.h>
#else
#define QUALITY_HAVE_AVX2 0
#endif

static inline int grey_of(const unsigned char* p, int oneByte) {
  return oneByte ? p[0] : (19595 * p[0] + 38469 * p[1] + 7472 * p[2]) >> 16;
}

#if QUALITY_HAVE_AVX2
/* Grey bytes of four-byte pixels, eight at a time, with the same integer rule; returns how many it did. */
__attribute__((target("avx2"))) static int grey_row4_avx2(const unsigned char* p, int count, unsigned char* out) {
  const __m256i low8 = _mm256_set1_epi32(255);
  const __m256i kb = _mm256_set1_epi32(19595), kg = _mm256_set1_epi32(38469), kr = _mm256_set1_epi32(7472);
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    const __m256i v = _mm256_loadu_si256((const __m256i*)(const void*)(p + 4 * (size_t)x));
    const __m256i b = _mm256_and_si256(v, low8);
    const __m256i g = _mm256_and_si256(_mm256_srli_epi32(v, 8), low8);
    const __m256i r = _mm256_and_si256(_mm256_srli_epi32(v, 16), low8);
    const __m256i y = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(b, kb), _mm256_mullo_epi32(g, kg)),
                         _mm256_mullo_epi32(r, kr)),
        16);
    const __m128i w = _mm_packus_epi32(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1));
    _mm_storel_epi64((__m128i*)(void*)(out + x), _mm_packus_epi16(w, w));
  }
  return x;
}
#endif

static int have_avx2(void) {
#if QUALITY_HAVE_AVX2
  return !engine_portable_only && __builtin_cpu_supports("avx2");
#else
  return 0;
#endif
}

/* One stored row of the score window as grey bytes (the common pixel sizes spelled out for speed). */
static void grey_row(const unsigned char* row, int first, int count, int pixelBytes, int oneByte, int avx2,
                     unsigned char* out) {
  const unsigned char* p = row + (size_t)first * (size_t)pixelBytes;
  if (oneByte) {
    for (int x = 0; x < count; ++x) out[x] = p[(size_t)x * (size_t)pixelBytes];
  } else if (pixelBytes == 4) {
    int x = 0;
#if QUALITY_HAVE_AVX2
    if (avx2) x = grey_row4_avx2(p, count, out);
#endif
    for (p += 4 * (size_t)x; x < count; ++x, p += 4)
      out[x] = (unsigned char)((19595 * p[0] + 38469 * p[1] + 7472 * p[2]) >> 16);
  } else if (pixelBytes == 3) {
    for (int x = 0; x < count; ++x, p += 3) out[x] = (unsigned char)((19595 * p[0] + 38469 * p[1] + 7472 * p[2]) >> 16);
  } else {
    for (int x = 0; x < count; ++x, p += pixelBytes) out[x] = (unsigned char)grey_of(p, 0);
  }
  (void)avx2;
}

/* The roots of one window row go into eight double sums by column modulo 8, each in column order, so the
 * vector row below and this one give the same sums; the absolute steps are summed exactly. */
static void score_row(const unsigned char* cur, const unsigned char* next, int x, int n, double acc[8],
                      int64_t* steps) {
  int64_t rowSteps = 0; /* up to 510 a column: an int would overflow on very wide windows */
  for (; x < n; ++x) {
    const int dx = cur[x + 1] - cur[x];
    const int dy = next[x] - cur[x];
    acc[x & 7] += (double)sqrtf((float)(dx * dx + dy * dy));
    rowSteps += abs(dx) + abs(dy);
  }
  *steps += rowSteps;
}

#if QUALITY_HAVE_AVX2
/* Columns 0 ... n - 1 of a row eight at a time (reads cur up to column n); returns how many it did. */
__attribute__((target("avx2"))) static int score_row_avx2(const unsigned char* cur, const unsigned char* next, int n,
                                                          double acc[8], int64_t* steps) {
  __m256d lo = _mm256_loadu_pd(acc), hi = _mm256_loadu_pd(acc + 4);
  __m128i st = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m128i c0 = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)(const void*)(cur + x)));
    const __m128i c1 = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)(const void*)(cur + x + 1)));
    const __m128i n0 = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)(const void*)(next + x)));
    const __m128i dx = _mm_sub_epi16(c1, c0), dy = _mm_sub_epi16(n0, c0);
    const __m128i p03 = _mm_unpacklo_epi16(dx, dy), p47 = _mm_unpackhi_epi16(dx, dy);
    const __m128i q03 = _mm_madd_epi16(p03, p03), q47 = _mm_madd_epi16(p47, p47); /* dx^2 + dy^2 */
    const __m256 r = _mm256_sqrt_ps(_mm256_cvtepi32_ps(_mm256_inserti128_si256(_mm256_castsi128_si256(q03), q47, 1)));
    lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(r)));
    hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(r, 1)));
    st = _mm_add_epi32(st, _mm_madd_epi16(_mm_add_epi16(_mm_abs_epi16(dx), _mm_abs_epi16(dy)), ones));
  }
  _mm256_storeu_pd(acc, lo);
  _mm256_storeu_pd(acc + 4, hi);
  int32_t part[4];
  _mm_storeu_si128((__m128i*)(void*)part, st);
  *steps += (int64_t)part[0] + part[1] + part[2] + part[3];
  return x;
}
#endif

float GetImageScore(const unsigned char* bitmap) {
  EngineBitmap bmp;
  if (!engine_bitmap_layout(bitmap, &bmp)) return 0.0f;
  const int R = (int)((double)bmp.height * 0.35);
  const int C = (int)((double)bmp.width * 0.6);
  const int first = (int)((double)bmp.width * 0.2);
  if (R < 2 || C < 2) return 0.0f; /* no pair of neighbours: nothing to measure */
  const int oneByte = bmp.bitCount / 8 == 1;
  const int avx2 = have_avx2();
  /* Two grey rows at a time; the sum only ever looks one row ahead. */
  unsigned char stackRows[2 * 1024];
  unsigned char* rows = C <= 1024 ? stackRows : (unsigned char*)malloc(2 * (size_t)C);
  if (!rows) return 0.0f;
  unsigned char* cur = rows;
  unsigned char* next = rows + C;
  const unsigned char* pixels = bitmap + bmp.offset;
  /* The grey window is taken in reverse row order: its row y is stored row R - 1 - y, and dy looks at its
   * row y + 1, i.e. the stored row below. So stored rows R - 1 ... 1 are summed, each with the step towards
   * the stored row before it, and stored row 0 only serves as their neighbour. The order matters (the
   * service's minimum is tuned on this score); the rows are read in place rather than copied. */
  grey_row(pixels + (size_t)(R - 1) * (size_t)bmp.stride, first, C, bmp.pixelBytes, oneByte, avx2, cur);
  /* The sum of sqrt(dx^2 + dy^2) + |dx| + |dy| is kept in two parts: the roots in double precision, the
   * absolute differences exactly as an integer. */
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t steps = 0;
  for (int stored = R - 1; stored >= 1; --stored) {
    grey_row(pixels + (size_t)(stored - 1) * (size_t)bmp.stride, first, C, bmp.pixelBytes, oneByte, avx2, next);
    int x = 0;
#if QUALITY_HAVE_AVX2
    if (avx2) x = score_row_avx2(cur, next, C - 1, acc, &steps);
#endif
    score_row(cur, next, x, C - 1, acc, &steps);
    unsigned char* t = cur;
    cur = next;
    next = t;
  }
  if (rows != stackRows) free(rows);
  double roots = 0.0;
  for (int k = 0; k < 8; ++k) roots += acc[k];
  return (float)((roots + (double)steps) / ((double)(R - 1) * (double)(C - 1)));
}

float Mean(const float* plane, unsigned int rows, unsigned int cols) {
  const size_t n = (size_t)rows * cols;
  if (!plane || n == 0) return 0.0f;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += (double)plane[i];
  return (float)(sum / (double)n);
}

float MSE(const float* plane, unsigned int rows, unsigned int cols) {
  const size_t n = (size_t)rows * cols;
  if (!plane || n < 1) return 0.0f;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += (double)plane[i];
  const double mean = sum / (double)n;
  double acc = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = (double)plane[i] - mean;
    acc += d * d / (double)n;
  }
  return (float)sqrt(acc);
}

static float clamp255(float v) {
  if (!(v > 0.0f)) return 0.0f; /* NaN too */
  return v > 255.0f ? 255.0f : v;
}

int MseNormal(float* plane, unsigned int rows, unsigned int cols, float mean, float deviation) {
  if (!plane) return 0;
  const size_t n = (size_t)rows * cols;
  if (n == 0) return 1;
  const float mu = Mean(plane, rows, cols);
  const float sigma = MSE(plane, rows, cols);
  /* zero deviation: the gain would be infinite; every value becomes the target mean */
  const float gain = sigma > 0.0f ? deviation / sigma : 0.0f;
  if (n >= 301) {
    float table[256];
    for (int i = 0; i < 256; ++i) table[i] = clamp255(gain * ((float)i - mu) + mean);
    for (size_t i = 0; i < n; ++i) {
      const float v = plane[i];
      const int idx = !(v > 0.0f) ? 0 : (v >= 255.0f ? 255 : (int)v);
      plane[i] = table[idx];
    }
  } else {
    for (size_t i = 0; i < n; ++i) plane[i] = clamp255(gain * (plane[i] - mu) + mean);
  }
  return 1;
}

int MseNormalize(unsigned char* bytes, unsigned int rows, unsigned int cols, unsigned int stride, float mean,
                 float deviation) {
  if (!bytes) return 0;
  const size_t n = (size_t)rows * cols;
  if (n == 0) return 1;
  float* plane = (float*)malloc(n * sizeof(float));
  if (!plane) return 0;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) plane[r * cols + c] = (float)bytes[r * stride + c];
  }
  MseNormal(plane, rows, cols, mean, deviation);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) bytes[r * stride + c] = (unsigned char)(int)plane[r * cols + c];
  }
  free(plane);
  return 1;
}

float VideoBlurDetect(const unsigned char* bitmap) {
  EngineBitmap bmp;
  if (!engine_bitmap_layout(bitmap, &bmp)) return 0.0f;
  const size_t W = (size_t)bmp.width, H = (size_t)bmp.height;
  const int oneByte = bmp.bitCount / 8 == 1;
  unsigned char* G = (unsigned char*)malloc(W * H);
  if (!G) return 0.0f;
  const unsigned char* pixels = bitmap + bmp.offset;
  for (size_t i = 0; i < H; ++i) {
    const unsigned char* src = pixels + i * (size_t)bmp.stride;
    unsigned char* dst = G + (H - 1 - i) * W;
    for (size_t x = 0; x < W; ++x) dst[x] = (unsigned char)grey_of(src + x * (size_t)bmp.pixelBytes, oneByte);
  }
  if (!MseNormalize(G, (unsigned)H, (unsigned)W, (unsigned)W, 130.0f, 80.0f)) {
    free(G);
    return 0.0f;
  }
  if (H - 1 < 2) {
    free(G);
    return 100.0f;
  }
  uint16_t* E = (uint16_t*)calloc(W * H, sizeof(uint16_t));
  if (!E) {
    free(G);
    return 0.0f;
  }
  for (size_t y = 1; y + 1 < H; ++y) {
    const unsigned char* a = G + (y - 1) * W;
    const unsigned char* b = a + W;
    const unsigned char* c = b + W;
    for (size_t x = 1; x + 1 < W; ++x) {
      const int v = a[x - 1] + 2 * b[x - 1] + c[x - 1] - a[x + 1] - 2 * b[x + 1] - c[x + 1];
      E[y * W + x] = (uint16_t)abs(v);
    }
  }
  for (size_t y = 1; y + 1 < H; ++y) {
    uint16_t* e = E + y * W;
    for (size_t x = 1; x + 1 < W; ++x) {
      if (e[x] < 50 || e[x] <= e[x - 1] || e[x] <= e[x + 1]) e[x] = 0;
    }
  }
  int64_t total = 0, edges = 0;
  const long w = (long)W;
  for (size_t y = 1; y + 1 < H; ++y) {
    /* g[w] is the next row's first pixel: the right walk's last comparison reads it, as the rule has it */
    const unsigned char* g = G + y * W;
    const uint16_t* e = E + y * W;
    for (long x = 1; x + 1 < w; ++x) {
      if (e[x] == 0) continue;
      long c = 0;
      const int rising = g[x] > g[x - 1];
      for (long k = x;;) {
        c++;
        if (k < 1) break;
        if (rising ? g[k] < g[k - 1] : g[k] > g[k - 1]) break;
        if (abs(g[k] - g[k - 1]) >= 51) break;
        int flat = 1;
        for (long j = k - 1; j >= k - 5 && j >= 0; --j) {
          if (abs(g[j] - g[k]) > 2) {
            flat = 0;
            break;
          }
        }
        if (flat) break;
        if (k >= 2) --k;
        else break;
      }
      const int falling = g[x] > g[x + 1];
      for (long k = x; k < w; ++k) {
        c++;
        if (falling ? g[k] < g[k + 1] : g[k] > g[k + 1]) break;
        if (abs(g[k] - g[k + 1]) > 50) break;
        int flat = 1;
        for (long j = k + 1; j <= k + 5 && j < w; ++j) {
          if (abs(g[j] - g[k]) > 2) {
            flat = 0;
            break;
          }
        }
        if (flat) break;
      }
      total += c - 1;
      edges++;
    }
  }
  free(E);
  free(G);
  return 100.0f - (float)total / (float)(edges + 1);
}
