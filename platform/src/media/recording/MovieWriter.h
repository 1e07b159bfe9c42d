// Writes one MP4 movie (H.264 main profile 4:2:0 video, optionally AAC sound) from frames and sound the
// program pushes. The movie file output of a capture session feeds it from the camera and the
// microphone; nothing else in the kit sees it.
//
//   auto writer = MovieWriter::create(path, {352, 288, 25, MovieWriter::AudioFormat{44100, 1}});
//   if (!writer.ok()) return writer.error();
//   writer.value()->appendVideoFrame(*buffer, seconds(0.04));      // BGRA pixel buffers
//   writer.value()->appendAudioChunk(chunk);                       // AudioChunk, its own clock
//   Status done = writer.value()->finish(seconds(5));              // the file is complete, or an error
//
// The movie is written under a temporary name in the same folder and renamed to its path only once it is
// complete (end of stream reached, index written at the front for streaming), so a failed or abandoned
// recording never leaves a file at `path` that looks finished; the temporary file is removed on failure.
// Threading: any thread. Frames and sound may be appended from different threads at once; finish() and
// cancel() may be called from any thread, once, after which appends are ignored.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/core/Error.h"
#include "platform/core/Time.h"
#include "platform/media/AudioInput.h"
#include "platform/media/PixelBuffer.h"

namespace platform {

class MovieWriter {
 public:
  struct AudioFormat {
    int sampleRate = 44100;
    int channels = 1;
  };
  struct Settings {
    int width = 352;   // even, at least 16
    int height = 288;  // even, at least 16
    int framesPerSecond = 25;
    std::optional<AudioFormat> audio;  // absent: a movie without a sound track
    int videoBitRate = 0;              // kbit/s; 0 picks one for the size
  };

  // Opens the pipeline and the temporary file; an error when the settings are bad, the encoders are
  // missing or the folder cannot be written.
  static Result<std::shared_ptr<MovieWriter>> create(const std::filesystem::path& path, const Settings& settings);
  ~MovieWriter();  // cancels an unfinished movie
  MovieWriter(const MovieWriter&) = delete;
  MovieWriter& operator=(const MovieWriter&) = delete;

  // A frame shown at `presentationTime` after the movie's start (times must not go backwards; a frame
  // whose time is not after the previous one is dropped). The buffer must have the movie's size, in
  // either pixel format. An error once the writer has failed or finished.
  Status appendVideoFrame(const PixelBuffer& frame, Duration presentationTime);
  // Sound at the chunk's own `sinceStart` minus the offset given by setAudioTimeOffset (chunks that
  // would start before zero are trimmed). Must match the audio format.
  Status appendAudioChunk(const AudioChunk& chunk);
  // Sound chunks carry the microphone's clock; the movie's time zero is this far into it.
  void setAudioTimeOffset(Duration offset);
  // The microphone stopped: the sound track ends where it stands (it may be empty) and the movie goes
  // on with pictures only; later sound chunks are ignored.
  void endAudio();

  // Ends the streams and waits at most `timeout` for the file to be complete; then renames it into place.
  // Any error (a pipeline failure during the recording, a full or vanished folder, the deadline) removes
  // the temporary file and is returned.
  Status finish(Duration timeout);
  // Stops at once and removes what was written.
  void cancel();

  // The first error the pipeline reported, if any (the recording is then lost).
  std::optional<Error> failure() const;
  // Time of the last frame appended plus one frame (the movie's length so far).
  Duration recordedDuration() const;
  const std::filesystem::path& path() const { return m_path; }
  // The temporary file being written (beside `path`).
  const std::filesystem::path& temporaryPath() const { return m_temporaryPath; }

 private:
  struct Impl;
  MovieWriter(std::filesystem::path path, std::filesystem::path temporaryPath, std::unique_ptr<Impl> impl);
  std::filesystem::path m_path;
  std::filesystem::path m_temporaryPath;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform
