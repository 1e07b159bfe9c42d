// The simulated device's cameras and media permissions, for tests and the demo: which cameras exist
// (front, back), what they can do, what each one looks at, how fast it delivers, and what the user
// answers when asked for the camera or the microphone.
//
//   platform::testing::SimulatedMedia::reset();                       // two cameras, grey scenes, all allowed
//   platform::testing::SimulatedMedia::setScene(platform::CaptureDevicePosition::Front, faceScene);
//   platform::testing::SimulatedMedia::setAuthorization(platform::MediaType::Video,
//       platform::AuthorizationStatus::NotDetermined, /*userAnswer=*/true);
//
// A change of the camera list makes new device objects (the old ones read as disconnected); scenes,
// the frame rate and stalls may change while a session runs and take effect at the next frame.
// Whether a microphone exists is the microphone's own configuration (platform::AudioInput).
// Threading: any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/core/Time.h"
#include "platform/media/CaptureDevice.h"
#include "platform/testing/CameraScene.h"

namespace platform::testing {

struct SimulatedCamera {
  CaptureDevicePosition position = CaptureDevicePosition::Back;
  bool hasFlash = false;
  bool hasTorch = false;
  double maxZoomFactor = 4;
  std::shared_ptr<CameraScene> scene;  // null: a mid-grey picture
};

class SimulatedMedia {
 public:
  // Back camera (flash and torch, zoom up to 16) and front camera (neither, zoom up to 4), mid-grey
  // scenes, 30 frames per second, camera and microphone authorised, no pending stall, the stall
  // timeout at 3 seconds, no stand-in for system cameras.
  static void reset();

  static void setCameras(std::vector<SimulatedCamera> cameras);
  static std::vector<SimulatedCamera> cameras();
  // The scene of the camera at that position (no camera there: ignored).
  static void setScene(CaptureDevicePosition position, std::shared_ptr<CameraScene> scene);
  static std::shared_ptr<CameraScene> scene(CaptureDevicePosition position);
  static void setFrameRate(double framesPerSecond);
  static double frameRate();
  // A camera that stops delivering frames (true) or delivers again (false).
  static void setStalled(CaptureDevicePosition position, bool stalled);
  static bool isStalled(CaptureDevicePosition position);
  // How long a running session waits for a frame before it reports the camera as failed (any backend).
  static void setStallTimeout(Duration timeout);
  static Duration stallTimeout();

  // Permission per media type: the current status and, when it is not yet determined, what the user
  // answers when asked. How often the user was asked (the permission dialog appeared).
  static void setAuthorization(MediaType type, AuthorizationStatus status, bool userAnswer = true);
  static int accessRequestCount(MediaType type);

  // Where the user's answer comes from (set by the device code).
  static AuthorizationStatus authorization(MediaType type);
  static bool answerAccessRequest(MediaType type);  // records the question and returns the answer
  // With the setting "MediaDevices" = "system": a GStreamer source description (for example
  // "videotestsrc is-live=true") that stands in for the machine's video devices, as one back and one
  // front camera, on machines without a camera. Empty (the default): the devices the monitor finds.
  static void setSystemCameraSourceForTesting(std::string sourceDescription);
  static std::string systemCameraSourceForTesting();

  // Bumped whenever the camera list changes (device objects are then made afresh).
  static long cameraGeneration();
};

// Simple scenes.
// One colour everywhere.
std::shared_ptr<CameraScene> makeSolidColorScene(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
// A still image filling the frame (aspect-fill, centred); with `drift` it moves by up to that many pixels
// from frame to frame, slowly, like a hand-held camera. Null when the file cannot be read.
std::shared_ptr<CameraScene> makeImageScene(const std::string& imageFile, double drift = 0);
// A video file decoded and looped, its frames scaled to fill the camera frame (aspect-fill). Null when the
// file cannot be opened or has no video (without GStreamer too).
std::shared_ptr<CameraScene> makeVideoFileScene(const std::string& videoFile);

}  // namespace platform::testing
