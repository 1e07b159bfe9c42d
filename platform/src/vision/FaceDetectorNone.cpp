// The face detector of builds without OpenCV: it finds nothing, and says so once.
#include <mutex>

#include "FaceDetectorBackend.h"
#include "platform/foundation/Log.h"

namespace platform {
namespace vision_detail {

struct FaceDetectorBackend {};

FaceDetectorBackend* makeBackend() { return new FaceDetectorBackend; }
void FaceDetectorBackendDeleter::operator()(FaceDetectorBackend* backend) const { delete backend; }
bool backendAvailable() { return false; }

std::vector<Rect> detectUpright(FaceDetectorBackend&, const CIImage&, int, DetectorAccuracy) {
  static std::once_flag told;
  std::call_once(told, [] { log::warning("FaceDetector", "built without a face detector: no faces will be found"); });
  return {};
}

}  // namespace vision_detail

}  // namespace platform
