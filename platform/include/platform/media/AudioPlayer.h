// An audio player for short prompt sounds: load a file, prepare, play, stop, volume, and a
// delegate told when playback ends.
//
//   auto player = platform::AudioPlayer::createWithContentsOfFile(path);
//   if (!player.ok()) log(player.error().description);
//   else { player.value()->setVolume(1.0); player.value()->play(); }
//
// NOTE: the current backend records what would play (file, play, stop, pause) and produces no
// sound; it checks that the file exists and is a readable regular file, and a playback lasts
// until it is stopped (it never ends by itself). Tests read the record with recordedEvents().
// Threading: main thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Time.h"

namespace platform {

class AudioPlayer;

class AudioPlayerDelegate {
 public:
  virtual ~AudioPlayerDelegate() = default;
  virtual void audioPlayerDidFinishPlaying_successfully(AudioPlayer& /*player*/, bool /*flag*/) {}
};

class AudioPlayer {
 public:
  // The file is checked at once; an absent or unreadable file is an error.
  static Result<std::shared_ptr<AudioPlayer>> createWithContentsOfFile(const std::filesystem::path& file);
  ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  // Replaces the file (stopping what plays).
  Status loadContentsOfFile(const std::filesystem::path& file);
  const std::filesystem::path& file() const { return m_file; }
  bool prepareToPlay();
  bool play();
  void pause();
  void stop();
  bool isPlaying() const { return m_playing; }
  double volume() const { return m_volume; }
  void setVolume(double volume);
  void setDelegate(std::weak_ptr<AudioPlayerDelegate> delegate) { m_delegate = std::move(delegate); }

  // What the recording backend saw, in order, process-wide.
  struct Event {
    std::string action;  // "load", "play", "pause", "stop"
    std::filesystem::path file;
    double volume = 1;
  };
  static std::vector<Event> recordedEvents();
  static void clearRecordedEvents();

 private:
  AudioPlayer() = default;
  std::filesystem::path m_file;
  bool m_playing = false;
  bool m_prepared = false;
  double m_volume = 1;
  std::weak_ptr<AudioPlayerDelegate> m_delegate;
};

}  // namespace platform
