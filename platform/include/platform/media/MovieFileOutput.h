// Records the session's camera (and microphone, when the session has an audio input) into an MP4
// movie file: H.264 video at the session's frame size, turned as the video connection says, and AAC
// sound.
//
//   session->addOutput(movieOutput);                       // while the session runs
//   movieOutput->startRecordingToOutputFileURL_recordingDelegate(path, delegate);
//   ...
//   movieOutput->stopRecording();                          // "did finish" follows once the file is complete
//
// Starting returns at once (the encoders open on the output's own queue); the delegate hears
// didStartRecording once the first frame is written and then exactly one
// didFinishRecording: without an error only when the file at the path is a complete movie. A failure
// (the file already exists or cannot be written, the session is not running, the camera stops, the
// encoder fails) gives an error, and no partial file is left at the path. Stopping the session or
// removing the output ends a recording as stopRecording() does.
// Threading: any thread; delegate calls run on the output's own serial queue, in order.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/core/DispatchQueue.h"
#include "platform/core/Error.h"
#include "platform/media/CaptureOutput.h"

namespace platform {

class FileOutputRecordingDelegate {
 public:
  virtual ~FileOutputRecordingDelegate() = default;
  virtual void captureOutput_didStartRecordingToOutputFileAtURL_fromConnections(
      MovieFileOutput& /*output*/, const std::filesystem::path& /*file*/,
      const std::vector<std::shared_ptr<CaptureConnection>>& /*connections*/) {}
  virtual void captureOutput_didFinishRecordingToOutputFileAtURL_fromConnections_error(
      MovieFileOutput& output, const std::filesystem::path& file,
      const std::vector<std::shared_ptr<CaptureConnection>>& connections, const std::optional<Error>& error) = 0;
};

class MovieFileOutput final : public CaptureOutput {
 public:
  static std::shared_ptr<MovieFileOutput> create();
  ~MovieFileOutput() override;

  // The delegate is held weakly.
  void startRecordingToOutputFileURL_recordingDelegate(const std::filesystem::path& file,
                                                       std::weak_ptr<FileOutputRecordingDelegate> delegate);
  void stopRecording();
  bool isRecording() const;
  std::optional<std::filesystem::path> outputFileURL() const;
  Duration recordedDuration() const;

  // Session side.
  bool takesMediaType(MediaType) const override { return true; }
  VideoOrientation defaultVideoOrientation() const override { return VideoOrientation::LandscapeRight; }
  void sessionDidOutputVideoFrame(const std::shared_ptr<const PixelBuffer>& frame, Duration time) override;
  void sessionDidOutputAudio(const AudioChunk& chunk) override;
  void sessionDidLoseAudio() override;
  void sessionDidStopRunning(const std::optional<Error>& failure) override;
  void willLeaveSession() override;

  struct Recording;

 private:
  MovieFileOutput();
  void finish(std::optional<Error> failure);
  // The end of a recording, on the output's queue: the file completed or removed, the delegate told.
  static void complete(const std::shared_ptr<MovieFileOutput>& self, const std::shared_ptr<Recording>& recording,
                       std::optional<Error> failure);
  std::shared_ptr<DispatchQueue> m_delegateQueue;
  mutable std::mutex m_mutex;
  std::shared_ptr<Recording> m_recording;
};

}  // namespace platform
