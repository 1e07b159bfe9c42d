// A capture session: inputs (a camera, the microphone) feeding outputs (still photos, video frames, a
// movie file) and preview layers, at the size its preset names.
//
//   auto session = platform::CaptureSession::create();
//   session->setSessionPreset(platform::CaptureSessionPreset352x288);
//   if (session->canAddInput(input)) session->addInput(input);
//   if (session->canAddOutput(output)) session->addOutput(output);
//   session->startRunning();   // blocks until the camera delivers (or fails); call it off the main thread
//
// While running, a capture thread of the session's own takes each camera frame and hands it to the
// outputs and layers; frames come at the camera's rate, landscape, at the preset's size. A camera that
// stops delivering, or a pipeline failure, stops the session: isRunning() turns false, lastRuntimeError()
// tells why, and CaptureSessionRuntimeErrorNotification is posted (userInfo {"error": description,
// "code": code}). A microphone that stops by itself does not stop the session: the outputs are told
// and go on with pictures only. Changes made between beginConfiguration() and commitConfiguration() take effect together.
// Threading: any thread; startRunning() and stopRunning() block (with deadlines) and must not be called
// on the main thread by user-interface code, nor from an output's delivery hook.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Time.h"
#include "platform/media/CaptureDeviceInput.h"
#include "platform/media/Forward.h"

namespace platform {

inline constexpr const char* CaptureSessionPreset352x288 = "AVCaptureSessionPreset352x288";
inline constexpr const char* CaptureSessionPreset640x480 = "AVCaptureSessionPreset640x480";
inline constexpr const char* CaptureSessionPreset1280x720 = "AVCaptureSessionPreset1280x720";
inline constexpr const char* CaptureSessionPreset1920x1080 = "AVCaptureSessionPreset1920x1080";
inline constexpr const char* CaptureSessionPresetPhoto = "AVCaptureSessionPresetPhoto";    // 1280 × 960
inline constexpr const char* CaptureSessionPresetHigh = "AVCaptureSessionPresetHigh";      // 1280 × 720
inline constexpr const char* CaptureSessionPresetMedium = "AVCaptureSessionPresetMedium";  // 480 × 360
inline constexpr const char* CaptureSessionPresetLow = "AVCaptureSessionPresetLow";        // 192 × 144

inline constexpr const char* CaptureSessionRuntimeErrorNotification = "AVCaptureSessionRuntimeErrorNotification";
inline constexpr const char* CaptureSessionDidStartRunningNotification = "AVCaptureSessionDidStartRunningNotification";
inline constexpr const char* CaptureSessionDidStopRunningNotification = "AVCaptureSessionDidStopRunningNotification";

namespace media_detail {
struct SessionCore;
}

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
 public:
  static std::shared_ptr<CaptureSession> create();
  ~CaptureSession();  // stops running
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // Frame size of a preset, or absent for a name that is not a preset.
  static std::optional<Size> frameSizeForPreset(const std::string& preset);

  // Preset (default: high). An unknown name is refused with an error and the preset stays.
  std::string sessionPreset() const;
  bool canSetSessionPreset(const std::string& preset) const;
  Status setSessionPreset(const std::string& preset);

  // Inputs: one per media type; an input belongs to one session at a time.
  std::vector<std::shared_ptr<CaptureInput>> inputs() const;
  bool canAddInput(const std::shared_ptr<CaptureInput>& input) const;
  Status addInput(const std::shared_ptr<CaptureInput>& input);
  void removeInput(const std::shared_ptr<CaptureInput>& input);

  // Outputs: one of each kind; an output belongs to one session at a time.
  std::vector<std::shared_ptr<CaptureOutput>> outputs() const;
  bool canAddOutput(const std::shared_ptr<CaptureOutput>& output) const;
  Status addOutput(const std::shared_ptr<CaptureOutput>& output);
  void removeOutput(const std::shared_ptr<CaptureOutput>& output);

  void beginConfiguration();
  void commitConfiguration();

  // Running. startRunning() returns once the first camera frame arrived (or at once without a camera);
  // an error (camera missing, not allowed, failing to start within its deadline) leaves it stopped and
  // is posted as a runtime error too. Calling it while running does nothing.
  Status startRunning();
  void stopRunning();
  bool isRunning() const;
  std::optional<Error> lastRuntimeError() const;
  // While running with a microphone input: whether its sound reaches the outputs, subscribing again
  // first when the microphone had stopped by itself and is there again. False when not running or
  // without a microphone.
  bool resumeMicrophone();
  // The size of the frames while running (the preset's), and frames delivered since the last start.
  Size videoFrameSize() const;
  long deliveredFrameCount() const;

  // Preview layers showing this session (CaptureVideoPreviewLayer registers itself).
  void addPreviewLayer(const std::shared_ptr<CaptureVideoPreviewLayer>& layer);
  void removePreviewLayer(const CaptureVideoPreviewLayer* layer);
  // The session's video device input's device, or null.
  std::shared_ptr<CaptureDevice> videoDevice() const;

 private:
  CaptureSession();
  void rebuildConnections();
  static void releaseMembership(const std::vector<std::shared_ptr<CaptureInput>>& inputs,
                                const std::vector<std::shared_ptr<CaptureOutput>>& outputs);
  std::shared_ptr<media_detail::SessionCore> m_core;
};

}  // namespace platform
