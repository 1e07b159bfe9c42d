// A connection from a session's input to one output (or to a preview layer) for one media type: whether
// it is enabled, the orientation and mirroring its pictures get, the scale-and-crop factor of stills
// and the stabilisation mode of recordings.
//
//   if (auto c = output->connectionWithMediaType(platform::MediaType::Video)) c->setVideoOrientation(platform::VideoOrientation::Portrait);
//
// An output has connections only while it belongs to a session that has an input of that type.
// Orientation values are those phone camera callers use: LandscapeRight is the sensor's own orientation
// (pictures are passed on as the sensor delivers them); the others turn the picture (frames of data
// outputs and movies are turned; stills keep their pixels and record the orientation in the photo).
// Threading: any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/media/CaptureDevice.h"
#include "platform/media/Forward.h"

namespace platform {

enum class VideoOrientation : int { Portrait = 1, PortraitUpsideDown = 2, LandscapeRight = 3, LandscapeLeft = 4 };
enum class VideoStabilizationMode : int { Off = 0, Standard = 1, Cinematic = 2, Auto = -1 };

class CaptureConnection {
 public:
  CaptureConnection(MediaType type, std::shared_ptr<CaptureDevice> device, VideoOrientation orientation, bool mirrored);
  CaptureConnection(const CaptureConnection&) = delete;
  CaptureConnection& operator=(const CaptureConnection&) = delete;

  MediaType mediaType() const { return m_type; }
  const std::shared_ptr<CaptureDevice>& device() const { return m_device; }
  bool isActive() const { return m_device && m_device->isConnected(); }
  bool isEnabled() const { return m_enabled.load(); }
  void setEnabled(bool enabled) { m_enabled = enabled; }

  // Video connections only (an audio connection ignores these).
  bool isVideoOrientationSupported() const { return m_type == MediaType::Video; }
  VideoOrientation videoOrientation() const { return m_orientation.load(); }
  void setVideoOrientation(VideoOrientation orientation);
  bool isVideoMirroringSupported() const { return m_type == MediaType::Video; }
  bool isVideoMirrored() const { return m_mirrored.load(); }
  void setVideoMirrored(bool mirrored);
  // Digital zoom applied to stills: 1 … videoMaxScaleAndCropFactor (values outside are clamped).
  double videoScaleAndCropFactor() const { return m_scaleAndCrop.load(); }
  void setVideoScaleAndCropFactor(double factor);
  double videoMaxScaleAndCropFactor() const { return 4; }
  bool isVideoStabilizationSupported() const { return m_type == MediaType::Video; }
  VideoStabilizationMode preferredVideoStabilizationMode() const { return m_stabilization.load(); }
  void setPreferredVideoStabilizationMode(VideoStabilizationMode mode) { m_stabilization = mode; }

 private:
  MediaType m_type;
  std::shared_ptr<CaptureDevice> m_device;
  std::atomic<bool> m_enabled{true};
  std::atomic<VideoOrientation> m_orientation;
  std::atomic<bool> m_mirrored;
  std::atomic<double> m_scaleAndCrop{1};
  std::atomic<VideoStabilizationMode> m_stabilization{VideoStabilizationMode::Off};
};

}  // namespace platform
