/*
 * Keeps the process's capture devices and the settings made on them. Look-ups by type, by default
 * or by identifier all go through one registry, which compares the present device set with the one
 * it holds and hands out the same objects while nothing has changed. Changing a device takes
 * lockForConfiguration first, then the setters, then unlockForConfiguration; a setter called
 * without the lock returns an error. Each device guards its settings with its own mutex, apart
 * from the registry's. Access permission and the microphone's sound come from elsewhere and are
 * only passed on here.
 */
#include "platform/media/CaptureDevice.h"

#include <algorithm>
#include <map>

#include "CameraSource.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/NotificationCenter.h"
#include "platform/foundation/Settings.h"
#include "platform/testing/SimulatedMedia.h"

namespace platform {

namespace {

Error captureError(long code, std::string description) {
  return Error::make(kCaptureErrorDomain, code, std::move(description));
}

// Device objects stay the same for as long as the device set does, so modes set on one survive the
// next look-up. The set is made afresh when the simulated camera list or the device setting changes.
struct Registry {
  // Held while the fields below are read or replaced.
  std::mutex mutex;
  // Names the device set that cameras was built from. It starts empty, which matches no real key
  // since those begin with "system:" or "simulated:", so the first look-up always builds the list.
  std::string key;
  std::vector<std::shared_ptr<CaptureDevice>> cameras;
  std::shared_ptr<CaptureDevice> microphone;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: devices may be used during exit
  return *r;
}

// Rebuilds the list only when the key differs: going from "simulated:1" to "simulated:2" replaces
// every camera object, while a repeated key returns the existing ones. The caller gets a copy of
// the list, so a later rebuild does not disturb its iteration.
std::vector<std::shared_ptr<CaptureDevice>> currentCameras() {
  const bool system = media_detail::usesSystemDevices();
  const std::string key = system ? "system:" + testing::SimulatedMedia::systemCameraSourceForTesting()
                                 : "simulated:" + std::to_string(testing::SimulatedMedia::cameraGeneration());
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.key != key) {
    // Callers may still hold the old objects through their shared pointers, so these are marked
    // before the registry lets go of them.
    for (auto& old : r.cameras) old->markDisconnected();
    r.cameras.clear();
    auto descriptions = system ? media_detail::systemCameraDescriptions() : media_detail::simulatedCameraDescriptions();
    for (auto& d : descriptions) r.cameras.push_back(CaptureDevice::make(std::move(d)));
    // Stored under the same lock as the new list, so that the key and the cameras always belong
    // together.
    r.key = key;
  }
  return r.cameras;
}

// The microphone object is made at the first look-up that finds one available and kept until a
// look-up finds none. If it comes back later, a new object with fresh settings is made.
std::shared_ptr<CaptureDevice> currentMicrophone() {
  auto& r = registry();
  const bool available = media_detail::microphoneAvailable();
  std::lock_guard lock(r.mutex);
  if (!available) {
    if (r.microphone) r.microphone->markDisconnected();
    r.microphone.reset();
    return nullptr;
  }
  if (!r.microphone) {
    CaptureDevice::Description d;
    d.uniqueID = "microphone";
    d.localizedName = "Microphone";
    d.mediaType = MediaType::Audio;
    r.microphone = CaptureDevice::make(std::move(d));
  }
  return r.microphone;
}

}  // namespace

namespace media_detail {

// The microphone device is the process's audio input, simulated or the system's as the settings say.
bool microphoneAvailable() { return AudioInput::shared().isAvailable(); }

Result<std::shared_ptr<void>> subscribeMicrophone(std::function<void(const AudioChunk&)> onChunk,
                                                  std::function<void(const Error&)> onEnd) {
  return AudioInput::shared().subscribe(std::move(onChunk), std::move(onEnd));
}

}  // namespace media_detail

std::shared_ptr<CaptureDevice> CaptureDevice::make(Description description) {
  return std::shared_ptr<CaptureDevice>(new CaptureDevice(std::move(description)));
}

// The largest zoom is raised to at least 1, so that a factor of 1 stays within range whatever the
// description says. An audio device starts with locked focus, the only mode isFocusModeSupported
// accepts for it.
CaptureDevice::CaptureDevice(Description d)
    : m_uniqueID(std::move(d.uniqueID)),
      m_localizedName(std::move(d.localizedName)),
      m_mediaType(d.mediaType),
      m_position(d.position),
      m_hasFlash(d.hasFlash),
      m_hasTorch(d.hasTorch),
      m_maxZoom(std::max(1.0, d.maxZoom)),
      m_source(std::move(d.source)) {
  if (m_mediaType == MediaType::Audio) m_focusMode = CaptureFocusMode::Locked;
}

CaptureDevice::~CaptureDevice() = default;

// Every type other than Video is answered with the microphone, as a list of one or none.
std::vector<std::shared_ptr<CaptureDevice>> CaptureDevice::devicesWithMediaType(MediaType type) {
  if (type == MediaType::Video) return currentCameras();
  if (auto mic = currentMicrophone()) return {mic};
  return {};
}

// The first back camera wins; without one the first device in the list is taken, and null is
// returned when there are no devices.
std::shared_ptr<CaptureDevice> CaptureDevice::defaultDeviceWithMediaType(MediaType type) {
  auto devices = devicesWithMediaType(type);
  if (devices.empty()) return nullptr;
  for (auto& d : devices)
    if (d->position() == CaptureDevicePosition::Back) return d;
  return devices.front();
}

// Searches the current sets, cameras before the microphone. After the cameras were rebuilt, an
// identifier that still exists therefore leads to the new object, not to one held from before.
std::shared_ptr<CaptureDevice> CaptureDevice::deviceWithUniqueID(const std::string& uniqueID) {
  for (auto type : {MediaType::Video, MediaType::Audio})
    for (auto& d : devicesWithMediaType(type))
      if (d->uniqueID() == uniqueID) return d;
  return nullptr;
}

AuthorizationStatus CaptureDevice::authorizationStatusForMediaType(MediaType type) {
  return testing::SimulatedMedia::authorization(type);
}

// The request is answered before this returns; only the handler is deferred, and it runs on the
// global queue, so it must not count on the caller's thread.
void CaptureDevice::requestAccessForMediaType_completionHandler(MediaType type,
                                                                std::function<void(bool granted)> handler) {
  // Asks the user only while the status is not yet determined; the answer becomes the status.
  const bool granted = testing::SimulatedMedia::answerAccessRequest(type);
  // The answer never comes inside the call, as the user's answer did not.
  DispatchQueue::global()->async([handler = std::move(handler), granted] {
    if (handler) handler(granted);
  });
}

// The caller must already hold m_mutex, since the count is read here without locking. The text in
// `what` names the setter in the error.
Status CaptureDevice::checkLocked(const char* what) const {
  if (m_lockCount == 0)
    return captureError(kCaptureErrorInvalidArgument, std::string(what) + " needs lockForConfiguration first");
  return Ok{};
}

// Locks are counted: two calls need two unlocks before the setters refuse again. A disconnected
// device cannot be locked.
Status CaptureDevice::lockForConfiguration() {
  if (!isConnected()) return captureError(kCaptureErrorDeviceNotConnected, "the device " + m_localizedName + " is gone");
  std::lock_guard lock(m_mutex);
  ++m_lockCount;
  return Ok{};
}

void CaptureDevice::unlockForConfiguration() {
  std::lock_guard lock(m_mutex);
  // A surplus unlock is ignored; a count below zero would make a later lock appear missing.
  if (m_lockCount > 0) --m_lockCount;
}

// Off is accepted by each video device, with or without a flash; the other modes depend on the
// flash alone.
bool CaptureDevice::isFlashModeSupported(CaptureFlashMode mode) const {
  return mode == CaptureFlashMode::Off ? m_mediaType == MediaType::Video : m_hasFlash;
}

CaptureFlashMode CaptureDevice::flashMode() const {
  std::lock_guard lock(m_mutex);
  return m_flashMode;
}

// As in the other setters, the checks and the change happen under one hold of the mutex, and a
// refused call leaves the old value in place.
Status CaptureDevice::setFlashMode(CaptureFlashMode mode) {
  std::lock_guard lock(m_mutex);
  if (auto s = checkLocked("setFlashMode"); !s.ok()) return s;
  if (!isFlashModeSupported(mode)) return captureError(kCaptureErrorInvalidArgument, "flash mode not supported by " + m_localizedName);
  m_flashMode = mode;
  return Ok{};
}

// Follows the flash's rule: a camera without a torch still accepts Off, so callers can switch it
// off without asking first.
bool CaptureDevice::isTorchModeSupported(CaptureTorchMode mode) const {
  return mode == CaptureTorchMode::Off ? m_mediaType == MediaType::Video : m_hasTorch;
}

CaptureTorchMode CaptureDevice::torchMode() const {
  std::lock_guard lock(m_mutex);
  return m_torchMode;
}

Status CaptureDevice::setTorchMode(CaptureTorchMode mode) {
  std::lock_guard lock(m_mutex);
  if (auto s = checkLocked("setTorchMode"); !s.ok()) return s;
  if (!isTorchModeSupported(mode)) return captureError(kCaptureErrorInvalidArgument, "torch mode not supported by " + m_localizedName);
  m_torchMode = mode;
  return Ok{};
}

bool CaptureDevice::isFocusModeSupported(CaptureFocusMode mode) const {
  return m_mediaType == MediaType::Video || mode == CaptureFocusMode::Locked;
}

CaptureFocusMode CaptureDevice::focusMode() const {
  std::lock_guard lock(m_mutex);
  return m_focusMode;
}

Status CaptureDevice::setFocusMode(CaptureFocusMode mode) {
  std::lock_guard lock(m_mutex);
  if (auto s = checkLocked("setFocusMode"); !s.ok()) return s;
  if (!isFocusModeSupported(mode)) return captureError(kCaptureErrorInvalidArgument, "focus mode not supported by " + m_localizedName);
  m_focusMode = mode;
  if (mode == CaptureFocusMode::AutoFocus) ++m_focusCount;  // a single focus pass each time it is asked for
  return Ok{};
}

Point CaptureDevice::focusPointOfInterest() const {
  std::lock_guard lock(m_mutex);
  return m_focusPoint;
}

Status CaptureDevice::setFocusPointOfInterest(Point point) {
  std::lock_guard lock(m_mutex);
  if (auto s = checkLocked("setFocusPointOfInterest"); !s.ok()) return s;
  // The range is tested as a negated "inside" so that NaN, which fails every comparison, is
  // refused too. Both ends count as inside: (0, 1) is a valid corner.
  if (!isFocusPointOfInterestSupported() || !(point.x >= 0 && point.x <= 1 && point.y >= 0 && point.y <= 1))
    return captureError(kCaptureErrorInvalidArgument, "focus point must lie in 0…1");
  m_focusPoint = point;
  return Ok{};
}

bool CaptureDevice::isSubjectAreaChangeMonitoringEnabled() const {
  std::lock_guard lock(m_mutex);
  return m_subjectAreaMonitoring;
}

Status CaptureDevice::setSubjectAreaChangeMonitoringEnabled(bool enabled) {
  std::lock_guard lock(m_mutex);
  if (auto s = checkLocked("setSubjectAreaChangeMonitoringEnabled"); !s.ok()) return s;
  m_subjectAreaMonitoring = enabled;
  return Ok{};
}

double CaptureDevice::videoZoomFactor() const {
  std::lock_guard lock(m_mutex);
  return m_zoom;
}

Status CaptureDevice::setVideoZoomFactor(double factor) {
  std::lock_guard lock(m_mutex);
  if (auto s = checkLocked("setVideoZoomFactor"); !s.ok()) return s;
  // With a largest zoom of 4, the factors 1 and 4 are accepted while 0.5, 4.5 and NaN are refused.
  // Audio devices refuse every factor.
  if (m_mediaType != MediaType::Video || !(factor >= 1 && factor <= m_maxZoom))
    return captureError(kCaptureErrorInvalidArgument, "zoom factor outside 1…" + std::to_string(m_maxZoom));
  m_zoom = factor;
  return Ok{};
}

// Rises with each accepted request for AutoFocus, even when that mode was already set, so a
// repeated request can be told from none.
int CaptureDevice::focusCount() const {
  std::lock_guard lock(m_mutex);
  return m_focusCount;
}

}  // namespace platform
