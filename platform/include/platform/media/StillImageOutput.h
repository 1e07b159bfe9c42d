// Still photos from the camera, as JPEG. A capture takes the next camera frame of the connection's
// session, applies the connection's scale-and-crop factor (a centred crop, scaled back to the frame
// size) and mirroring, and encodes it; the photo's pixels stay as the sensor delivered them and its
// EXIF orientation follows the connection's video orientation, so that viewers show it upright
// (portrait → right, portrait upside down → left, landscape right → up, landscape left → down;
// mirrored variants when the connection mirrors).
//
//   output->setOutputSettings({platform::VideoCodecJPEG});
//   output->captureStillImageAsynchronouslyFromConnection_completionHandler(
//       output->connectionWithMediaType(platform::MediaType::Video),
//       [](std::shared_ptr<platform::SampleBuffer> photo, std::optional<platform::Error> error) { ... });
//
// Threading: any thread. The completion runs on a platform thread, once per capture, with either a
// sample buffer or an error (no connection, session not running, camera stopped before a frame came).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/foundation/Data.h"
#include "platform/media/CaptureOutput.h"
#include "platform/media/SampleBuffer.h"

namespace platform {

inline constexpr const char* VideoCodecJPEG = "jpeg";

struct StillImageOutputSettings {
  std::string codec = VideoCodecJPEG;
  double quality = 0.9;  // JPEG quality fraction
};

class StillImageOutput final : public CaptureOutput {
 public:
  using CompletionHandler = std::function<void(std::shared_ptr<SampleBuffer>, std::optional<Error>)>;

  static std::shared_ptr<StillImageOutput> create();
  ~StillImageOutput() override;

  const StillImageOutputSettings& outputSettings() const { return m_settings; }
  // Only the JPEG codec is available; another is refused with an error.
  Status setOutputSettings(const StillImageOutputSettings& settings);
  std::vector<std::string> availableImageDataCodecTypes() const { return {VideoCodecJPEG}; }
  bool isCapturingStillImage() const;

  void captureStillImageAsynchronouslyFromConnection_completionHandler(
      const std::shared_ptr<CaptureConnection>& connection, CompletionHandler handler);
  // The photo's JPEG bytes (EXIF included), or an error for a sample buffer that holds no photo.
  static Result<Data> jpegStillImageNSDataRepresentation(const SampleBuffer& sample);

  // Session side.
  void sessionDidOutputVideoFrame(const std::shared_ptr<const PixelBuffer>& frame, Duration time) override;
  void sessionDidStopRunning(const std::optional<Error>& failure) override;
  void willLeaveSession() override;
  VideoOrientation defaultVideoOrientation() const override { return VideoOrientation::Portrait; }

 private:
  StillImageOutput() = default;
  struct Request {
    std::shared_ptr<CaptureConnection> connection;
    CompletionHandler handler;
  };
  void failPending(const Error& error);
  StillImageOutputSettings m_settings;
  mutable std::mutex m_mutex;
  std::vector<Request> m_pending;
  int m_encoding = 0;
};

}  // namespace platform
