/* ImageQuality.h - sharpness scores of camera frames
 *
 * GetImageScore is the score the capture screens use: the mean gradient strength in a fixed window (the
 * stored rows 0 ... trunc(0.35 H) - 1, columns trunc(0.2 W) ... + trunc(0.6 W) - 1), higher is sharper.
 * The window is taken in reverse row order: stored rows R - 1 ... 1 are summed, each with its step towards
 * the stored row before it (stored row 0 is only their neighbour).
 * VideoBlurDetect normalises contrast (mean 130, deviation 80), thins the horizontal Sobel response and
 * returns 100 minus the mean width of the vertical edges; higher is sharper, at most 100. Mean, MSE,
 * MseNormal and MseNormalize are its helpers, usable on their own.
 *
 * BITMAP LAYOUT
 *   As IDCardDetect.h: a bitmap file in one buffer, W = biWidth >= 1, H = biHeight >= 1, B = biBitCount 8,
 *   24 or 32, pixels at 54 (1078 for 8 bits), stride S and bytes per pixel P by the shared stride rule. The
 *   grey value of a pixel is its byte when B / 8 is 1, else (19595 b0 + 38469 b1 + 7472 b2) >> 16 over its
 *   first three bytes. The caller guarantees that the buffer holds the header and S * H pixel bytes; a
 *   header that is inconsistent (see IDCardDetect.h) gives a score of 0 without reading pixels.
 *
 * RESULTS AND CHOICES
 *   GetImageScore: 0 or more; 0 as well when the window has fewer than two rows or columns, for a bad header
 *   and when its scratch row buffers cannot be allocated.
 *   VideoBlurDetect: at most 100; 100 for bitmaps under three rows; 0 for a bad header or when a scratch
 *   buffer cannot be allocated (a frame that could not be measured is never taken for a sharp one).
 *   Mean: 0 for an empty or NULL plane. MSE: population standard deviation, 0 for an empty or NULL plane.
 *   MseNormal: 0 for a NULL plane, else 1; a plane of zero deviation (infinite gain) becomes the target mean
 *   everywhere (clamped to 0 ... 255); values outside 0 ... 255 index the 256-entry table at its ends.
 *   MseNormalize: 1 when done, 0 for a NULL plane or when its float plane cannot be allocated (bytes
 *   unchanged).
 *
 * MEMORY AND THREADS
 *   Scratch buffers are allocated per call and released before return; nothing is kept between calls, and
 *   the functions may run on several threads at once.
 */
#pragma once

#ifndef IDCARDDETECT_API
#define IDCARDDETECT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

IDCARDDETECT_API float GetImageScore(const unsigned char* bitmap);
IDCARDDETECT_API float VideoBlurDetect(const unsigned char* bitmap);

IDCARDDETECT_API float Mean(const float* plane, unsigned int rows, unsigned int cols);
IDCARDDETECT_API float MSE(const float* plane, unsigned int rows, unsigned int cols);
IDCARDDETECT_API int MseNormal(float* plane, unsigned int rows, unsigned int cols, float mean, float deviation);
IDCARDDETECT_API int MseNormalize(unsigned char* bytes, unsigned int rows, unsigned int cols, unsigned int stride,
                                  float mean, float deviation);

#ifdef __cplusplus
}
#endif
