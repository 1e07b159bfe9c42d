// The audio player's state, file checks and record of events; the sound itself is the backend's.
#include "platform/media/AudioPlayer.h"

#include <algorithm>
#include <fstream>
#include <mutex>

#include "AudioPlayerBackend.h"
#include "platform/core/RunLoop.h"

namespace platform {

namespace {
// Guards the event list, which all players share; a player's own state is not covered by it.
std::mutex g_mutex;
// Built on first use, so it does not depend on the order of static initialisation. Callers hold
// g_mutex for as long as they use the reference.
std::vector<AudioPlayer::Event>& events() {
  static std::vector<AudioPlayer::Event> e;
  return e;
}

Status checkFile(const std::filesystem::path& file) {
  std::error_code ec;
  const std::string name = file.filename().string();
  if (file.empty() || !std::filesystem::is_regular_file(file, ec))
    return Error::make(kCocoaErrorDomain, 260, "The file “" + name + "” couldn’t be opened because there is no such file.");
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::make(kCocoaErrorDomain, 257, "The file “" + name + "” couldn’t be opened.");
  // If the size cannot be read, file_size() gives the largest value instead of 0, so the file
  // passes and openSound() decides.
  if (std::filesystem::file_size(file, ec) == 0)
    return Error::make("NSOSStatusErrorDomain", 1954115647, "The file “" + name + "” is empty.");  // 'typ?'
  return Ok{};
}
}  // namespace

AudioPlayer::AudioPlayer() = default;

Result<std::shared_ptr<AudioPlayer>> AudioPlayer::createWithContentsOfFile(const std::filesystem::path& file) {
  PLATFORM_ASSERT_MAIN_THREAD();
  auto player = std::shared_ptr<AudioPlayer>(new AudioPlayer());
  auto st = player->loadContentsOfFile(file);
  if (!st.ok()) return st.error();
  return player;
}

AudioPlayer::~AudioPlayer() {
  // Dropping a playing player records a stop, but its delegate is not told.
  if (m_playing) record("stop");
  if (m_backend) media::closeSound(*m_backend);
}

void AudioPlayer::record(const char* action) const {
  std::lock_guard<std::mutex> lock(g_mutex);
  events().push_back({action, m_file, m_volume});
}

Status AudioPlayer::loadContentsOfFile(const std::filesystem::path& file) {
  PLATFORM_ASSERT_MAIN_THREAD();
  auto st = checkFile(file);
  if (!st.ok()) return st;
  // The backend's end call holds the player only as a raw pointer: closeSound() in the destructor
  // and before every reload stops it for good, and both run on the main thread, where the call runs.
  auto opened = media::openSound(file, m_volume, [this](bool ok) { didFinish(ok); });
  // The new sound is opened before the old one is touched, so a failed load leaves the old one
  // playing.
  if (!opened.ok()) return opened.error();
  // Must come before m_file changes, so that the stop is recorded under the old file's name.
  if (m_playing) stop();
  if (m_backend) media::closeSound(*m_backend);
  m_backend = opened.value().backend;
  m_duration = opened.value().duration;
  m_file = file;
  record("load");
  return Ok{};
}

// Loading already prepares the sound, so this just tells whether one is loaded.
bool AudioPlayer::prepareToPlay() { return m_backend != nullptr; }

bool AudioPlayer::play() {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (!m_backend) return false;
  if (!media::playSound(*m_backend)) return false;
  m_playing = true;
  record("play");
  return true;
}

void AudioPlayer::pause() {
  if (!m_playing) return;
  media::pauseSound(*m_backend);
  m_playing = false;
  record("pause");
}

void AudioPlayer::stop() {
  if (!m_backend) return;
  // Runs even when not playing, so stop() after pause() still rewinds; just the event is left out.
  media::stopSound(*m_backend);
  if (!m_playing) return;
  m_playing = false;
  record("stop");
}

void AudioPlayer::setVolume(double volume) {
  // A volume of 1.5 is kept as 1.0. Without a backend the value waits for the next openSound().
  m_volume = std::clamp(volume, 0.0, 1.0);
  if (m_backend) media::setSoundVolume(*m_backend, m_volume);
}

double AudioPlayer::currentTime() const { return m_backend ? media::soundPosition(*m_backend) : 0; }

void AudioPlayer::didFinish(bool successfully) {
  if (!m_playing) return;
  // Cleared before the delegate is called, so that play() from inside the callback is not undone
  // afterwards.
  m_playing = false;
  record("end");
  // The delegate may drop this player: nothing touches it afterwards.
  if (auto delegate = m_delegate.lock()) delegate->audioPlayerDidFinishPlaying_successfully(*this, successfully);
}

std::vector<AudioPlayer::Event> AudioPlayer::recordedEvents() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The copy is made while the lock is held, so the caller may read it freely.
  return events();
}

void AudioPlayer::clearRecordedEvents() {
  std::lock_guard<std::mutex> lock(g_mutex);
  events().clear();
}

}  // namespace platform
