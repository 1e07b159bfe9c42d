#include "platform/media/MovieFileOutput.h"

#include <cmath>
#include <system_error>

#include "../capture/FrameTransforms.h"
#include "../capture/CameraSource.h"
#include "MovieWriter.h"
#include "platform/foundation/Log.h"
#include "platform/media/AudioInput.h"
#include "platform/media/CaptureSession.h"
#include "platform/testing/SimulatedMedia.h"

namespace platform {

namespace {

constexpr long kCaptureErrorFileAlreadyExists = -11823;
// Finishing a movie writes its index; a long recording at a large size needs a few seconds at most.
constexpr Duration kFinishTimeout = seconds(15);

Error captureError(long code, std::string description) {
  return Error::make(kCaptureErrorDomain, code, std::move(description));
}

// A delegate call may hold the output's last reference; dropping it on the output's own queue would
// destroy the queue from its own thread, so it is let go on another one.
void releaseElsewhere(std::shared_ptr<MovieFileOutput>& output) {
  DispatchQueue::global()->async([last = std::move(output)] {});
}

}  // namespace

struct MovieFileOutput::Recording {
  std::filesystem::path file;
  std::weak_ptr<FileOutputRecordingDelegate> delegate;
  std::vector<std::shared_ptr<CaptureConnection>> connections;
  std::shared_ptr<MovieWriter> writer;
  ImageOrientation orientation = ImageOrientation::Up;
  bool withAudio = false;
  bool started = false;   // the first frame is written
  bool ending = false;    // stop asked or failed: nothing more is appended
  std::optional<Error> openError;  // the writer could not be made (reported by the end's job)
  std::optional<Duration> firstFrameTime;
  std::chrono::steady_clock::time_point firstFrameArrival;
  bool audioOffsetSet = false;
};

std::shared_ptr<MovieFileOutput> MovieFileOutput::create() {
  return std::shared_ptr<MovieFileOutput>(new MovieFileOutput());
}

MovieFileOutput::MovieFileOutput() : m_delegateQueue(DispatchQueue::createSerial("MovieFileOutputQueue")) {}

MovieFileOutput::~MovieFileOutput() {
  // A recording still open when the output goes is abandoned: nothing is left at its path.
  if (m_recording && m_recording->writer) m_recording->writer->cancel();
}

void MovieFileOutput::startRecordingToOutputFileURL_recordingDelegate(
    const std::filesystem::path& file, std::weak_ptr<FileOutputRecordingDelegate> delegate) {
  auto self = std::static_pointer_cast<MovieFileOutput>(shared_from_this());
  auto recording = std::make_shared<Recording>();
  recording->file = file;
  recording->delegate = delegate;
  recording->connections = connections();

  auto refuse = [&](Error error) {
    log::warning("media", "recording not started: " + error.description);
    m_delegateQueue->async([self, recording, error]() mutable {
      if (auto d = recording->delegate.lock())
        d->captureOutput_didFinishRecordingToOutputFileAtURL_fromConnections_error(*self, recording->file,
                                                                                  recording->connections, error);
      releaseElsewhere(self);
    });
  };

  {
    std::lock_guard lock(m_mutex);
    if (m_recording) return refuse(captureError(kCaptureErrorInvalidArgument, "the output is already recording"));
  }
  auto s = session();
  auto video = connectionWithMediaType(MediaType::Video);
  if (!s || !s->isRunning() || !video)
    return refuse(captureError(kCaptureErrorSessionNotRunning, "the capture session is not running with a camera"));
  std::error_code ec;
  if (std::filesystem::exists(file, ec))
    return refuse(captureError(kCaptureErrorFileAlreadyExists, "a file is already at " + file.string()));

  const Size size = s->videoFrameSize();
  recording->orientation = media_detail::imageOrientationFor(video->videoOrientation(), video->isVideoMirrored());
  const bool swap = orientationSwapsSides(recording->orientation);
  MovieWriter::Settings settings;
  settings.width = int(swap ? size.height : size.width);
  settings.height = int(swap ? size.width : size.height);
  settings.framesPerSecond = media_detail::usesSystemDevices()
                                 ? 30
                                 : std::max(1, int(std::lround(testing::SimulatedMedia::frameRate())));
  auto audio = connectionWithMediaType(MediaType::Audio);
  // A sound track only while the microphone's sound reaches the session (it may have stopped earlier).
  if (audio && audio->isEnabled() && s->resumeMicrophone()) {
    recording->withAudio = true;
    settings.audio = MovieWriter::AudioFormat{AudioInput::shared().sampleRate(), AudioInput::shared().channelCount()};
  }
  {
    std::lock_guard lock(m_mutex);
    m_recording = recording;
  }
  // Opening the encoders takes a while: it is done on the output's queue, so that the caller (the
  // main thread, with its timers) goes on at once. Frames that come before the writer are not
  // recorded; the movie starts with the first one after. A stop asked meanwhile is queued behind.
  m_delegateQueue->async([self, recording, settings]() mutable {
    {
      std::lock_guard lock(self->m_mutex);
      if (recording->ending) return releaseElsewhere(self);  // stopped before it began: the end's job reports
    }
    auto writer = MovieWriter::create(recording->file, settings);
    bool report = false, soundLost = false;
    {
      std::lock_guard lock(self->m_mutex);
      if (writer.ok()) {
        recording->writer = writer.value();
        soundLost = settings.audio && !recording->withAudio;  // the microphone stopped meanwhile
      } else {
        recording->openError = writer.error();
        report = !recording->ending;
        recording->ending = true;
      }
    }
    if (soundLost) writer.value()->endAudio();
    if (report) complete(self, recording, std::nullopt);
    releaseElsewhere(self);
  });
}

void MovieFileOutput::sessionDidOutputVideoFrame(const std::shared_ptr<const PixelBuffer>& frame, Duration time) {
  std::shared_ptr<Recording> recording;
  bool first = false;
  {
    std::lock_guard lock(m_mutex);
    recording = m_recording;
    if (!recording || recording->ending || !recording->writer) return;
    if (!recording->firstFrameTime) {
      recording->firstFrameTime = time;
      recording->firstFrameArrival = std::chrono::steady_clock::now();
      first = true;
    }
  }
  auto video = connectionWithMediaType(MediaType::Video);
  if (video && !video->isEnabled()) return;
  auto turned = media_detail::orientedFrame(frame, recording->orientation);
  auto appended = recording->writer->appendVideoFrame(*turned, time - *recording->firstFrameTime);
  if (!appended.ok()) return finish(appended.error());
  if (first) {
    {
      std::lock_guard lock(m_mutex);
      recording->started = true;
    }
    auto self = std::static_pointer_cast<MovieFileOutput>(shared_from_this());
    m_delegateQueue->async([self, recording]() mutable {
      if (auto d = recording->delegate.lock())
        d->captureOutput_didStartRecordingToOutputFileAtURL_fromConnections(*self, recording->file, recording->connections);
      releaseElsewhere(self);
    });
  }
}

void MovieFileOutput::sessionDidOutputAudio(const AudioChunk& chunk) {
  std::shared_ptr<Recording> recording;
  {
    std::lock_guard lock(m_mutex);
    recording = m_recording;
    if (!recording || recording->ending || !recording->started || !recording->withAudio) return;
    if (!recording->audioOffsetSet) {
      // The microphone keeps its own clock: the movie's zero is where that clock stood when the first
      // frame came, judged from this chunk's arrival (its last sample is heard about now).
      const Duration chunkLength(double(chunk.frameCount) / std::max(1, chunk.sampleRate));
      const Duration sinceFirstFrame = std::chrono::steady_clock::now() - recording->firstFrameArrival;
      recording->writer->setAudioTimeOffset(chunk.sinceStart + chunkLength - sinceFirstFrame);
      recording->audioOffsetSet = true;
    }
  }
  auto audio = connectionWithMediaType(MediaType::Audio);
  if (audio && !audio->isEnabled()) return;
  if (auto appended = recording->writer->appendAudioChunk(chunk); !appended.ok()) finish(appended.error());
}

void MovieFileOutput::sessionDidLoseAudio() {
  std::shared_ptr<Recording> recording;
  std::shared_ptr<MovieWriter> writer;
  {
    std::lock_guard lock(m_mutex);
    recording = m_recording;
    if (!recording || recording->ending || !recording->withAudio) return;
    recording->withAudio = false;
    writer = recording->writer;
  }
  // The sound ends where it stopped; without this the muxer would wait for it to the end. A writer
  // still being made ends its sound as soon as it is there.
  if (writer) writer->endAudio();
}

void MovieFileOutput::stopRecording() { finish(std::nullopt); }

void MovieFileOutput::finish(std::optional<Error> failure) {
  std::shared_ptr<Recording> recording;
  {
    std::lock_guard lock(m_mutex);
    recording = m_recording;
    if (!recording || recording->ending) return;
    recording->ending = true;
  }
  auto self = std::static_pointer_cast<MovieFileOutput>(shared_from_this());
  // The output stays alive until its delegate has heard the end, even if its owner lets go of it now.
  m_delegateQueue->async([self, recording, failure]() mutable {
    complete(self, recording, failure);
    releaseElsewhere(self);
  });
}

void MovieFileOutput::complete(const std::shared_ptr<MovieFileOutput>& self, const std::shared_ptr<Recording>& recording,
                               std::optional<Error> failure) {
  // The writer is settled by now: this runs on the output's queue after the job that made it.
  std::optional<Error> error = failure ? failure : recording->openError;
  std::shared_ptr<MovieWriter> writer;
  bool started = false;
  {
    std::lock_guard lock(self->m_mutex);
    writer = recording->writer;
    started = recording->started;
  }
  if (error || !writer || !started) {
    if (writer) writer->cancel();
  } else if (auto finished = writer->finish(kFinishTimeout); !finished.ok()) {
    error = finished.error();
  }
  if (!error && !started)
    error = captureError(kCaptureErrorNoDataCaptured, "the recording ended before any picture was recorded");
  if (error) log::warning("media", "recording failed: " + error->description);
  {
    std::lock_guard lock(self->m_mutex);
    if (self->m_recording == recording) self->m_recording.reset();
  }
  if (auto d = recording->delegate.lock())
    d->captureOutput_didFinishRecordingToOutputFileAtURL_fromConnections_error(*self, recording->file,
                                                                              recording->connections, error);
}

bool MovieFileOutput::isRecording() const {
  std::lock_guard lock(m_mutex);
  return m_recording != nullptr;
}

std::optional<std::filesystem::path> MovieFileOutput::outputFileURL() const {
  std::lock_guard lock(m_mutex);
  if (!m_recording) return std::nullopt;
  return m_recording->file;
}

Duration MovieFileOutput::recordedDuration() const {
  std::lock_guard lock(m_mutex);
  return m_recording && m_recording->writer ? m_recording->writer->recordedDuration() : Duration(0);
}

void MovieFileOutput::sessionDidStopRunning(const std::optional<Error>& failure) { finish(failure); }

void MovieFileOutput::willLeaveSession() { finish(std::nullopt); }

}  // namespace platform
