// Records the microphone (platform::AudioInput::shared()) into a linear PCM file in the Core Audio
// Format (".caf"), and meters what it hears: average (RMS) and peak power per channel in decibels
// relative to full scale, −160 for silence.
//
//   auto made = platform::AudioRecorder::initWithURL_settings_error(path, {
//       {platform::audio_settings::kFormatID, platform::audio_settings::kFormatLinearPCM},
//       {platform::audio_settings::kSampleRate, 8000}, {platform::audio_settings::kNumberOfChannels, 1}});
//   auto recorder = made.value();
//   recorder->setMeteringEnabled(true);
//   recorder->record();
//   recorder->updateMeters();  float level = recorder->averagePowerForChannel(0);
//
// Settings (a dictionary; absent members take the default): format linear PCM (the only one), sample
// rate 8000–192000 Hz (44100), 1 or 2 channels (1), bit depth 8, 16, 24 or 32 (16), float samples
// (false), big-endian samples (false). Float samples are 32 or 64 bits; a float request with another bit
// depth records 32-bit floats. What cannot be written is refused with an error.
// The meters measure the last 50 ms of sound heard while recording (at the microphone's own rate, before
// conversion to the file's format); with metering off, or while not recording, they read −160.
// The file is complete once stop() returns; a recording that failed (a full or vanished folder, a
// converter error, a microphone that stopped while recording) is deleted, and the delegate hears of
// the error and then of an unsuccessful end; record() may start a new recording afterwards.
// Threading: main thread only; the delegate is called on the main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/core/Error.h"
#include "platform/core/Time.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Url.h"

namespace platform {

namespace audio_settings {
inline constexpr const char* kFormatID = "AudioFormatID";
inline constexpr const char* kSampleRate = "AudioSampleRate";
inline constexpr const char* kNumberOfChannels = "AudioNumberOfChannels";
inline constexpr const char* kLinearPCMBitDepth = "LinearPCMBitDepth";
inline constexpr const char* kLinearPCMIsFloat = "LinearPCMIsFloat";
inline constexpr const char* kLinearPCMIsBigEndian = "LinearPCMIsBigEndian";
// Format identifiers are four-character codes.
inline constexpr long long kFormatLinearPCM = 0x6C70636D;  // 'lpcm'
inline constexpr long long kFormatMPEG4AAC = 0x61616320;   // 'aac ', not recordable here
}  // namespace audio_settings

class AudioRecorder;

class AudioRecorderDelegate {
 public:
  virtual ~AudioRecorderDelegate() = default;
  // After stop() (or a failure that ended the recording): whether the file is complete.
  virtual void audioRecorderDidFinishRecording_successfully(AudioRecorder& /*recorder*/, bool /*flag*/) {}
  virtual void audioRecorderEncodeErrorDidOccur_error(AudioRecorder& /*recorder*/, const Error& /*error*/) {}
};

class AudioRecorder : public std::enable_shared_from_this<AudioRecorder> {
 public:
  // The URL must be a file URL; its folder need not exist yet (prepareToRecord fails then).
  static Result<std::shared_ptr<AudioRecorder>> initWithURL_settings_error(const Url& url, const Json& settings);
  static Result<std::shared_ptr<AudioRecorder>> initWithURL_settings_error(const std::filesystem::path& file,
                                                                           const Json& settings);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Creates (or empties) the file and readies the converter. False on failure (see lastError()).
  bool prepareToRecord();
  // Starts or resumes recording; prepares first when needed. False when there is no microphone or the
  // file cannot be written.
  bool record();
  // Stops listening and keeps the file open; record() continues it.
  void pause();
  // Ends the recording, completes the file and tells the delegate.
  void stop();
  bool isRecording() const;
  // Length of the current recording (0 when none is open).
  Duration currentTime() const;
  // Removes the file; false while recording or when there is none.
  bool deleteRecording();

  bool meteringEnabled() const;
  void setMeteringEnabled(bool enabled);
  void updateMeters();
  float averagePowerForChannel(int channelNumber) const;
  float peakPowerForChannel(int channelNumber) const;

  std::weak_ptr<AudioRecorderDelegate> delegate() const { return m_delegate; }
  void setDelegate(std::weak_ptr<AudioRecorderDelegate> delegate) { m_delegate = std::move(delegate); }

  const std::filesystem::path& file() const { return m_file; }
  const Json& settings() const { return m_settings; }
  // What made the last call fail.
  std::optional<Error> lastError() const;

  struct Format {
    int sampleRate = 44100;
    int channels = 1;
    int bitsPerChannel = 16;
    bool isFloat = false;
    bool isBigEndian = false;
  };
  const Format& format() const { return m_format; }

 private:
  struct Session;
  AudioRecorder(std::filesystem::path file, Json settings, Format format);
  bool finishSession(bool tellDelegate);
  void onChunkFailure(Error error);

  std::filesystem::path m_file;
  Json m_settings;
  Format m_format;
  std::weak_ptr<AudioRecorderDelegate> m_delegate;
  std::unique_ptr<Session> m_session;  // an open file with its converter
  std::shared_ptr<void> m_subscription;
  bool m_meteringEnabled = false;
  float m_average[2] = {-160, -160};
  float m_peak[2] = {-160, -160};
  std::optional<Error> m_lastError;
};

}  // namespace platform
