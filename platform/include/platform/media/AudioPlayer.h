// An audio player for short prompt sounds: load a file, prepare, play, pause, stop, volume,
// duration, and a delegate told on the main thread when a sound has played to its end.
//
//   auto player = platform::AudioPlayer::createWithContentsOfFile(path);
//   if (!player.ok()) log(player.error().description);
//   else { player.value()->setVolume(1.0); player.value()->play(); }
//
// Loading decodes the start of the file, so a missing, empty or undecodable file is an error at
// once. Sounds play through GStreamer to the output the setting "AudioOutput" names: "default" (the
// system's sound output), "null" (a silent output that still plays in real time: the default under
// the test environment) or a GStreamer sink element's name. Without GStreamer the player checks
// that the file exists, plays nothing and never ends by itself. stop() rewinds: the next play()
// starts from the beginning; pause() keeps the position.
// Every player keeps a process-wide record of what it was asked to do (recordedEvents()), so that
// screen tests can tell which prompt was played.
// Threading: main thread only; the delegate is called on the main thread.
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
  // flag: the sound played to its end (false: decoding failed on the way).
  virtual void audioPlayerDidFinishPlaying_successfully(AudioPlayer& /*player*/, bool /*flag*/) {}
};

class AudioPlayer {
 public:
  static Result<std::shared_ptr<AudioPlayer>> createWithContentsOfFile(const std::filesystem::path& file);
  ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  // Replaces the file (stopping what plays); on error the player keeps its old file.
  Status loadContentsOfFile(const std::filesystem::path& file);
  const std::filesystem::path& file() const { return m_file; }
  bool prepareToPlay();
  bool play();
  void pause();
  void stop();
  bool isPlaying() const { return m_playing; }
  double volume() const { return m_volume; }
  void setVolume(double volume);
  // Seconds; 0 when unknown.
  double duration() const { return m_duration; }
  double currentTime() const;
  void setDelegate(std::weak_ptr<AudioPlayerDelegate> delegate) { m_delegate = std::move(delegate); }

  // What players were asked to do, in order, process-wide.
  struct Event {
    std::string action;  // "load", "play", "pause", "stop", "end"
    std::filesystem::path file;
    double volume = 1;
  };
  static std::vector<Event> recordedEvents();
  static void clearRecordedEvents();

  struct Backend;

 private:
  AudioPlayer();
  void record(const char* action) const;
  void didFinish(bool successfully);

  std::filesystem::path m_file;
  bool m_playing = false;
  double m_volume = 1;
  double m_duration = 0;
  std::weak_ptr<AudioPlayerDelegate> m_delegate;
  std::shared_ptr<Backend> m_backend;
};

}  // namespace platform
