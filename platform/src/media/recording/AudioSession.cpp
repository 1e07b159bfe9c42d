/*
 * Keeps one process-wide record of an audio category and an active flag, both guarded by the same
 * mutex, so they can be set and read from different threads. Setting them only stores the values;
 * these methods open or reconfigure no device. Microphone permission is not stored here: both
 * permission methods go to CaptureDevice with the audio media type, so their answers come from one
 * place.
 */
#include "platform/media/AudioSession.h"

#include "platform/media/CaptureDevice.h"

namespace platform {

AudioSession& AudioSession::sharedInstance() {
  static AudioSession* s = new AudioSession();  // never destroyed: used during exit
  return *s;
}

// Compares the text with the five known names; an unknown name returns error -50 and leaves the
// stored category as it was.
Status AudioSession::setCategory(const std::string& category) {
  for (const char* known : {AudioSessionCategoryAmbient, AudioSessionCategorySoloAmbient, AudioSessionCategoryPlayback,
                            AudioSessionCategoryRecord, AudioSessionCategoryPlayAndRecord}) {
    if (category == known) {
      std::lock_guard lock(m_mutex);
      m_category = category;
      return Ok{};
    }
  }
  return Error::make("NSOSStatusErrorDomain", -50, "unknown audio session category \"" + category + "\"");
}

std::string AudioSession::category() const {
  std::lock_guard lock(m_mutex);
  return m_category;
}

Status AudioSession::setActive(bool active) {
  std::lock_guard lock(m_mutex);
  m_active = active;
  return Ok{};
}

bool AudioSession::isActive() const {
  std::lock_guard lock(m_mutex);
  return m_active;
}

AudioSessionRecordPermission AudioSession::recordPermission() const {
  switch (CaptureDevice::authorizationStatusForMediaType(MediaType::Audio)) {
    case AuthorizationStatus::NotDetermined: return AudioSessionRecordPermission::Undetermined;
    case AuthorizationStatus::Authorized: return AudioSessionRecordPermission::Granted;
    // Restricted has no counterpart in the record permission, so it leaves the switch and is
    // reported as Denied.
    case AuthorizationStatus::Denied:
    case AuthorizationStatus::Restricted: break;
  }
  return AudioSessionRecordPermission::Denied;
}

void AudioSession::requestRecordPermission(std::function<void(bool granted)> response) {
  // The same question as the microphone's access request, answered the same way.
  CaptureDevice::requestAccessForMediaType_completionHandler(MediaType::Audio, std::move(response));
}

void AudioSession::resetForTesting() {
  std::lock_guard lock(m_mutex);
  m_category = AudioSessionCategorySoloAmbient;
  m_active = false;
}

}  // namespace platform
