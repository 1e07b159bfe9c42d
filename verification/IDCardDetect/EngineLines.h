/* EngineLines.h - private to the engine: the line-record stages of detection and judgement.
 *
 * Detection and judgement both turn the detector's tuples into LineRecords and decide on them; these entry
 * points run those stages on given tuples, so that the rules can be checked with exact fixtures. The
 * public entry points call them with the detector's output. No state; the detection alternation stays in
 * IDCardDetect_DetectPoints.
 */
#pragma once

#include <stddef.h>

#include "IDCardDetect.h"
#include "lsd.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EngineScale {
  float s;        /* 156 / W, as a float */
  int32_t width;  /* W */
  int32_t height; /* H */
} EngineScale;

/* The working image of detection and judgement (luma 0: darkest channel with the 3 x 3 minimum; 1: luma), or
 * NULL for a bitmap the handle cannot take or the float image not allocated. Release with lsd_image_free. */
lsd_image* engine_working_image(IDCardDetectHandle* handle, const unsigned char* bitmap, int luma);

/* lsd() with its per-pixel scratch in the given buffer when it is large enough and 16-byte aligned (the
 * handle's rowCopy, which detection and judgement do not otherwise need), else allocated. */
lsd_tuples* engine_lsd_in(const lsd_image* image, void* scratch, size_t scratchBytes);

/* Intake of one tuple (x1, y1, x2, y2, ...): 1 and the record; 0 for values outside +-1e6 or NaN. */
int engine_record_from_tuple(const float* tuple, LineRecord* record);

/* One detection pass (second = 0 darkest-channel rules, 1 luma rules) over the first 100 tuples; img is the
 * pass's working image (its size is w' x h'; the first pass reads it for the shading test). 1 with the
 * corners written in full resolution, else 0. */
int engine_detect_from_tuples(const float* tuples, unsigned int count, unsigned int dim, const lsd_image* img,
                              const EngineScale* scale, float a, float f, int second, float corners[8]);

/* The judgement's decision over the first 100 tuples for a w' x h' working image: 1 good, 0 bad. */
int engine_judge_from_tuples(const float* tuples, unsigned int count, unsigned int dim, int wp, int hp);

/* The candidate rule of a detection pass for one record (1 admitted), with angle tolerance a and band f. */
int engine_admit(const LineRecord* record, int wp, int hp, float a, float f, int second);

/* |atan(slope)| in degrees, 0 ... 90, in double precision rounded once to float: a line record's angle and
 * the rectification's edge angles are the same number for the same slope. */
float engine_slope_degrees(float slope);

/* Non-zero: the engine keeps to its portable code even where the processor has vector paths (for tests
 * that compare the two; set it between calls, not during one). */
extern int engine_portable_only;

#ifdef __cplusplus
}
#endif
