// The recording backend of the audio player: it plays nothing and keeps a record of what would play.
#include <algorithm>
#include <fstream>
#include <mutex>

#include "platform/media/AudioPlayer.h"

namespace platform {

namespace {
std::mutex g_mutex;
// Built on first use, so a player can be recorded during static initialisation. Callers hold
// g_mutex while they use the returned list.
std::vector<AudioPlayer::Event>& events() {
  static std::vector<AudioPlayer::Event> e;
  return e;
}
// Takes g_mutex itself, so it must not be called with the lock held. Each event copies the file
// and volume of that moment.
void record(std::string action, const std::filesystem::path& file, double volume) {
  std::lock_guard<std::mutex> lock(g_mutex);
  events().push_back({std::move(action), file, volume});
}

Status checkFile(const std::filesystem::path& file) {
  std::error_code ec;
  // The error_code overload reports trouble as false instead of throwing, so a missing file, a
  // directory and an empty path all give 260. A file that exists but can't be opened gives 257.
  if (file.empty() || !std::filesystem::is_regular_file(file, ec))
    return Error::make(kCocoaErrorDomain, 260, "The file “" + file.filename().string() + "” couldn’t be opened because there is no such file.");
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::make(kCocoaErrorDomain, 257, "The file “" + file.filename().string() + "” couldn’t be opened.");
  return Ok{};
}
}  // namespace

Result<std::shared_ptr<AudioPlayer>> AudioPlayer::createWithContentsOfFile(const std::filesystem::path& file) {
  auto player = std::shared_ptr<AudioPlayer>(new AudioPlayer());
  auto st = player->loadContentsOfFile(file);
  if (!st.ok()) return st.error();
  return player;
}

// A player destroyed while playing still records its stop, so its last play does not stay open in
// the record.
AudioPlayer::~AudioPlayer() {
  if (m_playing) record("stop", m_file, m_volume);
}

Status AudioPlayer::loadContentsOfFile(const std::filesystem::path& file) {
  // The check comes first, so a failed load leaves the current sound playing.
  auto st = checkFile(file);
  if (!st.ok()) return st;
  // Must precede the assignment below, or the stop would be recorded under the new file's name.
  if (m_playing) stop();
  m_file = file;
  m_prepared = false;
  record("load", m_file, m_volume);
  return Ok{};
}

bool AudioPlayer::prepareToPlay() {
  m_prepared = !m_file.empty();
  return m_prepared;
}

bool AudioPlayer::play() {
  if (m_file.empty()) return false;
  m_prepared = true;
  m_playing = true;
  record("play", m_file, m_volume);
  return true;
}

void AudioPlayer::pause() {
  if (!m_playing) return;
  m_playing = false;
  record("pause", m_file, m_volume);
}

void AudioPlayer::stop() {
  if (!m_playing) return;
  m_playing = false;
  record("stop", m_file, m_volume);
}

void AudioPlayer::setVolume(double volume) { m_volume = std::clamp(volume, 0.0, 1.0); }

std::vector<AudioPlayer::Event> AudioPlayer::recordedEvents() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return events();
}

void AudioPlayer::clearRecordedEvents() {
  std::lock_guard<std::mutex> lock(g_mutex);
  events().clear();
}

}  // namespace platform
