// The image generator's settings; the decoding is the backend's.
#include "platform/media/AssetImageGenerator.h"

namespace platform {

// Holds the generator's settings under the mutex that a frame request also holds while it decodes,
// so a setter waits for a running request. Orientation and size are built into the open pipeline,
// so changing either drops it and the next request opens another.
bool AssetImageGenerator::appliesPreferredTrackTransform() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_appliesTransform;
}
void AssetImageGenerator::setAppliesPreferredTrackTransform(bool applies) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Setting the same value again keeps the pipeline and its current frame. resetDecoder() takes no
  // lock itself.
  if (applies != m_appliesTransform) resetDecoder();
  m_appliesTransform = applies;
}
Size AssetImageGenerator::maximumSize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_maximumSize;
}
void AssetImageGenerator::setMaximumSize(Size size) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // With a 640x640 limit, a 1920x1080 frame is decoded at 640x360; a zero side means no limit.
  if (!(size == m_maximumSize)) resetDecoder();
  m_maximumSize = size;
}
MediaTime AssetImageGenerator::requestedTimeToleranceBefore() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_toleranceBefore;
}
void AssetImageGenerator::setRequestedTimeToleranceBefore(MediaTime tolerance) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Read per request, past the last frame, so the decoder stays.
  m_toleranceBefore = tolerance;
}
MediaTime AssetImageGenerator::requestedTimeToleranceAfter() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_toleranceAfter;
}
void AssetImageGenerator::setRequestedTimeToleranceAfter(MediaTime tolerance) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_toleranceAfter = tolerance;
}

}  // namespace platform
