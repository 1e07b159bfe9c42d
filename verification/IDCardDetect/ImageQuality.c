/* Sharpness scores. See ImageQuality.h for the contract. */
#include "ImageQuality.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "EngineBitmap.h"

static inline int grey_of(const unsigned char* p, int oneByte) {
  return oneByte ? p[0] : (19595 * p[0] + 38469 * p[1] + 7472 * p[2]) >> 16;
}

/* One stored row of the score window as grey bytes (the common pixel sizes spelled out for speed). */
static void grey_row(const unsigned char* row, int first, int count, int pixelBytes, int oneByte,
                     unsigned char* out) {
  const unsigned char* p = row + (size_t)first * (size_t)pixelBytes;
  if (oneByte) {
    for (int x = 0; x < count; ++x) out[x] = p[(size_t)x * (size_t)pixelBytes];
  } else if (pixelBytes == 4) {
    for (int x = 0; x < count; ++x, p += 4) out[x] = (unsigned char)((19595 * p[0] + 38469 * p[1] + 7472 * p[2]) >> 16);
  } else if (pixelBytes == 3) {
    for (int x = 0; x < count; ++x, p += 3) out[x] = (unsigned char)((19595 * p[0] + 38469 * p[1] + 7472 * p[2]) >> 16);
  } else {
    for (int x = 0; x < count; ++x, p += pixelBytes) out[x] = (unsigned char)grey_of(p, 0);
  }
}

float GetImageScore(const unsigned char* bitmap) {
  EngineBitmap bmp;
  if (!engine_bitmap_layout(bitmap, &bmp)) return 0.0f;
  const int R = (int)((double)bmp.height * 0.35);
  const int C = (int)((double)bmp.width * 0.6);
  const int first = (int)((double)bmp.width * 0.2);
  if (R < 2 || C < 2) return 0.0f; /* no pair of neighbours: nothing to measure */
  const int oneByte = bmp.bitCount / 8 == 1;
  /* Two grey rows at a time; the sum only ever looks one row ahead. */
  unsigned char stackRows[2 * 1024];
  unsigned char* rows = C <= 1024 ? stackRows : (unsigned char*)malloc(2 * (size_t)C);
  if (!rows) return 0.0f;
  unsigned char* cur = rows;
  unsigned char* next = rows + C;
  const unsigned char* pixels = bitmap + bmp.offset;
  grey_row(pixels, first, C, bmp.pixelBytes, oneByte, cur);
  /* The sum of sqrt(dx^2 + dy^2) + |dx| + |dy| is kept in two parts: the roots in floating point, the
   * absolute differences exactly as an integer. */
  double roots = 0.0;
  int64_t steps = 0;
  for (int y = 0; y <= R - 2; ++y) {
    grey_row(pixels + (size_t)(y + 1) * (size_t)bmp.stride, first, C, bmp.pixelBytes, oneByte, next);
    float rowRoots = 0.0f;
    int rowSteps = 0;
    for (int x = 0; x <= C - 2; ++x) {
      const int dx = cur[x + 1] - cur[x];
      const int dy = next[x] - cur[x];
      rowRoots += sqrtf((float)(dx * dx + dy * dy));
      rowSteps += abs(dx) + abs(dy);
    }
    roots += (double)rowRoots;
    steps += rowSteps;
    unsigned char* t = cur;
    cur = next;
    next = t;
  }
  if (rows != stackRows) free(rows);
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
