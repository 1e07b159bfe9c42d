// The face-detection layer of the camera screens: every camera frame arrives on a serial queue of its
// own ("VideoDataOutputQueue"), goes through the face detector, and is handed with the faces found to
// the per-frame hook that the capture screens implement; optionally the faces are shown on the
// preview as layers named "FaceLayer" (reused from frame to frame, hidden when not needed).
//
//   class CardScreen : public brivan::FaceDetectViewController {
//     void faceDetecting_fromImage_didOutputSampleBuffer(const std::optional<std::vector<platform::FaceFeature>>& faces,
//         const platform::CIImage::Ptr& image, const std::shared_ptr<platform::SampleBuffer>& sample) override { ... }
//   };
//
// The layers stand where the preview shows the faces: for the front camera, whose preview is
// mirrored while its frames are not, they are mirrored too.
// Face bounds are in the detector's coordinates: pixels of the landscape sensor frame, origin bottom
// left (x runs along the frame's long side). A frame without faces reaches the hook with none.
// Threading: frames, detection and the hook run on the frame queue, one frame at a time; face layers
// are updated on the main thread; everything else is main thread only.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/Device.h"
#include "platform/vision/CIImage.h"
#include "platform/vision/FaceDetector.h"
#include "verification/Tools/CaptureViewController.h"

namespace brivan {

class BRIVAN_EXPORT FaceDetectViewController : public CaptureViewController {
 public:
  static std::shared_ptr<FaceDetectViewController> create();
  std::string className() const override { return "FaceDetectViewController"; }

  void setPropertyInit() override;

  // --- Properties.
  bool useFaceDetect() const { return m_useFaceDetect.load(); }
  void setUseFaceDetect(bool use) { m_useFaceDetect = use; }
  bool drawFaceBoxes() const { return m_drawFaceBoxes.load(); }
  void setDrawFaceBoxes(bool draw) { m_drawFaceBoxes = draw; }
  std::shared_ptr<platform::FaceDetector> faceDetector() const;
  void setFaceDetector(std::shared_ptr<platform::FaceDetector> detector);
  const std::shared_ptr<platform::DispatchQueue>& videoDataOutputQueue() const { return m_videoDataOutputQueue; }

  // --- Frames.
  std::shared_ptr<platform::CaptureOutput> createCaptureDataOutput() override;
  void captureOutput_didOutputSampleBuffer_fromConnection(platform::CaptureOutput& output,
                                                          const std::shared_ptr<platform::SampleBuffer>& sampleBuffer,
                                                          platform::CaptureConnection& connection) override;
  std::vector<platform::FaceFeature> detectFaceFromImage(const platform::CIImage& image);
  // The detector's image orientation for the device's orientation and the camera in use.
  int getExifOrientation() const;
  // The per-frame hook (empty here): the faces found (none when there are none), the frame.
  virtual void faceDetecting_fromImage_didOutputSampleBuffer(
      const std::optional<std::vector<platform::FaceFeature>>& faces, const platform::CIImage::Ptr& image,
      const std::shared_ptr<platform::SampleBuffer>& sampleBuffer);

  // --- Face layers (main thread).
  virtual void drawFaceBoxesForFeatures_forVideoBox_orientation_isVideoMirrored(
      const std::optional<std::vector<platform::FaceFeature>>& features, platform::Rect clearAperture,
      platform::DeviceOrientation orientation, bool isVideoMirrored);
  // Where the video picture lies in a view of frameSize for a gravity (a LayerVideoGravity name).
  platform::Rect videoPreviewBoxForGravity_frameSize_apertureSize(const std::string& gravity, platform::Size frameSize,
                                                                  platform::Size apertureSize) const;

 protected:
  FaceDetectViewController() = default;

 private:
  std::shared_ptr<platform::DispatchQueue> m_videoDataOutputQueue;
  std::atomic<bool> m_useFaceDetect{false};
  std::atomic<bool> m_drawFaceBoxes{false};
  mutable std::mutex m_detectorMutex;
  std::shared_ptr<platform::FaceDetector> m_faceDetector;
};

}  // namespace brivan
