// Capture devices: the cameras (with their position, flash, torch, focus and zoom) and the microphone,
// and the process's permission to use each kind.
//
//   auto camera = platform::CaptureDevice::defaultDeviceWithMediaType(platform::MediaType::Video);
//   if (camera && camera->lockForConfiguration().ok()) {
//     if (camera->isFlashModeSupported(platform::CaptureFlashMode::Auto)) camera->setFlashMode(platform::CaptureFlashMode::Auto);
//     camera->unlockForConfiguration();
//   }
//
// Devices come from the simulated device (platform::testing::SimulatedMedia) unless the setting
// "MediaDevices" is "system": then cameras are the machine's video sources and the microphone is the
// system's. Permission answers come from the simulated device's configuration with either (a desktop
// asks nobody: they start authorised). A device object stands for one device for as long as the device set is unchanged, so its
// modes persist between look-ups. Changing a mode needs the configuration lock; without it, or for a
// mode the device does not support, the change is refused with an error and nothing changes.
// Threading: any thread. Access answers arrive on a platform thread, never inside the request call.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/graphics/Geometry.h"
#include "platform/media/Forward.h"

namespace platform {

inline constexpr const char* kCaptureErrorDomain = "AVFoundationErrorDomain";
enum CaptureErrorCode : long {
  kCaptureErrorUnknown = -11800,
  kCaptureErrorDeviceNotConnected = -11814,
  kCaptureErrorDeviceAlreadyUsedByAnotherSession = -11804,
  kCaptureErrorApplicationIsNotAuthorizedToUseDevice = -11852,
  kCaptureErrorSessionNotRunning = -11803,
  kCaptureErrorDeviceWasDisconnected = -11808,
  kCaptureErrorMediaServicesWereReset = -11819,
  kCaptureErrorNoDataCaptured = -11805,
  kCaptureErrorDiskFull = -11807,
  kCaptureErrorInvalidArgument = -11856,
  kCaptureErrorDeviceIsNotAvailable = -11815,
  kCaptureErrorMaximumDurationReached = -11810,
};

enum class MediaType : int { Video = 0, Audio = 1 };

// Posted (object-less, userInfo {"uniqueID": …}) when a camera with subject-area monitoring on sees
// its scene change.
inline constexpr const char* CaptureDeviceSubjectAreaDidChangeNotification =
    "AVCaptureDeviceSubjectAreaDidChangeNotification";

// Raw values as callers written for phone cameras expect them.
enum class CaptureDevicePosition : int { Unspecified = 0, Back = 1, Front = 2 };
enum class CaptureFlashMode : int { Off = 0, On = 1, Auto = 2 };
enum class CaptureTorchMode : int { Off = 0, On = 1, Auto = 2 };
enum class CaptureFocusMode : int { Locked = 0, AutoFocus = 1, ContinuousAutoFocus = 2 };
enum class AuthorizationStatus : int { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

// What a camera can do in its current format.
struct CaptureDeviceFormat {
  double videoMaxZoomFactor = 1;
};

namespace media_detail {
class CameraSource;
}

class CaptureDevice : public std::enable_shared_from_this<CaptureDevice> {
 public:
  // Device discovery.
  static std::vector<std::shared_ptr<CaptureDevice>> devicesWithMediaType(MediaType type);
  // The first device of the type (the back camera first when there is one), or null.
  static std::shared_ptr<CaptureDevice> defaultDeviceWithMediaType(MediaType type);
  static std::shared_ptr<CaptureDevice> deviceWithUniqueID(const std::string& uniqueID);

  // Permission to use devices of a type.
  static AuthorizationStatus authorizationStatusForMediaType(MediaType type);
  // Asks the user when the status is not yet determined (the answer then becomes the status); otherwise
  // answers at once with whether the status is authorised. The handler runs on a platform thread.
  static void requestAccessForMediaType_completionHandler(MediaType type, std::function<void(bool granted)> handler);

  virtual ~CaptureDevice();
  CaptureDevice(const CaptureDevice&) = delete;
  CaptureDevice& operator=(const CaptureDevice&) = delete;

  const std::string& uniqueID() const { return m_uniqueID; }
  const std::string& localizedName() const { return m_localizedName; }
  MediaType mediaType() const { return m_mediaType; }
  bool hasMediaType(MediaType type) const { return m_mediaType == type; }
  CaptureDevicePosition position() const { return m_position; }
  // False once the device has gone away (the device set was changed, or the hardware was unplugged).
  bool isConnected() const { return m_connected.load(); }

  // Configuration lock: needed for every mode change below.
  Status lockForConfiguration();
  void unlockForConfiguration();

  // Flash and torch.
  bool hasFlash() const { return m_hasFlash; }
  bool hasTorch() const { return m_hasTorch; }
  bool isFlashModeSupported(CaptureFlashMode mode) const;
  CaptureFlashMode flashMode() const;
  Status setFlashMode(CaptureFlashMode mode);
  bool isTorchModeSupported(CaptureTorchMode mode) const;
  CaptureTorchMode torchMode() const;
  Status setTorchMode(CaptureTorchMode mode);

  // Focus: mode, point of interest (0…1 in the sensor frame, (0.5, 0.5) the centre) and monitoring of
  // subject-area changes.
  bool isFocusModeSupported(CaptureFocusMode mode) const;
  CaptureFocusMode focusMode() const;
  Status setFocusMode(CaptureFocusMode mode);
  bool isFocusPointOfInterestSupported() const { return m_mediaType == MediaType::Video; }
  Point focusPointOfInterest() const;
  Status setFocusPointOfInterest(Point point);
  bool isSubjectAreaChangeMonitoringEnabled() const;
  Status setSubjectAreaChangeMonitoringEnabled(bool enabled);

  // Zoom: 1 … activeFormat().videoMaxZoomFactor.
  CaptureDeviceFormat activeFormat() const { return {m_maxZoom}; }
  double videoZoomFactor() const;
  Status setVideoZoomFactor(double factor);

  // How often the device has been focused since it was made (a camera re-focusing on request).
  int focusCount() const;

  // Backend use (the capture session).
  const std::shared_ptr<media_detail::CameraSource>& source() const { return m_source; }
  void markDisconnected() { m_connected = false; }

  struct Description {
    std::string uniqueID, localizedName;
    MediaType mediaType = MediaType::Video;
    CaptureDevicePosition position = CaptureDevicePosition::Unspecified;
    bool hasFlash = false, hasTorch = false;
    double maxZoom = 1;
    std::shared_ptr<media_detail::CameraSource> source;
  };
  static std::shared_ptr<CaptureDevice> make(Description description);

 protected:
  explicit CaptureDevice(Description description);

 private:
  Status checkLocked(const char* what) const;
  std::string m_uniqueID, m_localizedName;
  MediaType m_mediaType;
  CaptureDevicePosition m_position;
  bool m_hasFlash, m_hasTorch;
  double m_maxZoom;
  std::shared_ptr<media_detail::CameraSource> m_source;
  std::atomic<bool> m_connected{true};
  mutable std::mutex m_mutex;
  int m_lockCount = 0;
  CaptureFlashMode m_flashMode = CaptureFlashMode::Off;
  CaptureTorchMode m_torchMode = CaptureTorchMode::Off;
  CaptureFocusMode m_focusMode = CaptureFocusMode::ContinuousAutoFocus;
  Point m_focusPoint{0.5, 0.5};
  bool m_subjectAreaMonitoring = false;
  double m_zoom = 1;
  int m_focusCount = 0;
};

}  // namespace platform
