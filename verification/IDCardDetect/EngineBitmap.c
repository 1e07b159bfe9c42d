/* Bitmap header reading shared by the engine's units; see EngineBitmap.h. */
#include "EngineBitmap.h"

/* No fused multiply-add: the single-precision steps round where they are written, on every target and in
 * the vector paths alike (GCC ignores the pragma and gets -ffp-contract=off from the build). */
#if !defined(__GNUC__) || defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#include <stddef.h>

uint32_t engine_u32(const unsigned char* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

int32_t engine_s32(const unsigned char* p) {
  uint32_t u = engine_u32(p);
  return u <= (uint32_t)INT32_MAX ? (int32_t)u : (int32_t)(u - (uint32_t)INT32_MAX - 1u) + INT32_MIN;
}

uint16_t engine_u16(const unsigned char* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

void engine_put_u32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v & 0xFFu);
  p[1] = (unsigned char)((v >> 8) & 0xFFu);
  p[2] = (unsigned char)((v >> 16) & 0xFFu);
  p[3] = (unsigned char)((v >> 24) & 0xFFu);
}

void engine_put_u16(unsigned char* p, uint16_t v) {
  p[0] = (unsigned char)(v & 0xFFu);
  p[1] = (unsigned char)((v >> 8) & 0xFFu);
}

int engine_bitmap_layout(const unsigned char* bitmap, EngineBitmap* out) {
  if (!bitmap || !out) return 0;
  const int64_t W = engine_s32(bitmap + 18);
  const int64_t H = engine_s32(bitmap + 22);
  const int64_t B = engine_u16(bitmap + 28);
  const uint32_t sizeImage = engine_u32(bitmap + 34);
  if (W < 1 || H < 1) return 0;
  if (B != 8 && B != 24 && B != 32) return 0;
  int64_t S = ((B * W / 8) + 3) / 4 * 4;
  const int64_t Bp = (S / W > 3) ? 24 : B;
  /* H * W * B' / 8 in 64 bits; beyond 2^32 pixels no 32-bit biSizeImage can exceed it */
  const int64_t hw = H * W;
  if (hw <= ((int64_t)1 << 32) && (int64_t)sizeImage > hw * Bp / 8) S = (int64_t)sizeImage / H;
  const int64_t offset = (B == 8) ? 1078 : 54;
  if (S < 1 || S > INT32_MAX) return 0;
  const int64_t data = S * H; /* both below 2^31: no overflow in 64 bits */
  if (data > (int64_t)INT32_MAX - offset) return 0;
  out->width = (int32_t)W;
  out->height = (int32_t)H;
  out->bitCount = (int32_t)B;
  out->sizeImage = sizeImage;
  out->stride = (int32_t)S;
  out->pixelBytes = (int32_t)(S / W);
  out->offset = (int32_t)offset;
  out->dataSize = data;
  return 1;
}

int engine_portable_only = 0;
