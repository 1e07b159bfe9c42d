/* EngineBitmap.h - private to the engine: reading and checking a bitmap file's header.
 *
 * One rule for every entry point: stride S = ((B * W / 8) + 3) & ~3, replaced by biSizeImage / H when
 * biSizeImage exceeds H * W * B' / 8 (B' = 24 when S / W > 3, else B); P = S / W; pixels at 54, or 1078 for
 * 8 bits. The header is accepted only when W >= 1, H >= 1, B is 8, 24 or 32 and the pixel data ends within
 * 31 bits, so that every later product fits an int. Not thread-hostile: no state.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EngineBitmap {
  int32_t width;      /* W */
  int32_t height;     /* H */
  int32_t bitCount;   /* B */
  uint32_t sizeImage; /* biSizeImage as stored */
  int32_t stride;     /* S */
  int32_t pixelBytes; /* P */
  int32_t offset;     /* 54 or 1078 */
  int64_t dataSize;   /* S * H */
} EngineBitmap;

/* Little-endian field readers (no alignment assumed). */
uint32_t engine_u32(const unsigned char* p);
int32_t engine_s32(const unsigned char* p);
uint16_t engine_u16(const unsigned char* p);
void engine_put_u32(unsigned char* p, uint32_t v);
void engine_put_u16(unsigned char* p, uint16_t v);

/* 1 and the layout when the header is consistent, else 0. Reads the first 54 bytes only. */
int engine_bitmap_layout(const unsigned char* bitmap, EngineBitmap* out);

#ifdef __cplusplus
}
#endif
