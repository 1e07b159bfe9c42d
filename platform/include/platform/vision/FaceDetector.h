// A detector of frontal faces in core images.
//
//   auto detector = platform::FaceDetector::create({platform::DetectorAccuracy::Low});
//   auto faces = detector->featuresInImage_options(*image, {.imageOrientation = 6});
//   for (const auto& face : faces) use(face.bounds);     // frame pixels, origin bottom left
//
// Image orientation (the EXIF values 1…8) tells how the image's stored rows stand to the upright
// picture: 1 upright, 3 turned by 180°, 6 to be turned 90° clockwise to stand upright (a landscape
// sensor frame of a phone held upright), 8 to be turned 90° counter-clockwise, 2, 4, 5 and 7 the
// mirrored forms. The detector turns the picture upright, looks for upright faces there and gives
// their bounds back in the unturned image's coordinates (pixels, origin at the bottom left, x along
// the stored rows), so that for a 1280 × 720 frame x runs 0…1280 whatever the orientation. A value
// outside 1…8, or none, counts as 1.
//
// Method: a Haar frontal-face cascade on a grey copy scaled down so that the smallest face looked
// for is the cascade's 24-pixel window (about 300 pixels across a 1280 × 720 frame); with low
// accuracy a coarse grid finds candidates and the whole cascade runs only around them (about 5–8 ms
// for a 1280 × 720 frame on one core). The smallest face is a seventh of the picture's shorter side with low accuracy
// and a tenth with high accuracy; high accuracy also steps the scales more finely. Features are
// listed largest first (then by position), so lists are stable from frame to frame.
// Without the face-detector backend, or without its cascade file, every image has no faces and the
// log says so once.
//
// Threading: any thread. Each detector owns one cascade and runs one image at a time (a lock), so
// one detector may be shared by several queues and several detectors run in parallel. Detection
// runs on the calling thread only.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/vision/CIImage.h"

namespace platform {

namespace vision_detail {
struct FaceDetectorBackend;
struct FaceDetectorBackendDeleter {
  void operator()(FaceDetectorBackend* backend) const;
};
}  // namespace vision_detail

enum class DetectorAccuracy { Low, High };

struct FaceDetectorOptions {
  DetectorAccuracy accuracy = DetectorAccuracy::Low;
};

struct FaceFeatureOptions {
  // The EXIF orientation of the image (CIDetectorImageOrientation).
  std::optional<int> imageOrientation;
};

struct FaceFeature {
  // In the image's coordinates: pixels, origin bottom left.
  Rect bounds;
  std::string type() const { return "Face"; }
};

class FaceDetector {
 public:
  static std::shared_ptr<FaceDetector> create(const FaceDetectorOptions& options = {});
  ~FaceDetector();
  FaceDetector(const FaceDetector&) = delete;
  FaceDetector& operator=(const FaceDetector&) = delete;

  std::vector<FaceFeature> featuresInImage_options(const CIImage& image, const FaceFeatureOptions& options = {});
  DetectorAccuracy accuracy() const { return m_options.accuracy; }
  // False when this build or this machine has no working cascade (every image then has no faces).
  static bool isAvailable();

  // Where a point of an image of width × height (pixels, origin bottom left) lies in the upright
  // picture (origin top left, y downwards) for an orientation, and back. Exposed for the screens
  // and tests that relate frames to what the user sees.
  static Point uprightPointFromImage(Point imagePoint, int width, int height, int orientation);
  static Point imagePointFromUpright(Point uprightPoint, int width, int height, int orientation);

 private:
  explicit FaceDetector(const FaceDetectorOptions& options);
  FaceDetectorOptions m_options;
  std::mutex m_mutex;
  std::unique_ptr<vision_detail::FaceDetectorBackend, vision_detail::FaceDetectorBackendDeleter> m_backend;
};

}  // namespace platform
