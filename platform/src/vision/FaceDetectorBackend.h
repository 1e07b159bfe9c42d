// The face detector's machinery, one implementation per backend file.
#pragma once

#include <memory>
#include <vector>

#include "platform/vision/FaceDetector.h"

namespace platform {

namespace vision_detail {

struct FaceDetectorBackend;

FaceDetectorBackend* makeBackend();
bool backendAvailable();
// Faces in the upright picture: pixels of the image's size turned by the orientation, origin top
// left. Called with the detector's lock held.
std::vector<Rect> detectUpright(FaceDetectorBackend& backend, const CIImage& image, int orientation,
                                DetectorAccuracy accuracy);

}  // namespace vision_detail
}  // namespace platform
