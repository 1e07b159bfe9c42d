/* IDCardDetect.h - identity-card corner detection, judgement and perspective rectification
 *
 * Plain functions over caller-owned handles and buffers: no threads, no I/O, no logging. The capture screens
 * hand in one camera frame at a time, cut to the card band and stored as an in-memory bitmap file.
 *
 * BITMAP LAYOUT (every image argument and result)
 *   A complete Windows bitmap file in one contiguous buffer, little-endian fields:
 *     offset  0  2 bytes  bfType        copied, not checked
 *     offset  2  4 bytes  bfSize        copied (rewritten by rectification)
 *     offset 14  4 bytes  biSize        copied
 *     offset 18  4 bytes  biWidth       W, signed, must be >= 1
 *     offset 22  4 bytes  biHeight      H, signed, must be >= 1 (a row count; bottom-up frames)
 *     offset 28  2 bytes  biBitCount    B: 8, 24 or 32 (frames are 32, rectified output is 24)
 *     offset 34  4 bytes  biSizeImage   used only by the stride rule
 *   Pixels start at byte 54, or 1078 when B is 8 (a 256 x 4-byte palette lies between); bfOffBits is not
 *   read. Row stride S = ((B * W / 8) + 3) rounded down to a multiple of 4; when biSizeImage exceeds
 *   H * W * B' / 8 (B' = 24 when S / W > 3, else B), S = biSizeImage / H. Bytes per pixel P = S / W; the
 *   first three bytes of a pixel are channels 0, 1, 2 (blue, green, red in the screens' frames). In 8-bit
 *   bitmaps, and wherever P < 3, the pixel's first byte stands for all three channels.
 *   THE CALLER GUARANTEES that the buffer holds at least the header, the palette if any, and S * H pixel
 *   bytes. The engine checks everything else: a header with W or H below 1, another bit depth, sizes that
 *   overflow 31 bits, or pixel data that does not fit the handle's buffers gives the function's failure
 *   code, without reading or writing outside the buffers.
 *
 * COORDINATES
 *   x = pixel column from the left; y = stored row index (row 0 = first row of the pixel data, which is the
 *   bottom row of a bottom-up frame). "Top" means smaller y. CardCorners are eight floats in full-resolution
 *   stored-row coordinates, corners in the order top-left, top-right, bottom-left, bottom-right (across the
 *   top edge, then across the bottom edge, not around the quadrilateral).
 *
 * HANDLE AND OWNERSHIP
 *   IDCardDetect_CreateHandle(w, h) allocates, for the nominal frame size w x h (the screens use 720 x 450):
 *     work        14 * (h + 3) * w + 2 * h bytes   (workSize); rectification writes its output here
 *     rowCopy     4 * (h + 3) * w + 2 * h bytes    bounds the input pixel data (S * H) of every call
 *     greyBuffer  2 * w * h + 3 * h bytes          the downscaled grey working image
 *   For 720 x 450: 4,567,140, 1,305,540 and 649,350 bytes. The caller owns the handle and releases it with
 *   IDCardDetect_DeleteHandle. The bitmap returned by IDCardDetect_RotateImage lies inside `work` (at
 *   `workAligned`) and stays valid until the next IDCardDetect_RotateImage on that handle or its deletion.
 *   IDCardDetect_DetectPoints and IDCardDetect_JudgeImage do not disturb it.
 *
 * RETURN CODES
 *   IDCardDetect_CreateHandle   handle, or NULL (w or h below 1, sizes beyond 31 bits, or no memory)
 *   IDCardDetect_DeleteHandle   0; -2 for a NULL handle
 *   IDCardDetect_DetectPoints   1 found (all eight corners written); 0 not found, NULL argument, bad or
 *                               oversized bitmap, no memory (corners then untouched)
 *   IDCardDetect_RotateImage    1 warped and judged good (*out = 24-bit bitmap inside the handle);
 *                               0 warped but judged bad (*out = NULL); -1 NULL argument, bad or oversized
 *                               bitmap, non-finite or absurd corners (|v| > 1e6), unsupported pixel layout
 *                               (the perspective warp of an 8-bit bitmap; a crop to one byte per pixel
 *                               from more), or no memory in the judgement (*out NULL or not to be used).
 *                               Corners outside the frame are allowed: the crop reads row * Si + column *
 *                               Pi (+ 0, 1, 2), which may run into the neighbouring pixel or row, and only
 *                               a read that would leave the pixel data is held at the frame's nearest
 *                               pixel; the warp leaves pixels without a source untouched.
 *   IDCardDetect_JudgeImage     1 good; 0 bad, too small (working image under 20 x 20), NULL argument or bad
 *                               bitmap; -1 no memory
 *   BitmapConvertBmp            0 done; -1 bad argument (see below)
 *
 * DETECTION STATE
 *   One process-wide byte alternates the second detection pass between failing calls (a first-pass failure
 *   runs the luma pass on every other call). It is read and written without synchronisation.
 *
 * THREADS
 *   A handle is used by one thread at a time; IDCardDetect_DetectPoints is not re-entrant because of the
 *   alternation byte. The screens call the engine from their one serial frame queue.
 *
 * MEMORY PER CALL
 *   Detection and judgement allocate one float working image (about 156 x 97) and the detector's result
 *   list, released before return; the detector's scratch planes live in rowCopy (the pixels are sampled
 *   in place, in the row-reversed order the working image needs, so rowCopy holds no copy of the frame).
 *   Rectification allocates nothing beyond the judgement's. GetImageScore allocates nothing for windows up
 *   to 1024 columns.
 */
#pragma once

#include <stdint.h>

#include "lsd.h"

#ifndef IDCARDDETECT_API
#define IDCARDDETECT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Four corners (x, y) in the order TL, TR, BL, BR. */
typedef float CardCorners[8];

typedef struct IDCardDetectHandle {
  uint32_t workSize;          /* bytes of work */
  unsigned char* work;        /* as allocated */
  unsigned char* workAligned; /* work rounded up to 16; after a rectification: its output bitmap */
  unsigned char* rowCopy;
  unsigned char* greyBuffer;
  /* read-only capacities, filled at creation */
  uint32_t rowCopySize;
  uint64_t greySize;
} IDCardDetectHandle;

/* One line segment candidate in working-image coordinates. */
typedef struct LineRecord {
  int32_t x1, x2, y1, y2; /* note: both x before both y */
  float slope;            /* (y1 - y2) / (x1 - x2); 1,000,000 when vertical */
  float angle;            /* |atan(slope)| in degrees, 0 ... 90 */
  float intercept;        /* y1 - x1 * slope; 0 when vertical */
  float length;
  float midX, midY;       /* integer-divided midpoint */
  int32_t valid;
} LineRecord;

#define IDCARDDETECT_MAX_LINES 100

typedef struct LineList {
  LineRecord lines[IDCARDDETECT_MAX_LINES];
  int32_t count;
} LineList;

/* Row-major 3 x 3 projective matrix for row vectors: (x, y) maps to
 * ((a11 x + a21 y + a31) / w, (a12 x + a22 y + a32) / w) with w = a13 x + a23 y + a33. */
typedef struct PerspectiveTransform {
  float a11, a12, a13, a21, a22, a23, a31, a32, a33;
} PerspectiveTransform;

IDCARDDETECT_API IDCardDetectHandle* IDCardDetect_CreateHandle(int width, int height);
IDCARDDETECT_API int IDCardDetect_DeleteHandle(IDCardDetectHandle* handle);

/* Finds the card's corners; a = angle tolerance in degrees (screens: 10), f = band fraction (screens: 0.1). */
IDCARDDETECT_API int IDCardDetect_DetectPoints(IDCardDetectHandle* handle, const unsigned char* bitmap,
                                               float corners[8], float a, float f);

/* Warps the card upright into a bitmap of the frame's size inside the handle, then judges it. */
IDCARDDETECT_API int IDCardDetect_RotateImage(IDCardDetectHandle* handle, const unsigned char* bitmap,
                                              unsigned char** out, const float corners[8]);

/* Judges a rectified card: bad when a long straight line stands inside the top, left or right band. */
IDCARDDETECT_API int IDCardDetect_JudgeImage(IDCardDetectHandle* handle, const unsigned char* bitmap);

/* Writes the 14-byte file header ("BM", bfSize = 54 + S * height, zeros) and the 24-bit pixel rows (bytes 1,
 * 2, 3 of every 4-byte source pixel, rows padded with zeros to S = (3 * width + 3) & ~3) from byte 54 on;
 * flip 1 stores source row r as row height - 1 - r. The information header (bytes 14-53) is left to the
 * caller. Returns -1 without writing for height or width below 1, NULL pointers or a size beyond 31 bits;
 * -1 after writing the file header for a flip other than 0 or 1; else 0. dest must hold 54 + S * height. */
IDCARDDETECT_API int BitmapConvertBmp(const unsigned char* source, int height, int width, unsigned char* dest,
                                      int flip);

/* Merges records that lie on one line (in place); always 0. Any int end points are taken (spans in 64 bits). */
IDCARDDETECT_API int comBineLines(LineList* list);

/* Geometry helpers (Heckbert's square-to-quadrilateral mapping). Quadrilateral corners (x0, y0) ... (x3, y3)
 * correspond to the unit square's (0, 0), (1, 0), (1, 1), (0, 1). */
IDCARDDETECT_API PerspectiveTransform getPerspectiveTransform(float a11, float a21, float a31, float a12,
                                                              float a22, float a32, float a13, float a23,
                                                              float a33);
IDCARDDETECT_API PerspectiveTransform squareToQuadrilateral(float x0, float y0, float x1, float y1, float x2,
                                                            float y2, float x3, float y3);
IDCARDDETECT_API PerspectiveTransform quadrilateralToSquare(float x0, float y0, float x1, float y1, float x2,
                                                            float y2, float x3, float y3);
IDCARDDETECT_API PerspectiveTransform buildAdjoint(PerspectiveTransform m);
/* B * A: the map that applies b first and then a. */
IDCARDDETECT_API PerspectiveTransform times2(PerspectiveTransform a, PerspectiveTransform b);
/* Maps quadrilateral 1's corners onto quadrilateral 2's corresponding corners. */
IDCARDDETECT_API PerspectiveTransform quadrilateralToQuadrilateral(
    float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3, float u0, float v0,
    float u1, float v1, float u2, float v2, float u3, float v3);
/* Transforms the n / 2 (x, y) pairs of points in place; returns m. */
IDCARDDETECT_API PerspectiveTransform transformPoints(PerspectiveTransform m, float* points, int n);

#ifdef __cplusplus
}
#endif
