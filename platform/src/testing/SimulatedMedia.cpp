/*
 * Keeps the settings of the simulated cameras, and the camera and microphone permissions, in one
 * process-wide State behind one mutex. Each public call locks it for itself and getters hand out
 * copies, so no caller holds a reference into the state, though copied cameras still share their
 * scenes. The generation number goes up whenever the camera list is replaced, so a reader that
 * remembers an older number can tell that its list is out of date. setScene also acts outwards,
 * posting a notification once the mutex is free.
 */
#include "platform/testing/SimulatedMedia.h"

#include <map>
#include <mutex>

#include "platform/core/NotificationCenter.h"

namespace platform::testing {

namespace {

struct Permission {
  AuthorizationStatus status = AuthorizationStatus::Authorized;
  // Consulted only while status is NotDetermined; a settled status decides by itself.
  bool userAnswer = true;
  // Counts only the requests that found the status NotDetermined.
  int requests = 0;
};

struct State {
  std::mutex mutex;
  std::vector<SimulatedCamera> cameras;
  std::map<CaptureDevicePosition, bool> stalled;
  double frameRate = 30;
  Duration stallTimeout = seconds(3);
  Permission permissions[2];
  std::string systemSource;
  long generation = 0;

  void setDefaults() {
    cameras = {SimulatedCamera{CaptureDevicePosition::Back, true, true, 16, nullptr},
               SimulatedCamera{CaptureDevicePosition::Front, false, false, 4, nullptr}};
    stalled.clear();
    frameRate = 30;
    stallTimeout = seconds(3);
    permissions[0] = permissions[1] = Permission{};
    systemSource.clear();
    // Goes up instead of back to 0, so a generation remembered from before a reset still differs.
    // The first call, from state(), makes it 1.
    ++generation;
  }
};

State& state() {
  // The language runs this initialiser once, even when several threads arrive together, so
  // setDefaults needs no lock here and nobody sees a State without its defaults.
  static State* s = [] {
    auto* st = new State();  // never destroyed: cameras may run during exit
    st->setDefaults();
    return st;
  }();
  return *s;
}

// Each type other than Audio uses slot 0. The result refers into the State, so the caller must
// hold the mutex for as long as it uses it.
Permission& permission(State& s, MediaType type) { return s.permissions[type == MediaType::Audio ? 1 : 0]; }

}  // namespace

void SimulatedMedia::reset() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.setDefaults();
}

void SimulatedMedia::setCameras(std::vector<SimulatedCamera> cameras) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.cameras = std::move(cameras);
  ++s.generation;
}

std::vector<SimulatedCamera> SimulatedMedia::cameras() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.cameras;
}

void SimulatedMedia::setScene(CaptureDevicePosition position, std::shared_ptr<CameraScene> scene) {
  auto& s = state();
  {
    // The inner block ends the lock before the notification is posted. The mutex is not recursive,
    // so an observer calling back into this class while it was held would deadlock.
    std::lock_guard lock(s.mutex);
    bool found = false;
    // The loop does not stop at the first match: each camera at this position gets the same scene.
    for (auto& c : s.cameras)
      if (c.position == position) c.scene = scene, found = true;
    // Without a camera at this position nothing has changed, so nothing is posted.
    if (!found) return;
  }
  // A new scene is a change of the subject area for a camera that watches for one.
  for (auto& device : CaptureDevice::devicesWithMediaType(MediaType::Video))
    if (device->position() == position && device->isSubjectAreaChangeMonitoringEnabled())
      NotificationCenter::defaultCenter().post(CaptureDeviceSubjectAreaDidChangeNotification,
                                               {{"uniqueID", device->uniqueID()}});
}

std::shared_ptr<CameraScene> SimulatedMedia::scene(CaptureDevicePosition position) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (auto& c : s.cameras)
    if (c.position == position) return c.scene;
  // Null also comes back for a camera that has no scene, so callers cannot tell the two cases
  // apart.
  return nullptr;
}

void SimulatedMedia::setFrameRate(double framesPerSecond) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // A rate outside the range is ignored and the old one stays: 240 is taken, 0 and 241 are not.
  // NaN fails both comparisons and is ignored too.
  if (framesPerSecond > 0 && framesPerSecond <= 240) s.frameRate = framesPerSecond;
}

double SimulatedMedia::frameRate() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.frameRate;
}

void SimulatedMedia::setStalled(CaptureDevicePosition position, bool stalled) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.stalled[position] = stalled;
}

bool SimulatedMedia::isStalled(CaptureDevicePosition position) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.stalled.find(position);
  // A position that was never set counts as running.
  return it != s.stalled.end() && it->second;
}

void SimulatedMedia::setStallTimeout(Duration timeout) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (timeout > Duration(0)) s.stallTimeout = timeout;
}

Duration SimulatedMedia::stallTimeout() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.stallTimeout;
}

void SimulatedMedia::setAuthorization(MediaType type, AuthorizationStatus status, bool userAnswer) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto& p = permission(s, type);
  p.status = status;
  p.userAnswer = userAnswer;
}

int SimulatedMedia::accessRequestCount(MediaType type) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return permission(s, type).requests;
}

AuthorizationStatus SimulatedMedia::authorization(MediaType type) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return permission(s, type).status;
}

bool SimulatedMedia::answerAccessRequest(MediaType type) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto& p = permission(s, type);
  // A settled status answers at once and is not counted; anything but Authorized is a refusal.
  if (p.status != AuthorizationStatus::NotDetermined) return p.status == AuthorizationStatus::Authorized;
  ++p.requests;
  // The answer becomes the status, so the question is put only once. With userAnswer false, the
  // first call returns false and leaves Denied with one request; a second call returns false above
  // and the count stays at 1.
  p.status = p.userAnswer ? AuthorizationStatus::Authorized : AuthorizationStatus::Denied;
  return p.userAnswer;
}

void SimulatedMedia::setSystemCameraSourceForTesting(std::string sourceDescription) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.systemSource = std::move(sourceDescription);
}

std::string SimulatedMedia::systemCameraSourceForTesting() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.systemSource;
}

long SimulatedMedia::cameraGeneration() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.generation;
}

}  // namespace platform::testing
