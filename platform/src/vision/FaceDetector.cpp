/*
 * Finds faces through a backend that works on the upright image and reports them in the
 * coordinates of the stored image. The orientation, 1 to 8, tells how stored pixels turn into
 * upright ones, and the two point functions convert in either direction. Image points have their
 * origin at the bottom left, upright points at the top left.
 */
#include "platform/vision/FaceDetector.h"

#include <algorithm>
#include <tuple>

#include "FaceDetectorBackend.h"

namespace platform {

FaceDetector::FaceDetector(const FaceDetectorOptions& options) : m_options(options) {}
FaceDetector::~FaceDetector() = default;

std::shared_ptr<FaceDetector> FaceDetector::create(const FaceDetectorOptions& options) {
  auto detector = std::shared_ptr<FaceDetector>(new FaceDetector(options));
  detector->m_backend.reset(vision_detail::makeBackend());
  return detector;
}

bool FaceDetector::isAvailable() { return vision_detail::backendAvailable(); }

namespace {
// Values outside 1 to 8 count as 1, the unrotated case.
int normalisedOrientation(int orientation) { return orientation >= 1 && orientation <= 8 ? orientation : 1; }
}  // namespace

// Stored rows top-down (x, y) → upright (u, v), in continuous pixel coordinates:
//   1 (x, y)   2 (W−x, y)   3 (W−x, H−y)   4 (x, H−y)   5 (y, x)   6 (H−y, x)   7 (H−y, W−x)   8 (y, W−x)
Point FaceDetector::uprightPointFromImage(Point p, int width, int height, int orientation) {
  // Width and height are those of the stored image. With 100 by 80 and orientation 6, the point
  // (10, 20) has y = 60 from the top and maps to (20, 10).
  const double W = width, H = height, x = p.x, y = H - p.y;
  switch (normalisedOrientation(orientation)) {
    case 2: return {W - x, y};
    case 3: return {W - x, H - y};
    case 4: return {x, H - y};
    case 5: return {y, x};
    case 6: return {H - y, x};
    case 7: return {H - y, W - x};
    case 8: return {y, W - x};
    default: return {x, y};
  }
}

// Exact inverse of uprightPointFromImage() for the same size and orientation: (20, 10) from the
// example there returns to (10, 20). For 5 to 8 the axes swap, so u runs along the stored height.
Point FaceDetector::imagePointFromUpright(Point p, int width, int height, int orientation) {
  const double W = width, H = height, u = p.x, v = p.y;
  double x = u, y = v;
  switch (normalisedOrientation(orientation)) {
    case 2: x = W - u; y = v; break;
    case 3: x = W - u; y = H - v; break;
    case 4: x = u; y = H - v; break;
    case 5: x = v; y = u; break;
    case 6: x = v; y = H - u; break;
    case 7: x = W - v; y = H - u; break;
    case 8: x = W - v; y = u; break;
    default: break;
  }
  return {x, H - y};
}

std::vector<FaceFeature> FaceDetector::featuresInImage_options(const CIImage& image, const FaceFeatureOptions& options) {
  const int orientation = normalisedOrientation(options.imageOrientation.value_or(1));
  std::vector<Rect> upright;
  {
    // The lock covers only the backend call, so concurrent callers take turns there; the
    // conversion below uses local data.
    std::lock_guard<std::mutex> lock(m_mutex);
    upright = vision_detail::detectUpright(*m_backend, image, orientation, m_options.accuracy);
  }
  std::vector<FaceFeature> faces;
  faces.reserve(upright.size());
  for (const Rect& r : upright) {
    // Flips and rotations can change which corner is lowest, so two opposite corners are mapped
    // and the rectangle rebuilt from their minimum and distance. With orientation 1 and height 80,
    // a 30 by 10 box at (10, 20) gives (10, 60) and (40, 50), hence origin (10, 50).
    const Point a = imagePointFromUpright(r.origin, image.width(), image.height(), orientation);
    const Point b = imagePointFromUpright({r.maxX(), r.maxY()}, image.width(), image.height(), orientation);
    faces.push_back({Rect::make(std::min(a.x, b.x), std::min(a.y, b.y), std::abs(a.x - b.x), std::abs(a.y - b.y))});
  }
  // Largest face first, by negated area; equal areas are ordered by x, then y, so the result does
  // not depend on the backend's order.
  std::sort(faces.begin(), faces.end(), [](const FaceFeature& l, const FaceFeature& r) {
    const double la = l.bounds.width() * l.bounds.height(), ra = r.bounds.width() * r.bounds.height();
    return std::make_tuple(-la, l.bounds.origin.x, l.bounds.origin.y) <
           std::make_tuple(-ra, r.bounds.origin.x, r.bounds.origin.y);
  });
  return faces;
}

}  // namespace platform
