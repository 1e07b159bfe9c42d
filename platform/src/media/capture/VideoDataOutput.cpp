#include "platform/media/VideoDataOutput.h"

#include "FrameTransforms.h"

namespace platform {

std::shared_ptr<VideoDataOutput> VideoDataOutput::create() {
  return std::shared_ptr<VideoDataOutput>(new VideoDataOutput());
}

VideoDataOutput::~VideoDataOutput() = default;

void VideoDataOutput::setVideoSettings(const VideoDataOutputSettings& settings) {
  std::lock_guard lock(m_mutex);
  m_settings = settings;
}

void VideoDataOutput::setSampleBufferDelegate_queue(std::weak_ptr<VideoDataOutputSampleBufferDelegate> delegate,
                                                    std::shared_ptr<DispatchQueue> queue) {
  std::lock_guard lock(m_mutex);
  m_delegate = std::move(delegate);
  m_queue = std::move(queue);
}

std::weak_ptr<VideoDataOutputSampleBufferDelegate> VideoDataOutput::sampleBufferDelegate() const {
  std::lock_guard lock(m_mutex);
  return m_delegate;
}

std::shared_ptr<DispatchQueue> VideoDataOutput::sampleBufferCallbackQueue() const {
  std::lock_guard lock(m_mutex);
  return m_queue;
}

void VideoDataOutput::sessionDidOutputVideoFrame(const std::shared_ptr<const PixelBuffer>& frame, Duration time) {
  std::weak_ptr<VideoDataOutputSampleBufferDelegate> delegate;
  std::shared_ptr<DispatchQueue> queue;
  VideoDataOutputSettings settings;
  {
    std::lock_guard lock(m_mutex);
    delegate = m_delegate;
    queue = m_queue;
    settings = m_settings;
  }
  auto connection = connectionWithMediaType(MediaType::Video);
  if (!queue || delegate.expired() || !connection || !connection->isEnabled()) return;

  // A frame goes to the queue only when the delegate can take it now: with late frames discarded,
  // one frame at a time is in flight and the rest are dropped here, never queued behind it.
  const int limit = m_discardLate ? 1 : 4;
  if (m_inFlight->fetch_add(1) >= limit) {
    m_inFlight->fetch_sub(1);
    ++m_dropped;
    return;
  }
  ++m_delivered;
  std::weak_ptr<CaptureOutput> weakSelf = weak_from_this();
  // The in-flight count is shared so that the work item can settle it even after the output is gone.
  queue->async([weakSelf, delegate, connection, frame, time, settings, inFlight = m_inFlight, epoch = m_epoch,
                dispatchedIn = m_epoch->load()] {
    struct Settle {
      std::shared_ptr<std::atomic<int>> count;
      ~Settle() { count->fetch_sub(1); }
    } settle{inFlight};
    auto self = weakSelf.lock();
    auto d = delegate.lock();
    if (!self || !d) return;
    auto pixels = media_detail::orientedFrame(
        frame, media_detail::imageOrientationFor(connection->videoOrientation(), connection->isVideoMirrored()));
    if (settings.pixelFormat == PixelBuffer::Format::YpCbCr420BiPlanarFullRange) {
      auto converted = pixels->convertedToYpCbCr420();
      if (!converted.ok()) return;  // odd sizes cannot be 4:2:0; the presets are all even
      pixels = converted.value();
    }
    auto sample = SampleBuffer::createWithPixelBuffer(std::move(pixels), time);
    if (epoch->load() != dispatchedIn) return;  // the session stopped meanwhile
    d->captureOutput_didOutputSampleBuffer_fromConnection(*self, sample, *connection);
  });
}

void VideoDataOutput::sessionDidStopRunning(const std::optional<Error>&) { ++*m_epoch; }

void VideoDataOutput::willLeaveSession() { ++*m_epoch; }

}  // namespace platform
