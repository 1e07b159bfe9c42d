/* lsd.h - line segment detector, single precision
 *
 * An implementation of LSD as published by R. Grompone von Gioi, J. Jakubowicz, J.-M. Morel and G. Randall,
 * "LSD: a Line Segment Detector", Image Processing On Line 2 (2012): Gaussian subsampling, level-line field,
 * pseudo-ordering of the pixels by gradient magnitude, region growing within an angle tolerance, rectangle
 * approximation, a contrario validation by the number of false alarms (NFA), density refinement and
 * rectangle improvement. Written from the paper's description; all image data and results are floats, and
 * every step computes in single precision except the number of false alarms' log-gamma terms and the
 * binomial tail built on them (double: the terms nearly cancel, and the tail leaves the float range).
 *
 * IMAGE
 *   lsd_image is a row-major array of xsize * ysize floats (sample (x, y) at data[x + y * xsize]). Create it
 *   with lsd_image_new (contents undefined) or lsd_image_new_filled and release it with lsd_image_free; the
 *   record and its samples are one allocation, so `data` is neither freed nor replaced on its own.
 *
 * RESULT
 *   lsd() and lsd_scale() return a newly allocated lsd_tuples list of 5-tuples (x1, y1, x2, y2, width), one
 *   per segment, in the detector's output order (seeds by decreasing gradient magnitude). Coordinates are
 *   in pixels of the input image with the half-pixel convention: the centre of pixel (x, y) is (x + 0.5,
 *   y + 0.5). Release the list with lsd_tuples_free. The list is NULL when the image is NULL or empty or
 *   when memory ran out; an image without segments gives a list of size 0. The detector never ends the
 *   process and keeps no state between calls.
 *
 * PARAMETERS (fixed)
 *   scale 0.8 for lsd() (lsd_scale() takes it; 1.0 or more means no subsampling), sigma_scale 0.6, quant 2.0,
 *   ang_th 22.5 degrees, log_eps 0.0, density_th 0.7, n_bins 1024, max_grad 255.0.
 *
 * MEMORY
 *   One scratch block per call (all per-pixel planes, the ordering and the region), released before
 *   return, plus the result list (room for 128 tuples, grown when needed). The detection engine lends the
 *   detector a handle buffer for the scratch instead.
 *
 * LIMITS
 *   Images of at most 32768 samples on a side and 2^24 samples in all; larger ones give NULL. Samples may
 *   be any float: values whose gradient is not finite are points without a direction, never part of a
 *   segment.
 *
 * THREADS
 *   Re-entrant: calls on different images may run on different threads at the same time.
 */
#pragma once

#ifndef LSD_API
#define LSD_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lsd_image_s {
  float* data;
  unsigned int xsize;
  unsigned int ysize;
} lsd_image;

typedef struct lsd_tuples_s {
  unsigned int size;     /* number of tuples */
  unsigned int dim;      /* values per tuple: 5 */
  unsigned int max_size; /* tuples the storage holds */
  float* values;         /* size * dim values */
} lsd_tuples;

/* A new image of xsize * ysize floats with undefined contents, or NULL (zero size or no memory). */
LSD_API lsd_image* lsd_image_new(unsigned int xsize, unsigned int ysize);
/* The same with every sample set to value. */
LSD_API lsd_image* lsd_image_new_filled(unsigned int xsize, unsigned int ysize, float value);
LSD_API void lsd_image_free(lsd_image* image);
LSD_API void lsd_tuples_free(lsd_tuples* list);

/* Segments of image with the standard subsampling 0.8. */
LSD_API lsd_tuples* lsd(const lsd_image* image);
/* Segments of image with the given subsampling factor: 1 or more disables subsampling; below 1/1024 (or not
 * a number) the list is NULL. */
LSD_API lsd_tuples* lsd_scale(const lsd_image* image, float scale);

#ifdef __cplusplus
}
#endif
